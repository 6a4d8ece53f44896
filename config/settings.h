// The settings record: every option the player can change and a few values
// the program remembers for the player, with the word tables of the
// enumerated ones and the built-in defaults. The process-wide record and its
// file are in config/store.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::settings {

enum class PresentMode : uint32_t { vsync = 0, mailbox = 1, immediate = 2 };
enum class Aspect : uint32_t { original = 0, stretch = 1, fill = 2 };
enum class FrameRate : uint32_t { fps30 = 0, fps45 = 1, fps60 = 2, fps90 = 3, fps120 = 4, display = 5 };
enum class RightStick : uint32_t { camera = 0, dpad = 1, off = 2 };

// Selects a set of defaults; the program itself asks only for `desktop`.
enum class Platform : uint32_t { desktop = 0, handheld = 1 };

// One row of the name table of an enumerated setting. The tables are
// constant from before main and list the words in value order.
struct Word {
    uint32_t value = 0;
    const char* word = nullptr;
};

std::span<const Word> present_mode_words();
std::span<const Word> aspect_words();
std::span<const Word> frame_rate_words();
std::span<const Word> performance_words();  // "off", "overlay", "overlay+log", "log"
std::span<const Word> right_stick_words();
std::span<const Word> name_entry_words();  // "keyboard", "fixed"

// The word of `value`; the table's first word for a value it does not hold.
const char* word_of(std::span<const Word> table, uint32_t value);
// The value of a word, compared exactly (case included).
std::optional<uint32_t> value_of(std::span<const Word> table, std::string_view word);

// The bindable PSP controls, in the input layer's action order. Each holds
// two key or mouse-button codes; 0 is an empty slot.
inline constexpr size_t kBindableActions = 20;
using BindingPair = std::array<uint16_t, 2>;
using Bindings = std::array<BindingPair, kBindableActions>;

// The input layer's knowledge of key codes, which the settings need for the
// defaults and the file texts of the bindings. The input layer sits above
// the settings and hands these in with set_binding_codec before the store is
// first used. Without them the bindings default to empty and the store
// neither reads nor writes their keys, so the file's texts are kept as they
// are.
struct BindingCodec {
    const Bindings& (*defaults)() = nullptr;
    // False leaves `out` unchanged: a name is not known or there are more
    // than two.
    bool (*parse)(std::string_view text, BindingPair& out) = nullptr;
    std::string (*format)(const BindingPair& pair) = nullptr;
};
void set_binding_codec(const BindingCodec& codec);
// Null until set_binding_codec was called with all three functions.
const BindingCodec* binding_codec();
// The codec's defaults, or a table of empty bindings without one.
Bindings default_bindings();

// The game profile's default player name; empty when it has none.
std::string game_default_name();

// Copyable as a whole. Default-constructed it holds every member's built-in
// default (the name from the game profile) and no game options; defaults_for
// adds what the game profile adjusts.
struct Settings {
    uint32_t internal_scale = 2;  // 0 = auto
    uint32_t window_scale = 2;
    bool fullscreen = false;
    PresentMode present_mode = PresentMode::vsync;
    Aspect aspect = Aspect::original;
    bool sharp_screen = false;
    bool sharp_textures = false;
    bool texture_pack = true;
    std::string texture_pack_folder;
    bool unthrottled = false;
    bool fast_loading = true;
    FrameRate frame_rate = FrameRate::fps30;
    bool frame_rate_auto = true;
    uint32_t performance = 0;  // 0 to 3, as performance_words()
    std::string font;
    uint32_t weight = 1;
    uint32_t volume = 100;  // percent
    bool mute = false;
    uint8_t confirm = 0;  // 0 = east, 1 = south
    float dead_zone = 0.15f;
    float trigger = 0.25f;
    uint32_t trigger_profile = 0;  // 0 = standard, n = the profile's n-th
    RightStick right_stick = RightStick::camera;
    float right_stick_zone = 0.5f;
    bool analog_camera = true;
    float camera_speed = 190.0f;
    float aim_speed = 90.0f;
    bool invert_camera_x = false;
    bool invert_camera_y = false;
    bool mouse = true;
    float mouse_sensitivity = 0.1f;
    bool invert_mouse_x = false;
    bool invert_mouse_y = false;
    Bindings bindings = default_bindings();
    bool touch_controls = true;
    bool touch_dpad = true;
    float touch_opacity = 0.5f;
    float touch_size = 1.0f;
    float touch_camera_speed = 180.0f;
    uint32_t name_entry = 0;  // 0 = keyboard, 1 = fixed
    std::string name = game_default_name();
    bool adhoc = false;
    std::string server;
    std::string nickname;
    std::string mac;
    std::vector<std::string> recent;
    uint32_t host_port = 27312;
    bool menu_pause = true;
    bool menu_pause_multiplayer = false;
    bool menu_hint_seen = false;
    std::string last_folder;
    bool backup_timestamp = true;
    std::vector<uint32_t> game_options;  // one per game option of the profile
};

// Every member at its default, with the game profile's internal scale (at
// most 8) and the defaults of its game options.
Settings defaults_for(Platform platform);
// defaults_for(Platform::desktop), built once; the menu restores from it.
const Settings& defaults();

}  // namespace kelvane::settings
