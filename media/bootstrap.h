// The two host-side objects everything graphical depends on, the host shell
// and the GE backend, made once per process before any guest code runs, and
// the accessors through which the handlers reach them.
#pragma once

#include <cstdint>

#include "gpu/ge/backend.h"
#include "host/shell.h"

namespace ambrel {
class Runtime;
}

namespace kelvane::gpu {

// The bootstrap: the first call picks, makes and starts the shell and the
// backend and keeps them in the media state; every later call only answers
// running_backend(). A failed bootstrap is final for the process.
GeBackend* ensure_shell_and_backend();

// The media state's backend; null without one, and null for a backend that
// needs the window's renderer while there is none.
GeBackend* running_backend();

}  // namespace kelvane::gpu

namespace kelvane {

// The media state's shell while it is available; null otherwise.
host::Shell* active_shell();
// The renderer of the window shell; null without an active shell and for a
// shell that has none.
gpu::VulkanRenderer* active_renderer();

void initialize_renderer();
// For the set-up screens, which need a window before the game starts.
gpu::VulkanRenderer* ensure_renderer();

// A picture the processor wrote into VRAM (the movie decoder's output) shown
// as the displayed frame; only 32-bit pictures are shown.
void show_cpu_picture_in_vram(ambrel::Runtime& runtime, uint32_t address, uint32_t width, uint32_t height,
                              uint32_t buffer_width, uint32_t pixel_format);

// For tests only: forgets the media state, the bootstrap's started flag and
// every switch and counter the media handlers keep, so the next call starts
// afresh.
void reset_media_for_tests();

}  // namespace kelvane
