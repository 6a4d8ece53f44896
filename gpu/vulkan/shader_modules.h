// The renderer's four shader programs as SPIR-V words, and the single-output
// copy of the fragment program for devices without dual-source blending.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelvane::gpu {

// The vertex programs write clip distances for the depth clamp; `clipped`
// false gives their copies without them, for devices that lack the feature.
std::span<const uint32_t> cpu_vertex_shader(bool clipped = true);
std::span<const uint32_t> raw_vertex_shader(bool clipped = true);
std::span<const uint32_t> raw_vertex_check_shader(bool clipped = true);
std::span<const uint32_t> fragment_shader();
// The fragment program compiled without the second output at all: what the
// patched copy below stands for, without an output that no attachment takes
// (which the validation layer reports on every pipeline).
std::span<const uint32_t> single_output_fragment_program();

struct SingleOutputShader {
    std::vector<uint32_t> words;
    uint32_t patched_id = 0;  // the moved output's id, 0 when nothing was found
};

// The fragment program with its second output (index 1) moved to location 1,
// index 0, where no attachment receives it. A module without such an output
// comes back unchanged.
SingleOutputShader single_output_fragment_shader(std::span<const uint32_t> words);

bool create_shader_module(VkDevice device, const uint32_t* words, size_t byte_size, VkShaderModule& module,
                          std::string& error);

}  // namespace kelvane::gpu
