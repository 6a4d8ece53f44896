// A game that plays a quiet tone and flips a frame each vblank until the run
// is stopped: audio output that opens the device, under a menu.
#include "../kit/ge_list.h"

int sceAudioChReserve(int channel, int samples, int format);
int sceAudioOutputBlocking(int channel, int volume, const void* buffer);

#define kFrames 256

short tone[2 * kFrames];

int main(void) {
    for (int i = 0; i < kFrames; ++i) {
        tone[2 * i] = (short)((i & 32) != 0 ? 400 : -400);
        tone[2 * i + 1] = tone[2 * i];
    }
    const unsigned int vram = sceGeEdramGetAddr();
    const int channel = sceAudioChReserve(-1, kFrames, 0);
    for (unsigned int frame = 0;; ++frame) {
        sceAudioOutputBlocking(channel, 0x8000, tone);
        sceDisplaySetFrameBuf(vram + (frame & 1) * 0x88000, 512, 3, 1);
        sceDisplayWaitVblankStart();
    }
    return 0;
}
