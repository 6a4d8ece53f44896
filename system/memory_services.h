// The memory services: SysMem blocks and free sizes over the kernel's block
// allocator, the volatile memory lock, the game's debug text and the DMA
// copy.
#pragma once

#include <cstdint>

#include "core/guest_memory.h"

namespace kelvane {

// The volatile area the lock hands to the game.
inline constexpr uint32_t kVolatileMemoryAddress = 0x08400000;
inline constexpr uint32_t kVolatileMemorySize = 0x400000;
inline constexpr uint32_t kErrorVolatileMemoryLocked = 0x802B0200;

// Copies size bytes within guest memory as a memory move (overlapping ranges
// keep their bytes). False, copying nothing, unless both ranges lie wholly
// in guest memory.
bool dmac_copy(ambrel::GuestMemory& memory, uint32_t destination, uint32_t source, uint32_t size);

}  // namespace kelvane
