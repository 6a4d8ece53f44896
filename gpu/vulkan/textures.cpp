// The texture cache: textures decoded on the pool or at once, uploaded
// through the frame slot's staging memory ahead of the frame's draws, cached
// by content key and evicted least recently used first.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>

#include "config/env.h"
#include "config/user_data_folder.h"
#include "core/guest_memory.h"
#include "gpu/ge/ge_trace.h"
#include "gpu/ge/texture_decoder.h"
#include "gpu/perf/perf.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/vulkan_check.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {
namespace {

// The staging memory of one frame slot. A 512x512 texture takes 1 MiB, so eight of them fill it
// and later ones get buffers of their own.
constexpr VkDeviceSize kStagingBytes = 8ull << 20;
// The first size of the staging buffer shared by synchronous uploads, which doubles from here when
// an upload is larger.
constexpr VkDeviceSize kSyncStagingStart = 1ull << 20;
// Coherent memory lets the plain memcpy calls below reach the GPU without a flush.
constexpr VkMemoryPropertyFlags kHostMemory =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

}  // namespace

TextureCacheSwitches& texture_cache_switches() {
    // A local static is filled once, on the first call, even if several threads arrive together.
    // Later changes to the environment have no effect; changes go through the returned reference.
    static TextureCacheSwitches switches = [] {
        TextureCacheSwitches read;
        read.sync_uploads = env_set("SYNC_UPLOADS");
        read.sync_decode = env_set("SYNC_TEXTURE_DECODE");
        read.no_buffer_reuse = env_set("NO_BUFFER_REUSE");
        read.no_lookup_cache = env_set("NO_LOOKUP_CACHE");
        read.no_mipmaps = env_set("NO_MIPMAPS");
        read.trace_white = env_set("TRACE_WHITE_TEXTURES");
        read.limit = texture_cache_limit(env("TEXTURE_CACHE_LIMIT"));
        // The standard library may answer 0 here when it cannot tell; the number is only passed on
        // to decode_worker_count, which settles the number of threads.
        read.hardware_threads = std::thread::hardware_concurrency();
        return read;
    }();
    return switches;
}

namespace {

// The switches as this measurement window has them: the performance
// layer's alternate paths turn the same plain ways on for comparison.
TextureCacheSwitches window_switches() {
    // Works on a copy, so the process-wide switches stay as they were set. The layer can only turn
    // a plain way on; it cannot turn off one that a switch asked for.
    TextureCacheSwitches switches = texture_cache_switches();
    switches.sync_uploads = switches.sync_uploads || perf::alternate_off(perf::NewPath::uploads);
    switches.sync_decode = switches.sync_decode || perf::alternate_off(perf::NewPath::texturedecode);
    switches.no_buffer_reuse = switches.no_buffer_reuse || perf::alternate_off(perf::NewPath::reuse);
    switches.no_lookup_cache = switches.no_lookup_cache || perf::alternate_off(perf::NewPath::lookup);
    return switches;
}

}  // namespace

TextureCacheCounters& texture_cache_counters() {
    // Plain integers without a lock: update them from the thread that runs the cache, not from the
    // decode workers.
    static TextureCacheCounters counters;
    return counters;
}

// Allocates one set and points it at the view. A null return means that the pool gave none, which
// callers treat as a failure to make the texture. Sets are freed singly later, so the pool must be
// created with the flag that allows it.
VkDescriptorSet VulkanRenderer::Impl::texture_set(VkSampler sampler, VkImageView view) {
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = texture_descriptor_pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &texture_set_layout;
    if (vkAllocateDescriptorSets(device, &allocate, &set) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    write_sampled_image(device, set, sampler, view);
    return set;
}

bool VulkanRenderer::Impl::create_white_texture(std::string& error) {
    const uint32_t white = 0xFFFFFFFFu;
    // texture_for also hands this texture out when a guest texture cannot be decoded or created,
    // so it is kept apart from the cache and is never evicted.
    white_texture = create_texture(1, 1, &white, 1);
    if (white_texture.descriptor == VK_NULL_HANDLE) {
        error = "cannot make the white texture";
        return false;
    }
    // Draws without a texture sample it.
    white_texture_set = white_texture.descriptor;
    return true;
}

VulkanRenderer::Impl::Texture VulkanRenderer::Impl::create_texture(uint32_t width, uint32_t height,
                                                                  const uint32_t* texels, uint32_t levels) {
    Texture texture = create_texture_image(width, height, levels);
    // Only level 0 is filled. With null texels, or for the levels above 0, the caller must upload
    // before a draw samples them, because the upload also brings a level into its readable layout.
    if (texels != nullptr && texture.descriptor != VK_NULL_HANDLE) {
        upload_texture(texture.image, width, height, texels, 0);
    }
    return texture;
}

VulkanRenderer::Impl::Texture VulkanRenderer::Impl::create_texture_image(uint32_t width, uint32_t height,
                                                                        uint32_t levels) {
    Texture texture;
    // The GE may give 1x1 levels past the last halving; an image has none.
    const uint32_t longest = std::max<uint32_t>(std::max(width, height), 1);
    // The bit width is the length of the full chain: 64x16 has a longest side of 64 and so at most
    // 7 levels, from 64x16 down to 1x1.
    const uint32_t most = static_cast<uint32_t>(std::bit_width(longest));
    texture.levels = std::clamp<uint32_t>(levels, 1, most);
    std::string ignored;
    // Transfer-source as well, so that a texture can be read back.
    if (!create_image(width, height, VK_FORMAT_R8G8B8A8_UNORM,
                      VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                      texture.image, texture.memory, texture.view, VK_IMAGE_ASPECT_COLOR_BIT, ignored,
                      texture.levels) ||
        texture.view == VK_NULL_HANDLE) {
        // destroy_texture copes with a half-made texture, so each failure path can call it and
        // return the emptied object; callers test the descriptor for null.
        destroy_texture(texture);
        return texture;
    }
    const uint32_t sharp = sharp_textures ? 1 : 0;
    // Single-level textures take sampler 0 or 1 and mipmapped ones 4 or 5, the odd number being
    // the sharp one. The order of the sampler array must match this.
    texture.descriptor = texture_set(samplers[texture.levels == 1 ? sharp : 4 + sharp], texture.view);
    if (texture.descriptor == VK_NULL_HANDLE) {
        destroy_texture(texture);
        return texture;
    }
    // A higher stamp means a more recent use. Stamps come from one rising counter, so
    // evict_texture can order textures by them.
    texture.stamp = ++texture_stamp;
    return texture;
}

// Makes the second descriptor on the first request and keeps it with the texture. If the pool has
// none left, the ordinary descriptor serves instead, and the next call tries again.
VkDescriptorSet VulkanRenderer::Impl::detail_descriptor(Texture& texture) {
    if (texture.detail == VK_NULL_HANDLE) {
        texture.detail = texture_set(samplers[sharp_textures ? 5 : 6], texture.view);
        if (texture.detail == VK_NULL_HANDLE) {
            return texture.descriptor;
        }
    }
    return texture.detail;
}

// Frees at once, so the caller must know that no submitted or recording commands still use the
// texture. Otherwise it belongs in a slot's retired list.
void VulkanRenderer::Impl::destroy_texture(Texture& texture) {
    if (device != VK_NULL_HANDLE) {
        for (VkDescriptorSet set : {texture.descriptor, texture.detail}) {
            if (set != VK_NULL_HANDLE) {
                vkFreeDescriptorSets(device, texture_descriptor_pool, 1, &set);
            }
        }
        release_image(device, texture.view, texture.image, texture.memory);
    }
    // Clearing the handles makes a second call on the same object do nothing.
    texture = Texture{};
}

void VulkanRenderer::Impl::record_texture_copy(VkCommandBuffer cmd, VkImage image, uint32_t width, uint32_t height,
                                               uint32_t level, VkBuffer buffer, VkDeviceSize offset) {
    // Starting from the undefined layout discards what the level held, which is fine because the
    // copy overwrites all of it. The barriers and the copy must be recorded outside a render pass.
    level_barrier(cmd, image, level, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy copy{};
    copy.bufferOffset = offset;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
    copy.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(cmd, buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    level_barrier(cmd, image, level, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

// Hands out mapped memory to write texels into, along with the buffer and offset to copy them
// from. A null return means no frame is open or memory ran out, and upload_texture then takes the
// synchronous way.
void* VulkanRenderer::Impl::stage_space(VkDeviceSize bytes, VkBuffer& buffer, VkDeviceSize& offset) {
    if (upload_cmd == VK_NULL_HANDLE || !frame_open) {
        return nullptr;
    }
    TextureSlot& frame = texture_slots[slot];
    std::string ignored;
    // A slot gets its buffer at its first upload and keeps it until release_textures.
    if (frame.staging_buffer.buffer == VK_NULL_HANDLE) {
        if (!create_mapped_buffer(kStagingBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kHostMemory, frame.staging_buffer,
                                  ignored)) {
            destroy_mapped_buffer(frame.staging_buffer);
            return nullptr;
        }
        frame.staging_capacity = kStagingBytes;
        staging_used = 0;
    }
    // Rounds up to 16 bytes, a multiple of the 4-byte texel as Vulkan requires of a copy's offset:
    // 100 bytes used puts the next upload at 112.
    const VkDeviceSize aligned = (staging_used + 15) & ~VkDeviceSize{15};
    if (aligned + bytes <= frame.staging_capacity) {
        staging_used = aligned + bytes;
        buffer = frame.staging_buffer.buffer;
        offset = aligned;
        return static_cast<uint8_t*>(frame.staging_buffer.mapping) + aligned;
    }
    // Whatever does not fit gets a buffer of its own for this frame.
    MappedBuffer one_off;
    if (!create_mapped_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kHostMemory, one_off, ignored)) {
        destroy_mapped_buffer(one_off);
        return nullptr;
    }
    // From here the slot owns the buffer. It has to live until the GPU has run the copy, so
    // release_frame_uploads destroys it when the slot comes round again.
    frame.one_off_buffers.push_back(one_off);
    buffer = one_off.buffer;
    offset = 0;
    return one_off.mapping;
}

bool VulkanRenderer::Impl::stage_upload(const void* data, VkDeviceSize bytes, VkBuffer& buffer,
                                        VkDeviceSize& offset) {
    void* space = stage_space(bytes, buffer, offset);
    if (space == nullptr) {
        return false;
    }
    // The data is copied before returning, so the caller may reuse or free its texels at once;
    // texture_for relies on this with its shared decode buffer.
    std::memcpy(space, data, bytes);
    return true;
}

// Within an open frame the copy is only recorded into the upload batch, and the image is filled
// when that batch runs. Without a frame, with the switch set, or when staging fails, it submits by
// itself and waits until the image is ready.
void VulkanRenderer::Impl::upload_texture(VkImage image, uint32_t width, uint32_t height, const uint32_t* texels,
                                          uint32_t level) {
    const TextureCacheSwitches switches = window_switches();
    const VkDeviceSize bytes = VkDeviceSize{width} * height * 4;
    texture_cache_counters().uploaded_bytes += bytes;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    if (frame_open && !switches.sync_uploads && stage_upload(texels, bytes, buffer, offset)) {
        // The batch begins with the frame's first upload, so a frame without uploads leaves the
        // command buffer untouched.
        if (!upload_batch_open) {
            VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
            begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
            vkBeginCommandBuffer(upload_cmd, &begin);
            upload_batch_open = true;
        }
        record_texture_copy(upload_cmd, image, width, height, level, buffer, offset);
        upload_batch_count += 1;
        return;
    }

    // The synchronous way: its own staging and command buffer, and a wait.
    std::string ignored;
    const bool reuse = !switches.no_buffer_reuse;
    MappedBuffer staging;
    if (reuse) {
        if (sync_staging_capacity < bytes) {
            // The old buffer can go without a wait, because each synchronous upload has already
            // waited for the queue before returning.
            destroy_mapped_buffer(sync_staging_buffer);
            // Zero is set before the new buffer is made, so that a failure leaves no false
            // capacity and the next upload tries again.
            sync_staging_capacity = 0;
            VkDeviceSize capacity = kSyncStagingStart;
            // Doubling keeps regrowth rare: an upload of 3 MiB takes the size from 1 to 2 to 4
            // MiB.
            while (capacity < bytes) {
                capacity *= 2;
            }
            if (!create_mapped_buffer(capacity, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kHostMemory, sync_staging_buffer,
                                      ignored)) {
                destroy_mapped_buffer(sync_staging_buffer);
                return;
            }
            sync_staging_capacity = capacity;
        }
        staging = sync_staging_buffer;
    } else if (!create_mapped_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kHostMemory, staging, ignored)) {
        destroy_mapped_buffer(staging);
        return;
    }
    std::memcpy(staging.mapping, texels, bytes);
    VkCommandBuffer cmd = reuse ? sync_command_buffer : VK_NULL_HANDLE;
    if (cmd == VK_NULL_HANDLE) {
        VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        allocate.commandPool = command_pool;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        if (vkAllocateCommandBuffers(device, &allocate, &cmd) != VK_SUCCESS) {
            // A reused staging buffer belongs to the renderer and stays; only a buffer made for
            // this one upload is destroyed here.
            if (!reuse) {
                destroy_mapped_buffer(staging);
            }
            return;
        }
        if (reuse) {
            sync_command_buffer = cmd;
        }
    } else {
        // The kept command buffer is not pending any more, since its last use ended with a wait.
        // Resetting it singly requires a command pool created with that permission.
        vkResetCommandBuffer(cmd, 0);
    }
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);
    record_texture_copy(cmd, image, width, height, level, staging.buffer, 0);
    vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    if (const VkResult submitted = vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE); submitted != VK_SUCCESS) {
        submit_failed("a texture upload", submitted);
    }
    {
        const perf::WaitScope wait(perf::Stall::upload);
        // The staging memory and the command buffer are reused or freed right after this, so the
        // GPU must be done with both.
        vkQueueWaitIdle(queue);
    }
    if (!reuse) {
        vkFreeCommandBuffers(device, command_pool, 1, &cmd);
        destroy_mapped_buffer(staging);
    }
}

// Collects the background decodes and uploads them in the order they were queued. It has to run
// before the frame's upload batch is closed, or draws would sample images that were never filled.
void VulkanRenderer::Impl::finish_pending_textures() {
    if (pending_textures.empty()) {
        return;
    }
    const perf::SplitScope split(perf::Split::texture);
    for (PendingTexture& pending : pending_textures) {
        DecodeJob& job = *pending.job;
        if (decode_pool) {
            const perf::WaitScope wait(perf::Stall::decode);
            // After the wait the job's pixels belong to this thread. While waiting, this thread
            // may decode other queued jobs, so the wait is not all idle time.
            decode_pool->wait(job);
        }
        // A failed decode, or one of the wrong size, becomes transparent black. Something must
        // still be uploaded: the copy reads width * height texels, and the image needs its
        // readable layout.
        if (!job.decoded || job.pixels.size() != size_t{pending.width} * pending.height) {
            job.pixels.assign(size_t{pending.width} * pending.height, 0);
        }
        upload_texture(pending.image, pending.width, pending.height, job.pixels.data(), pending.level);
    }
    pending_textures.clear();
}

// Call this once the GPU has finished the slot's previous frame: it destroys that frame's one-off
// buffers and lets the staging buffer be overwritten from the start.
void VulkanRenderer::Impl::release_frame_uploads(uint32_t slot_index) {
    release_retired_uploads(slot_index);
    TextureSlot& frame = texture_slots[slot_index % texture_slots.size()];
    staging_used = 0;
    upload_batch_count = 0;
    for (MappedBuffer& buffer : frame.one_off_buffers) {
        destroy_mapped_buffer(buffer);
    }
    frame.one_off_buffers.clear();
    if (frame.retired_textures.empty()) {
        return;
    }
    // The in-between presents may still sample what they replay.
    for (const PresentSlot& present_slot : slots) {
        if (present_slot.fence != VK_NULL_HANDLE && vkGetFenceStatus(device, present_slot.fence) != VK_SUCCESS) {
            return;
        }
    }
    for (Texture& texture : frame.retired_textures) {
        destroy_texture(texture);
    }
    frame.retired_textures.clear();
}

// Destroys everything without waiting for the GPU, so the device must be idle by now.
void VulkanRenderer::Impl::release_textures() {
    if (device == VK_NULL_HANDLE) {
        return;
    }
    // Workers first: nothing they hold refers to Vulkan, but the frame's
    // pending uploads die with them.
    decode_pool.reset();
    pending_textures.clear();
    for (auto& [key, texture] : texture_cache) {
        destroy_texture(texture);
    }
    texture_cache.clear();
    for (TextureSlot& frame : texture_slots) {
        for (Texture& texture : frame.retired_textures) {
            destroy_texture(texture);
        }
        for (MappedBuffer& buffer : frame.one_off_buffers) {
            destroy_mapped_buffer(buffer);
        }
        destroy_mapped_buffer(frame.staging_buffer);
    }
    // Resets the capacities together with the handles, so that a later stage_space would make its
    // staging buffer anew.
    texture_slots = {};
    destroy_texture(white_texture);
    for (auto& [address, copy] : framebuffer_copies) {
        destroy_framebuffer_copy(copy);
    }
    framebuffer_copies.clear();
    destroy_mapped_buffer(sync_staging_buffer);
    sync_staging_capacity = 0;
    // These entries hold pointers into the texture cache that was just cleared.
    list_textures.clear();
    last_list_texture = nullptr;
}

// Keys are computed once per display list on the assumption that texture memory holds still within
// it. The next list may find other texels at the same address, so both the entries and the
// shortcut to the last one must go.
void VulkanRenderer::Impl::begin_texture_list() {
    list_textures.clear();
    last_list_texture = nullptr;
}

// Walks the whole cache for the lowest stamp, which is the texture unused for longest. The caller
// is texture_for, on a miss with a full cache.
void VulkanRenderer::Impl::evict_texture() {
    auto victim = texture_cache.begin();
    for (auto it = texture_cache.begin(); it != texture_cache.end(); ++it) {
        if (it->second.stamp < victim->second.stamp) {
            victim = it;
        }
    }
    // Only true for an empty cache, where begin and end are the same.
    if (victim == texture_cache.end()) {
        return;
    }
    // Keeps the highest stamp evicted so far: evicting 40 after 55 leaves it at 55.
    evicted_stamp = std::max(evicted_stamp, victim->second.stamp);
    texture_cache_counters().evictions += 1;
    // The open frame's recording may sample the victim already, and a wait
    // for the queue does not cover what is not yet submitted.
    if (window_switches().sync_uploads && !frame_open) {
        const perf::WaitScope wait(perf::Stall::evict);
        vkQueueWaitIdle(queue);
        destroy_texture(victim->second);
    } else {
        // The handles move to the current slot and are destroyed when it is released. This also
        // keeps the image alive for a pending decode that is still to be uploaded into it.
        texture_slots[slot].retired_textures.push_back(std::move(victim->second));
    }
    texture_cache.erase(victim);
    // List entries keep raw pointers into the cache. Raising the generation makes all of them
    // stale at once, so that each is looked up by key again before use.
    cache_generation += 1;
}

// Decides between all levels and level 0 alone: one unusable level drops the whole chain, since
// the sampler could reach any of them.
uint32_t VulkanRenderer::Impl::mip_levels(const ambrel::GuestMemory& memory, const TextureState& state) {
    if (texture_cache_switches().no_mipmaps) {
        return 1;
    }
    const uint32_t count = sampled_level_count(state);
    if (count <= 1) {
        // Most draws sample one level: the target list is not worth making.
        return count;
    }
    const std::vector<FramebufferCandidate>& live = texture_targets();
    // Level 0 is not checked here, because it is drawn in either case.
    for (uint32_t i = 1; i < count; ++i) {
        const char* problem = mip_level_problem(memory, state, i);
        const TextureState level = texture_level(state, i);
        if (problem == nullptr && overlaps_live_target(level.address, texture_bytes(level), live)) {
            problem = "lies in a render target";
        }
        if (problem != nullptr) {
            // The warning comes once per texture address, though the check itself runs again for
            // later draws.
            if (mip_warnings.insert(state.address).second) {
                platform::print_line(std::cout, "[render] texture 0x", hex_lower(state.address), " ", state.width, "x",
                                     state.height, ": mip level ", i, " (0x", hex_lower(level.address), " ",
                                     level.width, "x", level.height, ") ", problem, "; drawn at level 0 alone");
            }
            return 1;
        }
    }
    return count;
}

// Finds or makes the texture for a draw in widening steps: the last entry, the list's entries, the
// cache by content key, then a decode. The reference points into the cache or to the white
// texture, so it must not be kept past the next call, which may evict it.
VulkanRenderer::Impl::Texture& VulkanRenderer::Impl::texture_for(const ambrel::GuestMemory& memory,
                                                                const DrawCall& draw, uint32_t levels) {
    const TextureCacheSwitches switches = window_switches();
    const TextureState& state = draw.texture;
    const TextureKeyInput input = texture_key_input(state, levels);
    ListTexture* entry = nullptr;
    const bool memo = !switches.no_lookup_cache;
    // Consecutive draws often use the same texture, and comparing the registers with the last ones
    // spares them the map lookup.
    if (memo && last_list_texture != nullptr && input == last_key_input) {
        entry = last_list_texture;
    } else {
        auto [found, inserted] = list_textures.try_emplace(input);
        // Hashing guest memory is the costly part, so it happens once per distinct set of
        // registers in a list. This holds with the lookup switch set as well, which only disables
        // the remembered pointers.
        if (inserted) {
            found->second.key = texture_content_key(memory, state, levels);
        }
        entry = &found->second;
        last_key_input = input;
        last_list_texture = entry;
    }
    TextureCacheCounters& counters = texture_cache_counters();
    Texture* texture = nullptr;
    // The pointer is followed only if nothing was evicted since it was stored; otherwise the key
    // decides.
    if (memo && entry->texture != nullptr && entry->generation == cache_generation) {
        texture = entry->texture;
    } else if (auto cached = texture_cache.find(entry->key); cached != texture_cache.end()) {
        texture = &cached->second;
        entry->texture = texture;
        entry->generation = cache_generation;
    }
    if (texture != nullptr) {
        counters.hits += 1;
        texture->stamp = ++texture_stamp;
        // A later draw may show more rows of a tall texture than the pack
        // was first asked about.
        if (texture_pack && state.height == 512 && texture->used_height <= 511) {
            const uint16_t hint = next_used_height(texture->used_height, draw);
            if (hint != texture->used_height) {
                texture->used_height = hint;
                texture->replacement = texture_pack->find(memory, state, hint);
            }
        }
        return *texture;
    }
    counters.misses += 1;

    // A miss: decode in the background when the frame's uploads can wait
    // for it, else at once.
    std::shared_ptr<DecodeJob> job;
    // The dumper needs the decoded texels before this function returns, so it forces an immediate
    // decode just as the two switches do.
    if (frame_open && !switches.sync_uploads && !switches.sync_decode && !texture_dumper) {
        job = std::make_shared<DecodeJob>();
        // When no snapshot can be taken, the texture is decoded here and now instead.
        if (!snapshot_texture(memory, state, job->snapshot)) {
            job.reset();
        }
    }
    std::vector<uint32_t> fresh;
    // The shared buffer keeps its capacity from one miss to the next. Its contents last only until
    // the next decode.
    std::vector<uint32_t>& pixels = switches.no_buffer_reuse ? fresh : decode_pixels;
    if (!job) {
        if (!decode_texture(memory, state, pixels) || pixels.empty()) {
            if (switches.trace_white && white_traced.insert(entry->key).second) {
                platform::print_line(std::cerr, "[white-texture] addr=0x", hex_lower(state.address),
                                     " buffer_width=", state.buffer_width, " size=", state.width, "x", state.height,
                                     " format=", static_cast<uint32_t>(state.format),
                                     " swizzled=", (state.swizzled ? 1 : 0), " clut=0x", hex_lower(state.clut_address),
                                     " clut_format=", hex_lower(state.clut_format),
                                     " in_memory=", (memory.contains(state.address, 1) ? 1 : 0));
            }
            // The white texture is not entered under this key, so the next draw tries to decode
            // again and succeeds once the memory holds a usable texture.
            return white_texture;
        }
    }
    // One entry leaves for the one added below. It must happen before that insertion, or the new
    // texture could be affected by the change of generation.
    if (texture_cache.size() >= switches.limit) {
        evict_texture();
    }
    Texture made = create_texture_image(state.width, state.height, levels);
    if (made.descriptor == VK_NULL_HANDLE) {
        return white_texture;
    }
    if (job) {
        if (!decode_pool) {
            decode_pool = std::make_unique<TextureDecodePool>(decode_worker_count(switches.hardware_threads));
        }
        // The pool and the pending list share the job. The worker fills it, and
        // finish_pending_textures picks it up later in the frame.
        decode_pool->push(job);
        pending_textures.push_back({job, made.image, state.width, state.height, 0});
    } else {
        upload_texture(made.image, state.width, state.height, pixels.data(), 0);
    }
    // Counts the levels the image really has, which may be fewer than were asked for.
    for (uint32_t i = 1; i < made.levels; ++i) {
        const TextureState level = texture_level(state, i);
        // Vulkan fixes each level's size by halving and rounding down, but not below 1: for 64x16,
        // level 5 is 2x1. The guest may state other sizes, and those cannot be copied in.
        const uint32_t width = std::max<uint32_t>(1, uint32_t{state.width} >> i);
        const uint32_t height = std::max<uint32_t>(1, uint32_t{state.height} >> i);
        if (level.width != width || level.height != height) {
            // A level the image has no room for: transparent black.
            const std::vector<uint32_t> clear(size_t{width} * height, 0);
            upload_texture(made.image, width, height, clear.data(), i);
            continue;
        }
        if (job) {
            // The pool exists by now, because a job for level 0 was pushed above. If the snapshot
            // of this level fails, only this level is decoded at once.
            auto level_job = std::make_shared<DecodeJob>();
            if (snapshot_texture(memory, level, level_job->snapshot)) {
                decode_pool->push(level_job);
                pending_textures.push_back({level_job, made.image, level.width, level.height, i});
                continue;
            }
        }
        std::vector<uint32_t> level_pixels;
        if (!decode_texture(memory, level, level_pixels) ||
            level_pixels.size() != size_t{level.width} * level.height) {
            // Zeros keep the level defined, so that sampling it shows transparent black rather
            // than leftover memory.
            level_pixels.assign(size_t{level.width} * level.height, 0);
        }
        upload_texture(made.image, level.width, level.height, level_pixels.data(), i);
    }
    made.used_height = used_height_hint(draw);
    if (texture_dumper) {
        // The texels of level 0 are sure to be in the buffer here, since a dumper rules out the
        // background path. The levels above decode into a buffer of their own.
        dump_texture(memory, state, made.used_height, pixels);
    }
    if (texture_pack) {
        made.replacement = texture_pack->find(memory, state, made.used_height);
    }
    auto [slot_in_cache, inserted] = texture_cache.insert_or_assign(entry->key, std::move(made));
    entry->texture = &slot_in_cache->second;
    // Taken after any eviction above, so that the stored generation is the current one and the
    // next draw can use the pointer.
    entry->generation = cache_generation;
    return slot_in_cache->second;
}

// Takes the wanted number of levels and gives back the number the returned set really offers,
// which the caller must use for the draw. A null set means that the draw is to be skipped.
VkDescriptorSet VulkanRenderer::Impl::texture_descriptor(const ambrel::GuestMemory& memory, const DrawCall& draw,
                                                         uint32_t& levels, bool detail) {
    const perf::SplitScope split(perf::Split::texture);
    // A texture that cannot be made must not leave the frame half recorded:
    // whatever goes wrong here ends in no set, and the draw is skipped.
    try {
        Texture& texture = texture_for(memory, draw, levels);
        // The guest texture stands in while its replacement loads, and for
        // good when that fails.
        if (texture.replacement && texture_pack && replacements_ready) {
            const VkDescriptorSet replaced =
                replacement_textures.descriptor(*texture.replacement, *texture_pack, frames_begun);
            if (replaced != VK_NULL_HANDLE) {
                replaced_draws += 1;
                // A replacement is drawn as a single level, whatever the guest texture had.
                levels = 1;
                return replaced;
            }
        }
        levels = texture.levels;
        if (texture.levels > 1 && detail) {
            return detail_descriptor(texture);
        }
        return texture.descriptor;
    } catch (const std::exception& failure) {
        // Once per texture address: a broken texture would repeat every frame.
        if (skipped_textures.insert(draw.texture.address).second) {
            platform::print_line(std::cerr, "[render] texture 0x", hex_lower(draw.texture.address),
                                 " skipped: ", failure.what());
        }
        return VK_NULL_HANDLE;
    }
}

// Returns an empty result unless a target matches. The pointer in the result leads into the target
// map, so it must be used before that target is removed.
VulkanRenderer::Impl::FramebufferTexture VulkanRenderer::Impl::find_framebuffer_texture(
    const ambrel::GuestMemory& memory, const TextureState& state) {
    const std::vector<FramebufferCandidate>& candidates = texture_targets();
    const std::optional<FramebufferMatch> match = find_framebuffer_match(memory, state, candidates);
    if (!match) {
        return {};
    }
    // The match holds an index into the list that texture_targets has just rebuilt, so it is
    // turned into an address before anything can rebuild the list.
    const uint32_t address = candidates[match->target].address;
    const auto found = targets.find(address);
    if (found == targets.end()) {
        return {};
    }
    return {&found->second, address, match->x, match->y};
}

// Sets are freed first, then the views, then the image, since each refers to the next. The caller
// makes sure that no frame in flight still samples the copy.
void VulkanRenderer::Impl::destroy_framebuffer_copy(FramebufferCopy& copy) {
    if (device != VK_NULL_HANDLE) {
        for (VkDescriptorSet set : copy.descriptors) {
            if (set != VK_NULL_HANDLE) {
                vkFreeDescriptorSets(device, texture_descriptor_pool, 1, &set);
            }
        }
        if (copy.opaque_view != VK_NULL_HANDLE) {
            vkDestroyImageView(device, copy.opaque_view, nullptr);
        }
        release_image(device, copy.view, copy.image, copy.memory);
    }
    copy = FramebufferCopy{};
}

// Draws sample a copy and not the target itself, which may be the very image being drawn to. The
// copy is kept per address and made again only when the target's draw stamp has moved on.
VkDescriptorSet VulkanRenderer::Impl::framebuffer_descriptor(uint32_t address, const Target& target,
                                                             uint64_t draw_stamp, bool opaque) {
    if (!frame_open || target.image == VK_NULL_HANDLE || !target.layouts_ready) {
        return VK_NULL_HANDLE;
    }
    const perf::SplitScope split(perf::Split::texture);
    FramebufferCopy& copy = framebuffer_copies[address];
    if (copy.image != VK_NULL_HANDLE && (copy.extent.width != target.extent.width ||
                                         copy.extent.height != target.extent.height)) {
        // The target was remade at another size; the old copy may still be
        // sampled by frames in flight.
        vkDeviceWaitIdle(device);
        destroy_framebuffer_copy(copy);
    }
    // Erasing the map entry leaves the reference to the copy dangling, so each use returns at
    // once. Without the erase, a half-made copy would be taken for a finished one next time.
    const auto give_up = [&] {
        destroy_framebuffer_copy(copy);
        framebuffer_copies.erase(address);
        return VK_NULL_HANDLE;
    };
    if (copy.image == VK_NULL_HANDLE) {
        std::string error;
        if (!create_image(target.extent.width, target.extent.height, VK_FORMAT_R8G8B8A8_UNORM,
                          VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                              VK_IMAGE_USAGE_SAMPLED_BIT,
                          copy.image, copy.memory, copy.view, VK_IMAGE_ASPECT_COLOR_BIT, error, 1)) {
            platform::print_line(std::cout, "[render] cannot sample a render target: ", error);
            return give_up();
        }
        copy.extent = target.extent;
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = copy.image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = VK_FORMAT_R8G8B8A8_UNORM;
        // This view reads alpha as 1 whatever the image holds. The other channels keep the zero
        // value, which means unchanged.
        view.components.a = VK_COMPONENT_SWIZZLE_ONE;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (vkCreateImageView(device, &view, nullptr, &copy.opaque_view) != VK_SUCCESS) {
            copy.opaque_view = VK_NULL_HANDLE;
            return give_up();
        }
        const VkSampler sampler = samplers[2 + (sharp_textures ? 1 : 0)];
        copy.descriptors = {texture_set(sampler, copy.view), texture_set(sampler, copy.opaque_view)};
        if (copy.descriptors[0] == VK_NULL_HANDLE || copy.descriptors[1] == VK_NULL_HANDLE) {
            return give_up();
        }
        copy.valid = false;
    }
    // Several draws that sample the same unchanged target share one copy; a new stamp forces
    // another.
    if (!copy.valid || copy.stamp != draw_stamp) {
        // A copy cannot be recorded inside a pass.
        end_pass();
        const VkCommandBuffer cmd = current_cmd;
        // The target leaves its attachment layout for the copy and must return to it below,
        // because the next pass expects it there.
        image_barrier(cmd, target.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        // A new image has no layout yet, so the first copy starts from undefined and later ones
        // from the readable layout the previous copy left.
        image_barrier(cmd, copy.image,
                      copy.laid_out ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        copy_colour_image(cmd, target.image, copy.image, copy.extent);
        image_barrier(cmd, copy.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        image_barrier(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        copy.laid_out = true;
        copy.stamp = draw_stamp;
        copy.valid = true;
        // The copy runs with this frame: its source must not be evicted first.
        if (const auto source = targets.find(address); source != targets.end()) {
            source->second.sampled_frame = frame_number + 1;
        }
        texture_cache_counters().target_copies += 1;
        perf::count_target_copy();
    }
    // Index 0 is the set with the real alpha and index 1 the one that reads it as 1, in the order
    // they were made above.
    return copy.descriptors[opaque ? 1 : 0];
}

void VulkanRenderer::Impl::trace_framebuffer_texture(const DrawCall& draw) {
    // The namespace must be spelled out, since the member of the same name would otherwise hide
    // the free function.
    gpu::trace_framebuffer_texture(std::cout, draw, frame_number, texture_targets(), framebuffer_trace);
}

std::filesystem::path VulkanRenderer::textures_root() {
    return install::user_data_directory() / "textures";
}

// Refills one shared list on each call, so the returned reference shows the targets as they are
// now and is overwritten by the next call. The word pointers lead into the target map and hold
// only while its entries stay.
const std::vector<FramebufferCandidate>& VulkanRenderer::Impl::texture_targets() {
    std::vector<FramebufferCandidate>& candidates = texture_target_list;
    candidates.clear();
    for (const auto& [address, target] : targets) {
        candidates.push_back({address, target.buffer_width, target.format, target.draw_stamp,
                              target.layouts_ready, &target.guest_words, target.drawn_frame});
    }
    return candidates;
}

}  // namespace kelvane::gpu
