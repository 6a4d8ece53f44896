// Work under an open folder by handle: what a link, an unfriendly mode or a
// path too long to spell out does to listing, making, linking and removing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/folder_handles.h"
#include "platform/folder_lock.h"
#include "tests/common/as_nobody.h"
#include "tests/common/temp_folder.h"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using Handle = platform::UniqueHandle;

// Every shape a leftover can take comes away, and a link goes as a link:
// what it points to outside is untouched.
TEST(FolderHandles, RemovesATreeByHandleAndALinkAsALink) {
    test_support::TempFolder temp{"vesk-handles"};
    put(temp / "outside" / "precious.bin", "keep");
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"a file", [](const fs::path& at) { put(at, "x"); }},
        {"a link to a folder outside",
         [&](const fs::path& at) { fs::create_directory_symlink(temp / "outside", at); }},
        {"a folder holding a link outside",
         [&](const fs::path& at) {
             put(at / "a.bin", "a");
             fs::create_symlink(temp / "outside" / "precious.bin", at / "link.bin");
         }},
        {"folders within folders, some read-only",
         [](const fs::path& at) {
             put(at / "one" / "two" / "three.bin", "3");
             fs::permissions(at / "one" / "two" / "three.bin", fs::perms::owner_read);
             fs::permissions(at / "one" / "two", fs::perms::owner_read | fs::perms::owner_exec);
             fs::permissions(at / "one", fs::perms::none);
         }},
        {"nothing", [](const fs::path&) {}},
    };
    const Handle root(platform::open_folder(temp.path(), true));
    ASSERT_GE(root.get(), 0);
    for (const Case& c : cases) {
        c.make(temp / "leftover");
        int error = 0;
        EXPECT_TRUE(platform::remove_tree_at(root.get(), "leftover", error)) << c.what << ": " << std::strerror(error);
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "leftover"))) << c.what;
        EXPECT_EQ(text_of(temp / "outside" / "precious.bin"), "keep") << c.what;
    }
}

// A save copied from read-only media, as its owner who is not root: the
// folder's and files' modes do not stop its removal.
TEST(FolderHandles, RemovesAReadOnlyTreeAsItsOwnerWhoIsNotRoot) {
    test_support::TempFolder temp{"vesk-handles"};
    put(temp / "old" / "PARAM.SFO", "sfo");
    put(temp / "old" / "DATA.BIN", "data");
    put(temp / "old" / "shut" / "inside.bin", "in");
    test_support::give_to_nobody(temp.path());
    fs::permissions(temp / "old" / "shut", fs::perms::none);
    fs::permissions(temp / "old" / "PARAM.SFO", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(temp / "old" / "DATA.BIN", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(temp / "old", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const int code = test_support::run_as_nobody([&] {
        const Handle root(platform::open_folder(temp.path(), true));
        int error = 0;
        // Not root: a plain removal fails on this folder, which is the point.
        if (::unlinkat(root.get(), "old/DATA.BIN", 0) == 0 || errno != EACCES) {
            return false;
        }
        return platform::remove_tree_at(root.get(), "old", error);
    });
    ASSERT_NE(code, 2) << "cannot become an unprivileged user";
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(temp / "old"));
}

// Without /proc (a mount namespace whose /proc is an empty file system), as
// a user who is not root: a folder of mode 0000 is opened up by name from
// its parent's handle and removed, and a link inside to a shut folder
// outside goes as a link, leaving that folder's modes as they were.
TEST(FolderHandles, RemovesAShutFolderWithoutProc) {
    test_support::TempFolder temp{"vesk-handles"};
    put(temp / "old" / "shut" / "deeper" / "inside.bin", "in");
    put(temp / "outside" / "kept.bin", "kept");
    fs::create_directory_symlink(temp / "outside", temp / "old" / "shut" / "out");
    test_support::give_to_nobody(temp.path());
    fs::permissions(temp / "old" / "shut" / "deeper", fs::perms::none);
    fs::permissions(temp / "old" / "shut", fs::perms::none);
    fs::permissions(temp / "outside", fs::perms::none);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/proc", "tmpfs", 0, "size=16k") != 0) {
            ::_exit(5);
        }
        ::_exit(test_support::run_as_nobody([&] {
            if (::access("/proc/self/fd", F_OK) == 0) {
                return false;
            }
            const Handle root(platform::open_folder(temp.path(), true));
            int error = 0;
            return root.get() >= 0 && platform::remove_tree_at(root.get(), "old", error);
        }));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 5) {
        GTEST_SKIP() << "cannot hide /proc in a mount namespace here";
    }
    ASSERT_NE(WEXITSTATUS(status), 2) << "cannot become an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(temp / "old"));
    EXPECT_EQ(fs::status(temp / "outside").permissions(), fs::perms::none) << "the link's target kept its modes";
    fs::permissions(temp / "outside", fs::perms::owner_all);
    EXPECT_EQ(text_of(temp / "outside" / "kept.bin"), "kept");
}

// A tree deeper than a path can spell (PATH_MAX) is made and removed by
// handle all the same.
TEST(FolderHandles, RemovesATreeDeeperThanAPathCanSpell) {
    test_support::TempFolder temp{"vesk-handles"};
    const Handle root(platform::open_folder(temp.path(), true));
    const std::string long_name(200, 'd');
    int error = 0;
    int at = platform::open_or_make_folder_at(root.get(), "deep", true, error);
    ASSERT_GE(at, 0);
    for (int level = 0; level < 30; ++level) {
        const int next = platform::open_or_make_folder_at(at, long_name, true, error);
        ::close(at);
        ASSERT_GE(next, 0) << std::strerror(error);
        at = next;
    }
    ASSERT_TRUE(platform::write_new_file_at(at, "bottom.bin", std::vector<uint8_t>{1, 2}, error));
    ::close(at);
    EXPECT_TRUE(platform::remove_tree_at(root.get(), "deep", error)) << std::strerror(error);
    EXPECT_FALSE(fs::exists(temp / "deep"));
}

// A link under a name the walk opens is refused, and nothing is made in
// its target; a missing folder is made only when asked.
TEST(FolderHandles, OpensAndMakesFoldersOnlyWithoutLinks) {
    test_support::TempFolder temp{"vesk-handles"};
    fs::create_directories(temp / "outside");
    fs::create_directory_symlink(temp / "outside", temp / "PSP");
    put(temp / "file", "f");
    const Handle root(platform::open_folder(temp.path(), true));
    struct Case {
        const char* name;
        bool create;
        bool opens;
    };
    const Case cases[] = {{"PSP", true, false}, {"file", true, false}, {"absent", false, false}, {"made", true, true}};
    for (const Case& c : cases) {
        int error = 0;
        const Handle opened(platform::open_or_make_folder_at(root.get(), c.name, c.create, error));
        EXPECT_EQ(opened.get() >= 0, c.opens) << c.name;
        if (!c.opens) {
            EXPECT_NE(error, 0) << c.name;
        }
    }
    EXPECT_TRUE(fs::is_empty(temp / "outside"));
    EXPECT_FALSE(fs::exists(temp / "absent"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(temp / "made")));
}

// What is linked is the file that was checked through its handle, even
// when another file has since been put under its name; and a link or a
// FIFO is never opened as a regular file.
TEST(FolderHandles, LinksTheCheckedFileFromItsHandle) {
    test_support::TempFolder temp{"vesk-handles"};
    put(temp / "from" / "DATA.BIN", "checked");
    put(temp / "outside.bin", "outside");
    fs::create_symlink(temp / "outside.bin", temp / "from" / "LINK.BIN");
    ASSERT_EQ(::mkfifo((temp / "from" / "FIFO").c_str(), 0644), 0);
    fs::create_directories(temp / "to");
    const Handle from(platform::open_folder(temp / "from", true));
    const Handle to(platform::open_folder(temp / "to", true));
    int error = 0;
    EXPECT_LT(platform::open_regular_at(from.get(), "LINK.BIN", error), 0);
    EXPECT_EQ(error, ELOOP);
    EXPECT_LT(platform::open_regular_at(from.get(), "FIFO", error), 0);
    EXPECT_EQ(error, EINVAL);

    const Handle file(platform::open_regular_at(from.get(), "DATA.BIN", error));
    ASSERT_GE(file.get(), 0);
    fs::remove(temp / "from" / "DATA.BIN");
    fs::create_symlink(temp / "outside.bin", temp / "from" / "DATA.BIN");
    ASSERT_TRUE(platform::link_or_copy_handle_at(file.get(), to.get(), "DATA.BIN", error)) << std::strerror(error);
    EXPECT_EQ(text_of(temp / "to" / "DATA.BIN"), "checked");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(temp / "to" / "DATA.BIN")));
}

TEST(FolderHandles, ListsAFolderWhateverAnEarlierListingLeft) {
    test_support::TempFolder temp{"vesk-handles"};
    put(temp / "a", "");
    put(temp / "b", "");
    const Handle folder(platform::open_folder(temp.path(), true));
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::string> names;
        int error = 0;
        ASSERT_TRUE(platform::list_folder_at(folder.get(), names, error));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"a", "b"})) << "pass " << pass;
    }
    std::vector<std::string> names;
    int error = 0;
    EXPECT_FALSE(platform::list_folder_at(-1, names, error));
    EXPECT_EQ(error, EBADF);
}

// Two handles of one folder exclude each other, in one process as in two,
// whichever path opened them, and closing the holder lets the lock go.
TEST(FolderLock, OneHolderAtATimeWhicheverPathLedThere) {
    test_support::TempFolder temp{"vesk-lock"};
    fs::create_directories(temp / "ms0" / "PSP");
    fs::create_directory_symlink(temp / "ms0", temp / "other-game-ms0");
    const int first = platform::open_folder(temp / "ms0" / "PSP", true);
    const Handle second(platform::open_folder(temp / "other-game-ms0" / "PSP", true));
    int error = 0;
    ASSERT_TRUE(platform::lock_folder(first, error)) << std::strerror(error);
    EXPECT_FALSE(platform::try_lock_folder(second.get(), error));
    EXPECT_EQ(error, EWOULDBLOCK);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another process: it waits for the lock and has it once the
        // parent lets go. Its copy of the parent's handle shares that
        // handle's lock, so it goes first.
        ::close(first);
        ::close(ready[0]);
        const int mine = platform::open_folder(temp / "ms0" / "PSP", true);
        int child_error = 0;
        const bool held_early = platform::try_lock_folder(mine, child_error);
        const char said = held_early ? 'y' : 'n';
        (void)!::write(ready[1], &said, 1);
        ::_exit(!held_early && platform::lock_folder(mine, child_error) ? 0 : 1);
    }
    ::close(ready[1]);
    char said = 0;
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(said, 'n');
    ::close(first);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(platform::try_lock_folder(second.get(), error)) << std::strerror(error);
}

}  // namespace
