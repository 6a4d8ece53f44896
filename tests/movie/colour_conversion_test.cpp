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
    // Black is luma 16 in video range and 0 in full range, so luma 16 must give 0. With the luma
    // factor 76309 (the 8393990 below is 110 x 76309), luma 235 gives 219 x 76309 = 16711671,
    // which is 9 short of 255 x 65536, so the shift leaves 254. Luma 236 gives 256 and is clamped
    // to 255.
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
        // The samples go through int because a stream prints a uint8_t as a character.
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
    // Red sits in the low bits and blue in the high ones. Mode 0 has no alpha, while modes 1 and 2
    // set theirs to opaque, so black packs as 0x8000 and 0xF000. Pure blue in mode 1 is 0x7C00
    // with the alpha bit added, 0xFC00.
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

// Rows converted eight pixels at a time against the same rows one pixel at a
// time: pictures of extreme, random and smooth samples in both ranges, every
// pixel format, rows started at even and odd columns and ended anywhere.
TEST(ColourConversion, VectorRowsMatchTheScalarRows) {
    struct Frame {
        const char* what;
        uint32_t width;
        uint32_t height;
        bool full;
        uint32_t seed;  // 0: samples from the formula below
    };
    const Frame frames[] = {
        {"random video range", 480, 272, false, 1}, {"random full range", 480, 272, true, 2},
        {"odd width", 37, 9, false, 3},             {"smooth", 64, 16, false, 0},
        {"smooth full range", 64, 16, true, 0},     {"one column", 1, 3, false, 4},
    };
    for (const Frame& f : frames) {
        Picture p;
        p.width = f.width;
        p.height = f.height;
        p.full_range = f.full;
        // Chroma is halved in both directions and rounded up, so an odd last column or row still
        // has a sample: 37 x 9 needs 19 x 5 = 95 of them.
        const size_t chroma = static_cast<size_t>((f.width + 1) / 2) * ((f.height + 1) / 2);
        p.y.resize(static_cast<size_t>(f.width) * f.height);
        p.u.resize(chroma);
        p.v.resize(chroma);
        uint32_t state = f.seed;
        // The generator state carries on from one plane to the next, so the order of the three
        // fill loops is part of what makes a seed reproduce the same picture.
        const auto next = [&](size_t i, uint32_t plane) -> uint8_t {
            if (f.seed == 0) {
                // A ramp that wraps at 256, with its own slope and start for each plane: in plane
                // 1, i = 2 gives 2 x 4 + 85 = 93.
                return static_cast<uint8_t>(i * (3 + plane) + plane * 85);
            }
            state = state * 1664525u + 1013904223u;
            // Extremes often, so that every channel clamps at both ends.
            const uint32_t pick = state >> 24;
            // The top byte picks the kind of sample: 0 to 39 gives 0, 40 to 79 gives 255, and the
            // rest take other bits of the state. Each extreme thus comes up in about 40 of 256
            // samples.
            return pick < 40 ? 0 : pick < 80 ? 255 : static_cast<uint8_t>(state >> 8);
        };
        for (size_t i = 0; i < p.y.size(); ++i) p.y[i] = next(i, 0);
        for (size_t i = 0; i < chroma; ++i) p.u[i] = next(i, 1);
        for (size_t i = 0; i < chroma; ++i) p.v[i] = next(i, 2);
        for (uint32_t mode = 0; mode < 5; ++mode) {
            const uint32_t bpp = kelvane::movie::bytes_per_pixel(mode);
            for (uint32_t row = 0; row < f.height; ++row) {
                for (const uint32_t first : {0u, 1u, 2u, 7u}) {
                    // Without this the unsigned f.width - first below would wrap for narrow
                    // pictures.
                    if (first >= f.width) continue;
                    // 8 is one full vector step, 9 leaves one pixel over and 1 never fills a step.
                    // An odd first column starts in the middle of a pair that shares a chroma
                    // sample.
                    for (const uint32_t count : {f.width - first, (f.width - first) / 2, 8u, 9u, 1u}) {
                        if (count == 0 || first + count > f.width) continue;
                        // The two buffers start with different fills, so a byte that either
                        // routine leaves unwritten shows up as a difference instead of matching by
                        // chance.
                        std::vector<uint8_t> vector_out(count * bpp, 0xAA);
                        std::vector<uint8_t> scalar_out(count * bpp, 0x55);
                        kelvane::movie::convert_row(p, row, first, count, mode, vector_out.data());
                        kelvane::movie::convert_row_scalar(p, row, first, count, mode, scalar_out.data());
                        // An assertion and not an expectation: one wrong factor would otherwise
                        // report a failure for nearly every combination.
                        ASSERT_EQ(vector_out, scalar_out) << f.what << " mode " << mode << " row " << row
                                                          << " columns " << first << "+" << count;
                    }
                }
            }
        }
    }
}

class FrameBuffer : public testing::Test {
protected:
    static constexpr uint32_t kRam = 0x08000000;
    static constexpr uint32_t kRamEnd = kRam + 0x2000000;

    // The pixel every sample of `solid` converts to, in mode 3.
    static std::vector<uint8_t> solid_pixel() {
        // Taken from the conversion itself, so the tests that use it check where pixels land and
        // not which colour they have. The fourth byte is 255, so the pixel can't be mistaken for a
        // zeroed background.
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

    // The size has to agree with kRamEnd, since the clipping test counts its rows back from there.
    ambrel::GuestMemory memory{0x2000000};
};

TEST_F(FrameBuffer, RowsFollowTheStrideAndStopAtIt) {
    struct Case {
        uint32_t stride;
        uint32_t mode;
        // The smaller of picture width and stride, times the pixel size: min(480, 256) x 4 = 1024
        // for the second case.
        uint32_t written_per_row;  // bytes
    };
    const Case cases[] = {{512, 3, 1920}, {256, 3, 1024}, {512, 0, 960}, {480, 1, 960}};
    const Picture p = solid(480, 272);
    for (const Case& c : cases) {
        const uint32_t base = kRam + 0x100000;
        const uint32_t bpp = kelvane::movie::bytes_per_pixel(c.mode);
        // One row more than the picture has, as a guard area behind the last row.
        std::vector<uint8_t> fill(size_t{c.stride} * bpp * 273, 0xAA);
        memory.copy_in(base, fill);
        const auto w = kelvane::movie::write_picture(memory, base, c.stride, c.mode, p);
        EXPECT_EQ(w.rows, 272u);
        // Cutting rows to a stride of 256 doesn't count as clipped; running out of guest memory
        // does, as the next test shows.
        EXPECT_FALSE(w.clipped);
        for (const uint32_t row : {0u, 271u}) {
            const std::vector<uint8_t> line = bytes(base + row * c.stride * bpp, c.stride * bpp);
            EXPECT_NE(line[c.written_per_row - 1], 0xAA) << c.stride << " row " << row;
            // When the stride is no wider than the picture, a row fills its whole line and there
            // is no gap to look at.
            if (c.written_per_row < line.size()) {
                EXPECT_EQ(line[c.written_per_row], 0xAA) << c.stride;
            }
        }
        // With stride 256 this is also the byte that row 271 would run into if it were not cut at
        // the stride.
        EXPECT_EQ(bytes(base + 272 * c.stride * bpp, 1)[0], 0xAA) << "no 273rd row";
    }
}

TEST_F(FrameBuffer, APictureLargerThanGuestMemoryLeftIsClipped) {
    // The frame buffer starts 100 rows before the end of RAM.
    const Picture p = solid(480, 272);
    // Each row takes 512 x 4 = 2048 bytes, so row 100 would start exactly at the end of RAM.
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
    // The rectangle is x, y, width, height and covers columns 16 to 23 and rows 8 to 11. The
    // probes below take its first and last pixel, then the neighbours to the right, below and
    // left.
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
    // Column 64 is already past the last one, 63, so nothing is left to write. The call before it
    // keeps rows 30 and 31.
    EXPECT_EQ(kelvane::movie::write_picture_rect(memory, base, 64, 3, p, {64, 0, 1, 1}).rows, 0u);
}

TEST_F(FrameBuffer, EmptyOrInconsistentPicturesWriteNothing) {
    Picture broken = solid(16, 16);
    // The picture still claims 16 x 16 = 256 luma samples but holds 10, so going by its size alone
    // would read past the plane.
    broken.y.resize(10);
    const uint32_t base = kRam + 0x300000;
    EXPECT_EQ(kelvane::movie::write_picture(memory, base, 16, 3, broken).rows, 0u);
    EXPECT_EQ(kelvane::movie::write_picture(memory, base, 0, 3, solid(16, 16)).rows, 0u);
    EXPECT_EQ(kelvane::movie::write_picture(memory, base, 16, 3, Picture{}).rows, 0u);
}

}  // namespace
