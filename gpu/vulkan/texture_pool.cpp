/*
 * Decodes textures on a fixed set of worker threads fed from one first-in, first-out queue. A
 * thread that needs a result takes queued jobs itself instead of idling. `mutex_` guards the
 * queue, the stop flag and each job's `done` mark, and is released while a decode runs.
 */
#include "gpu/vulkan/texture_pool.h"

#include <algorithm>

namespace kelvane::gpu {

uint32_t decode_worker_count(uint32_t hardware_threads) {
    if (hardware_threads >= 8) {
        return 3;
    }
    // 6 threads give 3 workers and 4 give 2; 1, or 0 for an unknown count, still gives 1.
    return std::max<uint32_t>(hardware_threads / 2, 1);
}

TextureDecodePool::TextureDecodePool(uint32_t workers) {
    const uint32_t count = std::max<uint32_t>(workers, 1);
    workers_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        workers_.emplace_back([this] { work(); });
    }
}

TextureDecodePool::~TextureDecodePool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that a worker about to sleep cannot miss the wake-up. Workers
        // finish the job in hand; jobs still queued are dropped undecoded.
        stop_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    jobs_.clear();
}

void TextureDecodePool::push(std::shared_ptr<DecodeJob> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    work_ready_.notify_one();
}

void TextureDecodePool::decode(DecodeJob& job) {
    // A failed decode, whatever the reason, leaves `decoded` false and the
    // texture transparent black: it never takes the worker down with it.
    try {
        job.decoded = decode_snapshot(job.snapshot, job.pixels);
    } catch (...) {
        job.decoded = false;
    }
}

void TextureDecodePool::finish(DecodeJob& job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job.done = true;
    }
    // Wakes all waiters, as they may be waiting for different jobs.
    job_done_.notify_all();
}

void TextureDecodePool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        work_ready_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (stop_) {
            break;
        }
        std::shared_ptr<DecodeJob> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        decode(*job);
        finish(*job);
        // Lets go of the job before locking again, so that if this was the last reference, its
        // memory is freed outside the lock.
        job.reset();
        lock.lock();
    }
}

// The job must have been pushed. Jobs ahead of it may be decoded here first; an empty queue means
// another thread holds it, so this one sleeps until a job finishes and checks again.
void TextureDecodePool::wait(const DecodeJob& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!job.done) {
        if (jobs_.empty()) {
            job_done_.wait(lock);
            continue;
        }
        std::shared_ptr<DecodeJob> next = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        decode(*next);
        finish(*next);
        next.reset();
        lock.lock();
    }
}

}  // namespace kelvane::gpu
