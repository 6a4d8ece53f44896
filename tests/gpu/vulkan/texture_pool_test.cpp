/*
 * Tests the pool of worker threads that decodes textures from snapshots of guest memory. A job is
 * filled by snapshot_texture on the calling thread, pushed to the pool, and read only after wait()
 * has returned or the pool is gone. Jobs are shared pointers, so the test can keep its results
 * after the pool's end. Each texel holds its index plus a seed, which exposes a wrong, partial or
 * mixed-up decode.
 */
#include "gpu/vulkan/texture_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/guest_memory.h"

namespace kelvane::gpu {
namespace {

constexpr uint32_t kTexels = 0x04000000;

TEST(DecodePool, WorkersFollowTheMachinesThreads) {
    struct Case {
        uint32_t hardware;
        uint32_t workers;
    };
    // Half the hardware threads, rounded down and held between 1 and 3, fits each case: 7 gives 3,
    // 3 gives 1, and 16 stays at 3. Zero is what the standard library reports when the number is
    // unknown.
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{3, 1}, Case{4, 2}, Case{6, 3}, Case{7, 3}, Case{8, 3},
                          Case{16, 3}}) {
        EXPECT_EQ(decode_worker_count(c.hardware), c.workers) << c.hardware << " hardware threads";
    }
    EXPECT_EQ(TextureDecodePool(0).worker_count(), 1u);
    EXPECT_EQ(TextureDecodePool(3).worker_count(), 3u);
}

class DecodePoolJobs : public ::testing::Test {
protected:
    ambrel::GuestMemory memory{0x2000000};

    // An 8888 texture whose texels are their index plus `seed`, snapshotted
    // as the emulation thread would; the guest bytes are changed afterwards
    // so that only the snapshot can give the right texels.
    std::shared_ptr<DecodeJob> job(uint32_t seed, uint16_t width, uint16_t height) {
        TextureState state;
        state.format = TextureFormat::rgba8888;
        state.width = width;
        state.height = height;
        state.buffer_width = width;
        state.address = kTexels;
        for (uint32_t i = 0; i < uint32_t{width} * height; ++i) {
            memory.store32(kTexels + i * 4, i + seed);
        }
        auto made = std::make_shared<DecodeJob>();
        EXPECT_TRUE(snapshot_texture(memory, state, made->snapshot));
        // Spoils texel 0 only; the other texels change when a later job() writes its own seed to
        // the same address.
        memory.store32(kTexels, 0xDEADBEEF);
        return made;
    }

    // A failed ASSERT leaves only this helper, and the calling test goes on.
    static void expect_texels(const DecodeJob& job, uint32_t seed) {
        ASSERT_TRUE(job.done);
        ASSERT_TRUE(job.decoded);
        const TextureState& state = job.snapshot.state;
        ASSERT_EQ(job.pixels.size(), size_t{state.width} * state.height);
        for (size_t i = 0; i < job.pixels.size(); ++i) {
            ASSERT_EQ(job.pixels[i], static_cast<uint32_t>(i) + seed) << "texel " << i;
        }
    }
};

TEST_F(DecodePoolJobs, EveryQueuedJobIsDecodedFromItsSnapshotWhileTheCallerHelps) {
    for (uint32_t workers : {1u, 3u}) {
        TextureDecodePool pool(workers);
        std::vector<std::shared_ptr<DecodeJob>> jobs;
        for (uint32_t n = 0; n < 64; ++n) {
            // Seeds lie 1000 apart and the largest job has 32 x 20 = 640 texels, so no two jobs
            // share a value. Job 1 starts at 1000 and job 2 at 2000.
            jobs.push_back(job(n * 1000, 32, 16 + n % 5));
            pool.push(jobs.back());
        }
        // In queue order, as the frame's pending textures are finished.
        for (uint32_t n = 0; n < jobs.size(); ++n) {
            pool.wait(*jobs[n]);
            expect_texels(*jobs[n], n * 1000);
        }
    }
}

TEST_F(DecodePoolJobs, AJobThatCannotBeDecodedEndsDoneAndUndecoded) {
    TextureDecodePool pool(2);
    auto bad = std::make_shared<DecodeJob>();
    bad->snapshot.state.width = 0;  // no texture of no size
    auto good = job(7, 8, 8);
    pool.push(bad);
    pool.push(good);
    // wait() has to return for a failed job too, or the test would hang here.
    pool.wait(*bad);
    pool.wait(*good);
    EXPECT_TRUE(bad->done);
    EXPECT_FALSE(bad->decoded);
    expect_texels(*good, 7);
}

TEST_F(DecodePoolJobs, StoppingDropsQueuedJobsAndKeepsFinishedOnesWhole) {
    std::vector<std::shared_ptr<DecodeJob>> jobs;
    {
        // Nothing waits for these jobs, so how many finish before the pool is destroyed varies
        // from run to run. The loop below accepts both outcomes but no half-written one.
        TextureDecodePool pool(3);
        for (uint32_t n = 0; n < 200; ++n) {
            jobs.push_back(job(n, 64, 64));
            pool.push(jobs.back());
        }
    }
    for (uint32_t n = 0; n < jobs.size(); ++n) {
        if (jobs[n]->done) {
            expect_texels(*jobs[n], n);
        } else {
            EXPECT_TRUE(jobs[n]->pixels.empty());
        }
    }
}

TEST_F(DecodePoolJobs, JobsOutliveThePoolThatDecodedThem) {
    std::shared_ptr<DecodeJob> kept = job(5, 16, 16);
    {
        TextureDecodePool pool(1);
        pool.push(kept);
        pool.wait(*kept);
    }
    expect_texels(*kept, 5);
    // The test's own pointer is the last one, so the pool has kept no reference to the job.
    EXPECT_EQ(kept.use_count(), 1);
}

}  // namespace
}  // namespace kelvane::gpu
