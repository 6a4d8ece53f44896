// The shell without a window or GPU, for automated runs: the input script
// drives an emulated gamepad whose state becomes the PSP pad, takes
// screenshots through the GE backend's capture and can end the run.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/env.h"
#include "host/presented_image.h"
#include "host/gamepad.h"
#include "host/input_script.h"
#include "host/shell.h"
#include "host/shell_registry.h"
#include "platform/line_writer.h"

namespace kelvane::host {

namespace {

constexpr float kPspAspect = 480.0f / 272.0f;
constexpr int kAxisScale = 32767;

// Script verbs that only a windowed driver can carry out.
constexpr std::string_view kWindowVerbs[] = {"mouse", "click", "key", "text", "drop"};

// present is the clock here: each call moves the script on by one frame while it is active, then
// writes the captures asked for. Steps change buttons_ and axes_, the emulated gamepad;
// sample_gamepad maps these through read_gamepad into pad_, which pad hands out. Methods that
// concern a window, the interface or a pointer do nothing or report that there is none.
class HeadlessShell final : public Shell {
public:
    const char* name() override { return "headless"; }

    bool initialize(const ShellConfig& config, std::string&) override {
        capture_ = config.capture;
        bool wants_pad = false;
        bool wants_mouse = false;
        script::load(steps_, wants_pad, wants_mouse);
        available_ = true;
        return true;
    }
    bool available() override { return available_; }
    bool has_window() override { return false; }

    // A quit step takes effect at the next call here, so the present that ran it still writes its
    // captures.
    bool pump_events() override { return !quit_; }
    void sample_pad() override {}
    // While game input is off the script keeps running and pad_ keeps changing underneath; the
    // caller gets a default PadState instead.
    PadState pad() override { return game_input_ ? pad_ : PadState{}; }
    MouseMotion take_mouse_motion() override { return {}; }
    MouseMotion take_touch_motion() override { return {}; }
    bool take_touch_menu() override { return false; }
    bool touch_controls_visible() override { return false; }
    const input::touch::Controls& touch_controls() override { return touch_; }
    void set_game_input(bool on) override { game_input_ = on; }
    void set_pointer_free(bool) override {}
    void set_scripted_key(int, bool) override {}
    void set_scripted_input(bool) override {}
    void set_event_hook(std::function<bool(const SDL_Event&)>) override {}
    SDL_GameController* gamepad() override { return nullptr; }
    SDL_Window* window() override { return nullptr; }

    bool present(const gpu::PresentedImage& image, uint32_t,
                 std::optional<std::chrono::steady_clock::time_point>) override {
        // The script goes first so that a shot step is captured within the same call.
        if (script_active()) {
            run_script_frame();
        }
        write_captures();
        return image.kind != gpu::PresentedImageKind::none;
    }
    void present_due() override {}
    void present_until(std::chrono::steady_clock::time_point) override {}
    void pause_interpolation() override {}
    void set_fast_forward(bool) override {}
    void hold_frame(bool) override {}
    void capture_window(const std::string& path) override { captures_.push_back(path); }
    float game_aspect() override { return kPspAspect; }
    float display_refresh() override { return 0; }
    double frame_rate_now() override { return 0; }

    void set_frame_rate(settings::FrameRate) override {}
    void set_frame_rate_auto(bool) override {}
    void set_window_scale(unsigned) override {}
    void set_fullscreen(bool) override {}
    void set_present_mode(settings::PresentMode) override {}
    bool supports_present_mode(settings::PresentMode) override { return false; }
    void set_aspect(settings::Aspect) override {}
    void set_sharp_screen(bool) override {}
    void set_perf_overlay(bool) override {}
    std::string device_name() override { return {}; }

    bool initialize_ui(std::string& error) override {
        error = "the headless shell has no window to draw the interface in";
        return false;
    }
    void begin_ui_frame() override {}
    void set_ui_draw_data(ImDrawData*) override {}
    void present_ui(bool) override {}

private:
    struct Release {
        uint64_t frame = 0;
        std::vector<GamepadButton> buttons;
    };

    // Pending releases keep the script going after its last step, or held buttons would never go
    // up; a live path keeps it going with an empty queue. While this is false frame_ stands still.
    bool script_active() const { return !steps_.queue.empty() || !releases_.empty() || !steps_.live_path.empty(); }

    void run_script_frame() {
        ++frame_;
        if (!steps_.live_path.empty() && frame_ % script::kLivePollFrames == 0) {
            script::read_live(steps_, frame_);
        }
        bool changed = false;
        // Releases come before new steps, so a button let go and pressed again in the same frame
        // ends up down. erase moves the next entry into slot i, which is why i advances only past
        // entries that stay.
        for (size_t i = 0; i < releases_.size();) {
            if (releases_[i].frame > frame_) {
                ++i;
                continue;
            }
            for (GamepadButton button : releases_[i].buttons) {
                buttons_[static_cast<size_t>(button)] = false;
            }
            releases_.erase(releases_.begin() + static_cast<std::ptrdiff_t>(i));
            changed = true;
        }
        // The queue has to be in frame order: the loop stops at the first step still to come, and
        // one behind it waits even if its own frame has passed.
        while (!steps_.queue.empty() && steps_.queue.front().frame <= frame_) {
            const script::Step step = std::move(steps_.queue.front());
            steps_.queue.pop_front();
            script::announce_step(frame_, step);
            // run_step stands first so that || cannot skip it; the other way round, steps after
            // the first change in a frame would be taken off the queue without being run.
            changed = run_step(step) || changed;
        }
        // One sample follows all of this frame's changes. Pad settings are read then too, so a
        // setting changed while a button is held counts only from the next change of the gamepad.
        if (changed) {
            sample_gamepad();
        }
    }

    // True when the step changed the emulated gamepad.
    bool run_step(const script::Step& step) {
        const std::string& verb = step.verb;
        if (verb == "pad") {
            press(step.args);
            return true;
        }
        if (verb == "axis") {
            return set_axis(step.args);
        }
        if (verb == "shot") {
            queue_shot(step.args);
        } else if (verb == "quit") {
            quit_ = true;
        } else if (verb == "save") {
            script::push_save_answer(step.args);
        } else if (std::find(std::begin(kWindowVerbs), std::end(kWindowVerbs), verb) != std::end(kWindowVerbs)) {
            // insert reports true only for a verb not yet in the set, so each gets one notice per
            // shell.
            if (warned_.insert(verb).second) {
                platform::print_line(std::cout, "[script] ", verb,
                                     " steps need a window; the headless shell ignores them");
            }
        } else {
            platform::print_line(std::cout, "[script] unknown action ", platform::excerpt(verb));
        }
        return false;
    }

    void press(const std::string& args) {
        const auto [names, frames] = script::name_and_frames(args, script::kDefaultHoldFrames);
        Release release{script::hold_end(frame_, frames), script::pad_buttons(names)};
        for (const GamepadButton button : release.buttons) {
            buttons_[static_cast<size_t>(button)] = true;
        }
        releases_.push_back(std::move(release));
    }

    // An axis has no release: it keeps its position until another axis step moves it. Arguments
    // that give no position change nothing and cause no new sample.
    bool set_axis(const std::string& args) {
        const std::optional<std::pair<GamepadAxis, float>> position = script::axis_position(args);
        if (!position) {
            return false;
        }
        const auto index = static_cast<size_t>(position->first);
        // The cast drops the fraction: 0.5 becomes 16383, and -1 becomes -32767.
        axes_[index] = static_cast<int16_t>(position->second * kAxisScale);
        axis_set_[index] = true;
        return true;
    }

    void queue_shot(const std::string& args) {
        if (std::optional<std::string> path = script::shot_path(args, frame_)) {
            captures_.push_back(std::move(*path));
        }
    }

    float axis_value(GamepadAxis axis) const {
        const auto index = static_cast<size_t>(axis);
        const int64_t v = axes_[index];
        if (axis == GamepadAxis::lefttrigger || axis == GamepadAxis::righttrigger) {
            // An untouched trigger holds 0, which the mapping below would read as half pulled and,
            // with the default threshold of 0.25, as pressed.
            if (!axis_set_[index]) {
                return 0;
            }
            // A trigger rests at the bottom of the stick range.
            const int64_t level = (v * kAxisScale + int64_t{kAxisScale} * 32768) / 65535;
            // Raw values -32767, 0 and 32767 give levels 0, 16383 and 32767, so a script's -1, 0
            // and 1 read as 0, about 0.5 and 1.
            return static_cast<float>(level) / static_cast<float>(kAxisScale);
        }
        return std::clamp(static_cast<float>(v) / static_cast<float>(kAxisScale), -1.0f, 1.0f);
    }

    void sample_gamepad() {
        // Starts fresh because read_gamepad only adds buttons; one that was let go drops out this
        // way.
        PadState sample;
        int stick_x = 0;
        int stick_y = 0;
        const PadTuning tuning = pad_tuning();
        read_gamepad([this](GamepadButton b) { return buttons_[static_cast<size_t>(b)]; },
                     [this](GamepadAxis a) { return axis_value(a); }, tuning, sample, stick_x, stick_y);
        sample.lx = static_cast<uint8_t>(std::clamp(stick_x + 128, 0, 255));
        sample.ly = static_cast<uint8_t>(std::clamp(stick_y + 128, 0, 255));
        // Compared before pad_ is replaced, so the trace prints a line only when the sample
        // differs from the last.
        if (tuning.trace && sample != pad_) {
            platform::print_line(std::cout, "[pad] buttons 0x", std::hex, sample.buttons, std::dec, " analog ",
                                 int{sample.lx}, ',', int{sample.ly}, " right ", int{sample.rx}, ',', int{sample.ry});
        }
        pad_ = sample;
    }

    void write_captures() {
        for (const std::string& path : captures_) {
            // Calling an empty std::function throws, so it is tested first. A capture that fails
            // is reported and dropped, not tried again.
            if (!capture_ || !capture_(path)) {
                platform::print_line(std::cout, "[script] cannot capture the frame to ", path);
            }
        }
        captures_.clear();
    }

    bool available_ = false;
    bool quit_ = false;
    bool game_input_ = true;
    PadState pad_;
    input::touch::Controls touch_;
    std::function<bool(const std::string&)> capture_;
    std::vector<std::string> captures_;
    script::Steps steps_;
    uint64_t frame_ = 0;
    std::vector<Release> releases_;
    std::array<bool, kGamepadButtons> buttons_{};
    std::array<int16_t, kGamepadAxes> axes_{};
    std::array<bool, kGamepadAxes> axis_set_{};
    std::set<std::string> warned_;
};

}  // namespace

namespace {

// The constructor runs during static initialisation and is given a factory that makes a new shell
// at each call.
const ShellRegistration registration("headless", "no window and no GPU; the pad from the input script",
                                     [] { return std::unique_ptr<Shell>(std::make_unique<HeadlessShell>()); });

}  // namespace

// The body does nothing; a call from another file makes the linker take this object out of a
// static library, and with it the registration above.
void keep_headless_shell() {}

}  // namespace kelvane::host
