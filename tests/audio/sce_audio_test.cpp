// The sceAudio handlers: reserving and releasing channels, the SRC channel,
// rest lengths, and blocking outputs paced by the kernel's virtual clock.
#include "audio/sink.h"
#include "audio_handler_fixture.h"

namespace audio_test {
namespace {

using audio::kAudioChannelError;

// Calls the sceAudio handlers by name with raw argument lists, then checks both the returned value
// and the channel record the call leaves behind. Tests set the virtual clock by hand; an output
// adds its block's duration to the channel's due time and waits only while an earlier block is
// still queued. The SRC channel must be reserved before it accepts an output or a new length.
// Mixed frames reach a sink shared by the whole process, so its positions are compared with a
// value read earlier or by a lower bound.
constexpr uint32_t kBuffer = 0x08900000;

using SceAudio = AudioHandlerTest;

TEST_F(SceAudio, ReserveTakesTheLowestFreeChannelOrTheOneAsked) {
    EXPECT_EQ(audio_call("sceAudioChReserve", {0, 256, 0}), 0u);
    EXPECT_EQ(audio_call("sceAudioChReserve", {1, 256, 0}), 1u);
    // 0xFFFFFFFF asks for any free channel; 0 and 1 are held by now, so the search ends at 2.
    EXPECT_EQ(audio_call("sceAudioChReserve", {0xFFFFFFFF, 512, 0x10}), 2u);
    EXPECT_EQ(channel(2).sample_count, 512u);
    EXPECT_EQ(channel(2).format, 0x10u);
    EXPECT_EQ(audio_call("sceAudioChReserve", {3, 256, 0}), 3u);
    EXPECT_EQ(audio_call("sceAudioChReserve", {3, 256, 0}), kAudioChannelError) << "already reserved";
    EXPECT_EQ(audio_call("sceAudioChReserve", {8, 256, 0}), kAudioChannelError);
    for (uint32_t i = 4; i < 8; ++i) {
        EXPECT_EQ(audio_call("sceAudioChReserve", {0xFFFFFFFF, 256, 0}), i);
    }
    EXPECT_EQ(audio_call("sceAudioChReserve", {0xFFFFFFFF, 256, 0}), kAudioChannelError) << "all eight taken";
    // Release returns 0 even for an index past the last channel, where reserve gives an error for
    // 8.
    EXPECT_EQ(audio_call("sceAudioChRelease", {9}), 0u);
    EXPECT_EQ(audio_call("sceAudioChRelease", {5}), 0u);
    EXPECT_EQ(audio_call("sceAudioChReserve", {0xFFFFFFFF, 256, 0}), 5u);
}

TEST_F(SceAudio, DataLengthConfigAndVolumeTouchOnlyTheirChannel) {
    EXPECT_EQ(audio_call("sceAudioSetChannelDataLen", {2, 1024}), 0u);
    EXPECT_EQ(channel(2).sample_count, 1024u) << "reservation is not looked at";
    EXPECT_EQ(audio_call("sceAudioChangeChannelConfig", {2, 0x10}), 0u);
    EXPECT_EQ(channel(2).format, 0x10u);
    // The setters also return 0 for an index beyond the eight channels, while the rest length
    // query below reports the error.
    EXPECT_EQ(audio_call("sceAudioSetChannelDataLen", {8, 1024}), 0u);
    EXPECT_EQ(audio_call("sceAudioChangeChannelConfig", {12, 0}), 0u);
    EXPECT_EQ(audio_call("sceAudioChangeChannelVolume", {2, 0x8000, 0x8000}), 0u);
    EXPECT_EQ(audio_call("sceAudioGetChannelRestLength", {8}), kAudioChannelError);
}

TEST_F(SceAudio, BlockingOutputsQueueOneBlockAheadOnTheVirtualClock) {
    start_loader();
    const int32_t loader = k().current_thread;
    spawn("other", 1, 0x30);
    const uint64_t t = 1'000'000;
    k().clock_us = t;
    ASSERT_EQ(audio_call("sceAudioChReserve", {0xFFFFFFFF, 1024, 0}), 0u);

    EXPECT_EQ(audio_call("sceAudioOutputPannedBlocking", {0, 0x8000, 0x8000, kBuffer}), 1024u);
    EXPECT_EQ(k().current_thread, loader) << "the first block returns at once";
    // 1024 frames at 44100 Hz last 23219.95 us, cut to 23219.
    EXPECT_EQ(channel(0).due, t + 23219);

    audio_call("sceAudioOutputPannedBlocking", {0, 0x8000, 0x8000, kBuffer}, 2);
    // Each duration is cut to whole microseconds before it is added: 2 * 23219 = 46438, where 2048
    // frames converted at once would give 46439.
    EXPECT_EQ(channel(0).due, t + 46438);
    const kelvane::Thread& waiting = thread(loader);
    EXPECT_EQ(waiting.status, kelvane::ThreadStatus::waiting);
    EXPECT_EQ(waiting.wait.kind, kelvane::WaitKind::delay);
    // The wait ends when the first block runs out, not the second, so one block is still queued
    // when the thread goes on.
    EXPECT_EQ(waiting.wait.deadline, t + 23219);
    // 46438 us at 44100 Hz come to 2047.9 frames, and the fraction is dropped.
    EXPECT_EQ(audio::rest_frames(channel(0), t), 2047u);
    EXPECT_EQ(audio::rest_frames(channel(0), t + 46438), 0u);
}

TEST_F(SceAudio, OutputsWithoutDataStillPaceAndReturnTheCount) {
    k().clock_us = 500;
    audio_call("sceAudioChReserve", {0, 441, 0});
    const uint64_t before = audio::AudioSink::instance().totals().high_water;
    EXPECT_EQ(audio_call("sceAudioOutputBlocking", {0, 0x8000, 0}), 441u);
    // 441 frames last exactly 10000 us, so no rounding enters the sum; a null buffer still takes
    // up its time.
    EXPECT_EQ(channel(0).due, 500u + 10000);
    EXPECT_EQ(audio::AudioSink::instance().totals().high_water, before) << "nothing mixed";
    audio_call("sceAudioSetChannelDataLen", {0, 0});
    // The block above is due at 10500, so at 20000 the next output has nothing to wait for.
    k().clock_us = 20000;
    EXPECT_EQ(audio_call("sceAudioOutputBlocking", {0, 0x8000, kBuffer}), 0u);
    EXPECT_EQ(audio_call("sceAudioOutputPannedBlocking", {8, 0x8000, 0x8000, kBuffer}), kAudioChannelError);
}

TEST_F(SceAudio, AbsurdCountsAreCheckedAgainstGuestMemoryBeforeAnythingIsSized) {
    // At four bytes a stereo frame this count comes to 8,589,934,588 bytes, more than a 32-bit
    // size can hold.
    audio_call("sceAudioChReserve", {0, 0x7FFFFFFF, 0});
    testing::internal::CaptureStderr();
    // Each call past the queued time of the one before, so none waits.
    const auto later = [this] { k().clock_us = audio::audio_channels().channels[0].due + 1; };
    EXPECT_EQ(audio_call("sceAudioOutputBlocking", {0, 0x8000, kBuffer}), 0x7FFFFFFFu);
    later();
    EXPECT_EQ(audio_call("sceAudioOutputBlocking", {0, 0x8000, kBuffer}), 0x7FFFFFFFu);
    later();
    // Two refused outputs leave a single line, so the warning is not repeated.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[audio] output buffer is not a single mapped range; dropping it\n");
    EXPECT_TRUE(audio::audio_channels().scratch.empty());

    // A count that fits in RAM is read whole, but only the last ring's
    // length can sound: the scratch stays within one ring.
    audio_call("sceAudioSetChannelDataLen", {0, 100000});
    const uint64_t cursor = channel(0).cursor;
    EXPECT_EQ(audio_call("sceAudioOutputBlocking", {0, 0x8000, 0x08800000}), 100000u);
    EXPECT_LE(audio::audio_channels().scratch.size(), 2 * audio::kRingFrames);
    EXPECT_GE(channel(0).cursor, cursor + 100000);
}

TEST_F(SceAudio, MonoBlocksReadOneSamplePerFrame) {
    audio_call("sceAudioChReserve", {0, 256, 0x10});
    std::vector<uint8_t> block(512);
    // Samples climb by 2 from 0x0100, and the low byte wraps at offset 256, so the last one, at
    // offset 510, is 0x01FE.
    for (size_t i = 0; i < block.size(); i += 2) {
        block[i] = static_cast<uint8_t>(i);
        block[i + 1] = 0x01;
    }
    r().memory.copy_in(kBuffer, block);
    const uint64_t cursor = channel(0).cursor;
    audio_call("sceAudioOutputBlocking", {0, 0x8000, kBuffer});
    // 256 mono frames become 512 entries, each sample stored as left and then right.
    ASSERT_EQ(audio::audio_channels().scratch.size(), 512u);
    EXPECT_EQ(audio::audio_channels().scratch[0], 0x0100);
    EXPECT_EQ(audio::audio_channels().scratch[1], 0x0100);
    EXPECT_EQ(audio::audio_channels().scratch[510], 0x01FE);
    EXPECT_EQ(audio::audio_channels().scratch[511], 0x01FE);
    // The sink is the process's: an earlier test may have mixed further, or
    // left a position that a new channel's cursor moves up to.
    EXPECT_GE(channel(0).cursor, cursor + 256) << "256 frames mixed";
    EXPECT_GE(audio::AudioSink::instance().totals().high_water, channel(0).cursor);
}

TEST_F(SceAudio, SrcChannelIsReusedAndReleasedWithItsIndex) {
    EXPECT_EQ(audio_call("sceAudioOutput2OutputBlocking", {0x8000, kBuffer}), kAudioChannelError);
    EXPECT_EQ(audio_call("sceAudioOutput2ChangeLength", {512}), kAudioChannelError);
    // With channel 0 held, the SRC channel lands on index 1.
    audio_call("sceAudioChReserve", {0, 256, 0});
    EXPECT_EQ(audio_call("sceAudioOutput2Reserve", {256}), 0u);
    EXPECT_EQ(audio::audio_channels().src, 1);
    // A planted due time shows that reserving again clears the pacing state as well as setting the
    // new length.
    channel(1).due = 77;
    EXPECT_EQ(audio_call("sceAudioOutput2Reserve", {1024}), 0u);
    EXPECT_EQ(audio::audio_channels().src, 1) << "the same index, reset";
    EXPECT_EQ(channel(1).due, 0u);
    EXPECT_EQ(channel(1).sample_count, 1024u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_call("sceAudioOutput2ChangeLength", {2048}), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[audio] sceAudioOutput2ChangeLength (UNVERIFIED: no game traced yet)\n");
    EXPECT_EQ(channel(1).sample_count, 2048u);
    EXPECT_EQ(audio_call("sceAudioOutput2OutputBlocking", {0x8000, kBuffer}), 2048u);

    // Releasing the SRC channel's index by the channel call forgets the SRC
    // channel too, so the next reservation of that channel is not shared.
    EXPECT_EQ(audio_call("sceAudioChRelease", {1}), 0u);
    EXPECT_EQ(audio::audio_channels().src, -1);
    EXPECT_EQ(audio_call("sceAudioOutput2OutputBlocking", {0x8000, kBuffer}), kAudioChannelError);
    EXPECT_EQ(audio_call("sceAudioOutput2Reserve", {256}), 0u);
    EXPECT_EQ(audio_call("sceAudioOutput2Release", {}), 0u);
    EXPECT_FALSE(channel(1).reserved);
    EXPECT_EQ(audio::audio_channels().src, -1);
    EXPECT_EQ(audio_call("sceAudioOutput2Release", {}), 0u);
}

}  // namespace
}  // namespace audio_test
