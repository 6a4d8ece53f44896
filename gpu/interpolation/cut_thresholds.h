// When two guest frames may not be blended, and how far the camera may move
// between them: the record the renderer holds, with this system's defaults,
// which a game profile may replace with a record of its own.
#pragma once

namespace kelvane::gpu::interpolation {

struct CutThresholds {
    // "few draws match" below this share of the larger eligible count.
    float min_matched_fraction = 0.5f;
    // Base limits of the camera's turn and move between two frames.
    float turn_limit_degrees = 30;
    float move_limit_units = 200;
    // After blended frames the limits rise to continue a fast motion: the
    // previous reading weighted by this, plus the allowances, up to the caps.
    float continue_factor = 1.5f;
    float turn_allowance_degrees = 6;
    float move_allowance_units = 60;
    float turn_cap_degrees = 75;
    float move_cap_units = 800;
    // A pair whose own motion departs from the camera's by more is not
    // blended; 0 or less switches the guard off.
    float own_motion_limit_units = 120;
    // Non-perspective draws (not clear-mode) take part in matching too.
    bool match_flat_draws = false;
};

}  // namespace kelvane::gpu::interpolation
