// Guest threads under the kernel: two workers of better priority than main
// block on a semaphore and are woken by one signal; then two threads of equal
// priority spin without any call and only the starvation rotation lets the
// other one run. Every step is noted in `trace` in the order it ran.
int sceKernelCreateThread(const char* name, int (*entry)(unsigned int, void*), int priority,
                          int stack_size, unsigned int attr, void* options);
int sceKernelStartThread(int uid, unsigned int arg_size, void* arg);
int sceKernelCreateSema(const char* name, unsigned int attr, int initial, int maximum,
                        void* options);
int sceKernelWaitSema(int uid, int count, unsigned int* timeout);
int sceKernelSignalSema(int uid, int count);
int sceKernelDelayThread(unsigned int microseconds);
int sceKernelExitGame(void);

volatile int trace[16];
volatile int trace_length;
volatile int wait_results[2];
volatile int spins;
volatile int spin_done;
int sema;

static void note(int value) { trace[trace_length++] = value; }

int worker(unsigned int arg_size, void* arg) {
    int id = *(int*)arg;
    note(10 + id);
    wait_results[id - 1] = sceKernelWaitSema(sema, 1, 0);
    note(20 + id);
    return 40 + id + (int)arg_size;
}

int spinner(unsigned int arg_size, void* arg) {
    (void)arg_size;
    (void)arg;
    while (!spin_done) {
        spins = spins + 1;
    }
    note(30);
    return 0;
}

int main(void) {
    int ids[2] = {1, 2};
    sema = sceKernelCreateSema("gate", 0, 0, 2, 0);
    int a = sceKernelCreateThread("worker_a", worker, 0x10, 0x1000, 0, 0);
    int b = sceKernelCreateThread("worker_b", worker, 0x10, 0x1000, 0, 0);
    sceKernelStartThread(a, 4, &ids[0]);
    sceKernelStartThread(b, 4, &ids[1]);
    note(1);
    sceKernelSignalSema(sema, 2);
    note(2);

    int s = sceKernelCreateThread("spinner", spinner, 0x20, 0x1000, 0, 0);
    sceKernelStartThread(s, 0, 0);
    while (spins < 1000) {
    }
    spin_done = 1;
    note(3);
    sceKernelDelayThread(100);
    note(4);
    sceKernelExitGame();
    return -1;
}
