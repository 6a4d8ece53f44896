// The key by which a pack names a replacement: the guest texture's address
// and size, a hash of its texels and, for palette formats, of its palette.
// Packs are made with exactly this scheme, so every seed, mask and bit
// position below is fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ambrel {
class GuestMemory;
}

namespace kelvane::gpu {

struct TextureState;

enum class TexturePackHash : uint8_t { xxh32 = 0, xxh64 = 1 };

struct TexturePackKey {
    // Bits 0-7 and 8-15 the size exponents, 32-63 the masked address; the
    // low half is XORed with the palette's hash for palette formats.
    uint64_t cache_key = 0;
    uint32_t data_hash = 0;
    bool operator==(const TexturePackKey&) const = default;
};

struct TexturePackOptions {
    TexturePackHash hash = TexturePackHash::xxh64;
    bool ignore_address = false;
    bool reduce_hash = false;
    float reduce_hash_value = 0.5f;
    bool ignore_mipmap = false;
    uint32_t skip_dxt1_blocks_128x64 = 0;
    uint32_t skip_dxt1_blocks_128x128 = 0;
    // (address << 32) | (width << 16) | height -> the width and height hashed.
    std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> hash_ranges;
    // (width << 16) | height -> the fraction of the bytes hashed.
    std::unordered_map<uint32_t, float> reduce_hash_ranges;
};

// "%016llx%08x": 24 lower-case digits, the cache key first.
std::string format_texture_pack_key(const TexturePackKey& key);
// A key text, optionally followed by "_" and a mip level; both outputs are
// cleared first.
bool parse_texture_pack_key(std::string_view text, TexturePackKey& key, int32_t& level);
// The data hash of a byte range: XXH64 (low 32 bits) or XXH32.
uint32_t texture_pack_hash(const uint8_t* bytes, size_t length, bool xxh64);
// The key of a guest texture, hashed where it lies in guest memory. `max_v`
// is the largest V coordinate seen for the texture (0 for none). On true
// `width` and `height` are the size that was hashed (a hash range's, else
// the texture's own); false means the texture has no key.
bool compute_texture_pack_key(const ambrel::GuestMemory& memory, const TextureState& state, uint16_t max_v,
                              const TexturePackOptions& options, TexturePackKey& key, uint32_t& width,
                              uint32_t& height);

}  // namespace kelvane::gpu
