// Textures of the interface's own, drawn inside the interface pass. The
// backend of this Dear ImGui release binds its font texture once and draws
// every command with it, so a command that names one of our descriptor
// sets becomes a callback that draws it with a pipeline of ours, followed
// by the backend's reset of its own state.
#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/shader_modules.h"
#include "gpu/vulkan/vulkan_check.h"
#include "shaders/ui_texture_fragment.h"
#include "shaders/ui_texture_vertex.h"

namespace kelvane::gpu {

namespace {

// Each texture takes one set, so the pool has room for eight. Sets are not freed singly; they
// return when destroy_ui_textures destroys the pool.
constexpr uint32_t kUiTextureSets = 8;

// Called by the backend while it walks the lists rewritten by route_ui_textures. It relies on what
// the backend has bound by then: the shared vertex and index buffers and the viewport. It binds
// only its own pipeline, set, constants and scissor.
void draw_ui_texture(const ImDrawList*, const ImDrawCmd* command) {
    const auto* draw = static_cast<const VulkanRenderer::Impl::UiTextureDraw*>(command->UserCallbackData);
    VulkanRenderer::Impl& r = *draw->renderer;
    const VkCommandBuffer cmd = r.ui_texture_cmd;
    const float width = r.ui_display_size[0];
    const float height = r.ui_display_size[1];
    // Clip rectangles are in display coordinates; subtracting the display position makes them
    // relative to the window, and clamping keeps the scissor offset from going negative, which
    // Vulkan forbids. With a 1280 by 720 display at 0,0, a clip of (-10, 20, 300, 800) becomes (0,
    // 20, 300, 720): offset 0,20 and extent 300 by 700.
    const float x0 = std::max(draw->clip[0] - r.ui_display_pos[0], 0.0f);
    const float y0 = std::max(draw->clip[1] - r.ui_display_pos[1], 0.0f);
    const float x1 = std::min(draw->clip[2] - r.ui_display_pos[0], width);
    const float y1 = std::min(draw->clip[3] - r.ui_display_pos[1], height);
    // Nothing visible. Leaving before any state is bound also keeps a negative width from being
    // cast to a huge unsigned extent.
    if (x1 <= x0 || y1 <= y0) {
        return;
    }
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.ui_texture_pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.ui_texture_layout, 0, 1, &draw->set, 0, nullptr);
    // Two scales followed by two translations, taking display coordinates to clip space. For a
    // width of 1280 at position 0, x = 640 gives 640 * 2/1280 - 1 = 0, the centre. At position
    // 100, x = 100 gives -1, the left edge. Y needs no flip, as Vulkan's clip space also points
    // down.
    const float scale[2] = {2.0f / width, 2.0f / height};
    const float projection[4] = {scale[0], scale[1], -1.0f - r.ui_display_pos[0] * scale[0],
                                 -1.0f - r.ui_display_pos[1] * scale[1]};
    vkCmdPushConstants(cmd, r.ui_texture_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof projection, projection);
    VkRect2D scissor{};
    scissor.offset = {static_cast<int32_t>(x0), static_cast<int32_t>(y0)};
    scissor.extent = {static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0)};
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    // The record's offsets already include the bases of the earlier lists, since the bound buffers
    // hold all lists back to back.
    vkCmdDrawIndexed(cmd, draw->elements, 1, draw->first_index, draw->vertex_offset, 0);
}

}  // namespace

// Makes what all interface textures share, on the first texture. The pipeline is made last, so a
// pipeline handle that is not null means that the sampler, layouts and pool exist too. The
// interface pass must exist by then; create_ui_texture makes sure of it by testing ui_ready.
bool VulkanRenderer::Impl::create_ui_texture_objects(std::string& error) {
    if (ui_texture_pipeline != VK_NULL_HANDLE) {
        return true;
    }
    VkSamplerCreateInfo sampler_info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler_info.magFilter = VK_FILTER_LINEAR;
    sampler_info.minFilter = VK_FILTER_LINEAR;
    sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler_info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // Together with the nearest mipmap mode this keeps sampling on level 0, while a level of
    // detail above zero can still select the minification filter. A maximum of 0 would make every
    // access count as magnification.
    sampler_info.maxLod = 0.25f;
    if (!vulkan_check(vkCreateSampler(device, &sampler_info, nullptr, &ui_texture_sampler), "vkCreateSampler",
                      error)) {
        return false;
    }
    // The binding number stays 0 from the zeroed struct. Only the fragment stage reads the
    // texture.
    VkDescriptorSetLayoutBinding binding{};
    binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = 1;
    set_info.pBindings = &binding;
    if (!vulkan_check(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &ui_texture_set_layout),
                      "vkCreateDescriptorSetLayout", error)) {
        return false;
    }
    // Sixteen bytes, the size of the projection array that draw_ui_texture pushes; the two have to
    // change together.
    const VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 4 * sizeof(float)};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &ui_texture_set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    if (!vulkan_check(vkCreatePipelineLayout(device, &layout_info, nullptr, &ui_texture_layout),
                      "vkCreatePipelineLayout", error)) {
        return false;
    }
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kUiTextureSets};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = kUiTextureSets;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    if (!vulkan_check(vkCreateDescriptorPool(device, &pool_info, nullptr, &ui_texture_pool), "vkCreateDescriptorPool",
                      error)) {
        return false;
    }

    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    // Shader modules are needed only while the pipeline is being made, so they are released after
    // success and failure alike. The null tests cover the case where the vertex module was made
    // and the fragment one was not.
    const auto release = [&] {
        if (vertex != VK_NULL_HANDLE) vkDestroyShaderModule(device, vertex, nullptr);
        if (fragment != VK_NULL_HANDLE) vkDestroyShaderModule(device, fragment, nullptr);
    };
    if (!create_shader_module(device, kUiTextureVertexShader, sizeof kUiTextureVertexShader, vertex, error) ||
        !create_shader_module(device, kUiTextureFragmentShader, sizeof kUiTextureFragmentShader, fragment, error)) {
        release();
        return false;
    }
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertex;
    stages[0].pName = "main";
    stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragment;
    stages[1].pName = "main";
    const VkVertexInputBindingDescription vertex_binding{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
    // The attributes follow Dear ImGui's own vertex, because these draws read the buffers the
    // backend filled. The colour is four packed bytes, normalised so that a byte of 255 reaches
    // the shader as 1.0.
    const VkVertexInputAttributeDescription attributes[3] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<uint32_t>(offsetof(ImDrawVert, pos))},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<uint32_t>(offsetof(ImDrawVert, uv))},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, static_cast<uint32_t>(offsetof(ImDrawVert, col))}};
    VkPipelineVertexInputStateCreateInfo vertex_input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertex_input.vertexBindingDescriptionCount = 1;
    vertex_input.pVertexBindingDescriptions = &vertex_binding;
    vertex_input.vertexAttributeDescriptionCount = 3;
    vertex_input.pVertexAttributeDescriptions = attributes;
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Only the counts are given. The rectangles are dynamic state: the viewport comes from the
    // backend, the scissor from draw_ui_texture.
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Interface triangles may come in either winding, so none are culled.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Ordinary blending of colours not multiplied by alpha. A source of 1.0 with alpha 0.25 over
    // 0.5 gives 0.25 * 1.0 + 0.75 * 0.5 = 0.625. The alpha factors differ so that an opaque window
    // stays opaque: 0.25 + 0.75 * 1.0 = 1.0.
    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                           VK_COLOR_COMPONENT_A_BIT;
    // Left zeroed, which turns depth and stencil tests off; the interface pass has no depth
    // attachment.
    VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    VkPipelineColorBlendStateCreateInfo blending{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blending.attachmentCount = 1;
    blending.pAttachments = &blend;
    const VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blending;
    info.pDynamicState = &dynamic;
    info.layout = ui_texture_layout;
    // Ties the pipeline to passes compatible with the interface pass, which means the same
    // attachment format and a single sample.
    info.renderPass = ui_pass;
    const bool made = vulkan_check(
        vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &ui_texture_pipeline),
        "vkCreateGraphicsPipelines", error);
    release();
    return made;
}

// Releases each texture and the shared objects. Vulkan wants nothing in use at that point, so it
// waits for the device first; without textures no draw used the pipeline and the wait is skipped.
void VulkanRenderer::Impl::destroy_ui_textures() {
    if (device == VK_NULL_HANDLE) {
        return;
    }
    if (!ui_textures.empty()) {
        vkDeviceWaitIdle(device);
    }
    for (UiTexture& texture : ui_textures) {
        if (texture.view != VK_NULL_HANDLE) vkDestroyImageView(device, texture.view, nullptr);
        if (texture.image != VK_NULL_HANDLE) vkDestroyImage(device, texture.image, nullptr);
        if (texture.memory != VK_NULL_HANDLE) vkFreeMemory(device, texture.memory, nullptr);
        destroy_mapped_buffer(texture.staging);
    }
    ui_textures.clear();
    // The records hold descriptor sets that die with the pool below.
    ui_texture_draws.clear();
    if (ui_texture_pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, ui_texture_pipeline, nullptr);
    if (ui_texture_pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, ui_texture_pool, nullptr);
    if (ui_texture_layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, ui_texture_layout, nullptr);
    if (ui_texture_set_layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, ui_texture_set_layout, nullptr);
    if (ui_texture_sampler != VK_NULL_HANDLE) vkDestroySampler(device, ui_texture_sampler, nullptr);
    // Null handles let this run twice, and make the next create_ui_texture build the shared
    // objects again.
    ui_texture_pipeline = VK_NULL_HANDLE;
    ui_texture_pool = VK_NULL_HANDLE;
    ui_texture_layout = VK_NULL_HANDLE;
    ui_texture_set_layout = VK_NULL_HANDLE;
    ui_texture_sampler = VK_NULL_HANDLE;
}

// Returns the texture's descriptor set as an opaque pointer, the value to hand to Dear ImGui as a
// texture id, or null on failure. Pixels are four bytes each with no padding between rows; a null
// pointer gives a texture of zeros.
void* VulkanRenderer::Impl::create_ui_texture(uint32_t width, uint32_t height, const uint8_t* pixels) {
    std::string error;
    if (!ui_ready || width == 0 || height == 0) {
        return nullptr;
    }
    // Used before the texture joins ui_textures, while nobody else would release it. Members not
    // made yet are null and skipped. The message is captured by reference, so it holds the text of
    // the step that failed.
    const auto fail = [&](UiTexture& texture) -> void* {
        std::cout << ("[render] cannot make an interface texture: " + error + "\n") << std::flush;
        if (texture.view != VK_NULL_HANDLE) vkDestroyImageView(device, texture.view, nullptr);
        if (texture.image != VK_NULL_HANDLE) vkDestroyImage(device, texture.image, nullptr);
        if (texture.memory != VK_NULL_HANDLE) vkFreeMemory(device, texture.memory, nullptr);
        destroy_mapped_buffer(texture.staging);
        return nullptr;
    };
    UiTexture texture;
    texture.width = width;
    texture.height = height;
    if (!create_ui_texture_objects(error)) {
        return fail(texture);
    }
    // The image is the copy's destination and is then sampled; the staging buffer is the copy's
    // source. The staging buffer stays mapped for the texture's life, so that updates need no new
    // allocation.
    if (!create_image(width, height, VK_FORMAT_R8G8B8A8_UNORM,
                      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, texture.image, texture.memory,
                      texture.view, VK_IMAGE_ASPECT_COLOR_BIT, error, 1) ||
        !create_mapped_buffer(VkDeviceSize{width} * height * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                              VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                              texture.staging, error)) {
        return fail(texture);
    }
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = ui_texture_pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &ui_texture_set_layout;
    if (!vulkan_check(vkAllocateDescriptorSets(device, &allocate, &texture.set), "vkAllocateDescriptorSets", error)) {
        return fail(texture);
    }
    // Names the layout in which update_ui_texture leaves the image. The set may be written before
    // the first upload, as the layout matters only when a draw samples it.
    VkDescriptorImageInfo image{ui_texture_sampler, texture.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = texture.set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    if (pixels != nullptr) {
        std::memcpy(texture.staging.mapping, pixels, size_t{width} * height * 4);
    } else {
        std::memset(texture.staging.mapping, 0, size_t{width} * height * 4);
    }
    // Added before the upload because update_ui_texture looks the texture up by its id.
    ui_textures.push_back(texture);
    void* id = reinterpret_cast<void*>(texture.set);
    // The staging buffer is filled already, so no pixels are passed. The last argument says that
    // the image has no content or layout yet.
    if (!update_ui_texture(id, nullptr, true)) {
        return nullptr;
    }
    return id;
}

// The texels go through the texture's staging buffer at once, with the
// device idle: nothing in flight samples the image while it is written, and
// an upload happens only when the interface redraws the texture.
bool VulkanRenderer::Impl::update_ui_texture(void* id, const uint8_t* pixels, bool first) {
    // An id that is not among the live textures, such as one from before a shutdown, gives false
    // and touches nothing.
    const auto found = std::find_if(ui_textures.begin(), ui_textures.end(), [&](const UiTexture& t) {
        return reinterpret_cast<void*>(t.set) == id;
    });
    if (found == ui_textures.end()) {
        return false;
    }
    const UiTexture& texture = *found;
    vkDeviceWaitIdle(device);
    // Null pixels mean that the staging buffer already holds what is to be uploaded. Otherwise the
    // caller must give width * height * 4 bytes, the size fixed at creation.
    if (pixels != nullptr) {
        std::memcpy(texture.staging.mapping, pixels, size_t{texture.width} * texture.height * 4);
    }
    const bool copied = run_commands([&](VkCommandBuffer cmd) {
        // A new image is in the undefined layout. Later uploads name the layout the last one left,
        // the one draws sample it in.
        image_barrier(cmd, texture.image,
                      first ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        // Row length and image height stay zero, which Vulkan reads as tightly packed rows,
        // matching the staging buffer.
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {texture.width, texture.height, 1};
        vkCmdCopyBufferToImage(cmd, texture.staging.buffer, texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                               &copy);
        image_barrier(cmd, texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    });
    if (copied) {
        ++ui_texture_uploads;
    }
    return copied;
}

// Rewrites the draw lists in place, before the backend reads them. Each command that names one of
// our textures becomes two: a callback to draw_ui_texture, then the backend's state reset. Other
// commands stay where they were, so overlapping windows keep their order.
void VulkanRenderer::Impl::route_ui_textures(ImDrawData* draw_data, VkCommandBuffer cmd) {
    // Last frame's callbacks point into these records, so draw data that has been routed must not
    // be drawn again after this.
    ui_texture_draws.clear();
    if (ui_textures.empty()) {
        return;
    }
    const auto ours = [&](ImTextureID id) {
        return std::any_of(ui_textures.begin(), ui_textures.end(),
                           [&](const UiTexture& t) { return reinterpret_cast<void*>(t.set) == id; });
    };
    // Counts first, with the same test as the rewrite below, so that the exact number of records
    // can be reserved.
    size_t count = 0;
    for (int n = 0; n < draw_data->CmdListsCount; ++n) {
        for (const ImDrawCmd& command : draw_data->CmdLists[n]->CmdBuffer) {
            count += command.UserCallback == nullptr && ours(command.TextureId) ? 1 : 0;
        }
    }
    if (count == 0) {
        return;
    }
    // The records are pointed to by the callbacks: no growth after this.
    ui_texture_draws.reserve(count);
    // A callback receives just its list and command, so the command buffer and display rectangle
    // reach draw_ui_texture through these members.
    ui_texture_cmd = cmd;
    ui_display_pos = {draw_data->DisplayPos.x, draw_data->DisplayPos.y};
    ui_display_size = {draw_data->DisplaySize.x, draw_data->DisplaySize.y};
    // The backend joins the vertices of all lists into one buffer and the indices into another,
    // while a command's offsets count from its own list. If list 0 has 400 vertices and 600
    // indices, a command in list 1 with index offset 30 and vertex offset 0 draws from index 630
    // with vertex offset 400.
    int32_t vertex_base = 0;
    uint32_t index_base = 0;
    for (int n = 0; n < draw_data->CmdListsCount; ++n) {
        ImDrawList* list = draw_data->CmdLists[n];
        ImVector<ImDrawCmd> routed;
        // Each command of ours adds one entry to the list, so up to two of them fit without a
        // reallocation; beyond that the vector grows.
        routed.reserve(list->CmdBuffer.Size + 2);
        for (const ImDrawCmd& command : list->CmdBuffer) {
            // Callbacks already in the list are kept even if their texture id is one of ours, as
            // they do their own drawing.
            if (command.UserCallback != nullptr || !ours(command.TextureId)) {
                routed.push_back(command);
                continue;
            }
            UiTextureDraw& draw = ui_texture_draws.emplace_back();
            draw.renderer = this;
            draw.set = reinterpret_cast<VkDescriptorSet>(command.TextureId);
            draw.clip = {command.ClipRect.x, command.ClipRect.y, command.ClipRect.z, command.ClipRect.w};
            draw.elements = command.ElemCount;
            draw.first_index = command.IdxOffset + index_base;
            draw.vertex_offset = static_cast<int32_t>(command.VtxOffset) + vertex_base;
            // Copying keeps the clip rectangle and the other fields. The element count moves to
            // the record, where draw_ui_texture reads it, and the entry itself draws nothing.
            ImDrawCmd callback = command;
            callback.ElemCount = 0;
            callback.UserCallback = draw_ui_texture;
            callback.UserCallbackData = &draw;
            routed.push_back(callback);
            // The backend recognises this special value and binds its own pipeline, buffers and
            // constants again instead of calling it. Without it the commands that follow would be
            // drawn with our pipeline and texture.
            callback.UserCallback = ImDrawCallback_ResetRenderState;
            callback.UserCallbackData = nullptr;
            routed.push_back(callback);
        }
        list->CmdBuffer.swap(routed);
        // Advanced for every list, also those without a texture of ours, since their vertices and
        // indices take up room in the joined buffers too.
        vertex_base += list->VtxBuffer.Size;
        index_base += static_cast<uint32_t>(list->IdxBuffer.Size);
    }
}

void* VulkanRenderer::create_ui_texture(uint32_t width, uint32_t height, const uint8_t* pixels) {
    return impl_ && impl_->available ? impl_->create_ui_texture(width, height, pixels) : nullptr;
}

// Null pixels are refused here because inside they mean that the staging buffer is already filled,
// which would upload the old texels again and report success.
bool VulkanRenderer::update_ui_texture(void* id, const uint8_t* pixels) {
    return impl_ && impl_->available && pixels != nullptr && impl_->update_ui_texture(id, pixels);
}

// Lets a caller find out whether an id it kept is still alive: destroy_ui_textures drops all of
// them, after which they have to be made again.
bool VulkanRenderer::has_ui_texture(void* id) const {
    return impl_ && std::any_of(impl_->ui_textures.begin(), impl_->ui_textures.end(), [&](const Impl::UiTexture& t) {
               return reinterpret_cast<void*>(t.set) == id;
           });
}

// Counts the uploads that went through, the first one of each texture included. The count is not
// reset when the textures are destroyed.
uint64_t VulkanRenderer::ui_texture_uploads() const {
    return impl_ ? impl_->ui_texture_uploads : 0;
}

}  // namespace kelvane::gpu
