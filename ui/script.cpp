/*
 * Plays a timed input script against the running program by pushing synthetic SDL events and
 * driving a virtual gamepad. attach loads the steps once and sets up the devices they need; tick
 * then advances a frame counter, lets go of whatever is due and runs the steps whose frame has
 * come. A press queues its own release for a later frame, so holding an input never blocks. The
 * steps, releases, counter and gamepad live in one static record.
 */
#include "ui/script.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <system_error>

#include "host/gamepad.h"
#include "host/input_script.h"
#include "host/sdl_pad.h"
#include "host/window_input.h"
#include "platform/line_writer.h"
#include "ui/layer.h"

namespace kelvane::ui::script {

namespace {


// Something held down, with the frame at which it is let go. A zero key, a zero mouse button or an
// empty button list means that kind takes no part.
struct Release {
    uint64_t frame = 0;
    SDL_Keycode key = 0;
    std::vector<int> buttons;
    uint8_t mouse_button = 0;
};

struct Driver {
    host::script::Steps steps;
    bool attached = false;
    uint64_t frame = 0;
    // Null when no step needs a gamepad or attaching failed; pad and axis steps are then ignored.
    SDL_Joystick* joystick = nullptr;
    int joystick_device = -1;
    std::vector<Release> releases;
};

Driver& driver() {
    static Driver state;
    return state;
}

host::Shell* shell() {
    return Layer::get().shell;
}

// 0, SDL's value for no window, when the shell or its window is absent.
uint32_t window_id() {
    host::Shell* s = shell();
    SDL_Window* window = s != nullptr ? s->window() : nullptr;
    return window != nullptr ? SDL_GetWindowID(window) : 0;
}

void push(SDL_Event& event) {
    SDL_PushEvent(&event);
}

void push_key(SDL_Keycode key, bool down) {
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.timestamp = SDL_GetTicks();
    event.key.windowID = window_id();
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.repeat = 0;
    event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    event.key.keysym.sym = key;
    push(event);
    // SDL_PushEvent does not change the key state that SDL keeps, so the shell is told of the key
    // separately.
    if (host::Shell* s = shell()) {
        s->set_scripted_key(event.key.keysym.scancode, down);
    }
}

void push_mouse_button(uint8_t button, bool down) {
    SDL_Event event{};
    event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    event.button.timestamp = SDL_GetTicks();
    event.button.windowID = window_id();
    event.button.which = host::kScriptMouseId;
    event.button.button = button;
    event.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.button.clicks = 1;
    push(event);
}

// SDL's button numbers start at 1, which leaves 0 free to mean an unknown name. The match is
// exact, case included.
uint8_t mouse_button_from_name(const std::string& name) {
    static constexpr std::pair<const char*, uint8_t> kNames[] = {
        {"left", SDL_BUTTON_LEFT}, {"middle", SDL_BUTTON_MIDDLE}, {"right", SDL_BUTTON_RIGHT},
        {"x1", SDL_BUTTON_X1},     {"x2", SDL_BUTTON_X2}};
    for (const auto& [text, button] : kNames) {
        if (name == text) {
            return button;
        }
    }
    return 0;
}

// A drop names a file or folder the screens will open: only an existing
// regular file or folder is handed on.
void drop(const std::string& args) {
    const std::optional<std::string> path = host::script::drop_path(args);
    if (!path) {
        return;
    }
    SDL_Event event{};
    event.type = SDL_DROPFILE;
    event.drop.timestamp = SDL_GetTicks();
    event.drop.windowID = window_id();
    // The receiver of a drop event frees its text with SDL_free.
    event.drop.file = SDL_strdup(path->c_str());
    push(event);
}

// The event's text is a fixed array of 32 bytes, so a piece may be at most 31 bytes to leave room
// for the terminator; split_text does the cutting.
void text(const std::string& args) {
    for (const std::string& piece : split_text(args)) {
        SDL_Event event{};
        event.type = SDL_TEXTINPUT;
        event.text.timestamp = SDL_GetTicks();
        event.text.windowID = window_id();
        std::memcpy(event.text.text, piece.data(), piece.size());
        event.text.text[piece.size()] = '\0';
        push(event);
    }
}

// Presses the named buttons together and queues one release for the whole group. The caller must
// have checked that the joystick exists.
void press(Driver& d, const std::string& args) {
    const auto [names, frames] = host::script::name_and_frames(args, host::script::kDefaultHoldFrames);
    Release release;
    release.frame = host::script::hold_end(d.frame, frames);
    for (const host::GamepadButton button : host::script::pad_buttons(names)) {
        // SDL 2's gamepads have fewer buttons than the names cover.
        if (static_cast<int>(button) < SDL_CONTROLLER_BUTTON_MAX) {
            SDL_JoystickSetVirtualButton(d.joystick, static_cast<int>(button), SDL_PRESSED);
            release.buttons.push_back(static_cast<int>(button));
        }
    }
    d.releases.push_back(std::move(release));
}

void set_axis(Driver& d, const std::string& args) {
    if (const auto position = host::script::axis_position(args)) {
        // A position of 1.0 gives 32767 and -0.5 gives -16383, the cast dropping the fraction. No
        // release is queued: the axis stays there until another axis step moves it.
        SDL_JoystickSetVirtualAxis(d.joystick, static_cast<int>(position->first),
                                   static_cast<int16_t>(position->second * 32767.0f));
    }
}

// Carries out one step by its verb. Unknown verbs, keys and mouse buttons are logged and skipped,
// so the rest of the script still runs.
void run_step(Driver& d, const host::script::Step& step) {
    const std::string& verb = step.verb;
    const std::string& args = step.args;
    if (verb == "mouse") {
        std::istringstream numbers(args);
        float x = 0;
        float y = 0;
        // A missing number counts as 0: "12" moves 12 across and 0 down, and unreadable text sends
        // a motion of 0, 0.
        if (!(numbers >> x)) {
            x = 0;
            y = 0;
        } else if (!(numbers >> y)) {
            y = 0;
        }
        SDL_Event event{};
        event.type = SDL_MOUSEMOTION;
        event.motion.timestamp = SDL_GetTicks();
        event.motion.windowID = window_id();
        event.motion.which = host::kScriptMouseId;
        event.motion.xrel = static_cast<int32_t>(x);
        event.motion.yrel = static_cast<int32_t>(y);
        push(event);
    } else if (verb == "click") {
        const auto [name, frames] = host::script::name_and_frames(args, host::script::kDefaultHoldFrames);
        const uint8_t button = mouse_button_from_name(name);
        if (button == 0) {
            platform::print_line(std::cout, "[script] unknown mouse button ", args);
            return;
        }
        push_mouse_button(button, true);
        Release release;
        release.frame = host::script::hold_end(d.frame, frames);
        release.mouse_button = button;
        d.releases.push_back(std::move(release));
    } else if (verb == "key") {
        const auto [name, frames] = host::script::name_and_frames(args, host::script::kDefaultHoldFrames);
        const SDL_Keycode key = SDL_GetKeyFromName(name.c_str());
        if (key == SDLK_UNKNOWN) {
            platform::print_line(std::cout, "[script] unknown key ", args);
            return;
        }
        push_key(key, true);
        Release release;
        release.frame = host::script::hold_end(d.frame, frames);
        release.key = key;
        d.releases.push_back(std::move(release));
    } else if (verb == "pad") {
        if (d.joystick != nullptr) {
            press(d, args);
        }
    } else if (verb == "axis") {
        if (d.joystick != nullptr) {
            set_axis(d, args);
        }
    } else if (verb == "text") {
        text(args);
    } else if (verb == "drop") {
        drop(args);
    } else if (verb == "shot") {
        host::Shell* s = shell();
        // The path depends on the current frame as well as the argument; without a path or a
        // shell, no capture is requested.
        if (const std::optional<std::string> path = host::script::shot_path(args, d.frame); s != nullptr && path) {
            s->capture_window(*path);
        }
    } else if (verb == "save") {
        host::script::push_save_answer(args);
    } else if (verb == "quit") {
        // Quitting goes through the event queue, so further steps due in the same tick still run.
        SDL_Event event{};
        event.type = SDL_QUIT;
        event.quit.timestamp = SDL_GetTicks();
        push(event);
    } else {
        platform::print_line(std::cout, "[script] unknown action ", platform::excerpt(verb));
    }
}

}  // namespace

// Cuts text into pieces of at most `limit` bytes, keeping UTF-8 code points whole where it can.
// With a limit of 4, "abcé", five bytes long, becomes "abc" and "é". The limit must be at least 1
// for the loop to advance.
std::vector<std::string> split_text(std::string_view text, size_t limit) {
    std::vector<std::string> pieces;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = std::min(begin + limit, text.size());
        if (end < text.size()) {
            // Back up to the first byte of the code point that would be cut.
            size_t cut = end;
            while (cut > begin && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
                --cut;
            }
            // Backing up as far as `begin` would give an empty piece and no progress, so the cut
            // then falls at the limit.
            end = cut > begin ? cut : end;
        }
        pieces.emplace_back(text.substr(begin, end - begin));
        begin = end;
    }
    return pieces;
}

void attach() {
    Driver& d = driver();
    if (d.attached) {
        return;
    }
    // Set before loading, so a failure further down is not retried by a later call.
    d.attached = true;
    bool wants_pad = false;
    bool wants_mouse = false;
    host::script::load(d.steps, wants_pad, wants_mouse);
    if (wants_pad) {
        // Without this hint SDL drops gamepad presses while the program's window lacks the focus.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
        // One bit per axis marks it as present: six axes give (1 << 6) - 1 = 0x3F. The button mask
        // works the same way.
        desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
        desc.name = host::kScriptGamepadName;
        const int device = SDL_JoystickAttachVirtualEx(&desc);
        if (device >= 0) {
            d.joystick = SDL_JoystickOpen(device);
        }
        if (d.joystick == nullptr) {
            platform::print_line(std::cout, "[script] cannot attach a virtual gamepad: ", SDL_GetError());
            // Here the device was attached but could not be opened, so it is taken away again.
            if (device >= 0) {
                SDL_JoystickDetachVirtual(device);
            }
        } else {
            d.joystick_device = device;
        }
    }
    if (wants_mouse) {
        if (host::Shell* s = shell()) {
            s->set_scripted_input(true);
        }
    }
}

// Held inputs count as well as queued steps, so ticking goes on until the last release is sent. A
// live path keeps the script active even with both lists empty.
bool driving() {
    const Driver& d = driver();
    return !d.steps.queue.empty() || !d.releases.empty() || !d.steps.live_path.empty();
}

uint64_t frame() {
    return driver().frame;
}

// Releases come before new steps, so an input let go and pressed again on the same frame ends up
// pressed.
void tick() {
    Driver& d = driver();
    // The counter stands still while there is nothing to do; the first tick that gets past this is
    // frame 1.
    if (!driving()) {
        return;
    }
    d.frame += 1;
    if (!d.steps.live_path.empty() && d.frame % host::script::kLivePollFrames == 0) {
        host::script::read_live(d.steps, d.frame);
    }
    bool released_buttons = false;
    // `i` advances only past entries that stay, since erasing one brings the next to the same
    // index.
    for (size_t i = 0; i < d.releases.size();) {
        if (d.releases[i].frame > d.frame) {
            ++i;
            continue;
        }
        const Release release = std::move(d.releases[i]);
        d.releases.erase(d.releases.begin() + static_cast<std::ptrdiff_t>(i));
        if (release.key != 0) {
            push_key(release.key, false);
        }
        if (release.mouse_button != 0) {
            push_mouse_button(release.mouse_button, false);
        }
        for (int button : release.buttons) {
            if (d.joystick != nullptr) {
                SDL_JoystickSetVirtualButton(d.joystick, button, SDL_RELEASED);
                released_buttons = true;
            }
        }
    }
    // SDL reads a virtual gamepad's buttons as a state: a button released
    // and pressed again in one tick would come out as no event at all, where
    // a player's gamepad reports both.
    if (released_buttons) {
        SDL_JoystickUpdate();
    }
    // Relies on the queue being ordered by frame, as a later step at the front holds back those
    // behind it. With <=, a step whose frame has already passed runs now instead of being stuck.
    while (!d.steps.queue.empty() && d.steps.queue.front().frame <= d.frame) {
        const host::script::Step step = std::move(d.steps.queue.front());
        d.steps.queue.pop_front();
        host::script::announce_step(d.frame, step);
        run_step(d, step);
    }
}

void reset_for_tests() {
    Driver& d = driver();
    // Close first, then detach, while the record still holds the device index that the last line
    // wipes.
    if (d.joystick != nullptr) {
        SDL_JoystickClose(d.joystick);
        SDL_JoystickDetachVirtual(d.joystick_device);
    }
    d = Driver{};
}

}  // namespace kelvane::ui::script
