// The fingerprint of a render target's guest memory: one word per 256 bytes,
// taken when the target was drawn or stored, by which the texture cache tells
// whether the game has since written over the frame buffer.
#include <cstring>

#include "core/guest_memory.h"
#include "gpu/vulkan/renderer_impl.h"

namespace kelvane::gpu {

void sample_guest_words(const ambrel::GuestMemory& memory, uint32_t address, uint32_t buffer_width, uint32_t format,
                        std::vector<uint32_t>& words) {
    words.clear();
    // Four rows of bytes per pixel row for 32-bit pixels (1088 = 272 x 4),
    // two for 16-bit ones.
    const uint64_t bytes = uint64_t{buffer_width} * (format == 3 ? 1088 : 544);
    if (bytes == 0 || !memory.contains(address, bytes)) {
        return;
    }
    words.resize((bytes + 255) / 256);
    if (const uint8_t* base = memory.raw_pointer(address, bytes)) {
        for (size_t k = 0; k < words.size(); ++k) {
            std::memcpy(&words[k], base + 256 * k, 4);
        }
        return;
    }
    for (size_t k = 0; k < words.size(); ++k) {
        words[k] = memory.load32(address + static_cast<uint32_t>(256 * k));
    }
}

void VulkanRenderer::Impl::snapshot_guest_words(const ambrel::GuestMemory& memory, uint32_t address,
                                                Target& target) {
    sample_guest_words(memory, address, target.buffer_width, target.format, target.guest_words);
}

}  // namespace kelvane::gpu
