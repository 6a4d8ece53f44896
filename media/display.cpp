// sceDisplay: the display registers, the vblank waits and the frame flip.
// sceDisplaySetFrameBuf is the system's per-frame hook: presenting, camera
// input, screenshots, window events and the decision to stop all run from
// it, on the main thread, in a fixed order.
#include "media/display.h"

#include <algorithm>
#include <chrono>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "config/env.h"
#include "config/game_profile.h"
#include "config/store.h"
#include "core/allegrex_context.h"
#include "core/guest_memory.h"
#include "overlay/overlay.h"
#include "core/runtime.h"
#include "media/bootstrap.h"
#include "media/handlers.h"
#include "media/media_state.h"
#include "gpu/perf/perf.h"
#include "host/camera.h"
#include "host/display_connection.h"
#include "host/gamepad.h"
#include "kernel/kernel.h"
#include "kernel/load_trace.h"
#include "kernel/perf.h"
#include "kernel/log.h"
#include "platform/line_writer.h"
#include "platform/stop_signals.h"
#include "audio/sink.h"
#include "ui/layer.h"

namespace kelvane::gpu::media {

namespace {

constexpr uint64_t kLinesPerFrame = 286;
constexpr uint32_t kLastVisibleLine = 271;
constexpr uint64_t kBlankLines = 14;
constexpr uint32_t kFramePerSecBits = 0x426FC29F;  // 59.94006
constexpr uint64_t kDefaultTraceLimit = 3000;
constexpr uint64_t kDefaultScreenshotEvery = 60;


struct DisplaySwitches {
    bool read = false;
    bool trace_pad = false;
    std::string screenshot_dir;
    bool screenshots = false;
    uint64_t screenshot_every = kDefaultScreenshotEvery;
    bool wait_returns = false;
};

// A limit of 0, the state without TRACE_PACING, writes nothing. Tracing starts at vblank number
// from and ends after limit lines.
struct PacingTrace {
    bool read = false;
    uint64_t limit = 0;
    uint64_t from = 0;
    uint64_t written = 0;
};

// Carries over from one presented frame to the next: the host time at which the last flip started,
// for the camera's time step, and the grid on which deadlines are placed.
struct FlipState {
    bool has_previous_start = false;
    int64_t previous_start_ns = 0;
    FlipGrid grid;
};

DisplaySwitches& switches() {
    static DisplaySwitches s;
    if (!s.read) {
        s.read = true;
        s.trace_pad = env("TRACE_PAD") != nullptr;
        if (const char* dir = env("SCREENSHOT_DIR")) {
            s.screenshots = true;
            s.screenshot_dir = dir;
        }
        if (const char* every = env("SCREENSHOT_EVERY")) {
            // Text that is not a number parses as 0, which take_screenshot() treats as no
            // captures.
            s.screenshot_every = std::strtoull(every, nullptr, 10);
        }
        s.wait_returns = env("VBLANK_WAIT_RETURNS") != nullptr;
    }
    return s;
}

PacingTrace& pacing_trace() {
    static PacingTrace t;
    if (!t.read) {
        t.read = true;
        if (const char* limit = env("TRACE_PACING")) {
            const long long value = std::strtoll(limit, nullptr, 10);
            // Values below 2, such as a plain "1" or text that is not a number, select the default
            // of 3000 lines; from 2 up the value is the limit itself.
            t.limit = value < 2 ? kDefaultTraceLimit : static_cast<uint64_t>(value);
        }
        if (const char* from = env("TRACE_PACING_FROM")) {
            t.from = std::strtoull(from, nullptr, 10);
        }
    }
    return t;
}

FlipState& flip_state() {
    static FlipState f;
    return f;
}

// Values up to 0xFFFFFF are offsets into VRAM and get its base added: 0x88000 becomes kVramBase |
// 0x88000. Larger values are already full addresses and pass unchanged.
uint32_t displayed_address(uint32_t frame_address) {
    return frame_address > 0xFFFFFF ? frame_address : (frame_address | kVramBase);
}

float camera_speed(const CameraHooks* hooks) {
    return hooks != nullptr && hooks->speed != nullptr ? hooks->speed() : settings::current().camera_speed;
}

PresentedFrameHook& presented_frame_hook() {
    static PresentedFrameHook hook = nullptr;
    return hook;
}

// Presenting with the deadline, then the camera of the frame.
bool present_frame(Runtime& runtime, host::Shell& shell, const PresentedImage& image, uint32_t address,
                   int64_t start_ns) {
    Kernel& k = kernel();
    FlipState& flip = flip_state();
    shell.set_fast_forward(fast_loading::active());
    // A game profile with 0 vblanks per frame is treated as 1, so the length is 0 only when the
    // vblank period itself is.
    const uint64_t length = k.vblank_period_us * std::max<uint32_t>(1, game().frame_vblanks);
    const uint64_t time = flip.grid.place(k.last_vblank_us, length);
    const bool presented = shell.present(image, address, flip_deadline(k, time));

    // The first frame has no predecessor, so its own start is used and the camera advances by a
    // time step of 0.
    if (!flip.has_previous_start) {
        flip.has_previous_start = true;
        flip.previous_start_ns = start_ns;
    }
    const float dt = static_cast<float>(static_cast<double>(start_ns - flip.previous_start_ns) / 1e9);
    flip.previous_start_ns = start_ns;

    const host::PadState pad = shell.pad();
    // Maps the axis around its centre of 128: 255 gives 1.0 and 128 gives 0. The value comes
    // straight from the shell, without the changes right_stick() makes for the game.
    camera::set_rate(camera::Source::pad, (static_cast<float>(pad.rx) - 128.0f) / 127.0f,
                     (static_cast<float>(pad.ry) - 128.0f) / 127.0f);
    const CameraHooks* hooks = game().camera_hooks;
    // Without camera hooks nothing would use the motion gathered, so it is discarded. The order
    // matters: the pad's rate is set first, then the hooks run, and advance() comes last.
    if (hooks == nullptr) {
        camera::discard();
    } else if (hooks->per_frame != nullptr) {
        hooks->per_frame(runtime);
    }
    const float aspect = shell.game_aspect();
    if (game().frame_hook != nullptr) {
        game().frame_hook(runtime, aspect);
    }
    camera::advance(dt, camera_speed(hooks));
    return presented;
}

void take_screenshot(GeBackend& backend) {
    const DisplaySwitches& s = switches();
    const uint64_t frame = backend.frames_presented();
    // The check for 0 has to stand before the remainder, which would otherwise divide by zero.
    // With an interval of 60, frame 120 is written as frame_120.bmp and frame 121 is skipped.
    if (!s.screenshots || s.screenshot_every == 0 || frame % s.screenshot_every != 0) {
        return;
    }
    const std::string path = s.screenshot_dir + "/frame_" + std::to_string(frame) + ".bmp";
    if (backend.capture_frame(path)) {
        platform::print_line(std::cout, "[render] frame ", frame, " (", backend.draws_submitted(), " draws) -> ", path);
    } else {
        log_once("capture-failed", "[render] cannot capture the frame to " + path +
                                       "; no further capture is reported");
    }
}

MenuSteps& menu_steps() {
    static MenuSteps steps;
    return steps;
}

// Why the run ends once the window's events say it does.
void stop_closed(Runtime& runtime, host::Shell& shell) {
    const std::string lost = host::display_connection_lost();
    // The most specific cause wins: a stop signal, then a lost display connection, and only then
    // the plain end of the window or the input script.
    if (platform::stop_signal() != 0) {
        runtime.stop(platform::stop_signal_reason());
    } else if (!lost.empty()) {
        runtime.stop("display connection lost (" + lost + ")");
    } else {
        runtime.stop(shell.has_window() ? "window closed" : "quit from the input script");
    }
}

// After the event pump, while the program goes on: the menu's quit request,
// then opening the menu over the running game or modally.
void menu_after_events(Runtime& runtime, host::Shell& shell) {
    const MenuSteps& steps = menu_steps();
    // A null take_quit_request stands for no menu at all. The other steps used below are called
    // without a check, so whoever sets this one has to supply them too.
    if (steps.take_quit_request == nullptr) {
        return;
    }
    if (steps.take_quit_request()) {
        runtime.stop("quit from the menu");
        return;
    }
    // A menu already drawn over the game is not opened a second time.
    if (steps.menu_over_game() || !steps.menu_requested()) {
        return;
    }
    // A menu that does not pause is only opened here; the game goes on and flip() draws the menu
    // with each frame.
    if (!steps.menu_pauses()) {
        steps.open_menu_over_game();
        return;
    }
    // The modal path: run_menu() holds the guest's flip until the menu is left, so interpolation
    // and sound are paused first. Sound resumes and the measurement restarts whichever way the
    // menu ended, before the result is looked at.
    shell.pause_interpolation();
    audio::AudioSink& sink = audio::AudioSink::instance();
    sink.set_paused(true);
    const bool resumed = steps.run_menu();
    sink.set_paused(false);
    perf::restart_measurement();
    if (!resumed) {
        // A window closed while the menu was up ends the run as a window
        // closed anywhere else does; only the menu's Quit is a quit.
        if (ui::Layer::get().quit) {
            stop_closed(runtime, shell);
        } else {
            runtime.stop("quit from the menu");
        }
    }
}

// Window events and the camera's touch and mouse motion after the frame;
// stops the run once the window closed or the input script ended.
void after_frame(Runtime& runtime, host::Shell& shell) {
    const bool open = shell.pump_events();
    const settings::Settings& settings = settings::current();
    const float speed = camera_speed(game().camera_hooks);
    // Carries a game's own camera speed over to touch and mouse: with a setting of 120 and a hook
    // reporting 60, both move at half rate. Without a speed hook the scale is 1 for any setting of
    // at least 1. The lower bound of 1 keeps a setting of 0 from dividing by zero.
    const float scale = speed / std::max(1.0f, settings.camera_speed);

    const host::MouseMotion touch = shell.take_touch_motion();
    if (touch.x != 0 || touch.y != 0) {
        const float rate = scale * settings.touch_camera_speed;
        camera::add_motion(camera::Source::touch, touch.x * rate, touch.y * rate);
    }
    const host::MouseMotion mouse = shell.take_mouse_motion();
    if (mouse.x != 0 || mouse.y != 0) {
        const input::MouseTurn turn = input::mouse_turn(mouse.x, mouse.y, settings.mouse_sensitivity,
                                                        settings.invert_mouse_x, settings.invert_mouse_y, scale);
        camera::add_motion(camera::Source::mouse, turn.x, turn.y);
        if (switches().trace_pad) {
            platform::print_line(std::cout, "[pad] mouse ", mouse.x, ',', mouse.y, " -> ", turn.x, ',', turn.y,
                                 " degrees");
        }
    }
    // A closed window is handled before the menu, so no menu opens on a run that is ending.
    if (!open) {
        stop_closed(runtime, shell);
        return;
    }
    menu_after_events(runtime, shell);
}

// Runs one guest frame end to end: upload if the processor drew it, overlay, write-back,
// presentation with the camera, timing, screenshot, backend end of frame, then events and menu.
// Steps that need a window are skipped without a shell, while the backend's steps still run.
void flip(Runtime& runtime) {
    trace_pacing("sceDisplaySetFrameBuf", -1);
    load_trace::note_flip();
    // Stands before the backend check, so overlays are revalidated at each flip even when nothing
    // is drawn.
    revalidate_overlays(runtime);
    GeBackend* backend = running_backend();
    if (backend == nullptr) {
        // Nothing is drawn, but the guest frame still ends: the counters'
        // seconds, reports and alternate phases run on guest frames.
        perf::end_frame(kernel().clock_us, true);
        return;
    }
    host::Shell* shell = active_shell();
    const MediaState& state = media_state();
    const uint32_t address = displayed_address(state.frame_address);
    // Taken before the upload and the overlay, so the render time covers them as well as
    // presenting. The same value gives the camera its time step.
    const int64_t start_ns = kernel().host_time.now_ns();

    // A frame in VRAM needs no upload here. One outside it is uploaded only in the 32-bit format,
    // because upload_picture() reckons with four bytes per pixel.
    if (!in_vram(address) && state.frame_pixel_format == kPixel8888) {
        // The processor drew the frame in main memory.
        upload_picture(runtime, *backend, address, state.display_width, state.display_height,
                       state.frame_buffer_width);
    }
    // The menu or overlay is drawn before display_image() is asked for the picture to present.
    if (shell != nullptr && menu_steps().draw_over_game != nullptr) {
        menu_steps().draw_over_game();
    } else {
        ui::Layer::get().overlay_frame();
    }
    backend->write_back_frame(runtime.memory);
    const PresentedImage image = backend->display_image(address);
    // Without a shell the frame counts as presented when the backend has an image; with one, the
    // shell's own answer replaces this.
    bool presented = image.kind != PresentedImageKind::none;
    if (shell != nullptr) {
        presented = present_frame(runtime, *shell, image, address, start_ns);
        if (PresentedFrameHook hook = presented_frame_hook()) {
            hook(runtime, static_cast<uint32_t>(backend->frames_presented()));
        }
    }
    perf::add_render_time(std::chrono::nanoseconds(kernel().host_time.now_ns() - start_ns));
    // The kernel's pacing sleeps since the last flip belong to this frame.
    if (const int64_t paced = perf::take_pacing_second(); paced > 0) {
        perf::add_pacing_time(std::chrono::nanoseconds(paced));
    }
    perf::end_frame(kernel().clock_us, presented);
    // Captured before end_frame() closes the backend's frame.
    take_screenshot(*backend);
    backend->end_frame();
    // Comes last because it may stop the run or stay in a modal menu for a long time; by now the
    // frame's times are recorded and the backend's frame is closed.
    if (shell != nullptr) {
        after_frame(runtime, *shell);
    }
}

}  // namespace

// One hook at a time: a new one replaces the old, and null removes it. It is called only for
// frames that go through a shell.
void set_presented_frame_hook(PresentedFrameHook hook) {
    presented_frame_hook() = hook;
}

void set_menu_steps(const MenuSteps& steps) {
    menu_steps() = steps;
}

void upload_picture(Runtime& runtime, GeBackend& backend, uint32_t address, uint32_t width, uint32_t height,
                    uint32_t buffer_width) {
    // A buffer narrower than the picture would have the backend read its
    // rows past the span checked here.
    if (buffer_width < width) {
        return;
    }
    // The size is computed in 64 bits, since a large width and height from the game would wrap in
    // 32. A 512 by 272 buffer needs 557056 bytes; if the guest memory cannot supply the span, the
    // pointer is null and nothing is uploaded.
    const uint8_t* pixels = std::as_const(runtime.memory).raw_pointer(address, uint64_t{buffer_width} * height * 4);
    if (pixels != nullptr) {
        backend.upload_frame(address, pixels, width, height, buffer_width);
    }
}

// Keeps frames on an even grid when a flip comes slightly late. With length 100 and the last frame
// at 1000, a time of 1150 is pulled back to 1100, so a flip at 1200 is again exactly one frame
// later. Times less than one length after the last frame, or three or more after it, are kept and
// start a new grid, as does a changed length.
uint64_t FlipGrid::place(uint64_t time, uint64_t length) {
    if (length != frame_length) {
        frame_length = length;
    } else if (has_last && length != 0 && time >= last_time + length && time < last_time + 3 * length) {
        time -= (time - last_time) % length;
    }
    last_time = time;
    has_last = true;
    return time;
}

// Translates guest time to host time through the pacing anchors: with the clock anchor at 1000 us,
// a frame at 3000 us is due 2000000 ns after the host anchor. There is no deadline before the
// anchors are set or while pacing runs fast.
std::optional<std::chrono::steady_clock::time_point> flip_deadline(const Kernel& k, uint64_t time) {
    if (!k.pacing_anchored || k.pacing_fast) {
        return std::nullopt;
    }
    // Signed, so a frame time before the anchor gives an earlier deadline instead of a huge
    // unsigned one.
    const int64_t guest_us = static_cast<int64_t>(time) - k.pacing_clock_anchor;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(k.pacing_host_anchor + guest_us * 1000));
}

uint32_t current_line(const Kernel& k) {
    if (k.vblank_period_us == 0) {
        return 0;
    }
    const uint64_t since = k.clock_us - k.last_vblank_us;
    return static_cast<uint32_t>((since * kLinesPerFrame / k.vblank_period_us) % kLinesPerFrame);
}

// Writes one line per traced call with the clock, the vblank number, the time since that vblank
// and the calling thread. A negative value means the call has no number to show, and none is
// printed.
void trace_pacing(std::string_view name, long long value) {
    PacingTrace& t = pacing_trace();
    const Kernel& k = kernel();
    if (t.written >= t.limit || k.vblank_count < t.from) {
        return;
    }
    const Thread* thread = k.find_thread(k.current_thread);
    // A string_view need not end in a null character, which printf's %s relies on, so the name is
    // copied.
    const std::string label(name);
    // The stream's lock is held over the pieces, so the line leaves whole.
    ::flockfile(stdout);
    std::printf("[pacing] %12.3f ms v%-7llu +%5llu us %-20s %s", static_cast<double>(k.clock_us) / 1000.0,
                static_cast<unsigned long long>(k.vblank_count),
                static_cast<unsigned long long>(k.clock_us - k.last_vblank_us),
                thread != nullptr ? thread->name.c_str() : "?", label.c_str());
    if (value >= 0) {
        std::printf(" %lld", value);
    }
    std::printf("\n");
    ::funlockfile(stdout);
    // Flushed with the last line, so the finished trace does not sit in the buffer while the game
    // goes on.
    if (++t.written == t.limit) {
        std::fflush(stdout);
    }
}

// Blocks the calling thread and hands over the result its call will return. This takes the place
// of finish(), so callers return right after it. Single waits pass a count of 0, the multi wait at
// least 1.
void wait_vblanks(AllegrexContext& context, int32_t count, uint32_t result) {
    WaitState wait;
    wait.kind = WaitKind::vblank;
    wait.object = count;
    kernel().block(context, wait, result);
}

// The sizes are taken as the game gives them: each use bounds them, the
// upload of a processor-drawn frame by the guest memory it covers and the
// renderer by the largest image it makes.
void display_set_mode(Runtime&, AllegrexContext& context) {
    MediaState& state = media_state();
    state.display_mode = context.gpr[kA0];
    state.display_width = context.gpr[kA1];
    state.display_height = context.gpr[kA2];
    kernel().finish(context, 0);
}

void display_set_frame_buf(Runtime& runtime, AllegrexContext& context) {
    MediaState& state = media_state();
    // The three registers have to be stored before flip(), which reads them from the media state
    // to find the picture.
    state.frame_address = context.gpr[kA0];
    state.frame_buffer_width = context.gpr[kA1];
    state.frame_pixel_format = context.gpr[kA2];
    flip(runtime);
    kernel().finish(context, 0);
}

void display_get_frame_buf(Runtime& runtime, AllegrexContext& context) {
    const MediaState& state = media_state();
    // Reports the values exactly as the game set them; the address is not turned into the full one
    // displayed_address() forms.
    const uint32_t values[3] = {state.frame_address, state.frame_buffer_width, state.frame_pixel_format};
    for (int i = 0; i < 3; ++i) {
        // Each of the three pointers may be null on its own, and then only that value is left out.
        if (const uint32_t pointer = context.gpr[kA0 + i]; pointer != 0) {
            runtime.memory.store32(pointer, values[i]);
        }
    }
    kernel().finish(context, 0);
}

void display_wait_vblank_start(Runtime&, AllegrexContext& context) {
    trace_pacing("sceDisplayWaitVblankStart", -1);
    wait_vblanks(context, 0, 0);
}

void display_wait_vblank_start_multi(Runtime&, AllegrexContext& context) {
    // Read as signed, so 0xFFFFFFFF is -1 and, like 0, becomes a wait of one vblank.
    const int32_t count = static_cast<int32_t>(context.gpr[kA0]);
    trace_pacing("sceDisplayWaitVblankStartMultiCB", count);
    wait_vblanks(context, std::max(count, 1), 0);
}

void display_wait_vblank(Runtime&, AllegrexContext& context) {
    trace_pacing("sceDisplayWaitVblank", -1);
    const Kernel& k = kernel();
    // Within the first 14 of 286 lines after a vblank the call returns 1 without waiting; a period
    // of 16683 us puts that limit at 816 us. VBLANK_WAIT_RETURNS makes every call take this path.
    if (switches().wait_returns || k.clock_us - k.last_vblank_us < k.vblank_period_us * kBlankLines / kLinesPerFrame) {
        kernel().finish(context, 1);
        return;
    }
    wait_vblanks(context, 0, 0);
}

void display_get_frame_per_sec(Runtime&, AllegrexContext& context) {
    // The float result goes into the first floating-point register, as an exact bit pattern that
    // no decimal conversion can shift; finish() only supplies the integer result.
    context.fpr[0] = std::bit_cast<float>(kFramePerSecBits);
    kernel().finish(context, 0);
}

void display_get_current_hcount(Runtime&, AllegrexContext& context) {
    log_once("display-hcount", "[display] sceDisplayGetCurrentHcount (UNVERIFIED: no game traced yet)");
    kernel().finish(context, current_line(kernel()));
}

void display_is_vblank(Runtime&, AllegrexContext& context) {
    log_once("display-isvblank", "[display] sceDisplayIsVblank (UNVERIFIED: no game traced yet)");
    kernel().finish(context, current_line(kernel()) > kLastVisibleLine ? 1 : 0);
}

void display_get_vcount(Runtime&, AllegrexContext& context) {
    const uint64_t count = kernel().vblank_count;
    trace_pacing("sceDisplayGetVcount", static_cast<long long>(count));
    // The trace shows the full 64-bit count, while the game gets its low 32 bits, so its counter
    // wraps.
    kernel().finish(context, static_cast<uint32_t>(count));
}

// Clearing the read flags makes the next use read the environment again. The menu steps and the
// presented-frame hook are not reset and stay installed.
void reset_display_for_tests() {
    switches() = DisplaySwitches{};
    pacing_trace() = PacingTrace{};
    flip_state() = FlipState{};
}

}  // namespace kelvane::gpu::media
