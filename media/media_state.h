// The shared record of the display, controller and GE handlers: the display
// and controller registers, the GE lists and callbacks, the one GeState, and
// the host shell and GE backend the bootstrap made. One process-wide record,
// used on the main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "gpu/ge/backend.h"
#include "gpu/ge/ge_state.h"
#include "host/shell.h"

namespace kelvane::gpu {

struct GeList {
    uint32_t pc = 0;     // next command address
    uint32_t stall = 0;  // 0: none
    int32_t callback_id = -1;
    bool finished = false;
};

// The guest's callback record, four words in this order.
struct GeCallback {
    uint32_t signal_func = 0;
    uint32_t signal_arg = 0;
    uint32_t finish_func = 0;
    uint32_t finish_arg = 0;
};

struct MediaState {
    uint32_t display_mode = 0;
    uint32_t display_width = 480;
    uint32_t display_height = 272;
    uint32_t frame_address = 0;
    uint32_t frame_buffer_width = 0;
    uint32_t frame_pixel_format = 0;
    uint32_t sampling_cycle = 0;
    uint32_t sampling_mode = 0;

    std::map<int32_t, GeCallback> callbacks;
    int32_t next_callback_id = 0;
    std::map<int32_t, GeList> lists;
    int32_t next_list_id = 1;

    // Declared in reverse order of their destruction at exit: the backend
    // goes first, since the window's backend draws with the shell's renderer.
    GeState ge;
    std::unique_ptr<host::Shell> shell;
    std::unique_ptr<GeBackend> backend;
};

// Built on first use, destroyed at exit.
MediaState& media_state();

}  // namespace kelvane::gpu
