/*
 * Feeds SDL events and window state into the pad sampler and the touch controls. pump_events
 * drains the queue through handle_event and then samples once; sample_pad samples alone and leaves
 * the events queued. update_pointer decides at every sample whether the mouse is captured, and
 * that decides which mouse events count. Mouse and touch motion add up between frames until they
 * are taken.
 */
#include "host/window_input.h"

#include <SDL.h>

#include <algorithm>

#include "config/store.h"
#include "host/display_connection.h"
#include "host/gamepad.h"
#include "platform/line_writer.h"
#include "platform/stop_signals.h"

namespace kelvane::host {

namespace {

// A finger's id as the controls keep it.
uint64_t finger_key(SDL_FingerID id) {
    return static_cast<uint64_t>(id);
}

// Touches already arrive as finger events, so the mouse SDL makes from them would count them
// twice. Under scripted input only the script's own mouse counts.
bool counting_mouse(uint32_t id, bool scripted_input) {
    return id != kTouchMouseId && (!scripted_input || id == kScriptMouseId);
}

}  // namespace

bool WindowInput::pump_events(WindowRequests& requests, uint64_t frames_presented) {
    // A dead display is asked nothing more: its loss ends the loop.
    if (window == nullptr || !display_usable(window)) {
        return false;
    }
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
        handle_event(event, requests);
    }
    // Sampled once the queue is empty, so the pad sees the outcome of every pending event.
    sample(frames_presented);
    // A lost display and a stop signal end whatever loop pumps the window,
    // the game's frames and the interface's own loops alike.
    return !quit_requested && platform::stop_signal() == 0 && display_connection_lost().empty();
}

void WindowInput::handle_event(const SDL_Event& event, WindowRequests& requests) {
    if (event.type == SDL_QUIT ||
        (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE)) {
        // Only raises the flag; the pump still finishes the queue before it returns false.
        quit_requested = true;
    }
    if (event.type == SDL_CONTROLLERDEVICEADDED) {
        pad.open_gamepad(event.cdevice.which);
    } else if (event.type == SDL_CONTROLLERDEVICEREMOVED) {
        pad.close_gamepad(event.cdevice.which);
    }
    if (event.type == SDL_WINDOWEVENT) {
        switch (event.window.event) {
        case SDL_WINDOWEVENT_DISPLAY_CHANGED:
            requests.request_display_info();
            break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            requests.request_rebuild();
            break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            focus_click_due = true;
            focus_click_until = event.window.timestamp + kFocusClickMs;
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            focus_click_due = false;
            break;
        default:
            break;
        }
    }
    if (event.type == SDL_DISPLAYEVENT && event.display.event == SDL_DISPLAYEVENT_ORIENTATION) {
        requests.request_suboptimal();
    }
    // Sees every event, not just fingers, because a key or gamepad press hides the on-screen
    // controls.
    handle_touch(event);

    if (event.type == SDL_MOUSEBUTTONDOWN || event.type == SDL_MOUSEBUTTONUP) {
        // Button 1 becomes bit value 2. Numbers from 32 up cannot be shifted into 32 bits and give
        // 0, which leaves the masks unchanged.
        const uint32_t bit = event.button.button < 32 ? 1u << event.button.button : 0;
        const bool counting = counting_mouse(event.button.which, scripted_input);
        // A release clears its bit whichever mouse sent it and whether or not the pointer is
        // captured, so no button stays stuck down.
        if (event.type == SDL_MOUSEBUTTONUP) {
            mouse_buttons &= ~bit;
            focus_click_buttons &= ~bit;
        } else if (counting && focus_click_due && event.button.which != kScriptMouseId) {
            // The click that brought the window forward is not the game's;
            // the input script's clicks never bring it forward.
            focus_click_due = false;
            // The signed difference survives the wrap of the 32-bit millisecond clock: a deadline
            // of 5 and a click at 0xFFFFFFFB give -10, still in time. Early or late, this first
            // click uses up the wait.
            if (static_cast<int32_t>(event.button.timestamp - focus_click_until) <= 0) {
                focus_click_buttons |= bit;
            } else if (mouse_captured) {
                mouse_buttons |= bit;
                pad.mouse_pressed(bit);
            }
        } else if (mouse_captured && counting && (focus_click_buttons & bit) == 0) {
            mouse_buttons |= bit;
            pad.mouse_pressed(bit);
        }
    } else if (event.type == SDL_MOUSEMOTION) {
        if (mouse_captured && counting_mouse(event.motion.which, scripted_input)) {
            // Added up, since several motion events can arrive before the next take.
            mouse_motion.x += static_cast<float>(event.motion.xrel);
            mouse_motion.y += static_cast<float>(event.motion.yrel);
        }
    }
    if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) {
        // Auto-repeated key-downs pass through here too; only the F3 test below looks at the
        // repeat count.
        pad.key_event(event.key.keysym.scancode, event.type == SDL_KEYDOWN);
    } else if (event.type == SDL_CONTROLLERBUTTONDOWN || event.type == SDL_CONTROLLERBUTTONUP) {
        pad.button_event(event.cbutton.which, event.cbutton.button, event.type == SDL_CONTROLLERBUTTONDOWN);
    }

    // Runs after the input state is updated, so a release that the hook swallows still reaches the
    // pad.
    if (event_hook && event_hook(event)) {
        return;
    }
    // The receiver of a drop owns its text; with nothing to take the drop, the pump frees it.
    if (event.type == SDL_DROPFILE) {
        SDL_free(event.drop.file);
        return;
    }
    if (event.type == SDL_KEYDOWN && event.key.keysym.scancode == SDL_SCANCODE_F3 && event.key.repeat == 0 &&
        perf_overlay_available) {
        perf_overlay_shown = !perf_overlay_shown;
    }
}

void WindowInput::sample(uint64_t frames_presented) {
    const bool focused = window != nullptr && (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0;
    // Must come before the pad is sampled, as it may change the capture and clear the mouse
    // buttons passed on the next line.
    update_pointer(focused);
    pad.sample(focused, mouse_captured, mouse_buttons, touch_visible ? &touch : nullptr, frames_presented);
}

void WindowInput::sample_pad(uint64_t frames_presented) {
    if (window == nullptr || !display_usable(window)) {
        return;
    }
    // Refreshes SDL's device state without taking events off the queue, so the next pump_events
    // still handles them.
    SDL_PumpEvents();
    sample(frames_presented);
}

void WindowInput::update_pointer(bool focused) {
    const bool minimised = window != nullptr && (SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED) != 0;
    // Scripted input stands in for the focus, so a script can play in a background window, though
    // not in a minimised one.
    const bool wanted = settings::current().mouse && pad.game_input && !minimised && !pointer_free &&
                        (focused || scripted_input);
    // The resets below must happen only on a change; at every sample they would wipe out held
    // buttons and motion.
    if (wanted == mouse_captured) {
        return;
    }
    mouse_captured = wanted;
    // A script leaves the user's real pointer alone and captures in name only.
    if (!scripted_input) {
        SDL_SetRelativeMouseMode(wanted ? SDL_TRUE : SDL_FALSE);
    }
    if (pad_tuning().trace) {
        platform::print_line(std::cout, "[pad] pointer ", (wanted ? "captured" : "free"));
    }
    // Starts the new state empty, so a click or movement from before the switch does not leak into
    // the game.
    mouse_buttons = 0;
    pad.tapped_mouse = 0;
    mouse_motion = {};
    if (wanted) {
        pad.relatch = true;
    }
}

void WindowInput::handle_touch(const SDL_Event& event) {
    if (event.type == SDL_FINGERDOWN || event.type == SDL_FINGERUP || event.type == SDL_FINGERMOTION) {
        // A finger held when the controls were turned off would otherwise stay pressed, so any
        // finger event here lets go of them all.
        if (!settings::current().touch_controls || !pad.game_input) {
            touch.release_all();
            return;
        }
        int w = 0;
        int h = 0;
        if (window == nullptr) {
            return;
        }
        SDL_GetWindowSize(window, &w, &h);
        if (w <= 0 || h <= 0) {
            return;
        }
        // The hit test needs circles that match the present window size and settings.
        update_layout();
        // SDL gives finger positions as fractions of the window: 0.25 across a 1280-wide window is
        // 320, in the same units as the layout.
        const input::touch::Point point{float(w) * event.tfinger.x, float(h) * event.tfinger.y};
        const uint64_t id = finger_key(event.tfinger.fingerId);
        if (event.type == SDL_FINGERMOTION) {
            touch.finger_move(id, point);
        } else if (event.type == SDL_FINGERDOWN) {
            // Only a new touch brings the controls back; a move or a lift does not.
            touch_visible = true;
            touch.finger_down(id, point);
        } else {
            touch.finger_up(id);
        }
        const input::touch::Point drag = touch.take_camera_drag();
        // Both axes are divided by the height, so equal distances count equally in x and y: 108
        // pixels in a 1080-high window is 0.1.
        touch_motion.x += drag.x / float(h);
        touch_motion.y += drag.y / float(h);
        return;
    }
    // The mouse made from touches is left out, or a tap would hide the very controls it used. The
    // axis threshold keeps a slightly off-centre gamepad stick from doing so.
    const bool other_device =
        event.type == SDL_KEYDOWN || event.type == SDL_CONTROLLERBUTTONDOWN ||
        (event.type == SDL_MOUSEBUTTONDOWN && event.button.which != kTouchMouseId) ||
        (event.type == SDL_CONTROLLERAXISMOTION &&
         (event.caxis.value > kTouchHideAxis || event.caxis.value < -kTouchHideAxis));
    if (other_device && touch_visible) {
        touch_visible = false;
        touch.release_all();
    }
}

// Rebuilds only when the window size, safe area or touch settings differ from the last key.
// Without a usable window it returns false and keeps the old layout.
bool WindowInput::update_layout() {
    if (window == nullptr) {
        return false;
    }
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(window, &w, &h);
    if (w <= 0 || h <= 0) {
        return false;
    }
    const settings::Settings& current = settings::current();
    const LayoutKey key{w, h, safe_area, current.touch_size, current.touch_dpad, true};
    if (layout_key_.valid && key.width == layout_key_.width && key.height == layout_key_.height &&
        key.safe_area == layout_key_.safe_area && key.touch_size == layout_key_.touch_size &&
        key.dpad == layout_key_.dpad) {
        return true;
    }
    layout_key_ = key;
    input::touch::Insets insets;
    const float dw = float(drawable[0]);
    const float dh = float(drawable[1]);
    // Before set_drawable has run the size is 0 and cannot be divided by, so only the margin
    // applies.
    if (drawable[0] != 0 && drawable[1] != 0) {
        // The safe area is in drawable pixels and the layout in window units. With 2560 drawable
        // pixels across a 1280 window, sx is 0.5 and a safe left of 100 becomes 50.
        const float sx = float(w) / dw;
        const float sy = float(h) / dh;
        insets.left = float(safe_area[0]) * sx;
        insets.top = float(safe_area[1]) * sy;
        // The safe area holds x, y, width and height, so the right inset is what remains: 2560 -
        // 100 - 2400 = 60, or 30 window units.
        insets.right = (dw - float(safe_area[0]) - float(safe_area[2])) * sx;
        insets.bottom = (dh - float(safe_area[1]) - float(safe_area[3])) * sy;
    }
    const float margin = 0.02f * float(std::min(w, h));
    insets.left += margin;
    insets.top += margin;
    insets.right += margin;
    insets.bottom += margin;
    touch.layout = input::touch::make_layout(float(w), float(h), insets, current.touch_size, current.touch_dpad);
    return true;
}

const input::touch::Controls& WindowInput::touch_controls() {
    update_layout();
    return touch;
}

// touch_visible can stay set while the game takes no input or the setting is off, so all three are
// checked.
bool WindowInput::touch_controls_visible() const {
    return touch_visible && pad.game_input && settings::current().touch_controls;
}

// The old value is compared before it is overwritten, so relatch is set only when input goes from
// off to on.
void WindowInput::set_game_input(bool on) {
    if (!on) {
        touch.release_all();
    } else if (!pad.game_input) {
        pad.relatch = true;
    }
    pad.game_input = on;
}

void WindowInput::set_scripted_key(int scancode, bool down) {
    // Scancode 0 is SDL's unknown key; it and codes beyond the array are ignored.
    if (scancode >= 1 && scancode < static_cast<int>(pad.scripted_keys.size())) {
        pad.scripted_keys[static_cast<size_t>(scancode)] = down;
    }
}

MouseMotion WindowInput::take_mouse_motion() {
    const MouseMotion taken = mouse_motion;
    mouse_motion = {};
    return taken;
}

MouseMotion WindowInput::take_touch_motion() {
    const MouseMotion taken = touch_motion;
    touch_motion = {};
    return taken;
}

// Overwrites any smaller safe area, so a caller that has one must set it after this call.
void WindowInput::set_drawable(uint32_t width, uint32_t height) {
    drawable = {width, height};
    safe_area = {0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
}

}  // namespace kelvane::host
