// Pairing two guest frames' draws and deciding whether they may be blended:
// the key hash, the pairing of repeated keys, the camera estimate from
// sampled pairs, the own-motion guard, the raised limits and the cut texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "gpu/interpolation/cut_thresholds.h"
#include "gpu/interpolation/matcher.h"
#include "matrices.h"

namespace kelvane::gpu::interpolation::test {
namespace {

constexpr uint32_t kTarget = 0x04000000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A perspective draw of model `id` into the target, with its own place in
// the world so that every draw's eye translation differs.
DrawSummary model(uint32_t id, const Matrix& view = kIdentity) {
    DrawSummary s;
    s.vertex_address = 0x08800000 + id * 0x100;
    s.vertex_type = 0x180;
    s.vertex_count = 36;
    s.primitive = 3;
    s.target = kTarget;
    s.perspective = true;
    s.not_clear = true;
    s.world = multiply(translation(float(id % 7) * 10, float(id % 5) * 3, -100), rotation(id * 7.0, {0, 1, 0}));
    s.view = view;
    return s;
}

std::vector<DrawSummary> frame(uint32_t count, const Matrix& view = kIdentity) {
    std::vector<DrawSummary> out;
    for (uint32_t id = 0; id < count; ++id) {
        out.push_back(model(id, view));
    }
    mark_eligible(out, kTarget, false);
    return out;
}

std::string cut_text(const Matching& m) {
    return m.cut != nullptr ? m.cut : "";
}

TEST(Matcher, TheKeyHashIsAWordWiseFnvOverTheSixKeyFields) {
    DrawSummary s = model(3);
    s.index_address = 0x08900000;
    s.texture_address = 0x08A00000;
    uint64_t h = 0x14650FB0739D0383ull;
    for (uint64_t v : {uint64_t{s.vertex_address}, uint64_t{s.index_address}, uint64_t{s.vertex_type},
                       uint64_t{s.texture_address}, uint64_t{s.vertex_count}, uint64_t{s.primitive}}) {
        h = (h ^ v) * 0x100000001B3ull;
    }
    EXPECT_EQ(Matcher::hash_of(s), h);
    EXPECT_EQ(Matcher::KeyHash{}(Matcher::key_of(s)), h);
    // The target, flags and matrices are not part of the key.
    DrawSummary other = s;
    other.target = 0x04088000;
    other.world = kIdentity;
    other.perspective = false;
    EXPECT_EQ(Matcher::hash_of(other), h);
    EXPECT_TRUE(Matcher::key_of(other) == Matcher::key_of(s));
    other.primitive = 4;
    EXPECT_NE(Matcher::hash_of(other), h);
    EXPECT_FALSE(Matcher::key_of(other) == Matcher::key_of(s));
    // The eye translation is view x the world's translation column.
    s.view = multiply(translation(0, 0, -50), rotation(90, {0, 1, 0}));
    s.world = translation(1, 2, 3);
    const Vec3 eye = Matcher::eye_translation_of(s);
    EXPECT_NEAR(eye[0], 3, 1e-5);
    EXPECT_NEAR(eye[1], 2, 1e-5);
    EXPECT_NEAR(eye[2], -51, 1e-5);
}

TEST(Matcher, IdenticalFramesPairEveryDrawWithoutCameraMotion) {
    Matcher matcher;
    const std::vector<DrawSummary> a = frame(40);
    const Matching& m = matcher.match(a, a, CutThresholds{});
    EXPECT_EQ(m.eligible_older, 40u);
    EXPECT_EQ(m.eligible_newer, 40u);
    EXPECT_EQ(m.matched, 40u);
    for (int32_t i = 0; i < 40; ++i) {
        EXPECT_EQ(m.pairs[size_t(i)], i);
    }
    EXPECT_TRUE(m.has_camera);
    EXPECT_NEAR(m.camera_degrees, 0, 0.05);
    EXPECT_NEAR(m.camera_units, 0, 1e-4);
    EXPECT_TRUE(near(m.camera, kIdentity, 1e-5f));
    EXPECT_EQ(m.rejected, 0u);
    EXPECT_EQ(m.cut, nullptr);
    EXPECT_FALSE(m.continued);
    EXPECT_TRUE(matcher.has_previous);
}

TEST(Matcher, TheKthOlderDrawOfAKeyPairsWithTheKthNewerOne) {
    // Key 5 three times in the older frame, twice in the newer one, with
    // other draws between.
    std::vector<DrawSummary> older = {model(5), model(1), model(5), model(5), model(2)};
    std::vector<DrawSummary> newer = {model(2), model(5), model(1), model(5)};
    mark_eligible(older, kTarget, false);
    mark_eligible(newer, kTarget, false);
    Matcher matcher;
    const Matching& m = matcher.match(older, newer, CutThresholds{});
    EXPECT_EQ(m.pairs, (std::vector<int32_t>{1, 2, 3, -1, 0}));
    EXPECT_EQ(m.matched, 4u);
    EXPECT_EQ(m.cut, nullptr);
}

// Only a key drawn more than once in the newer frame is shared; the guard
// counts rejected shared pairs apart.
TEST(Matcher, RejectedPairsOfARepeatedKeyAreCountedAsShared) {
    std::vector<DrawSummary> older = {model(5), model(1), model(5), model(5), model(2),
                                      model(3), model(4), model(6), model(7)};
    std::vector<DrawSummary> newer = {model(2), model(5), model(1), model(5), model(3), model(4), model(6), model(7)};
    // Both newer draws of key 5 turn and jump on their own; the camera
    // stays, as the other six pairs say.
    for (size_t j : {size_t(1), size_t(3)}) {
        newer[j].world = multiply(multiply(translation(0, 500, 0), rotation(20, {0, 0, 1})), newer[j].world);
    }
    mark_eligible(older, kTarget, false);
    mark_eligible(newer, kTarget, false);
    Matcher matcher;
    const Matching& m = matcher.match(older, newer, CutThresholds{});
    ASSERT_TRUE(m.has_camera);
    EXPECT_NEAR(m.camera_degrees, 0, 0.05);
    EXPECT_EQ(m.matched, 8u);
    EXPECT_EQ(m.pairs, (std::vector<int32_t>{-2, 2, -2, -1, 0, 4, 5, 6, 7}));
    EXPECT_EQ(m.rejected, 2u);
    EXPECT_EQ(m.rejected_shared, 2u);
    EXPECT_GT(m.rejected_up_to, 400.0f);
    EXPECT_NEAR(m.kept_up_to, 0, 1e-3);
}

TEST(Matcher, EveryKeyHashingAlikeStillPairsByKey) {
    std::vector<DrawSummary> older = frame(100);
    std::vector<DrawSummary> newer = frame(100);
    for (auto* frame : {&older, &newer}) {
        for (DrawSummary& s : *frame) {
            s.summarized = true;  // the stored hash is used as it is
            s.hash = 7;
            s.eye_translation = Matcher::eye_translation_of(s);
        }
    }
    std::swap(newer[10], newer[90]);
    Matcher matcher;
    const Matching& m = matcher.match(older, newer, CutThresholds{});
    EXPECT_EQ(m.matched, 100u);
    EXPECT_EQ(m.pairs[10], 90);
    EXPECT_EQ(m.pairs[90], 10);
    EXPECT_EQ(m.pairs[50], 50);
}

// The paired older draws are numbered 0, 1, 2, …; with 1000 pairs every
// third one is a sample. Sampled pairs turn by a twentieth of a degree per
// number, the others by 80 degrees, so the median tells the stride: the
// 334 samples 0, 3, …, 999 have pair 501 at their middle.
TEST(Matcher, AThousandPairsAreSampledWithStrideThree) {
    std::vector<DrawSummary> older;
    std::vector<DrawSummary> newer;
    for (uint32_t p = 0; p < 1000; ++p) {
        // Unpaired older draws between do not count.
        if (p % 4 == 1) {
            older.push_back(model(5000 + p));
        }
        DrawSummary o = model(p);
        o.world = translation(0, 0, -100);
        DrawSummary n = o;
        const double degrees = p % 3 == 0 ? p * 0.05 : 80.0;
        n.world = multiply(rotation(degrees, {0, 1, 0}), o.world);
        older.push_back(o);
        newer.push_back(n);
    }
    mark_eligible(older, kTarget, false);
    mark_eligible(newer, kTarget, false);
    CutThresholds no_guard;
    no_guard.own_motion_limit_units = 0;
    Matcher matcher;
    const Matching& m = matcher.match(older, newer, no_guard);
    EXPECT_EQ(m.matched, 1000u);
    EXPECT_EQ(m.eligible_older, 1250u);
    ASSERT_TRUE(m.has_camera);
    EXPECT_NEAR(m.camera_degrees, 501 * 0.05, 1e-3);
    EXPECT_TRUE(near(m.camera, rotation(501 * 0.05, {0, 1, 0}), 1e-4f));
}

TEST(Matcher, TooFewPairsOrNoneAreCuts) {
    struct Case {
        uint32_t older;
        uint32_t newer_shared;  // keys of the older frame
        uint32_t newer_own;     // keys only the newer frame has
        const char* cut;
    };
    const Case cases[] = {
        {10, 4, 4, "few draws match"},  // 4 < 10 x 0.5
        {10, 5, 3, ""},
        {4, 4, 10, "few draws match"},  // the larger count decides
        {10, 0, 0, "nothing to blend"},
        {10, 0, 6, "nothing to blend"},
        {0, 0, 6, "nothing to blend"},
    };
    for (const Case& c : cases) {
        std::vector<DrawSummary> older = frame(c.older);
        std::vector<DrawSummary> newer = frame(c.newer_shared);
        for (uint32_t i = 0; i < c.newer_own; ++i) {
            newer.push_back(model(900 + i));
        }
        mark_eligible(newer, kTarget, false);
        Matcher matcher;
        const Matching& m = matcher.match(older, newer, CutThresholds{});
        EXPECT_EQ(cut_text(m), c.cut) << c.older << " " << c.newer_shared << " " << c.newer_own;
        EXPECT_EQ(m.matched, std::min(c.older, c.newer_shared));
        EXPECT_EQ(matcher.has_previous, *c.cut == '\0');
    }
    // Draws that are not eligible never take part.
    std::vector<DrawSummary> flat = frame(10);
    for (DrawSummary& s : flat) {
        s.perspective = false;
    }
    mark_eligible(flat, kTarget, false);
    Matcher matcher;
    EXPECT_EQ(cut_text(matcher.match(flat, flat, CutThresholds{})), "nothing to blend");
    mark_eligible(flat, kTarget, true);
    EXPECT_EQ(matcher.match(flat, flat, CutThresholds{}).cut, nullptr);
}

// The camera turns or moves between the frames; the previous call's reading
// raises the limits: min(cap, max(base, 1.5 x previous + allowance)).
TEST(Matcher, TheLimitsRiseAfterBlendedFramesToContinueAFastMotion) {
    struct Case {
        bool has_previous;
        float previous_degrees;
        float previous_units;
        double turn;
        float move;
        const char* cut;
        bool continued;
    };
    const Case cases[] = {
        {false, 0, 0, 40, 0, "camera turned", false},
        {true, 30, 0, 40, 0, "", true},  // limit 51
        {true, 30, 0, 50.9, 0, "", true},
        {true, 30, 0, 51.1, 0, "camera turned", false},
        {true, 60, 0, 74.9, 0, "", true},  // capped at 75
        {true, 60, 0, 75.1, 0, "camera turned", false},
        {true, 10, 0, 29, 0, "", false},  // within the base limit
        {true, 0, 0, 30.5, 0, "camera turned", false},
        {false, 0, 0, 0, 199, "", false},
        {false, 0, 0, 0, 250, "camera moved", false},
        {true, 0, 200, 0, 350, "", true},  // limit 360
        {true, 0, 200, 0, 370, "camera moved", false},
        {true, 0, 600, 0, 790, "", true},  // capped at 800
        {true, 0, 600, 0, 810, "camera moved", false},
        {true, 30, 200, 45, 300, "", true},
    };
    for (const Case& c : cases) {
        const Matrix camera = multiply(translation(c.move, 0, 0), rotation(c.turn, {0, 1, 0}));
        Matcher matcher;
        matcher.has_previous = c.has_previous;
        matcher.previous_degrees = c.previous_degrees;
        matcher.previous_units = c.previous_units;
        const Matching& m = matcher.match(frame(20), frame(20, camera), CutThresholds{});
        SCOPED_TRACE(testing::Message() << c.previous_degrees << " " << c.previous_units << " " << c.turn << " "
                                        << c.move);
        ASSERT_TRUE(m.has_camera);
        EXPECT_NEAR(m.camera_degrees, c.turn, 1e-2);
        EXPECT_NEAR(m.camera_units, c.move, 1e-2);
        EXPECT_EQ(m.rejected, 0u);
        EXPECT_EQ(cut_text(m), c.cut);
        EXPECT_EQ(m.continued, c.continued);
        EXPECT_EQ(matcher.has_previous, *c.cut == '\0');
        EXPECT_NEAR(matcher.previous_degrees, c.turn, 1e-2);
        EXPECT_NEAR(matcher.previous_units, c.move, 1e-2);
    }
}

// The same in sequence: a turn of 40 degrees after a cut is cut; after
// frames blended with a turn of 29 degrees it continues.
TEST(Matcher, AFortyDegreeTurnIsCutAfterACutAndBlendedAfterAFastTurn) {
    const Matrix at0 = kIdentity;
    const Matrix at29 = rotation(29, {0, 1, 0});
    const Matrix at69 = rotation(69, {0, 1, 0});
    Matcher matcher;
    EXPECT_EQ(cut_text(matcher.match(frame(20, at0), {}, CutThresholds{})), "nothing to blend");
    EXPECT_EQ(cut_text(matcher.match(frame(20, at29), frame(20, at69), CutThresholds{})), "camera turned");
    EXPECT_EQ(matcher.match(frame(20, at0), frame(20, at29), CutThresholds{}).cut, nullptr);
    const Matching& m = matcher.match(frame(20, at29), frame(20, at69), CutThresholds{});
    EXPECT_EQ(m.cut, nullptr);
    EXPECT_TRUE(m.continued);
    EXPECT_NEAR(m.camera_degrees, 40, 1e-2);
}

TEST(Matcher, PairsMovingAgainstTheCameraAreRejectedUnlessTheGuardIsOff) {
    const Matrix camera = translation(10, 0, 0);
    std::vector<DrawSummary> older = frame(20);
    std::vector<DrawSummary> newer = frame(20, camera);
    // Draw 4 runs 200 units on its own, draw 9 only 100.
    newer[4].world = multiply(translation(0, 200, 0), newer[4].world);
    newer[9].world = multiply(translation(0, 0, 100), newer[9].world);
    struct Case {
        float limit;
        std::vector<size_t> rejected;
    };
    for (const Case& c : {Case{120, {4}}, Case{50, {4, 9}}, Case{0, {}}, Case{-1, {}}}) {
        CutThresholds thresholds;
        thresholds.own_motion_limit_units = c.limit;
        Matcher matcher;
        const Matching& m = matcher.match(older, newer, thresholds);
        ASSERT_TRUE(m.has_camera);
        EXPECT_TRUE(near(m.camera, camera, 1e-4f));
        EXPECT_EQ(m.matched, 20u);
        EXPECT_EQ(m.rejected, c.rejected.size()) << c.limit;
        for (size_t i = 0; i < 20; ++i) {
            const bool rejected = std::find(c.rejected.begin(), c.rejected.end(), i) != c.rejected.end();
            EXPECT_EQ(m.pairs[i], rejected ? -2 : int32_t(i)) << c.limit << " " << i;
        }
        EXPECT_EQ(m.rejected_shared, 0u);
        if (c.limit <= 0) {
            EXPECT_EQ(m.kept_up_to, 0.0f);
            EXPECT_EQ(m.rejected_up_to, 0.0f);
        } else {
            EXPECT_NEAR(m.rejected_up_to, 200, 1e-3);
            EXPECT_NEAR(m.kept_up_to, c.limit > 100 ? 100 : 0, 1e-3);
        }
        EXPECT_EQ(m.cut, nullptr);
    }
}

// The GE's floats can carry NaN and infinity. Such a matrix has no inverse,
// its sample is left out, and the median is taken among the finite angles
// only. A pair whose own motion cannot be measured (a non-finite origin) is
// not blended; one with a broken axis but a sound origin follows the camera.
TEST(Matcher, ANonFiniteWorldMatrixAmongFiniteOnesIsLeftOutOfTheEstimate) {
    const Matrix camera = rotation(10, {0, 1, 0});
    for (size_t bad : {size_t(0), size_t(2), size_t(4)}) {
        std::vector<DrawSummary> older = frame(5);
        std::vector<DrawSummary> newer = frame(5, camera);
        older[bad].world[5] = kNaN;
        newer[(bad + 1) % 5].world[12] = std::numeric_limits<float>::infinity();
        Matcher matcher;
        const Matching& m = matcher.match(older, newer, CutThresholds{});
        ASSERT_TRUE(m.has_camera) << bad;
        EXPECT_NEAR(m.camera_degrees, 10, 1e-2) << bad;
        EXPECT_TRUE(near(m.camera, camera, 1e-4f)) << bad;
        EXPECT_TRUE(std::isfinite(m.camera_units));
        EXPECT_EQ(m.pairs[bad], int32_t(bad)) << bad;
        EXPECT_EQ(m.pairs[(bad + 1) % 5], -2) << bad;
        EXPECT_EQ(m.rejected, 1u);
        EXPECT_EQ(m.rejected_up_to, 0.0f) << "no NaN distance is reported";
        EXPECT_EQ(m.cut, nullptr);
    }
    // With every matrix broken there is no estimate at all.
    std::vector<DrawSummary> broken = frame(5);
    for (DrawSummary& s : broken) {
        s.view[0] = kNaN;
    }
    Matcher matcher;
    const Matching& m = matcher.match(broken, broken, CutThresholds{});
    EXPECT_FALSE(m.has_camera);
    EXPECT_EQ(m.camera, Matrix{});
    EXPECT_EQ(m.rejected, 0u);
    EXPECT_EQ(matcher.previous_degrees, 0.0f);
}

TEST(Matcher, EachCallStartsAfreshWithTheStorageItKept) {
    Matcher matcher;
    matcher.match(frame(300), frame(300), CutThresholds{});
    const Matching& m = matcher.match(frame(3), frame(2), CutThresholds{});
    EXPECT_EQ(m.pairs, (std::vector<int32_t>{0, 1, -1}));
    EXPECT_EQ(m.matched, 2u);
    EXPECT_EQ(m.eligible_older, 3u);
    EXPECT_EQ(m.eligible_newer, 2u);
}

}  // namespace
}  // namespace kelvane::gpu::interpolation::test
