// The kit program ge_scene (tests/guest/programs/ge_scene.h) run by the
// program in a Vulkan window under an X server of the test's own: the input
// script's "shot" step captures the window, whose pixels must be those the
// GE stores for the scene, and whose picture must match the small reference
// kept beside this test (data/README.md tells how it was made and checked).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gpu/ge/bmp.h"
#include "window_run.h"

namespace program_test {
namespace {

using Rgb = std::array<int, 3>;

// A 24-bit BMP file as rows of RGB, top row first.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<Rgb> pixels;
    Rgb at(uint32_t x, uint32_t y) const { return pixels[size_t{y} * width + x]; }
};

Picture read_picture(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    Picture picture;
    if (bytes.size() < 54) {
        return picture;
    }
    int32_t width = 0, height = 0;
    std::memcpy(&width, bytes.data() + 18, 4);
    std::memcpy(&height, bytes.data() + 22, 4);
    const size_t row = (3 * size_t(width) + 3) & ~size_t{3};
    if (width <= 0 || height <= 0 || bytes.size() < 54 + row * size_t(height)) {
        return picture;
    }
    picture.width = uint32_t(width);
    picture.height = uint32_t(height);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* line = bytes.data() + 54 + size_t(height - 1 - y) * row;
        for (int32_t x = 0; x < width; ++x) {
            picture.pixels.push_back({line[3 * x + 2], line[3 * x + 1], line[3 * x]});
        }
    }
    return picture;
}

// The reference's size: each of its pixels is the mean of a 4 x 4 block of
// the 480 x 272 capture.
constexpr uint32_t kBlock = 4;

Picture reduced(const Picture& picture) {
    Picture out;
    out.width = picture.width / kBlock;
    out.height = picture.height / kBlock;
    for (uint32_t y = 0; y < out.height; ++y) {
        for (uint32_t x = 0; x < out.width; ++x) {
            Rgb sum{0, 0, 0};
            for (uint32_t j = 0; j < kBlock; ++j) {
                for (uint32_t i = 0; i < kBlock; ++i) {
                    const Rgb p = picture.at(x * kBlock + i, y * kBlock + j);
                    for (int c = 0; c < 3; ++c) sum[c] += p[c];
                }
            }
            for (int c = 0; c < 3; ++c) sum[c] = (sum[c] + int(kBlock * kBlock / 2)) / int(kBlock * kBlock);
            out.pixels.push_back(sum);
        }
    }
    return out;
}

// The scene's values, as ge_scene.h sets them.
constexpr uint32_t kClear = 0x302010;
constexpr int kAmbient = 0x20;
constexpr int kLightDiffuse = 0xC0;
constexpr uint32_t kFrontDiffuse = 0xE06020;
constexpr uint32_t kPalette[4] = {0xF0F0F0, 0x2080F0, 0x40C040, 0xE04020};
// The off-screen 565 buffer's colours, and where its sprite shows them.
constexpr uint32_t kRttBack = 0x00FFFF, kRttSquare = 0xFF00FF, kRttBar = 0xFFFF00;
constexpr uint32_t kRttX = 320, kRttY = 4;

int channel(uint32_t colour, int c) { return int((colour >> (8 * c)) & 0xFF); }

// A lit channel: the ambient light on a white material ambient plus the
// light's diffuse colour times the material's, the diffuse factor 1.
int lit(int material) { return std::min(255, kAmbient + (kLightDiffuse * material + 127) / 255); }

struct KnownPixel {
    uint32_t x, y;
    Rgb colour;
    const char* what;
};

// The pixels the GE stores, from its rules: cell centres of the textured
// quad (the texel modulated by the lit white, 224 / 255) where the front quad
// does not hide it, the front quad (also over the textured one, whose depth
// 20000 fails "greater" against 40000), the sprite's texels as they are, and
// the clear colour; and the sprite textured with the off-screen buffer, its
// texels what was drawn there (565 stores channels of 0 and 255 exactly),
// opaque (the 5650 texture has no alpha, so the blend by it keeps the
// texel).
std::vector<KnownPixel> known_pixels() {
    std::vector<KnownPixel> known;
    const Rgb clear{channel(kClear, 0), channel(kClear, 1), channel(kClear, 2)};
    known.push_back({10, 250, clear, "clear colour"});
    known.push_back({460, 60, clear, "clear colour"});
    for (uint32_t cy = 0; cy < 4; ++cy) {
        for (uint32_t cx = 0; cx < 4; ++cx) {
            const uint32_t x = 40 + 60 * cx + 30, y = 40 + 48 * cy + 24;
            if (x >= 200 && y >= 100) {
                continue;
            }
            const uint32_t texel = kPalette[(cx + cy) & 3];
            Rgb colour{};
            for (int c = 0; c < 3; ++c) colour[c] = (channel(texel, c) * lit(255) + 127) / 255;
            known.push_back({x, y, colour, "textured, lit quad"});
        }
    }
    const Rgb front{lit(channel(kFrontDiffuse, 0)), lit(channel(kFrontDiffuse, 1)), lit(channel(kFrontDiffuse, 2))};
    known.push_back({400, 200, front, "front quad"});
    known.push_back({250, 200, front, "front quad over the textured one"});
    for (uint32_t cy = 0; cy < 4; ++cy) {
        for (uint32_t cx = 0; cx < 4; ++cx) {
            const uint32_t texel = kPalette[(cx + cy) & 3];
            known.push_back({448 + 4 * cx + 2, 8 + 4 * cy + 2,
                             {channel(texel, 0), channel(texel, 1), channel(texel, 2)}, "sprite texel"});
        }
    }
    struct RttTexel {
        uint32_t u, v, colour;
        const char* what;
    };
    const RttTexel rtt_texels[] = {
        {2, 2, kRttBack, "off-screen background"},   {60, 28, kRttBack, "off-screen background"},
        {28, 12, kRttBack, "off-screen background"}, {8, 8, kRttSquare, "off-screen square"},
        {23, 23, kRttSquare, "off-screen square"},   {32, 16, kRttBar, "off-screen bar"},
        {55, 23, kRttBar, "off-screen bar"},         {44, 14, kRttBack, "off-screen background"},
    };
    for (const RttTexel& t : rtt_texels) {
        known.push_back({kRttX + t.u, kRttY + t.v, {channel(t.colour, 0), channel(t.colour, 1), channel(t.colour, 2)},
                         t.what});
    }
    known.push_back({kRttX - 1, kRttY + 10, clear, "left of the off-screen sprite"});
    known.push_back({kRttX + 64, kRttY + 10, clear, "right of the off-screen sprite"});
    known.push_back({kRttX + 10, kRttY + 32, clear, "below the off-screen sprite"});
    return known;
}

TEST(SceneRun, TheSceneInAVulkanWindowHoldsThePixelsOfTheGe) {
    TempFolder temp;
    const fs::path game = kit_game_folder(temp, "ge_scene");
    const fs::path data = temp / "data";
    const fs::path shots = temp / "shots";
    fs::create_directories(shots);
    // One window pixel per guest pixel, and nearest texels (the renderer
    // filters game textures linearly unless told to keep them sharp); the
    // menu's start hint seen, so that nothing is drawn over the scene.
    write_file(data / "settings.ini",
               "video.window_scale=1\nvideo.internal_scale=1\nvideo.sharp_textures=1\nui.menu_hint_seen=1\n");
    const WindowRun run = run_in_vulkan_window(
        game, data, temp.path(), {{"VESK_SCREENSHOT_DIR", shots.string()}, {"VESK_INPUT_SCRIPT", "20: shot scene"}});
    SKIP_WITHOUT_VULKAN_WINDOW(run);
    const ProgramResult& result = run.result;
    EXPECT_TRUE(game_ran_to_its_end(result.out)) << result.out << result.err;
    EXPECT_NE(result.out.find("[script] frame 20: shot scene\n"), std::string::npos) << result.out;
    const Picture capture = read_picture(shots / "scene.bmp");
    ASSERT_EQ(capture.width, 480u) << result.out;
    ASSERT_EQ(capture.height, 272u);

    // Lighting rounds in 8 bits on the GE and in floats here: one step
    // either way, and one more for the modulation of the texel by it.
    for (const KnownPixel& known : known_pixels()) {
        const Rgb got = capture.at(known.x, known.y);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(got[c], known.colour[c], 2)
                << known.what << " at " << known.x << "," << known.y << " channel " << c;
        }
    }

    const Picture small = reduced(capture);
    const fs::path reference_path = fs::path(VESK_PROGRAM_TEST_DATA) / "ge_scene_reference.bmp";
    if (const char* out = std::getenv("VESK_WRITE_SCENE_REFERENCE")) {
        std::vector<uint8_t> rgba;
        for (const Rgb& p : small.pixels) {
            rgba.insert(rgba.end(), {uint8_t(p[0]), uint8_t(p[1]), uint8_t(p[2]), 255});
        }
        ASSERT_TRUE(kelvane::gpu::write_bmp(out, rgba.data(), small.width, small.height, false));
    }
    const Picture reference = read_picture(reference_path);
    ASSERT_EQ(reference.width, small.width) << reference_path;
    ASSERT_EQ(reference.height, small.height);
    // Each block mean within 6 of the reference's; another driver may move
    // an edge by a pixel, which changes the blocks along it by up to a
    // quarter of the step, so up to 2% of the blocks may differ further.
    size_t far = 0;
    for (size_t i = 0; i < small.pixels.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            if (std::abs(small.pixels[i][c] - reference.pixels[i][c]) > 6) {
                ++far;
                break;
            }
        }
    }
    EXPECT_LE(far, small.pixels.size() / 50) << "blocks unlike the reference";
}

}  // namespace
}  // namespace program_test
