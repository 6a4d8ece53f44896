// The Video tab of the in-game menu: picture, timing and text rows, each
// change applied at once to the shell, the GE backend or the renderer and
// saved, a restore button and the game's own options of this tab.
#pragma once

#include "menu/menu_state.h"

namespace kelvane::gpu {
class GeBackend;
class VulkanRenderer;
}  // namespace kelvane::gpu

namespace kelvane::ui {

void video_page(MenuState& state);

// The label of a frame-rate setting (0 the game's rate rounded) and the
// value a step of `d` gives from `value`, skipping rates the game reaches
// by itself.
std::string frame_rate_label(uint32_t value, double game_rate);
uint32_t frame_rate_step(uint32_t value, int d, double game_rate);
// The Resolution row's step: Auto, x1 .. x6, or up to a larger stored value.
uint32_t internal_scale_step(uint32_t value, int d);
// The Texture pack row's note made from the renderer's status.
std::string texture_pack_note(const std::string& status, const std::string& folder);

// Where the page finds the running backend, the window's renderer and the
// game's frame rate; tests hand in their own.
struct VideoSources {
    gpu::GeBackend* (*backend)() = nullptr;
    gpu::VulkanRenderer* (*renderer)() = nullptr;
    double (*game_rate)() = nullptr;
};
void set_video_sources(const VideoSources& sources);
// The sources of the running program.
VideoSources default_video_sources();
// The renderer the page draws its renderer rows for; null without one.
gpu::VulkanRenderer* video_renderer();

}  // namespace kelvane::ui
