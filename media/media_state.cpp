/*
 * Keeps the one shared record in a function-local static, independent of start-up order.
 */
#include "media/media_state.h"

namespace kelvane::gpu {

MediaState& media_state() {
    static MediaState state;
    return state;
}

}  // namespace kelvane::gpu
