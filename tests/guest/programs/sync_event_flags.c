// Event flags as a game uses them: the mode and bit checks, OR and AND tests
// with the two clear modes, polls that report the pattern, waiters served by
// a set in queue order (a clearing waiter keeps a later one waiting), the
// single-waiter rule, clears that name the bits to keep, timeouts, deletion
// under waiters and the information record with its size word. Every result
// goes to a global of its own, read by the test by name; `order` notes which
// thread ran when.
typedef int (*thread_entry)(unsigned int, void*);

// sync_create_thread.S: sceKernelCreateThread with its attribute in t0.
int sync_create_thread(const char* name, thread_entry entry, int priority, int stack_size,
                       unsigned int attr, void* options);
int sceKernelStartThread(int uid, unsigned int arg_size, void* arg);
int sceKernelCreateEventFlag(const char* name, unsigned int attr, unsigned int pattern,
                             void* options);
int sceKernelReferEventFlagStatus(int uid, void* info);
int sceKernelDeleteEventFlag(int uid);
int sceKernelSetEventFlag(int uid, unsigned int bits);
int sceKernelClearEventFlag(int uid, unsigned int bits);
int sceKernelPollEventFlag(int uid, unsigned int bits, unsigned int mode, unsigned int* out);
// sync_event_flag_waits.S: the waits with their timeout address in t0.
int sync_wait_event_flag(int uid, unsigned int bits, unsigned int mode, unsigned int* out,
                         unsigned int* timeout);
int sync_wait_event_flag_cb(int uid, unsigned int bits, unsigned int mode, unsigned int* out,
                            unsigned int* timeout);
int sceKernelExitGame(void);

#define WAIT_AND 0x00
#define WAIT_OR 0x01
#define CLEAR_ALL 0x10
#define CLEAR_BITS 0x20
#define MULTIPLE_WAITERS 0x200
#define UNTOUCHED 0xDEADBEEFu

struct job {
    int flag;
    unsigned int bits;
    unsigned int mode;
    int tag;
    volatile unsigned int out;
    volatile int result;
};

volatile int order[32];
volatile int order_length;

volatile int mode_both_clears;
volatile int mode_unknown_bit;
volatile int bits_zero;
volatile int unknown_wait;
volatile int unknown_poll;
volatile int unknown_set;
volatile int unknown_clear;
volatile int unknown_refer;
volatile int unknown_delete;

volatile int poll_and;
volatile unsigned int poll_and_out;
volatile int wait_or;
volatile unsigned int wait_or_out;
volatile int wait_or_clear;
volatile unsigned int wait_or_clear_out;
volatile unsigned int pattern_after_clear_bits;

volatile int and_waiter_result;
volatile unsigned int and_waiter_out;
volatile int and_waiter_before_set;

volatile int single_first_result;
volatile int single_second;
volatile int single_poll;
volatile unsigned int single_poll_out;

volatile int multi_first_result;
volatile unsigned int multi_first_out;
volatile int multi_second_after_first_set;
volatile unsigned int multi_pattern_after_first_set;
volatile int multi_second_result;
volatile unsigned int multi_second_out;

volatile int clear_result;
volatile unsigned int pattern_after_clear;

volatile int timeout_result;
volatile unsigned int timeout_word;
volatile unsigned int timeout_out;
volatile int wait_cb_result;

volatile int delete_result;
volatile int delete_results[2];

// Records read by the test, filled with 0xAA around their size word.
unsigned char refer_full[64];
unsigned char refer_short[64];
unsigned char refer_zero[64];
volatile int refer_full_result;
volatile int refer_short_result;
volatile int refer_zero_result;
volatile int refer_null_result;

static void note(int value) { order[order_length++] = value; }

static int waiter(unsigned int size, void* arg) {
    (void)size;
    struct job* j = *(struct job**)arg;
    j->result = sync_wait_event_flag(j->flag, j->bits, j->mode, (unsigned int*)&j->out, 0);
    note(j->tag);
    return 0;
}

// Better priority than main: the waiter runs at once and parks on its wait.
static void spawn(struct job* j) {
    int uid = sync_create_thread("waiter", waiter, 0x10, 0x1000, 0, 0);
    struct job* p = j;
    sceKernelStartThread(uid, sizeof p, &p);
}

static void fill(unsigned char* buffer, unsigned int size) {
    for (int i = 0; i < 64; ++i) {
        buffer[i] = 0xAA;
    }
    buffer[0] = (unsigned char)size;
    buffer[1] = (unsigned char)(size >> 8);
    buffer[2] = (unsigned char)(size >> 16);
    buffer[3] = (unsigned char)(size >> 24);
}

static void checks(void) {
    int flag = sceKernelCreateEventFlag("checks", 0, 0x3, 0);
    unsigned int out = UNTOUCHED;
    mode_both_clears = sync_wait_event_flag(flag, 0x1, CLEAR_ALL | CLEAR_BITS, &out, 0);
    mode_unknown_bit = sceKernelPollEventFlag(flag, 0x1, 0x02, &out);
    bits_zero = sync_wait_event_flag(flag, 0, WAIT_OR, &out, 0);
    unknown_wait = sync_wait_event_flag(0x7FFFFFF0, 0x1, WAIT_OR, 0, 0);
    unknown_poll = sceKernelPollEventFlag(0x7FFFFFF0, 0x1, WAIT_OR, 0);
    unknown_set = sceKernelSetEventFlag(0x7FFFFFF0, 0x1);
    unknown_clear = sceKernelClearEventFlag(0x7FFFFFF0, 0x1);
    unknown_refer = sceKernelReferEventFlagStatus(0x7FFFFFF0, refer_zero);
    unknown_delete = sceKernelDeleteEventFlag(0x7FFFFFF0);
}

// Pattern 0x3 against the bits 0x5.
static void conditions(void) {
    int flag = sceKernelCreateEventFlag("cond", 0, 0x3, 0);
    unsigned int out = UNTOUCHED;
    poll_and = sceKernelPollEventFlag(flag, 0x5, WAIT_AND, &out);
    poll_and_out = out;
    out = UNTOUCHED;
    wait_or = sync_wait_event_flag(flag, 0x5, WAIT_OR, &out, 0);
    wait_or_out = out;
    out = UNTOUCHED;
    wait_or_clear = sync_wait_event_flag(flag, 0x5, WAIT_OR | CLEAR_BITS, &out, 0);
    wait_or_clear_out = out;
    out = UNTOUCHED;
    sceKernelPollEventFlag(flag, 0xFFFFFFFF, WAIT_AND, &out);
    pattern_after_clear_bits = out;

    // An AND waiter on 0x5 waits until the missing bit 0x4 is set.
    struct job j = {flag, 0x5, WAIT_AND, 11, UNTOUCHED, -1};
    sceKernelSetEventFlag(flag, 0x1);
    spawn(&j);
    and_waiter_before_set = j.result;
    sceKernelSetEventFlag(flag, 0x4);
    note(1);
    and_waiter_result = j.result;
    and_waiter_out = j.out;
}

static void single_waiter(void) {
    int flag = sceKernelCreateEventFlag("single", 0, 0, 0);
    struct job j = {flag, 0x1, WAIT_AND, 21, UNTOUCHED, -1};
    spawn(&j);
    unsigned int out = UNTOUCHED;
    unsigned int timeout = 10;
    single_second = sync_wait_event_flag(flag, 0x2, WAIT_OR, &out, &timeout);
    // A condition that already holds is served even with a waiter queued.
    sceKernelSetEventFlag(flag, 0x2);
    single_poll = sceKernelPollEventFlag(flag, 0x2, WAIT_OR | CLEAR_ALL, &out);
    single_poll_out = out;
    sceKernelSetEventFlag(flag, 0x1);
    note(2);
    single_first_result = j.result;
}

// The first waiter clears the whole pattern, so the same set cannot serve
// the second; the second keeps its place until the next set.
static void multiple_waiters(void) {
    int flag = sceKernelCreateEventFlag("multi", MULTIPLE_WAITERS, 0, 0);
    struct job first = {flag, 0x1, WAIT_AND | CLEAR_ALL, 31, UNTOUCHED, -1};
    struct job second = {flag, 0x1, WAIT_OR, 32, UNTOUCHED, -1};
    spawn(&first);
    spawn(&second);
    fill(refer_full, 52);
    refer_full_result = sceKernelReferEventFlagStatus(flag, refer_full);
    fill(refer_short, 8);
    refer_short_result = sceKernelReferEventFlagStatus(flag, refer_short);
    fill(refer_zero, 0);
    refer_zero_result = sceKernelReferEventFlagStatus(flag, refer_zero);
    refer_null_result = sceKernelReferEventFlagStatus(flag, 0);
    sceKernelSetEventFlag(flag, 0x1);
    note(3);
    multi_first_result = first.result;
    multi_first_out = first.out;
    multi_second_after_first_set = second.result;
    unsigned int out = UNTOUCHED;
    sceKernelPollEventFlag(flag, 0xFFFFFFFF, WAIT_AND, &out);
    multi_pattern_after_first_set = out;
    sceKernelSetEventFlag(flag, 0x1);
    note(4);
    multi_second_result = second.result;
    multi_second_out = second.out;
}

static void clearing_and_timeouts(void) {
    int flag = sceKernelCreateEventFlag("clear", 0, 0xFF, 0);
    clear_result = sceKernelClearEventFlag(flag, 0xFFFFFFF0);
    unsigned int out = UNTOUCHED;
    sceKernelPollEventFlag(flag, 0xFFFFFFFF, WAIT_AND, &out);
    pattern_after_clear = out;

    unsigned int timeout = 500;
    unsigned int timed_out = UNTOUCHED;
    timeout_result = sync_wait_event_flag(flag, 0x1, WAIT_OR, &timed_out, &timeout);
    timeout_word = timeout;
    timeout_out = timed_out;
    wait_cb_result = sync_wait_event_flag_cb(flag, 0x10, WAIT_OR, 0, 0);
}

static void deletion(void) {
    int flag = sceKernelCreateEventFlag("doomed", MULTIPLE_WAITERS, 0, 0);
    struct job a = {flag, 0x1, WAIT_AND, 41, UNTOUCHED, -1};
    struct job b = {flag, 0x2, WAIT_AND, 42, UNTOUCHED, -1};
    spawn(&a);
    spawn(&b);
    delete_result = sceKernelDeleteEventFlag(flag);
    note(5);
    delete_results[0] = a.result;
    delete_results[1] = b.result;
}

int main(void) {
    checks();
    conditions();
    single_waiter();
    multiple_waiters();
    clearing_and_timeouts();
    deletion();
    sceKernelExitGame();
    return 0;
}
