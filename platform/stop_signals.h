// SIGINT and SIGTERM as a request to stop the run: the handler only records
// the signal, and the run's own loops notice it and stop with a reason, so
// that a run ends as cleanly as when its window is closed.
#pragma once

namespace platform {

// Catches SIGINT and SIGTERM from now on. A signal the program was started
// with ignored (SIGINT of a background job) stays ignored. A second signal
// while the first is pending ends the process at once, for a run that cannot
// get back to its loop.
void catch_stop_signals();

// SIGPIPE ends the process no more from now on: a write to a socket or
// pipe whose reader is gone (the X server's, a peer's) fails with EPIPE
// where its writer sees it. The signal is caught by a handler that does
// nothing rather than ignored, so that every program the process starts,
// by any means, has SIGPIPE's default; also when the process was started
// with it ignored.
void ignore_broken_pipes();

// The signal that asked the run to stop, 0 while none did.
int stop_signal();

// "SIGINT received" or "SIGTERM received" for the signal that asked, empty
// while none did: the run's stop reason.
const char* stop_signal_reason();

}  // namespace platform
