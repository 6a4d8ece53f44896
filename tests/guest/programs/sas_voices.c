// Drives the SAS synthesiser the way a game's sound driver does: an ADPCM
// voice panned left with no envelope, a PCM voice panned right with a simple
// envelope, key on and off, grains rendered with __sceSasCore and mixed with
// __sceSasCoreWithMix, each grain then played through sceAudio. The results
// and the three grains as they lay in guest memory go to ms0:/sas.bin.
int __sceSasInit(void* core, int grain, int voices, int mode, int rate);
int __sceSasSetVoice(void* core, int voice, const void* vag, int size, int loop);
int __sceSasSetVoicePCM(void* core, int voice, const void* pcm, int size, int loop);
int __sceSasSetPitch(void* core, int voice, int pitch);
int __sceSasSetVolume(void* core, int voice, int left, int right, int effect_left, int effect_right);
int __sceSasSetSimpleADSR(void* core, int voice, unsigned int adsr1, unsigned int adsr2);
int __sceSasSetKeyOn(void* core, int voice);
int __sceSasSetKeyOff(void* core, int voice);
int __sceSasGetEndFlag(void* core);
int __sceSasGetEnvelopeHeight(void* core, int voice);
int __sceSasCore(void* core, void* out);
int __sceSasCoreWithMix(void* core, void* inout, int left, int right);
int __sceSasRevType(void* core, int type);
int __sceSasRevVON(void* core, int dry, int wet);
int sceAudioChReserve(int channel, int samples, int format);
int sceAudioOutputBlocking(int channel, int volume, const void* buffer);
int sceIoOpen(const char* path, int flags, int mode);
int sceIoWrite(int fd, const void* data, unsigned int size);
int sceIoClose(int fd);
int sceKernelExitGame(void);

#define kGrain 256

// The core's work area; the handlers use its address as the handle.
unsigned int sas_core[0x1000] __attribute__((aligned(64)));

// Block 0: filter 0, shift 0, nibbles 0..7 repeated: sample i is (i & 7) *
// 4096. Block 1: filter 1, shift 12, nibbles 0, end flag: each sample is
// 60/64 of the one before.
unsigned char vag[32] __attribute__((aligned(16))) = {
    0x00, 0x00, 0x10, 0x32, 0x54, 0x76, 0x10, 0x32, 0x54, 0x76, 0x10, 0x32, 0x54, 0x76, 0x10, 0x32,
    0x1C, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
short pcm[2] = {16384, 16384};

short grains[3][2 * kGrain] __attribute__((aligned(64)));
short silence[2 * kGrain];
int results[8];

int main(void) {
    results[0] = __sceSasInit(sas_core, kGrain, 32, 0, 44100);
    __sceSasSetVoice(sas_core, 0, vag, sizeof vag, 0);
    __sceSasSetPitch(sas_core, 0, 0x1000);
    __sceSasSetVolume(sas_core, 0, 0x1000, 0, 0, 0);
    __sceSasSetVoicePCM(sas_core, 1, pcm, sizeof pcm, 0);
    __sceSasSetVolume(sas_core, 1, 0, 0x1000, 0, 0);
    __sceSasSetSimpleADSR(sas_core, 1, 0x000F, 0x0000);
    // A reverb with nothing sent to it and its output off changes nothing
    // heard; choosing the same type twice is traced once.
    __sceSasRevType(sas_core, 3);
    __sceSasRevType(sas_core, 3);
    __sceSasRevVON(sas_core, 1, 0);
    __sceSasSetKeyOn(sas_core, 0);
    __sceSasSetKeyOn(sas_core, 1);

    results[1] = __sceSasCore(sas_core, grains[0]);
    results[2] = __sceSasGetEndFlag(sas_core);
    results[3] = __sceSasGetEnvelopeHeight(sas_core, 1);
    __sceSasSetKeyOff(sas_core, 1);
    __sceSasCore(sas_core, grains[1]);
    results[4] = __sceSasGetEndFlag(sas_core);

    for (int i = 0; i < 2 * kGrain; ++i) {
        grains[2][i] = 1000;
    }
    __sceSasSetKeyOn(sas_core, 0);
    results[5] = __sceSasCoreWithMix(sas_core, grains[2], 0x800, 0x1000);

    const int channel = sceAudioChReserve(-1, kGrain, 0);
    for (int g = 0; g < 3; ++g) {
        sceAudioOutputBlocking(channel, 0x8000, grains[g]);
    }
    for (int i = 0; i < 9; ++i) {
        sceAudioOutputBlocking(channel, 0x8000, silence);
    }

    const int out = sceIoOpen("ms0:/sas.bin", 0x0602, 0777);
    sceIoWrite(out, results, sizeof results);
    sceIoWrite(out, grains, sizeof grains);
    sceIoClose(out);
    sceKernelExitGame();
    return 0;
}
