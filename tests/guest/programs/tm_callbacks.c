// Callbacks and VTimers used the way a game uses them: a callback notified
// twice and run once by a check, deleted twice; a thread that processes its
// callbacks while it sleeps or delays and one that does not; a VTimer
// started twice whose handler fires on the virtual clock, is rescheduled by
// its return value and removed by a return of 0; a timer set up before it
// was started. The test's own import stands in for the system services that
// notify callbacks (an asynchronous read finishing). Results land in the
// named globals below; `trace` records the order in which things ran.
int sceKernelCreateThread(const char* name, int (*entry)(unsigned int, void*), int priority,
                          int stack_size, unsigned int attr, void* options);
int sceKernelStartThread(int uid, unsigned int arg_size, void* arg);
int sceKernelDelayThread(unsigned int microseconds);
int sceKernelDelayThreadCB(unsigned int microseconds);
int sceKernelSleepThread(void);
int sceKernelSleepThreadCB(void);
int sceKernelWakeupThread(int uid);
int sceKernelCheckCallback(void);
int sceKernelGetThreadId(void);
unsigned int sceKernelGetSystemTimeLow(void);
int sceKernelExitGame(void);
int sceKernelCreateCallback(const char* name, int (*entry)(int, int, void*), void* common);
int sceKernelDeleteCallback(int uid);
int sceKernelCreateVTimer(const char* name, void* options);
int sceKernelStartVTimer(int uid);
int sceKernelSetVTimerHandlerWide(int uid, unsigned long long schedule,
                                  unsigned int (*handler)(int, void*, void*, void*), void* common);
void tmNotifyCallback(int uid, unsigned int argument);

volatile unsigned int created[2];
volatile unsigned int checks[4];
volatile unsigned int deletes[3];

// Each callback run: count, argument, common, the thread it ran for.
volatile unsigned int callback_runs[8][4];
volatile int callback_run_count;

volatile unsigned int sleeper[8];
volatile unsigned int start_time;
volatile unsigned int starts[4];
volatile unsigned int handler_set[4];

// Each VTimer handler run: UID, schedule address, value address, common,
// schedule (low, high), value (low), time.
volatile unsigned int timer_runs[4][8];
volatile int timer_run_count;
volatile unsigned int idle_runs[2];
volatile unsigned int unknown[3];

volatile int trace[32];
volatile int trace_length;

static volatile int sleeper_callback;
volatile int sleeper_uid;

static void note(int value) { trace[trace_length++] = value; }

static int record_callback(int count, int argument, void* common) {
    volatile unsigned int* run = callback_runs[callback_run_count++];
    run[0] = count;
    run[1] = argument;
    run[2] = (unsigned int)common;
    run[3] = sceKernelGetThreadId();
    note(100 + callback_run_count);
    return 0;
}

// Sleeps with callbacks, delays with callbacks, then sleeps without.
int sleeper_main(unsigned int arg_size, void* arg) {
    (void)arg_size;
    (void)arg;
    sleeper_callback = sceKernelCreateCallback("sleeper_cb", record_callback, (void*)0x5555);
    note(10);
    sleeper[0] = sceKernelSleepThreadCB();
    note(11);
    unsigned int before = sceKernelGetSystemTimeLow();
    sleeper[1] = sceKernelDelayThreadCB(100000);
    sleeper[2] = sceKernelGetSystemTimeLow() - before;
    note(12);
    sleeper[3] = sceKernelSleepThread();
    note(13);
    sleeper[4] = sceKernelCheckCallback();
    note(14);
    return 0;
}

static unsigned int on_timer(int uid, void* schedule, void* value, void* common) {
    volatile unsigned int* run = timer_runs[timer_run_count++];
    run[0] = uid;
    run[1] = (unsigned int)schedule;
    run[2] = (unsigned int)value;
    run[3] = (unsigned int)common;
    run[4] = ((volatile unsigned int*)schedule)[0];
    run[5] = ((volatile unsigned int*)schedule)[1];
    run[6] = ((volatile unsigned int*)value)[0];
    run[7] = sceKernelGetSystemTimeLow();
    note(200 + timer_run_count);
    // Once more half a second later, then no more.
    return timer_run_count == 1 ? 500000 : 0;
}

static unsigned int on_idle_timer(int uid, void* schedule, void* value, void* common) {
    (void)uid;
    (void)schedule;
    (void)common;
    idle_runs[0] += 1;
    idle_runs[1] = ((volatile unsigned int*)value)[0];
    return 0;
}

int main(void) {
    int callback = sceKernelCreateCallback("main_cb", record_callback, (void*)0x1111);
    int timer = sceKernelCreateVTimer("timer", 0);
    created[0] = callback;
    created[1] = timer;

    // Two notifications before the check: one run with the count and the
    // last argument.
    tmNotifyCallback(callback, 0xA1);
    tmNotifyCallback(callback, 0xA2);
    note(1);
    checks[0] = sceKernelCheckCallback();
    note(2);
    checks[1] = sceKernelCheckCallback();

    deletes[0] = sceKernelDeleteCallback(callback);
    deletes[1] = sceKernelDeleteCallback(callback);
    tmNotifyCallback(callback, 0xA3);
    checks[2] = sceKernelCheckCallback();

    // The sleeper's callback reaches it while it waits with callbacks, and
    // not while it waits without.
    sleeper_uid = sceKernelCreateThread("sleeper", sleeper_main, 0x10, 0x1000, 0, 0);
    sceKernelStartThread(sleeper_uid, 0, 0);
    note(3);
    tmNotifyCallback(sleeper_callback, 0xB1);
    note(4);
    sceKernelWakeupThread(sleeper_uid);
    note(5);
    sceKernelDelayThread(1000);
    note(6);
    tmNotifyCallback(sleeper_callback, 0xB2);
    note(7);
    sceKernelDelayThread(200000);
    note(8);
    tmNotifyCallback(sleeper_callback, 0xB3);
    note(9);
    sceKernelWakeupThread(sleeper_uid);
    note(15);

    // A timer started twice keeps its first start; its handler fires one
    // second of timer time later, then half a second after that.
    start_time = sceKernelGetSystemTimeLow();
    starts[0] = sceKernelStartVTimer(timer);
    sceKernelDelayThread(100);
    starts[1] = sceKernelStartVTimer(timer);
    handler_set[0] = sceKernelSetVTimerHandlerWide(timer, 1000000ull, on_timer, (void*)0x2222);
    note(16);
    sceKernelDelayThread(3000000);
    note(17);

    // A timer set up before it runs fires only once started.
    int idle = sceKernelCreateVTimer("idle", 0);
    handler_set[1] = sceKernelSetVTimerHandlerWide(idle, 1000ull, on_idle_timer, 0);
    sceKernelDelayThread(10000);
    starts[2] = idle_runs[0];
    starts[3] = sceKernelStartVTimer(idle);
    sceKernelDelayThread(10000);

    unknown[0] = sceKernelStartVTimer(0x7FFF0000);
    unknown[1] = sceKernelSetVTimerHandlerWide(0x7FFF0000, 1ull, on_idle_timer, 0);
    unknown[2] = sceKernelDeleteCallback(0x7FFF0000);

    sceKernelExitGame();
    return 0;
}
