/*
 * Builds one table that ties each settings key to a parser for the file's text, a formatter that
 * writes it back and, for some keys, an environment variable with its own reader. Small helpers
 * make these closures from pointers to Settings members, so the table holds no settings itself and
 * each closure works on the object passed to it. A parser reports rejected text by returning
 * false, whereas several environment readers choose a fallback instead. The table is built on
 * first use and then searched by key.
 */
#include "config/keys.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "config/env.h"
#include "config/game_profile.h"
#include "platform/line_writer.h"

namespace kelvane::settings {

namespace {

using Parse = std::function<bool(Settings&, std::string_view)>;
using Format = std::function<std::string(const Settings&)>;
using FromEnv = std::function<void(Settings&, std::string_view)>;

// The input layer's action keys, in its action order.
constexpr const char* kActionKeys[kBindableActions] = {
    "stick_up", "stick_left", "stick_down", "stick_right", "triangle",  "circle",      "cross",
    "square",   "l",          "r",          "start",       "select",    "dpad_up",     "dpad_left",
    "dpad_down", "dpad_right", "camera_up", "camera_left", "camera_down", "camera_right",
};

// Comparing the characters directly keeps the result independent of the locale and works for
// negative char values too.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A number at the start of `text`: an optional sign, then what the C
// library's conversion reads, without its hexadecimal, infinity and NaN
// forms. `used` receives the length read.
std::optional<float> leading_number(std::string_view text, size_t& used) {
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // from_chars would accept "inf", "nan" and a minus sign of its own. Asking for a digit or
    // point here turns away "-inf", "+-1" and a lone sign.
    if (at >= text.size() || !(is_digit(text[at]) || text[at] == '.')) {
        return std::nullopt;
    }
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    double value = 0;
    // The general format knows no hexadecimal: "0x10" stops after the 0 with a used length of 1,
    // so parse_number rejects it and parse_leading_number gives 0.
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    // A lone point passes the test above but is not a number.
    if (error == std::errc::invalid_argument) {
        return std::nullopt;
    }
    // "1e999" becomes infinity here. The string copy ends strtod's input with a null right after
    // the characters from_chars matched.
    if (error == std::errc::result_out_of_range) {
        // from_chars leaves the value alone there; the C library gives
        // the overflowed or underflowed result.
        value = std::strtod(std::string(first, end).c_str(), nullptr);
    }
    // Measured from the start of the text, so the sign counts; parse_number compares this with the
    // full length.
    used = static_cast<size_t>(end - text.data());
    if (negative) {
        value = -value;
    }
    // Saturate rather than convert a double that no float can hold.
    if (value > FLT_MAX) {
        return HUGE_VALF;
    }
    if (value < -FLT_MAX) {
        return -HUGE_VALF;
    }
    return static_cast<float>(value);
}

// Keys without an environment variable keep an empty name and an empty from_env, and calling an
// empty std::function throws.
Field entry(std::string key, Parse parse, Format format, std::string env = {}, FromEnv from_env = {}) {
    Field field;
    field.key = std::move(key);
    field.env = std::move(env);
    field.parse = std::move(parse);
    field.format = std::move(format);
    field.from_env = std::move(from_env);
    return field;
}

// The closure captures the pointer to member, not an object, so one table entry serves whichever
// Settings it is given. Rejected text leaves the member as it was.
Parse boolean_parse(bool Settings::*member) {
    return [member](Settings& s, std::string_view text) {
        const std::optional<bool> value = parse_boolean(text);
        if (!value) {
            return false;
        }
        s.*member = *value;
        return true;
    };
}

// Whatever spelling was read, 1 or 0 is written: "yes" comes back as "1".
Format boolean_format(bool Settings::*member) {
    return [member](const Settings& s) { return std::string(s.*member ? "1" : "0"); };
}

Field boolean(const char* key, bool Settings::*member) {
    return entry(key, boolean_parse(member), boolean_format(member));
}

// The two sources differ in strictness. The file takes only the words parse_boolean knows, while
// switch_on treats everything but four words as on, so "2" is rejected in the file but turns the
// switch on from the environment.
Field boolean_switch(const char* key, bool Settings::*member, const char* env) {
    return entry(key, boolean_parse(member), boolean_format(member), env,
                 [member](Settings& s, std::string_view value) { s.*member = switch_on(value); });
}

// Numbers outside the limits are moved to the nearer one, not rejected. With limits 1 and 4, "0"
// gives 1 and "9" gives 4; "-1" wraps to a huge value in parse_unsigned and so gives 4 as well.
// lowest must not exceed highest, as std::clamp requires.
Parse unsigned_parse(uint32_t Settings::*member, uint32_t lowest, uint32_t highest) {
    return [=](Settings& s, std::string_view text) {
        const std::optional<uint32_t> value = parse_unsigned(text);
        if (!value) {
            return false;
        }
        s.*member = std::clamp(*value, lowest, highest);
        return true;
    };
}

Format unsigned_format(uint32_t Settings::*member) {
    return [member](const Settings& s) { return std::to_string(s.*member); };
}

Field unsigned_number(const char* key, uint32_t Settings::*member, uint32_t lowest, uint32_t highest) {
    return entry(key, unsigned_parse(member, lowest, highest), unsigned_format(member));
}

Parse number_parse(float Settings::*member, float lowest, float highest) {
    return [=](Settings& s, std::string_view text) {
        const std::optional<float> value = parse_number(text);
        if (!value) {
            return false;
        }
        // Overflow arrives as infinity and is clamped like any other value: for input.dead_zone
        // "1e40" gives 0.9 and "-1" gives 0.
        s.*member = std::clamp(*value, lowest, highest);
        return true;
    };
}

Format number_format(float Settings::*member) {
    return [member](const Settings& s) { return format_number(s.*member); };
}

Field number(const char* key, float Settings::*member, float lowest, float highest) {
    return entry(key, number_parse(member, lowest, highest), number_format(member));
}

// The environment is read more loosely than the file: text after the number is ignored, and a
// value without a number sets the fallback instead of keeping the current setting. For
// PAD_DEADZONE, "0.2abc" gives 0.2, "abc" gives 0.15 and "5" gives 0.9.
Field number_with_fallback(const char* key, float Settings::*member, float lowest, float highest, const char* env,
                           float fallback) {
    return entry(key, number_parse(member, lowest, highest), number_format(member), env,
                 [=](Settings& s, std::string_view value) {
                     s.*member = std::clamp(parse_leading_number(value).value_or(fallback), lowest, highest);
                 });
}

// The cast lets enum and plain integer members share the same tables. The span only refers to the
// words, so they must live as long as the closure, which fields() keeps in a static table.
template <typename T>
Parse word_parse(T Settings::*member, std::span<const Word> table) {
    return [=](Settings& s, std::string_view text) {
        const std::optional<uint32_t> value = value_of(table, text);
        if (!value) {
            return false;
        }
        s.*member = static_cast<T>(*value);
        return true;
    };
}

template <typename T>
Format word_format(T Settings::*member, std::span<const Word> table) {
    return [=](const Settings& s) { return std::string(word_of(table, static_cast<uint32_t>(s.*member))); };
}

template <typename T>
Field word(const char* key, T Settings::*member, std::span<const Word> table) {
    return entry(key, word_parse(member, table), word_format(member, table));
}

// With reject_empty, empty text is an error and the old value stays; without it, empty text clears
// the member.
Parse text_parse(std::string Settings::*member, bool reject_empty) {
    return [=](Settings& s, std::string_view text) {
        if (reject_empty && text.empty()) {
            return false;
        }
        s.*member = std::string(text);
        return true;
    };
}

Format text_format(std::string Settings::*member) {
    return [member](const Settings& s) { return s.*member; };
}

Field text(const char* key, std::string Settings::*member) {
    return entry(key, text_parse(member, false), text_format(member));
}

// reject_empty binds the file's parser only; the environment reader stores whatever it is handed.
Field text_from_env(const char* key, std::string Settings::*member, const char* env, bool reject_empty = false) {
    return entry(key, text_parse(member, reject_empty), text_format(member), env,
                 [member](Settings& s, std::string_view value) { s.*member = std::string(value); });
}

// The file's syntax for the environment too, a rejected value changing
// nothing.
FromEnv same_as_file(const Parse& parse) {
    // The closure holds its own copy of the parser, since callers move the original into the entry
    // afterwards.
    return [parse](Settings& s, std::string_view value) { parse(s, value); };
}

// The order of these calls is the order in which fields() lists the keys.
void add_fixed_entries(std::vector<Field>& table) {
    {
        Parse parse = [](Settings& s, std::string_view t) {
            // Zero stands for automatic, so "auto" and "0" read alike and both are written back as
            // "auto". Larger numbers stop at 8: "12" gives 8.
            if (t == "auto") {
                s.internal_scale = 0;
                return true;
            }
            const std::optional<uint32_t> value = parse_unsigned(t);
            if (!value) {
                return false;
            }
            s.internal_scale = std::min<uint32_t>(*value, 8);
            return true;
        };
        Format format = [](const Settings& s) {
            return s.internal_scale == 0 ? std::string("auto") : std::to_string(s.internal_scale);
        };
        // Must come before the push_back below, which moves parse away.
        FromEnv from_env = same_as_file(parse);
        table.push_back(entry("video.internal_scale", std::move(parse), std::move(format), "INTERNAL_SCALE",
                              std::move(from_env)));
    }
    table.push_back(unsigned_number("video.window_scale", &Settings::window_scale, 1, 4));
    table.push_back(boolean("video.fullscreen", &Settings::fullscreen));
    table.push_back(word("video.present_mode", &Settings::present_mode, present_mode_words()));
    // This key and video.aspect set the same member, so the one parsed later wins. As an on/off
    // value it can only choose between original and stretch, and any aspect other than stretch is
    // written as "1".
    table.push_back(entry(
        "video.keep_aspect",
        [](Settings& s, std::string_view t) {
            const std::optional<bool> value = parse_boolean(t);
            if (!value) {
                return false;
            }
            s.aspect = *value ? Aspect::original : Aspect::stretch;
            return true;
        },
        [](const Settings& s) { return std::string(s.aspect == Aspect::stretch ? "0" : "1"); }));
    table.push_back(word("video.aspect", &Settings::aspect, aspect_words()));
    table.push_back(boolean("video.sharp_screen", &Settings::sharp_screen));
    table.push_back(boolean("video.sharp_textures", &Settings::sharp_textures));
    table.push_back(boolean_switch("video.texture_pack", &Settings::texture_pack, "TEXTURE_PACK"));
    table.push_back(text("video.texture_pack_folder", &Settings::texture_pack_folder));
    // The environment reader ignores its value, so even "0" turns this on.
    table.push_back(entry("video.unthrottled", boolean_parse(&Settings::unthrottled),
                          boolean_format(&Settings::unthrottled), "UNTHROTTLED",
                          [](Settings& s, std::string_view) { s.unthrottled = true; }));
    table.push_back(boolean_switch("video.fast_loading", &Settings::fast_loading, "FAST_LOADING"));
    // An unknown word is rejected in the file, but from the environment it selects the value 0.
    table.push_back(entry("video.frame_rate", word_parse(&Settings::frame_rate, frame_rate_words()),
                          word_format(&Settings::frame_rate, frame_rate_words()), "FRAME_RATE",
                          [](Settings& s, std::string_view value) {
                              s.frame_rate =
                                  static_cast<FrameRate>(value_of(frame_rate_words(), value).value_or(0));
                          }));
    table.push_back(boolean_switch("video.frame_rate_auto", &Settings::frame_rate_auto, "FRAME_RATE_AUTO"));
    table.push_back(entry("video.performance", word_parse(&Settings::performance, performance_words()),
                          word_format(&Settings::performance, performance_words()), "PERF",
                          [](Settings& s, std::string_view value) {
                              // "log" has to be tested first, because switch_on would take it for
                              // a plain on. Empty text is tested separately since switch_on counts
                              // it as on too. So "log" gives 3, "1" gives 2, and "off" or empty
                              // text gives 0.
                              if (value == "log") {
                                  s.performance = 3;
                              } else if (value.empty() || !switch_on(value)) {
                                  s.performance = 0;
                              } else {
                                  s.performance = 2;
                              }
                          }));
    table.push_back(text_from_env("text.font", &Settings::font, "FONT"));
    table.push_back(unsigned_number("text.weight", &Settings::weight, 0, 2));
    table.push_back(unsigned_number("audio.volume", &Settings::volume, 0, 100));
    table.push_back(boolean("audio.mute", &Settings::mute));
    // The file accepts just "east" and "south". The environment reader also takes "xbox" for 1 and
    // turns everything else into 0.
    table.push_back(entry(
        "input.confirm",
        [](Settings& s, std::string_view t) {
            if (t == "east" || t == "south") {
                s.confirm = t == "south" ? 1 : 0;
                return true;
            }
            return false;
        },
        [](const Settings& s) { return std::string(s.confirm == 1 ? "south" : "east"); }, "PAD_FACE",
        [](Settings& s, std::string_view value) { s.confirm = value == "xbox" || value == "south" ? 1 : 0; }));
    table.push_back(
        number_with_fallback("input.dead_zone", &Settings::dead_zone, 0.0f, 0.9f, "PAD_DEADZONE", 0.15f));
    table.push_back(
        number_with_fallback("input.trigger", &Settings::trigger, 0.05f, 1.0f, "PAD_TRIGGER", 0.25f));
    {
        Parse parse = [](Settings& s, std::string_view t) {
            if (t == "standard") {
                s.trigger_profile = 0;
                return true;
            }
            const auto profiles = game().trigger_profiles;
            // The stored number is the profile's index plus one, which leaves 0 for "standard";
            // the first profile is 1. Unnamed profiles are skipped, as comparing text with a null
            // pointer is undefined.
            for (size_t i = 0; i < profiles.size(); ++i) {
                if (profiles[i].name != nullptr && t == profiles[i].name) {
                    s.trigger_profile = static_cast<uint32_t>(i + 1);
                    return true;
                }
            }
            return false;
        };
        Format format = [](const Settings& s) {
            const auto profiles = game().trigger_profiles;
            const uint32_t n = s.trigger_profile;
            // The stored number may not fit the current game's list, so it is checked before n - 1
            // is used as an index. Without a named profile behind it, "standard" is written.
            if (n == 0 || n > profiles.size() || profiles[n - 1].name == nullptr) {
                return std::string("standard");
            }
            return std::string(profiles[n - 1].name);
        };
        // An unknown name resets the profile to standard here, while in the file it changes
        // nothing.
        FromEnv from_env = [parse](Settings& s, std::string_view value) {
            if (!parse(s, value)) {
                s.trigger_profile = 0;
            }
        };
        table.push_back(entry("input.trigger_profile", std::move(parse), std::move(format), "PAD_TRIGGERS",
                              std::move(from_env)));
    }
    // The variable is a switch, not one of the file's words: on selects dpad and off selects
    // camera.
    table.push_back(entry("input.right_stick", word_parse(&Settings::right_stick, right_stick_words()),
                          word_format(&Settings::right_stick, right_stick_words()), "PAD_RSTICK_DPAD",
                          [](Settings& s, std::string_view value) {
                              s.right_stick = switch_on(value) ? RightStick::dpad : RightStick::camera;
                          }));
    table.push_back(number_with_fallback("input.right_stick_zone", &Settings::right_stick_zone, 0.1f, 1.0f,
                                         "PAD_RSTICK_ZONE", 0.5f));
    table.push_back(boolean_switch("input.analog_camera", &Settings::analog_camera, "ANALOG_CAMERA"));
    table.push_back(
        number_with_fallback("input.camera_speed", &Settings::camera_speed, 20.0f, 720.0f, "CAMERA_SPEED", 190.0f));
    table.push_back(
        number_with_fallback("input.aim_speed", &Settings::aim_speed, 10.0f, 360.0f, "AIM_SPEED", 90.0f));
    table.push_back(boolean("input.invert_camera_x", &Settings::invert_camera_x));
    table.push_back(boolean("input.invert_camera_y", &Settings::invert_camera_y));
    table.push_back(boolean_switch("input.mouse", &Settings::mouse, "MOUSE"));
    table.push_back(number_with_fallback("input.mouse_sensitivity", &Settings::mouse_sensitivity, 0.01f, 0.99f,
                                         "MOUSE_SENSITIVITY", 0.1f));
    table.push_back(boolean("input.touch_controls", &Settings::touch_controls));
    table.push_back(boolean("input.touch_dpad", &Settings::touch_dpad));
    table.push_back(number("input.touch_opacity", &Settings::touch_opacity, 0.1f, 1.0f));
    table.push_back(number("input.touch_size", &Settings::touch_size, 0.6f, 1.6f));
    table.push_back(number("input.touch_camera_speed", &Settings::touch_camera_speed, 30.0f, 720.0f));
    table.push_back(boolean("input.invert_mouse_x", &Settings::invert_mouse_x));
    table.push_back(boolean("input.invert_mouse_y", &Settings::invert_mouse_y));
    table.push_back(entry("input.name_entry", word_parse(&Settings::name_entry, name_entry_words()),
                          word_format(&Settings::name_entry, name_entry_words()), "OSK_MODE",
                          [](Settings& s, std::string_view value) {
                              // Unlike FRAME_RATE, an unknown word keeps the current setting and
                              // prints the accepted ones.
                              if (const std::optional<uint32_t> mode = value_of(name_entry_words(), value)) {
                                  s.name_entry = *mode;
                              } else {
                                  platform::print_line(std::cerr, "[settings] ", env_name("OSK_MODE"),
                                                       ": keyboard or fixed");
                              }
                          }));
    table.push_back(text_from_env("input.name", &Settings::name, "OSK_TEXT", true));
    table.push_back(boolean_switch("network.adhoc", &Settings::adhoc, "ADHOC"));
    table.push_back(text_from_env("network.server", &Settings::server, "ADHOC_SERVER"));
    table.push_back(text_from_env("network.nickname", &Settings::nickname, "ADHOC_NICKNAME"));
    table.push_back(text_from_env("network.mac", &Settings::mac, "ADHOC_MAC"));
    table.push_back(boolean_switch("ui.menu_pause", &Settings::menu_pause, "MENU_PAUSE"));
    table.push_back(
        boolean_switch("ui.menu_pause_multiplayer", &Settings::menu_pause_multiplayer, "MENU_PAUSE_MULTIPLAYER"));
    table.push_back(entry(
        "network.recent",
        [](Settings& s, std::string_view t) {
            std::vector<std::string> pieces;
            while (true) {
                const size_t comma = t.find(',');
                // Without a further comma, npos makes substr take the whole remainder, so the last
                // piece is stored before the loop ends. Empty pieces are dropped: "a,,b," gives a
                // and b. A comma inside a piece would split it on the next read.
                const std::string_view piece = t.substr(0, comma);
                if (!piece.empty()) {
                    pieces.emplace_back(piece);
                }
                if (comma == std::string_view::npos) {
                    break;
                }
                t.remove_prefix(comma + 1);
            }
            // Replaces the old list, so empty text clears it.
            s.recent = std::move(pieces);
            return true;
        },
        [](const Settings& s) {
            std::string joined;
            for (const std::string& piece : s.recent) {
                if (!joined.empty()) {
                    joined += ',';
                }
                joined += piece;
            }
            return joined;
        }));
    {
        // Ports are clamped from both sources: "80" becomes 1024 and "70000" becomes 65534.
        Parse parse = unsigned_parse(&Settings::host_port, 1024, 65534);
        FromEnv from_env = same_as_file(parse);
        table.push_back(entry("network.host_port", std::move(parse), unsigned_format(&Settings::host_port),
                              "ADHOC_HOST_PORT", std::move(from_env)));
    }
    table.push_back(boolean("ui.menu_hint_seen", &Settings::menu_hint_seen));
    table.push_back(boolean("saves.backup_timestamp", &Settings::backup_timestamp));
    table.push_back(text("ui.last_folder", &Settings::last_folder));
}

// The captured index picks the slot in the bindings, so kActionKeys must keep the same order as
// that array.
void add_bindings(std::vector<Field>& table) {
    for (size_t action = 0; action < kBindableActions; ++action) {
        Field field = entry(
            std::string("input.bind.") + kActionKeys[action],
            [action](Settings& s, std::string_view t) {
                // The codec is fetched at each call, not when the table is built, so the entries
                // can exist before it does. Until then parsing fails and formatting gives empty
                // text.
                const BindingCodec* codec = binding_codec();
                return codec != nullptr && codec->parse(t, s.bindings[action]);
            },
            [action](const Settings& s) {
                const BindingCodec* codec = binding_codec();
                return codec != nullptr ? codec->format(s.bindings[action]) : std::string();
            });
        field.binding = true;
        table.push_back(std::move(field));
    }
}

// Names, choice counts and defaults are taken from the profile while the table is built and
// captured by value.
void add_game_options(std::vector<Field>& table) {
    const auto options = game().game_options;
    const size_t option_count = options.size();
    for (size_t index = 0; index < option_count; ++index) {
        const GameOption& option = options[index];
        const size_t choices = option.values.size();
        const uint32_t fallback = option.default_value;
        std::string env_part = option.name;
        // std::toupper is undefined for negative values other than EOF, hence the unsigned char
        // parameter.
        std::transform(env_part.begin(), env_part.end(), env_part.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        Parse parse = [index, choices, option_count](Settings& s, std::string_view t) {
            const std::optional<uint32_t> value = parse_unsigned(t);
            // Choices are rejected, not clamped, when out of range: with three choices "2" is
            // accepted and "3" is not. An option without choices accepts nothing.
            if (!value || *value >= choices) {
                return false;
            }
            const auto profile_options = game().game_options;
            // The settings may hold fewer slots than the profile has options. Filling the gap with
            // defaults makes the slot at index exist and leaves the other options at their usual
            // values: with three options and an empty list, setting the last one first adds all
            // three.
            for (size_t i = s.game_options.size(); i < option_count; ++i) {
                s.game_options.push_back(i < profile_options.size() ? profile_options[i].default_value : 0);
            }
            s.game_options[index] = *value;
            return true;
        };
        Format format = [index, fallback](const Settings& s) {
            // An option without a slot yet is written with its default.
            return std::to_string(index < s.game_options.size() ? s.game_options[index] : fallback);
        };
        FromEnv from_env = [parse, env_part, choices](Settings& s, std::string_view value) {
            // A bad value keeps the current choice and prints the range; the zero test stops
            // choices - 1 from wrapping around.
            if (!parse(s, value)) {
                platform::print_line(std::cerr, "[settings] ", env_name(env_part.c_str()), ": 0 to ",
                                     (choices == 0 ? 0 : choices - 1), "; ignored");
            }
        };
        table.push_back(entry(std::string("game.") + option.name, std::move(parse), std::move(format),
                              std::move(env_part), std::move(from_env)));
    }
}

}  // namespace

// The match is exact and lower case, so "On" and empty text give no value, which callers can tell
// apart from false.
std::optional<bool> parse_boolean(std::string_view text) {
    if (text == "1" || text == "on" || text == "yes" || text == "true") {
        return true;
    }
    if (text == "0" || text == "off" || text == "no" || text == "false") {
        return false;
    }
    return std::nullopt;
}

// The whole text must be decimal digits after an optional sign. Too large a number saturates,
// whatever its sign: "4294967296" gives 4294967295.
std::optional<uint32_t> parse_unsigned(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (const char c : text) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        // Later digits are still checked after an overflow, so "99999999999x" is rejected and not
        // saturated. Stopping the arithmetic keeps the 64-bit value itself from wrapping.
        if (!overflow) {
            value = value * 10 + static_cast<uint64_t>(c - '0');
            overflow = value > UINT32_MAX;
        }
    }
    if (overflow) {
        return UINT32_MAX;
    }
    const auto result = static_cast<uint32_t>(value);
    // Unsigned subtraction wraps by definition: "-5" gives 4294967291.
    return negative ? 0u - result : result;
}

// Nothing may surround the number: "0.5" is read, while " 0.5" and "0.5x" give no value.
std::optional<float> parse_number(std::string_view text) {
    size_t used = 0;
    const std::optional<float> value = leading_number(text, used);
    if (!value || used != text.size()) {
        return std::nullopt;
    }
    return value;
}

// Leading white space is skipped and trailing text ignored, so " 0.5x" gives 0.5.
std::optional<float> parse_leading_number(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    size_t used = 0;
    return leading_number(text, used);
}

std::string format_number(float value) {
    char buffer[64];
    // to_chars ignores the locale, so the decimal sign is always the point that parse_number
    // expects. Two decimals are kept, 0.333 becoming "0.33". The largest float needs 43 characters
    // with its sign, which fits the buffer.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    if (error != std::errc{}) {
        return "0.00";
    }
    return std::string(buffer, end);
}

// Everything but these four words is on, including empty text, so a caller that wants empty to
// mean off has to test for it first.
bool switch_on(std::string_view value) {
    return !(value == "0" || value == "no" || value == "off" || value == "false");
}

std::span<const Field> fields() {
    // A local static is initialised once, on the first call, even when threads race for it. The
    // game's options are read at that moment, so the profile has to be set before then; a later
    // change adds no keys.
    static const std::vector<Field> table = [] {
        std::vector<Field> built;
        add_fixed_entries(built);
        add_bindings(built);
        add_game_options(built);
        return built;
    }();
    return table;
}

// The pointer leads into the static table, which does not change once built, so it stays valid. An
// unknown key gives null, and if two fields shared a key the earlier one would be found.
const Field* find_field(std::string_view key) {
    for (const Field& field : fields()) {
        if (field.key == key) {
            return &field;
        }
    }
    return nullptr;
}

}  // namespace kelvane::settings
