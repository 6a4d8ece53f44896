// Where the active pack lives and what the review says of a picked folder:
// a table of temporary layouts with their sentences, missing images, the
// listing, the installed pack's summary and the free space.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gpu/texture_pack/location.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"
#include "tests/gpu/texture_pack/pack_files.h"

namespace kelvane::gpu {
namespace {

namespace fs = std::filesystem;
using pack_test::write_file;

using pack_test::kGame;
// The smallest pack description these tests use as valid: a hash and one key, naming a.png. It has
// no [games] section, so it makes no claim about which games it serves.
const std::string kIni = "[options]\nhash = xxh64\n[hashes]\n0000000000000000ffffffff = a.png\n";

// kIni ends with a newline, so the section header starts its own line. Each entry passed in must
// bring its own newline.
std::string ini_with_games(const std::string& games) { return kIni + "[games]\n" + games; }

// An on or off word in any letter case, or an empty value, does not name a folder and falls
// through to the setting, then to the game's folder under the root. "2" is no such word, so it is
// taken as a path.
TEST(TexturePackLocation, TheVariableUnlessAnOnOffWordThenTheSettingThenTheInstalledFolder) {
    test_support::ScopedEnv environment;
    struct Case {
        // No value means the variable is unset, as opposed to set but empty; both must fall
        // through in the same way.
        std::optional<std::string> variable;
        std::string setting;
        std::string folder;
        TexturePackSource source;
    };
    using S = TexturePackSource;
    // In the last case the literal is split after \xA4 because a hex escape takes every hex digit
    // that follows, and the c of "ck" is one.
    for (const Case& c : {Case{std::nullopt, "", "/root/QRZX31740", S::installed},
                          Case{"", "", "/root/QRZX31740", S::installed},
                          Case{"/env", "/mine", "/env", S::environment},
                          Case{"", "/mine", "/mine", S::setting}, Case{"On", "/mine", "/mine", S::setting},
                          Case{"FALSE", "", "/root/QRZX31740", S::installed}, Case{"0", "/m", "/m", S::setting},
                          Case{"yes", "", "/root/QRZX31740", S::installed}, Case{"2", "/mine", "2", S::environment},
                          Case{"/env/p\xC3\xA4" "ck", "/mine", "/env/p\xC3\xA4" "ck", S::environment}}) {
        environment.set("VESK_TEXTURE_PACK", c.variable);
        // The test creates none of these folders, so the choice is made from the strings and not
        // from what exists on disk.
        const TexturePackLocation location = texture_pack_location("/root", kGame, c.setting);
        EXPECT_EQ(location.folder, fs::path(c.folder)) << c.variable.value_or("unset");
        EXPECT_EQ(location.source, c.source) << c.variable.value_or("unset");
    }
}

// An identifier is four letters and five digits, in either case. The rejected ones break this one
// way each: too short, too long, a digit among the letters, a letter among the digits, and a dash
// that keeps the length at nine.
TEST(TexturePackLocation, SmallRulesOfNamesAndFolders) {
    EXPECT_TRUE(looks_like_game_id("QRZX31740"));
    EXPECT_TRUE(looks_like_game_id("abcd00000"));
    for (const char* not_one : {"QRZX3174", "QRZX317400", "QRZ131740", "QRZX3174A", "QRZX-3174"}) {
        EXPECT_FALSE(looks_like_game_id(not_one)) << not_one;
    }
    EXPECT_TRUE(list_contains_ignoring_case({"a", "QrZx31740"}, "qrzx31740"));
    // Whole entries are compared, so one that is only the start of the identifier does not match.
    EXPECT_FALSE(list_contains_ignoring_case({"QRZX3174"}, "QRZX31740"));
    // An empty path must give a plain "nothing" here, since the review can be asked about an empty
    // folder too.
    EXPECT_FALSE(holds_pack_file(""));
    EXPECT_EQ(find_child_folder("", "x"), fs::path());
}

class PackReview : public testing::Test {
protected:
    // gtest builds a new fixture for each test, so tests can reuse names such as "pack" and
    // "case0".
    test_support::TempFolder temp_{"texreview"};
};

// The search tries the folder itself, the places named for the game, and then packs whose
// textures.ini lists it. Folder names match in any letter case, but the path returned keeps the
// spelling on disk, as in Textures/qrzx31740.
TEST_F(PackReview, FindsThePackAndSaysWhereOrWhyNot) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> lay_out;
        std::string pack;  // relative to the picked folder; "-" none
        std::string found;
        std::string pack_game;
        std::string problem;
    };
    const std::string g = kGame;
    // The sentence expected when no pack is found. A zip lying in the folder adds a hint after it,
    // so that case appends to this string instead of repeating it.
    const std::string none = "No texture pack for " + g +
                             " was found here. Choose the folder that holds textures.ini, or one that holds it in "
                             "textures/" + g + ", " + g + " or PSP/TEXTURES/" + g + ".";
    // A file named textures.zip marks the folder as the pack, with a problem to report, while
    // Pack.ZIP only earns the hint. pack_game is filled when the pack is accepted although its
    // folder carries another game's identifier.
    const std::vector<Case> cases = {
        {"the folder itself", [](const fs::path& f) { write_file(f / "textures.ini", kIni); }, ".",
         "The folder holds textures.ini.", "", ""},
        {"only a zip", [](const fs::path& f) { write_file(f / "textures.zip", std::string("PK")); }, ".",
         "The folder holds textures.ini.", "",
         "The pack is zipped (textures.zip). Unpack it first, then choose the unpacked folder."},
        {"Textures/lower-case id", [&](const fs::path& f) { write_file(f / "Textures" / "qrzx31740" / "textures.ini", kIni); },
         "Textures/qrzx31740", "Found in its textures folder.", "", ""},
        {"textures wins over PSP/TEXTURES",
         [&](const fs::path& f) {
             write_file(f / "textures" / g / "textures.ini", kIni);
             // Both places hold a usable pack, so only the order of the search can decide between
             // them.
             write_file(f / "PSP" / "TEXTURES" / g / "textures.ini", kIni);
         },
         "textures/" + g, "Found in its textures folder.", "", ""},
        {"the folder's own child wins over PSP/TEXTURES",
         [&](const fs::path& f) {
             write_file(f / g / "textures.ini", kIni);
             // Written in lower case, this pack would be found as well if the folder's own child
             // did not come first.
             write_file(f / "psp" / "textures" / g / "textures.ini", kIni);
         },
         g, "Found in the folder.", "", ""},
        {"PSP/TEXTURES", [&](const fs::path& f) { write_file(f / "PSP" / "TEXTURES" / g / "textures.ini", kIni); },
         "PSP/TEXTURES/" + g, "Found in the PSP/TEXTURES folder.", "", ""},
        {"listed under [games] in another case",
         [&](const fs::path& f) {
             write_file(f / "b-pack" / "textures.ini", ini_with_games("qrzx31740 = true\n"));
             // This pack sorts before the right one but lists another game, so taking the first
             // subfolder with a textures.ini would fail.
             write_file(f / "a-pack" / "textures.ini", ini_with_games("OTHR00000 = true\n"));
         },
         "b-pack", "Found as b-pack, whose textures.ini lists " + g + ".", "", ""},
        {"listed, in a folder named for another game",
         [&](const fs::path& f) { write_file(f / "textures" / "ABCD12345" / "textures.ini", ini_with_games(g + " = true\n")); },
         "textures/ABCD12345", "Found as ABCD12345, whose textures.ini lists " + g + ".", "ABCD12345", ""},
        {"nothing", [](const fs::path& f) { fs::create_directories(f / "empty"); }, "-", "", "", none},
        {"nothing but a zip",
         [](const fs::path& f) { write_file(f / "Pack.ZIP", std::string("PK")); }, "-", "", "",
         none + " A .zip file is not read: unpack it first."},
        {"a pack in a subfolder that does not list the game",
         [](const fs::path& f) { write_file(f / "x" / "textures.ini", kIni); }, "-", "", "", none},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each case gets a folder of its own, as a pack left by an earlier layout would change
        // what the next search finds.
        const fs::path folder = temp_ / ("case" + std::to_string(i));
        fs::create_directories(folder);
        cases[i].lay_out(folder);
        const TexturePackCheck check = check_texture_pack(folder, kGame);
        // Paths compare by their text, so joining "." would give a path unequal to the folder
        // itself. That is why "." and "-" are translated first.
        const fs::path pack = cases[i].pack == "-" ? fs::path() : cases[i].pack == "." ? folder : folder / cases[i].pack;
        EXPECT_EQ(check.folder, folder) << cases[i].what;
        EXPECT_EQ(check.pack, pack) << cases[i].what;
        EXPECT_EQ(check.found, cases[i].found) << cases[i].what;
        EXPECT_EQ(check.pack_game, cases[i].pack_game) << cases[i].what;
        EXPECT_EQ(check.problem, cases[i].problem) << cases[i].what;
    }
    // An empty path gives the same sentence as a folder without a pack, not an error of its own.
    EXPECT_EQ(check_texture_pack("", kGame).problem, none);
}

// Here the pack folder itself is picked, so its name and its [games] list decide. A name that is
// another game's identifier is refused unless the list has this game; a generic name is refused
// only when a list exists and leaves this game out.
TEST_F(PackReview, PacksForOtherGamesAndUnusableInisAreRefusedWithTheirSentences) {
    const std::string g = kGame;
    struct Case {
        const char* what;
        std::string name;
        std::string ini;
        std::string problem;
        std::string pack_game;
    };
    // The refusal names the first listed game and stands an ellipsis, the bytes E2 80 A6 in UTF-8,
    // for the rest. The quick hash is recognised in any letter case and has its own sentence;
    // other reader errors are quoted after a fixed opening.
    const std::vector<Case> cases = {
        {"named for another game", "ABCD12345", kIni,
         "This pack is for ABCD12345, and its textures.ini does not list " + g +
             " under [games], so its textures would not match this release.", ""},
        {"named for another game, listing this one", "ABCD12345", ini_with_games("qrzx31740 = true\n"), "", "ABCD12345"},
        {"lists one other game", "generic", ini_with_games("OTHR00001 = true\n"),
         "This pack's textures.ini lists other games under [games] (OTHR00001) but not " + g + ".", ""},
        {"lists two other games", "generic", ini_with_games("OTHR00001 = true\nOTHR00002 = true\n"),
         "This pack's textures.ini lists other games under [games] (OTHR00001, \xE2\x80\xA6) but not " + g + ".", ""},
        {"generic without games", "generic", kIni, "", ""},
        {"the quick hash", g, "[options]\nhash = QUICK\n",
         "The pack uses the old \"quick\" hash, which is not supported. Only packs that use xxh64 or xxh32 work.", ""},
        {"no hash", g, "[options]\n",
         "textures.ini cannot be used: textures.ini: [options] does not say which hash the pack uses", ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The name under test must be the last part of the path, so the case number goes into the
        // folder above it.
        const fs::path folder = temp_ / ("case" + std::to_string(i)) / cases[i].name;
        write_file(folder / "textures.ini", cases[i].ini);
        // This is the image kIni names, so an accepted pack has one key and two files:
        // textures.ini and this one.
        write_file(folder / "a.png", std::string("png"));
        const TexturePackCheck direct = check_texture_pack(folder, kGame);
        EXPECT_EQ(direct.problem, cases[i].problem) << cases[i].what;
        EXPECT_EQ(direct.pack_game, cases[i].pack_game) << cases[i].what;
        // A refused pack is judged by its sentence only; the counts are checked for usable packs.
        if (cases[i].problem.empty()) {
            EXPECT_EQ(direct.key_count, 1u) << cases[i].what;
            EXPECT_EQ(direct.files, 2u) << cases[i].what;
        }
    }
}

TEST_F(PackReview, CountsFilesImagesBytesAndMissingImages) {
    const fs::path pack = temp_ / "pack";
    std::string ini = "[options]\nhash = xxh32\nignoreAddress = true\n[hashes]\n";
    // The five m files are not written below, so they count as missing. Here.png and sub/deep.PNG
    // differ from the files on disk only in letter case and must be found.
    const char* names[] = {"m1.png", "m2.png", "m3.png", "m4.png", "m5.png", "Here.png", "sub/deep.PNG"};
    for (size_t i = 0; i < std::size(names); ++i) {
        // 14 zeros, two digits from 10 to 16 and 8 zeros make the 24 digits of a full key. The
        // changing pair ends the cache key, so the seven keys differ.
        ini += "00000000000000" + std::to_string(10 + i) + "00000000 = " + names[i] + "\n";
    }
    write_file(pack / "textures.ini", ini);
    write_file(pack / "here.png", std::string("12345"));
    write_file(pack / "sub" / "deep.png", std::string("123"));
    write_file(pack / "notes.TXT", std::string("1"));
    write_file(pack / "art.Jpeg", std::string("1"));
    // Neither these system files nor anything below a folder whose name starts with a dot may
    // count towards files, images or bytes.
    for (const char* skipped : {".DS_Store", "Thumbs.db", "desktop.ini", ".backup/old/x.png", ".hidden/y.png"}) {
        write_file(pack / skipped, std::string("skipped"));
    }
    const TexturePackCheck check = check_texture_pack(pack, kGame);
    EXPECT_EQ(check.problem, "");
    EXPECT_EQ(check.hash, TexturePackHash::xxh32);
    EXPECT_TRUE(check.ignore_address);
    EXPECT_EQ(check.key_count, 7u);
    // textures.ini counts as a file, along with two PNGs, the text file and the JPEG. Three of the
    // five are images, with extensions matched in any letter case.
    EXPECT_EQ(check.files, 5u);
    EXPECT_EQ(check.image_files, 3u);
    EXPECT_EQ(check.bytes, fs::file_size(pack / "textures.ini") + 5 + 3 + 1 + 1);
    EXPECT_EQ(check.missing, 5u);
    // Five images are missing, but only three are named as examples.
    EXPECT_EQ(check.missing_examples, (std::vector<std::string>{"m1.png", "m2.png", "m3.png"}));

    std::string message;
    const std::vector<PackFile> files = list_pack_files(pack, message);
    EXPECT_EQ(message, "");
    std::vector<std::string> relative;
    for (const PackFile& file : files) {
        relative.push_back(file.relative);
    }
    // The list comes sorted by relative path, with forward slashes; the checks by index below rely
    // on that order.
    EXPECT_EQ(relative, (std::vector<std::string>{"art.Jpeg", "here.png", "notes.TXT", "sub/deep.png", "textures.ini"}));
    EXPECT_EQ(files[1].size, 5u);
    EXPECT_EQ(files[1].path, pack / "here.png");
}

TEST_F(PackReview, TheListingReadsLinksOnlyToFilesInsideNeverEntersLinkedFoldersAndNamesAReadFailure) {
    const fs::path pack = temp_ / "pack";
    write_file(pack / "textures.ini", kIni);
    write_file(temp_ / "outside" / "secret.png", std::string("secret"));
    write_file(temp_ / "target.png", std::string("12"));
    write_file(pack / "sub" / "real.png", std::string("123"));
    // The folder behind this link holds a PNG that must not appear in the list, so the walk may
    // not go through it.
    fs::create_directory_symlink(temp_ / "outside", pack / "linked");
    fs::create_symlink(temp_ / "target.png", pack / "a.png");
    fs::create_symlink(temp_ / "outside" / "secret.png", pack / "sub" / "b.png");
    // A relative target is resolved from the folder that holds the link, so this one points to
    // pack/sub/real.png. It stays inside the pack and is listed.
    fs::create_symlink("sub/real.png", pack / "c.png");
    std::string message;
    const std::vector<PackFile> files = list_pack_files(pack, message);
    EXPECT_EQ(message, "");
    std::vector<std::string> relative;
    for (const PackFile& file : files) {
        relative.push_back(file.relative);
    }
    EXPECT_EQ(relative, (std::vector<std::string>{"c.png", "sub/real.png", "textures.ini"}))
        << "links to files outside the pack are left out";
    // Stops the test before files[0] is read from a list that might be empty.
    ASSERT_EQ(files.size(), 3u);
    // The size is that of the file the link points to, the three bytes of real.png.
    EXPECT_EQ(files[0].size, 3u);

    // A file where the folder should be: the walk cannot start.
    write_file(temp_ / "file", std::string("x"));
    const std::vector<PackFile> none = list_pack_files(temp_ / "file", message);
    EXPECT_TRUE(none.empty());
    // Only the start of the message is compared, because the reason after the colon comes from the
    // system and its wording varies.
    EXPECT_EQ(message.rfind("cannot read " + (temp_ / "file").string() + ": ", 0), 0u) << message;
}

TEST_F(PackReview, SummarisesTheInstalledPack) {
    // A path that does not exist, an empty one and a plain file all count as no pack installed.
    EXPECT_FALSE(summarize_texture_pack(temp_ / "none", kGame).present);
    EXPECT_FALSE(summarize_texture_pack("", kGame).present);
    write_file(temp_ / "file", std::string("x"));
    EXPECT_FALSE(summarize_texture_pack(temp_ / "file", kGame).present);

    const fs::path installed = temp_ / "textures" / kGame;
    write_file(installed / "textures.ini", kIni);
    write_file(installed / "a.png", std::string("1234"));
    InstalledTexturePack summary = summarize_texture_pack(installed, kGame);
    EXPECT_TRUE(summary.present);
    EXPECT_EQ(summary.key_count, 1u);
    EXPECT_EQ(summary.files, 2u);
    EXPECT_EQ(summary.bytes, kIni.size() + 4);
    EXPECT_EQ(summary.error, "");

    // Writing again replaces the whole file. The pack still counts as present, so a summary can
    // show the reason it cannot be used, with no keys counted.
    write_file(installed / "textures.ini", std::string("[options]\nhash = quick\n"));
    summary = summarize_texture_pack(installed, kGame);
    EXPECT_TRUE(summary.present);
    EXPECT_EQ(summary.key_count, 0u);
    EXPECT_EQ(summary.error, "textures.ini: hash = quick is not supported (xxh64 and xxh32 are)");
}

TEST_F(PackReview, FreeSpaceIsThatOfTheNearestExistingAncestor) {
    const std::optional<uint64_t> here = texture_pack_free_space(temp_.path());
    ASSERT_TRUE(here.has_value());
    // None of these three levels exists, so the query has to climb to the temporary folder, where
    // it can be answered.
    const std::optional<uint64_t> deeper = texture_pack_free_space(temp_ / "not" / "yet" / "there");
    ASSERT_TRUE(deeper.has_value());
    // The same volume; other writers may change it a little meanwhile.
    EXPECT_NEAR(static_cast<double>(*deeper), static_cast<double>(*here), 64.0 * 1024 * 1024);
    // No part of this relative path is expected to exist, so climbing it runs out of names. A
    // value above 0 is still required, which rules out both an empty result and a zero.
    EXPECT_FALSE(texture_pack_free_space("relative/not/there").value_or(0) == 0);
}

}  // namespace
}  // namespace kelvane::gpu
