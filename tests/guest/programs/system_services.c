// A game's use of the system services, for a run of the program itself: a
// vblank sub-interrupt handler enabled, called on every vblank and released,
// one registered but never enabled, the clock frequencies, the clock and
// calendar and the system parameters. It prints what it saw with
// sceKernelPrintf and ends the game by returning from main.
int sceKernelRegisterSubIntrHandler(int interrupt, int sub, int (*handler)(int, void*),
                                    void* argument);
int sceKernelReleaseSubIntrHandler(int interrupt, int sub);
int sceKernelEnableSubIntr(int interrupt, int sub);
int sceKernelDelayThread(unsigned int microseconds);
int sceKernelPrintf(const char* format, unsigned int a, unsigned int b, unsigned int c,
                    unsigned int d);
int scePowerSetClockFrequency(int pll, int cpu, int bus);
int scePowerGetCpuClockFrequencyInt(void);
int scePowerGetBusClockFrequencyInt(void);
int sceRtcGetCurrentTick(unsigned int* tick);
int sceRtcGetDayOfWeek(int year, int month, int day);
int sceUtilityGetSystemParamInt(int parameter, int* value);

// VBLANK is the interrupt number given to each sub-interrupt call below. FRAME_US is in
// microseconds: 1,000,000 / 16683 gives about 59.94 frames a second.
#define VBLANK 30
#define FRAME_US 16683

// Indexed by sub-interrupt number, so slots 1 and 2 belong to the two registered handlers and slot
// 0 stays zero. Volatile because the handler changes it between main's reads.
volatile unsigned int calls[3];
volatile unsigned int argument_seen;

// Serves both registrations: `sub` picks the counter, so a number above 2 would write past
// `calls`.
static int on_vblank(int sub, void* argument) {
    calls[sub] = calls[sub] + 1;
    argument_seen = (unsigned int)argument;
    return 0;
}

static void wait_frames(int count) {
    for (int i = 0; i < count; ++i) {
        sceKernelDelayThread(FRAME_US);
    }
}

int main(void) {
    const unsigned int registered =
        sceKernelRegisterSubIntrHandler(VBLANK, 1, on_vblank, (void*)0x1234);
    // Has its own argument, so a stray run for sub 2 would show both in calls[2] and as 5678 in
    // argument_seen.
    const unsigned int idle = sceKernelRegisterSubIntrHandler(VBLANK, 2, on_vblank, (void*)0x5678);
    const unsigned int enabled = sceKernelEnableSubIntr(VBLANK, 1);
    // Sub 3 has no handler registered, so this records the answer to enabling nothing.
    const unsigned int missing = sceKernelEnableSubIntr(VBLANK, 3);
    sceKernelPrintf("subintr: register %x %x enable %x missing %x\n", registered, idle, enabled,
                    missing);
    wait_frames(10);
    // Taken before the release, so that the later subtraction counts only calls made from here on:
    // 10 here and 10 after five more frames prints 0.
    const unsigned int while_enabled = calls[1];
    const unsigned int released = sceKernelReleaseSubIntrHandler(VBLANK, 1);
    const unsigned int again = sceKernelReleaseSubIntrHandler(VBLANK, 1);
    wait_frames(5);
    sceKernelPrintf("vblank: %u calls, %u after release, %u never enabled, argument %x\n",
                    while_enabled, calls[1] - while_enabled, calls[2], argument_seen);
    sceKernelPrintf("release %x again %x\n", released, again, 0, 0);

    const unsigned int cpu = scePowerGetCpuClockFrequencyInt();
    const unsigned int bus = scePowerGetBusClockFrequencyInt();
    scePowerSetClockFrequency(333, 333, 166);
    sceKernelPrintf("clocks %u/%u then %u/%u\n", cpu, bus, scePowerGetCpuClockFrequencyInt(),
                    scePowerGetBusClockFrequencyInt());

    unsigned int first[2];
    unsigned int second[2];
    // Each tick is 64 bits in two words, and both halves must match for "steady" to print 1.
    sceRtcGetCurrentTick(first);
    sceRtcGetCurrentTick(second);
    // If a call leaves its output unwritten, the -1 prints as 4294967295 under %u.
    int language = -1;
    int buttons = -1;
    sceUtilityGetSystemParamInt(8, &language);
    sceUtilityGetSystemParamInt(9, &buttons);
    sceKernelPrintf("tick steady %u weekday %u language %u buttons %u\n",
                    first[0] == second[0] && first[1] == second[1],
                    sceRtcGetDayOfWeek(1970, 1, 1), language, buttons);
    return 0;
}
