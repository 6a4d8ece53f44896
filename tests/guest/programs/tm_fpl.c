// Fixed-length pools used the way a game uses them: creation checks and
// layouts, blocks handed out lowest first, frees, status records cut to the
// caller's size word, and threads that queue for a block in arrival order and
// are served, time out, are cancelled or see their pool deleted. Results land
// in the named globals below; `trace` records the order in which the threads
// ran.
int sceKernelCreateThread(const char* name, int (*entry)(unsigned int, void*), int priority,
                          int stack_size, unsigned int attr, void* options);
int sceKernelStartThread(int uid, unsigned int arg_size, void* arg);
int sceKernelDelayThread(unsigned int microseconds);
int sceKernelExitGame(void);
int sceKernelCreateFpl(const char* name, int partition, unsigned int attr, unsigned int block_size,
                       unsigned int count, void* options);
int sceKernelDeleteFpl(int uid);
int sceKernelAllocateFpl(int uid, void** block, unsigned int* timeout);
int sceKernelAllocateFplCB(int uid, void** block, unsigned int* timeout);
int sceKernelTryAllocateFpl(int uid, void** block);
int sceKernelFreeFpl(int uid, void* block);
int sceKernelCancelFpl(int uid, int* waiting);
int sceKernelReferFplStatus(int uid, void* info);

// The PSP's FPL information record.
struct FplInfo {
    unsigned int size;
    char name[32];
    unsigned int attr;
    unsigned int block_size;
    unsigned int count;
    unsigned int free_blocks;
    unsigned int waiting;
};

struct FplOption {
    unsigned int size;
    unsigned int alignment;
};

volatile unsigned int creation[12];
volatile unsigned int blocks[12];
volatile unsigned int aligned[3];
struct FplInfo short_info;
struct FplInfo full_info;
struct FplInfo queued_info;
struct FplInfo served_info;
volatile unsigned int queue[2];
volatile unsigned int timeouts[6];
volatile unsigned int cancel[4];
volatile unsigned int after_delete[6];

// What each waiter saw: result, block address, timeout word afterwards.
volatile unsigned int waiter_result[5];
volatile unsigned int waiter_block[5];
volatile unsigned int waiter_timeout[5];

volatile int trace[24];
volatile int trace_length;

static int one;

static void note(int value) { trace[trace_length++] = value; }

static void fill(struct FplInfo* info, unsigned int size) {
    for (volatile unsigned char* p = (volatile unsigned char*)info;
         p < (volatile unsigned char*)(info + 1); ++p) {
        *p = 0xAA;
    }
    info->size = size;
}

// Waiter i queues for the one-block pool; odd ones with a timeout.
int waiter(unsigned int arg_size, void* arg) {
    (void)arg_size;
    int id = *(int*)arg;
    void* block = 0;
    unsigned int timeout = 1000000;
    unsigned int* timeout_word = (id & 1) ? &timeout : 0;
    note(10 + id);
    waiter_result[id] = sceKernelAllocateFpl(one, &block, timeout_word);
    waiter_block[id] = (unsigned int)block;
    waiter_timeout[id] = timeout;
    note(20 + id);
    return 0;
}

static void start_waiter(const char* name, int* id) {
    int uid = sceKernelCreateThread(name, waiter, 0x10, 0x1000, 0, 0);
    // Of better priority than main: it runs at once and queues.
    sceKernelStartThread(uid, 4, id);
}

int main(void) {
    static int ids[5] = {0, 1, 2, 3, 4};
    static struct FplOption align64 = {8, 64};
    static struct FplOption align3 = {8, 3};
    static struct FplOption short_option = {4, 64};
    void* a;
    void* b;
    void* held;

    int basic = sceKernelCreateFpl("blocks", 2, 0, 10, 3, 0);
    creation[0] = basic;
    creation[1] = sceKernelCreateFpl("attr", 2, 0x200, 10, 3, 0);
    creation[2] = sceKernelCreateFpl("no_size", 2, 0, 0, 3, 0);
    creation[3] = sceKernelCreateFpl("no_count", 2, 0, 10, 0, 0);
    creation[4] = sceKernelCreateFpl("align3", 2, 0, 10, 2, &align3);
    creation[5] = sceKernelCreateFpl("4GiB", 2, 0, 0x10000, 0x10000, 0);
    creation[6] = sceKernelCreateFpl("wide", 2, 0, 0xFFFFFFFDu, 1, 0);
    creation[7] = sceKernelCreateFpl("256MiB", 2, 0, 0x100000, 0x100, 0);
    int align_pool = sceKernelCreateFpl("align64", 2, 0, 10, 2, &align64);
    creation[8] = align_pool;
    int high = sceKernelCreateFpl("high", 2, 0x4100, 16, 2, 0);
    creation[9] = high;
    int ignored = sceKernelCreateFpl("short_option", 2, 0, 10, 2, &short_option);
    creation[10] = ignored;
    one = sceKernelCreateFpl("one", 2, 0, 16, 1, 0);
    creation[11] = one;

    // Lowest free block first, a stride of 12 for blocks of 10.
    blocks[0] = sceKernelAllocateFpl(basic, &a, 0);
    blocks[1] = (unsigned int)a;
    blocks[2] = sceKernelAllocateFplCB(basic, &b, 0);
    blocks[3] = (unsigned int)b;
    blocks[4] = sceKernelTryAllocateFpl(basic, &b);
    blocks[5] = (unsigned int)b;
    blocks[6] = sceKernelTryAllocateFpl(basic, &b);
    blocks[7] = sceKernelFreeFpl(basic, (char*)a + 1);
    blocks[8] = sceKernelFreeFpl(basic, (char*)a + 12);
    blocks[9] = sceKernelFreeFpl(basic, (char*)a + 12);
    blocks[10] = sceKernelTryAllocateFpl(basic, &b);
    blocks[11] = (unsigned int)b;

    sceKernelAllocateFpl(align_pool, &a, 0);
    sceKernelAllocateFpl(align_pool, &b, 0);
    aligned[0] = (unsigned int)a;
    aligned[1] = (unsigned int)b;
    sceKernelAllocateFpl(ignored, &a, 0);
    sceKernelAllocateFpl(ignored, &b, 0);
    aligned[2] = (unsigned int)b - (unsigned int)a;

    fill(&short_info, 40);
    sceKernelReferFplStatus(basic, &short_info);
    fill(&full_info, sizeof full_info);
    sceKernelReferFplStatus(basic, &full_info);

    // Two threads queue; a free does not let a try-allocation jump the
    // queue; the first queued gets the block at the next poll, the second
    // keeps waiting until another block is freed.
    sceKernelAllocateFpl(one, &held, 0);
    start_waiter("waiter_0", &ids[0]);
    start_waiter("waiter_1", &ids[1]);
    fill(&queued_info, sizeof queued_info);
    sceKernelReferFplStatus(one, &queued_info);
    note(1);
    queue[0] = sceKernelFreeFpl(one, held);
    queue[1] = sceKernelTryAllocateFpl(one, &a);
    note(2);
    sceKernelDelayThread(100);
    note(3);
    fill(&served_info, sizeof served_info);
    sceKernelReferFplStatus(one, &served_info);
    sceKernelFreeFpl(one, (void*)waiter_block[0]);
    note(4);
    sceKernelDelayThread(100);
    note(5);

    // The pool is held by waiter 1's block. A timeout word of 0 answers at
    // once, another after its time; both leave the queue, so the next
    // try-allocation after a free succeeds.
    unsigned int timeout = 0;
    b = (void*)0x1234;
    timeouts[0] = sceKernelAllocateFpl(one, &b, &timeout);
    timeouts[1] = timeout;
    timeouts[2] = (unsigned int)b;
    timeout = 2000;
    timeouts[3] = sceKernelAllocateFplCB(one, &b, &timeout);
    timeouts[4] = timeout;
    sceKernelFreeFpl(one, (void*)waiter_block[1]);
    timeouts[5] = sceKernelTryAllocateFpl(one, &held);

    // Two waiters cancelled: the count is 2, both see the cancel code, and
    // a later allocation is served normally.
    start_waiter("waiter_2", &ids[2]);
    start_waiter("waiter_3", &ids[3]);
    note(6);
    cancel[0] = sceKernelCancelFpl(one, (int*)&cancel[1]);
    sceKernelDelayThread(100);
    note(7);
    sceKernelFreeFpl(one, held);
    cancel[2] = sceKernelTryAllocateFpl(one, &held);
    cancel[3] = sceKernelCancelFpl(one, 0);

    // A waiter whose pool is deleted.
    start_waiter("waiter_4", &ids[4]);
    note(8);
    after_delete[0] = sceKernelDeleteFpl(one);
    sceKernelDelayThread(100);
    note(9);
    after_delete[1] = sceKernelDeleteFpl(one);
    after_delete[2] = sceKernelTryAllocateFpl(one, &a);
    after_delete[3] = sceKernelFreeFpl(one, held);
    after_delete[4] = sceKernelCancelFpl(one, 0);
    after_delete[5] = sceKernelReferFplStatus(one, &short_info);

    sceKernelExitGame();
    return -1;
}
