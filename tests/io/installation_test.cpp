/*
 * Runs install() on made-up game images in a temporary directory and inspects what it leaves in
 * the game directory. The fixture points the global game profile at the kit's program and answers
 * the free-space question itself, then undoes both. The progress callback does double duty: it
 * records the reported steps, and it is where tests throw or damage the copy in mid-run. Tests of
 * failure first lay down an older installation with recognisable contents and then check that it
 * survived unchanged.
 */
#include "io/install/installation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "config/game_profile.h"
#include "config/sha256.h"
#include "config/installation.h"
#include "config/user_data_folder.h"
#include "tests/io/game_disc.h"
#include "tests/io/iso_fixture.h"

namespace kelvane::install {
namespace {

using test::Bytes;
using test::TempDir;
namespace fs = std::filesystem;

// The image of the supported game around the kit's program, with `padding`
// bytes of filler so the copy takes several blocks when a test wants it.
fs::path make_game_disc(const TempDir& dir, const std::string& name, size_t padding = 0) {
    return test::make_game_disc(dir.path(), name, {}, game().title, padding);
}

// The profile knows the kit's program as both the disc's and the prepared
// executable; the original profile comes back afterwards.
class InstallationTest : public testing::Test {
protected:
    // saved_ is declared first, so it copies the profile before the body overwrites the digests.
    // digest_ is a member, not a local, so that the c_str() handed to the profile stays valid for
    // the whole test.
    InstallationTest() : saved_(mutable_game_for_tests()), digest_(ambrel::sha256_bytes(test::demo_program())) {
        mutable_game_for_tests().disc_executable_sha256 = digest_.c_str();
        mutable_game_for_tests().executable_sha256 = digest_.c_str();
        free_space = std::nullopt;
        // Reads free_space at the time of the call, so a test may change the value between two
        // installs. No value means that the free space is unknown, which is different from 0.
        set_space_query_for_tests([](const fs::path&) { return free_space; });
    }
    ~InstallationTest() override {
        set_space_query_for_tests(nullptr);
        // The body runs before the members are destroyed, so the profile stops using digest_ while
        // that string still exists.
        mutable_game_for_tests() = saved_;
    }

    static std::string read_text(const fs::path& path) {
        const Bytes bytes = test::read_host_file(path);
        return std::string(bytes.begin(), bytes.end());
    }

    static std::string quoted(const fs::path& path) { return "\"" + path_to_utf8(path) + "\""; }

    // An earlier finished installation with a copied image.
    void make_previous_installation(const fs::path& game_dir) {
        test::write_file(game_dir / "EBOOT.ELF", {'o', 'l', 'd'});
        test::write_file(game_dir / "disc.iso", {'o', 'l', 'd', 'i', 's', 'o'});
        // Default settings count as a record of the copied disc.iso; the in-place test relies on
        // that when it expects the old copy to be removed.
        save_settings(game_dir, UserSettings{});
    }

    // `settings` is the text of settings.ini read before install() ran. Comparing it whole shows
    // that a failed run did not rewrite the record.
    void expect_previous_installation(const fs::path& game_dir, const std::string& settings) {
        EXPECT_EQ(read_text(game_dir / "EBOOT.ELF"), "old");
        EXPECT_EQ(read_text(game_dir / "disc.iso"), "oldiso");
        EXPECT_EQ(read_text(game_dir / "settings.ini"), settings);
        EXPECT_FALSE(fs::exists(game_dir / "EBOOT.ELF.part"));
        EXPECT_FALSE(fs::exists(game_dir / "disc.iso.part"));
    }

    static inline std::optional<uint64_t> free_space;
    TempDir dir;

private:
    GameProfile saved_;
    std::string digest_;
};

using Report = std::tuple<std::string, uint64_t, uint64_t>;

// The filler is 17 MiB and a block is 8 MiB (8388608 bytes), so the copy reports 0, 8388608,
// 16777216 and then the full size for the shorter last block.
TEST_F(InstallationTest, CopiesTheImageInBlocksAndRecordsTheCopy) {
    const fs::path image = make_game_disc(dir, "game.iso", 17 * 1048576);
    const fs::path game_dir = dir / "data" / "game";
    const uint64_t size = fs::file_size(image);
    const uint64_t elf_size = test::demo_program().size();
    std::vector<Report> reports;

    install(image, ImageStorage::copy, game_dir,
            [&](const std::string& step, uint64_t done, uint64_t total) { reports.emplace_back(step, done, total); });

    // A step opens with nothing done and closes with done equal to total. The total may change on
    // the way: the preparation starts as 0 of 1 and ends as elf_size of elf_size.
    const std::vector<Report> expected = {
        {"Copying the disc image", 0, size},        {"Copying the disc image", 8388608, size},
        {"Copying the disc image", 16777216, size}, {"Copying the disc image", size, size},
        {"Preparing the executable", 0, 1},         {"Preparing the executable", elf_size, elf_size},
    };
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(test::read_host_file(game_dir / "disc.iso"), test::read_host_file(image));
    EXPECT_EQ(test::read_host_file(game_dir / "EBOOT.ELF"), test::demo_program());
    // A copy is recorded by its bare name, relative to the game directory, while an image used in
    // place is recorded by its absolute path.
    EXPECT_EQ(load_settings(game_dir).disc_image, fs::path("disc.iso"));
    EXPECT_FALSE(fs::exists(game_dir / "disc.iso.part"));
    EXPECT_FALSE(fs::exists(game_dir / "EBOOT.ELF.part"));
    ASSERT_TRUE(find_installation(game_dir).has_value());
}

TEST_F(InstallationTest, ChecksFreeSpaceWithTheMarginBeforeCopying) {
    const fs::path image = make_game_disc(dir, "game.iso");
    const uint64_t needed = fs::file_size(image) + 67108864;
    EXPECT_EQ(space_needed_to_copy(ImageInfo{fs::file_size(image)}), needed);
    struct Case {
        const char* what;
        std::optional<uint64_t> free;
        bool installs;
    };
    // `needed` is the image size plus a margin of 64 MiB (67108864 bytes). The limit is inclusive:
    // exactly that much passes and one byte fewer is refused. Unknown free space does not block
    // the installation.
    const std::vector<Case> cases = {
        {"exactly enough", needed, true},
        {"one byte short", needed - 1, false},
        {"nothing free", 0, false},
        {"free space unknown", std::nullopt, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path game_dir = dir / ("game" + std::to_string(n++));
        free_space = c.free;
        if (c.installs) {
            install(image, ImageStorage::copy, game_dir, {});
            EXPECT_TRUE(fs::exists(game_dir / "disc.iso"));
            continue;
        }
        try {
            install(image, ImageStorage::copy, game_dir, {});
            ADD_FAILURE() << "installed";
        } catch (const InstallError& e) {
            // Dereferencing c.free relies on the refused cases having a value; the one case
            // without a value installs and does not get here.
            EXPECT_EQ(std::string(e.what()),
                      "Not enough free space to copy the disc image: it needs " + megabytes_text(needed) + " in " +
                          quoted(game_dir) + " and " + megabytes_text(*c.free) +
                          " is free. Free up space, or choose to use the image where it is.");
        }
        EXPECT_FALSE(fs::exists(game_dir / "disc.iso.part"));
        EXPECT_FALSE(fs::exists(game_dir / "disc.iso"));
        EXPECT_FALSE(fs::exists(game_dir / "EBOOT.ELF"));
    }
}

TEST_F(InstallationTest, AnImageThatIsAlreadyTheCopyIsNeitherCheckedForSpaceNorCopied) {
    const fs::path game_dir = dir / "game";
    fs::create_directories(game_dir);
    const fs::path image = make_game_disc(dir, "game.iso");
    fs::rename(image, game_dir / "disc.iso");
    // With 0 bytes free a real copy would be refused, so success shows that the space check was
    // skipped.
    free_space = 0;
    std::vector<std::string> steps;

    install(game_dir / "disc.iso", ImageStorage::copy, game_dir,
            [&](const std::string& step, uint64_t, uint64_t) { steps.push_back(step); });

    // Two equal entries: the opening and the closing report of the preparation. A copy would have
    // put its own steps in front.
    EXPECT_EQ(steps, std::vector<std::string>(2, "Preparing the executable"));
    EXPECT_EQ(load_settings(game_dir).disc_image, fs::path("disc.iso"));
    EXPECT_TRUE(fs::exists(game_dir / "EBOOT.ELF"));
}

TEST_F(InstallationTest, InPlaceRecordsTheAbsolutePathAndRemovesAnEarlierCopyLast) {
    const fs::path game_dir = dir / "game";
    make_previous_installation(game_dir);
    const fs::path image = make_game_disc(dir, "game.iso");
    std::vector<std::string> steps;
    bool copy_there_while_preparing = false;

    install(image, ImageStorage::in_place, game_dir, [&](const std::string& step, uint64_t, uint64_t) {
        steps.push_back(step);
        // Each report overwrites the flag, so it ends up describing the last one, when the new
        // executable is ready but the old installation must still be complete.
        copy_there_while_preparing = fs::exists(game_dir / "disc.iso");
    });

    EXPECT_EQ(steps, std::vector<std::string>(2, "Preparing the executable"));
    EXPECT_TRUE(copy_there_while_preparing);
    EXPECT_EQ(load_settings(game_dir).disc_image, fs::absolute(image));
    EXPECT_FALSE(fs::exists(game_dir / "disc.iso"));
    EXPECT_EQ(test::read_host_file(game_dir / "EBOOT.ELF"), test::demo_program());

    // The player's own image inside the folder under the copy's name stays.
    fs::rename(image, game_dir / "disc.iso");
    // The record left by the first run names an absolute path, not a copy, and the chosen image is
    // now disc.iso itself. Deleting it as an old copy would destroy the file that the new settings
    // point to.
    install(game_dir / "disc.iso", ImageStorage::in_place, game_dir, {});
    EXPECT_TRUE(fs::exists(game_dir / "disc.iso"));
    EXPECT_EQ(load_settings(game_dir).disc_image, fs::absolute(game_dir / "disc.iso"));
}

// Only a disc.iso that the folder's record names as its copy goes: a file of
// that name that no installation recorded, or one left after the record
// moved to another image, is the player's own.
TEST_F(InstallationTest, InPlaceLeavesADiscImageItDidNotCopy) {
    const fs::path image = make_game_disc(dir, "game.iso");
    const Bytes players = {'m', 'i', 'n', 'e'};
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> prepare;
    };
    // The first folder has no record, the second has one for an image elsewhere, and the third has
    // a settings.ini that says nothing about an image, which must not pass for a record of a copy.
    const Case cases[] = {
        {"no record at all", [](const fs::path&) {}},
        {"a record of another image",
         [&](const fs::path& game_dir) {
             test::write_file(game_dir / "EBOOT.ELF", {'o', 'l', 'd'});
             save_settings(game_dir, UserSettings{fs::absolute(image)});
         }},
        {"settings without the installer's key",
         [](const fs::path& game_dir) { test::write_file(game_dir / "settings.ini", {'a', '=', '1', '\n'}); }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path game_dir = dir / ("game" + std::to_string(index++));
        fs::create_directories(game_dir);
        c.prepare(game_dir);
        // Written after prepare, so the folder holds the player's bytes whatever the case set up.
        test::write_file(game_dir / "disc.iso", players);
        install(image, ImageStorage::in_place, game_dir, {});
        EXPECT_EQ(load_settings(game_dir).disc_image, fs::absolute(image));
        EXPECT_EQ(test::read_host_file(game_dir / "disc.iso"), players);
    }
}

// Every report is a point where the player may cancel or the caller may
// fail; each leaves the earlier installation as it was and no part files.
TEST_F(InstallationTest, StoppingAtAnyStepLeavesThePreviousInstallation) {
    const fs::path image = make_game_disc(dir, "game.iso");
    struct Case {
        ImageStorage storage;
        int stop_at;  // the report that throws, counted from 0
        bool cancel;  // else a failure of the caller's own
    };
    std::vector<Case> cases;
    for (bool cancel : {true, false}) {
        // The unpadded image is copied in one block, so a copying run makes four reports: start
        // and end of the copy, start and end of the preparation. In place there are only the last
        // two. A new report in install() needs a higher bound here to be covered.
        for (int i = 0; i < 4; ++i) {
            cases.push_back({ImageStorage::copy, i, cancel});
        }
        for (int i = 0; i < 2; ++i) {
            cases.push_back({ImageStorage::in_place, i, cancel});
        }
    }
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "storage " << static_cast<int>(c.storage) << ", report " << c.stop_at
                                        << (c.cancel ? ", cancel" : ", failure"));
        const fs::path game_dir = dir / ("game" + std::to_string(n++));
        make_previous_installation(game_dir);
        const std::string settings = read_text(game_dir / "settings.ini");
        int reports = 0;
        const ProgressFunction progress = [&](const std::string&, uint64_t, uint64_t) {
            // The counter is compared before it goes up: with stop_at 2, reports 0 and 1 pass and
            // the third, the start of the preparation when copying, throws.
            if (reports++ == c.stop_at) {
                if (c.cancel) {
                    throw InstallCancelled();
                }
                throw std::runtime_error("stopped");
            }
        };
        if (c.cancel) {
            // A cancellation reaches the caller under its own type, while the runtime_error of the
            // other branch arrives as an InstallError with its text wrapped in a sentence.
            EXPECT_THROW(install(image, c.storage, game_dir, progress), InstallCancelled);
        } else {
            try {
                install(image, c.storage, game_dir, progress);
                ADD_FAILURE() << "installed";
            } catch (const InstallError& e) {
                EXPECT_EQ(std::string(e.what()), "Setup failed: stopped.");
            }
        }
        // This holds for the last report too, so the new files may take the places of the old ones
        // only after that report has returned.
        expect_previous_installation(game_dir, settings);
    }
}

// An allocation that fails says so, rather than naming the exception's type.
TEST_F(InstallationTest, RunningOutOfMemorySaysSo) {
    const fs::path image = make_game_disc(dir, "game.iso");
    const fs::path game_dir = dir / "game";
    make_previous_installation(game_dir);
    const std::string settings = read_text(game_dir / "settings.ini");
    try {
        // The what() text of bad_alloc is up to the standard library, so the expected message has
        // to be install()'s own wording.
        install(image, ImageStorage::copy, game_dir,
                [](const std::string&, uint64_t, uint64_t) { throw std::bad_alloc(); });
        ADD_FAILURE() << "installed";
    } catch (const InstallError& e) {
        EXPECT_EQ(std::string(e.what()), "Setup failed: the computer ran out of memory.");
    }
    expect_previous_installation(game_dir, settings);
}

TEST_F(InstallationTest, FailuresKeepThePreviousInstallationAndNameTheirCause) {
    const fs::path image = make_game_disc(dir, "game.iso");
    const fs::path blocker = dir / "a file";
    test::write_file(blocker, {'x'});
    // A SHA-256 digest has 64 hex digits, so this one is well formed and yet does not match the
    // kit's program.
    const std::string other_digest(64, 'a');

    // A copy damaged on the way fails the second look.
    {
        const fs::path game_dir = dir / "damaged";
        make_previous_installation(game_dir);
        const std::string settings = read_text(game_dir / "settings.ini");
        const uint64_t size = fs::file_size(image);
        try {
            install(image, ImageStorage::copy, game_dir, [&](const std::string&, uint64_t done, uint64_t) {
                // Reached at the last report of the copy, when all the data is in the part file
                // and the comparison with the original is still to come.
                if (done == size) {
                    // The zeros have the length of the real image, so a check of the size alone
                    // would let them through.
                    test::write_file(game_dir / "disc.iso.part", Bytes(size, 0));
                }
            });
            ADD_FAILURE() << "installed";
        } catch (const InstallError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "The copy of the disc image does not match the original. Check the disk and try again.");
        }
        expect_previous_installation(game_dir, settings);
    }

    // A game directory that cannot be created.
    {
        // The parent is a regular file, so creating the directory fails with ENOTDIR.
        const fs::path game_dir = blocker / "game";
        try {
            install(image, ImageStorage::in_place, game_dir, {});
            ADD_FAILURE() << "installed";
        } catch (const InstallError& e) {
            EXPECT_EQ(std::string(e.what()), "Setup could not write to " + quoted(game_dir) + ": " +
                                                 std::error_code(ENOTDIR, std::system_category()).message() + ".");
        }
    }

    // The player's image under the name of the copy's part file stays whole.
    {
        const fs::path game_dir = dir / "part-named";
        fs::create_directories(game_dir);
        // This is the very file the copy would write to. Opening it for writing would empty the
        // source before it had been read, so install() has to refuse first.
        const fs::path chosen = game_dir / "disc.iso.part";
        fs::copy_file(image, chosen);
        try {
            install(chosen, ImageStorage::copy, game_dir, {});
            ADD_FAILURE() << "installed";
        } catch (const InstallError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot write " + quoted(chosen) + ".");
        }
        EXPECT_EQ(test::read_host_file(chosen), test::read_host_file(image));
    }

    // A prepared executable the build does not know, after a finished copy.
    {
        const fs::path game_dir = dir / "unknown";
        make_previous_installation(game_dir);
        const std::string settings = read_text(game_dir / "settings.ini");
        // The disc's executable still matches its own digest, so the image is accepted and copied;
        // only the prepared one is unknown. The changed profile lasts until the fixture's
        // destructor, so a block added after this one would run with it too.
        mutable_game_for_tests().executable_sha256 = other_digest.c_str();
        mutable_game_for_tests().allow_unrecognised_executable = false;
        try {
            install(image, ImageStorage::copy, game_dir, {});
            ADD_FAILURE() << "installed";
        } catch (const InstallError& e) {
            // rfind with position 0 can match only at the start, so this tests for a prefix and
            // leaves the rest of the message open.
            EXPECT_EQ(std::string(e.what()).rfind("Setup failed: EBOOT.BIN is not an executable of ", 0), 0u)
                << e.what();
        }
        expect_previous_installation(game_dir, settings);
    }
}

}  // namespace
}  // namespace kelvane::install
