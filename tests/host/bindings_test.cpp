/*
 * Checks how key and mouse codes become names, settings text and pad input. Each action owns a
 * pair of codes in which 0 marks an empty slot; `parse` and `format` carry a pair to and from
 * text, `assign` edits the table, and `read` turns it into sticks and buttons by asking a callback
 * which codes are down. The last test takes the same text through the settings store and a real
 * file, which needs the codec installed before the store loads.
 */
#include "host/bindings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "config/settings_file.h"
#include "config/store.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"

namespace kelvane::input {
namespace {

TEST(KeyBindings, ActionsHaveTheirKeysAndLabels) {
    EXPECT_STREQ(info(Action::stick_up).key, "stick_up");
    EXPECT_STREQ(info(Action::circle).label, "\xE2\x97\x8B  (confirm)");
    EXPECT_STREQ(info(Action::cross).label, "\xC3\x97  (back)");
    EXPECT_STREQ(info(Action::camera_right).key, "camera_right");
    // Equal keys would collapse in the set, so its size matches the count only when no two actions
    // share a settings key.
    std::set<std::string> keys;
    for (size_t a = 0; a < kActionCount; ++a) {
        keys.insert(info(static_cast<Action>(a)).key);
    }
    EXPECT_EQ(keys.size(), kActionCount);
}

TEST(KeyBindings, CodeNames) {
    struct Case {
        Code code;
        const char* name;
    };
    // Codes up to 511 are keys, with "Key n" standing in where no proper name exists; 513 to 517
    // are mouse buttons. 0, 512 and 518 sit just outside those ranges and have no name.
    const Case cases[] = {
        {0, ""},          {3, "Key 3"},         {4, "A"},           {29, "Z"},           {30, "1"},
        {39, "0"},        {40, "Enter"},        {41, "Esc"},        {49, "\\"},          {56, "/"},
        {69, "F12"},      {82, "Up"},           {99, "Keypad Period"}, {100, "NonUSBackslash"},
        {101, "Key 101"}, {224, "Left Ctrl"},   {231, "Right GUI"}, {511, "Key 511"},    {512, ""},
        {513, "Mouse Left"}, {515, "Mouse Right"}, {517, "Mouse 5"}, {518, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(name(c.code), c.name) << c.code;
    }
    // Every name reads back as its code.
    for (Code code = 1; code <= 517; ++code) {
        // Nameless codes such as 512 have nothing to read back. For the others the round trip also
        // proves that no two codes share a name.
        if (!name(code).empty()) {
            EXPECT_EQ(from_name(name(code)), code) << name(code);
        }
    }
}

TEST(KeyBindings, FromName) {
    struct Case {
        const char* text;
        Code code;
    };
    // Case and outer blanks do not matter, and some keys have a second name. A number must lie in
    // 1 to 511 with nothing after it; whatever is not understood gives 0, the empty slot.
    const Case cases[] = {
        {"escape", 41}, {"ESC", 41},       {"Return", 40}, {"  mouse right\t", 515}, {"key 3", 3},
        {"Key +7", 7},  {"Key 0", 0},      {"Key 512", 0}, {"Key 5x", 0},           {"Key ", 0},
        {"Key", 0},     {"", 0},           {"Nothing", 0}, {"keypad 0", 98},        {"left shift", 225},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(from_name(c.text), c.code) << '"' << c.text << '"';
    }
}

TEST(KeyBindings, ParseAndFormat) {
    struct Case {
        const char* text;
        bool parses;
        BindingPair pair;  // also what the text gives when it parses
        const char* formatted;  // for a parsed pair
    };
    // Placed in the output before each parse, so a refused text must leave both slots as they
    // were.
    const BindingPair kept{7, 8};
    // The slash is both separator and key name: "W / /" is W with the slash key, "/" alone is that
    // key, while "W /" lacks its second name and is refused.
    const Case cases[] = {
        {"", true, {0, 0}, ""},
        {"   ", true, {0, 0}, ""},
        {" Mouse Right / f ", true, {515, 9}, "Mouse Right / F"},
        {"W / /", true, {26, 56}, "W / /"},
        {"/", true, {56, 0}, "/"},
        {"Enter / Enter", true, {40, 40}, "Enter / Enter"},
        {"Key 3", true, {3, 0}, "Key 3"},
        {"A / B / C", false, kept, ""},
        {"W /", false, kept, ""},
        {"W / Nothing", false, kept, ""},
        {"Nothing", false, kept, ""},
        {"W  /  S", true, {26, 22}, "W / S"},
    };
    for (const Case& c : cases) {
        BindingPair out = kept;
        EXPECT_EQ(parse(c.text, out), c.parses) << c.text;
        EXPECT_EQ(out, c.pair) << c.text;
        if (c.parses) {
            EXPECT_EQ(format(out), c.formatted) << c.text;
        }
    }
    EXPECT_EQ(format({0, 0}), "");
    // The text does not say which slot a lone code was in: {0, 26} is written as "W", which reads
    // back as {26, 0}.
    EXPECT_EQ(format({0, 26}), "W");
    // Both layouts survive their own settings text.
    for (const Bindings* layout : {&default_bindings(), &classic_bindings()}) {
        for (const BindingPair& pair : *layout) {
            BindingPair back{1, 1};
            ASSERT_TRUE(parse(format(pair), back)) << format(pair);
            EXPECT_EQ(back, pair);
        }
    }
    EXPECT_EQ(format(default_bindings()[static_cast<size_t>(Action::circle)]), "Mouse Right / F");
    EXPECT_EQ(format(classic_bindings()[static_cast<size_t>(Action::select)]), "Right Shift / Backspace");
}

// A code belongs to one action at a time: assigning it takes it from its former owner, and
// assigning it to the action that already has it removes it.
TEST(KeyBindings, Assign) {
    constexpr Code W = 26;
    constexpr Code A = 4;
    constexpr Code Q = 20;
    auto at = [](const Bindings& b, Action a) { return b[static_cast<size_t>(a)]; };

    Bindings b = default_bindings();
    // W was the only code of stick_up, which is left empty, and lands in the free slot beside A.
    assign(b, Action::stick_left, W);
    EXPECT_EQ(at(b, Action::stick_up), (BindingPair{0, 0}));
    EXPECT_EQ(at(b, Action::stick_left), (BindingPair{A, W}));
    assign(b, Action::stick_left, W);  // a second time unbinds it
    EXPECT_EQ(at(b, Action::stick_left), (BindingPair{A, 0}));
    assign(b, Action::stick_left, A);
    EXPECT_EQ(at(b, Action::stick_left), (BindingPair{0, 0}));

    b = default_bindings();
    // Circle goes from {515, 9} to {515, 20}: slot 0 stays, F is dropped, and Q leaves `l` with
    // nothing.
    assign(b, Action::circle, Q);  // a third code replaces slot 1
    EXPECT_EQ(at(b, Action::circle), (BindingPair{515, Q}));
    EXPECT_EQ(at(b, Action::l), (BindingPair{0, 0}));
    // Circle loses its slot 0, so Q moves down from slot 1 and no gap is left in front of it.
    assign(b, Action::triangle, 515);  // the action that loses it closes up
    EXPECT_EQ(at(b, Action::circle), (BindingPair{Q, 0}));
    EXPECT_EQ(at(b, Action::triangle), (BindingPair{513, 515}));

    const Bindings before = b;
    // 0 means no code, so assigning it must change nothing, neither bind nor clear.
    assign(b, Action::start, 0);
    EXPECT_EQ(b, before);
    b[static_cast<size_t>(Action::r)] = {0, W};  // slot 1 alone, as a file may give
    assign(b, Action::r, W);
    EXPECT_EQ(at(b, Action::r), (BindingPair{0, 0}));
}

TEST(KeyBindings, Read) {
    std::set<Code> down;
    std::vector<Code> asked;
    // Logs each question before answering, which lets the test check what was asked as well as the
    // result.
    auto held = [&](Code code) {
        asked.push_back(code);
        return down.contains(code);
    };
    Bindings b = default_bindings();

    down = {26, 22};  // W and S cancel
    PadInput input = read(b, held);
    EXPECT_EQ(input.stick_y, 0);
    EXPECT_EQ(input.buttons, 0u);

    down = {26, 7, 9, 43, 15, 12};  // W, D, F (circle slot 1), Tab (start slot 1), L, I
    input = read(b, held);
    EXPECT_EQ(input.stick_x, 127);
    EXPECT_EQ(input.stick_y, -127);
    EXPECT_EQ(input.camera_x, 127);
    EXPECT_EQ(input.camera_y, -127);
    EXPECT_EQ(input.buttons, 0x2000u | 0x0008u);

    // Zero slots are never asked about, nor slot 1 once slot 0 is down.
    b = Bindings{};
    b[static_cast<size_t>(Action::cross)] = {44, 9};
    b[static_cast<size_t>(Action::select)] = {0, 42};
    down = {44, 42};
    // The earlier reads filled the log too; without this the comparison would include their
    // questions.
    asked.clear();
    input = read(b, held);
    EXPECT_EQ(asked, (std::vector<Code>{44, 42}));
    EXPECT_EQ(input.buttons, 0x4000u | 0x0001u);
}

// The store reads and writes the binding keys by name through the codec.
TEST(KeyBindings, SettingsStoreUsesTheCodec) {
    test_support::TempFolder folder("vesk-bindings");
    test_support::ScopedEnv environment;
    environment.set("VESK_DATA_DIR", folder.path().string());
    {
        std::ofstream file(folder.path() / "settings.ini");
        file << "input.bind.cross=Mouse Right / f\ninput.bind.l=Nothing\n";
    }
    // The codec and the data folder must be in place before the reset, since the next `current()`
    // loads the file and parses its bindings.
    settings::set_binding_codec(settings_codec());
    settings::reset_store_for_tests();
    // Loading happens inside the first `current()` call, so the capture has to surround it to
    // catch the complaint about the unknown name.
    testing::internal::CaptureStderr();
    const settings::Bindings& loaded = settings::current().bindings;
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded[static_cast<size_t>(Action::cross)], (BindingPair{515, 9}));
    // A line that does not parse costs only that action its setting: it falls back to its default,
    // and the cross line beside it still counts.
    EXPECT_EQ(loaded[static_cast<size_t>(Action::l)], default_bindings()[static_cast<size_t>(Action::l)]);
    EXPECT_NE(printed.find("input.bind.l=Nothing"), std::string::npos) << printed;
    EXPECT_EQ(loaded[static_cast<size_t>(Action::start)], (BindingPair{40, 43}));

    // `current()` gives access to the live settings, so this edit is what `save()` writes.
    settings::current().bindings[static_cast<size_t>(Action::stick_up)] = {56, 0};
    testing::internal::CaptureStderr();
    settings::save();
    testing::internal::GetCapturedStderr();
    // Reads the file as plain text, past the store, so the exact spelling is checked: the "f"
    // given above comes back as "F".
    const install::SettingsMap saved = install::read_settings_file(folder.path());
    EXPECT_EQ(saved.at("input.bind.stick_up"), "/");
    EXPECT_EQ(saved.at("input.bind.cross"), "Mouse Right / F");
    EXPECT_EQ(saved.at("input.bind.start"), "Enter / Tab");
    // Drops the settings loaded here, so a later test in this process does not start from them.
    settings::reset_store_for_tests();
}

}  // namespace
}  // namespace kelvane::input
