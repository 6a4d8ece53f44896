// The game of the build's game folder: what a game does at its simplest.
// It works out a table, then runs two seconds of frames, each drawn with the
// GE (a display list enqueued and synced) and shown with a flip and a vblank
// wait, and ends the game, so a run of the program on it starts, draws and
// counts frames, and stops on its own. Each frame is the scene of
// ge_scene.h (a lit quad with a CLUT texture behind a lit quad, depth-tested,
// a sprite, and a sprite textured with a frame buffer drawn off screen), its
// front quad sliding across, so that a run in a window shows the renderer at
// work.
#include "ge_scene.h"

int sceKernelExitGame(void);

// The windowed-frame benchmark builds it with more frames, the slide
// starting again every two seconds.
#ifndef DEMO_FRAMES
#define DEMO_FRAMES 120
#define SLIDE_STEP(frame) (frame)
#else
#define SLIDE_STEP(frame) ((frame) % 120)
#endif
volatile unsigned int table[32];
volatile unsigned int frames_shown;
volatile unsigned int list[512];
SceneData scene;

int main(void) {
    unsigned int a = 0;
    unsigned int b = 1;
    for (int i = 0; i < 32; ++i) {
        table[i] = a;
        const unsigned int next = a + b;
        a = b;
        b = next;
    }
    const unsigned int vram = sceGeEdramGetAddr();
    sceDisplaySetMode(0, 480, 272);
    for (int frame = 0; frame < DEMO_FRAMES; ++frame) {
        // Two frame buffers, drawn and shown in turn; the front quad
        // slides from 160 pixels left of its place to 80 right of it.
        scene_prepare(&scene, SLIDE_STEP(frame) * 2 - 160);
        scene_show_frame(list, &scene, vram, frame);
        frames_shown = frames_shown + 1;
    }
    sceKernelExitGame();
    return 0;
}
