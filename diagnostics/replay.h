// The replay tool: draws a GE recording (.gerec) into one or two backends and
// compares the pictures. Reached from main with "--replay" as the first
// argument.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::replay {

struct Recording;

struct ReplayOptions {
    std::string path;
    std::string backend = "null";
    bool backend_given = false;
    std::string out;
    bool compare = false;
    int32_t tol = 0;
    double max_frac = 0.0;
    uint32_t frame_first = 0;
    uint32_t frame_last = 0xFFFFFFFF;
    uint64_t cut = 0;  // 0: no cut
    std::string a;
    std::string b;
    bool first_diff = false;
    bool quiet = false;
};

struct ReplayContext {
    const ReplayOptions& options;
    const Recording& recording;
    uint32_t scale = 0;
    uint64_t cut_frame = 0;  // index into the recording's frames
    bool cut_active = false;
};

// The process's unchanged argument vector; argv[1] is "--replay". Returns
// the process exit code.
int run(int argc, char** argv);

// The replay of a loaded recording; returns the exit code.
int replay_session(ReplayContext& context);

}  // namespace vesk::replay
