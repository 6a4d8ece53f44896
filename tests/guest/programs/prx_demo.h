// Shared by the two translation units of prx_demo, so that calls and pointers
// also cross object files.
#pragma once

int sceCtrlSetSamplingCycle(int cycle);
int sceCtrlReadBufferPositive(void *pad, int count);
int sceDisplayWaitVblankStart(void);
int sceKernelDelayThread(unsigned int microseconds);
unsigned int sceKernelGetSystemTimeLow(void);

extern int counter;
extern int scratch;
// 64 KiB, so that of four addresses a quarter apart inside it at least two
// have bit 15 set in their low half, wherever the linker puts it.
extern char big_buffer[0x10000];

extern int *const pointer_table[3];
extern int (*callback_table[2])(int);
extern const char *const greeting;

int add_one(int value);
int twice(int value);
char *big_quarter_0(void);
char *big_quarter_1(void);
char *big_quarter_2(void);
char *big_quarter_3(void);
