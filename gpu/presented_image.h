// What a GE backend names for one displayed guest frame.
#pragma once

#include <cstdint>

namespace kelvane::gpu {

enum class PresentedImageKind : uint8_t {
    none = 0,    // nothing to show
    pixels = 1,  // a picture drawn by the processor
    target = 2,  // a render target of the backend's renderer
};

struct PresentedImage {
    PresentedImageKind kind = PresentedImageKind::none;
    uint32_t width = 0;
    uint32_t height = 0;
    // For `pixels` only: width x height RGBA8 pixels, rows top first, owned by
    // the backend that produced them until its next call.
    const uint8_t* pixels = nullptr;
    uint64_t reserved = 0;  // every producer leaves it 0
};

}  // namespace kelvane::gpu
