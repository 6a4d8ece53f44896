// The GPU-free rules of replacement textures: budget, upload allowance, mip chain, size limits, status text.
#include "gpu/vulkan/replacement_rules.h"

#include <algorithm>
#include <bit>

namespace kelvane::gpu {

// Reading stops at the first character that is not a digit, so "512MB" gives 512 MiB, while "-1"
// or a leading space leaves no digits and gives the default.
uint64_t replacement_budget(const char* text) {
    if (text == nullptr || *text == '\0') {
        return kDefaultReplacementBudget;
    }
    uint64_t mib = 0;
    bool digits = false;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        digits = true;
        // Past a petabyte the exact figure no longer matters.
        mib = std::min<uint64_t>(mib * 10 + static_cast<uint64_t>(*p - '0'), 1ull << 30);
    }
    if (!digits || mib < 64) {
        return kDefaultReplacementBudget;
    }
    // The cap of 2^30 MiB makes this shift at most 2^50 bytes, well within 64 bits.
    return mib << 20;
}

uint32_t replacement_levels(uint32_t width, uint32_t height) {
    // The 1u gives a 0x0 size one level instead of none. For 1000x600 the bit width of 1000 is 10,
    // so the chain has 10 levels.
    const uint32_t largest = std::max({width, height, 1u});
    return static_cast<uint32_t>(std::bit_width(largest));
}

std::vector<MipExtent> replacement_mip_extents(uint32_t width, uint32_t height) {
    std::vector<MipExtent> extents;
    const uint32_t levels = replacement_levels(width, height);
    extents.reserve(levels);
    MipExtent extent{std::max(width, 1u), std::max(height, 1u)};
    for (uint32_t level = 0; level < levels; ++level) {
        extents.push_back(extent);
        // Each side halves on its own, rounding down: 5x2 gives 5x2, 2x1, 1x1.
        extent = {std::max(extent.width / 2, 1u), std::max(extent.height / 2, 1u)};
    }
    return extents;
}

std::string replacement_size_error(const std::string& file, uint32_t width, uint32_t height, uint32_t max_dimension) {
    if (width == 0 || height == 0) {
        return "[texpack] " + file + " is empty (" + std::to_string(width) + "x" + std::to_string(height) + ")";
    }
    if (width > max_dimension || height > max_dimension) {
        return "[texpack] " + file + " is " + std::to_string(width) + "x" + std::to_string(height) +
               ", larger than the " + std::to_string(max_dimension) + " pixels this GPU takes";
    }
    return {};
}

// Asking does not count the bytes: the caller reports them through uploaded(), or later calls in
// the same frame see too low a sum.
bool ReplacementAllowance::admits(uint64_t frame, uint64_t bytes) {
    if (frame != budget_frame) {
        budget_frame = frame;
        frame_bytes = 0;
        return true;
    }
    // The zero case lets an image larger than the whole allowance through when it comes first;
    // otherwise no frame could ever take it.
    return frame_bytes == 0 || frame_bytes + bytes <= kReplacementFrameBytes;
}

std::vector<size_t> replacement_evictions(const std::vector<EvictionCandidate>& residents, uint64_t resident_bytes,
                                          uint64_t budget, uint64_t frame) {
    std::vector<size_t> evict;
    size_t count = residents.size();
    if (resident_bytes <= budget && count < kMaxReplacementResidents) {
        return evict;
    }
    std::vector<size_t> old;
    for (size_t i = 0; i < residents.size(); ++i) {
        // At frame 10, a last use in frame 5 qualifies and one in frame 6 does not. Adding on the
        // left avoids the unsigned wrap that frame - last_used could give.
        if (!residents[i].uploading && residents[i].last_used + kReplacementSpareFrames < frame) {
            old.push_back(i);
        }
    }
    std::stable_sort(old.begin(), old.end(),
                     [&](size_t a, size_t b) { return residents[a].last_used < residents[b].last_used; });
    // Dividing first keeps the product from overflowing, and the second term restores the lost
    // remainder: 100 gives 84 + 3 = 87.
    const uint64_t target = budget / 8 * 7 + (budget % 8) * 7 / 8;
    for (size_t i : old) {
        // Both limits must hold before the loop stops early. If the candidates run out first, the
        // residents stay above the target.
        if (resident_bytes <= target && count < kMaxReplacementResidents) {
            break;
        }
        evict.push_back(i);
        // The min stops the total at 0 rather than wrapping if the listed sizes add up to more
        // than it.
        resident_bytes -= std::min(resident_bytes, residents[i].bytes);
        --count;
    }
    return evict;
}

std::string texture_pack_status_text(const TexturePackSwitches& s) {
    if (s.held) {
        return "Updating";
    }
    // A switch not yet applied or a pending reload hides the last apply's text, which would be out
    // of date.
    if (s.enabled != s.applied || s.reload) {
        return s.enabled ? "Loading" : "Off";
    }
    if (s.open) {
        return s.status + ", " + std::to_string(s.residents) + " on the GPU (" + std::to_string(s.resident_bytes >> 20) +
               " MB)";
    }
    return s.status;
}

std::string texture_pack_open_failure(bool folder_exists, TexturePackSource source, const std::string& folder_utf8,
                                      const std::string& error) {
    if (!folder_exists) {
        return source != TexturePackSource::installed ? "Folder missing: " + folder_utf8 : "Not installed";
    }
    return "Not loaded: " + error;
}

}  // namespace kelvane::gpu
