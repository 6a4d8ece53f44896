// The renderer's private record: every Vulkan and SDL object of the window,
// the frame slots and the display settings. Only the renderer's sources and
// its tests include this.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gpu/interpolation/cut_thresholds.h"
#include "gpu/interpolation/draw_summary.h"
#include "gpu/interpolation/matcher.h"
#include "gpu/pacing/interpolation_stats.h"
#include "gpu/pacing/present_clock.h"
#include "gpu/pacing/rate_governor.h"
#include "gpu/texture_pack/dumper.h"
#include "gpu/vulkan/draw_traces.h"
#include "gpu/vulkan/draw_translation.h"
#include "gpu/vulkan/frame_rules.h"
#include "gpu/vulkan/frame_space.h"
#include "gpu/vulkan/gpu_decode_check.h"
#include "gpu/vulkan/pipeline_files.h"
#include "gpu/vulkan/renderer.h"
#include "gpu/vulkan/replacement_textures.h"
#include "gpu/vulkan/shader_inputs.h"
#include "gpu/vulkan/shader_interface.h"
#include "gpu/vulkan/texture_pool.h"
#include "gpu/vulkan/texture_rules.h"
#include "host/window_input.h"
#include "platform/process.h"

struct ImDrawData;

namespace kelvane::gpu {

struct DrawDerived;
struct DrawKey;

// The per-frame regions of the big vertex and index buffers: frame slots 0
// and 1, the in-between presents' own region and one spare, so that every
// region index the frame pacing hands out lies inside both buffers.
inline constexpr uint32_t kBufferRegions = 4;
inline constexpr VkDeviceSize kVertexRegionBytes = 32ull << 20;
inline constexpr VkDeviceSize kIndexRegionBytes = 4ull << 20;
inline constexpr VkDeviceSize kVertexBufferBytes = kVertexRegionBytes * kBufferRegions;
inline constexpr VkDeviceSize kIndexBufferBytes = kIndexRegionBytes * kBufferRegions;
inline constexpr uint32_t kTimestampsPerSlot = 32;
inline constexpr uint32_t kNoRegion = 0xFFFFFFFFu;
// The window's colour where no game picture is shown.
inline constexpr std::array<float, 4> kBackgroundColour{0.075f, 0.055f, 0.045f, 1.0f};

struct VulkanRenderer::Impl final : host::WindowRequests {
    struct FrameSlot {
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        VkCommandBuffer upload_cmd = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        uint32_t timestamp_count = 0;
        uint32_t buffer_region = kNoRegion;
    };

    struct MappedBuffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        void* mapping = nullptr;
        uint32_t memory_type = 0;
    };

    struct Breadcrumbs {
        bool enabled = false;
        MappedBuffer marker;
        uint32_t* words = nullptr;  // reached, finished
        PFN_vkCmdWriteBufferMarkerAMD write_marker = nullptr;
        BreadcrumbLog log;
    };

    // A picture on the GPU for one guest frame-buffer address.
    struct Target {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkExtent2D extent{0, 0};
        bool layouts_ready = false;
        // ---- what drawing into the target needs (render_targets.cpp)
        VkImage depth_image = VK_NULL_HANDLE;
        VkDeviceMemory depth_memory = VK_NULL_HANDLE;
        VkImageView depth_view = VK_NULL_HANDLE;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        VkDescriptorSet input_set = VK_NULL_HANDLE;
        uint32_t buffer_width = 512;
        uint32_t format = 3;
        uint64_t drawn_frame = 0;
        uint64_t draw_stamp = 0;
        // One more than the frame number of the last pass into it, 0 when
        // none was; only targets without a pass this frame may be evicted.
        uint64_t pass_frame = 0;
        // The same for the last copy out of its image (a draw sampling it, a
        // depth write-back) that the frame's recording holds.
        uint64_t sampled_frame = 0;
        std::vector<uint32_t> guest_words;
        // The alpha every pixel of the image holds, while one is known
        // (0 to 255, -1 when not): a new image is cleared to 0, a clear of
        // all four channels stores its own, and anything else that writes
        // alpha (a draw, the stencil copy, an upload) makes it unknown. A
        // clear of colour alone then stores the same alpha again.
        int known_alpha = -1;
        // One more than the frame number of the last draw that sampled it
        // as a texture, 0 when none did: its pass copies it as it ends.
        uint64_t texture_frame = 0;
    };

    Impl();
    Impl(Impl&&) = default;
    Impl& operator=(Impl&&) = default;

    // group 1 and the window's input state
    host::WindowInput input;
    // group 2
    RendererConfig config;
    SDL_Window* window = nullptr;
    bool sdl_video_started = false;
    bool sdl_gamepad_started = false;
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    VkQueue queue = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory_properties{};
    // group 3
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkFormat swapchain_format = VK_FORMAT_B8G8R8A8_UNORM;
    VkExtent2D swapchain_extent{0, 0};
    VkFormat depth_format = VK_FORMAT_D32_SFLOAT;
    bool depth_has_stencil = false;
    // group 5
    bool dual_source = false;
    bool depth_clamp = false;
    // group 6
    Rect view_rect;
    std::vector<VkImage> swapchain_images;
    // group 7, 8
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer current_cmd = VK_NULL_HANDLE;
    VkFence current_fence = VK_NULL_HANDLE;
    VkCommandBuffer upload_cmd = VK_NULL_HANDLE;
    // group 9, 10
    VkQueryPool timestamp_pool = VK_NULL_HANDLE;
    double timestamp_period = 0;
    uint64_t timestamp_mask = 0;
    uint32_t timestamp_next = 0;
    bool closing_timestamp_due = false;
    // GPU time measured so far, for the performance report.
    double gpu_time_ms = 0;
    uint64_t gpu_time_samples = 0;
    // group 11, 12
    std::array<VkSemaphore, 4> acquire_semaphores{};
    std::vector<VkSemaphore> present_semaphores;
    Breadcrumbs breadcrumbs;
    // group 13
    VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
    VkSurfaceFormatKHR surface_format{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    VkImageUsageFlags swapchain_usage = 0;
    std::vector<VkPresentModeKHR> present_modes;
    std::vector<VkImageView> swapchain_views;
    uint32_t min_image_count = 2;
    bool swapchain_dirty = false;
    bool swapchain_suboptimal = false;
    bool preacquired = false;
    uint32_t preacquired_index = 0;
    float refresh_hz = 0;
    // group 14 to 17
    settings::PresentMode present_setting = settings::PresentMode::vsync;
    settings::Aspect aspect = settings::Aspect::original;
    uint32_t internal_scale = 2;
    ResizeDebounce debounce;
    uint32_t displayed_address = 0;
    bool sharp_screen = false;
    bool sharp_textures = false;
    bool texture_detail = false;
    bool anisotropy = false;
    std::string device_name;
    // group 20
    std::string capture_path;
    MappedBuffer capture_buffer;
    VkExtent2D capture_extent{0, 0};
    // group 22
    std::map<uint32_t, Target> targets;
    // group 24 to 28
    uint64_t frames_begun = 0;
    std::array<FrameSlot, 2> frame_slots{};
    uint32_t frames_in_flight = 2;
    uint32_t slot = 0;
    // One per in-between present being made; two, so that one is recorded
    // while the other may still run.
    struct PresentSlot {
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        bool timing_pending = false;
        uint32_t region_mask = 0;  // the frame data regions its last replay read
        Target blend_target;
    };
    std::array<PresentSlot, 2> slots{};
    uint32_t latest_address = 0;
    Target held_target;
    bool frame_held = false;
    // group 32
    VkExtent2D target_extent{0, 0};
    // group 35 to 37
    MappedBuffer check_buffer;
    bool check_gpu_decode_on = false;
    bool storage_covers_vertex_buffer = false;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout texture_set_layout = VK_NULL_HANDLE;
    VkDescriptorPool texture_descriptor_pool = VK_NULL_HANDLE;
    VkDescriptorSetLayout draw_set_layout = VK_NULL_HANDLE;
    VkDescriptorSet draw_set = VK_NULL_HANDLE;
    VkDescriptorSetLayout input_set_layout = VK_NULL_HANDLE;
    VkDescriptorPool input_descriptor_pool = VK_NULL_HANDLE;
    VkDeviceSize uniform_alignment = 256;
    std::array<VkSampler, 7> samplers{};
    // Two timestamps per present slot, around its replay.
    VkQueryPool pacing_timestamp_pool = VK_NULL_HANDLE;
    // group 40, 42
    MappedBuffer vertex_buffer;
    VkDeviceSize vertex_cursor = 0;
    VkDeviceSize vertex_limit = 0x1FFFF00;
    VkDeviceSize vertex_region_start = 0;
    MappedBuffer index_buffer;
    VkDeviceSize index_cursor = 0;
    VkDeviceSize index_limit = 0x400000;
    VkDeviceSize index_region_start = 0;
    // group 49
    bool frame_open = false;
    bool available = false;
    uint64_t frame_number = 0;
    uint64_t draw_number = 0;

    // ---- Shaders, pipelines, render passes and draw binding (pipelines.cpp,
    // render_passes.cpp); one block so that merges with the device work stay
    // apart from it.
    struct DrawState {
        VkPipeline pipeline = VK_NULL_HANDLE;
        VkDescriptorSet texture_set = VK_NULL_HANDLE;
        std::array<uint32_t, 3> uniform_offsets{};
        VkViewport viewport{};
        VkRect2D scissor{};
        std::array<float, 4> blend_constants{};
        Push push;
    };
    // Pipelines built in the background, handed over on their first lookup.
    struct Prewarm {
        std::mutex mutex;
        std::map<PipelineKey, VkPipeline> pipelines;
        bool started = false;
        std::thread thread;
        std::atomic<bool> stop{false};
        // The bounds of pipeline_files.h and the meter of what the builds
        // add, set before the thread starts.
        uint32_t max_keys = kPrewarmKeysMax;
        uint64_t memory_budget = kPrewarmMemoryBudget;
        std::optional<uint64_t> (*resident_bytes)() = platform::resident_memory_bytes;
    };
    struct PipelineStats {
        uint32_t made_since_report = 0;
        double made_milliseconds = 0;
        uint32_t made_total = 0;
        uint32_t from_prewarm = 0;
        bool keys_changed = false;
        bool cache_changed = false;
        uint64_t last_made_ns = 0;
    };
    VkShaderModule vertex_module = VK_NULL_HANDLE;
    VkShaderModule decode_vertex_module = VK_NULL_HANDLE;
    VkShaderModule fragment_module = VK_NULL_HANDLE;
    VkShaderModule dual_source_module = VK_NULL_HANDLE;
    VkRenderPass render_pass = VK_NULL_HANDLE;
    std::array<VkRenderPass, 4> clear_render_passes{};
    // Passes that clear the attachments of these bits as they begin and
    // load the others (render_passes.cpp).
    static constexpr uint32_t kClearColour = 1;
    static constexpr uint32_t kClearDepth = 2;
    static constexpr uint32_t kClearStencil = 4;
    std::array<VkRenderPass, 8> clearing_passes{};
    VkPipelineCache pipeline_cache = VK_NULL_HANDLE;
    std::map<PipelineKey, VkPipeline> pipelines;
    bool has_last_lookup = false;
    PipelineKey last_key;
    VkPipeline last_pipeline = VK_NULL_HANDLE;
    std::unique_ptr<Prewarm> prewarm = std::make_unique<Prewarm>();
    PipelineStats pipeline_stats;
    DrawState recorded_state;
    bool recorded_state_valid = false;
    VkPipeline bound_pipeline = VK_NULL_HANDLE;
    std::array<uint32_t, 3> bound_offsets{};
    bool bound_offsets_valid = false;

    bool create_pipeline_objects(std::string& error);
    void destroy_pipeline_objects();
    bool create_render_passes(std::string& error);
    VkPipeline build_pipeline(const PipelineKey& key) const;
    VkPipeline find_pipeline(const PipelineKey& key);
    void record_state(VkCommandBuffer cmd, const DrawState& state);
    void invalidate_binding_state();
    static bool same_state(const DrawState& a, const DrawState& b);

    // Pipeline caches and prewarm (pipeline_cache.cpp); the cache object,
    // the statistics and the prewarm record are above.
    std::filesystem::path pipeline_cache_path;
    std::filesystem::path pipeline_keys_path;
    void load_pipeline_cache();
    void prewarm_pipelines();
    // Builds `keys`, the first of the `file_keys` keys the file held, within
    // the prewarm's memory budget, and says what it made and what it left.
    void prewarm_main(std::vector<PipelineKey> keys, size_t file_keys);
    void stop_prewarm();
    void report_pipelines(bool final);
    void save_pipeline_cache();
    void save_pipeline_keys();

    // Render targets and passes (render_targets.cpp).
    bool pass_open = false;
    uint32_t current_target_address = 0;
    bool stencil_alpha_pending = false;
    // The last draw of the open pass read its target (shader blending).
    bool target_read_in_pass = false;
    MergeGroup group;
    // The white texture's set, which the stencil copy binds (the texture
    // cache owns the texture).
    VkDescriptorSet white_texture_set = VK_NULL_HANDLE;
    Target* target_for(uint32_t address, std::string& error, uint32_t buffer_width);
    bool create_target(Target& target, std::string& error);
    void initialize_layouts(VkCommandBuffer cmd, Target& target);
    void destroy_pass_objects(Target& target);
    bool evict_idle_target();
    // `clear`, when given, is stored by the pass's own attachment clears
    // (and `clear_mode` is not looked at).
    void begin_pass(uint32_t address, uint32_t buffer_width, uint32_t clear_mode,
                    const AttachmentClear* clear = nullptr);
    void end_pass();
    void flush_group();
    void resolve_stencil_alpha(const char* reason);
    FrameRegion frame_region();
    // ---- end of the pipelines block

    // Device and window (device.cpp).
    bool initialize(const RendererConfig& config, std::string& error);
    // The SDL window, the instance and the surface.
    bool open_window(std::string& error);
    bool create_instance(std::string& error);
    bool create_device(std::string& error);
    bool create_fixed_objects(std::string& error);
    bool create_mapped_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags flags,
                              MappedBuffer& buffer, std::string& error);
    void destroy_mapped_buffer(MappedBuffer& buffer);
    std::optional<uint32_t> memory_type(uint32_t type_bits, VkMemoryPropertyFlags wanted) const;
    void release();

    // Swap chain and frames (swap_chain.cpp).
    bool create_swapchain(std::string& error);
    void recreate_swapchain();
    void destroy_swapchain_views();
    VkPresentModeKHR wanted_present_mode() const;
    void update_display_info();
    void choose_depth_format();
    bool create_image(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage, VkImage& image,
                      VkDeviceMemory& memory, VkImageView& view, VkImageAspectFlags aspect_mask,
                      std::string& error, uint32_t mip_levels);
    void destroy_target(Target& target);
    void begin_frame();
    void collect_gpu_time(uint32_t slot_index);
    void submit_and_present(VkCommandBuffer cmd, VkFence fence, VkImage game_image, VkExtent2D game_extent,
                            bool game_frame, bool own_frame);
    void record_game_blit(VkCommandBuffer cmd, VkImage game_image, VkExtent2D game_extent, VkImage window_image);
    uint32_t frame_batch(VkCommandBuffer cmd, std::array<VkCommandBuffer, 2>& batch);
    // The frame's closing timestamp, when its timing is armed.
    void close_frame_timing();
    // Ends the frame's recording and submits it with its uploads and fence.
    void submit_recording(const char* where);
    void breadcrumb(VkCommandBuffer cmd, const std::string& label);
    [[noreturn]] void device_lost(const char* where);
    // A submit the queue refused: the commands it held never run, and the
    // state kept of images and fences assumes they did, so like a lost
    // device it ends the process rather than wait on a fence forever.
    [[noreturn]] void submit_failed(const char* where, VkResult result);
    // The breadcrumb report, then the end of the process with code 3.
    [[noreturn]] void stop_after_report();
    void wait_fence(VkFence fence, const char* where);
    bool run_commands(const std::function<void(VkCommandBuffer)>& record);
    void hold_frame(bool hold);
    VkExtent2D wanted_target_extent() const;
    void follow_window();
    void resize_targets(VkExtent2D extent);
    void write_capture(VkFence fence);

    // ---- Frames the processor drew (frame_upload.cpp) ----
    // The image a processor-drawn frame is copied into before it is scaled
    // into its render target, at the frame's size.
    struct UploadImage {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkExtent2D extent{0, 0};
    };
    UploadImage upload_image;
    // The frame (`frames_begun`) whose commands last used `upload_image`.
    uint64_t upload_image_frame = 0;
    // Upload images the open frame still uses, by frame slot; destroyed when
    // the slot is next begun.
    std::array<std::vector<UploadImage>, 2> retired_uploads{};
    void upload_frame(uint32_t address, const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride);
    bool create_upload(uint32_t width, uint32_t height, std::string& error);
    void destroy_upload();
    void release_retired_uploads(uint32_t slot_index);
    // At shutdown: the upload image and every retired one.
    void release_uploads();
    // After the internal resolution changed: every target made again at the
    // new size, its picture scaled over (target_resize.cpp).
    void carry_targets_over();
    // ---- end of frames the processor drew ----


    // ---- Texture cache and decode pool (textures.cpp) ----
    // One cached texture image; moved, never copied, and released only by
    // destroy_texture.
    struct Texture {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkDescriptorSet descriptor = VK_NULL_HANDLE;  // null: no image
        uint64_t stamp = 0;
        uint16_t used_height = 0;
        uint32_t levels = 1;
        VkDescriptorSet detail = VK_NULL_HANDLE;
        // The open pack's replacement for it, or empty.
        std::shared_ptr<Replacement> replacement;

        Texture() = default;
        Texture(Texture&&) = default;
        Texture& operator=(Texture&&) = default;
        Texture(const Texture&) = delete;
        Texture& operator=(const Texture&) = delete;
    };
    struct ListTexture {
        uint64_t key = 0;
        Texture* texture = nullptr;
        uint64_t generation = 0;
    };
    struct PendingTexture {
        std::shared_ptr<DecodeJob> job;
        VkImage image = VK_NULL_HANDLE;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t level = 0;
    };
    // What a frame slot holds for texture uploads, by slot index.
    struct TextureSlot {
        MappedBuffer staging_buffer;
        VkDeviceSize staging_capacity = 0;
        std::vector<MappedBuffer> one_off_buffers;  // mapped until the slot is reused
        std::vector<Texture> retired_textures;
    };
    std::map<uint64_t, Texture> texture_cache;
    std::map<TextureKeyInput, ListTexture> list_textures;
    TextureKeyInput last_key_input;
    ListTexture* last_list_texture = nullptr;
    uint64_t texture_stamp = 0;
    uint64_t cache_generation = 0;
    uint64_t evicted_stamp = 0;
    Texture white_texture;
    std::unique_ptr<TextureDecodePool> decode_pool;
    std::vector<PendingTexture> pending_textures;
    std::vector<uint32_t> decode_pixels;
    MappedBuffer sync_staging_buffer;
    VkDeviceSize sync_staging_capacity = 0;
    VkCommandBuffer sync_command_buffer = VK_NULL_HANDLE;
    bool upload_batch_open = false;
    uint32_t upload_batch_count = 0;
    VkDeviceSize staging_used = 0;
    std::set<uint32_t> mip_warnings;
    std::set<uint64_t> white_traced;
    std::set<uint32_t> skipped_textures;
    std::array<TextureSlot, 2> texture_slots{};
    // The render targets as the texture cache sees them, in a list reused
    // from call to call (textured draws ask for it twice each).
    const std::vector<FramebufferCandidate>& texture_targets();
    std::vector<FramebufferCandidate> texture_target_list;
    // A combined image sampler set from the texture pool; null on failure.
    VkDescriptorSet texture_set(VkSampler sampler, VkImageView view);
    bool create_white_texture(std::string& error);
    Texture create_texture(uint32_t width, uint32_t height, const uint32_t* texels, uint32_t levels);
    Texture create_texture_image(uint32_t width, uint32_t height, uint32_t levels);
    void upload_texture(VkImage image, uint32_t width, uint32_t height, const uint32_t* texels, uint32_t level);
    bool stage_upload(const void* data, VkDeviceSize bytes, VkBuffer& buffer, VkDeviceSize& offset);
    // Space of its own for `bytes` in the current slot's staging memory,
    // which the caller fills at the pointer given; null when none is left.
    void* stage_space(VkDeviceSize bytes, VkBuffer& buffer, VkDeviceSize& offset);
    void record_texture_copy(VkCommandBuffer cmd, VkImage image, uint32_t width, uint32_t height, uint32_t level,
                             VkBuffer buffer, VkDeviceSize offset);
    void finish_pending_textures();
    void release_frame_uploads(uint32_t slot_index);
    void destroy_texture(Texture& texture);
    void release_textures();
    void evict_texture();
    Texture& texture_for(const ambrel::GuestMemory& memory, const DrawCall& draw, uint32_t levels);
    VkDescriptorSet texture_descriptor(const ambrel::GuestMemory& memory, const DrawCall& draw, uint32_t& levels,
                                       bool detail);
    VkDescriptorSet detail_descriptor(Texture& texture);
    uint32_t mip_levels(const ambrel::GuestMemory& memory, const TextureState& state);
    void begin_texture_list();
    // A render target's picture copied for sampling, by target address.
    struct FramebufferCopy {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkImageView opaque_view = VK_NULL_HANDLE;
        VkExtent2D extent{0, 0};
        std::array<VkDescriptorSet, 2> descriptors{};  // normal, alpha read as one
        uint64_t stamp = 0;
        bool valid = false;
        bool laid_out = false;
    };
    struct FramebufferTexture {
        Target* target = nullptr;
        uint32_t address = 0;
        uint32_t x = 0;
        uint32_t y = 0;
    };
    std::map<uint32_t, FramebufferCopy> framebuffer_copies;
    FramebufferTexture find_framebuffer_texture(const ambrel::GuestMemory& memory, const TextureState& state);
    // Records a fresh copy of the target into the open frame unless the copy
    // already shows `draw_stamp`, ending the open pass to do so.
    VkDescriptorSet framebuffer_descriptor(uint32_t address, const Target& target, uint64_t draw_stamp,
                                           bool opaque);
    void destroy_framebuffer_copy(FramebufferCopy& copy);
    FramebufferTraceLog framebuffer_trace;
    void trace_framebuffer_texture(const DrawCall& draw);
    // ---- end of the texture cache's members ----

    // ---- The interface pass and the frame captures (ui_pass.cpp) ----
    VkRenderPass ui_pass = VK_NULL_HANDLE;
    std::vector<VkFramebuffer> ui_framebuffers;
    // The pool the interface backend takes its font texture's set from.
    VkDescriptorPool ui_descriptor_pool = VK_NULL_HANDLE;
    bool ui_ready = false;
    // The SDL side of the interface was started by `start_ui`.
    bool ui_platform = false;
    // The font texture on the device was made from the atlas now baked.
    bool ui_fonts_uploaded = false;
    ImDrawData* ui_draw_data = nullptr;
    bool initialize_ui(std::string& error);
    bool start_ui_backend(std::string& error);
    bool create_ui_framebuffers(std::string& error);
    void destroy_ui_framebuffers();
    void upload_ui_fonts();
    void record_ui(VkCommandBuffer cmd, uint32_t image_index);
    void shutdown_ui();
    void destroy_ui_objects();
    void ui_swapchain_rebuilt();
    bool capture_frame(const std::string& path);
    // ---- The interface's own textures (ui_textures.cpp) ----
    // This Dear ImGui release's backend draws every command with its font
    // texture; a command whose texture id names one of these sets is drawn
    // by a callback of ours with a pipeline that samples that set.
    struct UiTexture {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkDescriptorSet set = VK_NULL_HANDLE;
        MappedBuffer staging;
        uint32_t width = 0;
        uint32_t height = 0;
    };
    struct UiTextureDraw {
        Impl* renderer = nullptr;
        VkDescriptorSet set = VK_NULL_HANDLE;
        std::array<float, 4> clip{};
        uint32_t elements = 0;
        uint32_t first_index = 0;
        int32_t vertex_offset = 0;
    };
    std::vector<UiTexture> ui_textures;
    std::vector<UiTextureDraw> ui_texture_draws;
    VkDescriptorSetLayout ui_texture_set_layout = VK_NULL_HANDLE;
    VkPipelineLayout ui_texture_layout = VK_NULL_HANDLE;
    VkPipeline ui_texture_pipeline = VK_NULL_HANDLE;
    VkDescriptorPool ui_texture_pool = VK_NULL_HANDLE;
    VkSampler ui_texture_sampler = VK_NULL_HANDLE;
    VkCommandBuffer ui_texture_cmd = VK_NULL_HANDLE;
    std::array<float, 2> ui_display_pos{};
    std::array<float, 2> ui_display_size{};
    uint64_t ui_texture_uploads = 0;
    bool create_ui_texture_objects(std::string& error);
    void destroy_ui_textures();
    void* create_ui_texture(uint32_t width, uint32_t height, const uint8_t* pixels);
    // Without `pixels` the staging buffer's texels as they are: the upload
    // that gives a new image its first contents.
    bool update_ui_texture(void* id, const uint8_t* pixels, bool first = false);
    // Rewrites the frame's commands that use our textures into callbacks.
    void route_ui_textures(ImDrawData* draw_data, VkCommandBuffer cmd);
    // ---- Pipeline state and shader inputs of a draw (draw_inputs.cpp) ----
    // What the frame's Environment and Object blocks last held.
    UniformCache uniforms;
    // "[render] texture detail: on" is printed once per renderer.
    bool texture_detail_reported = false;
    // Orders a sixteen-bit draw after the previous draw's colour writes,
    // which its shader reads back as an input attachment.
    void sixteen_barrier();
    // Draw translation (draw_submit.cpp).
    std::vector<DrawVertex> expanded_vertices;
    // The indexed path's triangle list and the vertices it uses when the
    // draw's vertex array is compacted.
    std::vector<uint16_t> triangle_list;
    std::vector<uint16_t> vertex_remap;
    std::vector<Vertex> compacted_vertices;
    uint64_t target_draw_stamps = 0;
    void submit_draw(const DrawCall& call, const ambrel::GuestMemory& memory);
    VkExtent2D drawn_extent(uint32_t address, uint32_t width) const;
    // ---- end of the pipeline state and shader inputs ----

    // ---- replacement textures and the texture-pack switches (texture_pack_switches.cpp) ----
    bool pack_enabled = false;
    bool pack_applied = false;
    bool pack_held = false;
    bool pack_reload = false;
    std::filesystem::path pack_folder;
    TexturePackSource pack_source = TexturePackSource::installed;
    std::string pack_status;
    std::unique_ptr<TexturePack> texture_pack;
    ReplacementTextures replacement_textures;
    uint64_t replaced_draws = 0;
    bool replacements_ready = false;
    // VESK_TEXTURE_DUMP's writer; textures it sees are decoded at once so
    // that their pixels can be handed over.
    std::unique_ptr<TextureDumper> texture_dumper;
    void dump_texture(const ambrel::GuestMemory& memory, const TextureState& state, uint16_t max_v,
                      const std::vector<uint32_t>& pixels);
    void start_replacements();
    void apply_texture_pack();
    void replacement_frame();
    void stop_replacements();
    void change_sharp_textures(bool sharp);
    // ---- end of replacement textures ----

    // ---- The GPU-decode path and its check (draw_raw.cpp) ----
    // Per frame slot, what its raw draws should have decoded to under
    // VESK_CHECK_GPU_DECODE; compared when the slot is reused.
    std::array<DecodeCheckSlot, 2> decode_check_slots{};
    DecodeCheckCounters gpu_decode_check_counters;
    // What gpu_decode() answers for a renderer that exists.
    bool gpu_decode_wanted() const;
    // The raw path's vertices: the checks of the guest's bytes and the
    // triangle list; false when the draw is dropped.
    bool build_raw_vertices(const DrawCall& call, const ambrel::GuestMemory& memory, const DrawDerived& derived);
    // The Raw block and, under the decode check, where the draw's decoded
    // vertices go; false when the block did not fit.
    struct RawCheck {
        bool checked = false;
        uint32_t offset = 0;
    };
    bool write_raw_inputs(const DrawCall& call, std::optional<uint32_t> colour, RawCheck& check);
    void compare_gpu_decode(uint32_t slot_index);
    // ---- end of the GPU-decode path ----
    // ---- Frame write-back and read-back (write_back.cpp) ----
    // Where a copied picture goes in guest memory: address, row stride in
    // pixels and GE pixel format.
    struct WritebackFrame {
        uint32_t address = 0;
        uint32_t buffer_width = 0;
        uint32_t format = 3;
    };
    // What a depth copy was taken for, kept until it is stored.
    struct DepthRecorded {
        uint32_t target_address = 0;
        uint32_t depth_address = 0;
        uint32_t stride = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t depth_format = 0;
        uint32_t texel_bytes = 0;
    };
    // What a frame slot holds for write-backs, by slot index: the rows of
    // the presented picture and a depth copy, each in a mapped buffer that
    // the slot's fence guards.
    struct WritebackSlot {
        MappedBuffer writeback;
        VkDeviceSize writeback_size = 0;
        uint32_t writeback_width = 0;
        bool writeback_pending = false;
        WritebackFrame writeback_frame;
        MappedBuffer depth_staging;
        VkDeviceSize depth_size = 0;
        bool depth_pending = false;
        uint64_t depth_serial = 0;
        DepthRecorded depth_recorded;
    };
    // The write-back's switches, read when a started renderer first asks.
    struct WritebackSwitches {
        bool no_fb_textures = false;
        bool no_cached_readback = false;
        bool no_fast_store = false;
        bool no_buffer_reuse = false;  // a fresh picture vector for every read-back
        bool sync_readback = false;
        bool trace_depth = false;
        bool trace_fb_textures = false;
    };
    std::optional<WritebackSwitches> writeback_switches_read;
    const WritebackSwitches& writeback_switches();
    std::array<WritebackSlot, 2> writeback_slots{};
    WritebackFrame collected_frame;
    std::vector<uint32_t> collected_pixels;
    bool collected_waiting = false;
    bool writeback_cached = false;
    bool writeback_coherent = true;
    MappedBuffer depth_sync_staging;
    VkDeviceSize depth_sync_size = 0;
    bool depth_coherent = true;
    std::vector<uint32_t> readback_picture;
    // The present's copy of the shown target, unless frame-buffer
    // read-back is switched off.
    void record_presented_frame(uint32_t address);
    void record_writeback(uint32_t address);
    void collect_writeback(uint32_t slot_index, bool wait);
    void take_writeback(uint32_t slot_index, std::vector<uint32_t>& out);
    void store_frame(ambrel::GuestMemory& memory, const WritebackFrame& frame, const uint32_t* pixels);
    // Submits the frame so far, waits for it and reopens its recording;
    // returns the nanoseconds waited.
    uint64_t drain_recording(const char* reason, const char* label, bool collect);
    bool create_writeback(uint32_t slot_index, VkDeviceSize size, std::string& error);
    void destroy_writeback(uint32_t slot_index);
    void destroy_writeback();
    bool create_depth_readback(MappedBuffer& staging, VkDeviceSize& out_size, VkDeviceSize size,
                               std::string& error);
    void destroy_depth_readback(MappedBuffer& staging, VkDeviceSize& size);
    void destroy_depth_readback();
    void record_depth_copy(const Target& target, VkBuffer buffer);
    void store_depth(ambrel::GuestMemory& memory, const uint8_t* texels, const DepthRecorded& rec,
                     uint16_t& minimum, uint16_t& maximum);
    void invalidate_writeback(const MappedBuffer& buffer, bool coherent);
    bool write_back_depth(uint32_t target_address, uint32_t depth_address, uint32_t stride,
                          ambrel::GuestMemory& memory, const char* reason);
    // ---- end of frame write-back ----
    // ---- Draw translation's records: the guest words of drawn targets, the
    // replay records of interpolated frames, the traces' figures and the
    // draw counters (draw_submit.cpp, draw_replay.cpp, guest_words.cpp) ----
    // The draws of a recorded guest frame as issued to the GPU
    // (frame_records.cpp); the in-between presents replay the older of the
    // two newest with matrices moved towards the newer.
    static constexpr uint32_t kNoIndex = 0xFFFFFFFFu;
    struct ReplayDraw {
        DrawState state;
        uint32_t target = 0;
        uint64_t vertex_offset = 0;
        VkBuffer index_buffer = VK_NULL_HANDLE;  // none: the vertices are drawn in order
        uint64_t index_offset = 0;
        uint32_t element_count = 0;
        uint32_t cpu_vertex_count = 0;
        uint32_t first_summary = 0;
        uint32_t summary_count = 0;
        uint32_t uniform_block = kNoIndex;
        uint32_t first_cpu_vertex = kNoIndex;
        bool direct = false;  // the vertex offset travels as the first instance
        uint32_t bone_block = kNoIndex;
    };
    struct FrameRecord {
        std::vector<interpolation::DrawSummary> summaries;
        std::vector<uint32_t> summary_draws;
        std::vector<ReplayDraw> draws;
        std::vector<DrawVertex> cpu_vertices;
        std::vector<Object> uniform_blocks;
        int32_t uniform_generation = -1;
        std::vector<Raw> bone_blocks;
        int32_t bone_generation = -1;
        uint32_t address = 0;
        int64_t moment_us = 0;
        uint64_t texture_stamp = 0;
        bool recorded = false;
        bool valid = false;
        // Empties the vectors, keeping their storage.
        void clear();
    };
    // Draws while in-between presents are made; every 16th polls for a due
    // in-between picture.
    uint32_t present_poll_count = 0;
    // The display address shown before `displayed_address`.
    uint32_t previous_displayed_address = 0;
    FrameRecord current;
    FrameRecord newest;
    FrameRecord older;
    interpolation::Matcher matcher;
    interpolation::CutThresholds thresholds;
    interpolation::Matching matching;
    interpolation::RigidMotion camera_motion;
    std::array<Target, 2> copies{};
    uint32_t newest_copy = 0;
    bool newest_copied = false;
    bool older_copied = false;
    uint32_t replay_mask = 0;
    // The frame data region of the frame being recorded, and the one the
    // next recorded frame takes.
    uint32_t record_region = 0;
    uint32_t next_record_region = 0;
    // The switches of the records, read once by `initialize`.
    bool no_motion_guard = false;
    float flipbook_limit = 0.1f;
    void finish_interpolated_frame(VkImage image, VkExtent2D extent, uint32_t address, int64_t moment_us);
    void replay(VkCommandBuffer cmd, uint32_t slot_index, float t);
    void reset_interpolation();
    void check_replay();
    std::vector<uint32_t> read_image(VkImage image);
    void destroy_interpolation_targets();
    // Whether the two newest frames may be blended (textures aside).
    bool frames_blendable() const;
    // The per-frame 3D report's figures and the camera list; the presenting
    // side reads and empties them.
    Frame3dStats frame_3d;
    std::vector<CameraEntry> camera_list;
    // How many clear-mode and transformed draws VESK_TRACE_3D has shown.
    uint32_t traced_clears = 0;
    uint32_t traced_transformed = 0;
    // Draws whose indexed and expanded vertices differed
    // (VESK_CHECK_DIRECT_VERTICES), and drops VESK_TRACE_VERTEX_SPACE told of.
    uint64_t direct_mismatch_count = 0;
    uint32_t vertex_space_traced = 0;
    // A draw's orthographic fit: the scale its transform takes (1, 1 when
    // only its vertices moved or nothing was fitted) and the one its scissor
    // follows.
    struct DrawFit {
        std::array<float, 2> transform{1.0f, 1.0f};
        std::optional<std::array<float, 2>> scissor;
    };
    static constexpr uint32_t kNoReplayVertex = 0xFFFFFFFFu;
    DrawFit fit_draw(const DrawCall& call, bool framebuffer_textured, const std::vector<Vertex>* source);
    // Runs the indexed path's check against expansion; false when the draw
    // cannot be expanded (it is dropped).
    bool check_direct_vertices(const DrawCall& call, uint32_t index_count, std::optional<uint32_t> colour);
    void trace_draw(const DrawCall& call, uint32_t index_count, bool sprite_frame, size_t list_entries);
    void trace_vertex_space(const DrawCall& call, uint64_t bytes, uint32_t vertices, size_t list_entries);
    // The steps of submit, each written once for the raw, indexed and
    // expanded paths. The processor's vertices (indexed, `source` set, or
    // expanded); false when the draw is dropped.
    bool build_cpu_vertices(const DrawCall& call, const DrawDerived& derived, std::optional<uint32_t> colour,
                            bool sprite_frame, const std::vector<Vertex>*& source);
    // The draw's texture set (a render target's copy, the guest texture, or
    // white when untextured); null when the draw is dropped.
    VkDescriptorSet draw_texture(const DrawCall& call, const ambrel::GuestMemory& memory,
                                 const FramebufferTexture& framebuffer_texture, TextureFlagInputs& flag_inputs);
    // A pass into the draw's target, the stencil-alpha step and the target's
    // bookkeeping; false when no pass could be begun.
    bool open_draw_pass(const DrawCall& call, const ambrel::GuestMemory& memory, const DrawKey& key);
    KeyInputs key_inputs_for(const DrawCall& call, const DrawDerived& derived, bool clamp) const;
    // The clear draw `call` stored by attachment clears: those of a new pass
    // into its target, or vkCmdClearAttachments in the open one. False when
    // no pass could be begun.
    bool clear_attachments_for(const DrawCall& call, const ambrel::GuestMemory& memory, const AttachmentClear& clear);
    // Viewport, depth range, scissor, blend constants and uniform offsets.
    void set_fixed_state(const DrawCall& call, bool clamp, const DrawFit& fit, const DrawKey& key, bool raw,
                         DrawState& state) const;
    // What a draw's replay record needs besides its commands.
    struct ReplayNote {
        bool object_used = false;
        uint32_t first_replay_vertex = kNoReplayVertex;
        std::array<float, 2> fit{1.0f, 1.0f};
    };
    void record_expanded(const DrawCall& call, const DrawState& state, uint64_t offset, const ReplayNote& note);
    void record_direct(const DrawCall& call, const DrawState& state, const IndexedDraw& draw,
                       const Placement& placement, const ReplayNote& note);
    // Joins the pending group or issues it and opens one with `state`; true
    // when the draw joined (render_targets.cpp, next to flush_group).
    bool merge_into_group(FrameRegion& region, const IndexedDraw& draw, uint64_t offset, bool same_state,
                          bool check_gpu_decode, const DrawState& state);
    // The target's format, width, guest words and stamps after a draw into it.
    void note_target_drawn(const ambrel::GuestMemory& memory, const DrawCall& call, Target& target);
    // While `recording`: the draw's summary, and a new replay draw or the
    // draw merged into the last one (frame_records.cpp).
    void record_draw_for_replay(const DrawCall& call, bool has_uniform_block, uint32_t first_cpu_vertex,
                                const DrawState& state, uint64_t vertex_offset, VkBuffer index_buffer,
                                uint64_t index_offset, uint32_t element_count, uint32_t vertex_count, bool merged,
                                bool direct, std::array<float, 2> fit);
    // Samples one guest word per 256 bytes of the target's guest buffer.
    void snapshot_guest_words(const ambrel::GuestMemory& memory, uint32_t address, Target& target);
    // ---- end of draw translation's records ----
    // ---- The performance overlay (perf_overlay.cpp); whether it is
    // available and shown is the window input's, whose F3 toggles it.
    VkImage overlay_image = VK_NULL_HANDLE;
    VkDeviceMemory overlay_memory = VK_NULL_HANDLE;
    std::vector<uint32_t> overlay_pixels;
    // One per presenting command buffer, indexed as its acquire semaphore.
    std::array<MappedBuffer, 4> overlay_staging{};
    bool create_overlay(std::string& error);
    void destroy_overlay();
    void record_overlay(VkCommandBuffer cmd, VkImage window_image);
    // Into a frame capture of RGBA8 pixels, when the overlay is shown.
    void paste_overlay(uint8_t* pixels, uint32_t width, uint32_t height) const;
    // The index of the acquire semaphore (and overlay staging) of `cmd`.
    size_t acquire_index(VkCommandBuffer cmd) const;
    // ---- end of the performance overlay

    // ---- The present path: direct and interpolated presents
    // (interpolated_present.cpp) ----
    using InterpolationStats = pacing::InterpolationStats;
    settings::FrameRate frame_rate = settings::FrameRate::fps30;
    bool trace_interpolation = false;
    bool recording = false;
    bool interpolating = false;
    pacing::PresentClock clock;
    pacing::RateGovernor governor;
    bool fast_forward = false;
    int64_t last_fast_present_ns = 0;
    ImDrawData* frame_ui = nullptr;
    int64_t presenting_ns = 0;
    uint32_t next_slot = 0;
    std::optional<uint32_t> acquired_image;
    uint64_t frames = 0;
    uint32_t shown_address = 0;
    uint32_t previous_shown_address = 0;
    uint32_t display_address = 0;
    InterpolationStats stats;
    VulkanRenderer::Camera camera_reading;
    float last_yaw = 0;
    // The frame-rate cycle of VESK_FRAME_RATE_CYCLE.
    size_t cycle_position = 0;
    std::optional<int64_t> cycle_next_ns;
    bool interpolation_wanted() const;
    double wanted_rate() const;
    bool poll_presents(std::chrono::steady_clock::time_point now, bool count_render, bool waited);
    bool present_between(const pacing::PresentClock::Present& p, bool count_render);
    // The steps of present_between: the lateness of the present, the slot's
    // last work and its GPU time, the image and command buffer, the choice
    // of the newer, the older or a blended picture, the submit, the trace
    // line and the counters.
    struct ShownPicture {
        const Target* target = nullptr;
        bool blended = false;
        const char* kind = "newer";
    };
    void note_lateness(const pacing::PresentClock::Present& p, std::chrono::steady_clock::time_point start);
    void finish_slot(PresentSlot& present_slot, uint32_t s);
    bool acquire_present_image(PresentSlot& present_slot, bool count_render,
                               std::chrono::steady_clock::time_point start);
    ShownPicture choose_picture(const pacing::PresentClock::Present& p, PresentSlot& present_slot, uint32_t s);
    // Draws the blend of the two copies at `t` into the slot's blend target;
    // false when the target cannot be made.
    bool blend_picture(PresentSlot& present_slot, uint32_t s, float t);
    void submit_picture(PresentSlot& present_slot, const ShownPicture& shown);
    void trace_present(const pacing::PresentClock::Present& p, const ShownPicture& shown, int64_t elapsed_ns);
    void count_shown_present(const ShownPicture& shown, int64_t elapsed_ns, bool count_render);
    void submit_frame();
    void report_interpolation();
    void set_frame_rate(settings::FrameRate value);
    // The 3D and camera traces of the frame showing `address`.
    void trace_frame(uint32_t address);
    void step_frame_rate_cycle(std::chrono::steady_clock::time_point now);
    // The shown picture of `present`: the target of the address, or of the
    // last pass, or VESK_SHOW_TARGET's; null when none.
    const Target* shown_target(uint32_t address);
    // ---- end of the present path

    // The pump's requests.
    void request_display_info() override { update_display_info(); }
    void request_suboptimal() override { swapchain_suboptimal = true; }
    void request_rebuild() override { swapchain_dirty = true; }
    void request_follow_window() override { debounce.resize_requested = true; }
};

// The present path's switches and the interpolation trace are read once;
// these read them again, for tests that set them after another test of the
// process read them.
void reread_present_switches_for_tests();
void reread_interpolation_trace_for_tests();

// The aspects of a depth image in the depth format chosen at start.
inline VkImageAspectFlags depth_aspect(bool has_stencil) {
    return VK_IMAGE_ASPECT_DEPTH_BIT | (has_stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
}
// A full barrier that only moves `image` from one layout to another.
void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                   VkImageAspectFlags aspect_mask = VK_IMAGE_ASPECT_COLOR_BIT);
// Copies the whole first level of one colour image into another of the
// same size; `from` is in TRANSFER_SRC and `to` in TRANSFER_DST layout.
void copy_colour_image(VkCommandBuffer cmd, VkImage from, VkImage to, VkExtent2D extent);
// The same over one mip level of a colour image.
void level_barrier(VkCommandBuffer cmd, VkImage image, uint32_t level, VkImageLayout from, VkImageLayout to);

}  // namespace kelvane::gpu
