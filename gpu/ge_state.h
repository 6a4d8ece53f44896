// The state of the GE display-list interpreter.
#pragma once

namespace kelvane::gpu {

class GeState {
public:
    // "GE commands ignored: <N> distinct" and one line per command, on the
    // standard output; nothing when no command was ignored.
    static void report_ignored_commands();
};

}  // namespace kelvane::gpu
