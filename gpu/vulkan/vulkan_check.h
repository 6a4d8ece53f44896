// The one check of Vulkan results and the choice of memory types.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kelvane::gpu {

// True for VK_SUCCESS; anything else, positive results included, fills
// `error` with "<function> failed with VkResult <number>".
bool vulkan_check(VkResult result, const char* function, std::string& error);

// The first memory type allowed by `type_bits` that has every wanted flag;
// nothing when none has, so that no caller takes memory of the wrong kind.
std::optional<uint32_t> find_memory_type(const VkPhysicalDeviceMemoryProperties& properties, uint32_t type_bits,
                                         VkMemoryPropertyFlags wanted);

// Destroys an image with its view and frees its memory, any of them null,
// and leaves all three null.
void release_image(VkDevice device, VkImageView& view, VkImage& image, VkDeviceMemory& memory);

}  // namespace kelvane::gpu
