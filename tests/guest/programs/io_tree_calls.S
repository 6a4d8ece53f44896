# sceIoDevctl and sceIoIoctl take six arguments, the last two in t0 and t1;
# a C call leaves them on the stack, so these move them into place and jump
# to the stub.
    .set noreorder
    .text

    .globl io_devctl6
    .ent io_devctl6
io_devctl6:
    lw $t0, 16($sp)
    j sceIoDevctl
    lw $t1, 20($sp)
    .end io_devctl6

    .globl io_ioctl6
    .ent io_ioctl6
io_ioctl6:
    lw $t0, 16($sp)
    j sceIoIoctl
    lw $t1, 20($sp)
    .end io_ioctl6
