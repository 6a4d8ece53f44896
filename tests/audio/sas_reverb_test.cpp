// The SAS reverb: preset selection and the delay and feedback of types 7
// and 8, one impulse followed through the formula's taps by hand, and the
// half-rate mode's stepping.
#include <gtest/gtest.h>

#include <vector>

#include "audio/sas_reverb.h"

namespace audio_test {
namespace {

namespace audio = kelvane::audio;
using audio::SasReverb;

TEST(SasReverb, TypesOutsideTheTableSelectOff) {
    for (const int32_t type : {12, -1, 10}) {
        SasReverb reverb;
        reverb.set_type(3);
        reverb.set_type(type);
        EXPECT_EQ(reverb.type(), 0) << type;
        EXPECT_EQ(reverb.work_area().size(), 8u) << "type 0 has its 16-byte area";
    }
}

TEST(SasReverb, EachTypeLoadsItsPresetAndAClearedWorkArea) {
    for (int32_t type = 1; type < audio::kReverbTypes; ++type) {
        SasReverb reverb;
        reverb.set_type(type);
        const audio::ReverbPreset& preset = audio::reverb_presets()[static_cast<size_t>(type)];
        EXPECT_EQ(reverb.work_area().size() * 2, preset.work_bytes) << type;
        EXPECT_EQ(std::count(reverb.work_area().begin(), reverb.work_area().end(), 0),
                  static_cast<ptrdiff_t>(reverb.work_area().size()));
        // Delay 0 changes the registers of types 7 and 8 only.
        for (size_t r = 0; r < audio::kReverbRegisters; ++r) {
            const bool moved = (type == 7 || type == 8) &&
                               (r == audio::mLCOMB1 || r == audio::dLSAME || r == audio::mRCOMB1 ||
                                r == audio::dRSAME || r == audio::vWALL);
            if (!moved) {
                EXPECT_EQ(reverb.reg(r), preset.registers[r]) << "type " << type << " register " << r;
            }
        }
    }
    EXPECT_EQ(audio::reverb_presets()[5].work_bytes, 44512u);
    EXPECT_EQ(audio::reverb_presets()[6].registers[audio::mLSAME], 0x1ED6);
    EXPECT_EQ(audio::reverb_presets()[9].registers[audio::vWALL], 0x8500);
}

TEST(SasReverb, DelayAndFeedbackMoveTheEchoOfTypesSevenAndEight) {
    struct Case {
        int32_t type;
        int32_t delay, feedback;
        uint16_t left_comb, right_comb, wall;
        int32_t stored_delay, stored_feedback;
    };
    const Case cases[] = {
        // A fresh core: delay 0 counts as 1.
        {7, 0, 0, 0x1FFE, 0x0FFE, 0x0000, 0, 0},
        // The longest delay and feedback give the preset's own values.
        {7, 127, 127, 0x1005, 0x0005, 0x8100, 127, 127},
        {8, 200, -5, 0x1005, 0x0005, 0x0000, 127, 0},
        {8, 64, 1, 0x1FFF - 2061, 0x0FFF - 2061, 0xFF00, 64, 1},
    };
    for (const Case& c : cases) {
        SasReverb reverb;
        reverb.set_type(c.type);
        reverb.set_param(c.delay, c.feedback);
        EXPECT_EQ(reverb.delay(), c.stored_delay);
        EXPECT_EQ(reverb.feedback(), c.stored_feedback);
        EXPECT_EQ(reverb.reg(audio::mLCOMB1), c.left_comb) << c.delay;
        EXPECT_EQ(reverb.reg(audio::dLSAME), c.left_comb);
        EXPECT_EQ(reverb.reg(audio::mRCOMB1), c.right_comb);
        EXPECT_EQ(reverb.reg(audio::dRSAME), c.right_comb);
        EXPECT_EQ(reverb.reg(audio::vWALL), c.wall);
    }
    SasReverb other;
    other.set_type(3);
    other.set_param(100, 100);
    EXPECT_EQ(other.delay(), 100);
    EXPECT_EQ(other.reg(audio::mLCOMB1), audio::reverb_presets()[3].registers[audio::mLCOMB1]);
    EXPECT_EQ(other.reg(audio::vWALL), audio::reverb_presets()[3].registers[audio::vWALL]);
}

// Type 7 with delay and feedback 0: vLIN is -1.0, vIIR and vCOMB1 are just
// under 1.0, every other volume but vAPF is 0, so an impulse takes a path
// that can be followed by hand.
//   tick 0: Lin = -10000; [mLSAME] at 4 * 0x1FFF = 32764 gets
//           (0x7FFF * -10000) >> 15 = -10000.
//   tick 4: the comb tap [mLCOMB1] at 4 + 4 * 0x1FFE = 32764 reads it:
//           Lout = (0x7FFF * -10000) >> 15 = -10000; all-pass 1 (volume 0)
//           writes it at [mLAPF1] = 4 + 4 * 0x1004.
//   tick 8: all-pass 1 reads it back at [mLAPF1 - dAPF1]; all-pass 2 writes
//           it at [mLAPF2] = 8 + 16.
//   tick 12: the output tap [mLAPF2 - dAPF2] = 12 + 12 reads it: -10000.
// Meanwhile the same-side filter decays [mLSAME] from -10000 by
// (0x7FFF * 10000) >> 15 = 9999 to -1, where truncation holds it, and -1
// reaches the output from tick 13 on.
TEST(SasReverb, AnImpulseFollowsTheTapsOfTheFormula) {
    SasReverb reverb;
    reverb.half_rate = false;
    reverb.set_type(7);
    std::vector<int32_t> left;
    std::vector<int32_t> right;
    for (int tick = 0; tick < 16; ++tick) {
        int32_t l = 0;
        int32_t r = 0;
        reverb.tick(tick == 0 ? 10000 : 0, 0, l, r);
        left.push_back(l);
        right.push_back(r);
        if (tick == 0) {
            EXPECT_EQ(reverb.work_area()[32764], -10000);
            // mLDIFF and mRDIFF are both 0: the right side's write comes
            // second and leaves 0 at the position.
            EXPECT_EQ(reverb.work_area()[0], 0);
            EXPECT_EQ(reverb.position(), 1u);
        }
    }
    const std::vector<int32_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -10000, -1, -1, -1};
    EXPECT_EQ(left, expected);
    EXPECT_EQ(right, std::vector<int32_t>(16, 0));
}

TEST(SasReverb, SelectingTheRunningTypeKeepsTheEcho) {
    SasReverb reverb;
    reverb.half_rate = false;
    reverb.set_type(7);
    int32_t l = 0;
    int32_t r = 0;
    reverb.tick(10000, 0, l, r);
    reverb.set_type(7);
    reverb.set_param(0, 0);
    for (int tick = 1; tick < 12; ++tick) {
        reverb.tick(0, 0, l, r);
    }
    reverb.tick(0, 0, l, r);
    EXPECT_EQ(l, -10000);
}

TEST(SasReverb, ProcessClampsSendsAndSilenceStaysSilent) {
    SasReverb reverb;
    reverb.half_rate = false;
    reverb.set_type(4);
    std::vector<int32_t> send(2 * 64, 0);
    std::vector<int32_t> out(2 * 64, 99);
    reverb.process(send.data(), out.data(), 64);
    EXPECT_EQ(out, std::vector<int32_t>(2 * 64, 0));

    // A send beyond 16 bits is clamped before the reverb sees it.
    SasReverb a;
    SasReverb b;
    a.half_rate = b.half_rate = false;
    a.set_type(7);
    b.set_type(7);
    std::vector<int32_t> loud(2 * 16, 0);
    std::vector<int32_t> clamped(2 * 16, 0);
    loud[0] = 100000;
    clamped[0] = 32767;
    std::vector<int32_t> out_a(2 * 16);
    std::vector<int32_t> out_b(2 * 16);
    a.process(loud.data(), out_a.data(), 16);
    b.process(clamped.data(), out_b.data(), 16);
    EXPECT_EQ(out_a, out_b);
    EXPECT_EQ(out_a[2 * 12], -32767);
}

TEST(SasReverb, HalfRateStepsOnEverySecondFrameAcrossGrains) {
    SasReverb reverb;
    reverb.half_rate = true;
    reverb.set_type(2);
    std::vector<int32_t> send(2 * 8, 0);
    std::vector<int32_t> out(2 * 8);
    // The first frame after selecting the type steps, the second repeats.
    reverb.process(send.data(), out.data(), 1);
    EXPECT_EQ(reverb.position(), 1u);
    reverb.process(send.data(), out.data(), 1);
    EXPECT_EQ(reverb.position(), 1u);
    reverb.process(send.data(), out.data(), 3);
    EXPECT_EQ(reverb.position(), 3u);
    reverb.process(send.data(), out.data(), 3);
    EXPECT_EQ(reverb.position(), 4u) << "the alternation carries from one grain to the next";
}

// In half-rate mode type 7's impulse reaches the output tap after 12 steps,
// 24 frames; the down-sampling filter halves the impulse (its centre tap is
// 16384 of 32768) and spreads it over its taps, so the echo arrives as a
// filtered pulse around frame 24 + 19 and nothing comes before it.
TEST(SasReverb, HalfRateEchoComesNoEarlierThanItsSteps) {
    SasReverb reverb;
    reverb.half_rate = true;
    reverb.set_type(7);
    std::vector<int32_t> send(2 * 96, 0);
    send[0] = 20000;
    std::vector<int32_t> out(2 * 96);
    reverb.process(send.data(), out.data(), 96);
    int first = -1;
    for (int i = 0; i < 96; ++i) {
        if (out[2 * i] != 0) {
            first = i;
            break;
        }
    }
    EXPECT_GE(first, 24);
    EXPECT_LT(first, 64);
    for (int i = 0; i < 96; ++i) {
        EXPECT_EQ(out[2 * i + 1], 0) << i;
    }
}

}  // namespace
}  // namespace audio_test
