// Importing a pack: the copy with its progress, cancel and leftovers, the
// install with its backup and rollback, and discarding only staging folders.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "gpu/texture_pack/copy.h"
#include "gpu/texture_pack/texture_pack.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"
#include "tests/gpu/texture_pack/pack_files.h"

namespace kelvane::gpu {
namespace {

namespace fs = std::filesystem;
using pack_test::write_file;
using State = TexturePackCopy::State;

using pack_test::kGame;

// Polls every 5 ms for at most 2000 rounds, about 10 s, until the state leaves copying, then joins
// before reading the state once more. The tests look at errors, output and folders only after this
// call, when the worker should no longer be changing them.
State finished(TexturePackCopy& copy) {
    for (int i = 0; i < 2000 && copy.state.load() == State::copying; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    copy.join();
    return copy.state.load();
}

// Turns the bytes one for one into characters, so sizes and contents compare directly with the
// literals the tests wrote.
std::string read_text(const fs::path& path) {
    const std::vector<uint8_t> bytes = read_binary_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// The fixture only builds the paths of root_ and source_ and creates neither folder, so a test has
// to make the ones it needs.
class PackCopy : public testing::Test {
protected:
    // The counts 99 and 999 match no pack used here. A test that sees 2 files in the progress
    // thereby shows that the copy counts for itself instead of passing on the numbers of the
    // check.
    TexturePackCheck review_of(const fs::path& pack) {
        TexturePackCheck review;
        review.pack = pack;
        review.files = 99;
        review.bytes = 999;
        return review;
    }
    // Goes by the name prefix alone. The iterator throws when root_ does not exist, so a test must
    // have created it before calling this.
    std::vector<fs::path> staging_folders() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(root_)) {
            if (entry.path().filename().string().starts_with(".incomplete-")) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    // Has to stay the first member: members are initialized in the order of declaration, and both
    // paths below are built from it.
    test_support::TempFolder temp_{"texcopy"};
    fs::path root_ = temp_ / "textures";
    fs::path source_ = temp_ / "source";
};

TEST_F(PackCopy, CopiesEveryPackFileIntoAStagingFolderWithProgress) {
    write_file(source_ / "textures.ini", std::string("[options]\nhash = xxh64\n"));
    write_file(source_ / "sub" / "a.png", std::string(3 << 20, 'a'));
    // This file and Thumbs.db must not count towards the totals either, which leaves two files:
    // textures.ini and sub/a.png.
    write_file(source_ / ".hidden" / "b.png", std::string("not copied"));
    write_file(source_ / "Thumbs.db", std::string("not copied"));
    fs::create_directories(root_);
    TexturePackCopy copy;
    EXPECT_EQ(copy.state.load(), State::idle);
    // Capturing starts before the worker does, so that no line of its output is missed.
    test_support::Captured out(std::cout);
    copy.start(review_of(source_), root_);
    ASSERT_EQ(finished(copy), State::done);
    const TexturePackCopy::Progress progress = copy.progress();
    EXPECT_EQ(progress.files_total, 2u);
    EXPECT_EQ(progress.files_copied, 2u);
    // The 23 bytes are textures.ini: 9 for the section, 12 for the hash line and 2 newlines. With
    // the 3145728 bytes of a.png that makes 3145751.
    EXPECT_EQ(progress.bytes_total, (3u << 20) + 23);
    EXPECT_EQ(progress.bytes_copied, progress.bytes_total);
    // The last file copied stays the current one. This pins the order too: sub/a.png comes before
    // textures.ini.
    EXPECT_EQ(progress.current, "textures.ini");
    EXPECT_EQ(copy.error(), "");
    EXPECT_EQ(copy.staging.parent_path(), root_);
    EXPECT_TRUE(copy.staging.filename().string().starts_with(".incomplete-"));
    EXPECT_EQ(read_text(copy.staging / "sub" / "a.png").size(), 3u << 20);
    EXPECT_FALSE(fs::exists(copy.staging / ".hidden"));
    EXPECT_FALSE(fs::exists(copy.staging / "Thumbs.db"));
    EXPECT_EQ(out.str(), "[texpack] copied 2 files (3 MB) to " + copy.staging.string() + "\n");
}

TEST_F(PackCopy, AnEmptyPackCopiesNothingAndLeftoversOfEarlierRunsGo) {
    fs::create_directories(source_);
    write_file(root_ / ".incomplete-2020-01-01_00-00-00" / "x.png", std::string("old"));
    // Starts like a staging folder but is a regular file, so the cleanup has to pass over it. The
    // folder made next lacks the final dash and is kept for that reason.
    write_file(root_ / ".incomplete-file", std::string("a file keeps its place"));
    fs::create_directories(root_ / ".incomplete");
    TexturePackCopy copy;
    test_support::Captured out(std::cout);
    copy.start(review_of(source_), root_);
    ASSERT_EQ(finished(copy), State::done);
    // Comparing the whole output also fixes the order: the leftover is reported before the copy
    // is.
    EXPECT_EQ(out.str(), "[texpack] removed an unfinished copy, " + (root_ / ".incomplete-2020-01-01_00-00-00").string() +
                             "\n[texpack] copied 0 files (0 MB) to " + copy.staging.string() + "\n");
    EXPECT_TRUE(fs::is_directory(copy.staging));
    EXPECT_TRUE(fs::exists(root_ / ".incomplete-file"));
    EXPECT_TRUE(fs::exists(root_ / ".incomplete"));
    EXPECT_FALSE(fs::exists(root_ / ".incomplete-2020-01-01_00-00-00"));
}

TEST_F(PackCopy, ACancelBeforeTheFirstFileLeavesNoStagingFolder) {
    // Enough files that the worker is still listing them when the cancel
    // comes: with one file, a quick worker could finish first.
    for (int i = 0; i < 2000; ++i) {
        write_file(source_ / ("t" + std::to_string(i) + ".png"), std::string("a"));
    }
    // staging_folders() below iterates this folder and would throw if it were missing.
    fs::create_directories(root_);
    TexturePackCopy copy;
    const TexturePackCheck review = review_of(source_);
    test_support::Captured out(std::cout);
    // The worker reads the flag before each file; start clears it, so it is
    // set from the moment the worker exists.
    copy.start(review, root_);
    copy.cancel.exchange(true);
    const State end = finished(copy);
    // The cancel can still lose the race on a fast machine. A finished copy is then a correct
    // result that says nothing about cancelling, so the test is skipped and not failed.
    if (end == State::done) {
        GTEST_SKIP() << "the copy ended before the cancel arrived";
    }
    EXPECT_EQ(end, State::cancelled);
    EXPECT_TRUE(staging_folders().empty());
    EXPECT_NE(out.str().find("[texpack] copy cancelled\n"), std::string::npos) << out.str();
}

TEST_F(PackCopy, AFailingFileEndsTheCopyNamingItAndTheStagingFolderGoes) {
    write_file(source_ / "a.png", std::string("a"));
    write_file(source_ / "b.png", std::string("b"));
    fs::create_directories(root_);
    TexturePackCopy copy;
    TexturePackCheck review = review_of(source_);
    {
        // This capture ends with the block, so the one further down holds only the output of the
        // second run.
        test_support::Captured out(std::cout);
        copy.start(review, root_);
        ASSERT_EQ(finished(copy), State::done);
    }
    // A pack file whose name reads, with backslashes as separators, as a
    // way out of the staging folder is refused by name.
    write_file(source_ / "x\\..\\..\\..\\escaped.png", std::string("x"));
    test_support::Captured out(std::cout);
    // The same object is started again after a finished run, and the calls below do so after
    // failed ones. Each start has to replace the state, error and staging path of the run before.
    copy.start(review, root_);
    ASSERT_EQ(finished(copy), State::failed);
    EXPECT_EQ(copy.error(), "cannot copy x/../../../escaped.png: the name leads outside the pack");
    EXPECT_NE(out.str().find("[texpack] copy failed: cannot copy x/../../../escaped.png"), std::string::npos);
    // This is where the name would lead: x and the first pair of dots cancel out, the second pair
    // leaves the staging folder for textures, and the third leaves textures for the temporary
    // folder.
    EXPECT_FALSE(fs::exists(temp_ / "escaped.png"));
    EXPECT_FALSE(fs::exists(copy.staging));
    EXPECT_EQ(staging_folders().size(), 0u) << "the first copy's staging was a leftover to the second";

    // A file standing where the staging folder's parent should be.
    fs::remove(source_ / "x\\..\\..\\..\\escaped.png");
    const fs::path blocked = temp_ / "blocked";
    write_file(blocked, std::string("a file"));
    copy.start(review, blocked);
    ASSERT_EQ(finished(copy), State::failed);
    // rfind with position 0 matches only at the start, so this checks a prefix. What follows the
    // colon is left open, and the staging path must be set even though the folder could not be
    // made.
    EXPECT_EQ(copy.error().rfind("cannot create " + copy.staging.string() + ": ", 0), 0u) << copy.error();

    // A pack folder that cannot be read.
    copy.start(review_of(temp_ / "missing"), root_);
    ASSERT_EQ(finished(copy), State::failed);
    EXPECT_EQ(copy.error().rfind("cannot read " + (temp_ / "missing").string() + ": ", 0), 0u) << copy.error();
}

TEST_F(PackCopy, StagingAndBackupNamesTakenInTheSameSecondGetANumber) {
    // One time value serves the stamp and both calls, so the clock cannot move on to another
    // second between them.
    const auto now = std::chrono::system_clock::now();
    const std::string stamp = timestamp_text(now);
    // The form is that of 2020-01-01_00-00-00: 19 characters, with the underscore at index 10 and
    // dashes in the time, since Windows allows no colon in a file name.
    ASSERT_EQ(stamp.size(), 19u);
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], '_');
    EXPECT_EQ(stamp[13], '-');
    fs::create_directories(root_ / ".backup" / stamp);
    EXPECT_EQ(texture_pack_backup_directory(root_, now), root_ / ".backup" / (stamp + "-2"));
    // With the plain stamp and -2 both taken, the next free number is 3. Counting starts at 2
    // because the name without a number is the first.
    fs::create_directories(root_ / ".backup" / (stamp + "-2"));
    EXPECT_EQ(texture_pack_backup_directory(root_, now), root_ / ".backup" / (stamp + "-3"));
}

TEST_F(PackCopy, InstallMovesTheOldPackAsideAndPutsItBackWhenTheNewOneCannotGoInPlace) {
    const fs::path staged = root_ / ".incomplete-x";
    write_file(staged / "textures.ini", std::string("new"));
    const fs::path backup = root_ / ".backup" / "stamp";
    // Starts out non-empty to show that an install that replaces nothing clears it.
    fs::path replaced = "stale";
    std::string error;
    // Nothing installed yet: no backup folder is made.
    ASSERT_TRUE(install_staged_texture_pack(staged, root_, kGame, backup, replaced, error)) << error;
    EXPECT_TRUE(replaced.empty());
    EXPECT_FALSE(fs::exists(root_ / ".backup"));
    EXPECT_EQ(read_text(root_ / kGame / "textures.ini"), "new");

    // Installed: it moves to the backup.
    write_file(staged / "textures.ini", std::string("newer"));
    ASSERT_TRUE(install_staged_texture_pack(staged, root_, kGame, backup, replaced, error)) << error;
    EXPECT_EQ(replaced, backup / kGame);
    EXPECT_EQ(read_text(backup / kGame / "textures.ini"), "new");
    EXPECT_EQ(read_text(root_ / kGame / "textures.ini"), "newer");

    // The staged folder is gone: the old pack comes back.
    const fs::path second_backup = root_ / ".backup" / "stamp-2";
    // The installed pack has to leave its place before the missing folder is noticed, so this runs
    // the way back as well. replaced still holds the backup path of the previous call and must
    // come out empty.
    EXPECT_FALSE(install_staged_texture_pack(root_ / ".incomplete-gone", root_, kGame, second_backup, replaced, error));
    EXPECT_EQ(error.rfind("cannot put the new pack in place: ", 0), 0u) << error;
    EXPECT_TRUE(replaced.empty());
    EXPECT_EQ(read_text(root_ / kGame / "textures.ini"), "newer");

    // The backup folder cannot be made: nothing moves.
    write_file(root_ / ".backup" / "file", std::string("x"));
    write_file(staged / "textures.ini", std::string("newest"));
    EXPECT_FALSE(install_staged_texture_pack(staged, root_, kGame, root_ / ".backup" / "file" / "b", replaced, error));
    EXPECT_EQ(error.rfind("cannot move the installed pack to " + (root_ / ".backup" / "file" / "b" / kGame).string() + ": ", 0),
              0u)
        << error;
    // The staged pack survives this failure, so the install can be tried again with another backup
    // folder.
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_EQ(read_text(root_ / kGame / "textures.ini"), "newer");
}

TEST_F(PackCopy, DiscardRemovesOnlyStagingFolders) {
    // Each path misses the rule in its own way: the installed pack, a backup, the prefix without
    // its dash, and the prefix in the middle of the name. The file inside shows that the contents
    // stay too.
    for (const fs::path& kept : {root_ / kGame, root_ / ".backup" / "stamp", root_ / ".incomplete", root_ / "x.incomplete-1"}) {
        write_file(kept / "f", std::string("x"));
        discard_staged_texture_pack(kept);
        EXPECT_TRUE(fs::exists(kept / "f")) << kept;
    }
    write_file(root_ / ".incomplete-1" / "f", std::string("x"));
    discard_staged_texture_pack(root_ / ".incomplete-1");
    EXPECT_FALSE(fs::exists(root_ / ".incomplete-1"));
}

}  // namespace
}  // namespace kelvane::gpu
