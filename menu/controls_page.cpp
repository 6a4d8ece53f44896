/*
 * Draws the Controls tab anew on each call of controls_page: a row that reports a change has it
 * written into the current settings and saved in the same pass. Rows further down read what the
 * rows above have just set, so switching something off greys out its dependents at once. Binding a
 * key spans several frames: the menu state remembers which control is waiting while the UI layer
 * catches the input. Rows for features the game profile or the shell lacks are left out, while
 * rows that merely have no effect under the present settings stay visible with a note saying why.
 */
#include "menu/controls_page.h"

#include <SDL.h>
#include <imgui.h>

#include <cmath>
#include <string>
#include <vector>

#include "config/game_profile.h"
#include "config/store.h"
#include "host/bindings.h"
#include "ui/kit.h"
#include "ui/layer.h"
#include "ui/text_entry.h"

namespace kelvane::ui {

namespace {

using settings::RightStick;

// A settings row's options with a further reason to be disabled, which an
// environment override's own note outranks.
RowOptions options_unless(std::string_view key, std::string help, bool disable, const char* note) {
    RowOptions options = settings_row_options(key, std::move(help));
    // A row that is already disabled keeps its own note; otherwise the player would be told to
    // change another setting when that would not free this one.
    if (disable && !options.disabled) {
        options.disabled = true;
        options.note = note;
    }
    return options;
}

// The row only reports that it was activated; flipping the value and saving it happen here. The
// result tells the caller whether the value changed in this pass.
bool toggle(const char* label, bool& value, const RowOptions& options) {
    dump_row(label);
    if (toggle_row(label, value, options)) {
        value = !value;
        settings::save();
        return true;
    }
    return false;
}

// A fraction shown and changed in whole percent.
void percent_slider(const char* label, float& value, int min, int max, int step, const RowOptions& options) {
    // The slider edits a rounded copy, and the fraction is written back only on a change. A stored
    // 0.125 shows as 13% and stays 0.125 until the slider moves, when it becomes a whole percent
    // such as 0.14.
    int shown = percent_of(value);
    dump_row(label);
    if (slider_row(label, shown, min, max, step, "%d%%", options)) {
        value = static_cast<float>(shown) / 100.0f;
        settings::save();
    }
}

// Takes the whole number to show from the caller, which decides how the stored float is rounded.
// Drawing alone never alters the float, so a fractional value set elsewhere survives until the
// slider is moved.
void whole_slider(const char* label, float& value, int shown, int min, int max, int step, const char* format,
                  const RowOptions& options) {
    dump_row(label);
    if (slider_row(label, shown, min, max, step, format, options)) {
        value = static_cast<float>(shown);
        settings::save();
    }
}

void gamepad_rows(host::Shell& shell, settings::Settings& s) {
    const GameProfile& profile = game();
    section("Gamepad");
    SDL_GameController* pad = shell.gamepad();
    // Two different nulls are told apart below: no gamepad at all, and a gamepad for which SDL has
    // no name, which is shown simply as "Gamepad".
    const char* name = pad != nullptr ? SDL_GameControllerName(pad) : nullptr;
    dump_row("Connected");
    info_row("Connected", pad == nullptr      ? "No gamepad; the keyboard and mouse drive the game"
                          : name != nullptr   ? name
                                              : "Gamepad");

    dump_row("Confirm button");
    if (choice_row("Confirm button", s.confirm != 0 ? "Bottom (Western)" : "Right, \xE2\x97\x8B (Japanese)",
                   settings_row_options("input.confirm", "Which face button confirms, in the game and in this menu. "
                                                         "The game's prompts show \xE2\x97\x8B to confirm and "
                                                         "\xC3\x97 to go back.")) != 0) {
        // With only two choices, a step in either direction means the other one, so the sign of
        // the step is not looked at. Any nonzero stored value counts as the bottom button.
        s.confirm = s.confirm != 0 ? 0 : 1;
        settings::save();
    }
    percent_slider("Stick dead zone", s.dead_zone, 0, 50, 1,
                   settings_row_options("input.dead_zone", "How far the left stick moves before the game sees it. "
                                                           "Raise it if the character drifts."));
    percent_slider("Trigger point", s.trigger, 5, 100, 5,
                   settings_row_options("input.trigger", "How far LT/RT (L2/R2) travel before they press anything."));

    const auto profiles = profile.trigger_profiles;
    if (!profiles.empty()) {
        const auto count = static_cast<uint32_t>(profiles.size());
        // Index 0 is the standard layout and index n is profiles[n - 1]. The clamp keeps that
        // lookup in range when the stored number is larger than this game's list: with two
        // profiles, a stored 5 shows profiles[1]. The stored number itself stays as it is until
        // the player steps.
        const uint32_t index = std::min(s.trigger_profile, count);
        std::string help = "What LT/RT (L2/R2) press. Standard: L and R, like the shoulders.";
        if (profile.trigger_profile_note != nullptr) {
            help += std::string(" ") + profile.trigger_profile_note;
        }
        dump_row("Trigger profile");
        const int step = choice_row("Trigger profile", index == 0 ? "Standard (L / R)" : profiles[index - 1].label,
                                    settings_row_options("input.trigger_profile", std::move(help)));
        if (step != 0) {
            // There is one more choice than there are profiles, because of the standard layout at
            // index 0, hence count + 1.
            s.trigger_profile = static_cast<uint32_t>(wrap_index(static_cast<int>(index), step, static_cast<int>(count) + 1));
            settings::save();
        }
    }

    struct Choice {
        RightStick value;
        const char* label;
    };
    // The list is built from what the game supports, so positions in it differ between games:
    // "D-pad" is entry 1 with a camera and entry 0 without. The setting therefore stores the enum
    // value, never the position.
    std::vector<Choice> offered;
    if (profile.right_stick_camera) {
        offered.push_back({RightStick::camera, "Camera"});
    }
    offered.push_back({RightStick::dpad, "D-pad"});
    offered.push_back({RightStick::off, "Off"});
    // Starts at "Off", which is pushed last. A stored value this game does not offer, such as the
    // camera in a game without one, finds no match and is shown as "Off"; stepping then starts
    // from there.
    int index = static_cast<int>(offered.size()) - 1;
    for (size_t i = 0; i < offered.size(); ++i) {
        if (offered[i].value == s.right_stick) {
            index = static_cast<int>(i);
        }
    }
    dump_row("Right stick");
    const int step = choice_row(
        "Right stick", offered[static_cast<size_t>(index)].label,
        settings_row_options("input.right_stick",
                             profile.right_stick_camera
                                 ? "Camera: the right stick turns the camera. D-pad: the right stick presses the "
                                   "D-pad. Off: it presses nothing."
                                 : "D-pad: the right stick presses the D-pad. Off: it presses nothing."));
    dump_choices(offered);
    if (step != 0) {
        s.right_stick = offered[static_cast<size_t>(wrap_index(index, step, static_cast<int>(offered.size())))].value;
        settings::save();
    }

    // Read after the choice above has been applied, so the rows below already follow a new stick
    // mode in this pass.
    const bool camera = s.right_stick == RightStick::camera;
    // A null pointer means the game has no analog camera, and both the switch and its speeds are
    // left out. The description inside may be null too, in which case a general sentence takes its
    // place.
    if (profile.analog_camera != nullptr) {
        toggle("Analog camera", s.analog_camera,
               options_unless("input.analog_camera",
                              std::string(profile.analog_camera->description != nullptr
                                              ? profile.analog_camera->description
                                              : "The right stick turns the camera.") +
                                  " Off keeps the game's own camera.",
                              !camera, "Right stick is not the camera"));
        whole_slider("Camera speed", s.camera_speed, static_cast<int>(s.camera_speed), 20, 720, 10, "%d deg/s",
                     options_unless("input.camera_speed",
                                    "How fast the camera turns at full deflection, in degrees a second.",
                                    !s.analog_camera, "Analog camera is off"));
        // The aim text doubles as the sign that the game has a separate aiming speed; without it
        // there is no row.
        if (profile.analog_camera->aim_description != nullptr) {
            whole_slider("Aim speed", s.aim_speed, static_cast<int>(s.aim_speed), 10, 360, 5, "%d deg/s",
                         options_unless("input.aim_speed",
                                        std::string(profile.analog_camera->aim_description) +
                                            " How fast it turns at full deflection, in degrees a second.",
                                        !s.analog_camera, "Analog camera is off"));
        }
    }
    // Depends on the right-stick camera and not on the analog one, so a game with only the former
    // still gets the invert switches.
    if (profile.right_stick_camera) {
        toggle("Invert camera horizontally", s.invert_camera_x,
               options_unless("input.invert_camera_x", "Turn the camera the other way left and right.", !camera,
                              "Right stick is not the camera"));
        toggle("Invert camera vertically", s.invert_camera_y,
               options_unless("input.invert_camera_y", "Turn the camera the other way up and down.", !camera,
                              "Right stick is not the camera"));
    }
    // Outside the camera conditions because the D-pad mode is offered for every game; the row is
    // greyed out while another mode is chosen.
    percent_slider("Right stick D-pad point", s.right_stick_zone, 10, 100, 5,
                   options_unless("input.right_stick_zone", "How far the right stick moves before it presses the D-pad.",
                                  s.right_stick != RightStick::dpad, "Right stick is not the D-pad"));
}

void name_rows(settings::Settings& s) {
    const char* label = game().player_name_label != nullptr ? game().player_name_label : "Name";
    section(label);
    dump_row("When the game asks for a name");
    if (choice_row("When the game asks for a name", s.name_entry == 0 ? "On-screen keyboard" : "Use the name below",
                   settings_row_options("input.name_entry",
                                        "On-screen keyboard: type the name with the gamepad or the keyboard while "
                                        "the game waits. Otherwise the name below is given at once.")) != 0) {
        s.name_entry = s.name_entry == 0 ? 1 : 0;
        settings::save();
    }
    // ImGui does not display what follows "##" but counts it towards the widget's ID. This keeps
    // the field's ID apart from other uses of the same label, such as the section heading, while
    // the player sees only the label.
    const std::string row_label = std::string(label) + "##name";
    // Stays editable even with the on-screen keyboard chosen, since the name can also be given to
    // other players when the network nickname is empty.
    if (text_row("name", row_label.c_str(), s.name, 12, false, name_character,
                 settings_row_options("input.name",
                                      "Given when the game asks for a name and the on-screen keyboard is off, and to "
                                      "other players when the network nickname is empty. Letters, digits, spaces and "
                                      "simple punctuation."))) {
        settings::save();
    }
}

// "R has no key now.", "L and R have no key now." for the controls that
// had a key before and have none after; empty when there are none.
std::string keyless_note(const input::Bindings& before, const input::Bindings& after) {
    std::vector<std::string> labels;
    for (size_t i = 0; i < input::kActionCount; ++i) {
        // Each control has two key slots, and 0 marks an empty one. A control that loses one of
        // two keys is not reported, nor is one that had none to begin with.
        const bool had = before[i][0] != 0 || before[i][1] != 0;
        const bool has = after[i][0] != 0 || after[i][1] != 0;
        if (had && !has) {
            labels.emplace_back(input::info(static_cast<input::Action>(i)).label);
        }
    }
    if (labels.empty()) {
        return {};
    }
    std::string text;
    for (size_t i = 0; i < labels.size(); ++i) {
        // The last label is joined with "and", those between with commas: L, R and Start become
        // "L, R and Start have no key now." A single label gets no separator and takes "has"
        // below.
        text += (i == 0 ? "" : i + 1 == labels.size() ? " and " : ", ") + labels[i];
    }
    return text + (labels.size() == 1 ? " has" : " have") + " no key now.";
}

// Picks up a finished capture before drawing any row, so the rows show the new keys in the same
// pass. The capture state must outlive the call and so lives in the menu state, not in locals.
void binding_rows(MenuState& state, settings::Settings& s) {
    Layer& layer = Layer::get();
    if (state.capturing_binding) {
        const std::optional<uint16_t> code = layer.take_captured_binding();
        if (code) {
            if (*code != 0) {
                // The whole table is copied before the change because assigning a key can empty
                // other controls than the one being bound: the key may be taken from another, or
                // removed from this one if it had it already. Only comparing both tables finds
                // them all.
                const input::Bindings before = s.bindings;
                input::assign(s.bindings, static_cast<input::Action>(state.capture_action), *code);
                settings::save();
                state.binding_note = keyless_note(before, s.bindings);
            }
            // A code of 0 also ends the capture, but leaves the bindings and the saved settings
            // untouched.
            state.capturing_binding = false;
        } else if (!layer.capturing) {
            // The layer stopped capturing without delivering a code. Without this the row would go
            // on asking for a key, and the check on activation below would keep any new capture
            // from starting.
            state.capturing_binding = false;
        }
    }
    RowOptions options;
    options.help = "Press a key or a mouse button to add it, or one it has already to remove it; Esc cancels. A key "
                   "taken from another control leaves that one.";
    // Under the help of the row just bound, where the player looks, rather
    // than as a line that would push the rows down; the control it names
    // shows "None".
    options.note = state.binding_note;
    for (size_t i = 0; i < input::kActionCount; ++i) {
        const auto action = static_cast<input::Action>(i);
        const char* label = input::info(action).label;
        std::string value;
        if (state.capturing_binding && state.capture_action == i) {
            value = "Press a key or a mouse button";
        } else {
            value = input::format(s.bindings[i]);
            if (value.empty()) {
                value = "None";
            }
        }
        dump_row(label);
        const bool activated = value_row(label, value, options);
        // Activating a row during a capture does nothing, so the input being waited for cannot be
        // redirected to another control halfway. The activated row has already been drawn with its
        // old value, so its prompt appears on the next pass.
        if (activated && !state.capturing_binding) {
            // Stored in eight bits, so the number of actions has to stay within 256.
            state.capture_action = static_cast<uint8_t>(i);
            state.capturing_binding = true;
            // The note belongs to the previous binding and would otherwise stand beside the new
            // prompt.
            state.binding_note.clear();
            layer.begin_binding_capture();
        }
    }
}

// Covers every setting of the tab, including mouse and touch ones whose rows may not be shown for
// this game or device. Everything is changed first and saved once at the end. A new control
// setting needs a line here to be restored with the rest.
void restore_control_defaults(settings::Settings& s) {
    const settings::Settings& d = settings::defaults();
    // A setting that is currently overridden keeps its value, in line with its row. The generic
    // parameters let one helper serve numbers, switches, enums and the name string.
    const auto copy = [](const char* key, auto& to, const auto& from) {
        if (settings::overridden_by(key).empty()) {
            to = from;
        }
    };
    copy("input.confirm", s.confirm, d.confirm);
    copy("input.dead_zone", s.dead_zone, d.dead_zone);
    copy("input.trigger", s.trigger, d.trigger);
    copy("input.trigger_profile", s.trigger_profile, d.trigger_profile);
    copy("input.right_stick", s.right_stick, d.right_stick);
    copy("input.right_stick_zone", s.right_stick_zone, d.right_stick_zone);
    copy("input.analog_camera", s.analog_camera, d.analog_camera);
    copy("input.camera_speed", s.camera_speed, d.camera_speed);
    copy("input.aim_speed", s.aim_speed, d.aim_speed);
    copy("input.invert_camera_x", s.invert_camera_x, d.invert_camera_x);
    copy("input.invert_camera_y", s.invert_camera_y, d.invert_camera_y);
    copy("input.name_entry", s.name_entry, d.name_entry);
    copy("input.name", s.name, d.name);
    copy("input.mouse", s.mouse, d.mouse);
    copy("input.mouse_sensitivity", s.mouse_sensitivity, d.mouse_sensitivity);
    copy("input.invert_mouse_x", s.invert_mouse_x, d.invert_mouse_x);
    copy("input.invert_mouse_y", s.invert_mouse_y, d.invert_mouse_y);
    copy("input.touch_controls", s.touch_controls, d.touch_controls);
    copy("input.touch_dpad", s.touch_dpad, d.touch_dpad);
    copy("input.touch_opacity", s.touch_opacity, d.touch_opacity);
    copy("input.touch_size", s.touch_size, d.touch_size);
    copy("input.touch_camera_speed", s.touch_camera_speed, d.touch_camera_speed);
    // The key table has no override check and is replaced as a whole, which drops every binding
    // the player has made.
    s.bindings = d.bindings;
    reset_game_options(kControlsTab);
    settings::save();
}

void touch_rows(settings::Settings& s) {
    section("Touch screen");
    toggle("On-screen controls", s.touch_controls,
           settings_row_options("input.touch_controls",
                                "A pad drawn over the game once the screen is touched: a stick that appears where "
                                "the left thumb lands, the face buttons on the right, L and R at the top corners. A "
                                "drag on the free right half turns the camera. It hides again when a gamepad or the "
                                "keyboard is used."));
    // Taken after the switch above is drawn, so the rows below grey out or come back in the same
    // pass.
    const bool off = !s.touch_controls;
    constexpr const char* kOff = "On-screen controls are off";
    toggle("D-pad", s.touch_dpad,
           options_unless("input.touch_dpad",
                          "An on-screen D-pad at the bottom left, above the stick's area. Off gives its place to the "
                          "stick.",
                          off, kOff));
    percent_slider("Controls opacity", s.touch_opacity, 10, 100, 5,
                   options_unless("input.touch_opacity", "How strongly the on-screen controls are drawn.", off, kOff));
    percent_slider("Controls size", s.touch_size, 60, 160, 5,
                   options_unless("input.touch_size", "The size of the on-screen controls.", off, kOff));
    // Rounded to the nearest degree for display, so a stored 90.6 reads 91; the stored value
    // changes only when the slider moves.
    whole_slider("Touch camera speed", s.touch_camera_speed, static_cast<int>(std::lround(s.touch_camera_speed)), 30,
                 720, 10, "%d deg",
                 options_unless("input.touch_camera_speed",
                                "Degrees the camera turns for a drag across the height of the screen.", off, kOff));
}

}  // namespace

// Rounds instead of truncating because most percentages have no exact float. 0.29f is slightly
// below 0.29, so times 100 it comes to about 28.9999992: a plain cast would show 28, rounding
// gives 29. A percent written by a slider thus reads back as the same number.
int percent_of(float fraction) {
    return static_cast<int>(std::lround(static_cast<double>(fraction) * 100.0));
}

void controls_page(MenuState& state) {
    host::Shell* shell = Layer::get().shell;
    // The gamepad and the feature checks below come from the shell, so without one nothing is
    // drawn at all.
    if (shell == nullptr) {
        return;
    }
    const GameProfile& profile = game();
    settings::Settings& s = settings::current();
    gamepad_rows(*shell, s);
    name_rows(s);

    section("Keyboard and mouse");
    // Only the mouse turning rows depend on the game; the key bindings below are offered in every
    // case.
    if (profile.mouse_turning) {
        toggle("Mouse", s.mouse,
               settings_row_options("input.mouse",
                                    "While the game runs, the window takes the pointer: moving the mouse turns the "
                                    "camera and its buttons press what they are bound to. Esc opens this menu and "
                                    "gives the pointer back."));
        const bool off = !s.mouse;
        int shown = percent_of(s.mouse_sensitivity);
        dump_row("Mouse sensitivity");
        // The whole number supplies the two decimals after a fixed "0.", so 5 reads "0.05 deg" and
        // is stored as 0.05. The upper limit of 99 matters: 100 would read "0.100 deg".
        if (slider_row("Mouse sensitivity", shown, 1, 99, 1, "0.%02d deg",
                       options_unless("input.mouse_sensitivity",
                                      "How far the camera turns for each count of mouse motion, in degrees.", off,
                                      "Mouse is off"))) {
            s.mouse_sensitivity = static_cast<float>(shown) / 100.0f;
            settings::save();
        }
        toggle("Invert mouse horizontally", s.invert_mouse_x,
               options_unless("input.invert_mouse_x", "Turn the camera the other way when the mouse moves sideways.",
                              off, "Mouse is off"));
        toggle("Invert mouse vertically", s.invert_mouse_y,
               options_unless("input.invert_mouse_y", "Push the mouse forward to look down instead of up.", off,
                              "Mouse is off"));
    }
    binding_rows(state, s);
    dump_row("Esc");
    info_row("Esc", "This menu");
    if (shell->supports_perf_overlay()) {
        dump_row("F3");
        info_row("F3", "Performance overlay");
    }
    ImGui::Dummy(ImVec2(0, px() / 2));
    RowOptions restore;
    restore.help = std::string("Every gamepad, keyboard, mouse, touch and name setting back to how ") +
                   profile.long_title + " ships.";
    dump_row("Restore control defaults");
    // Handled before the touch rows are drawn, so they already show the restored values. The rows
    // above catch up on the next pass.
    if (button_row("Restore control defaults", restore, kLabelColour)) {
        restore_control_defaults(s);
    }
    if (shell->supports_touch()) {
        touch_rows(s);
    }
    RowOptions classic;
    classic.help = "The keys of earlier versions, for play without a mouse: I J K L move, Z X A S are the face "
                   "buttons, Q and W are L and R.";
    dump_row("Use the classic keyboard layout");
    if (button_row("Use the classic keyboard layout", classic, kLabelColour)) {
        // Replaces the whole table instead of merging, so keys the player added do not survive
        // next to the classic ones. The other control settings are left alone.
        s.bindings = input::classic_bindings();
        settings::save();
    }
    game_option_rows(kControlsTab);
}

}  // namespace kelvane::ui
