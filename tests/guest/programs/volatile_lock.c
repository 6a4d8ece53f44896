// The volatile memory lock among threads: a try-lock that finds it held, a
// thread that waits for it until the holder unlocks, and a holder that ends
// without unlocking, which gives the lock up. Results land in the named
// globals; `trace` records the order in which the threads ran. The game
// ends when main returns.
int sceKernelCreateThread(const char* name, int (*entry)(unsigned int, void*), int priority,
                          int stack_size, unsigned int attr, void* options);
int sceKernelStartThread(int uid, unsigned int arg_size, void* arg);
int sceKernelDelayThread(unsigned int microseconds);
int sceKernelVolatileMemLock(int unused, void** address, unsigned int* size);
int sceKernelVolatileMemTryLock(int unused, void** address, unsigned int* size);
int sceKernelVolatileMemUnlock(int unused);

volatile unsigned int results[8];
volatile unsigned int waiter_results[3];
volatile int trace[8];
volatile int trace_length;

static void note(int value) { trace[trace_length++] = value; }

// Better priority than main: it runs as soon as it is started.
static int waiter(unsigned int arg_size, void* arg) {
    (void)arg_size;
    (void)arg;
    void* address = 0;
    unsigned int size = 0;
    note(1);
    waiter_results[0] = (unsigned int)sceKernelVolatileMemLock(0, &address, &size);
    note(2);
    waiter_results[1] = (unsigned int)address;
    waiter_results[2] = size;
    return 0;
}

int main(void) {
    void* address = 0;
    unsigned int size = 0;
    results[0] = (unsigned int)sceKernelVolatileMemTryLock(0, &address, &size);
    results[1] = (unsigned int)address;
    results[2] = size;
    results[3] = (unsigned int)sceKernelVolatileMemTryLock(0, &address, &size);
    sceKernelStartThread(sceKernelCreateThread("waiter", waiter, 0x18, 0x1000, 0, 0), 0, 0);
    note(3);
    sceKernelDelayThread(1000);
    note(4);
    results[4] = (unsigned int)sceKernelVolatileMemUnlock(0);
    sceKernelDelayThread(1000);
    note(5);
    // The waiter ended holding the lock, which let it go.
    results[5] = (unsigned int)sceKernelVolatileMemTryLock(0, &address, &size);
    results[6] = (unsigned int)sceKernelVolatileMemTryLock(0, &address, &size);
    results[7] = (unsigned int)sceKernelVolatileMemUnlock(0);
    return 0;
}
