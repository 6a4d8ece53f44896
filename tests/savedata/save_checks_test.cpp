/*
 * Exercises the check a save folder gets before it is imported, along with the search for saves in
 * a chosen folder, folder summaries, time stamps and numbered paths. The main table pairs a
 * function that builds a folder with the exact message the check must give, where an empty message
 * means the save is accepted. Helpers write PARAM.SFO files with contents or file lists that the
 * store's own writer would not give them. Building a case needs the full made-up keys, so a case
 * that runs without keys loses them just for the check itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/game_profile.h"
#include "platform/unused_path.h"
#include "save_folders.h"
#include "save_param_sfo.h"
#include "savedata/declared_keys.h"
#include "savedata/param_sfo.h"
#include "savedata/save_checks.h"

namespace {

using namespace savedata_test;
using sd::CryptMode;

const std::string kProfile1 = game_folder("P0000");
const std::string kPack = game_folder("DMUSIC01");

// One row of SAVEDATA_FILE_LIST. The hash stays zero where the check is expected to stop at the
// name or the missing file.
struct ListRow {
    std::string name;
    sd::Block hash{};
};

// A PARAM.SFO signed in `mode` with a file list of our own making, for the
// lists write_save never makes.
void write_signed(const fs::path& folder, const std::string& directory, CryptMode mode, const std::vector<ListRow>& rows) {
    sd::ParamSfo sfo = save_param_sfo_model();
    sfo.set_string("SAVEDATA_DIRECTORY", directory, 64);
    // 3168 bytes hold 99 rows of 32 bytes, so `rows` may have at most 99. A row is a name of 13
    // bytes, a hash of 16 and 3 bytes left zero; row 1 starts at byte 32 and its hash at 45.
    Bytes list(3168, 0);
    for (size_t i = 0; i < rows.size(); ++i) {
        // A name of 13 characters fills its field with no zero after it, and a longer one is cut
        // so that it cannot run into the hash.
        std::copy_n(rows[i].name.begin(), std::min<size_t>(rows[i].name.size(), 13), list.begin() + i * 32);
        std::copy(rows[i].hash.begin(), rows[i].hash.end(), list.begin() + i * 32 + 13);
    }
    sfo.set_binary("SAVEDATA_FILE_LIST", list, 3168);
    Bytes bytes = sfo.serialize();
    // Signing comes last because the hashes cover the finished bytes; an entry changed afterwards
    // would no longer verify.
    sd::sign_param_sfo(bytes, *sfo.data_offset("SAVEDATA_PARAMS"), mode);
    put_file(folder / "PARAM.SFO", bytes);
}

// A data file in mode 5 under the game key, listed under its own name.
ListRow mode5_file(const fs::path& folder, const std::string& name, size_t size) {
    const Bytes file = sd::encrypt_data(pattern(size), CryptMode::mode5, kGameKey.data(), sd::Block{});
    put_file(folder / name, file);
    // The hash is taken over the encrypted file, as it lies on disk, and not over the plain data.
    return {name, sd::data_file_hash(file, CryptMode::mode5, kGameKey.data())};
}

// A plain PARAM.SFO edited by `edit`.
void write_plain_sfo(const fs::path& folder, const std::function<void(sd::ParamSfo&)>& edit) {
    sd::ParamSfo sfo = save_param_sfo_model();
    // The edit works on the model before it is serialized. Nothing is signed, so the flags stay 0
    // unless the edit sets them.
    edit(sfo);
    put_file(folder / "PARAM.SFO", sfo.serialize());
}

// A plain PARAM.SFO of exactly `size` bytes, padded by an entry of its own.
Bytes plain_sfo_of_size(size_t size) {
    sd::ParamSfo sfo = save_param_sfo_model();
    // Measures the file with the present padding and corrects the padding by the difference, until
    // the size is met. Several rounds are allowed because adding the entry itself and aligning it
    // also take space.
    uint32_t pad = 0;
    for (int round = 0; round < 8; ++round) {
        sfo.set_binary("ZZ_PADDING", Bytes(pad, 0), pad);
        const size_t now = sfo.serialize().size();
        if (now == size) {
            break;
        }
        // When the file came out too large the subtraction wraps, and the narrowing cast turns it
        // into the right smaller value: padding 100 with a file 4 bytes too big becomes 96.
        pad = static_cast<uint32_t>(pad + size - now);
    }
    return sfo.serialize();
}

class SaveChecks : public SaveFolderTest {
public:
    // Gives a path without creating it, so each case decides what is there.
    fs::path picked(const std::string& name = "picked") const { return temp / "downloads" / name; }

    // A save written by the store, then copied out of the stick as a player
    // would download it.
    fs::path copied_save(Protection protection, const std::string& folder = kProfile1, size_t size = 40) {
        write_test_save(stick(), folder, protection, pattern(size));
        const fs::path copy = picked(folder);
        fs::create_directories(copy);
        fs::copy(root() / folder, copy, fs::copy_options::recursive);
        // Removing the original leaves the stick as it was, so the next case can write the same
        // save again and the check has just the copy to read.
        fs::remove_all(root() / folder);
        return copy;
    }
};

TEST_F(SaveChecks, GivesEachOutcomeOfTheTable) {
    const std::string keys_hint = "add them to the keys file " + kelvane::keys_file_path().string();
    // The defaults describe the usual case: the right game key, the console's keys at hand and a
    // save of this game. A game key of std::nullopt stands for a game that has not read its own
    // save yet.
    struct Case {
        const char* what;
        std::function<fs::path(SaveChecks&)> make;
        std::string message;
        bool other_game = false;
        std::optional<kelvane::Key16> game_key = kGameKey;
        bool without_keys = false;
    };
    const std::vector<Case> cases = {
        {"no PARAM.SFO",
         [](SaveChecks& t) {
             put_file(t.picked() / "DATA.BIN", pattern(4));
             return t.picked();
         },
         "This folder is not a save: it has no PARAM.SFO."},
        {"a folder in PARAM.SFO's place",
         [](SaveChecks& t) {
             // A folder of that name exists, so testing for mere existence would not be enough.
             fs::create_directories(t.picked() / "PARAM.SFO");
             return t.picked();
         },
         "This folder is not a save: it has no PARAM.SFO."},
        {"PARAM.SFO a link to a good one",
         [](SaveChecks& t) {
             // The linked file would pass on its own; being a link is the sole reason it counts as
             // absent.
             const fs::path real = t.copied_save(Protection::plain);
             fs::create_directories(t.picked());
             fs::create_symlink(real / "PARAM.SFO", t.picked() / "PARAM.SFO");
             return t.picked();
         },
         "This folder is not a save: it has no PARAM.SFO."},
        {"PARAM.SFO of 65537 bytes",
         [](SaveChecks& t) {
             // Adds one byte to a file of 65536 bytes, the largest size accepted further down, so
             // this case and that one mark both sides of the limit.
             Bytes sfo = plain_sfo_of_size(65536);
             sfo.push_back(0);
             put_file(t.picked() / "PARAM.SFO", sfo);
             return t.picked();
         },
         "PARAM.SFO is damaged."},
        {"PARAM.SFO that does not parse",
         [](SaveChecks& t) {
             put_file(t.picked() / "PARAM.SFO", Bytes(40, 0xEE));
             return t.picked();
         },
         "PARAM.SFO is damaged."},
        {"no SAVEDATA_DIRECTORY",
         [](SaveChecks& t) {
             // The entry exists but holds an integer, which counts as naming no save.
             write_plain_sfo(t.picked(), [](sd::ParamSfo& sfo) { sfo.set_integer("SAVEDATA_DIRECTORY", 1); });
             return t.picked();
         },
         "PARAM.SFO does not name the save."},
        {"an empty SAVEDATA_DIRECTORY",
         [](SaveChecks& t) {
             write_plain_sfo(t.picked(), [](sd::ParamSfo& sfo) { sfo.set_string("SAVEDATA_DIRECTORY", "", 64); });
             return t.picked();
         },
         "PARAM.SFO does not name the save."},
        {"another game's directory",
         [](SaveChecks& t) {
             write_plain_sfo(t.picked(), [](sd::ParamSfo& sfo) { sfo.set_string("SAVEDATA_DIRECTORY", "ULUS99999DATA", 64); });
             return t.picked();
         },
         "This save belongs to another game (ULUS99999DATA).", true},
        {"the game's name in another case",
         [](SaveChecks& t) {
             // The comparison of the directory with the game's own name respects case, so a
             // lower-case spelling belongs to another game.
             write_plain_sfo(t.picked(), [](sd::ParamSfo& sfo) { sfo.set_string("SAVEDATA_DIRECTORY", "qrzx31740P0000", 64); });
             return t.picked();
         },
         "This save belongs to another game (qrzx31740P0000).", true},
        {"SAVEDATA_PARAMS of 127 bytes",
         [](SaveChecks& t) {
             // One byte short of the 128-byte block that holds the flags and hashes.
             write_plain_sfo(t.picked(), [](sd::ParamSfo& sfo) { sfo.set_binary("SAVEDATA_PARAMS", Bytes(127, 0), 127); });
             return t.picked();
         },
         "PARAM.SFO is damaged: its protection is missing."},
        {"a plain save of 65536-byte PARAM.SFO whose data file is missing",
         [](SaveChecks& t) {
             // A plain save has no hashes to compare, so the listed data file is not looked for
             // and the save is accepted without it.
             const Bytes sfo = plain_sfo_of_size(65536);
             EXPECT_EQ(sfo.size(), 65536u);
             put_file(t.picked() / "PARAM.SFO", sfo);
             return t.picked();
         },
         ""},
        {"a plain save written by the store", [](SaveChecks& t) { return t.copied_save(Protection::plain); }, ""},
        {"flags 0x02",
         [](SaveChecks& t) {
             write_plain_sfo(t.picked(), [](sd::ParamSfo& sfo) {
                 Bytes params(128, 0);
                 // Sets a flag bit without the low bit that the known modes share, which names
                 // neither a plain save nor a known mode.
                 params[0] = 0x02;
                 sfo.set_binary("SAVEDATA_PARAMS", params, 128);
             });
             return t.picked();
         },
         "The save is protected in a way Vellor Vesk Native does not know."},
        {"mode 5 without the console's keys", [](SaveChecks& t) { return t.copied_save(Protection::mode5); },
         "The save is encrypted, as a PSP writes it. Importing it needs the console's keys: " + keys_hint + ".", false,
         kGameKey, true},
        {"PARAM.SFO changed after signing",
         [](SaveChecks& t) {
             const fs::path save = t.copied_save(Protection::mode5);
             Bytes sfo = file_bytes(save / "PARAM.SFO");
             sfo[sfo.size() - 3] ^= 0x01;  // in the slot of TITLE, the last entry
             put_file(save / "PARAM.SFO", sfo);
             return save;
         },
         "PARAM.SFO is damaged: its hashes do not match."},
        {"a player's save listing nothing",
         [](SaveChecks& t) {
             // The signature is good, so the empty list is what the check objects to. A download
             // pack with the same list is accepted in the next case.
             write_signed(t.picked(), kProfile1, CryptMode::mode5, {});
             return t.picked();
         },
         "PARAM.SFO lists no data file."},
        {"a download pack listing nothing",
         [](SaveChecks& t) {
             write_signed(t.picked(), kPack, CryptMode::mode5, {});
             return t.picked();
         },
         ""},
        {"a download pack listing only a name with 0x7F, missing",
         [](SaveChecks& t) {
             // A pack may list a name with a byte outside printable ASCII whose file is missing.
             // The same kind of name in a player's save is reported as missing further down.
             write_signed(t.picked(), kPack, CryptMode::mode5, {{"TRACK\x7F.BIN"}});
             return t.picked();
         },
         ""},
        {"a download pack listing a good file and a name with 0x80, missing",
         [](SaveChecks& t) {
             // The good file is listed after the odd name, so one row holds a missing file and the
             // other has to match its hash.
             const ListRow good = mode5_file(t.picked(), "TRACKS.BIN", 64);
             write_signed(t.picked(), kPack, CryptMode::mode5, {{"TRACK\x80.BIN"}, good});
             return t.picked();
         },
         ""},
        {"a player's save listing a name with 0x7F, missing",
         [](SaveChecks& t) {
             write_signed(t.picked(), kProfile1, CryptMode::mode5, {{"DATA\x7F.BIN"}});
             return t.picked();
         },
         "DATA\x7F.BIN is missing."},
        {"a listed name that climbs out",
         [](SaveChecks& t) {
             // The name fits the 13-byte field in full. It is rejected as damage and not reported
             // as missing, so it is judged before it serves as a path.
             write_signed(t.picked(), kProfile1, CryptMode::mode5, {{"../DATA.BIN"}});
             return t.picked();
         },
         "PARAM.SFO is damaged."},
        {"a listed name with a backslash",
         [](SaveChecks& t) {
             // A backslash is an ordinary character in a file name on Linux but separates folders
             // on Windows, so it is refused on both.
             write_signed(t.picked(), kProfile1, CryptMode::mode5, {{"A\\DATA.BIN"}});
             return t.picked();
         },
         "PARAM.SFO is damaged."},
        {"a listed name \"..\" after a good file",
         [](SaveChecks& t) {
             // The first row is good, so the check has to judge the later names as well.
             const ListRow good = mode5_file(t.picked(), "DATA.BIN", 64);
             write_signed(t.picked(), kProfile1, CryptMode::mode5, {good, {".."}});
             return t.picked();
         },
         "PARAM.SFO is damaged."},
        {"a missing listed file",
         [](SaveChecks& t) {
             const fs::path save = t.copied_save(Protection::mode5);
             fs::remove(save / "DATA.BIN");
             return save;
         },
         "DATA.BIN is missing."},
        {"a listed file that is a link to the right bytes",
         [](SaveChecks& t) {
             const fs::path save = t.copied_save(Protection::mode5);
             // Moves the real file out and links to it. The hash would match, so the report of a
             // missing file comes from the link alone.
             fs::rename(save / "DATA.BIN", t.temp / "elsewhere.bin");
             fs::create_symlink(t.temp / "elsewhere.bin", save / "DATA.BIN");
             return save;
         },
         "DATA.BIN is missing."},
        {"a listed file larger than guest RAM",
         [](SaveChecks& t) {
             const fs::path save = t.copied_save(Protection::mode5);
             // Grows the file to one byte above the limit. Its hash no longer fits either, so the
             // message shows that the size is judged first.
             fs::resize_file(save / "DATA.BIN", kelvane::game().ram_size + 1);
             return save;
         },
         "DATA.BIN is too large to be a save's data file (" + std::to_string(kelvane::game().ram_size + 1) + " bytes)."},
        {"mode 5 before the game has read its own save", [](SaveChecks& t) { return t.copied_save(Protection::mode5); },
         "The save cannot be checked yet: the game has not read its own save. Try again at the title screen.", false,
         std::nullopt},
        {"mode 5 with a changed data byte",
         [](SaveChecks& t) {
             const fs::path save = t.copied_save(Protection::mode5);
             Bytes data = file_bytes(save / "DATA.BIN");
             // Byte 20 lies past the 16-byte header, in the encrypted data. The list in PARAM.SFO
             // is unchanged, so its signature still holds and the file hash has to catch this.
             data[20] ^= 1;
             put_file(save / "DATA.BIN", data);
             return save;
         },
         "DATA.BIN is damaged or does not belong to this game: it does not match its hash."},
        {"mode 5 under another game's key", [](SaveChecks& t) { return t.copied_save(Protection::mode5); },
         "DATA.BIN is damaged or does not belong to this game: it does not match its hash.", false,
         made_up_key(0x77, 9)},
        {"mode 1 with a listed file under 16 bytes",
         [](SaveChecks& t) {
             // The listed hash is right for these 15 bytes, which leaves the length as the one
             // thing wrong: a file needs 16 bytes for its header.
             const Bytes file = pattern(15);
             put_file(t.picked() / "DATA.BIN", file);
             write_signed(t.picked(), kProfile1, CryptMode::mode1,
                          {{"DATA.BIN", sd::data_file_hash(file, CryptMode::mode1, nullptr)}});
             return t.picked();
         },
         "DATA.BIN is damaged: it is too short.", false, std::nullopt},
        {"mode 1 without a game key", [](SaveChecks& t) { return t.copied_save(Protection::mode1); }, "", false,
         std::nullopt},
        {"mode 3 as a console writes it",
         [](SaveChecks& t) {
             // Built by hand with the mode-3 hash and signature, so the listing, the file and the
             // signed flags agree on the mode.
             const Bytes file = sd::encrypt_data(pattern(48), CryptMode::mode3, kGameKey.data(), sd::Block{});
             put_file(t.picked() / "DATA.BIN", file);
             write_signed(t.picked(), kProfile1, CryptMode::mode3,
                          {{"DATA.BIN", sd::data_file_hash(file, CryptMode::mode3, kGameKey.data())}});
             return t.picked();
         },
         ""},
        {"mode 5 written by the store", [](SaveChecks& t) { return t.copied_save(Protection::mode5); }, ""},
        {"a download pack in mode 5", [](SaveChecks& t) { return t.copied_save(Protection::mode5, kPack); }, ""},
    };
    for (const Case& c : cases) {
        // Removes the previous case's folder, since most cases build in the same place and a
        // leftover DATA.BIN could change the outcome.
        fs::remove_all(temp / "downloads");
        const fs::path folder = c.make(*this);
        // Changes the keys after the folder is built, because building encrypts and signs. They
        // are put back right after the check, before the next case is built.
        sd::use_keys_for_tests(c.without_keys ? &no_keys : &keys);
        const sd::SaveCheck check = sd::check_save_folder(folder, c.game_key);
        sd::use_keys_for_tests(&keys);
        EXPECT_EQ(check.message, c.message) << c.what;
        EXPECT_EQ(check.other_game, c.other_game) << c.what;
        EXPECT_EQ(check.folder, folder) << c.what;
    }
}

TEST_F(SaveChecks, NamesTheSaveByItsDirectoryOrElseItsFolder) {
    write_test_save(stick(), game_folder("P0003"), Protection::mode5, pattern(30));
    const fs::path renamed = temp / "My copy";
    // The folder gets a name unlike the save's, so the expected name can come only from
    // SAVEDATA_DIRECTORY.
    fs::rename(root() / game_folder("P0003"), renamed);
    const sd::SaveCheck check = sd::check_save_folder(renamed, kGameKey);
    EXPECT_EQ(check.message, "");
    EXPECT_EQ(check.name, game_folder("P0003"));

    // Appending "" ends the path in a separator, which makes its last component empty. The name
    // has to come from the component before it.
    const sd::SaveCheck bare = sd::check_save_folder(temp / "nothing here" / "", kGameKey);
    EXPECT_EQ(bare.name, "nothing here");
    EXPECT_EQ(bare.message, "This folder is not a save: it has no PARAM.SFO.");
}

TEST_F(SaveChecks, FindsSavesInTheFirstPlaceThatHasThem) {
    // Writes the save in a scratch stick and moves it to `folder`. The move empties the scratch
    // place, so the same name can be written again; `folder` itself must not exist yet, apart from
    // its parents.
    const auto save_at = [this](const fs::path& folder, const std::string& name) {
        write_test_save(temp / "scratch", name, Protection::plain, pattern(10));
        fs::create_directories(folder.parent_path());
        fs::rename(sd::savedata_root(temp / "scratch") / name, folder);
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::vector<std::string> found;  // relative to the chosen folder
    };
    const std::vector<Case> cases = {
        {"a save folder itself, holding saves below",
         [&](const fs::path& c) {
             // The chosen folder is a save, so the search ends there and does not report the one
             // inside.
             save_at(c, kProfile1);
             save_at(c / "inner", game_folder("P0001"));
         },
         {""}},
        {"saves held directly, and a SAVEDATA folder",
         [&](const fs::path& c) {
             // Made in the order b, a, but expected as a, b. Saves directly in the chosen folder
             // also keep the search from going into SAVEDATA.
             save_at(c / "b", game_folder("P0001"));
             save_at(c / "a", kProfile1);
             save_at(c / "SAVEDATA" / "c", game_folder("P0002"));
         },
         {"a", "b"}},
        {"a SAVEDATA folder",
         [&](const fs::path& c) {
             save_at(c / "SAVEDATA" / game_folder("P0002"), game_folder("P0002"));
             save_at(c / "SAVEDATA" / kProfile1, kProfile1);
             // This third save is left out because SAVEDATA already had some; PSP/SAVEDATA comes
             // after it.
             save_at(c / "PSP" / "SAVEDATA" / "x", game_folder("P0004"));
         },
         {"SAVEDATA/" + kProfile1, "SAVEDATA/" + game_folder("P0002")}},
        {"a copied memory stick, with what is never a candidate",
         [&](const fs::path& c) {
             const fs::path s = c / "PSP" / "SAVEDATA";
             save_at(s / kProfile1, kProfile1);
             save_at(s / ".backup", game_folder("P0001"));
             save_at(s / ".hidden", game_folder("P0002"));
             // Two more things that are not candidates: a file with a save's name, and below it a
             // folder that has data but no PARAM.SFO.
             put_file(s / game_folder("P0003"), pattern(3));
             fs::create_directories(s / game_folder("P0004"));
             put_file(s / game_folder("P0004") / "DATA.BIN", pattern(3));
             // This folder lies outside `chosen`, which is all the loop below clears. The link to
             // it is expected among the results, so a linked save folder counts here, unlike a
             // linked PARAM.SFO.
             fs::remove_all(temp / "linked");
             save_at(temp / "linked", kPack);
             fs::create_directory_symlink(temp / "linked", s / kPack);
         },
         {"PSP/SAVEDATA/" + kPack, "PSP/SAVEDATA/" + kProfile1}},
        {"only hidden folders and a SAVEDATA folder beneath",
         [&](const fs::path& c) {
             // The hidden folder does not count as a find, so the search still goes on to
             // SAVEDATA.
             save_at(c / ".backup" / "x", kProfile1);
             save_at(c / "SAVEDATA" / "y", game_folder("P0001"));
         },
         {"SAVEDATA/y"}},
        {"a folder that does not exist", [](const fs::path&) {}, {}},
    };
    for (const Case& c : cases) {
        const fs::path chosen = temp / "chosen";
        fs::remove_all(chosen);
        c.make(chosen);
        const std::vector<sd::SaveCheck> checks = sd::find_saves(chosen, kGameKey);
        std::vector<std::string> found;
        for (const sd::SaveCheck& check : checks) {
            const std::string relative = check.folder.lexically_relative(chosen).string();
            // The relative path of a folder to itself is ".", which the table writes as an empty
            // string.
            found.push_back(relative == "." ? "" : relative);
            EXPECT_EQ(check.message, "") << c.what;
        }
        EXPECT_EQ(found, c.found) << c.what;
    }
}

TEST_F(SaveChecks, GivesEachFoundSaveItsCheck) {
    write_test_save(stick(), kProfile1, Protection::mode5, pattern(30));
    write_test_save(stick(), game_folder("P0001"), Protection::mode5, pattern(30));
    // Leaves PARAM.SFO intact, so this folder is still found as a save.
    fs::remove(root() / game_folder("P0001") / "DATA.BIN");
    // No game key is given, yet the second save is reported for its missing file. Looking for the
    // listed files thus comes before the need for the key, and one save's problem does not hide
    // the other's.
    const std::vector<sd::SaveCheck> checks = sd::find_saves(stick(), std::nullopt);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].message,
              "The save cannot be checked yet: the game has not read its own save. Try again at the title screen.");
    EXPECT_EQ(checks[1].message, "DATA.BIN is missing.");
}

TEST_F(SaveChecks, SummarizesAFolder) {
    // A missing path and a path to a plain file both give a summary that does not exist, without
    // an error.
    EXPECT_FALSE(sd::summarize_folder(temp / "missing").exists);
    put_file(temp / "a file", pattern(5));
    EXPECT_FALSE(sd::summarize_folder(temp / "a file").exists);

    fs::create_directories(temp / "empty");
    const sd::FolderSummary empty = sd::summarize_folder(temp / "empty");
    EXPECT_TRUE(empty.exists);
    EXPECT_EQ(empty.bytes, 0u);
    // Without files there is no time to report, so the newest time stays at its default, the
    // epoch.
    EXPECT_EQ(empty.newest, sd::SystemTime{});

    const fs::path f = temp / "save";
    put_file(f / "PARAM.SFO", pattern(100));
    put_file(f / "DATA.BIN", pattern(1000));
    put_file(f / "sub" / "deep.bin", pattern(5000));
    fs::last_write_time(f / "PARAM.SFO", file_time(1'700'000'000));
    fs::last_write_time(f / "DATA.BIN", file_time(1'741'381'509));
    // The sub-folder and its file get a later time than the rest, so the summary would show it if
    // either were counted.
    fs::last_write_time(f / "sub" / "deep.bin", file_time(1'800'000'000));
    fs::last_write_time(f / "sub", file_time(1'800'000'000));
    const sd::FolderSummary summary = sd::summarize_folder(f);
    EXPECT_TRUE(summary.exists);
    // 100 + 1000 bytes; the 5000 bytes in the sub-folder are not part of the sum.
    EXPECT_EQ(summary.bytes, 1100u);
    EXPECT_EQ(summary.newest, sd::SystemTime(std::chrono::seconds(1'741'381'509)));
}

// A save of the memory stick summed by handle: its regular files only, a
// link among them neither counted nor followed, and a save folder that is a
// link out of the stick no save at all.
TEST_F(SaveChecks, SummarizesASaveOfTheStickByHandle) {
    const fs::path stick = temp / "stick";
    const fs::path root = sd::savedata_root(stick);
    const std::string name = game_folder("P0000");
    EXPECT_FALSE(sd::summarize_save(stick, name).exists);
    put_file(root / name / "PARAM.SFO", pattern(100));
    put_file(root / name / "DATA.BIN", pattern(1000));
    put_file(root / name / "sub" / "deep.bin", pattern(5000));
    // Larger and newer than the save's own files, so following the link would change both the sum
    // and the newest time.
    put_file(temp / "outside.bin", pattern(7000));
    fs::create_symlink(temp / "outside.bin", root / name / "LINK.BIN");
    fs::last_write_time(root / name / "PARAM.SFO", file_time(1'700'000'000));
    fs::last_write_time(root / name / "DATA.BIN", file_time(1'741'381'509));
    fs::last_write_time(temp / "outside.bin", file_time(1'900'000'000));
    const sd::FolderSummary summary = sd::summarize_save(stick, name);
    EXPECT_TRUE(summary.exists);
    // 100 + 1000. Counting the sub-folder would give 6100, and following the link 8100.
    EXPECT_EQ(summary.bytes, 1100u);
    EXPECT_EQ(summary.newest, sd::SystemTime(std::chrono::seconds(1'741'381'509)));
    // Lists the same regular files the sum is made of, ordered by name: DATA.BIN comes first
    // although PARAM.SFO was written first.
    const std::optional<std::vector<sd::SaveFileEntry>> files = sd::list_save_files(stick, name);
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].name, "DATA.BIN");
    EXPECT_EQ((*files)[1].name, "PARAM.SFO");
    EXPECT_EQ((*files)[1].size, 100u);

    const std::string linked = game_folder("P0001");
    // The link leads to the save just summed, so the refusal is due to the link and not to what it
    // leads to.
    fs::create_directory_symlink(root / name, root / linked);
    EXPECT_FALSE(sd::summarize_save(stick, linked).exists);
    EXPECT_FALSE(sd::list_save_files(stick, linked).has_value());
    // A name with path steps in it is no save name.
    EXPECT_FALSE(sd::summarize_save(stick, "../PSP").exists);
}

TEST_F(SaveChecks, FormatsTimeStampsInLocalTime) {
    // The 999 milliseconds have to be cut off and not rounded, so the seconds read 09 and not 10.
    const sd::SystemTime moment{std::chrono::seconds(1'741'381'509) + std::chrono::milliseconds(999)};
    {
        const ScopedTimeZone zone("UTC0");
        EXPECT_EQ(sd::timestamp_for_path(moment), "2025-03-07_21-05-09");
        EXPECT_EQ(sd::timestamp_for_display(moment), "2025-03-07 21:05");
    }
    {
        const ScopedTimeZone zone("XYZ+5");  // five hours west
        // 21:05 UTC less five hours is 16:05 on the same day.
        EXPECT_EQ(sd::timestamp_for_path(moment), "2025-03-07_16-05-09");
        EXPECT_EQ(sd::timestamp_for_display(moment), "2025-03-07 16:05");
    }
    {
        const ScopedTimeZone zone("XYZ-3");  // three hours east: the next day
        EXPECT_EQ(sd::timestamp_for_path(moment), "2025-03-08_00-05-09");
        // The epoch is formatted like any other moment, here three hours past midnight.
        EXPECT_EQ(sd::timestamp_for_path(sd::SystemTime{}), "1970-01-01_03-00-00");
        // A colon is not allowed in Windows file names, and this text becomes a folder name.
        EXPECT_EQ(sd::timestamp_for_path(moment).find(':'), std::string::npos);
        // Later moments sort later as text.
        EXPECT_LT(sd::timestamp_for_path(moment), sd::timestamp_for_path(moment + std::chrono::hours(24 * 300)));
    }
}

TEST_F(SaveChecks, NumbersTheBackupDirectoryWhenTaken) {
    const ScopedTimeZone zone("UTC0");
    const sd::SystemTime moment{std::chrono::seconds(1'741'381'509)};
    const fs::path backups = temp / ".backup";
    EXPECT_EQ(sd::backup_directory(temp.path(), moment), backups / "2025-03-07_21-05-09");
    // Asking for the name does not create the backup folder, nor the hidden folder above it.
    EXPECT_FALSE(fs::exists(backups));
    fs::create_directories(backups / "2025-03-07_21-05-09");
    EXPECT_EQ(sd::backup_directory(temp.path(), moment), backups / "2025-03-07_21-05-09-2");
    // A plain file takes the name just as a folder does, so the next free number is 3.
    put_file(backups / "2025-03-07_21-05-09-2", pattern(1));
    EXPECT_EQ(sd::backup_directory(temp.path(), moment), backups / "2025-03-07_21-05-09-3");
}

TEST(UnusedPath, TakesTheFirstFreeNumber) {
    const test_support::TempFolder temp("vesk-unused");
    EXPECT_EQ(platform::unused_path_with_number(temp.path(), "pack"), temp / "pack");
    // The folder does not have to exist; nothing in it can be taken, so the name is free without a
    // number.
    EXPECT_EQ(platform::unused_path_with_number(temp / "missing", "pack"), temp / "missing" / "pack");
    fs::create_directories(temp / "pack");
    put_file(temp / "pack-2", pattern(1));
    fs::create_symlink(temp / "nowhere", temp / "pack-3");  // dangling, yet taken
    EXPECT_EQ(platform::unused_path_with_number(temp.path(), "pack"), temp / "pack-4");
    // Fills the gap up to 11, so the search has to count on past one digit to reach 12.
    for (int n = 4; n <= 11; ++n) {
        fs::create_directories(temp / ("pack-" + std::to_string(n)));
    }
    EXPECT_EQ(platform::unused_path_with_number(temp.path(), "pack"), temp / "pack-12");
    EXPECT_FALSE(fs::exists(temp / "pack-12"));
    // A path whose status cannot be read counts as free.
    EXPECT_EQ(platform::unused_path_with_number(temp / "pack-2", "inner"), temp / "pack-2" / "inner");
}

}  // namespace
