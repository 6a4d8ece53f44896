// The program run on kit guest programs that play sound, with the device
// off and the mix dumped: the WAV file must hold exactly the samples the
// channels' volumes, panning and mixing give, and the SAS grains must reach
// both guest memory and the dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "sink_fixture.h"
#include "tests/guest/guest_program.h"
#include "tests/program/program_run.h"

namespace audio_test {
namespace {

namespace fs = std::filesystem;

int16_t sat(int32_t value) {
    return static_cast<int16_t>(std::clamp<int32_t>(value, -32768, 32767));
}

// What the sink does to one sample: the volume (capped at unity) as a
// 15-bit fraction, shifted arithmetically.
int32_t scaled(int16_t sample, uint32_t volume) {
    return (static_cast<int32_t>(std::min<uint32_t>(volume, 0x8000)) * sample) >> 15;
}

struct GameRun {
    program_test::ProgramResult result;
    std::string dump;
    std::string output;  // the guest's file on the memory stick
};

// Runs the guest program as the game, without a device, dumping the mix.
GameRun run_game(const std::string& program, const std::string& output_file,
             const std::map<std::string, std::string>& env = {}) {
    static test_support::TempFolder temp{"vesk-audio-run"};
    const fs::path folder = temp / program;
    const fs::path game = folder / "game";
    fs::create_directories(game / "ms0");
    fs::create_directories(folder / "data");
    fs::copy_file(guest_kit::program_file(program + ".elf"), game / "EBOOT.ELF",
                  fs::copy_options::overwrite_existing);
    program_test::RunSetup setup;
    setup.data_dir = folder / "data";
    setup.env["VESK_NO_AUDIO"] = "1";
    setup.env["VESK_AUDIO_DUMP"] = (folder / "mix.wav").string();
    setup.env.insert(env.begin(), env.end());
    GameRun run;
    run.result = program_test::run_program({game.string()}, setup, folder);
    run.dump = read_bytes(folder / "mix.wav");
    run.output = read_bytes(game / "ms0" / output_file);
    return run;
}

// A block of frames that lands at `start` with its two volumes.
struct Placement {
    uint64_t start;
    const Frames* block;
    uint32_t left, right;
};

TEST(AudioProgram, TheDumpHoldsTheChannelsMixedSamples) {
    const GameRun run = run_game("audio_output", "audio.bin");
    ASSERT_TRUE(program_test::game_ran_to_its_end(run.result.out)) << run.result.out << run.result.err;
    EXPECT_NE(run.result.out.find("Audio: disabled by VESK_NO_AUDIO\n"), std::string::npos);

    Frames a, b, c, m;
    for (int i = 0; i < 256; ++i) {
        a.push_back(static_cast<int16_t>(i * 101 - 12929));
        a.push_back(static_cast<int16_t>(3333 - i * 37));
        b.push_back(static_cast<int16_t>(30000 - i * 3));
        b.push_back(static_cast<int16_t>(7 - i * 57));
        c.push_back(30000);
        c.push_back(-30000);
    }
    for (int i = 0; i < 128; ++i) {
        // A mono sample sounds on both sides.
        m.push_back(static_cast<int16_t>(i * 200 - 12801));
        m.push_back(static_cast<int16_t>(i * 200 - 12801));
    }
    // Where each block lands (see the program): channel 0 starts at frame 0;
    // the SRC and mono channels start behind playback, so each is moved to
    // 2048 frames ahead of it, which is where the furthest channel ends.
    std::vector<Placement> placements;
    for (int i = 0; i < 10; ++i) {
        placements.push_back({256u * i, &a, 0x8000, 0x4000});
    }
    placements.push_back({2560, &a, 0x10000, 0});
    placements.push_back({2816, &b, 0x6000, 0x6000});
    placements.push_back({3072, &b, 0x6000, 0x6000});
    placements.push_back({3328, &m, 0x8000, 0x8000});
    placements.push_back({2816, &c, 0x8000, 0x8000});  // over the SRC block: saturates
    // 10 silent blocks end at 5632; playback, and the dump, 2048 before.
    const uint64_t dumped = 5632 - 2048;
    Frames expected(dumped * 2, 0);
    for (const Placement& p : placements) {
        for (size_t i = 0; i < p.block->size() / 2; ++i) {
            const size_t at = (p.start + i) * 2;
            expected[at] = sat(expected[at] + scaled((*p.block)[2 * i], p.left));
            expected[at + 1] = sat(expected[at + 1] + scaled((*p.block)[2 * i + 1], p.right));
        }
    }
    ASSERT_EQ(run.dump.size(), 44 + dumped * 4);
    EXPECT_EQ(run.dump.substr(0, 44), kelvane::audio::wav_header(static_cast<uint32_t>(dumped * 4)));
    const Frames frames = dump_frames(run.dump);
    EXPECT_EQ(frames, expected);
    EXPECT_EQ(frames[2816 * 2], 32767) << "30000 * 0.75 + 30000";
    EXPECT_EQ(frames[2816 * 2 + 1], sat(scaled(7, 0x6000) - 30000));

    ASSERT_EQ(run.output.size(), 16u * 4);
    const uint32_t kError = 0x80260002;
    struct Result {
        size_t index;
        const char* what;
        uint32_t expected;
    };
    const Result results[] = {
        {0, "the lowest free channel", 0},
        {1, "reserving it again", kError},
        {2, "a blocking output returns its count", 256},
        {3, "volume above unity", 256},
        // Each output returns once the block before it has played, which
        // leaves one block queued: 5804 us, 255 frames.
        {4, "rest length after a blocking output", 255},
        {5, "the SRC channel", 0},
        {6, "SRC output", 256},
        {7, "SRC output again", 256},
        {8, "the mono channel after channel 0 and the SRC channel", 2},
        {9, "mono output", 128},
        {10, "the loud block", 256},
        {11, "SRC release", 0},
        {12, "SRC output after its release", kError},
        {13, "release", 0},
        {14, "release", 0},
    };
    for (const Result& r : results) {
        EXPECT_EQ(word_at(run.output, 4 * r.index), r.expected) << r.what;
    }
}

TEST(AudioProgram, SasGrainsReachGuestMemoryAndTheDump) {
    const GameRun run = run_game("sas_voices", "sas.bin", {{"VESK_TRACE_SAS", "1"}});
    ASSERT_TRUE(program_test::game_ran_to_its_end(run.result.out)) << run.result.out << run.result.err;
    const auto traced = [&](const std::string& line) {
        size_t count = 0;
        for (size_t at = run.result.err.find(line); at != std::string::npos; at = run.result.err.find(line, at + 1)) {
            count += 1;
        }
        return count;
    };
    EXPECT_EQ(traced("[sas] RevType 3 0\n"), 1u) << run.result.err;
    EXPECT_EQ(traced("[sas] RevVON 1 0\n"), 1u);
    EXPECT_EQ(traced("[sas] key on 0\n"), 2u);
    EXPECT_EQ(traced("[sas] key off 1\n"), 1u);
    EXPECT_EQ(traced("[sas] end flags 0xFFFFFFFD\n"), 1u);
    EXPECT_EQ(traced("[sas] end flags 0xFFFFFFFF\n"), 1u);
    EXPECT_EQ(traced("effect sends"), 0u) << "sends of 0 and 0 on fresh voices";
    EXPECT_EQ(traced("[sas] voice 0 vag=0x"), 1u);
    EXPECT_EQ(traced(" size=32 loop=0\n"), 1u);
    ASSERT_EQ(run.output.size(), 8u * 4 + 3 * 1024);

    // Voice 0, left: block 0 gives (i & 7) * 4096; block 1 (filter 1, shift
    // 12, nibbles 0) 60/64 of the sample before, from 3 * 4096. The voice
    // sounds at level 0x7fff; its last sample never plays, as the fetch
    // after frame 54 finds the end.
    std::vector<int32_t> adpcm;
    for (int i = 0; i < 28; ++i) {
        adpcm.push_back((i & 7) * 4096);
    }
    for (int i = 0; i < 28; ++i) {
        adpcm.push_back((adpcm.back() * 60) >> 6);
    }
    EXPECT_EQ(adpcm[28], 11520);
    EXPECT_EQ(adpcm[32], 8898);
    const auto voice0 = [&](size_t frame) -> int16_t {
        return frame < 55 ? static_cast<int16_t>((adpcm[frame] * 0x7fff) >> 15) : 0;
    };
    // Voice 1, right: a constant 16384 under an envelope that rises by
    // 7 << 11 a frame to 0x7fff; after key off it falls by 8 << 11 and ends.
    const auto voice1 = [](size_t frame) -> int16_t {
        const int16_t rise[] = {7168, 14336};
        return frame < 2 ? rise[frame] : 16383;
    };

    Frames grains(3 * 512);
    std::memcpy(grains.data(), run.output.data() + 32, grains.size() * 2);
    for (size_t j = 0; j < 256; ++j) {
        ASSERT_EQ(grains[2 * j], voice0(j)) << "grain 1 left, frame " << j;
        ASSERT_EQ(grains[2 * j + 1], voice1(j)) << "grain 1 right, frame " << j;
        ASSERT_EQ(grains[512 + 2 * j], 0) << "grain 2 left, frame " << j;
        ASSERT_EQ(grains[512 + 2 * j + 1], j == 0 ? (16384 * 16383) >> 15 : 0) << "grain 2 right, frame " << j;
        // With mix, voice 0 again at half volume over 1000.
        ASSERT_EQ(grains[1024 + 2 * j], sat(1000 + ((0x800 * voice0(j)) >> 12))) << "grain 3 left, frame " << j;
        ASSERT_EQ(grains[1024 + 2 * j + 1], 1000) << "grain 3 right, frame " << j;
    }
    EXPECT_EQ(word_at(run.output, 0), 0u) << "init";
    EXPECT_EQ(word_at(run.output, 4), 0u) << "core";
    EXPECT_EQ(word_at(run.output, 8), 0xFFFFFFFDu) << "voice 0 ended, voice 1 plays";
    EXPECT_EQ(word_at(run.output, 12), 0x7fffu << 15) << "voice 1's envelope height";
    EXPECT_EQ(word_at(run.output, 16), 0xFFFFFFFFu) << "both ended";
    EXPECT_EQ(word_at(run.output, 20), 0u) << "core with mix";

    // Played at unity, the grains are the dump's first 768 frames; nine
    // silent blocks follow.
    const Frames frames = dump_frames(run.dump);
    ASSERT_EQ(frames.size(), (12 * 256 - 2048) * 2u);
    EXPECT_TRUE(std::equal(grains.begin(), grains.end(), frames.begin()));
    EXPECT_TRUE(std::all_of(frames.begin() + 1536, frames.end(), [](int16_t s) { return s == 0; }));
}

}  // namespace
}  // namespace audio_test
