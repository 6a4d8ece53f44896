// The shell "vulkan": an SDL window drawn with the Vulkan renderer, which
// also owns the window's input. It joins the host's shell interface and
// the renderer, so it lives above both, with the renderer.
#pragma once

#include "host/shell.h"

namespace kelvane::gpu {
class VulkanRenderer;
}

namespace kelvane::host {

// The window's renderer when `shell` is the Vulkan shell, else null.
gpu::VulkanRenderer* vulkan_renderer(Shell* shell);

}  // namespace kelvane::host
