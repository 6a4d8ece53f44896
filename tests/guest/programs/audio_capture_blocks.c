// Plays known blocks through sceAudio for the audio capture: a stereo channel
// and a mono one whose first blocks overlap and overflow when mixed, a gap
// under two seconds and one over, a block size changed between blocks, and
// a block on a channel that was never reserved.
//
// The sound starts one second in.
// Channel 0 (stereo, 256 frames, volumes 0x8000/0x4000): S, S back to back,
// then half a second of nothing, S, then two and a half seconds of nothing,
// and the first 128 frames of S as a 128-frame block.
// Channel 1 (mono, 128 frames, volume 0x9000): M once, beside the first S.
// Channel 2 is never reserved: its block is no sound.
int sceAudioChReserve(int channel, int samples, int format);
int sceAudioSetChannelDataLen(int channel, int samples);
int sceAudioOutputPannedBlocking(int channel, int left, int right, const void* buffer);
int sceAudioOutputBlocking(int channel, int volume, const void* buffer);
int sceKernelDelayThread(unsigned int microseconds);
int sceKernelExitGame(void);

#define kFrames 256

short stereo[2 * kFrames];
short mono[128];

int main(void) {
    for (int i = 0; i < kFrames; ++i) {
        stereo[2 * i] = (short)(20000 + i);
        stereo[2 * i + 1] = (short)(-1000 - 7 * i);
    }
    for (int i = 0; i < 128; ++i) {
        mono[i] = (short)(30000 - 50 * i);
    }
    sceAudioOutputBlocking(2, 0x8000, stereo);
    sceKernelDelayThread(1000000);
    sceAudioChReserve(0, kFrames, 0);
    sceAudioChReserve(1, 128, 0x10);
    sceAudioOutputPannedBlocking(0, 0x8000, 0x4000, stereo);
    sceAudioOutputBlocking(1, 0x9000, mono);
    sceAudioOutputPannedBlocking(0, 0x8000, 0x4000, stereo);
    sceKernelDelayThread(500000);
    sceAudioOutputPannedBlocking(0, 0x8000, 0x4000, stereo);
    sceKernelDelayThread(2500000);
    sceAudioSetChannelDataLen(0, 128);
    sceAudioOutputPannedBlocking(0, 0x8000, 0x4000, stereo);
    sceKernelDelayThread(100000);
    return 0;
}
