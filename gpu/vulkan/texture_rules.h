// The texture cache's rules that need no GPU: the registers that select a
// cached texture within a display list, its content key over all sampled
// levels, the cache's size limit, and which render target a texture's guest
// memory stands for.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <vector>

#include "gpu/ge/draw_records.h"

namespace ambrel {
class GuestMemory;
}

namespace kelvane::gpu {

inline constexpr uint64_t kFnvPrime = 1099511628211ull;
inline constexpr uint32_t kDefaultTextureCacheLimit = 1024;

// The registers of one lookup; equal inputs within a display list share
// one content key.
struct TextureKeyInput {
    uint32_t address = 0;
    uint32_t buffer_width = 0;
    uint32_t size = 0;
    uint32_t format = 0;
    uint32_t clut_address = 0;
    uint32_t clut_format = 0;
    uint8_t swizzled = 0;
    uint32_t levels = 0;
    uint64_t level_hash = 0;
    auto operator<=>(const TextureKeyInput&) const = default;
};

TextureKeyInput texture_key_input(const TextureState& state, uint32_t levels);
// The content key of `levels` levels: level 0's key alone for one level.
uint64_t texture_content_key(const ambrel::GuestMemory& memory, const TextureState& state, uint32_t levels);
// The cache's limit from its switch's text: 1 to 1024, 1024 for no number.
uint32_t texture_cache_limit(const char* text);

// How many rows of a 512-high texture a draw may show, for texture packs
// that hash only those: 0 for other heights; in through mode the largest v
// of the draw (0, or 272 at least); else 512.
uint16_t used_height_hint(const DrawCall& draw);
// The hint of a cached 512-high texture after another draw of it: 512 out
// of through mode; in it, a known hint stays while it covers the rows drawn
// and becomes 512 otherwise, and an unknown one is found as for a new
// texture. It only grows, so a pack is never asked about fewer rows.
uint16_t next_used_height(uint16_t current, const DrawCall& draw);

// What the texture cache needs to know of one render target.
struct FramebufferCandidate {
    uint32_t address = 0;
    uint32_t buffer_width = 0;
    uint32_t format = 0;  // the GE's frame-buffer format; 3 is 8888
    uint64_t draw_stamp = 0;
    bool layouts_ready = false;
    // One guest word per 256 bytes from the target's start, as drawn.
    const std::vector<uint32_t>* guest_words = nullptr;
    uint64_t drawn_frame = 0;
};

// One guest word per 256 bytes of a target's guest buffer (`buffer_width` x
// 272 pixels of `format`); empty when the buffer is not inside guest memory.
void sample_guest_words(const ambrel::GuestMemory& memory, uint32_t address, uint32_t buffer_width, uint32_t format,
                        std::vector<uint32_t>& words);

struct FramebufferMatch {
    size_t target = 0;  // index into the candidates
    uint32_t x = 0;
    uint32_t y = 0;
};

// The render target a texture samples directly, when its guest memory
// still holds what the target drew there.
std::optional<FramebufferMatch> find_framebuffer_match(const ambrel::GuestMemory& memory, const TextureState& state,
                                                       const std::vector<FramebufferCandidate>& targets);
// What the frame-buffer texture trace has already reported.
struct FramebufferTraceLog {
    std::set<std::array<uint32_t, 5>> large;     // address, format, width, height, buffer width
    std::set<std::array<uint32_t, 7>> overlaps;  // ... target address, frame-buffer address
};
// Reports a texture that may be a picture the game drew or copied: once per
// large or VRAM-copied texture, and once per render target it overlaps.
void trace_framebuffer_texture(std::ostream& out, const DrawCall& draw, uint64_t frame,
                               const std::vector<FramebufferCandidate>& targets, FramebufferTraceLog& log);

// Whether the bytes from `address` overlap the guest range of a live target.
bool overlaps_live_target(uint32_t address, uint64_t bytes, const std::vector<FramebufferCandidate>& targets);

// The cache's switches, read from the environment on first use
// (VESK_SYNC_UPLOADS, VESK_SYNC_TEXTURE_DECODE, VESK_NO_BUFFER_REUSE,
// VESK_NO_LOOKUP_CACHE, VESK_NO_MIPMAPS, VESK_TRACE_WHITE_TEXTURES,
// VESK_TEXTURE_CACHE_LIMIT); tests may change them.
struct TextureCacheSwitches {
    bool sync_uploads = false;
    bool sync_decode = false;
    bool no_buffer_reuse = false;
    bool no_lookup_cache = false;
    bool no_mipmaps = false;
    bool trace_white = false;
    uint32_t limit = kDefaultTextureCacheLimit;
    uint32_t hardware_threads = 0;
};
TextureCacheSwitches& texture_cache_switches();

// Process-wide counts of the cache's work, for measurements.
struct TextureCacheCounters {
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t evictions = 0;
    uint64_t uploaded_bytes = 0;
    uint64_t target_copies = 0;
};
TextureCacheCounters& texture_cache_counters();

}  // namespace kelvane::gpu
