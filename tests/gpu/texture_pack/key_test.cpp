// Pack keys against an independent reading of the scheme: the expected
// hashes are XXH32/XXH64 over the spans each case names, computed here from
// the same guest-memory bytes.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/guest_memory.h"
#include "gpu/ge/draw_records.h"
#include "gpu/texture_pack/key.h"
#include "gpu/texture_pack/texture_pack.h"
#include "tests/gpu/texture_pack/pack_files.h"

namespace kelvane::gpu {
namespace {

// Start of the texels these tests hash. SetUp fills 0x200000 bytes from here, up to 0x08C00000, so
// kPalette lies inside the filled range too. The longest span in the cases, 512 * 1024 = 0x80000
// bytes, ends well below the palette, which keeps the two inputs apart.
constexpr uint32_t kTexels = 0x08A00000;
constexpr uint32_t kPalette = 0x08B00000;

class PackKeys : public testing::Test {
protected:
    // The fixed seed gives the same bytes on each run, with unsigned arithmetic wrapping at 32
    // bits. Changing words matter: over constant memory, a hash taken at a wrong offset could
    // still match.
    void SetUp() override {
        uint32_t seed = 12345;
        for (uint32_t a = kTexels; a < kTexels + 0x200000; a += 4) {
            seed = seed * 1664525u + 1013904223u;
            memory_.store32(a, seed);
        }
    }
    // Only one byte is asked for, so the length read through this pointer is not covered by the
    // call. Callers must keep their spans inside the filled range.
    const uint8_t* at(uint32_t address) const { return memory_.raw_pointer(address, 1); }

    // What the scheme says the data hash of these rows is.
    uint32_t rows_hash(uint32_t address, uint32_t rows, uint32_t row_bytes, uint32_t stride, bool xxh64) const {
        uint32_t h = 0;
        for (uint32_t y = 0; y < rows; ++y) {
            // Bytes between row_bytes and stride are left out of the hash. Widening y first keeps
            // the offset from being computed in 32 bits.
            const uint8_t* row = at(address) + size_t{y} * stride;
            const uint32_t part = xxh64 ? static_cast<uint32_t>(XXH64(row, row_bytes, 0xBACD7814))
                                        : XXH32(row, row_bytes, 0xBACD7814);
            // Multiplication binds before XOR, so rows with hashes p0 and p1 give (p0 * 11) ^ p1,
            // cut to 32 bits, and their order counts. With one row the result is that row's own
            // hash, because h starts at 0.
            h = h * 11 ^ part;
        }
        return h;
    }
    // A contiguous texture is hashed in one call, which gives a different value from hashing the
    // same bytes row by row. XXH64 results keep their low 32 bits.
    uint32_t span_hash(uint32_t address, uint32_t bytes, bool xxh64) const {
        return xxh64 ? static_cast<uint32_t>(XXH64(at(address), bytes, 0xBACD7814))
                     : XXH32(at(address), bytes, 0xBACD7814);
    }

    ambrel::GuestMemory memory_{0x2000000};
};

using pack_test::texture;

// The text is 16 hex digits of cache key followed by 8 of data hash, both padded with zeros.
// Parsing is looser than printing: it needs a hex digit first, then takes what it can.
TEST(PackKeyText, PrintsTwentyFourLowerCaseDigitsAndParsesItsForms) {
    EXPECT_EQ(format_texture_pack_key({0x08A0000000000908ull, 0xABCD}), "08a00000000009080000abcd");
    EXPECT_EQ(format_texture_pack_key({0, 0}), std::string(24, '0'));
    struct Case {
        std::string text;
        bool parses;
        uint64_t cache_key;
        uint32_t data_hash;
        int32_t level;
    };
    const std::string key = "08a00000000009080000abcd";
    // A missing data hash reads as 0, and digits after the 24th are dropped. With fewer than 16
    // digits the number is taken as it stands, so "abc" is 0xABC and not 0xABC shifted up. The
    // level follows an underscore, may have a space and a sign, falls back to 0 when it is no
    // number, and is held at the int32_t maximum when too large.
    for (const Case& c : {
             Case{"", false, 0, 0, 0},
             Case{"g8a00000000009080000abcd", false, 0, 0, 0},
             Case{" 08a00000000009080000abcd", false, 0, 0, 0},
             Case{key, true, 0x08A0000000000908ull, 0xABCD, 0},
             Case{"08A00000000009080000ABCD", true, 0x08A0000000000908ull, 0xABCD, 0},
             Case{key + "_2", true, 0x08A0000000000908ull, 0xABCD, 2},
             Case{key + "_1", true, 0x08A0000000000908ull, 0xABCD, 1},
             Case{key + "_ -3", true, 0x08A0000000000908ull, 0xABCD, -3},
             Case{key + "_x", true, 0x08A0000000000908ull, 0xABCD, 0},
             Case{key + ".png", true, 0x08A0000000000908ull, 0xABCD, 0},
             Case{"08a0000000000908", true, 0x08A0000000000908ull, 0, 0},
             Case{key + "123456", true, 0x08A0000000000908ull, 0xABCD, 0},
             Case{"abc", true, 0xABC, 0, 0},
             Case{"abc_7", true, 0xABC, 0, 7},
             Case{"08a00000000009080000_5", true, 0x08A0000000000908ull, 0, 5},
             Case{key + "_99999999999", true, 0x08A0000000000908ull, 0xABCD, std::numeric_limits<int32_t>::max()},
         }) {
        // Starting from values no case expects proves that the parser writes each output, even
        // when it returns false: the failing cases expect zeros, not 1 and 9.
        TexturePackKey parsed{1, 1};
        int32_t level = 9;
        EXPECT_EQ(parse_texture_pack_key(c.text, parsed, level), c.parses) << c.text;
        EXPECT_EQ(parsed.cache_key, c.cache_key) << c.text;
        EXPECT_EQ(parsed.data_hash, c.data_hash) << c.text;
        EXPECT_EQ(level, c.level) << c.text;
    }
}

TEST(PackKeyText, KeyHashUsesItsOwnConstant) {
    const TexturePackKey key{0x0123456789ABCDEFull, 0x55AA55AA};
    // The product wraps at 64 bits before the data hash is XORed in, so that hash changes only the
    // low 32 bits. The expected value is spelled out here so that a changed constant or order of
    // operations fails.
    EXPECT_EQ(TexturePack::KeyHash{}(key), static_cast<size_t>((0x0123456789ABCDEFull * 0x0E3779B97F4A7C15ull) ^ 0x55AA55AA));
    const uint8_t bytes[] = {1, 2, 3};
    // The flag picks the algorithm: true takes the low 32 bits of XXH64, false takes XXH32, both
    // with the same seed.
    EXPECT_EQ(texture_pack_hash(bytes, 3, true), static_cast<uint32_t>(XXH64(bytes, 3, 0xBACD7814)));
    EXPECT_EQ(texture_pack_hash(bytes, 3, false), XXH32(bytes, 3, 0xBACD7814));
}

TEST_F(PackKeys, TheHashedSpansFollowTheScheme) {
    // Each case: a texture, its options and max_v, and the span the scheme
    // hashes: `rows` rows of `row_bytes`, `stride` apart (0: one span).
    struct Case {
        const char* what;
        TextureState state;
        TexturePackOptions options;
        uint16_t max_v;
        uint32_t rows;
        uint32_t row_bytes;
        uint32_t stride;
        uint32_t width;
        uint32_t height;
    };
    TexturePackOptions ranged;
    // The range is looked up by address in the high 32 bits and the two sizes in the low 32, 16
    // bits each. Its value replaces the size hashed and the size returned: 480 texels of 2 bytes
    // make rows of 960 bytes, still 1024 apart.
    ranged.hash_ranges[(uint64_t{kTexels} << 32) | (512 << 16) | 512] = {480, 272};
    TexturePackOptions dxt;
    // Skips count DXT1 blocks of 8 bytes. Two blocks take 16 from the 8192 bytes of a 128x128
    // texture, and one takes 8 from the 4096 of a 128x64 one; a 256x128 texture loses nothing.
    dxt.skip_dxt1_blocks_128x128 = 2;
    dxt.skip_dxt1_blocks_128x64 = 1;
    TexturePackOptions dxt_past;
    // 5000 blocks are 40000 bytes, more than the 8192 there are, so nothing is left to hash.
    dxt_past.skip_dxt1_blocks_128x128 = 5000;
    // In 32-bit arithmetic 4096 - 0xFFFFFFFF * 8 would wrap round to 4104 and read past the
    // texture. The expected span is 0 bytes.
    dxt_past.skip_dxt1_blocks_128x64 = 0xFFFFFFFF;
    TexturePackOptions halved;
    halved.reduce_hash = true;
    TexturePackOptions over;
    over.reduce_hash = true;
    // These factors are looked up by size alone, without an address, and replace the default of
    // one half. 131072 bytes times 0.25 gives 32768; 2.0 is held to the whole span and -1.0 to
    // nothing.
    over.reduce_hash_ranges[(256 << 16) | 256] = 2.0f;
    TexturePackOptions under = over;
    under.reduce_hash_ranges[(256 << 16) | 256] = -1.0f;
    TexturePackOptions not_a_number = over;
    // NaN fails ordinary range comparisons, and converting it to an integer is undefined, so it
    // needs handling of its own. The whole span is expected.
    not_a_number.reduce_hash_ranges[(256 << 16) | 256] = std::nanf("");
    TexturePackOptions quarter = over;
    quarter.reduce_hash_ranges[(256 << 16) | 256] = 0.25f;
    TexturePackOptions thirty_two;
    thirty_two.hash = TexturePackHash::xxh32;
    const TexturePackOptions plain;
    const auto t = texture;
    using F = TextureFormat;
    // max_v shortens the span only for the 512-high texture and only between 0 and 512, and a hash
    // range overrides it. The buffer width is masked to 0x7FF, rounded down to 16 bytes and raised
    // to at least that: 0x840 becomes 64, 21 becomes 16, and 0 becomes 8 at 16 bits. A buffer
    // narrower than the texture gives one span, here (16 + 4 * 16) * 2 = 160 bytes. For separate
    // rows, reduction shortens each row, not their number.
    for (const Case& c : {
             Case{"contiguous 16-bit", t(kTexels, 256, 256, F::rgb565, 256), plain, 0, 1, 256 * 256 * 2, 0, 256, 256},
             Case{"xxh32", t(kTexels, 256, 256, F::rgb565, 256), thirty_two, 0, 1, 256 * 256 * 2, 0, 256, 256},
             Case{"max_v 272 of 512", t(kTexels, 512, 512, F::rgb565, 512), plain, 272, 1, 272 * 1024, 0, 512, 512},
             Case{"max_v 0", t(kTexels, 512, 512, F::rgb565, 512), plain, 0, 1, 512 * 1024, 0, 512, 512},
             Case{"max_v 512", t(kTexels, 512, 512, F::rgb565, 512), plain, 512, 1, 512 * 1024, 0, 512, 512},
             Case{"max_v of a 256-high texture", t(kTexels, 256, 256, F::rgb565, 256), plain, 100, 1, 256 * 512, 0,
                  256, 256},
             Case{"hash range 480x272", t(kTexels, 512, 512, F::rgb565, 512), ranged, 0, 272, 960, 1024, 480, 272},
             Case{"hash range and max_v", t(kTexels, 512, 512, F::rgb565, 512), ranged, 300, 272, 960, 1024, 480, 272},
             Case{"DXT1 128x128 skip 2", t(kTexels, 128, 128, F::dxt1, 128), dxt, 0, 1, 8192 - 16, 0, 128, 128},
             Case{"DXT1 128x64 skip 1", t(kTexels, 128, 64, F::dxt1, 128), dxt, 0, 1, 4096 - 8, 0, 128, 64},
             Case{"DXT1 skip past the bytes", t(kTexels, 128, 128, F::dxt1, 128), dxt_past, 0, 1, 0, 0, 128, 128},
             Case{"DXT1 huge skip 128x64", t(kTexels, 128, 64, F::dxt1, 128), dxt_past, 0, 1, 0, 0, 128, 64},
             Case{"DXT1 256 wide, no skip", t(kTexels, 256, 128, F::dxt1, 256), dxt, 0, 1, 256 * 128 / 2, 0, 256, 128},
             Case{"reduce 0.5", t(kTexels, 256, 256, F::rgb565, 256), halved, 0, 1, 65536, 0, 256, 256},
             Case{"reduce above 1", t(kTexels, 256, 256, F::rgb565, 256), over, 0, 1, 131072, 0, 256, 256},
             Case{"reduce below 0", t(kTexels, 256, 256, F::rgb565, 256), under, 0, 1, 0, 0, 256, 256},
             Case{"reduce not a number", t(kTexels, 256, 256, F::rgb565, 256), not_a_number, 0, 1, 131072, 0, 256,
                  256},
             Case{"reduce range 0.25", t(kTexels, 256, 256, F::rgb565, 256), quarter, 0, 1, 32768, 0, 256, 256},
             Case{"reduce range of rows", t(kTexels, 64, 16, F::rgb565, 128), halved, 0, 16, 64, 256, 64, 16},
             Case{"width 64 of 128", t(kTexels, 64, 32, F::rgba5551, 128), plain, 0, 32, 128, 256, 64, 32},
             Case{"buffer width 0, width 8", t(kTexels, 8, 8, F::rgba4444, 0), plain, 0, 1, 8 * 8 * 2, 0, 8, 8},
             Case{"buffer width 0, width 4", t(kTexels, 4, 8, F::rgba4444, 0), plain, 0, 8, 8, 16, 4, 8},
             Case{"buffer width bits above 0x7FF", t(kTexels, 16, 4, F::rgba8888, 0x840), plain, 0, 4, 64, 256, 16,
                  4},
             Case{"buffer width rounded down", t(kTexels, 16, 4, F::rgb565, 21), plain, 0, 1, (4 * 16) * 2, 0, 16, 4},
             Case{"wide buffer, contiguous", t(kTexels, 32, 4, F::rgb565, 16), plain, 0, 1, (16 + 4 * 16) * 2, 0, 32,
                  4},
             Case{"CLUT4", t(kTexels, 64, 64, F::clut4, 64), plain, 0, 1, 64 * 64 / 2, 0, 64, 64},
             Case{"masked address", t(0x48A00004, 64, 64, F::rgba8888, 64), plain, 0, 1, 64 * 64 * 4, 0, 64, 64},
         }) {
        TexturePackKey key;
        uint32_t width = 0;
        uint32_t height = 0;
        ASSERT_TRUE(compute_texture_pack_key(memory_, c.state, c.max_v, c.options, key, width, height)) << c.what;
        const bool xxh64 = c.options.hash == TexturePackHash::xxh64;
        // The span starts at kTexels even for the case whose address is 0x48A00004, which checks
        // that the high bits and the low four are masked off.
        const uint32_t expected = c.stride == 0 ? span_hash(kTexels, c.row_bytes, xxh64)
                                                : rows_hash(kTexels, c.rows, c.row_bytes, c.stride, xxh64);
        EXPECT_EQ(key.data_hash, expected) << c.what;
        EXPECT_EQ(width, c.width) << c.what;
        EXPECT_EQ(height, c.height) << c.what;
        // For a power of two, the count of trailing zeros is its base-2 logarithm: 256x128 gives 8
        // | 7 << 8 = 0x0708. The sizes come from the texture state, so a hash range does not
        // change this part of the key.
        const uint64_t sizes = std::countr_zero(uint32_t{c.state.width}) |
                               (std::countr_zero(uint32_t{c.state.height}) << 8);
        // A palette hash is mixed into the key of a CLUT format, so this plain formula does not
        // hold for it; the next test covers palettes.
        if (c.state.format != F::clut4) {
            EXPECT_EQ(key.cache_key, (uint64_t{kTexels} << 32) | sizes) << c.what;
        }
    }
}

TEST_F(PackKeys, PalettesAreHashedAndXoredIntoTheLowHalf) {
    TextureState state = texture(kTexels, 256, 128, TextureFormat::clut8, 256);
    state.clut_address = kPalette | 0x40000008;
    state.clut_format = 3;
    // The entry offset, 2, sits at bit 16. The whole word is XORed into the key, so its other bits
    // count as well.
    state.clut_mode = 0xC5000000 | (2 << 16) | 0xFF00;
    state.clut_loaded_bytes = 256;
    state.clut_max_loaded_bytes = 1024;
    struct Case {
        uint32_t loaded;
        uint32_t largest;
        uint32_t format;
        uint32_t hashed;  // palette bytes hashed
    };
    // Offset 2 x 16 entries: 128 bytes of 32-bit entries, 64 of 16-bit ones.
    for (const Case& c : {Case{256, 1024, 3, 384}, Case{256, 300, 3, 300}, Case{256, 1024, 1, 320},
                          Case{0, 1024, 3, 128}, Case{256, 0, 3, 0}}) {
        state.clut_loaded_bytes = c.loaded;
        state.clut_max_loaded_bytes = c.largest;
        state.clut_format = c.format;
        const TexturePackOptions options;
        TexturePackKey key;
        uint32_t w = 0;
        uint32_t h = 0;
        ASSERT_TRUE(compute_texture_pack_key(memory_, state, 0, options, key, w, h));
        const uint32_t palette = c.hashed > 0 ? XXH32(at(kPalette), c.hashed, 0xC0108888) : XXH32(nullptr, 0, 0xC0108888);
        // All three XORed values are 32 bits wide, so the address in the high half stays
        // untouched.
        EXPECT_EQ(key.cache_key, (uint64_t{kTexels} << 32) | (0x0708u ^ palette ^ state.clut_mode)) << c.hashed;
        // The palette must not reach the data hash, which stays that of the 256 * 128 index bytes
        // in each case. Default options hash with XXH64.
        EXPECT_EQ(key.data_hash, span_hash(kTexels, 256 * 128, true));
    }
    // Without the address the high half is zero; the low half keeps the palette.
    TexturePackOptions no_address;
    no_address.ignore_address = true;
    TexturePackKey key;
    uint32_t w = 0;
    uint32_t h = 0;
    // The last case left this at 0, which would hash an empty palette. With 1024 the length is 256
    // + 128 = 384 again.
    state.clut_max_loaded_bytes = 1024;
    ASSERT_TRUE(compute_texture_pack_key(memory_, state, 0, no_address, key, w, h));
    EXPECT_EQ(key.cache_key, uint64_t{0x0708u ^ XXH32(at(kPalette), 384, 0xC0108888) ^ state.clut_mode});
    // A palette outside guest memory hashes as empty input and still keys.
    state.clut_address = 0x0C000000;
    // Only the palette is unreadable here, so a key is still made; texels outside memory give
    // none, as the next test checks.
    ASSERT_TRUE(compute_texture_pack_key(memory_, state, 0, no_address, key, w, h));
    EXPECT_EQ(key.cache_key, uint64_t{0x0708u ^ XXH32(nullptr, 0, 0xC0108888) ^ state.clut_mode});
}

TEST_F(PackKeys, NoKeyForUnknownFormatsEmptySizesOrTexelsOutsideMemory) {
    const TexturePackOptions options;
    // Two textures start at 0x09FFF000 and fail only by their extent: one needs 131072 contiguous
    // bytes, the other 256 rows 1024 bytes apart. Checking the first byte or first row alone would
    // let them through.
    for (const TextureState& state :
         {texture(kTexels, 64, 64, static_cast<TextureFormat>(11), 64), texture(kTexels, 0, 64, TextureFormat::rgb565, 64),
          texture(kTexels, 64, 0, TextureFormat::rgb565, 64), texture(0x09FFF000, 256, 256, TextureFormat::rgb565, 256),
          texture(0x09FFF000, 64, 256, TextureFormat::rgb565, 512), texture(0x0C000000, 16, 16, TextureFormat::rgb565, 16)}) {
        // On failure the caller's values must stay as they were, unlike the key parser, which
        // clears its outputs.
        TexturePackKey key{7, 7};
        uint32_t w = 99;
        uint32_t h = 99;
        EXPECT_FALSE(compute_texture_pack_key(memory_, state, 0, options, key, w, h))
            << state.address << " " << state.width << "x" << state.height;
        EXPECT_EQ(key, (TexturePackKey{7, 7}));
        EXPECT_EQ(w, 99u);
    }
}

}  // namespace
}  // namespace kelvane::gpu
