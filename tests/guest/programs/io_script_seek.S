# The 64-bit seeks take the offset in a2 (low) and a3 (high) and the whence
# in t0, which a C call does not reach: these move the arguments of
# (fd, low, high, whence) into place and jump to the stub.
    .set noreorder
    .text

    .globl io_lseek64
    .ent io_lseek64
io_lseek64:
    move $t0, $a3
    move $a3, $a2
    j sceIoLseek
    move $a2, $a1
    .end io_lseek64

    .globl io_lseek64_async
    .ent io_lseek64_async
io_lseek64_async:
    move $t0, $a3
    move $a3, $a2
    j sceIoLseekAsync
    move $a2, $a1
    .end io_lseek64_async
