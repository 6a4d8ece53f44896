// The game of the build's game folder: what a game does at its simplest.
// It works out a table, then runs two seconds of frames, each drawn with the
// GE (a display list enqueued and synced) and shown with a flip and a vblank
// wait, and ends the game, so a run of the program on it starts, draws and
// counts frames, and stops on its own. Each frame is the scene of
// ge_scene.h (a lit quad with a CLUT texture behind a lit quad, depth-tested,
// a sprite, and a sprite textured with a frame buffer drawn off screen), its
// front quad sliding across, so that a run in a window shows the renderer at
// work, and over it a square seen in perspective turning three degrees a
// frame: the kind of draw that in-between pictures blend (flat and
// through-mode draws are shown as they are).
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
volatile unsigned int list[1024];
SceneData scene;

// The turning square: four corners of a model 0.8 units across, in the
// top right of the screen 2.5 units in front of the eye.
SceneClearVertex turning[4] = {
    {0xFF20C0F0u, -13107, -13107, 0, 0},
    {0xFF2040F0u, 13107, -13107, 0, 0},
    {0xFFF0C020u, -13107, 13107, 0, 0},
    {0xFFF04020u, 13107, 13107, 0, 0},
};

static unsigned int ge_float(float value) {
    union {
        float f;
        unsigned int u;
    } bits;
    bits.f = value;
    return bits.u >> 8;
}

// Rows of the GE's matrices are the columns of the column-major matrix.
static void emit_matrix(GeList* ge, unsigned int select, const float* values, unsigned int count) {
    ge_emit(ge, select, 0);
    for (unsigned int i = 0; i < count; ++i) {
        ge_emit(ge, select + 1, ge_float(values[i]));
    }
}

// The square turned by the angle of cosine `c` and sine `s` about the
// vertical, under a projection whose w is the eye's distance.
static void draw_turning(GeList* ge, float c, float s) {
    const float world[12] = {c, 0, -s, 0, 1, 0, s, 0, c, 1.5f, 0.75f, -2.5f};
    const float projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0};
    ge_emit(ge, 0x17, 0);
    ge_emit(ge, 0x23, 0);
    ge_emit(ge, GE_TEXTURE_ENABLE, 0);
    emit_matrix(ge, 0x3A, world, 12);
    emit_matrix(ge, 0x3E, projection, 16);
    ge_vertices(ge, GE_VT_COLOR_8888 | GE_VT_POSITION_16BIT, turning);
    ge_draw(ge, GE_TRIANGLE_STRIP, 4);
}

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
    // Three degrees a frame, turned by the sum formulas.
    const float step_c = 0.99862953f;
    const float step_s = 0.05233596f;
    float c = 1.0f;
    float s = 0.0f;
    for (int frame = 0; frame < DEMO_FRAMES; ++frame) {
        // Two frame buffers, drawn and shown in turn; the front quad
        // slides from 160 pixels left of its place to 80 right of it.
        scene_prepare(&scene, SLIDE_STEP(frame) * 2 - 160);
        const unsigned int frame_buffer = vram + (unsigned int)(frame & 1) * 0x88000;
        GeList ge;
        ge_begin(&ge, list);
        scene_draw(&ge, &scene, frame_buffer, vram + 0x110000, vram + SCENE_RTT_OFFSET);
        draw_turning(&ge, c, s);
        ge_finish(&ge, 0);
        sceGeListEnQueue(ge_list_start(&ge), 0, -1, 0);
        sceGeDrawSync(0);
        sceDisplaySetFrameBuf(frame_buffer, 512, 3, 1);
        sceDisplayWaitVblankStart();
        frames_shown = frames_shown + 1;
        const float next_c = c * step_c - s * step_s;
        s = s * step_c + c * step_s;
        c = next_c;
    }
    sceKernelExitGame();
    return 0;
}
