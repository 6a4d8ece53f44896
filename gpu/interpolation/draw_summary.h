// What frame interpolation keeps of each recorded draw: the key by which it
// is found again in the next guest frame, the frame buffer it renders into,
// a few flags, and the matrices it was drawn with, the clip matrix already
// carrying the viewport and the renderer's extra scale.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/ge/draw_records.h"
#include "gpu/interpolation/matrix.h"

namespace kelvane::gpu::interpolation {

struct DrawSummary {
    // The key: the first six fields.
    uint32_t vertex_address = 0;
    uint32_t index_address = 0;  // 0 without an index format
    uint32_t vertex_type = 0;
    uint32_t texture_address = 0;  // 0 with texture mapping off
    uint32_t vertex_count = 0;     // of the draw command
    uint8_t primitive = 0;
    uint32_t target = 0;       // the frame buffer the draw renders into
    bool summarized = false;   // `hash` and `eye_translation` are filled
    uint64_t hash = 0;         // of the key
    Vec3 eye_translation = {};  // the model's origin in eye space
    bool perspective = false;
    bool not_clear = false;
    bool eligible = false;
    bool skinned = false;
    Matrix world = {};
    Matrix view = {};
    Matrix clip = {};  // eye space to the target's clip space
};

// `sx` and `sy` scale clip-space x and y (1 and 1 when the picture keeps the
// PSP's shape).
DrawSummary summarize(const DrawCall& draw, float sx, float sy);

// The GE viewport and screen offsets as a map from projected coordinates
// into the clip space of the 480 x 272 screen, x scaled by `sx` and y by
// `sy`; through-mode draws and a zero viewport scale give only the scale.
Matrix viewport_into_clip(const DrawCall& draw, float sx, float sy);
// The same map unscaled; the identity where the scaled form gives only the
// scale.
Matrix viewport_into_clip(const DrawCall& draw);

// Only draws into `target` take part, and of them the perspective ones, and
// the flat ones that are not clear-mode draws when `match_flat_draws`.
void mark_eligible(std::vector<DrawSummary>& summaries, uint32_t target, bool match_flat_draws);

}  // namespace kelvane::gpu::interpolation
