/*
 * Checks how settings.ini is read and rewritten, how an installation is recognised by its
 * executable, and where the user data folder is found. Text goes through the reader into a sorted
 * map plus a list of lines it could not read, and both go back through the writer, which must not
 * lose or change an entry. The writer completes a temporary file and renames it over the old one,
 * so several tests make one step fail and check that the old file is still there. The folder tests
 * set environment variables and a lookup that the whole process shares, and put them back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/data_folder.h"
#include "config/installation.h"
#include "config/settings_file.h"
#include "config/user_data_folder.h"
#include "core/error.h"
#include "tests/app/app_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace in = kelvane::install;

using kelvane::test::read_text;
using kelvane::test::ScopedVariable;
using kelvane::test::TempFolder;
using kelvane::test::write_text;

// Must equal byte for byte what the writer puts at the top, since the tests compare whole files.
// It adds two lines to every written file.
const std::string kHeader =
    "# Written by VeskNative: the installer and the in-game menu (Esc, or L3+R3 on a gamepad).\n"
    "# disc_image: the disc image to play from; a relative path is inside this directory.\n";

TEST(SettingsFile, ReadsKeysAndValuesLineByLine) {
    struct Case {
        const char* name;
        const char* text;
        in::SettingsMap values;
        std::vector<size_t> unreadable_lines;
    };
    // A line splits at its first equals sign, so "server=a=b" gives the value "a=b". A # starts a
    // comment only as the first character after blanks. Comments and blank lines are skipped
    // without a report, while a line with no equals sign or an empty key is listed by its number,
    // counted from 1. An escape is decoded only for a control character: \x0A becomes a line
    // break, but \x41 stays four characters, so that a Windows path survives.
    const Case cases[] = {
        {"blanks around key and value", "  video.aspect = fill\t\r\n", {{"video.aspect", "fill"}}, {}},
        {"comments", "# a=1\n   # b=2\nc=3 # not a comment\n", {{"c", "3 # not a comment"}}, {}},
        {"empty key or no equals sign", "=1\n \t= 2\nno equals sign\nd=4\n", {{"d", "4"}}, {1, 2, 3}},
        {"second equals sign in the value", "server=a=b\n", {{"server", "a=b"}}, {}},
        {"last of a repeated key", "k=1\nk=2\n", {{"k", "2"}}, {}},
        {"carriage returns", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}, {}},
        {"blank lines and no final line break", "\n\n  \na=1", {{"a", "1"}}, {}},
        {"empty value", "disc_image=\n", {{"disc_image", ""}}, {}},
        {"escapes", "name=Ace\\x0Aother=1\npath=C:\\x41\\dir\n",
         {{"name", "Ace\nother=1"}, {"path", "C:\\x41\\dir"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every round uses the same folder name; the destructor removes the folder at the end of
        // the round, so each case starts with an empty one.
        TempFolder folder;
        write_text(folder.path() / "settings.ini", c.text);
        const in::SettingsFile file = in::read_settings_file_for_rewrite(folder.path());
        EXPECT_EQ(file.failure, "");
        EXPECT_EQ(file.values, c.values);
        std::vector<size_t> lines;
        for (const in::UnreadableLine& line : file.unreadable) {
            lines.push_back(line.number);
        }
        EXPECT_EQ(lines, c.unreadable_lines);
        // The plain reader must give the same values; it only leaves out the unreadable lines and
        // the failure text.
        EXPECT_EQ(in::read_settings_file(folder.path()), c.values);
    }
}

TEST(SettingsFile, AbsentOrUnreadableFileIsEmpty) {
    TempFolder folder;
    EXPECT_TRUE(in::read_settings_file(folder.path()).empty());
    // An absent file is no failure for a rewrite, as there is nothing in it that could be lost.
    EXPECT_EQ(in::read_settings_file_for_rewrite(folder.path()).failure, "");
    EXPECT_TRUE(in::read_settings_file("").empty());

    // A folder under the file's name cannot be read as a file, whatever rights the user has. The
    // plain reader treats it as empty, but the reader for a rewrite reports it, so that a caller
    // does not replace contents it never saw.
    fs::create_directories(folder.path() / "settings.ini");
    EXPECT_TRUE(in::read_settings_file(folder.path()).empty());
    EXPECT_NE(in::read_settings_file_for_rewrite(folder.path()).failure, "");
}

TEST(SettingsFile, WritesTheHeaderThenEntriesInKeyOrder) {
    TempFolder folder;
    const fs::path dir = folder.path() / "new" / "nested";
    // The folders do not exist yet and are created. audio.mute and audio.mute2 tell sorting by key
    // from sorting by line: as whole lines audio.mute2=0 would come first, because "2" sorts
    // before "=".
    in::write_settings_file(dir, {{"video.aspect", "fill"}, {"audio.mute", "1"}, {"disc_image", "disc.iso"},
                                  {"audio.mute2", "0"}});
    EXPECT_EQ(read_text(dir / "settings.ini"),
              kHeader + "audio.mute=1\naudio.mute2=0\ndisc_image=disc.iso\nvideo.aspect=fill\n");
    EXPECT_FALSE(fs::exists(dir / "settings.ini.part"));
}

// Three kinds of value would be damaged if written as they are: control characters, which could
// end the line; tabs at either end, which the reader trims; and text that already looks like an
// escape, such as the four characters \x0A, which would come back as a line break.
TEST(SettingsFile, ValuesRoundTripWithoutTouchingOtherLines) {
    const char* values[] = {
        "\nother=1",  "a\rb",       "\tleading tab", "trailing tab\t", "C:\\x41\\games",
        "\\x0A",      "\\\\x0A",    "\\",            "\x7F\x01",       "ends in a backslash\\",
        "\\x5C\\x0a", "plain text", "#hash",         "a=b",
    };
    for (const char* value : values) {
        // The encoded form keeps line breaks and other control characters out of the test output.
        SCOPED_TRACE(in::encode_settings_value(value));
        EXPECT_EQ(in::decode_settings_value(in::encode_settings_value(value)), value);
        TempFolder folder;
        in::write_settings_file(folder.path(), {{"a.first", "1"}, {"b.value", value}, {"c.last", "3"}});
        const in::SettingsMap expected{{"a.first", "1"}, {"b.value", value}, {"c.last", "3"}};
        // If the first value were written raw, its line break would turn "other=1" into an entry
        // of its own, and the map would have four keys.
        EXPECT_EQ(in::read_settings_file(folder.path()), expected);
        // Header, three entries, nothing else.
        const std::string text = read_text(folder.path() / "settings.ini");
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
    }
    // Text without control characters is written byte for byte.
    EXPECT_EQ(in::encode_settings_value("C:\\Games\\new\\x.iso"), "C:\\Games\\new\\x.iso");
    EXPECT_EQ(in::encode_settings_value("a\nb"), "a\\x0Ab");
}

TEST(SettingsFile, RefusesKeysAndLinesThatWouldReadBackDifferently) {
    // Each key would come back changed or not at all: "=" would end the key early, a line break
    // would split the entry, "#" would make it a comment, and outer blanks would be trimmed.
    const char* keys[] = {"", "a=b", "a\nb", "#a", " a", "a\t", "a\x01"};
    for (const char* key : keys) {
        SCOPED_TRACE(in::encode_settings_value(key));
        TempFolder folder;
        write_text(folder.path() / "settings.ini", "old=1\n");
        // The good entry beside the bad one must not be written either: one refused key refuses
        // the whole write and leaves the old file as it is.
        EXPECT_THROW(in::write_settings_file(folder.path(), {{"fine", "1"}, {key, "x"}}), ambrel::Error);
        EXPECT_EQ(read_text(folder.path() / "settings.ini"), "old=1\n");
    }
    // A kept line must still be unreadable when it is read again. "a=b" would turn into a setting,
    // a comment or an empty line would be skipped, " padded" would lose its blank, and
    // "two\nlines" would become two lines.
    const char* lines[] = {"a=b", "# comment", "", " padded", "two\nlines"};
    for (const char* line : lines) {
        SCOPED_TRACE(in::encode_settings_value(line));
        TempFolder folder;
        const in::UnreadableLine kept[] = {{1, line}};
        EXPECT_THROW(in::write_settings_file(folder.path(), {}, kept), ambrel::Error);
        EXPECT_FALSE(fs::exists(folder.path() / "settings.ini"));
    }
}

TEST(SettingsFile, UnreadableLinesSurviveARewrite) {
    TempFolder folder;
    write_text(folder.path() / "settings.ini", "audio.volume 80\nb=2\n= 3\n");
    in::SettingsFile file = in::read_settings_file_for_rewrite(folder.path());
    file.values["a"] = "1";
    // The unreadable lines have to be handed back to the writer, which puts them after the entries
    // in their old order. So "audio.volume 80" moves from the first line to below b=2.
    in::write_settings_file(folder.path(), file.values, file.unreadable);
    EXPECT_EQ(read_text(folder.path() / "settings.ini"), kHeader + "a=1\nb=2\naudio.volume 80\n= 3\n");
    // Reading the result again finds the same two lines, now at numbers 5 and 6, so repeated
    // rewrites keep them.
    const in::SettingsFile again = in::read_settings_file_for_rewrite(folder.path());
    ASSERT_EQ(again.unreadable.size(), 2u);
    EXPECT_EQ(again.unreadable[0].text, "audio.volume 80");
    EXPECT_EQ(again.unreadable[1].text, "= 3");
}

TEST(SettingsFile, ReplacesTheFileByRenamingATemporaryOne) {
    TempFolder folder;
    const fs::path file = folder.path() / "settings.ini";
    write_text(file, "old=1\n");
    // A second name for the old file: rewriting in place would change it too.
    fs::create_hard_link(file, folder.path() / "old.ini");
    in::write_settings_file(folder.path(), {{"new", "2"}});
    EXPECT_EQ(read_text(file), kHeader + "new=2\n");
    EXPECT_EQ(read_text(folder.path() / "old.ini"), "old=1\n");
    EXPECT_FALSE(fs::exists(folder.path() / "settings.ini.part"));

    // When the temporary file cannot be written the old one stays.
    fs::create_directories(folder.path() / "settings.ini.part");
    try {
        in::write_settings_file(folder.path(), {{"newer", "3"}});
        // Reached only if nothing was thrown; without it the test would pass when the write
        // wrongly succeeds.
        ADD_FAILURE() << "no exception";
    } catch (const ambrel::Error& error) {
        // "File exists" is the system's answer to creating a file only if its name is free;
        // opening a folder for ordinary writing gives a different error.
        EXPECT_EQ(std::string(error.what()),
                  "Cannot write " + in::path_to_utf8(folder.path() / "settings.ini.part") + ": File exists");
    }
    EXPECT_EQ(read_text(file), kHeader + "new=2\n");
    // Whatever stood under the temporary name is not removed after the failure.
    EXPECT_TRUE(fs::is_directory(folder.path() / "settings.ini.part"));
}

TEST(SettingsFile, FolderFailuresNameTheOperation) {
    TempFolder folder;
    // A plain file in the middle of the path makes it impossible to create the folder "sub" below
    // it.
    write_text(folder.path() / "plain", "a file");
    try {
        in::write_settings_file(folder.path() / "plain" / "sub", {{"a", "1"}});
        ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error& error) {
        // The type differs from a failed write of the temporary file: folder and rename errors
        // arrive as filesystem_error, so a caller that catches only ambrel::Error misses them
        // unless the two types are related.
        EXPECT_NE(std::string(error.what()).find("create_directories"), std::string::npos) << error.what();
    }
    // Renaming over a folder fails after the temporary file is complete.
    fs::create_directories(folder.path() / "settings.ini" / "inside");
    try {
        in::write_settings_file(folder.path(), {{"a", "1"}});
        ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("rename"), std::string::npos) << error.what();
    }
    // An empty folder path is refused when writing, while reading from one simply gives no
    // settings.
    EXPECT_THROW(in::write_settings_file("", {{"a", "1"}}), ambrel::Error);
}

TEST(Installation, DiscImageRecord) {
    TempFolder folder;
    // "disc.iso" stands in for a missing file and also, below, for a disc_image entry with an
    // empty value.
    EXPECT_EQ(in::load_settings(folder.path()).disc_image, "disc.iso");
    write_text(folder.path() / "settings.ini", "disc_image=\nvideo.aspect=fill\n");
    EXPECT_EQ(in::load_settings(folder.path()).disc_image, "disc.iso");

    // Saving replaces the disc_image entry alone; the video.aspect entry, which this record knows
    // nothing about, must still be in the file.
    in::save_settings(folder.path(), {"/isos/Game Disc.iso"});
    EXPECT_EQ(in::load_settings(folder.path()).disc_image, "/isos/Game Disc.iso");
    const in::SettingsMap expected{{"disc_image", "/isos/Game Disc.iso"}, {"video.aspect", "fill"}};
    EXPECT_EQ(in::read_settings_file(folder.path()), expected);

    // A file that is there but cannot be read is not replaced.
    TempFolder broken("broken");
    fs::create_directories(broken.path() / "settings.ini");
    // The exception comes before anything is replaced, because what the unreadable file held could
    // not be carried over.
    EXPECT_THROW(in::save_settings(broken.path(), {"disc.iso"}), ambrel::Error);
    EXPECT_TRUE(fs::is_directory(broken.path() / "settings.ini"));
}

TEST(Installation, FoundByItsExecutable) {
    // The folder variant shows that the name EBOOT.ELF alone is not enough; it has to be a file.
    enum class Executable { missing, file, folder };
    struct Case {
        const char* name;
        Executable executable;
        const char* settings;  // null: no settings.ini
        std::optional<std::string> disc_image;  // relative to the folder unless absolute
        bool image_in_directory;
    };
    // No case creates the image file, so an installation counts as found even when its disc image
    // is absent. A relative image is looked for inside the folder and sets image_in_directory; an
    // absolute one is taken as it stands and does not.
    const Case cases[] = {
        {"no executable", Executable::missing, "disc_image=disc.iso\n", std::nullopt, false},
        {"executable is a folder", Executable::folder, nullptr, std::nullopt, false},
        {"no settings", Executable::file, nullptr, "disc.iso", true},
        {"no disc_image", Executable::file, "video.aspect=fill\n", "disc.iso", true},
        {"absolute image", Executable::file, "disc_image=/isos/game.iso\n", "/isos/game.iso", false},
        {"relative image", Executable::file, "disc_image=images/game.iso\n", "images/game.iso", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        if (c.executable == Executable::file) {
            write_text(folder.path() / "EBOOT.ELF", "ELF");
        } else if (c.executable == Executable::folder) {
            fs::create_directories(folder.path() / "EBOOT.ELF");
        }
        if (c.settings != nullptr) {
            write_text(folder.path() / "settings.ini", c.settings);
        }
        const std::optional<in::Installation> found = in::find_installation(folder.path());
        // An ASSERT, because the lines below read both optionals and need them to agree.
        ASSERT_EQ(found.has_value(), c.disc_image.has_value());
        if (!found) {
            continue;
        }
        EXPECT_EQ(found->executable, folder.path() / "EBOOT.ELF");
        const fs::path image(*c.disc_image);
        // For example, "images/game.iso" becomes the temporary folder followed by images/game.iso,
        // while "/isos/game.iso" stays unchanged.
        EXPECT_EQ(found->disc_image, image.is_absolute() ? image : folder.path() / image);
        EXPECT_EQ(found->image_in_directory, c.image_in_directory);
    }
}

TEST(UserDataFolder, ChosenByVariableOrSdlPreferenceFolder) {
    struct Case {
        const char* name;
        const char* data_dir;  // VESK_DATA_DIR; null: absent
        bool xdg;              // XDG_DATA_HOME set to <tmp>/xdg
        const char* expected;  // below the temporary folder, unless absolute
    };
    // VESK_DATA_DIR wins over the others and is used exactly as given. Set but empty, it counts as
    // absent, and the choice falls to XDG_DATA_HOME and then to .local/share below HOME.
    const Case cases[] = {
        {"variable", "/chosen/data", true, "/chosen/data"},
        {"empty variable", "", true, "xdg/tolvary/VeskNative"},
        {"absent variable", nullptr, true, "xdg/tolvary/VeskNative"},
        {"home without XDG_DATA_HOME", nullptr, false, "home/.local/share/tolvary/VeskNative"},
    };
    // The lookup is shared by the whole process and must be in place before user_data_directory is
    // asked without the variable.
    in::use_sdl_preference_folder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        ScopedVariable data("VESK_DATA_DIR", c.data_dir);
        // The path string is a temporary that lives to the end of this statement; that is enough,
        // since ScopedVariable copies it into a std::string.
        ScopedVariable xdg("XDG_DATA_HOME", c.xdg ? (folder.path() / "xdg").c_str() : nullptr);
        ScopedVariable home("HOME", (folder.path() / "home").c_str());
        const fs::path found = in::user_data_directory();
        const fs::path expected(c.expected);
        if (expected.is_absolute()) {
            EXPECT_EQ(found, expected);
            continue;
        }
        // SDL creates the folder and names it with a trailing separator.
        ASSERT_TRUE(fs::is_directory(found)) << found;
        // Compares the folders themselves and not their spelling. Both must exist for that, hence
        // the ASSERT before it.
        EXPECT_TRUE(fs::equivalent(found, folder.path() / expected)) << found;
    }
}

TEST(UserDataFolder, FailuresCarrySdlsReason) {
    TempFolder folder;
    ScopedVariable data("VESK_DATA_DIR", nullptr);
    ScopedVariable xdg("XDG_DATA_HOME", nullptr);
    // All three variables have to be gone, since any one of them would still lead to a folder and
    // no error would be thrown.
    ScopedVariable home("HOME", nullptr);
    in::use_sdl_preference_folder();
    try {
        in::user_data_directory();
        ADD_FAILURE() << "no exception";
    } catch (const ambrel::Error& error) {
        const std::string message = error.what();
        const std::string prefix = "Cannot determine the user data directory: ";
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
        // Only the presence of a reason after the prefix is checked, because its wording belongs
        // to SDL.
        EXPECT_GT(message.size(), prefix.size()) << message;
    }

    // With no lookup installed there is no SDL reason to pass on, so the message carries a fixed
    // one.
    in::set_preference_folder_lookup(nullptr);
    try {
        in::user_data_directory();
        ADD_FAILURE() << "no exception";
    } catch (const ambrel::Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cannot determine the user data directory: this program has no preference folder");
    }
    // Puts the shared lookup back, so that a later test in the same process does not run without
    // one.
    in::use_sdl_preference_folder();
}

TEST(UserDataFolder, PathsAndUtf8) {
    // The text mixes characters of one, two and three bytes in UTF-8.
    const std::string text = "/data/J\xC3\xBCrgen/\xE6\x97\xA5\xE6\x9C\xAC";
    // Both directions must keep every byte. The next check shows that the conversion gives the
    // same path as building it from the bytes directly.
    EXPECT_EQ(in::path_to_utf8(in::path_from_utf8(text)), text);
    EXPECT_EQ(in::path_from_utf8(text), fs::path(text));
}

}  // namespace
