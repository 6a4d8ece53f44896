// Drawn pictures and depth put back into guest memory: the presented
// frame's rows copied at present time and stored a frame later, frame
// buffers read back at once for block transfers, and depth written back for
// the game's signals. The copy waits for the GPU only where the game needs
// the bytes now.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <optional>

#include "config/env.h"
#include "core/guest_memory.h"
#include "gpu/ge/ge_trace.h"
#include "gpu/perf/perf.h"
#include "gpu/perf/render_split.h"
#include "gpu/vulkan/frame_rules.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/vulkan_check.h"
#include "gpu/vulkan/write_back_rules.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

namespace {

// The size of every picture taken from a slot, whatever the target's own extent. Widening the
// first factor makes the multiplication run in size_t.
constexpr size_t kPicturePixels = size_t{kPspWidth} * kPspHeight;

// Steady clock, so the value serves for differences only and is not a time of day.
uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Runs `work` and notes its time as a stall of `kind`: work of the emulation
// thread that the reports tell apart, not a wait for the GPU.
template <typename Work>
void timed_stall(perf::Stall kind, Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    perf::note_stall(kind, std::chrono::steady_clock::now() - start);
}

// Transfer writes made visible to the host's reads of a mapped buffer.
void host_read_barrier(VkCommandBuffer cmd, VkBuffer buffer) {
    // A signalled fence alone does not make transfer writes visible to the CPU, so this barrier
    // follows each copy, even when the memory is coherent.
    VkBufferMemoryBarrier barrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = buffer;
    barrier.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &barrier,
                         0, nullptr);
}

// The memory type of a read-back buffer: host visible, preferably cached
// (fast CPU reads) and coherent; `allow_cached` false takes the first
// visible and coherent type.
std::optional<uint32_t> readback_type(const VkPhysicalDeviceMemoryProperties& properties, uint32_t type_bits,
                                      bool allow_cached) {
    constexpr VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    constexpr VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    constexpr VkMemoryPropertyFlags cached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    if (allow_cached) {
        // Cached and coherent together come first. Memory that is cached but not coherent is still
        // taken before uncached memory, at the price of an invalidate_writeback before each read.
        for (VkMemoryPropertyFlags wanted : {visible | coherent | cached, visible | cached}) {
            if (const std::optional<uint32_t> type = find_memory_type(properties, type_bits, wanted)) {
                return type;
            }
        }
    }
    // Reached when cached memory is refused or absent. Coherence is demanded here, and
    // create_writeback relies on that when it takes every uncached type as coherent.
    return find_memory_type(properties, type_bits, visible | coherent);
}

// A transfer-destination buffer mapped whole, in the read-back memory type.
bool create_readback_buffer(VulkanRenderer::Impl& r, VkDeviceSize size, bool allow_cached,
                                   VulkanRenderer::Impl::MappedBuffer& buffer, std::string& error) {
    // On failure, whatever was created so far stays in `buffer` and the caller has to destroy it;
    // the failing step nulls its own handle first, so that the clean-up does not see an undefined
    // one.
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (!vulkan_check(vkCreateBuffer(r.device, &info, nullptr, &buffer.buffer), "vkCreateBuffer", error)) {
        buffer.buffer = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(r.device, buffer.buffer, &requirements);
    const std::optional<uint32_t> type = readback_type(r.memory_properties, requirements.memoryTypeBits, allow_cached);
    if (!type) {
        error = "no host-visible memory type";
        return false;
    }
    // Kept so that the creators can look up afterwards whether the chosen type is cached and
    // coherent.
    buffer.memory_type = *type;
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = *type;
    if (!vulkan_check(vkAllocateMemory(r.device, &allocate, nullptr, &buffer.memory), "vkAllocateMemory", error)) {
        buffer.memory = VK_NULL_HANDLE;
        return false;
    }
    // The mapping stays in place after this, so later reads go straight through `mapping` without
    // mapping again for each copy.
    if (!vulkan_check(vkBindBufferMemory(r.device, buffer.buffer, buffer.memory, 0), "vkBindBufferMemory", error) ||
        !vulkan_check(vkMapMemory(r.device, buffer.memory, 0, VK_WHOLE_SIZE, 0, &buffer.mapping), "vkMapMemory",
                      error)) {
        buffer.mapping = nullptr;
        return false;
    }
    return true;
}

}  // namespace

bool VulkanRenderer::Impl::create_writeback(uint32_t slot_index, VkDeviceSize size, std::string& error) {
    // The slot's old buffer goes first. The new size is entered at the end, so a failed creation
    // leaves it at 0 and a later frame tries again.
    destroy_writeback(slot_index);
    WritebackSlot& s = writeback_slots[slot_index];
    if (!create_readback_buffer(*this, size, !writeback_switches().no_cached_readback, s.writeback, error)) {
        return false;
    }
    const VkMemoryPropertyFlags flags = memory_properties.memoryTypes[s.writeback.memory_type].propertyFlags;
    writeback_cached = (flags & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) != 0;
    // An uncached type can only have come from the fallback in readback_type, which requires
    // coherence; so the flag needs testing for cached types alone.
    writeback_coherent = !writeback_cached || (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    // Each slot creates its own buffer, and again when it must grow; the static keeps the report
    // to one line per process.
    static bool reported = false;
    if (!reported) {
        reported = true;
        platform::print_line(std::cout, "[render] frame write-back in memory type ", s.writeback.memory_type,
                             (writeback_cached ? " (host cached" : " (host uncached"),
                             (writeback_coherent ? ", coherent)" : ", not coherent)"));
    }
    s.writeback_size = size;
    return true;
}

void VulkanRenderer::Impl::destroy_writeback(uint32_t slot_index) {
    WritebackSlot& s = writeback_slots[slot_index];
    destroy_mapped_buffer(s.writeback);
    // Size 0 makes the next record_writeback create a buffer, and clearing the pending flag below
    // keeps collect_writeback from reading a mapping that is gone.
    s.writeback_size = 0;
    s.writeback_width = 0;
    s.writeback_pending = false;
}

void VulkanRenderer::Impl::destroy_writeback() {
    for (uint32_t i = 0; i < writeback_slots.size(); ++i) {
        destroy_writeback(i);
    }
    // A picture already collected but not yet stored is given up along with the slots.
    collected_waiting = false;
}

bool VulkanRenderer::Impl::create_depth_readback(MappedBuffer& staging, VkDeviceSize& out_size, VkDeviceSize size,
                                                 std::string& error) {
    destroy_depth_readback(staging, out_size);
    // Cached memory is allowed here without asking the switches; the no_cached_readback switch
    // governs the frame pictures only.
    if (!create_readback_buffer(*this, size, true, staging, error)) {
        return false;
    }
    depth_coherent =
        (memory_properties.memoryTypes[staging.memory_type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    out_size = size;
    return true;
}

void VulkanRenderer::Impl::destroy_depth_readback(MappedBuffer& staging, VkDeviceSize& size) {
    destroy_mapped_buffer(staging);
    size = 0;
}

// Covers both kinds of depth staging: the shared one of the synchronous path and the one each slot
// keeps for copies stored a frame late.
void VulkanRenderer::Impl::destroy_depth_readback() {
    destroy_depth_readback(depth_sync_staging, depth_sync_size);
    for (WritebackSlot& s : writeback_slots) {
        destroy_depth_readback(s.depth_staging, s.depth_size);
        s.depth_pending = false;
    }
}

// Makes the CPU's caches drop stale lines before a mapped buffer is read. It must run after the
// GPU has finished the copy and before the first read; coherent memory does not need it.
void VulkanRenderer::Impl::invalidate_writeback(const MappedBuffer& buffer, bool coherent) {
    if (coherent || buffer.memory == VK_NULL_HANDLE) {
        return;
    }
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = buffer.memory;
    // Offset 0 with the whole size meets the alignment that Vulkan asks of such ranges, which a
    // range fitted to the picture might miss.
    range.size = VK_WHOLE_SIZE;
    vkInvalidateMappedMemoryRanges(device, 1, &range);
}

const VulkanRenderer::Impl::WritebackSwitches& VulkanRenderer::Impl::writeback_switches() {
    // Read at the first call and kept, so a variable changed later has no effect while the stored
    // value stands. A variable counts as set whenever env returns a pointer, whatever its text
    // says. The values fill WritebackSwitches by position, so their order has to follow its
    // fields.
    if (!writeback_switches_read) {
        const auto on = [](const char* name) { return env(name) != nullptr; };
        writeback_switches_read = WritebackSwitches{on("NO_FB_TEXTURES"),  on("NO_CACHED_READBACK"),
                                                    on("NO_FAST_STORE"),   on("NO_BUFFER_REUSE"),
                                                    on("SYNC_READBACK"),   on("TRACE_DEPTH_READBACK"),
                                                    on("TRACE_FB_TEXTURES")};
    }
    return *writeback_switches_read;
}

// ---- frame write-back ----

void VulkanRenderer::Impl::record_presented_frame(uint32_t address) {
    // The copy goes into the frame's command buffer, so without an open frame there is nowhere to
    // record it. The pass is ended next because Vulkan forbids image copies inside a render pass.
    if (writeback_switches().no_fb_textures || !frame_open) {
        return;
    }
    end_pass();
    record_writeback(address);
}

// Records the copy of a target's colour into the current slot's buffer and marks the slot pending;
// nothing reaches guest memory yet. The early exits report nothing to the caller, which is why
// read_back_framebuffer looks at the pending flag afterwards.
void VulkanRenderer::Impl::record_writeback(uint32_t address) {
    const auto found = targets.find(address);
    if (found == targets.end()) {
        return;
    }
    const Target& target = found->second;
    if (!writes_back(address, target.buffer_width) || !target.layouts_ready || target.image == VK_NULL_HANDLE ||
        target.guest_words.empty()) {
        return;
    }
    const uint32_t width = target.extent.width;
    const uint32_t height = target.extent.height;
    // The size depends on the target's width but not on its height: a target 960 pixels wide needs
    // 960 x 272 x 4 = 1044480 bytes. A buffer that is already large enough is used again.
    const VkDeviceSize bytes = VkDeviceSize{width} * kPspHeight * 4;
    WritebackSlot& s = writeback_slots[slot];
    if (s.writeback.buffer == VK_NULL_HANDLE || s.writeback_size < bytes) {
        std::string error;
        if (!create_writeback(slot, bytes, error)) {
            platform::print_line(std::cout, "[render] cannot write frames back to guest memory: ", error);
            destroy_writeback(slot);
            return;
        }
    }
    const VkCommandBuffer cmd = current_cmd;
    // The image leaves its attachment layout for the copy and is put back after it, so that later
    // passes find the layout they expect.
    image_barrier(cmd, target.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // One target row per guest line: the traffic is width x 272 whatever the
    // internal height, and the columns are resampled on the CPU.
    std::array<VkBufferImageCopy, kPspHeight> regions{};
    uint32_t count = 0;
    // At the guest's own height rows match one to one, and a single region copies the whole
    // picture.
    if (height == kPspHeight) {
        VkBufferImageCopy& copy = regions[count++];
        copy.bufferRowLength = width;
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {width, kPspHeight, 1};
    } else {
        for (uint32_t i = 0; i < kPspHeight; ++i) {
            VkBufferImageCopy& copy = regions[count++];
            copy.bufferOffset = VkDeviceSize{i} * width * 4;
            copy.bufferRowLength = width;
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageOffset = {0, static_cast<int32_t>(sample_index(i, kPspHeight, height)), 0};
            copy.imageExtent = {width, 1, 1};
        }
    }
    vkCmdCopyImageToBuffer(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.writeback.buffer, count,
                           regions.data());
    perf::count_target_copy();
    host_read_barrier(cmd, s.writeback.buffer);
    image_barrier(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    s.writeback_width = width;
    // Address, buffer width and format are noted with the copy, because it is stored later, when
    // the target may have changed.
    s.writeback_frame = {address, target.buffer_width, target.format};
    s.writeback_pending = true;
}

// Reads the slot's mapped copy and brings its columns to the guest's width. The GPU must have
// finished the copy by now: collect_writeback waits on the slot's fence for this,
// read_back_framebuffer on drain_recording.
void VulkanRenderer::Impl::take_writeback(uint32_t slot_index, std::vector<uint32_t>& out) {
    const WritebackSlot& s = writeback_slots[slot_index];
    invalidate_writeback(s.writeback, writeback_coherent);
    out.resize(kPicturePixels);
    resample_picture(static_cast<const uint32_t*>(s.writeback.mapping), s.writeback_width, out.data());
}

// Moves a slot's finished copy into the one collected picture and frees the slot for its next
// frame. A picture collected earlier and not yet stored is replaced. With `wait` false the caller
// must know that the slot's fence has signalled.
void VulkanRenderer::Impl::collect_writeback(uint32_t slot_index, bool wait) {
    WritebackSlot& s = writeback_slots[slot_index];
    if (!s.writeback_pending) {
        return;
    }
    if (wait) {
        wait_fence(frame_slots[slot_index].fence, "the write-back of a frame");
    }
    timed_stall(perf::Stall::copy, [&] { take_writeback(slot_index, collected_pixels); });
    collected_frame = s.writeback_frame;
    collected_waiting = true;
    s.writeback_pending = false;
}

void VulkanRenderer::Impl::store_frame(ambrel::GuestMemory& memory, const WritebackFrame& frame,
                                       const uint32_t* pixels) {
    // A full screen row does not fit into a row of a narrower buffer, so such frames are left out.
    if (frame.buffer_width < kPspWidth) {
        return;
    }
    const uint64_t bytes = guest_frame_bytes(frame.buffer_width, frame.format);
    uint8_t* dest = memory.raw_pointer(frame.address, bytes);
    if (dest == nullptr) {
        return;
    }
    if (writeback_switches().no_fast_store || perf::alternate_off(perf::NewPath::store)) {
        store_guest_picture(pixels, frame.format, dest, frame.buffer_width);
    } else {
        store_guest_picture_fast(pixels, frame.format, dest, frame.buffer_width);
    }
    // Taken after the store, so that the target's snapshot holds the bytes just written and not
    // those they replaced.
    if (const auto found = targets.find(frame.address); found != targets.end()) {
        snapshot_guest_words(memory, frame.address, found->second);
    }
}

// Submits what the frame has recorded, waits until the GPU has run it and reopens the same command
// buffer so that the frame can go on. Returns the nanoseconds from before the submission to the
// end of the waits, including those for other slots when `collect` is set.
uint64_t VulkanRenderer::Impl::drain_recording(const char* reason, const char* label, bool collect) {
    const uint64_t start = now_ns();
    submit_recording(reason);
    if (collect) {
        for (uint32_t i = 0; i < frames_in_flight; ++i) {
            // The current slot is left out, because its fresh copy is for the caller to take. The
            // others are gathered into the collected picture, which write_back_frame stores later.
            if (i != slot) {
                collect_writeback(i, true);
            }
        }
    }
    if (vkWaitForFences(device, 1, &current_fence, VK_TRUE, UINT64_MAX) == VK_ERROR_DEVICE_LOST) {
        device_lost(reason);
    }
    const uint64_t waited = now_ns() - start;
    perf::add_wait_time(std::chrono::nanoseconds(waited), perf::Stall::readback);

    // Everything from here to the new begin depends on the wait above: a fence must not be reset,
    // nor a command buffer reset or its uploads released, while the GPU still uses them.
    vkResetFences(device, 1, &current_fence);
    release_frame_uploads(slot);
    vkResetCommandBuffer(current_cmd, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(current_cmd, &begin);
    breadcrumb(current_cmd, label);
    // Opens a new timed span unless one is already waiting for its end. The limit leaves room for
    // one more query, so the closing stamp still fits in the slot's share of the pool.
    if (timestamp_pool != VK_NULL_HANDLE && !closing_timestamp_due && timestamp_next < kTimestampsPerSlot - 1) {
        vkCmdWriteTimestamp(current_cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, timestamp_pool,
                            slot * kTimestampsPerSlot + timestamp_next);
        closing_timestamp_due = true;
    }
    // Everything recorded so far has run: the frame's space starts over.
    if (!recording) {
        // Noted before the cursors go back, since their distance from the region's start is the
        // space used: a cursor at 5120 in a region starting at 4096 gives 1024.
        perf::note_frame_space(vertex_cursor - vertex_region_start, index_cursor - index_region_start);
        vertex_cursor = vertex_region_start;
        index_cursor = index_region_start;
    }
    uniforms.begin_frame();
    // A command buffer begun anew has nothing bound and no pass open. Remembered bindings, the
    // pass flag and the merge group must be forgotten too, or later draws would rely on state that
    // no longer exists.
    invalidate_binding_state();
    pass_open = false;
    group = MergeGroup{};
    return waited;
}

// ---- depth ----

void VulkanRenderer::Impl::record_depth_copy(const Target& target, VkBuffer buffer) {
    const VkCommandBuffer cmd = current_cmd;
    const VkImageAspectFlags aspects = depth_aspect(depth_has_stencil);
    // The barriers name every aspect the depth image has, as Vulkan requires for combined formats
    // by default, while the copy itself takes the depth aspect alone.
    image_barrier(cmd, target.depth_image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                  VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, aspects);
    // Row length 0 means tightly packed rows. Unlike the colour copy, this one takes the target's
    // full extent, and store_guest_depth gets width and height to work from.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    copy.imageExtent = {target.extent.width, target.extent.height, 1};
    vkCmdCopyImageToBuffer(cmd, target.depth_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &copy);
    perf::count_target_copy();
    host_read_barrier(cmd, buffer);
    image_barrier(cmd, target.depth_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, aspects);
}

void VulkanRenderer::Impl::store_depth(ambrel::GuestMemory& memory, const uint8_t* texels, const DepthRecorded& rec,
                                       uint16_t& minimum, uint16_t& maximum) {
    // The whole range must be reachable before a byte is written: at stride 512 that is 512 x 544
    // = 278528 bytes. On an early exit `minimum` and `maximum` stay as they came.
    uint8_t* dest = memory.raw_pointer(rec.depth_address, uint64_t{rec.stride} * 544);
    if (dest == nullptr || texels == nullptr || depth_bytes_per_texel(rec.depth_format) == 0) {
        return;
    }
    store_guest_depth(texels, rec.width, rec.height, rec.depth_format, dest, rec.stride, minimum, maximum);
}

// Normally stores the depth recorded by an earlier frame and records this frame's copy for the
// next request, which avoids waiting for the current frame. With the synchronous switch, or on a
// second request in one frame, it drains the recording and stores at once. True means that a store
// was carried out on one of these paths, so the depth may be a frame old.
bool VulkanRenderer::Impl::write_back_depth(uint32_t target_address, uint32_t depth_address, uint32_t stride,
                                            ambrel::GuestMemory& memory, const char* reason) {
    if (!available || stride < kPspWidth) {
        return false;
    }
    const auto found = targets.find(target_address);
    if (found == targets.end() || !found->second.layouts_ready || found->second.depth_image == VK_NULL_HANDLE) {
        return false;
    }
    const uint32_t guest_address = guest_depth_address(depth_address);
    // Asked before any GPU work, so an unreachable address costs neither a copy nor a wait.
    // store_depth asks again, because the request it stores may be an older one with another
    // address.
    if (memory.raw_pointer(guest_address, uint64_t{stride} * 544) == nullptr) {
        return false;
    }
    const uint32_t texel_bytes = depth_bytes_per_texel(static_cast<uint32_t>(depth_format));
    if (texel_bytes == 0) {
        return false;
    }
    const uint64_t t0 = now_ns();
    // begin_frame may leave the frame closed, so the flag is tested again before anything is
    // recorded.
    if (!frame_open) {
        begin_frame();
        if (!frame_open) {
            return false;
        }
    }
    end_pass();
    const Target& target = found->second;
    // The request travels with its copy: by the time a late copy is stored, address, stride or
    // extent of the current request may differ.
    const DepthRecorded rec{target_address, guest_address, stride, target.extent.width,
                            target.extent.height, static_cast<uint32_t>(depth_format), texel_bytes};
    const VkDeviceSize size = VkDeviceSize{texel_bytes} * rec.width * rec.height;
    uint16_t minimum = 0xFFFF;
    uint16_t maximum = 0;
    uint64_t gpu_wait = 0;
    bool frame_before = false;
    bool synchronous = false;
    DepthRecorded stored = rec;
    WritebackSlot& current = writeback_slots[slot];

    // A second request in the same frame must not take the staging of the
    // first, which is still waiting to be stored: it is done at once, and
    // the first, finished by the same wait, is stored before it.
    const bool earlier_this_frame = current.depth_pending && current.depth_serial == frames_begun;
    if (writeback_switches().sync_readback || earlier_this_frame) {
        synchronous = true;
        // One staging buffer serves all slots here, since drain_recording waits for its copy
        // before this method returns.
        if (depth_sync_staging.buffer == VK_NULL_HANDLE || depth_sync_size < size) {
            std::string error;
            if (!create_depth_readback(depth_sync_staging, depth_sync_size, size, error)) {
                static bool reported = false;
                if (!reported) {
                    reported = true;
                    platform::print_line(std::cout, "[render] cannot write depth back to guest memory: ", error);
                }
                destroy_depth_readback(depth_sync_staging, depth_sync_size);
                return false;
            }
        }
        record_depth_copy(target, depth_sync_staging.buffer);
        // Pictures pending in other slots are not collected here; they stay for write_back_frame.
        gpu_wait = drain_recording("a depth write-back", "frame goes on after a depth write-back", false);
        if (earlier_this_frame) {
            invalidate_writeback(current.depth_staging, depth_coherent);
            store_depth(memory, static_cast<const uint8_t*>(current.depth_staging.mapping), current.depth_recorded,
                        minimum, maximum);
            // Cleared once stored, so that the next frame does not write this older depth over the
            // newer one stored below.
            current.depth_pending = false;
        }
        invalidate_writeback(depth_sync_staging, depth_coherent);
        store_depth(memory, static_cast<const uint8_t*>(depth_sync_staging.mapping), rec, minimum, maximum);
        perf::note_stall(perf::Stall::readback, std::chrono::nanoseconds(now_ns() - t0));
    } else {
        // The frame before's copy: the pending one of the highest serial
        // that is not this frame's.
        int before = -1;
        // With pending serials 7 in slot 0 and 8 in slot 1 while frame 9 is recorded, slot 1 is
        // chosen and the older copy is dropped below.
        for (uint32_t i = 0; i < writeback_slots.size(); ++i) {
            const WritebackSlot& s = writeback_slots[i];
            if (s.depth_pending && s.depth_serial != frames_begun &&
                (before < 0 || s.depth_serial > writeback_slots[before].depth_serial)) {
                before = static_cast<int>(i);
            }
        }
        if (before >= 0) {
            WritebackSlot& s = writeback_slots[before];
            // The current slot needs no wait: its command buffer is being recorded again, which
            // Vulkan allows only after its earlier submission has finished.
            if (static_cast<uint32_t>(before) != slot) {
                wait_fence(frame_slots[before].fence, "the depth write-back of the frame before");
            }
            invalidate_writeback(s.depth_staging, depth_coherent);
            timed_stall(perf::Stall::store, [&] {
                store_depth(memory, static_cast<const uint8_t*>(s.depth_staging.mapping), s.depth_recorded, minimum,
                            maximum);
            });
            // The messages below then name the request whose depth was written, not the one just
            // made.
            stored = s.depth_recorded;
            frame_before = true;
        }
        // Drops the copy just stored together with any older ones passed over; kept pending, they
        // could overwrite newer depth in a later frame.
        for (WritebackSlot& s : writeback_slots) {
            if (s.depth_serial != frames_begun) {
                s.depth_pending = false;
            }
        }
        bool staged = true;
        // Comes after the store above, because growing the staging destroys the old buffer, and
        // that may be the one just read.
        if (current.depth_staging.buffer == VK_NULL_HANDLE || current.depth_size < size) {
            std::string error;
            if (!create_depth_readback(current.depth_staging, current.depth_size, size, error)) {
                static bool reported = false;
                if (!reported) {
                    reported = true;
                    platform::print_line(std::cout, "[render] cannot write depth back to guest memory: ", error);
                }
                destroy_depth_readback(current.depth_staging, current.depth_size);
                // Without staging there is no copy for the next frame to store, but depth from the
                // frame before has already been written and still counts as success.
                current.depth_pending = false;
                staged = false;
            }
        }
        if (staged) {
            record_depth_copy(target, current.depth_staging.buffer);
            // The copy runs with this frame: the target must outlive it.
            found->second.sampled_frame = frame_number + 1;
            current.depth_pending = true;
            current.depth_serial = frames_begun;
            current.depth_recorded = rec;
        }
        // On the first request there is no earlier copy: this frame's is recorded, nothing is
        // stored, and the caller is told false.
        if (!frame_before) {
            return false;
        }
    }

    if (platform::first_time("depth-write-back")) {
        platform::print_line(std::cout, "[render] depth written back to guest memory at 0x",
                             hex_lower(stored.depth_address), " for ", reason, " (", env_name("NO_DEPTH_READBACK"),
                             " turns it off; ", (synchronous ? "synchronous, " : "a frame late, "),
                             env_name("SYNC_READBACK"), (synchronous ? " set)" : " waits for it)"));
    }
    if (writeback_switches().trace_depth) {
        // Spans the method from just before the frame is opened. The GPU wait in the message comes
        // from drain_recording, so it reads 0 on the late path even when a fence was waited for.
        const double ms = double(now_ns() - t0) / 1e6;
        platform::print_line(std::cout, "[render] frame ", frame_number, " ", reason, ": depth of 0x",
                             hex_lower(stored.target_address), " written back to 0x", hex_lower(stored.depth_address),
                             " stride ", stored.stride, ", z ", minimum, "-", maximum, ", ", std::fixed,
                             std::setprecision(3), ms, " ms (GPU wait ", double(gpu_wait) / 1e6, " ms",
                             (frame_before ? ", the frame before's" : ""), ")", std::defaultfloat);
    }
    return true;
}

// ---- the renderer's operations ----

void VulkanRenderer::write_back_frame(ambrel::GuestMemory& memory) {
    Impl& r = *impl_;
    if (!r.available) {
        return;
    }
    if (r.frames_in_flight > 1) {
        // The slot before this one in the ring: with 3 in flight and slot 0 it is (3 + 0 - 1) % 3
        // = 2. Adding the count first keeps the unsigned subtraction from wrapping.
        const uint32_t previous = (r.frames_in_flight + r.slot - 1) % r.frames_in_flight;
        if (previous != r.slot) {
            r.collect_writeback(previous, true);
        }
    }
    // The picture may come from the collection above or from an earlier drain_recording. The flag
    // is cleared so that each picture is stored once.
    if (r.collected_waiting) {
        r.collected_waiting = false;
        const perf::SplitScope split(perf::Split::writeback);
        timed_stall(perf::Stall::store, [&] { r.store_frame(memory, r.collected_frame, r.collected_pixels.data()); });
    }
}

// Brings a drawn frame buffer into guest memory before returning, for a game that reads it now: it
// finds the target, records its copy, drains the recording and stores the picture.
void VulkanRenderer::read_back_framebuffer(uint32_t address, ambrel::GuestMemory& memory) {
    Impl& r = *impl_;
    if (!r.available || r.writeback_switches().no_fb_textures) {
        return;
    }
    uint32_t target_address = 0;
    bool found = false;
    // The address may point into the middle of a buffer, so targets are searched by range. The
    // first match wins, and its base address is used from here on.
    for (const auto& [at, target] : r.targets) {
        if (target.layouts_ready && !target.guest_words.empty() &&
            guest_buffer_contains(at, target.buffer_width, target.format, address)) {
            target_address = at;
            found = true;
            break;
        }
    }
    if (!found) {
        return;
    }
    if (!r.frame_open) {
        r.begin_frame();
        if (!r.frame_open) {
            return;
        }
    }
    r.end_pass();
    r.record_writeback(target_address);
    Impl::WritebackSlot& s = r.writeback_slots[r.slot];
    // record_writeback can decline without a word; with nothing pending there is no reason to
    // stall on the GPU.
    if (!s.writeback_pending) {
        return;
    }
    r.drain_recording("a framebuffer read back", "frame goes on after a read-back", true);
    // Taken here directly, so the slot must not offer the same picture again to a later
    // collect_writeback.
    s.writeback_pending = false;
    std::vector<uint32_t> fresh;
    // The kept vector holds its memory between calls, which spares an allocation per read-back;
    // the local one is freed on return.
    const bool reuse = !r.writeback_switches().no_buffer_reuse && !perf::alternate_off(perf::NewPath::reuse);
    std::vector<uint32_t>& picture = reuse ? r.readback_picture : fresh;
    timed_stall(perf::Stall::copy, [&] { r.take_writeback(r.slot, picture); });
    timed_stall(perf::Stall::store, [&] { r.store_frame(memory, s.writeback_frame, picture.data()); });
    // What waits for the flip is older than what was just stored.
    if (r.collected_waiting && r.collected_frame.address == target_address) {
        r.collected_waiting = false;
    }
    if (r.writeback_switches().trace_fb_textures) {
        platform::print_line(std::cout, "[fbtex] frame ", r.frame_number, " read framebuffer 0x",
                             hex_lower(target_address), " back for a block transfer");
    }
}

bool VulkanRenderer::write_back_depth(uint32_t framebuffer_address, uint32_t depth_address, uint32_t depth_width,
                                      ambrel::GuestMemory& memory, const char* reason) {
    // The frame buffer address must be a target's own base, since the lookup is exact, unlike the
    // range search of read_back_framebuffer.
    return impl_->write_back_depth(framebuffer_address, depth_address, depth_width, memory, reason);
}

}  // namespace kelvane::gpu
