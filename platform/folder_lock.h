// An advisory lock on an open folder. Files that another instance of the
// program may change at the same time (the saves of one memory stick) are
// worked on by one holder at a time: every holder takes the lock on the same
// folder, whichever path led it there. The lock belongs to the open handle:
// closing the handle, or the end of the process however it ends, lets it
// go, so a killed holder never leaves it taken.
//
// Where the file system's locks fail (ENOLCK: a network folder without its
// lock service) or keep nobody out, a lock file inside the folder does the
// same work: made whole under its name in one step, it names its holder's
// process and host, and one whose holder on this host is gone is taken over.
#pragma once

#include <string>

namespace platform {

// Waits until the folder open as `handle` is held by no other handle, in
// this process or another, and holds it; false with the system's error
// number in `error` when the system cannot lock it.
bool lock_folder(int handle, int& error);
// Holds the folder only when no other handle does; false with EWOULDBLOCK
// in `error` when another does.
bool try_lock_folder(int handle, int& error);
// The process that holds the lock of the folder open as `handle`, as the
// system lists its locks (/proc/locks); 0 when it cannot tell.
int folder_lock_holder(int handle);

// Holds the lock file `name` of the folder open as `folder` when nobody
// else does; false with EWOULDBLOCK in `error` and the holder's process id
// in `holder` (0 when it runs on another host or cannot be told) when
// somebody does, or with the system's error number when the file cannot be
// made. What a killed holder left (the lock file, its own files named
// `name` + "-" + a process id) is removed once its process is gone.
bool try_claim_folder(int folder, const std::string& name, int& holder, int& error);
// Lets a held lock file go.
void release_claim(int folder, const std::string& name);

// Test seam: the call that takes and drops whole-file locks (flock's
// signature); null restores the system's.
using FlockCall = int (*)(int handle, int operation);
void set_flock_for_tests(FlockCall call);

}  // namespace platform
