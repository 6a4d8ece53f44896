/* The step codes of the io_script guest program's script, shared with the
   test that writes the script. Plain C, for the guest program and the host
   test alike. */
#ifndef IO_SCRIPT_H
#define IO_SCRIPT_H

enum IoScriptCode {
    op_open = 1,
    op_close,
    op_read,
    op_write,
    op_lseek32,
    op_lseek,
    op_open_async,
    op_close_async,
    op_read_async,
    op_write_async,
    op_lseek32_async,
    op_lseek_async,
    op_wait_async,
    op_poll_async,
    op_get_async_stat,
    op_set_async_callback,
    op_change_async_priority,
};

#endif
