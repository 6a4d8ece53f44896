// The font library used the way a game draws its text: a library and a font
// opened, the font's and a character's metrics asked for, and glyphs drawn
// into buffers of every pixel format, at odd and negative positions and
// through clip rectangles. Results land in the named globals below.
typedef struct {
    unsigned int format;
    int x64;
    int y64;
    unsigned short width;
    unsigned short height;
    unsigned short bytes_per_line;
    unsigned short pad;
    void* buffer;
} GlyphRequest;

int sceFontNewLib(void* params, unsigned int* error);
int sceFontOpen(int library, int index, int mode, unsigned int* error);
int sceFontGetFontInfo(int font, void* info);
int sceFontGetCharInfo(int font, unsigned int code, void* info);
int sceFontGetCharGlyphImage(int font, unsigned int code, GlyphRequest* request);
int sceFontGetCharGlyphImage_Clip(int font, unsigned int code, GlyphRequest* request, int clip_x, int clip_y,
                                  int clip_width, int clip_height);
int sceFontClose(int font);
int sceFontDoneLib(int library);
int sceKernelExitGame(void);

// Library handle, its error, font handle, its error, then every other result.
volatile unsigned int handles[4];
volatile unsigned int results[16];
unsigned int params[5] = {0x1234, 1, 0, 0, 0};
unsigned char font_info[96];
unsigned char char_info[64];

// 32 x 24 pixels each; the 4-bit ones hold two pixels a byte.
unsigned char gray8[24][32];
unsigned char nibbles_low[24][16];
unsigned char nibbles_high[24][16];
unsigned char rgb[24][32 * 3];
unsigned int rgba[24][32];
unsigned char left_edge[24][32];
unsigned char clipped[24][32];
unsigned char clipped_empty[24][32];

static void request(GlyphRequest* r, unsigned int format, int x64, int y64, unsigned int bpl, void* buffer) {
    r->format = format;
    r->x64 = x64;
    r->y64 = y64;
    r->width = 32;
    r->height = 24;
    r->bytes_per_line = (unsigned short)bpl;
    r->pad = 0;
    r->buffer = buffer;
}

int main(void) {
    unsigned int error = 0xFFFFFFFF;
    const int library = sceFontNewLib(params, &error);
    handles[0] = (unsigned int)library;
    handles[1] = error;
    error = 0xFFFFFFFF;
    const int font = sceFontOpen(library, 0, 0, &error);
    handles[2] = (unsigned int)font;
    handles[3] = error;

    results[0] = (unsigned int)sceFontGetFontInfo(font, font_info);
    results[1] = (unsigned int)sceFontGetCharInfo(font, 'A', char_info);

    // Two pixels right and one down, then the same twice more: combining by
    // maximum leaves the picture as it was.
    GlyphRequest r;
    request(&r, 2, 2 * 64, 1 * 64, 32, gray8);
    results[2] = (unsigned int)sceFontGetCharGlyphImage(font, 'A', &r);
    sceFontGetCharGlyphImage(font, 'A', &r);

    // An odd column: format 0 keeps even columns in the low nibble, format 1
    // in the high nibble.
    request(&r, 0, 3 * 64, 1 * 64, 16, nibbles_low);
    sceFontGetCharGlyphImage(font, 'A', &r);
    request(&r, 1, 3 * 64, 1 * 64, 16, nibbles_high);
    sceFontGetCharGlyphImage(font, 'A', &r);

    request(&r, 3, 2 * 64, 1 * 64, 32 * 3, rgb);
    sceFontGetCharGlyphImage(font, 'A', &r);

    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 32; ++x) {
            rgba[y][x] = 0x12345678;
        }
    }
    request(&r, 4, 2 * 64, 1 * 64, 32 * 4, rgba);
    sceFontGetCharGlyphImage(font, 'A', &r);

    // One pixel left of the buffer: that column is dropped.
    request(&r, 2, -64, 1 * 64, 32, left_edge);
    sceFontGetCharGlyphImage(font, 'A', &r);

    // Only the columns from 6 on and the rows from 5 on, then a clip of no
    // width.
    request(&r, 2, 2 * 64, 1 * 64, 32, clipped);
    results[3] = (unsigned int)sceFontGetCharGlyphImage_Clip(font, 'A', &r, 6, 5, 100, 100);
    request(&r, 2, 2 * 64, 1 * 64, 32, clipped_empty);
    sceFontGetCharGlyphImage_Clip(font, 'A', &r, 0, 0, 0, 100);

    results[4] = (unsigned int)sceFontClose(font);
    results[5] = (unsigned int)sceFontDoneLib(library);
    sceKernelExitGame();
    return 0;
}
