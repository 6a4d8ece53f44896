// The game's sceMpeg library (and the one sceJpeg conversion it uses): movie
// instances fed from a ring buffer that the game's own callback fills with
// program-stream packs, access units with their time stamps, H.264 pictures
// decoded into the game's frame buffer or into YCbCr buffers, and the movie's
// ATRAC3plus audio. kelvane::register_mpeg binds the handlers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ambrel {
class Runtime;
}

namespace kelvane {

// A movie is being played through sceMpeg (an instance exists).
bool mpeg_active();

}  // namespace kelvane

namespace kelvane::movie {

// Shows a picture the processor wrote into guest memory (address, width,
// height, stride in pixels, pixel mode). The display module installs its own;
// without one nothing is shown beyond what the game draws itself.
using ShowPictureHook = void (*)(ambrel::Runtime& runtime, uint32_t address, uint32_t width,
                                 uint32_t height, uint32_t stride, uint32_t mode);
void set_show_picture_hook(ShowPictureHook hook);

// The YCbCr buffers whose pictures the conversion calls remember: games
// cycle through a few, so the oldest-written one is forgotten past this.
constexpr size_t kRememberedYcbcrBuffers = 8;

}  // namespace kelvane::movie
