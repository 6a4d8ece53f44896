// Named blocks of guest user memory (thread stacks, pools, pipes and the
// game's own allocations) and the free ranges they are cut from.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

struct MemoryBlock {
    std::string name;
    uint32_t address = 0;
    // A multiple of 256.
    uint32_t size = 0;
};

struct FreeRange {
    uint32_t address = 0;
    uint32_t size = 0;
};

// Where allocate_block places a block.
enum MemoryBlockPlacement : uint32_t {
    kPlaceLowest = 0,
    kPlaceHighest = 1,
    kPlaceAtAddress = 2,
    kPlaceLowestAligned = 3,
    kPlaceHighestAligned = 4,
};

}  // namespace kelvane
