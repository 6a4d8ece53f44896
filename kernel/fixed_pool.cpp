// Fixed-length pool bookkeeping. Sizes are computed in 64 bits, so a layout
// near 2^32 is refused instead of wrapping around to a small pool.
#include "kernel/fixed_pool.h"

#include <algorithm>
#include <bit>

namespace kelvane::kernel_pools {

namespace {

constexpr uint32_t kDefaultAlignment = 4;
constexpr uint64_t kLimit = uint64_t{1} << 32;

}  // namespace

std::optional<FixedPoolLayout> fixed_pool_layout(uint32_t block_size, uint32_t count,
                                                 uint32_t alignment) {
    if (block_size == 0 || count == 0) {
        return std::nullopt;
    }
    const uint32_t effective = alignment == 0 ? kDefaultAlignment : alignment;
    // The rounding mask below works only for a power of two, so any other alignment is refused
    // first.
    if (!std::has_single_bit(effective)) {
        return std::nullopt;
    }
    // Rounds up by adding alignment - 1 and clearing the low bits: a block size of 10 with
    // alignment 4 gives 13, then 12. Block size 0xFFFFFFFF with alignment 4 gives 0x100000000,
    // which the next test refuses.
    const uint64_t stride = (uint64_t{block_size} + effective - 1) & ~(uint64_t{effective} - 1);
    if (stride >= kLimit) {
        return std::nullopt;
    }
    // Both factors are below 2^32, so the product cannot overflow 64 bits.
    const uint64_t total = stride * count;
    if (total >= kLimit) {
        return std::nullopt;
    }
    return FixedPoolLayout{effective, static_cast<uint32_t>(stride), static_cast<uint32_t>(total)};
}

FixedPool::FixedPool(uint32_t base_address, uint32_t requested_size, uint32_t count,
                     const FixedPoolLayout& layout)
    : base(base_address), block_size(requested_size), stride(layout.stride), in_use(count, false) {}

uint32_t FixedPool::free_count() const {
    return static_cast<uint32_t>(std::count(in_use.begin(), in_use.end(), false));
}

// The scan does not consult the queue, so a caller that must keep waiting order has to ask
// first_in_line itself.
std::optional<uint32_t> FixedPool::allocate() {
    const auto found = std::find(in_use.begin(), in_use.end(), false);
    if (found == in_use.end()) {
        return std::nullopt;
    }
    *found = true;
    const uint64_t index = static_cast<uint64_t>(found - in_use.begin());
    return static_cast<uint32_t>(base + index * stride);
}

bool FixedPool::free(uint32_t address) {
    if (address < base || stride == 0) {
        return false;
    }
    // Cannot wrap, as addresses below base are already refused. With base 0x1000 and stride 16,
    // 0x1020 gives offset 32 and index 2, while 0x1024 leaves a remainder of 4 and is refused.
    const uint32_t offset = address - base;
    if (offset % stride != 0) {
        return false;
    }
    const uint64_t index = offset / stride;
    // The flag test makes a second free of the same block fail.
    if (index >= in_use.size() || !in_use[index]) {
        return false;
    }
    in_use[index] = false;
    return true;
}

uint64_t FixedPool::enqueue() {
    const uint64_t ticket = next_ticket++;
    queue.push_back(ticket);
    return ticket;
}

void FixedPool::leave(uint64_t ticket) {
    // A ticket may leave from any position; those behind it keep their order.
    const auto found = std::find(queue.begin(), queue.end(), ticket);
    if (found != queue.end()) {
        queue.erase(found);
    }
}

bool FixedPool::first_in_line(uint64_t ticket) const {
    return !queue.empty() && queue.front() == ticket;
}

uint32_t FixedPool::cancel_waiters() {
    const uint32_t dropped = static_cast<uint32_t>(queue.size());
    // The swap also gives up the old queue's storage. next_ticket is not reset, so dropped tickets
    // stay distinct from later ones.
    std::deque<uint64_t>().swap(queue);
    ++generation;
    return dropped;
}

}  // namespace kelvane::kernel_pools
