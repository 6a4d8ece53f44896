// Guest code that the host makes run: a VTimer handler, a vblank
// sub-interrupt handler and a callback note the frame they run in (see
// kernel_interrupts_frames.S) while the main thread waits between them; then
// an HLE function runs guest code that calls that HLE function again, so two
// guest calls are pending at once and must return last in, first out.
int sceKernelDelayThread(unsigned int microseconds);
int sceKernelExitGame(void);
// Bound by the test: runs function(value) as a guest call and returns its
// result plus 100.
int testCallGuest(int (*function)(int), int value);
// Bound by the test: a callback owned by the calling thread.
int testCreateCallback(int (*entry)(void), unsigned int common);
int testNotifyCallback(int uid, unsigned int argument);
// Bound by the test: delivers the calling thread's callbacks; 1 when any.
int testCheckCallbacks(void);

volatile unsigned int frames[3][8];
volatile int handler_calls[3];
volatile int handler_results[3];
volatile int waits;
volatile int callback_check;
volatile int guest_call_result;
volatile int leaf_argument;

int vtimer_handler(void);
int vblank_handler(void);
int callback_handler(void);

int leaf(int value) {
    leaf_argument = value;
    return value + 1;
}

int middle(int value) { return testCallGuest(leaf, value) * 10; }

int main(void) {
    while (handler_calls[0] == 0 || handler_calls[1] == 0) {
        waits = waits + 1;
        sceKernelDelayThread(10000);
    }
    int callback = testCreateCallback(callback_handler, 0xC0FFEE);
    testNotifyCallback(callback, 0x11);
    testNotifyCallback(callback, 0x22);
    callback_check = testCheckCallbacks();
    guest_call_result = testCallGuest(middle, 5);
    sceKernelExitGame();
    return 0;
}
