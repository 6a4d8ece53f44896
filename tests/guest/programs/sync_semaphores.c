// Semaphores as a game uses them: creation limits, waiters served strictly in
// arrival order, signals that the queued threads consume past the maximum,
// timeouts with the time left, deletion under waiters, counts driven below
// zero and the argument checks of waits and polls. Every result goes to a
// global of its own, read by the test by name; `order` notes which thread
// ran when.
typedef int (*thread_entry)(unsigned int, void*);

// sync_create_thread.S: sceKernelCreateThread with its attribute in t0.
int sync_create_thread(const char* name, thread_entry entry, int priority, int stack_size,
                       unsigned int attr, void* options);
int sceKernelStartThread(int uid, unsigned int arg_size, void* arg);
int sceKernelDelayThread(unsigned int microseconds);
int sceKernelCreateSema(const char* name, unsigned int attr, int initial, int maximum,
                        void* options);
int sceKernelDeleteSema(int uid);
int sceKernelSignalSema(int uid, int count);
int sceKernelWaitSema(int uid, int count, unsigned int* timeout);
int sceKernelWaitSemaCB(int uid, int count, unsigned int* timeout);
int sceKernelPollSema(int uid, int count);
int sceKernelExitGame(void);

struct job {
    int sema;
    int count;
    unsigned int* timeout;
    int tag;
    volatile int result;
};

volatile int order[32];
volatile int order_length;

volatile int create_zero_zero;
volatile int create_one_one;
volatile int create_two_one;
volatile int create_negative;

volatile int strict_first_signal;
volatile int strict_after_first;
volatile int strict_wait_behind;
volatile int strict_after_second;
volatile int strict_want2_result;
volatile int strict_want1_result;

volatile int burst_signal_4;
volatile int burst_signal_3;
volatile int burst_results[2];
volatile int burst_poll_1;
volatile int burst_poll_again;

volatile int timeout_result;
volatile unsigned int timeout_word;
volatile int zero_timeout_result;
volatile unsigned int zero_timeout_word;
volatile int served_result;
volatile unsigned int served_word;

volatile int delete_results[2];
volatile int delete_result;
volatile int delete_again;

volatile int negative_signal;
volatile int negative_poll;
volatile int negative_first_signal;
volatile int negative_waiter_after_first;
volatile int negative_second_signal;
volatile int negative_waiter_result;

volatile int check_wait_zero;
volatile int check_wait_above_max;
volatile int check_poll_zero;
volatile int check_poll_above_max;
volatile int queued_poll;
volatile int unknown_signal;
volatile int unknown_wait;
volatile int unknown_poll;
volatile int unknown_delete;
volatile int wait_cb_result;

static void note(int value) { order[order_length++] = value; }

static int waiter(unsigned int size, void* arg) {
    (void)size;
    struct job* j = *(struct job**)arg;
    j->result = sceKernelWaitSema(j->sema, j->count, j->timeout);
    note(j->tag);
    return 0;
}

// Better priority than main: the waiter runs at once and parks on its wait.
static void spawn(struct job* j) {
    int uid = sync_create_thread("waiter", waiter, 0x10, 0x1000, 0, 0);
    struct job* p = j;
    sceKernelStartThread(uid, sizeof p, &p);
}

static void creation(void) {
    create_zero_zero = sceKernelCreateSema("zero", 0, 0, 0, 0);
    create_one_one = sceKernelCreateSema("one", 0, 1, 1, 0);
    create_two_one = sceKernelCreateSema("two", 0, 2, 1, 0);
    create_negative = sceKernelCreateSema("neg", 0, -1, 5, 0);
}

// A waiter that wants more than the count holds blocks the ones behind it.
static void strict_order(void) {
    int sema = sceKernelCreateSema("strict", 0, 0, 5, 0);
    struct job want2 = {sema, 2, 0, 21, -1};
    struct job want1 = {sema, 1, 0, 11, -1};
    spawn(&want2);
    spawn(&want1);
    strict_first_signal = sceKernelSignalSema(sema, 1);
    note(1);
    strict_after_first = sceKernelPollSema(sema, 1);
    unsigned int timeout = 10;
    strict_wait_behind = sceKernelWaitSema(sema, 1, &timeout);
    sceKernelSignalSema(sema, 1);
    note(2);
    strict_after_second = want1.result;
    sceKernelSignalSema(sema, 1);
    note(3);
    strict_want2_result = want2.result;
    strict_want1_result = want1.result;
}

// Maximum 1 with two queued waiters: a signal of 3 fits (3 - 2 is not above
// 1) and serves both, a signal of 4 does not.
static void burst(void) {
    int sema = sceKernelCreateSema("burst", 0, 0, 1, 0);
    struct job a = {sema, 1, 0, 31, -1};
    struct job b = {sema, 1, 0, 32, -1};
    spawn(&a);
    spawn(&b);
    burst_signal_4 = sceKernelSignalSema(sema, 4);
    burst_signal_3 = sceKernelSignalSema(sema, 3);
    note(4);
    burst_results[0] = a.result;
    burst_results[1] = b.result;
    burst_poll_1 = sceKernelPollSema(sema, 1);
    burst_poll_again = sceKernelPollSema(sema, 1);
}

static void timeouts(void) {
    int sema = sceKernelCreateSema("timed", 0, 0, 1, 0);
    unsigned int word = 1000;
    timeout_result = sceKernelWaitSema(sema, 1, &word);
    timeout_word = word;
    word = 0;
    zero_timeout_result = sceKernelWaitSema(sema, 1, &word);
    zero_timeout_word = word;

    // Served 1000 us into a 100000 us wait: the word receives the time left.
    unsigned int left = 100000;
    struct job j = {sema, 1, &left, 41, -1};
    spawn(&j);
    sceKernelDelayThread(1000);
    sceKernelSignalSema(sema, 1);
    served_result = j.result;
    served_word = left;
}

static void deletion(void) {
    int sema = sceKernelCreateSema("doomed", 0, 0, 3, 0);
    struct job a = {sema, 1, 0, 51, -1};
    struct job b = {sema, 2, 0, 52, -1};
    spawn(&a);
    spawn(&b);
    delete_result = sceKernelDeleteSema(sema);
    note(5);
    delete_results[0] = a.result;
    delete_results[1] = b.result;
    delete_again = sceKernelDeleteSema(sema);
}

// A negative signal takes the count below zero, where no request is served.
static void negative(void) {
    int sema = sceKernelCreateSema("negative", 0, 1, 5, 0);
    negative_signal = sceKernelSignalSema(sema, -2);
    negative_poll = sceKernelPollSema(sema, 1);
    struct job j = {sema, 1, 0, 61, -1};
    spawn(&j);
    negative_first_signal = sceKernelSignalSema(sema, 1);
    negative_waiter_after_first = j.result;
    negative_second_signal = sceKernelSignalSema(sema, 1);
    negative_waiter_result = j.result;
}

static void checks(void) {
    int sema = sceKernelCreateSema("checks", 0, 3, 3, 0);
    check_wait_zero = sceKernelWaitSema(sema, 0, 0);
    check_wait_above_max = sceKernelWaitSema(sema, 4, 0);
    check_poll_zero = sceKernelPollSema(sema, 0);
    check_poll_above_max = sceKernelPollSema(sema, 4);
    wait_cb_result = sceKernelWaitSemaCB(sema, 3, 0);

    // A queued thread keeps a poll from taking units it could have.
    sceKernelSignalSema(sema, 1);
    struct job j = {sema, 2, 0, 71, -1};
    spawn(&j);
    queued_poll = sceKernelPollSema(sema, 1);
    sceKernelSignalSema(sema, 1);

    unknown_signal = sceKernelSignalSema(0x7FFFFFF0, 1);
    unknown_wait = sceKernelWaitSema(0x7FFFFFF0, 1, 0);
    unknown_poll = sceKernelPollSema(0x7FFFFFF0, 1);
    unknown_delete = sceKernelDeleteSema(0x7FFFFFF0);
}

int main(void) {
    creation();
    strict_order();
    burst();
    timeouts();
    deletion();
    negative();
    checks();
    sceKernelExitGame();
    return 0;
}
