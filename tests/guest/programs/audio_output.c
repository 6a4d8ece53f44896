// Plays known waveforms through sceAudio the way a game's sound thread does:
// a stereo channel with panned volumes, the SRC channel, a mono channel
// whose block starts behind playback, and a loud block over the SRC
// channel's that saturates, then silence until the dump holds all of it.
// The results of the calls go to ms0:/audio.bin.
//
// Frame positions in the mix (no device: playback trails by 2048 frames):
//   A x10 on channel 0, volumes 0x8000/0x4000      frames    0..2559
//   A on channel 0, volumes 0x10000/0               frames 2560..2815
//   B x2 on the SRC channel, volume 0x6000          frames 2816..3327
//   M (mono) on channel 2, volume 0x8000            frames 3328..3455
//   C on channel 0, volumes 0x8000/0x8000           frames 2816..3071
//   silence x10 on channel 0                        frames 3072..5631
int sceAudioChReserve(int channel, int samples, int format);
int sceAudioChRelease(int channel);
int sceAudioOutputPannedBlocking(int channel, int left, int right, const void* buffer);
int sceAudioOutputBlocking(int channel, int volume, const void* buffer);
int sceAudioOutput2Reserve(int samples);
int sceAudioOutput2OutputBlocking(int volume, const void* buffer);
int sceAudioOutput2Release(void);
int sceAudioGetChannelRestLength(int channel);
int sceIoOpen(const char* path, int flags, int mode);
int sceIoWrite(int fd, const void* data, unsigned int size);
int sceIoClose(int fd);
int sceKernelExitGame(void);

#define kFrames 256

short wave_a[2 * kFrames];
short wave_b[2 * kFrames];
short wave_c[2 * kFrames];
short silence[2 * kFrames];
short mono[128];
int results[16];

int main(void) {
    for (int i = 0; i < kFrames; ++i) {
        wave_a[2 * i] = (short)(i * 101 - 12929);
        wave_a[2 * i + 1] = (short)(3333 - i * 37);
        wave_b[2 * i] = (short)(30000 - i * 3);
        wave_b[2 * i + 1] = (short)(7 - i * 57);
        wave_c[2 * i] = 30000;
        wave_c[2 * i + 1] = -30000;
    }
    for (int i = 0; i < 128; ++i) {
        mono[i] = (short)(i * 200 - 12801);
    }

    const int channel = sceAudioChReserve(-1, kFrames, 0);
    results[0] = channel;
    results[1] = sceAudioChReserve(channel, kFrames, 0);
    for (int i = 0; i < 10; ++i) {
        results[2] = sceAudioOutputPannedBlocking(channel, 0x8000, 0x4000, wave_a);
    }
    results[3] = sceAudioOutputPannedBlocking(channel, 0x10000, 0, wave_a);
    results[4] = sceAudioGetChannelRestLength(channel);

    results[5] = sceAudioOutput2Reserve(kFrames);
    results[6] = sceAudioOutput2OutputBlocking(0x6000, wave_b);
    results[7] = sceAudioOutput2OutputBlocking(0x6000, wave_b);

    const int mono_channel = sceAudioChReserve(-1, 128, 0x10);
    results[8] = mono_channel;
    results[9] = sceAudioOutputBlocking(mono_channel, 0x8000, mono);

    results[10] = sceAudioOutputPannedBlocking(channel, 0x8000, 0x8000, wave_c);
    for (int i = 0; i < 10; ++i) {
        sceAudioOutputPannedBlocking(channel, 0x8000, 0x8000, silence);
    }
    results[11] = sceAudioOutput2Release();
    results[12] = sceAudioOutput2OutputBlocking(0x6000, wave_b);
    results[13] = sceAudioChRelease(mono_channel);
    results[14] = sceAudioChRelease(channel);

    const int out = sceIoOpen("ms0:/audio.bin", 0x0602, 0777);
    sceIoWrite(out, results, sizeof results);
    sceIoClose(out);
    sceKernelExitGame();
    return 0;
}
