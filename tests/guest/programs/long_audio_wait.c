// A thread held for hours by the audio: an SRC channel reserved with the
// largest sample count, whose second blocking output waits for the first
// block to play, some 13 hours. The run goes on to the wake-up rather than
// stopping as a deadlock. It prints the game time that passed with
// sceKernelPrintf and ends the game by returning from main.
int sceAudioOutput2Reserve(int samples);
int sceAudioOutput2OutputBlocking(int volume, void* buffer);
int sceAudioOutput2Release(void);
unsigned int sceKernelGetSystemTimeLow(void);
int sceKernelPrintf(const char* format, unsigned int a, unsigned int b, unsigned int c, unsigned int d);

int main(void) {
    const unsigned int reserved = (unsigned int)sceAudioOutput2Reserve(0x7FFFFFFF);
    const unsigned int before = sceKernelGetSystemTimeLow();
    sceAudioOutput2OutputBlocking(0x8000, 0);
    sceAudioOutput2OutputBlocking(0x8000, 0);
    // The low word wraps every 71 minutes; what is left of the wait tells
    // that the clock went on.
    const unsigned int after = sceKernelGetSystemTimeLow();
    sceKernelPrintf("audio wait: reserved %x, woke %u\n", reserved, after != before, 0, 0);
    sceAudioOutput2Release();
    return 0;
}
