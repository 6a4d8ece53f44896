// The game's sceAtrac3plus library: up to six contexts decoding ATRAC3 and
// ATRAC3plus tracks held in RIFF/WAVE files, whole in one guest buffer or
// streamed through a ring buffer the game refills from disc, plus the
// low-level interface that decodes single frames without a file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "movie/decoders.h"

namespace kelvane::audio {

// What a context decodes its frames with: FFmpeg's decoder in the program, a
// stand-in where a test needs frames no encoder here can make.
class AtracFrameDecoder {
public:
    virtual ~AtracFrameDecoder() = default;
    virtual bool open(AtracCodec codec, uint32_t channels, uint32_t block_align,
                      std::span<const uint8_t> extradata) = 0;
    virtual bool is_open() const = 0;
    virtual AtracCodec codec() const = 0;
    // Interleaved stereo pairs into `out` (2 x max_frame_samples(codec())
    // samples); the count written, 0 on failure.
    virtual uint64_t decode(std::span<const uint8_t> packet, int16_t* out) = 0;
    virtual void reset() = 0;
};

using AtracDecoderFactory = std::function<std::unique_ptr<AtracFrameDecoder>()>;

// Replaces the decoder every new context gets; an empty factory restores
// FFmpeg's.
void set_atrac_decoder_factory(AtracDecoderFactory factory);

// The bit rate in kbit/s that sceAtracGetBitrate reports for a frame size.
uint32_t atrac_bitrate(AtracCodec codec, uint32_t block_align);

}  // namespace kelvane::audio
