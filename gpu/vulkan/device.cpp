// Device and window initialisation: the settings read at start, the SDL
// window, the Vulkan instance, surface, device and queue, and the fixed
// objects every frame uses.
#include <SDL.h>
#include <SDL_vulkan.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "config/env.h"
#include "config/game_profile.h"
#include "config/store.h"
#include "gpu/ge/ge_trace.h"
#include "gpu/pacing/pacing.h"
#include "gpu/perf/perf.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/validation.h"
#include "gpu/vulkan/vulkan_check.h"
#include "host/display_connection.h"
#include "host/shell_registry.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

namespace {

// Named only when a validation sink is set. create_instance passes the address of this pointer as
// a one-element array, so it needs static storage rather than a temporary.
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

// Guards the sink below. A function-local static is built on first use, so a sink can be set even
// while other static objects are still being initialised.
std::mutex& validation_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a bare reference without locking, so callers take validation_mutex() first and hold it
// as long as they use the result.
ValidationSink& validation_sink() {
    static ValidationSink sink;
    return sink;
}

// Vulkan calls this on whichever thread made the call that raised the message. The sink runs with
// the mutex held, so it must not call set_validation_sink or make a Vulkan call that could raise
// another message: the mutex is not recursive and the thread would wait on itself.
VKAPI_ATTR VkBool32 VKAPI_CALL on_validation_message(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                     VkDebugUtilsMessageTypeFlagsEXT,
                                                     const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    std::lock_guard<std::mutex> lock(validation_mutex());
    if (validation_sink()) {
        validation_sink()(data != nullptr && data->pMessage != nullptr ? data->pMessage : "(no text)");
    }
    // VK_FALSE lets the Vulkan call that raised the message carry on; VK_TRUE would ask the layer
    // to abort it.
    return VK_FALSE;
}

// Takes the lock itself, so it must not be called by code that already holds it.
bool validating() {
    std::lock_guard<std::mutex> lock(validation_mutex());
    return static_cast<bool>(validation_sink());
}

// Compares whole names, so an extension whose name merely begins with the wanted one does not
// match.
bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
    return std::any_of(list.begin(), list.end(),
                       [name](const VkExtensionProperties& p) { return std::strcmp(p.extensionName, name) == 0; });
}

}  // namespace

// To get the layer and the messenger, a sink has to be set before create_instance runs, because
// the choice is made once there. Replacing the sink later redirects the messages of a validating
// instance, and an empty sink silences them.
void set_validation_sink(ValidationSink sink) {
    std::lock_guard<std::mutex> lock(validation_mutex());
    validation_sink() = std::move(sink);
}

// A std::string cannot be built from a null pointer, so a game profile without a program name
// gives an empty title instead.
std::string default_window_title() {
    const char* name = game().program_name;
    return name != nullptr ? name : "";
}

// Works on the memory properties that create_device stores once it has picked the physical device,
// so it has no meaning before that. An empty result means no type both fits the bits and has the
// wanted properties.
std::optional<uint32_t> VulkanRenderer::Impl::memory_type(uint32_t type_bits, VkMemoryPropertyFlags wanted) const {
    return find_memory_type(memory_properties, type_bits, wanted);
}

// Needs the SDL window to exist, because SDL names the surface extensions for that window's
// platform. On failure the error text is filled and the caller stops the start.
bool VulkanRenderer::Impl::create_instance(std::string& error) {
    unsigned int count = 0;
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr)) {
        error = std::string("SDL_Vulkan_GetInstanceExtensions failed: ") + SDL_GetError();
        return false;
    }
    std::vector<const char*> extensions(count);
    SDL_Vulkan_GetInstanceExtensions(window, &count, extensions.data());
    // The second call writes back how many names it stored, and trimming to that number keeps
    // unset null pointers out of the list given to Vulkan.
    extensions.resize(count);

    uint32_t available_count = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &available_count, nullptr);
    std::vector<VkExtensionProperties> available_extensions(available_count);
    vkEnumerateInstanceExtensionProperties(nullptr, &available_count, available_extensions.data());

    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    // Without this extension and its flag the loader hides drivers that implement Vulkan only in
    // part, such as MoltenVK on macOS, and no device would be found there. The flag is valid only
    // with the extension enabled, so the two are set together.
    if (has_extension(available_extensions, VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME)) {
        extensions.push_back(VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME);
        info.flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
    }
    // Read once, so the layer, the extension and the messenger below all follow the same answer
    // even if another thread changes the sink meanwhile.
    const bool validate = validating();
    VkDebugUtilsMessengerCreateInfoEXT messenger_info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    // Warnings and errors only; verbose and informational messages never reach the sink.
    messenger_info.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger_info.pfnUserCallback = on_validation_message;
    if (validate) {
        extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = &kValidationLayer;
        // Also covers the creation and destruction of the instance itself.
        info.pNext = &messenger_info;
    }

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    // The structures keep only pointers, so this string has to stay alive until vkCreateInstance
    // has returned.
    const std::string name = default_window_title();
    app.pApplicationName = name.c_str();
    app.pEngineName = name.c_str();
    app.apiVersion = VK_API_VERSION_1_1;
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    if (!vulkan_check(vkCreateInstance(&info, nullptr, &instance), "vkCreateInstance", error)) {
        // The handle's value is not defined after a failed creation, so it is put back to null;
        // otherwise later code could take it for a live instance.
        instance = VK_NULL_HANDLE;
        return false;
    }
    if (validate) {
        // An extension function has to be looked up through the instance. The messenger chained in
        // pNext covers only creation and destruction of the instance, while this one covers all
        // the calls in between.
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
        if (create == nullptr ||
            !vulkan_check(create(instance, &messenger_info, nullptr, &messenger), "vkCreateDebugUtilsMessengerEXT",
                          error)) {
            messenger = VK_NULL_HANDLE;
            // A null function pointer skips vulkan_check, which would have written the message, so
            // that case gets its text here.
            if (error.empty()) {
                error = "vkCreateDebugUtilsMessengerEXT is missing";
            }
            return false;
        }
    }
    return true;
}

// Picks the physical device, one queue family and the optional features, then creates the device.
// It needs the surface, since presentation support is asked per surface. The flags it sets
// (dual_source, anisotropy, depth_clamp, check_gpu_decode_on) record what was really enabled, and
// later steps must consult them rather than the device's abilities.
bool VulkanRenderer::Impl::create_device(std::string& error) {
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    if (count != 0) {
        vkEnumeratePhysicalDevices(instance, &count, devices.data());
        devices.resize(count);
    }
    if (devices.empty()) {
        error = "no Vulkan device found";
        return false;
    }
    std::vector<uint32_t> types;
    // The types are gathered in the order of devices, because choose_device answers with an index
    // that is used on both lists.
    for (VkPhysicalDevice candidate : devices) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(candidate, &properties);
        types.push_back(static_cast<uint32_t>(properties.deviceType));
    }
    physical_device = devices[choose_device(types)];
    // create_mapped_buffer looks memory types up in this copy, so it must be filled before the
    // first buffer is made, which happens at the end of this function when breadcrumbs are on.
    vkGetPhysicalDeviceMemoryProperties(physical_device, &memory_properties);

    uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, families.data());
    bool found = false;
    // One family must serve both drawing and presenting, so a single queue suffices and images
    // need no ownership transfer between families. The first match wins: if family 0 only copies,
    // family 1 draws but cannot present and family 2 does both, the result is 2.
    for (uint32_t i = 0; i < family_count && !found; ++i) {
        VkBool32 supported = VK_FALSE;
        if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0 &&
            vkGetPhysicalDeviceSurfaceSupportKHR(physical_device, i, surface, &supported) == VK_SUCCESS &&
            supported == VK_TRUE) {
            queue_family = i;
            found = true;
        }
    }
    if (!found) {
        error = "no graphics queue with presentation support";
        return false;
    }

    uint32_t extension_count = 0;
    vkEnumerateDeviceExtensionProperties(physical_device, nullptr, &extension_count, nullptr);
    std::vector<VkExtensionProperties> device_extensions(extension_count);
    vkEnumerateDeviceExtensionProperties(physical_device, nullptr, &extension_count, device_extensions.data());
    std::vector<const char*> enabled{VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    // Vulkan requires this extension to be enabled whenever a device lists it. The name is spelled
    // out because its macro sits in the beta headers, which are not part of the default include.
    if (has_extension(device_extensions, "VK_KHR_portability_subset")) {
        enabled.push_back("VK_KHR_portability_subset");
    }
    // The switches here are tested for presence alone, so setting one to any value counts. A
    // missing extension only prints a line and the start goes on without breadcrumbs.
    if (env("GPU_BREADCRUMBS") != nullptr) {
        if (has_extension(device_extensions, VK_AMD_BUFFER_MARKER_EXTENSION_NAME)) {
            enabled.push_back(VK_AMD_BUFFER_MARKER_EXTENSION_NAME);
            breadcrumbs.enabled = true;
        } else {
            platform::print_line(std::cout, "[render] ", env_name("GPU_BREADCRUMBS"),
                                 " needs VK_AMD_buffer_marker, which this device lacks");
        }
    }

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;

    // Asking for a feature the device lacks makes vkCreateDevice fail as a whole. The request
    // therefore starts with everything off, and each feature is turned on only after a look at the
    // supported set.
    VkPhysicalDeviceFeatures supported{};
    vkGetPhysicalDeviceFeatures(physical_device, &supported);
    VkPhysicalDeviceFeatures features{};
    if (env("CHECK_GPU_DECODE") != nullptr) {
        // Writing to a storage buffer from the vertex stage needs this feature. The flag set with
        // it later decides whether create_fixed_objects makes the check buffer.
        if (supported.vertexPipelineStoresAndAtomics) {
            features.vertexPipelineStoresAndAtomics = VK_TRUE;
            check_gpu_decode_on = true;
        } else {
            platform::print_line(std::cout, "[render] ", env_name("CHECK_GPU_DECODE"),
                                 " needs vertexPipelineStoresAndAtomics, which this device lacks");
        }
    }
    // Robust access keeps an out-of-range buffer read or write from being undefined behaviour, at
    // a possible cost in speed. It is on wherever the device has it, unless the switch turns it
    // off.
    if (env("NO_ROBUST_BUFFERS") == nullptr && supported.robustBufferAccess) {
        features.robustBufferAccess = VK_TRUE;
    }
    if (env("NO_DUAL_SOURCE") == nullptr && supported.dualSrcBlend) {
        features.dualSrcBlend = VK_TRUE;
        dual_source = true;
    }
    if (supported.samplerAnisotropy) {
        features.samplerAnisotropy = VK_TRUE;
        // create_fixed_objects reads this before it asks for an anisotropic sampler, which would
        // be invalid without the feature.
        anisotropy = true;
    } else if (game().texture_detail_option != nullptr) {
        platform::write_line(std::cout,
                             "[render] texture detail samples isotropically: this device has no samplerAnisotropy");
    }
    // Depth clamping switches off Vulkan's own clipping at the near and far planes, and clip
    // distances let a shader clip for itself. Each is of use here only with the other, so a device
    // with just one of them gets neither.
    if (supported.depthClamp && supported.shaderClipDistance) {
        features.depthClamp = VK_TRUE;
        features.shaderClipDistance = VK_TRUE;
        depth_clamp = true;
    } else {
        platform::write_line(
            std::cout,
            "[render] the depth clamp needs depthClamp and shaderClipDistance, which this device lacks: "
            "every transformed draw is clipped at both depth planes");
    }
    platform::print_line(std::cout, "[render] robust buffer access ", (features.robustBufferAccess ? "on" : "off"));

    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue_info;
    info.enabledExtensionCount = static_cast<uint32_t>(enabled.size());
    info.ppEnabledExtensionNames = enabled.data();
    info.pEnabledFeatures = &features;
    if (!vulkan_check(vkCreateDevice(physical_device, &info, nullptr, &device), "vkCreateDevice", error)) {
        device = VK_NULL_HANDLE;
        return false;
    }
    // The queue belongs to the device and has no destroy call of its own. Index 0 is the single
    // queue requested above.
    vkGetDeviceQueue(device, queue_family, 0, &queue);

    if (breadcrumbs.enabled) {
        // Breadcrumbs are an aid, so failure here does not fail the start and its message is
        // dropped. Whether write_marker is set tells if they work, and that is also what the log
        // line reports.
        std::string ignored;
        // The marker command needs a buffer with transfer destination usage. Host-visible,
        // coherent memory lets the CPU read the words without an invalidate step.
        if (create_mapped_buffer(256, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                 breadcrumbs.marker, ignored)) {
            breadcrumbs.words = static_cast<uint32_t*>(breadcrumbs.marker.mapping);
            // Fresh memory holds arbitrary values, so both words are cleared before a reader could
            // take them for markers.
            breadcrumbs.words[0] = 0;
            breadcrumbs.words[1] = 0;
            breadcrumbs.write_marker = reinterpret_cast<PFN_vkCmdWriteBufferMarkerAMD>(
                vkGetDeviceProcAddr(device, "vkCmdWriteBufferMarkerAMD"));
        }
        platform::print_line(std::cout, "[render] GPU breadcrumbs ",
                             (breadcrumbs.write_marker != nullptr ? "on" : "unavailable"));
    }
    return true;
}

// Creates the buffer, finds a memory type, allocates, binds and maps, in that order. On failure
// the parts already made stay in the given buffer and the rest stays null, which
// destroy_mapped_buffer can release. The mapping comes last, so a mapping that is not null means
// every step succeeded. It then stays mapped until the buffer is destroyed.
bool VulkanRenderer::Impl::create_mapped_buffer(VkDeviceSize size, VkBufferUsageFlags usage,
                                                VkMemoryPropertyFlags flags, MappedBuffer& buffer,
                                                std::string& error) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (!vulkan_check(vkCreateBuffer(device, &info, nullptr, &buffer.buffer), "vkCreateBuffer", error)) {
        buffer.buffer = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(device, buffer.buffer, &requirements);
    const std::optional<uint32_t> type = memory_type(requirements.memoryTypeBits, flags);
    if (!type) {
        error = "no memory type with the wanted properties fits a buffer of " + std::to_string(size) + " bytes";
        return false;
    }
    // Kept for the start-up log line, which reports the properties of the memory the vertex buffer
    // landed in.
    buffer.memory_type = *type;
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // The driver may want more than the requested size, for alignment or padding, so its figure is
    // used and not the caller's.
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = *type;
    if (!vulkan_check(vkAllocateMemory(device, &allocate, nullptr, &buffer.memory), "vkAllocateMemory", error)) {
        buffer.memory = VK_NULL_HANDLE;
        return false;
    }
    if (!vulkan_check(vkBindBufferMemory(device, buffer.buffer, buffer.memory, 0), "vkBindBufferMemory", error)) {
        return false;
    }
    if (!vulkan_check(vkMapMemory(device, buffer.memory, 0, VK_WHOLE_SIZE, 0, &buffer.mapping), "vkMapMemory",
                      error)) {
        buffer.mapping = nullptr;
        return false;
    }
    return true;
}

// Takes buffers that are complete, half built or empty, since each part is tested for itself. The
// GPU must be done with the buffer. Resetting the structure at the end makes a second call do
// nothing.
void VulkanRenderer::Impl::destroy_mapped_buffer(MappedBuffer& buffer) {
    if (buffer.mapping != nullptr) {
        vkUnmapMemory(device, buffer.memory);
    }
    if (buffer.buffer != VK_NULL_HANDLE) {
        vkDestroyBuffer(device, buffer.buffer, nullptr);
    }
    if (buffer.memory != VK_NULL_HANDLE) {
        vkFreeMemory(device, buffer.memory, nullptr);
    }
    buffer = MappedBuffer{};
}

namespace {

// One filter serves for both magnifying and minifying, and one address mode for all three axes.
// The anisotropic field is only a wish, honoured when the device feature was enabled.
struct SamplerRow {
    VkFilter filter;
    VkSamplerMipmapMode mip;
    VkSamplerAddressMode address;
    float max_lod;
    bool anisotropic;
};

// Indexed as the texture cache picks them.
constexpr SamplerRow kSamplers[7] = {
    {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_REPEAT, 1, false},
    {VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_REPEAT, 1, false},
    {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 1, false},
    {VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 1, false},
    {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT, 1000, false},
    {VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT, 1000, false},
    {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT, 1000, true},
};
// The order of creation, not of lookup: each sampler is stored under its own table index, so entry
// 3 being made before entry 2 does not change which sampler an index gives.
constexpr size_t kSamplerOrder[7] = {0, 1, 3, 2, 4, 5, 6};

// Describes one descriptor per binding. The value initialisation leaves pImmutableSamplers null,
// so samplers are supplied when a set is written.
VkDescriptorSetLayoutBinding binding(uint32_t index, VkDescriptorType type, VkShaderStageFlags stages) {
    VkDescriptorSetLayoutBinding b{};
    b.binding = index;
    b.descriptorType = type;
    b.descriptorCount = 1;
    b.stageFlags = stages;
    return b;
}

// Kept as a static so that the text with the switch's full name is put together once, on first
// use.
const std::string& no_timestamps_switch_reason() {
    static const std::string reason = "turned off (" + env_name("NO_GPU_TIMESTAMPS") + ")";
    return reason;
}

}  // namespace

// Must run after create_device, as it relies on the device, the queue family and the feature
// flags. It stops at the first required object that fails and leaves those already made in their
// members. GPU timestamps and the check buffer are optional, and the start goes on without them.
bool VulkanRenderer::Impl::create_fixed_objects(std::string& error) {
    constexpr VkShaderStageFlags vertex_fragment = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    // The list passed in lives until the end of the call, which is long enough since Vulkan copies
    // the bindings during creation.
    const auto make_layout = [&](std::initializer_list<VkDescriptorSetLayoutBinding> bindings,
                                 VkDescriptorSetLayout& layout) {
        VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        info.bindingCount = static_cast<uint32_t>(bindings.size());
        info.pBindings = bindings.begin();
        return vulkan_check(vkCreateDescriptorSetLayout(device, &info, nullptr, &layout),
                            "vkCreateDescriptorSetLayout", error);
    };
    // Sets of these pools are freed one by one.
    const auto make_pool = [&](std::initializer_list<VkDescriptorPoolSize> sizes, uint32_t sets,
                               VkDescriptorPool& pool) {
        VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        info.maxSets = sets;
        info.poolSizeCount = static_cast<uint32_t>(sizes.size());
        info.pPoolSizes = sizes.begin();
        return vulkan_check(vkCreateDescriptorPool(device, &info, nullptr, &pool), "vkCreateDescriptorPool", error);
    };
    // A game with a texture detail option gets room for 2048 more textures. The pool then holds
    // 2113 + 2048 = 4161 image samplers and 4162 sets, otherwise 2113 and 2114.
    const uint32_t extra = game().texture_detail_option != nullptr ? 2048 : 0;
    // The chain stops at the first failure, so error keeps the message of the object that failed.
    // The first pool has one set more than it has samplers: one for each texture plus the single
    // draw set, whose three dynamic uniform buffers and two storage buffers are the other sizes
    // listed.
    if (!make_layout({binding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT)},
                     texture_set_layout) ||
        !make_layout({binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, vertex_fragment),
                      binding(1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, VK_SHADER_STAGE_VERTEX_BIT),
                      binding(2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, VK_SHADER_STAGE_VERTEX_BIT),
                      binding(3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_VERTEX_BIT),
                      binding(4, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_VERTEX_BIT)},
                     draw_set_layout) ||
        !make_pool({{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2113 + extra},
                    {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 3},
                    {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2}},
                   2114 + extra, texture_descriptor_pool) ||
        !make_layout({binding(0, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, VK_SHADER_STAGE_FRAGMENT_BIT)},
                     input_set_layout) ||
        !make_pool({{VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, 128}}, 128, input_descriptor_pool)) {
        return false;
    }
    {
        // The position in this array is the set number in the shaders: 0 for the texture, 1 for
        // the draw buffers, 2 for the input attachment. Reordering it would break both the shaders
        // and the bind calls.
        const VkDescriptorSetLayout layouts[3] = {texture_set_layout, draw_set_layout, input_set_layout};
        // 128 bytes is the push constant size that Vulkan guarantees on every device, so no limit
        // has to be checked; a larger range would need that.
        const VkPushConstantRange push{vertex_fragment, 0, 128};
        VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        info.setLayoutCount = 3;
        info.pSetLayouts = layouts;
        info.pushConstantRangeCount = 1;
        info.pPushConstantRanges = &push;
        if (!vulkan_check(vkCreatePipelineLayout(device, &info, nullptr, &pipeline_layout), "vkCreatePipelineLayout",
                          error)) {
            return false;
        }
    }
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(physical_device, &properties);
    for (size_t index : kSamplerOrder) {
        const SamplerRow& row = kSamplers[index];
        VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        info.magFilter = row.filter;
        info.minFilter = row.filter;
        info.mipmapMode = row.mip;
        info.addressModeU = row.address;
        info.addressModeV = row.address;
        info.addressModeW = row.address;
        // A limit of 1 clamps the level of detail to the range 0 to 1, while 1000 equals
        // VK_LOD_CLAMP_NONE and leaves the whole mipmap chain in reach.
        info.maxLod = row.max_lod;
        // Without the device feature the last table row becomes the same sampler as row 4, so its
        // users still get trilinear filtering.
        if (row.anisotropic && anisotropy) {
            info.anisotropyEnable = VK_TRUE;
            // The value may not exceed the device's limit: a device that allows 8 gets 8, and one
            // that allows more than 16 is held to 16.
            info.maxAnisotropy = std::min(properties.limits.maxSamplerAnisotropy, 16.0f);
        }
        if (!vulkan_check(vkCreateSampler(device, &info, nullptr, &samplers[index]), "vkCreateSampler", error)) {
            return false;
        }
    }
    {
        VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // Lets each command buffer be reset and recorded again by itself, without resetting the
        // whole pool.
        info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        info.queueFamilyIndex = queue_family;
        if (!vulkan_check(vkCreateCommandPool(device, &info, nullptr, &command_pool), "vkCreateCommandPool", error)) {
            return false;
        }
    }
    frames_in_flight = frames_in_flight_from(env("FRAMES_IN_FLIGHT"));
    platform::print_line(std::cout, "[render] ", frames_in_flight, " frame", (frames_in_flight == 1 ? "" : "s"),
                         " in flight");

    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = command_pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkFenceCreateInfo signalled{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // The fences start signalled because a slot's first use has no earlier submission behind it. A
    // wait on an unsignalled fence that was never submitted would not end.
    signalled.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    // Every slot gets its objects, whatever number of frames in flight was read above.
    for (FrameSlot& frame : frame_slots) {
        if (!vulkan_check(vkAllocateCommandBuffers(device, &allocate, &frame.cmd), "vkAllocateCommandBuffers",
                          error) ||
            !vulkan_check(vkAllocateCommandBuffers(device, &allocate, &frame.upload_cmd), "vkAllocateCommandBuffers",
                          error) ||
            !vulkan_check(vkCreateFence(device, &signalled, nullptr, &frame.fence), "vkCreateFence", error)) {
            return false;
        }
    }
    // These are copies of slot 0's handles, not objects of their own, so they must not be
    // destroyed in addition to the slot's.
    current_cmd = frame_slots[0].cmd;
    current_fence = frame_slots[0].fence;
    upload_cmd = frame_slots[0].upload_cmd;

    // Every frame waits on these; a missing one would be waited on every
    // frame, so unlike the first design their creation must succeed too.
    allocate.commandBufferCount = 1;
    for (PresentSlot& present_slot : slots) {
        if (!vulkan_check(vkAllocateCommandBuffers(device, &allocate, &present_slot.cmd), "vkAllocateCommandBuffers",
                          error) ||
            !vulkan_check(vkCreateFence(device, &signalled, nullptr, &present_slot.fence), "vkCreateFence", error)) {
            return false;
        }
    }
    VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    for (VkSemaphore& s : acquire_semaphores) {
        if (!vulkan_check(vkCreateSemaphore(device, &semaphore, nullptr, &s), "vkCreateSemaphore", error)) {
            return false;
        }
    }

    uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, families.data());
    // Zero valid bits means this family cannot write timestamps at all, even though the device may
    // support them on another one.
    const uint32_t bits = families[queue_family].timestampValidBits;
    std::string reason;
    if (env("NO_GPU_TIMESTAMPS") != nullptr) {
        reason = no_timestamps_switch_reason();
    } else if (bits == 0) {
        reason = "the graphics queue has no timestamps";
    } else if (!(properties.limits.timestampPeriod > 0)) {
        reason = "the device reports no timestamp period";
    } else {
        VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        info.queryType = VK_QUERY_TYPE_TIMESTAMP;
        info.queryCount = kTimestampsPerSlot * 2;
        if (vkCreateQueryPool(device, &info, nullptr, &timestamp_pool) != VK_SUCCESS) {
            timestamp_pool = VK_NULL_HANDLE;
            reason = "vkCreateQueryPool failed";
        }
    }
    // An empty reason means the main query pool exists. Otherwise the performance code is told
    // there will be no GPU time, and the period and mask keep their earlier values.
    if (!reason.empty()) {
        perf::set_gpu_time_unavailable();
        platform::print_line(std::cout, "[perf] no GPU time: ", reason);
    } else {
        VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        info.queryType = VK_QUERY_TYPE_TIMESTAMP;
        info.queryCount = 4;
        // This second pool may fail alone: its handle then stays null while the other timestamps
        // keep working, so users of it have to test for null.
        if (vkCreateQueryPool(device, &info, nullptr, &pacing_timestamp_pool) != VK_SUCCESS) {
            pacing_timestamp_pool = VK_NULL_HANDLE;
        }
        timestamp_period = properties.limits.timestampPeriod;
        // A counter with fewer than 64 valid bits wraps early, one of 36 bits at 2^36 for
        // instance, so the mask depends on the bit count.
        timestamp_mask = timestamp_mask_for(bits);
        platform::print_line(std::cout, "[perf] GPU timestamps: ", bits, " bits, ", timestamp_period, " ns per tick");
    }

    constexpr VkMemoryPropertyFlags host_memory =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // The vertex buffer also carries uniform, storage and index data, hence its many usage flags.
    // Dropping one would make the matching bind or descriptor write below invalid.
    if (!create_mapped_buffer(kVertexBufferBytes,
                              VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                  VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                              host_memory, vertex_buffer, error) ||
        !create_mapped_buffer(kIndexBufferBytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, host_memory, index_buffer,
                              error)) {
        return false;
    }
    // Dynamic uniform offsets must be multiples of the device's minimum. A device that reports 4
    // is raised to 16, and one that reports 256 keeps 256.
    uniform_alignment = std::max<VkDeviceSize>(properties.limits.minUniformBufferOffsetAlignment, 16);
    {
        VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        info.descriptorPool = texture_descriptor_pool;
        info.descriptorSetCount = 1;
        info.pSetLayouts = &draw_set_layout;
        if (!vulkan_check(vkAllocateDescriptorSets(device, &info, &draw_set), "vkAllocateDescriptorSets", error)) {
            draw_set = VK_NULL_HANDLE;
            return false;
        }
    }
    // When the device's limit is below the size of the vertex buffer, the storage binding written
    // below reaches only the first part of it. This flag tells the draw code which case holds.
    storage_covers_vertex_buffer = properties.limits.maxStorageBufferRange >= kVertexBufferBytes;
    if (check_gpu_decode_on) {
        std::string ignored;
        // 12 << 20 is 12 MiB. A failure is not passed on: the half-made buffer is released, its
        // mapping stays null, and the descriptor for it is left out below.
        if (!create_mapped_buffer(12u << 20, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host_memory, check_buffer,
                                  ignored)) {
            destroy_mapped_buffer(check_buffer);
        }
    }
    // The array index is the binding number in draw_set_layout. The first three give only the size
    // of the window a shader sees; where it lies in the vertex buffer comes from the dynamic
    // offset given at bind time.
    const VkDescriptorBufferInfo buffers[5] = {
        {vertex_buffer.buffer, 0, 512},
        {vertex_buffer.buffer, 0, 256},
        {vertex_buffer.buffer, 0, 544},
        {vertex_buffer.buffer, 0,
         std::min<VkDeviceSize>(kVertexBufferBytes, properties.limits.maxStorageBufferRange)},
        {check_buffer.buffer, 0, VK_WHOLE_SIZE},
    };
    std::array<VkWriteDescriptorSet, 5> writes{};
    // Without the check buffer its handle is null and may not be written to a descriptor, so
    // binding 4 stays unset and no shader that uses it may be drawn with this set.
    const uint32_t write_count = check_buffer.mapping != nullptr ? 5 : 4;
    for (uint32_t i = 0; i < write_count; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = draw_set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        // Has to agree with the types in draw_set_layout: bindings 0 to 2 are dynamic uniform
        // buffers, 3 and 4 storage buffers.
        writes[i].descriptorType = i < 3 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &buffers[i];
    }
    vkUpdateDescriptorSets(device, write_count, writes.data(), 0, nullptr);
    return true;
}

namespace {

// A display lost while the window opens is the start's failure, named as
// such: what SDL or Vulkan answer over a dead connection says nothing of it.
bool display_lost(SDL_Window* window, std::string& error) {
    // Returns true when the start has to stop and writes error only then, so a message already
    // there survives when the display is fine.
    if (host::display_usable(window)) {
        return false;
    }
    error = "display connection lost (" + host::display_connection_lost() + ")";
    return true;
}

}  // namespace

// Goes from SDL video through the window and the instance to the surface, each step needing the
// one before. The display is checked between steps so that a lost connection is reported as
// itself. On failure, what was already opened stays in the members.
bool VulkanRenderer::Impl::open_window(std::string& error) {
    const settings::Settings& current = settings::current();
    const uint32_t window_scale = usable_window_scale(current.window_scale);

    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        error = std::string("SDL_Init failed: ") + SDL_GetError();
        return false;
    }
    // Set at once, so that a failure in any later step still leaves a record that SDL video was
    // started.
    sdl_video_started = true;
    if (display_lost(window, error)) {
        return false;
    }
    // A machine without gamepad support can still be played, so failure here prints a line and
    // goes on.
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0) {
        sdl_gamepad_started = true;
        input.pad.scan_gamepads();
    } else {
        platform::print_line(std::cout, "[pad] no gamepad support: ", SDL_GetError());
    }
    int width = static_cast<int>(window_scale * kPspWidth);
    int height = static_cast<int>(window_scale * kPspHeight);
    // The switch may overwrite both values, which is why the size from the scale setting is worked
    // out first and the window is created afterwards.
    if (host::window_size_switch(width, height)) {
        platform::print_line(std::cout, "[render] window ", width, "x", height, " (WINDOW_SIZE)");
    }
    Uint32 flags = SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE;
    if (current.fullscreen) {
        flags |= SDL_WINDOW_FULLSCREEN;
    }
    window = SDL_CreateWindow(config.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height,
                              flags);
    if (window == nullptr) {
        error = std::string("SDL_CreateWindow failed: ") + SDL_GetError();
        return false;
    }
    input.window = window;
    host::watch_display_connection(window);
    if (display_lost(window, error) || !create_instance(error)) {
        return false;
    }
    // The surface comes before the device, because create_device asks each queue family whether it
    // can present to it.
    if (!SDL_Vulkan_CreateSurface(window, instance, &surface)) {
        surface = VK_NULL_HANDLE;
        error = std::string("SDL_Vulkan_CreateSurface failed: ") + SDL_GetError();
        return false;
    }
    // Asked even after success, since a connection that broke during the last calls would
    // otherwise first show up as a puzzling Vulkan error in create_device.
    return !display_lost(window, error);
}

// Settings come first because the window and the objects depend on them; then window, device,
// swapchain, fixed objects and pipelines, each using the results of the ones before. A false
// return leaves available untouched and the finished parts in place. The overlay is the one step
// here whose failure is reported and then passed over.
bool VulkanRenderer::Impl::initialize(const RendererConfig& given, std::string& error) {
    // The driver's first questions over the window's connection are asked
    // here; a server gone in their midst must not end the start by a fault.
    const host::DisplayLossFaultGuard fault_guard;
    config = given;
    const settings::Settings& current = settings::current();
    // The pacing of the game's frames, as a new renderer has it.
    pacing::set_game_frame_vblanks(static_cast<int>(std::max<uint32_t>(game().frame_vblanks, 1)));
    // Starting from fresh objects keeps pacing measured by an earlier renderer from carrying over.
    clock = pacing::PresentClock{};
    governor = pacing::RateGovernor{};
    if (game().cut_thresholds != nullptr) {
        thresholds = *game().cut_thresholds;
    }
    // Must come after the game's thresholds are copied, or that copy would undo the zeroed limit.
    no_motion_guard = env("INTERPOLATION_NO_MOTION_GUARD") != nullptr;
    if (no_motion_guard) {
        thresholds.own_motion_limit_units = 0;
    }
    flipbook_limit = env("INTERPOLATION_NO_FLIPBOOK_GUARD") != nullptr ? 0.5f : 0.1f;
    trace_interpolation = env("TRACE_INTERPOLATION") != nullptr;
    frame_rate = current.frame_rate;
    governor.set_automatic(current.frame_rate_auto);
    internal_scale = std::min(current.internal_scale, kLargestInternalScale);
    // A scale of 0 leaves the size open, so a factor of 2 stands in until the swapchain's extent
    // is known. A scale of 3 gives three times the base width and height from the start.
    const uint32_t start_scale = internal_scale != 0 ? internal_scale : 2;
    target_extent = {kPspWidth * start_scale, kPspHeight * start_scale};
    present_setting = current.present_mode;
    aspect = usable_aspect(current.aspect);
    sharp_screen = current.sharp_screen;
    sharp_textures = current.sharp_textures;
    if (const char* option = game().texture_detail_option) {
        // Only the value 1 turns texture detail on; any other value counts as off and is logged.
        texture_detail = settings::game_option(option) == 1;
        if (!texture_detail) {
            platform::write_line(std::cout, "[render] texture detail: off");
        }
    }
    if (!open_window(error)) {
        return false;
    }
    if (!create_device(error)) {
        return false;
    }
    load_pipeline_cache();

    uint32_t format_count = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device, surface, &format_count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(format_count);
    vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device, surface, &format_count, formats.data());
    // The second call may return fewer formats than the first announced, and trimming drops the
    // blank entries that would remain at the end.
    formats.resize(format_count);
    if (!formats.empty()) {
        // The first format is the fallback if no match turns up. The loop takes the first 8-bit
        // UNORM format in the sRGB colour space, as an _SRGB format would encode the colours again
        // on writing. From B8G8R8A8_SRGB followed by R8G8B8A8_UNORM it takes the second.
        surface_format = formats[0];
        for (const VkSurfaceFormatKHR& f : formats) {
            if ((f.format == VK_FORMAT_B8G8R8A8_UNORM || f.format == VK_FORMAT_R8G8B8A8_UNORM) &&
                f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
                surface_format = f;
                break;
            }
        }
    }
    swapchain_format = surface_format.format;
    uint32_t mode_count = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(physical_device, surface, &mode_count, nullptr);
    present_modes.resize(mode_count);
    vkGetPhysicalDeviceSurfacePresentModesKHR(physical_device, surface, &mode_count, present_modes.data());
    present_modes.resize(mode_count);

    if (!create_swapchain(error)) {
        return false;
    }
    // Worked out again now that the swapchain has its real extent, which may differ from the size
    // asked for the window. It has to happen before anything is created at the target's size.
    const Extent wanted = gpu::wanted_target_extent({swapchain_extent.width, swapchain_extent.height},
                                                    {target_extent.width, target_extent.height}, internal_scale,
                                                    aspect);
    target_extent = {wanted.width, wanted.height};
    choose_depth_format();
    if (!create_fixed_objects(error) || !create_white_texture(error)) {
        return false;
    }
    if (!create_pipeline_objects(error)) {
        return false;
    }
    start_replacements();
    // The performance panel; the renderer runs on without it.
    std::string overlay_error;
    // A failed overlay may have left some objects behind, so it is torn down at once and the
    // renderer goes on without the panel.
    input.perf_overlay_available = create_overlay(overlay_error);
    if (!input.perf_overlay_available) {
        platform::print_line(std::cout, "[perf] overlay unavailable: ", overlay_error);
        destroy_overlay();
    }
    // The option alone is not enough: asking for a panel that could not be created must not make
    // it count as shown.
    input.perf_overlay_shown = input.perf_overlay_available && perf::options().overlay;

    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(physical_device, &properties);
    device_name = properties.deviceName;
    // Vulkan chooses among memory types that differ in speed: reads by the CPU from uncached
    // memory are slow, so the log states which kind the vertex buffer got.
    const VkMemoryPropertyFlags vertex_flags = memory_properties.memoryTypes[vertex_buffer.memory_type].propertyFlags;
    platform::print_line(std::cout, "[render] Vulkan ", VK_API_VERSION_MAJOR(properties.apiVersion), ".",
                         VK_API_VERSION_MINOR(properties.apiVersion), ".", VK_API_VERSION_PATCH(properties.apiVersion),
                         ", driver 0x", hex_lower(properties.driverVersion), ", vendor 0x",
                         hex_lower(properties.vendorID), ", device 0x", hex_lower(properties.deviceID),
                         "; vertex buffer ", (kVertexBufferBytes >> 20), " MiB in memory type ",
                         vertex_buffer.memory_type, " (",
                         ((vertex_flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0 ? "device local, " : ""),
                         ((vertex_flags & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) != 0 ? "cached" : "uncached"),
                         "); depth format ", depth_format, ", stencil buffer ", (depth_has_stencil ? "on" : "off"),
                         ", dual-source blending ", (dual_source ? "on" : "off"));
    prewarm_pipelines();
    platform::print_line(std::cout, "Renderer: Vulkan on ", device_name, ", target ", target_extent.width, "x",
                         target_extent.height);
    // Set last, so it is true only once every required step has succeeded.
    available = true;
    return true;
}

}  // namespace kelvane::gpu
