// The ATRAC and H.264 decoders behind the shapes the HLE libraries need. The
// FFmpeg objects live in the codec module (movie/codec_module.h), loaded the
// first time a decoder opens; no FFmpeg header reaches the users of these
// classes. A decoder that cannot load the module fails to open, as it would
// for a stream FFmpeg refuses.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kelvane::audio {

enum class AtracCodec : uint32_t {
    atrac3 = 0,
    atrac3plus = 1,
};

// The most stereo pairs one codec frame yields.
constexpr uint32_t max_frame_samples(AtracCodec codec) {
    return codec == AtracCodec::atrac3plus ? 2048 : 1024;
}

// One decoded float sample as the 16-bit value the game receives: scaled by
// 32768, rounded to nearest with ties to even, clamped. nearbyint follows
// the current rounding mode, which is to nearest with ties to even; NaN
// counts as silence.
inline int16_t float_to_sample(float x) {
    const float scaled = x * 32768.0f;
    if (std::isnan(scaled)) return 0;
    const float rounded = std::nearbyint(scaled);
    return static_cast<int16_t>(std::clamp(rounded, -32768.0f, 32767.0f));
}

class AtracDecoder {
public:
    AtracDecoder();
    ~AtracDecoder();
    AtracDecoder(const AtracDecoder&) = delete;
    AtracDecoder& operator=(const AtracDecoder&) = delete;

    // Whether the codec module is there to decode with (looked up, not loaded).
    static bool available();

    // Replaces whatever was open; a failed open leaves the decoder closed.
    bool open(AtracCodec codec, uint32_t channels, uint32_t block_align,
              std::span<const uint8_t> extradata);
    bool is_open() const;
    AtracCodec codec() const;

    // Decodes exactly one codec frame into interleaved stereo pairs (mono is
    // written to both sides). `out` holds two samples per pair:
    // 2 x max_frame_samples(codec()). Returns the pairs written; 0 on any
    // failure, after which the next call is safe.
    uint64_t decode(std::span<const uint8_t> packet, int16_t* out);

    // Drops the codec's state for a seek or loop; the decoder stays open.
    void reset();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::audio

namespace kelvane::movie {

// One picture in 4:2:0 planar form, rows stored back to back.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    bool full_range = false;
    std::vector<uint8_t> y;
    std::vector<uint8_t> u;
    std::vector<uint8_t> v;
};

class AvcDecoder {
public:
    AvcDecoder();
    ~AvcDecoder();
    AvcDecoder(const AvcDecoder&) = delete;
    AvcDecoder& operator=(const AvcDecoder&) = delete;

    // The program is built with an H.264 decoder: true without loading the
    // codec module, which is found, or found wanting, at the first open.
    // Whether the codec module is there to decode with (looked up, not loaded).
    static bool available();

    bool open();
    void close();
    bool is_open() const;

    // One access unit (start codes included) in; true when a picture came
    // out into `out`, which is untouched otherwise. Refused while draining.
    bool decode(std::span<const uint8_t> unit, Picture& out);

    // No more units will come: each call yields at most one of the pictures
    // still held inside the codec.
    bool drain(Picture& out);

    // Drops the codec's state and leaves the draining state.
    void reset();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::movie
