// The automatic frame-rate ladder: the presentation rates that may be
// chosen, from the guest frame rate up to the requested one, and the rules
// by which one second of measurements steps down (the game lacked time, or
// presents came late) or back up (there was time to spare). A rung left by
// a step down stays blocked for a back-off that doubles each time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvane::gpu::pacing {

// One second of measurements.
struct Second {
    double speed = 1.0;       // guest time over real time
    double spare_ms = 0;      // per guest frame, slept to pace to real time
    double blended_ms = 0;    // one blended present
    double plain_ms = 0;      // one plain present
    double present_ms = 0;    // per guest frame, on in-between presents
    uint32_t presents = 0;
    uint32_t dropped = 0;       // due but not made for want of time, or passed over
    uint32_t display_busy = 0;  // due but the display had no image free
};

class RateGovernor {
public:
    RateGovernor();

    void set_requested(double rate);
    void set_automatic(bool on);
    double rate() const { return ladder[index]; }
    // Presenting cost per guest frame at `rate`, in milliseconds.
    static double cost_ms(double rate, const Second& second);
    // Once a second; true when the rung changed, with the cause in `reason`.
    bool update(const Second& second);

    double requested = 0;
    bool automatic = true;
    std::vector<double> ladder;
    size_t index = 0;
    int32_t behind_seconds = 0;
    int32_t late_seconds = 0;
    int32_t spare_seconds = 0;
    int32_t cooldown = 0;
    std::vector<int32_t> blocked;
    std::vector<int32_t> backoff;
    const char* reason = "";

private:
    void step_to(size_t new_rung, const char* why);
    bool behind_rule(const Second& second, double cost);
    bool late_rule(const Second& second);
    bool up_rule(const Second& second, double cost);
};

}  // namespace kelvane::gpu::pacing
