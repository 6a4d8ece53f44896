/*
 * Decodes textures from guest memory into 32-bit pixels, red in the low byte, and checks the
 * results against values worked out by hand. Most tests go through TextureDecoder::decode, which
 * runs the same state through the row decoder, the texel-by-texel decoder and, if possible, a
 * snapshot on another thread, and requires equal output. The decoding path hangs on shared
 * switches, which SwitchGuard sets for a scope and then restores. Further tests cover failing
 * textures, mip levels and sizes, and the TextureKey tests check which changes of memory or state
 * alter a texture's key.
 */
#include "gpu/ge/texture_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/guest_memory.h"

namespace kelvane::gpu {
namespace {

constexpr uint32_t kTexels = 0x04000000;
constexpr uint32_t kClut = 0x04100000;
constexpr uint32_t kBlack = 0xFF000000;

// texture_decode_switches() returns a reference to switches that outlive a test. The old value is
// saved before the new one is written and put back on scope exit, also when an ASSERT leaves the
// test early. Guards must therefore be scoped variables, so that nested ones undo in reverse
// order.
class SwitchGuard {
public:
    explicit SwitchGuard(TextureDecodeSwitches switches) : saved(texture_decode_switches()) {
        texture_decode_switches() = switches;
    }
    ~SwitchGuard() { texture_decode_switches() = saved; }

private:
    TextureDecodeSwitches saved;
};

// The buffer width follows the width, so rows lie next to each other without padding. Tests that
// need another buffer width, swizzling, a CLUT or mip levels change the returned state.
TextureState texture(TextureFormat format, uint16_t width, uint16_t height, uint32_t address = kTexels) {
    TextureState state;
    state.format = format;
    state.width = width;
    state.height = height;
    state.buffer_width = width;
    state.address = address;
    return state;
}

// The bytes are copied in host order, which must be little-endian for the values to reach guest
// memory the way the expected results assume.
template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

class TextureDecoder : public ::testing::Test {
protected:
    // The RAM is 32 MiB from 0x08000000, so it ends at 0x0A000000. Tests place data just before
    // that address to run off the end.
    ambrel::GuestMemory memory{0x2000000};

    void put(uint32_t address, const std::vector<uint8_t>& bytes) { memory.copy_in(address, bytes); }

    // Decodes through the row decoder, the texel-by-texel decoder and, where
    // the texture can be snapshotted, a snapshot decoded on another thread;
    // all must agree.
    std::vector<uint32_t> decode(const TextureState& state) {
        // Each path gets an output vector of its own, so that no result can be left over from an
        // earlier path.
        std::vector<uint32_t> fast;
        std::vector<uint32_t> generic;
        {
            SwitchGuard guard({});
            EXPECT_TRUE(decode_texture(memory, state, fast));
        }
        {
            SwitchGuard guard({.no_fast = true});
            EXPECT_TRUE(decode_texture(memory, state, generic));
        }
        EXPECT_EQ(fast, generic);
        TextureSnapshot snapshot;
        // snapshot_texture refuses some textures, DXT among them; for those only the first two
        // decoders are compared. decode_snapshot gets no guest memory, so it works from the copied
        // data alone. The thread is joined before its result is read.
        if (snapshot_texture(memory, state, snapshot)) {
            std::vector<uint32_t> threaded;
            std::thread([&] { EXPECT_TRUE(decode_snapshot(snapshot, threaded)); }).join();
            EXPECT_EQ(threaded, fast);
        }
        return fast;
    }
};

TEST_F(TextureDecoder, DirectFormats) {
    struct Case {
        const char* what;
        TextureFormat format;
        std::vector<uint8_t> bytes;
        std::vector<uint32_t> expected;
    };
    // Channels scale by 255 / maximum with the fraction dropped: red 16 gives 16 x 255 / 31 = 131
    // and green 32 gives 32 x 255 / 63 = 129. Repeating the high bits instead would give 132 and
    // 130. 5650 has no alpha and decodes as opaque. Red sits in the lowest bits of the texel, so
    // 0xF800 is blue.
    const Case cases[] = {
        {"5650: red 16 is 131, green 32 is 129", TextureFormat::rgb565,
         bytes_of<uint16_t>({0x0010, 0x0400, 0xF800, 0xFFFF}),
         {0xFF000083, 0xFF008100, 0xFFFF0000, 0xFFFFFFFF}},
        {"5551: alpha from bit 15", TextureFormat::rgba5551,
         bytes_of<uint16_t>({0x8000, 0x7FFF, 0x001F, 0x83E0}),
         {0xFF000000, 0x00FFFFFF, 0x000000FF, 0xFF00FF00}},
        {"4444: nibbles times 17", TextureFormat::rgba4444,
         bytes_of<uint16_t>({0x1234, 0xF000, 0x000F, 0x0FF0}),
         {0x11223344, 0xFF000000, 0x000000FF, 0x00FFFF00}},
        {"8888 as stored", TextureFormat::rgba8888,
         bytes_of<uint32_t>({0x12345678, 0x00000000, 0xFFFFFFFF, 0x80402010}),
         {0x12345678, 0x00000000, 0xFFFFFFFF, 0x80402010}},
    };
    for (const Case& c : cases) {
        put(kTexels, c.bytes);
        EXPECT_EQ(decode(texture(c.format, 2, 2)), c.expected) << c.what;
    }
}

TEST_F(TextureDecoder, ClutFormatsWithShiftMaskAndStart) {
    // 512 16-bit 4444 entries: entry e holds e, so the decoded red and green
    // nibbles name the entry that was used.
    std::vector<uint16_t> entries(512);
    for (uint32_t e = 0; e < 512; ++e) {
        entries[e] = static_cast<uint16_t>(e);
    }
    put(kClut, bytes_of(entries));
    // This expands the three low nibbles of an entry number as the 4444 decoder would. The third
    // nibble is needed because entry numbers go up to 0x1FF.
    const auto colour = [](uint32_t e) {
        return (e & 0xF) * 17 | ((e >> 4) & 0xF) * 17 << 8 | ((e >> 8) & 0xF) * 17 << 16;
    };
    struct Case {
        const char* what;
        TextureFormat format;
        uint32_t shift, mask, start;
        std::vector<uint8_t> bytes;
        std::vector<uint32_t> entries;
    };
    // A texel's value is shifted right, masked, and then moved up by 16 entries per unit of start.
    // For 0x02FFFFFF with shift 24, mask 0xFF and start 16 that is 2 + 256 = 0x102. For 0xFFF0
    // with shift 4 the mask cuts 0xFFF down to 0xFF.
    const Case cases[] = {
        {"clut4 low nibble first", TextureFormat::clut4, 0, 0xFF, 0, {0x21, 0x43}, {1, 2, 3, 4}},
        {"clut4 with start 2 (entries 32 up)", TextureFormat::clut4, 0, 0xFF, 2, {0x21, 0x43},
         {33, 34, 35, 36}},
        {"clut8 masked to 4 bits", TextureFormat::clut8, 0, 0x0F, 0, {0x12, 0x34, 0xFF, 0x00},
         {2, 4, 15, 0}},
        {"clut16 shifted by 4", TextureFormat::clut16, 4, 0xFF, 0,
         bytes_of<uint16_t>({0x0120, 0xFFF0, 0x0010, 0x0000}), {0x12, 0xFF, 1, 0}},
        {"clut32 shifted by 24 with start 16", TextureFormat::clut32, 24, 0xFF, 16,
         bytes_of<uint32_t>({0x01000000, 0x02FFFFFF, 0xFF000000, 0}), {0x101, 0x102, 0x1FF, 0x100}},
    };
    for (const Case& c : cases) {
        put(kTexels, c.bytes);
        TextureState state = texture(c.format, 2, 2);
        state.clut_address = kClut;
        state.clut_format = 2;
        state.clut_shift = c.shift;
        state.clut_mask = c.mask;
        state.clut_start = c.start;
        std::vector<uint32_t> expected;
        for (uint32_t e : c.entries) {
            // The top nibble is 0 for entries below 512, so the expected alpha is 0 as well.
            expected.push_back(colour(e) | (((e >> 12) & 0xF) * 17) << 24);
        }
        EXPECT_EQ(decode(state), expected) << c.what;
    }
}

TEST_F(TextureDecoder, ClutEntryFormats) {
    put(kClut, bytes_of<uint32_t>({0x11223344, 0x8000001F}));
    put(kTexels, {0x00, 0x01});
    // The two texels are indices 0 and 1. With 32-bit entries they reach both stored words; with
    // 16-bit entries, further down, both fall within the first word, low half first.
    TextureState state = texture(TextureFormat::clut8, 2, 1);
    state.clut_address = kClut;
    state.clut_mask = 0xFF;
    state.clut_format = 3;
    EXPECT_EQ(decode(state), (std::vector<uint32_t>{0x11223344, 0x8000001F}));
    // As 5551 entries the same bytes are 0x3344 (red 4, green 26, blue 12)
    // and 0x1122 (red 2, green 9, blue 4), both with alpha clear.
    state.clut_format = 1;
    // The five-bit channels scale as for texels: green 26 gives 26 x 255 / 31 = 213 = 0xD5.
    EXPECT_EQ(decode(state), (std::vector<uint32_t>{0x0062D520, 0x00204A10}));
}

TEST_F(TextureDecoder, ClutEntriesOutsideGuestMemoryAreBlack) {
    put(kTexels, {0x00, 0x01});
    TextureState state = texture(TextureFormat::clut8, 2, 1);
    state.clut_address = 0x0A000000 - 2;  // entry 0 is the last half-word of RAM
    state.clut_mask = 0xFF;
    state.clut_format = 0;
    put(0x0A000000 - 2, bytes_of<uint16_t>({0xFFFF}));
    std::vector<uint32_t> out;
    // Entry 1 would begin at the end of RAM. A missing palette entry gives opaque black and the
    // decode still succeeds, unlike missing texels, which make it fail. Both decoders have to
    // treat it this way.
    for (bool no_fast : {false, true}) {
        SwitchGuard guard({.no_fast = no_fast});
        ASSERT_TRUE(decode_texture(memory, state, out));
        EXPECT_EQ(out, (std::vector<uint32_t>{0xFFFFFFFF, kBlack}));
    }
}

TEST_F(TextureDecoder, SwizzledBlocksBecomeRows) {
    // 8888, 8 x 8 texels: 32 row bytes, two 16-byte blocks across. Texel
    // (x, y) holds y x 8 + x; in swizzled order block bx holds columns
    // 4 bx to 4 bx + 3 of all eight rows.
    std::vector<uint32_t> swizzled;
    // The loops push texels in memory order: a whole block of eight 16-byte rows, then the next
    // block. Texel (5, 2) has the value 21 and lands at word 32 + 2 x 4 + 1 = 41.
    for (uint32_t bx = 0; bx < 2; ++bx) {
        for (uint32_t y = 0; y < 8; ++y) {
            for (uint32_t x = 0; x < 4; ++x) {
                swizzled.push_back(y * 8 + bx * 4 + x);
            }
        }
    }
    put(kTexels, bytes_of(swizzled));
    TextureState state = texture(TextureFormat::rgba8888, 8, 8);
    state.swizzled = true;
    std::vector<uint32_t> expected(64);
    for (uint32_t i = 0; i < 64; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(decode(state), expected);
}

TEST_F(TextureDecoder, SwizzleNeedsWholeBlocks) {
    // 24 row bytes are not a multiple of 16: read as linear rows.
    std::vector<uint32_t> linear(6 * 8);
    for (uint32_t i = 0; i < linear.size(); ++i) {
        // The number is stored in the lowest and the highest byte of each texel, so every value
        // differs and a reordering of the rows would show.
        linear[i] = 0x01000000 * i + i;
    }
    put(kTexels, bytes_of(linear));
    TextureState state = texture(TextureFormat::rgba8888, 6, 8);
    state.swizzled = true;
    EXPECT_EQ(decode(state), linear);
}

TEST_F(TextureDecoder, NarrowBufferWidthOverlapsRows) {
    // Width 4, buffer width 2 (8888): row y starts at 8 y bytes, so the last
    // row's texels 2 and 3 lie beyond the 16 bytes read.
    put(kTexels, bytes_of<uint32_t>({1, 2, 3, 4, 5}));
    TextureState state = texture(TextureFormat::rgba8888, 4, 2);
    state.buffer_width = 2;
    EXPECT_EQ(decode(state), (std::vector<uint32_t>{1, 2, 3, 4, 3, 4, kBlack, kBlack}));
}

TEST_F(TextureDecoder, DxtBlocksInTheGeLayout) {
    // Colour indices (bytes 0-3, two bits per texel, row 0 first), c0, c1.
    const auto colour_block = [](uint16_t c0, uint16_t c1, std::vector<uint8_t> rows) {
        rows.push_back(static_cast<uint8_t>(c0));
        rows.push_back(static_cast<uint8_t>(c0 >> 8));
        rows.push_back(static_cast<uint8_t>(c1));
        rows.push_back(static_cast<uint8_t>(c1 >> 8));
        return rows;
    };
    // Red is in bits 11-15 of a block colour: 0xF800 is pure red.
    const uint32_t red = 0xFF0000FF;
    const uint32_t blue = 0xFFFF0000;
    struct Case {
        const char* what;
        TextureFormat format;
        std::vector<uint8_t> block;
        std::vector<uint32_t> row0;  // texels 0-3 of row 0
    };
    // 0xE4 is 11 10 01 00 in binary, so read from the low bits up it gives texels 0 to 3 the
    // indices 0, 1, 2, 3. Equal colours would make index 3 transparent in DXT1; in DXT3 it stays
    // red.
    std::vector<uint8_t> dxt3_equal = colour_block(0xF800, 0xF800, {0xE4, 0, 0, 0});
    // Alpha nibbles of row 0: 0, 5, 10, 15.
    dxt3_equal.insert(dxt3_equal.end(), {0x50, 0xFA, 0, 0, 0, 0, 0, 0});
    std::vector<uint8_t> dxt5 = colour_block(0x001F, 0xF800, {0x00, 0, 0, 0});
    // Texels 0-3 take alpha indices 0, 1, 6, 7 (3 bits each) with a0 = 0,
    // a1 = 255: the six-value mode.
    const uint64_t alpha_indices = 0 | (1 << 3) | (6 << 6) | (7 << 9);
    // The sixteen 3-bit indices fill 48 bits, stored in six bytes from the lowest up. The two
    // alpha end points come after them.
    for (int i = 0; i < 6; ++i) {
        dxt5.push_back(static_cast<uint8_t>(alpha_indices >> (8 * i)));
    }
    dxt5.insert(dxt5.end(), {0, 255});
    // With c0 > c1 the entries 2 and 3 lie a third and two thirds of the way: red to blue gives
    // red 0xAA with blue 0x55, then the reverse. With c0 < c1 entry 2 is the midpoint, 255 / 2 =
    // 127 = 0x7F. 0x68 gives the texels the indices 0, 2, 2, 1. In the DXT5 case index 6 is alpha
    // 0 and index 7 alpha 255.
    const Case cases[] = {
        {"dxt1 four colours", TextureFormat::dxt1, colour_block(0xF800, 0x001F, {0xE4, 0, 0, 0}),
         {red, blue, 0xFF5500AA, 0xFFAA0055}},
        {"dxt1 c0 = c1: index 3 is transparent black", TextureFormat::dxt1,
         colour_block(0xF800, 0xF800, {0xE4, 0, 0, 0}), {red, red, red, 0x00000000}},
        {"dxt1 c0 < c1: midpoint", TextureFormat::dxt1, colour_block(0x001F, 0xF800, {0x68, 0, 0, 0}),
         {blue, 0xFF7F007F, 0xFF7F007F, 0xFF0000FF}},
        {"dxt3 c0 = c1: four opaque entries, alpha from nibbles", TextureFormat::dxt3, dxt3_equal,
         {0x000000FF, 0x550000FF, 0xAA0000FF, 0xFF0000FF}},
        {"dxt5 six-value alpha", TextureFormat::dxt5, dxt5,
         {0x00FF0000, 0xFFFF0000, 0x00FF0000, 0xFFFF0000}},
    };
    for (const Case& c : cases) {
        put(kTexels, c.block);
        const std::vector<uint32_t> out = decode(texture(c.format, 4, 4));
        ASSERT_EQ(out.size(), 16u);
        EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + 4), c.row0) << c.what;
    }
}

TEST_F(TextureDecoder, DxtFiveValueAlphaAndPartialBlocks) {
    // a0 = 200 > a1 = 100: index i gives ((8 - i) a0 + (i - 1) a1) / 7. A
    // 2 x 2 texture writes only the block's top-left corner.
    std::vector<uint8_t> block = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    // Texels 0 and 1 of row 0 take indices 2 and 7. Row 1 begins at texel 4 of the block, so its
    // indices 3 and 4 start at bit 4 x 3 = 12. Index 2 gives (6 x 200 + 100) / 7 = 185.
    const uint64_t indices = 2 | (7 << 3) | (uint64_t{3} << 12) | (uint64_t{4} << 15);
    for (int i = 0; i < 6; ++i) {
        block.push_back(static_cast<uint8_t>(indices >> (8 * i)));
    }
    block.insert(block.end(), {200, 100});
    put(kTexels, block);
    const std::vector<uint32_t> out = decode(texture(TextureFormat::dxt5, 2, 2));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0] >> 24, (6u * 200 + 100) / 7);
    EXPECT_EQ(out[1] >> 24, (1u * 200 + 6 * 100) / 7);
    EXPECT_EQ(out[2] >> 24, (5u * 200 + 2 * 100) / 7);
    EXPECT_EQ(out[3] >> 24, (4u * 200 + 3 * 100) / 7);
}

TEST_F(TextureDecoder, DxtBlockOutsideGuestMemoryStopsTheDecode) {
    // 16 x 16 DXT1: four blocks a row; the sixth block begins at the end of
    // RAM. Every block is white (colour index 0, c0 = c1 = 0xFFFF).
    const uint32_t address = 0x0A000000 - 5 * 8;
    for (uint32_t b = 0; b < 5; ++b) {
        put(address + 8 * b, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
    }
    std::vector<uint32_t> out;
    // The decode reports failure but keeps its work: the output has its full size, finished blocks
    // hold their colours and the rest is opaque black.
    EXPECT_FALSE(decode_texture(memory, texture(TextureFormat::dxt1, 16, 16, address), out));
    ASSERT_EQ(out.size(), 256u);
    EXPECT_EQ(out[0], 0xFFFFFFFFu);             // block 0
    EXPECT_EQ(out[4 * 16 + 3], 0xFFFFFFFFu);    // block 4 (row 1, column 0)
    EXPECT_EQ(out[4 * 16 + 4], kBlack);         // block 5 was never read
}

TEST_F(TextureDecoder, UnusableTexturesFail) {
    // The 7 is a marker. Where untouched is set, the size is refused before the output is written,
    // so the marker must still be there. The other failures promise nothing about the output.
    std::vector<uint32_t> out = {7};
    struct Case {
        const char* what;
        TextureState state;
        bool untouched;
    };
    // This state covers no bytes at all, which counts as a failure and not as an empty success.
    TextureState clut4_one = texture(TextureFormat::clut4, 1, 4);
    clut4_one.buffer_width = 0;
    // In the fourth case 4 x 4 texels need 64 bytes and only 16 are left before the end of RAM.
    const Case cases[] = {
        {"1025 wide", texture(TextureFormat::rgb565, 1025, 4), true},
        {"width 0", texture(TextureFormat::rgb565, 0, 4), true},
        {"clut4 one texel wide has no bytes", clut4_one, false},
        {"texels outside guest memory", texture(TextureFormat::rgba8888, 4, 4, 0x0A000000 - 16), false},
        {"unknown format", texture(static_cast<TextureFormat>(11), 4, 4), false},
    };
    for (const Case& c : cases) {
        out = {7};
        EXPECT_FALSE(decode_texture(memory, c.state, out)) << c.what;
        if (c.untouched) {
            EXPECT_EQ(out, std::vector<uint32_t>{7}) << c.what;
        }
        TextureSnapshot snapshot;
        EXPECT_FALSE(snapshot_texture(memory, c.state, snapshot)) << c.what;
    }
    TextureSnapshot snapshot;
    // DXT textures are refused by snapshot_texture even when their data is readable, as it is
    // here.
    EXPECT_FALSE(snapshot_texture(memory, texture(TextureFormat::dxt1, 4, 4), snapshot));
    // A CLUT whose 512 entries do not lie in one host range cannot be copied.
    TextureState far_clut = texture(TextureFormat::clut8, 4, 4);
    far_clut.clut_address = 0x0A000000 - 64;
    EXPECT_FALSE(snapshot_texture(memory, far_clut, snapshot));
}

TEST_F(TextureDecoder, SnapshotBeyondItsClutIsBlack) {
    put(kTexels, {0x00, 0x10});
    TextureState state = texture(TextureFormat::clut8, 2, 1);
    state.clut_address = kClut;
    state.clut_mask = 0xFF;
    put(kClut, bytes_of<uint16_t>({0xFFFF}));
    TextureSnapshot snapshot;
    ASSERT_TRUE(snapshot_texture(memory, state, snapshot));
    // The copied palette is cut short by hand. Index 0x10 then lies past its end and must give
    // black instead of a read beyond the vector, while index 0 still finds its entry.
    snapshot.clut.resize(2);
    std::vector<uint32_t> out;
    ASSERT_TRUE(decode_snapshot(snapshot, out));
    EXPECT_EQ(out, (std::vector<uint32_t>{0xFFFFFFFF, kBlack}));
}

TEST_F(TextureDecoder, EveryMipLevel) {
    TextureState state = texture(TextureFormat::rgb565, 4, 2);
    // level[0] describes mip level 1, because level 0 is the state's own address and size. The
    // last number of each entry is the height, so the sizes go 4 x 2, 2 x 1, 1 x 1. The minifying
    // filter also decides whether the further levels are sampled at all.
    state.levels = 3;
    state.min_filter = 6;
    state.level[0] = {kTexels + 0x100, 2, 2, 1};
    state.level[1] = {kTexels + 0x200, 1, 1, 1};
    put(kTexels, bytes_of<uint16_t>(std::vector<uint16_t>(8, 0xF800)));
    put(kTexels + 0x100, bytes_of<uint16_t>({0x07E0, 0x001F}));
    put(kTexels + 0x200, bytes_of<uint16_t>({0xFFFF}));
    EXPECT_EQ(sampled_level_count(state), 3u);
    // Each level has a colour of its own, so a level read from a wrong address would show.
    EXPECT_EQ(decode(texture_level(state, 0)), std::vector<uint32_t>(8, 0xFFFF0000));
    EXPECT_EQ(decode(texture_level(state, 1)), (std::vector<uint32_t>{0xFF00FF00, 0xFF0000FF}));
    EXPECT_EQ(decode(texture_level(state, 2)), std::vector<uint32_t>{0xFFFFFFFF});
    for (uint32_t level : {0u, 1u, 2u}) {
        EXPECT_EQ(mip_level_problem(memory, state, level), nullptr) << level;
    }
    // Level 8 is no level: the state stays as it was.
    EXPECT_EQ(texture_level(state, 8).address, kTexels);
}

TEST_F(TextureDecoder, MipLevelProblems) {
    TextureState state = texture(TextureFormat::rgba8888, 256, 128);
    state.levels = 3;
    state.level[0] = {kTexels + 0x40000, 128, 128, 64};
    // Level 2 has the right size, 64 x 32, but only 16 bytes of it lie inside RAM. The entry that
    // replaces it below is readable but 64 x 64, where half of 128 x 64 is 64 x 32.
    state.level[1] = {0x0A000000 - 16, 64, 64, 32};
    EXPECT_EQ(mip_level_problem(memory, state, 1), nullptr);
    EXPECT_STREQ(mip_level_problem(memory, state, 2), "lies outside guest memory");
    state.level[1] = {kTexels, 64, 64, 64};
    EXPECT_STREQ(mip_level_problem(memory, state, 2), "is not half the level before it");
    // Sizes never go below 1: 1 x 1 after 1 x 2 passes.
    TextureState thin = texture(TextureFormat::rgba8888, 1, 2);
    thin.level[0] = {kTexels, 1, 1, 1};
    EXPECT_EQ(mip_level_problem(memory, thin, 1), nullptr);
    // With this filter only level 0 is sampled, although levels is still 3.
    state.min_filter = 1;
    EXPECT_EQ(sampled_level_count(state), 1u);
}

TEST(TextureSizes, BytesAndLog) {
    TextureState state = texture(TextureFormat::clut4, 16, 8);
    // Four bits per texel give 16 x 8 / 2 = 64 bytes. The size follows the buffer width and not
    // the width, so doubling the buffer width doubles it. For DXT, 6 x 5 rounds up to 2 x 2
    // blocks.
    EXPECT_EQ(texture_bytes(state), 64u);
    state.buffer_width = 32;
    EXPECT_EQ(texture_bytes(state), 128u);
    EXPECT_EQ(texture_bytes(texture(TextureFormat::dxt1, 6, 5)), 2u * 2 * 8);
    EXPECT_EQ(texture_bytes(texture(TextureFormat::dxt5, 6, 5)), 2u * 2 * 16);
    // The result is 16 times the base-2 logarithm, so a doubling adds 16. The sign of the input is
    // ignored: -2 gives the same as 2.
    EXPECT_EQ(ge_log16(1.0f), 0);
    EXPECT_EQ(ge_log16(2.0f), 16);
    EXPECT_EQ(ge_log16(0.5f), -16);
    EXPECT_EQ(ge_log16(-2.0f), 16);
}

TEST_F(TextureDecoder, CheckModeCountsAndReports) {
    SwitchGuard guard({.check = true});
    // The counts are shared and outlive a test. They are cleared first so that the report comes at
    // 25 exactly, and again at the end so that nothing is carried over.
    texture_decode_check() = {};
    put(kTexels, bytes_of<uint16_t>({1, 2, 3, 4}));
    std::vector<uint32_t> out;
    testing::internal::CaptureStdout();
    // The captured text must equal one line, which shows that the 24 decodes before the last one
    // print nothing.
    for (int i = 0; i < 25; ++i) {
        decode_texture(memory, texture(TextureFormat::rgba4444, 2, 2), out);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[texture-check] 25 textures compared, 0 differed\n");
    texture_decode_check() = {};
}

// Random states of every direct and CLUT format over random bytes: the row
// decoder, the texel-by-texel decoder and the snapshot agree.
TEST_F(TextureDecoder, RowDecoderEqualsTexelDecoder) {
    // The fixed seed makes the same 160 states come up in each run, so a failure can be repeated.
    // With round % 8, each of the eight formats gets 20 rounds.
    std::mt19937 random(99);
    std::vector<uint8_t> bytes(0x8000);
    for (int round = 0; round < 160; ++round) {
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        put(kTexels, bytes);
        put(kClut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 2048));
        TextureState state = texture(static_cast<TextureFormat>(round % 8),
                                     static_cast<uint16_t>(1u << (random() % 6)),
                                     static_cast<uint16_t>(1 + random() % 24));
        // In about a third of the rounds the buffer width is 0 to 79, which gives padded rows,
        // overlapping rows and empty textures. The largest case, 79 x 24 x 4 = 7584 bytes, stays
        // within the 0x8000 random bytes.
        state.buffer_width = random() % 3 == 0 ? random() % 80 : state.width;
        state.swizzled = random() % 2 == 0;
        state.clut_address = kClut;
        state.clut_format = random() % 4;
        state.clut_shift = random() % 32;
        state.clut_mask = random() % 256;
        state.clut_start = random() % 32;
        std::vector<uint32_t> out;
        // A texture without bytes must fail, and decode() expects success, so these states are
        // checked here and skipped.
        if (texture_bytes(state) == 0) {
            EXPECT_FALSE(decode_texture(memory, state, out));
            continue;
        }
        decode(state);
    }
}

class TextureKey : public TextureDecoder {
protected:
    TextureState palette_texture() {
        // clut8, indices masked to 0-15 from entry 16: entries 16-31 are used.
        std::vector<uint8_t> indices(64);
        for (uint32_t i = 0; i < indices.size(); ++i) {
            indices[i] = static_cast<uint8_t>(i);
        }
        put(kTexels, indices);
        // All entries hold the same value, so a change of key can come only from what a test
        // writes or changes afterwards. The entries are 16-bit, which puts entry e at kClut + 2 x
        // e.
        std::vector<uint16_t> entries(512, 0x1111);
        put(kClut, bytes_of(entries));
        TextureState state = texture(TextureFormat::clut8, 8, 8);
        state.clut_address = kClut;
        state.clut_mask = 0x0F;
        state.clut_start = 1;
        return state;
    }
};

TEST_F(TextureKey, FollowsThePaletteTheTextureUses) {
    const TextureState state = palette_texture();
    const uint64_t key = texture_key(memory, state);
    EXPECT_EQ(texture_key(memory, state), key);
    // An entry past the first that the texture shows.
    put(kClut + 2 * 20, bytes_of<uint16_t>({0x2222}));
    const uint64_t swapped = texture_key(memory, state);
    EXPECT_NE(swapped, key);
    // Entries it cannot reach leave the key alone.
    put(kClut + 2 * 40, bytes_of<uint16_t>({0x3333}));
    put(kClut, bytes_of<uint16_t>({0x3333}));
    EXPECT_EQ(texture_key(memory, state), swapped);
}

TEST_F(TextureKey, FollowsTheClutMode) {
    const TextureState state = palette_texture();
    const uint64_t key = texture_key(memory, state);
    // Each change is made to a fresh copy, so one field differs at a time. As the palette is
    // uniform, another shift, mask or start still picks the value 0x1111; the key can differ only
    // if it takes in the fields themselves.
    const auto changed = [&](auto change) {
        TextureState other = state;
        change(other);
        return texture_key(memory, other);
    };
    EXPECT_NE(changed([](TextureState& s) { s.clut_format = 1; }), key);
    EXPECT_NE(changed([](TextureState& s) { s.clut_shift = 1; }), key);
    EXPECT_NE(changed([](TextureState& s) { s.clut_mask = 0x1F; }), key);
    EXPECT_NE(changed([](TextureState& s) { s.clut_start = 2; }), key);
}

TEST_F(TextureKey, LargeTexturesAreSampled) {
    // 256 x 256 8888: 262144 bytes, one word in 256 enters the key.
    const TextureState large = texture(TextureFormat::rgba8888, 256, 256);
    const uint64_t key = texture_key(memory, large);
    // Byte 100 lies between the sampled words and byte 256 in one of them, so only the second
    // write alters the key. A change that misses the sampled words goes unnoticed in a large
    // texture.
    put(kTexels + 100, {1});
    EXPECT_EQ(texture_key(memory, large), key);
    put(kTexels + 256, {1});
    EXPECT_NE(texture_key(memory, large), key);

    // A small texture hashes every byte, unless sampled keys are asked for.
    const TextureState small = texture(TextureFormat::rgb565, 64, 64, kTexels + 0x100000);
    const uint64_t small_key = texture_key(memory, small);
    put(kTexels + 0x100000 + 100, {1});
    EXPECT_NE(texture_key(memory, small), small_key);
    SwitchGuard guard({.sampled_keys = true});
    // The key is taken anew under the switch, because the earlier one covered every byte and
    // cannot be compared with a sampled one.
    const uint64_t sampled = texture_key(memory, small);
    put(kTexels + 0x100000 + 101, {1});
    EXPECT_EQ(texture_key(memory, small), sampled);
}

TEST_F(TextureKey, TexturesOutsideGuestMemoryStillGetAKey) {
    // The texture needs 4 MiB and only its first 1024 bytes lie in RAM. The checks ask only that
    // the key can be computed and repeats, not that it has a certain value; the second texture has
    // neither texels nor palette in RAM.
    const TextureState edge = texture(TextureFormat::rgba8888, 1024, 1024, 0x0A000000 - 1024);
    const uint64_t key = texture_key(memory, edge);
    EXPECT_EQ(texture_key(memory, edge), key);
    TextureState nowhere = texture(TextureFormat::clut8, 16, 16, 0x00000100);
    nowhere.clut_address = 0x00000200;
    nowhere.clut_mask = 0xFF;
    EXPECT_EQ(texture_key(memory, nowhere), texture_key(memory, nowhere));
}

}  // namespace
}  // namespace kelvane::gpu
