/*
 * Divides 1000980 by the vblank period and the vblanks per frame, both raised to at least 1 so
 * neither divisor is zero.
 */
#include "gpu/media/pacing.h"

#include <algorithm>
#include <cstdint>

#include "config/game_profile.h"
#include "kernel/kernel.h"

namespace kelvane::gpu::pacing {

double game_rate() {
    const uint64_t period = std::max<uint64_t>(kernel().vblank_period_us, 1);
    const uint32_t vblanks = std::max<uint32_t>(game().frame_vblanks, 1);
    return 1000980.0 / static_cast<double>(period) / static_cast<double>(vblanks);
}

}  // namespace kelvane::gpu::pacing
