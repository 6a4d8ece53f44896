// Whole-program measurements of guest code speed (bench/app_guest_speed_bench):
// a loop of cheap HLE calls, or a loop of integer work, run LOOPS times, then
// the end of the game. A twin built with LOOPS 0 gives the start-up and the
// end to subtract.
unsigned int sceKernelGetSystemTimeLow(void);
int sceKernelExitGame(void);

volatile unsigned int sink;

int main(void) {
    unsigned int a = 1;
#if HLE_LOOP
    for (unsigned int i = 0; i < LOOPS; ++i) {
        a += sceKernelGetSystemTimeLow();
    }
#else
    unsigned int b = 2;
    unsigned int c = 3;
    for (unsigned int i = 0; i < LOOPS; ++i) {
        a += i;
        b ^= a;
        c += (b << 3) >> 2;
        a = c < b ? a + 1 : a;
    }
    a += b + c;
#endif
    sink = a;
    sceKernelExitGame();
    return 0;
}
