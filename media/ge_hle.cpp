// sceGe_user: display lists run at once, synchronously, inside the enqueue
// and stall-update calls; signals and finish commands become guest interrupt
// calls of the game's GE callbacks. Since a list has done all it can by the
// time its call returns, the sync calls only report and tidy up.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/env.h"
#include "core/allegrex_context.h"
#include "core/error.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "media/bootstrap.h"
#include "media/handlers.h"
#include "media/media_state.h"
#include "gpu/perf/perf.h"
#include "kernel/kernel.h"
#include "kernel/log.h"

namespace kelvane::gpu::media {

namespace {

constexpr uint32_t kEdramAddress = 0x04000000;
constexpr uint32_t kEdramSize = 0x00200000;
constexpr uint32_t kAddressMask = 0x0FFFFFFF;
constexpr uint32_t kErrorUnknownList = 0x800200D2;
constexpr uint32_t kListBusy = 2;
constexpr uint32_t kFinishBit = 0x10000;

// Entries a game can leave behind: lists that never reach their end, and
// finished ones while it never calls sceGeDrawSync. The GE itself queues far
// fewer at once; past this the oldest entry goes, finished ones first.
constexpr size_t kMaxListEntries = 256;

struct Switches {
    bool read = false;
    bool no_depth_readback = false;
};

Switches& switches() {
    static Switches s;
    return s;
}

bool no_depth_readback() {
    Switches& s = switches();
    if (!s.read) {
        s.no_depth_readback = env("NO_DEPTH_READBACK") != nullptr;
        s.read = true;
    }
    return s.no_depth_readback;
}

// The callback record a list names, copied so that a callback unset while a
// list is between runs cannot leave the sink holding a dangling entry.
struct CallbackRef {
    bool present = false;
    GeCallback entry;
};

// The callback of the latest run, where the signal sink finds it: a sink
// holding only two pointers is made without allocating.
CallbackRef& run_callback() {
    static CallbackRef callback;
    return callback;
}

void signal_sink(Runtime& runtime, const CallbackRef& callback, uint32_t code, uint32_t pc) {
    if (!callback.present) {
        return;
    }
    const bool finish = (code & kFinishBit) != 0;
    const uint32_t handler = finish ? callback.entry.finish_func : callback.entry.signal_func;
    const uint32_t argument = finish ? callback.entry.finish_arg : callback.entry.signal_arg;
    if (handler == 0) {
        return;
    }
    if (!finish && !no_depth_readback()) {
        if (GeBackend* backend = running_backend()) {
            const GeState& ge = media_state().ge;
            char reason[32];
            std::snprintf(reason, sizeof reason, "signal 0x%X", code & 0xFFFF);
            backend->write_back_depth(ge.framebuffer_address, ge.depth_address, ge.depth_width, runtime.memory,
                                      reason);
        }
    }
    InterruptCall call;
    call.handler = handler;
    call.args[0] = code & 0xFFFF;
    call.args[1] = argument;
    call.args[2] = pc;
    call.args[3] = 0;
    call.arg_count = 4;
    kernel().queue_interrupt(std::move(call));
}

// One row address of a transfer; nothing when it leaves the 32-bit space.
bool row_address(uint32_t base, uint32_t x, uint64_t y, uint32_t stride, uint32_t bytes, uint32_t& out) {
    const uint64_t address = uint64_t{base} + (y * stride + x) * bytes;
    if (address > 0xFFFFFFFFull) {
        return false;
    }
    out = static_cast<uint32_t>(address);
    return true;
}

void transfer_sink(Runtime& runtime, const BlockTransfer& transfer) {
    if (GeBackend* backend = running_backend()) {
        backend->block_transfer(transfer, runtime.memory);
    }
    const uint64_t length = uint64_t{transfer.width} * transfer.bytes_per_pixel;
    for (uint32_t r = 0; r < transfer.height; ++r) {
        uint32_t source = 0;
        uint32_t destination = 0;
        uint8_t* from = nullptr;
        uint8_t* to = nullptr;
        if (row_address(transfer.src_address, transfer.src_x, uint64_t{transfer.src_y} + r, transfer.src_stride,
                        transfer.bytes_per_pixel, source) &&
            row_address(transfer.dst_address, transfer.dst_x, uint64_t{transfer.dst_y} + r, transfer.dst_stride,
                        transfer.bytes_per_pixel, destination)) {
            from = runtime.memory.raw_pointer(source, length);
            to = runtime.memory.raw_pointer(destination, length);
        }
        if (from == nullptr || to == nullptr) {
            log_once("ge-transfer-range", "[ge] block transfer outside guest memory skipped");
            return;
        }
        std::memmove(to, from, length);
    }
    if (GeBackend* backend = running_backend()) {
        backend->begin_display_list();
    }
}

void run_ge_list(Runtime& runtime, int32_t id) {
    MediaState& state = media_state();
    const auto found = state.lists.find(id);
    if (found == state.lists.end()) {
        return;
    }
    GeList& list = found->second;
    const auto started = std::chrono::steady_clock::now();

    CallbackRef& callback = run_callback();
    const auto entry = state.callbacks.find(list.callback_id);
    callback.present = entry != state.callbacks.end();
    callback.entry = callback.present ? entry->second : GeCallback{};
    GeState& ge = state.ge;
    ge.signal_sink = [&runtime, &callback](uint32_t code, uint32_t pc) { signal_sink(runtime, callback, code, pc); };

    if (GeBackend* backend = running_backend()) {
        backend->begin_display_list();
        ge.gpu_decode = backend->gpu_decode();
        ge.check_gpu_decode = backend->check_gpu_decode();
        ambrel::GuestMemory& memory = runtime.memory;
        ge.draw_sink = [backend, &memory](const DrawCall& draw) { backend->submit(draw, memory); };
    }
    ge.transfer_sink = [&runtime](const BlockTransfer& transfer) { transfer_sink(runtime, transfer); };

    bool finished = false;
    try {
        perf::SplitScope scope(perf::Split::lists);
        list.pc = ge.execute(runtime.memory, list.pc, list.stall, finished);
    } catch (const ambrel::Error& error) {
        const char* what = error.what();
        log_once("ge-list-error", std::string("[ge] display list aborted: ") +
                                      (what != nullptr && *what != '\0' ? what : "Unknown exception"));
        finished = true;
    }
    list.finished = finished;

    ge.draw_sink = nullptr;
    ge.transfer_sink = nullptr;
    perf::add_render_time(std::chrono::steady_clock::now() - started);
}

// Makes room for one more entry.
void bound_list_entries(MediaState& state) {
    if (state.lists.size() < kMaxListEntries) {
        return;
    }
    for (auto it = state.lists.begin(); it != state.lists.end(); ++it) {
        if (it->second.finished) {
            state.lists.erase(it);
            return;
        }
    }
    state.lists.erase(state.lists.begin());
}

}  // namespace

void return_zero(Runtime&, AllegrexContext& context) { kernel().finish(context, 0); }

void ge_edram_get_addr(Runtime&, AllegrexContext& context) { kernel().finish(context, kEdramAddress); }

void ge_edram_get_size(Runtime&, AllegrexContext& context) { kernel().finish(context, kEdramSize); }

void ge_set_callback(Runtime& runtime, AllegrexContext& context) {
    MediaState& state = media_state();
    const int32_t id = state.next_callback_id++;
    const uint32_t record = context.gpr[kA0];
    GeCallback callback;
    callback.signal_func = runtime.memory.load32(record);
    callback.signal_arg = runtime.memory.load32(record + 4);
    callback.finish_func = runtime.memory.load32(record + 8);
    callback.finish_arg = runtime.memory.load32(record + 12);
    state.callbacks[id] = callback;
    kernel().finish(context, static_cast<uint32_t>(id));
}

void ge_unset_callback(Runtime&, AllegrexContext& context) {
    media_state().callbacks.erase(static_cast<int32_t>(context.gpr[kA0]));
    kernel().finish(context, 0);
}

void ge_list_enqueue(Runtime& runtime, AllegrexContext& context) {
    MediaState& state = media_state();
    bound_list_entries(state);
    const int32_t id = state.next_list_id++;
    GeList list;
    list.pc = context.gpr[kA0] & kAddressMask;
    list.stall = context.gpr[kA1] & kAddressMask;
    list.callback_id = static_cast<int32_t>(context.gpr[kA2]);
    state.lists[id] = list;
    // Counted once here: the stall updates that extend it are the same list.
    perf::count_display_list();
    run_ge_list(runtime, id);
    kernel().finish(context, static_cast<uint32_t>(id));
}

void ge_list_update_stall_addr(Runtime& runtime, AllegrexContext& context) {
    MediaState& state = media_state();
    const int32_t id = static_cast<int32_t>(context.gpr[kA0]);
    const auto found = state.lists.find(id);
    if (found == state.lists.end()) {
        kernel().finish(context, kErrorUnknownList);
        return;
    }
    found->second.stall = context.gpr[kA1] & kAddressMask;
    // A finished list has nothing left to run: going on from the word after
    // its end command would execute whatever memory follows as GE commands.
    if (!found->second.finished) {
        run_ge_list(runtime, id);
    }
    kernel().finish(context, 0);
}

void ge_list_sync(Runtime&, AllegrexContext& context) {
    const MediaState& state = media_state();
    const auto found = state.lists.find(static_cast<int32_t>(context.gpr[kA0]));
    const bool busy = found != state.lists.end() && !found->second.finished;
    kernel().finish(context, busy ? kListBusy : 0);
}

void ge_draw_sync(Runtime&, AllegrexContext& context) {
    std::erase_if(media_state().lists, [](const auto& entry) { return entry.second.finished; });
    kernel().finish(context, 0);
}

void reset_ge_for_tests() { switches() = Switches{}; }

}  // namespace kelvane::gpu::media
