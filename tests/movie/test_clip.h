// The H.264 test clip the build makes, its reference frames, and a packer
// that lays an elementary stream out as PSMF program-stream packs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace movie_test {

constexpr uint32_t clip_width = 480;
constexpr uint32_t clip_height = 272;
constexpr uint32_t clip_pictures = 12;

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> clip() { return read_file(VESK_TEST_CLIP); }

// Picture n of FFmpeg's own decode: Y, then U, then V.
inline std::vector<uint8_t> reference_picture(uint32_t n) {
    const std::vector<uint8_t> all = read_file(VESK_TEST_CLIP_FRAMES);
    const size_t size = clip_width * clip_height * 3 / 2;
    if ((n + 1) * size > all.size()) throw std::runtime_error("no such reference picture");
    return {all.begin() + n * size, all.begin() + (n + 1) * size};
}

// Offsets of the access-unit delimiters (00 00 00 01 09) of an elementary
// stream: where each picture starts.
inline std::vector<size_t> unit_starts(const std::vector<uint8_t>& es) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1 && (es[i + 4] & 0x1F) == 9) {
            starts.push_back(i);
        }
    }
    return starts;
}

// The 5-byte PES time field, marker bits set.
inline void put_time(std::vector<uint8_t>& out, uint8_t prefix, int64_t t) {
    out.push_back(static_cast<uint8_t>(prefix | ((t >> 29) & 0x0E) | 1));
    out.push_back(static_cast<uint8_t>(t >> 22));
    out.push_back(static_cast<uint8_t>(((t >> 14) & 0xFE) | 1));
    out.push_back(static_cast<uint8_t>(t >> 7));
    out.push_back(static_cast<uint8_t>(((t << 1) & 0xFE) | 1));
}

// One PES packet: stream id, optional PTS (and DTS), payload; for private
// stream 1 the 4-byte substream header comes first.
inline std::vector<uint8_t> pes(uint8_t id, const std::vector<uint8_t>& payload, int64_t pts = -1,
                                int64_t dts = -1, int substream = -1) {
    std::vector<uint8_t> header_data;
    uint8_t flags = 0;
    if (pts >= 0) {
        flags |= 0x80;
        put_time(header_data, dts >= 0 ? 0x30 : 0x20, pts);
        if (dts >= 0) {
            flags |= 0x40;
            put_time(header_data, 0x10, dts);
        }
    }
    std::vector<uint8_t> body = {0x81, flags, static_cast<uint8_t>(header_data.size())};
    body.insert(body.end(), header_data.begin(), header_data.end());
    if (substream >= 0) {
        body.insert(body.end(), {static_cast<uint8_t>(substream), 0, 0, 0});
    }
    body.insert(body.end(), payload.begin(), payload.end());
    std::vector<uint8_t> out = {0, 0, 1, id, static_cast<uint8_t>(body.size() >> 8),
                                static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A pack holding the given PES packets after a 14-byte pack header, padded
// to 2048 bytes with zeros (which end the PES walk).
inline std::vector<uint8_t> pack(const std::vector<std::vector<uint8_t>>& packets) {
    std::vector<uint8_t> out = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8};
    for (const auto& p : packets) out.insert(out.end(), p.begin(), p.end());
    if (out.size() < 2048) out.resize(2048, 0);
    return out;
}

struct TimedPack {
    int64_t time = 0;
    std::vector<uint8_t> bytes;
};

// The elementary stream laid out as packs of at most 2000 payload bytes; the
// PES packet that begins each picture carries its time (3003 ticks apart).
// Each pack is listed with the time of the picture it belongs to.
inline std::vector<TimedPack> timed_video_packs(const std::vector<uint8_t>& es, int64_t first_pts) {
    const std::vector<size_t> starts = unit_starts(es);
    std::vector<TimedPack> packs;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
        const int64_t time = first_pts + 3003 * static_cast<int64_t>(k);
        for (size_t at = starts[k]; at < end; at += 2000) {
            const size_t n = std::min<size_t>(2000, end - at);
            const std::vector<uint8_t> payload(es.begin() + at, es.begin() + at + n);
            const int64_t pts = at == starts[k] ? time : -1;
            packs.push_back({time, pack({pes(0xE0, payload, pts, pts)})});
        }
    }
    return packs;
}

inline std::vector<std::vector<uint8_t>> video_packs(const std::vector<uint8_t>& es, int64_t first_pts) {
    std::vector<std::vector<uint8_t>> packs;
    for (TimedPack& p : timed_video_packs(es, first_pts)) packs.push_back(std::move(p.bytes));
    return packs;
}

// An ATRAC3plus-sized stereo frame as the movie's audio stream carries it:
// the 8-byte header (0F D0, channel field 2, 744 data bytes) and a pattern
// no encoder made, so it decodes to nothing useful but times the movie.
constexpr uint32_t atrac_frame_data = 744;
constexpr int64_t atrac_frame_ticks = 4179;

inline std::vector<uint8_t> atrac_frame(uint32_t n) {
    std::vector<uint8_t> frame = {0x0F, 0xD0, 0x08, (atrac_frame_data - 8) / 8, 0, 0, 0, 0};
    for (uint32_t i = 0; i < atrac_frame_data; ++i) frame.push_back(static_cast<uint8_t>(i * 7 + n));
    return frame;
}

// The clip's video with `audio_frames` audio frames, two per pack, the packs
// of both streams in time order.
inline std::vector<std::vector<uint8_t>> movie_packs(const std::vector<uint8_t>& es, int64_t first_pts,
                                                     uint32_t audio_frames) {
    std::vector<TimedPack> video = timed_video_packs(es, first_pts);
    std::vector<TimedPack> audio;
    for (uint32_t f = 0; f < audio_frames; f += 2) {
        std::vector<uint8_t> payload = atrac_frame(f);
        if (f + 1 < audio_frames) {
            const std::vector<uint8_t> second = atrac_frame(f + 1);
            payload.insert(payload.end(), second.begin(), second.end());
        }
        const int64_t pts = first_pts + atrac_frame_ticks * f;
        audio.push_back({pts, pack({pes(0xBD, payload, pts, -1, 0)})});
    }
    std::vector<std::vector<uint8_t>> packs;
    size_t a = 0;
    for (TimedPack& v : video) {
        while (a < audio.size() && audio[a].time <= v.time) packs.push_back(std::move(audio[a++].bytes));
        packs.push_back(std::move(v.bytes));
    }
    for (; a < audio.size(); ++a) packs.push_back(std::move(audio[a].bytes));
    return packs;
}

inline void put_be(std::vector<uint8_t>& out, size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// A PSMF file: the 2048-byte header (version "0015", the stream table with
// the clip's video entry and, when asked, a stereo 44.1 kHz ATRAC3plus
// entry), then the packs.
inline std::vector<uint8_t> psmf_file(const std::vector<std::vector<uint8_t>>& packs, bool with_audio,
                                      int64_t start_time, int64_t end_time) {
    std::vector<uint8_t> file(2048, 0);
    const char* magic = "PSMF0015";
    for (int i = 0; i < 8; ++i) file[i] = static_cast<uint8_t>(magic[i]);
    put_be(file, 8, 2048, 4);
    put_be(file, 12, packs.size() * 2048, 4);
    put_be(file, 84, static_cast<uint64_t>(start_time), 6);
    put_be(file, 90, static_cast<uint64_t>(end_time), 6);
    put_be(file, 128, with_audio ? 2 : 1, 2);
    file[130] = 0xE0;
    file[130 + 12] = clip_width / 16;
    file[130 + 13] = clip_height / 16;
    if (with_audio) {
        file[146] = 0xBD;
        file[146 + 12] = 2;
        file[146 + 13] = 2;
    }
    for (const auto& p : packs) file.insert(file.end(), p.begin(), p.end());
    return file;
}

}  // namespace movie_test
