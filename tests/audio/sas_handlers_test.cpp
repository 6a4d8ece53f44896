// The sceSasCore handlers: arguments reaching the core, grains written to
// and mixed into guest memory, and guest ranges that do not fit.
#include <cstring>

#include "audio/sas_synth.h"
#include "audio_handler_fixture.h"

namespace audio_test {
namespace {

// The three areas lie 0x10000 bytes apart, and the largest write at kOut in these tests is 300
// stereo frames, 1200 bytes, so output cannot run into the PCM source.
constexpr uint32_t kCore = 0x08A00000;
constexpr uint32_t kOut = 0x08A10000;
constexpr uint32_t kPcm = 0x08A20000;

class SasHandlers : public AudioHandlerTest {
protected:
    // The core is found by its handle and not owned by the fixture, so a test could meet state
    // another one left under kCore. Starting from 256 frames a grain, 32 voices, output mode 0 and
    // default switches keeps the tests independent of their order.
    void SetUp() override {
        AudioHandlerTest::SetUp();
        core().init(256, 32, 0);
        core().switches = audio::SasSwitches{};
    }

    audio::SasCore& core(uint32_t handle = kCore) { return audio::sas_core(handle); }

    std::vector<int16_t> samples(uint32_t address, size_t count) {
        std::vector<int16_t> values(count);
        std::memcpy(values.data(), r().memory.raw_pointer(address, count * 2), count * 2);
        return values;
    }

    void fill(uint32_t address, size_t count, int16_t value) {
        std::vector<int16_t> values(count, value);
        r().memory.copy_in(address, std::span(reinterpret_cast<const uint8_t*>(values.data()), count * 2));
    }

    // Voice 0 on a constant PCM source of `value`, no envelope.
    void constant_voice(int16_t value) {
        // Two equal samples make 4 bytes, and the last argument 0 loops back to sample 0, so the
        // source does not run out and interpolation cannot alter it. The left volume is full
        // (0x1000), the right half (0x800), with no effect sends.
        fill(kPcm, 2, value);
        sas_call("__sceSasSetVoicePCM", {kCore, 0, kPcm, 4, 0});
        sas_call("__sceSasSetVolume", {kCore, 0, 0x1000, 0x800, 0, 0});
        sas_call("__sceSasSetKeyOn", {kCore, 0});
    }
};

TEST_F(SasHandlers, ArgumentsReachTheCore) {
    EXPECT_EQ(sas_call("__sceSasInit", {kCore, 512, 8, 1}), 0u);
    EXPECT_EQ(core().grain, 512u);
    EXPECT_EQ(core().voice_count, 8u);
    EXPECT_EQ(sas_call("__sceSasGetOutputmode", {kCore}), 1u);
    EXPECT_EQ(sas_call("__sceSasGetGrain", {kCore}), 512u);
    EXPECT_EQ(sas_call("__sceSasSetGrain", {kCore, 100}), audio::kSasInvalidGrain);
    EXPECT_EQ(sas_call("__sceSasSetOutputmode", {kCore, 3}), audio::kSasInvalidOutputMode);
    // Sizes are cut to whole 16-byte blocks: 100 bytes hold six, so 96 remain.
    sas_call("__sceSasSetVoice", {kCore, 4, kPcm, 100, 1});
    EXPECT_EQ(core().voices[4].size, 96u);
    EXPECT_TRUE(core().voices[4].loop);
    sas_call("__sceSasSetPitch", {kCore, 4, 0x2000});
    EXPECT_EQ(core().voices[4].pitch, 0x2000u);
    // Registers are read as signed and limited to -4096..4096: 0xFFFFF000 is -4096, 5000 becomes
    // 4096 and 0xFFFFFF00 is -256.
    sas_call("__sceSasSetVolume", {kCore, 4, 0xFFFFF000, 5000, 100, 0xFFFFFF00});
    EXPECT_EQ(core().voices[4].left_volume, -4096);
    EXPECT_EQ(core().voices[4].right_volume, 4096);
    EXPECT_EQ(core().voices[4].effect_left, 100);
    EXPECT_EQ(core().voices[4].effect_right, -256);
    sas_call("__sceSasSetSimpleADSR", {kCore, 4, 0x000F, 0x1FC0});
    EXPECT_TRUE(core().voices[4].simple_envelope);
    // Flag bits pick the phases to set, bit 0 for attack and bit 1 for decay. A negative rate
    // fails in a picked phase, and so does curve 2 for the decay, although an attack may use it.
    EXPECT_EQ(sas_call("__sceSasSetADSR", {kCore, 4, 1, 0xFFFFFFFF, 0, 0, 0}), audio::kSasInvalidRate);
    EXPECT_EQ(sas_call("__sceSasSetADSRmode", {kCore, 4, 2, 0, 2, 0, 0}), audio::kSasInvalidCurve);
    EXPECT_EQ(sas_call("__sceSasSetSL", {kCore, 40, 0}), audio::kSasInvalidVoice);
    EXPECT_EQ(sas_call("__sceSasSetADSR", {kCore, 4, 0, 0, 0, 0, 0}), 0u);
    EXPECT_TRUE(core().voices[4].explicit_envelope);
    sas_call("__sceSasSetPause", {kCore, 0x30, 1});
    EXPECT_EQ(sas_call("__sceSasGetPauseFlag", {kCore}), 0x30u) << "voices past the count too";
    sas_call("__sceSasRevType", {kCore, 3});
    EXPECT_EQ(core().reverb.type(), 3);
    sas_call("__sceSasRevParam", {kCore, 50, 60});
    EXPECT_EQ(core().reverb.delay(), 50);
    sas_call("__sceSasRevEVOL", {kCore, 0x2000, 0xFFFF0000});
    EXPECT_EQ(core().reverb_volume_left, 4096);
    EXPECT_EQ(core().reverb_volume_right, -4096);
    sas_call("__sceSasRevVON", {kCore, 0, 2});
    EXPECT_FALSE(core().dry_on);
    EXPECT_TRUE(core().wet_on);
    EXPECT_EQ(sas_call("__sceSasGetEndFlag", {kCore}), 0xFFFFFFFFu);
}

TEST_F(SasHandlers, AnUnknownHandleRendersADefaultCoreOfSilence) {
    fill(kOut, 2 * 300, 0x1234);
    EXPECT_EQ(sas_call("__sceSasCore", {0x12345678, kOut}), 0u);
    EXPECT_EQ(samples(kOut, 2 * 256), std::vector<int16_t>(2 * 256, 0));
    EXPECT_EQ(samples(kOut + 1024, 2), std::vector<int16_t>(2, 0x1234)) << "one grain, no more";
}

TEST_F(SasHandlers, GrainsAreCopiedOrMixedWithSaturation) {
    constant_voice(20000);
    sas_call("__sceSasCore", {kCore, kOut});
    // (20000 * 0x7fff) >> 15 = 19999; the right side at half volume.
    EXPECT_EQ(samples(kOut, 4), (std::vector<int16_t>{19999, 9999, 19999, 9999}));

    struct Case {
        uint32_t left, right;
        int16_t want_left, want_right;
    };
    // The two volumes scale the core's own grain, not what the buffer holds: at 0 the 20000 stays,
    // at 0x800 the left adds 9999. 0x2000 counts as 0x1000, which the right side shows, as
    // doubling 9999 would saturate instead of giving 29999.
    const Case cases[] = {
        {0x1000, 0x1000, 32767, 20000 + 9999},
        {0x2000, 0x2000, 32767, 20000 + 9999},
        {0, 0, 20000, 20000},
        {0x800, 0x1000, 20000 + 9999, 20000 + 9999},
    };
    for (const Case& c : cases) {
        // The mix adds to the buffer in place, so without a refill each case would build on the
        // last one's sum.
        fill(kOut, 2 * 256, 20000);
        sas_call("__sceSasCoreWithMix", {kCore, kOut, c.left, c.right});
        EXPECT_EQ(samples(kOut, 2), (std::vector<int16_t>{c.want_left, c.want_right})) << c.left;
    }
}

TEST_F(SasHandlers, UnmappedOutputStillAdvancesTheVoices) {
    fill(kPcm, 3, 0);
    fill(kPcm + 6, 1, 1000);
    sas_call("__sceSasSetVoicePCM", {kCore, 0, kPcm, 8, 0xFFFFFFFF});
    sas_call("__sceSasSetKeyOn", {kCore, 0});
    testing::internal::CaptureStderr();
    // A 1024-byte grain here has only its first half in RAM, which ends at 0x0A000000.
    EXPECT_EQ(sas_call("__sceSasCore", {kCore, 0x0A000000 - 512}), 0u);
    EXPECT_EQ(sas_call("__sceSasCore", {kCore, 0x10}), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[sas] output buffer is not a single mapped range; dropping the grain\n");
    EXPECT_FALSE(core().voices[0].playing) << "the four samples played out in the dropped grain";
    EXPECT_EQ(sas_call("__sceSasGetEndFlag", {kCore}) & 1, 1u);
}

TEST_F(SasHandlers, EnvelopeHeightsAreWrittenOnlyWhereTheyFit) {
    constant_voice(100);
    sas_call("__sceSasSetSimpleADSR", {kCore, 1, 0x000F, 0});
    sas_call("__sceSasSetKeyOn", {kCore, 1});
    // No render has run yet: a voice without an envelope stands at the top from key-on, while
    // voice 1 still waits for its attack's first step. Voice 33 lies past the 32 voices and reads
    // 0.
    EXPECT_EQ(sas_call("__sceSasGetEnvelopeHeight", {kCore, 0}), 0x7fffu << 15);
    EXPECT_EQ(sas_call("__sceSasGetEnvelopeHeight", {kCore, 1}), 0u);
    EXPECT_EQ(sas_call("__sceSasGetEnvelopeHeight", {kCore, 33}), 0u);
    // This covers all 32 words of the height table, so the zeros read back below must have been
    // written by the call.
    fill(kOut, 64, 0x5555);
    EXPECT_EQ(sas_call("__sceSasGetAllEnvelopeHeights", {kCore, kOut}), 0u);
    EXPECT_EQ(r().memory.load32(kOut), 0x7fffu << 15);
    EXPECT_EQ(r().memory.load32(kOut + 4), 0u);
    EXPECT_EQ(r().memory.load32(kOut + 124), 0u);

    const uint32_t near_end = 0x0A000000 - 124;
    r().memory.store32(near_end, 0xDEADBEEF);
    EXPECT_EQ(sas_call("__sceSasGetAllEnvelopeHeights", {kCore, near_end}), 0u);
    EXPECT_EQ(r().memory.load32(near_end), 0xDEADBEEFu) << "128 bytes cross the end of RAM: nothing written";
}

}  // namespace
}  // namespace audio_test
