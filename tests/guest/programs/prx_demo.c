// A relocatable module that needs every PSP relocation type: data pointers
// (32-bit words), calls (26-bit jump fields) and addresses built by lui/addiu
// pairs (high and low halves).
#include "prx_demo.h"

__attribute__((noinline)) int add_one(int value) { return value + 1; }
__attribute__((noinline)) int twice(int value) { return value * 2; }

__attribute__((noinline)) char *big_quarter_0(void) { return &big_buffer[0x0000]; }
__attribute__((noinline)) char *big_quarter_1(void) { return &big_buffer[0x4000]; }
__attribute__((noinline)) char *big_quarter_2(void) { return &big_buffer[0x8000]; }
__attribute__((noinline)) char *big_quarter_3(void) { return &big_buffer[0xC000]; }

int main(void) {
    sceCtrlSetSamplingCycle(0);
    int total = 0;
    for (int i = 0; i < 2; ++i) {
        total += callback_table[i](counter);
    }
    *pointer_table[1] = total;
    big_quarter_0()[0] = 1;
    big_quarter_1()[0] = 2;
    big_quarter_2()[0] = 3;
    big_quarter_3()[0] = (char)greeting[0];
    unsigned char pad[16];
    sceCtrlReadBufferPositive(pad, 1);
    sceDisplayWaitVblankStart();
    sceKernelDelayThread(sceKernelGetSystemTimeLow() & 0xFF);
    return total + scratch;
}
