/*
 * These functions turn a draw's texture registers and guest memory into the decisions a texture
 * cache needs, without touching the GPU. One group builds keys: a cheap one from registers alone
 * and a costlier one that mixes the content keys of the sampled levels. Another follows how many
 * rows of a 512-high texture have been drawn. The last compares a texture's byte range with the
 * ranges of render targets, to report an overlap, to refuse one, or to find the target that can
 * stand in for the texture. The functions keep no state of their own; the trace remembers past
 * reports in the log its caller passes in.
 */
#include "gpu/vulkan/texture_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/guest_memory.h"
#include "gpu/ge/ge_state.h"
#include "gpu/ge/ge_trace.h"
#include "gpu/ge/texture_decoder.h"

namespace kelvane::gpu {
namespace {

// Every target range below is taken as this many rows, whatever was really drawn: a target 512
// pixels wide with 4-byte pixels covers 512 * 272 * 4 = 557056 bytes.
constexpr uint32_t kTargetRows = 272;
// Drops the top three address bits, so that addresses differing only there compare as the same
// memory: 0x44000000 becomes 0x04000000.
constexpr uint32_t kMask = 0x1FFFFFFF;

uint32_t target_pixel_bytes(uint32_t format) {
    return format == 3 ? 4 : 2;
}

}  // namespace

// Gathers registers only and reads no guest memory, so it is cheap enough to run for each lookup.
// A register that changes the decoded picture must be added here, or two different textures would
// share one key within a list.
TextureKeyInput texture_key_input(const TextureState& state, uint32_t levels) {
    TextureKeyInput input;
    input.address = state.address;
    input.buffer_width = state.buffer_width;
    // Width goes in the high half and height in the low one: 480x272 gives 0x01E00110.
    input.size = uint32_t{state.width} << 16 | state.height;
    input.format = static_cast<uint32_t>(state.format);
    input.clut_address = state.clut_address;
    input.clut_format = state.clut_format;
    input.swizzled = state.swizzled ? 1 : 0;
    input.levels = levels;
    if (levels >= 2) {
        uint64_t h = 0;
        // Level 0 is already in the fields above. Level k has its registers at index k - 1, and
        // seven such entries are the most that are read.
        for (uint32_t k = 1; k < levels && k <= 7; ++k) {
            const TextureLevel& level = state.level[k - 1];
            // Multiplying after each exclusive-or makes the order count, so two levels with
            // swapped registers hash differently.
            h = (h ^ (uint64_t{level.buffer_width} << 32 | level.address)) * kFnvPrime;
            h = (h ^ (uint64_t{level.width} << 16 | level.height)) * kFnvPrime;
        }
        input.level_hash = h;
    }
    return input;
}

// Reads guest memory through texture_key for each level, so the key follows the texels and not
// just the registers.
uint64_t texture_content_key(const ambrel::GuestMemory& memory, const TextureState& state, uint32_t levels) {
    uint64_t key = texture_key(memory, state);
    if (levels >= 2) {
        // The level count goes in first, so that a texture sampled with two levels and the same
        // one sampled with three do not meet in one cache entry.
        key = (key ^ levels) * kFnvPrime;
        for (uint32_t i = 1; i < levels && i <= 7; ++i) {
            key = (key ^ texture_key(memory, texture_level(state, i))) * kFnvPrime;
        }
    }
    return key;
}

uint32_t texture_cache_limit(const char* text) {
    // Asking for a leading digit turns away signs and blanks, which strtoull would accept: "-1"
    // would otherwise wrap to a huge number. The cast is needed because isdigit is undefined for
    // negative char values.
    if (text == nullptr || !std::isdigit(static_cast<unsigned char>(*text))) {
        return kDefaultTextureCacheLimit;
    }
    // Text after the digits is ignored, so "64x" gives 64. A number too large for the type comes
    // back as the largest value and falls to the default below.
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    if (value == 0 || value > kDefaultTextureCacheLimit) {
        return kDefaultTextureCacheLimit;
    }
    return static_cast<uint32_t>(value);
}

namespace {

// The texel rows a through-mode draw reaches: its largest v, 0 to 512.
uint16_t rows_drawn(const DrawCall& draw) {
    // Starting from zero means that negative v values do not count and that a draw without
    // vertices reaches no rows.
    float largest = 0.0f;
    for (const Vertex& vertex : draw.vertices) {
        // NaN fails the comparison and so never counts.
        if (vertex.v > largest) {
            largest = vertex.v;
        }
    }
    // The limit comes before the cast, since converting a float outside the range of uint16_t is
    // undefined. Fractions are cut off: 300.7 gives 300.
    return static_cast<uint16_t>(std::min(largest, 512.0f));
}

// Small draws share one hint: 1 to 272 rows all give 272, while 300 stays 300 and 0 stays unknown.
uint16_t hint_of_rows(uint16_t rows) {
    if (rows == 0) {
        return 0;
    }
    return rows < 273 ? 272 : rows;
}

}  // namespace

uint16_t used_height_hint(const DrawCall& draw) {
    if (draw.texture.height != 512) {
        return 0;
    }
    if (!draw.through) {
        return 512;
    }
    return hint_of_rows(rows_drawn(draw));
}

uint16_t next_used_height(uint16_t current, const DrawCall& draw) {
    // 512 is the end state: once a texture has reached it, no later draw changes the hint.
    if (draw.texture.height != 512 || current >= 512) {
        return current;
    }
    if (!draw.through) {
        return 512;
    }
    const uint16_t rows = rows_drawn(draw);
    if (current != 0) {
        // A hint that proves too small jumps straight to the full height and not to the new row
        // count: 272 followed by a draw of 300 rows gives 512.
        return current >= rows ? current : 512;
    }
    return hint_of_rows(rows);
}

void trace_framebuffer_texture(std::ostream& out, const DrawCall& draw, uint64_t frame,
                               const std::vector<FramebufferCandidate>& targets, FramebufferTraceLog& log) {
    constexpr size_t kMostReported = 400;
    static constexpr uint32_t kBits[11] = {16, 16, 16, 32, 4, 8, 16, 32, 4, 8, 8};
    const TextureState& t = draw.texture;
    const auto format = static_cast<uint32_t>(t.format);
    // A format number past the table counts as 32 bits, the widest entry, so the range below is
    // not cut short for it.
    const uint32_t bits = format < 11 ? kBits[format] : 32;
    const char* mode = draw.through ? " through" : " transform";
    uint32_t source = 0;
    uint32_t destination = 0;
    const bool copied = find_vram_copy(t.address, source, destination);
    // The insert stands last because it also records the texture: one that fails the earlier tests
    // leaves no mark. Once 400 are logged, the size test stops further reports.
    if ((copied || (t.width >= 256 && t.height >= 128)) && log.large.size() < kMostReported &&
        log.large.insert({t.address, format, t.width, t.height, t.buffer_width}).second) {
        out << "[fbtex] frame " << frame << " large or copied texture 0x" << hex_lower(t.address) << " fmt=" << format
            << " " << t.width << "x" << t.height << " bufw=" << t.buffer_width << " swizzled=" << (t.swizzled ? 1 : 0)
            << " drawn to 0x" << hex_lower(draw.framebuffer_address) << mode;
        if (copied) {
            out << " copied from VRAM 0x" << hex_lower(source) << " to 0x" << hex_lower(destination);
        }
        out << "\n";
    }
    const uint64_t start = t.address & kMask;
    // The wider of width and buffer width is used, so the range may run past the last texel but
    // does not end before it. At 4 bits, 512x512 gives 512 * 512 * 4 / 8 = 131072 bytes.
    const uint64_t end = start + uint64_t{std::max<uint32_t>(t.width, t.buffer_width)} * t.height * bits / 8;
    // Default vertices stand in for an empty draw, because front and back are undefined on an
    // empty vector.
    const Vertex first = draw.vertices.empty() ? Vertex{} : draw.vertices.front();
    const Vertex last = draw.vertices.empty() ? Vertex{} : draw.vertices.back();
    for (const FramebufferCandidate& target : targets) {
        const uint64_t target_start = target.address & kMask;
        const uint64_t target_end =
            target_start + uint64_t{target.buffer_width} * kTargetRows * target_pixel_bytes(target.format);
        // Both ranges leave out their end, so a texture that starts exactly where a target stops
        // does not overlap it.
        if (start >= target_end || target_start >= end) {
            continue;
        }
        // The key holds both the target and the buffer drawn to, so the same texture is reported
        // again when it is drawn somewhere else.
        if (log.overlaps.size() >= kMostReported ||
            !log.overlaps
                 .insert({t.address, format, t.width, t.height, t.buffer_width, target.address,
                          draw.framebuffer_address})
                 .second) {
            continue;
        }
        // The offset is computed in signed 64 bits, so a texture that begins before the target
        // prints a negative number instead of a wrapped one.
        out << "[fbtex] frame " << frame << " texture 0x" << hex_lower(t.address) << " fmt=" << format << " " << t.width
            << "x" << t.height << " bufw=" << t.buffer_width << " swizzled=" << (t.swizzled ? 1 : 0)
            << " filter=" << t.min_filter << "/" << t.mag_filter << " wrap=" << t.clamp_u << "/" << t.clamp_v
            << " in framebuffer 0x" << hex_lower(target.address) << " (stride=" << target.buffer_width
            << " fmt=" << target.format << " last drawn frame " << target.drawn_frame << ", offset "
            << int64_t{t.address} - int64_t{target.address} << ") drawn to 0x" << hex_lower(draw.framebuffer_address)
            << " fmt=" << draw.framebuffer_format << mode << " prim=" << static_cast<uint32_t>(draw.prim)
            << " verts=" << draw.vertices.size() << " pos=(" << first.x << "," << first.y << ")-(" << last.x << ","
            << last.y << ") uv=(" << first.u << "," << first.v << ")-(" << last.u << "," << last.v << ") uvscale=("
            << t.scale_u << "," << t.scale_v << "," << t.offset_u << "," << t.offset_v
            << ") blend=" << (draw.blend.enabled ? 1 : 0) << " tfx=" << t.function << "\n";
    }
}

bool overlaps_live_target(uint32_t address, uint64_t bytes, const std::vector<FramebufferCandidate>& targets) {
    const uint64_t start = address & kMask;
    const uint64_t end = start + bytes;
    for (const FramebufferCandidate& target : targets) {
        // A target whose layouts are not ready yet does not count as live.
        if (!target.layouts_ready) {
            continue;
        }
        const uint64_t target_start = target.address & kMask;
        const uint64_t target_end =
            target_start + uint64_t{target.buffer_width} * kTargetRows * target_pixel_bytes(target.format);
        if (start < target_end && target_start < end) {
            return true;
        }
    }
    return false;
}

// Works in two passes: the loop picks the best target by address, stride and pixel size, then the
// kept guest words of that one target are checked against memory. If they differ, the answer is no
// match; the next best target is not tried.
std::optional<FramebufferMatch> find_framebuffer_match(const ambrel::GuestMemory& memory, const TextureState& state,
                                                       const std::vector<FramebufferCandidate>& targets) {
    const bool direct = state.format == TextureFormat::rgb565 || state.format == TextureFormat::rgba5551 ||
                        state.format == TextureFormat::rgba4444 || state.format == TextureFormat::rgba8888;
    if (state.swizzled || !direct || state.width == 0 || state.height == 0) {
        return std::nullopt;
    }
    const bool wide = state.format == TextureFormat::rgba8888;
    const uint32_t pixel = wide ? 4 : 2;
    const uint32_t address = state.address & kMask;
    std::optional<FramebufferMatch> best;
    bool best_exact = false;
    uint64_t best_stamp = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        const FramebufferCandidate& target = targets[i];
        // Pixel sizes must agree, 4 bytes with 4 or 2 with 2, since the offset is later divided by
        // one size for both.
        if (!target.layouts_ready || target.guest_words == nullptr || target.guest_words->empty() ||
            (target.format == 3) != wide) {
            continue;
        }
        const uint32_t target_address = target.address & kMask;
        // Refusing targets that start after the texture also keeps the unsigned subtraction below
        // from wrapping.
        if (target_address > address) {
            continue;
        }
        const uint64_t offset = address - target_address;
        // Equal strides are required because the position is found by dividing by the stride; with
        // different ones the rows would drift apart.
        if (offset >= uint64_t{target.buffer_width} * kTargetRows * pixel || state.buffer_width != target.buffer_width ||
            offset % pixel != 0) {
            continue;
        }
        const bool exact = offset == 0;
        // A target that starts exactly at the texture beats one that merely contains it, even if
        // the latter was drawn later. Between equals the higher draw stamp wins, and on a tie the
        // earlier candidate stays.
        if (best && ((best_exact && !exact) || (best_exact == exact && best_stamp >= target.draw_stamp))) {
            continue;
        }
        best = FramebufferMatch{i, 0, 0};
        best_exact = exact;
        best_stamp = target.draw_stamp;
    }
    if (!best) {
        return std::nullopt;
    }
    const FramebufferCandidate& target = targets[best->target];
    const uint32_t target_address = target.address & kMask;
    // The game may have drawn over the target's memory with the processor
    // since: every kept word inside the texture must still be there.
    const uint64_t texture_end = address + uint64_t{state.height} * state.buffer_width * pixel;
    const std::vector<uint32_t>& words = *target.guest_words;
    for (size_t w = 0; w < words.size(); ++w) {
        const uint64_t word_address = target_address + uint64_t{w} * 256;
        if (word_address < address || word_address + 4 > texture_end) {
            continue;
        }
        // Puts back the top bits that the mask removed, so that memory is read through the
        // target's own form of the address.
        const uint32_t guest = static_cast<uint32_t>(word_address) | (target.address & ~kMask);
        if (!memory.contains(guest, 4) || memory.load32(guest) != words[w]) {
            return std::nullopt;
        }
    }
    // With a stride of 512 and 4-byte pixels, an offset of 32784 bytes is texel 8196, which is x 4
    // in row 16.
    const uint64_t texel = (address - target_address) / pixel;
    const uint64_t x = texel % target.buffer_width;
    const uint64_t y = texel / target.buffer_width;
    // A start in column 480 or beyond is refused, even though the stride may be wider than that.
    if (x > 479 || y >= kTargetRows) {
        return std::nullopt;
    }
    best->x = static_cast<uint32_t>(x);
    best->y = static_cast<uint32_t>(y);
    return best;
}

}  // namespace kelvane::gpu
