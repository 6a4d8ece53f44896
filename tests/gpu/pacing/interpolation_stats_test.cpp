// One second of interpolation figures: the cuts text, the three report
// lines, what the governor is fed and what a new second carries over.
#include <gtest/gtest.h>

#include <string>

#include "gpu/pacing/interpolation_stats.h"
#include "gpu/perf/perf.h"

namespace kelvane::gpu::pacing::test {
namespace {

// Fills InterpolationStats by hand and checks what is derived from it: the cuts text, the report
// lines and the Second handed to the governor. The counters hold raw sums for one second, and the
// report divides them itself. close_costs turns the nanosecond sums into milliseconds per present,
// which governor_second reads, so it has to run before governor_second and before start_second
// clears the sums.
TEST(InterpolationStats, TheCutsTextFollowsTheMapsOrder) {
    struct Case {
        std::vector<std::pair<const char*, uint32_t>> cuts;
        std::string text;
    };
    // The rows insert the cuts in a different order from the one expected, and the counts follow
    // no order either (5, 1, 2 in the last row), so only sorting by name gives these texts.
    const Case cases[] = {
        {{}, "none"},
        {{{"few draws match", 14}, {"camera moved", 2}}, "camera moved 2, few draws match 14"},
        {{{"few draws match", 3}, {"camera moved", 1}}, "camera moved 1, few draws match 3"},
        {{{"no frame before", 1}, {"not recorded", 2}, {"camera turned", 5}},
         "camera turned 5, no frame before 1, not recorded 2"},
    };
    for (const Case& c : cases) {
        InterpolationStats stats;
        for (const auto& [cut, count] : c.cuts) {
            stats.cuts[cut] += count;
        }
        EXPECT_EQ(cuts_text(stats), c.text);
    }
}

TEST(InterpolationStats, TheThreeLinesOfAMadeUpSecond) {
    InterpolationStats s;
    s.finished_frames = 30;
    // Draws are reported per finished frame, 3000 / 30 = 100, and the match share is 2700 / 3000 =
    // 90%.
    s.newer_draws = 3000;
    s.matched_draws = 2700;
    s.continued_frames = 2;
    s.max_camera_degrees = 1.25f;
    s.max_camera_units = 3.5f;
    s.cuts["few draws match"] = 1;
    s.presents = 120;
    s.blended = 60;
    s.blended_ns = 120000000;  // 2 ms each
    s.replay_ns = 30000000;    // 0.5 ms each
    s.replayed_draws = 6000;   // 100 each
    // The GPU time is divided by its own sample count, not by the blended presents: 9 ms / 6 =
    // 1.50 ms.
    s.gpu_ms = 9;
    s.gpu_samples = 6;
    s.plain_ns = 30000000;  // 0.5 ms each
    s.skipped = 3;
    s.late_max_ns = 2500000;
    // The plain presents are 120 - 60 = 60. The four counts from here on explain 50 + 4 + 2 + 1 =
    // 57 of them, and the remaining 3 are printed as "other".
    s.newest_plain = 50;
    s.older_plain = 4;
    s.cut_plain = 2;
    s.evicted_plain = 1;
    s.display_busy = 5;
    s.over_budget = 6;
    s.rejected_pairs = 7;
    s.rejected_shared_pairs = 2;
    // 12.25 is exact in binary and lies halfway between two printed values; it comes out as 12.2,
    // not 12.3.
    s.max_kept_up_to = 12.25f;
    // Per blend this is 600 / 60 = 10 draw calls. The 30 held offsets come to half an offset per
    // blend and print as 0.
    s.camera_only_draws = 600;
    s.held_offsets = 30;
    const std::string text = interpolation_lines(s, {120, 120, 25.5, 1.0});
    EXPECT_EQ(text,
              "[interp] 120 of 120 fps, 30 frames: matched 90.0% of 100 draws per frame; camera up to 1.25 deg 3.50 "
              "units, 2 continued; cuts few draws match 1; presents 120, 60 blended (2.00 ms each, 0.50 recording 100 "
              "draw calls, gpu 1.50 ms), 60 plain (0.50 ms each), 3 skipped, late up to 2.5 ms; delay 25.5 ms (code "
              "1.0 ms)\n"
              "[interp] plain: 50 at the newest frame, 4 at the older, 2 not blended (cut), 1 textures dropped, 3 "
              "other; not made: 5 display busy, 6 over budget\n"
              "[interp] guards: 7 pairs moved too far on their own (2 with the same mesh drawn more than once), own "
              "motion kept up to 12.2 units; 10 draw calls a blend followed the camera only; 0 texture offsets a "
              "blend held (flipbook steps)\n");
}

TEST(InterpolationStats, AnEmptySecondPrintsZerosWithoutDividingByNothing) {
    // With all counters at zero, the averages per frame, per blend, per plain present and per GPU
    // sample would each divide by zero.
    InterpolationStats s;
    const std::string text = interpolation_lines(s, {30, 30, 0, 0});
    EXPECT_NE(text.find("0 frames: matched 0.0% of 0 draws per frame"), std::string::npos) << text;
    EXPECT_NE(text.find("0 blended (0.00 ms each, 0.00 recording 0 draw calls, gpu 0.00 ms), 0 plain (0.00 ms"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("cuts none"), std::string::npos);
    // Searches the whole text, so a 0 / 0 in the second or third line, which the checks above
    // don't read, is caught too.
    EXPECT_EQ(text.find("nan"), std::string::npos);
}

// A second with presents but none blended keeps the last blended cost, and
// the governor is fed it; everything else starts again.
TEST(InterpolationStats, ASecondWithoutBlendsCarriesTheLastBlendedCost) {
    InterpolationStats s;
    s.blended = 4;
    s.blended_ns = 8000000;
    s.presents = 6;
    s.plain_ns = 1000000;
    // Blended cost is 8 ms / 4 = 2 ms. The plain cost is shared by the presents that were not
    // blended: 1 ms / (6 - 4) = 0.5 ms.
    s.close_costs();
    EXPECT_DOUBLE_EQ(s.blended_ms, 2.0);
    EXPECT_DOUBLE_EQ(s.plain_ms, 0.5);
    s.last_perf_second = 7;
    s.cuts["camera moved"] = 1;
    // Clears the sums and the cuts but keeps last_perf_second and the costs that close_costs
    // worked out.
    s.start_second(5000);
    EXPECT_EQ(s.second_start_ns, 5000);
    EXPECT_EQ(s.presents, 0u);
    EXPECT_EQ(s.blended_ns, 0);
    EXPECT_TRUE(s.cuts.empty());
    EXPECT_EQ(s.last_perf_second, 7);

    s.presents = 3;
    s.plain_ns = 3000000;
    s.finished_frames = 2;
    s.over_budget = 1;
    s.skipped = 2;
    s.display_busy = 4;
    // With no blended present there is nothing to divide by, so blended_ms keeps the 2.0 of the
    // second before, while plain_ms becomes 3 ms / 3 = 1.0.
    s.close_costs();
    EXPECT_DOUBLE_EQ(s.blended_ms, 2.0);
    EXPECT_DOUBLE_EQ(s.plain_ms, 1.0);
    // The report shows this second's own blends, so it prints 0.00 here and not the carried 2.0
    // that the governor gets.
    EXPECT_NE(interpolation_lines(s, {60, 60, 0, 0}).find("0 blended (0.00 ms each"), std::string::npos);

    perf::Summary summary;
    summary.valid = true;
    summary.speed = 0.95;
    summary.pacing = 4.5;
    const Second second = governor_second(s, summary);
    EXPECT_DOUBLE_EQ(second.speed, 0.95);
    EXPECT_DOUBLE_EQ(second.spare_ms, 4.5);
    EXPECT_DOUBLE_EQ(second.blended_ms, 2.0);
    EXPECT_DOUBLE_EQ(second.plain_ms, 1.0);
    EXPECT_DOUBLE_EQ(second.present_ms, 1.5);  // 3 ms over 2 frames
    EXPECT_EQ(second.presents, 3u);
    // over_budget 1 plus skipped 2. The 4 display_busy presents are not part of this sum and are
    // passed on separately.
    EXPECT_EQ(second.dropped, 3u);
    EXPECT_EQ(second.display_busy, 4u);
}

TEST(InterpolationStats, TheFrameRateLineNamesTheStepAndItsCause) {
    Second second;
    second.speed = 0.9;
    // 0.25 and 4.125 are exact halves at the printed precision, and both round to the even digit:
    // 0.2 and 4.12.
    second.spare_ms = 0.25;
    second.blended_ms = 4.125;
    EXPECT_EQ(frame_rate_change_line(120, 90, "the game fell behind real time", second),
              "[interp] frame rate 120 -> 90: the game fell behind real time (speed 90%, spare 0.2 ms a frame, 4.12 "
              "ms a blended present)\n");
}

}  // namespace
}  // namespace kelvane::gpu::pacing::test
