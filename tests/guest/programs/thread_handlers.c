// The thread handlers as a game uses them: creation limits, exit statuses,
// waiting for a thread's end, counted wake-ups, released delays, suspension,
// the information record and its size word, the dispatch switch, attributes
// and priorities. Results go to `results`, the order of steps to `trace`,
// and four information records to their buffers (thread_handlers.h).
#include "thread_handlers.h"

typedef int (*thread_entry)(unsigned int, void*);

int sceKernelCreateThread(const char* name, thread_entry entry, int priority, int stack_size,
                          unsigned int attr, void* options);
int sceKernelStartThread(int uid, unsigned int arg_size, void* arg);
int sceKernelExitThread(int status);
int sceKernelExitDeleteThread(int status);
int sceKernelDeleteThread(int uid);
int sceKernelTerminateThread(int uid);
int sceKernelGetThreadId(void);
int klGetThreadId(void);
int sceKernelGetThreadCurrentPriority(void);
int sceKernelChangeThreadPriority(int uid, int priority);
int sceKernelChangeCurrentThreadAttr(unsigned int clear, unsigned int set);
int sceKernelGetThreadExitStatus(int uid);
int sceKernelWaitThreadEnd(int uid, unsigned int* timeout);
int sceKernelSleepThread(void);
int sceKernelSleepThreadCB(void);
int sceKernelWakeupThread(int uid);
int sceKernelReleaseWaitThread(int uid);
int sceKernelDelayThread(unsigned int microseconds);
int sceKernelDelayThreadCB(unsigned int microseconds);
int sceKernelSuspendThread(int uid);
int sceKernelResumeThread(int uid);
int sceKernelReferThreadStatus(int uid, void* info);
int sceKernelCheckCallback(void);
int sceKernelSuspendDispatchThread(void);
int sceKernelResumeDispatchThread(int state);
unsigned int sceKernelGetSystemTimeLow(void);
int sceKernelExitGame(void);

// Indexed by ThreadHandlerResult. Signed return values are stored as unsigned words, so a negative
// error code keeps its bit pattern.
volatile unsigned int results[R_COUNT];
// `note` does not check the bound; a full run adds eight steps to these sixteen slots.
volatile unsigned int trace[16];
volatile unsigned int trace_length;
volatile unsigned int sleeps_done;
volatile unsigned int nap_result;
volatile unsigned int nap_elapsed;

// Records read by the test, each filled with 0xAA before the call.
unsigned char info_size_0[INFO_BUFFER_SIZE];
unsigned char info_size_40[INFO_BUFFER_SIZE];
unsigned char info_size_200[INFO_BUFFER_SIZE];
unsigned char info_long_name[INFO_BUFFER_SIZE];
// Scratch record for reading single fields.
unsigned int info[INFO_BUFFER_SIZE / 4];

static void note(unsigned int step) { trace[trace_length++] = step; }

// The size word goes in last because the 0xAA pattern covers the whole buffer, first word
// included. Any byte still 0xAA after the call was probably not written by it.
static void fill(unsigned char* buffer, unsigned int size_word) {
    for (int i = 0; i < INFO_BUFFER_SIZE; ++i) {
        buffer[i] = 0xAA;
    }
    *(unsigned int*)buffer = size_word;
}

// One word of a thread's information record; all ones when the call fails.
static unsigned int info_word(int uid, int offset) {
    // The record's first word tells the call how many bytes the caller expects, so it is set again
    // before each read. `offset` counts bytes and must be a multiple of four: 52 reads info[13]. A
    // failed creation passed in as `uid` also ends up as all ones.
    info[0] = 104;
    if (sceKernelReferThreadStatus(uid, info) != 0) {
        return 0xFFFFFFFF;
    }
    return info[offset / 4];
}

// Exits with the integer its argument points to, so the starter must pass at least four bytes. The
// return of -1 would be reached only if the exit call came back.
static int quick(unsigned int arg_size, void* arg) {
    (void)arg_size;
    note(S_QUICK_RAN);
    sceKernelExitThread(*(int*)arg);
    return -1;
}

// Wake-ups only send it round the loop again; it leaves when a sleep returns an error, and
// otherwise has to be terminated.
static int sleep_forever(unsigned int arg_size, void* arg) {
    (void)arg_size;
    (void)arg;
    while (sceKernelSleepThread() >= 0) {
    }
    return 0;
}

static int exit_deleting(unsigned int arg_size, void* arg) {
    (void)arg_size;
    (void)arg;
    sceKernelExitDeleteThread(5);
    return -1;
}

static int return_nine(unsigned int arg_size, void* arg) {
    (void)arg_size;
    (void)arg;
    return 9;
}

// The counter goes up after a sleep returns, so it counts finished sleeps and not the one in
// progress.
static int sleep_three_times(unsigned int arg_size, void* arg) {
    (void)arg_size;
    (void)arg;
    for (int i = 0; i < 3; ++i) {
        sceKernelSleepThread();
        sleeps_done = sleeps_done + 1;
    }
    return 0;
}

// The elapsed time is an unsigned difference, which stays right even if the low clock word wraps
// during the nap. A nap cut short shows far less than 1000000.
static int nap(unsigned int arg_size, void* arg) {
    (void)arg_size;
    (void)arg;
    unsigned int start = sceKernelGetSystemTimeLow();
    nap_result = (unsigned int)sceKernelDelayThread(1000000);
    nap_elapsed = sceKernelGetSystemTimeLow() - start;
    return 0;
}

static int sleep_then_note(unsigned int arg_size, void* arg) {
    (void)arg_size;
    (void)arg;
    sceKernelSleepThread();
    note(S_SUSPENDED_RAN);
    return 0;
}

static int eager(unsigned int arg_size, void* arg) {
    (void)arg_size;
    (void)arg;
    note(S_EAGER_RAN);
    return 0;
}

static int nothing(unsigned int arg_size, void* arg) {
    (void)arg_size;
    (void)arg;
    return 0;
}

// Tries values on both sides of the creation limits. None of these threads is started, so the bad
// entry address is never executed.
static void creation(void) {
    results[R_CREATE_PRIORITY_0] = sceKernelCreateThread("p0", nothing, 0, 0x1000, 0, 0);
    results[R_CREATE_PRIORITY_128] = sceKernelCreateThread("p128", nothing, 128, 0x1000, 0, 0);
    results[R_CREATE_STACK_511] = sceKernelCreateThread("s511", nothing, 0x30, 511, 0, 0);
    // MIPS instructions are word aligned, so two bytes past a function's start cannot be a valid
    // entry.
    thread_entry unaligned = (thread_entry)((unsigned int)nothing + 2);
    results[R_CREATE_ENTRY_UNALIGNED] = sceKernelCreateThread("odd", unaligned, 0x30, 0x1000, 0, 0);
    // Offset 52 of the record is the stack size. Reading it back for 512 and 513 shows whether the
    // requested size is kept or rounded.
    results[R_STACK_512] = info_word(sceKernelCreateThread("s512", nothing, 0x30, 512, 0, 0), 52);
    results[R_STACK_513] = info_word(sceKernelCreateThread("s513", nothing, 0x30, 513, 0, 0), 52);

    // The name has 40 characters, while the record's name field spans bytes 4 to 35, between the
    // size word and the attributes. The record therefore shows how a long name is cut.
    int long_name = sceKernelCreateThread("abcdefghijklmnopqrstuvwxyz0123456789ABCD", nothing,
                                          0x30, 0x1000, 0, 0);
    results[R_LONG_NAME_UID] = long_name;
    fill(info_long_name, 104);
    sceKernelReferThreadStatus(long_name, info_long_name);
}

static void exit_statuses(int self) {
    int fresh = sceKernelCreateThread("fresh", nothing, 0x30, 0x1000, 0, 0);
    results[R_EXIT_STATUS_FRESH] = sceKernelGetThreadExitStatus(fresh);
    // A larger number is a worse priority, so at 0x30 the thread becomes ready but does not run
    // while main holds the processor. It is terminated before executing anything.
    sceKernelStartThread(fresh, 0, 0);
    results[R_EXIT_STATUS_READY] = sceKernelGetThreadExitStatus(fresh);
    results[R_TERMINATE] = sceKernelTerminateThread(fresh);
    results[R_EXIT_STATUS_TERMINATED] = sceKernelGetThreadExitStatus(fresh);

    // Main names itself in these three calls and the program goes on only if they are refused: a
    // wait on itself without a timeout would never end.
    results[R_DELETE_SELF] = sceKernelDeleteThread(self);
    results[R_TERMINATE_SELF] = sceKernelTerminateThread(self);
    results[R_WAIT_SELF] = sceKernelWaitThreadEnd(self, 0);
    results[R_WAIT_UNKNOWN] = sceKernelWaitThreadEnd(0x7FFFFFF0, 0);
}

static void thread_ends(void) {
    int seven = 7;
    int q = sceKernelCreateThread("quick", quick, 0x10, 0x1000, 0, 0);
    // At 0x10 the thread runs and exits with 7 before this call returns, so the trace gets
    // S_QUICK_RAN first and the wait below meets a thread that has already ended.
    sceKernelStartThread(q, 4, &seven);
    note(S_MAIN_AFTER_QUICK);
    results[R_WAIT_EXITED] = sceKernelWaitThreadEnd(q, 0);

    int slow = sceKernelCreateThread("slow", sleep_forever, 0x30, 0x1000, 0, 0);
    sceKernelStartThread(slow, 0, 0);
    unsigned int timeout = 0;
    results[R_WAIT_ZERO_TIMEOUT] = sceKernelWaitThreadEnd(slow, &timeout);
    results[R_WAIT_ZERO_TIMEOUT_WORD] = timeout;

    // The word is loaded again because the previous wait may have changed it. `slow` never ends by
    // itself, so only the 5000 microsecond timeout can finish this wait.
    timeout = 5000;
    unsigned int start = sceKernelGetSystemTimeLow();
    results[R_WAIT_TIMED] = sceKernelWaitThreadEnd(slow, &timeout);
    results[R_WAIT_TIMED_ELAPSED] = sceKernelGetSystemTimeLow() - start;
    results[R_WAIT_TIMED_WORD] = timeout;
    sceKernelTerminateThread(slow);

    int deleter = sceKernelCreateThread("deleter", exit_deleting, 0x30, 0x1000, 0, 0);
    // The thread gets to run once main blocks in the wait, so it deletes itself while being waited
    // for. The status query then uses a UID that no longer exists.
    sceKernelStartThread(deleter, 0, 0);
    results[R_WAIT_EXIT_DELETED] = sceKernelWaitThreadEnd(deleter, 0);
    results[R_REFER_DELETED] = sceKernelReferThreadStatus(deleter, info);

    int ender = sceKernelCreateThread("ender", return_nine, 0x30, 0x1000, 0, 0);
    sceKernelStartThread(ender, 0, 0);
    results[R_WAIT_ENDED] = sceKernelWaitThreadEnd(ender, 0);
}

static void wakeups(void) {
    int sleeper = sceKernelCreateThread("sleeper", sleep_three_times, 0x30, 0x1000, 0, 0);
    sceKernelStartThread(sleeper, 0, 0);
    // The sleeper has not run yet, so both wake-ups are stored. During the delay they satisfy its
    // first two sleeps, sleeps_done reaches 2 and the thread parks in the third. The later wake-up
    // brings the count to 3 and ends the thread.
    results[R_WAKE_FIRST] = sceKernelWakeupThread(sleeper);
    results[R_WAKE_SECOND] = sceKernelWakeupThread(sleeper);
    sceKernelDelayThread(1000);
    results[R_SLEEPS_BEFORE] = sleeps_done;
    results[R_SLEEPER_STATUS] = info_word(sleeper, 40);
    results[R_SLEEPER_WAIT_TYPE] = info_word(sleeper, 68);
    results[R_SLEEPER_WAKEUPS] = info_word(sleeper, 76);
    sceKernelWakeupThread(sleeper);
    sceKernelDelayThread(1000);
    results[R_SLEEPS_AFTER] = sleeps_done;
    results[R_WAKE_UNKNOWN] = sceKernelWakeupThread(0);
}

static void released_waits(void) {
    int napper = sceKernelCreateThread("napper", nap, 0x10, 0x1000, 0, 0);
    sceKernelStartThread(napper, 0, 0);
    // The napper is parked in its one-second delay. Released, it outranks main and runs to its end
    // first, so nap_result and nap_elapsed are already set when they are read below.
    results[R_RELEASE] = sceKernelReleaseWaitThread(napper);
    results[R_NAP_RESULT] = nap_result;
    results[R_NAP_ELAPSED] = nap_elapsed;
    results[R_RELEASE_NOT_WAITING] = sceKernelReleaseWaitThread(sceKernelGetThreadId());
    results[R_RELEASE_UNKNOWN] = sceKernelReleaseWaitThread(0x7FFFFFF0);
}

static void suspension(int self) {
    results[R_SUSPEND_ZERO] = sceKernelSuspendThread(0);
    results[R_SUSPEND_SELF] = sceKernelSuspendThread(self);
    int s = sceKernelCreateThread("suspended", sleep_then_note, 0x10, 0x1000, 0, 0);
    results[R_SUSPEND_DORMANT] = sceKernelSuspendThread(s);
    sceKernelStartThread(s, 0, 0);
    // The thread ran at start and parked in its sleep, so it is now suspended while waiting.
    results[R_SUSPEND] = sceKernelSuspendThread(s);
    results[R_SUSPEND_TWICE] = sceKernelSuspendThread(s);
    results[R_SUSPENDED_WAITING_STATUS] = info_word(s, 40);
    // Ends the sleep but not the suspension: the thread becomes ready without running, which is
    // why S_SUSPENDED_WOKEN is noted before S_SUSPENDED_RAN.
    sceKernelWakeupThread(s);
    note(S_SUSPENDED_WOKEN);
    results[R_SUSPENDED_READY_STATUS] = info_word(s, 40);
    // The thread outranks main, so it notes its step and ends before main continues. The second
    // resume below therefore finds nothing suspended.
    results[R_RESUME] = sceKernelResumeThread(s);
    note(S_MAIN_AFTER_RESUME);
    results[R_RESUME_NOT_SUSPENDED] = sceKernelResumeThread(s);
}

// UID 0 means the calling thread. The sizes lie below and above the 104 bytes used elsewhere, and
// the largest, 200, still fits the 208-byte buffers.
static void information(void) {
    fill(info_size_0, 0);
    results[R_REFER_SIZE_0] = sceKernelReferThreadStatus(0, info_size_0);
    fill(info_size_40, 40);
    results[R_REFER_SIZE_40] = sceKernelReferThreadStatus(0, info_size_40);
    fill(info_size_200, 200);
    results[R_REFER_SIZE_200] = sceKernelReferThreadStatus(0, info_size_200);
    results[R_REFER_NO_RECORD] = sceKernelReferThreadStatus(0, 0);
}

static void dispatch(void) {
    results[R_DISPATCH_FIRST] = sceKernelSuspendDispatchThread();
    results[R_DISPATCH_SECOND] = sceKernelSuspendDispatchThread();
    int e = sceKernelCreateThread("eager", eager, 0x10, 0x1000, 0, 0);
    // At 0x10 this thread would normally run at once. With dispatching off it stays ready until
    // the switch is turned on, so the trace reads started, eager, main.
    sceKernelStartThread(e, 0, 0);
    note(S_DISPATCH_OFF_STARTED);
    // Passes 1 outright, since the second suspend was made with dispatching already off and its
    // result is not the state to go back to.
    results[R_DISPATCH_RESUME] = sceKernelResumeDispatchThread(1);
    note(S_MAIN_AFTER_DISPATCH_ON);
}

static void attributes_and_priorities(void) {
    results[R_ATTR_SET] = sceKernelChangeCurrentThreadAttr(0, 0x80000010);
    results[R_ATTR_SET_READ] = info_word(0, 36);
    // Asks to clear all 32 bits; the attribute word at offset 36, read straight afterwards, shows
    // which ones remain.
    results[R_ATTR_CLEAR] = sceKernelChangeCurrentThreadAttr(0xFFFFFFFF, 0);
    results[R_ATTR_CLEAR_READ] = info_word(0, 36);

    results[R_CHANGE_PRIORITY] = sceKernelChangeThreadPriority(0, 0x18);
    results[R_CHANGED_PRIORITY] = sceKernelGetThreadCurrentPriority();
    int dormant = sceKernelCreateThread("dormant", nothing, 0x30, 0x1000, 0, 0);
    results[R_CHANGE_PRIORITY_DORMANT] = sceKernelChangeThreadPriority(dormant, 0x10);
    results[R_CHANGE_PRIORITY_129] = sceKernelChangeThreadPriority(0, 129);
    // Puts main back between the 0x10 and 0x30 threads, whatever the call with 129 did.
    sceKernelChangeThreadPriority(0, 0x20);
}

static void callbacks(void) {
    results[R_CHECK_CALLBACK] = sceKernelCheckCallback();
    results[R_DELAY_CB] = sceKernelDelayThreadCB(10);
    // Main wakes itself in advance because no other thread would do so; without the stored
    // wake-up, the sleep below would never return. The count is read before that sleep uses it up.
    sceKernelWakeupThread(sceKernelGetThreadId());
    results[R_SLEEP_CB_WAKEUPS] = info_word(0, 76);
    results[R_SLEEP_CB] = sceKernelSleepThreadCB();
}

// The groups run in the order of the step enum: thread_ends notes steps 1 and 2, suspension 3 to 5
// and dispatch 6 to 8. Reordering them changes the trace.
int main(void) {
    int self = sceKernelGetThreadId();
    results[R_TMU_ID] = self;
    results[R_KL_ID] = klGetThreadId();
    results[R_PRIORITY] = sceKernelGetThreadCurrentPriority();
    creation();
    exit_statuses(self);
    thread_ends();
    wakeups();
    released_waits();
    suspension(self);
    information();
    dispatch();
    attributes_and_priorities();
    callbacks();
    sceKernelExitGame();
    return -1;
}
