# The event-flag waits take their timeout address in t0; a C call leaves it
# on the stack, so these move it into place and jump to the stub.
    .set noreorder
    .text

    .globl sync_wait_event_flag
    .ent sync_wait_event_flag
sync_wait_event_flag:
    j sceKernelWaitEventFlag
    lw $t0, 16($sp)
    .end sync_wait_event_flag

    .globl sync_wait_event_flag_cb
    .ent sync_wait_event_flag_cb
sync_wait_event_flag_cb:
    j sceKernelWaitEventFlagCB
    lw $t0, 16($sp)
    .end sync_wait_event_flag_cb
