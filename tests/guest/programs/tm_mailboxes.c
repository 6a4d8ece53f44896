// Mailboxes used the way a game uses them: messages polled and received in the
// order they were sent (also from a mailbox that asks for priority order),
// receives that find a message, that time out and that wait, receivers woken
// by sends in the order they blocked, and receivers woken by the deletion of
// their mailbox. Results land in the named globals below; `trace` records
// the order in which the threads ran.
int sceKernelCreateThread(const char* name, int (*entry)(unsigned int, void*), int priority,
                          int stack_size, unsigned int attr, void* options);
int sceKernelStartThread(int uid, unsigned int arg_size, void* arg);
int sceKernelDelayThread(unsigned int microseconds);
int sceKernelExitGame(void);
int sceKernelCreateMbx(const char* name, unsigned int attr, void* options);
int sceKernelDeleteMbx(int uid);
int sceKernelSendMbx(int uid, void* message);
int sceKernelPollMbx(int uid, void** message);
int sceKernelReceiveMbx(int uid, void** message, unsigned int* timeout);
int sceKernelReceiveMbxCB(int uid, void** message, unsigned int* timeout);

// The PSP's message header: a link word the kernel would use, a priority.
struct Message {
    unsigned int link;
    unsigned int priority;
    unsigned int body;
};

struct Message messages[8];

// Results of the single-thread steps, in the order main takes them.
volatile unsigned int created[3];
volatile unsigned int fifo[12];
volatile unsigned int ordered[6];
volatile unsigned int immediate[3];
volatile unsigned int timeouts[6];
volatile unsigned int after_timeout[2];
volatile unsigned int deleted[8];

// What each receiver thread saw: result, message, timeout word afterwards.
volatile unsigned int receiver_result[4];
volatile unsigned int receiver_message[4];
volatile unsigned int receiver_timeout[4];
volatile unsigned int send_results[2];

volatile int trace[16];
volatile int trace_length;

static int mailbox;

static void note(int value) { trace[trace_length++] = value; }

// Receivers 0 and 2 wait without a timeout, 1 and 3 with a long one.
int receiver(unsigned int arg_size, void* arg) {
    (void)arg_size;
    int id = *(int*)arg;
    void* got = 0;
    unsigned int timeout = 1000000;
    unsigned int* timeout_word = (id & 1) ? &timeout : 0;
    note(10 + id);
    receiver_result[id] = sceKernelReceiveMbx(mailbox, &got, timeout_word);
    receiver_message[id] = (unsigned int)got;
    receiver_timeout[id] = timeout;
    note(20 + id);
    return 0;
}

static int start_receiver(const char* name, int* id) {
    int uid = sceKernelCreateThread(name, receiver, 0x10, 0x1000, 0, 0);
    // Of better priority than main: it runs at once and blocks in its receive.
    return sceKernelStartThread(uid, 4, id);
}

int main(void) {
    static int ids[4] = {0, 1, 2, 3};
    void* got;

    mailbox = sceKernelCreateMbx("mbox", 0, 0);
    created[0] = mailbox;
    created[1] = sceKernelCreateMbx(0, 0, 0);
    int ordered_box = sceKernelCreateMbx("ordered", 0x400, 0);
    created[2] = ordered_box;

    // Two sends, then polls: oldest first; a poll without an address still
    // takes its message; an empty mailbox answers at once and writes nothing.
    fifo[0] = sceKernelSendMbx(mailbox, &messages[1]);
    fifo[1] = sceKernelSendMbx(mailbox, &messages[0]);
    fifo[2] = sceKernelSendMbx(mailbox, &messages[2]);
    got = (void*)0x1234;
    fifo[3] = sceKernelPollMbx(mailbox, &got);
    fifo[4] = (unsigned int)got;
    fifo[5] = sceKernelPollMbx(mailbox, 0);
    fifo[6] = sceKernelPollMbx(mailbox, &got);
    fifo[7] = (unsigned int)got;
    got = (void*)0x1234;
    fifo[8] = sceKernelPollMbx(mailbox, &got);
    fifo[9] = (unsigned int)got;
    // A message address is not checked: 0 is queued like any other.
    fifo[10] = sceKernelSendMbx(mailbox, 0);
    got = (void*)0x1234;
    fifo[11] = sceKernelPollMbx(mailbox, &got) | (unsigned int)got;

    // Priority order is asked for but not given: the lower priority number
    // sent second still comes out second.
    messages[3].priority = 9;
    messages[4].priority = 1;
    ordered[0] = sceKernelSendMbx(ordered_box, &messages[3]);
    ordered[1] = sceKernelSendMbx(ordered_box, &messages[4]);
    ordered[2] = sceKernelReceiveMbx(ordered_box, &got, 0);
    ordered[3] = (unsigned int)got;
    ordered[4] = sceKernelReceiveMbxCB(ordered_box, &got, 0);
    ordered[5] = (unsigned int)got;

    // A receive that finds a message returns at once and leaves its timeout
    // word alone.
    unsigned int timeout = 777;
    sceKernelSendMbx(mailbox, &messages[5]);
    immediate[0] = sceKernelReceiveMbx(mailbox, &got, &timeout);
    immediate[1] = (unsigned int)got;
    immediate[2] = timeout;

    // Receives that time out: a timeout word of 0 at the next timer pass,
    // one of 2000 microseconds later; both words end as 0.
    timeout = 0;
    got = (void*)0x1234;
    timeouts[0] = sceKernelReceiveMbx(mailbox, &got, &timeout);
    timeouts[1] = timeout;
    timeouts[2] = (unsigned int)got;
    timeout = 2000;
    timeouts[3] = sceKernelReceiveMbxCB(mailbox, &got, &timeout);
    timeouts[4] = timeout;
    timeouts[5] = (unsigned int)got;
    // The timed-out receivers left the queue: a send now stays queued for
    // the next receive, which takes it without waiting.
    sceKernelSendMbx(mailbox, &messages[6]);
    after_timeout[0] = sceKernelPollMbx(mailbox, &got);
    after_timeout[1] = (unsigned int)got;

    // Two receivers block; each send returns to main before the woken
    // receiver runs, and they are served in the order they blocked.
    start_receiver("receiver_0", &ids[0]);
    start_receiver("receiver_1", &ids[1]);
    note(1);
    send_results[0] = sceKernelSendMbx(mailbox, &messages[0]);
    note(2);
    send_results[1] = sceKernelSendMbx(mailbox, &messages[1]);
    note(3);

    // Two more block; deleting the mailbox wakes both with the deletion code.
    start_receiver("receiver_2", &ids[2]);
    start_receiver("receiver_3", &ids[3]);
    note(4);
    deleted[0] = sceKernelDeleteMbx(mailbox);
    note(5);
    deleted[1] = sceKernelSendMbx(mailbox, &messages[0]);
    deleted[2] = sceKernelPollMbx(mailbox, &got);
    deleted[3] = sceKernelReceiveMbx(mailbox, &got, 0);
    deleted[4] = sceKernelDeleteMbx(mailbox);
    // Queued messages go with their mailbox.
    sceKernelSendMbx(ordered_box, &messages[7]);
    deleted[5] = sceKernelDeleteMbx(ordered_box);
    deleted[6] = sceKernelPollMbx(ordered_box, &got);
    deleted[7] = sceKernelSendMbx(0x7FFFFFFF, &messages[0]);

    sceKernelDelayThread(100);
    note(6);
    sceKernelExitGame();
    return -1;
}
