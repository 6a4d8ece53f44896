// The game of the build's game folder: what a game does at its simplest.
// It works out a table, then runs two seconds of frames, each drawn with the
// GE (a display list enqueued and synced) and shown with a flip and a vblank
// wait, and ends the game, so a run of the program on it starts, draws and
// counts frames, and stops on its own.
#include "../kit/ge_list.h"

int sceKernelExitGame(void);

#define FRAMES 120
#define FRAME_BUFFER_WIDTH 512

// Through-mode vertices: a colour, then x, y, z as 16-bit values.
typedef struct {
    unsigned int color;
    short x, y, z, pad;
} Vertex;

volatile unsigned int table[32];
volatile unsigned int frames_shown;
volatile unsigned int list[64];
Vertex quad[2];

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
    for (int frame = 0; frame < FRAMES; ++frame) {
        // Two frame buffers, drawn and shown in turn; a square moves across.
        const unsigned int frame_buffer = vram + (unsigned int)(frame & 1) * 0x88000;
        quad[0] = (Vertex){0xFF2040E0u, (short)(frame * 3), 100, 0, 0};
        quad[1] = (Vertex){0xFF2040E0u, (short)(frame * 3 + 64), 164, 0, 0};
        GeList ge;
        ge_begin(&ge, list);
        ge_framebuffer(&ge, frame_buffer, FRAME_BUFFER_WIDTH, 3);
        ge_vertices(&ge, GE_VT_COLOR_8888 | GE_VT_POSITION_16BIT | GE_VT_THROUGH, quad);
        ge_draw(&ge, GE_SPRITES, 2);
        ge_finish(&ge, 0);
        sceGeListEnQueue(ge_list_start(&ge), 0, -1, 0);
        sceGeDrawSync(0);
        sceDisplaySetFrameBuf(frame_buffer, FRAME_BUFFER_WIDTH, 3, 1);
        sceDisplayWaitVblankStart();
        frames_shown = frames_shown + 1;
    }
    sceKernelExitGame();
    return 0;
}
