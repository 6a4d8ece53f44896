// The listing of one host folder: every item but "." and ".." once, typed
// with links followed, sizes of regular files only, and folders that cannot
// be opened or searched told apart from empty ones.
#include "platform/folder_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "tests/common/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::FolderListing;
using platform::ItemKind;

// What one item answered, copied out of the listing so that the answers can be compared after the
// listing has moved on.
struct Seen {
    ItemKind kind;
    std::optional<uint64_t> size;
    fs::path path;
};

// Asks for the size first on every other item: the answers do not depend on
// the order of the questions.
std::map<std::string, Seen> list(const fs::path& folder) {
    std::map<std::string, Seen> seen;
    FolderListing listing(folder);
    EXPECT_FALSE(listing.error()) << listing.error().message();
    // Flips after each item, so about half the items are asked for their size before their kind
    // has been worked out, and a size that leaned on an earlier kind() call would show.
    bool size_first = false;
    while (listing.next()) {
        Seen item;
        if (size_first) {
            item.size = listing.file_size();
            item.kind = listing.kind();
        } else {
            item.kind = listing.kind();
            item.size = listing.file_size();
        }
        item.path = listing.path();
        size_first = !size_first;
        // emplace refuses a key that is already there, so a name listed a second time fails here
        // instead of vanishing in the map.
        EXPECT_TRUE(seen.emplace(std::string(listing.name()), item).second) << "twice: " << listing.name();
    }
    EXPECT_FALSE(listing.next()) << "the end stays the end";
    return seen;
}

TEST(FolderListing, TypesEveryItemWithLinksFollowed) {
    test_support::TempFolder folder("vesk-listing");
    std::ofstream(folder / "disc.iso") << "iso";
    std::ofstream(folder / ".hidden") << "h";
    std::ofstream(folder / "empty.bin");
    fs::create_directory(folder / "Saves");
    fs::create_symlink(folder / "disc.iso", folder / "to-disc");
    // This target is relative and counts from the folder that holds the link, not from the working
    // directory of the test, so following it the wrong way would turn a folder into
    // ItemKind::other.
    fs::create_symlink("Saves", folder / "to-saves");
    fs::create_symlink(folder / "missing", folder / "nowhere");
    // A link to itself: following it ends in an error rather than a target, and the item must
    // still be listed, as other and without a size.
    fs::create_symlink("loop", folder / "loop");
    // Opening a pipe that has no writer would block, so a listing that opened its items to type
    // them would hang here.
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    fs::create_directory(folder / "Locked");
    fs::permissions(folder / "Locked", fs::perms::none);

    struct Case {
        const char* name;
        ItemKind kind;
        std::optional<uint64_t> size;
    };
    const Case cases[] = {
        {"disc.iso", ItemKind::file, 3},
        {".hidden", ItemKind::file, 1},
        {"empty.bin", ItemKind::file, 0},
        {"Saves", ItemKind::folder, std::nullopt},
        {"to-disc", ItemKind::file, 3},
        {"to-saves", ItemKind::folder, std::nullopt},
        {"nowhere", ItemKind::other, std::nullopt},
        {"loop", ItemKind::other, std::nullopt},
        {"pipe", ItemKind::other, std::nullopt},
        {"Locked", ItemKind::folder, std::nullopt},
    };
    const std::map<std::string, Seen> seen = list(folder.path());
    // The equal count together with the lookup of each expected name rules out extra items, "."
    // and ".." among them.
    EXPECT_EQ(seen.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = seen.find(c.name);
        ASSERT_NE(found, seen.end());
        EXPECT_EQ(found->second.kind, c.kind);
        EXPECT_EQ(found->second.size, c.size);
        EXPECT_EQ(found->second.path, folder / c.name);
        // Path comparison goes by components and takes "a//b" and "a/b" as equal; comparing the
        // native text also catches a doubled separator.
        EXPECT_EQ(found->second.path.native(), (folder / c.name).native());
    }
    fs::permissions(folder / "Locked", fs::perms::owner_all);

    // The root's items keep one separator.
    FolderListing root("/");
    // Joining with a separator regardless would give "//name" for a folder that already ends in
    // one.
    ASSERT_TRUE(root.next());
    EXPECT_EQ(root.path().native(), "/" + std::string(root.name()));
    EXPECT_EQ(platform::path_in_folder("/data", "a b.iso"), fs::path("/data") / "a b.iso");
}

// A failed open leaves an object that can still be asked: the error stays readable, next() is
// false at once and the name is empty.
TEST(FolderListing, AFolderThatCannotBeOpenedSaysWhy) {
    test_support::TempFolder folder("vesk-listing");
    std::ofstream(folder / "file.txt") << "x";
    struct Case {
        fs::path path;
        std::errc error;
        const char* message;
    };
    const Case cases[] = {
        {folder / "missing", std::errc::no_such_file_or_directory, "No such file or directory"},
        {folder / "file.txt", std::errc::not_a_directory, "Not a directory"},
    };
    for (const Case& c : cases) {
        FolderListing listing(c.path);
        EXPECT_EQ(listing.error(), c.error) << c.path;
        EXPECT_EQ(listing.error().message(), c.message);
        EXPECT_FALSE(listing.next());
        EXPECT_EQ(listing.name(), "");
    }
}

// A folder that may not be read fails to open; one that may be read but not
// searched lists its names with the types the listing gives, and no sizes.
// Root may do both, so the check runs in a child that has given root up.
TEST(FolderListing, PermissionsAreTheFolderOwners) {
    test_support::TempFolder folder("vesk-listing");
    // The child may run under another user id, which needs the search right on the parent folder
    // to reach Locked and Blind at all.
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directory(folder / "Locked");
    fs::create_directory(folder / "Blind");
    std::ofstream(folder / "Blind" / "a.iso") << "a";
    fs::create_symlink("a.iso", folder / "Blind" / "link");
    fs::permissions(folder / "Locked", fs::perms::none);
    // Read without search: the names can be read, but nothing inside can be looked up. So a.iso
    // keeps the type its folder entry carries, while the link, whose target cannot be reached,
    // counts as other.
    fs::permissions(folder / "Blind", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const auto check = [&] {
        // The group goes first, because once the user id is given up the process may no longer
        // change its group. _Exit skips destructors and exit handlers, so the child leaves the
        // parent's folder alone, and each failure has its own code.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            std::_Exit(10);
        }
        FolderListing locked(folder / "Locked");
        if (locked.error() != std::errc::permission_denied || locked.error().message() != "Permission denied" ||
            locked.next()) {
            std::_Exit(11);
        }
        FolderListing blind(folder / "Blind");
        int items = 0;
        while (blind.next()) {
            ++items;
            const bool file = blind.name() == "a.iso";
            const ItemKind kind = blind.kind();
            if (file ? kind != ItemKind::file : kind != ItemKind::other) {
                std::_Exit(12);
            }
            if (blind.file_size()) {
                std::_Exit(13);
            }
        }
        // Sizes that could not be had are no error of the listing itself: it must end without one
        // after exactly two items.
        std::_Exit(blind.error() || items != 2 ? 14 : 0);
    };
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
    // The parent's own rights were taken away too, so they come back before the folder object goes
    // out of scope.
    fs::permissions(folder / "Locked", fs::perms::owner_all);
    fs::permissions(folder / "Blind", fs::perms::owner_all);
}

}  // namespace
