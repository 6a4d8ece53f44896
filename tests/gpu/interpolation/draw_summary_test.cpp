// Draw summaries of real draws: a small display list sets the frame buffer,
// the viewport, the screen offsets and the three matrices through the GE
// registers, and draws a perspective model, a clear-mode draw, through-mode
// sprites, a flat draw, a skinned draw and a draw into another frame buffer;
// the interpreter's DrawCalls are summarized.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gpu/interpolation/draw_summary.h"
#include "gpu/interpolation/matcher.h"
#include "matrices.h"
#include "tests/gpu/ge_list.h"

namespace kelvane::gpu::interpolation::test {
namespace {

using gpu::test::ge_float_argument;

constexpr uint32_t kVertices = 0x08200000;
constexpr uint32_t kIndices = 0x08300000;
constexpr uint32_t kTexture = 0x08400000;
constexpr uint32_t kOtherTarget = 0x04088000;
// Float positions; with 16-bit indices; with 8-bit weights; through mode.
constexpr uint32_t kFloatPositions = 3u << 7;
constexpr uint32_t kIndexed = kFloatPositions | (2u << 11);
constexpr uint32_t kWeighted = kFloatPositions | (1u << 9);
constexpr uint32_t kThrough = kFloatPositions | (1u << 23);

// World: moved to (1, 2, 3). View: a quarter turn about z, then moved by
// (10, 20, 30). Projection: perspective (element 11 is -1), or flat.
const Matrix kWorld = translation(1, 2, 3);
const Matrix kView = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1};
const Matrix kPerspective = {1.5f, 0, 0, 0, 0, 2, 0, 0, 0, 0, -1, -1, 0, 0, -2, 0};
const Matrix kFlat = {0.5f, 0, 0, 0, 0, 0.25f, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};

class DrawSummaries : public gpu::test::GeList {
protected:
    void SetUp() override { capture_draws(); }

    void affine(uint32_t select, const Matrix& m) {
        emit(select, 0);
        for (int i = 0; i < 16; ++i) {
            if (i % 4 != 3) {
                emit(select + 1, ge_float_argument(m[i]));
            }
        }
    }

    void projection(const Matrix& m) {
        emit(0x3E, 0);
        for (float v : m) {
            emit(0x3F, ge_float_argument(v));
        }
    }

    void draw(PrimitiveType prim, uint32_t count) { emit(0x04, (uint32_t(prim) << 16) | count); }

    // The display list of one frame; returns the draws.
    void run_frame() {
        emit(0x9C, 0);
        emit(0x9D, 512);  // frame buffer at the start of VRAM
        emit(0x42, ge_float_argument(240));
        emit(0x43, ge_float_argument(-136));
        emit(0x45, ge_float_argument(2048));
        emit(0x46, ge_float_argument(2048));
        // Screen offsets of 1748 and 1878 pixels, in sixteenths.
        emit(0x4C, 1748 * 16);
        emit(0x4D, 1878 * 16);
        affine(0x3A, kWorld);
        affine(0x3C, kView);
        projection(kPerspective);
        emit(0x1E, 1);
        emit(0xA0, kTexture & 0xFFFFFF);
        emit(0xA8, ((kTexture >> 8) & 0xFF0000) | 64);
        // 0: the textured perspective model, indexed.
        emit(0x12, kIndexed);
        emit_address(0x01, kVertices);
        emit_address(0x02, kIndices);
        draw(PrimitiveType::triangles, 3);
        emit(0x1E, 0);
        // 1: a clear-mode draw.
        emit(0x12, kFloatPositions);
        emit_address(0x01, kVertices);
        emit(0xD3, 1);
        draw(PrimitiveType::sprites, 2);
        emit(0xD3, 0);
        // 2: through-mode sprites.
        emit(0x12, kThrough);
        emit_address(0x01, kVertices);
        draw(PrimitiveType::sprites, 4);
        // 3: a flat draw.
        projection(kFlat);
        emit(0x12, kFloatPositions);
        emit_address(0x01, kVertices);
        draw(PrimitiveType::tristrip, 4);
        projection(kPerspective);
        // 4: a skinned draw.
        emit(0x12, kWeighted);
        emit_address(0x01, kVertices);
        draw(PrimitiveType::triangles, 6);
        // 5: the model again, into another frame buffer.
        emit(0x9C, kOtherTarget & 0xFFFFFF);
        emit(0x12, kIndexed);
        emit_address(0x01, kVertices);
        emit_address(0x02, kIndices);
        draw(PrimitiveType::triangles, 3);
        emit(0x0C);
        run();
    }

    std::vector<DrawSummary> summaries(float sx, float sy) {
        std::vector<DrawSummary> out;
        for (const DrawCall& call : drawn) {
            out.push_back(summarize(call, sx, sy));
        }
        return out;
    }
};

TEST_F(DrawSummaries, TheViewportMapsIntoTheScreensClipSpace) {
    run_frame();
    ASSERT_EQ(drawn.size(), 6u);
    const DrawCall& model = drawn[0];
    // Scale 240 and -136 over half the screen; centre less offset 300 and
    // 170 pixels, a quarter of the half screen past its middle.
    EXPECT_EQ(viewport_into_clip(model), (Matrix{1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0.25f, 0.25f, 0, 1}));
    EXPECT_EQ(viewport_into_clip(model, 2, 0.5f),
              (Matrix{2, 0, 0, 0, 0, -0.5f, 0, 0, 0, 0, 1, 0, 0.5f, 0.125f, 0, 1}));
    // Through mode, and a zero viewport scale: only the extra scale.
    const DrawCall& sprites = drawn[2];
    EXPECT_EQ(viewport_into_clip(sprites), kIdentity);
    EXPECT_EQ(viewport_into_clip(sprites, 2, 0.5f), scale(2, 0.5f, 1));
    DrawCall unscaled = model;
    unscaled.viewport.scale_y = 0;
    EXPECT_EQ(viewport_into_clip(unscaled), kIdentity);
    EXPECT_EQ(viewport_into_clip(unscaled, 3, 1), scale(3, 1, 1));
}

TEST_F(DrawSummaries, EachDrawKeepsItsKeyFlagsAndMatrices) {
    run_frame();
    const std::vector<DrawSummary> s = summaries(2, 0.5f);
    ASSERT_EQ(s.size(), 6u);
    struct Case {
        uint32_t vertex_type;
        uint32_t index_address;
        uint32_t texture_address;
        uint32_t vertex_count;
        PrimitiveType primitive;
        uint32_t target;
        bool perspective;
        bool not_clear;
        bool skinned;
    };
    const Case cases[] = {
        {kIndexed, kIndices, kTexture, 3, PrimitiveType::triangles, 0x04000000, true, true, false},
        {kFloatPositions, 0, 0, 2, PrimitiveType::sprites, 0x04000000, false, false, false},
        {kThrough, 0, 0, 4, PrimitiveType::sprites, 0x04000000, false, false, false},
        {kFloatPositions, 0, 0, 4, PrimitiveType::tristrip, 0x04000000, false, true, false},
        {kWeighted, 0, 0, 6, PrimitiveType::triangles, 0x04000000, true, true, true},
        {kIndexed, kIndices, 0, 3, PrimitiveType::triangles, kOtherTarget, true, true, false},
    };
    for (size_t i = 0; i < s.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(s[i].vertex_address, drawn[i].vertex_address);
        EXPECT_EQ(s[i].vertex_type, c.vertex_type);
        EXPECT_EQ(s[i].index_address, c.index_address);
        EXPECT_EQ(s[i].texture_address, c.texture_address);
        EXPECT_EQ(s[i].vertex_count, c.vertex_count);
        EXPECT_EQ(s[i].primitive, uint8_t(c.primitive));
        EXPECT_EQ(s[i].target, c.target);
        EXPECT_EQ(s[i].perspective, c.perspective);
        EXPECT_EQ(s[i].not_clear, c.not_clear);
        EXPECT_EQ(s[i].skinned, c.skinned);
        EXPECT_FALSE(s[i].eligible);
        EXPECT_TRUE(s[i].summarized);
        EXPECT_EQ(s[i].world, kWorld);
        EXPECT_EQ(s[i].view, kView);
        EXPECT_EQ(s[i].hash, Matcher::hash_of(s[i]));
        // The model's origin in eye space: (1, 2, 3) turned to (-2, 1, 3),
        // then moved by (10, 20, 30).
        EXPECT_TRUE(near(Matrix{s[i].eye_translation[0], s[i].eye_translation[1], s[i].eye_translation[2]},
                         Matrix{8, 21, 33}, 1e-5f));
        const Matrix& projection = i == 3 ? kFlat : kPerspective;
        EXPECT_EQ(s[i].clip, multiply(viewport_into_clip(drawn[i], 2, 0.5f), projection));
    }
    // Through mode: the extra scale times the projection.
    EXPECT_EQ(s[2].clip, multiply(scale(2, 0.5f, 1), kPerspective));
    // The model's clip matrix by hand: the viewport doubles x and moves it
    // by 0.5, flips and halves y and moves it by 0.125, per unit of w.
    EXPECT_EQ(s[0].clip, (Matrix{3, 0, 0, 0, 0, -1, 0, 0, -0.5f, -0.125f, -1, -1, 0, 0, -2, 0}));
}

TEST_F(DrawSummaries, OnlyPerspectiveDrawsIntoTheTargetAreEligibleUnlessFlatOnesAreAsked) {
    run_frame();
    std::vector<DrawSummary> s = summaries(1, 1);
    struct Case {
        uint32_t target;
        bool flat;
        std::vector<bool> eligible;
    };
    const Case cases[] = {
        {0x04000000, false, {true, false, false, false, true, false}},
        {0x04000000, true, {true, false, false, true, true, false}},
        {kOtherTarget, false, {false, false, false, false, false, true}},
        {0x04100000, true, {false, false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        mark_eligible(s, c.target, c.flat);
        std::vector<bool> eligible;
        for (const DrawSummary& summary : s) {
            eligible.push_back(summary.eligible);
        }
        EXPECT_EQ(eligible, c.eligible) << std::hex << c.target << " " << c.flat;
    }
}

}  // namespace
}  // namespace kelvane::gpu::interpolation::test
