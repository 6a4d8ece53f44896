// The texture-pack switches of the menus: they only record what is wanted,
// and the next frame start applies it, so a pack never changes in the
// middle of a frame.
#include <system_error>

#include "config/env.h"
#include "config/game_profile.h"
#include "config/store.h"
#include "config/user_data_folder.h"
#include "gpu/vulkan/renderer_impl.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

namespace {

// Reads the settings on each call, so `texture_pack_folder()` reports the folder set now, while
// `pack_folder` keeps the one the last apply used. A null disc id is passed as an empty string.
TexturePackLocation current_location() {
    const char* disc = game().disc_id;
    return texture_pack_location(VulkanRenderer::textures_root(), disc != nullptr ? disc : "",
                                 settings::current().texture_pack_folder);
}

}  // namespace

// Sets up the dumper before the replacements, so textures can still be dumped when the
// replacements fail to initialize. On that failure `replacements_ready` stays false, which turns
// `apply_texture_pack()` into a no-op.
void VulkanRenderer::Impl::start_replacements() {
    if (const char* dump = env("TEXTURE_DUMP"); dump != nullptr && *dump != '\0' && !texture_dumper) {
        texture_dumper = std::make_unique<TextureDumper>(std::filesystem::path(dump));
        platform::write_line(std::cout, std::string("[texpack] writing new textures to ") + dump);
    }
    std::string error;
    replacements_ready = replacement_textures.initialize(
        {physical_device, device, queue, queue_family, texture_set_layout}, error);
    if (!replacements_ready) {
        platform::print_line(std::cout, "[texpack] unavailable: ", error);
        replacement_textures.shutdown();
        return;
    }
    replacement_textures.set_sharp(sharp_textures);
    pack_enabled = settings::current().texture_pack;
    // Stores the opposite of the wanted state so that the call below sees a difference and does
    // not return early: with the pack off, `want` is false and `pack_applied` true, so the status
    // still becomes "Off".
    pack_applied = !pack_enabled;
    apply_texture_pack();
}

// Brings the loaded pack in line with the switches. It does nothing unless the wanted state
// differs from `pack_applied` or a reload was asked for, so calling it at each frame start is
// cheap.
void VulkanRenderer::Impl::apply_texture_pack() {
    if (!replacements_ready) {
        return;
    }
    const bool want = pack_enabled && !pack_held;
    if (want == pack_applied && !pack_reload) {
        return;
    }
    // Recorded before the pack is opened, so a failed open is not tried again at the next frame;
    // it takes a reload or a change of the wanted state.
    pack_applied = want;
    pack_reload = false;
    // The GPU may still be sampling the textures destroyed below, so its work has to finish first.
    vkDeviceWaitIdle(device);
    replacement_textures.clear();
    // Cached textures may stand for replacements of the pack going away.
    for (TextureSlot& frame : texture_slots) {
        for (Texture& texture : frame.retired_textures) {
            destroy_texture(texture);
        }
        frame.retired_textures.clear();
    }
    for (auto& [key, texture] : texture_cache) {
        destroy_texture(texture);
    }
    // The cache entries were just destroyed, so they must go, and the per-list lookups are emptied
    // with them. Textures are then looked up afresh against the new pack, or against none.
    texture_cache.clear();
    evicted_stamp = texture_stamp;
    cache_generation += 1;
    list_textures.clear();
    last_list_texture = nullptr;
    texture_pack.reset();
    pack_status.clear();
    if (!want) {
        pack_status = pack_held ? "Updating" : "Off";
        return;
    }
    const TexturePackLocation location = current_location();
    pack_folder = location.folder;
    pack_source = location.source;
    const char* disc = game().disc_id;
    std::string error;
    texture_pack = open_texture_pack(pack_folder, disc != nullptr ? disc : "", error);
    if (texture_pack) {
        const size_t count = texture_pack->texture_count();
        pack_status = std::to_string(count) + " textures";
        platform::print_line(std::cout, "[texpack] ", count, " textures from ", install::path_to_utf8(pack_folder));
        return;
    }
    // The overload taking an error code does not throw; a folder that cannot be examined counts as
    // not being a directory, and the status text is chosen from that.
    std::error_code failed;
    pack_status = texture_pack_open_failure(std::filesystem::is_directory(pack_folder, failed), pack_source,
                                            install::path_to_utf8(pack_folder), error);
    platform::print_line(std::cout, "[texpack] ", error);
}

// Applies pending switches before `begin_frame()`, so the frame runs with one pack from its start.
// `replaced_draws` restarts after each trace line, which therefore counts the draws since the
// previous one. The shift by 20 turns bytes into MB: 157286400 becomes 150.
void VulkanRenderer::Impl::replacement_frame() {
    apply_texture_pack();
    if (!replacements_ready) {
        return;
    }
    replacement_textures.begin_frame(frames_begun);
    if (texture_pack_trace() && frames_begun % 60 == 0) {
        platform::print_line(std::cout, "[texpack] frame ", frames_begun, ": ", replaced_draws, " replaced draws, ",
                             replacement_textures.resident_count(), " on the GPU (",
                             (replacement_textures.resident_bytes() >> 20), " MB)");
        replaced_draws = 0;
    }
}

// Needs `texture_dumper` to be set, as it is used without a test. A loaded pack supplies its own
// options, so the dump follows the same ones as that pack.
void VulkanRenderer::Impl::dump_texture(const ambrel::GuestMemory& memory, const TextureState& state,
                                        uint16_t max_v, const std::vector<uint32_t>& pixels) {
    // `dump()` gets a bare pointer without a length, so a short buffer is turned away here: a 256
    // by 128 texture needs at least 32768 pixels.
    if (pixels.size() < size_t{state.width} * state.height) {
        return;
    }
    texture_dumper->dump(memory, state, max_v, texture_pack ? texture_pack->options : dump_options(), pixels.data());
}

void VulkanRenderer::Impl::stop_replacements() {
    replacement_textures.shutdown();
    texture_pack.reset();
    texture_dumper.reset();
    replacements_ready = false;
}

// Rewrites the descriptors of existing textures in place, so the cache survives the change. A call
// while a frame is open is dropped, not queued.
void VulkanRenderer::Impl::change_sharp_textures(bool sharp) {
    if (!available || frame_open || sharp == sharp_textures) {
        return;
    }
    sharp_textures = sharp;
    // The descriptor sets rewritten below may still be in use by submitted work, so the device
    // must be idle before they change.
    vkDeviceWaitIdle(device);
    const uint32_t nearest = sharp ? 1 : 0;
    // The same sampler choice as when each set was first written.
    auto rewrite = [&](Texture& texture) {
        // With `sharp` set, a texture with one level takes sampler 1 and one with more levels
        // takes 5; otherwise they take 0 and 4. The detail set uses 5 or 6 whatever the level
        // count.
        write_sampled_image(device, texture.descriptor, samplers[texture.levels == 1 ? nearest : 4 + nearest], texture.view);
        write_sampled_image(device, texture.detail, samplers[sharp ? 5 : 6], texture.view);
    };
    rewrite(white_texture);
    for (auto& entry : texture_cache) {
        rewrite(entry.second);
    }
    if (replacements_ready) {
        replacement_textures.set_sharp(sharp);
    }
    for (auto& entry : framebuffer_copies) {
        FramebufferCopy& copy = entry.second;
        write_sampled_image(device, copy.descriptors[0], samplers[2 + nearest], copy.view);
        write_sampled_image(device, copy.descriptors[1], samplers[2 + nearest], copy.opaque_view);
    }
}

void VulkanRenderer::set_sharp_textures(bool sharp) {
    if (impl_) {
        impl_->change_sharp_textures(sharp);
    }
}

void VulkanRenderer::set_texture_pack(bool on) {
    if (impl_) {
        impl_->pack_enabled = on;
    }
}

void VulkanRenderer::hold_texture_pack(bool hold) {
    if (impl_) {
        impl_->pack_held = hold;
    }
}

void VulkanRenderer::reload_texture_pack() {
    if (impl_) {
        impl_->pack_reload = true;
    }
}

// Becomes true only once a frame start has acted on the hold and released the pack. A caller that
// needs the pack closed must wait for this after `hold_texture_pack(true)`, since that call just
// sets a flag.
bool VulkanRenderer::texture_pack_held() const {
    return impl_ && impl_->pack_held && !impl_->pack_applied && !impl_->texture_pack;
}

std::string VulkanRenderer::texture_pack_status() const {
    if (!impl_) {
        return {};
    }
    const Impl& r = *impl_;
    return texture_pack_status_text({r.pack_enabled, r.pack_applied, r.pack_held, r.pack_reload,
                                     r.texture_pack != nullptr, r.pack_status, r.replacement_textures.resident_count(),
                                     r.replacement_textures.resident_bytes()});
}

std::string VulkanRenderer::texture_pack_folder() const {
    if (!impl_) {
        return {};
    }
    return install::path_to_utf8(current_location().folder);
}

}  // namespace kelvane::gpu
