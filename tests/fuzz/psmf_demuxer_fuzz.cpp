// Movie files come from the disc: the PSMF header reader and the demuxer
// take any bytes. The input is read as a header, then cut into packs whose
// lengths the input's first byte varies (whole 2048-byte packs, or short
// and long ones), pushed through the demuxer with every unit taken out as it
// is ready; the stream is then ended and drained. Nothing may read outside
// the input, and what the demuxer holds may not outgrow what it was given.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "movie/psmf_demuxer.h"

namespace {

void check_units(kelvane::movie::PsmfDemuxer& demuxer, bool ended) {
    while (auto unit = demuxer.pop_video()) {
        if (unit->bytes.empty() && !ended) std::abort();
    }
    while (auto unit = demuxer.pop_audio()) {
        if (unit->pts < -1) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    if (auto header = kelvane::movie::parse_psmf_header(input)) {
        if (130 + 16 * header->streams.size() > size) std::abort();
        for (const auto& stream : header->streams) {
            if (stream.type() < 0 || stream.type() > 3 || stream.channel() > 15) std::abort();
        }
    }
    if (size == 0) return 0;

    const uint8_t choice = data[0];
    kelvane::movie::PsmfDemuxer demuxer;
    size_t at = 1;
    uint64_t pushed = 0;
    while (at < size) {
        size_t length = 2048;
        if ((choice & 1) != 0) length = 1 + (data[at] * 16u) % 4096;
        length = std::min(length, size - at);
        const std::span<const uint8_t> pack = input.subspan(at, length);
        // Every pack gets the start code, so the walk reaches the PES packets.
        if ((choice & 2) != 0 && length >= 14) {
            uint8_t copy[4096];
            std::copy(pack.begin(), pack.end(), copy);
            copy[0] = 0;
            copy[1] = 0;
            copy[2] = 1;
            copy[3] = 0xBA;
            demuxer.push_pack(std::span<const uint8_t>(copy, length));
        } else {
            demuxer.push_pack(pack);
        }
        pushed += length;
        if (demuxer.pending_bytes() > pushed) std::abort();
        if ((choice & 4) != 0) check_units(demuxer, false);
        at += length;
    }
    demuxer.end_of_stream();
    demuxer.end_of_stream();
    check_units(demuxer, true);
    demuxer.reset();
    if (demuxer.video_ready() || demuxer.audio_ready() || demuxer.pending_bytes() != 0) std::abort();
    return 0;
}
