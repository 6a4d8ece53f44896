#include "audio/sink.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "config/env.h"
#include "config/store.h"
#include "host/sdl_adapter.h"
#include "platform/line_writer.h"
#include "platform/file_stream.h"

namespace kelvane::audio {

static_assert(std::endian::native == std::endian::little,
              "the ring's samples go to the dump and the device as they lie in memory");

namespace {

// A channel further behind playback than this is moved ahead again.
constexpr uint64_t kBehindLimit = 256;
// With VESK_AUDIO_SNAP, a channel with less lead than this is moved ahead.
constexpr uint64_t kSnapLead = 512;
// Playback stays slowed until this many frames after the last late block.
constexpr uint64_t kRatioHoldFrames = 204800;
constexpr float kSlowRatio = 0.99f;
constexpr uint64_t kReportFrames = kSampleRate;
// Frames per pull of the device: about 12 ms.
constexpr uint16_t kDeviceFrames = 512;

int16_t saturate(int32_t value) {
    return static_cast<int16_t>(std::clamp<int32_t>(value, -32768, 32767));
}

void put16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, uint32_t value) {
    put16(out, static_cast<uint16_t>(value & 0xFFFF));
    put16(out, static_cast<uint16_t>(value >> 16));
}

}  // namespace

std::string wav_header(uint32_t data_bytes) {
    std::string header;
    header.reserve(44);
    header += "RIFF";
    put32(header, data_bytes + 36);
    header += "WAVEfmt ";
    put32(header, 16);
    put16(header, 1);
    put16(header, 2);
    put32(header, kSampleRate);
    put32(header, kSampleRate * 4);
    put16(header, 4);
    put16(header, 16);
    header += "data";
    put32(header, data_bytes);
    return header;
}

struct AudioSink::Impl {
    // Guards the ring and everything the device's pull touches; never held
    // while calling SDL, whose device lock is held around every pull.
    mutable std::mutex lock;
    std::array<int16_t, kRingFrames * 2> ring{};
    uint64_t played = 0;
    uint64_t high_water = 0;
    bool initialized = false;
    bool shut_down = false;
    bool enabled = true;
    bool trace = false;
    bool snap = false;
    platform::OutputFileStream dump;
    std::string dump_path;
    uint64_t dump_samples = 0;
    uint64_t dump_limit = kWavDataLimit;
    std::vector<int16_t> scratch;
    uint64_t period_frames = 0, period_silent = 0, period_dropped = 0;
    uint64_t period_resyncs = 0, period_resynced = 0;
    uint64_t period_lates = 0, period_late = 0;
    int32_t peak = 0;
    double sum_of_squares = 0.0;
    uint64_t total_frames = 0, total_silent = 0, total_dropped = 0, total_resyncs = 0,
             total_resynced = 0, total_lates = 0, total_late = 0;
    uint64_t reports = 0;
    uint64_t ratio_hold = 0;
    float ratio = 1.0f;
    std::atomic<float> gain{1.0f};
    // Under `lock`: a device is open, so its pulls retire the frames and mix
    // leaves them to it.
    bool streaming = false;

    // Opening a device can take SDL a long while (without a sound card, its
    // ALSA probing takes a tenth of a second and more), so it happens on a
    // thread of its own, begun by the first block mixed; until it is open
    // the sink drives itself as it does without a device. `control` guards
    // the opener, the device's id for changes and every SDL call on the
    // device; it is taken before `lock`, never after.
    std::mutex control;
    std::thread opener;
    std::atomic<bool> device_requested{false};
    bool closing = false;
    bool paused = false;
    std::atomic<uint32_t> device{0};

    // The device's resampler, which plays the ring a little slower while the
    // ratio is below 1: each output frame first moves `phase` (16 fraction
    // bits) on by the ratio, a carry past 1 taking the next ring frame, and
    // is then interpolated between `from` and `to`. At ratio 1 the device
    // plays each ring frame as it is, one frame late.
    std::array<int32_t, 2> from{};
    std::array<int32_t, 2> to{};
    uint32_t phase = 0;
    std::vector<int16_t> pulled;

    void retire(uint64_t count, int16_t* out, bool by_device);
    // Retires into the scratch in pieces of at most a ring's length, so that
    // the scratch never grows past one ring.
    void retire_into_scratch(uint64_t count, bool by_device);
    void write_dump(const int16_t* frames, uint64_t count);
    void report();
    void finish_wav_header();
    void pull(uint8_t* out, int length);
    void request_device();
    void open_device();
};

namespace {

void device_pull(void* userdata, uint8_t* out, int length) {
    static_cast<AudioSink::Impl*>(userdata)->pull(out, length);
}

}  // namespace

void AudioSink::Impl::retire(uint64_t count, int16_t* out, bool by_device) {
    const uint64_t silent = high_water > played ? count - std::min(count, high_water - played) : count;
    for (uint64_t i = 0; i < count; ++i) {
        const size_t slot = static_cast<size_t>((played + i) % kRingFrames) * 2;
        const int16_t left = ring[slot];
        const int16_t right = ring[slot + 1];
        ring[slot] = 0;
        ring[slot + 1] = 0;
        out[2 * i] = left;
        out[2 * i + 1] = right;
        peak = std::max({peak, std::abs(static_cast<int32_t>(left)), std::abs(static_cast<int32_t>(right))});
        sum_of_squares += static_cast<double>(left) * left + static_cast<double>(right) * right;
    }
    played += count;
    period_frames += count;
    total_frames += count;
    period_silent += silent;
    total_silent += silent;
    if (!by_device) {
        period_dropped += count;
        total_dropped += count;
    }
    write_dump(out, count);
    if (period_frames >= kReportFrames) {
        report();
    }
}

void AudioSink::Impl::retire_into_scratch(uint64_t count, bool by_device) {
    while (count > 0) {
        const uint64_t piece = std::min(count, kRingFrames);
        scratch.resize(static_cast<size_t>(piece * 2));
        retire(piece, scratch.data(), by_device);
        count -= piece;
    }
}

void AudioSink::Impl::write_dump(const int16_t* frames, uint64_t count) {
    if (!dump.is_open()) {
        return;
    }
    const uint64_t written = dump_samples * 2;
    const uint64_t room = written < dump_limit ? (dump_limit - written) / 4 * 4 : 0;
    const uint64_t bytes = std::min(count * 4, room);
    dump.write(reinterpret_cast<const char*>(frames), static_cast<std::streamsize>(bytes));
    dump_samples += bytes / 2;
    if (!dump) {
        platform::print_line(std::cerr, "Audio: writing ", dump_path, " failed; the dump ends here");
        dump.clear();
        finish_wav_header();
        dump.close();
        return;
    }
    if (bytes < count * 4) {
        // A RIFF file cannot say more than 4 GiB: end the dump as a whole,
        // playable file rather than let its sizes wrap.
        finish_wav_header();
        dump.close();
        platform::print_line(std::cerr, "Audio: ", dump_path, " reached the WAV size limit; the dump ends here");
    }
}

void AudioSink::Impl::report() {
    const double rms = period_frames > 0 ? std::sqrt(sum_of_squares / (static_cast<double>(period_frames) * 2)) : 0.0;
    reports += 1;
    if (dump.is_open()) {
        finish_wav_header();
    }
    if (trace) {
        char line[512];
        std::snprintf(line, sizeof line,
                      "[audio] %llus frames=%llu peak=%d rms=%.1f silent=%llu dropped=%llu resyncs=%llu "
                      "resynced=%llu lead=%llu lates=%llu late=%llu ratio=%.3f\n",
                      static_cast<unsigned long long>(reports), static_cast<unsigned long long>(period_frames),
                      peak, rms, static_cast<unsigned long long>(period_silent),
                      static_cast<unsigned long long>(period_dropped),
                      static_cast<unsigned long long>(period_resyncs),
                      static_cast<unsigned long long>(period_resynced),
                      static_cast<unsigned long long>(high_water > played ? high_water - played : 0),
                      static_cast<unsigned long long>(period_lates), static_cast<unsigned long long>(period_late),
                      static_cast<double>(ratio));
        std::fputs(line, stdout);
        std::fflush(stdout);
    }
    period_frames = period_silent = period_dropped = 0;
    period_resyncs = period_resynced = 0;
    period_lates = period_late = 0;
    peak = 0;
    sum_of_squares = 0.0;
}

void AudioSink::Impl::finish_wav_header() {
    if (!dump.is_open()) {
        return;
    }
    const std::string header = wav_header(static_cast<uint32_t>(dump_samples * 2));
    dump.seekp(0);
    dump.write(header.data(), static_cast<std::streamsize>(header.size()));
    dump.seekp(0, std::ios::end);
    dump.flush();
}

void AudioSink::Impl::pull(uint8_t* out, int length) {
    if (length <= 0) {
        return;
    }
    const size_t frames = static_cast<size_t>(length / 4);
    std::memset(out + frames * 4, 0, static_cast<size_t>(length) - frames * 4);
    if (frames == 0) {
        return;
    }
    const float volume = gain.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(lock);
    const uint32_t step = ratio == 1.0f ? 0x10000u : static_cast<uint32_t>(std::lround(ratio * 65536.0f));
    if (step == 0x10000) {
        // Back at full speed the fraction left by a slowed stretch is let go,
        // so that the device plays the ring's samples unchanged again.
        phase = 0;
    }
    const uint64_t taken = (static_cast<uint64_t>(phase) + frames * static_cast<uint64_t>(step)) >> 16;
    pulled.resize(static_cast<size_t>(taken * 2));
    if (taken > 0) {
        retire(taken, pulled.data(), true);
    }
    size_t next = 0;
    for (size_t i = 0; i < frames; ++i) {
        phase += step;
        while (phase >= 0x10000) {
            phase -= 0x10000;
            from = to;
            to = {pulled[next * 2], pulled[next * 2 + 1]};
            next += 1;
        }
        int16_t pair[2];
        for (int side = 0; side < 2; ++side) {
            const int64_t difference = static_cast<int64_t>(to[side]) - from[side];
            int32_t value = from[side] + static_cast<int32_t>((difference * phase) >> 16);
            if (volume != 1.0f) {
                value = static_cast<int32_t>(std::lround(static_cast<float>(value) * volume));
            }
            pair[side] = saturate(value);
        }
        std::memcpy(out + i * 4, pair, 4);
    }
}

AudioSink& AudioSink::instance() {
    static AudioSink sink;
    return sink;
}

AudioSink::AudioSink() : impl(std::make_unique<Impl>()) {}

AudioSink::~AudioSink() {
    shutdown();
}

void AudioSink::initialize() {
    Impl& s = *impl;
    if (s.initialized) {
        return;
    }
    s.initialized = true;
    s.trace = env_set("TRACE_AUDIO");
    s.snap = env_set("AUDIO_SNAP");
    s.enabled = !env_set("NO_AUDIO");
    const settings::Settings& options = settings::current();
    s.gain = options.mute ? 0.0f : static_cast<float>(std::min<uint32_t>(options.volume, 100)) / 100.0f;

    if (const char* path = env("AUDIO_DUMP")) {
        if (s.dump.open(path)) {
            s.dump_path = path;
            const char zeros[44] = {};
            s.dump.write(zeros, sizeof zeros);
            platform::print_line(std::cout, "Audio: writing the mix to ", path);
        } else {
            platform::print_line(std::cerr, "Audio: cannot write ", path, ": ", s.dump.error());
        }
    }
    if (!s.enabled) {
        platform::print_line(std::cout, "Audio: disabled by ", env_name("NO_AUDIO"));
    }
}

void AudioSink::Impl::request_device() {
    std::lock_guard<std::mutex> guard(control);
    if (!initialized || !enabled || closing || device_requested.load()) {
        return;
    }
    device_requested = true;
    opener = std::thread([this] {
        open_device();
        host::sdl::release_thread_state();
    });
}

// On the opener thread. Each message goes out in one piece, as the main
// thread may be printing too.
void AudioSink::Impl::open_device() {
    if (!host::sdl::start_audio()) {
        platform::write_line(std::cerr,
                             "Audio: SDL_InitSubSystem failed (" + host::sdl::error_text() + "); running silent");
        return;
    }
    const uint32_t id = host::sdl::open_audio_device(static_cast<int>(kSampleRate), kDeviceFrames, device_pull, this);
    if (id == 0) {
        platform::write_line(std::cerr,
                             "Audio: SDL_OpenAudioDevice failed (" + host::sdl::error_text() + "); running silent");
        host::sdl::stop_audio();
        return;
    }
    std::lock_guard<std::mutex> guard(control);
    {
        // Playback goes on from where the sink had driven it, the channels'
        // lead intact.
        std::lock_guard<std::mutex> ring_guard(lock);
        streaming = true;
    }
    device = id;
    host::sdl::pause_audio_device(id, paused);
    platform::write_line(std::cout, "Audio: 44100 Hz stereo playback open");
}

void AudioSink::mix(uint64_t& cursor, const int16_t* samples, uint64_t frames, uint32_t left_volume,
                    uint32_t right_volume) {
    if (frames == 0) {
        return;
    }
    Impl& s = *impl;
    if (!s.device_requested.load(std::memory_order_relaxed)) {
        s.request_device();
    }
    if (frames > kRingFrames) {
        const uint64_t skipped = frames - kRingFrames;
        cursor += skipped;
        samples += skipped * 2;
        frames = kRingFrames;
    }
    std::lock_guard<std::mutex> guard(s.lock);
    const bool streaming = s.streaming;
    if (cursor + kBehindLimit < s.played || (s.snap && cursor < s.played + kSnapLead)) {
        const uint64_t target = s.played + kChannelLead;
        s.period_resyncs += 1;
        s.total_resyncs += 1;
        s.period_resynced += target - cursor;
        s.total_resynced += target - cursor;
        cursor = target;
    } else if (cursor < s.played + kChannelLead && !s.snap && streaming) {
        if (cursor < s.played) {
            const uint64_t cut = std::min(frames, s.played - cursor);
            cursor += cut;
            samples += cut * 2;
            frames -= cut;
            s.period_late += cut;
            s.total_late += cut;
        }
        s.period_lates += 1;
        s.total_lates += 1;
        s.ratio_hold = s.played + kRatioHoldFrames;
    }
    float wanted = 1.0f;
    if (s.ratio_hold != 0) {
        if (s.played < s.ratio_hold) {
            wanted = kSlowRatio;
        } else {
            s.ratio_hold = 0;
        }
    }
    // The device's pull reads the ratio under the lock, so the change takes
    // effect with its next pull.
    s.ratio = wanted;
    if (cursor + frames > s.played + kRingFrames) {
        s.retire_into_scratch(cursor + frames - s.played - kRingFrames, false);
    }
    const int32_t left_gain = static_cast<int32_t>(std::min(left_volume, kUnityVolume));
    const int32_t right_gain = static_cast<int32_t>(std::min(right_volume, kUnityVolume));
    for (uint64_t i = 0; i < frames; ++i) {
        const size_t slot = static_cast<size_t>((cursor + i) % kRingFrames) * 2;
        s.ring[slot] = saturate(s.ring[slot] + ((left_gain * samples[2 * i]) >> 15));
        s.ring[slot + 1] = saturate(s.ring[slot + 1] + ((right_gain * samples[2 * i + 1]) >> 15));
    }
    cursor += frames;
    s.high_water = std::max(s.high_water, cursor);
    if (!streaming && s.high_water > s.played + kChannelLead) {
        s.retire_into_scratch(s.high_water - s.played - kChannelLead, true);
    }
}

void AudioSink::set_volume(float gain) {
    const float clamped = std::isnan(gain) ? 0.0f : std::clamp(gain, 0.0f, 1.0f);
    impl->gain = clamped;
    if (impl->device != 0) {
        platform::print_line(std::cout, "Audio: output gain ", clamped);
    }
}

bool AudioSink::has_device() const {
    return impl->device != 0;
}

void AudioSink::set_paused(bool paused) {
    Impl& s = *impl;
    std::lock_guard<std::mutex> guard(s.control);
    // A device still being opened starts in the state last asked for.
    s.paused = paused;
    host::sdl::pause_audio_device(s.device, paused);
}

void AudioSink::start_device() {
    impl->request_device();
}

bool AudioSink::wait_for_device() {
    if (impl->opener.joinable()) {
        impl->opener.join();
    }
    return has_device();
}

void AudioSink::shutdown() {
    Impl& s = *impl;
    if (s.shut_down) {
        return;
    }
    s.shut_down = true;
    {
        std::lock_guard<std::mutex> guard(s.control);
        s.closing = true;
    }
    // An open still under way is let finish, so that its device is closed
    // here like any other.
    if (s.opener.joinable()) {
        s.opener.join();
    }
    {
        std::lock_guard<std::mutex> guard(s.control);
        if (s.device != 0) {
            host::sdl::close_audio_device(s.device);
            s.device = 0;
            host::sdl::stop_audio();
        }
    }
    std::lock_guard<std::mutex> guard(s.lock);
    s.streaming = false;
    if (s.dump.is_open()) {
        s.finish_wav_header();
        s.dump.close();
    }
    if (s.trace) {
        char line[320];
        std::snprintf(line, sizeof line,
                      "[audio] total frames=%llu silent=%llu dropped=%llu resyncs=%llu resynced=%llu lates=%llu "
                      "late=%llu\n",
                      static_cast<unsigned long long>(s.total_frames), static_cast<unsigned long long>(s.total_silent),
                      static_cast<unsigned long long>(s.total_dropped),
                      static_cast<unsigned long long>(s.total_resyncs),
                      static_cast<unsigned long long>(s.total_resynced),
                      static_cast<unsigned long long>(s.total_lates), static_cast<unsigned long long>(s.total_late));
        std::fputs(line, stdout);
        std::fflush(stdout);
    }
}

void AudioSink::pull(uint8_t* out, int length) {
    impl->pull(out, length);
}

SinkTotals AudioSink::totals() const {
    const Impl& s = *impl;
    std::lock_guard<std::mutex> guard(s.lock);
    SinkTotals t;
    t.played = s.played;
    t.high_water = s.high_water;
    t.frames = s.total_frames;
    t.silent = s.total_silent;
    t.dropped = s.total_dropped;
    t.resyncs = s.total_resyncs;
    t.resynced = s.total_resynced;
    t.lates = s.total_lates;
    t.late = s.total_late;
    t.reports = s.reports;
    t.ratio_hold = s.ratio_hold;
    t.ratio = s.ratio;
    t.dump_samples = s.dump_samples;
    t.dump_open = s.dump.is_open();
    return t;
}

void AudioSink::set_dump_limit_for_tests(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(impl->lock);
    impl->dump_limit = std::min(bytes, kWavDataLimit);
}

}  // namespace kelvane::audio
