// Whole-program measurements of guest code speed (bench/app_guest_speed_bench):
// a loop of cheap HLE calls, of integer work, of single-precision work or of
// vector work, run LOOPS times, then the end of the game. A twin built with
// LOOPS 0 gives the start-up and the end to subtract.
unsigned int sceKernelGetSystemTimeLow(void);
int sceKernelExitGame(void);

#define KIND_INTEGER 0
#define KIND_HLE 1
#define KIND_FPU 2
#define KIND_VFPU 3

volatile unsigned int sink;

#if LOOP_KIND == KIND_FPU
volatile float inputs[2] = {1.25f, 0.75f};
volatile float outputs[2];
#endif

#if LOOP_KIND == KIND_VFPU
void vfpu_loop(float *data, unsigned count);
static float vectors[20] __attribute__((aligned(16))) = {
    1.0f, 0.5f, 0.25f, 0.0f, 0.0f, 1.0f, 0.5f, 0.0f, 0.25f, 0.0f, 1.0f, 0.0f, 2.0f, 3.0f, 4.0f, 1.0f,
};
#endif

int main(void) {
    unsigned int a = 1;
#if LOOP_KIND == KIND_HLE
    for (unsigned int i = 0; i < LOOPS; ++i) {
        a += sceKernelGetSystemTimeLow();
    }
#elif LOOP_KIND == KIND_FPU
    float x = inputs[0];
    float y = inputs[1];
    float z = 0.0f;
    for (unsigned int i = 0; i < LOOPS; ++i) {
        const float p = inputs[0];
        const float q = inputs[1];
        x = x * 0.5f + p;
        y = (y - q * 0.25f) / p;
        if (x < y) {
            z += 1.0f;
        } else {
            z -= q;
        }
        a += (unsigned int)(int)(z * 0.125f);
    }
    outputs[0] = x + y;
    outputs[1] = z;
#elif LOOP_KIND == KIND_VFPU
    vfpu_loop(vectors, LOOPS);
    a += (unsigned int)(int)vectors[16];
#else
    unsigned int b = 2;
    unsigned int c = 3;
    for (unsigned int i = 0; i < LOOPS; ++i) {
        a += i;
        b ^= a;
        c += (b << 3) >> 2;
        a = c < b ? a + 1 : a;
    }
    a += b + c;
#endif
    sink = a;
    sceKernelExitGame();
    return 0;
}
