// Whole GE scenes handed to submit as the interpreter records them, drawn on
// the software driver and read back, against the pixels the GE would store,
// worked out here from the GE's own rules: CLUT and DXT1 texels, vertex
// lighting and fog, clears into the stencil, the alpha, stencil and depth
// tests, and every blend equation and factor on 32- and 16-bit targets.
//
// Tolerances: the GE computes lighting, fog and blending in 8-bit fixed
// point, the shaders in floats rounded once into the 8-bit target, so those
// channels may differ by one; texels, clears and the tests are exact. On a
// 16-bit target the value is quantised after blending, so a channel passes
// when it is the quantised form of the exact value or of a value one away.
//
// Set VESK_SCENE_DUMP to a folder to have each scene's capture written there
// as "<scene>.bmp".
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/guest_memory.h"
#include "gpu/ge/bmp.h"
#include "gpu/vulkan/renderer_impl.h"
#include "tests/gpu/vulkan/scene_fixture.h"

namespace {

using namespace kelvane::gpu;
using test_support::at;
using Rgba = std::array<int, 4>;

// One pixel the scene must hold: its colour, how far each of red, green and
// blue may be off, whether alpha is checked, and on a 16-bit target the
// bits per channel it is quantised to (0: 8 bits, compared as it is).
struct Probe {
    uint32_t x = 0;
    uint32_t y = 0;
    Rgba colour{};
    int tolerance = 0;
    bool alpha = false;
    std::array<int, 3> bits{0, 0, 0};
    const char* what = "";
};

constexpr uint32_t kTexels = 0x04100000;
constexpr uint32_t kClut = 0x04108000;

Rgba rgba_of(uint32_t c) {
    return {int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF), int(c >> 24)};
}

// The GE's channel expansions.
int from5(uint32_t v) { return int(v * 255 / 31); }
int from6(uint32_t v) { return int(v * 255 / 63); }
int from4(uint32_t v) { return int(v * 17); }

// A channel of 8 bits stored into a 16-bit target of `bits` bits and read
// back as 8 bits: the top bits kept and the low bits refilled from them.
int quantised(int v, int bits) {
    v = std::clamp(v, 0, 255);
    if (bits == 4) return (v >> 4) * 17;
    const int top = v >> (8 - bits);
    return (top << (8 - bits)) | (top >> (2 * bits - 8));
}

int to8(double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

class GeScenes : public test_support::SceneTest {
protected:
    ambrel::GuestMemory memory_{0x2000000};
    std::vector<Probe> probes_;

    // A through-mode sprite over guest pixels [x0, x1) x [y0, y1), its
    // texture coordinates from (0, 0) to (u1, v1).
    static DrawCall sprite(float x0, float y0, float x1, float y1, uint32_t colour, uint32_t format = 3,
                           float u1 = 0, float v1 = 0) {
        DrawCall call = scene_call(format);
        call.through = true;
        call.prim = PrimitiveType::sprites;
        Vertex b = at(x1, y1, colour);
        b.u = u1;
        b.v = v1;
        call.vertices = {at(x0, y0, colour), b};
        return call;
    }
    // A transformed quad (a strip of two triangles) that the viewport puts
    // over guest pixels [x0, x1) x [y0, y1), at model depth z with the
    // normal (0, 0, 1). The viewport maps model z to GE depth 30000 + 10000 z.
    static DrawCall quad(float x0, float y0, float x1, float y1, uint32_t colour, float z = 0) {
        DrawCall call = scene_call();
        call.prim = PrimitiveType::tristrip;
        call.viewport.scale_x = 240.0f;
        call.viewport.scale_y = -136.0f;
        call.viewport.scale_z = 10000.0f;
        call.viewport.center_x = 240.0f;
        call.viewport.center_y = 136.0f;
        call.viewport.center_z = 30000.0f;
        auto corner = [&](float px, float py) {
            Vertex v = at((px - 240) / 240, (136 - py) / 136, colour, z);
            v.nz = 1;
            return v;
        };
        call.vertices = {corner(x0, y0), corner(x1, y0), corner(x0, y1), corner(x1, y1)};
        return call;
    }
    // A CLUT4 texture of `width` x `height` texels at `texels` (its buffer
    // as wide), the CLUT at `clut`, its alpha used.
    static void clut4_texture(DrawCall& call, uint32_t texels, uint16_t width, uint16_t height, uint32_t clut,
                              uint32_t clut_format, uint32_t shift = 0, uint32_t start = 0) {
        TextureState& t = call.texture;
        test_support::use_texture(t, texels, TextureFormat::clut4, width, height);
        t.clut_address = clut;
        t.clut_format = clut_format;
        t.clut_shift = shift;
        t.clut_mask = 0x0F;
        t.clut_start = start;
    }
    // A clear-mode sprite over the whole screen.
    static DrawCall clear(uint32_t colour, uint32_t flags, uint32_t format = 3) {
        DrawCall call = sprite(0, 0, 480, 272, colour, format);
        call.clear_mode = true;
        call.clear_flags = flags;
        return call;
    }

    void submit(const DrawCall& call) {
        impl().frame_open = true;
        renderer().submit(call, memory_);
        impl().frame_open = false;
    }
    // Textures are made ahead of the scene, so that its draws find them.
    void prepare_texture(const DrawCall& call) { impl().texture_for(memory_, call, 1); }

    void expect(uint32_t x, uint32_t y, Rgba colour, const char* what, int tolerance = 0, bool alpha = false) {
        probes_.push_back({x, y, colour, tolerance, alpha, {0, 0, 0}, what});
    }

    // Draws the calls inside one pass over a target cleared to `background`
    // (depth 0, stencil 0) and checks the probes.
    void run(const char* name, const std::vector<DrawCall>& calls, uint32_t background = 0xFF000000) {
        run_recorded(
            name,
            [&] {
                for (const DrawCall& call : calls) {
                    submit(call);
                }
            },
            background);
    }
    // The same for a scene that does more than submit between its draws.
    void run_recorded(const char* name, const std::function<void()>& record, uint32_t background) {
        scene(record, background);
        if (const char* folder = std::getenv("VESK_SCENE_DUMP")) {
            write_bmp(std::string(folder) + "/" + name + ".bmp", static_cast<const uint8_t*>(readback_.mapping), 480,
                      272, false);
        }
        for (const Probe& probe : probes_) {
            const Rgba got = pixel(probe.x, probe.y);
            for (int c = 0; c < 3; ++c) {
                bool ok = std::abs(got[c] - probe.colour[c]) <= probe.tolerance;
                if (probe.bits[c] != 0) {
                    ok = false;
                    for (int d = -probe.tolerance; d <= probe.tolerance; ++d) {
                        ok = ok || got[c] == quantised(probe.colour[c] + d, probe.bits[c]);
                    }
                }
                EXPECT_TRUE(ok) << name << ": " << probe.what << " at " << probe.x << "," << probe.y << " channel "
                                << c << " is " << got[c] << ", the GE stores " << probe.colour[c]
                                << (probe.bits[c] != 0 ? " before quantising" : "");
            }
            if (probe.alpha) {
                EXPECT_EQ(got[3], probe.colour[3])
                    << name << ": " << probe.what << " at " << probe.x << "," << probe.y << " alpha";
            }
        }
        probes_.clear();
    }
};

// CLUT4 texels with a 565 palette, a 4444 palette from entry 16 on (the CLUT
// start) and a shifted index, and DXT1 blocks in both of their modes (the
// three-colour mode's transparent entry blended away), each drawn texel for
// pixel with the vertex colour white.
TEST_F(GeScenes, TexelsOfClutAndDxt1Textures) {
    START_SCENE_OR_SKIP();
    // CLUT: 32 16-bit entries, entry i = i * 0x0841 + 0x1234 (any pattern
    // that differs in every channel).
    auto entry = [](uint32_t i) { return static_cast<uint16_t>((i * 0x0841u + 0x1234u) & 0xFFFF); };
    for (uint32_t i = 0; i < 32; ++i) {
        memory_.store16(kClut + i * 2, entry(i));
    }
    for (uint32_t i = 0; i < 16 * 8 / 2; ++i) {
        memory_.store8(kTexels + i, static_cast<uint8_t>((i * 37 + 11) & 0xFF));
    }
    // DXT1: two blocks side by side, an 8 x 4 texture. Block 0 has c0 > c1
    // (four colours), block 1 c0 <= c1 (three colours and transparent).
    constexpr uint32_t kDxt = kTexels + 0x1000;
    const uint16_t colours[2][2] = {{0xF81F, 0x07E0}, {0x001F, 0xFFE0}};
    for (uint32_t block = 0; block < 2; ++block) {
        const uint32_t at = kDxt + block * 8;
        for (uint32_t row = 0; row < 4; ++row) {
            memory_.store8(at + row, static_cast<uint8_t>(0xE4 >> (row * 2) | (0xE4 << (8 - row * 2))));
        }
        memory_.store16(at + 4, colours[block][0]);
        memory_.store16(at + 6, colours[block][1]);
    }

    auto clut_sprite = [&](float x, float y, uint32_t clut_format, uint32_t shift, uint32_t start) {
        DrawCall call = sprite(x, y, x + 16, y + 8, 0xFFFFFFFF, 3, 16, 8);
        clut4_texture(call, kTexels, 16, 8, kClut, clut_format, shift, start);
        return call;
    };
    DrawCall rgb565 = clut_sprite(20, 20, 0, 0, 0);
    DrawCall rgba4444 = clut_sprite(60, 20, 2, 1, 1);
    DrawCall dxt = sprite(100, 20, 108, 24, 0xFFFFFFFF, 3, 8, 4);
    test_support::use_texture(dxt.texture, kDxt, TextureFormat::dxt1, 8, 4);
    dxt.blend = {true, 2, 3, 0, 0, 0};
    for (const DrawCall* call : {&rgb565, &rgba4444, &dxt}) {
        prepare_texture(*call);
    }

    const uint32_t background = 0xFF204060;
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            const uint8_t byte = memory_.load8(kTexels + (y * 16 + x) / 2);
            const uint32_t index = x % 2 == 0 ? byte & 0xF : byte >> 4;
            const uint16_t a = entry(index & 0x0F);
            expect(20 + x, 20 + y, {from5(a & 0x1F), from6((a >> 5) & 0x3F), from5(a >> 11), 255}, "565 CLUT4 texel");
            const uint16_t b = entry(((index >> 1) & 0x0F) | 16);
            // 4444 alpha never lands in the target (no stencil test), so the
            // texel's colour shows unblended.
            expect(60 + x, 20 + y, {from4(b & 0xF), from4((b >> 4) & 0xF), from4((b >> 8) & 0xF), 0},
                   "4444 CLUT4 texel from the CLUT start");
        }
    }
    for (uint32_t block = 0; block < 2; ++block) {
        const uint16_t c0 = colours[block][0], c1 = colours[block][1];
        const std::array<int, 3> p0{from5(c0 >> 11), from6((c0 >> 5) & 0x3F), from5(c0 & 0x1F)};
        const std::array<int, 3> p1{from5(c1 >> 11), from6((c1 >> 5) & 0x3F), from5(c1 & 0x1F)};
        std::array<Rgba, 4> palette{};
        const Rgba bg = rgba_of(background);
        for (int c = 0; c < 3; ++c) {
            palette[0][c] = p0[c];
            palette[1][c] = p1[c];
            if (c0 > c1) {
                palette[2][c] = (2 * p0[c] + p1[c]) / 3;
                palette[3][c] = (p0[c] + 2 * p1[c]) / 3;
            } else {
                palette[2][c] = (p0[c] + p1[c]) / 2;
                palette[3][c] = bg[c];  // transparent black, blended away
            }
        }
        for (uint32_t y = 0; y < 4; ++y) {
            const uint8_t row = memory_.load8(kDxt + block * 8 + y);
            for (uint32_t x = 0; x < 4; ++x) {
                expect(100 + block * 4 + x, 20 + y, palette[(row >> (2 * x)) & 3], "DXT1 texel");
            }
        }
    }
    expect(19, 20, rgba_of(background), "left of the first sprite");
    expect(36, 28, rgba_of(background), "beyond the first sprite's corner");
    run("textures", {rgb565, rgba4444, dxt}, background);
}

// Textures that cannot be read leave the frame intact: CLUT entries outside
// guest memory are texels that cannot be read, opaque black; texels outside
// guest memory cannot be decoded at all, and the draw samples the white
// texture, showing its vertex colour. The draws around them are drawn.
TEST_F(GeScenes, TexturesOutsideGuestMemoryDrawDefinedColours) {
    START_SCENE_OR_SKIP();
    for (uint32_t i = 0; i < 8; ++i) {
        memory_.store8(kTexels + i, 0x21);
    }
    auto textured = [](float x0, uint32_t colour, uint32_t texels, uint32_t clut) {
        DrawCall call = sprite(x0, 50, x0 + 100, 150, colour, 3, 4, 4);
        clut4_texture(call, texels, 4, 4, clut, 3);
        return call;
    };
    const DrawCall before = sprite(0, 0, 480, 50, 0xFF0000FF);
    const DrawCall no_clut = textured(50, 0xFFFFFFFF, kTexels, 0x0FF00000);
    const DrawCall no_texels = textured(200, 0xFF808080, 0x0FF00000, kClut);
    const DrawCall after = sprite(0, 150, 480, 200, 0xFF00FF00);
    for (const DrawCall* call : {&no_clut, &no_texels}) {
        uint32_t levels = 1;
        impl().texture_descriptor(memory_, *call, levels, false);
    }
    const uint64_t draws = renderer().draws_submitted();
    expect(100, 25, rgba_of(0xFF0000FF), "the draw before");
    expect(100, 100, {0, 0, 0, 255}, "texels of a CLUT outside memory");
    expect(250, 100, {0x80, 0x80, 0x80, 255}, "texels outside memory: the white texture");
    expect(100, 175, rgba_of(0xFF00FF00), "the draw after");
    run("unreadable_textures", {before, no_clut, no_texels, after}, 0xFF402010);
    EXPECT_EQ(renderer().draws_submitted(), draws + 4);
}

// The game's own frames: a CLUT texture met for the first time inside a
// frame is decoded on the pool and uploaded before the frame's draws, and
// the next frames sample the cached texture; the shown frame is captured.
TEST_F(GeScenes, AClutTextureFirstMetInAFrameIsDecodedUploadedAndShown) {
    START_SCENE_OR_SKIP();
    for (uint32_t i = 0; i < 16; ++i) {
        memory_.store32(kClut + i * 4, 0xFF000000u | (i * 0x0F0D0B));
    }
    for (uint32_t i = 0; i < 8 * 8 / 2; ++i) {
        memory_.store8(kTexels + i, static_cast<uint8_t>(i * 29 + 5));
    }
    DrawCall call = sprite(200, 100, 208, 108, 0xFFFFFFFF, 3, 8, 8);
    clut4_texture(call, kTexels, 8, 8, kClut, 3);
    const test_support::TempFolder folder("vesk-scene");
    for (int frame = 0; frame < 2; ++frame) {
        renderer().submit(clear(0xFF000000, 7), memory_);
        renderer().submit(call, memory_);
        ASSERT_TRUE(renderer().present(kAddress, std::nullopt));
        const std::string path = (folder.path() / ("frame" + std::to_string(frame) + ".bmp")).string();
        ASSERT_TRUE(renderer().capture_frame(path));
        const test_support::BmpPicture picture = test_support::read_bmp(path);
        ASSERT_EQ(picture.width, 480u);
        for (uint32_t y = 0; y < 8; ++y) {
            for (uint32_t x = 0; x < 8; ++x) {
                const uint8_t byte = memory_.load8(kTexels + (y * 8 + x) / 2);
                const Rgba texel = rgba_of(memory_.load32(kClut + 4 * (x % 2 == 0 ? byte & 0xF : byte >> 4)));
                EXPECT_EQ(picture.at(200 + x, 100 + y), (std::array<int, 3>{texel[0], texel[1], texel[2]}))
                    << "frame " << frame << " texel " << x << "," << y;
            }
        }
        EXPECT_EQ(picture.at(199, 100), (std::array<int, 3>{0, 0, 0}));
    }
}

// Transformed quads lit by one directional light and by ambient and emissive
// colours, their material from the GE registers or from the vertex colour,
// and fogged quads at three fog factors (the last beyond 1: no fog).
TEST_F(GeScenes, LitAndFoggedTriangles) {
    START_SCENE_OR_SKIP();
    struct Lit {
        uint32_t emissive, ambient, material_ambient, material_diffuse, light_ambient, light_diffuse;
        bool from_vertex;
        uint32_t vertex;
    };
    // Light direction (0, 0.6, 0.8) against the normal (0, 0, 1): 0.8.
    constexpr float kCos = 0.8f;
    const Lit lit[] = {
        {0x000000, 0x000000, 0xFF000000, 0xFFFFFF, 0x000000, 0xFFFFFF, false, 0},
        {0x102030, 0x404040, 0xFF808080, 0x40C0FF, 0x202020, 0x80FF40, false, 0},
        {0x000000, 0x303030, 0xFFFFFFFF, 0xFFFFFF, 0x000000, 0xC0C0C0, true, 0xFF2080E0},
    };
    std::vector<DrawCall> calls;
    for (size_t i = 0; i < std::size(lit); ++i) {
        const Lit& l = lit[i];
        const float x0 = 20.0f + 60.0f * float(i);
        DrawCall call = quad(x0, 20, x0 + 50, 80, l.vertex);
        call.vertex_colors = l.from_vertex;
        call.lighting_enabled = true;
        call.lighting.emissive = l.emissive;
        call.lighting.ambient = l.ambient;
        call.material_ambient = l.material_ambient;
        call.lighting.diffuse = l.material_diffuse;
        call.lighting.material_update = l.from_vertex ? 3 : 0;
        call.lighting.lights[0].enabled = true;
        call.lighting.lights[0].position[1] = 0.6f;
        call.lighting.lights[0].position[2] = 0.8f;
        call.lighting.lights[0].ambient = l.light_ambient;
        call.lighting.lights[0].diffuse = l.light_diffuse;
        call.light_generation = 10 + i;
        call.material_generation = 10 + i;
        calls.push_back(call);
        Rgba expected{};
        const uint32_t ambient_material = l.from_vertex ? l.vertex : l.material_ambient;
        const uint32_t diffuse_material = l.from_vertex ? l.vertex : l.material_diffuse;
        for (int c = 0; c < 3; ++c) {
            auto ch = [c](uint32_t v) { return double((v >> (8 * c)) & 0xFF) / 255.0; };
            expected[c] = to8(ch(l.emissive) + ch(l.ambient) * ch(ambient_material) +
                              ch(l.light_ambient) * ch(ambient_material) +
                              ch(l.light_diffuse) * ch(diffuse_material) * kCos);
        }
        expect(uint32_t(x0) + 25, 50, expected, "lit quad", 1);
    }
    struct Fog {
        float z, end, slope;
    };
    const Fog fog[] = {{0.0f, 0.25f, 1.0f}, {0.5f, 0.25f, 0.5f}, {0.0f, 2.0f, 1.0f}};
    const uint32_t colour = 0xFF10F080, fog_colour = 0x4020C0;
    for (size_t i = 0; i < std::size(fog); ++i) {
        const float x0 = 20.0f + 60.0f * float(i);
        DrawCall call = quad(x0, 120, x0 + 50, 180, colour, fog[i].z);
        call.fog = {true, fog[i].end, fog[i].slope, fog_colour};
        call.light_generation = 20 + i;
        calls.push_back(call);
        // The view depth is the model z here (identity world and view).
        const double f = std::clamp((fog[i].z + fog[i].end) * double(fog[i].slope), 0.0, 1.0);
        Rgba expected{};
        for (int c = 0; c < 3; ++c) {
            const double v = double((colour >> (8 * c)) & 0xFF) / 255.0;
            const double g = double((fog_colour >> (8 * c)) & 0xFF) / 255.0;
            expected[c] = to8(g * (1 - f) + v * f);
        }
        expect(uint32_t(x0) + 25, 150, expected, "fogged quad", 1);
    }
    run("lighting_fog", calls);
}

// Clears that write colour, alpha and the stencil, and the stencil, alpha and
// depth tests against what they stored.
TEST_F(GeScenes, StencilClearAndTheAlphaStencilAndDepthTests) {
    START_SCENE_OR_SKIP();
    std::vector<DrawCall> calls;
    // Everything cleared with stencil (and alpha) 0x40 and depth 0; then the
    // left quarter's colour alone cleared again: its alpha stays.
    calls.push_back(clear(0x40302010, 7));
    DrawCall colour_only = clear(0x00605040, 1);
    colour_only.vertices[1].x = 120;
    colour_only.vertices[1].y = 60;
    calls.push_back(colour_only);
    expect(10, 10, {0x40, 0x50, 0x60, 0x40}, "colour cleared, alpha kept", 0, true);
    expect(200, 10, {0x10, 0x20, 0x30, 0x40}, "cleared with its stencil", 0, true);
    // The band y 60..100 gets stencil 0x9A through a sprite that replaces it.
    DrawCall replace = sprite(0, 60, 480, 100, 0xFF0000FF);
    replace.stencil = {true, 1, 0x9A, 0xFF, 0, 0, 2};
    calls.push_back(replace);
    expect(300, 80, {0xFF, 0, 0, 0x9A}, "stencil replaced into alpha", 0, true);
    // Stencil equal 0x40: only outside the band; not equal: only inside.
    if (impl().depth_has_stencil) {
        DrawCall equal = sprite(400, 40, 440, 120, 0xFF00FF00);
        equal.stencil = {true, 2, 0x40, 0xFF, 0, 0, 0};
        DrawCall not_equal = sprite(440, 40, 480, 120, 0xFFFFFF00);
        not_equal.stencil = {true, 3, 0x40, 0xFF, 0, 0, 0};
        calls.push_back(equal);
        calls.push_back(not_equal);
        expect(420, 50, {0, 0xFF, 0, 0x40}, "stencil equal passes", 0, true);
        expect(420, 80, {0xFF, 0, 0, 0x9A}, "stencil equal fails", 0, true);
        expect(460, 50, {0x10, 0x20, 0x30, 0x40}, "stencil not equal fails", 0, true);
        expect(460, 80, {0, 0xFF, 0xFF, 0x9A}, "stencil not equal passes", 0, true);
    }

    // Alpha test: vertex alpha 0x30 and 0x90 against reference 0x80.
    struct AlphaCase {
        uint32_t function, alpha;
        bool passes;
    };
    const AlphaCase alpha_cases[] = {{6, 0x90, true}, {6, 0x30, false}, {4, 0x30, true}, {4, 0x90, false},
                                     {2, 0x80, true}, {3, 0x80, false}, {0, 0xFF, false}, {7, 0x80, true}};
    for (size_t i = 0; i < std::size(alpha_cases); ++i) {
        const float x0 = 10.0f + 40.0f * float(i);
        DrawCall call = sprite(x0, 110, x0 + 30, 140, (alpha_cases[i].alpha << 24) | 0x00C0C0C0);
        call.alpha_test = {true, alpha_cases[i].function, 0x80, 0xFF};
        calls.push_back(call);
        expect(uint32_t(x0) + 15, 125,
               alpha_cases[i].passes ? Rgba{0xC0, 0xC0, 0xC0, 0} : Rgba{0x10, 0x20, 0x30, 0},
               "alpha test");
    }

    // Depth: the clear left 0 everywhere. Columns of transformed quads at GE
    // depths 30000 + 10000 z, each tested against what came before.
    struct DepthDraw {
        float x0, x1, z;
        uint32_t function;
        bool write;
        uint32_t colour;
    };
    const DepthDraw depth_draws[] = {
        {0, 100, 0.0f, 1, true, 0xFF0000FF},      // 30000, always
        {0, 200, -1.0f, 6, true, 0xFF00FF00},     // 20000 greater: only where 0
        {200, 300, 2.0f, 1, false, 0xFFFF0000},   // 50000 always, not written
        {200, 300, 1.5f, 6, true, 0xFFFFFF00},    // 45000 greater than 0
        {300, 400, 2.0f, 1, true, 0xFFFF00FF},    // 50000 always
        {300, 400, 1.5f, 4, true, 0xFF00FFFF},    // 45000 less than 50000
        {300, 400, 3.0f, 5, true, 0xFFFFFFFF},    // 60000 not at most 45000
        {400, 480, 0.5f, 0, true, 0xFFFFFFFF},    // never
    };
    for (const DepthDraw& d : depth_draws) {
        DrawCall call = quad(d.x0, 160, d.x1, 260, d.colour, d.z);
        call.depth = {true, d.write, d.function, 0, 65535};
        calls.push_back(call);
    }
    expect(50, 200, rgba_of(0xFF0000FF), "nearer depth kept");
    expect(150, 200, rgba_of(0xFF00FF00), "greater than the cleared depth");
    expect(250, 200, rgba_of(0xFFFFFF00), "a draw without depth write leaves the depth");
    expect(350, 200, rgba_of(0xFF00FFFF), "less passes, less or equal then fails");
    expect(440, 200, {0x10, 0x20, 0x30, 0}, "never");
    run("stencil_depth", calls, 0xFF000000);
}

// A stencil value S written by a clear and by a replace, then tested for
// "equal S", on each target format that keeps stencil: the test passes over
// both, also where the target's alpha precision changes S (4444 keeps four
// bits, 5551 one), and fails over stencil 0 beside them. The alpha is the
// stencil value in the target's precision.
TEST_F(GeScenes, StencilClearedAndReplacedCompareEqualInEveryFormat) {
    START_SCENE_OR_SKIP();
    if (!impl().depth_has_stencil) {
        GTEST_SKIP() << "no stencil buffer on this device";
    }
    struct Case {
        uint32_t format, value, stored;
    } cases[] = {{2, 0x9A, 0x99}, {2, 0x01, 0x00}, {1, 0x80, 0xFF}, {3, 0x9A, 0x9A}};
    for (const Case& c : cases) {
        const std::string name = "stencil_equal_" + std::to_string(c.format) + "_" + std::to_string(c.value);
        // Cleared band y 0..100 (the rest of the target keeps stencil 0),
        // then a replaced band y 150..200; then "equal S" over x 100..200 of
        // every row and "equal 0" over x 300..400.
        DrawCall cleared = clear(c.value << 24, 7, c.format);
        cleared.vertices[1].y = 100;
        DrawCall replaced = sprite(0, 150, 480, 200, 0xFF0000FF, c.format);
        replaced.stencil = {true, 1, c.value, 0xFF, 0, 0, 2};
        DrawCall equal = sprite(100, 0, 200, 272, 0xFF00FF00, c.format);
        equal.stencil = {true, 2, c.value, 0xFF, 0, 0, 0};
        DrawCall zero = sprite(300, 0, 400, 272, 0xFFFFFF00, c.format);
        zero.stencil = {true, 2, 0, 0xFF, 0, 0, 0};
        const bool zero_too = c.stored == 0;
        expect(150, 50, {0, 0xFF, 0, int(c.stored)}, "equal S over the cleared S", 0, true);
        expect(150, 175, {0, 0xFF, 0, int(c.stored)}, "equal S over the replaced S", 0, true);
        expect(150, 125, zero_too ? Rgba{0, 0xFF, 0, 0} : Rgba{0, 0, 0, 0}, "equal S over stencil 0", 0, true);
        expect(350, 50, zero_too ? Rgba{0, 0xFF, 0xFF, 0} : Rgba{0, 0, 0, int(c.stored)}, "equal 0 over S", 0,
               true);
        expect(350, 125, {0, 0xFF, 0xFF, 0}, "equal 0 over stencil 0", 0, true);
        run(name.c_str(), {cleared, replaced, equal, zero}, 0x00000000);
    }
}

// Render targets sampled as textures by later draws into the displayed
// target, each sprite blended by its texels' alpha over the background: a
// 565 target, which stores no alpha, so its texels read alpha one and show
// as they are; an 8888 target whose clear left alpha 0x80, so it shows half
// over the background, sampled twice, the second time from 8 rows in and
// after another draw into it, which the second sprite shows and the first
// does not; and the same target once the game has written over its memory
// with the processor, when the sprite shows the texels in guest memory.
TEST_F(GeScenes, RenderTargetsSampledAsTexturesByLaterDraws) {
    START_SCENE_OR_SKIP();
    constexpr uint32_t kWide = 0x04088000;    // 8888, 512 pixels a row
    constexpr uint32_t kNarrow = 0x04110000;  // 565, 512 pixels a row
    constexpr uint32_t kRow = 512;
    constexpr uint32_t kBackground = 0xFF604020;
    auto into = [](DrawCall call, uint32_t address) {
        call.framebuffer_address = address;
        call.framebuffer_width = kRow;
        return call;
    };
    // A sprite at (x, 20) showing 64 x 32 texels of `format` from `address`.
    auto sampling = [](float x, uint32_t address, TextureFormat format) {
        DrawCall call = sprite(x, 20, x + 64, 52, 0xFFFFFFFF, 3, 64, 32);
        test_support::use_texture(call.texture, address, format, 64, 32, kRow);
        call.blend = {true, 2, 3, 0, 0, 0};
        return call;
    };
    // Colours a 565 target stores exactly, with alpha 0, which it drops.
    constexpr uint32_t k565Back = 0x00C66531, k565Shape = 0x0010E384;
    // The 8888 target: alpha 0x80 from its clear, kept by the draws after it.
    constexpr uint32_t kWideBack = 0x80203040, kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kBlue = 0xFFFF0000;
    // What the game writes over the 8888 target: opaque stripes 8 wide.
    auto guest_texel = [](uint32_t x, uint32_t) { return (x / 8) % 2 == 0 ? 0xFF30C0F0u : 0xFFF04010u; };
    auto write_over = [&](bool pattern) {
        for (uint32_t y = 0; y < 32; ++y) {
            for (uint32_t x = 0; x < 64; ++x) {
                memory_.store32(kWide + (y * kRow + x) * 4, pattern ? guest_texel(x, y) : 0);
            }
        }
    };
    const DrawCall from_narrow = sampling(20, kNarrow, TextureFormat::rgb565);
    const DrawCall from_wide = sampling(120, kWide, TextureFormat::rgba8888);
    const DrawCall from_wide_row8 = sampling(220, kWide + 8 * kRow * 4, TextureFormat::rgba8888);
    const DrawCall from_guest = sampling(320, kWide, TextureFormat::rgba8888);
    // The guest texture is decoded ahead, as the other scenes' textures are;
    // the target is drawn over memory that holds nothing.
    write_over(true);
    prepare_texture(from_guest);
    write_over(false);

    for (const auto& [u, v, colour] : {std::tuple{2u, 2u, k565Back}, {16u, 8u, k565Shape}, {47u, 23u, k565Shape},
                                        {48u, 8u, k565Back}, {15u, 12u, k565Back}, {30u, 28u, k565Back}}) {
        Probe probe;
        probe.x = 20 + u;
        probe.y = 20 + v;
        probe.colour = rgba_of(colour);
        probe.bits = {5, 6, 5};
        probe.what = "565 target texel, opaque";
        probes_.push_back(probe);
    }
    auto half_over = [&](uint32_t x, uint32_t y, uint32_t texel, const char* what) {
        const double a = double(kWideBack >> 24) / 255.0;
        Rgba colour{};
        for (int c = 0; c < 3; ++c) {
            colour[c] = to8(rgba_of(texel)[c] / 255.0 * a + rgba_of(kBackground)[c] / 255.0 * (1 - a));
        }
        expect(x, y, colour, what, 1);
    };
    half_over(120 + 4, 20 + 10, kRed, "8888 target texel before the later draw into it");
    half_over(120 + 20, 20 + 30, kRed, "8888 target texel");
    half_over(120 + 40, 20 + 4, kGreen, "8888 target texel");
    half_over(120 + 40, 20 + 24, kWideBack, "8888 target texel of its clear");
    half_over(220 + 4, 20 + 2, kBlue, "8 rows in: the later draw");
    half_over(220 + 4, 20 + 10, kRed, "8 rows in");
    half_over(220 + 20, 20 + 2, kRed, "8 rows in");
    half_over(220 + 40, 20 + 2, kGreen, "8 rows in");
    half_over(220 + 40, 20 + 12, kWideBack, "8 rows in, its clear");
    half_over(220 + 10, 20 + 28, kWideBack, "8 rows in, below the drawn rows");
    for (const auto& [u, v] : {std::pair{3u, 3u}, {12u, 20u}, {60u, 31u}}) {
        expect(320 + u, 20 + v, rgba_of(guest_texel(u, v)), "texel of the guest memory written over the target");
    }
    expect(19, 30, rgba_of(kBackground), "left of the first sprite");
    expect(84, 30, rgba_of(kBackground), "right of the first sprite");

    run_recorded(
        "framebuffer_textures",
        [&] {
            submit(into(clear(k565Back, 7, 0), kNarrow));
            submit(into(sprite(16, 8, 48, 24, k565Shape, 0), kNarrow));
            submit(into(clear(kWideBack, 7), kWide));
            submit(into(sprite(0, 0, 32, 32, kRed), kWide));
            submit(into(sprite(32, 0, 64, 16, kGreen), kWide));
            submit(from_narrow);
            submit(from_wide);
            submit(into(sprite(0, 8, 16, 16, kBlue), kWide));
            submit(from_wide_row8);
            write_over(true);
            submit(from_guest);
        },
        kBackground);
}

// One blend case: the source colour (with alpha) drawn with `blend` over the
// destination colour of the background.
struct BlendCase {
    BlendState blend;
    uint32_t source;
};

// The GE's blend of one channel in [0, 1]: the equation over the source and
// destination scaled by their factors (fixed colours as they are, doubled
// alphas doubled), clamped.
double ge_blend(const BlendState& b, int channel, uint32_t s, uint32_t d) {
    auto ch = [channel](uint32_t v) { return double((v >> (8 * channel)) & 0xFF) / 255.0; };
    const double sc = ch(s), dc = ch(d), sa = double(s >> 24) / 255.0, da = double(d >> 24) / 255.0;
    if (!b.enabled) {
        return sc;
    }
    auto factor = [&](uint32_t f, bool source_side) {
        switch (f) {
        case 0: return source_side ? dc : sc;
        case 1: return 1 - (source_side ? dc : sc);
        case 2: return sa;
        case 3: return 1 - sa;
        case 4: return da;
        case 5: return 1 - da;
        case 6: return 2 * sa;
        case 7: return 1 - 2 * sa;
        case 8: return 2 * da;
        case 9: return 1 - 2 * da;
        case 10: return ch(source_side ? b.fixed_src : b.fixed_dst);
        default: return source_side ? 1.0 : 0.0;
        }
    };
    const double a = sc * factor(b.src, true), c = dc * factor(b.dst, false);
    double v = 0;
    switch (b.equation) {
    case 1: v = a - c; break;
    case 2: v = c - a; break;
    case 3: v = std::min(sc, dc); break;
    case 4: v = std::max(sc, dc); break;
    case 5: v = std::abs(sc - dc); break;
    default: v = a + c; break;
    }
    return std::clamp(v, 0.0, 1.0);
}

class GeBlendScenes : public GeScenes {
protected:
    // Draws each case as a 20-pixel column over the background and checks
    // its middle against the GE's blend, quantised for 16-bit formats.
    void run_blends(const char* name, const std::vector<BlendCase>& cases, uint32_t format, uint32_t background) {
        std::vector<DrawCall> calls;
        const std::array<int, 3> bits = format == 0   ? std::array<int, 3>{5, 6, 5}
                                        : format == 1 ? std::array<int, 3>{5, 5, 5}
                                        : format == 2 ? std::array<int, 3>{4, 4, 4}
                                                      : std::array<int, 3>{0, 0, 0};
        for (size_t i = 0; i < cases.size(); ++i) {
            const float x0 = 20.0f * float(i);
            DrawCall call = sprite(x0, 20, x0 + 20, 60, cases[i].source, format);
            call.blend = cases[i].blend;
            calls.push_back(call);
            Probe probe;
            probe.x = uint32_t(x0) + 10;
            probe.y = 40;
            for (int c = 0; c < 3; ++c) {
                probe.colour[c] = to8(ge_blend(cases[i].blend, c, cases[i].source, background));
            }
            probe.tolerance = 1;
            probe.bits = bits;
            probe.what = "blend case";
            probes_.push_back(probe);
        }
        run(name, calls, background);
    }
};

// Blending on a 32-bit target: each equation but the absolute difference,
// the colour and alpha factors of either side, fixed colours that become
// one, zero, one minus the fixed colour, or stay a blend constant, and two
// unrelated fixed colours, which the shader blends.
TEST_F(GeBlendScenes, BlendModesOnA32BitTarget) {
    START_SCENE_OR_SKIP();
    const uint32_t s = 0xA0E06020;
    run_blends("blend_8888",
               {
                   {{true, 2, 3, 0, 0, 0}, s},                  // source alpha, one minus: add
                   {{true, 2, 3, 1, 0, 0}, s},                  // subtract
                   {{true, 2, 3, 2, 0, 0}, s},                  // reverse subtract
                   {{true, 2, 3, 3, 0, 0}, s},                  // minimum
                   {{true, 2, 3, 4, 0, 0}, s},                  // maximum
                   {{true, 0, 1, 0, 0, 0}, s},                  // destination colour, one minus source colour
                   {{true, 1, 0, 0, 0, 0}, s},                  // one minus destination, source colour
                   {{true, 4, 5, 0, 0, 0}, s},                  // destination alpha, one minus
                   {{true, 5, 4, 1, 0, 0}, 0x40FFFFFF},         // one minus destination alpha, subtract
                   {{true, 10, 10, 0, 0xFFFFFF, 0x000000}, s},  // fixed white and black: one, zero
                   {{true, 10, 10, 0, 0x000000, 0xFFFFFF}, s},  // zero, one
                   {{true, 10, 10, 0, 0x808080, 0x7F7F7F}, s},  // a fixed colour and its complement
                   {{true, 10, 10, 0, 0x20C0FF, 0xDF3F00}, s},  // the same with unequal channels
                   {{true, 10, 3, 0, 0x4080C0, 0}, s},          // fixed colour, one minus source alpha
                   {{true, 2, 10, 0, 0, 0x604020}, s},          // source alpha, fixed colour
                   {{false, 2, 3, 0, 0, 0}, s},                 // blending off
                   {{true, 10, 10, 0, 0x404040, 0x202020}, s},  // two unrelated fixed colours
                   {{true, 10, 10, 2, 0x20C0FF, 0x80FF40}, s},  // the same, reverse subtract
               },
               3, 0x60406080);
    // Mid grey over mid grey with 0x404040 and 0x202020: the GE stores 48 a
    // channel; one blend constant for both factors gives 64.
    run_blends("blend_8888_fixed", {{{true, 10, 10, 0, 0x404040, 0x202020}, 0xFF808080}}, 3, 0xFF808080);
    EXPECT_EQ(pixel(10, 40)[0], 48);
}

// Blending in the shader on 16-bit targets, where the GE's whole set is
// exact: the absolute difference, doubled alphas, and two unrelated fixed
// colours.
TEST_F(GeBlendScenes, BlendModesOn16BitTargets) {
    START_SCENE_OR_SKIP();
    const uint32_t s = 0x50E06020;
    const std::vector<BlendCase> cases = {
        {{true, 2, 3, 0, 0, 0}, s},
        {{true, 2, 3, 1, 0, 0}, s},
        {{true, 2, 3, 2, 0, 0}, s},
        {{true, 2, 3, 3, 0, 0}, s},
        {{true, 2, 3, 4, 0, 0}, s},
        {{true, 2, 3, 5, 0, 0}, s},                  // absolute difference
        {{true, 6, 7, 0, 0, 0}, s},                  // doubled source alpha, one minus it
        {{true, 6, 8, 0, 0, 0}, 0x30C08040},         // doubled source and destination alphas
        {{true, 9, 10, 0, 0, 0x204060}, s},          // one minus doubled destination alpha
        {{true, 10, 10, 0, 0x204060, 0x806040}, s},  // two unrelated fixed colours
        {{true, 0, 1, 0, 0, 0}, s},
        {{true, 4, 5, 0, 0, 0}, s},
        {{false, 2, 3, 0, 0, 0}, s},
    };
    // A background each format stores as it is: its channels already hold
    // the format's precision (5551 and 565 alpha opaque, 4444 alpha 0x88).
    run_blends("blend_5551", cases, 1, 0xFFC66331);
    run_blends("blend_565", cases, 0, 0xFFC66531);
    run_blends("blend_4444", cases, 2, 0x88CC6633);
}

}  // namespace
