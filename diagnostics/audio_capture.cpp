/*
 * Records guest sound output as WAV files by wrapping the handlers bound for sceAudio.
 * Registration creates one shared Capture, then replaces each handler it finds with a lambda that
 * still calls the original. The reserve and setting wrappers run the original first and store
 * block length or format once it has succeeded; the output wrappers capture the buffer before the
 * original runs. A captured block is placed at a frame computed from the guest clock, written to
 * its channel's file and summed into an accumulator, whose finished front goes to the mix. An exit
 * handler writes what is left and closes the files.
 */
#include "diagnostics/audio_capture.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config/env.h"
#include "diagnostics/console_line.h"
#include "core/runtime.h"
#include "diagnostics/wav_file.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;

constexpr const char* kModule = "sceAudio";
constexpr uint32_t kReserveNid = 0x5EC81C55;
constexpr uint32_t kSetDataLenNid = 0xCB2E439E;
constexpr uint32_t kChangeConfigNid = 0x95FD0C2D;
constexpr uint32_t kPannedBlockingNid = 0x13F592BC;
constexpr uint32_t kPannedNid = 0xE2D56B2D;
constexpr uint32_t kBlockingNid = 0x136CAF51;

constexpr uint32_t kChannels = 8;
// Format bit that marks one 16-bit sample per frame instead of a left and right pair.
constexpr uint32_t kMonoFormat = 0x10;
// Equals 1 << 15, so the shift by 15 after the multiplication leaves a full-volume sample
// unchanged.
constexpr uint32_t kUnityVolume = 0x8000;
constexpr uint64_t kRate = 44100;
// Gaps at least this long are pauses in the sound, not underruns.
constexpr uint64_t kUnderrunLimit = 2 * kRate;

// Register numbers of the MIPS calling convention: v0 holds the result, a0 to a3 the arguments.
constexpr int kV0 = 2;
constexpr int kA0 = 4;
constexpr int kA1 = 5;
constexpr int kA2 = 6;
constexpr int kA3 = 7;

struct CaptureChannel {
    // Frames per output call; while it is 0, capture skips the channel.
    uint32_t samples = 0;
    uint32_t format = 0;
    // Frame just after the last captured block, 0 before the first one.
    uint64_t next_frame = 0;
    uint64_t underruns = 0;
    uint64_t underrun_frames = 0;
    WavFile file;
};

struct Capture {
    std::mutex lock;
    std::string mix_path;
    WavFile mix;
    std::array<CaptureChannel, kChannels> channels;
    // Interleaved left and right sums whose front entry belongs to frame mix_base; 32 bits let
    // eight channels add up before clamping.
    std::deque<int32_t> accumulator;
    uint64_t mix_base = 0;
    std::vector<int16_t> block;
    std::vector<int16_t> mix_buffer;

    void capture(Runtime& runtime, uint32_t index, uint32_t left, uint32_t right, uint32_t buffer, uint64_t t);
    void flush_mix(uint64_t frames);
    void close_all();
};

// Created once registration finds the variable set, and never destroyed: the
// final close at process exit reaches it after other statics are gone.
Capture*& capture_object() {
    static Capture* object = nullptr;
    return object;
}

std::string channel_path(const std::string& mix, uint32_t channel) {
    return mix + ".ch" + std::to_string(channel) + ".wav";
}

// Moves the mix forward by `frames`: what the accumulator holds comes first, silence fills the
// rest. With 1000 frames asked and 600 held, 600 are written, 400 are silent and mix_base rises by
// 1000. The caller must hold the lock.
void Capture::flush_mix(uint64_t frames) {
    const uint64_t taken = std::min<uint64_t>(frames, accumulator.size() / 2);
    mix_buffer.resize(static_cast<size_t>(taken * 2));
    for (uint64_t i = 0; i < taken * 2; ++i) {
        // Clamping the sum, not the partial sums, lets opposite signs cancel: 30000 + 10000 - 9000
        // gives 31000.
        mix_buffer[i] = static_cast<int16_t>(std::clamp(accumulator[i], -32768, 32767));
    }
    accumulator.erase(accumulator.begin(), accumulator.begin() + static_cast<std::ptrdiff_t>(taken * 2));
    if (mix.append(mix_buffer.data(), taken)) {
        mix.append_silence(frames - taken);
    }
    mix_base += frames;
}

void Capture::capture(Runtime& runtime, uint32_t index, uint32_t left, uint32_t right, uint32_t buffer,
                      uint64_t t) {
    std::lock_guard guard(lock);
    // Without an open mix nothing is captured, not even the channel files.
    if (index >= kChannels || !mix.is_open() || buffer == 0 || channels[index].samples == 0) {
        return;
    }
    CaptureChannel& channel = channels[index];
    const uint64_t n = channel.samples;
    const bool mono = (channel.format & kMonoFormat) != 0;
    // A channel whose file has failed is left out of the mix as well.
    if (channel.file.failed()) {
        return;
    }
    if (!channel.file.is_open()) {
        const std::string path = channel_path(mix_path, index);
        if (!channel.file.open(path)) {
            print_line("[vesk] VESK_AUDIO_WAV: cannot write " + path + ": " + channel.file.error());
            return;
        }
        print_line("[vesk] audio capture: channel " + std::to_string(index) + " (" + std::to_string(n) + " frames, " +
            (mono ? "mono" : "stereo") + ") from t=" + std::to_string(t) + " -> " + path);
    }
    // The clock counts microseconds: t = 1'000'000 is frame 44100. Multiplying first keeps the
    // fraction of a second.
    const uint64_t now = t * kRate / 1'000'000;
    // A block queued early follows the previous one, a late one starts at the clock: with
    // next_frame 2048, now 1500 gives 2048 and now 3000 gives 3000.
    const uint64_t start = std::max(channel.next_frame, now);
    // The test for 0 exempts the first block. Once the clock has passed next_frame, start equals
    // now, so 44100 against 44541 is a gap of 441 frames, or 10 ms.
    if (channel.next_frame != 0 && channel.next_frame < now && start - channel.next_frame < kUnderrunLimit) {
        const uint64_t gap = start - channel.next_frame;
        ++channel.underruns;
        channel.underrun_frames += gap;
        print_line("[vesk] audio capture: channel " + std::to_string(index) + " underrun of " + std::to_string(gap) +
            " frames (" + std::to_string(gap * 1000 / kRate) + " ms) at t=" + std::to_string(t));
    }
    // Pauses and the time before the first block become silence too, which keeps a position in the
    // file equal to guest time.
    if (start > channel.file.frames()) {
        channel.file.append_silence(start - channel.file.frames());
    }

    const uint32_t left_volume = std::min(left, kUnityVolume);
    const uint32_t right_volume = std::min(right, kUnityVolume);
    // Starts as silence, so a buffer with no readable memory still takes up its n frames.
    block.assign(static_cast<size_t>(n * 2), 0);
    if (const uint8_t* bytes = runtime.memory.raw_pointer(buffer, n * (mono ? 2 : 4))) {
        for (uint64_t i = 0; i < n; ++i) {
            int16_t l;
            int16_t r;
            // In mono both sides read the same sample; memcpy needs no alignment of the guest
            // address.
            std::memcpy(&l, bytes + (mono ? i * 2 : i * 4), 2);
            std::memcpy(&r, bytes + (mono ? i * 2 : i * 4 + 2), 2);
            // Volume 0x4000 turns sample 1000 into 500; the largest product, 0x8000 times -32768,
            // fits in 32 bits.
            block[2 * i] = static_cast<int16_t>((static_cast<int32_t>(left_volume) * l) >> 15);
            block[2 * i + 1] = static_cast<int16_t>((static_cast<int32_t>(right_volume) * r) >> 15);
        }
    }
    channel.file.append(block.data(), n);
    channel.next_frame = start + n;

    // The accumulator starts at mix_base, which never passes `now`, so the
    // block never starts before it.
    const uint64_t end = (start + n - mix_base) * 2;
    // Grown only when needed, as another channel may already reach further.
    if (accumulator.size() < end) {
        accumulator.resize(static_cast<size_t>(end), 0);
    }
    const uint64_t first = (start - mix_base) * 2;
    for (uint64_t i = 0; i < n * 2; ++i) {
        accumulator[first + i] += block[i];
    }
    // Later blocks start at their own clock time or after it, so frames before `now` are complete
    // and can leave the accumulator.
    if (now > mix_base) {
        flush_mix(now - mix_base);
    }
}

void Capture::close_all() {
    std::lock_guard guard(lock);
    // Blocks queued past the last clock time are still in the accumulator and go out here.
    if (mix.is_open()) {
        flush_mix(accumulator.size() / 2);
    }
    std::ostringstream line;
    line << "[vesk] audio capture: mix " << mix.frames() * 1000 / kRate << " ms";
    for (uint32_t c = 0; c < kChannels; ++c) {
        const CaptureChannel& channel = channels[c];
        if (channel.file.is_open() || channel.file.failed()) {
            line << "; channel " << c << ' ' << channel.underruns << " underrun(s), " << channel.underrun_frames
                 << " frames";
        }
    }
    print_line(line.str());
    mix.close();
    for (CaptureChannel& channel : channels) {
        channel.file.close();
    }
}

void final_close() {
    if (Capture* capture = capture_object()) {
        capture->close_all();
    }
}

using Wrap = HleHandler (*)(HleHandler);

HleHandler wrap_reserve(HleHandler inner) {
    return [inner = std::move(inner)](Runtime& runtime, AllegrexContext& context) {
        // Read before the call, which may overwrite the argument registers.
        const uint32_t samples = context.gpr[kA1];
        const uint32_t format = context.gpr[kA2];
        inner(runtime, context);
        Capture& capture = *capture_object();
        const uint32_t result = context.gpr[kV0];
        // The result names the channel; an error code, negative when signed, is far above 8 as an
        // unsigned value and is ignored.
        if (result < kChannels) {
            std::lock_guard guard(capture.lock);
            capture.channels[result].samples = samples;
            capture.channels[result].format = format;
        }
    };
}

// After a call that returned 0: the channel in a0 takes a1 into `field`.
template <uint32_t CaptureChannel::*field>
HleHandler wrap_channel_setting(HleHandler inner) {
    return [inner = std::move(inner)](Runtime& runtime, AllegrexContext& context) {
        const uint32_t index = context.gpr[kA0];
        const uint32_t value = context.gpr[kA1];
        inner(runtime, context);
        Capture& capture = *capture_object();
        if (context.gpr[kV0] == 0 && index < kChannels) {
            std::lock_guard guard(capture.lock);
            capture.channels[index].*field = value;
        }
    };
}

HleHandler wrap_panned(HleHandler inner) {
    return [inner = std::move(inner)](Runtime& runtime, AllegrexContext& context) {
        // Registers and clock are taken before the original runs, since it may change both.
        capture_object()->capture(runtime, context.gpr[kA0], context.gpr[kA1], context.gpr[kA2], context.gpr[kA3],
                                  kernel().clock_us);
        inner(runtime, context);
    };
}

HleHandler wrap_blocking(HleHandler inner) {
    return [inner = std::move(inner)](Runtime& runtime, AllegrexContext& context) {
        // One volume serves both sides, so a1 is passed twice and the buffer comes from a2.
        capture_object()->capture(runtime, context.gpr[kA0], context.gpr[kA1], context.gpr[kA1], context.gpr[kA2],
                                  kernel().clock_us);
        inner(runtime, context);
    };
}

struct Wrapped {
    uint32_t nid;
    Wrap wrap;
};

constexpr std::array<Wrapped, 6> kWrapped{{
    {kReserveNid, wrap_reserve},
    {kSetDataLenNid, wrap_channel_setting<&CaptureChannel::samples>},
    {kChangeConfigNid, wrap_channel_setting<&CaptureChannel::format>},
    {kPannedBlockingNid, wrap_panned},
    {kPannedNid, wrap_panned},
    {kBlockingNid, wrap_blocking},
}};

std::string hex(uint32_t value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

}  // namespace

void register_audio_capture(HleRegistrar& registrar) {
    const char* path = env("AUDIO_WAV");
    // The last test stops a second registration from wrapping the wrappers, which would capture
    // each block twice.
    if (path == nullptr || *path == '\0' || capture_object() != nullptr) {
        return;
    }
    Capture* capture = new Capture;
    capture->mix_path = path;
    if (capture->mix.open(capture->mix_path)) {
        print_line("[vesk] audio capture: mix -> " + capture->mix_path);
    } else {
        print_line("[vesk] VESK_AUDIO_WAV: cannot write " + capture->mix_path + ": " + capture->mix.error());
    }
    // Must be set before a wrapper is bound, because the wrappers dereference it without a null
    // check.
    capture_object() = capture;
    std::atexit(final_close);

    for (const Wrapped& w : kWrapped) {
        HleHandler inner = registrar.bound_function(kModule, w.nid);
        // An empty handler stays unwrapped, as a wrapper calls its inner handler unconditionally.
        if (!inner) {
            print_line("[vesk] VESK_AUDIO_WAV: nothing bound for sceAudio:0x" + hex(w.nid));
            continue;
        }
        registrar.bind(kModule, w.nid, w.wrap(std::move(inner)));
    }
}

}  // namespace kelvane
