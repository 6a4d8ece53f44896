// The lock file that holds a folder where the file system cannot lock: what
// a lock file left by somebody else says decides whether it is taken over,
// and a file that reads as nothing blocks nobody for good.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/atomic_file.h"
#include "platform/folder_handles.h"
#include "platform/folder_lock.h"
#include "tests/common/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the text byte for byte. A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives the whole set of names, so a check against it also finds helper files a claim left beside
// the lock.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A process that lives until it is killed, and one that has ended.
struct Processes {
    pid_t live = -1;
    pid_t gone = -1;
    Processes() {
        // The child loops around pause() because a handled signal would make it return; it stays
        // alive until the destructor kills it.
        live = ::fork();
        if (live == 0) {
            for (;;) {
                ::pause();
            }
        }
        // Waiting for this child matters: until it is reaped its process id still exists and would
        // pass for a live holder.
        gone = ::fork();
        if (gone == 0) {
            ::_exit(0);
        }
        ::waitpid(gone, nullptr, 0);
    }
    ~Processes() {
        ::kill(live, SIGKILL);
        ::waitpid(live, nullptr, 0);
    }
};

TEST(FolderLockFile, IsTakenOverOnlyFromAHolderThatIsGone) {
    test_support::TempFolder temp{"vesk-lock-file"};
    const platform::UniqueHandle folder(platform::open_folder(temp.path(), false));
    ASSERT_GE(folder.get(), 0);
    const fs::path lock = temp / ".lock";

    // This process's own claim shows the form: "<process id> <host>\n".
    int holder = 0;
    int error = 0;
    ASSERT_TRUE(platform::try_claim_folder(folder.get(), ".lock", holder, error)) << error;
    const std::string own = read_text(lock);
    // Cuts the host out between the space and the newline. For "4242 box\n" the space is at 4 and
    // the size is 9, so 3 characters from position 5 give "box".
    const std::string host = own.substr(own.find(' ') + 1, own.size() - own.find(' ') - 2);
    ASSERT_EQ(own, std::to_string(::getpid()) + " " + host + "\n");
    // The file now names this very process, and the claim is still refused while it is held. The
    // same text is taken over below, once the claim has been released.
    EXPECT_FALSE(platform::try_claim_folder(folder.get(), ".lock", holder, error)) << "held twice";
    EXPECT_EQ(error, EWOULDBLOCK);
    platform::release_claim(folder.get(), ".lock");
    EXPECT_TRUE(fs::is_empty(temp.path()));

    const Processes processes;
    struct Case {
        const char* what;
        std::string text;
        // Seconds since the file was last written.
        int age;
        bool taken;
        // Expected holder of a refused claim: the process id if it lives on this host, otherwise
        // 0.
        pid_t holder;
    };
    // Age counts only for text that is no complete record: empty, cut short before the newline, or
    // with an impossible id, it blocks while fresh and gives way after an hour. A complete record
    // from another host is kept even at 3600 seconds.
    const Case cases[] = {
        {"a live holder of this host", std::to_string(processes.live) + " " + host + "\n", 0, false, processes.live},
        {"a holder of this host that is gone", std::to_string(processes.gone) + " " + host + "\n", 0, true, 0},
        {"a holder on another host", std::to_string(processes.live) + " elsewhere." + host + "\n", 3600, false, 0},
        {"this process, which holds none", own, 0, true, 0},
        {"an empty file just made", "", 0, false, 0},
        {"an empty file long left", "", 3600, true, 0},
        {"words", "locked by me\n", 0, false, 0},
        {"a process id no process can have", "99999999999 " + host + "\n", 0, false, 0},
        {"a process id no process can have, long left", "99999999999 " + host + "\n", 3600, true, 0},
        {"a line cut short", std::to_string(processes.live) + " " + host, 3600, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(lock, std::ios::binary | std::ios::trunc) << c.text;
        // Set after the write, which itself moves the file's time to now. Both access and
        // modification time go back by the age.
        const timespec when[2] = {{std::time(nullptr) - c.age, 0}, {std::time(nullptr) - c.age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), when, 0), 0);
        // A value no case expects, so a refused claim has to set the holder itself, to 0 where it
        // knows none.
        holder = -1;
        const bool taken = platform::try_claim_folder(folder.get(), ".lock", holder, error);
        EXPECT_EQ(taken, c.taken);
        if (taken) {
            EXPECT_EQ(read_text(lock), own);
            platform::release_claim(folder.get(), ".lock");
            EXPECT_TRUE(fs::is_empty(temp.path())) << "what the claim made on the way stays";
        } else {
            EXPECT_EQ(error, EWOULDBLOCK);
            EXPECT_EQ(holder, c.holder);
            EXPECT_EQ(read_text(lock), c.text) << "somebody else's lock file is left as it was";
            EXPECT_EQ(names_in(temp.path()), std::set<std::string>{".lock"});
            // The next case needs a folder without leftovers, since the names are compared as a
            // whole set.
            fs::remove(lock);
        }
    }
}

}  // namespace
