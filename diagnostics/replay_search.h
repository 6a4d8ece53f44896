// The first-difference search: after a frame whose pictures differ between
// two backends, bisects the frame's draws with replays of the recording's
// prefix into fresh backends, and describes the first draw that makes the
// pictures differ.
#pragma once

#include <cstdint>
#include <string>

#include "diagnostics/replay_recording.h"

namespace vesk::replay {

struct SearchSettings {
    std::string first;  // backend names
    std::string second;
    uint32_t scale = 0;
    int tolerance = 0;
    double max_fraction = 0.0;
    bool quiet = false;
};

// Replays everything before frame `frame`, then that frame up to and
// including its draw `draws`, into two fresh targets, and compares their
// pictures. True when compared, with `different` set; false (with a line on
// the error stream) when the pictures could not be compared.
bool replay_prefix(const Recording& recording, const SearchSettings& settings, size_t frame, uint64_t draws,
                   bool& different);

// False when a prefix replay failed to compare.
bool find_first_difference(const Recording& recording, size_t frame, uint64_t limit, const SearchSettings& settings);

// Writes the description of Draw record `record` to the standard output.
void describe_draw(const Recording& recording, uint64_t record);

}  // namespace vesk::replay
