#include "platform/folder_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace platform {

namespace {

// A whole-file lock of the open file description: it works on a folder
// opened for reading, two handles of one process exclude each other as two
// processes do, and the system drops it when the last copy of the handle
// closes.
bool lock(int handle, int operation, int& error) {
    int result;
    do {
        result = ::flock(handle, operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        error = errno;
        return false;
    }
    return true;
}

}  // namespace

bool lock_folder(int handle, int& error) { return lock(handle, LOCK_EX, error); }

bool try_lock_folder(int handle, int& error) { return lock(handle, LOCK_EX | LOCK_NB, error); }

}  // namespace platform
