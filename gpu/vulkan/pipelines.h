// The fixed-function tables that turn GE codes of a pipeline key into Vulkan
// state; shared by the pipeline builder and its tests.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

namespace kelvane::gpu {

// GE test codes 0..7; larger values compare as greater-or-equal.
VkCompareOp compare_op(uint32_t ge);
// GE stencil operations; 0, 6 and 7 keep.
VkStencilOp stencil_op(uint32_t ge);
// A key's blend factor value on the source or the destination side.
VkBlendFactor blend_factor(uint32_t value, bool source_side);

}  // namespace kelvane::gpu
