/*
 * Checks the arithmetic behind putting drawn frames and depth back into guest memory, on plain
 * arrays and without a Vulkan device. Tables pair inputs with worked results for the packing,
 * sampling, depth and address rules. The whole-picture tests build on those rules and take the
 * single-pixel or single-texel function as their reference, so when both kinds fail together the
 * table is the place to start. Buffers are filled with a known byte beforehand, which makes a
 * write beyond the 480 columns of a guest row visible. The tests share no state and can run in any
 * order.
 */
#include "gpu/vulkan/write_back_rules.h"

#include <gtest/gtest.h>
#include <vulkan/vulkan_core.h>

#include <cstring>
#include <vector>

namespace {

namespace gpu = kelvane::gpu;

// The rules carry their own format numbers, compared here with Vulkan's while compiling, so a
// mismatch stops the build before a test can run.
static_assert(gpu::kFormatD16Unorm == VK_FORMAT_D16_UNORM);
static_assert(gpu::kFormatX8D24UnormPack32 == VK_FORMAT_X8_D24_UNORM_PACK32);
static_assert(gpu::kFormatD32Sfloat == VK_FORMAT_D32_SFLOAT);
static_assert(gpu::kFormatD24UnormS8Uint == VK_FORMAT_D24_UNORM_S8_UINT);
static_assert(gpu::kFormatD32SfloatS8Uint == VK_FORMAT_D32_SFLOAT_S8_UINT);

// Red goes in the lowest byte: rgba(255, 128, 7, 200) is 0xC80780FF. Arguments are not masked, so
// a value above 255 would spill into the next channel.
uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return r | (g << 8) | (b << 16) | (a << 24);
}

// Channels lose their low bits and are not rounded: 7 of 255 is nearer to 1 than to 0 in five
// bits, yet 7 >> 3 must give 0. Alpha in 5551 is its top bit, so 127 gives 0 and 128 gives 1.
TEST(GuestPixelStore, TruncatesEachChannelIntoTheGuestFormat) {
    struct Case {
        uint32_t pixel;
        uint32_t format;
        uint16_t want;
    };
    // The four channels differ, so exchanging two of them in a packed format changes the result.
    const uint32_t mixed = rgba(255, 128, 7, 200);
    const Case cases[] = {
        {mixed, 1, 0x821F},  // 5551: 31 | 16 << 5 | 0 << 10 | 1 << 15
        {mixed, 0, 0x041F},  // 565: 31 | 32 << 5 | 0 << 11
        {mixed, 2, 0xC08F},  // 4444: 15 | 8 << 4 | 0 << 8 | 12 << 12
        {rgba(255, 255, 255, 255), 0, 0xFFFF},
        {rgba(255, 255, 255, 255), 1, 0xFFFF},
        {rgba(255, 255, 255, 255), 2, 0xFFFF},
        {rgba(7, 3, 7, 127), 0, 0x0000},  // every channel just below its first step
        {rgba(7, 7, 7, 127), 1, 0x0000},
        {rgba(15, 15, 15, 15), 2, 0x0000},
        {rgba(0, 0, 0, 128), 1, 0x8000},  // alpha's top bit alone
        {rgba(0, 0, 8, 0), 0, 0x0800},    // blue sits highest in 565
        {rgba(0, 4, 0, 0), 0, 0x0020},    // green keeps six bits
        {rgba(0, 0, 8, 0), 1, 0x0400},
        {rgba(0, 0, 0, 16), 2, 0x1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gpu::pack_guest_pixel(c.pixel, c.format), c.want)
            << std::hex << "pixel 0x" << c.pixel << " format " << c.format;
    }
}

TEST(GuestPixelStore, WritesRowsLittleEndianAtTheFormatsWidth) {
    // The second pixel has a different value in every byte, so a wrong byte or channel order
    // cannot cancel out.
    const std::vector<uint32_t> pixels = {rgba(255, 128, 7, 200), 0x11223344};
    struct Case {
        uint32_t format;
        std::vector<uint8_t> want;
    };
    // In 5551 the second pixel is 8 | 6 << 5 | 4 << 10 with alpha 0, since 0x11 is below 128. That
    // is 0x10C8, stored as C8 10.
    const Case cases[] = {
        {0, {0x1F, 0x04, 0x88, 0x21}},  // 0x11223344 in 565: r 0x44, g 0x33, b 0x22
        {1, {0x1F, 0x82, 0xC8, 0x10}},
        {3, {0xFF, 0x80, 0x07, 0xC8, 0x44, 0x33, 0x22, 0x11}},
    };
    for (const Case& c : cases) {
        // This has to hold before the store below: the output is sized from the wanted bytes, and
        // a wider pixel would run out of the vector.
        ASSERT_EQ(gpu::guest_bytes_per_pixel(c.format), c.format == 3 ? 4u : 2u);
        // The two spare bytes keep a small overrun inside the vector, where it replaces a known
        // 0xEE.
        std::vector<uint8_t> out(c.want.size() + 2, 0xEE);
        gpu::store_guest_row(pixels.data(), pixels.size(), c.format, out.data());
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.want.size()), c.want) << "format " << c.format;
        EXPECT_EQ(out[c.want.size()], 0xEE) << "format " << c.format << " wrote past its row";
    }
}

TEST(GuestPixelSampling, ResamplesCopiedRowsTo480Columns) {
    for (const uint32_t width : {480u, 960u, 1440u}) {
        // There are 272 rows at every width, because this step resamples columns only and row y of
        // the picture comes from row y of the copy.
        std::vector<uint32_t> rows(size_t{width} * 272);
        for (size_t i = 0; i < rows.size(); ++i) {
            rows[i] = static_cast<uint32_t>(i);  // each pixel names its own place
        }
        std::vector<uint32_t> picture(480 * 272, 0);
        gpu::resample_picture(rows.data(), width, picture.data());
        const uint32_t scale = width / 480;
        // The step of 271 visits just the first and last rows. At width 960, x 240 and y 271 the
        // wanted value is 271 * 960 + 481 = 260641.
        for (uint32_t y = 0; y < 272; y += 271) {
            for (uint32_t x : {0u, 1u, 240u, 479u}) {
                // At 2x guest column x is target column 2x + 1; at 3x 3x + 1.
                const uint32_t column = scale == 1 ? x : scale * x + scale / 2;
                EXPECT_EQ(picture[size_t{y} * 480 + x], y * width + column) << "width " << width << " at " << x
                                                                             << "," << y;
            }
        }
    }
}

TEST(GuestPixelStore, StoresAPictureAndLeavesTheRowsTailsAlone) {
    std::vector<uint32_t> picture(480 * 272);
    for (size_t i = 0; i < picture.size(); ++i) {
        // Multiplying by an odd number modulo 2^32 gives different indexes different pixels, so a
        // misplaced 8888 pixel cannot match by chance.
        picture[i] = static_cast<uint32_t>(i * 2654435761u);
    }
    for (const uint32_t format : {0u, 1u, 2u, 3u}) {
        const uint32_t bytes = gpu::guest_bytes_per_pixel(format);
        // A guest row is 512 pixels apart from the next while the picture is 480 wide, which
        // leaves 32 pixels per row that the store must not touch.
        std::vector<uint8_t> guest(size_t{512} * 272 * bytes, 0xEE);
        gpu::store_guest_picture(picture.data(), format, guest.data(), 512);
        for (uint32_t y = 0; y < 272; y += 90) {
            for (uint32_t x : {0u, 479u}) {
                std::vector<uint8_t> want(bytes);
                // The wanted bytes come from storing this one pixel as a row of its own, so what
                // is tested here is placement and stride, not packing.
                gpu::store_guest_row(&picture[size_t{y} * 480 + x], 1, format, want.data());
                const uint8_t* at = guest.data() + (size_t{y} * 512 + x) * bytes;
                EXPECT_EQ(std::vector<uint8_t>(at, at + bytes), want) << "format " << format << " at " << x << ","
                                                                      << y;
            }
            // The first byte of each tail pixel is compared, in the sampled rows 0, 90, 180 and
            // 270.
            for (uint32_t x = 480; x < 512; ++x) {
                ASSERT_EQ(guest[(size_t{y} * 512 + x) * bytes], 0xEE) << "format " << format << " wrote column " << x;
            }
        }
    }
}

// The row-at-a-time store the renderer uses by default and the plain loop
// of VESK_NO_FAST_STORE leave the same bytes, row tails included.
TEST(GuestPixelStore, FastAndPlainStoresAgree) {
    std::vector<uint32_t> picture(480 * 272);
    for (size_t i = 0; i < picture.size(); ++i) {
        picture[i] = static_cast<uint32_t>(i * 2654435761u) ^ static_cast<uint32_t>(i >> 3);
    }
    // Format 4 lies past the four formats the other tests use; the two stores must agree on it as
    // well.
    for (const uint32_t format : {0u, 1u, 2u, 3u, 4u}) {
        // Width 480 leaves no tail, 512 leaves 32 pixels and 1024 leaves 544, so a fast path that
        // moves whole rows is tried with and without a gap.
        for (const uint32_t width : {480u, 512u, 1024u}) {
            const size_t size = size_t{width} * 272 * gpu::guest_bytes_per_pixel(format);
            // Both buffers start with the same fill, so a tail byte written by one store alone
            // makes them differ.
            std::vector<uint8_t> plain(size, 0xA5);
            std::vector<uint8_t> fast(size, 0xA5);
            gpu::store_guest_picture(picture.data(), format, plain.data(), width);
            gpu::store_guest_picture_fast(picture.data(), format, fast.data(), width);
            EXPECT_EQ(plain, fast) << "format " << format << ", width " << width;
        }
    }
}

TEST(GuestPixelSampling, TakesTheSourcePixelUnderEachGuestCentre) {
    struct Case {
        uint32_t i;
        uint32_t guest;
        uint32_t source;
        uint32_t want;
    };
    // The wanted values are (2i + 1) * source / (2 * guest), rounded down. For column 479 of 480
    // from 1289 that is 959 * 1289 / 960 = 1287.66, hence 1287. An empty source gives index 0.
    const Case cases[] = {
        {0, 480, 480, 0},   {479, 480, 480, 479},  // same size: one to one
        {0, 480, 960, 1},   {10, 480, 960, 21},    {479, 480, 960, 959},  // 2x: 2x + 1
        {0, 272, 544, 1},   {271, 272, 544, 543},
        {0, 272, 816, 1},   {100, 272, 816, 301},  // 3x: 3y + 1
        {479, 480, 1, 0},   {0, 480, 0, 0},        // degenerate sources stay in range
        {0, 480, 1289, 1},  {479, 480, 1289, 1287},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gpu::sample_index(c.i, c.guest, c.source), c.want)
            << c.i << " of " << c.guest << " from " << c.source;
    }
}

// Lays the word out in the host's byte order, so on a little-endian host the low bytes come first;
// the 16-bit cases with a filled upper half depend on that.
uint16_t depth_of(uint32_t word, uint32_t format) {
    uint8_t texel[4];
    std::memcpy(texel, &word, 4);
    return gpu::guest_depth_value(texel, format);
}

// Takes the float's bit pattern, not its value, so float and integer depths fit in one table of
// words.
uint32_t float_word(float f) {
    uint32_t w = 0;
    std::memcpy(&w, &f, 4);
    return w;
}

TEST(GuestDepth, ConvertsEachDepthFormatTo16Bits) {
    struct Case {
        uint32_t word;
        uint32_t format;
        uint16_t want;
    };
    // Floats are clamped to 0..1, scaled by 65535 and rounded to nearest: 0.25 gives 16383.75 +
    // 0.5, cut to 16384. NaN needs its own case because it compares false with both limits.
    const Case cases[] = {
        {float_word(1.5f), gpu::kFormatD32Sfloat, 65535},
        {float_word(-0.25f), gpu::kFormatD32Sfloat, 0},
        {float_word(1.0f), gpu::kFormatD32Sfloat, 65535},
        {float_word(0.5f), gpu::kFormatD32Sfloat, 32768},  // 32767.5 + 0.5
        {float_word(0.25f), gpu::kFormatD32SfloatS8Uint, 16384},
        {0x7FC00000, gpu::kFormatD32Sfloat, 0},  // NaN stores the near plane
        {0xFFFFFF, gpu::kFormatX8D24UnormPack32, 65535},
        {0x800000, gpu::kFormatX8D24UnormPack32, 32768},
        {0x000000, gpu::kFormatD24UnormS8Uint, 0},
        {0xAB800000, gpu::kFormatD24UnormS8Uint, 32768},  // the top byte is not depth
        {0x1234, gpu::kFormatD16Unorm, 0x1234},
        {0xFFFF1234, gpu::kFormatD16Unorm, 0x1234},  // only two bytes are read
    };
    for (const Case& c : cases) {
        EXPECT_EQ(depth_of(c.word, c.format), c.want) << std::hex << "word 0x" << c.word << " format " << std::dec
                                                      << c.format;
    }
}

TEST(GuestDepth, KnowsTheTexelSizeOfEachFormat) {
    struct Case {
        uint32_t format;
        uint32_t want;
    };
    // A size of 0 refuses the format. Format 128 is refused although it holds depth, so a nonzero
    // size means more than that depth is present.
    const Case cases[] = {
        {gpu::kFormatD16Unorm, 2},        {gpu::kFormatX8D24UnormPack32, 4}, {gpu::kFormatD32Sfloat, 4},
        {gpu::kFormatD24UnormS8Uint, 4},  {gpu::kFormatD32SfloatS8Uint, 4},  {127, 0},  // stencil only
        {128, 0},                         {37, 0},  // D16_S8 and a colour format
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gpu::depth_bytes_per_texel(c.format), c.want) << "format " << c.format;
    }
}

TEST(GuestBuffers, SizeAndPlaceFrameAndDepthBuffers) {
    // A frame is width * 272 rows * bytes per pixel, so 1088 is 272 * 4 and 544 is 272 * 2. The
    // product must be formed in 64 bits.
    EXPECT_EQ(gpu::guest_frame_bytes(512, 3), 512u * 1088);
    EXPECT_EQ(gpu::guest_frame_bytes(512, 0), 512u * 544);
    EXPECT_EQ(gpu::guest_frame_bytes(480, 1), 480u * 544);
    EXPECT_EQ(gpu::guest_frame_bytes(512, 2), 512u * 544);
    EXPECT_EQ(gpu::guest_frame_bytes(0xFFFFFFFF, 3), 0xFFFFFFFFull * 1088);  // no wrap for a hostile width

    struct Case {
        uint32_t address;
        uint32_t want;
    };
    // The wanted values equal (address & 0x1FFFF0) | 0x04000000, so a bare offset and a full video
    // memory address lead to the same place.
    const Case cases[] = {
        {0x00088000, 0x04088000},
        {0x04088000, 0x04088000},
        {0x4419000F, 0x04190000},  // the low four bits and everything above video memory dropped
        {0x001FFFFF, 0x041FFFF0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gpu::guest_depth_address(c.address), c.want) << std::hex << c.address;
    }
}

TEST(GuestBuffers, FindTheDrawnFrameABlockTransferReads) {
    struct Case {
        uint32_t target;
        uint32_t width;
        uint32_t format;
        uint32_t address;
        bool want;
    };
    // The range includes its first byte and excludes its end. A 512-wide 8888 frame is 0x88000
    // bytes, so 0x04087FFF is its last byte and 0x04088000 already belongs to the next buffer.
    const Case cases[] = {
        {0x04000000, 512, 3, 0x04000200, true},  // 0x200 bytes into a 512-wide 8888 frame
        {0x04000000, 512, 3, 0x44000200, true},  // an uncached mirror of it
        {0x04000000, 512, 3, 0x04000000, true},
        {0x04000000, 512, 3, 0x04000000 + 512 * 1088 - 1, true},
        {0x04000000, 512, 3, 0x04000000 + 512 * 1088, false},  // just past the frame
        {0x04000000, 512, 0, 0x04000000 + 512 * 544, false},   // 16-bit frames are half as long
        {0x04088000, 512, 1, 0x04087FFF, false},                // just before it
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gpu::guest_buffer_contains(c.target, c.width, c.format, c.address), c.want)
            << std::hex << "target 0x" << c.target << " address 0x" << c.address;
    }
    // The narrowest width accepted is 480, and a mirrored video memory address counts like the
    // plain one.
    EXPECT_TRUE(gpu::writes_back(0x04000000, 512));
    EXPECT_TRUE(gpu::writes_back(0x44088000, 480));
    EXPECT_FALSE(gpu::writes_back(0x04000000, 479));  // narrower than a guest line
    EXPECT_FALSE(gpu::writes_back(0x08800000, 512));  // main memory is not a drawn frame
}

TEST(GuestDepth, SamplesTheTargetDownIntoTheGuestsRows) {
    // A 2x target of 24-bit depth whose texel holds its own row and column,
    // so that each stored value shows where it was taken.
    const uint32_t width = 960;
    const uint32_t height = 544;
    std::vector<uint32_t> texels(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // The largest value is 0xFFFF * 0xFF = 0xFEFF01, which still fits in 24 bits. Row and
            // column are kept modulo 256, so the pattern repeats at that distance.
            texels[size_t{y} * width + x] = ((y & 0xFF) << 8 | (x & 0xFF)) * 0xFF;
        }
    }
    const uint32_t stride = 512;
    std::vector<uint8_t> guest(size_t{stride} * 272 * 2, 0xEE);
    // The range starts inverted, so the final check holds whether the store widens the values it
    // is given or sets them outright.
    uint16_t minimum = 0xFFFF;
    uint16_t maximum = 0;
    gpu::store_guest_depth(reinterpret_cast<const uint8_t*>(texels.data()), width, height,
                           gpu::kFormatX8D24UnormPack32, guest.data(), stride, minimum, maximum);
    auto stored = [&](uint32_t x, uint32_t y) {
        const size_t at = (size_t{y} * stride + x) * 2;
        return static_cast<uint16_t>(guest[at] | guest[at + 1] << 8);
    };
    // Converts the texel with the single-texel function, leaving the choice of texel as the thing
    // tested. Guest pixel 479,271 reads column 959 of row 543, the last texel of the target.
    auto expected = [&](uint32_t x, uint32_t y) {
        uint8_t texel[4];
        std::memcpy(texel, &texels[size_t{2 * y + 1} * width + 2 * x + 1], 4);
        return gpu::guest_depth_value(texel, gpu::kFormatX8D24UnormPack32);
    };
    uint16_t lowest = 0xFFFF;
    uint16_t highest = 0;
    for (uint32_t y = 0; y < 272; ++y) {
        for (uint32_t x = 0; x < 480; ++x) {
            ASSERT_EQ(stored(x, y), expected(x, y)) << x << "," << y;  // row 2y + 1, column 2x + 1
            lowest = std::min(lowest, expected(x, y));
            highest = std::max(highest, expected(x, y));
        }
        EXPECT_EQ(guest[(size_t{y} * stride + 480) * 2], 0xEE) << "row " << y << " past column 480";
    }
    // The range must cover the sampled texels and not the whole target: texel 0,0 holds depth 0
    // but is never sampled, while the lowest sampled one holds 0x0101 * 0xFF and converts to more
    // than 0.
    EXPECT_EQ(minimum, lowest);
    EXPECT_EQ(maximum, highest);
}

}  // namespace
