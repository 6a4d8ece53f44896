/* A small 3D scene drawn with the GE, shared by the scene test program and
 * the demo game. First a render-to-texture pass: a 16-bit (565) frame
 * buffer off screen in VRAM, after the depth buffer, cleared to yellow with
 * a magenta square and a cyan bar drawn into its top left 64 x 32 pixels.
 * Then the displayed frame: a clear of colour and depth; a lit, untextured
 * quad in front (GE depth 40000) drawn first, then a lit quad behind it
 * (20000) textured with a 16 x 16 CLUT4 texture, both through the world,
 * view and projection matrices and the viewport, under a depth test
 * "greater", so the nearer quad hides the textured one where they overlap
 * whatever the order; then a through-mode sprite with the same CLUT
 * texture, texel for pixel, at the top right; last a through-mode sprite
 * textured with the off-screen buffer (format 5650 as the buffer's pixels,
 * the buffer's width), texel for pixel, alpha-blended: a 565 buffer has no
 * alpha, so its texels are opaque and the sprite shows them as drawn.
 *
 * Every colour is chosen so that the pixels the GE stores can be worked out
 * by hand (the scene test does): one directional light straight along the
 * normal (diffuse factor 1) of diffuse colour SCENE_LIGHT_DIFFUSE, the
 * ambient light SCENE_AMBIENT on a white material ambient, no specular. A
 * lit channel is (SCENE_AMBIENT + SCENE_LIGHT_DIFFUSE x material diffuse /
 * 255) / 255, and the textured quad's pixel is that times the texel. The
 * off-screen colours have channels of 0 and 255 alone, which a 565 buffer
 * stores exactly, and alpha 0, which it does not store.
 *
 * The viewport maps a 16-bit model coordinate v to guest pixel
 * 240 + v / 128 across and 136 - v / 128 down, so the corners below are
 * pixels times 128. */
#ifndef VESK_GUEST_GE_SCENE_H
#define VESK_GUEST_GE_SCENE_H

#include "../kit/ge_list.h"

#define SCENE_CLEAR_COLOR 0xFF302010u
#define SCENE_AMBIENT 0x20u
#define SCENE_LIGHT_DIFFUSE 0xC0u
#define SCENE_FRONT_DIFFUSE 0xE06020u
/* The textured quad over pixels [40, 280) x [40, 232), the front quad over
 * [200 + shift, 440 + shift) x [100, 250), the sprite over [448, 464) x
 * [8, 24). */
#define SCENE_BACK_X0 40
#define SCENE_BACK_Y0 40
#define SCENE_BACK_X1 280
#define SCENE_BACK_Y1 232
#define SCENE_FRONT_X0 200
#define SCENE_FRONT_Y0 100
#define SCENE_FRONT_X1 440
#define SCENE_FRONT_Y1 250
#define SCENE_SPRITE_X 448
#define SCENE_SPRITE_Y 8

/* The off-screen buffer: 512 pixels a row of 565 after the depth buffer
 * (VRAM offset 0x110000, 512 x 272 x 2 bytes). Its top left 64 x 32 pixels
 * are yellow with a magenta square over [8, 24) x [8, 24) and a cyan bar over
 * [32, 56) x [16, 24); the sprite showing them lies over [320, 384) x
 * [4, 36) of the displayed frame. */
#define SCENE_RTT_OFFSET 0x154000u
#define SCENE_RTT_WIDTH 64
#define SCENE_RTT_HEIGHT 32
#define SCENE_RTT_BACK 0x0000FFFFu
#define SCENE_RTT_SQUARE 0x00FF00FFu
#define SCENE_RTT_BAR 0x00FFFF00u
#define SCENE_RTT_SPRITE_X 320
#define SCENE_RTT_SPRITE_Y 4

/* Palette entry of texel (x, y): 4 x 4 cells of the four colours. */
#define SCENE_TEXEL_INDEX(x, y) ((((x) >> 2) + ((y) >> 2)) & 3)

/* Textured, lit vertices: 16-bit texture coordinates, normal and position. */
typedef struct {
    unsigned short u, v;
    short nx, ny, nz;
    short x, y, z;
} SceneTexturedVertex;

/* Lit vertices without texture. */
typedef struct {
    short nx, ny, nz;
    short x, y, z;
} SceneLitVertex;

/* Through-mode vertices: texture coordinates in texels, colour, position. */
typedef struct {
    unsigned short u, v;
    unsigned int color;
    short x, y, z, pad;
} SceneSpriteVertex;

/* Clear-mode vertices: colour and position. */
typedef struct {
    unsigned int color;
    short x, y, z, pad;
} SceneClearVertex;

typedef struct {
    unsigned int clut[16] __attribute__((aligned(64)));
    unsigned char texels[16 * 16 / 2] __attribute__((aligned(16)));
    SceneClearVertex clear[2];
    SceneLitVertex front[4];
    SceneTexturedVertex back[4];
    SceneSpriteVertex sprite[2];
    SceneClearVertex rtt_clear[2];
    SceneClearVertex rtt_shapes[4];
    SceneSpriteVertex rtt_sprite[2];
} SceneData;

static const unsigned int scene_palette[4] = {0xFFF0F0F0u, 0xFF2080F0u, 0xFF40C040u, 0xFFE04020u};

#define SCENE_GE_VT_TEXTURE_16BIT (2u << 0)
#define SCENE_GE_VT_NORMAL_16BIT (2u << 5)

/* GE float registers take the top 24 bits of an IEEE single. */
#define SCENE_FLOAT_ONE 0x3F8000u

static inline short scene_model_x(int pixel) { return (short)((pixel - 240) * 128); }
static inline short scene_model_y(int pixel) { return (short)((136 - pixel) * 128); }

/* Fills the texture, the CLUT and the vertices; the front quad moves
 * `shift` pixels to the right. */
static inline void scene_prepare(SceneData* d, int shift) {
    for (int i = 0; i < 16; ++i) {
        d->clut[i] = scene_palette[i & 3];
    }
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; x += 2) {
            d->texels[(y * 16 + x) / 2] =
                (unsigned char)(SCENE_TEXEL_INDEX(x, y) | (SCENE_TEXEL_INDEX(x + 1, y) << 4));
        }
    }
    d->clear[0] = (SceneClearVertex){SCENE_CLEAR_COLOR, 0, 0, 0, 0};
    d->clear[1] = (SceneClearVertex){SCENE_CLEAR_COLOR, 480, 272, 0, 0};
    /* Model z 16384 (0.5) is GE depth 40000, -16384 is 20000. */
    const int fx0 = SCENE_FRONT_X0 + shift, fx1 = SCENE_FRONT_X1 + shift;
    d->front[0] = (SceneLitVertex){0, 0, 32767, scene_model_x(fx0), scene_model_y(SCENE_FRONT_Y0), 16384};
    d->front[1] = (SceneLitVertex){0, 0, 32767, scene_model_x(fx1), scene_model_y(SCENE_FRONT_Y0), 16384};
    d->front[2] = (SceneLitVertex){0, 0, 32767, scene_model_x(fx0), scene_model_y(SCENE_FRONT_Y1), 16384};
    d->front[3] = (SceneLitVertex){0, 0, 32767, scene_model_x(fx1), scene_model_y(SCENE_FRONT_Y1), 16384};
    /* Texture coordinate 32768 is 1.0: the whole texture over the quad. */
    d->back[0] = (SceneTexturedVertex){0, 0, 0, 0, 32767,
                                       scene_model_x(SCENE_BACK_X0), scene_model_y(SCENE_BACK_Y0), -16384};
    d->back[1] = (SceneTexturedVertex){32768, 0, 0, 0, 32767,
                                       scene_model_x(SCENE_BACK_X1), scene_model_y(SCENE_BACK_Y0), -16384};
    d->back[2] = (SceneTexturedVertex){0, 32768, 0, 0, 32767,
                                       scene_model_x(SCENE_BACK_X0), scene_model_y(SCENE_BACK_Y1), -16384};
    d->back[3] = (SceneTexturedVertex){32768, 32768, 0, 0, 32767,
                                       scene_model_x(SCENE_BACK_X1), scene_model_y(SCENE_BACK_Y1), -16384};
    d->sprite[0] = (SceneSpriteVertex){0, 0, 0xFFFFFFFFu, SCENE_SPRITE_X, SCENE_SPRITE_Y, 0, 0};
    d->sprite[1] = (SceneSpriteVertex){16, 16, 0xFFFFFFFFu, SCENE_SPRITE_X + 16, SCENE_SPRITE_Y + 16, 0, 0};
    d->rtt_clear[0] = (SceneClearVertex){SCENE_RTT_BACK, 0, 0, 0, 0};
    d->rtt_clear[1] = (SceneClearVertex){SCENE_RTT_BACK, 480, 272, 0, 0};
    d->rtt_shapes[0] = (SceneClearVertex){SCENE_RTT_SQUARE, 8, 8, 0, 0};
    d->rtt_shapes[1] = (SceneClearVertex){SCENE_RTT_SQUARE, 24, 24, 0, 0};
    d->rtt_shapes[2] = (SceneClearVertex){SCENE_RTT_BAR, 32, 16, 0, 0};
    d->rtt_shapes[3] = (SceneClearVertex){SCENE_RTT_BAR, 56, 24, 0, 0};
    d->rtt_sprite[0] = (SceneSpriteVertex){0, 0, 0xFFFFFFFFu, SCENE_RTT_SPRITE_X, SCENE_RTT_SPRITE_Y, 0, 0};
    d->rtt_sprite[1] = (SceneSpriteVertex){SCENE_RTT_WIDTH, SCENE_RTT_HEIGHT, 0xFFFFFFFFu,
                                           SCENE_RTT_SPRITE_X + SCENE_RTT_WIDTH,
                                           SCENE_RTT_SPRITE_Y + SCENE_RTT_HEIGHT, 0, 0};
}

/* One matrix register set: select, then the elements. */
static inline void scene_matrix(GeList* ge, unsigned int select, unsigned int rows, unsigned int columns) {
    ge_emit(ge, select, 0);
    for (unsigned int r = 0; r < rows; ++r) {
        for (unsigned int c = 0; c < columns; ++c) {
            ge_emit(ge, select + 1, r == c ? SCENE_FLOAT_ONE : 0);
        }
    }
}

/* The CLUT texture: 16 x 16 CLUT4 texels, 16 entries of 8888, nearest
 * filtering, clamped, modulated with the colour, its alpha used. */
static inline void scene_texture(GeList* ge, const SceneData* d) {
    const unsigned int clut = ge_address_of(d->clut);
    ge_emit(ge, 0xB0, clut & 0x00FFFFFFu);
    ge_emit(ge, 0xB1, (clut >> 8) & 0x00FF0000u);
    ge_emit(ge, 0xC5, 3u | (0xFFu << 8));
    ge_emit(ge, 0xC4, 2);
    ge_texture(ge, d->texels, 16, 4, 4, 4);
    ge_emit(ge, 0xC6, 0);
    ge_emit(ge, 0xC7, 0x101);
    ge_emit(ge, 0xC9, 1u << 8);
}

/* The render-to-texture pass into the 565 buffer at `rtt`, width 512:
 * untextured, unlit, untested and unblended, its colour alone cleared. */
static inline void scene_draw_offscreen(GeList* ge, const SceneData* d, unsigned int rtt) {
    ge_framebuffer(ge, rtt, 512, 0);
    ge_emit(ge, 0xD4, 0);
    ge_emit(ge, 0xD5, 479u | (271u << 10));
    ge_emit(ge, GE_TEXTURE_ENABLE, 0);
    ge_emit(ge, 0x17, 0);
    ge_emit(ge, 0x23, 0);
    ge_emit(ge, GE_BLEND_ENABLE, 0);
    ge_emit(ge, 0xD3, 1u | (1u << 8));
    ge_vertices(ge, GE_VT_COLOR_8888 | GE_VT_POSITION_16BIT | GE_VT_THROUGH, d->rtt_clear);
    ge_draw(ge, GE_SPRITES, 2);
    ge_emit(ge, 0xD3, 0);
    ge_vertices(ge, GE_VT_COLOR_8888 | GE_VT_POSITION_16BIT | GE_VT_THROUGH, d->rtt_shapes);
    ge_draw(ge, GE_SPRITES, 4);
}

/* Appends the scene's commands for a frame buffer of width 512; `rtt` is
 * the off-screen buffer's address. */
static inline void scene_draw(GeList* ge, const SceneData* d, unsigned int frame_buffer, unsigned int depth_buffer,
                              unsigned int rtt) {
    scene_draw_offscreen(ge, d, rtt);

    ge_framebuffer(ge, frame_buffer, 512, 3);
    ge_emit(ge, 0x9E, depth_buffer & 0x00FFFFFFu);
    ge_emit(ge, 0x9F, ((depth_buffer >> 8) & 0x00FF0000u) | 512);
    ge_emit(ge, 0xD4, 0);
    ge_emit(ge, 0xD5, 479u | (271u << 10));
    ge_emit(ge, 0xD6, 0);
    ge_emit(ge, 0xD7, 0xFFFF);

    /* Clear colour, stencil and depth (to 0). */
    ge_emit(ge, 0xD3, 1u | (7u << 8));
    ge_vertices(ge, GE_VT_COLOR_8888 | GE_VT_POSITION_16BIT | GE_VT_THROUGH, d->clear);
    ge_draw(ge, GE_SPRITES, 2);
    ge_emit(ge, 0xD3, 0);

    /* Transform: identity world, view and projection; viewport 256 pixels a
     * unit, centred; GE depth = 30000 + 20000 z. */
    scene_matrix(ge, 0x3A, 4, 3);
    scene_matrix(ge, 0x3C, 4, 3);
    scene_matrix(ge, 0x3E, 4, 4);
    ge_emit(ge, 0x42, 0x438000);  /* 256 */
    ge_emit(ge, 0x43, 0xC38000);  /* -256 */
    ge_emit(ge, 0x44, 0x469C40);  /* 20000 */
    ge_emit(ge, 0x45, 0x450000);  /* 2048 */
    ge_emit(ge, 0x46, 0x450000);  /* 2048 */
    ge_emit(ge, 0x47, 0x46EA60);  /* 30000 */
    ge_emit(ge, 0x4C, (2048 - 240) << 4);
    ge_emit(ge, 0x4D, (2048 - 136) << 4);
    ge_emit(ge, 0x48, SCENE_FLOAT_ONE);
    ge_emit(ge, 0x49, SCENE_FLOAT_ONE);
    ge_emit(ge, 0x4A, 0);
    ge_emit(ge, 0x4B, 0);
    ge_emit(ge, 0x1C, 1);  /* depth clamp and clipping */

    /* Lighting: light 0 directional along +z, diffuse only. */
    ge_emit(ge, 0x17, 1);
    ge_emit(ge, 0x18, 1);
    ge_emit(ge, 0x5F, 0);
    ge_emit(ge, 0x63, 0);
    ge_emit(ge, 0x64, 0);
    ge_emit(ge, 0x65, SCENE_FLOAT_ONE);
    ge_emit(ge, 0x8F, 0);
    ge_emit(ge, 0x90, SCENE_LIGHT_DIFFUSE * 0x010101u);
    ge_emit(ge, 0x91, 0);
    ge_emit(ge, 0x5C, SCENE_AMBIENT * 0x010101u);
    ge_emit(ge, 0x5D, 0xFF);
    ge_emit(ge, 0x53, 0);
    ge_emit(ge, 0x54, 0);
    ge_emit(ge, 0x55, 0xFFFFFF);
    ge_emit(ge, 0x58, 0xFF);
    ge_emit(ge, 0x57, 0);

    /* Depth test "greater", written. */
    ge_emit(ge, 0x23, 1);
    ge_emit(ge, 0xDE, 6);
    ge_emit(ge, 0xE7, 0);

    /* The near quad first. */
    ge_emit(ge, GE_TEXTURE_ENABLE, 0);
    ge_emit(ge, 0x56, SCENE_FRONT_DIFFUSE);
    ge_vertices(ge, SCENE_GE_VT_NORMAL_16BIT | GE_VT_POSITION_16BIT, d->front);
    ge_draw(ge, GE_TRIANGLE_STRIP, 4);

    /* The textured quad behind it. */
    scene_texture(ge, d);
    ge_emit(ge, 0x56, 0xFFFFFF);
    ge_vertices(ge, SCENE_GE_VT_TEXTURE_16BIT | SCENE_GE_VT_NORMAL_16BIT | GE_VT_POSITION_16BIT, d->back);
    ge_draw(ge, GE_TRIANGLE_STRIP, 4);

    /* The sprite, texel for pixel, unlit and untested. */
    ge_emit(ge, 0x17, 0);
    ge_emit(ge, 0x23, 0);
    ge_vertices(ge, SCENE_GE_VT_TEXTURE_16BIT | GE_VT_COLOR_8888 | GE_VT_POSITION_16BIT | GE_VT_THROUGH, d->sprite);
    ge_draw(ge, GE_SPRITES, 2);

    /* The off-screen buffer as a 64 x 32 texture of its own pixel format and
     * width, blended by its alpha (source alpha, one minus it). */
    ge_texture(ge, (const volatile void*)rtt, 512, 6, 5, 0);
    ge_emit(ge, GE_BLEND_ENABLE, 1);
    ge_emit(ge, 0xDF, 2u | (3u << 4));
    ge_vertices(ge, SCENE_GE_VT_TEXTURE_16BIT | GE_VT_COLOR_8888 | GE_VT_POSITION_16BIT | GE_VT_THROUGH,
                d->rtt_sprite);
    ge_draw(ge, GE_SPRITES, 2);
    ge_emit(ge, GE_BLEND_ENABLE, 0);
}

/* One frame of the scene: the list written into `list` (512 words are
 * enough), run and synced, the frame buffer of this frame's parity shown
 * after the vblank wait; the depth buffer follows the two frame buffers,
 * the off-screen buffer the depth buffer. */
static inline void scene_show_frame(volatile unsigned int* list, const SceneData* d, unsigned int vram, int frame) {
    const unsigned int frame_buffer = vram + (unsigned int)(frame & 1) * 0x88000;
    GeList ge;
    ge_begin(&ge, list);
    scene_draw(&ge, d, frame_buffer, vram + 0x110000, vram + SCENE_RTT_OFFSET);
    ge_finish(&ge, 0);
    sceGeListEnQueue(ge_list_start(&ge), 0, -1, 0);
    sceGeDrawSync(0);
    sceDisplaySetFrameBuf(frame_buffer, 512, 3, 1);
    sceDisplayWaitVblankStart();
}

#endif
