/*
 * Adds game-specific behaviour on top of the emulated PSP calls. register_vesk_hle wraps the
 * handlers already bound for the frame-buffer flip and the draw sync, and adds five calls. From
 * then on the flip wrapper counts frames and sets the pacing, while the draw-sync wrapper picks
 * the vblank period and edits the race's words in guest memory. Separately, view_aspect_frame puts
 * vesk::perspective in place of the game's view set-up; it changes the aspect argument and calls
 * the game's function. These paths share the one LayerState behind state().
 */
#include "app/game_layer.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "config/env.h"
#include "config/store.h"
#include "core/error.h"
#include "core/linked_corpus.h"
#include "core/runtime.h"
#include "diagnostics/audio_capture.h"
#include "diagnostics/test_hooks.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"
#include "platform/clock.h"
#include "platform/line_writer.h"
#include "ui/layer.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::GuestMemory;
using ambrel::Runtime;

// --- the game's addresses ---

constexpr uint32_t kRaceWordA = 0x08A8C5F4;
// This address holds a pointer to the race record; the two offsets below are added to the
// pointer's value, not to this address.
constexpr uint32_t kRaceRecordWord = 0x08A8E960;
constexpr uint32_t kFrameRateModeOffset = 0x116C;
constexpr uint32_t kFlashWordOffset = 0x117C;
// Reaches just past the flash word: 0x117C plus its 4 bytes is 0x1180.
constexpr uint32_t kRaceRecordSpan = 0x1180;
constexpr uint32_t kViewSetup = 0x08A31148;
// The view set-up has several callers; a return address equal to this one marks the call as the
// race camera's.
constexpr uint32_t kRaceCameraReturn = 0x088402C0;
constexpr uint32_t kViewBase = 0x08B1FB18;
constexpr uint32_t kViewWidth = 0x08B1FB14;

constexpr uint32_t kUserRamBegin = 0x08800000;
constexpr uint32_t kUserRamLast = 0x09FFFFFF;
// One past the last byte, in 64 bits, so that a pointer plus an offset can be compared without
// wrapping at 32 bits.
constexpr uint64_t kUserRamEnd = 0x0A000000;

constexpr float kPspAspect = 480.0f / 272.0f;

// --- HLE ---

constexpr uint32_t kSetFrameBufNid = 0x289D82FE;
constexpr uint32_t kDrawSyncNid = 0xB287BD61;
constexpr const char* kDisplayModule = "sceDisplay";
constexpr const char* kGeModule = "sceGe_user";
constexpr const char* kThreadMan = "ThreadManForUser";
constexpr uint32_t kErrorUnknownVTimer = 0x800201C1;

// Register numbers of the MIPS calling convention: a0 to a3 carry the first four integer arguments
// and ra the return address. f13 is where the view set-up receives its aspect.
constexpr int kA0 = 4;
constexpr int kA1 = 5;
constexpr int kA2 = 6;
constexpr int kA3 = 7;
constexpr int kF13 = 13;
constexpr int kRa = 31;

// --- display rate ---

constexpr double kFullRateAbove = 60.5;
// A faster display is treated as one of this rate.
constexpr double kHighestRate = 240.0;
// The share by which the game runs below the display's rate: 0.005 keeps it half a percent slower.
constexpr double kDefaultMargin = 0.005;

constexpr int64_t kTraceIntervalNs = 1'000'000'000;

// The state leaves not_installed once, for one of the other two, and stays there until the tests
// reset the layer.
enum class AspectState { not_installed, installed, unavailable };

using Registration = void (*)(ambrel::CorpusRuntime&);
using SteadyClock = int64_t (*)();

struct LayerState {
    uint64_t flip_count = 0;

    // Nothing means that no usable number was given, and the kernel's pacing is then left alone.
    // Zero is a real value: paced from the start.
    std::optional<uint64_t> paced_from;
    bool paced_line_printed = false;

    bool frame_switches_read = false;
    uint64_t exit_at_frame = 0;
    uint64_t frame_log = 0;

    // The last choice made, kept so that choose_display_rate can tell a change from a repeat.
    uint32_t rate_mode = 0;
    uint64_t rate_period_us = 0;
    bool rate_chosen = false;
    // Empty until the environment is read. After that, 0 stands for no usable setting and sends
    // the question to the shell.
    std::optional<double> display_hz;
    std::optional<double> display_margin;

    bool sixty_line_printed = false;
    bool smooth_line_printed = false;

    bool unlock_all = false;

    AspectState aspect_state = AspectState::not_installed;
    // The game's own view set-up, which vesk::perspective calls; it must be filled before the
    // override is registered.
    ambrel::RecompiledFunction game_view = nullptr;
    float target_aspect = kPspAspect;
    // Whether the width now in guest memory was written here, so that a return to the PSP's shape
    // undoes only this layer's own change.
    bool widened = false;
    uint64_t race_calls = 0;
    uint64_t race_widened = 0;
    uint64_t other_calls = 0;
    uint64_t other_widened = 0;
    std::optional<bool> trace_aspect;
    bool trace_reported = false;
    int64_t next_trace_ns = 0;

    // The tests replace these two to feed in a made-up corpus and clock.
    Registration registration = ambrel::register_generated_functions;
    SteadyClock now_ns = platform::monotonic_ns;
};

// Created on first use; the one-time reads inside fill in on the main thread.
LayerState& state() {
    static LayerState instance;
    return instance;
}

// The tolerance absorbs rounding yet keeps real shapes apart: 16:9 is about 1.7778 and 480:272
// about 1.7647. A NaN matches nothing.
bool same_aspect(float a, float b) {
    return std::fabs(a - b) < 0.0001f;
}

bool in_user_ram(uint32_t value) {
    return value >= kUserRamBegin && value <= kUserRamLast;
}

float load_float(const GuestMemory& memory, uint32_t address) {
    return std::bit_cast<float>(memory.load32(address));
}

void store_float(GuestMemory& memory, uint32_t address, float value) {
    memory.store32(address, std::bit_cast<uint32_t>(value));
}

// A guest memory smaller than the game's leaves its words unreadable: the
// game is then not in a race.
std::optional<uint32_t> load_word(const GuestMemory& memory, uint32_t address) {
    if (!memory.contains(address, 4)) {
        return std::nullopt;
    }
    return memory.load32(address);
}

// Both words must hold pointers into user RAM. A zero or a stray value in either one counts as
// being outside a race.
bool in_race(const GuestMemory& memory) {
    const std::optional<uint32_t> a = load_word(memory, kRaceWordA);
    const std::optional<uint32_t> record = load_word(memory, kRaceRecordWord);
    return a && record && in_user_ram(*a) && in_user_ram(*record);
}

// The whole text is one unsigned decimal number.
std::optional<uint64_t> parse_flip_number(std::string_view text) {
    uint64_t value = 0;
    // from_chars takes no leading blank or sign here, and an overflow is an error. "120" is
    // accepted; "120x" parses but stops before the end of the text, so it is refused.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The leading digits as a number (none gives 0); too many digits give the
// largest number.
uint64_t leading_number(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    uint64_t value = 0;
    for (const char* c = text; *c >= '0' && *c <= '9'; ++c) {
        const uint64_t digit = static_cast<uint64_t>(*c - '0');
        // Tests before multiplying, since the product itself could wrap. With value at
        // 1844674407370955161, a digit of 5 still fits exactly and a digit of 6 gives the largest
        // number.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return std::numeric_limits<uint64_t>::max();
        }
        value = value * 10 + digit;
    }
    return value;
}

// A decimal floating-point number at the start of the text; nothing when the
// text starts with none or names an infinity or a NaN.
std::optional<double> leading_decimal(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    double value = 0;
    const char* end = text + std::strlen(text);
    // from_chars ignores the locale, so the decimal separator is a point everywhere. Trailing text
    // is allowed: "59.94Hz" gives 59.94.
    const auto [stop, error] = std::from_chars(text, end, value, std::chars_format::general);
    if (error != std::errc() || stop == text || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Sets the kernel's pacing for the flip at hand. With a start of 100, flips 1 to 99 run unpaced,
// and flip 100 switches to real time and prints the line once.
void apply_pacing(uint64_t flip) {
    LayerState& s = state();
    if (!s.paced_from) {
        return;
    }
    const uint64_t from = *s.paced_from;
    Kernel& k = kernel();
    if (from != 0 && flip >= from && !s.paced_line_printed) {
        platform::print_line(std::cout, "[vesk] paced from frame ", flip, " t=", k.clock_us);
        s.paced_line_printed = true;
    }
    const bool paced = flip >= from;
    // The anchor is dropped only when pacing changes or is set for the first time; dropping it on
    // each flip would discard it every frame.
    if (!k.pacing.has_value() || *k.pacing != paced) {
        k.pacing_anchored = false;
    }
    k.pacing = paced;
}

void read_paced_from() {
    LayerState& s = state();
    const char* text = env("PACED_FROM");
    if (text == nullptr || *text == '\0') {
        return;
    }
    const std::optional<uint64_t> flip = parse_flip_number(text);
    if (!flip) {
        platform::print_line(std::cout, "[vesk] ", env_name("PACED_FROM"), '=', text, " is not a flip number; ignored");
        return;
    }
    s.paced_from = *flip;
    platform::print_line(
        std::cout, "[vesk] ", env_name("PACED_FROM"), '=', *flip,
        *flip == 0 ? ": paced to real time from the start" : ": unpaced until that flip, paced to real time from it");
    // Flip 0 stands for the time before the first flip, so the guest already runs under the right
    // pacing while it starts up.
    apply_pacing(0);
}

// Takes over the game's flip handler and calls it in the middle: counting, pacing, logging and the
// test hooks come before it, the exit check after it.
HleHandler frame_wrapper(HleHandler wrapped) {
    return [wrapped = std::move(wrapped)](Runtime& runtime, AllegrexContext& context) {
        LayerState& s = state();
        // The two switches are read at the first flip and kept, so later changes to the
        // environment have no effect.
        if (!s.frame_switches_read) {
            s.exit_at_frame = leading_number(env("EXIT_AT_FRAME"));
            s.frame_log = leading_number(env("FRAME_LOG"));
            s.frame_switches_read = true;
        }
        // Counted before use, so the first flip is number 1 and 0 is free to mean "off" in both
        // switches.
        const uint64_t flip = ++s.flip_count;
        apply_pacing(flip);
        // The test for zero comes first because it also guards the remainder against a division by
        // zero.
        if (s.frame_log != 0 && flip % s.frame_log == 0) {
            platform::print_line(std::cout, "[vesk] frame ", flip);
        }
        test_hooks::flip(runtime, flip);
        wrapped(runtime, context);
        // Checked after the wrapped handler has run, so the flip that ends the run is still
        // carried out.
        if (s.exit_at_frame != 0 && flip >= s.exit_at_frame) {
            platform::print_line(std::cout, "[vesk] exit at frame ", flip);
            runtime.stop("VESK_EXIT_AT_FRAME reached");
        }
    };
}

// The race's frame-rate byte goes from 30 fps to full rate.
void apply_sixty_fps(GuestMemory& memory) {
    if (!in_race(memory)) {
        return;
    }
    // Added in 64 bits so that the sum cannot wrap. A record at 0x09FFFFFF gives 0x0A00116B, which
    // is past user RAM and is left alone.
    const uint64_t flag = uint64_t{memory.load32(kRaceRecordWord)} + kFrameRateModeOffset;
    if (flag > kUserRamLast || !memory.contains(static_cast<uint32_t>(flag), 1)) {
        return;
    }
    const uint32_t address = static_cast<uint32_t>(flag);
    // Only a 0 is turned into a 1. A byte that is already non-zero stays as the game set it, and
    // the message waits for the first real change.
    if (memory.load8(address) != 0) {
        return;
    }
    memory.store8(address, 1);
    LayerState& s = state();
    if (!s.sixty_line_printed) {
        platform::write_line(std::cout, "[vesk] sixty fps: on (game.sixty_fps)");
        s.sixty_line_printed = true;
    }
}

// A full-rate race keeps its rate through a flash.
void apply_smooth_flashes(GuestMemory& memory) {
    // This checks the whole record rather than calling in_race, because it writes near the
    // record's end. The highest record address that passes is 0x09FFEE80, whose span ends exactly
    // at 0x0A000000.
    const std::optional<uint32_t> record = load_word(memory, kRaceRecordWord);
    if (!record || *record < kUserRamBegin || uint64_t{*record} + kRaceRecordSpan > kUserRamEnd ||
        !memory.contains(*record, kRaceRecordSpan)) {
        return;
    }
    // A flash is suppressed only in a race at full rate, whether the game chose that rate or
    // apply_sixty_fps has just set it.
    if (memory.load8(*record + kFrameRateModeOffset) != 1) {
        return;
    }
    // Cleared at each draw sync while the option is on, so a value the game writes in between
    // lasts no longer than that.
    memory.store32(*record + kFlashWordOffset, 0);
    LayerState& s = state();
    if (!s.smooth_line_printed) {
        platform::write_line(std::cout, "[vesk] smooth flashes: on (game.smooth_flashes)");
        s.smooth_line_printed = true;
    }
}

// The options are read on each call, so a changed setting takes effect at the next draw sync. The
// frame-rate byte is handled before the flash word, which depends on it, and the wrapped handler
// runs last.
HleHandler draw_sync_wrapper(HleHandler wrapped) {
    return [wrapped = std::move(wrapped)](Runtime& runtime, AllegrexContext& context) {
        enhancements::choose_display_rate(&runtime.memory);
        if (settings::game_option("sixty_fps") == 1) {
            apply_sixty_fps(runtime.memory);
        }
        if (settings::game_option("smooth_flashes") == 1) {
            apply_smooth_flashes(runtime.memory);
        }
        wrapped(runtime, context);
    };
}

// --- the five added functions ---

void get_gpi(Runtime&, AllegrexContext& context) {
    // The answer is 1 when the test hooks asked for unlock_all at registration, otherwise 0.
    kernel().finish(context, state().unlock_all ? 1 : 0);
}

void usec_to_sys_clock(Runtime& runtime, AllegrexContext& context) {
    // The 32-bit microsecond count in a0 is widened to 64 bits and stored unscaled where a1
    // points. A null pointer skips the store and still reports success.
    if (context.gpr[kA1] != 0) {
        store64(runtime.memory, context.gpr[kA1], context.gpr[kA0]);
    }
    kernel().finish(context, 0);
}

void get_threadman_id_list(Runtime& runtime, AllegrexContext& context) {
    // Reports an empty list: the count that a3 points to becomes 0 and the guest's id buffer is
    // not written.
    if (context.gpr[kA3] != 0) {
        runtime.memory.store32(context.gpr[kA3], 0);
    }
    kernel().finish(context, 0);
}

void rotate_thread_ready_queue(Runtime&, AllegrexContext& context) {
    // Reports success and leaves the thread queue as it is.
    kernel().finish(context, 0);
}

void set_vtimer_handler(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    const auto found = k.vtimers.find(static_cast<int32_t>(context.gpr[kA0]));
    // An unknown timer is answered with the error before the schedule is read, so nothing is
    // changed.
    if (found == k.vtimers.end()) {
        k.finish(context, kErrorUnknownVTimer);
        return;
    }
    uint64_t schedule = 0;
    // a1 points to a 64-bit time, low word first: the words 5 and 1 make 0x100000005. A null
    // pointer gives a schedule of 0.
    if (const uint32_t address = context.gpr[kA1]; address != 0) {
        schedule = uint64_t{runtime.memory.load32(address)} |
                   (uint64_t{runtime.memory.load32(address + 4)} << 32);
    }
    found->second.schedule = schedule;
    found->second.handler = context.gpr[kA2];
    found->second.common = context.gpr[kA3];
    k.finish(context, 0);
}

// --- the search for the game's view set-up ---

// A corpus runtime whose host table only watches registrations go by.
struct Capture {
    // This must stay the first member: capture_function receives a reference to it and casts that
    // back to the enclosing Capture, which is valid only at offset zero.
    ambrel::CorpusRuntime corpus;
    ambrel::RecompiledFunction found;
};
static_assert(std::is_standard_layout_v<Capture>, "the host operations cast back to Capture");

void capture_function(ambrel::CorpusRuntime& runtime, uint32_t address,
                      ambrel::RecompiledFunction function, const char*) {
    Capture& capture = reinterpret_cast<Capture&>(runtime);
    // The first function registered for the address is kept; later ones for the same address are
    // ignored.
    if (address == kViewSetup && capture.found == nullptr) {
        capture.found = function;
    }
}

// Does nothing, but has to exist, because registration calls through this entry and a null pointer
// would crash.
void ignore_unit(ambrel::CorpusRuntime&, uint32_t, uint32_t, uint32_t, ambrel::RecompiledFunction,
                 ambrel::UnitEntry) {}

// Registration reaches the host through these two operations only.
constexpr ambrel::CorpusHostApi kCapturingHost{
    .version = ambrel::kCorpusHostApiVersion,
    .chained_call = nullptr,
    .chained_unit_call = nullptr,
    .starvation_boundary = nullptr,
    .unsupported = nullptr,
    .arithmetic_overflow = nullptr,
    .stopped = nullptr,
    .cached_import = nullptr,
    .capture_context = nullptr,
    .context_matches = nullptr,
    .extra_instruction = nullptr,
    .load_word_left = nullptr,
    .load_word_right = nullptr,
    .store_word_left = nullptr,
    .store_word_right = nullptr,
    .register_function = capture_function,
    .register_unit = ignore_unit,
};

ambrel::RecompiledFunction find_game_view(Runtime& runtime) {
    // Without a function at this address there is nothing to override, so the pass over the
    // registrations is skipped.
    if (!runtime.has_function(kViewSetup)) {
        return nullptr;
    }
    Capture capture{};
    capture.corpus.host_api = &kCapturingHost;
    capture.corpus.process = &ambrel::g_corpus_process;
    // Runs the registration again against the capturing host, so the functions pass by
    // capture_function and the real runtime's table is not touched. The result is null when the
    // address did not come up.
    state().registration(capture.corpus);
    return capture.found;
}

bool trace_aspect() {
    LayerState& s = state();
    // The environment is read once and the answer kept, since this is asked again on later frames.
    if (!s.trace_aspect) {
        s.trace_aspect = env_on("TRACE_ASPECT");
    }
    return *s.trace_aspect;
}

void report_aspect_calls() {
    LayerState& s = state();
    const int64_t now = s.now_ns();
    // The first report comes at once and later ones at least a second apart. The counts are
    // running totals, not counts per interval.
    if (s.trace_reported && now < s.next_trace_ns) {
        return;
    }
    s.trace_reported = true;
    s.next_trace_ns = now + kTraceIntervalNs;
    platform::print_line(std::cout, "[aspect] calls: race camera ", s.race_calls, " (", s.race_widened,
                         " widened), other ", s.other_calls, " (", s.other_widened, " widened); view aspect ",
                         s.target_aspect);
}

// The view's width follows its base times the picture's shape.
void set_view_width(GuestMemory& memory, float aspect) {
    if (!memory.contains(kViewBase, 4) || !memory.contains(kViewWidth, 4)) {
        return;
    }
    LayerState& s = state();
    // Back at the PSP's shape, the width is recomputed from the base just once, and only if this
    // layer had changed it. Otherwise the game's own value stays.
    if (same_aspect(aspect, kPspAspect)) {
        if (s.widened) {
            store_float(memory, kViewWidth, load_float(memory, kViewBase) * kPspAspect);
            s.widened = false;
        }
        return;
    }
    const float base = load_float(memory, kViewBase);
    // A zero, negative, infinite or NaN base is not usable yet, so the width waits for a later
    // frame. A base of 10 gives about 17.8 at 16:9, against 17.6 at the PSP's shape.
    if (base > 0.0f && std::isfinite(base)) {
        store_float(memory, kViewWidth, aspect * base);
        s.widened = true;
    }
}

}  // namespace

// Has to run after the display and GE handlers are bound, because it wraps what the registrar
// already holds. If the flip handler is missing, no wrapper is bound and flips are not counted.
void register_vesk_hle(HleRegistrar& registrar) {
    read_paced_from();

    if (HleHandler frame = registrar.bound_function(kDisplayModule, kSetFrameBufNid)) {
        registrar.bind(kDisplayModule, kSetFrameBufNid, frame_wrapper(std::move(frame)));
    }
    enhancements::install(registrar);
    state().unlock_all = test_hooks::install(registrar).unlock_all;
    register_audio_capture(registrar);

    registrar.add("UtilsForUser", "sceKernelGetGPI", get_gpi);
    registrar.add(kThreadMan, "sceKernelUSec2SysClock", usec_to_sys_clock);
    registrar.add(kThreadMan, "sceKernelGetThreadmanIdList", get_threadman_id_list);
    registrar.add(kThreadMan, "sceKernelRotateThreadReadyQueue", rotate_thread_ready_queue);
    registrar.add(kThreadMan, "sceKernelSetVTimerHandler", set_vtimer_handler);
}

namespace enhancements {

void install(HleRegistrar& registrar) {
    HleHandler draw_sync = registrar.bound_function(kGeModule, kDrawSyncNid);
    // Without a draw sync to wrap, none of the enhancements can run, so nothing is announced
    // either.
    if (!draw_sync) {
        return;
    }
    // These lines only report an explicit 0. The wrapper is bound regardless, because it looks at
    // the options itself.
    if (settings::game_option("sixty_fps") == 0) {
        platform::write_line(std::cout, "[vesk] sixty fps: off");
    }
    if (settings::game_option("smooth_flashes") == 0) {
        platform::write_line(std::cout, "[vesk] smooth flashes: off");
    }
    // No guest memory is passed, which counts as being outside a race; this makes the first choice
    // and prints it before the game runs.
    choose_display_rate(nullptr);
    registrar.bind(kGeModule, kDrawSyncNid, draw_sync_wrapper(std::move(draw_sync)));
}

// Works in three modes: 0 is off, 1 means a faster rate is ready but the PSP's own is in use, and
// 2 means that rate is applied in a race. It is called at each draw sync and acts only when the
// mode or the period changes.
void choose_display_rate(const GuestMemory* memory) {
    LayerState& s = state();
    uint32_t mode = 0;
    uint64_t period = 0;
    double rate = 0;
    double margin = kDefaultMargin;
    if (settings::game_option("display_rate") == 1) {
        if (!s.display_hz) {
            s.display_hz = leading_decimal(env("DISPLAY_HZ")).value_or(0.0);
        }
        rate = *s.display_hz;
        bool have_rate = true;
        // Written as a negation so that zero and negative settings both fall through to the shell.
        // The shell is asked afresh on each call, so a changed refresh rate is picked up.
        if (!(rate > 0)) {
            host::Shell* shell = ui::Layer::get().shell;
            have_rate = shell != nullptr;
            rate = have_rate ? shell->display_refresh() : 0.0;
        }
        // A display at 60.5 Hz or below leaves the mode at 0, as does a missing shell.
        if (have_rate && rate > kFullRateAbove) {
            if (!s.display_margin) {
                const std::optional<double> given = leading_decimal(env("DISPLAY_MARGIN"));
                // A margin outside 0 to just under 0.5 is replaced by the default, which keeps the
                // divisor below well above zero.
                s.display_margin =
                    given && *given >= 0.0 && *given < 0.5 ? *given : kDefaultMargin;
            }
            margin = *s.display_margin;
            rate = std::min(rate, kHighestRate);
            // At 120 Hz with a margin of 0.005 the game aims at 119.4 Hz, so the period is 8375
            // us. A 300 Hz display is first capped to 240 and gets 4188 us.
            period = static_cast<uint64_t>(std::llround(1'000'000.0 / ((1.0 - margin) * rate)));
            mode = memory != nullptr && in_race(*memory) ? 2 : 1;
        }
    }
    // Nothing new means no write to the kernel and no repeated line.
    if (s.rate_chosen && mode == s.rate_mode && period == s.rate_period_us) {
        return;
    }
    s.rate_chosen = true;
    s.rate_mode = mode;
    s.rate_period_us = period;
    // The shorter period applies in mode 2 only; leaving the race brings the default back at the
    // next draw sync.
    kernel().vblank_period_us = mode == 2 ? period : kDefaultVblankPeriodUs;

    std::ostringstream line;
    line << "[vesk] display rate: ";
    if (mode == 0) {
        line << "off";
    } else {
        std::ostringstream game_rate;
        game_rate << std::fixed << std::setprecision(2) << 1'000'000.0 / static_cast<double>(period);
        line << std::llround(rate) << " Hz display, the game at " << game_rate.str() << " Hz";
        if (mode == 1) {
            line << " in a race (margin " << margin << "), the PSP's 59.94 Hz outside one";
        } else {
            line << " (margin " << margin << ", " << period << " us a vblank)";
        }
    }
    platform::write_line(std::cout, line.str());
}

}  // namespace enhancements

namespace aspect {

void view_aspect_frame(Runtime& runtime, float aspect) {
    LayerState& s = state();
    const bool psp_shape = same_aspect(aspect, kPspAspect);
    if (s.aspect_state == AspectState::not_installed) {
        // While the picture has the PSP's shape and no trace is wanted, the game's function stays
        // in place untouched and the search is put off.
        if (psp_shape && !trace_aspect()) {
            return;
        }
        // The original is stored before the override is registered, since vesk::perspective throws
        // when it finds none.
        s.game_view = find_game_view(runtime);
        if (s.game_view == nullptr) {
            platform::write_line(std::cout,
                                 "[aspect] FUN_08a31148 not found among the recompiled functions: the 3D "
                                 "view keeps the PSP's shape");
            // The failure is remembered, so the search and its message are not repeated on later
            // frames.
            s.aspect_state = AspectState::unavailable;
            return;
        }
        runtime.register_function(kViewSetup, vesk::perspective, "vesk::perspective");
        platform::write_line(std::cout, "[aspect] FUN_08a31148 overridden: the 3D view takes the picture's shape");
        s.aspect_state = AspectState::installed;
    }
    if (s.aspect_state == AspectState::unavailable) {
        return;
    }
    // Once installed, the override stays. A PSP-shaped picture sets the target to the exact
    // constant, which makes it pass the aspect through unchanged.
    s.target_aspect = psp_shape ? kPspAspect : aspect;
    set_view_width(runtime.memory, aspect);
    if (trace_aspect()) {
        report_aspect_calls();
    }
}

}  // namespace aspect

void reset_game_layer_for_tests(void (*registration)(ambrel::CorpusRuntime&),
                                int64_t (*now_ns)()) {
    LayerState& s = state();
    // Drops the counters, the cached environment readings and the stored view function together. A
    // null argument keeps the real registration or clock.
    s = LayerState{};
    if (registration != nullptr) {
        s.registration = registration;
    }
    if (now_ns != nullptr) {
        s.now_ns = now_ns;
    }
}

}  // namespace kelvane

namespace vesk {

// Stands in for the game's view set-up: it may replace the aspect in f13, then lets the game's
// function do the work.
void perspective(ambrel::CorpusRuntime& runtime, ambrel::AllegrexContext& context) {
    kelvane::LayerState& s = kelvane::state();
    if (s.game_view == nullptr) {
        throw ambrel::Error("vesk::perspective is installed without the game's function");
    }
    const bool race_camera = context.gpr[kelvane::kRa] == kelvane::kRaceCameraReturn;
    uint64_t& calls = race_camera ? s.race_calls : s.other_calls;
    uint64_t& widened = race_camera ? s.race_widened : s.other_widened;
    ++calls;
    // Only a view asking for the PSP's full-screen shape is widened. One with another aspect, such
    // as a square picture, is counted but passed on as it is.
    if (kelvane::same_aspect(context.fpr[kelvane::kF13], kelvane::kPspAspect) &&
        !kelvane::same_aspect(s.target_aspect, kelvane::kPspAspect)) {
        context.fpr[kelvane::kF13] = s.target_aspect;
        ++widened;
    }
    s.game_view(runtime, context);
}

}  // namespace vesk
