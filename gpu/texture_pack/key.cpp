// The pack key of a texture: the hash of its texels and palette, and the key's text form.
#include "gpu/texture_pack/key.h"

#include <xxhash.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "core/guest_memory.h"
#include "gpu/ge/draw_records.h"
#include "platform/hex_digit.h"

namespace kelvane::gpu {

namespace {

// The seeds are part of each key: changing one gives the same texture another name, and images
// already named by the old key are no longer found.
constexpr uint32_t kDataSeed = 0xBACD7814;
constexpr uint32_t kPaletteSeed = 0xC0108888;
constexpr uint32_t kAddressMask = 0x0FFFFFF0;
// Indexed by the number of the texture format, so the order has to follow TextureFormat; the
// length is also the limit for accepted formats.
constexpr std::array<uint32_t, 11> kBitsPerTexel = {16, 16, 16, 32, 4, 8, 16, 32, 4, 8, 8};

// Counts are scaled in single precision, as the packs' makers did.
uint32_t scaled(uint32_t count, float fraction) {
    return static_cast<uint32_t>(static_cast<float>(count) * fraction);
}

int32_t decimal_level(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Capping at each digit keeps any length of input from overflowing. The cap is one above
        // INT32_MAX so that -2147483648 can still be reached; no digits at all give 0.
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t{INT32_MAX} + 1);
    }
    value = negative ? -value : value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

std::string format_texture_pack_key(const TexturePackKey& key) {
    char text[32];
    std::snprintf(text, sizeof text, "%016" PRIx64 "%08" PRIx32, key.cache_key, key.data_hash);
    return text;
}

// Reads up to 16 digits of cache key, up to 8 of data hash, then an optional level. Shorter keys
// are valid: "12_3" gives cache key 0x12, data hash 0 and level 3. Only a first character that is
// no hex digit fails; other trailing text is passed over with level 0.
bool parse_texture_pack_key(std::string_view text, TexturePackKey& key, int32_t& level) {
    key = {};
    level = 0;
    if (text.empty() || platform::hex_digit(text[0]) < 0) {
        return false;
    }
    size_t at = 0;
    while (at < text.size() && at < 16 && platform::hex_digit(text[at]) >= 0) {
        key.cache_key = (key.cache_key << 4) | static_cast<uint64_t>(platform::hex_digit(text[at]));
        ++at;
    }
    if (at == text.size()) {
        return true;
    }
    if (at == 16) {
        const size_t end = std::min<size_t>(text.size(), 24);
        while (at < end && platform::hex_digit(text[at]) >= 0) {
            key.data_hash = (key.data_hash << 4) | static_cast<uint32_t>(platform::hex_digit(text[at]));
            ++at;
        }
        if (at == text.size()) {
            return true;
        }
    }
    if (text[at] == '_') {
        level = decimal_level(text.substr(at + 1));
    }
    return true;
}

uint32_t texture_pack_hash(const uint8_t* bytes, size_t length, bool xxh64) {
    if (xxh64) {
        return static_cast<uint32_t>(XXH64(bytes, length, kDataSeed));
    }
    return XXH32(bytes, length, kDataSeed);
}

// The outputs are written only on success. Width and height describe the image the key stands for,
// which a hash range can make smaller than the texture.
bool compute_texture_pack_key(const ambrel::GuestMemory& memory, const TextureState& state, uint16_t max_v,
                              const TexturePackOptions& options, TexturePackKey& key, uint32_t& width,
                              uint32_t& height) {
    const auto format = static_cast<uint32_t>(state.format);
    const uint32_t w = state.width;
    const uint32_t h = state.height;
    if (format >= kBitsPerTexel.size() || w == 0 || h == 0) {
        return false;
    }
    const uint32_t bpp = kBitsPerTexel[format];
    // Texels in 16 bytes, to which the buffer width is rounded down: at 16 bits that is 8, so 100
    // becomes 96, and 5 becomes 0 and is then raised to 8.
    const uint32_t alignment = 128 / bpp;
    uint32_t buffer_width = (state.buffer_width & 0x7FF) / alignment * alignment;
    if (buffer_width == 0) {
        buffer_width = alignment;
    }
    const uint32_t address = state.address & kAddressMask;

    uint32_t hashed_width = w;
    uint32_t hashed_height = h;
    uint32_t reported_height = h;
    const uint64_t range_key = (uint64_t{address} << 32) | (w << 16) | h;
    if (auto range = options.hash_ranges.find(range_key); range != options.hash_ranges.end()) {
        hashed_width = range->second.first;
        hashed_height = range->second.second;
        reported_height = hashed_height;
    } else if (h == 512 && max_v >= 1 && max_v <= 511) {
        // Shortens only what is hashed; the reported height stays 512, whereas a hash range
        // changes both.
        hashed_height = max_v;
    }

    float fraction = 1.0f;
    if (options.reduce_hash) {
        fraction = options.reduce_hash_value;
        const auto reduced = options.reduce_hash_ranges.find((hashed_width << 16) | hashed_height);
        if (reduced != options.reduce_hash_ranges.end()) {
            fraction = reduced->second;
        }
        // A fraction that is no number hashes everything: such a key can
        // only miss, never name another texture's image.
        fraction = std::isnan(fraction) ? 1.0f : std::clamp(fraction, 0.0f, 1.0f);
    }

    const bool xxh64 = options.hash == TexturePackHash::xxh64;
    uint32_t data_hash = 0;
    // A texture narrower than its buffer is hashed row by row, to keep the unused bytes at the row
    // ends out of the key. The fraction shortens each row, not the number of rows.
    if (hashed_width < buffer_width) {
        const uint32_t row = scaled(hashed_width * bpp / 8, fraction);
        const uint32_t stride = buffer_width * bpp / 8;
        // The last row counts without its padding: 48 of 64 texels at 16 bits and 32 rows give 31
        // * 128 + 96 = 4064 bytes.
        const uint64_t span = hashed_height == 0 ? 0 : uint64_t{hashed_height - 1} * stride + row;
        const uint8_t* bytes = memory.raw_pointer(address, span);
        if (bytes == nullptr) {
            return false;
        }
        for (uint32_t y = 0; y < hashed_height; ++y, bytes += stride) {
            data_hash = (data_hash * 11) ^ texture_pack_hash(bytes, row, xxh64);
        }
    } else {
        // One run from the first texel to the end of the last row, which may reach past the buffer
        // width: 128 wide in a buffer of 64, 32 rows at 8 bits, is 64 + 2048 = 2112 bytes.
        uint32_t count = scaled(((hashed_width - buffer_width) + hashed_height * buffer_width) * bpp / 8, fraction);
        if (format == static_cast<uint32_t>(TextureFormat::dxt1) && w == 128) {
            uint64_t skip = 0;
            if (h == 128) {
                skip = uint64_t{8} * options.skip_dxt1_blocks_128x128;
            } else if (h == 64) {
                skip = uint64_t{8} * options.skip_dxt1_blocks_128x64;
            }
            // A DXT1 block has 8 bytes, so skipping 2 blocks of an 8192-byte texture hashes 8176;
            // the skipped bytes are those at the end.
            count = skip > count ? 0 : count - static_cast<uint32_t>(skip);
        }
        const uint8_t* bytes = memory.raw_pointer(address, count);
        if (bytes == nullptr) {
            return false;
        }
        data_hash = texture_pack_hash(bytes, count, xxh64);
    }

    // For powers of two these are the logarithms: 256 x 128 gives 0x0708. Other sizes share
    // values, 480 giving 5 just as 32 does.
    uint64_t cache_key = static_cast<uint64_t>(std::countr_zero(static_cast<uint16_t>(w))) |
                         (static_cast<uint64_t>(std::countr_zero(static_cast<uint16_t>(h))) << 8);
    if (!options.ignore_address) {
        cache_key |= uint64_t{address} << 32;
    }
    if (format >= static_cast<uint32_t>(TextureFormat::clut4) && format <= static_cast<uint32_t>(TextureFormat::clut32)) {
        // The palette is hashed from its address through the end of the loaded part, entries
        // before the start included. With 4-byte entries and a start field of 2, start is 128, so
        // 64 loaded bytes make 192, unless the maximum is lower.
        const uint32_t start = ((state.clut_mode >> 16) & 0x1F) * 16 * (state.clut_format == 3 ? 4 : 2);
        const uint32_t wanted = static_cast<uint32_t>(
            std::min<uint64_t>(state.clut_max_loaded_bytes, uint64_t{start} + state.clut_loaded_bytes));
        const uint8_t* palette = wanted > 0 ? memory.raw_pointer(state.clut_address & kAddressMask, wanted) : nullptr;
        // A palette that is empty or cannot be reached hashes as no bytes, so the texture still
        // gets a key.
        const uint32_t palette_hash =
            palette != nullptr ? XXH32(palette, wanted, kPaletteSeed) : XXH32(nullptr, 0, kPaletteSeed);
        // Only the low 32 bits change, which leaves the address in the upper half intact.
        cache_key ^= static_cast<uint64_t>(palette_hash ^ state.clut_mode);
    }
    key = {cache_key, data_hash};
    width = hashed_width;
    height = reported_height;
    return true;
}

}  // namespace kelvane::gpu
