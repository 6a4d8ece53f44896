// The interface through which all GE output leaves the emulation, and the
// registry that makes backends by name.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/ge/draw_records.h"
#include "platform/registry.h"

namespace ambrel {
class GuestMemory;
}

namespace kelvane::gpu {

class VulkanRenderer;

// What a backend's initialize receives.
struct BackendContext {
    VulkanRenderer* renderer = nullptr;  // the window's renderer; null without one
    uint32_t internal_scale = 0;         // 0 = automatic
    bool sharp_textures = false;
    // Only what fails is printed: the replay tool's --quiet.
    bool quiet = false;
};

// Calling order: initialize once (then end_frame once); per display list
// begin_display_list, then submit and block_transfer calls (each copy is
// followed by begin_display_list); per guest frame write_back_frame,
// display_image, optionally upload_frame and capture_frame, then end_frame.
// Everything runs on the emulation thread.
class GeBackend {
public:
    virtual ~GeBackend() = default;
    virtual bool needs_window() const { return false; }
    virtual bool initialize(const BackendContext& context, std::string& error) = 0;
    virtual void shutdown() = 0;
    virtual void end_frame() = 0;
    virtual void begin_display_list() = 0;
    // Raw guest vertex bytes for plain triangle draws instead of decoded ones.
    virtual bool gpu_decode() const { return false; }
    // With gpu_decode, the decoded vertices as well, to compare.
    virtual bool check_gpu_decode() const { return false; }
    // The draw and its pointers are valid for the call only.
    virtual void submit(const DrawCall& draw, const ambrel::GuestMemory& memory) = 0;
    // Called before a block transfer copies guest memory: the backend brings
    // the source up to date first.
    virtual void block_transfer(const BlockTransfer& transfer, ambrel::GuestMemory& memory) = 0;
    virtual void write_back_frame(ambrel::GuestMemory& memory) = 0;
    virtual void read_back_framebuffer(uint32_t address, ambrel::GuestMemory& memory) = 0;
    virtual bool write_back_depth(uint32_t framebuffer_address, uint32_t depth_address, uint32_t depth_width,
                                  ambrel::GuestMemory& memory, const char* reason) = 0;
    // A picture the processor wrote at address: RGBA8 rows of stride pixels.
    virtual void upload_frame(uint32_t address, const uint8_t* pixels, uint32_t width, uint32_t height,
                              uint32_t stride) = 0;
    virtual PresentedImage display_image(uint32_t address) = 0;
    virtual bool capture_frame(const std::string& path) = 0;
    // False for a backend whose pictures show nothing of the draws (the null
    // backend's are black), so comparing them with the game's says nothing.
    virtual bool draws_pictures() const { return true; }
    virtual uint64_t draws_submitted() const = 0;
    virtual uint64_t frames_presented() const = 0;
    virtual bool supports_internal_scale() const { return false; }
    virtual void set_internal_scale(uint32_t scale) { (void)scale; }
    virtual std::array<uint32_t, 2> target_size() { return {480, 272}; }
};

using BackendFactory = std::function<std::unique_ptr<GeBackend>()>;

void register_backend(std::string name, BackendFactory factory, std::string description);

// Registers a backend from a namespace-scope static object.
struct BackendRegistration {
    BackendRegistration(const char* name, const char* description, BackendFactory factory);
};

// Null for an unknown name.
std::unique_ptr<GeBackend> make_backend(std::string_view name);
std::vector<std::string> backend_names();
std::string backend_description(std::string_view name);
// VESK_GE_BACKEND when set and not empty, else "vulkan".
std::string selected_backend();

}  // namespace kelvane::gpu
