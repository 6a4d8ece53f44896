/*
 * Runs the save export against throwaway memory sticks and checks both the result it reports and
 * the files it leaves on disk. A test fills the stick, sets or withholds the process-wide game
 * key, calls run(), then compares folders as maps from file name to bytes and write time. An
 * export is itself laid out like a memory stick, so the same root lookup and loader work on it.
 * Key state must not outlive a test: the base fixture installs made-up keys in SetUp and clears
 * the game key in TearDown.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "save_folders.h"
#include "savedata/param_sfo.h"
#include "savedata/save_export.h"

namespace {

using namespace savedata_test;

const std::string kProfile1 = game_folder("P0000");
const std::string kProfile2 = game_folder("P0001");
const std::string kProfile3 = game_folder("P0002");
const std::string kPack = game_folder("DMUSIC01");
// 1,741,381,509 seconds after the epoch is 2025-03-07 21:05:09 in UTC, the stamp at the end of
// kExportName. The two constants must change together.
const sd::SystemTime kMoment{std::chrono::seconds(1'741'381'509)};
const std::string kExportName = "Vellor Vesk Native saves 2025-03-07_21-05-09";

using Names = std::vector<std::string>;

class SaveExport : public SaveFolderTest {
public:
    fs::path destination() const { return temp / "exports"; }
    // Pass another name to look into an export whose folder got a number, such as the "-2" one.
    fs::path exported(const std::string& folder, const std::string& name = kExportName) const {
        return sd::savedata_root(destination() / name) / folder;
    }

    // The moment is fixed, so the export's folder name is known in advance and two runs in one
    // test ask for the same name.
    sd::ExportResult run() { return sd::export_saves(stick(), destination(), kMoment); }

    // Plain, already protected and two-data-file saves, a download pack and
    // folders of no row, all with old write times.
    void fill_stick() {
        // This is the one save here with an icon, so its copy should hold three files: PARAM.SFO,
        // DATA.BIN and ICON0.PNG.
        write_test_save(stick(), kProfile1, Protection::plain, pattern(100, 2), pattern(24, 8));
        write_test_save(stick(), kProfile2, Protection::plain, pattern(50, 3));
        // The second data file is what keeps this plain save from being re-written when a game key
        // is known.
        put_file(root() / kProfile2 / "EXTRA.BIN", pattern(5));
        write_test_save(stick(), kProfile3, Protection::mode1, pattern(70, 4));
        write_test_save(stick(), kPack, Protection::mode5, pattern(30));
        write_test_save(stick(), game_folder("P0009"), Protection::plain, pattern(30));
        put_file(root() / "ULUS99999DATA" / "PARAM.SFO", pattern(30));
        // A sub-folder inside a save: the export leaves it out, so tests that compare this save
        // with its copy erase "notes" from the expected map first.
        put_file(root() / kProfile1 / "notes" / "TODO.TXT", pattern(3));
        // Comes after all writes to these folders, since a later write would renew the time. With
        // times this old, a copy that failed to carry them over would get the present time and
        // compare unequal.
        for (const std::string& folder : {kProfile1, kProfile2, kProfile3}) {
            age_files(root() / folder, 1'600'000'000);
        }
        // The export refuses a destination that does not exist and does not create it, so it has
        // to be made here.
        fs::create_directories(destination());
    }

    // The folder name is stamped in local time. Holding TZ at UTC0 for the fixture's life makes
    // kExportName hold on a machine in any zone.
    const ScopedTimeZone zone{"UTC0"};
};

TEST_F(SaveExport, CopiesThePlayersSavesOnlyWhenNoneCanBeReWritten) {
    fill_stick();
    // The key is state of the whole process, so one left over from another test would turn this
    // into the re-writing case; the assertion stops the test there.
    ASSERT_FALSE(sd::game_key().has_value());  // the game has made no request in this process
    const sd::ExportResult result = run();
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(result.folder, destination() / kExportName);
    EXPECT_EQ(result.exported, (Names{kProfile1, kProfile2, kProfile3}));
    EXPECT_TRUE(result.encrypted.empty());
    // Each copy as its source, times and all, without the sub-folder.
    for (const std::string& folder : result.exported) {
        // folder_files lists the sub-folder too, as an entry without bytes, hence the erase before
        // comparing.
        auto expected = folder_files(root() / folder);
        expected.erase("notes");
        EXPECT_EQ(folder_files(exported(folder)), expected) << folder;
    }
    // Directories count as entries, so three means that the pack, P0009 and the ULUS99999DATA
    // folder were all left behind.
    EXPECT_EQ(folder_files(sd::savedata_root(result.folder)).size(), 3u);
}

TEST_F(SaveExport, ReWritesPlainSavesInMode5WithTheGamesKey) {
    fill_stick();
    sd::remember_game_key(kGame, kGameKey);
    // Taken before the export, to serve both as the reference for the copied icon and as proof at
    // the end that the source kept its bytes and times.
    const auto stick_before = folder_files(root() / kProfile1);
    const sd::ExportResult result = run();
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(result.exported, (Names{kProfile1, kProfile2, kProfile3}));
    // Two data files, or a save already protected: left as copied.
    EXPECT_EQ(result.encrypted, Names{kProfile1});
    EXPECT_EQ(folder_files(exported(kProfile2)), folder_files(root() / kProfile2));
    EXPECT_EQ(folder_files(exported(kProfile3)), folder_files(root() / kProfile3));

    const std::optional<sd::ParamSfo> sfo = sd::ParamSfo::parse(file_bytes(exported(kProfile1) / "PARAM.SFO"));
    ASSERT_TRUE(sfo.has_value());
    EXPECT_EQ((*sfo->binary("SAVEDATA_PARAMS"))[0], 0x41);
    // The export folder is passed where a memory stick is expected, so this also shows that the
    // store can read the export back with the game's key.
    const sd::LoadResult loaded = sd::load_save(destination() / kExportName, save_files(kProfile1, Protection::mode5));
    ASSERT_EQ(loaded.status, sd::LoadStatus::ok) << loaded.message;
    EXPECT_TRUE(loaded.hash_verified);
    // Mode 5 pads the data to whole blocks.
    Bytes expected = pattern(100, 2);
    // 100 bytes need seven 16-byte blocks, 7 * 16 = 112, so the loaded data carries 12 zero bytes
    // at its end.
    expected.resize(112, 0);
    EXPECT_EQ(loaded.contents.data, expected);
    EXPECT_EQ(loaded.contents.detail, "Chapter 3");
    const auto copy = folder_files(exported(kProfile1));
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy.at("ICON0.PNG"), stick_before.at("ICON0.PNG"));
    EXPECT_NE(copy.at("DATA.BIN"), stick_before.at("DATA.BIN"));
    // The stick's own save is never changed.
    EXPECT_EQ(folder_files(root() / kProfile1), stick_before);
}

TEST_F(SaveExport, CopiesUnchangedWithoutTheConsolesKeys) {
    fill_stick();
    sd::remember_game_key(kGame, kGameKey);
    // The game key is known here, so the missing console keys alone must prevent the re-write.
    // TearDown puts the program's keys back.
    sd::use_keys_for_tests(&no_keys);
    const sd::ExportResult result = run();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.exported, (Names{kProfile1, kProfile2, kProfile3}));
    EXPECT_TRUE(result.encrypted.empty());
    auto expected = folder_files(root() / kProfile1);
    expected.erase("notes");
    EXPECT_EQ(folder_files(exported(kProfile1)), expected);
}

TEST_F(SaveExport, KeepsTheCopyAsCopiedWhenTheReWriteFails) {
    // A plain save whose file list has no free row: the store refuses the
    // mode-5 write before it writes anything.
    write_test_save(stick(), kProfile1, Protection::plain, pattern(40));
    sd::ParamSfo sfo = *sd::ParamSfo::parse(file_bytes(root() / kProfile1 / "PARAM.SFO"));
    // 99 rows of 32 bytes make 3168. Each row gets a name from OTHER0 to OTHER98 at its start and
    // zeros after it, so none is free and DATA.BIN is not listed.
    Bytes list(3168, 0);
    for (size_t row = 0; row < 99; ++row) {
        const std::string name = "OTHER" + std::to_string(row);
        std::copy(name.begin(), name.end(), list.begin() + row * 32);
    }
    sfo.set_binary("SAVEDATA_FILE_LIST", list, 3168);
    put_file(root() / kProfile1 / "PARAM.SFO", sfo.serialize());
    // A second, ordinary save shows that one failed re-write does not stop the saves after it from
    // being re-written.
    write_test_save(stick(), kProfile2, Protection::plain, pattern(40));
    fs::create_directories(destination());
    sd::remember_game_key(kGame, kGameKey);

    const sd::ExportResult result = run();
    EXPECT_TRUE(result.ok);
    // A failed re-write leaves ok true, because the save was still copied; the reason is passed on
    // in the message.
    EXPECT_EQ(result.message, "SAVEDATA_FILE_LIST is full");
    EXPECT_EQ(result.exported, (Names{kProfile1, kProfile2}));
    EXPECT_EQ(result.encrypted, Names{kProfile2});
    EXPECT_EQ(folder_files(exported(kProfile1)), folder_files(root() / kProfile1));
}

TEST_F(SaveExport, NeverTakesALeftoverTemporaryForTheDataFile) {
    // Written as PARAM.SFO's own temporary would be, the data would end up
    // in the new PARAM.SFO.
    write_test_save(stick(), kProfile1, Protection::plain, pattern(40));
    // The folder now holds PARAM.SFO and one other file, which would pass for the single data file
    // if its name were not ruled out.
    fs::rename(root() / kProfile1 / "DATA.BIN", root() / kProfile1 / "PARAM.SFO.tmp");
    fs::create_directories(destination());
    sd::remember_game_key(kGame, kGameKey);
    const sd::ExportResult result = run();
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.exported, Names{kProfile1});
    EXPECT_TRUE(result.encrypted.empty());
    EXPECT_EQ(folder_files(exported(kProfile1)), folder_files(root() / kProfile1));
}

TEST_F(SaveExport, NumbersASecondExportInTheSameSecond) {
    fill_stick();
    const sd::ExportResult first = run();
    const sd::ExportResult second = run();
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_EQ(first.folder, destination() / kExportName);
    EXPECT_EQ(second.folder, destination() / (kExportName + "-2"));
    // The copies match in write times as well as bytes, since both exports keep the times of the
    // source.
    EXPECT_EQ(folder_files(exported(kProfile2, kExportName + "-2")), folder_files(exported(kProfile2)));
}

TEST_F(SaveExport, StopsBeforeWritingWhenThereIsNothingOrNowhereToExport) {
    struct Case {
        const char* what;
        bool player_save;
        bool destination;  // else missing
        std::string message;
    };
    // The first case lacks both a save and a destination and expects the message about saves,
    // which fixes the order of the two checks.
    const Case cases[] = {
        {"only a download pack, no destination either", false, false, "There is no save to export yet."},
        {"only a download pack", false, true, "There is no save to export yet."},
        {"no destination", true, false, "The folder " + destination().string() + " does not exist."},
    };
    for (const Case& c : cases) {
        // Both folders are removed each round, so no case sees the saves or the destination of the
        // one before.
        fs::remove_all(stick());
        fs::remove_all(destination());
        write_test_save(stick(), kPack, Protection::plain, pattern(10));
        if (c.player_save) {
            write_test_save(stick(), kProfile1, Protection::plain, pattern(10));
        }
        if (c.destination) {
            fs::create_directories(destination());
        }
        const sd::ExportResult result = run();
        EXPECT_FALSE(result.ok) << c.what;
        EXPECT_EQ(result.message, c.message) << c.what;
        EXPECT_TRUE(result.folder.empty()) << c.what;
        EXPECT_TRUE(result.exported.empty()) << c.what;
        EXPECT_EQ(fs::exists(destination()), c.destination) << c.what;
        if (c.destination) {
            EXPECT_TRUE(fs::is_empty(destination())) << c.what;
        }
    }
    // A file is no folder to export into.
    put_file(destination(), pattern(1));
    EXPECT_EQ(run().message, "The folder " + destination().string() + " does not exist.");
}

// A save holding a 256 GiB sparse file is exported a piece at a time, its
// holes kept holes, beside the save's other files.
TEST_F(SaveExport, CopiesALargeSparseFileInPieces) {
    fill_stick();
    // Gathered before BIG.BIN exists, because folder_files reads whole files into memory. The
    // comparison at the end skips that name for the same reason.
    const auto files = folder_files(root() / kProfile2);
    if (!SparseFile::make(root() / kProfile2 / "BIG.BIN")) {
        return;
    }
    const sd::ExportResult result = run();
    ASSERT_TRUE(result.ok) << result.message;
    SparseFile::expect_copy(exported(kProfile2) / "BIG.BIN");
    EXPECT_EQ(folder_files(exported(kProfile2), {"BIG.BIN"}), files);
}

// A save root the store refuses to read is named with its reason, never
// taken for a memory stick without saves, and nothing is exported.
TEST_F(SaveExport, SaysWhyTheSaveRootIsRefused) {
    const test_support::TempFolder outside{"vesk-outside"};
    // A valid save behind the link: if the link were followed, it would be exported and the checks
    // below would fail.
    write_test_save(outside.path(), kProfile1, Protection::plain, pattern(40, 2));
    // Only the parent is created, since the link itself must take the place of the save root.
    fs::create_directories(root().parent_path());
    fs::create_directory_symlink(sd::savedata_root(outside.path()), root());
    fs::create_directories(destination());
    const sd::ExportResult result = run();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message,
              "the save root " + root().string() + " is reached through a link (SAVEDATA), which is not followed");
    EXPECT_TRUE(result.folder.empty());
    EXPECT_TRUE(fs::is_empty(destination()));
}

}  // namespace
