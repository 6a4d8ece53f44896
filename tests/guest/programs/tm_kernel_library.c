// The kernel library used the way a game uses it: stack queries of the
// caller and of a waiting thread, profiler records, byte copies that overlap
// either way and fills, and interrupts masked around a stretch in which a
// VTimer falls due. Results land in the named globals below; `trace` records
// the order in which things ran.
int sceKernelCreateThread(const char* name, int (*entry)(unsigned int, void*), int priority,
                          int stack_size, unsigned int attr, void* options);
int sceKernelStartThread(int uid, unsigned int arg_size, void* arg);
int sceKernelDelayThread(unsigned int microseconds);
int sceKernelSleepThread(void);
int sceKernelWakeupThread(int uid);
int sceKernelExitGame(void);
int sceKernelCreateVTimer(const char* name, void* options);
int sceKernelStartVTimer(int uid);
int sceKernelSetVTimerHandlerWide(int uid, unsigned long long schedule,
                                  unsigned int (*handler)(int, void*, void*, void*), void* common);
int sceKernelGetThreadStackFreeSize(int uid);
int sceKernelCheckThreadStack(void);
int klCheckThreadStack(void);
int sceKernelReferThreadProfiler(void* record);
int sceKernelReferGlobalProfiler(void* record);
void* sceKernelMemcpy(void* dst, const void* src, unsigned int size);
void* sceKernelMemset(void* dst, int value, unsigned int size);
int sceKernelCpuSuspendIntr(void);
void sceKernelCpuResumeIntr(int state);
void sceKernelCpuResumeIntrWithSync(int state);
int sceKernelIsCpuIntrEnable(void);

// Free stack from both entries and the query at the same point, the query
// for a waiting thread by UID and for one that does not exist.
volatile unsigned int stacks[6];
volatile unsigned int worker_uid;

// 80 bytes of record and 4 guard bytes each.
unsigned char thread_profile[84];
unsigned char global_profile[84];
volatile unsigned int profilers[3];

unsigned char forward[12];
unsigned char backward[12];
unsigned char apart[12];
unsigned char filled[12];
volatile unsigned int copies[5];

volatile unsigned int interrupts[10];
volatile int timer_runs;

volatile int trace[16];
volatile int trace_length;

static void note(int value) { trace[trace_length++] = value; }

static void set(unsigned char* bytes, const char* text) {
    for (int i = 0; i < 12; ++i) {
        bytes[i] = (unsigned char)text[i];
    }
}

int worker(unsigned int arg_size, void* arg) {
    (void)arg_size;
    (void)arg;
    note(10);
    sceKernelSleepThread();
    note(11);
    return 0;
}

static unsigned int on_timer(int uid, void* schedule, void* value, void* common) {
    (void)uid;
    (void)schedule;
    (void)value;
    (void)common;
    timer_runs += 1;
    note(100 + timer_runs);
    return 0;
}

// Kept out of line so that both queries see the same stack pointer.
static __attribute__((noinline)) void query_stacks(void) {
    stacks[0] = sceKernelGetThreadStackFreeSize(0);
    stacks[1] = sceKernelCheckThreadStack();
    stacks[2] = klCheckThreadStack();
}

int main(void) {
    query_stacks();
    int uid = sceKernelCreateThread("worker", worker, 0x10, 0x2000, 0, 0);
    worker_uid = uid;
    sceKernelStartThread(uid, 0, 0);
    stacks[3] = sceKernelGetThreadStackFreeSize(uid);
    stacks[4] = sceKernelGetThreadStackFreeSize(0x7FFF0000);
    sceKernelWakeupThread(uid);

    for (int i = 0; i < 84; ++i) {
        thread_profile[i] = 0xAA;
        global_profile[i] = 0xAA;
    }
    profilers[0] = sceKernelReferThreadProfiler(thread_profile);
    profilers[1] = sceKernelReferThreadProfiler(0);
    profilers[2] = sceKernelReferGlobalProfiler(global_profile);

    // Upwards by one byte repeats the first byte; downwards is a plain move.
    set(forward, "0123456789AB");
    copies[0] = (unsigned int)sceKernelMemcpy(forward + 1, forward, 4) - (unsigned int)forward;
    set(backward, "0123456789AB");
    copies[1] = (unsigned int)sceKernelMemcpy(backward, backward + 2, 8) - (unsigned int)backward;
    set(apart, "0123456789AB");
    copies[2] = (unsigned int)sceKernelMemcpy(apart + 6, apart, 6) - (unsigned int)apart;
    copies[3] = (unsigned int)sceKernelMemcpy(apart, apart + 1, 0) - (unsigned int)apart;
    set(filled, "0123456789AB");
    copies[4] = (unsigned int)sceKernelMemset(filled + 2, 0x1234, 5) - (unsigned int)filled;

    // A timer falls due while interrupts are masked: its handler waits for
    // the outer resume.
    int timer = sceKernelCreateVTimer("masked", 0);
    sceKernelSetVTimerHandlerWide(timer, 1000ull, on_timer, 0);
    interrupts[0] = sceKernelIsCpuIntrEnable();
    int outer = sceKernelCpuSuspendIntr();
    int inner = sceKernelCpuSuspendIntr();
    interrupts[1] = outer;
    interrupts[2] = inner;
    interrupts[3] = sceKernelIsCpuIntrEnable();
    sceKernelStartVTimer(timer);
    note(1);
    sceKernelDelayThread(20000);
    note(2);
    interrupts[4] = timer_runs;
    sceKernelCpuResumeIntr(inner);
    interrupts[5] = sceKernelIsCpuIntrEnable();
    interrupts[6] = timer_runs;
    note(3);
    sceKernelCpuResumeIntrWithSync(outer);
    note(4);
    interrupts[7] = timer_runs;
    interrupts[8] = sceKernelIsCpuIntrEnable();

    sceKernelExitGame();
    return 0;
}
