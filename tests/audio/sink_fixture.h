// A sink of the test's own, made under chosen switches, with helpers that
// push frames through it and read its WAV dump back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "audio/sink.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"

namespace audio_test {

namespace audio = kelvane::audio;

using Frames = std::vector<int16_t>;  // interleaved left, right

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline uint32_t word_at(const std::string& bytes, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// The data chunk of a dump as frames.
inline Frames dump_frames(const std::string& bytes) {
    Frames frames((bytes.size() - 44) / 2);
    std::memcpy(frames.data(), bytes.data() + 44, frames.size() * 2);
    return frames;
}

// `count` frames whose left and right samples follow two different ramps.
inline Frames ramp(uint64_t count, int16_t start = 0) {
    Frames frames;
    for (uint64_t i = 0; i < count; ++i) {
        frames.push_back(static_cast<int16_t>(start + static_cast<int16_t>(i % 1000) * 7));
        frames.push_back(static_cast<int16_t>(-static_cast<int16_t>(i % 500) * 11));
    }
    return frames;
}

class SinkTest : public testing::Test {
protected:
    // Every sink switch off; the dump goes to the test's folder.
    void SetUp() override {
        env.set("VESK_TRACE_AUDIO", std::nullopt)
            .set("VESK_AUDIO_SNAP", std::nullopt)
            .set("VESK_NO_AUDIO", "1")
            .set("VESK_AUDIO_DUMP", dump_path().string());
    }

    std::filesystem::path dump_path() const { return temp / "mix.wav"; }

    // Opens the sink: with `device`, on SDL's dummy driver, which pulls
    // from a thread of its own as a sound card's would, and waits until the
    // device is open.
    audio::AudioSink& open(bool device = false) {
        if (device) {
            allow_device();
        }
        sink.initialize();
        if (device) {
            sink.start_device();
            sink.wait_for_device();
        }
        return sink;
    }

    void allow_device() { env.set("VESK_NO_AUDIO", std::nullopt).set("SDL_AUDIODRIVER", "dummy"); }

    void mix(uint64_t& cursor, const Frames& frames, uint32_t left = audio::kUnityVolume,
             uint32_t right = audio::kUnityVolume) {
        sink.mix(cursor, frames.data(), frames.size() / 2, left, right);
    }

    // Without a device, playback trails the furthest channel by the lead:
    // a silent block on a channel of its own retires everything before it.
    void flush() {
        uint64_t cursor = sink.totals().high_water;
        const Frames silence(audio::kChannelLead * 2, 0);
        mix(cursor, silence);
    }

    // The dump as written once the sink has closed it.
    std::string closed_dump() {
        sink.shutdown();
        return read_bytes(dump_path());
    }

    test_support::TempFolder temp{"vesk-sink"};
    test_support::ScopedEnv env;
    audio::AudioSink sink;
};

}  // namespace audio_test
