/*
 * Reduces a recorded draw to what interpolation needs for matching and blending, then flags which
 * summaries take part. Summarizing folds the viewport and the extra scale into the clip matrix,
 * and stores the hash and eye position so that the matcher need not work them out again.
 * Eligibility starts false and depends on the chosen target, so marking is a separate, later pass.
 */
#include "gpu/interpolation/draw_summary.h"

#include <algorithm>

#include "gpu/interpolation/matcher.h"

namespace kelvane::gpu::interpolation {

namespace {

constexpr float kScreenWidth = 480;
constexpr float kScreenHeight = 272;
// Bits 9 and 10 of the vertex type: bone weights.
constexpr uint32_t kWeightBits = 0x600;

Matrix copy_matrix(const float (&m)[16]) {
    Matrix out;
    std::copy(m, m + 16, out.begin());
    return out;
}

}  // namespace

Matrix viewport_into_clip(const DrawCall& draw, float sx, float sy) {
    Matrix m{};
    const ViewportState& v = draw.viewport;
    m[10] = 1;
    m[15] = 1;
    if (draw.through || v.scale_x == 0 || v.scale_y == 0) {
        m[0] = sx;
        m[5] = sy;
        return m;
    }
    // The last column multiplies w, so the shift survives the perspective divide. With scale_x 240
    // and center_x - offset_x 240, m[0] is sx and m[12] is 0: a full-screen viewport adds nothing
    // of its own.
    m[0] = sx * 2 * v.scale_x / kScreenWidth;
    m[5] = sy * 2 * v.scale_y / kScreenHeight;
    m[12] = sx * (2 * (v.center_x - v.offset_x) / kScreenWidth - 1);
    m[13] = sy * (2 * (v.center_y - v.offset_y) / kScreenHeight - 1);
    return m;
}

Matrix viewport_into_clip(const DrawCall& draw) {
    return viewport_into_clip(draw, 1, 1);
}

DrawSummary summarize(const DrawCall& draw, float sx, float sy) {
    DrawSummary s;
    s.vertex_address = draw.vertex_address;
    s.index_address = draw.index_address;
    s.vertex_type = draw.vertex_type;
    s.texture_address = draw.texture.enabled ? draw.texture.address : 0;
    s.vertex_count = draw.vertex_count;
    s.primitive = static_cast<uint8_t>(draw.prim);
    s.target = draw.framebuffer_address;
    s.world = copy_matrix(draw.world);
    s.view = copy_matrix(draw.view);
    const Matrix projection = copy_matrix(draw.projection);
    // Through-mode draws keep all three flags false, so mark_eligible never picks them.
    if (!draw.through) {
        s.not_clear = !draw.clear_mode;
        s.perspective = s.not_clear && !is_orthographic(projection);
        s.skinned = (draw.vertex_type & kWeightBits) != 0;
    }
    s.clip = multiply(viewport_into_clip(draw, sx, sy), projection);
    // Both Matcher calls read fields of `s`, so they must follow the key and the matrices.
    s.hash = Matcher::hash_of(s);
    s.eye_translation = Matcher::eye_translation_of(s);
    s.summarized = true;
    return s;
}

void mark_eligible(std::vector<DrawSummary>& summaries, uint32_t target, bool match_flat_draws) {
    for (DrawSummary& s : summaries) {
        s.eligible = s.target == target && (s.perspective || (s.not_clear && match_flat_draws));
    }
}

}  // namespace kelvane::gpu::interpolation
