// The bookkeeping of one fixed-length pool: which equal blocks of a guest
// memory range are in use, and the first-in, first-out queue of tickets of
// the threads that wait for a block. It touches no guest memory and knows no
// threads: the pool handlers own the memory block, the waits and the results
// the game sees, and a waiting thread's poll asks by ticket whether its turn
// has come.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace kelvane::kernel_pools {

struct FixedPoolLayout {
    uint32_t alignment = 0;
    // The block size rounded up to the alignment.
    uint32_t stride = 0;
    // stride times count.
    uint32_t total_size = 0;
};

// Empty when block_size or count is 0, when the alignment (0 counts as 4) is
// not a power of two, or when the stride or the total does not fit in 32 bits.
std::optional<FixedPoolLayout> fixed_pool_layout(uint32_t block_size, uint32_t count,
                                                 uint32_t alignment);

class FixedPool {
public:
    // All blocks free, no waiters. The in-use flags cost one bit per block,
    // so a pool costs the host less than the guest memory it manages.
    FixedPool(uint32_t base, uint32_t block_size, uint32_t count, const FixedPoolLayout& layout);

    uint32_t free_count() const;
    // The free block with the lowest address, now in use.
    std::optional<uint32_t> allocate();
    // False, with no change, unless the address is exactly a block of this
    // pool that is in use.
    bool free(uint32_t address);

    uint64_t enqueue();
    // Nothing when the ticket is not queued.
    void leave(uint64_t ticket);
    bool first_in_line(uint64_t ticket) const;
    // Empties the queue and raises the generation, also when nobody waits;
    // returns how many tickets were dropped.
    uint32_t cancel_waiters();

    uint32_t base = 0;
    uint32_t block_size = 0;
    uint32_t stride = 0;
    std::vector<bool> in_use;
    // Oldest first. Tickets are never reused, so a stale ticket is never
    // first in line and never erases another waiter's ticket.
    std::deque<uint64_t> queue;
    uint64_t next_ticket = 1;
    uint64_t generation = 0;
};

}  // namespace kelvane::kernel_pools
