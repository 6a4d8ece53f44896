// Shader modules, graphics pipelines from keys, their lookup and the
// recording of a draw's state with redundant commands left out.
#include <chrono>
#include <cstring>
#include <iostream>
#include <tuple>

#include "config/env.h"
#include "gpu/perf/perf.h"
#include "gpu/vulkan/pipelines.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/shader_modules.h"
#include "gpu/vulkan/vulkan_check.h"

namespace kelvane::gpu {

namespace {

// Scales are compared as bits because float comparison would break the key order: a NaN is unequal
// to itself. The price is that 0.0 and -0.0 count as different keys.
uint32_t float_bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

// Both operators below compare this one tuple, so order and equality agree. A field that shapes
// the pipeline has to be listed here; left out, two keys differing only in it would find the same
// pipeline.
auto key_fields(const PipelineKey& k) {
    return std::make_tuple(k.blend, k.source_factor, k.destination_factor, k.equation, k.depth_test, k.depth_write,
                           k.depth_function, k.cull, k.clockwise, k.write_mask, k.alpha_test, k.raw_vertices,
                           k.alpha_mode, k.stencil, k.stencil_values, k.color_test, k.color_reference, k.color_mask,
                           k.depth_clamp, k.sixteen, k.dither, k.dither_rows01, k.dither_rows23, k.fix_source,
                           k.fix_destination, float_bits(k.pixel_scale_x), float_bits(k.pixel_scale_y), k.untextured);
}

}  // namespace

bool operator<(const PipelineKey& a, const PipelineKey& b) { return key_fields(a) < key_fields(b); }
bool operator==(const PipelineKey& a, const PipelineKey& b) { return key_fields(a) == key_fields(b); }

// Decides whether the fragment program blends instead of the fixed-function unit. Factor 10 is a
// fixed colour on either side, and Vulkan has a single set of blend constants, so source 0xFFFFFF
// with destination 0x000000 cannot be expressed there. Equal fixed colours can, and stay with the
// hardware unless `sixteen` is set.
bool shader_blend(const PipelineKey& key) {
    constexpr uint32_t kFixed = 10;
    return key.blend && (key.sixteen != 0 || (key.source_factor == kFixed && key.destination_factor == kFixed &&
                                              key.fix_source != key.fix_destination));
}

// Fills the constants the fragment program is specialised with. build_pipeline maps constant id n
// to byte 4 * n of this struct, so the order of its members must follow the ids in the shader.
FragmentSpecialisation fragment_specialisation(const PipelineKey& key) {
    FragmentSpecialisation s{};
    s.alpha_test = key.alpha_test ? 1 : 0;
    s.color_test = key.color_test != 0 ? 1 : 0;
    // The function is the upper two bits of the 3-bit value: 5 turns the test on with function 2.
    s.color_function = key.color_test >> 1;
    s.color_reference = key.color_reference;
    s.color_mask = key.color_mask;
    s.sixteen = key.sixteen;
    s.dither = key.dither ? 1 : 0;
    s.dither_rows01 = key.dither_rows01;
    s.dither_rows23 = key.dither_rows23;
    s.shader_blend = shader_blend(key) ? 1 : 0;
    s.source_factor = key.source_factor;
    s.destination_factor = key.destination_factor;
    s.equation = key.equation;
    s.fix_source = key.fix_source;
    s.fix_destination = key.fix_destination;
    s.pixel_scale_x = key.pixel_scale_x;
    s.pixel_scale_y = key.pixel_scale_y;
    s.texturing = key.untextured ? 0 : 1;
    return s;
}

VkCompareOp compare_op(uint32_t ge) {
    // The GE order differs from VkCompareOp's numbering, so a code cannot simply be cast: GE 1 is
    // "always", while Vulkan's 1 is "less".
    static constexpr VkCompareOp ops[8] = {
        VK_COMPARE_OP_NEVER, VK_COMPARE_OP_ALWAYS,        VK_COMPARE_OP_EQUAL,   VK_COMPARE_OP_NOT_EQUAL,
        VK_COMPARE_OP_LESS,  VK_COMPARE_OP_LESS_OR_EQUAL, VK_COMPARE_OP_GREATER, VK_COMPARE_OP_GREATER_OR_EQUAL,
    };
    // The bound keeps a larger code from reading past the table.
    return ge < 8 ? ops[ge] : VK_COMPARE_OP_GREATER_OR_EQUAL;
}

VkStencilOp stencil_op(uint32_t ge) {
    switch (ge) {
    case 1: return VK_STENCIL_OP_ZERO;
    case 2: return VK_STENCIL_OP_REPLACE;
    case 3: return VK_STENCIL_OP_INVERT;
    case 4: return VK_STENCIL_OP_INCREMENT_AND_CLAMP;
    // Both step operations saturate: an 8-bit value of 255 stays 255 instead of wrapping to 0.
    case 5: return VK_STENCIL_OP_DECREMENT_AND_CLAMP;
    default: return VK_STENCIL_OP_KEEP;
    }
}

VkBlendFactor blend_factor(uint32_t value, bool source_side) {
    switch (value) {
    // Codes 0 and 1 mean the colour of the opposite side: as a source factor 0 reads the
    // destination colour, as a destination factor it reads the source colour.
    case 0: return source_side ? VK_BLEND_FACTOR_DST_COLOR : VK_BLEND_FACTOR_SRC_COLOR;
    case 1: return source_side ? VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR : VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    // Codes 6 to 9 give the same Vulkan factors as 2 to 5.
    case 2:
    case 6: return VK_BLEND_FACTOR_SRC_ALPHA;
    case 3:
    case 7: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case 4:
    case 8: return VK_BLEND_FACTOR_DST_ALPHA;
    case 5:
    case 9: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    // The colour itself is not in the factor; record_state supplies it through the dynamic blend
    // constants.
    case 10: return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case 16: return VK_BLEND_FACTOR_ONE;
    case 17: return VK_BLEND_FACTOR_ZERO;
    case 18: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    // An unknown code becomes one for the source and zero for the destination, which under
    // addition writes the source unchanged.
    default: return source_side ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_ZERO;
    }
}

namespace {

// Redirects factors based on source alpha to the fragment program's second output. Blending can
// then weigh by one alpha while the first output's alpha is what gets stored.
VkBlendFactor second_source(VkBlendFactor factor) {
    if (factor == VK_BLEND_FACTOR_SRC_ALPHA) return VK_BLEND_FACTOR_SRC1_ALPHA;
    if (factor == VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA) return VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
    return factor;
}

// Unlisted equations add. Minimum and maximum ignore the blend factors in Vulkan, so for 3 and 4
// the factor codes have no effect on colour.
VkBlendOp blend_op(uint32_t equation) {
    switch (equation) {
    case 1: return VK_BLEND_OP_SUBTRACT;
    case 2: return VK_BLEND_OP_REVERSE_SUBTRACT;
    case 3: return VK_BLEND_OP_MIN;
    case 4: return VK_BLEND_OP_MAX;
    default: return VK_BLEND_OP_ADD;
    }
}

}  // namespace

// Creates what build_pipeline needs: the shader modules first, then the render passes. On failure
// the objects made so far stay in their members, where destroy_pipeline_objects can release them.
bool VulkanRenderer::Impl::create_pipeline_objects(std::string& error) {
    // The device enables clip distances together with the depth clamp.
    const bool clipped = depth_clamp;
    const std::span<const uint32_t> vertex = cpu_vertex_shader(clipped);
    // Either decode program lands in decode_vertex_module, so the choice is fixed here and
    // build_pipeline need not know of it.
    const std::span<const uint32_t> decode =
        check_gpu_decode_on ? raw_vertex_check_shader(clipped) : raw_vertex_shader(clipped);
    const std::span<const uint32_t> fragment = fragment_shader();
    const std::span<const uint32_t> single = single_output_fragment_program();
    if (!create_shader_module(device, vertex.data(), vertex.size_bytes(), vertex_module, error) ||
        !create_shader_module(device, decode.data(), decode.size_bytes(), decode_vertex_module, error) ||
        !create_shader_module(device, single.data(), single.size_bytes(), fragment_module, error)) {
        return false;
    }
    // Without the device feature this module stays null, and build_pipeline then refuses keys with
    // alpha mode 3.
    if (dual_source &&
        !create_shader_module(device, fragment.data(), fragment.size_bytes(), dual_source_module, error)) {
        return false;
    }
    return create_render_passes(error);
}

// Vulkan requires that no pending command buffer still uses these objects, so the caller must have
// waited for the GPU. Each handle is nulled or its map cleared, which lets a second call pass over
// it.
void VulkanRenderer::Impl::destroy_pipeline_objects() {
    if (device == VK_NULL_HANDLE) {
        return;
    }
    // The prewarm map is shared under this mutex, so it is held while the handles in it are
    // destroyed.
    std::lock_guard lock(prewarm->mutex);
    // find_pipeline takes a handle out of the prewarm map before keeping it in `pipelines`, so the
    // two loops do not destroy the same one twice.
    for (auto* map : {&pipelines, &prewarm->pipelines}) {
        for (auto& [key, pipeline] : *map) {
            vkDestroyPipeline(device, pipeline, nullptr);
        }
        map->clear();
    }
    // The shortcut in find_pipeline skips the map, so without this reset it could return a
    // destroyed pipeline.
    has_last_lookup = false;
    last_pipeline = VK_NULL_HANDLE;
    for (VkShaderModule* module : {&vertex_module, &decode_vertex_module, &fragment_module, &dual_source_module}) {
        if (*module != VK_NULL_HANDLE) {
            vkDestroyShaderModule(device, *module, nullptr);
            *module = VK_NULL_HANDLE;
        }
    }
    // create_render_passes may leave slots unfilled, slot 0 among them, hence the null test.
    for (VkRenderPass& pass : clear_render_passes) {
        if (pass != VK_NULL_HANDLE) {
            vkDestroyRenderPass(device, pass, nullptr);
            pass = VK_NULL_HANDLE;
        }
    }
    for (VkRenderPass& pass : clearing_passes) {
        if (pass != VK_NULL_HANDLE) {
            vkDestroyRenderPass(device, pass, nullptr);
            pass = VK_NULL_HANDLE;
        }
    }
    if (render_pass != VK_NULL_HANDLE) {
        vkDestroyRenderPass(device, render_pass, nullptr);
        render_pass = VK_NULL_HANDLE;
    }
}

// Builds one pipeline from a key without changing any member; storing the result is left to the
// caller. It needs the modules and passes of create_pipeline_objects and returns null both for a
// key this device cannot serve and for a failed creation.
VkPipeline VulkanRenderer::Impl::build_pipeline(const PipelineKey& key) const {
    const VkShaderModule vertex = key.raw_vertices ? decode_vertex_module : vertex_module;
    const VkShaderModule fragment = key.alpha_mode == 3 ? dual_source_module : fragment_module;
    // A key may come from a file and ask for features this device lacks. Refusing it here avoids
    // an invalid create call: alpha mode 3 needs the dual-source module, any stencil bits need a
    // stencil format, and the clamp needs its feature.
    if (vertex == VK_NULL_HANDLE || fragment == VK_NULL_HANDLE || render_pass == VK_NULL_HANDLE ||
        (key.stencil != 0 && !depth_has_stencil) || (key.depth_clamp && !depth_clamp)) {
        return VK_NULL_HANDLE;
    }

    // The constant is a full 32-bit VkBool32, matching the entry size of 4; a C++ bool would be
    // too small.
    const VkBool32 vertex_constant = key.depth_clamp ? VK_TRUE : VK_FALSE;
    const VkSpecializationMapEntry vertex_entry{0, 0, 4};
    const VkSpecializationInfo vertex_specialisation{1, &vertex_entry, 4, &vertex_constant};
    const FragmentSpecialisation fragment_constants = fragment_specialisation(key);
    std::array<VkSpecializationMapEntry, kFragmentConstants> fragment_entries;
    // Every constant is four bytes wide and packed in id order, so id 3 is read from byte 12.
    for (uint32_t id = 0; id < kFragmentConstants; ++id) {
        fragment_entries[id] = {id, 4 * id, 4};
    }
    const VkSpecializationInfo fragment_specialisation_info{kFragmentConstants, fragment_entries.data(),
                                                            sizeof(fragment_constants), &fragment_constants};
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertex;
    stages[0].pName = "main";
    stages[0].pSpecializationInfo = &vertex_specialisation;
    stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragment;
    stages[1].pName = "main";
    stages[1].pSpecializationInfo = &fragment_specialisation_info;

    const VkVertexInputBindingDescription binding{0, sizeof(DrawVertex), VK_VERTEX_INPUT_RATE_VERTEX};
    // Locations, formats and offsets must match both DrawVertex and the vertex program's inputs.
    // The last attribute starts at 28 and takes 12 bytes, so the vertex is read up to byte 40.
    const VkVertexInputAttributeDescription attributes[4] = {
        {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, 16},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, 24},
        {3, 0, VK_FORMAT_R32G32B32_SFLOAT, 28},
    };
    VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    // With raw vertices no vertex input is declared, so the decode program does not receive its
    // data through vertex attributes.
    if (!key.raw_vertices) {
        input.vertexBindingDescriptionCount = 1;
        input.pVertexBindingDescriptions = &binding;
        input.vertexAttributeDescriptionCount = 4;
        input.pVertexAttributeDescriptions = attributes;
    }
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // Only the counts are given, since the rectangles themselves are dynamic state.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    // Keeping these three dynamic leaves them out of the key, so a moved scissor or a new blend
    // colour needs no new pipeline. In return they must be set in the command buffer before a
    // draw, which record_state does.
    const VkDynamicState dynamic_states[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                              VK_DYNAMIC_STATE_BLEND_CONSTANTS};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 3;
    dynamic.pDynamicStates = dynamic_states;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = key.cull ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
    // The key's winding names the front face, so culling removes triangles wound the other way.
    raster.frontFace = key.clockwise ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.depthClampEnable = key.depth_clamp ? VK_TRUE : VK_FALSE;
    // Vulkan demands 1.0 here unless wide lines are enabled, even though only triangles are drawn.
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    // Has to equal the sample count of the attachments in pass_info.
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

    VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    depth.depthTestEnable = key.depth_test ? VK_TRUE : VK_FALSE;
    // Vulkan writes no depth while the depth test is off, whatever this flag says. A draw that
    // writes without comparing needs the test on with function 1, always.
    depth.depthWriteEnable = key.depth_write ? VK_TRUE : VK_FALSE;
    depth.depthCompareOp = compare_op(key.depth_function);
    depth.stencilTestEnable = (key.stencil & 1) != 0 ? VK_TRUE : VK_FALSE;
    VkStencilOpState stencil{};
    // Bit 0 enables, bits 1 to 3 compare, 4 to 6 act on stencil failure, 7 to 9 on depth failure
    // and 10 to 12 on a pass. The word 0x805 therefore enables the test, compares for equality,
    // keeps on both failures and replaces on a pass.
    stencil.failOp = stencil_op((key.stencil >> 4) & 7);
    stencil.depthFailOp = stencil_op((key.stencil >> 7) & 7);
    stencil.passOp = stencil_op((key.stencil >> 10) & 7);
    stencil.compareOp = compare_op((key.stencil >> 1) & 7);
    // Three bytes, lowest first: 0xFF0F03 means reference 3, compare mask 0x0F and write mask
    // 0xFF.
    stencil.reference = key.stencil_values & 0xFF;
    stencil.compareMask = (key.stencil_values >> 8) & 0xFF;
    stencil.writeMask = (key.stencil_values >> 16) & 0xFF;
    // Both faces get the same state, so the stencil result does not depend on winding.
    depth.front = stencil;
    depth.back = stencil;

    VkPipelineColorBlendAttachmentState attachment{};
    // When the fragment program blends, the fixed-function unit must stay off, or the colour would
    // be blended a second time.
    attachment.blendEnable = key.blend && !shader_blend(key) ? VK_TRUE : VK_FALSE;
    attachment.srcColorBlendFactor = blend_factor(key.source_factor, true);
    attachment.dstColorBlendFactor = blend_factor(key.destination_factor, false);
    if (key.alpha_mode == 3) {
        attachment.srcColorBlendFactor = second_source(attachment.srcColorBlendFactor);
        attachment.dstColorBlendFactor = second_source(attachment.dstColorBlendFactor);
    }
    attachment.colorBlendOp = blend_op(key.equation);
    // Alpha has its own factors, apart from the colour equation. They matter only while
    // blendEnable is set; otherwise the program's alpha is written as it is.
    switch (key.alpha_mode) {
    case 1:
        // Both factors zero: the stored alpha becomes 0.
        attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        break;
    case 2:
        // Moves the stored alpha towards the constant by the source alpha: As * Ac + (1 - As) *
        // Ad. A source alpha of 1 stores the constant, 0 keeps the old value.
        attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_CONSTANT_ALPHA;
        attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        break;
    case 4:
        // Adds the source alpha to the stored one; the UNORM target clamps the sum at 1.
        attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        break;
    default:
        // Stores the first output's alpha. Mode 3 also ends here, having sent its blend alpha
        // through the second output.
        attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        break;
    }
    attachment.alphaBlendOp = VK_BLEND_OP_ADD;
    attachment.colorWriteMask = key.write_mask & 0xF;
    VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = 1;
    blend.pAttachments = &attachment;

    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = pipeline_layout;
    // One pipeline serves the clearing and load-skipping passes too: Vulkan counts passes that
    // differ only in load operations as compatible.
    info.renderPass = render_pass;
    info.subpass = 0;
    // No derivative flag is set, so this index is unused.
    info.basePipelineIndex = -1;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vkCreateGraphicsPipelines(device, pipeline_cache, 1, &info, nullptr, &pipeline) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    return pipeline;
}

// Tries the cheapest source first: the previous result, the renderer's own map, the prewarmed
// pipelines, and last a build on the calling thread. Returns null when that build fails.
VkPipeline VulkanRenderer::Impl::find_pipeline(const PipelineKey& key) {
    // Read once per process, so changing the variable later has no effect.
    static const bool no_lookup_cache = env("NO_LOOKUP_CACHE") != nullptr;
    if (!no_lookup_cache && has_last_lookup && last_key == key && !perf::alternate_off(perf::NewPath::lookup)) {
        return last_pipeline;
    }
    // Keeps the latest key and handle, since successive draws often share a pipeline.
    auto remember = [&](VkPipeline pipeline) {
        has_last_lookup = true;
        last_key = key;
        last_pipeline = pipeline;
        return pipeline;
    };
    if (auto found = pipelines.find(key); found != pipelines.end()) {
        return remember(found->second);
    }
    // The mutex is touched only once prewarming has started, and only after the own map has
    // missed.
    if (prewarm->started) {
        std::unique_lock lock(prewarm->mutex);
        if (auto found = prewarm->pipelines.find(key); found != prewarm->pipelines.end()) {
            const VkPipeline pipeline = found->second;
            // Erasing the entry hands ownership to `pipelines`. The lock is released before that
            // insert because the renderer's own map is not what it protects.
            prewarm->pipelines.erase(found);
            lock.unlock();
            pipelines.emplace(key, pipeline);
            ++pipeline_stats.from_prewarm;
            return remember(pipeline);
        }
    }
    const auto t0 = std::chrono::steady_clock::now();
    const VkPipeline pipeline = build_pipeline(key);
    const auto t1 = std::chrono::steady_clock::now();
    perf::note_stall(perf::Stall::pipeline, t1 - t0);
    // Counters and time include builds that failed, as they cost the frame time too.
    ++pipeline_stats.made_since_report;
    ++pipeline_stats.made_total;
    pipeline_stats.made_milliseconds += std::chrono::duration<double, std::milli>(t1 - t0).count();
    // Without a cache object there is nothing to save, so the change flag and its time stamp are
    // left alone.
    if (pipeline_cache != VK_NULL_HANDLE) {
        pipeline_stats.cache_changed = true;
        pipeline_stats.last_made_ns =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1.time_since_epoch()).count());
    }
    // A failure is neither stored nor remembered, so the next lookup of this key tries the build
    // again.
    if (pipeline == VK_NULL_HANDLE) {
        return VK_NULL_HANDLE;
    }
    pipelines.emplace(key, pipeline);
    // Set for keys built here; one taken over from prewarming does not mark the list as changed.
    pipeline_stats.keys_changed = true;
    return remember(pipeline);
}

// Viewport, scissor and push block are compared as bytes, the blend constants as floats. A
// difference in bytes alone, such as 0.0 against -0.0 in the viewport, counts as a change.
bool VulkanRenderer::Impl::same_state(const DrawState& a, const DrawState& b) {
    return a.pipeline == b.pipeline && a.texture_set == b.texture_set && a.uniform_offsets == b.uniform_offsets &&
           std::memcmp(&a.viewport, &b.viewport, sizeof(VkViewport)) == 0 &&
           std::memcmp(&a.scissor, &b.scissor, sizeof(VkRect2D)) == 0 &&
           std::memcmp(&a.push, &b.push, sizeof(Push)) == 0 && a.blend_constants[0] == b.blend_constants[0] &&
           a.blend_constants[1] == b.blend_constants[1] && a.blend_constants[2] == b.blend_constants[2] &&
           a.blend_constants[3] == b.blend_constants[3];
}

// Needed whenever the command buffer's state is no longer what was last recorded, as at the start
// of a new one, which inherits none of it. Pipeline and uniform offsets are tracked apart from
// recorded_state, so they are reset separately.
void VulkanRenderer::Impl::invalidate_binding_state() {
    recorded_state_valid = false;
    bound_pipeline = VK_NULL_HANDLE;
    bound_offsets_valid = false;
}

// Emits just the commands whose values differ from what this command buffer already holds. After
// an invalidation every part is sent.
void VulkanRenderer::Impl::record_state(VkCommandBuffer cmd, const DrawState& state) {
    const perf::SplitScope split(perf::Split::record);
    const bool valid = recorded_state_valid;
    // This is a reference to the member, not a copy, so recorded_state must not be overwritten
    // until the last comparison is done.
    const DrawState& last = recorded_state;
    if (!valid || std::memcmp(&last.viewport, &state.viewport, sizeof(VkViewport)) != 0) {
        vkCmdSetViewport(cmd, 0, 1, &state.viewport);
    }
    if (!valid || last.blend_constants != state.blend_constants) {
        vkCmdSetBlendConstants(cmd, state.blend_constants.data());
    }
    if (!valid || std::memcmp(&last.scissor, &state.scissor, sizeof(VkRect2D)) != 0) {
        vkCmdSetScissor(cmd, 0, 1, &state.scissor);
    }
    // No validity test is needed: invalidation nulls bound_pipeline, which differs from any real
    // pipeline.
    if (state.pipeline != bound_pipeline) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, state.pipeline);
        bound_pipeline = state.pipeline;
    }
    if (!valid || last.texture_set != state.texture_set) {
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1, &state.texture_set, 0,
                                nullptr);
    }
    // Set 1 stays the same and moves by three dynamic offsets, so a draw with new uniforms needs
    // no new descriptor set. Only the offsets are compared; if draw_set itself were replaced, the
    // binding state would have to be invalidated first.
    if (!bound_offsets_valid || bound_offsets != state.uniform_offsets) {
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 1, 1, &draw_set, 3,
                                state.uniform_offsets.data());
        bound_offsets = state.uniform_offsets;
        bound_offsets_valid = true;
    }
    // The block is sent whole when any byte changed, for both stages, as the push range is shared
    // by them.
    if (!valid || std::memcmp(&last.push, &state.push, sizeof(Push)) != 0) {
        vkCmdPushConstants(cmd, pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                           sizeof(Push), &state.push);
    }
    recorded_state = state;
    recorded_state_valid = true;
}

}  // namespace kelvane::gpu
