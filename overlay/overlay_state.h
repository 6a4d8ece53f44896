// The process-wide tables of the overlay support, shared by its source files.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "overlay/overlay.h"

namespace kelvane::overlay_detail {

struct OverlayState {
    std::vector<OverlayLibrary> libraries;  // in acceptance order; only appended
    std::map<uint32_t, uint64_t> installed;        // slot -> image hash of its library
    std::map<uint32_t, uint64_t> verified_probes;  // slot -> probe when last confirmed
    std::map<uint32_t, uint64_t> unmatched;        // slot -> probe of contents no library has
};

OverlayState& state();

}  // namespace kelvane::overlay_detail
