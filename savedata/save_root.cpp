#include "savedata/save_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <system_error>
#include <utility>
#include <thread>
#include <vector>

#include "config/user_data_folder.h"
#include "platform/atomic_file.h"
#include "platform/folder_handles.h"
#include "platform/folder_lock.h"
#include "platform/line_writer.h"
#include "platform/stop_signals.h"

namespace kelvane::savedata {

namespace fs = std::filesystem;

namespace {

// What the first open of each root in this process found its locks to do:
// keep another handle out, or not (then the lock file holds the root).
struct Probe {
    dev_t device;
    ino_t inode;
    bool lock_file;
};

struct Probes {
    std::mutex mutex;
    std::vector<Probe> roots;
};

Probes& probes() {
    static Probes all;
    return all;
}

std::optional<bool> probed_lock_file(const struct stat& info) {
    Probes& all = probes();
    const std::lock_guard<std::mutex> guard(all.mutex);
    for (const Probe& probe : all.roots) {
        if (probe.device == info.st_dev && probe.inode == info.st_ino) {
            return probe.lock_file;
        }
    }
    return std::nullopt;
}

void note_probe(const struct stat& info, bool lock_file) {
    Probes& all = probes();
    const std::lock_guard<std::mutex> guard(all.mutex);
    all.roots.push_back({info.st_dev, info.st_ino, lock_file});
}

thread_local std::optional<LockRefusal> last_refusal;

// The root another copy's hold refused last, when and with which holder:
// for a second this thread's opens of it are refused without the grace or
// a look at the system's list of locks, so that many opens in a row (a
// screen that reads several saves) cost no more than the first.
struct RecentRefusal {
    dev_t device = 0;
    ino_t inode = 0;
    std::chrono::steady_clock::time_point at{};
    int holder = 0;
};
thread_local std::optional<RecentRefusal> recent_refusal;
constexpr std::chrono::seconds kRecentRefusal{1};

const RecentRefusal* recently_refused(const struct stat& info, std::chrono::steady_clock::time_point now) {
    if (recent_refusal.has_value() && recent_refusal->device == info.st_dev && recent_refusal->inode == info.st_ino &&
        now - recent_refusal->at < kRecentRefusal) {
        return &*recent_refusal;
    }
    return nullptr;
}
thread_local int refusing_quickly = 0;
thread_local int refusing_at_once = 0;

// The errors of a file system that has no such locks at all (some network
// folders), as against one that failed to take this one.
bool locks_unsupported(int error) {
    return error == ENOLCK || error == EBADF || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

fs::path savedata_root_path(const fs::path& memory_stick) { return memory_stick / "PSP" / "SAVEDATA"; }

bool is_link_at(int folder, const char* name) {
    struct stat info {};
    return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

void log_lock_file_once(const std::string& shown, const std::string& why) {
    if (platform::first_time("savedata root lock " + shown)) {
        platform::write_line(std::cerr, "[savedata] the save root " + shown + " " + why +
                                            "; copies of the program on this memory stick take turns through the "
                                            "lock file " + shown + "/" + kLockFileName + " instead");
    }
}

// Whether the root's own locks keep a second handle out while the first
// holds it; the first handle is held.
bool locks_exclude(int root) {
    const int second = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (second < 0) {
        return true;
    }
    int error = 0;
    const bool also_held = platform::try_lock_folder(second, error);
    ::close(second);
    return !also_held;
}

}  // namespace

std::string another_copy_text(int holder, const fs::path& memory_stick) {
    return std::string("another copy of the program") +
           (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
           " is using the memory stick " + install::path_to_utf8(memory_stick);
}

std::optional<LockRefusal> take_lock_refusal() { return std::exchange(last_refusal, std::nullopt); }

const std::optional<LockRefusal>& last_lock_refusal() { return last_refusal; }

QuickRefusal::QuickRefusal(bool at_once) : at_once_(at_once) {
    ++refusing_quickly;
    refusing_at_once += at_once_ ? 1 : 0;
}

QuickRefusal::~QuickRefusal() {
    --refusing_quickly;
    refusing_at_once -= at_once_ ? 1 : 0;
}

int save_root_holder(const fs::path& memory_stick) {
    const platform::UniqueHandle root(platform::open_folder(savedata_root_path(memory_stick), false));
    return root.get() < 0 ? 0 : platform::folder_lock_holder(root.get());
}

void forget_lock_probes_for_tests() {
    Probes& all = probes();
    const std::lock_guard<std::mutex> guard(all.mutex);
    all.roots.clear();
    recent_refusal.reset();
    last_refusal.reset();
}

SaveRoot::~SaveRoot() { release(); }

void SaveRoot::release() {
    if (handle_ < 0) {
        return;
    }
    if (claimed_) {
        platform::release_claim(handle_, kLockFileName);
    }
    // Closing the handle lets the lock go.
    ::close(handle_);
    handle_ = -1;
    claimed_ = false;
}

bool SaveRoot::open(const fs::path& memory_stick, bool create) {
    release();
    refusal_.clear();
    error_ = 0;
    busy_ = false;
    holder_ = 0;
    path_ = savedata_root_path(memory_stick);
    if (memory_stick.empty()) {
        return false;
    }
    if (create) {
        // The memory-stick folder is the user's own choice, links and all.
        std::error_code error;
        fs::create_directories(memory_stick, error);
        if (error) {
            error_ = error.value();
            refusal_ = "cannot create " + install::path_to_utf8(path_) + ": " + error.message();
            return false;
        }
    }
    const int stick = platform::open_folder(memory_stick, true);
    if (stick < 0) {
        error_ = errno;
        if (error_ != ENOENT || create) {
            refusal_ = "cannot open the memory stick " + install::path_to_utf8(memory_stick) + ": " + std::strerror(error_);
        }
        return false;
    }
    int error = 0;
    const int psp = platform::open_or_make_folder_at(stick, "PSP", create, error);
    const bool psp_link = psp < 0 && is_link_at(stick, "PSP");
    ::close(stick);
    int root = -1;
    bool root_link = false;
    if (psp >= 0) {
        root = platform::open_or_make_folder_at(psp, "SAVEDATA", create, error);
        root_link = root < 0 && is_link_at(psp, "SAVEDATA");
        ::close(psp);
    }
    if (root < 0) {
        if (psp_link || root_link) {
            refusal_ = "the save root " + install::path_to_utf8(path_) + " is reached through a link (" +
                       (psp_link ? "PSP" : "SAVEDATA") + "), which is not followed";
        } else if (create || (error != ENOENT && error != ENOTDIR)) {
            // A file where a folder of the root belongs holds no save to
            // read; only a write must say why it cannot make one.
            error_ = error;
            refusal_ = "cannot open the save root " + install::path_to_utf8(path_) + ": " + std::strerror(error);
        }
        return false;
    }
    const std::string shown = install::path_to_utf8(path_);
    struct stat info {};
    ::fstat(root, &info);
    std::optional<bool> lock_file = probed_lock_file(info);
    const auto opened = std::chrono::steady_clock::now();
    const RecentRefusal* recent = recently_refused(info, opened);
    const auto until = opened + (refusing_at_once > 0 || recent != nullptr ? std::chrono::milliseconds(0) : kLockGrace);
    for (;;) {
        bool held = false;
        int holder = 0;
        error = 0;
        if (lock_file != true) {
            held = platform::try_lock_folder(root, error);
            if (!held && locks_unsupported(error)) {
                log_lock_file_once(shown, std::string("cannot be locked (") + std::strerror(error) + ")");
                note_probe(info, true);
                lock_file = true;
                continue;
            }
            if (held && !lock_file.has_value()) {
                lock_file = !locks_exclude(root);
                note_probe(info, *lock_file);
                if (*lock_file) {
                    log_lock_file_once(shown, "takes locks that keep no other holder out");
                    continue;
                }
            }
        } else {
            held = platform::try_claim_folder(root, kLockFileName, holder, error);
            claimed_ = held;
            if (!held && (error == EROFS || error == EACCES || error == EPERM)) {
                // A root this copy cannot write in, it can only read; what
                // it reads is whole, old or new, whoever writes meanwhile.
                if (platform::first_time("savedata lock file " + shown)) {
                    platform::write_line(std::cerr, "[savedata] cannot make the lock file " + shown + "/" +
                                                        kLockFileName + ": " + std::strerror(error) +
                                                        "; the save root is read without it");
                }
                held = true;
            }
        }
        if (held) {
            break;
        }
        if (error != EWOULDBLOCK) {
            ::close(root);
            error_ = error;
            refusal_ = "cannot lock the save root " + shown + ": " + std::strerror(error);
            return false;
        }
        if (std::chrono::steady_clock::now() >= until || platform::stop_signal() != 0) {
            if (lock_file != true && recent != nullptr) {
                holder = recent->holder;
            } else if (lock_file != true && refusing_quickly == 0) {
                holder = platform::folder_lock_holder(root);
            }
            if (recent == nullptr) {
                recent_refusal = RecentRefusal{info.st_dev, info.st_ino, std::chrono::steady_clock::now(), holder};
            }
            ::close(root);
            // The reason is the holder, not a system error.
            error_ = 0;
            busy_ = true;
            holder_ = holder;
            refusal_ = another_copy_text(holder, memory_stick);
            last_refusal = LockRefusal{holder, refusal_};
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    recent_refusal.reset();
    handle_ = root;
    return true;
}

}  // namespace kelvane::savedata
