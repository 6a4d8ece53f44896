// The system clock as a game reads it: the three clock reads around a delay
// that crosses a wrap of the low word, the conversions with their 64-bit
// arguments and results in register pairs, and a zero delay that hands the
// processor to a thread of the worst priority. The test starts the clock
// just below 2^32 microseconds.
typedef int (*thread_entry)(unsigned int, void*);

int sceKernelCreateThread(const char* name, thread_entry entry, int priority, int stack_size,
                          unsigned int attr, void* options);
int sceKernelStartThread(int uid, unsigned int arg_size, void* arg);
int sceKernelDelayThread(unsigned int microseconds);
int sceKernelGetSystemTime(unsigned long long* clock);
unsigned long long sceKernelGetSystemTimeWide(void);
unsigned int sceKernelGetSystemTimeLow(void);
int sceKernelSysClock2USec(unsigned long long* clock, unsigned int* seconds,
                           unsigned int* microseconds);
unsigned long long sceKernelUSec2SysClockWide(unsigned int microseconds);
int sceKernelSysClock2USecWide(unsigned long long clock, unsigned int* seconds,
                               unsigned int* microseconds);
int sceKernelExitGame(void);

volatile unsigned int low_before;
volatile unsigned int low_after;
volatile unsigned long long wide_after;
unsigned long long stored_clock;
volatile int delay_result;

unsigned int split_wide[2];
unsigned int split_wide_high[2];
unsigned int split[2] = {0xAAAAAAAA, 0xAAAAAAAA};
volatile int split_result;
volatile int split_nowhere_result;
volatile unsigned long long widened;

volatile unsigned int witness_ran;
volatile unsigned int zero_delay_result;
volatile unsigned int zero_delay_before;
volatile unsigned int zero_delay_after;
volatile unsigned int witness_saw_main_waiting;

static int witness(unsigned int arg_size, void* arg) {
    (void)arg_size;
    (void)arg;
    witness_ran = 1;
    witness_saw_main_waiting = zero_delay_result == 0xAAAAAAAA;
    return 0;
}

int main(void) {
    low_before = sceKernelGetSystemTimeLow();
    delay_result = sceKernelDelayThread(200);
    low_after = sceKernelGetSystemTimeLow();
    wide_after = sceKernelGetSystemTimeWide();
    sceKernelGetSystemTime(&stored_clock);

    sceKernelSysClock2USecWide(3000000123ull, &split_wide[0], &split_wide[1]);
    sceKernelSysClock2USecWide(5000000007ull, &split_wide_high[0], &split_wide_high[1]);
    unsigned long long value = 3000000123ull;
    split_result = sceKernelSysClock2USec(&value, &split[0], &split[1]);
    split_nowhere_result = sceKernelSysClock2USec(&value, 0, 0);
    widened = sceKernelUSec2SysClockWide(0xFFFFFFFF);

    int w = sceKernelCreateThread("witness", witness, 0x7F, 0x1000, 0, 0);
    sceKernelStartThread(w, 0, 0);
    zero_delay_result = 0xAAAAAAAA;
    zero_delay_before = sceKernelGetSystemTimeLow();
    zero_delay_result = sceKernelDelayThread(0);
    zero_delay_after = sceKernelGetSystemTimeLow();

    sceKernelExitGame();
    return -1;
}
