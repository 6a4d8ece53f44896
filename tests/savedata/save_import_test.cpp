#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/folder_lock.h"
#include "save_folders.h"
#include "tests/common/stopped_process.h"
#include "savedata/save_checks.h"
#include "savedata/save_import.h"
#include "savedata/save_swap.h"

namespace {

using namespace savedata_test;

const std::string kProfile1 = game_folder("P0000");

// Every entry under a folder with the bytes of its regular files, links
// as links (the text they hold) and not followed.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string name = fs::relative(it->path(), folder).string();
        if (it->is_symlink()) {
            tree[name] = "link to " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            const Bytes bytes = file_bytes(it->path());
            tree[name] = std::string(bytes.begin(), bytes.end());
        } else {
            tree[name] = "folder";
        }
    }
    return tree;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        names.insert(it->path().filename().string());
    }
    return names;
}

// What imports left beside the saves: their copy folders and their
// complete folders.
std::set<std::string> import_names(const fs::path& root) {
    std::set<std::string> names;
    for (const std::string& name : names_in(root)) {
        if (name.starts_with(".import")) {
            names.insert(name);
        }
    }
    return names;
}

class SaveImport : public SaveFolderTest {
public:
    void TearDown() override {
        sd::set_before_import_rename_for_tests({});
        sd::set_save_step_hook_for_tests({});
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
         "cannot open the save root " + root().string() + ": Not a directory", false, false},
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
        {"the staging folder gone before the rename: the old save goes back",
         [](SaveImport& t) {
             t.current_save();
             sd::set_before_import_rename_for_tests([](const fs::path& staging, const fs::path&) { fs::remove_all(staging); });
             return t.downloaded();
         },
         "cannot move the imported save into place: No such file or directory", true, false},
        {"and the way back blocked too, on a file system without exchange",
         [](SaveImport& t) {
             t.current_save();
             sd::set_save_step_hook_for_tests([](std::string_view step) { return step == "import exchange" ? EINVAL : 0; });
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
        sd::set_save_step_hook_for_tests({});
        EXPECT_FALSE(result.ok) << c.what;
        EXPECT_EQ(result.message.substr(0, c.message_start.size()), c.message_start) << c.what << ": " << result.message;
        // Set in every row but the check's own message.
        EXPECT_EQ(result.folder, check.message.empty() ? root() / kProfile1 : fs::path()) << c.what;
        EXPECT_FALSE(fs::exists(fs::symlink_status(root() / staging_name, ignored))) << c.what;
        EXPECT_EQ(import_names(root()), std::set<std::string>{}) << c.what;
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

// Where the old save is after a failed or cut-short import.
enum class OldSave { at_target, in_backup, beside };

// Each step of an import failed with a system error, by exchange and on a
// file system without it (EINVAL at the exchange): the old save is whole
// under its name, or, only when it could not be put back, whole in the
// backup folder, or (the exchange done, the backup folder refusing it and
// the exchange back failing too) under the import's name beside the new
// one; the name never holds nothing; and the next import goes in.
TEST_F(SaveImport, AFailingStepLeavesTheOldSaveWhole) {
    const std::string copy = ".importing-" + std::to_string(::getpid()) + "-" + kProfile1;
    const std::string complete = ".import-" + kProfile1;
    const std::map<std::string, int> no_exchange = {{"import exchange", EINVAL}};
    const auto without_exchange = [&](std::map<std::string, int> steps) {
        steps.insert(no_exchange.begin(), no_exchange.end());
        return steps;
    };
    struct Case {
        std::map<std::string, int> failing;
        std::string message;  // empty: the import is in place all the same
        OldSave old_save;
        bool new_save_in_place;
    };
    const Case cases[] = {
        {{{"import stage", EIO}}, "cannot create " + (root() / copy).string() + ": Input/output error", OldSave::at_target, false},
        {{{"import copy DATA.BIN", ENOSPC}}, "cannot copy DATA.BIN: No space left on device", OldSave::at_target, false},
        {{{"import flush PARAM.SFO", EIO}}, "cannot copy PARAM.SFO: Input/output error", OldSave::at_target, false},
        {{{"import sync folder", EIO}}, "cannot create " + (root() / copy).string() + ": Input/output error", OldSave::at_target, false},
        {{{"import remove staging", EBUSY}}, "cannot create " + (root() / complete).string() + ": Device or resource busy",
         OldSave::at_target, false},
        {{{"import complete", EIO}}, "cannot create " + (root() / complete).string() + ": Input/output error", OldSave::at_target, false},
        {{{"import backup folder", EACCES}}, "cannot move the current save aside: Permission denied", OldSave::at_target, false},
        {{{"import exchange", EIO}}, "cannot move the imported save into place: Input/output error", OldSave::at_target, false},
        {{{"import set aside", EPERM}}, "cannot move the current save aside: Operation not permitted", OldSave::at_target, false},
        {{{"import set aside", EXDEV}, {"import move back", EIO}},
         "cannot move the current save aside: Invalid cross-device link; the imported save is in place, and the old one "
         "is kept as " + (root() / complete).string(),
         OldSave::beside, true},
        {{{"import sync root", EIO}}, "", OldSave::in_backup, true},
        {without_exchange({{"import set aside", EPERM}}), "cannot move the current save aside: Operation not permitted",
         OldSave::at_target, false},
        {without_exchange({{"import move in", ENOSPC}}), "cannot move the imported save into place: No space left on device",
         OldSave::at_target, false},
        {without_exchange({{"import move in", EIO}, {"import move back", EIO}}),
         "cannot move the imported save into place: Input/output error; the old save lies in " +
             (backups() / kProfile1).string() + ", and the imported one goes in at the next use of the save",
         OldSave::in_backup, false},
        {without_exchange({{"import sync root", EIO}}), "", OldSave::in_backup, true},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const auto& [step, error] : c.failing) {
            what += step + " (" + std::strerror(error) + "); ";
        }
        fs::remove_all(stick());
        fs::remove_all(temp / "download");
        const sd::SaveCheck check = downloaded();
        current_save();
        const auto old_files = folder_files(root() / kProfile1);
        const auto new_files = folder_files(check.folder);
        sd::set_save_step_hook_for_tests([&](std::string_view step) {
            const auto it = c.failing.find(std::string(step));
            return it != c.failing.end() ? it->second : 0;
        });
        const sd::ImportResult result = sd::import_save(check, stick(), backups());
        sd::set_save_step_hook_for_tests({});
        EXPECT_EQ(result.ok, c.message.empty()) << what;
        EXPECT_EQ(result.message, c.message) << what;
        const fs::path old_place = c.old_save == OldSave::at_target   ? root() / kProfile1
                                   : c.old_save == OldSave::in_backup ? backups() / kProfile1
                                                                      : root() / complete;
        EXPECT_EQ(folder_files(old_place), old_files) << what;
        EXPECT_EQ(result.moved_aside.empty(), c.old_save == OldSave::at_target) << what;
        if (!result.moved_aside.empty()) {
            EXPECT_EQ(result.moved_aside, old_place) << what;
        }
        EXPECT_FALSE(fs::exists(root() / copy)) << what;
        // The save's name holds one of the two saves whole, or, after both
        // moves failed, takes the new one at the next use.
        if (c.old_save == OldSave::in_backup && !c.new_save_in_place) {
            EXPECT_FALSE(fs::exists(root() / kProfile1)) << what;
            EXPECT_TRUE(sd::save_exists(stick(), save_files(kProfile1))) << what;
            EXPECT_EQ(folder_files(root() / kProfile1), new_files) << what;
        } else {
            EXPECT_EQ(folder_files(root() / kProfile1), c.new_save_in_place ? new_files : old_files) << what;
        }
        if (result.ok) {
            EXPECT_EQ(import_names(root()), std::set<std::string>{}) << what;
            continue;
        }
        // The next import of the name finds nothing in its way.
        const sd::ImportResult again = sd::import_save(check, stick(), backups().parent_path() / "again");
        EXPECT_TRUE(again.ok) << what << ": " << again.message;
        EXPECT_EQ(folder_files(root() / kProfile1), new_files) << what;
        if (c.old_save != OldSave::beside) {
            EXPECT_EQ(folder_files(c.old_save == OldSave::in_backup ? old_place : again.moved_aside), old_files) << what;
        }
        EXPECT_EQ(import_names(root()), std::set<std::string>{}) << what;
    }
}

// The import killed at each of its steps, by exchange and on a file system
// without it: once the next use of the save has run its recovery, the
// save's name holds the old save or the new one, whole, never neither and
// never a mix; the old save is whole under its name, in the backup folder
// or (killed between the exchange and the move into the backup folder)
// under the import's name; and the next import goes in and leaves nothing
// of the cut-short one behind.
TEST_F(SaveImport, AKillAtAnyStepLeavesTheOldSaveWhole) {
    struct Case {
        std::string at;
        std::map<std::string, int> failing;  // steps failed before the kill
    };
    const std::map<std::string, int> none;
    const std::map<std::string, int> no_exchange = {{"import exchange", EINVAL}};
    const Case cases[] = {
        {"import stage", none},
        {"import copy ICON0.PNG", none},
        {"import flush DATA.BIN", none},
        {"import sync folder", none},
        {"import remove staging", none},
        {"import complete", none},
        {"import backup folder", none},
        {"import exchange", none},
        {"import set aside", none},
        {"import move back", {{"import set aside", EIO}}},
        {"import sync root", none},
        {"import set aside", no_exchange},
        {"import move in", no_exchange},
        {"import move back", {{"import exchange", EINVAL}, {"import move in", EIO}}},
        {"import sync root", no_exchange},
    };
    for (const Case& c : cases) {
        std::string what = "killed at " + c.at;
        for (const auto& [step, error] : c.failing) {
            what += ", " + step + " failed (" + std::strerror(error) + ")";
        }
        fs::remove_all(stick());
        fs::remove_all(temp / "download");
        const sd::SaveCheck check = downloaded();
        current_save();
        const auto old_files = folder_files(root() / kProfile1);
        const auto new_files = folder_files(check.folder);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            sd::set_save_step_hook_for_tests([&c](std::string_view step) {
                if (step == c.at) {
                    ::raise(SIGKILL);
                }
                const auto it = c.failing.find(std::string(step));
                return it != c.failing.end() ? it->second : 0;
            });
            (void)sd::import_save(check, stick(), backups());
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status)) << what << ": the step was never reached";

        // The game's next load of the slot finds a save.
        EXPECT_TRUE(sd::save_exists(stick(), save_files(kProfile1))) << what;
        const auto there = folder_files(root() / kProfile1);
        EXPECT_TRUE(there == old_files || there == new_files) << what;
        const bool old_kept = there == old_files || folder_files(backups() / kProfile1) == old_files ||
                              folder_files(root() / (".import-" + kProfile1)) == old_files;
        EXPECT_TRUE(old_kept) << what;

        const fs::path again_folder = backups().parent_path() / "again";
        const sd::ImportResult again = sd::import_save(check, stick(), again_folder);
        EXPECT_TRUE(again.ok) << what << ": " << again.message;
        EXPECT_EQ(folder_files(root() / kProfile1), new_files) << what;
        EXPECT_EQ(import_names(root()), std::set<std::string>{}) << what;
        // The next import never takes the replaced save's last copy away,
        // whatever the kill left under the import's name.
        bool old_still_kept = false;
        for (const fs::path& place : {backups() / kProfile1, again_folder / kProfile1,
                                      again_folder / (kProfile1 + ".earlier")}) {
            old_still_kept = old_still_kept || (fs::is_directory(place) && folder_files(place) == old_files);
        }
        EXPECT_TRUE(old_still_kept) << what;
        fs::remove_all(again_folder);
    }
}

// Another copy of the program (a second process) holding the memory
// stick's save root: the import touches nothing and says who holds it, and
// goes in once the root is free.
TEST_F(SaveImport, IsRefusedWhileAnotherCopyHoldsTheSaveRoot) {
    const sd::SaveCheck check = downloaded();
    current_save();
    const auto before = tree_of(root());
    test_support::StoppedProcess holder;
    const bool holding = holder.start([&] {
        const int mine = platform::open_folder(root(), false);
        int error = 0;
        return mine >= 0 && platform::try_lock_folder(mine, error);
    });
    sd::ImportResult refused;
    if (holding) {
        refused = sd::import_save(check, stick(), backups());
    }
    const auto during = tree_of(root());
    const pid_t holder_pid = holder.pid();
    holder.end();
    ASSERT_TRUE(holding);
    EXPECT_FALSE(refused.ok);
    const std::string who = std::ifstream("/proc/locks").good()
                                ? "another copy of the program (process " + std::to_string(holder_pid) + ")"
                                : "another copy of the program";
    EXPECT_NE(refused.message.find(who + " is using the memory stick"), std::string::npos) << refused.message;
    EXPECT_EQ(during, before);

    const sd::ImportResult result = sd::import_save(check, stick(), backups());
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(folder_files(root() / kProfile1), folder_files(check.folder));
    EXPECT_TRUE(fs::exists(backups() / kProfile1 / "OLD.TXT"));
}

// A PSP or PSP/SAVEDATA that is a link out of the memory stick: the import
// is refused with the reason, and nothing in the link's target is made,
// moved or removed, its saves and leftovers included.
TEST_F(SaveImport, NothingGoesThroughALinkOutOfTheMemoryStick) {
    test_support::TempFolder outside{"vesk-outside"};
    struct Case {
        const char* what;
        fs::path link;    // made a link to the outside folder
        fs::path target;  // where the outside folder plays the save root
        const char* name;
    };
    const Case cases[] = {
        {"PSP is a link", stick() / "PSP", outside / "SAVEDATA", "PSP"},
        {"SAVEDATA is a link", stick() / "PSP" / "SAVEDATA", outside.path(), "SAVEDATA"},
    };
    for (const Case& c : cases) {
        fs::remove_all(stick());
        fs::remove_all(outside.path());
        fs::remove_all(temp / "download");
        const sd::SaveCheck check = downloaded();
        put_file(c.target / kProfile1 / "PARAM.SFO", pattern(5));
        put_file(c.target / (".import-" + kProfile1) / "LEFTOVER.BIN", pattern(2));
        fs::create_directories(c.link.parent_path());
        fs::create_directory_symlink(outside.path(), c.link);
        const auto before = tree_of(outside.path());

        const sd::ImportResult result = sd::import_save(check, stick(), backups());
        EXPECT_FALSE(result.ok) << c.what;
        EXPECT_EQ(result.message, "the save root " + root().string() + " is reached through a link (" + c.name +
                                      "), which is not followed")
            << c.what;
        EXPECT_TRUE(result.moved_aside.empty()) << c.what;
        EXPECT_EQ(tree_of(outside.path()), before) << c.what;
    }
}

// A link standing under the save's name (a save folder the store refuses to
// follow) is moved aside as the link it is; what it points at is neither
// the game's save nor touched.
TEST_F(SaveImport, MovesALinkAtTheSavesNameAsideAsALink) {
    test_support::TempFolder outside{"vesk-outside"};
    const sd::SaveCheck check = downloaded();
    put_file(outside / "elsewhere" / "PARAM.SFO", pattern(5));
    fs::create_directories(root());
    fs::create_directory_symlink(outside / "elsewhere", root() / kProfile1);
    const auto before = tree_of(outside.path());
    const sd::ImportResult result = sd::import_save(check, stick(), backups());
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_FALSE(fs::is_symlink(root() / kProfile1));
    EXPECT_EQ(folder_files(root() / kProfile1), folder_files(check.folder));
    EXPECT_TRUE(fs::is_symlink(result.moved_aside));
    EXPECT_EQ(fs::read_symlink(result.moved_aside), outside / "elsewhere");
    EXPECT_EQ(tree_of(outside.path()), before);
}

// A save of the slot that a kill cut short between its two renames (its
// old copy set aside, the new one staged, nothing under its name) is
// finished before the import, so the import moves that save aside whole
// and nothing of it is left for a later clean-up to remove.
TEST_F(SaveImport, FinishesASaveThatAKillCutShortFirst) {
    const sd::SaveCheck check = downloaded();
    current_save();
    const auto old_files = folder_files(root() / kProfile1);
    fs::rename(root() / kProfile1, root() / sd::replaced_folder_name(kProfile1));
    put_file(root() / sd::staging_folder_name(kProfile1) / "DATA.BIN", pattern(9));
    const sd::ImportResult result = sd::import_save(check, stick(), backups());
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(folder_files(root() / kProfile1), folder_files(check.folder));
    ASSERT_FALSE(result.moved_aside.empty());
    // The old copy is the one put back under the name, so it is the one kept.
    EXPECT_EQ(folder_files(result.moved_aside), old_files);
    EXPECT_EQ(names_in(root()), (std::set<std::string>{kProfile1, ".backup"}));
}

// The save root's lock is free while the files are copied and flushed, so
// that a second instance of the program saves on meanwhile, and held from
// the first move to the last.
TEST_F(SaveImport, HoldsTheLockOnlyForItsMoves) {
    const sd::SaveCheck check = downloaded();
    current_save();
    const std::set<std::string> watched = {"import stage",     "import copy DATA.BIN", "import flush DATA.BIN",
                                           "import sync folder", "import complete",    "import exchange",
                                           "import set aside",   "import sync root"};
    std::map<std::string, bool> free_at;
    sd::set_save_step_hook_for_tests([&](std::string_view step) {
        if (watched.count(std::string(step)) != 0) {
            const int other = platform::open_folder(root(), false);
            free_at[std::string(step)] = other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) == 0;
            ::close(other);
        }
        return 0;
    });
    const sd::ImportResult result = sd::import_save(check, stick(), backups());
    sd::set_save_step_hook_for_tests({});
    ASSERT_TRUE(result.ok) << result.message;
    const std::map<std::string, bool> expected = {
        {"import stage", false},      {"import copy DATA.BIN", true}, {"import flush DATA.BIN", true},
        {"import sync folder", true}, {"import complete", false},     {"import exchange", false},
        {"import set aside", false},  {"import sync root", false},
    };
    EXPECT_EQ(free_at, expected);
}

// A save holding a 256 GiB sparse file: the import copies it a piece at a
// time, its holes kept holes, and none of it is held in memory whole.
TEST_F(SaveImport, CopiesALargeSparseFileInPieces) {
    const sd::SaveCheck check = downloaded();
    if (!SparseFile::make(check.folder / "BIG.BIN")) {
        return;
    }
    current_save();
    const sd::ImportResult result = sd::import_save(check, stick(), backups());
    ASSERT_TRUE(result.ok) << result.message;
    SparseFile::expect_copy(result.folder / "BIG.BIN");
    EXPECT_EQ(folder_files(result.folder, {"BIG.BIN"}), folder_files(check.folder, {"BIG.BIN"}));
}

// What an import leaves beside the saves while it runs or after it was
// cut short is no save of the list; a complete import beside a name that
// holds nothing is moved in by the listing's recovery.
TEST_F(SaveImport, ItsFoldersAreNoSaves) {
    write_test_save(stick(), kProfile1, Protection::plain, pattern(3));
    const std::string moved_in = game_folder("P0001");
    for (const std::string& name : {".import-" + kProfile1, ".importing-" + std::to_string(::getpid()) + "-" + kProfile1,
                                    ".import-" + moved_in, ".importing-1-" + game_folder("P0002")}) {
        put_file(root() / name / "PARAM.SFO", pattern(2));
    }
    const auto moving = folder_files(root() / (".import-" + moved_in));
    std::vector<std::string> listed;
    for (const sd::SaveRootEntry& entry : sd::list_save_folders(stick())) {
        listed.push_back(entry.name);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{kProfile1, moved_in}));
    EXPECT_EQ(folder_files(root() / moved_in), moving);
}

TEST(CopySaveFolder, CopiesTheRegularFilesWithTheirTimes) {
    const test_support::TempFolder temp("vesk-copy");
    const fs::path source = temp / "source";
    put_file(source / "DATA.BIN", pattern(300));
    put_file(source / "ICON0.PNG", pattern(20));
    // Copied in pieces: one that ends where a piece does, one that does not.
    put_file(source / "BIG.BIN", pattern(512 * 1024, 4));
    put_file(source / "ODD.BIN", pattern(600 * 1024 + 7, 5));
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
        {temp / "source", temp / "blocked", "cannot copy DATA.BIN: Is a directory"},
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
