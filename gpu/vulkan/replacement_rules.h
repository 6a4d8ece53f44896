// The rules of replacement textures that need no GPU: the memory budget and
// the per-frame upload allowance, the mip chain of a replacement, which
// residents to evict, the largest image the device takes, and the texts the
// texture-pack screens show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/texture_pack/location.h"

namespace kelvane::gpu {

inline constexpr uint64_t kDefaultReplacementBudget = 1ull << 30;
inline constexpr uint64_t kReplacementFrameBytes = 32ull << 20;
inline constexpr uint32_t kMaxReplacementResidents = 4096;
// Residents drawn within this many frames stay, even over budget.
inline constexpr uint64_t kReplacementSpareFrames = 4;

// The budget from its switch's text in MiB: 1 GiB when unset, without
// digits or below 64.
uint64_t replacement_budget(const char* text);

// The full mip chain of a w x h image: floor(log2(max(w, h))) + 1 levels.
uint32_t replacement_levels(uint32_t width, uint32_t height);
struct MipExtent {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const MipExtent&) const = default;
};
// Each level's size as the blits make it, halving and stopping at 1.
std::vector<MipExtent> replacement_mip_extents(uint32_t width, uint32_t height);

// Whether the device can hold the image; otherwise the message that says so.
// Sizes are the loader's, so 0 is refused as well.
std::string replacement_size_error(const std::string& file, uint32_t width, uint32_t height, uint32_t max_dimension);

// The pixel bytes uploaded in one frame.
struct ReplacementAllowance {
    uint64_t budget_frame = 0;
    uint64_t frame_bytes = 0;
    // Whether `bytes` more may be uploaded in `frame`: the first upload of a
    // frame always may, later ones within 32 MiB together.
    bool admits(uint64_t frame, uint64_t bytes);
    void uploaded(uint64_t bytes) { frame_bytes += bytes; }
};

struct EvictionCandidate {
    uint64_t last_used = 0;
    uint64_t bytes = 0;
    bool uploading = false;
};
// The residents to evict at the start of `frame`, oldest first: none unless
// over budget or over 4095 residents; then down to 7/8 of the budget and
// fewer than 4096, sparing what the last four frames drew and what is still
// uploading.
std::vector<size_t> replacement_evictions(const std::vector<EvictionCandidate>& residents, uint64_t resident_bytes,
                                          uint64_t budget, uint64_t frame);

// The renderer's texture-pack switches as the status text reads them.
struct TexturePackSwitches {
    bool enabled = false;
    bool applied = false;
    bool held = false;
    bool reload = false;
    bool open = false;
    std::string status;  // the text of the last apply
    size_t residents = 0;
    uint64_t resident_bytes = 0;
};
std::string texture_pack_status_text(const TexturePackSwitches& switches);
// The status of an apply whose pack did not open.
std::string texture_pack_open_failure(bool folder_exists, TexturePackSource source, const std::string& folder_utf8,
                                      const std::string& error);

}  // namespace kelvane::gpu
