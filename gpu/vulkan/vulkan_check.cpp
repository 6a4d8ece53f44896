/*
 * Turns Vulkan result codes into error text, picks memory types by their flags and tears images
 * down. The functions keep no state; failure comes back in the return value.
 */
#include "gpu/vulkan/vulkan_check.h"

namespace kelvane::gpu {

bool vulkan_check(VkResult result, const char* function, std::string& error) {
    if (result == VK_SUCCESS) {
        return true;
    }
    error = std::string(function) + " failed with VkResult " + std::to_string(static_cast<int32_t>(result));
    return false;
}

std::optional<uint32_t> find_memory_type(const VkPhysicalDeviceMemoryProperties& properties, uint32_t type_bits,
                                         VkMemoryPropertyFlags wanted) {
    // Bit i of `type_bits` stands for memory type i: with 0b0110, type 0 is passed over and types
    // 1 and 2 are tested.
    for (uint32_t i = 0; i < properties.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        if ((type_bits >> i & 1) != 0 && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return i;
        }
    }
    return std::nullopt;
}

void release_image(VkDevice device, VkImageView& view, VkImage& image, VkDeviceMemory& memory) {
    if (view != VK_NULL_HANDLE) {
        vkDestroyImageView(device, view, nullptr);
    }
    if (image != VK_NULL_HANDLE) {
        vkDestroyImage(device, image, nullptr);
    }
    if (memory != VK_NULL_HANDLE) {
        vkFreeMemory(device, memory, nullptr);
    }
    // Nulled through the references, so a second call with the same variables destroys nothing.
    view = VK_NULL_HANDLE;
    image = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
}

}  // namespace kelvane::gpu
