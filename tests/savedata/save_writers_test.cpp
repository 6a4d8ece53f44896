// Saves of one memory stick in the hands of more than one writer, of a
// file system that fails, and of links out of the stick: two instances of
// the program saving and loading one slot and killed at random, a recovery
// whose moves fail, a root flush that fails, leftovers that will not go,
// a read-only old save in the hands of a user who is not root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "save_folders.h"
#include "savedata/save_backups.h"
#include "savedata/save_export.h"
#include "savedata/save_root.h"
#include "savedata/save_swap.h"
#include "platform/atomic_file.h"
#include "platform/folder_handles.h"
#include "platform/folder_lock.h"
#include "platform/line_writer.h"
#include "tests/common/as_nobody.h"

namespace {

using namespace savedata_test;
using sd::LoadStatus;

const std::string kFolder = game_folder("P0000");

int flock_fails(int, int) {
    errno = ENOLCK;
    return -1;
}
int flock_does_nothing(int, int) { return 0; }

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        names.insert(it->path().filename().string());
    }
    return names;
}

// Every entry under a folder with the bytes of its regular files, links
// not followed.
std::map<std::string, Bytes> tree_of(const fs::path& folder) {
    std::map<std::string, Bytes> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        tree[name] = entry.is_regular_file() && !entry.is_symlink() ? file_bytes(entry.path()) : Bytes{};
    }
    return tree;
}

// Version n of the slot: its data, titles and icon all carry n, so a save
// mixed from two versions shows.
sd::SaveContents version(uint32_t n) {
    sd::SaveContents contents = save_contents(pattern(16 * 1024, static_cast<uint8_t>(n)));
    for (int i = 0; i < 4; ++i) {
        contents.data[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    }
    contents.savedata_title = "Version " + std::to_string(n);
    contents.icon0 = Bytes{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0x89};
    return contents;
}

// The version the slot holds whole, or a text saying what is wrong.
std::string whole_version(const fs::path& stick, uint32_t& n) {
    const sd::LoadResult loaded = sd::load_save(stick, save_files(kFolder, Protection::mode5));
    if (loaded.status != LoadStatus::ok) {
        return "the save does not load: " + loaded.message;
    }
    const Bytes& data = loaded.contents.data;
    n = uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24;
    const sd::SaveContents expected = version(n);
    // Mode 5 pads the data to a whole block.
    if (!std::equal(expected.data.begin(), expected.data.end(), data.begin()) ||
        loaded.contents.savedata_title != expected.savedata_title) {
        return "the data and the titles are of two versions";
    }
    const fs::path folder = sd::savedata_root(stick) / kFolder;
    if (file_bytes(folder / "ICON0.PNG") != expected.icon0) {
        return "the icon is of another version";
    }
    if (names_in(folder) != std::set<std::string>{"PARAM.SFO", "DATA.BIN", "ICON0.PNG"}) {
        return "the save folder holds other files";
    }
    if (names_in(sd::savedata_root(stick)) != std::set<std::string>{kFolder}) {
        return "something lies beside the save";
    }
    return {};
}

class SaveWriters : public SaveFolderTest {
public:
    void TearDown() override {
        sd::set_save_step_hook_for_tests({});
        platform::set_flock_for_tests(nullptr);
        sd::forget_lock_probes_for_tests();
        SaveFolderTest::TearDown();
    }

    bool write(uint32_t n, std::string& message) {
        return sd::write_save(stick(), save_files(kFolder, Protection::mode5), version(n), message);
    }
    void write_ok(uint32_t n) {
        std::string message;
        ASSERT_TRUE(write(n, message)) << message;
    }
    fs::path folder() const { return root() / kFolder; }
};

// Children that are killed and waited for however the test ends.
struct Children {
    std::array<pid_t, 2> pids{-1, -1};
    ~Children() {
        for (pid_t& pid : pids) {
            end(pid);
        }
    }
    // SIGKILL and the wait; whether it was the kill that ended it.
    static bool end(pid_t& pid) {
        if (pid <= 0) {
            return true;
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        const bool killed = ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status);
        pid = -1;
        return killed;
    }
};

// What a child reports of each request it made.
enum Report : char {
    saved = 'S',
    save_failed_as_injected = 'I',
    save_failed = 'F',
    loaded = 'L',
    load_missed = 'N',
    load_broken = 'B',
};

// Two processes save and load one slot at once, each taking its turn after the
// other's request (the second through another game folder whose memory
// stick is a link to the same folder), and both are killed at a random moment (after a random
// count of answers, never a wall-time wait): every save that was answered
// succeeded unless its failure was injected, every load of the save, which
// always exists, was answered with it, and after the kill the slot holds
// one version whole with nothing beside it.
TEST_F(SaveWriters, TwoProcessesOnOneSlotKilledAtRandomLeaveItWhole) {
    struct Case {
        const char* what;
        bool exchange;
        // Every this many "move in" steps fail with ENOSPC; 0 for none.
        int failing_move_in;
        // Every this many "sync root" steps fail with EIO; 0 for none.
        int failing_root_flush;
        // The memory stick's locks: the system's, or ones that fail or keep
        // nobody out (the copies then take turns through a lock file).
        platform::FlockCall flock = nullptr;
    };
    const Case cases[] = {
        {"by exchange", true, 0, 0},
        {"by renames", false, 0, 0},
        {"by renames, moving in fails now and then", false, 5, 0},
        {"by exchange, the root flush fails now and then", true, 0, 4},
        {"by exchange, locks fail", true, 0, 0, flock_fails},
        {"by renames, locks keep nobody out", false, 0, 0, flock_does_nothing},
    };
    std::mt19937 random(62);
    const fs::path other_game_stick = temp / "other-game" / "ms0";
    fs::create_directories(other_game_stick.parent_path());
    fs::create_directory_symlink(stick(), other_game_stick);
    for (const Case& c : cases) {
        std::map<char, int> seen;
        platform::set_flock_for_tests(c.flock);
        for (int round = 0; round < 12; ++round) {
            fs::remove_all(stick());
            sd::forget_lock_probes_for_tests();
            write_ok(1);
            Children children;
            std::array<int, 2> pipes{-1, -1};
            for (int who = 0; who < 2; ++who) {
                int report[2];
                ASSERT_EQ(::pipe(report), 0);
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    ::close(report[0]);
                    for (int other = 0; other < who; ++other) {
                        ::close(pipes[static_cast<size_t>(other)]);
                    }
                    int moves = 0;
                    int flushes = 0;
                    bool injected = false;
                    sd::set_save_step_hook_for_tests([&](std::string_view step) {
                        if (!c.exchange && step == "exchange") {
                            return EINVAL;
                        }
                        if (step == "move in" && c.failing_move_in != 0 && ++moves % c.failing_move_in == 0) {
                            injected = true;
                            return ENOSPC;
                        }
                        if (step == "sync root" && c.failing_root_flush != 0 && ++flushes % c.failing_root_flush == 0) {
                            return EIO;
                        }
                        return 0;
                    });
                    const fs::path mine = who == 0 ? stick() : other_game_stick;
                    for (uint32_t i = 1;; ++i) {
                        injected = false;
                        std::string message;
                        // A request the other's hold refused is tried again, as the
                        // savedata requests try it at the game's next poll.
                        bool ok = false;
                        do {
                            sd::take_lock_refusal();
                            ok = sd::write_save(mine, save_files(kFolder, Protection::mode5),
                                                version(static_cast<uint32_t>(who + 1) * 100000 + i), message);
                        } while (!ok && sd::take_lock_refusal().has_value());
                        char said = ok ? saved : injected ? save_failed_as_injected : save_failed;
                        (void)!::write(report[1], &said, 1);
                        sd::LoadResult got;
                        do {
                            sd::take_lock_refusal();
                            got = sd::load_save(mine, save_files(kFolder, Protection::mode5));
                        } while (sd::take_lock_refusal().has_value());
                        said = got.status == LoadStatus::ok ? loaded
                               : got.status == LoadStatus::no_save ? load_missed
                                                                   : load_broken;
                        (void)!::write(report[1], &said, 1);
                    }
                }
                ::close(report[1]);
                children.pids[static_cast<size_t>(who)] = child;
                pipes[static_cast<size_t>(who)] = report[0];
            }
            // The kill comes after a random count of answers from both.
            const int answers = std::uniform_int_distribution<int>(2, 60)(random);
            for (int got = 0; got < answers;) {
                pollfd ready[2] = {{pipes[0], POLLIN, 0}, {pipes[1], POLLIN, 0}};
                ASSERT_GT(::poll(ready, 2, -1), 0);
                for (int who = 0; who < 2; ++who) {
                    char said = 0;
                    if ((ready[who].revents & POLLIN) != 0 && ::read(pipes[static_cast<size_t>(who)], &said, 1) == 1) {
                        ++seen[said];
                        ++got;
                    }
                }
            }
            for (int who = 0; who < 2; ++who) {
                EXPECT_TRUE(Children::end(children.pids[static_cast<size_t>(who)])) << c.what << ": a child ended on its own";
                char said = 0;
                while (::read(pipes[static_cast<size_t>(who)], &said, 1) == 1) {
                    ++seen[said];
                }
                ::close(pipes[static_cast<size_t>(who)]);
            }
            uint32_t n = 0;
            const std::string wrong = whole_version(stick(), n);
            EXPECT_EQ(wrong, "") << c.what << ", round " << round << " (version " << n << ")";
        }
        EXPECT_EQ(seen[save_failed], 0) << c.what;
        EXPECT_EQ(seen[load_missed], 0) << c.what;
        EXPECT_EQ(seen[load_broken], 0) << c.what;
        EXPECT_GT(seen[saved], 0) << c.what;
        EXPECT_GT(seen[loaded], 0) << c.what;
        if (c.failing_move_in != 0) {
            EXPECT_GT(seen[save_failed_as_injected], 0) << c.what;
        }
    }
}

// A kill between the two renames leaves no save under its name, the old
// one set aside and the new one complete beside it. The next use moves one
// of them in; when every move fails, both stay, the reason is logged, and
// the use after tries again. Nothing is ever removed while the name is
// empty.
TEST_F(SaveWriters, RecoveryKeepsBothCopiesUntilOneIsInPlace) {
    struct Case {
        const char* what;
        std::set<std::string> failing;  // recovery steps that fail with ENOSPC
        // The version found at the next use; 0 for none.
        uint32_t next;
        bool logged;
    };
    const Case cases[] = {
        {"nothing fails: the old save goes back", {}, 1, false},
        {"moving the old one back fails: the new one goes in", {"move back"}, 2, false},
        {"every move fails: both stay", {"move back", "move in"}, 0, true},
    };
    for (const Case& c : cases) {
        fs::remove_all(stick());
        write_ok(1);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            sd::set_save_step_hook_for_tests([](std::string_view step) {
                if (step == "exchange") {
                    return EINVAL;
                }
                if (step == "move in") {
                    ::_exit(0);
                }
                return 0;
            });
            std::string message;
            write(2, message);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
        const std::set<std::string> cut_short{sd::replaced_folder_name(kFolder), sd::staging_folder_name(kFolder)};
        ASSERT_EQ(names_in(root()), cut_short) << c.what;

        sd::set_save_step_hook_for_tests([&](std::string_view step) {
            return c.failing.count(std::string(step)) != 0 ? ENOSPC : 0;
        });
        std::string log;
        sd::LoadResult first;
        {
            test_support::Captured err(std::cerr);
            first = sd::load_save(stick(), save_files(kFolder, Protection::mode5));
            log = err.str();
        }
        sd::set_save_step_hook_for_tests({});
        EXPECT_EQ(log.find("cannot put back the save") != std::string::npos, c.logged) << c.what << ": " << log;
        if (c.next == 0) {
            EXPECT_EQ(first.status, LoadStatus::no_save) << c.what;
            EXPECT_EQ(names_in(root()), cut_short) << c.what;
            EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
            // The next use, with a disk that works again, puts the old one back.
        }
        uint32_t n = 0;
        EXPECT_EQ(whole_version(stick(), n), "") << c.what;
        EXPECT_EQ(n, c.next == 0 ? 1u : c.next) << c.what;
    }
}

// A step of the swap that fails: the save fails with the system's reason,
// the old save stays whole, and nothing of the new one is left beside it.
// When the old one cannot even be moved back, both copies stay and the
// next use puts the old one back.
TEST_F(SaveWriters, AFailingStepLeavesTheOldSaveWhole) {
    struct Case {
        std::set<std::string> failing;
        int error;
        bool exchange;
        const char* message;
    };
    const Case cases[] = {
        {{"read old"}, EIO, true, "cannot read the old save: Input/output error"},
        {{"keep PIC1.PNG"}, EIO, true, "cannot keep PIC1.PNG: Input/output error"},
        {{"write DATA.BIN"}, ENOSPC, true, "cannot write DATA.BIN: No space left on device"},
        {{"flush PARAM.SFO"}, EIO, true, "cannot write PARAM.SFO: Input/output error"},
        {{"sync folder"}, EIO, true, "cannot write "},
        {{"exchange"}, EIO, true, "cannot replace "},
        {{"set aside"}, EPERM, false, "cannot replace "},
        {{"move in"}, ENOSPC, false, "cannot replace "},
        {{"move in", "move back"}, ENOSPC, false, "cannot replace "},
    };
    for (const Case& c : cases) {
        const std::string what = *c.failing.begin() + (c.failing.size() > 1 ? " and more" : "");
        fs::remove_all(stick());
        write_ok(1);
        put_file(folder() / "PIC1.PNG", Bytes{7, 7});
        const std::map<std::string, Bytes> before = tree_of(folder());
        sd::set_save_step_hook_for_tests([&](std::string_view step) {
            if (c.failing.count(std::string(step)) != 0) {
                return c.error;
            }
            return !c.exchange && step == "exchange" ? EINVAL : 0;
        });
        std::string message;
        EXPECT_FALSE(write(2, message)) << what;
        sd::set_save_step_hook_for_tests({});
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << what << ": " << message;
        EXPECT_NE(message.find(std::strerror(c.error)), std::string::npos) << what << ": " << message;
        if (c.failing.size() > 1) {
            EXPECT_NE(message.find("the old save is kept as " + sd::replaced_folder_name(kFolder)), std::string::npos)
                << message;
            EXPECT_FALSE(fs::exists(folder())) << what;
        } else {
            EXPECT_EQ(names_in(root()), std::set<std::string>{kFolder}) << what;
        }
        // The next use finds the old save whole.
        EXPECT_EQ(sd::load_save(stick(), save_files(kFolder, Protection::mode5)).contents.savedata_title, "Version 1")
            << what;
        EXPECT_EQ(tree_of(folder()), before) << what;
        EXPECT_EQ(names_in(root()), std::set<std::string>{kFolder}) << what;
    }
}

// A root whose flush fails once the new save is in place: the save is
// reported written with a warning, the new save loads, and the old one,
// kept beside it meanwhile, goes at the next use.
TEST_F(SaveWriters, AFailedRootFlushKeepsTheNewSaveAndWarns) {
    for (const bool exchange : {true, false}) {
        fs::remove_all(stick());
        write_ok(1);
        sd::set_save_step_hook_for_tests([&](std::string_view step) {
            return step == "sync root" ? EIO : !exchange && step == "exchange" ? EINVAL : 0;
        });
        std::string message;
        std::string log;
        bool saved = false;
        {
            test_support::Captured err(std::cerr);
            saved = write(2, message);
            log = err.str();
        }
        sd::set_save_step_hook_for_tests({});
        EXPECT_TRUE(saved) << message;
        EXPECT_EQ(message, "");
        EXPECT_NE(log.find("but the save root could not be flushed to the disk: Input/output error"), std::string::npos)
            << log;
        EXPECT_EQ(names_in(root()).size(), 2u) << "the old save is kept beside the new one";
        uint32_t n = 0;
        EXPECT_EQ(whole_version(stick(), n), "") << (exchange ? "exchange" : "renames");
        EXPECT_EQ(n, 2u);
    }
}

// Removals that keep failing (a busy stick): the first save sets the old
// copy out of the way, logged once; every later save fails with the reason
// while that copy will not go, the old save stays whole, and no further copy
// piles up. Once removals work again the next save clears it.
TEST_F(SaveWriters, ARemovalThatKeepsFailingSetsNoFurtherCopyAside) {
    for (const bool exchange : {true, false}) {
        const std::string what = exchange ? "exchange" : "renames";
        fs::remove_all(stick());
        platform::forget_first_times_for_tests();
        write_ok(1);
        sd::set_save_step_hook_for_tests([&](std::string_view step) {
            return step.starts_with("remove .") ? EBUSY : !exchange && step == "exchange" ? EINVAL : 0;
        });
        std::string log;
        std::vector<std::string> messages;
        {
            test_support::Captured err(std::cerr);
            for (uint32_t n = 2; n <= 40; ++n) {
                std::string message;
                if (!write(n, message)) {
                    messages.push_back(message);
                }
            }
            log = err.str();
        }
        const std::string leftover = "." + kFolder + ".leftover-1";
        ASSERT_EQ(messages.size(), 38u) << what << ": only the first save sets a copy aside";
        EXPECT_EQ(messages.front(), "cannot replace " + folder().string() + ": the copy " + leftover +
                                        " beside it cannot be removed (Device or resource busy), and no further "
                                        "copy is set aside until it can be")
            << what;
        EXPECT_EQ(names_in(root()), (std::set<std::string>{kFolder, leftover})) << what;
        EXPECT_EQ(sd::list_save_folders(stick()).size(), 1u) << what << ": the leftover is no save of the list";
        size_t lines = 0;
        for (size_t at = log.find("cannot remove "); at != std::string::npos; at = log.find("cannot remove ", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, 2u) << what << ": once for the old copy, once for its leftover name\n" << log;
        EXPECT_NE(log.find(": Device or resource busy"), std::string::npos) << log;

        sd::set_save_step_hook_for_tests({});
        const sd::LoadResult kept = sd::load_save(stick(), save_files(kFolder, Protection::mode5));
        EXPECT_EQ(kept.contents.savedata_title, "Version 2") << what;
        write_ok(41);
        uint32_t n = 0;
        EXPECT_EQ(whole_version(stick(), n), "") << what;
        EXPECT_EQ(n, 41u) << what;
    }
}

// Copies beside a save that is missing or not whole: a listing, or the
// next load, moves the copy to keep in and only then removes the rest, so
// the last whole copy is never the one that goes. Nothing whole to move in,
// or a save that cannot be read to tell, leaves everything.
TEST_F(SaveWriters, CopiesBesideASaveThatIsNotWholeAreNeverTheOnesThatGo) {
    enum class InPlace { nothing, empty_folder, broken_param_sfo, whole };
    struct Copy {
        std::string name;
        uint32_t version;  // 0: a folder with a data file and no PARAM.SFO
        int64_t written;   // PARAM.SFO's time
    };
    struct Case {
        const char* what;
        InPlace in_place;
        std::vector<Copy> copies;
        bool exchange;
        uint32_t expected;  // the version loaded after; 0 for no save
        bool all_kept;      // nothing beside the save was removed
    };
    const std::string l1 = "." + kFolder + ".leftover-1";
    const std::string l2 = "." + kFolder + ".leftover-2";
    const std::string l3 = "." + kFolder + ".leftover-3";
    const std::string replaced = sd::replaced_folder_name(kFolder);
    const std::string staging = sd::staging_folder_name(kFolder);
    const Case cases[] = {
        {"an empty folder, two whole leftovers", InPlace::empty_folder, {{l1, 1, 1000}, {l2, 2, 2000}}, true, 2, false},
        {"the same without exchange", InPlace::empty_folder, {{l1, 1, 1000}, {l2, 2, 2000}}, false, 2, false},
        {"no folder, the newest leftover has the lower number", InPlace::nothing,
         {{l1, 3, 3000}, {l2, 2, 2000}, {l3, 0, 4000}}, true, 3, false},
        {"a PARAM.SFO that does not parse", InPlace::broken_param_sfo, {{l1, 1, 1000}}, true, 1, false},
        {"the set-aside old save before a newer leftover", InPlace::nothing, {{replaced, 1, 1000}, {l1, 2, 2000}}, true, 1,
         false},
        {"a whole save in place: the leftovers go", InPlace::whole, {{l1, 1, 1000}, {staging, 2, 2000}}, true, 5, false},
        {"nothing whole beside an empty folder", InPlace::empty_folder, {{l1, 0, 0}, {staging, 0, 0}}, true, 0, true},
    };
    for (const Case& c : cases) {
        for (const bool by_listing : {true, false}) {
            const std::string what = std::string(c.what) + (by_listing ? ", listed" : ", loaded");
            fs::remove_all(stick());
            fs::create_directories(root());
            for (const Copy& copy : c.copies) {
                const fs::path at = root() / copy.name;
                if (copy.version == 0) {
                    put_file(at / "DATA.BIN", Bytes{9});
                    continue;
                }
                const fs::path scratch = temp / "scratch";
                fs::remove_all(scratch);
                std::string message;
                ASSERT_TRUE(sd::write_save(scratch, save_files(kFolder, Protection::mode5), version(copy.version),
                                           message))
                    << message;
                fs::rename(sd::savedata_root(scratch) / kFolder, at);
                fs::last_write_time(at / "PARAM.SFO", file_time(copy.written));
            }
            if (c.in_place == InPlace::whole) {
                const fs::path aside = temp / "hold";
                fs::create_directories(aside);
                for (const Copy& copy : c.copies) {
                    fs::rename(root() / copy.name, aside / copy.name);
                }
                write_ok(5);
                for (const Copy& copy : c.copies) {
                    fs::rename(aside / copy.name, root() / copy.name);
                }
                fs::remove(aside);
            } else if (c.in_place != InPlace::nothing) {
                fs::create_directories(folder());
                if (c.in_place == InPlace::broken_param_sfo) {
                    put_file(folder() / "PARAM.SFO", Bytes{'P', 'S', 'F'});
                    put_file(folder() / "DATA.BIN", Bytes{1});
                }
            }
            const std::map<std::string, Bytes> before = tree_of(root());
            sd::set_save_step_hook_for_tests(
                [&](std::string_view step) { return !c.exchange && step == "exchange" ? EINVAL : 0; });
            sd::LoadResult loaded;
            if (by_listing) {
                sd::list_save_folders(stick());
            }
            loaded = sd::load_save(stick(), save_files(kFolder, Protection::mode5));
            sd::set_save_step_hook_for_tests({});
            if (c.all_kept) {
                EXPECT_EQ(tree_of(root()), before) << what;
                EXPECT_NE(loaded.status, LoadStatus::ok) << what;
                continue;
            }
            uint32_t n = 0;
            EXPECT_EQ(whole_version(stick(), n), "") << what;
            EXPECT_EQ(n, c.expected) << what;
        }
    }
}

// A listing killed at each step of moving the newest whole leftover into a
// slot that holds an empty folder, with and without exchange: the next use
// finds that copy whole in the slot and nothing beside it.
TEST_F(SaveWriters, AKillWhileACopyIsMovedInLeavesTheSlotWhole) {
    for (const bool exchange : {true, false}) {
        bool finished = false;
        for (int n = 0; !finished; ++n) {
            ASSERT_LT(n, 50);
            fs::remove_all(stick());
            for (const uint32_t v : {1u, 2u}) {
                write_ok(v);
                fs::last_write_time(folder() / "PARAM.SFO", file_time(1000 * v));
                fs::rename(folder(), root() / ("." + kFolder + ".leftover-" + std::to_string(v)));
            }
            fs::create_directories(folder());
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                int steps = 0;
                sd::set_save_step_hook_for_tests([&](std::string_view step) {
                    if (!exchange && step == "exchange") {
                        return EINVAL;
                    }
                    if (steps++ == n) {
                        ::_exit(3);
                    }
                    return 0;
                });
                sd::recover_interrupted_saves(stick());
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            finished = WEXITSTATUS(status) == 0;
            uint32_t version = 0;
            EXPECT_EQ(whole_version(stick(), version), "") << (exchange ? "exchange" : "renames") << ", step " << n;
            EXPECT_EQ(version, 2u) << (exchange ? "exchange" : "renames") << ", step " << n;
        }
    }
}

// A delete takes the copies beside the save first, so none comes back in
// its place at the next use; one that will not go keeps the save too.
TEST_F(SaveWriters, ADeletedSaveDoesNotComeBackFromACopyBesideIt) {
    const std::string leftover = "." + kFolder + ".leftover-1";
    for (const bool removable : {true, false}) {
        fs::remove_all(stick());
        write_ok(1);
        fs::copy(folder(), root() / leftover, fs::copy_options::recursive);
        sd::set_save_step_hook_for_tests(
            [&](std::string_view step) { return !removable && step == "remove " + leftover ? EBUSY : 0; });
        EXPECT_EQ(sd::delete_save(stick(), save_files(kFolder, Protection::mode5)), removable);
        sd::set_save_step_hook_for_tests({});
        const sd::LoadResult after = sd::load_save(stick(), save_files(kFolder, Protection::mode5));
        if (removable) {
            EXPECT_EQ(after.status, LoadStatus::no_save);
            EXPECT_TRUE(names_in(root()).empty());
        } else {
            EXPECT_EQ(after.contents.savedata_title, "Version 1");
        }
    }
}

// At their bound by count or by bytes, leftovers beside a save that is not
// in place (a first save cut short again and again) make the next save
// fail with the cause, and nothing is removed.
TEST_F(SaveWriters, LeftoversAreBoundedByCountAndByBytes) {
    struct Case {
        const char* what;
        int leftovers;
        uint64_t bytes_each;
    };
    const Case cases[] = {{"eight small leftovers", 8, 1}, {"one of 65 MiB", 1, uint64_t{65} << 20}};
    for (const Case& c : cases) {
        fs::remove_all(stick());
        fs::create_directories(root());
        put_file(root() / sd::staging_folder_name(kFolder) / "DATA.BIN", Bytes{1});
        for (int i = 1; i <= c.leftovers; ++i) {
            const fs::path data = root() / ("." + kFolder + ".leftover-" + std::to_string(i)) / "DATA.BIN";
            put_file(data, Bytes{2});
            if (c.bytes_each > 1) {
                const int handle = ::open(data.c_str(), O_WRONLY);
                ASSERT_GE(handle, 0);
                ASSERT_EQ(::posix_fallocate(handle, 0, static_cast<off_t>(c.bytes_each)), 0) << c.what;
                ::close(handle);
            }
        }
        const std::map<std::string, Bytes> before = tree_of(root());
        std::string message;
        EXPECT_FALSE(write(2, message)) << c.what;
        EXPECT_EQ(message.rfind("cannot create " + folder().string() + ": " + sd::staging_folder_name(kFolder) +
                                    " is in the way and cannot be set out: the copies left beside the save already (" +
                                    std::to_string(c.leftovers) + ", ",
                                0),
                  0u)
            << c.what << ": " << message;
        EXPECT_NE(message.find(") reach the most that is kept (8 copies, 64 MiB)"), std::string::npos) << message;
        EXPECT_EQ(tree_of(root()), before) << c.what;
    }
}

// A save copied from read-only media (a folder 0555, files 0444), and a
// read-only staging folder planted beside it, in the hands of their owner
// who is not root: every save replaces it.
TEST_F(SaveWriters, AReadOnlyOldSaveIsReplacedByAUserWhoIsNotRoot) {
    for (const bool exchange : {true, false}) {
        fs::remove_all(stick());
        write_ok(1);
        const fs::path planted = root() / sd::staging_folder_name(kFolder);
        put_file(planted / "DATA.BIN", Bytes{9});
        test_support::give_to_nobody(temp.path());
        const auto read_only = [&](const fs::path& folder) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
            }
            fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        };
        read_only(folder());
        read_only(planted);
        const int code = test_support::run_as_nobody([&] {
            sd::set_save_step_hook_for_tests(
                [&](std::string_view step) { return !exchange && step == "exchange" ? EINVAL : 0; });
            for (uint32_t n = 2; n <= 3; ++n) {
                std::string message;
                if (!write(n, message)) {
                    std::fprintf(stderr, "save %u: %s\n", n, message.c_str());
                    return false;
                }
                read_only(folder());
            }
            uint32_t n = 0;
            return whole_version(stick(), n).empty() && n == 3;
        });
        ASSERT_NE(code, 2) << "cannot become an unprivileged user";
        EXPECT_EQ(code, 0) << (exchange ? "exchange" : "renames");
    }
}

// A memory stick so deep that the paths of the files being replaced pass
// what a path can spell (PATH_MAX): the swap and its clean-up work by
// handle, so every save replaces the last with nothing left beside it.
TEST_F(SaveWriters, ASaveDeeperThanAPathCanSpellIsReplaced) {
    fs::path deep = temp.path();
    const std::string long_name(200, 'd');
    while (deep.string().size() + long_name.size() + 1 < 3900) {
        deep /= long_name;
    }
    // The memory stick's own path still opens (4070 bytes); its save
    // folder's path (4099) does not.
    deep /= std::string(4066 - deep.string().size() - 1, 'e');
    const fs::path stick = deep / "ms0";
    ASSERT_EQ(stick.string().size(), 4070u);
    fs::create_directories(stick);
    for (uint32_t n = 1; n <= 3; ++n) {
        std::string message;
        ASSERT_TRUE(sd::write_save(stick, save_files(kFolder, Protection::mode5), version(n), message))
            << n << ": " << message;
    }
    const sd::LoadResult loaded = sd::load_save(stick, save_files(kFolder, Protection::mode5));
    ASSERT_EQ(loaded.status, LoadStatus::ok) << loaded.message;
    EXPECT_EQ(loaded.contents.savedata_title, "Version 3");
    {
        sd::SaveRoot root;
        ASSERT_TRUE(root.open(stick, false)) << root.refusal();
        std::vector<std::string> names;
        int error = 0;
        ASSERT_TRUE(platform::list_folder_at(root.handle(), names, error));
        EXPECT_EQ(names, std::vector<std::string>{kFolder});
    }
    // Too deep for the temporary folder's own removal by path.
    const int top = platform::open_folder(temp.path(), true);
    int error = 0;
    EXPECT_TRUE(platform::remove_tree_at(top, long_name, error)) << std::strerror(error);
    ::close(top);
}

// A PSP or PSP/SAVEDATA that is a link out of the memory stick: saving is
// refused before anything is made, and no list, recovery, backup or export
// reads, makes, renames or removes anything in the link's target.
TEST_F(SaveWriters, NothingGoesThroughALinkOutOfTheMemoryStick) {
    test_support::TempFolder outside{"vesk-outside"};
    struct Case {
        const char* what;
        fs::path link;    // made a link to the outside folder
        fs::path target;  // where the outside folder plays the save root
    };
    const Case cases[] = {
        {"PSP is a link", stick() / "PSP", outside / "SAVEDATA"},
        {"SAVEDATA is a link", stick() / "PSP" / "SAVEDATA", outside.path()},
    };
    for (const Case& c : cases) {
        fs::remove_all(stick());
        fs::remove_all(outside.path());
        write_test_save(temp / "scratch", kFolder, Protection::mode5, pattern(64));
        fs::create_directories(c.target);
        fs::rename(sd::savedata_root(temp / "scratch") / kFolder, c.target / kFolder);
        fs::remove_all(temp / "scratch");
        put_file(c.target / sd::staging_folder_name(kFolder) / "DATA.BIN", Bytes{1});
        put_file(c.target / sd::replaced_folder_name(game_folder("P0001")) / "DATA.BIN", Bytes{2});
        fs::create_directories(c.link.parent_path());
        fs::create_directory_symlink(outside.path(), c.link);
        const std::map<std::string, Bytes> before = tree_of(outside.path());

        std::string message;
        EXPECT_FALSE(write(2, message)) << c.what;
        EXPECT_EQ(message.rfind("the save root ", 0), 0u) << message;
        EXPECT_NE(message.find("which is not followed"), std::string::npos) << message;
        EXPECT_EQ(sd::load_save(stick(), save_files(kFolder, Protection::mode5)).status, LoadStatus::broken) << c.what;
        EXPECT_FALSE(sd::save_exists(stick(), save_files(kFolder))) << c.what;
        EXPECT_FALSE(sd::delete_save(stick(), save_files(kFolder))) << c.what;
        sd::recover_interrupted_saves(stick());
        EXPECT_TRUE(sd::list_save_folders(stick()).empty()) << c.what;
        EXPECT_TRUE(sd::saves_to_back_up(stick()).empty()) << c.what;
        EXPECT_FALSE(sd::back_up_saves(stick(), temp / "backups", false).ok) << c.what;
        fs::create_directories(temp / "exports");
        EXPECT_FALSE(sd::export_saves(stick(), temp / "exports", {}).ok) << c.what;
        EXPECT_EQ(tree_of(outside.path()), before) << c.what;
    }
}

}  // namespace
