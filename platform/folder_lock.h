// An advisory lock on an open folder. Files that another instance of the
// program may change at the same time (the saves of one memory stick) are
// worked on by one holder at a time: every holder takes the lock on the same
// folder, whichever path led it there, and waits its turn. The lock belongs
// to the open handle: closing the handle, or the end of the process however
// it ends, lets it go, so a killed holder never leaves it taken.
#pragma once

namespace platform {

// Waits until the folder open as `handle` is held by no other handle, in
// this process or another, and holds it; false with the system's error
// number in `error` when the system cannot lock it.
bool lock_folder(int handle, int& error);
// Holds the folder only when no other handle does; false with EWOULDBLOCK
// in `error` when another does.
bool try_lock_folder(int handle, int& error);

}  // namespace platform
