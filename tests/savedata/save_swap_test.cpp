// A save replaced as one unit, links that lead out of the memory stick, and
// names that collide: what a kill, a save unpacked by hand or a full disk
// does to the folder.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "save_folders.h"
#include "savedata/save_swap.h"

namespace {

using namespace savedata_test;
using sd::LoadStatus;

// The names in a folder, and the bytes of those that are regular files.
struct Snapshot {
    std::set<std::string> names;
    std::map<std::string, Bytes> files;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const fs::path& folder) {
    Snapshot shot;
    std::error_code error;
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        shot.names.insert(name);
        if (it->symlink_status().type() == fs::file_type::regular) {
            shot.files[name] = file_bytes(it->path());
        }
    }
    return shot;
}

class SaveSwap : public testing::Test {
public:
    void SetUp() override { sd::use_keys_for_tests(&keys); }
    void TearDown() override {
        sd::set_save_step_hook_for_tests({});
        sd::restore_program_keys();
    }

    sd::SaveFiles files(const std::string& file_name = "DATA.BIN") const {
        sd::SaveFiles f = save_files(game_folder("P0000"), Protection::mode5, file_name);
        return f;
    }
    fs::path root() const { return sd::savedata_root(ms.path()); }
    fs::path folder() const { return sd::save_folder(ms.path(), files()); }

    static sd::SaveContents contents(uint8_t seed, Bytes icon0, Bytes pic1) {
        sd::SaveContents c;
        c.data = pattern(256 * 1024, seed);
        c.title = "Vellor Vesk";
        c.savedata_title = "Profile " + std::to_string(seed);
        c.detail = "Chapter " + std::to_string(seed);
        c.icon0 = std::move(icon0);
        c.pic1 = std::move(pic1);
        return c;
    }

    kelvane::CryptoKeys keys = made_up_keys();
    test_support::TempFolder ms{"vesk-swap"};
};

// A child writes the new save and is killed (it _exits) before step n of
// the swap; the folder, once used again, holds the whole old save or the
// whole new one and nothing lies beside it. The new save writes its own
// icon and keeps the old save's PIC1.PNG, so a mix of the two shows.
TEST_F(SaveSwap, AKillAtAnyStepLeavesTheWholeOldSaveOrTheWholeNewOne) {
    struct Case {
        const char* what;
        bool old_save;
        bool exchange;  // the file system can exchange two names
    };
    const Case cases[] = {{"over an old save", true, true},
                          {"over an old save, by renames", true, false},
                          {"a first save", false, true}};
    const sd::SaveContents old_contents = contents(1, Bytes{1, 1, 1}, Bytes{7, 7});
    const sd::SaveContents new_contents = contents(2, Bytes{2, 2}, Bytes{});
    for (const Case& c : cases) {
        int old_seen = 0;
        int new_seen = 0;
        bool finished = false;
        for (int n = 0; !finished; ++n) {
            ASSERT_LT(n, 100) << c.what;
            fs::remove_all(root());
            fs::create_directories(root());
            if (c.old_save) {
                std::string message;
                ASSERT_TRUE(sd::write_save(ms.path(), files(), old_contents, message)) << message;
            }
            const Snapshot old_shot = snapshot(folder());

            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                int steps = 0;
                sd::set_save_step_hook_for_tests([&](std::string_view step) {
                    if (!c.exchange && step == "exchange") {
                        return EINVAL;
                    }
                    if (steps++ == n) {
                        ::_exit(3);
                    }
                    return 0;
                });
                std::string message;
                ::_exit(sd::write_save(ms.path(), files(), new_contents, message) ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_NE(WEXITSTATUS(status), 1) << c.what << ": the save failed at step " << n;
            finished = WEXITSTATUS(status) == 0;

            // The next use of the folder: a load, or a list of the save root.
            if (n % 2 == 0) {
                sd::load_save(ms.path(), files());
            } else {
                sd::recover_interrupted_saves(ms.path());
            }
            const std::set<std::string> beside = snapshot(root()).names;
            const Snapshot now = snapshot(folder());
            if (now == old_shot) {
                ++old_seen;
                EXPECT_FALSE(finished) << c.what;
                // A first save cut short keeps its staging folder until a
                // save stands under the name: nothing goes while none does.
                std::set<std::string> kept = beside;
                if (!c.old_save) {
                    kept.erase(sd::staging_folder_name("QRZX31740P0000"));
                }
                EXPECT_EQ(kept.size(), c.old_save ? 1u : 0u) << c.what << " step " << n;
                continue;
            }
            ++new_seen;
            EXPECT_EQ(beside, std::set<std::string>{"QRZX31740P0000"}) << c.what << " step " << n;
            const sd::LoadResult loaded = sd::load_save(ms.path(), files());
            ASSERT_EQ(loaded.status, LoadStatus::ok) << c.what << " step " << n << ": " << loaded.message;
            EXPECT_EQ(loaded.contents.data, new_contents.data) << c.what << " step " << n;
            EXPECT_EQ(loaded.contents.savedata_title, "Profile 2") << c.what << " step " << n;
            std::set<std::string> expected{"PARAM.SFO", "DATA.BIN", "ICON0.PNG"};
            if (c.old_save) {
                expected.insert("PIC1.PNG");
                EXPECT_EQ(now.files.at("PIC1.PNG"), (Bytes{7, 7})) << c.what;
            }
            EXPECT_EQ(now.names, expected) << c.what << " step " << n;
            EXPECT_EQ(now.files.at("ICON0.PNG"), (Bytes{2, 2})) << c.what << " step " << n;
        }
        EXPECT_GE(old_seen, 4) << c.what;
        EXPECT_GE(new_seen, 1) << c.what;
    }
}

// Links arrive with saves unpacked by hand: none is followed, whatever it
// stands for, and what it points to is never written.
TEST_F(SaveSwap, FollowsNoLinkOutOfTheMemoryStick) {
    test_support::TempFolder outside{"vesk-outside"};
    const Bytes precious{0x50, 0x52};
    struct Case {
        const char* what;
        std::function<void(SaveSwap&, const fs::path&)> plant;
        bool save_ok;
        std::string refusal;  // the start of the write's and the load's message
    };
    const fs::path target = outside / "precious.bin";
    const std::vector<Case> cases = {
        {"the save folder is a link",
         [](SaveSwap& t, const fs::path& out) {
             fs::remove_all(t.folder());
             fs::create_directory_symlink(out, t.folder());
         },
         false,
         "the save folder "},
        {"the save root leads out",
         [](SaveSwap& t, const fs::path& out) {
             fs::remove_all(t.root());
             fs::create_directory_symlink(out, t.root());
         },
         false, "the save root "},
        {"a DATA.BIN.tmp link in the folder",
         [&](SaveSwap& t, const fs::path&) { fs::create_symlink(target, t.folder() / "DATA.BIN.tmp"); }, true, ""},
        {"a PARAM.SFO.tmp link in the folder",
         [&](SaveSwap& t, const fs::path&) { fs::create_symlink(target, t.folder() / "PARAM.SFO.tmp"); }, true, ""},
        {"the staging name is a link",
         [&](SaveSwap& t, const fs::path& out) {
             fs::create_directory_symlink(out, t.root() / sd::staging_folder_name("QRZX31740P0000"));
         },
         true, ""},
        {"the data file is a link",
         [&](SaveSwap& t, const fs::path&) {
             fs::remove(t.folder() / "DATA.BIN");
             fs::create_symlink(target, t.folder() / "DATA.BIN");
         },
         true, ""},
    };
    for (const Case& c : cases) {
        fs::remove_all(ms.path() / "PSP");
        std::string message;
        ASSERT_TRUE(sd::write_save(ms.path(), files(), contents(1, {}, {}), message)) << message;
        fs::remove_all(outside.path());
        fs::create_directories(outside.path());
        put_file(target, precious);
        c.plant(*this, outside.path());
        const Snapshot outside_before = snapshot(outside.path());

        const sd::LoadResult before = sd::load_save(ms.path(), files());
        message.clear();
        const bool saved = sd::write_save(ms.path(), files(), contents(2, Bytes{3}, {}), message);
        EXPECT_EQ(saved, c.save_ok) << c.what << ": " << message;
        EXPECT_EQ(snapshot(outside.path()), outside_before) << c.what;
        EXPECT_EQ(file_bytes(target), precious) << c.what;
        if (!c.save_ok) {
            EXPECT_EQ(message.rfind(c.refusal, 0), 0u) << c.what << ": " << message;
            EXPECT_NE(message.find("not followed"), std::string::npos) << message;
            EXPECT_EQ(before.status, LoadStatus::broken) << c.what;
            EXPECT_EQ(before.message.rfind(c.refusal, 0), 0u) << c.what << ": " << before.message;
            EXPECT_FALSE(sd::delete_save(ms.path(), files())) << c.what;
            EXPECT_EQ(sd::save_size(ms.path(), files()), 0u) << c.what;
            EXPECT_FALSE(sd::save_exists(ms.path(), files())) << c.what;
            EXPECT_EQ(sd::save_folder_refusal(ms.path(), files()).rfind(c.refusal, 0), 0u) << c.what;
            EXPECT_EQ(snapshot(outside.path()), outside_before) << c.what;
            continue;
        }
        if (std::string(c.what) == "the data file is a link") {
            EXPECT_EQ(before.status, LoadStatus::broken);
            EXPECT_EQ(before.message, "DATA.BIN is a link, which is not followed");
        }
        // The save written over the planted names is a plain save folder.
        EXPECT_EQ(snapshot(folder()).names, (std::set<std::string>{"PARAM.SFO", "DATA.BIN", "ICON0.PNG"})) << c.what;
        EXPECT_EQ(snapshot(root()).names, std::set<std::string>{"QRZX31740P0000"}) << c.what;
        const sd::LoadResult after = sd::load_save(ms.path(), files());
        EXPECT_EQ(after.status, LoadStatus::ok) << c.what << ": " << after.message;
        EXPECT_EQ(after.contents.data, pattern(256 * 1024, 2)) << c.what;
    }

}

// Two pending files of one name would leave one lost, or PARAM.SFO holding
// the game's data; the write is refused before anything reaches the disk.
TEST_F(SaveSwap, RefusesADataFileNamedLikeAnotherFileOfTheSave) {
    struct Case {
        const char* file_name;
        bool with_icon;
        const char* message;  // nullptr: the write succeeds
    };
    const Case cases[] = {
        {"PARAM.SFO", false, "cannot use \"PARAM.SFO\" as a save file's name: the save's PARAM.SFO has it"},
        {"param.sfo", false, "cannot use \"param.sfo\" as a save file's name: the save's PARAM.SFO has it"},
        {"ICON0.PNG", true, "cannot use \"ICON0.PNG\" as a save file's name: the save's ICON0.PNG has it"},
        {"ICON0.PNG", false, nullptr},
        // The next save of the folder would leave it behind as an old writer's.
        {"DATA.tmp", false, "cannot use \"DATA.tmp\" as a save file's name: names ending in .tmp are not kept"},
    };
    for (const Case& c : cases) {
        fs::remove_all(ms.path() / "PSP");
        std::string message;
        const bool saved =
            sd::write_save(ms.path(), files(c.file_name), contents(1, c.with_icon ? Bytes{1} : Bytes{}, {}), message);
        if (c.message == nullptr) {
            EXPECT_TRUE(saved) << message;
            EXPECT_EQ(sd::load_save(ms.path(), files(c.file_name)).status, LoadStatus::ok) << c.file_name;
            continue;
        }
        EXPECT_FALSE(saved) << c.file_name;
        EXPECT_EQ(message, c.message);
        EXPECT_FALSE(fs::exists(ms.path() / "PSP")) << c.file_name;
    }
}

// A disk that fills: a small file system of its own, mounted in a mount
// namespace of a child so that nothing outlives the test.
TEST_F(SaveSwap, NamesTheReasonWhenTheDiskIsFull) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        const auto say = [&](const std::string& text, int code) {
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(code);
        };
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", ms.path().c_str(), "tmpfs", 0, "size=400k") != 0) {
            say(std::string("cannot mount a small file system here: ") + std::strerror(errno), 2);
        }
        std::string message;
        if (!sd::write_save(ms.path(), files(), contents(1, {}, {}), message)) {
            say("first save: " + message, 1);
        }
        sd::SaveContents bigger = contents(2, Bytes(8192, 1), {});
        bigger.data = pattern(300 * 1024, 2);
        if (sd::write_save(ms.path(), files(), bigger, message)) {
            say("the second save fit", 1);
        }
        const sd::LoadResult kept = sd::load_save(ms.path(), files());
        if (kept.status != LoadStatus::ok || kept.contents.data != pattern(256 * 1024, 1)) {
            say("the old save was not kept: " + kept.message, 1);
        }
        say(message, 0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << text;
    }
    ASSERT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_EQ(text.rfind("cannot ", 0), 0u) << text;
    EXPECT_NE(text.find(": No space left on device"), std::string::npos) << text;
}

}  // namespace
