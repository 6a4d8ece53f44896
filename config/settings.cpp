/*
 * Supplies the built-in values of the settings record and the words that stand for its enumerated
 * members. Defaults come from the record's own initialisers, the input layer's codec and the game
 * profile. A Settings object asks for the codec's bindings while it is constructed, so one made
 * before set_binding_codec keeps empty bindings; only the shared record behind defaults() is made
 * again.
 */
#include "config/settings.h"

#include <algorithm>

#include "config/game_profile.h"

namespace kelvane::settings {

namespace {

constexpr Word kPresentModes[] = {{0, "vsync"}, {1, "mailbox"}, {2, "immediate"}};
constexpr Word kAspects[] = {{0, "original"}, {1, "stretch"}, {2, "fill"}};
constexpr Word kFrameRates[] = {{0, "30"}, {1, "45"}, {2, "60"}, {3, "90"}, {4, "120"}, {5, "display"}};
constexpr Word kPerformance[] = {{0, "off"}, {1, "overlay"}, {2, "overlay+log"}, {3, "log"}};
constexpr Word kRightStick[] = {{0, "camera"}, {1, "dpad"}, {2, "off"}};
constexpr Word kNameEntry[] = {{0, "keyboard"}, {1, "fixed"}};

// Plain data with constant initialisation, so it is valid before any
// constructor runs.
BindingCodec g_codec;
bool g_codec_set = false;
// The defaults hold the codec's key bindings, so they are made again after
// the codec changes; made before it, they would hold none for good.
bool g_defaults_stale = true;

}  // namespace

std::span<const Word> present_mode_words() {
    return kPresentModes;
}
std::span<const Word> aspect_words() {
    return kAspects;
}
std::span<const Word> frame_rate_words() {
    return kFrameRates;
}
std::span<const Word> performance_words() {
    return kPerformance;
}
std::span<const Word> right_stick_words() {
    return kRightStick;
}
std::span<const Word> name_entry_words() {
    return kNameEntry;
}

// Compares values instead of indexing, so a number out of range is harmless: 7 in the aspect table
// gives "original". An empty table gives "", never null.
const char* word_of(std::span<const Word> table, uint32_t value) {
    for (const Word& row : table) {
        if (row.value == value) {
            return row.word;
        }
    }
    return table.empty() ? "" : table.front().word;
}

std::optional<uint32_t> value_of(std::span<const Word> table, std::string_view word) {
    for (const Word& row : table) {
        if (word == row.word) {
            return row.value;
        }
    }
    return std::nullopt;
}

void set_binding_codec(const BindingCodec& codec) {
    g_codec = codec;
    // A codec lacking one of its functions counts as none, so callers of binding_codec() need not
    // test each pointer.
    g_codec_set = codec.defaults != nullptr && codec.parse != nullptr && codec.format != nullptr;
    g_defaults_stale = true;
}

const BindingCodec* binding_codec() {
    return g_codec_set ? &g_codec : nullptr;
}

Bindings default_bindings() {
    if (const BindingCodec* codec = binding_codec()) {
        return codec->defaults();
    }
    return Bindings{};
}

std::string game_default_name() {
    const char* name = game().default_player_name;
    // A std::string must not be built from a null pointer, so a profile without a name gives an
    // empty one.
    return name != nullptr ? name : "";
}

Settings defaults_for(Platform platform) {
    Settings result;
    const GameProfile& profile = game();
    if (profile.has_default_internal_scale) {
        // A profile scale of 12 becomes 8; 0, which means auto, passes unchanged.
        result.internal_scale = std::min<uint32_t>(profile.default_internal_scale, 8);
    }
    result.game_options.clear();
    // Values follow the profile's order, so an option's index there is also its index in
    // game_options.
    for (const GameOption& option : profile.game_options) {
        result.game_options.push_back(option.default_value);
    }
    if (platform == Platform::handheld) {
        result.fullscreen = true;
        result.aspect = Aspect::fill;
        result.mouse = false;
    }
    return result;
}

const Settings& defaults() {
    static Settings instance;
    if (g_defaults_stale) {
        // Assigns into the same object, so references handed out earlier stay valid but show the
        // new values after a codec change.
        instance = defaults_for(Platform::desktop);
        g_defaults_stale = false;
    }
    return instance;
}

}  // namespace kelvane::settings
