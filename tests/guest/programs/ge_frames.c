// A game's frame loop on the GE: each frame it enqueues a list that draws,
// signals, copies a block and finishes, enqueues a second list at the head
// stalled at its start and extends it through two stall updates, syncs with
// both, flips and waits for the vblank. It runs until the run is stopped.
// The first frame's results and every callback call are kept for the tests.
// From its fourth frame on it marks itself in a race the way the supported
// game does, at the two words the game layer reads, so that the game options
// which act in races have a race to act on.
#include "../kit/ge_list.h"

#define LIST_WORDS 256
#define RACE_FROM_FRAME 3

// The game's race words: both point into user RAM during a race; the second
// is the race record, whose frame-rate byte the sixty-fps option sets.
#define RACE_WORD ((volatile unsigned int*)0x08A8C5F4)
#define RACE_RECORD_WORD ((volatile unsigned int*)0x08A8E960)
#define RACE_RECORD 0x08A00000u
#define RECORDS 8

// Through-mode vertices: a colour, then x, y, z as 16-bit values.
typedef struct {
    unsigned int color;
    short x, y, z, pad;
} Vertex;

static const Vertex triangle[3] = {
    {0xFF0000FFu, 10, 10, 0, 0}, {0xFF00FF00u, 100, 10, 0, 0}, {0xFFFF0000u, 10, 100, 0, 0}};
static const Vertex sprite[2] = {{0xFFFFFFFFu, 200, 50, 0, 0}, {0xFFFFFFFFu, 260, 120, 0, 0}};

volatile unsigned int list_a[LIST_WORDS];
volatile unsigned int list_b[LIST_WORDS];
volatile unsigned int copy_source[16 * 4];
volatile unsigned int copy_target[32 * 4];

// Results of the first frame, in the order the calls are made.
volatile unsigned int results[24];
volatile unsigned int frames;

// Each callback call: code, argument, pc.
volatile unsigned int signal_calls;
volatile unsigned int signal_records[RECORDS][3];
volatile unsigned int finish_calls;
volatile unsigned int finish_records[RECORDS][3];
// Addresses after the signal and finish commands of list A.
volatile unsigned int signal_return;
volatile unsigned int finish_return;

static void record(volatile unsigned int* count, volatile unsigned int (*records)[3], int code, void* argument,
                   unsigned int pc) {
    const unsigned int slot = *count < RECORDS ? *count : RECORDS - 1;
    records[slot][0] = (unsigned int)code;
    records[slot][1] = (unsigned int)argument;
    records[slot][2] = pc;
    *count = *count + 1;
}

static void on_signal(int code, void* argument, unsigned int pc) {
    record(&signal_calls, signal_records, code, argument, pc);
}

static void on_finish(int code, void* argument, unsigned int pc) {
    record(&finish_calls, finish_records, code, argument, pc);
}

static void write_list_a(GeList* list, unsigned int frame_buffer) {
    ge_begin(list, list_a);
    ge_framebuffer(list, frame_buffer, 512, 3);
    ge_vertices(list, GE_VT_COLOR_8888 | GE_VT_POSITION_16BIT | GE_VT_THROUGH, triangle);
    ge_draw(list, GE_TRIANGLES, 3);
    ge_signal(list, 7);
    signal_return = ge_list_end(list);
    ge_vertices(list, GE_VT_COLOR_8888 | GE_VT_POSITION_16BIT | GE_VT_THROUGH, sprite);
    ge_draw(list, GE_SPRITES, 2);
    ge_transfer32(list, ge_address_of(copy_source), 16, ge_address_of(copy_target), 32, 16, 4);
    ge_emit(list, GE_FINISH, 0x1234);
    finish_return = ge_list_end(list);
    ge_emit(list, GE_END, 0);
}

// Two draws, with the address between them kept as the first stall.
static unsigned int write_list_b(GeList* list) {
    ge_begin(list, list_b);
    ge_vertices(list, GE_VT_COLOR_8888 | GE_VT_POSITION_16BIT | GE_VT_THROUGH, triangle);
    ge_draw(list, GE_TRIANGLES, 3);
    const unsigned int middle = ge_list_end(list);
    ge_draw(list, GE_TRIANGLE_STRIP, 3);
    ge_finish(list, 0x55);
    return middle;
}

int main(void) {
    for (unsigned int i = 0; i < 16 * 4; ++i) {
        copy_source[i] = 0xC0DE0000u + i;
    }
    const unsigned int vram = sceGeEdramGetAddr();
    results[0] = vram;
    results[1] = sceGeEdramGetSize();
    // Any size is taken, even one the PSP's display cannot show.
    results[2] = (unsigned int)sceDisplaySetMode(0, 720, 480);
    results[3] = (unsigned int)sceDisplaySetMode(0, 480, 272);
    GeCallbackData callback = {on_signal, (void*)0x1111, on_finish, (void*)0x2222};
    const int callback_id = sceGeSetCallback(&callback);
    results[4] = (unsigned int)callback_id;

    for (;;) {
        if (frames == RACE_FROM_FRAME) {
            *RACE_WORD = RACE_RECORD;
            *RACE_RECORD_WORD = RACE_RECORD;
        }
        GeList a;
        GeList b;
        const unsigned int frame_buffer = vram + (frames & 1) * 0x88000;
        write_list_a(&a, frame_buffer);
        const unsigned int middle = write_list_b(&b);

        const int id_a = sceGeListEnQueue(ge_list_start(&a), 0, callback_id, 0);
        const int id_b = sceGeListEnQueueHead(ge_list_start(&b), ge_list_start(&b), callback_id, 0);
        const int stalled = sceGeListSync(id_b, 0);
        const int first_update = sceGeListUpdateStallAddr(id_b, middle);
        const int still_stalled = sceGeListSync(id_b, 0);
        sceGeListUpdateStallAddr(id_b, ge_list_end(&b));
        const int done = sceGeListSync(id_b, 0);
        // A finished list stays finished, however its stall moves.
        const int finished_update = sceGeListUpdateStallAddr(id_a, ge_list_end(&a) + 64);
        const int draw_sync = sceGeDrawSync(0);
        const int forgotten_sync = sceGeListSync(id_a, 0);
        const int forgotten_update = sceGeListUpdateStallAddr(id_a, 0);

        sceDisplaySetFrameBuf(frame_buffer, 512, 3, 1);
        unsigned int shown = 0;
        int width = 0;
        int format = 0;
        sceDisplayGetFrameBuf(&shown, &width, &format, 0);
        sceDisplayWaitVblankStart();

        if (frames == 0) {
            results[5] = (unsigned int)id_a;
            results[6] = (unsigned int)id_b;
            results[7] = (unsigned int)stalled;
            results[8] = (unsigned int)first_update;
            results[9] = (unsigned int)still_stalled;
            results[10] = (unsigned int)done;
            results[11] = (unsigned int)finished_update;
            results[12] = (unsigned int)draw_sync;
            results[13] = (unsigned int)forgotten_sync;
            results[14] = (unsigned int)forgotten_update;
            results[15] = shown;
            results[16] = (unsigned int)width;
            results[17] = (unsigned int)format;
        }
        frames = frames + 1;
    }
    return 0;
}
