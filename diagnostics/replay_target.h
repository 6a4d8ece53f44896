// One backend that a recording is replayed into, with a guest memory of its
// own and, for a backend that draws into a window, the window's renderer;
// and the operations that make a target, apply a record to the targets and
// end a frame on one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/replay_recording.h"
#include "gpu/ge/backend.h"

namespace ambrel {
class GuestMemory;
}

namespace kelvane::gpu {
class VulkanRenderer;
}

namespace vesk::replay {

struct ReplayTarget {
    std::string label;
    std::unique_ptr<kelvane::gpu::GeBackend> backend;
    std::unique_ptr<kelvane::gpu::VulkanRenderer> renderer;
    std::unique_ptr<ambrel::GuestMemory> memory;
    kelvane::gpu::BlockTransfer pending;
    bool pending_set = false;
    double ms = 0.0;
    uint64_t bytes_outside = 0;
    uint64_t transfers_outside = 0;
    bool initialized = false;

    explicit ReplayTarget(std::string name);
    // Shuts an initialized backend down, then releases the backend, the
    // renderer and the memory in that order.
    ~ReplayTarget();
    ReplayTarget(const ReplayTarget&) = delete;
    ReplayTarget& operator=(const ReplayTarget&) = delete;
};

using Targets = std::vector<std::unique_ptr<ReplayTarget>>;

// Owns targets and destroys them last made first, also when an exception
// leaves the scope.
struct TargetList {
    Targets items;
    TargetList() = default;
    ~TargetList() { clear(); }
    TargetList(const TargetList&) = delete;
    TargetList& operator=(const TargetList&) = delete;
    void clear() {
        while (!items.empty()) {
            items.pop_back();
        }
    }
};

// Makes and starts the target's backend; false with `error` filled. A
// scale of 0 takes the settings' internal scale; a quiet backend prints
// only what fails.
bool make_replay_target(ReplayTarget& target, const std::string& backend_name, uint32_t scale, std::string& error,
                        bool quiet = false);

// Applies record `number` to every target in order; throws BadFile for a
// payload that does not parse, before any target sees the record.
void apply_record(uint64_t number, const RecordEntry& entry, Targets& targets);

// The row copy of the target's pending block transfer, if any.
void complete_pending_transfer(ReplayTarget& target);

// Ends a frame on the target; true when the picture was captured to `path`,
// or when `path` is empty.
bool present_and_capture(ReplayTarget& target, uint32_t display_address, const std::string& path);

BadFile record_error(uint64_t number, uint8_t kind, const std::string& message);

}  // namespace vesk::replay
