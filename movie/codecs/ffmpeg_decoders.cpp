// The codec module: FFmpeg's decoding interface behind the sessions of
// movie/codec_module.h. These are the only files that include FFmpeg's
// headers. Each call moves one packet in and at most one frame out, reusing
// the one packet and frame of the session.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "movie/codec_module.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace {

// FFmpeg wants this many zero bytes behind every input buffer it reads.
constexpr size_t input_padding = 64;

// Three objects that are made and released together. There is no destructor, so the session that
// holds them has to call free(). A non-null context doubles as the sessions' open flag, which is
// why each failed open must end in free().
struct CodecObjects {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;

    // Overwrites the pointers without releasing what they held, so free() comes first. On failure
    // the objects that were made stay here for the caller to free.
    bool allocate(const AVCodec* codec) {
        context = avcodec_alloc_context3(codec);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        return context && packet && frame;
    }

    // Each FFmpeg call takes the pointer's address, accepts null and leaves null behind, so this
    // may run on a half-made or already freed set.
    void free() {
        avcodec_free_context(&context);
        av_packet_free(&packet);
        av_frame_free(&frame);
    }

    // Copies one input buffer into the reused packet and sends it.
    bool send(std::span<const uint8_t> bytes) {
        av_packet_unref(packet);
        // Keeps the length plus its padding within an int, which is how FFmpeg counts bytes; the
        // cast on the next line relies on it.
        if (bytes.size() > static_cast<size_t>(INT32_MAX) - input_padding) return false;
        // The new buffer has zeroed padding behind the payload, so the caller's bytes need none of
        // their own.
        if (av_new_packet(packet, static_cast<int>(bytes.size())) < 0) return false;
        std::memcpy(packet->data, bytes.data(), bytes.size());
        // A negative result of any kind counts as not sent, and the packet is not kept for another
        // try. The decoder takes its own reference, so ours can be dropped at once.
        const bool sent = avcodec_send_packet(context, packet) >= 0;
        av_packet_unref(packet);
        return sent;
    }
};



using kelvane::audio::AtracCodec;
using kelvane::audio::float_to_sample;
using kelvane::audio::max_frame_samples;
using kelvane::movie::Picture;

// Decodes ATRAC packets to interleaved 16-bit stereo, whatever the stream's channel count. codec_
// is set once an open succeeds and bounds how many samples decode() may write.
class FfmpegAtrac final : public kelvane::movie::codecs::AtracSession {
public:
    ~FfmpegAtrac() override { objects_.free(); }

    bool open(AtracCodec codec, uint32_t channels, uint32_t block_align,
              std::span<const uint8_t> extradata) override {
        // Released before the arguments are checked, so a refused open leaves the session closed
        // rather than on its former stream.
        objects_.free();
        if ((channels != 1 && channels != 2) || block_align == 0) return false;
        if (block_align > static_cast<uint32_t>(INT32_MAX)) return false;
        const AVCodec* decoder =
            avcodec_find_decoder(codec == AtracCodec::atrac3plus ? AV_CODEC_ID_ATRAC3P : AV_CODEC_ID_ATRAC3);
        if (!decoder) return false;
        if (!objects_.allocate(decoder)) {
            objects_.free();
            return false;
        }
        AVCodecContext* context = objects_.context;
        // The packets come without a container, so the decoder learns the layout, rate and block
        // size from these fields, which must be set before avcodec_open2.
        av_channel_layout_default(&context->ch_layout, static_cast<int>(channels));
        context->sample_rate = 44100;
        context->block_align = static_cast<int>(block_align);
        if (!extradata.empty()) {
            if (extradata.size() > static_cast<size_t>(INT32_MAX) - input_padding) {
                objects_.free();
                return false;
            }
            // The context takes ownership and avcodec_free_context releases the copy, so it must
            // come from FFmpeg's allocator. Zeroed allocation also clears the padding: 14 bytes of
            // extradata take 78.
            auto* copy = static_cast<uint8_t*>(av_mallocz(extradata.size() + input_padding));
            if (!copy) {
                objects_.free();
                return false;
            }
            std::memcpy(copy, extradata.data(), extradata.size());
            context->extradata = copy;
            context->extradata_size = static_cast<int>(extradata.size());
        }
        if (avcodec_open2(context, decoder, nullptr) < 0) {
            objects_.free();
            return false;
        }
        codec_ = codec;
        return true;
    }

    bool is_open() const override { return objects_.context != nullptr; }

    // Returns samples per channel, so `out` receives twice that many values. A refused packet, a
    // frame not ready yet and an unexpected format all give 0.
    uint64_t decode(std::span<const uint8_t> packet, int16_t* out) override {
        if (!objects_.context || packet.empty()) return 0;
        if (!objects_.send(packet)) return 0;
        AVFrame* frame = objects_.frame;
        if (avcodec_receive_frame(objects_.context, frame) < 0) return 0;
        const int format = frame->format;
        // The loop below reads the planes as floats, so another sample format has to be turned
        // away here.
        if (format != AV_SAMPLE_FMT_FLTP && format != AV_SAMPLE_FMT_FLT) {
            av_frame_unref(frame);
            return 0;
        }
        const int frame_channels = std::max(frame->ch_layout.nb_channels, 1);
        // `out` has room for max_frame_samples per channel, so a longer frame is cut to that; a
        // negative count becomes 0 before it turns unsigned.
        const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(std::max(frame->nb_samples, 0)),
                                              max_frame_samples(codec_));
        const bool planar = format == AV_SAMPLE_FMT_FLTP;
        const auto* left = reinterpret_cast<const float*>(frame->extended_data[0]);
        // Planar mono has no second plane, so both outputs read the first.
        const auto* right = planar && frame_channels >= 2
                                ? reinterpret_cast<const float*>(frame->extended_data[1])
                                : left;
        for (uint64_t i = 0; i < n; ++i) {
            float l;
            float r;
            if (planar) {
                l = left[i];
                r = right[i];
            } else {
                // With two interleaved channels, sample 3 is at indexes 6 and 7; with one, index 3
                // serves both sides.
                l = left[i * frame_channels];
                r = frame_channels >= 2 ? left[i * frame_channels + 1] : l;
            }
            out[2 * i] = float_to_sample(l);
            out[2 * i + 1] = float_to_sample(r);
        }
        // left and right point into the frame's buffers, so it is released after the loop.
        av_frame_unref(frame);
        return n;
    }

    void reset() override {
        if (objects_.context) avcodec_flush_buffers(objects_.context);
    }

private:
    CodecObjects objects_;
    AtracCodec codec_ = AtracCodec::atrac3;
};

// Decodes H.264 access units to pictures. Once drain() has begun, decode() refuses units until
// reset(), close() or a new open() clears draining_.
class FfmpegAvc final : public kelvane::movie::codecs::AvcSession {
public:
    ~FfmpegAvc() override { close(); }

    bool open() override {
        close();
        const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!decoder) return false;
        if (!objects_.allocate(decoder)) {
            close();
            return false;
        }
        // One thread and low delay: each access unit gives its picture at once.
        objects_.context->thread_count = 1;
        objects_.context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (avcodec_open2(objects_.context, decoder, nullptr) < 0) {
            close();
            return false;
        }
        return true;
    }

    void close() override {
        objects_.free();
        draining_ = false;
    }

    bool is_open() const override { return objects_.context != nullptr; }

    bool decode(std::span<const uint8_t> unit, Picture& out) override {
        if (!objects_.context || unit.empty() || draining_) return false;
        if (!objects_.send(unit)) return false;
        return take(out);
    }

    // The first call sends the null packet that marks the end of the stream; later calls just
    // collect what the decoder still holds. False means no picture was delivered.
    bool drain(Picture& out) override {
        if (!objects_.context) return false;
        if (!draining_) {
            draining_ = true;
            avcodec_send_packet(objects_.context, nullptr);
        }
        return take(out);
    }

    void reset() override {
        if (!objects_.context) return;
        // A decoder told of the end of its stream accepts packets again after a flush, so the flag
        // is cleared together with it.
        avcodec_flush_buffers(objects_.context);
        draining_ = false;
    }

private:
    // Leaves `out` untouched when it returns false. A frame that arrives but is not usable is
    // dropped.
    bool take(Picture& out) {
        AVFrame* frame = objects_.frame;
        if (avcodec_receive_frame(objects_.context, frame) < 0) return false;
        const int format = frame->format;
        // The copies below assume 8-bit planes with chroma halved both ways, which these two
        // formats share.
        const bool usable = (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) &&
                            frame->width > 0 && frame->height > 0;
        if (usable) {
            const auto width = static_cast<uint32_t>(frame->width);
            const auto height = static_cast<uint32_t>(frame->height);
            out.width = width;
            out.height = height;
            out.full_range = format == AV_PIX_FMT_YUVJ420P || frame->color_range == AVCOL_RANGE_JPEG;
            copy_plane(frame->data[0], frame->linesize[0], width, height, out.y);
            // Rounded up so that an odd last column or row keeps its chroma: 5 columns have 3
            // samples.
            const uint32_t chroma_width = (width + 1) / 2;
            const uint32_t chroma_height = (height + 1) / 2;
            copy_plane(frame->data[1], frame->linesize[1], chroma_width, chroma_height, out.u);
            copy_plane(frame->data[2], frame->linesize[2], chroma_width, chroma_height, out.v);
        }
        av_frame_unref(frame);
        return usable;
    }

    // Packs the rows without FFmpeg's line padding: at width 480 and line size 512, row 1 is read
    // from byte 512 and stored at byte 480. The colour conversion counts on this packing.
    static void copy_plane(const uint8_t* plane, int line_size, uint32_t width, uint32_t height,
                           std::vector<uint8_t>& out) {
        out.resize(static_cast<size_t>(width) * height);
        for (uint32_t row = 0; row < height; ++row) {
            std::memcpy(out.data() + static_cast<size_t>(row) * width,
                        plane + static_cast<ptrdiff_t>(row) * line_size, width);
        }
    }

    CodecObjects objects_;
    bool draining_ = false;
};

std::unique_ptr<kelvane::movie::codecs::AtracSession> make_atrac() { return std::make_unique<FfmpegAtrac>(); }

std::unique_ptr<kelvane::movie::codecs::AvcSession> make_avc() { return std::make_unique<FfmpegAvc>(); }

}  // namespace

// C linkage and default visibility keep the symbol findable under the plain name the loader looks
// up. The static table lasts as long as the module stays loaded.
extern "C" __attribute__((visibility("default"))) const kelvane::movie::codecs::Module* vesk_codec_module() {
    static const kelvane::movie::codecs::Module module{kelvane::movie::codecs::kInterfaceVersion, make_atrac,
                                                       make_avc};
    return &module;
}
