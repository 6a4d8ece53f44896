/*
 * Runs backups of the player's saves from a temporary memory stick into a backup folder and
 * compares the files by snapshots. It covers which saves and content packs are listed, how
 * conflicts and earlier backups are treated, and what remains after a failure. A save is first
 * copied into a hidden ".partial" folder beside its goal and then takes its final name, so several
 * cases look for leftovers of that step. Refusals are checked by their message and by the files
 * they must leave alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/game_profile.h"
#include "save_folders.h"
#include "savedata/save_backups.h"

namespace {

using namespace savedata_test;

// The constants count profiles from one and the folders count from zero, so kProfile4 is P0003.
const std::string kProfile1 = game_folder("P0000");
const std::string kProfile2 = game_folder("P0001");
const std::string kProfile4 = game_folder("P0003");
const std::string kPack = game_folder("DMUSIC01");

using Names = std::vector<std::string>;

// The backup folder is named but not created here; several tests rely on its absence to see
// whether a call creates it.
class SaveBackups : public SaveFolderTest {
public:
    fs::path backups() const { return temp / "backups"; }

    // Two of the player's saves (one with a sub-folder), a download pack and
    // a folder of no row, with old write times.
    void fill_stick() {
        // The fourth profile is written before the first, so the expected order does not follow
        // the order of creation.
        write_test_save(stick(), kProfile4, Protection::mode5, pattern(90, 4), pattern(12, 6));
        write_test_save(stick(), kProfile1, Protection::plain, pattern(40, 2));
        put_file(root() / kProfile1 / "notes" / "TODO.TXT", pattern(3));
        write_test_save(stick(), kPack, Protection::mode5, pattern(30));
        write_test_save(stick(), game_folder("P0009"), Protection::plain, pattern(30));
        for (const std::string& folder : {kProfile1, kProfile4}) {
            // Times far in the past make a copy that merely got the current time differ from its
            // source.
            age_files(root() / folder, 1'650'000'000);
        }
    }

    // What a backup of the folder should hold: its files without the "notes" sub-folder, which is
    // not copied. Erasing does nothing for a save that has none.
    std::map<std::string, FileCopy> save_files_of(const std::string& folder) const {
        auto files = folder_files(root() / folder);
        files.erase("notes");
        return files;
    }
};

TEST_F(SaveBackups, ListsThePlayersSavesInTableOrder) {
    fill_stick();
    fs::create_directories(root() / kProfile2);
    // A folder with data but no PARAM.SFO is not listed as a save.
    put_file(root() / kProfile2 / "DATA.BIN", pattern(3));
    write_test_save(temp / "elsewhere", game_folder("P0002"), Protection::plain, pattern(3));
    fs::create_directories(root() / game_folder("P0002"));
    // The link leads to a good PARAM.SFO, yet the folder is left out: the file has to be in the
    // save itself.
    fs::create_symlink(sd::savedata_root(temp / "elsewhere") / game_folder("P0002") / "PARAM.SFO",
                       root() / game_folder("P0002") / "PARAM.SFO");
    EXPECT_EQ(sd::saves_to_back_up(stick()), (Names{kProfile1, kProfile4}));
    EXPECT_TRUE(sd::saves_to_back_up(temp / "no stick").empty());
}

TEST_F(SaveBackups, ListsEveryContentPackAsItsFolderSays) {
    write_test_save(stick(), kPack, Protection::mode5, pattern(30));
    write_test_save(stick(), game_folder("DSHIPS02"), Protection::plain, pattern(30));
    // An empty folder with a pack's name does not count as installed.
    fs::create_directories(root() / game_folder("DTRACKS01"));
    Names all;
    Names installed;
    for (const kelvane::SaveFolder& row : kelvane::game().save_folders) {
        if (row.content_pack) {
            all.push_back(row.folder);
        }
    }
    // Pins the number of packs, so that a table without any could not make the comparisons below
    // pass with two empty lists.
    ASSERT_EQ(all.size(), 12u);
    const std::vector<sd::ContentPack> packs = sd::content_packs(stick());
    ASSERT_EQ(packs.size(), 12u);
    Names listed;
    for (const sd::ContentPack& pack : packs) {
        listed.push_back(pack.folder);
        EXPECT_EQ(pack.label, sd::save_label(pack.folder));
        if (pack.installed) {
            installed.push_back(pack.folder);
        }
    }
    EXPECT_EQ(listed, all);
    // The installed packs come in table order too, although kPack was written first.
    EXPECT_EQ(installed, (Names{game_folder("DSHIPS02"), kPack}));
    EXPECT_EQ(packs[1].label, "Ship Pack 2");

    // Packs are no saves to back up.
    EXPECT_TRUE(sd::saves_to_back_up(stick()).empty());
    // With nothing to back up, the result still names the chosen folder but does not create it.
    const sd::BackupResult result = sd::back_up_saves(stick(), backups(), false);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "There is no save to back up yet.");
    EXPECT_EQ(result.folder, backups());
    EXPECT_FALSE(fs::exists(backups()));

    for (const sd::ContentPack& pack : sd::content_packs(fs::path())) {
        EXPECT_FALSE(pack.installed) << pack.folder;
    }
    const fs::path working = fs::current_path();
    fs::current_path(stick());  // an empty path must not mean this folder
    for (const sd::ContentPack& pack : sd::content_packs(fs::path())) {
        EXPECT_FALSE(pack.installed) << pack.folder;
    }
    // The working folder belongs to the whole process, so it is put back for later tests. The
    // checks above do not leave the test when they fail, so this line is still reached.
    fs::current_path(working);
}

TEST_F(SaveBackups, CopiesEachSaveWithItsTimes) {
    fill_stick();
    // Stands for a copy that was interrupted earlier. It is no conflict, and its file must not end
    // up in the new backup.
    put_file(backups() / ("." + kProfile1 + ".partial") / "LEFTOVER", pattern(2));
    EXPECT_TRUE(sd::backup_conflicts(stick(), backups()).empty());
    const sd::BackupResult result = sd::back_up_saves(stick(), backups(), false);
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(result.folder, backups());
    EXPECT_EQ(result.saves, (Names{kProfile1, kProfile4}));
    for (const std::string& folder : result.saves) {
        EXPECT_EQ(folder_files(backups() / folder), save_files_of(folder)) << folder;
    }
    // Only the backups: no staging folder, no other folder of the stick.
    EXPECT_EQ(folder_files(backups()).size(), 2u);
}

TEST_F(SaveBackups, ChoosesTheBackupFolder) {
    // Folder names use local time, so the zone is fixed to make the expected text hold on any
    // machine.
    const ScopedTimeZone zone("UTC0");
    const sd::SystemTime moment{std::chrono::seconds(1'741'381'509)};
    EXPECT_EQ(sd::backup_folder(backups(), std::nullopt), backups());
    EXPECT_EQ(sd::backup_folder(backups(), moment), backups() / "2025-03-07_21-05-09");
    // Choosing a name does not create the folder; that is left to the backup.
    EXPECT_FALSE(fs::exists(backups()));

    // Two backups in the same second.
    fill_stick();
    const fs::path first = sd::backup_folder(backups(), moment);
    ASSERT_TRUE(sd::back_up_saves(stick(), first, false).ok);
    // The first folder exists by now, so the same moment gets the suffix "-2" instead of a
    // conflict.
    const fs::path second = sd::backup_folder(backups(), moment);
    EXPECT_EQ(second, backups() / "2025-03-07_21-05-09-2");
    ASSERT_TRUE(sd::back_up_saves(stick(), second, false).ok);
    EXPECT_EQ(folder_files(second / kProfile4), folder_files(first / kProfile4));
}

TEST_F(SaveBackups, NamesTheConflictsAndReplacesThemOnlyWhenAsked) {
    fill_stick();
    ASSERT_TRUE(sd::back_up_saves(stick(), backups(), false).ok);
    fs::remove_all(backups() / kProfile1);
    put_file(backups() / kProfile1, pattern(7));  // a file counts too
    EXPECT_EQ(sd::backup_conflicts(stick(), backups()), (Names{kProfile1, kProfile4}));

    // Changes the save after its backup, so that an untouched backup and a replaced one can be
    // told apart.
    write_test_save(stick(), kProfile4, Protection::mode5, pattern(33, 9));
    const auto earlier = folder_files(backups());
    const auto earlier_save = folder_files(backups() / kProfile4);
    const sd::BackupResult refused = sd::back_up_saves(stick(), backups(), false);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "An earlier backup is in the way.");
    // The refusal comes before any copying: no save is reported, and both the top folder and the
    // earlier save keep their files.
    EXPECT_TRUE(refused.saves.empty());
    EXPECT_EQ(folder_files(backups()), earlier);
    EXPECT_EQ(folder_files(backups() / kProfile4), earlier_save);

    const sd::BackupResult replaced = sd::back_up_saves(stick(), backups(), true);
    EXPECT_TRUE(replaced.ok) << replaced.message;
    EXPECT_EQ(replaced.saves, (Names{kProfile1, kProfile4}));
    EXPECT_EQ(folder_files(backups() / kProfile1), save_files_of(kProfile1));
    EXPECT_EQ(folder_files(backups() / kProfile4), save_files_of(kProfile4));
    // Two entries mean that neither staging folders nor set-aside old backups remain after
    // replacing.
    EXPECT_EQ(folder_files(backups()).size(), 2u);
}

TEST_F(SaveBackups, RefusesTheSaveRootAsBackupFolderBeforeAnything) {
    fill_stick();
    // The same folder under another path. Comparing the paths as text would not recognize it as
    // the save root.
    fs::create_directory_symlink(root(), temp / "link to the saves");
    const auto before = folder_files(root());
    const auto save_before = folder_files(root() / kProfile1);
    for (const fs::path& folder : {root(), temp / "link to the saves"}) {
        // Permission to replace does not lift the refusal, since replacing here would delete the
        // very save being copied.
        for (const bool replace : {false, true}) {
            const sd::BackupResult result = sd::back_up_saves(stick(), folder, replace);
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.message, "The backup would replace the save itself.") << folder << replace;
            EXPECT_TRUE(result.saves.empty());
            EXPECT_EQ(folder_files(root()), before);
            EXPECT_EQ(folder_files(root() / kProfile1), save_before);
        }
    }
}

TEST_F(SaveBackups, StopsAtTheSaveThatFails) {
    fill_stick();
    // A file where the backup folder goes: the first copy cannot begin.
    put_file(backups(), pattern(1));
    const sd::BackupResult no_folder = sd::back_up_saves(stick(), backups(), false);
    EXPECT_FALSE(no_folder.ok);
    // The message names the staging folder of the first save, because creating it is the first
    // step that touches the backup folder.
    EXPECT_EQ(no_folder.message,
              "cannot create " + (backups() / ("." + kProfile1 + ".partial")).string() + ": Not a directory");
    EXPECT_TRUE(no_folder.saves.empty());
    fs::remove(backups());

    // A link looping on itself at the second save's backup: no conflict, but
    // the way to it cannot be cleared. The first save stays backed up and the
    // second's copy waits in its staging folder.
    fs::create_directories(backups());
    fs::create_symlink(backups() / kProfile4, backups() / kProfile4);
    EXPECT_TRUE(sd::backup_conflicts(stick(), backups()).empty());
    const sd::BackupResult looped = sd::back_up_saves(stick(), backups(), false);
    EXPECT_FALSE(looped.ok);
    EXPECT_EQ(looped.message,
              "cannot write " + (backups() / kProfile4).string() + ": Too many levels of symbolic links");
    // Lists the saves that reached their final place, so the one still in staging is missing from
    // it.
    EXPECT_EQ(looped.saves, Names{kProfile1});
    EXPECT_EQ(folder_files(backups() / kProfile1), save_files_of(kProfile1));
    EXPECT_EQ(folder_files(backups() / ("." + kProfile4 + ".partial")), save_files_of(kProfile4));

    // The next backup clears the staging folder first.
    fs::remove(backups() / kProfile4);
    // Replacing is allowed this time because the first save was already backed up by the failed
    // run and is now a conflict.
    const sd::BackupResult next = sd::back_up_saves(stick(), backups(), true);
    EXPECT_TRUE(next.ok) << next.message;
    EXPECT_EQ(folder_files(backups()).size(), 2u);
}

// A save holding a 256 GiB sparse file is backed up a piece at a time, its
// holes kept holes, beside the save's other files.
TEST_F(SaveBackups, CopiesALargeSparseFileInPieces) {
    fill_stick();
    // Taken before the big file exists, so the snapshot does not have to read 256 GiB.
    const auto files = save_files_of(kProfile1);
    // Ends the test early when the sparse file cannot be made, since there is then nothing to
    // compare.
    if (!SparseFile::make(root() / kProfile1 / "BIG.BIN")) {
        return;
    }
    const sd::BackupResult result = sd::back_up_saves(stick(), backups(), false);
    ASSERT_TRUE(result.ok) << result.message;
    SparseFile::expect_copy(backups() / kProfile1 / "BIG.BIN");
    // BIG.BIN is left out of this comparison and judged by expect_copy alone.
    EXPECT_EQ(folder_files(backups() / kProfile1, {"BIG.BIN"}), files);
}

// A save root the store refuses to read is named with its reason, never
// taken for a memory stick without saves.
TEST_F(SaveBackups, SaysWhyTheSaveRootIsRefused) {
    const test_support::TempFolder outside{"vesk-outside"};
    write_test_save(outside.path(), kProfile1, Protection::plain, pattern(40, 2));
    fs::create_directories(stick());
    // The link leads to a folder with a good save, so a store that followed it would find one to
    // back up.
    fs::create_directory_symlink(outside / "PSP", stick() / "PSP");
    const std::string refusal =
        "the save root " + root().string() + " is reached through a link (PSP), which is not followed";
    EXPECT_EQ(sd::save_root_refusal(stick()), refusal);
    // The list alone looks the same as that of a stick without saves; the refusal text is what
    // tells the two apart.
    EXPECT_TRUE(sd::saves_to_back_up(stick()).empty());
    const sd::BackupResult result = sd::back_up_saves(stick(), backups(), false);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, refusal);
    EXPECT_FALSE(fs::exists(backups()));

    // No root yet, or one that reads: nothing to say.
    EXPECT_EQ(sd::save_root_refusal(temp / "empty stick"), "");
    EXPECT_EQ(sd::save_root_refusal(outside.path()), "");
}

}  // namespace
