/*
 * Converts a float to a signed 32-bit word, saturating out-of-range input; NaN gives the largest
 * positive word.
 */
#include "core/allegrex_context.h"

#include <cmath>

namespace ambrel {

uint32_t AllegrexContext::fpu_float_to_word(float x, uint32_t mode) const {
    if (std::isnan(x)) {
        return 0x7FFFFFFFu;
    }
    if (std::isinf(x)) {
        return x > 0 ? 0x7FFFFFFFu : 0x80000000u;
    }
    // Double holds both int32 limits exactly, which float cannot do for 2147483647.
    const double d = static_cast<double>(x);
    double rounded;
    switch (mode) {
    // Ties go upwards: 2.5 gives 3 and -2.5 gives -2.
    case 0: rounded = std::floor(d + 0.5); break;
    case 1: rounded = std::trunc(d); break;
    case 2: rounded = std::ceil(d); break;
    case 3: rounded = std::floor(d); break;
    default:
        switch (fcr31 & 3) {
        case 0: rounded = round_half_even(d); break;
        case 1: rounded = std::trunc(d); break;
        case 2: rounded = std::ceil(d); break;
        default: rounded = std::floor(d); break;
        }
        break;
    }
    // The clamps must precede the cast, which is undefined for values out of range.
    if (rounded <= -2147483648.0) {
        return 0x80000000u;
    }
    if (rounded >= 2147483647.0) {
        return 0x7FFFFFFFu;
    }
    return static_cast<uint32_t>(static_cast<int32_t>(rounded));
}

}  // namespace ambrel
