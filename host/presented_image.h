// The picture a backend names for one guest frame, which a shell's present
// takes. It keeps the GE's namespace: the GE's backends make it, the shell
// only shows it, so the host layer needs nothing else of the GE.
#pragma once

#include <cstdint>

namespace kelvane::gpu {

enum class PresentedImageKind : uint8_t {
    none = 0,    // nothing to show
    pixels = 1,  // a picture drawn by the processor
    target = 2,  // a render target of the backend's renderer
};

// The picture to show for one guest frame. The pixels belong to the backend
// that produced it and stay valid until that backend's next call.
struct PresentedImage {
    PresentedImageKind kind = PresentedImageKind::none;
    uint32_t width = 0;
    uint32_t height = 0;
    const uint8_t* pixels = nullptr;  // width x height RGBA8, rows top first
    uint64_t reserved = 0;
};

}  // namespace kelvane::gpu
