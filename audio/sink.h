// The process-wide audio output. Every guest channel adds its blocks into one
// ring of stereo frames at a cursor of its own; the audio device's thread
// retires finished frames from the ring. Between the two the sink keeps the
// channels a little ahead of playback, repairs a channel that fell behind,
// slows playback a little while channels run short, and drops the oldest
// frames when a channel runs too far ahead. It can write everything it plays
// to a WAV file and reports once per second of audio when tracing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kelvane::audio {

inline constexpr uint32_t kSampleRate = 44100;
inline constexpr uint64_t kRingFrames = 8192;
// The lead a channel is given when it starts or falls behind.
inline constexpr uint64_t kChannelLead = 2048;
// Volumes of `mix`: 0x8000 is unity, larger values act as unity.
inline constexpr uint32_t kUnityVolume = 0x8000;

// RIFF sizes are 32-bit: the data chunk can hold this many bytes at most,
// a whole number of frames, with room for the 36 bytes of header the RIFF
// size adds.
inline constexpr uint64_t kWavDataLimit = (0xFFFFFFFFull - 36) / 4 * 4;

// The 44-byte header of a dump of 16-bit stereo PCM at 44100 Hz whose data
// chunk holds `data_bytes` bytes.
std::string wav_header(uint32_t data_bytes);

// Counters over the whole run, and the playback position, for the menu's and
// the tests' questions.
struct SinkTotals {
    uint64_t played = 0;      // absolute number of the next frame to retire
    uint64_t high_water = 0;  // furthest channel cursor reached
    uint64_t frames = 0;
    uint64_t silent = 0;
    uint64_t dropped = 0;
    uint64_t resyncs = 0;
    uint64_t resynced = 0;
    uint64_t lates = 0;
    uint64_t late = 0;
    uint64_t reports = 0;
    uint64_t ratio_hold = 0;
    float ratio = 1.0f;
    uint64_t dump_samples = 0;
    bool dump_open = false;
};

class AudioSink {
public:
    struct Impl;

    // The one sink of the program, created on first use; shut down at exit.
    static AudioSink& instance();

    // Tests make sinks of their own; the program uses instance().
    AudioSink();
    ~AudioSink();
    AudioSink(const AudioSink&) = delete;
    AudioSink& operator=(const AudioSink&) = delete;

    // Reads the switches and opens the dump; only the first call does
    // anything. The device is opened later, on a thread of its own, when the
    // first block is mixed (or start_device asks), so that start-up never
    // waits for the host's sound system; blocks mixed until it is open are
    // retired by the sink itself, as without a device.
    void initialize();
    // Begins opening the device unless the sink is not initialized, disabled,
    // shut down or has begun already.
    void start_device();
    // Waits until an open that has begun has ended; whether a device is
    // open. From the mixing thread.
    bool wait_for_device();
    // Adds `frames` interleaved stereo frames at `cursor`, scaled by the two
    // volumes, and advances `cursor`.
    void mix(uint64_t& cursor, const int16_t* samples, uint64_t frames, uint32_t left_volume,
             uint32_t right_volume);
    // Clamped to [0, 1]; applied to what the device plays, not to the dump.
    void set_volume(float gain);
    bool has_device() const;
    void set_paused(bool paused);
    // Waits for an open under way, closes the device, then the dump; only
    // the first call does anything.
    void shutdown();

    // What the device's pull does: fills `length` bytes of 16-bit stereo for
    // the device, retiring frames from the ring. The device's thread calls
    // it; tests call it directly while the device is paused.
    void pull(uint8_t* out, int length);

    SinkTotals totals() const;
    // For tests: the dump stops once its data chunk would pass this many
    // bytes (kWavDataLimit unless changed).
    void set_dump_limit_for_tests(uint64_t bytes);

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace kelvane::audio
