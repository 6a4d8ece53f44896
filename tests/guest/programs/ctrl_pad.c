// A game reading its pad each frame through the buffered read, the latch and
// the peek, while the input script presses buttons. Before the loop it waits
// out 70 vblanks and reads the pending samples twice. Every frame's readings
// are kept for the tests; it runs until the run is stopped.
#include "../kit/ge_list.h"

#define FRAMES 64

typedef struct {
    unsigned int time;
    unsigned int buttons;
    unsigned char lx, ly, rx, ry;
    unsigned int zero;
} CtrlData;

typedef struct {
    unsigned int make;
    unsigned int released;
    unsigned int press;
    unsigned int release;
} CtrlLatch;

int sceCtrlSetSamplingCycle(int cycle);
int sceCtrlSetSamplingMode(int mode);
int sceCtrlReadBufferPositive(CtrlData* data, int count);
int sceCtrlPeekBufferPositive(CtrlData* data, int count);
int sceCtrlReadLatch(CtrlLatch* latch);
int sceCtrlPeekLatch(CtrlLatch* latch);

CtrlData samples[64];
CtrlData peeked[64];

// Before the loop: the two sampling setters' previous values, the read after
// 70 vblanks, the read right after it, and a peek of 100 samples.
volatile unsigned int setup[6];

// Per frame: the buffered read's result and buttons, the latch's result and
// record.
volatile unsigned int read_counts[FRAMES];
volatile unsigned int read_buttons[FRAMES];
volatile unsigned int latch_counts[FRAMES];
volatile unsigned int latches[FRAMES][4];
volatile unsigned int frames;

int main(void) {
    setup[0] = (unsigned int)sceCtrlSetSamplingCycle(0);
    setup[1] = (unsigned int)sceCtrlSetSamplingMode(1);
    // The first read finds nothing pending and waits for the vblank; then
    // 70 vblanks are more than the 64 a read can return.
    sceCtrlReadBufferPositive(samples, 1);
    sceDisplayWaitVblankStartMultiCB(70);
    setup[2] = (unsigned int)sceCtrlReadBufferPositive(samples, 64);
    setup[3] = (unsigned int)sceCtrlReadBufferPositive(samples, 3);
    setup[4] = (unsigned int)sceCtrlPeekBufferPositive(peeked, 100);
    setup[5] = (unsigned int)sceCtrlPeekLatch(0);

    for (;;) {
        const unsigned int frame = frames;
        const int count = sceCtrlReadBufferPositive(samples, 4);
        CtrlLatch latch = {0, 0, 0, 0};
        // Frames 20 to 27 leave the latch alone, so a press and release
        // between two reads show up together.
        int latched = -1;
        if (frame < 20 || frame >= 28) {
            latched = sceCtrlReadLatch(&latch);
        }
        if (frame < FRAMES) {
            read_counts[frame] = (unsigned int)count;
            read_buttons[frame] = samples[0].buttons;
            latch_counts[frame] = (unsigned int)latched;
            latches[frame][0] = latch.make;
            latches[frame][1] = latch.released;
            latches[frame][2] = latch.press;
            latches[frame][3] = latch.release;
        }
        sceDisplaySetFrameBuf(0x04000000, 512, 3, 1);
        sceDisplayWaitVblankStart();
        frames = frame + 1;
    }
    return 0;
}
