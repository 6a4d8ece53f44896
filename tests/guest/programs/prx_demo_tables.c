// The data of prx_demo: pointer tables in read-only data (code segment) and
// in writable data (data segment), each pointing into the other segment.
#include "prx_demo.h"

int counter = 5;
int scratch;
char big_buffer[0x10000];

int *const pointer_table[3] = {&counter, &scratch, (int *)&big_buffer[0x100]};
int (*callback_table[2])(int) = {add_one, twice};
const char *const greeting = "prx_demo";
