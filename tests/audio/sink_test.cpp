// The audio sink: where blocks land in the ring, how channels that fall
// behind, start late or run ahead are repaired, what the device's pull
// takes, the report line and the bytes of the WAV dump.
#include <atomic>
#include <chrono>
#include <thread>

#include "sink_fixture.h"
#include "tests/common/fifo.h"

namespace audio_test {
namespace {

using audio::kChannelLead;
using audio::kRingFrames;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

using Sink = SinkTest;

// Feeds blocks of known samples to a sink and checks its running totals, what a pull hands out and
// the dump file. A mix writes at the caller's cursor and moves that cursor on; with no device, it
// also retires frames until playback trails the furthest channel by the lead. With a device,
// playback moves only as frames are pulled, so tests that need exact positions pause it first and
// then pull by hand. Switches are set before the sink is initialized, and the dump is complete
// once the sink has shut down.
TEST_F(Sink, DumpHeaderAndDataTrailThePlayingChannelByTheLead) {
    open();
    // A game writing 4410 frames per block, with no device.
    const Frames block = ramp(4410);
    uint64_t cursor = 0;
    for (int i = 0; i < 3; ++i) {
        mix(cursor, block);
    }
    EXPECT_EQ(cursor, 3 * 4410u);
    EXPECT_EQ(sink.totals().played, 3 * 4410 - kChannelLead);
    const std::string bytes = closed_dump();

    const uint32_t data = (3 * 4410 - kChannelLead) * 4;
    ASSERT_EQ(bytes.size(), 44 + data);
    EXPECT_EQ(bytes.substr(0, 44), audio::wav_header(data));
    const std::string expected_header("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x44\xAC\0\0\x10\xB1\x02\0\x04\0\x10\0data",
                                      40);
    std::string header = bytes.substr(0, 40);
    header.replace(4, 4, std::string(4, '\0'));
    EXPECT_EQ(header, expected_header);
    EXPECT_EQ(word_at(bytes, 4), data + 36);
    EXPECT_EQ(word_at(bytes, 40), data);
    Frames expected;
    for (int i = 0; i < 3; ++i) {
        expected.insert(expected.end(), block.begin(), block.end());
    }
    expected.resize((3 * 4410 - kChannelLead) * 2);
    EXPECT_EQ(dump_frames(bytes), expected);
}

// The 4096 frames retire 2048, far short of the 44100 that bring a report. The file is read while
// the sink is still open, so retired frames are already on disk behind 44 placeholder bytes.
TEST_F(Sink, UntilTheFirstReportTheHeaderIsZero) {
    open();
    uint64_t cursor = 0;
    mix(cursor, ramp(4096));
    const std::string bytes = read_bytes(dump_path());
    EXPECT_EQ(bytes.substr(0, 44), std::string(44, '\0'));
    EXPECT_EQ(bytes.size(), 44u + (4096 - kChannelLead) * 4);
}

// Each case fills one frame on two channels, so the expected value is the sum after scaling. Half
// of -1235 is -617.5, and the arithmetic shift rounds it down to -618; 30000 + 30000 is clamped to
// 32767 instead of wrapping. Only the left sample is compared.
TEST_F(Sink, VolumesScaleSaturateAndUnityCaps) {
    open();
    struct Case {
        const char* what;
        int16_t a;
        uint32_t a_volume;
        int16_t b;  // a second channel's sample on the same frame
        uint32_t b_volume;
        int16_t expected;
    };
    const Case cases[] = {
        {"unity", 1234, 0x8000, 0, 0x8000, 1234},
        {"above unity acts as unity", 1234, 0x10000, 0, 0x8000, 1234},
        {"half, shifted arithmetically", -1235, 0x4000, 0, 0x8000, -618},
        {"silent volume adds nothing", 20000, 0, 5, 0x8000, 5},
        {"two channels saturate high", 30000, 0x8000, 30000, 0x8000, 32767},
        {"two channels saturate low", -30000, 0x8000, -30000, 0x8000, -32768},
    };
    // One frame per case, on two channels that start together.
    uint64_t first = 0;
    uint64_t second = 0;
    for (const Case& c : cases) {
        const Frames a = {c.a, c.a};
        const Frames b = {c.b, c.b};
        mix(first, a, c.a_volume, 0x8000);
        mix(second, b, c.b_volume, 0x8000);
    }
    EXPECT_EQ(first, std::size(cases)) << "a silent block still advances its cursor";
    // The cases fill only 6 frames, less than the lead, so nothing is retired yet. A silent block
    // of 2048 frames moves the furthest position to 2054, and playback reaches 6.
    flush();
    const Frames frames = dump_frames(closed_dump());
    ASSERT_GE(frames.size(), 2 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(frames[2 * i], cases[i].expected) << cases[i].what;
    }
}

TEST_F(Sink, ChannelFarBehindIsMovedToTheLeadAheadOfPlayback) {
    open();
    uint64_t leader = 0;
    mix(leader, ramp(6000));
    // Saved before the late channel mixes, because that block ends at 6100 and itself moves
    // playback from 3952 to 4052.
    const uint64_t played = sink.totals().played;
    ASSERT_EQ(played, 6000 - kChannelLead);

    uint64_t late_starter = 0;
    mix(late_starter, ramp(100));
    const audio::SinkTotals totals = sink.totals();
    EXPECT_EQ(totals.resyncs, 1u);
    // The cursor goes from 0 to 3952 + 2048 = 6000, and the whole distance is counted, not just
    // the 3952 frames it was behind.
    EXPECT_EQ(totals.resynced, played + kChannelLead);
    EXPECT_EQ(late_starter, played + kChannelLead + 100);
    EXPECT_EQ(totals.lates, 0u) << "no device, no late blocks";
}

TEST_F(Sink, LongBlockKeepsItsLastRingAndOverflowRetiresTheOldestAsDropped) {
    open();
    const Frames block = ramp(10000);
    uint64_t cursor = 0;
    mix(cursor, block);
    EXPECT_EQ(cursor, 10000u);
    const audio::SinkTotals totals = sink.totals();
    // 10000 - 8192 = 1808 frames at the front of the block do not fit in the ring.
    const uint64_t skipped = 10000 - kRingFrames;
    // Kept frames [1808, 10000) reach past played + 8192: the excess goes
    // first, counted as dropped, then playback trails by the lead.
    EXPECT_EQ(totals.dropped, skipped);
    EXPECT_EQ(totals.played, 10000 - kChannelLead);
    EXPECT_EQ(totals.silent, skipped) << "frames before the kept part were never written";

    const Frames frames = dump_frames(closed_dump());
    ASSERT_EQ(frames.size(), (10000 - kChannelLead) * 2);
    // The dump keeps its timeline: 1808 silent frames stand for the part never written, then 6144
    // frames of the block bring it to 7952.
    Frames expected(skipped * 2, 0);
    expected.insert(expected.end(), block.begin() + static_cast<ptrdiff_t>(skipped * 2),
                    block.begin() + static_cast<ptrdiff_t>((10000 - kChannelLead) * 2));
    EXPECT_EQ(frames, expected) << "dropped frames still go to the dump";
}

TEST_F(Sink, SnapMovesAnyChannelShortOfLeadAndNeverCountsALate) {
    env.set("VESK_AUDIO_SNAP", "1");
    open(true);
    // Pausing keeps the device from moving playback between reading the position and mixing
    // against it.
    sink.set_paused(true);
    const uint64_t played = sink.totals().played;
    uint64_t cursor = played + 400;  // less than 512 frames of lead
    mix(cursor, ramp(10));
    const audio::SinkTotals totals = sink.totals();
    // The channel still had 400 frames in hand, yet with the snap switch on it is moved up to the
    // full lead of 2048.
    EXPECT_EQ(cursor, played + kChannelLead + 10);
    EXPECT_EQ(totals.resyncs, 1u);
    EXPECT_EQ(totals.lates, 0u);
    EXPECT_EQ(totals.ratio, 1.0f);
}

TEST_F(Sink, LateBlockIsCutAndSlowsPlaybackUntilTheHoldPasses) {
    open(true);
    ASSERT_TRUE(sink.has_device());
    // Paused, the device pulls nothing: the test pulls for it.
    sink.set_paused(true);
    const uint64_t played = sink.totals().played;

    // The minimum keeps the unsigned subtraction from wrapping if the device pulled fewer than 200
    // frames before the pause: played at 150 gives cursor 0 and 150 frames behind.
    uint64_t cursor = played - std::min<uint64_t>(played, 200);
    const uint64_t behind = played - cursor;
    mix(cursor, ramp(300));
    audio::SinkTotals totals = sink.totals();
    EXPECT_EQ(totals.resyncs, 0u);
    EXPECT_EQ(totals.lates, 1u);
    EXPECT_EQ(totals.late, behind);
    // The cursor advances by the full 300 although the late part is cut. With played at 1000, a
    // block at 800 loses its first 200 frames and ends at 1100.
    EXPECT_EQ(cursor, played + 300 - behind);
    EXPECT_EQ(totals.ratio, 0.99f);
    // The hold is 100 leads of 2048 frames. At 0.99 the device needs about 2,068 extra frames to
    // cover it, roughly one lead.
    EXPECT_EQ(totals.ratio_hold, played + 204800);

    // At 0.99 a pull of 1000 frames takes 990 from the ring (16-bit fraction
    // of 0.99 is 64881 / 65536).
    std::vector<uint8_t> out(4000);
    sink.pull(out.data(), 4000);
    EXPECT_EQ(sink.totals().played, played + (1000ull * 64881 >> 16));

    // Well past the hold, the next block (given its lead) restores 1.0.
    while (sink.totals().played < played + 204800) {
        std::vector<uint8_t> more(4 * 8192);
        sink.pull(more.data(), static_cast<int>(more.size()));
    }
    // A position 4000 frames ahead is beyond the 2048 lead and inside the 8192 ring, so the block
    // is neither late, moved nor overflowing.
    const uint64_t start = sink.totals().played + 4000;
    uint64_t ahead = start;
    const Frames block = ramp(10, 500);
    mix(ahead, block);
    EXPECT_EQ(sink.totals().ratio, 1.0f);
    EXPECT_EQ(sink.totals().ratio_hold, 0u);

    // Full speed again plays the ring's samples unchanged, one frame late.
    std::vector<uint8_t> gap(4 * (start - sink.totals().played));
    sink.pull(gap.data(), static_cast<int>(gap.size()));
    // Eleven frames for a block of ten: the first is the held frame from before the block, and the
    // comparison below skips its two samples.
    std::vector<uint8_t> tail(4 * 11);
    sink.pull(tail.data(), static_cast<int>(tail.size()));
    Frames heard(22);
    std::memcpy(heard.data(), tail.data(), tail.size());
    EXPECT_EQ(Frames(heard.begin() + 2, heard.end()), block);
}

TEST_F(Sink, PullTakesWholeFramesAndPlaysTheRingOneFrameBehind) {
    open(true);
    sink.set_paused(true);
    const uint64_t played = sink.totals().played;
    uint64_t cursor = played + kChannelLead;
    mix(cursor, ramp(8));

    std::vector<uint8_t> tiny(3, 0xAA);
    sink.pull(tiny.data(), 3);
    EXPECT_EQ(sink.totals().played, played) << "less than one frame asks for nothing";

    // Up to the block, then across it: the device plays frame n-1 while it
    // takes frame n, so the first block frame comes out one frame late.
    std::vector<uint8_t> out(4 * kChannelLead + 2, 0xAA);
    sink.pull(out.data(), static_cast<int>(out.size()));
    EXPECT_EQ(sink.totals().played, played + kChannelLead);
    EXPECT_EQ(out[out.size() - 1], 0) << "the odd bytes are silence";
    std::vector<uint8_t> next(4 * 8);
    sink.pull(next.data(), static_cast<int>(next.size()));
    Frames played_frames(16);
    std::memcpy(played_frames.data(), next.data(), next.size());
    const Frames block = ramp(8);
    EXPECT_EQ(played_frames[0], 0);
    // The output at frame i is block frame i - 1, so i = 2 expects left 7 and right -11. The
    // block's eighth frame has been taken but is not heard in this pull.
    for (size_t i = 1; i < 8; ++i) {
        EXPECT_EQ(played_frames[2 * i], block[2 * (i - 1)]) << i;
        EXPECT_EQ(played_frames[2 * i + 1], block[2 * (i - 1) + 1]) << i;
    }
}

TEST_F(Sink, GainScalesTheDeviceButNotTheDump) {
    open(true);
    sink.set_paused(true);
    sink.set_volume(0.5f);
    const uint64_t played = sink.totals().played;
    uint64_t cursor = played + kChannelLead;
    mix(cursor, Frames(2 * 4, 10000));
    // Lead plus four frames reaches the end of the block. Output runs one frame behind, so the
    // last frame heard is the block's third, at 10000 * 0.5 = 5000.
    std::vector<uint8_t> out(4 * (kChannelLead + 4));
    sink.pull(out.data(), static_cast<int>(out.size()));
    int16_t last[2];
    std::memcpy(last, out.data() + out.size() - 4, 4);
    EXPECT_EQ(last[0], 5000);
    sink.set_volume(7.0f);
    const Frames frames = dump_frames(closed_dump());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), 10000);
}

TEST_F(Sink, MixesWhileTheDeviceThreadPulls) {
    open(true);
    ASSERT_TRUE(sink.has_device());
    // The dummy device pulls about 44100 frames per second of real time; a
    // channel keeps two blocks ahead of it, as sceAudio's pacing would.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Waits for the first pull, so that the loop below measures against a device that is already
    // running.
    while (sink.totals().played == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GT(sink.totals().played, 0u) << "the device thread never pulled";

    // Until the device has pulled a dozen blocks past the start, however
    // long a busy machine gives its thread for that, within a generous limit.
    uint64_t cursor = 0;
    const Frames block = ramp(512, 100);
    const uint64_t pulled_from = sink.totals().played;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint64_t blocks = 0;
    while (sink.totals().played < pulled_from + 12 * 512 && std::chrono::steady_clock::now() < give_up) {
        // Mixing only below two leads keeps the channel at most 4096 + 512 frames ahead, well
        // inside the 8192-frame ring. Writing without this check would outrun the device and force
        // frames out as dropped.
        if (cursor < sink.totals().played + 2 * kChannelLead) {
            mix(cursor, block);
            blocks += 1;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Shutdown comes before the totals are read: with the device closed, no pull can move one
    // counter between the comparisons below.
    sink.shutdown();
    const audio::SinkTotals totals = sink.totals();
    EXPECT_GT(blocks, 10u);
    EXPECT_EQ(totals.frames, totals.played) << "every frame played was counted once";
    EXPECT_GE(totals.high_water, cursor);
    const Frames frames = dump_frames(read_bytes(dump_path()));
    EXPECT_EQ(frames.size(), totals.dump_samples);
    EXPECT_EQ(frames.size(), totals.played * 2) << "the dump holds every retired frame";
}

TEST_F(Sink, TheFirstBlockOpensTheDeviceInTheBackgroundInTheStateLastAskedFor) {
    allow_device();
    CaptureStdout();
    sink.initialize();
    // Initializing alone does not start an open, so this wait returns false instead of blocking;
    // the first mixed block starts it.
    EXPECT_FALSE(sink.wait_for_device()) << "start-up opens no device";
    sink.set_paused(true);
    uint64_t cursor = 0;
    mix(cursor, ramp(4096));
    EXPECT_TRUE(sink.wait_for_device());
    // The capture ends only after the wait, because the second line is printed by the open running
    // in the background.
    EXPECT_EQ(GetCapturedStdout(),
              "Audio: writing the mix to " + dump_path().string() + "\nAudio: 44100 Hz stereo playback open\n");

    // Paused before it opened, the device starts paused and pulls nothing.
    const uint64_t played = sink.totals().played;
    // A running device would pull about 2205 frames in 50 ms, enough to show up in the total.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink.totals().played, played);
    sink.set_paused(false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (sink.totals().played == played && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GT(sink.totals().played, played) << "resumed, the device pulls";
    sink.shutdown();
    EXPECT_FALSE(sink.has_device());
    const audio::SinkTotals totals = sink.totals();
    EXPECT_EQ(dump_frames(read_bytes(dump_path())).size(), totals.played * 2)
        << "what the sink retired before the device opened and what the device pulled";
}

TEST_F(Sink, OpensNoDeviceWhenDisabledUninitializedOrShutDown) {
    // The fixture points the dump at one path for every sink; these cases need no file, so the
    // switch is cleared.
    env.set("VESK_AUDIO_DUMP", std::nullopt);
    struct Case {
        const char* what;
        bool allowed;
        bool initialized;
        bool shut_down_first;
    };
    const Case cases[] = {
        {"disabled by VESK_NO_AUDIO", false, true, false},
        {"never initialized", true, false, false},
        {"shut down before its first block", true, true, true},
    };
    for (const Case& c : cases) {
        // The environment is not put back between cases, so once a case has allowed the device it
        // stays allowed. The disabled case therefore has to come first.
        if (c.allowed) allow_device();
        audio::AudioSink own;
        if (c.initialized) own.initialize();
        if (c.shut_down_first) own.shutdown();
        uint64_t cursor = 0;
        const Frames block = ramp(4096);
        own.mix(cursor, block.data(), 4096, audio::kUnityVolume, audio::kUnityVolume);
        EXPECT_FALSE(own.wait_for_device()) << c.what;
        // Whatever kept the device from opening, 4096 frames in still retire 4096 - 2048 = 2048,
        // even on a sink that was never initialized.
        EXPECT_EQ(own.totals().played, 4096 - kChannelLead) << c.what << ": the sink drives itself";
    }
}

TEST_F(Sink, ShutdownRightAfterTheFirstBlockWaitsForTheOpenAndClosesIt) {
    allow_device();
    sink.initialize();
    uint64_t cursor = 0;
    mix(cursor, ramp(512));
    // No wait comes before this, so the background open may still be under way when shutdown
    // begins. Afterwards the wait returns false at once instead of hanging.
    sink.shutdown();
    EXPECT_FALSE(sink.has_device());
    EXPECT_FALSE(sink.wait_for_device());
}

TEST_F(Sink, AFailedOpenIsReportedOnceAndTheSinkGoesOnDrivingItself) {
    allow_device();
    env.set("SDL_AUDIODRIVER", "no-such-driver");
    testing::internal::CaptureStderr();
    sink.initialize();
    uint64_t cursor = 0;
    mix(cursor, ramp(512));
    EXPECT_FALSE(sink.wait_for_device());
    // The capture is read after the wait, once the background open has had its outcome.
    const std::string reported = testing::internal::GetCapturedStderr();
    // Finding the text at position 0 makes this a prefix check. SDL's own reason sits between the
    // two fixed parts and is left open.
    EXPECT_EQ(reported.rfind("Audio: SDL_InitSubSystem failed (", 0), 0u) << reported;
    EXPECT_NE(reported.find("); running silent\n"), std::string::npos) << reported;
    mix(cursor, ramp(4096));
    // The first 512 frames are below the lead and retire nothing; the second block brings the end
    // to 4608 and playback to 2560.
    EXPECT_EQ(sink.totals().played, 512 + 4096 - kChannelLead) << "blocks after the failure are retired too";
    sink.shutdown();
    EXPECT_EQ(dump_frames(read_bytes(dump_path())).size(), sink.totals().played * 2);
}

TEST_F(Sink, ReportsOncePerSecondOfAudioWithFreshCounters) {
    env.set("VESK_TRACE_AUDIO", "1");
    open();
    uint64_t cursor = 0;
    CaptureStdout();
    // 44100 + 2048 frames retire 44100: exactly one report.
    for (int i = 0; i < 11; ++i) {
        mix(cursor, Frames(2 * 4000, 0));
    }
    // 44000 + 2147 = 46147 frames retire 44099, one short of a second, so the single frame mixed
    // below brings the report.
    mix(cursor, Frames(2 * (100 + kChannelLead - 1), 0));
    const std::string before = GetCapturedStdout();
    EXPECT_EQ(before, "") << "not before 44100 frames";
    CaptureStdout();
    mix(cursor, Frames(2 * 1, 0));
    // A channel starting at 0 is moved to 44100 + 2048 = 46148, the resynced figure in the second
    // line. Its 10 frames also retire 10 more, which is why 3990 of the next 4000 count below.
    uint64_t other = 0;
    mix(other, Frames(2 * 10, 0));
    // 3990 + 10 * 4000 + 100 more frames retire: the second second.
    for (int i = 0; i < 11; ++i) {
        mix(cursor, Frames(2 * 4000, 0));
    }
    mix(cursor, Frames(2 * 100, 0));
    const std::string lines = GetCapturedStdout();
    // Samples of value zero do not count as silent: that counter is for frames no block wrote, so
    // it stays 0 although all the input is zero.
    EXPECT_EQ(lines,
              "[audio] 1s frames=44100 peak=0 rms=0.0 silent=0 dropped=0 resyncs=0 resynced=0 lead=2048 lates=0 "
              "late=0 ratio=1.000\n"
              "[audio] 2s frames=44100 peak=0 rms=0.0 silent=0 dropped=0 resyncs=1 resynced=46148 lead=2048 lates=0 "
              "late=0 ratio=1.000\n");
    EXPECT_EQ(sink.totals().reports, 2u);
    const std::string bytes = read_bytes(dump_path());
    EXPECT_EQ(word_at(bytes, 40), 2 * 44100 * 4u) << "a report rewrites the header";
}

TEST_F(Sink, DumpStopsWholeAtTheSizeLimit) {
    open();
    // 4002 bytes hold 1000 whole frames of 4 bytes with 2 left over. Of the 1500 frames that
    // retire, 1000 are written and no frame is split.
    sink.set_dump_limit_for_tests(4002);
    uint64_t cursor = 0;
    mix(cursor, ramp(kChannelLead + 1500));
    // Reaching the limit closes the dump during the mix itself, before shutdown.
    EXPECT_FALSE(sink.totals().dump_open);
    const std::string bytes = closed_dump();
    ASSERT_EQ(bytes.size(), 44u + 4000);
    EXPECT_EQ(word_at(bytes, 40), 4000u);
    EXPECT_EQ(word_at(bytes, 4), 4036u);
    // The RIFF size field has 32 bits and counts 36 header bytes besides the data. One more 4-byte
    // frame would bring it to 0x100000000, which wraps to zero.
    EXPECT_EQ(audio::kWavDataLimit + 36, 0xFFFFFFFCull) << "the largest RIFF size a whole frame count allows";
}

TEST_F(Sink, UnwritableDumpIsReportedAndTheSinkPlaysOn) {
    // A FIFO would hold the start until something read it: it is refused at
    // once, as a folder that is not there is.
    const test_support::Fifo fifo(temp / "fifo.wav");
    struct Case {
        std::filesystem::path path;
        const char* reason;
    };
    const Case cases[] = {
        {temp / "no-such-folder" / "mix.wav", "No such file or directory"},
        {fifo.path(), "it is not a regular file (a FIFO, a device or a socket)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        env.set("VESK_AUDIO_DUMP", c.path.string());
        audio::AudioSink own;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(fifo.returns_promptly([&] { own.initialize(); }));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Audio: cannot write " + c.path.string() + ": " + c.reason + "\n");
        uint64_t cursor = 0;
        const Frames frames = ramp(4000);
        own.mix(cursor, frames.data(), frames.size() / 2, audio::kUnityVolume, audio::kUnityVolume);
        EXPECT_FALSE(own.totals().dump_open);
        // Without a dump, playback still advances to 4000 - 2048 = 1952, so retiring frames does
        // not depend on the file.
        EXPECT_EQ(own.totals().played, 4000 - kChannelLead);
        own.shutdown();
    }
}

}  // namespace
}  // namespace audio_test
