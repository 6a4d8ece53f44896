// The save root of a memory stick (PSP/SAVEDATA), reached by handle and held
// for one request. Every load, save, delete, size, list, backup and export
// of the saves opens it here: PSP and SAVEDATA are opened without following
// links and created by handle only once that open found nothing, so nothing
// is read, made or removed through a link out of the memory stick; and the
// root is locked while it is held, so that a second instance of the program
// on the same memory stick (through any game or data folder: the lock is on
// the folder the path leads to) never cuts into the request in progress.
//
// The open never waits on the other instance for longer than kLockGrace, a
// little of one frame, and for a second after such a refusal not at all: a
// request of the other's takes milliseconds, but a copy that is stopped
// (SIGSTOP, Ctrl+Z) holds the lock for as long as it is stopped. Past the
// grace the open is refused with the reason ("another copy of the program
// (process N) is using the memory stick …"), and the caller decides: the
// savedata requests try again at the game's next polls for up to
// kLockWaitBound, the menu says why. The root held also keeps the
// interrupted-swap recovery of one copy out of the other's swap.
//
// Where the file system's locks fail or keep nobody out (the first open of
// a root in each process finds out: a second handle of the root must be
// refused while the first holds it), the root is held through a lock file
// in it instead (platform/folder_lock.h), and the log says so once.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvane::savedata {

// How long an open waits, trying in slices, for another copy's hold.
inline constexpr std::chrono::milliseconds kLockGrace{20};
// How long a request of the game waits for another copy's hold before it
// fails with the reason.
inline constexpr std::chrono::milliseconds kLockWaitBound{5000};
// The lock file in the save root where the file system cannot lock.
inline constexpr const char* kLockFileName = ".lock";

class SaveRoot {
public:
    SaveRoot() = default;
    ~SaveRoot();
    SaveRoot(const SaveRoot&) = delete;
    SaveRoot& operator=(const SaveRoot&) = delete;

    // Opens and locks the save root of `memory_stick`; with `create`, makes
    // the memory-stick folder, PSP and SAVEDATA where they are missing.
    // False when there is no root (refusal() empty: nothing is saved there
    // yet) or it is refused (refusal() says why; busy() when another copy
    // of the program holds it).
    bool open(const std::filesystem::path& memory_stick, bool create);

    int handle() const { return handle_; }
    // memory stick / PSP / SAVEDATA, for messages.
    const std::filesystem::path& path() const { return path_; }
    const std::string& refusal() const { return refusal_; }
    // The system's error number behind a refusal that is not a link's.
    int error() const { return error_; }
    bool busy() const { return busy_; }
    // The process id of the copy that holds the root; 0 when the system
    // cannot tell.
    int holder() const { return holder_; }

private:
    void release();

    int handle_ = -1;
    int error_ = 0;
    bool claimed_ = false;
    bool busy_ = false;
    int holder_ = 0;
    std::filesystem::path path_;
    std::string refusal_;
};

// "another copy of the program (process N) is using the memory stick M",
// without the process where it is not known.
std::string another_copy_text(int holder, const std::filesystem::path& memory_stick);

// The last open of a save root on this thread that another copy's hold
// refused since the previous call, and forgets it.
struct LockRefusal {
    int holder = 0;
    std::string reason;
};
std::optional<LockRefusal> take_lock_refusal();
// The same, kept.
const std::optional<LockRefusal>& last_lock_refusal();

// While one lives on this thread, an open that meets another copy's hold
// is refused without looking up the holder in the system's list of locks,
// which can take a good part of a frame to read; with `at_once`, without
// the grace either. The game's requests open the root so: a request must
// not hold up the game's frame, and one that waits looks the holder up
// once, at a poll of its own (save_root_holder).
class QuickRefusal {
public:
    explicit QuickRefusal(bool at_once);
    ~QuickRefusal();
    QuickRefusal(const QuickRefusal&) = delete;
    QuickRefusal& operator=(const QuickRefusal&) = delete;

private:
    bool at_once_;
};

// The process that holds the save root of `memory_stick` as the system
// lists its locks; 0 when none does or it cannot tell.
int save_root_holder(const std::filesystem::path& memory_stick);

// Tests forget what the probes of earlier roots found, and the refusals
// this thread met.
void forget_lock_probes_for_tests();

}  // namespace kelvane::savedata
