#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "save_folders.h"
#include "savedata/save_checks.h"
#include "savedata/save_import.h"

namespace {

using namespace savedata_test;

const std::string kProfile1 = game_folder("P0000");

class SaveImport : public SaveFolderTest {
public:
    void TearDown() override {
        sd::set_before_import_rename_for_tests({});
        SaveFolderTest::TearDown();
    }

    fs::path backups() const { return root() / ".backup" / "2025-03-07_21-05-09"; }

    // A mode-5 save outside the stick, with an icon and old write times, and
    // its check.
    sd::SaveCheck downloaded(const std::string& folder = kProfile1, const std::string& where = "download") {
        const fs::path scratch = temp / "scratch";
        write_test_save(scratch, folder, Protection::mode5, pattern(64, 3), pattern(20, 9));
        const fs::path source = temp / where / folder;
        fs::create_directories(source.parent_path());
        fs::rename(sd::savedata_root(scratch) / folder, source);
        age_files(source, 1'600'000'000);
        const sd::SaveCheck check = sd::check_save_folder(source, kGameKey);
        EXPECT_EQ(check.message, "");
        return check;
    }

    // The save the stick holds before the import, with a file of its own.
    void current_save(const std::string& folder = kProfile1) {
        write_test_save(stick(), folder, Protection::plain, pattern(30, 5));
        put_file(root() / folder / "OLD.TXT", pattern(4));
    }
};

TEST_F(SaveImport, PutsASaveIntoAStickWithoutOne) {
    const sd::SaveCheck check = downloaded();
    const sd::ImportResult result = sd::import_save(check, stick(), backups());
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(result.folder, root() / kProfile1);
    EXPECT_TRUE(result.moved_aside.empty());
    EXPECT_FALSE(fs::exists(root() / ".backup"));
    EXPECT_FALSE(fs::exists(root() / (".import-" + kProfile1)));
    EXPECT_EQ(folder_files(result.folder), folder_files(check.folder));
    EXPECT_EQ(folder_files(result.folder).size(), 3u);
    EXPECT_EQ(sd::load_save(stick(), save_files(kProfile1, Protection::mode5)).contents.data, pattern(64, 3));
}

TEST_F(SaveImport, MovesTheCurrentSaveAsideWhole) {
    const sd::SaveCheck check = downloaded();
    current_save();
    const auto before = folder_files(root() / kProfile1);
    const sd::ImportResult result = sd::import_save(check, stick(), backups());
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.moved_aside, backups() / kProfile1);
    EXPECT_EQ(folder_files(result.moved_aside), before);
    // Nothing is merged: the old save's own file is not carried over.
    EXPECT_EQ(folder_files(result.folder), folder_files(check.folder));
    EXPECT_FALSE(fs::exists(result.folder / "OLD.TXT"));
}

TEST_F(SaveImport, NeitherCopiesSubFoldersNorLinks) {
    const sd::SaveCheck check = downloaded();
    put_file(check.folder / "extras" / "NOTE.TXT", pattern(3));
    put_file(temp / "host secret", pattern(8));
    fs::create_symlink(temp / "host secret", check.folder / "SND0.AT3");
    const sd::ImportResult result = sd::import_save(check, stick(), backups());
    ASSERT_TRUE(result.ok) << result.message;
    const auto copied = folder_files(result.folder);
    EXPECT_EQ(copied.size(), 3u);
    EXPECT_EQ(copied.count("extras"), 0u);
    EXPECT_EQ(copied.count("SND0.AT3"), 0u);
}

TEST_F(SaveImport, RefusesTheFolderTheGameUses) {
    current_save();
    const auto before = folder_files(root() / kProfile1);
    fs::create_directory_symlink(root() / kProfile1, temp / "link to the save");
    for (const fs::path& source : {root() / kProfile1, temp / "link to the save"}) {
        const sd::SaveCheck check = sd::check_save_folder(source, kGameKey);
        ASSERT_EQ(check.message, "");
        const sd::ImportResult result = sd::import_save(check, stick(), backups());
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, "This is the save Vellor Vesk Native already uses.");
        EXPECT_EQ(result.folder, root() / kProfile1);
        EXPECT_EQ(folder_files(root() / kProfile1), before);
        EXPECT_FALSE(fs::exists(root() / ".backup"));
        EXPECT_FALSE(fs::exists(root() / (".import-" + kProfile1)));
    }
}

TEST_F(SaveImport, RemovesALeftoverStagingFolderFirst) {
    const sd::SaveCheck check = downloaded();
    const fs::path staging = root() / (".import-" + kProfile1);
    for (const bool as_file : {false, true}) {
        fs::remove_all(root() / kProfile1);
        if (as_file) {
            put_file(staging, pattern(2));
        } else {
            put_file(staging / "LEFTOVER.BIN", pattern(2));
            put_file(staging / "deep" / "X", pattern(2));
        }
        const sd::ImportResult result = sd::import_save(check, stick(), backups());
        ASSERT_TRUE(result.ok) << result.message;
        EXPECT_EQ(folder_files(result.folder), folder_files(check.folder));
        EXPECT_FALSE(fs::exists(staging));
    }
}

TEST_F(SaveImport, LeavesTheDiskAsEachFailureSays) {
    const std::string staging_name = ".import-" + kProfile1;
    struct Case {
        const char* what;
        // Prepares the failure; returns the check to import.
        std::function<sd::SaveCheck(SaveImport&)> make;
        std::string message_start;
        bool old_save_at_target;  // else nothing of the old save is there
        bool old_save_aside;
    };
    const std::vector<Case> cases = {
        {"the check's own message",
         [](SaveImport& t) {
             t.current_save();
             sd::SaveCheck check = t.downloaded();
             check.message = "PARAM.SFO is damaged.";
             return check;
         },
         "PARAM.SFO is damaged.", true, false},
        {"the source gone since its check",
         [](SaveImport& t) {
             t.current_save();
             const sd::SaveCheck check = t.downloaded();
             fs::remove_all(check.folder);
             return check;
         },
         "cannot read " + (temp / "download" / kProfile1).string() + ": No such file or directory", true, false},
        {"a file where the staging folder's parent goes",
         [](SaveImport& t) {
             put_file(t.root(), pattern(1));
             return t.downloaded();
         },
         "cannot create " + (root() / staging_name).string() + ": Not a directory", false, false},
        {"a file where the backup folder goes",
         [](SaveImport& t) {
             t.current_save();
             put_file(t.root() / ".backup", pattern(1));
             return t.downloaded();
         },
         "cannot move the current save aside: Not a directory", true, false},
        {"the aside name taken by an earlier import of the action",
         [](SaveImport& t) {
             t.current_save();
             fs::create_directories(t.backups() / kProfile1);
             return t.downloaded();
         },
         "cannot move the current save aside: " + (backups() / kProfile1).string() + " is already taken", true, false},
        {"a link looping on itself at the target",
         [](SaveImport& t) {
             fs::create_directories(t.root());
             fs::create_symlink(t.root() / kProfile1, t.root() / kProfile1);
             return t.downloaded();
         },
         "cannot move the imported save into place: Not a directory", false, false},
        {"the staging folder gone before the rename: the old save goes back",
         [](SaveImport& t) {
             t.current_save();
             sd::set_before_import_rename_for_tests([](const fs::path& staging, const fs::path&) { fs::remove_all(staging); });
             return t.downloaded();
         },
         "cannot move the imported save into place: No such file or directory", true, false},
        {"and the way back blocked too",
         [](SaveImport& t) {
             t.current_save();
             sd::set_before_import_rename_for_tests([](const fs::path& staging, const fs::path& target) {
                 fs::remove_all(staging);
                 put_file(target, pattern(1));
             });
             return t.downloaded();
         },
         "cannot move the imported save into place: No such file or directory", false, true},
    };
    for (const Case& c : cases) {
        fs::remove_all(stick());
        fs::remove_all(temp / "download");
        const sd::SaveCheck check = c.make(*this);
        std::error_code ignored;
        const bool had_old = fs::exists(root() / kProfile1 / "OLD.TXT", ignored);
        const auto old_files = had_old ? folder_files(root() / kProfile1) : std::map<std::string, FileCopy>{};
        const sd::ImportResult result = sd::import_save(check, stick(), backups());
        sd::set_before_import_rename_for_tests({});
        EXPECT_FALSE(result.ok) << c.what;
        EXPECT_EQ(result.message.substr(0, c.message_start.size()), c.message_start) << c.what << ": " << result.message;
        // Set in every row but the check's own message.
        EXPECT_EQ(result.folder, check.message.empty() ? root() / kProfile1 : fs::path()) << c.what;
        EXPECT_FALSE(fs::exists(fs::symlink_status(root() / staging_name, ignored))) << c.what;
        EXPECT_EQ(had_old && fs::is_directory(root() / kProfile1, ignored) && folder_files(root() / kProfile1) == old_files,
                  c.old_save_at_target)
            << c.what;
        EXPECT_EQ(result.moved_aside.empty(), !c.old_save_aside) << c.what;
        if (c.old_save_aside) {
            EXPECT_EQ(folder_files(result.moved_aside), old_files) << c.what;
        }
    }
}

TEST_F(SaveImport, SecondSaveOfTheSameNameInOneActionStops) {
    const sd::SaveCheck first = downloaded(kProfile1, "first");
    const sd::SaveCheck second = downloaded(kProfile1, "second");
    current_save();
    ASSERT_TRUE(sd::import_save(first, stick(), backups()).ok);
    const sd::ImportResult again = sd::import_save(second, stick(), backups());
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.message,
              "cannot move the current save aside: " + (backups() / kProfile1).string() + " is already taken");
    EXPECT_EQ(folder_files(root() / kProfile1), folder_files(first.folder));
    EXPECT_TRUE(fs::exists(backups() / kProfile1 / "OLD.TXT"));
}

TEST(CopySaveFolder, CopiesTheRegularFilesWithTheirTimes) {
    const test_support::TempFolder temp("vesk-copy");
    const fs::path source = temp / "source";
    put_file(source / "DATA.BIN", pattern(300));
    put_file(source / "ICON0.PNG", pattern(20));
    put_file(source / "sub" / "X", pattern(2));
    fs::create_symlink(source / "DATA.BIN", source / "LINK.BIN");
    age_files(source, 1'500'000'000);
    std::string error;
    ASSERT_TRUE(sd::copy_save_folder(source, temp / "a" / "b" / "copy", error)) << error;
    auto expected = folder_files(source);
    expected.erase("sub");
    expected.erase("LINK.BIN");
    EXPECT_EQ(folder_files(temp / "a" / "b" / "copy"), expected);

    // Over a copy made before: its files are overwritten.
    put_file(temp / "a" / "b" / "copy" / "DATA.BIN", pattern(3));
    ASSERT_TRUE(sd::copy_save_folder(source, temp / "a" / "b" / "copy", error)) << error;
    EXPECT_EQ(folder_files(temp / "a" / "b" / "copy"), expected);
}

TEST(CopySaveFolder, SaysWhyItStopped) {
    const test_support::TempFolder temp("vesk-copy");
    put_file(temp / "source" / "DATA.BIN", pattern(3));
    put_file(temp / "a file", pattern(3));
    fs::create_directories(temp / "blocked" / "DATA.BIN");
    struct Case {
        fs::path source;
        fs::path destination;
        std::string error;
    };
    const Case cases[] = {
        {temp / "missing", temp / "out1", "cannot read " + (temp / "missing").string() + ": No such file or directory"},
        {temp / "source", temp / "a file" / "out", "cannot create " + (temp / "a file" / "out").string() + ": Not a directory"},
        {temp / "source", temp / "blocked", "cannot copy DATA.BIN: Invalid argument"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(sd::copy_save_folder(c.source, c.destination, error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

TEST(SameFolder, ComparesWhatThePathsName) {
    const test_support::TempFolder temp("vesk-same");
    fs::create_directories(temp / "a");
    fs::create_directories(temp / "b");
    fs::create_directory_symlink(temp / "a", temp / "link");
    EXPECT_TRUE(sd::same_folder(temp / "a", temp / "a"));
    EXPECT_TRUE(sd::same_folder(temp / "a", temp / "link"));
    EXPECT_TRUE(sd::same_folder(temp / "a", temp / "b" / ".." / "a"));
    EXPECT_FALSE(sd::same_folder(temp / "a", temp / "b"));
    EXPECT_FALSE(sd::same_folder(temp / "missing", temp / "missing"));
    EXPECT_FALSE(sd::same_folder(temp / "a", temp / "missing"));
}

}  // namespace
