// User memory handed out as named blocks: first fit from either end or at a
// given address, and merging of free ranges when a block is given back.
// Addresses and sizes are computed in 64 bits, so a request near 2^32 is
// refused instead of wrapping around to a small or empty block.
#include <algorithm>
#include <bit>

#include "core/error.h"
#include "kernel/kernel.h"

namespace kelvane {

namespace {

constexpr uint64_t kBlockGranule = 256;

// The mask works only for a power of two: with 256, 0x1234 becomes 0x1300.
uint64_t round_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

uint64_t round_down(uint64_t value, uint64_t alignment) { return value & ~(alignment - 1); }

uint64_t range_end(const FreeRange& range) { return uint64_t{range.address} + range.size; }

}  // namespace

// Picks a free range by type, cuts the rounded block out of it and returns a new uid. The meaning
// of extra depends on type: an alignment for the aligned placements, the address for
// kPlaceAtAddress, unused otherwise. Errors return before any list changes.
int32_t Kernel::allocate_block(const std::string& name, uint32_t type, uint32_t size,
                               uint32_t extra) {
    if (size == 0) {
        return error_result(kErrorIllegalArgument);
    }
    uint64_t alignment = kBlockGranule;
    // An extra of zero keeps the 256-byte alignment, and a smaller power of two such as 64 is
    // raised to it.
    if ((type == kPlaceLowestAligned || type == kPlaceHighestAligned) && extra != 0) {
        if (!std::has_single_bit(extra)) {
            return error_result(kErrorIllegalArgument);
        }
        alignment = std::max<uint64_t>(extra, kBlockGranule);
    }
    // Past this check, the default case below can only mean kPlaceAtAddress.
    if (type > kPlaceHighestAligned) {
        return error_result(kErrorIllegalMemoryBlockType);
    }
    const uint64_t rounded = round_up(size, kBlockGranule);

    // An index equal to the size means that no range was found.
    size_t chosen = free_ranges.size();
    uint64_t address = 0;
    switch (type) {
    case kPlaceLowest:
    case kPlaceLowestAligned:
        for (size_t i = 0; i < free_ranges.size(); ++i) {
            const uint64_t candidate = round_up(free_ranges[i].address, alignment);
            if (candidate + rounded <= range_end(free_ranges[i])) {
                chosen = i;
                address = candidate;
                break;
            }
        }
        break;
    case kPlaceHighest:
    case kPlaceHighestAligned:
        for (size_t i = free_ranges.size(); i-- > 0;) {
            // Skipping short ranges keeps the unsigned subtraction below from wrapping.
            if (free_ranges[i].size < rounded) {
                continue;
            }
            // Rounding down can leave a gap above the block. In a range from 0x1000 to 0x2000, a
            // block of 0x300 aligned to 0x400 goes from 0x1D00 down to 0x1C00, leaving 0xC00 free
            // below and 0x100 above.
            const uint64_t candidate = round_down(range_end(free_ranges[i]) - rounded, alignment);
            if (candidate >= free_ranges[i].address) {
                chosen = i;
                address = candidate;
                break;
            }
        }
        break;
    default: {
        const uint64_t candidate = round_down(extra, kBlockGranule);
        for (size_t i = 0; i < free_ranges.size(); ++i) {
            if (candidate >= free_ranges[i].address &&
                candidate + rounded <= range_end(free_ranges[i])) {
                chosen = i;
                address = candidate;
                break;
            }
        }
        break;
    }
    }
    if (chosen == free_ranges.size()) {
        return error_result(kErrorNoMemory);
    }

    // A block that fits in a free range lies below 2^32, so both fit in 32 bits.
    const FreeRange range = free_ranges[chosen];
    const FreeRange below{range.address, static_cast<uint32_t>(address - range.address)};
    const FreeRange above{static_cast<uint32_t>(address + rounded),
                          static_cast<uint32_t>(range_end(range) - (address + rounded))};
    // The chosen range gives way to what is left on each side. Inserting above first and below in
    // front of it keeps the list in address order, which the searches and the merging in
    // free_block rely on. Empty leftovers are not stored.
    free_ranges.erase(free_ranges.begin() + static_cast<std::ptrdiff_t>(chosen));
    auto at = free_ranges.begin() + static_cast<std::ptrdiff_t>(chosen);
    if (above.size != 0) {
        at = free_ranges.insert(at, above);
    }
    if (below.size != 0) {
        free_ranges.insert(at, below);
    }

    const int32_t uid = next_uid++;
    memory_blocks.emplace(
        uid, MemoryBlock{name, static_cast<uint32_t>(address), static_cast<uint32_t>(rounded)});
    if (trace_kernel()) {
        trace_kernel_line("[kernel] alloc " + name + " size=" + ambrel::hex32(size) + " -> " +
                          ambrel::hex32(static_cast<uint32_t>(address)) +
                          " uid=" + std::to_string(uid));
    }
    return uid;
}

// Null for an unknown uid. The pointer must not be kept past free_block, which erases the record.
const MemoryBlock* Kernel::find_block(int32_t uid) const {
    const auto found = memory_blocks.find(uid);
    return found != memory_blocks.end() ? &found->second : nullptr;
}

// Puts the block's range back at its place in address order and joins it to neighbours that touch
// it. Giving back 0x1100 to 0x1200 between free ranges 0x1000 to 0x1100 and 0x1200 to 0x1300
// leaves one range of 0x300.
int32_t Kernel::free_block(int32_t uid) {
    const auto found = memory_blocks.find(uid);
    if (found == memory_blocks.end()) {
        return error_result(kErrorUnknownMemoryBlock);
    }
    // Copied first, since the erase destroys the record.
    const FreeRange range{found->second.address, found->second.size};
    memory_blocks.erase(found);

    auto at = std::find_if(free_ranges.begin(), free_ranges.end(),
                           [&](const FreeRange& free) { return free.address >= range.address; });
    at = free_ranges.insert(at, range);
    // The following range is merged first, as erasing it leaves the iterator to the current one
    // valid.
    const auto next = at + 1;
    if (next != free_ranges.end() && range_end(*at) == next->address) {
        at->size += next->size;
        free_ranges.erase(next);
    }
    if (at != free_ranges.begin()) {
        const auto previous = at - 1;
        if (range_end(*previous) == at->address) {
            previous->size += at->size;
            free_ranges.erase(at);
        }
    }
    return 0;
}

uint32_t Kernel::free_memory() const {
    // Summed in 64 bits and capped, so the total cannot wrap.
    uint64_t total = 0;
    for (const FreeRange& range : free_ranges) {
        total += range.size;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

// Zero when nothing is free. An aligned request of this size can still fail, because its start may
// have to move up.
uint32_t Kernel::largest_free_memory() const {
    uint32_t largest = 0;
    for (const FreeRange& range : free_ranges) {
        largest = std::max(largest, range.size);
    }
    return largest;
}

}  // namespace kelvane
