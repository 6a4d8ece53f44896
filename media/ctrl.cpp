// sceCtrl: the pad as the game reads it, in buffered samples counted by the
// emulated vblank and in latches of the buttons pressed and released between
// two reads.
#include <algorithm>
#include <cmath>

#include "config/env.h"
#include "config/game_profile.h"
#include "config/store.h"
#include "core/allegrex_context.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "media/bootstrap.h"
#include "media/handlers.h"
#include "media/media_state.h"
#include "kernel/kernel.h"
#include "kernel/load_trace.h"
#include "platform/line_writer.h"

namespace kelvane::gpu::media {

namespace {

constexpr uint32_t kMaxSamples = 64;
// Layout of one sample: the clock in bytes 0 to 3, the button mask in 4 to 7, the four stick axes
// in 8 to 11, and zeros in 12 to 15.
constexpr uint32_t kSampleSize = 16;

// What the handlers share with the two vblank hooks: switches read once from the environment, the
// backlog for buffered reads, and the edges gathered for the latch calls.
struct CtrlState {
    bool switches_read = false;
    bool pad_at_flip = false;
    bool read_waits = false;

    bool sample_hook = false;
    // Vblanks counted since the last buffered read. It stops at kMaxSamples, so a game that has
    // not read for a long time finds at most 64 samples.
    uint32_t pending = 0;
    bool just_read = false;

    bool latch_installed = false;
    uint32_t previous = 0;
    // Edges are ORed in, so a button pressed and released again between two latch reads shows in
    // both make and released.
    uint32_t make = 0;
    uint32_t released = 0;
    uint32_t count = 0;
};

// The vblank hooks stay installed for the life of the kernel they were added
// to; they reach this record through the accessor, so a reset for tests
// keeps them harmless.
CtrlState& ctrl() {
    static CtrlState s;
    if (!s.switches_read) {
        s.switches_read = true;
        s.pad_at_flip = env("PAD_AT_FLIP") != nullptr;
        s.read_waits = env("CTRL_READ_WAITS") != nullptr;
    }
    return s;
}

int round_half_away(float value) { return static_cast<int>(std::lround(value)); }

// Clamps before narrowing, so 256 becomes 255 instead of wrapping to 0.
uint8_t axis(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

// Settles the right stick the game will see, first match wins: a suppressing hook centres it, a
// normalizing hook pushes any deflection to full length, and otherwise a centred stick may be
// replaced by the camera's turn direction.
void right_stick(host::PadState& pad) {
    const CameraHooks* hooks = game().camera_hooks;
    if (hooks != nullptr && hooks->suppress_right_stick != nullptr && hooks->suppress_right_stick()) {
        pad.rx = pad.ry = 128;
        return;
    }
    if (hooks != nullptr && hooks->normalize_right_stick != nullptr && hooks->normalize_right_stick()) {
        int x = pad.rx - 128;
        int y = pad.ry - 128;
        // Only a centred physical stick falls back to the hook's direction, so the player's own
        // deflection has priority.
        if (x == 0 && y == 0) {
            float fx = 0;
            float fy = 0;
            if (hooks->stick_direction != nullptr && hooks->stick_direction(&fx, &fy)) {
                x = round_half_away(fx * 127.0f);
                y = round_half_away(fy * 127.0f);
            }
        }
        // Scales the vector to length 127 and keeps its direction: an offset of (30, 40) has
        // length 50 and becomes (76, 102), stored as 204 and 230. A zero length skips the division
        // and leaves the stick centred.
        const float length = std::sqrt(static_cast<float>(x * x + y * y));
        if (length > 0) {
            pad.rx = axis(round_half_away(static_cast<float>(x) * 127.0f / length) + 128);
            pad.ry = axis(round_half_away(static_cast<float>(y) * 127.0f / length) + 128);
        }
        return;
    }
    if (pad.rx != 128 || pad.ry != 128) {
        return;
    }
    pad.rx = 128;
    if (settings::current().right_stick == settings::RightStick::camera && hooks != nullptr &&
        hooks->turn_direction != nullptr) {
        // Only the sign of the direction counts. 255 and 1 lie equally far from the centre, 127
        // steps each, so both turns are equally strong.
        if (const int t = hooks->turn_direction(); t != 0) {
            pad.rx = t > 0 ? 255 : 1;
        }
    }
}

// The pad reading every handler and vblank hook here uses.
host::PadState pad_at_flip() {
    host::Shell* shell = active_shell();
    if (shell == nullptr) {
        return {};
    }
    if (!ctrl().pad_at_flip) {
        shell->sample_pad();
    }
    // A local copy: right_stick() changes what the game reads, while the shell's own pad, from
    // which present_frame() takes the camera rate, keeps its values.
    host::PadState pad = shell->pad();
    fast_loading::note_buttons(pad.buttons != 0);
    right_stick(pad);
    return pad;
}

// Repeats one reading count times, all with the same time stamp. The stamp is the low 32 bits of
// the microsecond clock, which wrap after about 71 minutes.
void write_pad_samples(ambrel::GuestMemory& memory, uint32_t address, uint32_t count, const host::PadState& pad) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = address + i * kSampleSize;
        memory.store32(at, static_cast<uint32_t>(kernel().clock_us));
        memory.store32(at + 4, pad.buttons);
        memory.store8(at + 8, pad.lx);
        memory.store8(at + 9, pad.ly);
        memory.store8(at + 10, pad.rx);
        memory.store8(at + 11, pad.ry);
        memory.store32(at + 12, 0);
    }
}

// A request for 0 samples is served as 1 and one for 100 as 64, which also bounds the guest memory
// written.
uint32_t sample_count(uint32_t asked) { return std::clamp<uint32_t>(asked, 1, kMaxSamples); }

void sample_vblank() {
    CtrlState& s = ctrl();
    // The vblank that ends a blocking read adds nothing, since that read already delivered its
    // samples. Without this the next read would find one pending and return at once instead of
    // waiting.
    if (s.just_read) {
        s.just_read = false;
        return;
    }
    s.pending = std::min(s.pending + 1, kMaxSamples);
}

// Compares the buttons with those of the previous vblank. Going from 0011 to 0110 adds 0100 to
// make and 0001 to released; bits gathered earlier stay until read_latch() clears them.
void latch_vblank() {
    CtrlState& s = ctrl();
    const uint32_t buttons = pad_at_flip().buttons;
    s.make |= buttons & ~s.previous;
    s.released |= s.previous & ~buttons;
    s.previous = buttons;
    ++s.count;
}

uint32_t read_latch(Runtime& runtime, uint32_t address) {
    CtrlState& s = ctrl();
    if (!s.latch_installed) {
        s.latch_installed = true;
        // Buttons already held when the latch is first used become the starting state, so they do
        // not count as fresh presses. This first call reports no edges and a count of 0.
        s.previous = pad_at_flip().buttons;
        kernel().add_vblank_hook(latch_vblank);
    }
    // A null address only skips the store; the gathered edges and the count are cleared all the
    // same.
    if (address != 0) {
        runtime.memory.store32(address, s.make);
        runtime.memory.store32(address + 4, s.released);
        runtime.memory.store32(address + 8, s.previous);
        runtime.memory.store32(address + 12, ~s.previous);
    }
    const uint32_t count = s.count;
    s.make = 0;
    s.released = 0;
    s.count = 0;
    return count;
}

}  // namespace

void ctrl_set_sampling_cycle(Runtime&, AllegrexContext& context) {
    MediaState& state = media_state();
    const uint32_t previous = state.sampling_cycle;
    state.sampling_cycle = context.gpr[kA0];
    kernel().finish(context, previous);
}

void ctrl_set_sampling_mode(Runtime&, AllegrexContext& context) {
    MediaState& state = media_state();
    const uint32_t previous = state.sampling_mode;
    state.sampling_mode = context.gpr[kA0];
    if (env("TRACE_PAD") != nullptr && previous != state.sampling_mode) {
        platform::print_line(std::cout, "[pad] sceCtrlSetSamplingMode ", state.sampling_mode);
    }
    kernel().finish(context, previous);
}

// Leaves pending and just_read alone and does not block, so a peek does not change what the next
// read returns.
void ctrl_peek_buffer_positive(Runtime& runtime, AllegrexContext& context) {
    const uint32_t count = sample_count(context.gpr[kA1]);
    write_pad_samples(runtime.memory, context.gpr[kA0], count, pad_at_flip());
    kernel().finish(context, count);
}

// Returns at once when vblanks have passed since the last read, otherwise delivers fresh samples
// and blocks. The first read installs the counting hook with nothing pending, so it takes the
// blocking path.
void ctrl_read_buffer_positive(Runtime& runtime, AllegrexContext& context) {
    CtrlState& s = ctrl();
    const uint32_t address = context.gpr[kA0];
    const uint32_t count = sample_count(context.gpr[kA1]);
    if (!s.sample_hook) {
        s.sample_hook = true;
        kernel().add_vblank_hook(sample_vblank);
    }
    if (s.read_waits) {
        trace_pacing("sceCtrlReadBufferPositive", 0);
    } else {
        // The whole backlog is dropped, not just the part delivered: with 3 pending and 1 asked
        // for, the game gets 1 and the next read starts from 0. With 2 pending and 8 asked for, it
        // gets 2.
        const uint32_t pending = s.pending;
        s.pending = 0;
        const uint32_t taken = std::min(count, pending);
        trace_pacing("sceCtrlReadBufferPositive", taken);
        if (pending > 0) {
            write_pad_samples(runtime.memory, address, taken, pad_at_flip());
            kernel().finish(context, taken);
            return;
        }
    }
    // Nothing sampled since the last read: this read's samples are taken now,
    // and the thread waits for the next vblank, which counts as no sample.
    write_pad_samples(runtime.memory, address, count, pad_at_flip());
    s.just_read = true;
    wait_vblanks(context, 0, count);
}

void ctrl_peek_latch(Runtime& runtime, AllegrexContext& context) {
    kernel().finish(context, read_latch(runtime, context.gpr[kA0]));
}

void ctrl_read_latch(Runtime& runtime, AllegrexContext& context) {
    const uint32_t count = read_latch(runtime, context.gpr[kA0]);
    trace_pacing("sceCtrlReadLatch", count);
    // The count is 0 when no vblank passed since the last latch read, so the waiting variant
    // reports at least 1.
    if (ctrl().read_waits) {
        wait_vblanks(context, 0, std::max<uint32_t>(count, 1));
        return;
    }
    kernel().finish(context, count);
}

// Clearing switches_read makes the next ctrl() read the environment again, and clearing the two
// hook flags makes the next reads install their hooks anew.
void reset_ctrl_for_tests() { ctrl() = CtrlState{}; }

}  // namespace kelvane::gpu::media
