// The save root of a memory stick (PSP/SAVEDATA), reached by handle and held
// for one request. Every load, save, delete, size, list, backup and export
// of the saves opens it here: PSP and SAVEDATA are opened without following
// links and created by handle only once that open found nothing, so nothing
// is read, made or removed through a link out of the memory stick; and the
// root is locked while it is held, so that a second instance of the program
// on the same memory stick (through any game or data folder: the lock is on
// the folder the path leads to) waits for the request in progress instead of
// cutting into it. A request holds it for milliseconds, so a second instance
// is never refused, only made to wait its turn. On a file system that has
// no such locks the root opens unlocked, with one warning in the log.
#pragma once

#include <filesystem>
#include <string>

namespace kelvane::savedata {

class SaveRoot {
public:
    SaveRoot() = default;
    ~SaveRoot();
    SaveRoot(const SaveRoot&) = delete;
    SaveRoot& operator=(const SaveRoot&) = delete;

    // Opens and locks the save root of `memory_stick`; with `create`, makes
    // the memory-stick folder, PSP and SAVEDATA where they are missing.
    // False when there is no root (refusal() empty: nothing is saved there
    // yet) or it is refused (refusal() says why). The same thread opening a
    // root it already holds shares that hold rather than waiting on itself.
    bool open(const std::filesystem::path& memory_stick, bool create);

    int handle() const { return handle_; }
    // memory stick / PSP / SAVEDATA, for messages.
    const std::filesystem::path& path() const { return path_; }
    const std::string& refusal() const { return refusal_; }
    // The system's error number behind a refusal that is not a link's.
    int error() const { return error_; }

private:
    void release();

    int handle_ = -1;
    int error_ = 0;
    bool counted_ = false;
    std::filesystem::path path_;
    std::string refusal_;
};

}  // namespace kelvane::savedata
