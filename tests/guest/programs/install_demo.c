// A program for the system installation: imports that the installed modules
// serve, one the game layer takes over, and imports nobody serves (one whose
// NID the test names, two it leaves unnamed, in two modules) which end up on
// logging stubs. Every result is kept for the test.
int sceKernelGetThreadId(void);
int sceKernelDelayThread(unsigned int microseconds);
int sceIoOpen(const char* path, int flags, int mode);
int demoNamed(int a, int b, int c, int d);
int demoUnnamed(void);
int alphaUnnamed(void);

volatile int results[8];
volatile int done;

int main(void) {
    results[0] = demoNamed(1, 2, 3, 4);
    results[1] = demoNamed(5, 6, 7, 8);
    results[2] = demoNamed(9, 10, 11, 12);
    results[3] = demoUnnamed();
    results[4] = alphaUnnamed();
    results[5] = sceKernelGetThreadId();
    results[6] = sceKernelDelayThread(100);
    done = 1;
    return 0;
}
