// The fixed-point colour conversion, the four pixel formats and how a
// picture lands in a guest frame buffer: clipped to the stride, to the
// rectangle asked for and to guest memory.
#include "movie/colour_conversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/guest_memory.h"

namespace {

using kelvane::movie::Picture;
using kelvane::movie::Rgb;

TEST(ColourConversion, SamplesConvertWithTheFixedPointFactors) {
    struct Case {
        uint8_t y, cb, cr;
        bool full;
        Rgb rgb;
    };
    const Case cases[] = {
        {16, 128, 128, false, {0, 0, 0}},
        {235, 128, 128, false, {254, 254, 254}},  // no rounding offset
        {236, 128, 128, false, {255, 255, 255}},
        {16, 128, 255, false, {178, 0, 0}},
        {255, 128, 128, true, {255, 255, 255}},
        {128, 128, 128, true, {128, 128, 128}},
        {0, 128, 128, true, {0, 0, 0}},
        // Blue: (8393990 - 116130 x 100) >> 16 is below 0 and clamps.
        {126, 28, 228, false, {255, 91, 0}},
    };
    for (const Case& c : cases) {
        const Rgb got = kelvane::movie::ycbcr_to_rgb(c.y, c.cb, c.cr, c.full);
        EXPECT_EQ(got.r, c.rgb.r) << int(c.y) << " " << int(c.cb) << " " << int(c.cr);
        EXPECT_EQ(got.g, c.rgb.g) << int(c.y) << " " << int(c.cb) << " " << int(c.cr);
        EXPECT_EQ(got.b, c.rgb.b) << int(c.y) << " " << int(c.cb) << " " << int(c.cr);
    }
}

TEST(ColourConversion, PixelFormatsPackTheChannels) {
    struct Case {
        Rgb rgb;
        uint32_t mode;
        uint16_t packed;
    };
    const Case cases[] = {
        {{255, 0, 0}, 0, 0x001F}, {{255, 0, 0}, 1, 0x801F}, {{255, 0, 0}, 2, 0xF00F},
        {{255, 255, 255}, 0, 0xFFFF}, {{255, 255, 255}, 1, 0xFFFF}, {{0, 0, 0}, 1, 0x8000},
        {{0, 0, 0}, 2, 0xF000}, {{0, 255, 0}, 0, 0x07E0}, {{0, 0, 255}, 1, 0xFC00},
        {{0, 0, 255}, 7, 0xFF00},  // any other mode packs as 4444
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kelvane::movie::pack_pixel16(c.rgb, c.mode), c.packed) << c.mode;
    }
}

class FrameBuffer : public testing::Test {
protected:
    static constexpr uint32_t kRam = 0x08000000;
    static constexpr uint32_t kRamEnd = kRam + 0x2000000;

    // The pixel every sample of `solid` converts to, in mode 3.
    static std::vector<uint8_t> solid_pixel() {
        const Rgb p = kelvane::movie::ycbcr_to_rgb(82, 90, 240, false);
        return {p.r, p.g, p.b, 255};
    }

    // A w x h picture of one video-range sample everywhere.
    static Picture solid(uint32_t w, uint32_t h) {
        Picture p;
        p.width = w;
        p.height = h;
        const size_t chroma = size_t{(w + 1) / 2} * ((h + 1) / 2);
        p.y.assign(size_t{w} * h, 82);
        p.u.assign(chroma, 90);
        p.v.assign(chroma, 240);
        return p;
    }

    std::vector<uint8_t> bytes(uint32_t address, uint32_t count) {
        std::vector<uint8_t> out(count);
        memory.copy_out(address, out);
        return out;
    }

    ambrel::GuestMemory memory{0x2000000};
};

TEST_F(FrameBuffer, RowsFollowTheStrideAndStopAtIt) {
    struct Case {
        uint32_t stride;
        uint32_t mode;
        uint32_t written_per_row;  // bytes
    };
    const Case cases[] = {{512, 3, 1920}, {256, 3, 1024}, {512, 0, 960}, {480, 1, 960}};
    const Picture p = solid(480, 272);
    for (const Case& c : cases) {
        const uint32_t base = kRam + 0x100000;
        const uint32_t bpp = kelvane::movie::bytes_per_pixel(c.mode);
        std::vector<uint8_t> fill(size_t{c.stride} * bpp * 273, 0xAA);
        memory.copy_in(base, fill);
        const auto w = kelvane::movie::write_picture(memory, base, c.stride, c.mode, p);
        EXPECT_EQ(w.rows, 272u);
        EXPECT_FALSE(w.clipped);
        for (const uint32_t row : {0u, 271u}) {
            const std::vector<uint8_t> line = bytes(base + row * c.stride * bpp, c.stride * bpp);
            EXPECT_NE(line[c.written_per_row - 1], 0xAA) << c.stride << " row " << row;
            if (c.written_per_row < line.size()) {
                EXPECT_EQ(line[c.written_per_row], 0xAA) << c.stride;
            }
        }
        EXPECT_EQ(bytes(base + 272 * c.stride * bpp, 1)[0], 0xAA) << "no 273rd row";
    }
}

TEST_F(FrameBuffer, APictureLargerThanGuestMemoryLeftIsClipped) {
    // The frame buffer starts 100 rows before the end of RAM.
    const Picture p = solid(480, 272);
    const uint32_t base = kRamEnd - 100 * 512 * 4;
    const auto w = kelvane::movie::write_picture(memory, base, 512, 3, p);
    EXPECT_EQ(w.rows, 100u);
    EXPECT_TRUE(w.clipped);
    EXPECT_EQ(bytes(base + 99 * 2048, 4), solid_pixel());
}

TEST_F(FrameBuffer, ARectangleLandsInItsOwnPlace) {
    const Picture p = solid(64, 32);
    const uint32_t base = kRam + 0x200000;
    memory.copy_in(base, std::vector<uint8_t>(64 * 32 * 4, 0));
    const auto w = kelvane::movie::write_picture_rect(memory, base, 64, 3, p, {16, 8, 8, 4});
    EXPECT_EQ(w.rows, 4u);
    const auto pixel = [&](uint32_t x, uint32_t y) { return bytes(base + (y * 64 + x) * 4, 4); };
    EXPECT_EQ(pixel(16, 8), solid_pixel());
    EXPECT_EQ(pixel(23, 11), solid_pixel());
    EXPECT_EQ(pixel(24, 11), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(16, 12), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(15, 8), (std::vector<uint8_t>{0, 0, 0, 0}));
    // A rectangle past the picture's edge is cut to it.
    EXPECT_EQ(kelvane::movie::write_picture_rect(memory, base, 64, 3, p, {60, 30, 100, 100}).rows, 2u);
    EXPECT_EQ(kelvane::movie::write_picture_rect(memory, base, 64, 3, p, {64, 0, 1, 1}).rows, 0u);
}

TEST_F(FrameBuffer, EmptyOrInconsistentPicturesWriteNothing) {
    Picture broken = solid(16, 16);
    broken.y.resize(10);
    const uint32_t base = kRam + 0x300000;
    EXPECT_EQ(kelvane::movie::write_picture(memory, base, 16, 3, broken).rows, 0u);
    EXPECT_EQ(kelvane::movie::write_picture(memory, base, 0, 3, solid(16, 16)).rows, 0u);
    EXPECT_EQ(kelvane::movie::write_picture(memory, base, 16, 3, Picture{}).rows, 0u);
}

}  // namespace
