// The content key of a texture, and sizes and mip levels of texture states.
#include <algorithm>
#include <bit>
#include <cstring>

#include "core/guest_memory.h"
#include "gpu/ge/texture_decoder.h"
#include "gpu/ge/texture_texels.h"

namespace kelvane::gpu {

namespace {

using namespace texels;

// The standard 64-bit FNV offset basis and prime. Because the prime is odd, multiplying by it
// modulo 2^64 loses nothing, so two different values mixed into the same state give two different
// states.
constexpr uint64_t kOffsetBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kPrime = 0x100000001B3ull;
// Textures up to this size hash every byte; larger ones one word in 256.
constexpr uint64_t kFullHashLimit = 65536;
constexpr uint32_t kSampleStep = 256;
// Mixed for a CLUT entry outside guest memory; no 32-bit value equals it.
constexpr uint64_t kMissingEntry = ~0ull;

struct Hash {
    uint64_t h = kOffsetBasis;
    // Takes a whole 64-bit value per step, not a byte as plain FNV does, so mixing a word and
    // mixing its bytes one by one give different keys.
    void mix(uint64_t v) { h = (h ^ v) * kPrime; }
};

// Copied with memcpy because a guest texture can start at an address the host type is not aligned
// for.
uint64_t read64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

uint32_t read32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Four FNV lanes over whole 32-byte blocks, then the tail byte by byte.
void hash_all_bytes(Hash& hash, const uint8_t* bytes, uint64_t length) {
    // All lanes start from the state so far, so the fields mixed before the texels influence every
    // lane.
    const uint64_t seed = hash.h;
    uint64_t g = seed;
    uint64_t a = seed ^ 0x9E3779B97F4A7C15ull;
    uint64_t d = seed ^ 0xC2B2AE3D27D4EB4Full;
    uint64_t c = seed ^ 0x165667B19E3779F9ull;
    const uint64_t blocks = length / 32;
    for (uint64_t i = 0; i < blocks; ++i) {
        const uint8_t* p = bytes + i * 32;
        g = (g ^ read64(p)) * kPrime;
        a = (a ^ read64(p + 8)) * kPrime;
        d = (d ^ read64(p + 16)) * kPrime;
        c = (c ^ read64(p + 24)) * kPrime;
    }
    // The only place where lane g reaches the result, by way of a.
    if (blocks != 0) {
        a ^= (g ^ seed) * kPrime;
    }
    // A multiplication between the lanes makes their order count: swapping the contents of two
    // lanes changes the key.
    hash.h = ((((a * kPrime) ^ d) * kPrime) ^ c) * kPrime;
    // At most 31 bytes are left. For a length of 100, three blocks cover 96 bytes and this loop
    // mixes the last 4.
    for (uint64_t i = blocks * 32; i < length; ++i) {
        hash.mix(bytes[i]);
    }
}

// Bits per texel as the key counts them: DXT1 as 4, DXT3, DXT5 and anything
// unknown as 8.
uint32_t key_bits(TextureFormat format) {
    // Tested first because bits_per_texel gives 0 for the block formats, which would otherwise
    // count as 8. A DXT1 block holds 16 texels in 8 bytes, hence 4 bits each.
    if (format == TextureFormat::dxt1) {
        return 4;
    }
    const uint32_t bits = bits_per_texel(format);
    return bits != 0 ? bits : 8;
}

// Every CLUT entry the texture can reach, so that changing any colour it
// shows changes the key, while entries it cannot reach leave it alone.
void hash_clut(Hash& hash, const ambrel::GuestMemory& memory, const TextureState& state) {
    const ClutMode mode(state);
    const uint32_t bits = bits_per_texel(state.format);
    const uint32_t size = mode.entry_bytes();
    const uint32_t first = mode.start;
    // Each reachable entry contains the bits of start, so start is the lowest entry and this the
    // highest. With 4-bit texels, shift 0, mask 0xFF and start 16 the range is entries 16 to 31.
    const uint32_t last = mode.reachable_bits(bits) | mode.start;
    const uint32_t base = state.clut_address + first * size;
    const uint8_t* range = memory.raw_pointer(base, uint64_t{last - first + 1} * size);
    mode.for_each_entry(bits, [&](uint32_t entry) {
        if (range != nullptr) {
            // Zeroed so that a 2-byte entry leaves the upper half clear and, on a little-endian
            // host, mixes the same value as the load16 path below.
            uint32_t value = 0;
            std::memcpy(&value, range + (entry - first) * size, size);
            hash.mix(value);
            return;
        }
        const uint32_t address = state.clut_address + entry * size;
        if (!memory.contains(address, size)) {
            hash.mix(kMissingEntry);
        } else {
            hash.mix(size == 4 ? memory.load32(address) : memory.load16(address));
        }
    });
}

}  // namespace

uint64_t texture_key(const ambrel::GuestMemory& memory, const TextureState& state) {
    Hash hash;
    hash.mix(state.address);
    // 256 x 128 packs as 0x01000080, so swapping width and height changes the key.
    hash.mix((uint32_t{state.width} << 16) | state.height);
    hash.mix(static_cast<uint32_t>(state.format));
    hash.mix(state.buffer_width);
    hash.mix(state.swizzled ? 1 : 0);
    const bool clut = indexed(state.format);
    // Mixed for indexed formats only, so CLUT registers left over from another draw do not split
    // the key of a direct-colour texture.
    if (clut) {
        hash.mix(state.clut_address);
        hash.mix(state.clut_format);
        hash.mix(state.clut_shift);
        hash.mix(state.clut_mask);
        hash.mix(state.clut_start);
    }
    const uint64_t length = uint64_t{state.width} * state.height * key_bits(state.format) / 8;
    const auto& switches = texture_decode_switches();
    // The 3 extra bytes cover the last sampled word. With a length of 257 it starts at offset 256
    // and ends at 260, which is length + 3.
    if (const uint8_t* bytes = memory.raw_pointer(state.address, length + 3)) {
        if (length <= kFullHashLimit && !switches.sampled_keys) {
            hash_all_bytes(hash, bytes, length);
        } else {
            for (uint64_t offset = 0; offset < length; offset += kSampleStep) {
                hash.mix(read32(bytes + offset));
            }
        }
    } else {
        // Without a contiguous host range even a small texture is sampled, and sampling stops at
        // the first word outside guest memory.
        for (uint64_t offset = 0; offset < length; offset += kSampleStep) {
            const uint32_t address = state.address + static_cast<uint32_t>(offset);
            if (!memory.contains(address, 4)) {
                break;
            }
            hash.mix(memory.load32(address));
        }
    }
    if (clut) {
        hash_clut(hash, memory, state);
    }
    return hash.h;
}

uint64_t texture_bytes(const TextureState& state) {
    // Partial blocks count as whole ones: 10 x 6 texels take 3 x 2 blocks, 48 bytes as DXT1 and 96
    // as DXT3 or DXT5.
    const uint64_t blocks = uint64_t{(state.width + 3u) / 4} * ((state.height + 3u) / 4);
    switch (state.format) {
    case TextureFormat::dxt1:
        return blocks * 8;
    case TextureFormat::dxt3:
    case TextureFormat::dxt5:
        return blocks * 16;
    default:
        return uint64_t{state.height} * row_bytes(state);
    }
}

TextureState texture_level(const TextureState& state, uint32_t level) {
    TextureState result = state;
    // The table starts at level 1, hence the index minus one. Any other level returns the state
    // unchanged; format, swizzling and CLUT carry over from level 0.
    if (level >= 1 && level <= 7) {
        const TextureLevel& source = state.level[level - 1];
        result.address = source.address;
        result.buffer_width = source.buffer_width;
        result.width = source.width;
        result.height = source.height;
    }
    return result;
}

uint32_t sampled_level_count(const TextureState& state) {
    if (state.levels > 1 && (state.min_filter & 4) != 0) {
        // Level 0 plus the seven entries of the level table make 8 at most.
        return std::min<uint32_t>(state.levels, 8);
    }
    return 1;
}

const char* mip_level_problem(const ambrel::GuestMemory& memory, const TextureState& state, uint32_t level) {
    const TextureState at = texture_level(state, level);
    // Shifting a 32-bit value by 32 or more is undefined, so the shift is capped. Sizes stop at 1:
    // for 256 x 64, level 7 must be 2 x 1.
    const uint32_t shift = std::min<uint32_t>(level, 31);
    const uint32_t width = std::max<uint32_t>(1, uint32_t{state.width} >> shift);
    const uint32_t height = std::max<uint32_t>(1, uint32_t{state.height} >> shift);
    if (at.width != width || at.height != height) {
        return "is not half the level before it";
    }
    if (!memory.contains(at.address, texture_bytes(at))) {
        return "lies outside guest memory";
    }
    return nullptr;
}

int32_t ge_log16(float x) {
    // The shift and mask keep the 8 exponent bits and the top 4 mantissa bits and drop the sign;
    // 2032 is the exponent bias 127 x 16. 1.0 gives 0 and 2.0 gives 16, with straight lines
    // between powers of two: 3.0 gives 24, where the exact value is about 25.4.
    return static_cast<int32_t>((std::bit_cast<uint32_t>(x) >> 19) & 0xFFF) - 2032;
}

}  // namespace kelvane::gpu
