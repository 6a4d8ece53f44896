/*
 * Checks how settings get their values and go back to settings.ini. A value starts at its default,
 * which the file may replace and the environment after it. Saving writes the record, but keeps the
 * file's own text for a key that the environment set or whose text was rejected and not changed
 * since. The SettingsKeys tests try fields and defaults on records of their own, while the
 * SettingsStore tests drive the global store, which loads on first use and must be reset before it
 * will load again. Key bindings need a codec from the input layer, which a small fake replaces
 * here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/env.h"
#include "config/keys.h"
#include "config/settings.h"
#include "config/settings_file.h"
#include "config/store.h"
#include "config/user_data_folder.h"
#include "tests/app/app_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace st = kelvane::settings;

using kelvane::test::read_text;
using kelvane::test::ScopedVariable;
using kelvane::test::TempFolder;
using kelvane::test::write_text;

// Clears every variable the store reads, so that the runner's environment
// cannot leak into a case.
class CleanEnvironment {
public:
    CleanEnvironment() {
        // Going through the field table means that a new setting with a variable is cleared here
        // without a change to this class. Fields with an empty env have no variable.
        for (const st::Field& field : st::fields()) {
            if (!field.env.empty()) {
                clear(kelvane::env_name(field.env.c_str()));
            }
        }
        clear("VESK_OSK_TEXT");
        // This variable chooses the folder of settings.ini and belongs to no field, so the loop
        // misses it. Left in place, it could lead a test to the runner's own settings.
        clear("VESK_DATA_DIR");
    }
    // The variable object is kept until this one is destroyed, so the setting lasts beyond the
    // call. A null value means that the variable is to be absent.
    void set(const std::string& name, const char* value) {
        variables_.push_back(std::make_unique<ScopedVariable>(name, value));
    }

private:
    void clear(const std::string& name) { set(name, nullptr); }
    // Held by pointer so that growth of the vector moves only the pointers and leaves each
    // ScopedVariable where it was made.
    std::vector<std::unique_ptr<ScopedVariable>> variables_;
};

// Codes are written "K" and a number here; the input layer has names.
bool fake_parse(std::string_view text, st::BindingPair& out) {
    st::BindingPair parsed{0, 0};
    size_t slot = 0;
    while (!text.empty()) {
        const size_t separator = text.find(" / ");
        const std::string_view part = text.substr(0, separator);
        // Refuses a third code before it could be written past the end of the pair, and a part too
        // short to hold a letter and a number.
        if (slot == 2 || part.size() < 2 || part[0] != 'K') {
            return false;
        }
        parsed[slot++] = static_cast<uint16_t>(std::stoi(std::string(part.substr(1))));
        text = separator == std::string_view::npos ? std::string_view{} : text.substr(separator + 3);
    }
    // Written only once the whole text has passed, so a rejected text leaves the caller's pair as
    // it was.
    out = parsed;
    return true;
}

// A code of 0 is an empty slot and is left out: {26, 0} becomes "K26", {44, 9} becomes "K44 / K9"
// and {0, 0} becomes an empty text.
std::string fake_format(const st::BindingPair& pair) {
    std::string text;
    for (const uint16_t code : pair) {
        if (code != 0) {
            text += (text.empty() ? "K" : " / K") + std::to_string(code);
        }
    }
    return text;
}

// Built once and returned by reference. Each binding gets a code of its own, index plus 4, so none
// is empty and a mixed-up index shows: cross, at index 6, has code 10.
const st::Bindings& fake_defaults() {
    static const st::Bindings table = [] {
        st::Bindings b{};
        for (size_t i = 0; i < b.size(); ++i) {
            b[i] = {static_cast<uint16_t>(i + 4), 0};
        }
        return b;
    }();
    return table;
}

const st::BindingCodec kFakeCodec{&fake_defaults, &fake_parse, &fake_format};

// The expected rows stand in the order of the field table and are compared by position, so a field
// that is added, removed or moved has to be changed here too.
TEST(SettingsKeys, EveryKeyInOrderWithItsVariableAndDefault) {
    struct Case {
        const char* key;
        const char* env;
        const char* default_text;
    };
    const Case cases[] = {
        {"video.internal_scale", "INTERNAL_SCALE", "auto"},
        {"video.window_scale", "", "2"},
        {"video.fullscreen", "", "0"},
        {"video.present_mode", "", "vsync"},
        {"video.keep_aspect", "", "1"},
        {"video.aspect", "", "original"},
        {"video.sharp_screen", "", "0"},
        {"video.sharp_textures", "", "0"},
        {"video.texture_pack", "TEXTURE_PACK", "1"},
        {"video.texture_pack_folder", "", ""},
        {"video.unthrottled", "UNTHROTTLED", "0"},
        {"video.fast_loading", "FAST_LOADING", "1"},
        {"video.frame_rate", "FRAME_RATE", "30"},
        {"video.frame_rate_auto", "FRAME_RATE_AUTO", "1"},
        {"video.performance", "PERF", "off"},
        {"text.font", "FONT", ""},
        {"text.weight", "", "1"},
        {"audio.volume", "", "100"},
        {"audio.mute", "", "0"},
        {"input.confirm", "PAD_FACE", "east"},
        {"input.dead_zone", "PAD_DEADZONE", "0.15"},
        {"input.trigger", "PAD_TRIGGER", "0.25"},
        {"input.trigger_profile", "PAD_TRIGGERS", "standard"},
        {"input.right_stick", "PAD_RSTICK_DPAD", "camera"},
        {"input.right_stick_zone", "PAD_RSTICK_ZONE", "0.50"},
        {"input.analog_camera", "ANALOG_CAMERA", "1"},
        {"input.camera_speed", "CAMERA_SPEED", "190.00"},
        {"input.aim_speed", "AIM_SPEED", "90.00"},
        {"input.invert_camera_x", "", "0"},
        {"input.invert_camera_y", "", "0"},
        {"input.mouse", "MOUSE", "1"},
        {"input.mouse_sensitivity", "MOUSE_SENSITIVITY", "0.10"},
        {"input.touch_controls", "", "1"},
        {"input.touch_dpad", "", "1"},
        {"input.touch_opacity", "", "0.50"},
        {"input.touch_size", "", "1.00"},
        {"input.touch_camera_speed", "", "180.00"},
        {"input.invert_mouse_x", "", "0"},
        {"input.invert_mouse_y", "", "0"},
        {"input.name_entry", "OSK_MODE", "keyboard"},
        {"input.name", "OSK_TEXT", "Pilot"},
        {"network.adhoc", "ADHOC", "0"},
        {"network.server", "ADHOC_SERVER", ""},
        {"network.nickname", "ADHOC_NICKNAME", ""},
        {"network.mac", "ADHOC_MAC", ""},
        {"ui.menu_pause", "MENU_PAUSE", "1"},
        {"ui.menu_pause_multiplayer", "MENU_PAUSE_MULTIPLAYER", "0"},
        {"network.recent", "", ""},
        {"network.host_port", "ADHOC_HOST_PORT", "27312"},
        {"ui.menu_hint_seen", "", "0"},
        {"saves.backup_timestamp", "", "1"},
        {"ui.last_folder", "", ""},
        {"input.bind.stick_up", "", ""},
        {"input.bind.stick_left", "", ""},
        {"input.bind.stick_down", "", ""},
        {"input.bind.stick_right", "", ""},
        {"input.bind.triangle", "", ""},
        {"input.bind.circle", "", ""},
        {"input.bind.cross", "", ""},
        {"input.bind.square", "", ""},
        {"input.bind.l", "", ""},
        {"input.bind.r", "", ""},
        {"input.bind.start", "", ""},
        {"input.bind.select", "", ""},
        {"input.bind.dpad_up", "", ""},
        {"input.bind.dpad_left", "", ""},
        {"input.bind.dpad_down", "", ""},
        {"input.bind.dpad_right", "", ""},
        {"input.bind.camera_up", "", ""},
        {"input.bind.camera_left", "", ""},
        {"input.bind.camera_down", "", ""},
        {"input.bind.camera_right", "", ""},
        {"game.sixty_fps", "SIXTY_FPS", "1"},
        {"game.smooth_flashes", "SMOOTH_FLASHES", "1"},
        {"game.sprite_upscale", "SPRITE_UPSCALE", "0"},
        {"game.texture_detail", "TEXTURE_DETAIL", "1"},
        {"game.display_rate", "DISPLAY_RATE", "1"},
    };
    const auto table = st::fields();
    ASSERT_EQ(table.size(), std::size(cases));
    for (size_t i = 0; i < table.size(); ++i) {
        const Case& c = cases[i];
        const st::Field& field = table[i];
        SCOPED_TRACE(c.key);
        EXPECT_EQ(field.key, c.key);
        EXPECT_EQ(field.env, c.env);
        // A field has a reader for the environment exactly when it names a variable. Code that
        // calls from_env on a field without one would call an empty function.
        EXPECT_EQ(static_cast<bool>(field.from_env), field.env[0] != '\0');
        EXPECT_EQ(field.binding, field.key.starts_with("input.bind."));
        // The default texts of bindings come from the codec of the input layer and so cannot be
        // fixed in this table.
        if (!field.binding) {
            EXPECT_EQ(field.format(st::defaults()), c.default_text);
        }
    }
}

TEST(SettingsKeys, DefaultsFollowTheProfileAndThePlatform) {
    const st::Settings desktop = st::defaults_for(st::Platform::desktop);
    const st::Settings handheld = st::defaults_for(st::Platform::handheld);
    EXPECT_EQ(st::Settings{}.internal_scale, 2u);
    EXPECT_TRUE(st::Settings{}.game_options.empty());
    EXPECT_EQ(desktop.internal_scale, 0u);  // this game's profile asks for auto
    // One value for each game option, in the order of the profile's table. The 0 in third place is
    // sprite_upscale, the only option that is off by default.
    EXPECT_EQ(desktop.game_options, (std::vector<uint32_t>{1, 1, 0, 1, 1}));
    EXPECT_EQ(desktop.name, "Pilot");
    EXPECT_FALSE(desktop.fullscreen);
    EXPECT_EQ(desktop.aspect, st::Aspect::original);
    EXPECT_TRUE(desktop.mouse);

    // Exactly three members tell the platforms apart.
    st::Settings adjusted = handheld;
    EXPECT_TRUE(adjusted.fullscreen);
    EXPECT_EQ(adjusted.aspect, st::Aspect::fill);
    EXPECT_FALSE(adjusted.mouse);
    // Once these three members are set to the desktop's values, each field must give the same text
    // for both records. A fourth member that differed between the platforms and has a field would
    // be reported by its key.
    adjusted.fullscreen = desktop.fullscreen;
    adjusted.aspect = desktop.aspect;
    adjusted.mouse = desktop.mouse;
    for (const st::Field& field : st::fields()) {
        EXPECT_EQ(field.format(adjusted), field.format(desktop)) << field.key;
    }
}

// The file rules are strict about form and lenient about range. A number outside its limits is
// accepted and clamped, so an internal scale of 12 becomes 8, while a text that is not wholly a
// number, such as "0.3x", is refused. Named values must match with their case. Game options
// differ: an index out of range, such as "2" with two values, is refused and not clamped.
TEST(SettingsKeys, FileTextsAreCheckedClampedAndWrittenBack) {
    struct Case {
        const char* key;
        const char* text;
        bool accepted;
        const char* written;  // the key's text afterwards
    };
    // Some rows show finer points. "1e999" is too large for a number but still counts as one and
    // ends at the upper limit, whereas "inf" and "nan" are refused. An empty text is refused for a
    // number, a switch and the player's name, yet accepted for the nickname. The recent list drops
    // empty pieces but keeps spaces, so ",one,,two," becomes "one,two" and "a ,b" stays.
    const Case cases[] = {
        {"video.internal_scale", "auto", true, "auto"},
        {"video.internal_scale", "0", true, "auto"},
        {"video.internal_scale", "3", true, "3"},
        {"video.internal_scale", "12", true, "8"},
        {"video.internal_scale", "Auto", false, "auto"},
        {"video.window_scale", "0", true, "1"},
        {"video.window_scale", "9", true, "4"},
        {"video.window_scale", "3", true, "3"},
        {"video.window_scale", "3.5", false, "2"},
        {"video.fullscreen", "on", true, "1"},
        {"video.fullscreen", "yes", true, "1"},
        {"video.fullscreen", "true", true, "1"},
        {"video.fullscreen", "1", true, "1"},
        {"video.fullscreen", "True", false, "0"},
        {"video.fullscreen", "", false, "0"},
        {"video.sharp_screen", "1", true, "1"},
        {"video.sharp_textures", "on", true, "1"},
        {"video.texture_pack", "off", true, "0"},
        {"video.texture_pack", "no", true, "0"},
        {"video.texture_pack", "false", true, "0"},
        {"video.texture_pack", "0", true, "0"},
        {"video.present_mode", "mailbox", true, "mailbox"},
        {"video.present_mode", "immediate", true, "immediate"},
        {"video.present_mode", "Vsync", false, "vsync"},
        {"video.keep_aspect", "0", true, "0"},
        {"video.keep_aspect", "1", true, "1"},
        {"video.keep_aspect", "maybe", false, "1"},
        {"video.aspect", "stretch", true, "stretch"},
        {"video.aspect", "fill", true, "fill"},
        {"video.aspect", "wide", false, "original"},
        {"video.texture_pack_folder", "/packs/my pack", true, "/packs/my pack"},
        {"video.unthrottled", "1", true, "1"},
        {"video.fast_loading", "0", true, "0"},
        {"video.frame_rate", "60", true, "60"},
        {"video.frame_rate", "display", true, "display"},
        {"video.frame_rate", "75", false, "30"},
        {"video.frame_rate_auto", "off", true, "0"},
        {"video.performance", "overlay+log", true, "overlay+log"},
        {"video.performance", "log", true, "log"},
        {"video.performance", "Log", false, "off"},
        {"text.font", "/fonts/set.ttc#2", true, "/fonts/set.ttc#2"},
        {"text.weight", "0", true, "0"},
        {"text.weight", "5", true, "2"},
        {"audio.volume", "-5", true, "100"},  // wraps to 4294967291, then clamps
        {"audio.volume", "+40", true, "40"},
        {"audio.volume", "99999999999", true, "100"},
        {"audio.volume", "abc", false, "100"},
        {"audio.volume", "", false, "100"},
        {"audio.volume", "-", false, "100"},
        {"audio.mute", "yes", true, "1"},
        {"input.confirm", "south", true, "south"},
        {"input.confirm", "South", false, "east"},
        {"input.dead_zone", "0.95", true, "0.90"},
        {"input.dead_zone", "-1", true, "0.00"},
        {"input.dead_zone", "1e-1", true, "0.10"},
        {"input.dead_zone", "+.3", true, "0.30"},
        {"input.dead_zone", "1e999", true, "0.90"},
        {"input.dead_zone", "0.3x", false, "0.15"},
        {"input.dead_zone", "nan", false, "0.15"},
        {"input.dead_zone", "inf", false, "0.15"},
        {"input.dead_zone", "0x0.1", false, "0.15"},
        {"input.dead_zone", "", false, "0.15"},
        {"input.trigger", "0", true, "0.05"},
        {"input.trigger", "2", true, "1.00"},
        {"input.trigger_profile", "standard", true, "standard"},
        {"input.trigger_profile", "sport", false, "standard"},
        {"input.right_stick", "dpad", true, "dpad"},
        {"input.right_stick", "off", true, "off"},
        {"input.right_stick", "none", false, "camera"},
        {"input.right_stick_zone", "0", true, "0.10"},
        {"input.analog_camera", "0", true, "0"},
        {"input.camera_speed", "1000", true, "720.00"},
        {"input.camera_speed", "5", true, "20.00"},
        {"input.aim_speed", "400", true, "360.00"},
        {"input.aim_speed", "9", true, "10.00"},
        {"input.invert_camera_x", "1", true, "1"},
        {"input.invert_camera_y", "1", true, "1"},
        {"input.mouse", "0", true, "0"},
        {"input.mouse_sensitivity", "1", true, "0.99"},
        {"input.mouse_sensitivity", "0", true, "0.01"},
        {"input.touch_controls", "0", true, "0"},
        {"input.touch_dpad", "0", true, "0"},
        {"input.touch_opacity", "0", true, "0.10"},
        {"input.touch_size", "2", true, "1.60"},
        {"input.touch_size", "0.5", true, "0.60"},
        {"input.touch_camera_speed", "10", true, "30.00"},
        {"input.invert_mouse_x", "1", true, "1"},
        {"input.invert_mouse_y", "1", true, "1"},
        {"input.name_entry", "fixed", true, "fixed"},
        {"input.name_entry", "Fixed", false, "keyboard"},
        {"input.name", "Ace", true, "Ace"},
        {"input.name", "", false, "Pilot"},
        {"network.adhoc", "1", true, "1"},
        {"network.server", "relay.example:27000", true, "relay.example:27000"},
        {"network.nickname", "", true, ""},
        {"network.mac", "02:00:00:00:00:01", true, "02:00:00:00:00:01"},
        {"ui.menu_pause", "0", true, "0"},
        {"ui.menu_pause_multiplayer", "1", true, "1"},
        {"network.recent", ",one,,two,", true, "one,two"},
        {"network.recent", "a ,b", true, "a ,b"},
        {"network.host_port", "80", true, "1024"},
        {"network.host_port", "1025", true, "1025"},
        {"network.host_port", "70000", true, "65534"},
        {"network.host_port", "port", false, "27312"},
        {"ui.menu_hint_seen", "1", true, "1"},
        {"saves.backup_timestamp", "0", true, "0"},
        {"ui.last_folder", "/home/player/isos", true, "/home/player/isos"},
        {"game.sixty_fps", "0", true, "0"},
        {"game.sixty_fps", "2", false, "1"},
        {"game.sprite_upscale", "1", true, "1"},
        {"game.display_rate", "-1", false, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        const st::Field* field = st::find_field(c.key);
        ASSERT_NE(field, nullptr);
        // Each row starts from fresh defaults. A refused text must leave the record alone, so the
        // text written afterwards is then the default, as with "3.5" for the window scale, which
        // stays at 2.
        st::Settings record = st::defaults();
        EXPECT_EQ(field->parse(record, c.text), c.accepted);
        EXPECT_EQ(field->format(record), c.written);
    }
}

// The defaults made before the input layer hands in its codec hold no key
// bindings; once it does, they are made again with the codec's.
TEST(SettingsKeys, DefaultsTakeTheBindingsOfACodecSetAfterThem) {
    st::set_binding_codec({});
    EXPECT_EQ(st::defaults().bindings, st::Bindings{});
    st::set_binding_codec(kFakeCodec);
    EXPECT_EQ(st::defaults().bindings, fake_defaults());
    // The codec is global. Taking it away again keeps the fake's bindings out of the tests that
    // run later, and shows that the defaults are remade in this direction too.
    st::set_binding_codec({});
    EXPECT_EQ(st::defaults().bindings, st::Bindings{});
}

// The older-style switch has no member of its own. It reads as 1 for fill and original, and
// writing 0 sets stretch.
TEST(SettingsKeys, KeepAspectIsAViewOfAspect) {
    st::Settings record = st::defaults();
    const st::Field* keep = st::find_field("video.keep_aspect");
    ASSERT_NE(keep, nullptr);
    record.aspect = st::Aspect::fill;
    EXPECT_EQ(keep->format(record), "1");
    ASSERT_TRUE(keep->parse(record, "0"));
    EXPECT_EQ(record.aspect, st::Aspect::stretch);
    // From stretch, a 1 leads to original. The fill set at the start is not remembered, as the
    // switch can tell only stretched from not stretched.
    ASSERT_TRUE(keep->parse(record, "1"));
    EXPECT_EQ(record.aspect, st::Aspect::original);
}

TEST(SettingsKeys, EnvironmentRules) {
    struct Case {
        const char* key;
        const char* value;
        const char* written;
        const char* message;  // on the standard error stream
    };
    // The variables follow looser rules than the file. "0.5xyz" counts as 0.50, and " 0.2" may
    // start with a space. A variable's mere presence can be enough: unthrottled turns on even for
    // "0", and an empty right_stick means dpad. An empty player name is taken as empty here,
    // though the file's rules refuse it. Only the name entry mode and the game options print a
    // message about a bad value.
    const Case cases[] = {
        {"video.internal_scale", "4", "4", ""},
        {"video.internal_scale", "x", "auto", ""},
        {"video.texture_pack", "0", "0", ""},
        {"video.texture_pack", "", "1", ""},
        {"video.texture_pack", "OFF", "1", ""},
        {"video.unthrottled", "0", "1", ""},
        {"video.fast_loading", "false", "0", ""},
        {"video.frame_rate", "60", "60", ""},
        {"video.frame_rate", "75", "30", ""},
        {"video.frame_rate_auto", "no", "0", ""},
        {"video.performance", "1", "overlay+log", ""},
        {"video.performance", "overlay", "overlay+log", ""},
        {"video.performance", "log", "log", ""},
        {"video.performance", "", "off", ""},
        {"video.performance", "off", "off", ""},
        {"text.font", " /fonts/a.ttf", " /fonts/a.ttf", ""},
        {"input.confirm", "xbox", "south", ""},
        {"input.confirm", "south", "south", ""},
        {"input.confirm", "South", "east", ""},
        {"input.dead_zone", "abc", "0.15", ""},
        {"input.dead_zone", "0.5xyz", "0.50", ""},
        {"input.dead_zone", " 0.2", "0.20", ""},
        {"input.dead_zone", "5", "0.90", ""},
        {"input.trigger", "", "0.25", ""},
        {"input.trigger_profile", "sport", "standard", ""},
        {"input.right_stick", "", "dpad", ""},
        {"input.right_stick", "0", "camera", ""},
        {"input.right_stick_zone", "0.01", "0.10", ""},
        {"input.analog_camera", "off", "0", ""},
        {"input.camera_speed", "fast", "190.00", ""},
        {"input.aim_speed", "1e3", "360.00", ""},
        {"input.mouse", "0", "0", ""},
        {"input.mouse_sensitivity", "0.5", "0.50", ""},
        {"input.name_entry", "fixed", "fixed", ""},
        {"input.name_entry", "other", "keyboard", "[settings] VESK_OSK_MODE: keyboard or fixed\n"},
        {"input.name", "", "", ""},
        {"network.adhoc", "1", "1", ""},
        {"network.server", "10.0.0.2", "10.0.0.2", ""},
        {"network.nickname", "Nick", "Nick", ""},
        {"network.mac", "02:11:22:33:44:55", "02:11:22:33:44:55", ""},
        {"ui.menu_pause", "0", "0", ""},
        {"ui.menu_pause_multiplayer", "yes", "1", ""},
        {"network.host_port", "80", "1024", ""},
        {"network.host_port", "x", "27312", ""},
        {"game.sixty_fps", "0", "0", ""},
        {"game.sixty_fps", "2", "1", "[settings] VESK_SIXTY_FPS: 0 to 1; ignored\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " from \"" + c.value + "\"");
        const st::Field* field = st::find_field(c.key);
        ASSERT_NE(field, nullptr);
        // A field without a variable has an empty from_env, and calling that would throw, so the
        // test stops here first.
        ASSERT_TRUE(field->from_env);
        st::Settings record = st::defaults();
        ::testing::internal::CaptureStderr();
        field->from_env(record, c.value);
        // Ends the capture begun just above. Each capture must be closed before the next one
        // starts, and the text is compared even when it should be empty, so an unexpected message
        // fails the row.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(field->format(record), c.written);
    }
}

class SettingsStore : public ::testing::Test {
protected:
    SettingsStore() {
        // The folder has to be named before the reset, and the reset has to precede the first use:
        // the store reads the variable and the file once, on the first call after a reset.
        environment_.set("VESK_DATA_DIR", folder_.path().c_str());
        st::reset_store_for_tests();
    }
    // This body runs before the members are destroyed, so the store forgets what it loaded while
    // the folder and the variables still exist. The codec goes back to none for the next test.
    ~SettingsStore() override {
        st::reset_store_for_tests();
        st::set_binding_codec({});
    }

    void write_file(const std::string& text) { write_text(file(), text); }
    fs::path file() const { return folder_.path() / "settings.ini"; }
    // Reads the file again from disk on each call, apart from the store's record, so it shows what
    // a save really wrote.
    kelvane::install::SettingsMap saved() const { return kelvane::install::read_settings_file(folder_.path()); }
    // The first use of the store, with what it printed.
    std::string load() {
        ::testing::internal::CaptureStderr();
        // Only the first call after a reset loads. On a store that is already loaded this prints
        // nothing, so a test that changes the file or the environment must reset before it calls
        // load() again.
        st::current();
        return ::testing::internal::GetCapturedStderr();
    }

    // Members are made in this order and destroyed in reverse, so the folder exists before its
    // path is put in the environment and outlasts the variable that names it.
    TempFolder folder_;
    CleanEnvironment environment_;
};

TEST_F(SettingsStore, DefaultsThenFileThenEnvironment) {
    write_file(
        "video.frame_rate=90\n"
        "audio.volume=40\n"
        "input.dead_zone=0.95\n");
    // Set before load(), because the environment is read along with the file. A later change would
    // not reach the record without a reset.
    environment_.set("VESK_FRAME_RATE", "60");
    environment_.set("VESK_PAD_DEADZONE", "0.3");
    EXPECT_EQ(load(), "");

    const st::Settings& record = st::current();
    EXPECT_EQ(record.frame_rate, st::FrameRate::fps60);  // the environment over the file
    EXPECT_EQ(record.volume, 40u);                         // the file over the default
    EXPECT_EQ(record.window_scale, 2u);                    // the default
    EXPECT_FLOAT_EQ(record.dead_zone, 0.3f);
    EXPECT_EQ(st::overridden_by("video.frame_rate"), "VESK_FRAME_RATE");
    EXPECT_EQ(st::overridden_by("input.dead_zone"), "VESK_PAD_DEADZONE");
    EXPECT_EQ(st::overridden_by("audio.volume"), "");

    // A save writes back what the file held for the keys the environment
    // set, and the record for the others.
    st::current().volume = 70;
    // A change to the record of an overridden key is not saved. The file keeps 90, and neither the
    // 60 from the environment nor this 120 reaches it.
    st::current().frame_rate = st::FrameRate::fps120;
    st::save();
    const auto values = saved();
    EXPECT_EQ(values.at("video.frame_rate"), "90");
    // The text is kept as the player wrote it. Had it been parsed and written again, the upper
    // limit would have turned 0.95 into 0.90.
    EXPECT_EQ(values.at("input.dead_zone"), "0.95");
    EXPECT_EQ(values.at("audio.volume"), "70");
    EXPECT_EQ(values.at("video.window_scale"), "2");
}

TEST_F(SettingsStore, AnOverriddenKeyTheFileLacksIsLeftOut) {
    environment_.set("VESK_FRAME_RATE", "60");
    environment_.set("VESK_UNTHROTTLED", "");
    load();
    EXPECT_TRUE(st::current().unthrottled);
    st::save();
    const auto values = saved();
    // The file has no text to preserve for these keys, and writing the current value would turn an
    // override meant for one run into a lasting setting.
    EXPECT_FALSE(values.contains("video.frame_rate"));
    EXPECT_FALSE(values.contains("video.unthrottled"));
    EXPECT_EQ(values.at("video.present_mode"), "vsync");
}

TEST_F(SettingsStore, KeepAspectThenAspectInTheFile) {
    write_file("video.keep_aspect=1\nvideo.aspect=fill\n");
    load();
    // keep_aspect=1 by itself means original, so the more exact video.aspect must have the last
    // word. Saving then writes both, with keep_aspect derived from fill as 1.
    EXPECT_EQ(st::current().aspect, st::Aspect::fill);
    st::save();
    EXPECT_EQ(saved().at("video.keep_aspect"), "1");
    EXPECT_EQ(saved().at("video.aspect"), "fill");
}

// Only the first few bad lines are printed, then their count: a file of
// millions of them would otherwise hold the start up for most of a minute.
TEST_F(SettingsStore, ManyBadLinesAreCountedRatherThanEachPrinted) {
    std::string text = "audio.volume=40\n";
    for (int i = 0; i < 20000; ++i) {
        text += "bad line " + std::to_string(i) + "\n";
    }
    write_file(text);
    std::string expected;
    for (int i = 0; i < 5; ++i) {
        expected += "[settings] settings.ini line " + std::to_string(i + 2) +
                    " is not a key, \"=\" and a value; it is kept as it is: bad line " + std::to_string(i) + "\n";
    }
    expected += "[settings] settings.ini has 19995 more lines like these; they are kept as they are\n";
    EXPECT_EQ(load(), expected);
    // The good line still counts, however many bad ones follow it.
    EXPECT_EQ(st::current().volume, 40u);
}

// A bad line or value of megabytes is echoed to a line's worth with a count
// of the rest, not whole.
TEST_F(SettingsStore, LongBadTextIsCutInTheReport) {
    struct Case {
        std::string file;
        std::string start;
        std::string end;
    };
    // The text is 16777152 bytes long, which keeps both files just under 16 MiB with the key and
    // the line end added. The report shows 200 bytes of it and counts the other 16776952. In the
    // second case the count is the same, so the cut applies to the value and the key is shown in
    // addition.
    const std::string huge(16u * 1024 * 1024 - 64, 'z');
    const Case cases[] = {
        {huge + "\n", "[settings] settings.ini line 1 is not a key, \"=\" and a value; it is kept as it is: zzz",
         "zz... (" + std::to_string(huge.size() - 200) + " more bytes)\n"},
        {"audio.volume=" + huge + "\n", "[settings] ignoring audio.volume=zzz",
         "zz... (" + std::to_string(huge.size() - 200) + " more bytes)\n"},
    };
    for (const Case& c : cases) {
        // The fixture's store would otherwise still hold the first case, and load() would print
        // nothing for the second file.
        st::reset_store_for_tests();
        write_file(c.file);
        const std::string printed = load();
        // The failure text is cut to 300 bytes as well, or a broken limit would pour megabytes
        // into the test's own output.
        EXPECT_LT(printed.size(), 1024u) << printed.substr(0, 300);
        EXPECT_TRUE(printed.starts_with(c.start)) << printed.substr(0, 300);
        EXPECT_TRUE(printed.ends_with(c.end)) << printed.substr(0, 300);
    }
    st::reset_store_for_tests();
}

TEST_F(SettingsStore, BadLinesAreReportedAndKept) {
    write_file(
        "audio.volume=40\n"
        "video.frame_rate=75\n"
        "audio.volume letters\n"
        "  = orphan value\n"
        "input.dead_zone=abc\n"
        "video.window_scale=3\n");
    // The order of the messages is fixed: lines that cannot be split come first, by line number,
    // and refused values follow, although video.frame_rate stands above both bad lines in the
    // file. The spaces before "= orphan value" are gone from the report.
    EXPECT_EQ(load(),
              "[settings] settings.ini line 3 is not a key, \"=\" and a value; it is kept as it is: "
              "audio.volume letters\n"
              "[settings] settings.ini line 4 is not a key, \"=\" and a value; it is kept as it is: "
              "= orphan value\n"
              "[settings] ignoring video.frame_rate=75\n"
              "[settings] ignoring input.dead_zone=abc\n");
    EXPECT_EQ(st::current().frame_rate, st::FrameRate::fps30);
    EXPECT_FLOAT_EQ(st::current().dead_zone, 0.15f);
    EXPECT_EQ(st::current().volume, 40u);
    EXPECT_EQ(st::current().window_scale, 3u);

    // Saving without touching them keeps the player's texts; a value the
    // player has since chosen replaces its rejected text.
    st::current().dead_zone = 0.2f;
    st::save();
    const std::string text = read_text(file());
    // The line breaks on both sides make this match a whole line. It works for the first entry
    // too, since the header comments come before it.
    EXPECT_NE(text.find("\nvideo.frame_rate=75\n"), std::string::npos) << text;
    // The player's refused "abc" gives way here because the record now differs from the default it
    // fell back to. The frame rate was left alone, so its "75" stays although the record holds 30.
    EXPECT_NE(text.find("\ninput.dead_zone=0.20\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\naudio.volume letters\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n= orphan value\n"), std::string::npos) << text;
    EXPECT_EQ(saved().at("audio.volume"), "40");
    EXPECT_EQ(saved().at("video.window_scale"), "3");
}

TEST_F(SettingsStore, SaveKeepsForeignKeysAndDropsStaleOnes) {
    write_file(
        "# a comment of the player's\n"
        "other.tool=5\n"
        "disc_image=/isos/game.iso\n"
        "game.removed_option=1\n"
        "input.type_name=1\n"
        "game.sixty_fps=0\n");
    load();
    // Index 0 is sixty_fps, the first row of the profile's options, and its default is 1, so this
    // 0 can only come from the file.
    EXPECT_EQ(st::current().game_options[0], 0u);
    st::save();

    const std::string text = read_text(file());
    // rfind with position 0 finds the header only at the very start of the file, so the result is
    // 0 or npos.
    EXPECT_EQ(text.rfind(
                  "# Written by VeskNative: the installer and the in-game menu (Esc, or L3+R3 on a gamepad).\n"
                  "# disc_image: the disc image to play from; a relative path is inside this directory.\n",
                  0),
              0u)
        << text;
    EXPECT_EQ(text.find("a comment"), std::string::npos);  // comments are not carried over

    const auto values = saved();
    EXPECT_EQ(values.at("other.tool"), "5");
    EXPECT_EQ(values.at("disc_image"), "/isos/game.iso");
    EXPECT_EQ(values.at("game.sixty_fps"), "0");
    // Neither this key nor input.type_name has a field any longer, and both are dropped.
    // other.tool and disc_image have no field either but are not the store's to remove, so they
    // stay.
    EXPECT_FALSE(values.contains("game.removed_option"));
    EXPECT_FALSE(values.contains("input.type_name"));
    // Every entry is written, defaults included; the bindings wait for the
    // input layer.
    for (const st::Field& field : st::fields()) {
        EXPECT_EQ(values.contains(field.key), !field.binding) << field.key;
    }
    // A finished save must not leave a partial file behind under this name.
    EXPECT_FALSE(fs::exists(folder_.path() / "settings.ini.part"));
}

TEST_F(SettingsStore, ControlCharactersCannotAddOrChangeKeys) {
    write_file("other=keep\n");
    load();
    // Written as it is, this name would end its line and add a second "other" key, and the server
    // text below would switch network.adhoc on in the same way.
    st::current().name = "Ace\nother=1";
    st::current().server = "host\r\nnetwork.adhoc=1";
    // Here the backslash, "x0A" and all are ordinary characters, apart from the tab at the end.
    // They look just like the escape written for a line break, so the backslash has to be
    // protected on saving, or loading would turn them into one.
    st::current().last_folder = "C:\\x0A\\folder\t";
    st::current().recent = {"a\n#b", "c"};
    st::save();

    const auto values = saved();
    EXPECT_EQ(values.at("other"), "keep");
    EXPECT_EQ(values.at("network.adhoc"), "0");
    // Starts at 1 for the foreign key "other". Each field that is not a binding adds one, as there
    // is no codec to write the bindings, so a key smuggled in through a value would make the sizes
    // differ.
    size_t expected_keys = 1;
    for (const st::Field& field : st::fields()) {
        expected_keys += field.binding ? 0 : 1;
    }
    EXPECT_EQ(values.size(), expected_keys);
    EXPECT_NE(read_text(file()).find("\ninput.name=Ace\\x0Aother=1\n"), std::string::npos);

    // A fresh load from the saved file is needed to prove the round trip; without the reset the
    // checks below would only see the record set above.
    st::reset_store_for_tests();
    load();
    EXPECT_EQ(st::current().name, "Ace\nother=1");
    EXPECT_EQ(st::current().server, "host\r\nnetwork.adhoc=1");
    EXPECT_EQ(st::current().last_folder, "C:\\x0A\\folder\t");
    EXPECT_EQ(st::current().recent, (std::vector<std::string>{"a\n#b", "c"}));
    EXPECT_FALSE(st::current().adhoc);
}

TEST_F(SettingsStore, NameEntryFollowsTheNameVariable) {
    struct Case {
        const char* osk_mode;  // null: absent
        uint32_t name_entry;
        const char* overridden_by;
    };
    // With only the name variable set, name entry changes to 1, the fixed name, so that no
    // keyboard asks for it. Once the mode variable exists it decides, and even "bogus" counts: the
    // mode stays at 0 and the key is still reported as overridden by that variable.
    const Case cases[] = {
        {nullptr, 1, "VESK_OSK_TEXT"},
        {"keyboard", 0, "VESK_OSK_MODE"},
        {"bogus", 0, "VESK_OSK_MODE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.osk_mode != nullptr ? c.osk_mode : "(absent)");
        ScopedVariable text("VESK_OSK_TEXT", "");
        ScopedVariable mode("VESK_OSK_MODE", c.osk_mode);
        // The variables of this row were set just above, and only a new load reads them. The
        // message that "bogus" causes is captured by load() and dropped.
        st::reset_store_for_tests();
        load();
        EXPECT_EQ(st::current().name_entry, c.name_entry);
        // An empty name variable gives an empty name, not the default "Pilot".
        EXPECT_EQ(st::current().name, "");
        EXPECT_EQ(st::overridden_by("input.name_entry"), c.overridden_by);
    }
}

TEST_F(SettingsStore, GameOptions) {
    // An unknown name answers without loading: the file written afterwards
    // is still what the first load reads.
    EXPECT_EQ(st::game_option("no_such_option"), 0u);
    write_file("game.sprite_upscale=1\n");
    EXPECT_EQ(st::game_option("sprite_upscale"), 1u);
    EXPECT_EQ(st::game_option("sixty_fps"), 1u);
    // An empty list can occur in a record, as a plain Settings{} has no options at all. The lookup
    // must then use the option's default and not read past the end of the list.
    st::current().game_options.clear();
    EXPECT_EQ(st::game_option("smooth_flashes"), 1u);  // the default while the record has none
    // Names are compared with their case, and an unknown one gives 0. That cannot be told apart
    // from an option set to 0, so a misspelt name goes unnoticed.
    EXPECT_EQ(st::game_option("Sixty_fps"), 0u);
}

TEST_F(SettingsStore, BindingsGoThroughTheInputLayer) {
    write_file(
        "input.bind.cross=K44 / K9\n"
        "input.bind.l=bad\n"
        "input.bind.r=\n");
    {
        // Without the input layer the texts are neither read nor replaced.
        EXPECT_EQ(load(), "");
        // Index 6 is cross, counted from stick_up at 0. It stays empty although the file binds it,
        // since there is no codec to read the text.
        EXPECT_EQ(st::current().bindings[6], (st::BindingPair{0, 0}));
        st::save();
        const auto values = saved();
        EXPECT_EQ(values.at("input.bind.cross"), "K44 / K9");
        EXPECT_EQ(values.at("input.bind.l"), "bad");
        // The file has no text for this binding, and without a codec there is none to make, so the
        // key is left out.
        EXPECT_FALSE(values.contains("input.bind.start"));
    }
    st::set_binding_codec(kFakeCodec);
    // The codec alone does not read the file again. The reset makes the next load parse the
    // binding texts that the first one passed over.
    st::reset_store_for_tests();
    EXPECT_EQ(st::Settings{}.bindings, fake_defaults());
    // Only "bad" is reported. The blank text for r is valid and means no key at all.
    EXPECT_EQ(load(), "[settings] ignoring input.bind.l=bad\n");
    const st::Bindings& bindings = st::current().bindings;
    EXPECT_EQ(bindings[6], (st::BindingPair{44, 9}));  // cross
    EXPECT_EQ(bindings[9], (st::BindingPair{0, 0}));   // r: a blank text binds nothing
    st::current().bindings[0] = {26, 0};
    st::save();
    const auto values = saved();
    EXPECT_EQ(values.at("input.bind.stick_up"), "K26");
    EXPECT_EQ(values.at("input.bind.cross"), "K44 / K9");
    EXPECT_EQ(values.at("input.bind.r"), "");
    // The refused text of l survives, while bindings that the file lacked are now written from the
    // codec's defaults or, as with stick_up, from the record.
    EXPECT_EQ(values.at("input.bind.l"), "bad");  // rejected and untouched since
}

TEST_F(SettingsStore, FailedSaveIsReportedAndChangesNothing) {
    // A file stands where a parent folder is needed, so the data folder below it cannot be
    // created. This makes the save fail without relying on permissions, which would not stop a
    // test run as root.
    write_text(folder_.path() / "blocker", "a file, not a folder");
    CleanEnvironment variables;
    variables.set("VESK_DATA_DIR", (folder_.path() / "blocker" / "data").c_str());
    // The fixture has already pointed the store at the usable folder, so the new location counts
    // only after a reset.
    st::reset_store_for_tests();
    load();
    st::current().volume = 30;
    ::testing::internal::CaptureStderr();
    st::save();
    const std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(message.rfind("[settings] cannot write settings.ini: ", 0), 0u) << message;
    // The message carries the cause from the filesystem library, which names the operation that
    // failed.
    EXPECT_NE(message.find("create_directories"), std::string::npos) << message;
    // The failed save leaves the player's change in the record, so it still applies while the
    // program runs.
    EXPECT_EQ(st::current().volume, 30u);
}

TEST_F(SettingsStore, UnreadableFileIsNeitherTrustedNorReplaced) {
    // A folder in the file's place exists but cannot be read as a file. This is different from a
    // missing file, which loads quietly as defaults.
    fs::create_directories(file());  // settings.ini is a folder
    const std::string loaded = load();
    EXPECT_NE(loaded.find("[settings] cannot read settings.ini: "), std::string::npos) << loaded;
    ::testing::internal::CaptureStderr();
    st::save();
    const std::string saved_message = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(saved_message.rfind("[settings] cannot write settings.ini: ", 0), 0u) << saved_message;
    // What could not be read must not be replaced: a save at this point would overwrite contents
    // that the store has not seen.
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(SettingsStore, WithoutADataFolderNothingIsWritten) {
    TempFolder working("working");
    const fs::path previous = fs::current_path();
    // The test stands in an empty folder, so a store that fell back to a relative path would leave
    // its file here, where the check below finds it.
    fs::current_path(working.path());
    CleanEnvironment variables;  // no VESK_DATA_DIR
    // With the variable absent and no lookup function, nothing can supply a data folder.
    kelvane::install::set_preference_folder_lookup(nullptr);
    st::reset_store_for_tests();

    // Loading without a folder is reported but does not throw, and the store goes on with the
    // defaults.
    const std::string loaded = load();
    EXPECT_EQ(loaded,
              "[settings] cannot read settings.ini: Cannot determine the user data directory: "
              "this program has no preference folder\n");
    ::testing::internal::CaptureStderr();
    st::save();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[settings] cannot write settings.ini: the user data folder is not known\n");
    EXPECT_TRUE(fs::is_empty(working.path()));
    // Goes back before the temporary folder is destroyed, so that the process does not stand in a
    // folder being removed and later tests find their usual working folder.
    fs::current_path(previous);
}

}  // namespace
