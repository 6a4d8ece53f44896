// Whole-program measurements of loops that store into their data on every
// pass (bench/app_guest_speed_bench), run LOOPS times: the integer (kind 0),
// single-precision (2) or vector (3) loop of speed_store_loops.S, with the
// data right before the loop in its 64-byte line when NEAR_DATA is 1, or
// 64 KiB away in the data segment. Twins built with LOOPS 0 give the
// start-up and the end to subtract.
int sceKernelExitGame(void);

#define KIND_INTEGER 0
#define KIND_FPU 2
#define KIND_VFPU 3

extern float integer_store_data[20];
extern float fpu_store_data[20];
extern float vfpu_store_data[20];
unsigned int integer_store_loop(float *data, unsigned int count);
unsigned int fpu_store_loop(float *data, unsigned int count);
void vfpu_store_loop(float *data, unsigned int count);

volatile unsigned int sink;

static float far_data[20] __attribute__((aligned(64)));

// The vectors of speed_loops.c, then the inputs of the single-precision loop.
static const float kValues[20] = {
    1.0f, 0.5f, 0.25f, 0.0f, 0.0f, 1.0f, 0.5f, 0.0f, 0.25f, 0.0f, 1.0f, 0.0f, 2.0f, 3.0f, 4.0f, 1.0f,
    1.25f, 0.75f, 0.0f, 0.0f,
};

int main(void) {
#if LOOP_KIND == KIND_FPU
    float *near = fpu_store_data;
#elif LOOP_KIND == KIND_VFPU
    float *near = vfpu_store_data;
#else
    float *near = integer_store_data;
#endif
    float *data = NEAR_DATA ? near : far_data;
    for (int i = 0; i < 20; ++i) {
        data[i] = kValues[i];
    }
#if LOOP_KIND == KIND_FPU
    sink = fpu_store_loop(data, LOOPS);
#elif LOOP_KIND == KIND_VFPU
    vfpu_store_loop(data, LOOPS);
    sink = (unsigned int)(int)data[16];
#else
    sink = integer_store_loop(data, LOOPS);
#endif
    sceKernelExitGame();
    return 0;
}
