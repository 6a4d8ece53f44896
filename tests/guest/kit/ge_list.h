/* GE display lists for kit guest programs: the command words and a writer
 * that appends them to a list in memory, with helpers for the frame buffer,
 * vertices, textures, draws, block transfers, signals and the list's end.
 * Programs include it as "../kit/ge_list.h". */
#ifndef VESK_GUEST_GE_LIST_H
#define VESK_GUEST_GE_LIST_H

#define GE_NOP 0x00
#define GE_VERTEX_ADDRESS 0x01
#define GE_INDEX_ADDRESS 0x02
#define GE_PRIMITIVE 0x04
#define GE_JUMP 0x08
#define GE_CALL 0x0A
#define GE_RETURN 0x0B
#define GE_END 0x0C
#define GE_SIGNAL 0x0E
#define GE_FINISH 0x0F
#define GE_BASE 0x10
#define GE_VERTEX_TYPE 0x12
#define GE_TEXTURE_ENABLE 0x1E
#define GE_BLEND_ENABLE 0x21
#define GE_FRAMEBUFFER_ADDRESS 0x9C
#define GE_FRAMEBUFFER_WIDTH 0x9D
#define GE_TEXTURE_ADDRESS0 0xA0
#define GE_TEXTURE_WIDTH0 0xA8
#define GE_TRANSFER_SOURCE 0xB2
#define GE_TRANSFER_SOURCE_WIDTH 0xB3
#define GE_TRANSFER_DESTINATION 0xB4
#define GE_TRANSFER_DESTINATION_WIDTH 0xB5
#define GE_TEXTURE_SIZE0 0xB8
#define GE_TEXTURE_MODE 0xC2
#define GE_TEXTURE_FORMAT 0xC3
#define GE_TEXTURE_FLUSH 0xCB
#define GE_FRAMEBUFFER_FORMAT 0xD2
#define GE_CLEAR 0xD3
#define GE_TRANSFER_START 0xEA
#define GE_TRANSFER_SOURCE_POSITION 0xEB
#define GE_TRANSFER_DESTINATION_POSITION 0xEC
#define GE_TRANSFER_SIZE 0xEE

/* Primitive types of GE_PRIMITIVE. */
#define GE_POINTS 0
#define GE_LINES 1
#define GE_LINE_STRIP 2
#define GE_TRIANGLES 3
#define GE_TRIANGLE_STRIP 4
#define GE_TRIANGLE_FAN 5
#define GE_SPRITES 6

/* Vertex-type bits of GE_VERTEX_TYPE. */
#define GE_VT_TEXTURE_16BIT (2u << 0)
#define GE_VT_TEXTURE_FLOAT (3u << 0)
#define GE_VT_COLOR_8888 (7u << 2)
#define GE_VT_POSITION_16BIT (2u << 7)
#define GE_VT_POSITION_FLOAT (3u << 7)
#define GE_VT_INDEX_16BIT (2u << 11)
#define GE_VT_THROUGH (1u << 23)

/* Texture formats of GE_TEXTURE_FORMAT. */
#define GE_TEXTURE_8888 3

/* A list being written: `next` is where the next word goes. */
typedef struct {
    volatile unsigned int* start;
    volatile unsigned int* next;
} GeList;

static inline void ge_begin(GeList* list, volatile unsigned int* words) {
    list->start = words;
    list->next = words;
}

static inline unsigned int ge_word(unsigned int command, unsigned int argument) {
    return (command << 24) | (argument & 0x00FFFFFFu);
}

/* Appends one command; returns its address. */
static inline volatile unsigned int* ge_emit(GeList* list, unsigned int command, unsigned int argument) {
    volatile unsigned int* at = list->next;
    *at = ge_word(command, argument);
    list->next = at + 1;
    return at;
}

static inline unsigned int ge_address_of(const volatile void* pointer) {
    return (unsigned int)pointer;
}

/* The list's address as the GE list calls take it, and the address after
 * the last word written, for a stall address. */
static inline unsigned int ge_list_start(const GeList* list) { return ge_address_of(list->start); }
static inline unsigned int ge_list_end(const GeList* list) { return ge_address_of(list->next); }

/* The frame buffer to draw into: an address in VRAM, its width in pixels
 * and its pixel format (3: 32-bit 8888). */
static inline void ge_framebuffer(GeList* list, unsigned int address, unsigned int width, unsigned int format) {
    ge_emit(list, GE_FRAMEBUFFER_ADDRESS, address & 0x00FFFFFFu);
    ge_emit(list, GE_FRAMEBUFFER_WIDTH, ((address >> 8) & 0x00FF0000u) | (width & 0xFFFFu));
    ge_emit(list, GE_FRAMEBUFFER_FORMAT, format);
}

/* The base register gives the high address bits of the vertex and index
 * addresses that follow. */
static inline void ge_vertices(GeList* list, unsigned int vertex_type, const volatile void* vertices) {
    const unsigned int address = ge_address_of(vertices);
    ge_emit(list, GE_VERTEX_TYPE, vertex_type);
    ge_emit(list, GE_BASE, (address >> 8) & 0x000F0000u);
    ge_emit(list, GE_VERTEX_ADDRESS, address & 0x00FFFFFFu);
}

static inline void ge_indices(GeList* list, const volatile void* indices) {
    const unsigned int address = ge_address_of(indices);
    ge_emit(list, GE_BASE, (address >> 8) & 0x000F0000u);
    ge_emit(list, GE_INDEX_ADDRESS, address & 0x00FFFFFFu);
}

/* Texture level 0: address, buffer width in texels, and size as powers of
 * two; the format is one of the GE_TEXTURE_ formats. */
static inline void ge_texture(GeList* list, const volatile void* texels, unsigned int buffer_width,
                              unsigned int width_log2, unsigned int height_log2, unsigned int format) {
    const unsigned int address = ge_address_of(texels);
    ge_emit(list, GE_TEXTURE_ENABLE, 1);
    ge_emit(list, GE_TEXTURE_MODE, 0);
    ge_emit(list, GE_TEXTURE_FORMAT, format);
    ge_emit(list, GE_TEXTURE_ADDRESS0, address & 0x00FFFFFFu);
    ge_emit(list, GE_TEXTURE_WIDTH0, ((address >> 8) & 0x00FF0000u) | (buffer_width & 0xFFFFu));
    ge_emit(list, GE_TEXTURE_SIZE0, (height_log2 << 8) | width_log2);
    ge_emit(list, GE_TEXTURE_FLUSH, 0);
}

static inline void ge_draw(GeList* list, unsigned int primitive, unsigned int count) {
    ge_emit(list, GE_PRIMITIVE, (primitive << 16) | (count & 0xFFFFu));
}

/* A block transfer of width x height pixels of 4 bytes between two buffers
 * with their strides in pixels. */
static inline void ge_transfer32(GeList* list, unsigned int source, unsigned int source_stride,
                                 unsigned int destination, unsigned int destination_stride, unsigned int width,
                                 unsigned int height) {
    ge_emit(list, GE_TRANSFER_SOURCE, source & 0x00FFFFFFu);
    ge_emit(list, GE_TRANSFER_SOURCE_WIDTH, ((source >> 8) & 0x00FF0000u) | source_stride);
    ge_emit(list, GE_TRANSFER_DESTINATION, destination & 0x00FFFFFFu);
    ge_emit(list, GE_TRANSFER_DESTINATION_WIDTH, ((destination >> 8) & 0x00FF0000u) | destination_stride);
    ge_emit(list, GE_TRANSFER_SOURCE_POSITION, 0);
    ge_emit(list, GE_TRANSFER_DESTINATION_POSITION, 0);
    ge_emit(list, GE_TRANSFER_SIZE, ((height - 1) << 10) | (width - 1));
    ge_emit(list, GE_TRANSFER_START, 1);
}

/* A signal that calls the signal handler with the 16-bit code. */
static inline void ge_signal(GeList* list, unsigned int code) { ge_emit(list, GE_SIGNAL, code & 0xFFFFu); }

/* The finish command, which calls the finish handler with the 16-bit
 * argument, and the end command after it. */
static inline void ge_finish(GeList* list, unsigned int argument) {
    ge_emit(list, GE_FINISH, argument & 0xFFFFu);
    ge_emit(list, GE_END, 0);
}

/* The GE callback record of sceGeSetCallback. */
typedef struct {
    void (*signal_func)(int code, void* argument, unsigned int pc);
    void* signal_arg;
    void (*finish_func)(int code, void* argument, unsigned int pc);
    void* finish_arg;
} GeCallbackData;

/* The sceGe_user, sceDisplay and sceCtrl functions a kit program imports. */
int sceGeListEnQueue(unsigned int list, unsigned int stall, int callback_id, void* arguments);
int sceGeListEnQueueHead(unsigned int list, unsigned int stall, int callback_id, void* arguments);
int sceGeListUpdateStallAddr(int list_id, unsigned int stall);
int sceGeListSync(int list_id, int mode);
int sceGeDrawSync(int mode);
int sceGeSetCallback(GeCallbackData* callback);
int sceGeUnsetCallback(int callback_id);
unsigned int sceGeEdramGetAddr(void);
unsigned int sceGeEdramGetSize(void);
int sceDisplaySetMode(int mode, int width, int height);
int sceDisplaySetFrameBuf(unsigned int address, int buffer_width, int pixel_format, int sync);
int sceDisplayGetFrameBuf(unsigned int* address, int* buffer_width, int* pixel_format, int mode);
int sceDisplayWaitVblankStart(void);
int sceDisplayWaitVblankStartCB(void);
int sceDisplayWaitVblankStartMultiCB(int count);
int sceDisplayWaitVblank(void);
unsigned int sceDisplayGetVcount(void);
int sceDisplayGetCurrentHcount(void);
int sceDisplayIsVblank(void);
float sceDisplayGetFramePerSec(void);

#endif
