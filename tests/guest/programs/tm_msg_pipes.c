// Message pipes used the way a game uses them: a buffered pipe filled and
// drained by the never-blocking forms, whole and partial transfers, status
// records cut by their size word, transfers that time out, zeros sent from
// outside guest memory; then threads that block on an unbuffered pipe and on
// a small buffered one and are served in order, cancelled, released or left
// without their pipe. Results land in the named globals below; `trace`
// records the order in which the threads ran.
int sceKernelCreateThread(const char* name, int (*entry)(unsigned int, void*), int priority,
                          int stack_size, unsigned int attr, void* options);
int sceKernelStartThread(int uid, unsigned int arg_size, void* arg);
int sceKernelDelayThread(unsigned int microseconds);
int sceKernelReleaseWaitThread(int uid);
unsigned int sceKernelGetSystemTimeLow(void);
int sceKernelExitGame(void);
int sceKernelCreateMsgPipe(const char* name, int partition, unsigned int attr, unsigned int size,
                           void* options);
int sceKernelDeleteMsgPipe(int uid);
int sceKernelSendMsgPipe(int uid, const void* data, unsigned int size, int mode,
                         unsigned int* count, unsigned int* timeout);
int sceKernelSendMsgPipeCB(int uid, const void* data, unsigned int size, int mode,
                           unsigned int* count, unsigned int* timeout);
int sceKernelTrySendMsgPipe(int uid, const void* data, unsigned int size, int mode,
                            unsigned int* count);
int sceKernelReceiveMsgPipe(int uid, void* data, unsigned int size, int mode,
                            unsigned int* count, unsigned int* timeout);
int sceKernelReceiveMsgPipeCB(int uid, void* data, unsigned int size, int mode,
                              unsigned int* count, unsigned int* timeout);
int sceKernelTryReceiveMsgPipe(int uid, void* data, unsigned int size, int mode,
                               unsigned int* count);
int sceKernelCancelMsgPipe(int uid, int* senders, int* receivers);
int sceKernelReferMsgPipeStatus(int uid, void* info);

// The PSP's message-pipe information record.
struct MsgPipeInfo {
    unsigned int size;
    char name[32];
    unsigned int attr;
    unsigned int capacity;
    unsigned int free_size;
    unsigned int senders;
    unsigned int receivers;
};

#define WHOLE 0
#define PARTIAL 1

volatile unsigned int created[5];

// The single-thread steps on the buffered pipe: result, count word and,
// where it matters, the timeout word afterwards.
volatile unsigned int tries[12];
volatile unsigned int waits[12];
volatile unsigned int elapsed[2];
struct MsgPipeInfo short_info;
struct MsgPipeInfo full_info;
struct MsgPipeInfo drained_info;
unsigned char received[6][24];

// The threads' steps.
volatile unsigned int direct[8];
struct MsgPipeInfo direct_info;
volatile unsigned int queue[8];
volatile unsigned int cancel[8];
struct MsgPipeInfo cancelled_info;
volatile unsigned int released[4];
volatile unsigned int deleted[6];

// What each worker saw: result, count word, timeout word afterwards, bytes.
volatile unsigned int worker_result[8];
volatile unsigned int worker_count[8];
volatile unsigned int worker_timeout[8];
unsigned char worker_bytes[8][16];

volatile int trace[32];
volatile int trace_length;

static int direct_pipe;
static int queue_pipe;

static void note(int value) { trace[trace_length++] = value; }

static void fill(void* memory, unsigned int size, unsigned char value) {
    for (volatile unsigned char* p = memory; p < (volatile unsigned char*)memory + size; ++p) {
        *p = value;
    }
}

static void prepare(struct MsgPipeInfo* info, unsigned int size) {
    fill(info, sizeof *info, 0xAA);
    info->size = size;
}

// Worker 0 sends twelve bytes whole into the unbuffered pipe; 1 and 2
// receive four bytes each from the small pipe (2 with the CB form and a
// timeout); 3 and 4 receive from it again and are cancelled; 5 sends into
// the full small pipe and is cancelled; 6 is released; 7 loses its pipe.
int worker(unsigned int arg_size, void* arg) {
    (void)arg_size;
    int id = *(int*)arg;
    unsigned int count = 0xCCCC;
    unsigned int timeout = 1000000;
    note(10 + id);
    switch (id) {
    case 0:
        worker_result[0] = sceKernelSendMsgPipe(direct_pipe, "hello world!", 12, WHOLE, &count, 0);
        break;
    case 2:
        worker_result[2] = sceKernelReceiveMsgPipeCB(queue_pipe, (void*)worker_bytes[2], 4, WHOLE,
                                                     &count, &timeout);
        break;
    case 5:
        worker_result[5] = sceKernelSendMsgPipe(queue_pipe, "late", 4, WHOLE, &count, &timeout);
        break;
    case 7:
        worker_result[7] = sceKernelReceiveMsgPipe(direct_pipe, (void*)worker_bytes[7], 4, WHOLE,
                                                   &count, &timeout);
        break;
    default:
        worker_result[id] = sceKernelReceiveMsgPipe(queue_pipe, (void*)worker_bytes[id], 4, WHOLE,
                                                    &count, 0);
        break;
    }
    worker_count[id] = count;
    worker_timeout[id] = timeout;
    note(20 + id);
    return 0;
}

static int start_worker(const char* name, int* id) {
    int uid = sceKernelCreateThread(name, worker, 0x10, 0x1000, 0, 0);
    // Of better priority than main: it runs at once and blocks in its call.
    sceKernelStartThread(uid, 4, id);
    return uid;
}

int main(void) {
    static int ids[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    unsigned int count;
    unsigned int timeout;
    unsigned int start;
    int senders;
    int receivers;

    int pipe = sceKernelCreateMsgPipe("buffered", 2, 0, 16, 0);
    created[0] = pipe;
    direct_pipe = sceKernelCreateMsgPipe("direct", 2, 0, 0, 0);
    created[1] = direct_pipe;
    queue_pipe = sceKernelCreateMsgPipe("buffered", 2, 0x4000, 8, 0);
    created[2] = queue_pipe;
    created[3] = sceKernelCreateMsgPipe("huge", 2, 0, 0x7FFFFF00, 0);
    created[4] = sceKernelCreateMsgPipe(0, 2, 0, 0, 0);

    // Whole, refused whole, then partial: 10 + 6 of 16 bytes.
    count = 0xAAAA;
    tries[0] = sceKernelTrySendMsgPipe(pipe, "0123456789", 10, WHOLE, &count);
    tries[1] = count;
    count = 0xAAAA;
    tries[2] = sceKernelTrySendMsgPipe(pipe, "abcdefghij", 10, WHOLE, &count);
    tries[3] = count;
    tries[4] = sceKernelTrySendMsgPipe(pipe, "abcdefghij", 10, PARTIAL, &count);
    tries[5] = count;
    prepare(&short_info, 52);
    sceKernelReferMsgPipeStatus(pipe, &short_info);
    prepare(&full_info, 56);
    sceKernelReferMsgPipeStatus(pipe, &full_info);
    count = 0xAAAA;
    tries[6] = sceKernelTryReceiveMsgPipe(pipe, received[0], 20, WHOLE, &count);
    tries[7] = count;
    tries[8] = sceKernelTryReceiveMsgPipe(pipe, received[0], 12, WHOLE, &count);
    tries[9] = count;

    // A partial receive finds four bytes at once and leaves the timeout
    // word alone; a whole one on the empty pipe times out.
    timeout = 1000;
    waits[0] = sceKernelReceiveMsgPipe(pipe, received[1], 8, PARTIAL, &count, &timeout);
    waits[1] = count;
    waits[2] = timeout;
    timeout = 5000;
    count = 0xAAAA;
    start = sceKernelGetSystemTimeLow();
    waits[3] = sceKernelReceiveMsgPipe(pipe, received[2], 4, WHOLE, &count, &timeout);
    elapsed[0] = sceKernelGetSystemTimeLow() - start;
    waits[4] = count;
    waits[5] = timeout;

    // A send that cannot finish with a zero timeout returns at once with
    // what the pipe took; a receive that times out hands its bytes back.
    timeout = 0;
    waits[6] = sceKernelSendMsgPipe(pipe, "ABCDEFGHIJKLMNOPQRST", 20, WHOLE, &count, &timeout);
    waits[7] = count;
    waits[8] = timeout;
    timeout = 2000;
    count = 0xAAAA;
    start = sceKernelGetSystemTimeLow();
    waits[9] = sceKernelReceiveMsgPipe(pipe, received[3], 20, WHOLE, &count, &timeout);
    elapsed[1] = sceKernelGetSystemTimeLow() - start;
    waits[10] = count;
    waits[11] = timeout;
    tries[10] = sceKernelTryReceiveMsgPipe(pipe, received[4], 24, PARTIAL, &count);
    tries[11] = count;

    // Zeros from outside guest memory, also four gigabytes' worth.
    fill(received[5], 8, 0xEE);
    sceKernelTrySendMsgPipe(pipe, (void*)0x01000000, 5, WHOLE, &count);
    sceKernelTryReceiveMsgPipe(pipe, received[5], 5, WHOLE, &count);
    timeout = 0;
    sceKernelSendMsgPipe(pipe, (void*)0x01000000, 0xFFFFFFF0u, WHOLE, &count, &timeout);
    cancel[0] = count;
    cancel[1] = sceKernelCancelMsgPipe(pipe, &senders, &receivers);
    cancel[2] = senders;
    cancel[3] = receivers;
    prepare(&drained_info, 56);
    sceKernelReferMsgPipeStatus(pipe, &drained_info);

    // The unbuffered pipe: the sender waits until receivers take its bytes.
    note(1);
    start_worker("sender", &ids[0]);
    note(2);
    direct[0] = sceKernelReceiveMsgPipe(direct_pipe, (void*)worker_bytes[0], 5, PARTIAL, &count, 0);
    direct[1] = count;
    prepare(&direct_info, 56);
    sceKernelReferMsgPipeStatus(direct_pipe, &direct_info);
    direct[2] = sceKernelReceiveMsgPipe(direct_pipe, (void*)(worker_bytes[0] + 5), 7, WHOLE,
                                        &count, 0);
    direct[3] = count;
    note(3);
    sceKernelDelayThread(1000);
    note(4);

    // Two receivers of the small pipe, served in the order they blocked by
    // one send.
    start_worker("first", &ids[1]);
    start_worker("second", &ids[2]);
    queue[0] = sceKernelTrySendMsgPipe(queue_pipe, "abcdefgh", 8, WHOLE, &count);
    queue[1] = count;
    note(5);
    sceKernelDelayThread(1000);
    note(6);

    // Cancelled receivers, then a cancelled sender of a full pipe.
    start_worker("third", &ids[3]);
    start_worker("fourth", &ids[4]);
    cancel[4] = sceKernelCancelMsgPipe(queue_pipe, &senders, &receivers);
    cancel[5] = receivers;
    sceKernelTrySendMsgPipe(queue_pipe, "12345678", 8, WHOLE, &count);
    start_worker("fifth", &ids[5]);
    cancel[6] = sceKernelCancelMsgPipe(queue_pipe, &senders, 0);
    cancel[7] = senders;
    prepare(&cancelled_info, 56);
    sceKernelReferMsgPipeStatus(queue_pipe, &cancelled_info);
    note(7);
    sceKernelDelayThread(1000);
    note(8);

    // A released receiver leaves nothing behind to swallow later bytes.
    int sixth = start_worker("sixth", &ids[6]);
    released[0] = sceKernelReleaseWaitThread(sixth);
    released[1] = sceKernelTrySendMsgPipe(queue_pipe, "wxyz", 4, WHOLE, &count);
    released[2] = sceKernelTryReceiveMsgPipe(queue_pipe, (void*)worker_bytes[6], 4, WHOLE, &count);
    released[3] = count;
    sceKernelDelayThread(1000);

    // Deletion under a waiting receiver, then calls on the dead UID.
    start_worker("seventh", &ids[7]);
    deleted[0] = sceKernelDeleteMsgPipe(direct_pipe);
    note(9);
    sceKernelDelayThread(1000);
    deleted[1] = sceKernelDeleteMsgPipe(direct_pipe);
    deleted[2] = sceKernelTrySendMsgPipe(direct_pipe, "x", 1, WHOLE, &count);
    deleted[3] = sceKernelReceiveMsgPipe(direct_pipe, received[0], 1, WHOLE, &count, 0);
    deleted[4] = sceKernelCancelMsgPipe(direct_pipe, 0, 0);
    deleted[5] = sceKernelReferMsgPipeStatus(direct_pipe, &direct_info);

    sceKernelExitGame();
    return 0;
}
