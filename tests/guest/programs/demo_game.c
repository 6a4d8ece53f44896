// The game of the build's game folder: what a game does at its simplest.
// It works out a table, waits out a second of frames and ends the game, so a
// run of the program on it starts, runs guest code to the end and stops.
int sceKernelDelayThread(unsigned int microseconds);
int sceKernelExitGame(void);

#define FRAMES 60
#define FRAME_US 16667

volatile unsigned int table[32];
volatile unsigned int frames_shown;

int main(void) {
    unsigned int a = 0;
    unsigned int b = 1;
    for (int i = 0; i < 32; ++i) {
        table[i] = a;
        const unsigned int next = a + b;
        a = b;
        b = next;
    }
    for (int frame = 0; frame < FRAMES; ++frame) {
        sceKernelDelayThread(FRAME_US);
        frames_shown = frames_shown + 1;
    }
    sceKernelExitGame();
    return 0;
}
