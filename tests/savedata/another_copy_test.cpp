// Another copy of the program on the same memory stick, as a second process:
// one stopped (SIGSTOP, or Ctrl+Z's SIGTSTP) while it holds the save root,
// one whose flushes are slow, one killed while it holds it, and memory sticks
// whose locks fail or keep nobody out. The game's requests wait at its polls,
// never inside one call, and fail at the bound with the reason; the time is
// the test's own clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/folder_lock.h"
#include "platform/line_writer.h"
#include "platform/stop_signals.h"
#include "savedata/save_root.h"
#include "savedata/save_swap.h"
#include "savedata/savedata_requests.h"
#include "savedata_request_fixture.h"
#include "tests/common/as_nobody.h"
#include "tests/common/stopped_process.h"

namespace savedata_test {
namespace {

namespace fs = std::filesystem;
using namespace kelvane::savedata;

constexpr int64_t kFrameNs = 16'666'667;
const int64_t kBoundNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kLockWaitBound).count();
constexpr uint32_t kUnanswered = 0xFFFFFFFF;

int64_t test_now = 0;
int64_t test_clock() { return test_now; }

int flock_fails(int, int) {
    errno = ENOLCK;
    return -1;
}
int flock_does_nothing(int, int) { return 0; }

std::map<std::string, std::string> tree_of(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        tree[fs::relative(entry.path(), folder).string()] =
            entry.is_regular_file() ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
    }
    return tree;
}

// A second process that holds the save root of `stick` through SaveRoot (so
// with whichever lock the memory stick has) and is then stopped.
class Holder : public test_support::StoppedProcess {
public:
    bool hold_stopped(const fs::path& stick, int stop_signal) {
        return start(
            [&] {
                // Held for as long as the process lives.
                static SaveRoot root;
                return root.open(stick, false);
            },
            stop_signal);
    }
    void let_go() { end(); }
};

std::string another_copy(pid_t pid, const fs::path& stick) {
    const bool listed = std::ifstream("/proc/locks").good();
    return another_copy_text(listed ? static_cast<int>(pid) : 0, stick);
}

class AnotherCopy : public SavedataRequestTest {
protected:
    void SetUp() override {
        SavedataRequestTest::SetUp();
        forget_lock_probes_for_tests();
        test_now = 1'000'000'000;
        k().host_time.now_ns = test_clock;
    }
    void TearDown() override {
        platform::set_flock_for_tests(nullptr);
        set_save_step_hook_for_tests({});
        forget_lock_probes_for_tests();
        SavedataRequestTest::TearDown();
    }

    fs::path root() const { return stick.path() / "PSP" / "SAVEDATA"; }
    uint32_t status() { return utility("sceUtilitySavedataGetStatus", {}); }
    uint32_t result() { return r().memory.load32(kRequest + field::result); }
    void start(uint32_t mode) {
        put_request(mode, "SLOT1");
        r().memory.store32(kRequest + field::result, kUnanswered);
        EXPECT_EQ(utility("sceUtilitySavedataInitStart", {kRequest}), 0u);
    }
    // Polls as a game's frames do, one frame of the test's clock apart,
    // until the dialog finishes (at most `frames` polls); the polls it took.
    int poll_until_finished(int frames) {
        int polls = 0;
        while (polls < frames && status() != 3) {
            ++polls;
            test_now += kFrameNs;
        }
        return polls;
    }
};

// A copy stopped while it holds the save root, by SIGSTOP or SIGTSTP: the
// game's save or load is answered by no poll while it waits (the dialog
// stays visible), the player and the log are told who holds the memory
// stick, and at the bound the request fails with the mode's error; the save
// on the stick is as it was.
TEST_F(AnotherCopy, ARequestMetByAStoppedCopyFailsAtTheBound) {
    struct Case {
        const char* what;
        int stop_signal;
        uint32_t mode;
        uint32_t error;
        const char* kind;
    };
    const Case cases[] = {
        {"save, SIGSTOP", SIGSTOP, 1, kErrorSaveFailed, "save"},
        {"load, SIGTSTP", SIGTSTP, 0, kErrorLoadAccess, "load"},
        {"delete, SIGSTOP", SIGSTOP, 10, kErrorDeleteAccess, "delete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put_request(1, "SLOT1");
        ASSERT_EQ(run_request(), 0u);
        utility("sceUtilitySavedataShutdownStart", {});
        status();
        const auto before = tree_of(root());
        Holder holder;
        ASSERT_TRUE(holder.hold_stopped(stick.path(), c.stop_signal));
        const std::string who = another_copy(holder.pid(), stick.path());

        const std::string err = capture_err([&] {
            start(c.mode);
            const int64_t started = test_now;
            EXPECT_EQ(status(), 1u);
            int polls = 0;
            for (; test_now - started + kFrameNs < kBoundNs; test_now += kFrameNs, ++polls) {
                ASSERT_EQ(status(), 2u) << "poll " << polls;
                ASSERT_EQ(result(), kUnanswered);
                // The notice begins with a capital.
                ASSERT_NE(memory_stick_notice().find(who.substr(1)), std::string::npos) << memory_stick_notice();
            }
            EXPECT_GT(polls, 200);
            test_now += kFrameNs;
            EXPECT_EQ(poll_until_finished(2), 1);
        });
        EXPECT_EQ(result(), c.error);
        EXPECT_NE(err.find("[savedata] " + who + "; the " + mode_name(c.mode) + " request waits for it (at most 5 s)\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("[savedata] the " + std::string(mode_name(c.mode)) + " request failed: " + who), std::string::npos)
            << err;
        EXPECT_NE(memory_stick_notice().find(std::string("The game's ") + c.kind + " failed: "), std::string::npos)
            << memory_stick_notice();
        EXPECT_EQ(tree_of(root()), before);
        test_now += 10'000'000'000;
        EXPECT_EQ(memory_stick_notice(), "");
        utility("sceUtilitySavedataShutdownStart", {});
        status();
        holder.let_go();
    }
}

// Once the stopped copy lets go, the next poll runs the waiting request,
// and the player's notice goes away.
TEST_F(AnotherCopy, AWaitingRequestGoesOnOnceTheOtherCopyLetsGo) {
    Holder holder;
    fs::create_directories(root());
    ASSERT_TRUE(holder.hold_stopped(stick.path(), SIGSTOP));
    const std::string err = capture_err([&] {
        start(1);
        for (int poll = 0; poll < 10; ++poll, test_now += kFrameNs) {
            EXPECT_EQ(status(), poll == 0 ? 1u : 2u);
        }
        EXPECT_NE(memory_stick_notice(), "");
        holder.let_go();
        EXPECT_EQ(poll_until_finished(3), 1);
    });
    EXPECT_EQ(result(), 0u);
    EXPECT_EQ(memory_stick_notice(), "");
    EXPECT_NE(err.find("[savedata] the memory stick is free again; the AUTOSAVE request went on after "), std::string::npos)
        << err;
    EXPECT_TRUE(fs::is_regular_file(root() / (kGame + "SLOT1") / "PARAM.SFO"));
}

// A stop signal while a request waits fails it at the next poll, so the run
// goes on to stop in order. In a process of its own: the signal stays
// received for the rest of that process.
TEST_F(AnotherCopy, AStopSignalEndsTheWait) {
    Holder holder;
    fs::create_directories(root());
    ASSERT_TRUE(holder.hold_stopped(stick.path(), SIGSTOP));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::catch_stop_signals();
        test_support::Captured err(std::cerr);
        start(1);
        status();
        const bool waited = status() == 2;
        ::raise(SIGTERM);
        const bool failed = status() == 2 && status() == 3 && result() == kErrorSaveFailed;
        ::_exit(waited && failed ? 0 : 1);
    }
    int exit_status = 0;
    ASSERT_EQ(::waitpid(child, &exit_status, 0), child);
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0);
}

// A copy whose flushes are slow (200 ms each) and that saves again 30 ms
// after each save: each of the game's saves that meets its hold waits at
// the polls and then succeeds; none fails. The test's clock moves a
// millisecond a poll.
TEST_F(AnotherCopy, ASlowCopyOnlyDelaysTheSaves) {
    put_request(1, "SLOT1");
    ASSERT_EQ(run_request(), 0u);
    utility("sceUtilitySavedataShutdownStart", {});
    status();
    int staging[2];
    ASSERT_EQ(::pipe(staging), 0);
    const pid_t slow = ::fork();
    ASSERT_GE(slow, 0);
    if (slow == 0) {
        ::close(staging[0]);
        set_save_step_hook_for_tests([&](std::string_view step) {
            if (step == "stage") {
                const char said = 's';
                (void)!::write(staging[1], &said, 1);
            } else if (step.starts_with("flush ")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            return 0;
        });
        for (;;) {
            std::string message;
            write_save(stick.path(), request_save_files(r().memory, kRequest, "SLOT2"), SaveContents{{1, 2, 3}},
                       message);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }
    ::close(staging[1]);
    int waited = 0;
    const std::string err = capture_err([&] {
        for (int round = 0; round < 3; ++round) {
            // A save of the other copy's that began now, and holds the root.
            ::fcntl(staging[0], F_SETFL, O_NONBLOCK);
            char said = 0;
            while (::read(staging[0], &said, 1) == 1) {
            }
            ::fcntl(staging[0], F_SETFL, 0);
            ASSERT_EQ(::read(staging[0], &said, 1), 1);
            start(1);
            int polls = 0;
            while (status() != 3) {
                ++polls;
                test_now += 1'000'000;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            waited += polls > 1 ? 1 : 0;
            EXPECT_EQ(result(), 0u) << "round " << round;
            utility("sceUtilitySavedataShutdownStart", {});
            status();
        }
    });
    ::kill(slow, SIGKILL);
    ::waitpid(slow, nullptr, 0);
    ::close(staging[0]);
    EXPECT_EQ(waited, 3) << err;
    EXPECT_EQ(err.find("request failed"), std::string::npos) << err;
    EXPECT_EQ(err.find("save failed"), std::string::npos) << err;
}

// A memory stick whose locks fail (ENOLCK) or keep nobody out: the first
// open finds out and says once which way the copies take turns; a copy
// holding the root keeps another out, named by its process id, through the
// lock file; a copy killed while it holds it is taken over, and nothing of
// the lock files stays once the root is let go.
TEST_F(AnotherCopy, AStickWithoutWorkingLocksIsHeldThroughALockFile) {
    struct Case {
        const char* what;
        platform::FlockCall call;
        const char* logged;
    };
    const Case cases[] = {
        {"locks fail", flock_fails, "cannot be locked (No locks available)"},
        {"locks keep nobody out", flock_does_nothing, "takes locks that keep no other holder out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(stick.path() / "PSP");
        fs::create_directories(root());
        forget_lock_probes_for_tests();
        platform::forget_first_times_for_tests();
        platform::set_flock_for_tests(c.call);
        const std::string err = capture_err([&] {
            for (int i = 0; i < 2; ++i) {
                SaveRoot mine;
                EXPECT_TRUE(mine.open(stick.path(), false)) << mine.refusal();
            }
        });
        const std::string line = "[savedata] the save root " + root().string() + " " + c.logged +
                                 "; copies of the program on this memory stick take turns through the lock file " +
                                 root().string() + "/.lock instead\n";
        EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(err.find(line), err.rfind(line)) << "said more than once: " << err;

        Holder holder;
        ASSERT_TRUE(holder.hold_stopped(stick.path(), SIGSTOP));
        SaveRoot refused;
        EXPECT_FALSE(refused.open(stick.path(), false));
        EXPECT_TRUE(refused.busy());
        EXPECT_EQ(refused.holder(), holder.pid());
        EXPECT_EQ(refused.refusal(), another_copy_text(holder.pid(), stick.path()));
        holder.let_go();
        {
            SaveRoot taken;
            EXPECT_TRUE(taken.open(stick.path(), false)) << taken.refusal();
        }
        EXPECT_TRUE(fs::is_empty(root())) << c.what;
    }
}

// The same memory stick in the hands of a user who cannot write in its
// save root: no lock file can be made there, so the saves are read without
// one, and a save that cannot be written says why.
TEST_F(AnotherCopy, AStickWithoutLocksThatThisCopyCannotWriteInIsStillRead) {
    SaveFiles files;
    files.game_name = kGame;
    files.save_name = "SLOT1";
    files.file_name = "DATA.BIN";
    SaveContents contents;
    contents.data = {1, 2, 3};
    std::string message;
    ASSERT_TRUE(write_save(stick.path(), files, contents, message)) << message;
    test_support::give_to_nobody(stick.path());
    fs::permissions(root(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    platform::set_flock_for_tests(flock_fails);
    const int code = test_support::run_as_nobody([&] {
        const LoadResult loaded = load_save(stick.path(), files);
        std::string refused;
        const bool written = write_save(stick.path(), files, contents, refused);
        return loaded.status == LoadStatus::ok && loaded.contents.data == contents.data && !written &&
               refused.find("Permission denied") != std::string::npos;
    });
    fs::permissions(root(), fs::perms::owner_all, fs::perm_options::add);
    ASSERT_NE(code, 2) << "cannot become an unprivileged user";
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace savedata_test
