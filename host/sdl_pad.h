// The PSP pad sample of the windowed shell: keyboard and mouse through the
// key bindings, one SDL gamepad (following hot-plugging), the on-screen
// touch controls and the automatic confirm press merged once per sample,
// with the buttons still held when input returns to the game kept out until
// they are released.
#pragma once

#include <array>
#include <cstdint>

#include "host/shell.h"

namespace kelvane::host {

class SdlPad {
public:
    // SDL 2 opens a gamepad by its device index and names a removed one by
    // its instance id.
    void open_gamepad(int device_index);
    void scan_gamepads();
    void close_gamepad(int32_t instance_id);
    void close();

    // A key down or up that the window's event pump took. SDL updates its own
    // key table only for events from the window system, so keys of events
    // pushed by a program are followed here.
    // A press counts for the next sample even when it was released before
    // it: a tap shorter than a frame still reaches the game as one sample.
    void key_event(int scancode, bool down);
    // A button of a gamepad pressed or released; only the open gamepad's
    // presses count, kept for the next sample as a key's are.
    void button_event(int32_t instance_id, int button, bool down);
    // A button of the captured pointer pressed (bit n for SDL mouse button
    // n), kept for the next sample as a key's press is: a click shorter than
    // a frame reaches the game.
    void mouse_pressed(uint32_t bit) { tapped_mouse |= bit; }

    void sample(bool focused, bool mouse_captured, uint32_t mouse_buttons, const input::touch::Controls* touch,
                uint64_t frame);

    PadState pad;
    SDL_GameController* gamepad = nullptr;
    int32_t gamepad_id = 0;
    bool game_input = true;
    bool relatch = false;
    uint32_t latched = 0;
    std::array<bool, 512> scripted_keys{};
    std::array<bool, 512> event_keys{};
    // Keys, the open gamepad's buttons and the captured pointer's buttons
    // (bit per SDL button) pressed since the last sample.
    std::array<bool, 512> tapped_keys{};
    uint32_t tapped_buttons = 0;
    uint32_t tapped_mouse = 0;
};

// The name the input script's virtual gamepad carries; it displaces a real
// one.
inline constexpr const char* kScriptGamepadName = "Kelvane input script";

// Reads one SDL gamepad into `state` and the left-stick accumulators.
void read_gamepad(SDL_GameController* gamepad, PadState& state, int& lx, int& ly);

// VESK_AUTO_CONFIRM as a frame period, read once; 0 when unset or not a
// number.
uint64_t auto_confirm_period();

}  // namespace kelvane::host
