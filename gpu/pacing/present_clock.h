// The present schedule between guest flips. Presents lie on a grid anchored
// at a guest flip, `per_frame` of them per guest frame; each is shown one
// guest frame minus one step, plus a lateness figure, after the moment it
// depicts, so that moment falls between the two newest guest frames while
// they arrive on time. Microseconds of the steady clock throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kelvane::gpu::pacing {

class PresentClock {
public:
    struct Present {
        int64_t moment_us = 0;  // the moment the picture depicts
        float t = 1.0f;         // blend factor: 0 the older, 1 the newer guest frame
        int32_t skipped = 0;    // due presents passed over to reach this one
    };

    static constexpr size_t kWindow = 60;

    // Frame length and first step are the current guest frame length.
    PresentClock();

    void set_presents_per_frame(double n);
    void reset();
    int64_t delay_us() const { return frame_us + delay_sample_us - step_us; }
    // `frame_moment_us`: when the guest frame is due on the guest's vblank
    // clock, or the current time without one.
    void flip(int64_t frame_moment_us, int64_t now_us);
    std::optional<int64_t> next_due() const;
    float blend_at(int64_t moment_us) const;
    // The newest due present, or nothing when none is due.
    std::optional<Present> take(int64_t now_us);

    double per_frame = 1.0;
    int64_t step_us = 0;
    int64_t delay_sample_us = 1000;
    std::vector<int64_t> lateness;
    size_t lateness_pos = 0;
    int64_t frame_us = 0;
    bool has_flip = false;
    bool has_two_flips = false;
    int64_t last_flip_us = 0;
    int64_t previous_flip_us = 0;
    bool anchored = false;
    int64_t anchor_us = 0;
    int64_t next_index = 0;

private:
    int64_t moment(int64_t i) const;
    int64_t due(int64_t i) const { return moment(i) + delay_us(); }
    void recompute_step();
    void sample_lateness(int64_t sample);
};

}  // namespace kelvane::gpu::pacing
