// Run by the dispatch loop under the interpreter: loops, calls through
// function pointers, recursion, and imports whose handlers the test binds.
// With a second guest thread started at worker, every yield of one thread
// lets the other run a round.
int sceKernelGetSystemTimeLow(void);
int sceKernelDelayThread(unsigned int microseconds);
int sceKernelRotateThreadReadyQueue(int priority);
int sceKernelExitGame(void);

typedef int (*binary_op)(int, int);

__attribute__((noinline)) static int add(int a, int b) { return a + b; }
__attribute__((noinline)) static int mul(int a, int b) { return a * b; }

// Writable, so the compiler cannot see through the calls.
binary_op ops[2] = {add, mul};

__attribute__((noinline)) int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

int results[4];
volatile int main_rounds;
volatile int worker_rounds;

void worker(void) {
    for (;;) {
        worker_rounds = worker_rounds + 1;
        sceKernelRotateThreadReadyQueue(0);
    }
}

int main(void) {
    int acc = 0;
    for (int i = 1; i <= 10; ++i) {
        acc = ops[i & 1](acc, i);
    }
    results[0] = acc;
    results[1] = fib(12);
    results[2] = sceKernelGetSystemTimeLow();
    for (int i = 0; i < 3; ++i) {
        main_rounds = main_rounds + 1;
        sceKernelRotateThreadReadyQueue(0);
    }
    sceKernelDelayThread(100);
    results[3] = worker_rounds;
    sceKernelExitGame();
    return -1;
}
