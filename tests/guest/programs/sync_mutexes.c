// Mutexes, lightweight mutexes and stack extension as a game uses them:
// ownership from creation, hand-over to the oldest waiter, recursive locks,
// the owner checks of unlocks, try-locks, timeouts, deletion under waiters,
// the lightweight work area in guest memory after every change, and a
// function run on an extended stack. Every result goes to a global of its
// own, read by the test by name; `order` notes which thread ran when.
typedef int (*thread_entry)(unsigned int, void*);

// sync_create_thread.S: sceKernelCreateThread with its attribute in t0.
int sync_create_thread(const char* name, thread_entry entry, int priority, int stack_size,
                       unsigned int attr, void* options);
int sceKernelStartThread(int uid, unsigned int arg_size, void* arg);
int sceKernelGetThreadId(void);
int sceKernelCreateSema(const char* name, unsigned int attr, int initial, int maximum,
                        void* options);
int sceKernelSignalSema(int uid, int count);
int sceKernelWaitSema(int uid, int count, unsigned int* timeout);
int sceKernelCreateMutex(const char* name, unsigned int attr, int count, void* options);
int sceKernelDeleteMutex(int uid);
int sceKernelLockMutex(int uid, int count, unsigned int* timeout);
int sceKernelTryLockMutex(int uid, int count);
int sceKernelUnlockMutex(int uid, int count);
int sceKernelCreateLwMutex(void* work, const char* name, unsigned int attr, int count,
                           void* options);
int sceKernelDeleteLwMutex(void* work);
int sceKernelLockLwMutex(void* work, int count, unsigned int* timeout);
int sceKernelLockLwMutexCB(void* work, int count, unsigned int* timeout);
int sceKernelUnlockLwMutex(void* work, int count);
int sceKernelExtendThreadStack(unsigned int size, int (*function)(unsigned int), unsigned int arg);
int sceKernelExitGame(void);

#define RECURSIVE 0x200

// What a helper thread does: lock (ordinary or lightweight), optionally hold
// the lock until `gate` is signalled, then unlock what it holds.
struct job {
    int mutex;
    // Null selects the ordinary mutex in `mutex`; otherwise the helper locks this work area and
    // `mutex` is ignored.
    unsigned int* work;
    int count;
    int tag;
    // Semaphore id; 0 means the helper unlocks as soon as it has the lock.
    int gate;
    // Both results start at -1 in every job here, so a -1 read back means that the helper has not
    // got that far.
    volatile int result;
    volatile int unlock_result;
};

volatile int order[32];
volatile int order_length;
volatile int main_uid;

volatile int handover_owner_unlock;
volatile int handover_waiter_result;
volatile int handover_waiter_unlock;
volatile int handover_main_unlock_after;

volatile int plain_relock;
volatile int recursive_lock_1;
volatile int recursive_lock_2;
volatile int recursive_unlock_1;
volatile int recursive_unlock_2;
volatile int recursive_unlock_again;
volatile int unlock_too_many;
volatile int lock_zero;
volatile int unlock_zero;

volatile int foreign_unlock;
volatile int foreign_try_lock;
volatile int foreign_timed_lock;
volatile unsigned int foreign_timeout_word;
volatile int foreign_holder_unlock;
volatile int try_lock_free;

volatile int delete_result;
volatile int delete_results[2];
volatile int unknown_lock;
volatile int unknown_try_lock;
volatile int unknown_unlock;
volatile int unknown_delete;

unsigned int lw_area[5];
unsigned int lw_after_create[5];
unsigned int lw_after_lock[5];
unsigned int lw_after_queue[5];
unsigned int lw_after_handover[5];
unsigned int lw_after_foreign_unlock[5];
volatile int lw_waiter_uid;
volatile int lw_create_result;
volatile int lw_lock_result;
volatile int lw_waiter_result;
volatile int lw_handover_unlock;
volatile int lw_foreign_unlock;
volatile int lw_unlock_unlocked;
volatile int lw_unlock_too_many;
volatile int lw_lock_cb;
volatile int lw_delete;
volatile int lw_lock_deleted;
volatile int lw_unknown_lock;
volatile int lw_unknown_unlock;
volatile int lw_unknown_delete;

volatile unsigned int extend_arg;
volatile unsigned int extend_inner_sp;
volatile unsigned int extend_outer_sp;
volatile unsigned int extend_after_sp;
volatile int extend_result;
volatile int extend_no_function;
volatile unsigned int extend_zero_inner_sp;
volatile unsigned int extend_zero_outer_sp;
volatile int extend_zero_result;

// There is no bounds check: the scenarios together add ten entries to the 32, so new ones must
// stay within that room.
static void note(int value) { order[order_length++] = value; }

static unsigned int stack_pointer(void) {
    unsigned int sp;
    // The volatile keeps each reading separate; without it the compiler could reuse one value for
    // the readings before and after a call.
    __asm__ volatile("move %0, $sp" : "=r"(sp));
    return sp;
}

static int locker(unsigned int size, void* arg) {
    (void)size;
    struct job* j = *(struct job**)arg;
    // Both calls pass a null timeout, so a queued helper waits until it is handed the lock or the
    // wait ends with an error.
    j->result = j->work != 0 ? sceKernelLockLwMutex(j->work, j->count, 0)
                             : sceKernelLockMutex(j->mutex, j->count, 0);
    // Noted once the lock call has returned, whether it succeeded or not, so the tag's place in
    // `order` shows when the wait ended and not when it began.
    note(j->tag);
    if (j->gate != 0) {
        sceKernelWaitSema(j->gate, 1, 0);
    }
    // A failed lock leaves nothing to release. In that case `unlock_result` keeps its -1, as for
    // waiters whose mutex is deleted.
    if (j->result == 0) {
        j->unlock_result = j->work != 0 ? sceKernelUnlockLwMutex(j->work, j->count)
                                        : sceKernelUnlockMutex(j->mutex, j->count);
    }
    return 0;
}

// Better priority than main: the helper runs at once until it blocks.
static int spawn(struct job* j) {
    int uid = sync_create_thread("locker", locker, 0x10, 0x1000, 0, 0);
    // The thread argument is the address of this pointer, which is why the helper dereferences
    // twice. The job itself stays in the caller's stack frame, so a scenario must not return while
    // its helper can still touch it.
    struct job* p = j;
    sceKernelStartThread(uid, sizeof p, &p);
    return uid;
}

static void copy_area(unsigned int* to) {
    for (int i = 0; i < 5; ++i) {
        to[i] = lw_area[i];
    }
}

// Created locked by main; the waiter gets the mutex with its own count.
static void handover(void) {
    int mutex = sceKernelCreateMutex("handover", 0, 1, 0);
    // The waiter asks for count 2 against main's 1, and with no gate it releases those 2 itself.
    // With a direct hand-over `order` reads 1, 11, 2: main notes 1 while the helper is queued, and
    // the unlock lets the helper finish before main notes 2.
    struct job j = {mutex, 0, 2, 11, 0, -1, -1};
    spawn(&j);
    note(1);
    handover_owner_unlock = sceKernelUnlockMutex(mutex, 1);
    note(2);
    handover_waiter_result = j.result;
    handover_waiter_unlock = j.unlock_result;
    // By now the helper has taken and released the mutex, so this unlock comes from a thread that
    // no longer holds it.
    handover_main_unlock_after = sceKernelUnlockMutex(mutex, 1);
}

static void recursion(void) {
    int plain = sceKernelCreateMutex("plain", 0, 0, 0);
    sceKernelLockMutex(plain, 1, 0);
    // No timeout is given, so the scenario depends on this call returning at once: main is the
    // owner, and nobody else could release the mutex.
    plain_relock = sceKernelLockMutex(plain, 1, 0);
    // Main holds a count of 1 here and asks to release 2. The plain unlock further down gives back
    // the real 1.
    unlock_too_many = sceKernelUnlockMutex(plain, 2);
    lock_zero = sceKernelLockMutex(plain, 0, 0);
    unlock_zero = sceKernelUnlockMutex(plain, 0);
    sceKernelUnlockMutex(plain, 1);

    int recursive = sceKernelCreateMutex("recursive", RECURSIVE, 0, 0);
    recursive_lock_1 = sceKernelLockMutex(recursive, 1, 0);
    // The counts add up: 1 + 2 = 3, then the unlocks take it to 2 and to 0, which leaves the last
    // unlock with nothing to release.
    recursive_lock_2 = sceKernelLockMutex(recursive, 2, 0);
    recursive_unlock_1 = sceKernelUnlockMutex(recursive, 1);
    recursive_unlock_2 = sceKernelUnlockMutex(recursive, 2);
    recursive_unlock_again = sceKernelUnlockMutex(recursive, 1);
}

// A helper holds the mutex while main tries it.
static void foreign(void) {
    int gate = sceKernelCreateSema("gate", 0, 0, 1, 0);
    int mutex = sceKernelCreateMutex("held", 0, 0, 0);
    // The gate starts at 0, so the helper takes the mutex, notes 21 and sleeps while still holding
    // it. Main's next three calls therefore all meet a mutex owned by another thread.
    struct job j = {mutex, 0, 1, 21, gate, -1, -1};
    spawn(&j);
    foreign_unlock = sceKernelUnlockMutex(mutex, 1);
    foreign_try_lock = sceKernelTryLockMutex(mutex, 1);
    unsigned int timeout = 1000;
    // The holder sleeps on the gate that main signals only afterwards, so this wait can end only
    // by its timeout. The word is saved afterwards to show what the call left in it.
    foreign_timed_lock = sceKernelLockMutex(mutex, 1, &timeout);
    foreign_timeout_word = timeout;
    // This wakes the holder, which unlocks before main goes on; reading `unlock_result` or trying
    // the free mutex any earlier would catch it still held.
    sceKernelSignalSema(gate, 1);
    note(3);
    foreign_holder_unlock = j.unlock_result;
    try_lock_free = sceKernelTryLockMutex(mutex, 1);
}

static void deletion(void) {
    // The initial count of 1 makes main the owner, so both helpers queue and are still waiting
    // when the mutex is deleted.
    int mutex = sceKernelCreateMutex("doomed", 0, 1, 0);
    struct job a = {mutex, 0, 1, 31, 0, -1, -1};
    struct job b = {mutex, 0, 1, 32, 0, -1, -1};
    spawn(&a);
    spawn(&b);
    delete_result = sceKernelDeleteMutex(mutex);
    note(4);
    delete_results[0] = a.result;
    delete_results[1] = b.result;
    // The id just deleted serves as the unknown one, so these calls must stay after the delete.
    unknown_lock = sceKernelLockMutex(mutex, 1, 0);
    unknown_try_lock = sceKernelTryLockMutex(mutex, 1);
    unknown_unlock = sceKernelUnlockMutex(mutex, 1);
    unknown_delete = sceKernelDeleteMutex(mutex);
}

static void lightweight(void) {
    for (int i = 0; i < 5; ++i) {
        // The fill pattern makes words that creation leaves alone stand out in the first copy.
        lw_area[i] = 0xDEADBEEF;
    }
    lw_create_result = sceKernelCreateLwMutex(lw_area, "light", RECURSIVE, 0, 0);
    copy_area(lw_after_create);
    lw_lock_result = sceKernelLockLwMutex(lw_area, 1, 0);
    copy_area(lw_after_lock);

    // The waiter queues behind main, then receives the mutex with count 3.
    int gate = sceKernelCreateSema("lwgate", 0, 0, 1, 0);
    // The gate keeps the helper from unlocking after the hand-over, so the next copy shows the
    // area while the helper owns it with count 3.
    struct job j = {0, lw_area, 3, 41, gate, -1, -1};
    lw_waiter_uid = spawn(&j);
    copy_area(lw_after_queue);
    lw_handover_unlock = sceKernelUnlockLwMutex(lw_area, 1);
    note(5);
    lw_waiter_result = j.result;
    copy_area(lw_after_handover);

    // Main is not the owner, and still unlocks.
    lw_foreign_unlock = sceKernelUnlockLwMutex(lw_area, 3);
    copy_area(lw_after_foreign_unlock);
    lw_unlock_unlocked = sceKernelUnlockLwMutex(lw_area, 1);
    lw_lock_cb = sceKernelLockLwMutexCB(lw_area, 1, 0);
    // Main holds 1 from the callback variant of the lock and tries to release 2.
    lw_unlock_too_many = sceKernelUnlockLwMutex(lw_area, 2);
    // The helper must wake and end before this function returns, since its job lives in this
    // frame. Its own late unlock goes to `j.unlock_result`, which is not recorded.
    sceKernelSignalSema(gate, 1);
    lw_delete = sceKernelDeleteLwMutex(lw_area);
    lw_lock_deleted = sceKernelLockLwMutex(lw_area, 1, 0);

    // Static storage starts zeroed, so these calls see an area of zeros that no create call has
    // filled in.
    static unsigned int never_created[5];
    lw_unknown_lock = sceKernelLockLwMutex(never_created, 1, 0);
    lw_unknown_unlock = sceKernelUnlockLwMutex(never_created, 1);
    lw_unknown_delete = sceKernelDeleteLwMutex(never_created);
}

static int on_extended_stack(unsigned int arg) {
    extend_arg = arg;
    extend_inner_sp = stack_pointer();
    // The two callbacks return different values, so each recorded result shows which function ran
    // and whether its return value came back through the call.
    return 0x1234;
}

static int on_own_stack(unsigned int arg) {
    (void)arg;
    extend_zero_inner_sp = stack_pointer();
    return 0x5678;
}

static void extension(void) {
    extend_outer_sp = stack_pointer();
    // The reading inside the callback is compared with those taken before and after: the inner one
    // shows which stack the function ran on, the later one whether the caller's stack pointer was
    // restored.
    extend_result = sceKernelExtendThreadStack(0x4000, on_extended_stack, 7);
    extend_after_sp = stack_pointer();
    extend_no_function = sceKernelExtendThreadStack(0x4000, 0, 7);
    extend_zero_outer_sp = stack_pointer();
    // With size 0 the callback takes its own reading, to be set against the one taken just before
    // this call.
    extend_zero_result = sceKernelExtendThreadStack(0, on_own_stack, 0);
}

int main(void) {
    // Thread ids are given out at run time, so main's is saved for matching against recorded
    // state.
    main_uid = sceKernelGetThreadId();
    handover();
    recursion();
    foreign();
    deletion();
    lightweight();
    extension();
    sceKernelExitGame();
    return 0;
}
