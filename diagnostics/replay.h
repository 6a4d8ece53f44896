// The replay tool: draws a GE recording (.gerec) into one or two backends and
// compares the pictures. Reached from main with "--replay" as the first
// argument.
#pragma once

namespace vesk::replay {

// The process's unchanged argument vector; argv[1] is "--replay". Returns
// the process exit code.
int run(int argc, char** argv);

}  // namespace vesk::replay
