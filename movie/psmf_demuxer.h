// PSP movies are MPEG-2 program streams cut into 2048-byte packs carrying one
// H.264 video stream and one ATRAC3plus audio stream. The demuxer gathers the
// bytes of video stream 0xE0 and of the first ATRAC substream of private
// stream 1, cuts them into access units and times each unit from the PES
// packet it belongs to. Times are 90 kHz ticks, -1 for none.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace kelvane::movie {

struct AccessUnit {
    std::vector<uint8_t> bytes;
    int64_t pts = -1;
    int64_t dts = -1;
};

class PsmfDemuxer {
public:
    // Pending video bytes without an access-unit delimiter are dropped past
    // this size: a stream that never delimits its pictures must not grow
    // host memory without end. No real picture comes near it.
    static constexpr uint64_t max_pending_video_bytes = 8u << 20;

    PsmfDemuxer() = default;
    PsmfDemuxer(PsmfDemuxer&&) = default;
    PsmfDemuxer& operator=(PsmfDemuxer&&) = default;
    PsmfDemuxer(const PsmfDemuxer&) = delete;
    PsmfDemuxer& operator=(const PsmfDemuxer&) = delete;

    // False, changing nothing, for a pack under 14 bytes or without the pack
    // start code; otherwise the pack's payloads are taken and whatever became
    // complete is cut.
    bool push_pack(std::span<const uint8_t> pack);
    // No more packs: the video bytes after the last delimiter become the last
    // unit. May be called more than once.
    void end_of_stream();

    std::optional<AccessUnit> pop_video();
    std::optional<AccessUnit> pop_audio();
    bool video_ready() const { return !video_units.empty(); }
    bool audio_ready() const { return !audio_units.empty(); }
    void reset();
    // Bytes held for units not yet complete.
    uint64_t pending_bytes() const { return video_bytes.size() + audio_bytes.size(); }

    // The size of the last audio frame cut, its 8-byte header included, and
    // the channel field of its header: what the players open the ATRAC
    // decoder with.
    uint64_t audio_frame_bytes = 0;
    uint32_t audio_channels = 0;

    struct Stamp {
        uint64_t offset = 0;
        int64_t pts = -1;
        int64_t dts = -1;
    };

private:
    void add_video(std::span<const uint8_t> payload, int64_t pts, int64_t dts);
    void add_audio(std::span<const uint8_t> payload, int64_t pts);
    void split_video();
    void split_audio();
    void drop_video_front(uint64_t count);
    static int64_t read_pts(const uint8_t* bytes);

    std::vector<uint8_t> video_bytes;
    uint64_t video_scan = 0;
    std::vector<uint64_t> video_starts;
    std::deque<Stamp> video_stamps;
    std::deque<AccessUnit> video_units;
    int64_t last_video_pts = -1;
    int64_t last_video_dts = -1;
    bool ended = false;
    std::vector<uint8_t> audio_bytes;
    std::deque<Stamp> audio_stamps;
    std::deque<AccessUnit> audio_units;
    int64_t last_audio_pts = -1;
};

// One entry of the PSMF stream table.
struct PsmfStream {
    uint8_t stream_id = 0;
    uint8_t private_id = 0;
    uint8_t info0 = 0;
    uint8_t info1 = 0;

    // 0 AVC video, 1 ATRAC3plus, 2 PCM, 3 anything else.
    int type() const;
    int channel() const;
};

struct PsmfHeader {
    uint32_t version = 0;
    uint32_t header_size = 0;
    uint32_t stream_size = 0;
    int64_t start_time = 0;
    int64_t end_time = 0;
    std::vector<PsmfStream> streams;
};

// Nothing for a buffer under 130 bytes, a wrong magic or a stream table that
// does not fit in the bytes given.
std::optional<PsmfHeader> parse_psmf_header(std::span<const uint8_t> bytes);

}  // namespace kelvane::movie
