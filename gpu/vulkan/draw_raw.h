// The GPU-decode path: when the renderer asks the interpreter for the GE's
// own vertex bytes, what those bytes must satisfy before they are copied
// into the frame, and the Raw block that tells the raw vertex shaders how to
// read them. Rules without a GPU; the draw itself is recorded by
// VulkanRenderer::Impl::submit_draw like every other (draw_submit.cpp).
#pragma once

#include <cstdint>

#include "gpu/ge/draw_records.h"
#include "gpu/vulkan/frame_space.h"
#include "gpu/vulkan/shader_inputs.h"
#include "gpu/vulkan/shader_interface.h"

namespace ambrel {
class GuestMemory;
}

namespace kelvane::gpu {

// Why a raw draw's bytes cannot be handed to the raw vertex shaders as they
// are, or null when they can: the vertex count must fit 16-bit indices, the
// stride must hold a vertex of the draw's type (which the shaders can read:
// a position, no morphing, bone matrices for skinning), and every byte must
// lie in guest RAM or VRAM.
const char* raw_draw_unusable(const DrawCall& call, const ambrel::GuestMemory& memory);
// "[render] raw draw skipped: <reason> (<n> so far)" on the error stream, for
// the first and every 600th skipped draw.
void report_raw_skip(const char* reason);
uint64_t raw_skips();

// Writes the first `length` bytes of `block` unless the frame already holds
// the same block (never reused when decoding is checked, since every checked
// draw writes elsewhere); false when it does not fit, the cache unchanged.
bool write_raw(UniformCache& cache, FrameRegion& region, const Raw& block, uint32_t length, bool checked);

}  // namespace kelvane::gpu
