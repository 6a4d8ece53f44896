// The pipeline work kept across runs: the driver's cache data handed back at
// start, the background thread that rebuilds the pipelines of earlier runs,
// and the quiet-period report that saves both files.
#include <chrono>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "config/env.h"
#include "config/user_data_folder.h"
#include "gpu/vulkan/pipeline_files.h"
#include "gpu/vulkan/renderer_impl.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

namespace {

// Keeps compiled pipeline work between runs and rebuilds known pipelines ahead of need.
// load_pipeline_cache has to come first, because it sets the cache handle and the path that
// prewarm_pipelines builds on. The worker thread runs prewarm_main and puts its results in
// prewarm->pipelines, which is shared under prewarm->mutex, while the separate pipelines map is
// read here without that lock. report_pipelines waits for a pause in pipeline creation and then
// writes both files, and stop_prewarm ends the worker.
constexpr uint64_t kQuietNanoseconds = 3'000'000'000ull;

// The steady clock never jumps with the wall clock, so differences between two readings are true
// elapsed times.
uint64_t steady_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string milliseconds_text(double ms) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << ms;
    return text.str();
}

}  // namespace

// Returns no error, because the renderer can run without a cache. Unusable file data leads to an
// empty cache, and if even that can't be created the handle stays null, which the other methods
// test for.
void VulkanRenderer::Impl::load_pipeline_cache() {
    if (env_set("NO_PIPELINE_CACHE")) {
        platform::print_line(std::cout, "[render] pipeline cache off (", env_name("NO_PIPELINE_CACHE"), ")");
        return;
    }
    try {
        pipeline_cache_path = install::user_data_directory() / "pipeline_cache.bin";
    } catch (const std::exception& error) {
        // Without a data folder there is nowhere to keep the cache; the
        // renderer works as with the cache switched off.
        platform::print_line(std::cout, "[render] pipeline cache off (", error.what(), ")");
        return;
    }
    std::string reason;
    std::vector<uint8_t> data = read_pipeline_cache_file(pipeline_cache_path, reason);
    if (!data.empty()) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(physical_device, &properties);
        // Cache data is only good for the device and driver that produced it, so the file is
        // checked against the identity of the current device.
        PipelineCacheIdentity identity;
        identity.vendor_id = properties.vendorID;
        identity.device_id = properties.deviceID;
        std::memcpy(identity.uuid, properties.pipelineCacheUUID, VK_UUID_SIZE);
        reason = pipeline_cache_rejection(data, identity);
        if (!reason.empty()) {
            // Emptied data makes the creation below start from nothing, while reason is kept for
            // the message at the end.
            data.clear();
        }
    }
    VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    info.initialDataSize = data.size();
    info.pInitialData = data.empty() ? nullptr : data.data();
    bool from_data = !data.empty();
    // The driver may still refuse the data, so a failure is followed by a second attempt without
    // any.
    if (vkCreatePipelineCache(device, &info, nullptr, &pipeline_cache) != VK_SUCCESS) {
        pipeline_cache = VK_NULL_HANDLE;
        from_data = false;
        info.initialDataSize = 0;
        info.pInitialData = nullptr;
        if (vkCreatePipelineCache(device, &info, nullptr, &pipeline_cache) != VK_SUCCESS) {
            pipeline_cache = VK_NULL_HANDLE;
            platform::write_line(std::cout, "[render] no pipeline cache: vkCreatePipelineCache failed");
            return;
        }
    }
    if (from_data) {
        // Rounds up to whole KiB: 1024 bytes print as 1 and 1025 as 2.
        platform::print_line(std::cout, "[render] pipeline cache: ", (data.size() + 1023) / 1024, " KiB from ",
                             install::path_to_utf8(pipeline_cache_path));
    } else {
        platform::print_line(std::cout, "[render] pipeline cache: new",
                             (reason.empty() ? "" : ", the old one was " + reason));
    }
}

// Starts the worker if there is a cache and a readable list of keys.
void VulkanRenderer::Impl::prewarm_pipelines() {
    if (pipeline_cache == VK_NULL_HANDLE || env_set("NO_PIPELINE_PREWARM")) {
        return;
    }
    // Set before the file is read, so a first run with no file can still save its keys. When the
    // method returned above, the path stays empty and save_pipeline_keys writes nothing.
    pipeline_keys_path = pipeline_cache_path.parent_path() / "pipeline_keys.bin";
    const std::optional<std::vector<uint8_t>> file = read_pipeline_keys_file(pipeline_keys_path);
    if (!file) {
        return;
    }
    std::optional<std::vector<PipelineKey>> keys = parse_pipeline_keys(*file);
    if (!keys) {
        return;
    }
    // Taken before the cut below, so that the worker can report how many keys were left out.
    const size_t file_keys = keys->size();
    if (keys->size() > prewarm->max_keys) {
        keys->resize(prewarm->max_keys);
    }
    // The flag must be cleared before the thread starts, or the worker could see an old stop
    // request and quit at once.
    prewarm->stop.store(false);
    prewarm->started = true;
    // The lambda owns the keys, as the local list is gone once this method returns. It also holds
    // this, so the thread must be joined before the object goes away.
    prewarm->thread = std::thread(
        [this, file_keys, keys = std::move(*keys)]() mutable { prewarm_main(std::move(keys), file_keys); });
}

// Runs on the worker thread. The stop flag and the budget are looked at only between builds, so a
// build under way always finishes and the last one can take spent past the budget.
void VulkanRenderer::Impl::prewarm_main(std::vector<PipelineKey> keys, size_t file_keys) {
    const auto t0 = std::chrono::steady_clock::now();
    uint32_t count = 0;
    // What the builds added to the resident memory; growth while a build
    // runs counts even when another thread caused it, which errs on the
    // side of building less.
    uint64_t spent = 0;
    bool budget_spent = false;
    size_t reached = 0;
    for (const PipelineKey& key : keys) {
        if (prewarm->stop.load()) {
            break;
        }
        if (spent >= prewarm->memory_budget) {
            budget_spent = true;
            break;
        }
        // Counts keys that turn out to be present or fail to build as well, so the skipped figure
        // covers only keys never looked at.
        ++reached;
        {
            // The lock covers just the lookup. Holding it through build_pipeline would make other
            // users of the map wait for a whole build.
            std::lock_guard lock(prewarm->mutex);
            if (prewarm->pipelines.contains(key)) {
                continue;
            }
        }
        const std::optional<uint64_t> before = prewarm->resident_bytes();
        const VkPipeline pipeline = build_pipeline(key);
        const std::optional<uint64_t> after = prewarm->resident_bytes();
        // Growth from 100 to 103 MiB adds 3 MiB, while a drop or a missing reading adds nothing.
        // If readings are never available, the budget never ends the loop.
        if (before && after && *after > *before) {
            spent += *after - *before;
        }
        if (pipeline == VK_NULL_HANDLE) {
            continue;
        }
        std::lock_guard lock(prewarm->mutex);
        // The key may have been added since the lookup above; the map then keeps its entry and the
        // extra pipeline is destroyed here.
        if (!prewarm->pipelines.emplace(key, pipeline).second) {
            vkDestroyPipeline(device, pipeline, nullptr);
        }
        ++count;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::ostringstream line;
    line << "[render] " << count << " pipelines of earlier runs made in the background in " << milliseconds_text(ms)
         << " ms\n";
    // With 500 keys in the file and a limit of 400, a full pass reports 100 of 500 skipped. If the
    // budget ran out after 150 keys, it reports 350 and gives both reasons.
    const bool past_count = file_keys > keys.size();
    if (past_count || budget_spent) {
        line << "[render] pipeline prewarm skipped " << file_keys - reached << " of " << file_keys << " keys: ";
        if (past_count) {
            line << "it builds at most " << keys.size();
        }
        if (budget_spent) {
            line << (past_count ? ", and " : "") << "its memory budget of " << (prewarm->memory_budget >> 20)
                 << " MiB was spent";
        }
        line << '\n';
    }
    std::cout << line.str() << std::flush;
}

// Blocks until the build in progress is done. The joinable test covers a worker that was never
// started and a repeated call.
void VulkanRenderer::Impl::stop_prewarm() {
    prewarm->stop.exchange(true);
    if (prewarm->thread.joinable()) {
        prewarm->thread.join();
    }
    if (pipeline_stats.from_prewarm > 0) {
        platform::print_line(std::cout, "[render] ", pipeline_stats.from_prewarm,
                             " pipelines came from the background prewarm");
    }
}

// Holds back until 3 seconds have passed since the last pipeline was made, so a burst gives one
// message and one save. With final set it doesn't wait.
void VulkanRenderer::Impl::report_pipelines(bool final) {
    if (pipeline_stats.made_since_report == 0 && !pipeline_stats.cache_changed) {
        return;
    }
    if (!final && steady_ns() - pipeline_stats.last_made_ns < kQuietNanoseconds) {
        return;
    }
    // Can be zero when only the cache changed; the files are then saved without a message.
    if (pipeline_stats.made_since_report > 0) {
        const uint32_t made = pipeline_stats.made_since_report;
        platform::print_line(std::cout, "[render] ", made, " new pipeline", (made == 1 ? "" : "s"), " in ",
                             milliseconds_text(pipeline_stats.made_milliseconds), " ms, ", pipeline_stats.made_total,
                             " so far", (pipeline_cache != VK_NULL_HANDLE ? "; pipeline cache saved" : ""));
        pipeline_stats.made_since_report = 0;
        pipeline_stats.made_milliseconds = 0;
    }
    save_pipeline_cache();
    save_pipeline_keys();
}

void VulkanRenderer::Impl::save_pipeline_cache() {
    if (pipeline_cache == VK_NULL_HANDLE || !pipeline_stats.cache_changed) {
        return;
    }
    pipeline_stats.cache_changed = false;
    size_t size = 0;
    // The first call only asks for the size; the second fills the buffer.
    if (vkGetPipelineCacheData(device, pipeline_cache, &size, nullptr) != VK_SUCCESS || size == 0) {
        return;
    }
    std::vector<uint8_t> data(size);
    if (vkGetPipelineCacheData(device, pipeline_cache, &size, data.data()) != VK_SUCCESS || size == 0) {
        return;
    }
    // The second call may have written fewer bytes than the first announced, so the spare end is
    // cut off.
    data.resize(size);
    replace_file(pipeline_cache_path, data);
}

// Rewrites the whole list from the two maps, so a key from the old file that is in neither of them
// drops out.
void VulkanRenderer::Impl::save_pipeline_keys() {
    if (!pipeline_stats.keys_changed || pipeline_keys_path.empty()) {
        return;
    }
    pipeline_stats.keys_changed = false;
    std::vector<PipelineKey> keys;
    keys.reserve(pipelines.size());
    for (const auto& [key, pipeline] : pipelines) {
        keys.push_back(key);
    }
    {
        // A key the main thread made while the thread built it too sits in
        // both maps; the file lists it once.
        std::lock_guard lock(prewarm->mutex);
        for (const auto& [key, pipeline] : prewarm->pipelines) {
            if (!pipelines.contains(key)) {
                keys.push_back(key);
            }
        }
    }
    replace_file(pipeline_keys_path, pipeline_keys_file(keys));
}

}  // namespace kelvane::gpu
