#include "platform/folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/folder_handles.h"

namespace platform {

namespace {

FlockCall flock_call = nullptr;
// Lock files this process holds: one naming this process is abandoned only
// while it holds none.
std::atomic<int> claims_held{0};

// A whole-file lock of the open file description: it works on a folder
// opened for reading, two handles of one process exclude each other as two
// processes do, and the system drops it when the last copy of the handle
// closes.
bool lock(int handle, int operation, int& error) {
    const FlockCall call = flock_call != nullptr ? flock_call : ::flock;
    int result;
    do {
        result = call(handle, operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        error = errno;
        return false;
    }
    return true;
}

// A lock file unparsable this long (a holder killed between making it and
// writing it, on a file system that makes it in two steps) is taken over.
constexpr time_t kUnreadableClaimSeconds = 30;
constexpr size_t kMostClaimBytes = 512;

// The host's name as a file name may hold it.
const std::string& host_name() {
    static const std::string name = [] {
        char buffer[256] = {};
        std::string host = ::gethostname(buffer, sizeof buffer - 1) == 0 ? std::string(buffer) : std::string();
        for (char& c : host) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
            if (!plain) {
                c = '_';
            }
        }
        return host.empty() ? std::string("host") : host.substr(0, 64);
    }();
    return name;
}

std::string claim_text(pid_t pid) { return std::to_string(pid) + " " + host_name() + "\n"; }

// `name` + "-" + host + "-" + the process id: the file a claimant makes
// before it puts it under the lock file's name.
std::string own_file_name(const std::string& name, pid_t pid) {
    return name + "-" + host_name() + "-" + std::to_string(pid);
}

bool process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

struct Claim {
    bool readable = false;
    pid_t pid = 0;
    std::string host;
    std::string text;
    time_t changed = 0;
};

std::optional<Claim> read_claim(int folder, const std::string& name) {
    const int handle = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (handle < 0) {
        return std::nullopt;
    }
    Claim claim;
    struct stat info {};
    if (::fstat(handle, &info) == 0) {
        claim.changed = info.st_mtime;
    }
    char buffer[kMostClaimBytes];
    const ssize_t got = S_ISREG(info.st_mode) ? ::read(handle, buffer, sizeof buffer) : -1;
    ::close(handle);
    if (got > 0) {
        claim.text.assign(buffer, static_cast<size_t>(got));
        std::istringstream fields(claim.text);
        long long pid = 0;
        // Read from a shared folder: only a process id that can be one is
        // ever handed to kill(), and only to ask whether it lives.
        if (fields >> pid >> claim.host && pid > 0 && pid <= std::numeric_limits<pid_t>::max() &&
            claim.text.back() == '\n') {
            claim.readable = true;
            claim.pid = static_cast<pid_t>(pid);
        }
    }
    return claim;
}

// The claim's holder has ended: a process of this host that is gone, or
// this very process, which holds no lock file it does not know of (its
// process id was used before, by a copy that was killed).
bool claim_abandoned(const Claim& claim) {
    if (!claim.readable) {
        return std::time(nullptr) - claim.changed > kUnreadableClaimSeconds;
    }
    if (claim.host != host_name()) {
        return false;
    }
    return claim.pid == ::getpid() ? claims_held.load() == 0 : process_gone(claim.pid);
}

bool write_all(int handle, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(handle, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// This process's claim written to `name` (made with O_CREAT and `flags`);
// nothing of it is left when it fails.
bool write_claim_file(int folder, const std::string& name, int flags, int& error) {
    const int handle = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0644);
    if (handle < 0) {
        error = errno;
        return false;
    }
    const bool written = write_all(handle, claim_text(::getpid()));
    ::close(handle);
    if (!written) {
        error = EIO;
        ::unlinkat(folder, name.c_str(), 0);
    }
    return written;
}

bool unsupported(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL; }

// Puts the whole file `own` under `name` unless something is there: a
// second name where the file system has them, else a rename that replaces
// nothing, else (in two steps) a file made only if missing.
bool place_claim(int folder, const std::string& own, const std::string& name, int& error) {
    if (::linkat(folder, own.c_str(), folder, name.c_str(), 0) == 0) {
        ::unlinkat(folder, own.c_str(), 0);
        return true;
    }
    error = errno;
    if (!unsupported(error)) {
        return false;
    }
    if (::renameat2(folder, own.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    error = errno;
    if (!unsupported(error)) {
        return false;
    }
    ::unlinkat(folder, own.c_str(), 0);
    return write_claim_file(folder, name, O_EXCL, error);
}

// Moves an abandoned lock file out of the way and removes it. Another
// claimant may have taken it over meanwhile: a file that names anybody
// else when it is moved is put back.
void take_over(int folder, const std::string& name, const Claim& seen) {
    const std::string aside = name + "-stale-" + host_name() + "-" + std::to_string(::getpid());
    if (::renameat(folder, name.c_str(), folder, aside.c_str()) != 0) {
        return;
    }
    const std::optional<Claim> moved = read_claim(folder, aside);
    if (moved.has_value() && moved->text != seen.text) {
        ::linkat(folder, aside.c_str(), folder, name.c_str(), 0);
    }
    ::unlinkat(folder, aside.c_str(), 0);
}

// The files claimants of this host made on the way and were killed before
// they could remove (looked for at each claim: this way of locking serves
// only a file system without locks, where a listing costs little beside
// the save it guards): `name` + "-" [+ "stale-"] + host + "-" + process id.
void remove_abandoned_files(int folder, const std::string& name) {
    std::vector<std::string> names;
    int error = 0;
    if (!list_folder_at(folder, names, error)) {
        return;
    }
    for (const std::string& entry : names) {
        for (const std::string& head : {name + "-" + host_name() + "-", name + "-stale-" + host_name() + "-"}) {
            if (entry.size() <= head.size() || entry.compare(0, head.size(), head) != 0) {
                continue;
            }
            const std::string digits = entry.substr(head.size());
            if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) {
                continue;
            }
            const pid_t pid = static_cast<pid_t>(std::atol(digits.c_str()));
            if (process_gone(pid)) {
                ::unlinkat(folder, entry.c_str(), 0);
            }
        }
    }
}

}  // namespace

bool lock_folder(int handle, int& error) { return lock(handle, LOCK_EX, error); }

bool try_lock_folder(int handle, int& error) { return lock(handle, LOCK_EX | LOCK_NB, error); }

int folder_lock_holder(int handle) {
    struct stat info {};
    if (::fstat(handle, &info) != 0) {
        return 0;
    }
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line
        // has "->" after the number.
        std::istringstream fields(line);
        std::string number, kind, advisory, access, where;
        long long pid = 0;
        if (!(fields >> number >> kind) || kind != "FLOCK" || !(fields >> advisory >> access >> pid >> where)) {
            continue;
        }
        unsigned major_number = 0;
        unsigned minor_number = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) == 3 &&
            major_number == major(info.st_dev) && minor_number == minor(info.st_dev) && inode == info.st_ino &&
            pid > 0 && pid != ::getpid()) {
            return static_cast<int>(pid);
        }
    }
    return 0;
}

bool try_claim_folder(int folder, const std::string& name, int& holder, int& error) {
    holder = 0;
    error = 0;
    const std::string own = own_file_name(name, ::getpid());
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!write_claim_file(folder, own, O_TRUNC, error)) {
            return false;
        }
        if (place_claim(folder, own, name, error)) {
            ++claims_held;
            remove_abandoned_files(folder, name);
            return true;
        }
        ::unlinkat(folder, own.c_str(), 0);
        if (error != EEXIST) {
            return false;
        }
        const std::optional<Claim> claim = read_claim(folder, name);
        if (!claim.has_value()) {
            // Let go between the two calls: the next attempt takes it.
            continue;
        }
        if (!claim_abandoned(*claim)) {
            holder = claim->readable && claim->host == host_name() ? static_cast<int>(claim->pid) : 0;
            error = EWOULDBLOCK;
            return false;
        }
        take_over(folder, name, *claim);
    }
    error = EWOULDBLOCK;
    return false;
}

void release_claim(int folder, const std::string& name) {
    const std::optional<Claim> claim = read_claim(folder, name);
    if (claim.has_value() && claim->text == claim_text(::getpid())) {
        ::unlinkat(folder, name.c_str(), 0);
    }
    --claims_held;
}

void set_flock_for_tests(FlockCall call) { flock_call = call; }

}  // namespace platform
