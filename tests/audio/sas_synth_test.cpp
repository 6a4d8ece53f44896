// The SAS synthesiser on hand-made VAG blocks and PCM in real guest memory:
// the decoded samples, the block flags, pitch and interpolation, noise, both
// kinds of envelope, the mix of dry and wet sends, and the core's limits.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "audio/sas_synth.h"
#include "core/guest_memory.h"

namespace audio_test {
namespace {

namespace audio = kelvane::audio;
using audio::SasCore;

constexpr uint32_t kData = 0x08100000;

// One 16-byte ADPCM block: header (filter << 4 | shift), flags, 28 nibbles.
std::array<uint8_t, 16> block(uint8_t header, uint8_t flags, const std::array<uint8_t, 28>& nibbles) {
    // The bytes after the two named ones start at zero, which the loop relies on because it only
    // ORs nibbles in.
    std::array<uint8_t, 16> bytes{header, flags};
    for (size_t i = 0; i < 28; ++i) {
        // Even samples take the low half of a byte and odd ones the high half: nibble 5 goes to
        // the upper half of bytes[4].
        bytes[2 + i / 2] |= static_cast<uint8_t>((nibbles[i] & 15) << ((i & 1) * 4));
    }
    return bytes;
}

// The parameter is a plain function pointer, so only lambdas without captures can be passed.
std::array<uint8_t, 28> nibbles_of(uint8_t (*f)(size_t)) {
    std::array<uint8_t, 28> n{};
    for (size_t i = 0; i < 28; ++i) {
        n[i] = f(i);
    }
    return n;
}

// Nibbles 0 to 7 over and over: with filter 0 and shift 0 sample i is
// (i & 7) * 4096.
const std::array<uint8_t, 28> kSteps = nibbles_of([](size_t i) { return static_cast<uint8_t>(i & 7); });
const std::array<uint8_t, 28> kZeros{};
// Nibble 1 decodes to 4096 >> shift before any filter is added.
const std::array<uint8_t, 28> kOnes = nibbles_of([](size_t) { return uint8_t{1}; });

// The index counts from the start of a block. 28 is not a multiple of 8, so step_sample(28) would
// be 4 * 4096 while the next block starts again at nibble 0.
int16_t step_sample(size_t i) {
    return static_cast<int16_t>((i & 7) * 4096);
}

// A voice at level 0x7fff and volume 0x1000 puts (v * 0x7fff) >> 15 in the
// mix: one less than v for a positive v, v itself otherwise.
int16_t at_full_level(int32_t v) {
    // For any 16-bit v the product stays within 32 bits, and the shift rounds down: 1000 gives
    // 999, and 1 gives 0.
    return static_cast<int16_t>((v * 0x7fff) >> 15);
}

// Each test gets its own guest memory and core and calls the core directly, without the handlers
// or the table of handles.
class SasSynth : public testing::Test {
protected:
    void SetUp() override {
        core.switches = audio::SasSwitches{};
        // With half rate off the reverb steps once per frame, so an echo's delay in steps is also
        // its delay in frames.
        core.reverb.half_rate = false;
    }

    void put(uint32_t address, const std::vector<std::array<uint8_t, 16>>& blocks) {
        for (size_t i = 0; i < blocks.size(); ++i) {
            memory.copy_in(address + static_cast<uint32_t>(16 * i), blocks[i]);
        }
    }

    void put_pcm(uint32_t address, const std::vector<int16_t>& samples) {
        memory.copy_in(address, std::span(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 2));
    }

    // Renders and returns interleaved frames.
    std::vector<int16_t> render(uint64_t frames) {
        // The fill value is neither silence nor an expected sample, so a frame that render leaves
        // unwritten shows up in the comparisons.
        std::vector<int16_t> out(frames * 2, 0x5555);
        core.render(memory, out.data(), frames);
        return out;
    }

    std::vector<int16_t> left(const std::vector<int16_t>& frames) {
        std::vector<int16_t> side;
        for (size_t i = 0; i < frames.size(); i += 2) {
            side.push_back(frames[i]);
        }
        return side;
    }

    // Voice 0 on ADPCM data at kData, panned hard left.
    void adpcm_voice(uint32_t size, bool loop) {
        // The data and volume are set before key-on. No envelope is given, so the voice sounds at
        // level 0x7fff from its first frame, and zero effect sends keep it out of the reverb.
        core.set_voice(0, kData, size, loop);
        core.set_volume(0, 0x1000, 0, 0, 0);
        core.key_on(0);
    }

    ambrel::GuestMemory memory{0x2000000};
    SasCore core;
};

TEST_F(SasSynth, InitAndGrainFollowTheirLimits) {
    struct Case {
        uint32_t grain, voices;
        uint32_t want_grain, want_voices;
    };
    // init repairs bad values instead of refusing them: a grain of 0 or 4096 falls back to 256,
    // while the voice count is held to 1..32. It also stores output mode 7 unchecked, although
    // set_output_mode below refuses 2.
    for (const Case& c : {Case{0, 0, 256, 1}, Case{4096, 100, 256, 32}, Case{2048, 16, 2048, 16}, Case{1, 32, 1, 32}}) {
        core.init(c.grain, c.voices, 7);
        EXPECT_EQ(core.grain, c.want_grain);
        EXPECT_EQ(core.voice_count, c.want_voices);
        EXPECT_EQ(core.output_mode, 7u);
    }
    // Unlike init, set_grain reports a bad size: 2080 is just past the accepted 2048, and 48 and
    // 100 are not multiples of 32.
    for (const uint32_t bad : {48u, 2080u, 100u, 0u}) {
        EXPECT_EQ(core.set_grain(bad), audio::kSasInvalidGrain) << bad;
    }
    EXPECT_EQ(core.set_grain(2048), 0u);
    EXPECT_EQ(core.grain, 2048u);
    EXPECT_EQ(core.set_output_mode(2), audio::kSasInvalidOutputMode);
    EXPECT_EQ(core.set_output_mode(1), 0u);
}

TEST_F(SasSynth, DecodesFiltersShiftsAndClampsByHand) {
    // Block 0: filter 0, shift 0. Block 1: filter 1 (60/64 of the last
    // sample), shift 12, nibbles 0: from 3 * 4096 = 12288 the samples are
    // 11520, 10800, 10125, 9492, 8898. Block 2: header 0x5C reads as filter
    // 0 (0x50 and above) with shift 12: nibble 1 is 1.
    put(kData, {block(0x00, 0, kSteps), block(0x1C, 0, kZeros), block(0x5C, 1, kOnes)});
    adpcm_voice(48, false);
    const std::vector<int16_t> out = left(render(100));
    for (size_t i = 0; i < 28; ++i) {
        EXPECT_EQ(out[i], at_full_level(step_sample(i))) << i;
    }
    // The filter's history carries over from block 0, whose last nibble is 27 & 7 = 3. Fractions
    // are dropped at each step: 9492 * 60 / 64 = 8898.75 becomes 8898.
    const int16_t filtered[] = {11520, 10800, 10125, 9492, 8898};
    for (size_t i = 0; i < std::size(filtered); ++i) {
        EXPECT_EQ(out[28 + i], at_full_level(filtered[i])) << i;
    }
    // The expected output here is (1 * 0x7fff) >> 15 = 0. Filter 1 would still predict well over
    // 1000 from the end of block 1, so the zero shows that header 0x5C leaves the history unused.
    EXPECT_EQ(out[56], at_full_level(1));
    EXPECT_FALSE(core.voices[0].playing);
}

TEST_F(SasSynth, SecondOrderFilterClampsAndLargeShiftsReadAsNine) {
    // Filter 2 (115/64 and -52/64), shift 0, nibbles 1 from rest:
    //   4096; 4096 + (4096 * 115 >> 6) = 11456;
    //   4096 + ((11456 * 115 - 4096 * 52) >> 6) = 21353;
    //   then 33156 and 45624, both clamped to 32767.
    put(kData, {block(0x20, 0, kOnes), block(0x0F, 1, kOnes)});
    adpcm_voice(32, false);
    const std::vector<int16_t> out = left(render(40));
    // The 45624 above is worked from the clamped history: 4096 + ((32767 * 115 - 21353 * 52) >>
    // 6). From the unclamped 33156 it would be 46323, which clamps to the same output.
    const int16_t expected[] = {4096, 11456, 21353, 32767, 32767};
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(out[i], at_full_level(expected[i])) << i;
    }
    // Shift 15 reads as 9: nibble 1 is 4096 >> 9 = 8, filter 0.
    EXPECT_EQ(out[28], at_full_level(8));
}

TEST_F(SasSynth, BlockFlagsEndLoopAndStop) {
    struct Case {
        const char* what;
        std::vector<std::array<uint8_t, 16>> blocks;
        bool loop;
        // This is also the first frame that must be silent. As 0 is taken for a voice that plays
        // on, the case that ends before its first sample uses 1 and checks frame 0 with a probe.
        size_t frames_heard;  // before the voice ends; 0 = still playing
        std::vector<std::pair<size_t, int16_t>> probes;
    };
    // Each block gives 28 frames, so frame 56 is the first after two blocks. In the flags 3 case
    // the jump goes to the block marked with flag 4, even though the voice itself is not set to
    // loop. In the wrapping case frame 85 is 56 + 28 + 1, the second sample of the second block on
    // the second pass.
    const Case cases[] = {
        {"flag 7 ends before a sample plays", {block(0, 7, kSteps)}, false, 1, {{0, 0}, {1, 0}}},
        // The 28th sample never sounds: the voice ends on the fetch after
        // the 27th frame.
        {"flag 1 plays the block, then ends", {block(0, 1, kSteps)}, false, 27,
         {{26, at_full_level(step_sample(26))}, {27, 0}}},
        {"flags 3 jump back to the loop start",
         {block(0, 4, kSteps), block(0, 3, kZeros)}, false, 0,
         {{56, at_full_level(step_sample(0))}, {57, at_full_level(step_sample(1))}, {40, 0}}},
        {"a looping voice wraps when no whole block follows",
         {block(0, 0, kZeros), block(0, 0, kSteps)}, true, 0,
         {{27, 0}, {28, at_full_level(step_sample(0))}, {56, 0}, {85, at_full_level(step_sample(1))}}},
        {"without loop the data's end ends the voice", {block(0, 0, kSteps)}, false, 27, {{27, 0}}},
    };
    for (const Case& c : cases) {
        // The fixture runs SetUp once per test, not per case, so the loop resets the core itself.
        SetUp();
        core.init(256, 32, 0);
        // Clearing the area removes blocks of a longer earlier case, which would otherwise still
        // lie behind a shorter one.
        memory.zero(kData, 256);
        put(kData, c.blocks);
        adpcm_voice(static_cast<uint32_t>(16 * c.blocks.size()), c.loop);
        const std::vector<int16_t> out = left(render(100));
        if (c.frames_heard == 0) {
            EXPECT_TRUE(core.voices[0].playing) << c.what;
        } else {
            EXPECT_FALSE(core.voices[0].playing) << c.what;
            EXPECT_EQ(core.end_flag() & 1, 1u) << c.what;
            for (size_t i = c.frames_heard; i < 100; ++i) {
                ASSERT_EQ(out[i], 0) << c.what << " frame " << i;
            }
        }
        for (const auto& [frame, value] : c.probes) {
            EXPECT_EQ(out[frame], value) << c.what << " frame " << frame;
        }
    }
}

TEST_F(SasSynth, PitchInterpolatesPcmBetweenSamples) {
    put_pcm(kData, {0, 1000, 3000, 6000, 10000, 15000, 21000, 28000});
    // The size is in bytes, so 16 covers the eight samples, and -1 means no loop.
    core.set_voice_pcm(0, kData, 16, -1);
    core.set_volume(0, 0x1000, 0, 0, 0);
    core.set_pitch(0, 0x800);
    core.key_on(0);
    // Half speed: every second frame lies halfway between two samples.
    const std::vector<int16_t> out = left(render(8));
    // Pitch 0x1000 moves one sample a frame, so 0x800 moves half a one: frame 5 sits at position
    // 2.5, between 3000 and 6000, and gives 4500.
    const int32_t v[] = {0, 500, 1000, 2000, 3000, 4500, 6000, 8000};
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(out[i], at_full_level(v[i])) << i;
    }

    // Pitches above 0x4000 are held there.
    core.set_pitch(1, 0x8000);
    EXPECT_EQ(core.voices[1].pitch, 0x4000u);
    core.set_voice_pcm(1, kData, 16, 0);
    // Voice 1 goes hard right so that it can be read apart from voice 0, which sounds only on the
    // left.
    core.set_volume(1, 0, 0x1000, 0, 0);
    core.set_pitch(1, 0x2000);
    core.key_on(1);
    core.set_pitch(0, 0x1000);
    core.key_off(0);
    // Double speed takes every second sample; a looping PCM voice goes on
    // from its first sample.
    std::vector<int16_t> right;
    const std::vector<int16_t> both = render(6);
    for (size_t i = 1; i < both.size(); i += 2) {
        right.push_back(both[i]);
    }
    // At pitch 0x2000 the positions are 0, 2, 4 and 6; position 8 is past the last sample and
    // wraps to 0.
    const int32_t fast[] = {0, 3000, 10000, 21000, 0, 3000};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(right[i], at_full_level(fast[i])) << i;
    }
}

TEST_F(SasSynth, PcmOutsideGuestMemoryReadsAsSilenceAndPlaysOn) {
    // Only two of the 32 samples lie inside RAM. At normal pitch 16 frames use half of them, so
    // the voice must still be playing afterwards.
    core.set_voice_pcm(0, 0x0A000000 - 4, 64, -1);
    core.set_volume(0, 0x1000, 0x1000, 0, 0);
    core.key_on(0);
    const std::vector<int16_t> out = render(16);
    EXPECT_EQ(out, std::vector<int16_t>(32, 0));
    EXPECT_TRUE(core.voices[0].playing);
}

TEST_F(SasSynth, NoiseFollowsTheShiftRegister) {
    // Clock 63: the timer loses 7 a frame and regains 4 per period, so the
    // register shifts every frame; from 1 it fills with ones.
    core.set_noise(0, 63 + 64);
    EXPECT_EQ(core.voices[0].noise_clock, 63u);
    core.set_volume(0, 0x1000, 0, 0, 0);
    core.key_on(0);
    const std::vector<int16_t> out = left(render(5));
    // The register takes in a 1 at each shift, so it reads 2 * n + 1 from frame to frame, starting
    // from 1.
    const int16_t expected[] = {3, 7, 15, 31, 63};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(out[i], at_full_level(expected[i])) << i;
    }
}

TEST_F(SasSynth, SpuStepRule) {
    struct Case {
        int32_t rate;
        bool increasing, exponential;
        int32_t level;
        int32_t wait, step;
    };
    // The low two bits of a rate pick the step (7 - n rising) and the rest is a shift that first
    // shrinks the step and past 11 lengthens the wait. Rate 0x7F has shift 31 and n 3: wait 1 <<
    // 20, step 4. A rising exponential waits four times as long above 0x6000. A falling one scales
    // -8 << 11 by the level, -8192 at 0x4000, yet still moves by -1 at level 0.
    const Case cases[] = {
        {0, true, false, 0, 1, 7 << 11},
        {3, true, false, 0, 1, 4 << 11},
        {0x7F, true, false, 0, 1 << 20, 4},
        {48, true, true, 0x6001, 4 * 2, 7},
        {0, false, false, 0x4000, 1, -8 << 11},
        {0, false, true, 0x4000, 1, -8192},
        {44, false, true, 0, 1, -1},
        {60, true, false, 0, 16, 7},
    };
    for (const Case& c : cases) {
        const audio::AdsrStep step = audio::spu_adsr_step(c.rate, c.increasing, c.exponential, c.level);
        EXPECT_EQ(step.wait, c.wait) << c.rate;
        EXPECT_EQ(step.step, c.step) << c.rate;
    }
}

TEST_F(SasSynth, SimpleEnvelopeRisesDecaysAndReleases) {
    // A constant source of 16384. Word 1 0x000F: attack rate 0 (7 << 11 a
    // frame), decay shift 0, sustain level 15 (the top, so decay ends at
    // once); word 2 0: sustain rising, release shift 0 (-8 << 11 a frame).
    put_pcm(kData, {16384, 16384});
    core.set_voice_pcm(0, kData, 4, 0);
    core.set_volume(0, 0x1000, 0, 0, 0);
    // Only the low 16 bits of each word are kept.
    core.set_simple_adsr(0, 0xFFFF000F, 0x0000);
    EXPECT_EQ(core.voices[0].adsr1, 0x000Fu);
    core.key_on(0);
    const std::vector<int16_t> rise = left(render(4));
    // The envelope steps before the sample is scaled, so the first frame is already at 14336:
    // (16384 * 14336) >> 15 = 7168. The third step would reach 43008 and is held at 0x7fff.
    EXPECT_EQ(rise, (std::vector<int16_t>{7168, 14336, 16383, 16383}));
    EXPECT_EQ(core.voices[0].envelope_phase, audio::kSustain);
    EXPECT_EQ(core.envelope_height(0), 0x7fff << 15);

    core.key_off(0);
    const std::vector<int16_t> fall = left(render(3));
    // The first release step takes 0x7fff down by 16384 to 16383. The second ends at 0, which
    // stops the voice and raises its end flag.
    EXPECT_EQ(fall, (std::vector<int16_t>{(16384 * 16383) >> 15, 0, 0}));
    EXPECT_FALSE(core.voices[0].playing);
    EXPECT_EQ(core.end_flag() & 1, 1u);
}

TEST_F(SasSynth, NoEnvelopeSoundsAtOnceAndStopsAtKeyOff) {
    put_pcm(kData, {1000, 1000});
    core.set_voice_pcm(0, kData, 4, 0);
    core.set_volume(0, 0x1000, 0, 0, 0);
    core.key_on(0);
    EXPECT_EQ(left(render(2)), (std::vector<int16_t>{999, 999}));
    // Without an envelope there is no release to play out, so the voice stops inside key_off and
    // no render is needed.
    core.key_off(0);
    EXPECT_FALSE(core.voices[0].playing);
    EXPECT_EQ(left(render(2)), (std::vector<int16_t>{0, 0}));
}

TEST_F(SasSynth, WithEnvelopesSwitchedOffEveryVoiceSoundsAtFullLevel) {
    core.switches.no_envelope = true;
    put_pcm(kData, {1000, 1000});
    core.set_voice_pcm(0, kData, 4, 0);
    core.set_volume(0, 0x1000, 0, 0, 0);
    // This attack rate is 0x7F, the slowest, so a first frame at 999 can only come from the pair
    // being ignored.
    core.set_simple_adsr(0, 0x7F0F, 0x1FC0);
    core.key_on(0);
    EXPECT_EQ(left(render(3)), (std::vector<int16_t>{999, 999, 999})) << "no attack";
    core.key_off(0);
    EXPECT_FALSE(core.voices[0].playing) << "no release";
}

TEST_F(SasSynth, ExplicitEnvelopeCurvesByHand) {
    put_pcm(kData, {16384, 16384});
    core.set_voice_pcm(0, kData, 4, 0);
    // Attack linear by 0x10000000, decay exponential (curve 3) at rate
    // 0x7fffffff to below 0x30000000, sustain jumping (curve 5) to 0x08000000
    // — at or below 0 would end it — and release linear.
    ASSERT_EQ(core.set_adsr_rates(0, 15, {0x10000000, 0x7fffffff, 0x08000000, 0x04000000}), 0u);
    ASSERT_EQ(core.set_adsr_curves(0, 15, {0, 3, 5, 1}), 0u);
    ASSERT_EQ(core.set_sustain_level(0, 0x30000000), 0u);
    core.key_on(0);
    std::vector<int32_t> heights;
    // Rendering one frame at a time shows the height after every single step.
    for (int frame = 0; frame < 7; ++frame) {
        render(1);
        heights.push_back(core.envelope_height(0));
    }
    // Decay from 0x40000000: H - (r + 3) / 4 + ((0x40000000 - H) * r >> 32):
    //   0x40000000 - 0x20000000 + 0 = 0x20000000, below the sustain level.
    EXPECT_EQ(heights, (std::vector<int32_t>{0x10000000, 0x20000000, 0x30000000, 0x40000000, 0x20000000,
                                             0x08000000, 0x08000000}));
    // The 16-bit level used on samples is the height shifted down by 15, here 0x1000.
    EXPECT_EQ(core.voices[0].envelope_level, 0x08000000 >> 15);
    core.key_off(0);
    render(1);
    EXPECT_EQ(core.envelope_height(0), 0x04000000);
    render(1);
    EXPECT_EQ(core.envelope_height(0), 0);
    EXPECT_FALSE(core.voices[0].playing);
}

TEST_F(SasSynth, RisingCurvesOfTheExplicitEnvelope) {
    struct Case {
        uint32_t curve;
        int64_t rate;
        std::vector<int32_t> heights;
    };
    // Curve 2 passes 0x30000000 on its second frame, so the third adds only 0x07000000 and the
    // fourth is cut at the top. Curve 4 slows as it climbs: from 0x10004000 it adds 0x0BFFF000 +
    // 0x4000 and reaches 0x1C007000.
    const Case cases[] = {
        // Curve 2: full steps up to 0x30000000, quarter steps above.
        {2, 0x1C000000, {0x1C000000, 0x38000000, 0x3F000000, 0x40000000}},
        // Curve 4: (0x40000000 - H) * r >> 32 plus 0x4000.
        {4, 0x40000000, {0x10004000, 0x1C007000, 0x25009400}},
    };
    for (const Case& c : cases) {
        core.init(256, 32, 0);
        put_pcm(kData, {16384, 16384});
        core.set_voice_pcm(0, kData, 4, 0);
        core.set_adsr_rates(0, 1, {static_cast<int32_t>(c.rate), 0, 0, 0});
        core.set_adsr_curves(0, 1, {c.curve, 0, 0, 0});
        core.key_on(0);
        for (size_t i = 0; i < c.heights.size(); ++i) {
            render(1);
            EXPECT_EQ(core.envelope_height(0), c.heights[i]) << "curve " << c.curve << " frame " << i;
        }
    }
}

TEST_F(SasSynth, EnvelopeSettersCheckTheirArguments) {
    EXPECT_EQ(core.set_adsr_curves(0, 1, {1, 0, 0, 0}), audio::kSasInvalidCurve);
    EXPECT_FALSE(core.voices[0].explicit_envelope) << "nothing changed";
    // The top bit is dropped, so this passes the check and is stored as curve 4.
    EXPECT_EQ(core.set_adsr_curves(0, 1, {0x80000004, 0, 0, 0}), 0u);
    EXPECT_EQ(core.voices[0].curves[0], 4);
    EXPECT_EQ(core.set_adsr_curves(0, 8, {0, 0, 0, 2}), audio::kSasInvalidCurve);
    EXPECT_EQ(core.set_adsr_curves(40, 1, {0, 0, 0, 0}), audio::kSasInvalidVoice);
    EXPECT_EQ(core.set_adsr_rates(1, 2, {0, -1, 0, 0}), audio::kSasInvalidRate);
    EXPECT_FALSE(core.voices[1].explicit_envelope);
    // With no flag set none of the four rates is looked at, so the negative values pass and the
    // defaults stay: an attack that jumps to the full height and a release that takes all of it in
    // one frame.
    EXPECT_EQ(core.set_adsr_rates(1, 0, {-1, -1, -1, -1}), 0u);
    EXPECT_TRUE(core.voices[1].explicit_envelope) << "flags 0 still switch to the explicit envelope";
    EXPECT_EQ(core.voices[1].rates, (std::array<int64_t, 4>{0x40000000, 0, 0, 0x40000000}));
    EXPECT_EQ(core.voices[1].curves, (std::array<uint8_t, 4>{5, 1, 1, 1}));
    EXPECT_EQ(core.set_sustain_level(32, 5), audio::kSasInvalidVoice);
    EXPECT_EQ(core.envelope_height(32), 0);
}

TEST_F(SasSynth, ExplicitEnvelopeTakenFromASimplePair) {
    struct Case {
        uint32_t word1, word2;
        std::array<int64_t, 4> rates;
        std::array<uint8_t, 4> curves;
        int64_t sustain_level;
    };
    // The first case has attack (7 - 0) << 26, a decay of 0x80000000 >> 0 held at 0x7fffffff, and
    // a sustain level of (15 + 1) * 0x4000000. A linear release shift of 30, in the last case,
    // gives 0x40000000, the whole height in one frame.
    const Case cases[] = {
        {0x000F, 0x0000, {0x1C000000, 0x7fffffff, 0x1C000000, 0x10000000}, {0, 3, 0, 1}, 0x40000000},
        // All-ones rates are 0; exponential attack, sustain falling
        // exponentially (k 24), exponential release shift 3.
        {0xFF32, 0xDFE3, {0, 0x80000000 >> 3, 0, 0x80000000 >> 3}, {2, 3, 3, 3}, 3 * 0x4000000},
        {0x8540, 0xC2DD, {(int64_t{7 - 1} << 26) >> 1, 0x80000000 >> 4, (int64_t{7 - 3} << 24) >> 2, 1}, {2, 3, 3, 1},
         1 * 0x4000000},
        {0x0000, 0x001E, {(int64_t{7} << 26), 0x7fffffff, 7 << 26, 0x40000000}, {0, 3, 0, 1}, 0x4000000},
    };
    for (const Case& c : cases) {
        core.set_simple_adsr(0, c.word1, c.word2);
        // Setting just the sustain level turns the whole pair into an explicit envelope, so the
        // other phases can be checked.
        core.set_sustain_level(0, static_cast<int32_t>(c.sustain_level));
        EXPECT_EQ(core.voices[0].rates, c.rates) << std::hex << c.word1 << " " << c.word2;
        EXPECT_EQ(core.voices[0].curves, c.curves) << std::hex << c.word1 << " " << c.word2;
        // The level was overwritten above, so the pair is loaded again and converted by a call
        // with flags 0, which leaves the derived level in place.
        core.set_simple_adsr(0, c.word1, c.word2);
        core.set_adsr_rates(0, 0, {0, 0, 0, 0});
        EXPECT_EQ(core.voices[0].sustain_level, c.sustain_level) << std::hex << c.word1;
    }
}

TEST_F(SasSynth, DryAndWetSendsReachTheirMixes) {
    put_pcm(kData, {8192, 8192});
    core.set_voice_pcm(0, kData, 4, 0);
    // Half left dry, full effect send on the left.
    core.set_volume(0, 0x800, 0, 0x1000, 0);
    core.reverb.set_type(7);
    core.set_reverb_volume(0x1000, 0x1000);
    core.key_on(0);

    // Dry only: w = (8192 * 0x7fff) >> 15 = 8191, then (8191 * 0x800) >> 12.
    const std::vector<int16_t> dry = left(render(16));
    EXPECT_EQ(dry[0], 4095);
    // Frame 15 is past the 12 frames an echo needs, so an unchanged value shows that the wet side
    // is off until it is switched on.
    EXPECT_EQ(dry[15], 4095);

    // Wet only: the send (8191 * 0x1000) >> 13 = 4095 enters type 7 inverted
    // and returns through its taps after 12 frames.
    core.init(256, 32, 0);
    core.set_voice_pcm(0, kData, 4, 0);
    core.set_volume(0, 0x800, 0, 0x1000, 0);
    core.reverb.set_type(7);
    core.set_reverb_volume(0x1000, 0x1000);
    core.set_reverb_switches(false, true);
    core.key_on(0);
    const std::vector<int16_t> wet = left(render(16));
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(wet[i], 0) << i;
    }
    EXPECT_EQ(wet[12], -4095);

    core.switches.no_reverb = true;
    EXPECT_EQ(left(render(16)), std::vector<int16_t>(16, 0)) << "no reverb and no dry leaves silence";
}

TEST_F(SasSynth, VoicesPastTheCountNeverRenderAndPausedVoicesWait) {
    put_pcm(kData, {1000, 1000});
    core.init(256, 16, 0);
    // No volume is set for these voices, so the 999 at the end also depends on the default volume
    // being full.
    core.set_voice_pcm(20, kData, 4, 0);
    core.key_on(20);
    core.set_voice_pcm(3, kData, 4, 0);
    core.key_on(3);
    core.set_pause(1u << 3, true);
    EXPECT_EQ(render(4), std::vector<int16_t>(8, 0));
    EXPECT_EQ(core.end_flag() & (1u << 20), 0u);
    // Voice 20 is keyed on but past the count of 16, so it does not advance and never reports its
    // end.
    EXPECT_TRUE(core.voices[20].playing);
    EXPECT_EQ(core.pause_flags(), 1u << 3);
    core.set_pause(1u << 3, false);
    EXPECT_EQ(render(1)[0], 999);
}

TEST_F(SasSynth, SumsOfVoicesSaturateOnceOrAfterEachVoice) {
    put_pcm(kData, {30000, 30000});
    for (uint32_t v = 0; v < 3; ++v) {
        core.set_voice_pcm(v, kData, 4, 0);
        // A negative volume inverts the voice, which pulls the sum back below the limit after two
        // loud ones.
        core.set_volume(v, v == 2 ? -0x1000 : 0x1000, 0, 0, 0);
        core.key_on(v);
    }
    EXPECT_EQ(render(1)[0], 29999) << "+29999 +29999 -29999, clamped at the end";
    core.switches.clamp_each = true;
    // The first two voices now stop at 32767 before the third is taken off, leaving 2768 instead
    // of 29999.
    EXPECT_EQ(render(1)[0], 32767 - 29999) << "clamped after every voice";
}

TEST(SasCores, HandlesAreBoundedAndTheLeastRecentlyUsedGoes) {
    // The table of cores is shared by the whole program, so other tests may already have put
    // handles in it.
    const size_t before = audio::sas_core_count();
    audio::SasCore& kept = audio::sas_core(0x08900000);
    kept.grain = 512;
    for (uint32_t i = 0; i < 2 * audio::kSasCoreLimit; ++i) {
        audio::sas_core(0x09000000 + 64 * i);
        // Asking for the first handle after each new one keeps it the more recently used, while
        // twice the limit of new handles pushes the older ones out.
        audio::sas_core(0x08900000);
    }
    EXPECT_LE(audio::sas_core_count(), audio::kSasCoreLimit);
    EXPECT_GE(audio::sas_core_count(), before);
    EXPECT_EQ(audio::sas_core(0x08900000).grain, 512u) << "a core in use is never forgotten";
    EXPECT_EQ(audio::sas_core(0x09000000).grain, 256u) << "a forgotten handle comes back as a new core";
}

}  // namespace
}  // namespace audio_test
