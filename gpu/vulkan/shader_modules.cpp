/*
 * Hands out embedded SPIR-V programs, adapts the fragment program for devices without dual-source
 * blending, and wraps words in a Vulkan module. The getters return views of the embedded arrays
 * and copy nothing. The adaptation copies the words and walks the copy twice, first to find the
 * output with index 1, then to move that same output's location.
 */
#include "gpu/vulkan/shader_modules.h"

#include "gpu/vulkan/vulkan_check.h"
#include "shaders/cpu_vertex.h"
#include "shaders/cpu_vertex_unclipped.h"
#include "shaders/fragment.h"
#include "shaders/fragment_single.h"
#include "shaders/raw_vertex.h"
#include "shaders/raw_vertex_check.h"
#include "shaders/raw_vertex_check_unclipped.h"
#include "shaders/raw_vertex_unclipped.h"

namespace kelvane::gpu {

std::span<const uint32_t> cpu_vertex_shader(bool clipped) {
    return clipped ? std::span<const uint32_t>(kCpuVertexShader) : kCpuVertexUnclippedShader;
}
std::span<const uint32_t> raw_vertex_shader(bool clipped) {
    return clipped ? std::span<const uint32_t>(kRawVertexShader) : kRawVertexUnclippedShader;
}
std::span<const uint32_t> raw_vertex_check_shader(bool clipped) {
    return clipped ? std::span<const uint32_t>(kRawVertexCheckShader) : kRawVertexCheckUnclippedShader;
}
std::span<const uint32_t> fragment_shader() { return kFragmentShader; }
std::span<const uint32_t> single_output_fragment_program() { return kSingleOutputFragmentShader; }

namespace {

constexpr uint32_t kOpDecorate = 71;
constexpr uint32_t kDecorationLocation = 30;
constexpr uint32_t kDecorationIndex = 32;
constexpr size_t kHeaderWords = 5;

// Calls `visit(first_word_index)` for every instruction; stops at a word
// count of zero or one that runs past the end.
template <typename Visit>
void each_instruction(std::vector<uint32_t>& words, Visit visit) {
    // Instructions follow the five header words. Each one's first word holds its length in the
    // high half and its opcode in the low half; a length of zero would loop here for ever.
    size_t at = kHeaderWords;
    while (at < words.size()) {
        const uint32_t count = words[at] >> 16;
        if (count == 0 || at + count > words.size()) {
            return;
        }
        visit(at, count);
        at += count;
    }
}

}  // namespace

SingleOutputShader single_output_fragment_shader(std::span<const uint32_t> source) {
    SingleOutputShader result;
    result.words.assign(source.begin(), source.end());
    std::vector<uint32_t>& words = result.words;
    each_instruction(words, [&](size_t at, uint32_t count) {
        if (result.patched_id == 0 && count == 4 && (words[at] & 0xFFFF) == kOpDecorate &&
            words[at + 2] == kDecorationIndex && words[at + 3] == 1) {
            // For id 12 the words 0x00040047, 12, 32, 1 end in 0 afterwards. Only the first match
            // is taken.
            result.patched_id = words[at + 1];
            words[at + 3] = 0;
        }
    });
    if (result.patched_id != 0) {
        // A second walk is needed because the Location decoration may stand before the Index one.
        each_instruction(words, [&](size_t at, uint32_t count) {
            if (count == 4 && (words[at] & 0xFFFF) == kOpDecorate && words[at + 1] == result.patched_id &&
                words[at + 2] == kDecorationLocation) {
                words[at + 3] = 1;
            }
        });
    }
    return result;
}

bool create_shader_module(VkDevice device, const uint32_t* words, size_t byte_size, VkShaderModule& module,
                          std::string& error) {
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan counts codeSize in bytes, not words.
    info.codeSize = byte_size;
    info.pCode = words;
    return vulkan_check(vkCreateShaderModule(device, &info, nullptr, &module), "vkCreateShaderModule", error);
}

}  // namespace kelvane::gpu
