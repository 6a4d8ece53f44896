// The sceSasCore library: each function names a SAS core by its first
// argument and forwards to that core; __sceSasCore and __sceSasCoreWithMix
// render one grain and write it into the game's buffer.
#pragma once

#include <cstdint>

namespace ambrel {
class GuestMemory;
}

namespace kelvane {
class HleRegistrar;
}

namespace kelvane::audio {

class SasCore;

// Renders one grain of the core (the voices advance whatever happens next)
// and copies it to `address`, or with `mixing` adds it to what is there,
// scaled by the two volumes (0x1000 is unity).
void sas_core_mix(ambrel::GuestMemory& memory, SasCore& core, uint32_t address, bool mixing, uint32_t left_volume,
                  uint32_t right_volume);

void register_sas_core(HleRegistrar& registrar);

}  // namespace kelvane::audio
