// Variable-length pools used the way a game uses them: creation checks,
// first-fit placement with 8-byte headers, frees, status records, and threads
// that wait for room and are served after a free, time out, are cancelled or
// see their pool deleted. Results land in the named globals below; `trace`
// records the order in which the threads ran.
int sceKernelCreateThread(const char* name, int (*entry)(unsigned int, void*), int priority,
                          int stack_size, unsigned int attr, void* options);
int sceKernelStartThread(int uid, unsigned int arg_size, void* arg);
int sceKernelDelayThread(unsigned int microseconds);
int sceKernelExitGame(void);
int sceKernelCreateVpl(const char* name, int partition, unsigned int attr, unsigned int size,
                       void* options);
int sceKernelDeleteVpl(int uid);
int sceKernelAllocateVpl(int uid, unsigned int size, void** block, unsigned int* timeout);
int sceKernelAllocateVplCB(int uid, unsigned int size, void** block, unsigned int* timeout);
int sceKernelTryAllocateVpl(int uid, unsigned int size, void** block);
int sceKernelFreeVpl(int uid, void* block);
int sceKernelCancelVpl(int uid, int* waiting);
int sceKernelReferVplStatus(int uid, void* info);

// The PSP's VPL information record.
struct VplInfo {
    unsigned int size;
    char name[32];
    unsigned int attr;
    unsigned int pool_size;
    unsigned int free_size;
    unsigned int waiting;
};

volatile unsigned int creation[4];
volatile unsigned int placement[13];
volatile unsigned int sizes[6];
volatile unsigned int small_block;
struct VplInfo empty_info;
struct VplInfo small_info;
struct VplInfo waiting_info;
struct VplInfo cancelled_info;
struct VplInfo short_info;
volatile unsigned int zero_timeout[3];
volatile unsigned int cancel[4];
volatile unsigned int after_delete[6];

// What each waiter saw: result, block address, timeout word afterwards.
volatile unsigned int waiter_result[5];
volatile unsigned int waiter_block[5];
volatile unsigned int waiter_timeout[5];

volatile int trace[24];
volatile int trace_length;

static int pool;
static int small;

static void note(int value) { trace[trace_length++] = value; }

// Waiter i asks the small pool for 40 bytes; 1 and 3 with a timeout.
int waiter(unsigned int arg_size, void* arg) {
    (void)arg_size;
    int id = *(int*)arg;
    void* block = 0;
    unsigned int timeout = id == 3 ? 3000 : 1000000;
    unsigned int* timeout_word = (id == 1 || id == 3) ? &timeout : 0;
    note(10 + id);
    waiter_result[id] = sceKernelAllocateVpl(small, 40, &block, timeout_word);
    waiter_block[id] = (unsigned int)block;
    waiter_timeout[id] = timeout;
    note(20 + id);
    if (waiter_result[id] == 0) {
        sceKernelFreeVpl(small, block);
    }
    return 0;
}

static void start_waiter(const char* name, int* id) {
    int uid = sceKernelCreateThread(name, waiter, 0x10, 0x1000, 0, 0);
    // Of better priority than main: it runs at once and waits for room.
    sceKernelStartThread(uid, 4, id);
}

int main(void) {
    static int ids[5] = {0, 1, 2, 3, 4};
    void* a;
    void* b;
    void* c;
    void* d;

    creation[0] = sceKernelCreateVpl("zero", 2, 0, 0, 0);
    creation[1] = sceKernelCreateVpl("huge", 2, 0, 0x80000000u, 0);
    pool = sceKernelCreateVpl("pool", 2, 0, 0x1000, 0);
    creation[2] = pool;
    small = sceKernelCreateVpl("small", 2, 0x4000, 68, 0);
    creation[3] = small;

    empty_info.size = sizeof empty_info;
    sceKernelReferVplStatus(pool, &empty_info);

    // Two 1-byte blocks 16 bytes apart; a free 4 bytes into a block is
    // refused; the hole left by the first block takes the next request that
    // fits, and a larger one goes after the last block.
    placement[0] = sceKernelAllocateVpl(pool, 1, &a, 0);
    placement[1] = sceKernelTryAllocateVpl(pool, 1, &b);
    placement[2] = sceKernelTryAllocateVpl(pool, 24, &c);
    placement[3] = (unsigned int)a;
    placement[4] = (unsigned int)b;
    placement[5] = (unsigned int)c;
    placement[6] = sceKernelFreeVpl(pool, (char*)a + 4);
    placement[7] = sceKernelFreeVpl(pool, a);
    placement[8] = sceKernelFreeVpl(pool, a);
    placement[9] = sceKernelTryAllocateVpl(pool, 9, &d);
    placement[10] = (unsigned int)d;
    placement[11] = sceKernelTryAllocateVpl(pool, 8, &d);
    placement[12] = (unsigned int)d;

    // In a pool of 68 bytes: 0 and more than the pool are refused, 57 bytes
    // do not fit with their header, 56 do and leave a gap of 4 bytes, too
    // small for another header.
    sizes[0] = sceKernelTryAllocateVpl(small, 0, &a);
    sizes[1] = sceKernelTryAllocateVpl(small, 69, &a);
    sizes[2] = sceKernelAllocateVpl(small, 0xFFFFFFF9u, &a, 0);
    sizes[3] = sceKernelTryAllocateVpl(small, 57, &a);
    sizes[4] = sceKernelTryAllocateVpl(small, 56, &a);
    small_block = (unsigned int)a;
    sizes[5] = sceKernelTryAllocateVpl(small, 1, &b);
    small_info.size = sizeof small_info;
    sceKernelReferVplStatus(small, &small_info);

    // A timeout word of 0 on a full pool: at once, and the word stays 0.
    unsigned int timeout = 0;
    b = (void*)0x1234;
    zero_timeout[0] = sceKernelAllocateVplCB(small, 40, &b, &timeout);
    zero_timeout[1] = timeout;
    zero_timeout[2] = (unsigned int)b;

    // A waiter with a timeout is served after the free, at the kernel's next
    // poll: the free itself wakes nobody.
    start_waiter("waiter_1", &ids[1]);
    note(1);
    sceKernelFreeVpl(small, a);
    note(2);
    sceKernelDelayThread(100);
    note(3);

    // A waiter whose timeout passes; the pool stays full meanwhile.
    sceKernelTryAllocateVpl(small, 56, &a);
    start_waiter("waiter_3", &ids[3]);
    note(4);
    sceKernelDelayThread(10000);
    note(5);

    // Two waiters cancelled: both see the cancel code, the count is 2, and a
    // later allocation is served normally.
    start_waiter("waiter_0", &ids[0]);
    start_waiter("waiter_2", &ids[2]);
    waiting_info.size = sizeof waiting_info;
    sceKernelReferVplStatus(small, &waiting_info);
    note(6);
    cancel[0] = sceKernelCancelVpl(small, (int*)&cancel[1]);
    cancelled_info.size = sizeof cancelled_info;
    sceKernelReferVplStatus(small, &cancelled_info);
    sceKernelDelayThread(100);
    note(7);
    sceKernelFreeVpl(small, a);
    cancel[2] = sceKernelAllocateVpl(small, 40, &a, 0);
    cancel[3] = sceKernelCancelVpl(small, 0);

    // A record whose size word says 8 gets its first 8 bytes only.
    for (volatile unsigned char* p = (volatile unsigned char*)&short_info;
         p < (volatile unsigned char*)(&short_info + 1); ++p) {
        *p = 0xAA;
    }
    short_info.size = 8;
    sceKernelReferVplStatus(small, &short_info);

    // A waiter whose pool is deleted.
    start_waiter("waiter_4", &ids[4]);
    note(8);
    after_delete[0] = sceKernelDeleteVpl(small);
    sceKernelDelayThread(100);
    note(9);
    after_delete[1] = sceKernelDeleteVpl(small);
    after_delete[2] = sceKernelTryAllocateVpl(small, 8, &a);
    after_delete[3] = sceKernelFreeVpl(small, a);
    after_delete[4] = sceKernelCancelVpl(small, 0);
    after_delete[5] = sceKernelReferVplStatus(small, &short_info);

    sceKernelExitGame();
    return -1;
}
