// Replacement images on the GPU: residents with their mip chains, samplers, descriptors and eviction.
#include "gpu/vulkan/replacement_textures.h"

#include <algorithm>
#include <cstring>

#include "config/env.h"
#include "gpu/vulkan/vulkan_check.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

namespace {

// Returns true on success and leaves `error` untouched, so one string can serve a whole chain of
// calls. On failure it is replaced with the function name and the numeric code, for example
// "vkCreateImage failed (-2)".
bool check(VkResult result, const char* function, std::string& error) {
    if (result == VK_SUCCESS) {
        return true;
    }
    error = std::string(function) + " failed (" + std::to_string(static_cast<int>(result)) + ")";
    return false;
}

// Returns a null handle on failure. The result of check() is dropped here because callers test the
// handle itself, and `error` is already filled in.
VkSampler make_sampler(VkDevice device, VkFilter filter, VkSamplerMipmapMode mip, std::string& error) {
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = filter;
    info.minFilter = filter;
    info.mipmapMode = mip;
    info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    // A zeroed maxLod would pin sampling to the base level. This value is far above any real chain
    // length, so every mip stays reachable.
    info.maxLod = 1000.0f;
    VkSampler sampler = VK_NULL_HANDLE;
    check(vkCreateSampler(device, &info, nullptr, &sampler), "vkCreateSampler", error);
    return sampler;
}

// Moves `count` mip levels starting at `level` from one layout to another. The queue family fields
// are set to ignored because ownership does not change; only the layout, the access masks and the
// stages do.
void barrier(VkCommandBuffer commands, VkImage image, uint32_t level, uint32_t count, VkImageLayout from,
             VkImageLayout to, VkAccessFlags src_access, VkAccessFlags dst_access, VkPipelineStageFlags src_stage,
             VkPipelineStageFlags dst_stage) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, level, count, 0, 1};
    vkCmdPipelineBarrier(commands, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

}  // namespace

// On failure the handles made so far are kept, not released. device_ is set first, so shutdown()
// can run afterwards, and Vulkan ignores the null handles of the objects that were never created.
bool ReplacementTextures::initialize(const Device& device, std::string& error) {
    device_ = device;
    budget_ = replacement_budget(env("TEXTURE_PACK_MEMORY"));
    vkGetPhysicalDeviceMemoryProperties(device.physical_device, &memory_properties_);
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(device.physical_device, &properties);
    // upload() checks each replacement's width and height against this limit before creating an
    // image.
    max_dimension_ = properties.limits.maxImageDimension2D;

    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pool.queueFamilyIndex = device.queue_family;
    if (!check(vkCreateCommandPool(device.device, &pool, nullptr, &command_pool_), "vkCreateCommandPool", error)) {
        return false;
    }
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kMaxReplacementResidents};
    VkDescriptorPoolCreateInfo sets{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // destroy() returns sets to the pool one at a time, which Vulkan allows only with this flag.
    // The pool holds exactly kMaxReplacementResidents sets, the same cap descriptor() enforces
    // before it starts an upload.
    sets.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    sets.maxSets = kMaxReplacementResidents;
    sets.poolSizeCount = 1;
    sets.pPoolSizes = &size;
    if (!check(vkCreateDescriptorPool(device.device, &sets, nullptr, &descriptor_pool_), "vkCreateDescriptorPool",
               error)) {
        return false;
    }
    linear_sampler_ = make_sampler(device.device, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, error);
    if (linear_sampler_ == VK_NULL_HANDLE) {
        return false;
    }
    nearest_sampler_ = make_sampler(device.device, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, error);
    return nearest_sampler_ != VK_NULL_HANDLE;
}

// Also used on a half-built Upload after a failure, since Vulkan ignores null buffer, memory and
// fence handles. The GPU must be done with the command buffer, so callers come here only when the
// fence has signalled or nothing was submitted.
void ReplacementTextures::free_upload(Upload& upload) {
    VkDevice device = device_.device;
    vkDestroyBuffer(device, upload.buffer, nullptr);
    vkFreeMemory(device, upload.buffer_memory, nullptr);
    if (upload.command_buffer != VK_NULL_HANDLE) {
        vkFreeCommandBuffers(device, command_pool_, 1, &upload.command_buffer);
    }
    vkDestroyFence(device, upload.fence, nullptr);
    // Resetting the handles means a second call on the same object frees nothing twice.
    upload = {};
}

// Releases only the Vulkan objects. Removing the map entry, lowering resident_bytes_ and resetting
// the Replacement's pointer and status are left to the caller. It accepts a partly filled
// Resident, which is how descriptor() cleans up after a failed upload().
void ReplacementTextures::destroy(Resident& resident) {
    VkDevice device = device_.device;
    if (resident.descriptor != VK_NULL_HANDLE) {
        vkFreeDescriptorSets(device, descriptor_pool_, 1, &resident.descriptor);
    }
    release_image(device, resident.view, resident.image, resident.memory);
    resident.descriptor = VK_NULL_HANDLE;
}

void ReplacementTextures::clear() {
    for (Upload& upload : uploads_) {
        // The submitted copy still reads the staging buffer and writes the resident's image, so
        // each upload has to finish before either is destroyed.
        vkWaitForFences(device_.device, 1, &upload.fence, VK_TRUE, UINT64_MAX);
        free_upload(upload);
    }
    uploads_.clear();
    for (auto& [replacement, resident] : residents_) {
        destroy(*resident);
        // The Replacement outlives its Resident, so its raw pointer must be dropped here. With the
        // status back at unrequested, the next draw that wants it asks the pack again through
        // descriptor().
        replacement->resident = nullptr;
        replacement->status.store(ReplacementStatus::unrequested, std::memory_order_release);
    }
    residents_.clear();
    resident_bytes_ = 0;
}

// Does nothing before initialize() or on a second call: the final assignment restores a default
// object, whose device handle is null.
void ReplacementTextures::shutdown() {
    if (device_.device == VK_NULL_HANDLE) {
        return;
    }
    // clear() waits for upload fences only, while submitted draws may still be sampling the
    // residents, so the whole device is idled first.
    vkDeviceWaitIdle(device_.device);
    clear();
    vkDestroySampler(device_.device, linear_sampler_, nullptr);
    vkDestroySampler(device_.device, nearest_sampler_, nullptr);
    vkDestroyDescriptorPool(device_.device, descriptor_pool_, nullptr);
    vkDestroyCommandPool(device_.device, command_pool_, nullptr);
    *this = ReplacementTextures{};
}

// A filter named by the replacement wins. Only `automatic` follows the sharp_ setting.
VkSampler ReplacementTextures::sampler_for(ReplacementFilter filter) const {
    switch (filter) {
        case ReplacementFilter::nearest:
            return nearest_sampler_;
        case ReplacementFilter::linear:
            return linear_sampler_;
        case ReplacementFilter::automatic:
            break;
    }
    return sharp_ ? nearest_sampler_ : linear_sampler_;
}

uint32_t ReplacementTextures::memory_type(uint32_t type_bits, VkMemoryPropertyFlags flags) const {
    return find_memory_type(memory_properties_, type_bits, flags).value_or(0);
}

void write_sampled_image(VkDevice device, VkDescriptorSet set, VkSampler sampler, VkImageView view) {
    if (set == VK_NULL_HANDLE) {
        return;
    }
    const VkDescriptorImageInfo image{sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
}

// Needs resident.replacement and resident.view to be set already, as the filter is read through
// the first and the second goes into the set.
void ReplacementTextures::write_descriptor(Resident& resident) {
    write_sampled_image(device_.device, resident.descriptor, sampler_for(resident.replacement->filter), resident.view);
}

// The sampler is stored in each descriptor set, so changing the flag alone would affect only
// replacements uploaded later. Existing sets are rewritten too; those with an explicit filter get
// the same sampler again.
void ReplacementTextures::set_sharp(bool sharp) {
    sharp_ = sharp;
    for (auto& entry : residents_) {
        write_descriptor(*entry.second);
    }
}

// Called per draw, and moves a replacement one step along: the first call requests it, calls made
// while it is not ready return null, and the first call that finds it ready and within the limits
// uploads it. From then on the stored pointer answers directly.
VkDescriptorSet ReplacementTextures::descriptor(Replacement& replacement, TexturePack& pack, uint64_t frame) {
    if (replacement.resident != nullptr) {
        Resident& resident = *static_cast<Resident*>(replacement.resident);
        // This stamp is what begin_frame() passes on as the age of the resident when choosing
        // evictions.
        resident.last_used = frame;
        return resident.descriptor;
    }
    // The acquire load pairs with a release store of the status, so a thread that sees `ready`
    // also sees what was written before that store.
    const ReplacementStatus status = replacement.status.load(std::memory_order_acquire);
    if (status == ReplacementStatus::unrequested) {
        pack.request(replacement);
        return VK_NULL_HANDLE;
    }
    if (status != ReplacementStatus::ready) {
        return VK_NULL_HANDLE;
    }
    // The allowance is both asked and charged with this figure, the decoded size of the base
    // level. The memory budget instead counts resident->bytes, the allocation for the full mip
    // chain.
    const uint64_t pixel_bytes = replacement.pixels.size();
    // The status stays `ready` when either limit is hit, so a draw in a later frame simply tries
    // again.
    if (!allowance_.admits(frame, pixel_bytes) || residents_.size() >= kMaxReplacementResidents) {
        return VK_NULL_HANDLE;
    }
    auto resident = std::make_unique<Resident>();
    resident->replacement = &replacement;
    if (!upload(replacement, *resident)) {
        // Resident has no destructor that frees Vulkan objects, so letting the unique_ptr go would
        // leak whatever upload() had created. With the status set to `failed`, later draws stop at
        // the status test above.
        destroy(*resident);
        pack.consumed(replacement);
        replacement.status.store(ReplacementStatus::failed, std::memory_order_release);
        return VK_NULL_HANDLE;
    }
    if (texture_pack_trace()) {
        platform::print_line(std::cout, "[texpack] frame ", frame, ": uploaded ", replacement.name, " (",
                             resident->bytes / 1024, " KiB with mips)");
    }
    allowance_.uploaded(pixel_bytes);
    resident->last_used = frame;
    resident_bytes_ += resident->bytes;
    pack.consumed(replacement);
    // A non-owning pointer to the heap object the map is about to own. It stays valid when the map
    // rehashes, because only the unique_ptr moves, not the Resident.
    replacement.resident = resident.get();
    VkDescriptorSet set = resident->descriptor;
    residents_.emplace(&replacement, std::move(resident));
    return set;
}

// Creates the image, view and descriptor in `resident`, then stages the pixels and submits the
// commands that fill the mip chain, without waiting for the GPU. On false the caller must
// destroy() the resident, while the staging objects have already been freed here.
bool ReplacementTextures::upload(Replacement& replacement, Resident& resident) {
    VkDevice device = device_.device;
    const uint32_t w = replacement.width;
    const uint32_t h = replacement.height;
    // The loader's sizes are the file's: the device's limit and the pixels
    // actually decoded decide whether it can be made at all.
    const std::string refused = replacement_size_error(replacement.name, w, h, max_dimension_);
    if (!refused.empty()) {
        platform::write_line(std::cerr, refused);
        return false;
    }
    // The copy below reads w * h * 4 bytes from the staging buffer, so a shorter pixel array would
    // be overrun. Widening before the multiplication avoids 32-bit overflow; 512 x 256 needs
    // 524288 bytes.
    if (replacement.pixels.size() != static_cast<size_t>(w) * h * 4) {
        platform::print_line(std::cerr, "[texpack] ", replacement.name, " holds ", replacement.pixels.size() / 4,
                             " pixels, not ", w, "x", h);
        return false;
    }
    const std::vector<MipExtent> chain = replacement_mip_extents(w, h);
    // Must be at least 1, since `levels - 1` is used as an index below.
    const auto levels = static_cast<uint32_t>(chain.size());
    std::string error;

    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {w, h, 1};
    info.mipLevels = levels;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer source is needed as well as destination because each level is blitted from the one
    // above it in the same image.
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (!check(vkCreateImage(device, &info, nullptr, &resident.image), "vkCreateImage", error)) {
        return false;
    }
    VkMemoryRequirements needs{};
    vkGetImageMemoryRequirements(device, resident.image, &needs);
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!check(vkAllocateMemory(device, &allocate, nullptr, &resident.memory), "vkAllocateMemory", error)) {
        platform::print_line(std::cerr, "[texpack] no GPU memory for ", replacement.name, ": ", error);
        return false;
    }
    // The driver's size for the whole chain, padding included, is what counts against the budget.
    resident.bytes = needs.size;
    if (!check(vkBindImageMemory(device, resident.image, resident.memory, 0), "vkBindImageMemory", error)) {
        return false;
    }
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = resident.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = VK_FORMAT_R8G8B8A8_UNORM;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, 1};
    if (!check(vkCreateImageView(device, &view, nullptr, &resident.view), "vkCreateImageView", error)) {
        return false;
    }
    VkDescriptorSetAllocateInfo set{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    set.descriptorPool = descriptor_pool_;
    set.descriptorSetCount = 1;
    set.pSetLayouts = &device_.layout;
    if (!check(vkAllocateDescriptorSets(device, &set, &resident.descriptor), "vkAllocateDescriptorSets", error)) {
        // A null handle makes destroy() skip the free.
        resident.descriptor = VK_NULL_HANDLE;
        return false;
    }
    // The set names the shader-read layout although the image is still undefined. The barriers
    // recorded below leave every level in that layout.
    write_descriptor(resident);

    Upload staged;
    const VkDeviceSize bytes = static_cast<VkDeviceSize>(replacement.pixels.size());
    VkBufferCreateInfo buffer{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    buffer.size = bytes;
    buffer.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    // `made` carries the outcome through the following steps: each runs only if all earlier ones
    // succeeded, and a single test at the end frees whatever was created.
    bool made = check(vkCreateBuffer(device, &buffer, nullptr, &staged.buffer), "vkCreateBuffer", error);
    if (made) {
        VkMemoryRequirements buffer_needs{};
        vkGetBufferMemoryRequirements(device, staged.buffer, &buffer_needs);
        // Host-coherent memory makes the memcpy visible to the device without an explicit flush. A
        // missing type is caught by has_value() before the allocation, so the fallback index 0 is
        // never used.
        const auto type = find_memory_type(memory_properties_, buffer_needs.memoryTypeBits,
                                           VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        VkMemoryAllocateInfo buffer_memory{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        buffer_memory.allocationSize = buffer_needs.size;
        buffer_memory.memoryTypeIndex = type.value_or(0);
        void* mapped = nullptr;
        made = type.has_value() &&
               check(vkAllocateMemory(device, &buffer_memory, nullptr, &staged.buffer_memory), "vkAllocateMemory",
                     error) &&
               check(vkBindBufferMemory(device, staged.buffer, staged.buffer_memory, 0), "vkBindBufferMemory",
                     error) &&
               check(vkMapMemory(device, staged.buffer_memory, 0, bytes, 0, &mapped), "vkMapMemory", error);
        if (made) {
            // From here on the GPU reads the staging copy, so descriptor() can hand the decoded
            // pixels back to the pack as soon as upload() returns.
            std::memcpy(mapped, replacement.pixels.data(), bytes);
            vkUnmapMemory(device, staged.buffer_memory);
        }
    }
    VkCommandBufferAllocateInfo command{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    command.commandPool = command_pool_;
    command.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    command.commandBufferCount = 1;
    made = made && check(vkAllocateCommandBuffers(device, &command, &staged.command_buffer), "vkAllocateCommandBuffers",
                         error);
    VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    made = made && check(vkCreateFence(device, &fence, nullptr, &staged.fence), "vkCreateFence", error);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    made = made && check(vkBeginCommandBuffer(staged.command_buffer, &begin), "vkBeginCommandBuffer", error);
    if (!made) {
        free_upload(staged);
        return false;
    }
    VkCommandBuffer commands = staged.command_buffer;
    const VkImageLayout dst = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    const VkImageLayout src = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    const VkImageLayout read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    // All levels become transfer destinations at once. The old contents are discarded by the
    // undefined layout, so there is no earlier access to wait for.
    barrier(commands, resident.image, 0, levels, VK_IMAGE_LAYOUT_UNDEFINED, dst, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
            VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy copy{};
    // Only level 0 comes from the buffer. The zeroed row length and image height mean tightly
    // packed rows, as the size check above requires.
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(commands, staged.buffer, resident.image, dst, 1, &copy);
    // Each pass fills level i + 1 from level i. With three levels, i = 0 fills level 1 and i = 1
    // fills level 2; level 2 is never a source and is left to the barrier after the loop.
    for (uint32_t i = 0; i + 1 < levels; ++i) {
        // Makes the write that filled level i, the buffer copy or the previous blit, visible
        // before this blit reads it.
        barrier(commands, resident.image, i, 1, dst, src, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkImageBlit blit{};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        blit.srcOffsets[1] = {static_cast<int32_t>(chain[i].width), static_cast<int32_t>(chain[i].height), 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i + 1, 0, 1};
        blit.dstOffsets[1] = {static_cast<int32_t>(chain[i + 1].width), static_cast<int32_t>(chain[i + 1].height), 1};
        vkCmdBlitImage(commands, resident.image, src, resident.image, dst, 1, &blit, VK_FILTER_LINEAR);
        // Level i is not needed again in this chain, so it can go to its final layout now.
        barrier(commands, resident.image, i, 1, src, read, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    }
    // The last level is still in the transfer-destination layout. For a single-level image this is
    // level 0, straight from the buffer copy.
    barrier(commands, resident.image, levels - 1, 1, dst, read, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    if (!check(vkEndCommandBuffer(commands), "vkEndCommandBuffer", error) ||
        !check(vkQueueSubmit(device_.queue, 1, &submit, staged.fence), "vkQueueSubmit", error)) {
        free_upload(staged);
        return false;
    }
    // uploads_ owns the fence; the resident's copy only marks its upload as pending until
    // begin_frame() clears it.
    resident.fence = staged.fence;
    uploads_.push_back(staged);
    return true;
}

// Retires finished uploads first and evicts second, so a resident whose upload has just completed
// is no longer reported as pending when the candidates are built.
void ReplacementTextures::begin_frame(uint64_t frame) {
    std::erase_if(uploads_, [&](Upload& upload) {
        if (vkGetFenceStatus(device_.device, upload.fence) != VK_SUCCESS) {
            return false;
        }
        // Has to come before free_upload(), which nulls upload.fence and would leave nothing to
        // match against.
        for (auto& entry : residents_) {
            if (entry.second->fence == upload.fence) {
                entry.second->fence = VK_NULL_HANDLE;
            }
        }
        free_upload(upload);
        return true;
    });
    // `order` runs parallel to `candidates`, so the indices returned can be mapped back to
    // residents. Erasing from the map in the loop below does not disturb the other pointers
    // collected here.
    std::vector<Resident*> order;
    std::vector<EvictionCandidate> candidates;
    order.reserve(residents_.size());
    candidates.reserve(residents_.size());
    for (auto& entry : residents_) {
        order.push_back(entry.second.get());
        candidates.push_back({entry.second->last_used, entry.second->bytes, entry.second->fence != VK_NULL_HANDLE});
    }
    for (size_t index : replacement_evictions(candidates, resident_bytes_, budget_, frame)) {
        Resident* resident = order[index];
        // Kept in a local because the erase at the end of the loop body frees the Resident it is
        // read from.
        Replacement* replacement = resident->replacement;
        resident_bytes_ -= resident->bytes;
        destroy(*resident);
        replacement->resident = nullptr;
        replacement->status.store(ReplacementStatus::unrequested, std::memory_order_release);
        residents_.erase(replacement);
    }
    // Still over budget after evicting. The message is printed once, until shutdown() resets
    // warned_; the shift by 20 turns bytes into MB, so 805306368 prints as 768.
    if (resident_bytes_ > budget_ && !warned_) {
        warned_ = true;
        platform::print_line(std::cerr, "[texpack] the replacements drawn right now need ", (resident_bytes_ >> 20),
                             " MB, over the ", (budget_ >> 20), " MB budget (", env_name("TEXTURE_PACK_MEMORY"), ")");
    }
}

}  // namespace kelvane::gpu
