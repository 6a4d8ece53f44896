// What a game reads back of the frames the GE drew: it clears its frame
// buffer in 5551 and flips, clears it black and flips again, reading the
// first pixel after each flip, then clears a second, 8888 frame buffer and
// copies its first row out with a block transfer in the same list. Each
// reading is written to stderr as "<label> <hex>", and the game exits.
#include "../kit/ge_list.h"

int sceIoWrite(int fd, const void* data, unsigned int size);
int sceKernelExitGame(void);

typedef struct {
    unsigned int color;
    short x, y, z, pad;
} Vertex;

// Red 255, green 128, blue 7, alpha 200: 0x821F in 5551.
static const Vertex orange[2] = {{0xC80780FFu, 0, 0, 0, 0}, {0xC80780FFu, 480, 272, 0, 0}};
static const Vertex black[2] = {{0xFF000000u, 0, 0, 0, 0}, {0xFF000000u, 480, 272, 0, 0}};
static const Vertex blue[2] = {{0xFFFF0000u, 0, 0, 0, 0}, {0xFFFF0000u, 480, 272, 0, 0}};

volatile unsigned int list[64];
volatile unsigned int copy[16];

// A whole-screen GE clear of colour, alpha and depth, with the first row
// copied to `copy` afterwards when `transfer` is set.
static void clear_frame(unsigned int frame, unsigned int format, const Vertex* colour, int transfer) {
    GeList ge;
    ge_begin(&ge, list);
    ge_framebuffer(&ge, frame, 512, format);
    ge_emit(&ge, GE_CLEAR, 1 | (7 << 8));
    ge_vertices(&ge, GE_VT_COLOR_8888 | GE_VT_POSITION_16BIT | GE_VT_THROUGH, colour);
    ge_draw(&ge, GE_SPRITES, 2);
    ge_emit(&ge, GE_CLEAR, 0);
    if (transfer) {
        ge_transfer32(&ge, frame, 512, ge_address_of(copy), 16, 16, 1);
    }
    ge_finish(&ge, 0);
    sceGeListEnQueue(ge_list_start(&ge), 0, -1, 0);
    sceGeDrawSync(0);
}

static void show(unsigned int frame, int format) {
    sceDisplaySetFrameBuf(frame, 512, format, 1);
    sceDisplayWaitVblankStart();
}

static void report(const char* label, unsigned int value) {
    char line[48];
    unsigned int n = 0;
    while (label[n] != 0 && n < 32) {
        line[n] = label[n];
        ++n;
    }
    line[n++] = ' ';
    for (int shift = 28; shift >= 0; shift -= 4) {
        line[n++] = "0123456789abcdef"[(value >> shift) & 15];
    }
    line[n++] = '\n';
    sceIoWrite(2, line, n);
}

int main(void) {
    const unsigned int vram = sceGeEdramGetAddr();
    // Uncached, as a game reads what the GE wrote.
    volatile unsigned short* first = (volatile unsigned short*)(vram | 0x40000000u);
    clear_frame(vram, 1, orange, 0);
    show(vram, 1);
    report("one flip", *first);
    clear_frame(vram, 1, black, 0);
    show(vram, 1);
    report("two flips", *first);
    clear_frame(vram + 0x88000, 3, blue, 1);
    report("block transfer", copy[15]);
    sceKernelExitGame();
    return 0;
}
