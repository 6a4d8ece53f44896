// Replacement images on the GPU: decoded replacements made resident with a
// full mip chain built by blits, within a per-frame upload allowance and a
// memory budget, the least recently drawn evicted first.
#pragma once

#include <vulkan/vulkan.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/vulkan/replacement_rules.h"
#include "gpu/vulkan/texture_pack.h"

namespace kelvane::gpu {

// Points a combined image sampler set at `view` in shader-read layout; a
// null set is left alone.
void write_sampled_image(VkDevice device, VkDescriptorSet set, VkSampler sampler, VkImageView view);

class ReplacementTextures {
public:
    struct Device {
        VkPhysicalDevice physical_device = VK_NULL_HANDLE;
        VkDevice device = VK_NULL_HANDLE;
        VkQueue queue = VK_NULL_HANDLE;
        uint32_t queue_family = 0;
        VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    };

    ReplacementTextures() = default;
    ReplacementTextures(ReplacementTextures&&) = default;
    ReplacementTextures& operator=(ReplacementTextures&&) = default;

    bool initialize(const Device& device, std::string& error);
    void shutdown();
    void clear();
    // The set of a resident replacement, or null when the draw keeps the
    // guest texture this time.
    VkDescriptorSet descriptor(Replacement& replacement, TexturePack& pack, uint64_t frame);
    void begin_frame(uint64_t frame);
    void set_sharp(bool sharp);

    size_t resident_count() const { return residents_.size(); }
    uint64_t resident_bytes() const { return resident_bytes_; }
    uint64_t budget() const { return budget_; }

private:
    struct Resident {
        Replacement* replacement = nullptr;
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkDescriptorSet descriptor = VK_NULL_HANDLE;
        uint64_t bytes = 0;
        uint64_t last_used = 0;
        VkFence fence = VK_NULL_HANDLE;
    };
    struct Upload {
        VkFence fence = VK_NULL_HANDLE;
        VkCommandBuffer command_buffer = VK_NULL_HANDLE;
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory buffer_memory = VK_NULL_HANDLE;
    };

    bool upload(Replacement& replacement, Resident& resident);
    void destroy(Resident& resident);
    void free_upload(Upload& upload);
    void write_descriptor(Resident& resident);
    VkSampler sampler_for(ReplacementFilter filter) const;
    uint32_t memory_type(uint32_t type_bits, VkMemoryPropertyFlags flags) const;

    Device device_;
    VkPhysicalDeviceMemoryProperties memory_properties_{};
    uint32_t max_dimension_ = 0;
    VkCommandPool command_pool_ = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
    VkSampler linear_sampler_ = VK_NULL_HANDLE;
    VkSampler nearest_sampler_ = VK_NULL_HANDLE;
    bool sharp_ = false;
    std::unordered_map<Replacement*, std::unique_ptr<Resident>> residents_;
    std::vector<Upload> uploads_;
    uint64_t resident_bytes_ = 0;
    uint64_t budget_ = kDefaultReplacementBudget;
    ReplacementAllowance allowance_;
    bool warned_ = false;
};

}  // namespace kelvane::gpu
