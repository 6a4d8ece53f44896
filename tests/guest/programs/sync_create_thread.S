# sceKernelCreateThread takes its attribute and option words in t0 and t1;
# a C call leaves them on the stack, so this moves them into place and jumps
# to the stub.
    .set noreorder
    .text

    .globl sync_create_thread
    .ent sync_create_thread
sync_create_thread:
    lw $t0, 16($sp)
    j sceKernelCreateThread
    lw $t1, 20($sp)
    .end sync_create_thread
