// The pipeline cache and key files across two runs of the renderer on the
// software driver, and the prewarm thread's hand-over.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "gpu/vulkan/pipeline_files.h"
#include "tests/gpu/vulkan/renderer_fixture.h"
#include "gpu/vulkan/renderer_impl.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using Impl = kelvane::gpu::VulkanRenderer::Impl;
using kelvane::gpu::PipelineKey;

class PipelineCaches : public test_support::RendererTest {
protected:
    Impl& impl() { return *renderer().impl(); }
    fs::path cache_file() const { return folder_.path() / "pipeline_cache.bin"; }
    fs::path keys_file() const { return folder_.path() / "pipeline_keys.bin"; }

    static std::vector<PipelineKey> two_keys() {
        PipelineKey blended;
        blended.blend = true;
        blended.source_factor = 2;
        blended.destination_factor = 3;
        PipelineKey depth;
        depth.depth_test = true;
        depth.depth_write = true;
        depth.depth_function = 4;
        return {blended, depth};
    }

    // Starts the renderer with its standard output captured up to the end
    // of the start.
    bool start_capturing(std::string& output) {
        ::testing::internal::CaptureStdout();
        const bool started = start();
        output = ::testing::internal::GetCapturedStdout();
        return started;
    }

    void wait_for_prewarm() {
        if (impl().prewarm->thread.joinable()) {
            impl().prewarm->thread.join();
        }
    }

    // Runs the prewarm step again, on the keys file as it is now, to its
    // end; its standard output.
    std::string prewarm_to_the_end() {
        ::testing::internal::CaptureStdout();
        impl().prewarm_pipelines();
        wait_for_prewarm();
        std::cout.flush();
        return ::testing::internal::GetCapturedStdout();
    }

    static void write(const fs::path& path, const std::vector<uint8_t>& bytes) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
};

TEST_F(PipelineCaches, ASecondRunLoadsBothFilesAndTakesThePrewarmedPipelines) {
    START_RENDERER_OR_SKIP();
    for (const PipelineKey& key : two_keys()) {
        ASSERT_NE(impl().find_pipeline(key), VK_NULL_HANDLE);
    }
    renderer_.reset();
    ASSERT_TRUE(fs::exists(cache_file()));
    EXPECT_FALSE(fs::exists(folder_.path() / "pipeline_cache.bin.partial"));
    EXPECT_FALSE(fs::exists(folder_.path() / "pipeline_keys.bin.partial"));
    std::ifstream in(keys_file(), std::ios::binary);
    const std::vector<uint8_t> keys((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto parsed = kelvane::gpu::parse_pipeline_keys(keys);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->size(), 2u);

    std::string output;
    ASSERT_TRUE(start_capturing(output));
    EXPECT_NE(output.find("[render] pipeline cache: "), std::string::npos) << output;
    EXPECT_NE(output.find(" KiB from "), std::string::npos) << output;
    wait_for_prewarm();
    {
        std::lock_guard lock(impl().prewarm->mutex);
        EXPECT_EQ(impl().prewarm->pipelines.size(), 2u);
    }
    const PipelineKey first = two_keys()[0];
    ASSERT_NE(impl().find_pipeline(first), VK_NULL_HANDLE);
    EXPECT_EQ(impl().pipeline_stats.from_prewarm, 1u);
    EXPECT_EQ(impl().pipeline_stats.made_since_report, 0u);
    // A pipeline taken from the prewarm is no new key.
    EXPECT_FALSE(impl().pipeline_stats.keys_changed);
    ::testing::internal::CaptureStdout();
    renderer_.reset();
    output = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("[render] 1 pipelines came from the background prewarm"), std::string::npos) << output;
}

TEST_F(PipelineCaches, BadFilesAreDroppedWithTheReason) {
    struct Case {
        const char* name;
        std::vector<uint8_t> cache;
        const char* line;
        uint64_t grow_to = 0;  // a sparse file of this length
    };
    std::vector<uint8_t> foreign(64, 0);
    foreign[0] = 32;
    foreign[4] = 1;
    const Case cases[] = {
        {"31 bytes", std::vector<uint8_t>(31, 7), "[render] pipeline cache: new, the old one was too short\n"},
        {"another device", foreign, "[render] pipeline cache: new, the old one was made by another device or driver\n"},
        {"above the cap", foreign, "[render] pipeline cache: new, the old one was too large\n",
         kelvane::gpu::kPipelineCacheFileCap + 1},
    };
    for (const Case& c : cases) {
        write(cache_file(), c.cache);
        if (c.grow_to != 0) {
            fs::resize_file(cache_file(), c.grow_to);
        }
        std::string output;
        if (!start_capturing(output)) {
            GTEST_SKIP() << skip_reason_;
        }
        EXPECT_NE(output.find(c.line), std::string::npos) << c.name << ": " << output;
        renderer_.reset();
    }
}

TEST_F(PipelineCaches, AKeysFileWithNoKeysStartsAnIdlePrewarm) {
    write(keys_file(), kelvane::gpu::pipeline_keys_file({}));
    ::testing::internal::CaptureStdout();
    const bool started = start();
    if (started) {
        wait_for_prewarm();
    }
    std::cout.flush();
    const std::string output = ::testing::internal::GetCapturedStdout();
    if (!started) {
        GTEST_SKIP() << skip_reason_;
    }
    EXPECT_NE(output.find("[render] 0 pipelines of earlier runs made in the background in "), std::string::npos)
        << output;
    EXPECT_TRUE(impl().prewarm->started);
    std::lock_guard lock(impl().prewarm->mutex);
    EXPECT_TRUE(impl().prewarm->pipelines.empty());
}

// Keys differing in the colour-test reference only: each its own pipeline.
std::vector<PipelineKey> numbered_keys(uint32_t count) {
    std::vector<PipelineKey> keys(count);
    for (uint32_t i = 0; i < count; ++i) {
        keys[i].color_test = 5;
        keys[i].color_reference = i;
    }
    return keys;
}

// A resident size that grows by 1 MiB at every look.
std::optional<uint64_t> growing_resident_bytes() {
    static uint64_t bytes = 0;
    bytes += 1u << 20;
    return bytes;
}

// A keys file holds more than the prewarm builds, or its pipelines take more
// memory than the prewarm may add: it builds up to the bound, stops, and
// says in one line how many keys it left and why.
TEST_F(PipelineCaches, ThePrewarmStopsAtItsKeyCountAndMemoryBudgetAndSaysWhatItSkipped) {
    START_RENDERER_OR_SKIP();
    ASSERT_FALSE(impl().prewarm->started);  // no keys file yet
    struct Case {
        const char* name;
        uint32_t max_keys;
        uint64_t budget;
        bool fake_meter;
        size_t built;
        const char* line;
    };
    const Case cases[] = {
        {"key count", 2, kelvane::gpu::kPrewarmMemoryBudget, false, 2,
         "[render] pipeline prewarm skipped 3 of 5 keys: it builds at most 2\n"},
        {"memory", kelvane::gpu::kPrewarmKeysMax, 3u << 20, true, 3,
         "[render] pipeline prewarm skipped 2 of 5 keys: its memory budget of 3 MiB was spent\n"},
        {"both", 4, 2u << 20, true, 2,
         "[render] pipeline prewarm skipped 3 of 5 keys: it builds at most 4, and its memory budget of 2 MiB was "
         "spent\n"},
        {"neither", kelvane::gpu::kPrewarmKeysMax, kelvane::gpu::kPrewarmMemoryBudget, false, 5, nullptr},
    };
    uint32_t round = 0;
    for (const Case& c : cases) {
        // Keys of their own each round, so that none is found built.
        std::vector<PipelineKey> keys = numbered_keys(5);
        for (PipelineKey& key : keys) {
            key.color_mask = 0xFF0000u + round;
        }
        ++round;
        write(keys_file(), kelvane::gpu::pipeline_keys_file(keys));
        impl().prewarm->max_keys = c.max_keys;
        impl().prewarm->memory_budget = c.budget;
        impl().prewarm->resident_bytes = c.fake_meter ? growing_resident_bytes : platform::resident_memory_bytes;
        const size_t before = impl().prewarm->pipelines.size();
        const std::string output = prewarm_to_the_end();
        std::lock_guard lock(impl().prewarm->mutex);
        EXPECT_EQ(impl().prewarm->pipelines.size() - before, c.built) << c.name;
        EXPECT_NE(output.find("[render] " + std::to_string(c.built) + " pipelines of earlier runs made in the "
                              "background in "),
                  std::string::npos)
            << c.name << ": " << output;
        if (c.line != nullptr) {
            EXPECT_NE(output.find(c.line), std::string::npos) << c.name << ": " << output;
        } else {
            EXPECT_EQ(output.find("skipped"), std::string::npos) << c.name << ": " << output;
        }
    }
}

// A crafted file: the largest count of valid keys made of random words,
// whose pipelines take megabytes each on the software driver. The prewarm
// builds no more than its first 1024 and stops when the memory its builds
// added, as the system counts it, passes the budget (32 MiB here, to keep
// the test short).
TEST_F(PipelineCaches, AFileOfRandomValidKeysIsPrewarmedOnlyWithinTheBounds) {
    START_RENDERER_OR_SKIP();
    std::vector<PipelineKey> keys;
    uint32_t state = 0x12345678;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    while (keys.size() < kelvane::gpu::kPipelineKeysMax) {
        std::array<uint32_t, kelvane::gpu::kPipelineKeyWords> words;
        for (uint32_t& w : words) {
            w = next();
        }
        words[23] = 0x3F800000;  // pixel scales of 1: others are refused
        words[24] = 0x3F800000;
        if (auto key = kelvane::gpu::pipeline_key_from_words(words)) {
            keys.push_back(*key);
        }
    }
    write(keys_file(), kelvane::gpu::pipeline_keys_file(keys));
    impl().prewarm->memory_budget = 32u << 20;
    const std::string output = prewarm_to_the_end();
    std::lock_guard lock(impl().prewarm->mutex);
    EXPECT_LT(impl().prewarm->pipelines.size(), kelvane::gpu::kPrewarmKeysMax);
    EXPECT_NE(output.find(" of 4096 keys: it builds at most 1024, and its memory budget of 32 MiB was spent\n"),
              std::string::npos)
        << output;
}

TEST_F(PipelineCaches, RefusedKeysNeverReachTheDriver) {
    PipelineKey refused;
    refused.sixteen = 1;
    refused.pixel_scale_x = 0.0f;
    PipelineKey kept = refused;
    kept.pixel_scale_x = 2.0f;
    auto words = kelvane::gpu::pipeline_keys_file(std::vector<PipelineKey>{refused, kept});
    write(keys_file(), words);
    START_RENDERER_OR_SKIP();
    wait_for_prewarm();
    std::lock_guard lock(impl().prewarm->mutex);
    ASSERT_EQ(impl().prewarm->pipelines.size(), 1u);
    EXPECT_TRUE(impl().prewarm->pipelines.begin()->first == kept);
}

// The main thread asks for the keys in the reverse order while the thread
// builds them, then shuts down with the thread perhaps still running: every
// key is found once, either taken over or made on the main thread.
TEST_F(PipelineCaches, TheMainThreadTakesWhileThePrewarmBuilds) {
    std::vector<PipelineKey> keys;
    for (uint32_t i = 0; i < 24; ++i) {
        PipelineKey key;
        key.write_mask = i & 0xF;
        key.cull = (i & 16) != 0;
        key.blend = (i & 1) != 0;
        keys.push_back(key);
    }
    write(keys_file(), kelvane::gpu::pipeline_keys_file(keys));
    START_RENDERER_OR_SKIP();
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        ASSERT_NE(impl().find_pipeline(*key), VK_NULL_HANDLE);
    }
    const auto& stats = impl().pipeline_stats;
    EXPECT_EQ(stats.from_prewarm + stats.made_total, keys.size());
    EXPECT_EQ(impl().pipelines.size(), keys.size());
    renderer_.reset();
}

TEST_F(PipelineCaches, TheReportCountsNewPipelinesAndSavesOnce) {
    START_RENDERER_OR_SKIP();
    struct Case {
        size_t keys;
        const char* start;
        const char* end;
    };
    const Case cases[] = {
        {1, "[render] 1 new pipeline in ", " ms, 1 so far; pipeline cache saved\n"},
        {2, "[render] 2 new pipelines in ", " ms, 3 so far; pipeline cache saved\n"},
    };
    uint32_t next = 0;
    for (const Case& c : cases) {
        for (size_t i = 0; i < c.keys; ++i) {
            PipelineKey key;
            key.color_reference = next++;
            ASSERT_NE(impl().find_pipeline(key), VK_NULL_HANDLE);
        }
        // Not final: within the quiet period nothing is reported.
        ::testing::internal::CaptureStdout();
        impl().report_pipelines(false);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        ::testing::internal::CaptureStdout();
        impl().report_pipelines(true);
        // The report's line, wherever another thread's lines fall.
        const std::string output = ::testing::internal::GetCapturedStdout();
        const size_t start = output.find(c.start);
        ASSERT_NE(start, std::string::npos) << output;
        EXPECT_TRUE(output.substr(start, output.find('\n', start) + 1 - start).ends_with(c.end)) << output;
        EXPECT_FALSE(impl().pipeline_stats.keys_changed);
        EXPECT_FALSE(impl().pipeline_stats.cache_changed);
    }
    EXPECT_TRUE(fs::exists(cache_file()));
    // Nothing new: no report and no save.
    fs::remove(cache_file());
    ::testing::internal::CaptureStdout();
    impl().report_pipelines(true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists(cache_file()));
}

TEST_F(PipelineCaches, OffMeansNoFiles) {
    environment_.set("VESK_NO_PIPELINE_CACHE", "1");
    std::string output;
    if (!start_capturing(output)) {
        GTEST_SKIP() << skip_reason_;
    }
    EXPECT_NE(output.find("[render] pipeline cache off (VESK_NO_PIPELINE_CACHE)\n"), std::string::npos) << output;
    ASSERT_NE(impl().find_pipeline(two_keys()[0]), VK_NULL_HANDLE);
    renderer_.reset();
    EXPECT_FALSE(fs::exists(cache_file()));
    EXPECT_FALSE(fs::exists(keys_file()));
}

}  // namespace
