// The texture decode pool: a few background threads that decode texture
// snapshots copied on the emulation thread while that thread goes on
// recording the frame. Free of Vulkan, so that its tests also build under
// ThreadSanitizer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gpu/ge/texture_decoder.h"

namespace kelvane::gpu {

// Shared by the emulation thread and the worker that takes it; whichever
// lets go last frees it. `snapshot`, `pixels` and `decoded` belong to the
// worker until `done` is seen set under the pool's mutex.
struct DecodeJob {
    TextureSnapshot snapshot{};
    std::vector<uint32_t> pixels;
    bool decoded = false;
    bool done = false;
};

// Three threads on a machine of 8 or more, else half of them, at least one.
uint32_t decode_worker_count(uint32_t hardware_threads);

class TextureDecodePool {
public:
    // `workers` threads, at least one.
    explicit TextureDecodePool(uint32_t workers);
    // Stops the workers as soon as they finish the job in hand; jobs still
    // queued are dropped undecoded.
    ~TextureDecodePool();
    TextureDecodePool(const TextureDecodePool&) = delete;
    TextureDecodePool& operator=(const TextureDecodePool&) = delete;

    // Queues a job behind the others and wakes one worker.
    void push(std::shared_ptr<DecodeJob> job);
    // Returns once `job` is done. Rather than idle, the caller decodes
    // queued jobs itself, first in, first out, until its own one is done.
    void wait(const DecodeJob& job);

    size_t worker_count() const { return workers_.size(); }

private:
    void work();
    static void decode(DecodeJob& job);
    void finish(DecodeJob& job);

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<std::shared_ptr<DecodeJob>> jobs_;
    std::vector<std::thread> workers_;
    bool stop_ = false;
};

}  // namespace kelvane::gpu
