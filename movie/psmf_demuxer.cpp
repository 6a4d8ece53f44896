/*
 * Takes a program stream apart one pack at a time and parses the PSMF header that describes it.
 * push_pack appends packet payloads to a video and an audio byte buffer, noting each time stamp by
 * its buffer offset, then cuts finished access units into queues that pop_video and pop_audio
 * empty. Bytes of an unfinished unit wait for the next pack. Offsets are relative to the buffer
 * front, so removing bytes must also shift the stamps and, for video, the unit starts and scan
 * position. end_of_stream releases the last picture.
 */
#include "movie/psmf_demuxer.h"

#include <algorithm>

namespace kelvane::movie {

namespace {

// One picture at 29.97 frames per second, and 2048 samples at 44100 Hz.
constexpr int64_t video_frame_ticks = 3003;
// Ticks of the 90 kHz clock, rounded down: 2048 * 90000 / 44100 is 4179.6. The fraction is lost on
// each guessed frame until a real stamp arrives.
constexpr int64_t audio_frame_ticks = 4179;

uint32_t big16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

uint32_t big32(const uint8_t* p) { return (big16(p) << 16) | big16(p + 2); }

int64_t big48(const uint8_t* p) {
    return (static_cast<int64_t>(big16(p)) << 32) | big32(p + 2);
}

// Takes the oldest stamps that lie at or before `position`: the last of them
// times the unit starting there.
const PsmfDemuxer::Stamp* take_stamps(std::deque<PsmfDemuxer::Stamp>& stamps, uint64_t position,
                                      PsmfDemuxer::Stamp& taken) {
    // Stamps are in rising offset order because they are appended as the buffer grows. With stamps
    // at 0, 100 and 250 and position 120, the first two are removed, the one at 100 is returned
    // and 250 stays. On null, `taken` is untouched.
    if (stamps.empty() || stamps.front().offset > position) return nullptr;
    while (!stamps.empty() && stamps.front().offset <= position) {
        taken = stamps.front();
        stamps.pop_front();
    }
    return &taken;
}

void shift_stamps(std::deque<PsmfDemuxer::Stamp>& stamps, uint64_t count) {
    // A stamp inside the removed bytes is kept at offset 0, since it marks its packet's start and
    // may time the unit that begins later in that packet.
    for (auto& stamp : stamps) stamp.offset = stamp.offset > count ? stamp.offset - count : 0;
}

}  // namespace

// Joins the 33 bits spread over five bytes, leaving out the marker bits. 21 00 05 BF 21 gives (2
// << 15) + (191 << 7) + 16 = 90000, one second.
int64_t PsmfDemuxer::read_pts(const uint8_t* b) {
    return (static_cast<int64_t>((b[0] >> 1) & 7) << 30) | (static_cast<int64_t>(b[1]) << 22) |
           (static_cast<int64_t>(b[2] >> 1) << 15) | (static_cast<int64_t>(b[3]) << 7) |
           (b[4] >> 1);
}

bool PsmfDemuxer::push_pack(std::span<const uint8_t> pack) {
    const size_t size = pack.size();
    // Anything that does not open with a pack header is refused before any state changes.
    if (size < 14 || pack[0] != 0 || pack[1] != 0 || pack[2] != 1 || pack[3] != 0xBA) return false;
    const uint8_t* p = pack.data();
    // The low three bits of byte 13 count the stuffing bytes after the 14-byte pack header.
    size_t pos = 14 + (p[13] & 7);
    while (pos + 6 <= size && p[pos] == 0 && p[pos + 1] == 0 && p[pos + 2] == 1) {
        const uint8_t id = p[pos + 3];
        const size_t next = pos + 6 + big16(p + pos + 4);
        // A packet claiming more than the pack holds is cut at the pack's end; `next` keeps the
        // claimed length, which then ends the loop.
        const size_t end = std::min(next, size);
        if ((id == 0xE0 || id == 0xBD) && pos + 9 <= end) {
            // Byte 8 gives the length of the optional header fields, which the payload follows.
            const size_t start = pos + 9 + p[pos + 8];
            if (start <= end) {
                const uint8_t flags = p[pos + 7];
                // The time is read only if its five bytes lie inside the packet; -1 means no
                // stamp.
                const int64_t pts = (flags & 0x80) && pos + 14 <= end ? read_pts(p + pos + 9) : -1;
                const int64_t dts = (flags & 0x40) && pos + 19 <= end ? read_pts(p + pos + 14) : -1;
                const std::span<const uint8_t> payload = pack.subspan(start, end - start);
                if (id == 0xE0) {
                    add_video(payload, pts, dts);
                } else if (payload.size() > 4 && payload[0] == 0) {
                    add_audio(payload.subspan(4), pts);
                }
            }
        }
        pos = next;
    }
    split_video();
    split_audio();
    return true;
}

void PsmfDemuxer::add_video(std::span<const uint8_t> payload, int64_t pts, int64_t dts) {
    // Must run before the insert, so that the offset is that of the payload's first byte. Without
    // a decode time, the presentation time serves for both.
    if (pts >= 0) video_stamps.push_back({video_bytes.size(), pts, dts >= 0 ? dts : pts});
    video_bytes.insert(video_bytes.end(), payload.begin(), payload.end());
}

void PsmfDemuxer::add_audio(std::span<const uint8_t> payload, int64_t pts) {
    if (pts >= 0) audio_stamps.push_back({audio_bytes.size(), pts, pts});
    audio_bytes.insert(audio_bytes.end(), payload.begin(), payload.end());
}

void PsmfDemuxer::split_video() {
    const uint64_t size = video_bytes.size();
    const uint8_t* b = video_bytes.data();
    uint64_t s = video_scan;
    while (s + 3 < size) {
        // A start code followed by NAL type 9, the access unit delimiter, opens a new picture.
        if (b[s] == 0 && b[s + 1] == 0 && b[s + 2] == 1 && (b[s + 3] & 0x1F) == 9) {
            // A zero just before belongs to a four-byte start code, so the unit starts there.
            video_starts.push_back(s > 0 && b[s - 1] == 0 ? s - 1 : s);
            s += 4;
        } else {
            s += 1;
        }
    }
    // The last three bytes are scanned again next time, as a start code may continue in the next
    // pack: after 100 bytes, scanning resumes at 97.
    video_scan = size < 3 ? 0 : size - 3;

    // Every start but the last has its end; the last one only at the end of
    // the stream.
    const size_t complete = ended ? video_starts.size() : (video_starts.empty() ? 0 : video_starts.size() - 1);
    for (size_t k = 0; k < complete; ++k) {
        const uint64_t first = video_starts[k];
        const uint64_t last = k + 1 < video_starts.size() ? video_starts[k + 1] : size;
        AccessUnit unit;
        unit.bytes.assign(video_bytes.begin() + static_cast<ptrdiff_t>(first),
                          video_bytes.begin() + static_cast<ptrdiff_t>(last));
        Stamp taken;
        if (take_stamps(video_stamps, first, taken)) {
            unit.pts = taken.pts;
            unit.dts = taken.dts;
        } else if (last_video_pts >= 0) {
            unit.pts = last_video_pts + video_frame_ticks;
            unit.dts = last_video_dts + video_frame_ticks;
        }
        last_video_pts = unit.pts;
        last_video_dts = unit.dts;
        video_units.push_back(std::move(unit));
    }
    if (complete > 0) {
        const uint64_t cut = complete < video_starts.size() ? video_starts[complete] : size;
        // Emitted starts go first, so that drop_video_front moves just the one still open, which
        // lands at 0.
        video_starts.erase(video_starts.begin(), video_starts.begin() + static_cast<ptrdiff_t>(complete));
        drop_video_front(cut);
    }
    if (video_bytes.size() > max_pending_video_bytes) {
        // Keep the last three bytes, which may begin a start code.
        drop_video_front(video_bytes.size() - 3);
        // The open picture has lost its beginning, so collecting resumes at the next delimiter.
        video_starts.clear();
    }
}

void PsmfDemuxer::drop_video_front(uint64_t count) {
    video_bytes.erase(video_bytes.begin(), video_bytes.begin() + static_cast<ptrdiff_t>(count));
    for (auto& start : video_starts) start -= std::min(start, count);
    shift_stamps(video_stamps, count);
    video_scan = video_scan > count ? video_scan - count : 0;
}

void PsmfDemuxer::split_audio() {
    const uint64_t size = audio_bytes.size();
    if (size < 8) return;
    const uint8_t* b = audio_bytes.data();
    uint64_t i = 0;
    while (i + 8 <= size) {
        if (b[i] != 0x0F || b[i + 1] != 0xD0) {
            ++i;
            continue;
        }
        // The frame length is ten bits in units of eight bytes, less one. Bytes 28 5C give 92 * 8
        // + 8 = 744 after the eight-byte header, and 2 channels.
        const uint64_t n = ((static_cast<uint64_t>(b[i + 2] & 3) << 8) | b[i + 3]) * 8 + 8;
        // An incomplete frame stays in the buffer from its header on.
        if (i + 8 + n > size) break;
        audio_frame_bytes = n + 8;
        audio_channels = (b[i + 2] >> 2) & 7;
        AccessUnit unit;
        unit.bytes.assign(b + i + 8, b + i + 8 + n);
        Stamp taken;
        if (take_stamps(audio_stamps, i, taken)) {
            unit.pts = taken.pts;
        } else if (last_audio_pts >= 0) {
            unit.pts = last_audio_pts + audio_frame_ticks;
        }
        unit.dts = unit.pts;
        last_audio_pts = unit.pts;
        audio_units.push_back(std::move(unit));
        i += 8 + n;
    }
    audio_bytes.erase(audio_bytes.begin(), audio_bytes.begin() + static_cast<ptrdiff_t>(i));
    shift_stamps(audio_stamps, i);
}

void PsmfDemuxer::end_of_stream() {
    // Counts the last start as complete. Audio needs no such step because its frames carry their
    // length.
    ended = true;
    split_video();
}

std::optional<AccessUnit> PsmfDemuxer::pop_video() {
    if (video_units.empty()) return std::nullopt;
    AccessUnit unit = std::move(video_units.front());
    video_units.pop_front();
    return unit;
}

std::optional<AccessUnit> PsmfDemuxer::pop_audio() {
    if (audio_units.empty()) return std::nullopt;
    AccessUnit unit = std::move(audio_units.front());
    audio_units.pop_front();
    return unit;
}

void PsmfDemuxer::reset() { *this = PsmfDemuxer(); }

// The numbers the scePsmf calls compare with: 0 for video, 1 and 2 for the two private audio
// ranges, 3 for the rest. Stream 0xBD with private id 0x12 is type 2, channel 2.
int PsmfStream::type() const {
    if ((stream_id & 0xF0) == 0xE0) return 0;
    if (stream_id != 0xBD) return 3;
    if (private_id < 0x10) return 1;
    if (private_id < 0x20) return 2;
    return 3;
}

int PsmfStream::channel() const { return stream_id == 0xBD ? private_id & 0x0F : stream_id & 0x0F; }

std::optional<PsmfHeader> parse_psmf_header(std::span<const uint8_t> bytes) {
    if (bytes.size() < 130) return std::nullopt;
    const uint8_t* p = bytes.data();
    if (p[0] != 'P' || p[1] != 'S' || p[2] != 'M' || p[3] != 'F') return std::nullopt;
    const uint64_t count = big16(p + 128);
    // The table follows 130 fixed bytes, 16 per entry, so three streams need 178.
    if (bytes.size() < 130 + 16 * count) return std::nullopt;
    PsmfHeader header;
    // Little-endian, unlike the other fields.
    header.version = uint32_t{p[4]} | (uint32_t{p[5]} << 8) | (uint32_t{p[6]} << 16) | (uint32_t{p[7]} << 24);
    header.header_size = big32(p + 8);
    header.stream_size = big32(p + 12);
    header.start_time = big48(p + 84);
    header.end_time = big48(p + 90);
    header.streams.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* entry = p + 130 + 16 * i;
        header.streams.push_back({entry[0], entry[1], entry[12], entry[13]});
    }
    return header;
}

}  // namespace kelvane::movie
