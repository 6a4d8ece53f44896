// The audio capture, in VeskNative runs of a kit program that plays known
// blocks, and the WAV file it grows, in the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "diagnostics/wav_file.h"
#include "tests/common/fifo.h"
#include "tests/common/scoped_process_state.h"
#include "tests/program/window_run.h"

namespace {

namespace fs = std::filesystem;
using program_test::ProgramResult;
using program_test::RunSetup;
using program_test::TempFolder;
using test_support::Captured;

struct Wav {
    bool valid = false;
    std::vector<int16_t> samples;  // interleaved left, right
    uint64_t frames() const { return samples.size() / 2; }
    int16_t at(uint64_t frame, int side) const {
        return frame < frames() ? samples[frame * 2 + side] : int16_t{0};
    }
};

uint32_t get32(const std::string& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

uint16_t get16(const std::string& b, size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

// The file's header checked against its length: valid means it is the
// capture's format and names exactly the frames the file holds.
Wav read_wav(const fs::path& path) {
    const std::string bytes = program_test::read_file(path);
    Wav wav;
    if (bytes.size() < 44) {
        return wav;
    }
    const uint32_t data = get32(bytes, 40);
    wav.valid = bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 8, "WAVEfmt ") == 0 &&
                get32(bytes, 16) == 16 && get16(bytes, 20) == 1 && get16(bytes, 22) == 2 &&
                get32(bytes, 24) == 44100 && get32(bytes, 28) == 176400 && get16(bytes, 32) == 4 &&
                get16(bytes, 34) == 16 && bytes.compare(36, 4, "data") == 0 && get32(bytes, 4) == data + 36 &&
                data == bytes.size() - 44 && data % 4 == 0;
    wav.samples.resize((bytes.size() - 44) / 2);
    std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * 2);
    return wav;
}

// A run of frames with sound in it: where it starts and how long it is.
struct Sounding {
    uint64_t start;
    uint64_t length;
};

std::vector<Sounding> sounding_runs(const Wav& wav) {
    std::vector<Sounding> runs;
    for (uint64_t f = 0; f < wav.frames(); ++f) {
        const bool sound = wav.at(f, 0) != 0 || wav.at(f, 1) != 0;
        if (!sound) {
            continue;
        }
        if (!runs.empty() && runs.back().start + runs.back().length == f) {
            ++runs.back().length;
        } else {
            runs.push_back({f, 1});
        }
    }
    return runs;
}

// The blocks of audio_capture_blocks.c as the capture converts them.
int16_t stereo_left(uint64_t i) { return static_cast<int16_t>(20000 + i); }
int16_t stereo_right(uint64_t i) {
    // Volume 0x4000 halves the sample, rounding down as the shift does.
    return static_cast<int16_t>((0x4000 * (-1000 - 7 * static_cast<int32_t>(i))) >> 15);
}
int16_t mono_sample(uint64_t i) { return static_cast<int16_t>(30000 - 50 * static_cast<int32_t>(i)); }

class AudioCapture : public ::testing::Test {
protected:
    ProgramResult run(std::map<std::string, std::string> env) {
        const fs::path game = program_test::kit_game_folder(temp, "audio_capture_blocks");
        fs::create_directories(temp / "scratch");
        RunSetup s;
        s.data_dir = temp / "data";
        s.env = std::move(env);
        return program_test::run_program({game.string()}, s, temp / "scratch");
    }

    TempFolder temp{"vesk-audio-capture"};
};

TEST_F(AudioCapture, TheMixAndEachChannelLineUpWithTheGuestClock) {
    const fs::path mix_path = temp / "out.wav";
    const ProgramResult r = run({{"VESK_AUDIO_WAV", mix_path.string()}});
    ASSERT_TRUE(program_test::game_ran_to_its_end(r.out)) << r.out << r.err;
    EXPECT_NE(r.out.find("[vesk] audio capture: mix -> " + mix_path.string() + "\n"), std::string::npos);

    const Wav mix = read_wav(mix_path);
    const Wav ch0 = read_wav(mix_path.string() + ".ch0.wav");
    const Wav ch1 = read_wav(mix_path.string() + ".ch1.wav");
    ASSERT_TRUE(mix.valid && ch0.valid && ch1.valid);
    // A block before its channel was reserved is not captured.
    EXPECT_FALSE(fs::exists(mix_path.string() + ".ch2.wav"));

    // Channel 0: the two first blocks back to back, then two more apart.
    const std::vector<Sounding> runs0 = sounding_runs(ch0);
    ASSERT_EQ(runs0.size(), 3u);
    // One second of silence before the first block, here and in the mix.
    EXPECT_EQ(runs0[0].start, 44100u);
    EXPECT_EQ(runs0[0].length, 512u);
    EXPECT_EQ(runs0[1].length, 256u);
    EXPECT_EQ(runs0[2].length, 128u);
    EXPECT_EQ(ch0.frames(), runs0[2].start + 128);
    for (const auto& [run, block] : {std::pair{runs0[0], 256u}, {runs0[1], 256u}, {runs0[2], 128u}}) {
        for (uint64_t f = 0; f < run.length; ++f) {
            ASSERT_EQ(ch0.at(run.start + f, 0), stereo_left(f % block)) << "frame " << run.start + f;
            ASSERT_EQ(ch0.at(run.start + f, 1), stereo_right(f % block)) << "frame " << run.start + f;
        }
    }
    // The half-second gap is one underrun, the longer one only silence.
    const uint64_t short_gap = runs0[1].start - (runs0[0].start + 512);
    const uint64_t long_gap = runs0[2].start - (runs0[1].start + 256);
    EXPECT_GT(short_gap, 0u);
    EXPECT_LT(short_gap, 88200u);
    EXPECT_GE(long_gap, 88200u);
    const std::regex underrun(R"(\[vesk\] audio capture: channel 0 underrun of (\d+) frames \((\d+) ms\) at t=\d+\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, underrun)) << r.out;
    EXPECT_EQ(std::stoull(m[1]), short_gap);
    EXPECT_EQ(std::stoull(m[2]), short_gap * 1000 / 44100);
    EXPECT_EQ(std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), underrun), std::sregex_iterator()),
              1);

    // Channel 1: its mono block doubled, the volume above unity acting as unity.
    const std::vector<Sounding> runs1 = sounding_runs(ch1);
    ASSERT_EQ(runs1.size(), 1u);
    ASSERT_EQ(runs1[0].length, 128u);
    for (uint64_t f = 0; f < 128; ++f) {
        ASSERT_EQ(ch1.at(runs1[0].start + f, 0), mono_sample(f));
        ASSERT_EQ(ch1.at(runs1[0].start + f, 1), mono_sample(f));
    }
    // The two first blocks overlap.
    EXPECT_LT(runs1[0].start, runs0[0].start + 512);

    // The mix is the channels' sum, clamped only as it is written.
    ASSERT_EQ(mix.frames(), std::max(ch0.frames(), ch1.frames()));
    bool clamped = false;
    for (uint64_t f = 0; f < mix.frames(); ++f) {
        for (int side = 0; side < 2; ++side) {
            const int32_t sum = int32_t{ch0.at(f, side)} + ch1.at(f, side);
            clamped = clamped || sum > 32767;
            ASSERT_EQ(mix.at(f, side), std::clamp(sum, -32768, 32767)) << "frame " << f << " side " << side;
        }
    }
    EXPECT_TRUE(clamped);

    EXPECT_NE(r.out.find("[vesk] audio capture: channel 0 (256 frames, stereo) from t=1000000 -> " +
                         mix_path.string() + ".ch0.wav\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("[vesk] audio capture: channel 1 (128 frames, mono) from t="), std::string::npos);
    EXPECT_NE(r.out.find("[vesk] audio capture: mix " + std::to_string(mix.frames() * 1000 / 44100) +
                         " ms; channel 0 1 underrun(s), " + std::to_string(short_gap) +
                         " frames; channel 1 0 underrun(s), 0 frames\n"),
              std::string::npos)
        << r.out;
}

TEST_F(AudioCapture, WithoutTheVariableNothingIsWrappedOrWritten) {
    const ProgramResult r = run({});
    ASSERT_TRUE(program_test::game_ran_to_its_end(r.out)) << r.out << r.err;
    EXPECT_EQ(r.out.find("audio capture"), std::string::npos);
    EXPECT_EQ(r.out.find("VESK_AUDIO_WAV"), std::string::npos);
    for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
        EXPECT_NE(entry.path().extension(), ".wav") << entry.path();
    }
}

TEST_F(AudioCapture, AMixFileThatCannotBeCreatedStopsAllCapture) {
    const fs::path mix_path = temp / "missing" / "out.wav";
    const ProgramResult r = run({{"VESK_AUDIO_WAV", mix_path.string()}});
    ASSERT_TRUE(program_test::game_ran_to_its_end(r.out)) << r.out << r.err;
    EXPECT_NE(r.out.find("[vesk] VESK_AUDIO_WAV: cannot write " + mix_path.string() + ": No such file or directory\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(temp / "missing"));
}

// A FIFO named as the mix or as a channel file would hold the start (or
// the guest's first block) until something read it: it is refused at once
// with the reason, and left as it was.
const char* const kNotAFile = ": it is not a regular file (a FIFO, a device or a socket)\n";

TEST_F(AudioCapture, AFifoAsTheMixIsRefusedWithoutWaitingAndLeftAlone) {
    const test_support::Fifo mix(temp / "mix.wav");
    ProgramResult r;
    EXPECT_TRUE(mix.returns_promptly([&] { r = run({{"VESK_AUDIO_WAV", mix.path().string()}}); },
                                     std::chrono::seconds(60)));
    ASSERT_TRUE(program_test::game_ran_to_its_end(r.out)) << r.out << r.err;
    EXPECT_NE(r.out.find("[vesk] VESK_AUDIO_WAV: cannot write " + mix.path().string() + kNotAFile), std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::is_fifo(mix.path()));
}

TEST_F(AudioCapture, AFifoAsAChannelFileIsRefusedWithoutWaitingAndTheOthersGoOn) {
    const fs::path mix_path = temp / "out.wav";
    const test_support::Fifo channel(temp / "out.wav.ch0.wav");
    ProgramResult r;
    EXPECT_TRUE(channel.returns_promptly([&] { r = run({{"VESK_AUDIO_WAV", mix_path.string()}}); },
                                         std::chrono::seconds(60)));
    ASSERT_TRUE(program_test::game_ran_to_its_end(r.out)) << r.out << r.err;
    EXPECT_NE(r.out.find("[vesk] VESK_AUDIO_WAV: cannot write " + channel.path().string() + kNotAFile),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::is_fifo(channel.path()));
    EXPECT_TRUE(read_wav(temp / "out.wav.ch1.wav").valid);
    EXPECT_TRUE(read_wav(mix_path).valid);
}

// A write the system refuses counts nothing: the header keeps naming only
// the frames that reached the file, and the file stops with one line.
TEST(WavFile, AFailedWriteCountsNothingAndStopsTheFile) {
    TempFolder temp{"vesk-wav-file"};
    const fs::path path = temp / "cut.wav";
    kelvane::WavFile file;
    ASSERT_TRUE(file.open(path));
    std::vector<int16_t> block(2 * 1000);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<int16_t>(i + 1);
    }
    ASSERT_TRUE(file.append(block.data(), 500));
    EXPECT_TRUE(read_wav(path).valid);

    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 44 + 4 * 1000;
    setrlimit(RLIMIT_FSIZE, &small);
    std::string out;
    bool second = true;
    bool third = true;
    {
        Captured captured(std::cout);
        second = file.append(block.data(), 1000);
        third = file.append(block.data(), 10);
        out = captured.str();
    }
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(second);
    EXPECT_FALSE(third);
    EXPECT_TRUE(file.failed());
    EXPECT_EQ(file.frames(), 500u);
    EXPECT_EQ(out, "[vesk] audio capture: cannot write " + path.string() + " (" + std::strerror(EFBIG) +
                       "); it ends after 500 frames\n");
    const std::string bytes = program_test::read_file(path);
    EXPECT_EQ(get32(bytes, 40), 2000u);
    EXPECT_EQ(get32(bytes, 4), 2036u);
}

// A file whose header the disk does not take is not left behind as an
// empty file, and the reason is the system's.
TEST(WavFile, AFileThatCannotStartIsRemovedWithTheReason) {
    TempFolder temp{"vesk-wav-file"};
    const fs::path path = temp / "full.wav";
    kelvane::WavFile file;
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit none = old_limit;
    none.rlim_cur = 10;
    setrlimit(RLIMIT_FSIZE, &none);
    const bool opened = file.open(path);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(opened);
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(file.error(), std::strerror(EFBIG));
    EXPECT_FALSE(fs::exists(path));
}

TEST(WavFile, SilenceLongerThanOnePieceIsAllZeroAndTheHeaderFollowsEveryWrite) {
    TempFolder temp{"vesk-wav-file"};
    const fs::path path = temp / "quiet.wav";
    kelvane::WavFile file;
    ASSERT_TRUE(file.open(path));
    EXPECT_TRUE(read_wav(path).valid);
    EXPECT_EQ(read_wav(path).frames(), 0u);
    const int16_t one[2] = {5, -5};
    ASSERT_TRUE(file.append(one, 1));
    ASSERT_TRUE(file.append_silence(10000));
    const Wav wav = read_wav(path);
    ASSERT_TRUE(wav.valid);
    ASSERT_EQ(wav.frames(), 10001u);
    EXPECT_EQ(wav.at(0, 0), 5);
    EXPECT_EQ(wav.at(0, 1), -5);
    EXPECT_TRUE(std::all_of(wav.samples.begin() + 2, wav.samples.end(), [](int16_t s) { return s == 0; }));
}

}  // namespace
