// Reading pack folders: textures.ini's grammar and sections, game files,
// hash-named images, the fatal errors and the warnings, word for word.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "gpu/texture_pack/pack_text.h"
#include "gpu/texture_pack/texture_pack.h"
#include "tests/common/fifo.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"
#include "tests/gpu/texture_pack/pack_files.h"

namespace kelvane::gpu {
namespace {

namespace fs = std::filesystem;
using pack_test::write_file;

using pack_test::kGame;
// Twenty-four hex digits: sixteen for the cache key, whose upper half is the texture's address,
// then eight for the data hash. This one splits into 08a00000, 00000908 and 0000abcd.
const std::string kKeyA = "08a00000000009080000abcd";
// The address half is zero here, so this key belongs to no one address; its data hash is deadbeef.
const std::string kKeyB = "0000000000000808deadbeef";
const std::string kKeyC = "08b000000000070800001234";

// Turns the text form into the key that the opened pack's maps use, dropping the mipmap level. A
// failed parse only marks the test as failed, and a key is still returned.
TexturePackKey key_of(const std::string& text) {
    TexturePackKey key;
    int32_t level = 0;
    EXPECT_TRUE(parse_texture_pack_key(text, key, level)) << text;
    return key;
}

// googletest builds a new fixture for each test, so packs written by one test are not seen by
// another.
class PackFolder : public testing::Test {
protected:
    // Calling this twice in one test would write the same textures.ini again, so tests that need
    // several packs at once build their own folders under temp_.
    fs::path pack(const std::string& ini) {
        const fs::path folder = temp_ / "pack";
        write_file(folder / "textures.ini", ini);
        return folder;
    }
    // Inspects `folder`; the error when it is refused.
    bool inspect(const fs::path& folder, TexturePackInfo& info, std::string& error) {
        // The game id is fixed to kGame; a test that wants another game's view calls
        // TexturePack::inspect itself.
        return TexturePack::inspect(folder, kGame, info, error);
    }

    test_support::TempFolder temp_{"texpack"};
};

TEST(PackText, TrimsCasesBooleansNumbersAndCommaLists) {
    // Whitespace goes from both ends, vertical tab and form feed included, while the space inside
    // the text stays.
    EXPECT_EQ(trim_view(" \t\v\f\r\nab c\r\n "), "ab c");
    // Only ASCII letters change. The two bytes of the UTF-8 capital E with an acute accent come
    // back as they were, so names are not damaged byte by byte.
    EXPECT_EQ(lowercase("AbC\xC3\x89"), "abc\xC3\x89");
    for (const char* yes : {"1", "on", "YES", "True"}) {
        EXPECT_TRUE(parse_bool(yes)) << yes;
    }
    // The whole text has to match: a longer word, a leading space, an empty text and a number
    // other than 1 all count as false. Callers therefore trim first.
    for (const char* no : {"", "2", "no", "off", "truee", " true"}) {
        EXPECT_FALSE(parse_bool(no)) << no;
    }
    // `value` is what the output holds after the call, also when the parse fails.
    struct Case {
        std::string text;
        int base;
        bool parses;
        uint32_t value;
    };
    // Leading spaces, a plus sign and an optional 0x in base 16 are accepted, trailing characters
    // are not. -1 wraps to 0xFFFFFFFF, and 99999999999 is clamped to the same value; cutting it to
    // 32 bits would give 1215752191 instead.
    for (const Case& c : {Case{"123", 10, true, 123}, Case{"  42", 10, true, 42}, Case{"+7", 10, true, 7},
                          Case{"-1", 10, true, 0xFFFFFFFF}, Case{"0x1F", 16, true, 0x1F}, Case{"1f", 16, true, 0x1F},
                          Case{"99999999999", 10, true, 0xFFFFFFFF}, Case{"", 10, false, 5}, Case{"12a", 10, false, 5},
                          Case{"12 ", 10, false, 5}, Case{"0x", 16, false, 5}, Case{"-", 10, false, 5}}) {
        // The failing cases expect this 5 back, which proves that a refused text leaves the
        // caller's value, and so its default, alone.
        uint32_t value = 5;
        EXPECT_EQ(parse_unsigned(c.text, value, c.base), c.parses) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    // Each piece is trimmed, and the comma at the end adds no empty piece.
    EXPECT_EQ(split_commas(" a , b ,c,"), (std::vector<std::string>{"a", "b", "c"}));
    // An empty piece between two commas is kept, so later pieces do not move up into its place.
    EXPECT_EQ(split_commas("a,,b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(split_commas("").empty());
}

TEST_F(PackFolder, ReadsEachSectionOfTextures_ini) {
    // Valid lines are mixed with ones that must be dropped in silence: a setting before the first
    // section, an unknown filter, a filter under a bad key, a range with one number. Key A appears
    // twice and key C at two mipmap levels, to show which entry stands.
    const fs::path folder = pack(
        "; a comment\n"
        "version = 9\n"
        "[OPTIONS]\n"
        "Hash = XXH32\n"
        "ignoreAddress = Yes\n"
        "reduceHash = on\n"
        "ignoreMipmap = true\n"
        "skipLastDXT1Blocks128x64 = 3\n"
        "skipLastDXT1Blocks128x128 = x\n"
        "version = 1\n"
        "\n"
        "[hashes]\n"
        "# " + kKeyC + " = commented.png\n" +
        kKeyA + " = first.png\n" +
        kKeyA + " = second # not a comment.png\n" +
        kKeyB + "=sub\\tex.png\n" +
        kKeyC + "_1 = level1.png\n" +
        kKeyC + "_0 = level0.png\n"
        "[filtering]\n" +
        kKeyA + " = Nearest\n" +
        kKeyB + "_3 = linear\n" +
        kKeyC + " = blurry\n"
        "zz = nearest\n"
        "[hashranges]\n"
        "0x08A00000,512,512 = 480,272\n"
        "08B00000, 256, 256 = 256,128\n"
        "[reducehashranges]\n"
        "256,256 = 0.25\n"
        "128,128 = 0\n"
        "64,64 = nan\n"
        "32,32 = 1e-1junk\n"
        "16 = 0.5\n");
    TexturePackInfo info;
    std::string error;
    // None of the odd lines above may print anything, so stderr is captured and compared with an
    // empty text.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(inspect(folder, info, error)) << error;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const TexturePackOptions& o = info.options;
    // Section names, option names and values are matched without regard to case: the file says
    // [OPTIONS], Hash and XXH32.
    EXPECT_EQ(o.hash, TexturePackHash::xxh32);
    EXPECT_TRUE(o.ignore_address);
    EXPECT_TRUE(o.reduce_hash);
    EXPECT_TRUE(o.ignore_mipmap);
    EXPECT_EQ(o.skip_dxt1_blocks_128x64, 3u);
    // The value x is no number, so the count stays at 0 without an error.
    EXPECT_EQ(o.skip_dxt1_blocks_128x128, 0u);
    // No line under [options] gives this value, yet it is 0.5 once reduceHash is on.
    EXPECT_EQ(o.reduce_hash_value, 0.5f);
    ASSERT_EQ(o.hash_ranges.size(), 2u);
    // A range is keyed by address, width and height packed into 64 bits: 0x08A00000 goes above bit
    // 32, the width above bit 16, the height below. 512 by 512 gives 0x08A0000002000200.
    EXPECT_EQ(o.hash_ranges.at((0x08A00000ull << 32) | (512 << 16) | 512), std::make_pair(480u, 272u));
    // The same range form without 0x and with spaces around the numbers reads equally well.
    EXPECT_EQ(o.hash_ranges.at((0x08B00000ull << 32) | (256 << 16) | 256), std::make_pair(256u, 128u));
    // Three of the five lines count. The ratio 0 and the key with a single number leave no entry.
    ASSERT_EQ(o.reduce_hash_ranges.size(), 3u);
    EXPECT_EQ(o.reduce_hash_ranges.at((256 << 16) | 256), 0.25f);
    // NaN compares unequal to everything, itself included, so the check has to be isnan. The
    // parser keeps such a ratio instead of dropping it.
    EXPECT_TRUE(std::isnan(o.reduce_hash_ranges.at((64 << 16) | 64)));
    // The number at the start is enough here: 1e-1junk reads as 0.1. This is looser than
    // parse_unsigned, which refuses trailing text.
    EXPECT_FLOAT_EQ(o.reduce_hash_ranges.at((32 << 16) | 32), 0.1f);
    // Five lines in [hashes] name keys, but A is repeated and C differs only in level, which
    // leaves three.
    EXPECT_EQ(info.key_count, 3u);
    // The list is sorted by name, not by key or file order. A backslash becomes a slash, a # after
    // the equals sign belongs to the name, and level1.png is absent because only level 0 keeps its
    // image.
    EXPECT_EQ(info.images, (std::vector<std::string>{"level0.png", "second # not a comment.png", "sub/tex.png"}));

    // inspect gives only a summary, so the folder is opened as well to look into the maps
    // themselves.
    std::string open_error;
    auto opened = TexturePack::open(folder, kGame, open_error);
    ASSERT_TRUE(opened) << open_error;
    // The later of two lines for one key wins.
    EXPECT_EQ(opened->hashes.at(key_of(kKeyA)), "second # not a comment.png");
    EXPECT_EQ(opened->filters.at(key_of(kKeyA)), ReplacementFilter::nearest);
    // The line carried the level suffix _3; a filter is stored under the key without its level.
    EXPECT_EQ(opened->filters.at(key_of(kKeyB)), ReplacementFilter::linear);
    // An unknown filter name leaves no entry, so the key falls back on whatever default applies.
    EXPECT_EQ(opened->filters.count(key_of(kKeyC)), 0u);
    EXPECT_EQ(opened->texture_count(), 3u);
}

TEST_F(PackFolder, BooleansClearAndBadLinesWarnWordForWord) {
    // The bad key stands on the fifth line, which the warning counts from 1. Key C gets two
    // refused paths and then a good one, so the test also shows that a refused line does not block
    // a later one for the same key.
    const fs::path folder = pack("[options]\nhash = xxh64\nignoreAddress = 2\n[hashes]\n"
                                 "not-a-key = x.png\n" +
                                 kKeyA + " = ../x.png\n" + kKeyB + " = a..png\n" + kKeyC + " = /abs/x.png\n" +
                                 kKeyC + " = C:\\x.png\n" + kKeyC + " = ok.png\n"
                                 "[hashranges]\n"
                                 "0x08A00000,512,512 = 600,272\n"
                                 "0x08A00000,512,512 = 0,272\n"
                                 "0x08A00000,512 = 480,272\n"
                                 "zz,512,512 = 480,272\n");
    TexturePackInfo info;
    std::string error;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(inspect(folder, info, error)) << error;
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Warnings come in file order and quote the text as written, backslash included. Two dots are
    // refused anywhere in a name, even in a..png. A range is refused when it is wider than its
    // texture (600 over 512), when a side is 0, or when its key is not three numbers.
    EXPECT_EQ(warnings,
              "[texpack] textures.ini:5: not a texture key: not-a-key\n"
              "[texpack] ignoring a path outside the pack: ../x.png\n"
              "[texpack] ignoring a path outside the pack: a..png\n"
              "[texpack] ignoring a path outside the pack: /abs/x.png\n"
              "[texpack] ignoring a path outside the pack: C:\\x.png\n"
              "[texpack] ignoring hash range 0x08A00000,512,512 = 600,272\n"
              "[texpack] ignoring hash range 0x08A00000,512,512 = 0,272\n"
              "[texpack] ignoring hash range 0x08A00000,512 = 480,272\n"
              "[texpack] ignoring hash range zz,512,512 = 480,272\n");
    // Only the listed true words switch an option on, so 2 reads as off and draws no warning.
    EXPECT_FALSE(info.options.ignore_address);
    EXPECT_TRUE(info.options.hash_ranges.empty());
    EXPECT_EQ(info.images, std::vector<std::string>{"ok.png"});
}

TEST_F(PackFolder, FatalErrorsRefuseTheFolder) {
    // `make` builds its folder only when the loop reaches the case, and returns the path to
    // inspect.
    struct Case {
        const char* what;
        std::function<fs::path()> make;
        std::string error;
    };
    const fs::path base = temp_ / "cases";
    // Each case gets a folder of its own name, so leftovers of one cannot change the result of
    // another.
    const auto ini = [&](const std::string& name, const std::string& text) {
        write_file(base / name / "textures.ini", text);
        return base / name;
    };
    // The hash value is quoted as written: an empty one leaves two spaces in the message, and
    // Quick keeps its capital. A zip matters only where textures.ini is absent, and an ini that
    // keys nothing gets the same message as a folder without one.
    const std::vector<Case> cases = {
        {"missing", [&] { return base / "none"; }, "no texture pack folder at " + (base / "none").string()},
        {"a file", [&] { write_file(base / "file", "x"); return base / "file"; },
         "no texture pack folder at " + (base / "file").string()},
        {"zip alone",
         [&] { write_file(base / "zip" / "textures.zip", "PK"); return base / "zip"; },
         "zipped packs (textures.zip) are not supported; unpack it into " + (base / "zip").string()},
        {"no hash", [&] { return ini("nohash", "[options]\n[hashes]\n" + kKeyA + " = a.png\n"); },
         "textures.ini: [options] does not say which hash the pack uses"},
        {"empty hash", [&] { return ini("emptyhash", "[options]\nhash =\n"); },
         "textures.ini: hash =  is not supported (xxh64 and xxh32 are)"},
        {"quick", [&] { return ini("quick", "[options]\nhash = Quick\n"); },
         "textures.ini: hash = Quick is not supported (xxh64 and xxh32 are)"},
        {"ini is a folder", [&] { fs::create_directories(base / "dir" / "textures.ini"); return base / "dir"; },
         "cannot read " + (base / "dir" / "textures.ini").string()},
        {"nothing keyed", [&] { return ini("empty", "[options]\nhash = xxh64\n"); },
         "no textures.ini and no hash-named images in " + (base / "empty").string()},
        {"game file outside",
         [&] { return ini("outside", std::string("[options]\nhash = xxh64\n[games]\n") + kGame + " = ../other.ini\n"); },
         "textures.ini: [games] names a file outside the pack: ../other.ini"},
        {"game file absolute",
         [&] { return ini("absolute", std::string("[options]\nhash = xxh64\n[games]\n") + kGame + " = /etc/x.ini\n"); },
         "textures.ini: [games] names a file outside the pack: /etc/x.ini"},
        {"game file missing",
         [&] { return ini("gone", std::string("[options]\nhash = xxh64\n[games]\n") + kGame + " = gone.ini\n"); },
         "cannot read " + (base / "gone" / "gone.ini").string()},
        {"game file bad hash",
         [&] {
             // The main ini is valid here, so the refusal can only come from the game file. Its
             // message still begins with textures.ini.
             write_file(base / "badgame" / "game.ini", "[options]\nhash = crc\n");
             return ini("badgame", std::string("[options]\nhash = xxh64\n[games]\n") + kGame + " = game.ini\n");
         },
         "textures.ini: hash = crc is not supported (xxh64 and xxh32 are)"},
    };
    for (const Case& c : cases) {
        const fs::path folder = c.make();
        TexturePackInfo info;
        // A leftover from an earlier call: a refusal has to reset the summary and not merely leave
        // it untouched.
        info.key_count = 5;
        std::string error;
        EXPECT_FALSE(inspect(folder, info, error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(info.key_count, 0u) << c.what;
        // open must refuse the same folders with the same words, so that what inspect reports
        // holds for the real load.
        std::string open_error;
        EXPECT_EQ(TexturePack::open(folder, kGame, open_error), nullptr) << c.what;
        EXPECT_EQ(open_error, c.error) << c.what;
    }
}

TEST_F(PackFolder, HashNamedImagesKeyThemselvesAndTheIniWins) {
    const fs::path folder = temp_ / "named";
    // Only the first two names are keys. The others are level 1, a wrong extension, sixteen digits
    // instead of twenty-four, and letters that are not hex.
    for (const std::string& name : {kKeyA + ".png", kKeyB + "_0.PNG", kKeyC + "_1.png", kKeyC + ".txt",
                                    std::string("08a0000000000908.png"), "zz" + kKeyA.substr(2) + ".png"}) {
        // One letter is no PNG, but inspecting goes by the names and does not decode the images.
        write_file(folder / name, "x");
    }
    // A folder whose name is a proper key is not an image.
    fs::create_directories(folder / (std::string(24, '1') + ".png"));
    // Subfolders are not searched for hash-named images; this valid name must stay out of the
    // list.
    write_file(folder / "sub" / ("0000000000000000000000ff.png"), "x");
    TexturePackInfo info;
    std::string error;
    ASSERT_TRUE(inspect(folder, info, error)) << error;
    // Without textures.ini there is no line to choose the hash, and xxh64 is taken.
    EXPECT_EQ(info.options.hash, TexturePackHash::xxh64);
    EXPECT_TRUE(info.games.empty());
    EXPECT_EQ(info.images, (std::vector<std::string>{kKeyB + "_0.PNG", kKeyA + ".png"}));

    // Key A now has both a file of its own name and a line in [hashes].
    write_file(folder / "textures.ini", "[options]\nhash = xxh64\n[hashes]\n" + kKeyA + " = named.png\n");
    ASSERT_TRUE(inspect(folder, info, error)) << error;
    // Key A from the ini and key B from its file name: the two sources are merged, and the ini's
    // name replaces the file's.
    EXPECT_EQ(info.key_count, 2u);
    EXPECT_EQ(info.images, (std::vector<std::string>{kKeyB + "_0.PNG", "named.png"}));

    // A zip beside textures.ini is passed over.
    write_file(folder / "textures.zip", "PK");
    EXPECT_TRUE(inspect(folder, info, error)) << error;
}

// A link is followed only to a file inside the pack: a hash-named image, the
// main ini and a game file that lead elsewhere are not read, and a link
// within the pack is.
TEST_F(PackFolder, LinksAreFollowedOnlyInsideThePack) {
    const fs::path outside = temp_ / "elsewhere";
    // A complete, valid ini: if it were read through a link, the pack would load, and the test
    // would notice.
    write_file(outside / "keys.ini", "[options]\nhash = xxh64\n[hashes]\n" + kKeyC + " = stolen.png\n");
    write_file(outside / "image.png", "x");
    const fs::path folder = temp_ / "linked";
    write_file(folder / "real" / "image.png", "x");
    fs::create_directories(folder);
    // Key A's link leads out of the pack and key B's stays inside, so one listing shows both
    // outcomes.
    fs::create_symlink(outside / "image.png", folder / (kKeyA + ".png"));
    fs::create_symlink(folder / "real" / "image.png", folder / (kKeyB + ".png"));
    TexturePackInfo info;
    std::string error;
    ASSERT_TRUE(inspect(folder, info, error)) << error;
    EXPECT_EQ(info.images, (std::vector<std::string>{kKeyB + ".png"}));

    fs::create_symlink(outside / "keys.ini", folder / "textures.ini");
    // An ini that leads outside is fatal. The pack does not fall back on key B's image, which was
    // enough a moment ago.
    EXPECT_FALSE(inspect(folder, info, error));
    EXPECT_EQ(error, "cannot read " + (folder / "textures.ini").string() + ": it leads out of the pack folder");

    // The link goes first, so that the next write makes a plain file here and does not follow the
    // link to keys.ini.
    fs::remove(folder / "textures.ini");
    write_file(folder / "textures.ini", std::string("[options]\nhash = xxh64\n[games]\n") + kGame + " = game.ini\n");
    fs::create_symlink(outside, folder / "away");
    fs::create_symlink(outside / "keys.ini", folder / "game.ini");
    EXPECT_FALSE(inspect(folder, info, error));
    EXPECT_EQ(error, "cannot read " + (folder / "game.ini").string() + ": it leads out of the pack folder");
    // Through a linked folder as well.
    write_file(folder / "textures.ini", std::string("[options]\nhash = xxh64\n[games]\n") + kGame + " = away/keys.ini\n");
    // keys.ini is itself a plain file; only the folder on the way to it is a link. Checking the
    // last part of the path alone would miss this.
    EXPECT_FALSE(inspect(folder, info, error));
    EXPECT_EQ(error, "cannot read " + (folder / "away" / "keys.ini").string() + ": it leads out of the pack folder");
}

// A FIFO as textures.ini or as a game file would hold the renderer until
// something wrote to it: it is refused at once and named for what it is.
TEST_F(PackFolder, AFifoIniIsRefusedWithoutWaiting) {
    const std::string refused = ": it is not a regular file (a FIFO, a device or a socket)";
    const fs::path folder = temp_ / "fifo";
    fs::create_directories(folder);
    {
        // The braces end the FIFO's life before the second half puts a plain textures.ini in the
        // same place.
        const test_support::Fifo fifo(folder / "textures.ini");
        TexturePackInfo info;
        std::string error;
        // Starts as true, so that EXPECT_FALSE below passes only if the call came back and stored
        // its answer.
        bool opened = true;
        EXPECT_TRUE(fifo.returns_promptly([&] { opened = inspect(folder, info, error); }));
        EXPECT_FALSE(opened);
        EXPECT_EQ(error, "cannot read " + fifo.path().string() + refused);
        // Listing the games opens the ini by a separate call, which must not wait either; it
        // answers with an empty list.
        EXPECT_TRUE(fifo.returns_promptly([&] { EXPECT_TRUE(texture_pack_games(fifo.path()).empty()); }));
    }
    fs::remove(folder / "textures.ini");
    write_file(folder / "textures.ini", std::string("[options]\nhash = xxh64\n[games]\n") + kGame + " = game.ini\n");
    const test_support::Fifo fifo(folder / "game.ini");
    std::string error;
    bool opened = true;
    // This half goes through open, so both ways into a pack are covered.
    EXPECT_TRUE(fifo.returns_promptly([&] { opened = TexturePack::open(folder, kGame, error) != nullptr; }));
    EXPECT_FALSE(opened);
    EXPECT_EQ(error, "cannot read " + fifo.path().string() + refused);
}

TEST_F(PackFolder, GamesListsEveryIdAndLoadsOnlyTheRunningGamesFile) {
    const fs::path folder = temp_ / "games";
    // The running game appears twice, once with a file and once with the value true. The header
    // followed by a comment is not taken as [games], and it also ends the section before it, so
    // NOTLISTED is not listed.
    write_file(folder / "textures.ini", std::string("[options]\nhash = xxh64\nreduceHash = true\n[hashes]\n") + kKeyA +
                                            " = main.png\n" + kKeyB + " = both.png\n"
                                            "[games]\n"
                                            "ABCD12345 = other.ini\n" +
                                            kGame + " = sub\\game.ini\n"
                                            "qrzx31740 = lower.ini\n" +
                                            kGame + " = true\n"
                                            "[games] ; not the games section\n"
                                            "NOTLISTED = x\n");
    write_file(folder / "other.ini", "[options]\nhash = xxh32\n");
    write_file(folder / "lower.ini", "[options]\nhash = xxh32\n");
    // Backslashes in a game file name are left to the system.
    write_file(folder / "sub\\game.ini", std::string("[options]\nhash = xxh32\nreduceHash = false\n[hashes]\n") + kKeyB +
                                              " = game.png\n" + kKeyC + " = extra.png\n[games]\nIGNORED = 1\n");
    TexturePackInfo info;
    std::string error;
    ASSERT_TRUE(inspect(folder, info, error)) << error;
    // Ids come in file order with their case and repeats kept. The [games] section inside the game
    // file adds nothing.
    EXPECT_EQ(info.games, (std::vector<std::string>{"ABCD12345", kGame, "qrzx31740", kGame}));
    // The game file's options replace those of the main ini: xxh32 over xxh64, and reduceHash
    // switched back off.
    EXPECT_EQ(info.options.hash, TexturePackHash::xxh32);
    EXPECT_FALSE(info.options.reduce_hash);
    // Entries are merged key by key: A keeps main.png, B changes from both.png to game.png, and C
    // is added.
    EXPECT_EQ(info.images, (std::vector<std::string>{"extra.png", "game.png", "main.png"}));
    EXPECT_EQ(texture_pack_games(folder / "textures.ini"), info.games);
    EXPECT_TRUE(texture_pack_games(folder / "missing.ini").empty());

    // Another game's id, or the value "true", loads nothing.
    TexturePackInfo other;
    // This id is not listed, so only the main ini counts and both.png is back.
    ASSERT_TRUE(TexturePack::inspect(folder, "ABCD99999", other, error)) << error;
    EXPECT_EQ(other.options.hash, TexturePackHash::xxh64);
    EXPECT_EQ(other.images, (std::vector<std::string>{"both.png", "main.png"}));
}

TEST_F(PackFolder, SharedImagesCountEveryKeyAndOneImage) {
    const fs::path folder =
        pack("[options]\nhash = xxh64\n[hashes]\n" + kKeyA + " = same.png\n" + kKeyB + " = same.png\n" + kKeyC + " =\n");
    TexturePackInfo info;
    std::string error;
    ASSERT_TRUE(inspect(folder, info, error)) << error;
    // A key with an empty name still counts as a key, although it adds no image to the list.
    EXPECT_EQ(info.key_count, 3u);
    EXPECT_EQ(info.images, std::vector<std::string>{"same.png"});
}

}  // namespace
}  // namespace kelvane::gpu
