// FFmpeg's decoding interface behind the ATRAC and H.264 decoder classes.
// Each call moves one packet in and at most one frame out, reusing the one
// packet and frame of the instance.
#include "movie/decoders.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace {

// FFmpeg wants this many zero bytes behind every input buffer it reads.
constexpr size_t input_padding = 64;

struct CodecObjects {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;

    bool allocate(const AVCodec* codec) {
        context = avcodec_alloc_context3(codec);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        return context && packet && frame;
    }

    void free() {
        avcodec_free_context(&context);
        av_packet_free(&packet);
        av_frame_free(&frame);
    }

    // Copies one input buffer into the reused packet and sends it.
    bool send(std::span<const uint8_t> bytes) {
        av_packet_unref(packet);
        if (bytes.size() > static_cast<size_t>(INT32_MAX) - input_padding) return false;
        if (av_new_packet(packet, static_cast<int>(bytes.size())) < 0) return false;
        std::memcpy(packet->data, bytes.data(), bytes.size());
        const bool sent = avcodec_send_packet(context, packet) >= 0;
        av_packet_unref(packet);
        return sent;
    }
};

}  // namespace

namespace kelvane::audio {

int16_t float_to_sample(float x) {
    // nearbyint follows the current rounding mode, which is to nearest with
    // ties to even; NaN counts as silence.
    const float scaled = x * 32768.0f;
    if (std::isnan(scaled)) return 0;
    const float rounded = std::nearbyint(scaled);
    return static_cast<int16_t>(std::clamp(rounded, -32768.0f, 32767.0f));
}

struct AtracDecoder::Impl {
    AtracCodec codec = AtracCodec::atrac3;
    uint32_t channels = 0;
    CodecObjects objects;

    void close() { objects.free(); }
};

AtracDecoder::AtracDecoder() : impl_(std::make_unique<Impl>()) {}

AtracDecoder::~AtracDecoder() { impl_->close(); }

bool AtracDecoder::available() { return true; }

bool AtracDecoder::open(AtracCodec codec, uint32_t channels, uint32_t block_align,
                        std::span<const uint8_t> extradata) {
    impl_->close();
    if ((channels != 1 && channels != 2) || block_align == 0) return false;
    if (block_align > static_cast<uint32_t>(INT32_MAX)) return false;
    const AVCodec* decoder =
        avcodec_find_decoder(codec == AtracCodec::atrac3plus ? AV_CODEC_ID_ATRAC3P : AV_CODEC_ID_ATRAC3);
    if (!decoder) return false;
    CodecObjects& objects = impl_->objects;
    if (!objects.allocate(decoder)) {
        impl_->close();
        return false;
    }
    AVCodecContext* context = objects.context;
    av_channel_layout_default(&context->ch_layout, static_cast<int>(channels));
    context->sample_rate = 44100;
    context->block_align = static_cast<int>(block_align);
    if (!extradata.empty()) {
        if (extradata.size() > static_cast<size_t>(INT32_MAX) - input_padding) {
            impl_->close();
            return false;
        }
        auto* copy = static_cast<uint8_t*>(av_mallocz(extradata.size() + input_padding));
        if (!copy) {
            impl_->close();
            return false;
        }
        std::memcpy(copy, extradata.data(), extradata.size());
        context->extradata = copy;
        context->extradata_size = static_cast<int>(extradata.size());
    }
    if (avcodec_open2(context, decoder, nullptr) < 0) {
        impl_->close();
        return false;
    }
    impl_->codec = codec;
    impl_->channels = channels;
    return true;
}

bool AtracDecoder::is_open() const { return impl_->objects.context != nullptr; }

AtracCodec AtracDecoder::codec() const { return impl_->codec; }

uint64_t AtracDecoder::decode(std::span<const uint8_t> packet, int16_t* out) {
    CodecObjects& objects = impl_->objects;
    if (!objects.context || packet.empty()) return 0;
    if (!objects.send(packet)) return 0;
    AVFrame* frame = objects.frame;
    if (avcodec_receive_frame(objects.context, frame) < 0) return 0;
    const int format = frame->format;
    if (format != AV_SAMPLE_FMT_FLTP && format != AV_SAMPLE_FMT_FLT) {
        av_frame_unref(frame);
        return 0;
    }
    const int frame_channels = std::max(frame->ch_layout.nb_channels, 1);
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(std::max(frame->nb_samples, 0)),
                                          max_frame_samples(impl_->codec));
    const bool planar = format == AV_SAMPLE_FMT_FLTP;
    const auto* left = reinterpret_cast<const float*>(frame->extended_data[0]);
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
            l = left[i * frame_channels];
            r = frame_channels >= 2 ? left[i * frame_channels + 1] : l;
        }
        out[2 * i] = float_to_sample(l);
        out[2 * i + 1] = float_to_sample(r);
    }
    av_frame_unref(frame);
    return n;
}

void AtracDecoder::reset() {
    if (impl_->objects.context) avcodec_flush_buffers(impl_->objects.context);
}

}  // namespace kelvane::audio

namespace kelvane::movie {

struct AvcDecoder::Impl {
    CodecObjects objects;
    bool draining = false;

    void close() {
        objects.free();
        draining = false;
    }

    bool take(Picture& out) {
        AVFrame* frame = objects.frame;
        if (avcodec_receive_frame(objects.context, frame) < 0) return false;
        const int format = frame->format;
        const bool usable = (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) &&
                            frame->width > 0 && frame->height > 0;
        if (usable) {
            const auto width = static_cast<uint32_t>(frame->width);
            const auto height = static_cast<uint32_t>(frame->height);
            out.width = width;
            out.height = height;
            out.full_range = format == AV_PIX_FMT_YUVJ420P || frame->color_range == AVCOL_RANGE_JPEG;
            copy_plane(frame->data[0], frame->linesize[0], width, height, out.y);
            const uint32_t chroma_width = (width + 1) / 2;
            const uint32_t chroma_height = (height + 1) / 2;
            copy_plane(frame->data[1], frame->linesize[1], chroma_width, chroma_height, out.u);
            copy_plane(frame->data[2], frame->linesize[2], chroma_width, chroma_height, out.v);
        }
        av_frame_unref(frame);
        return usable;
    }

    static void copy_plane(const uint8_t* plane, int line_size, uint32_t width, uint32_t height,
                           std::vector<uint8_t>& out) {
        out.resize(static_cast<size_t>(width) * height);
        for (uint32_t row = 0; row < height; ++row) {
            std::memcpy(out.data() + static_cast<size_t>(row) * width,
                        plane + static_cast<ptrdiff_t>(row) * line_size, width);
        }
    }
};

AvcDecoder::AvcDecoder() : impl_(std::make_unique<Impl>()) {}

AvcDecoder::~AvcDecoder() { impl_->close(); }

bool AvcDecoder::available() { return avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr; }

bool AvcDecoder::open() {
    impl_->close();
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!decoder) return false;
    CodecObjects& objects = impl_->objects;
    if (!objects.allocate(decoder)) {
        impl_->close();
        return false;
    }
    // One thread and low delay: each access unit gives its picture at once.
    objects.context->thread_count = 1;
    objects.context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(objects.context, decoder, nullptr) < 0) {
        impl_->close();
        return false;
    }
    return true;
}

void AvcDecoder::close() { impl_->close(); }

bool AvcDecoder::is_open() const { return impl_->objects.context != nullptr; }

bool AvcDecoder::decode(std::span<const uint8_t> unit, Picture& out) {
    if (!impl_->objects.context || unit.empty() || impl_->draining) return false;
    if (!impl_->objects.send(unit)) return false;
    return impl_->take(out);
}

bool AvcDecoder::drain(Picture& out) {
    if (!impl_->objects.context) return false;
    if (!impl_->draining) {
        impl_->draining = true;
        avcodec_send_packet(impl_->objects.context, nullptr);
    }
    return impl_->take(out);
}

void AvcDecoder::reset() {
    if (!impl_->objects.context) return;
    avcodec_flush_buffers(impl_->objects.context);
    impl_->draining = false;
}

}  // namespace kelvane::movie
