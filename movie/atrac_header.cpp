/*
 * Turns the leading bytes of a RIFF/WAVE file into codec settings and sample positions. One pass
 * over the chunks gathers raw values, and the arithmetic after it derives the skip, end and loop
 * points, since those combine fields from several chunks. Results build up in a local header that
 * reaches the caller only on success, so an error leaves `out` untouched.
 */
#include "movie/atrac_header.h"

#include <algorithm>
#include <cstdint>

namespace kelvane::audio {

namespace {

using namespace atrac_error;

// Assembling bytes by shifts works at odd addresses and on hosts of either byte order.
uint32_t le16(const uint8_t* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

bool is_tag(const uint8_t* p, const char* tag) {
    return p[0] == uint8_t(tag[0]) && p[1] == uint8_t(tag[1]) && p[2] == uint8_t(tag[2]) &&
           p[3] == uint8_t(tag[3]);
}

}  // namespace

uint32_t parse_atrac_header(std::span<const uint8_t> bytes, AtracHeader& out) {
    bytes = bytes.first(std::min(bytes.size(), size_t{atrac_header_limit}));
    if (bytes.size() < 12) return bad_size;
    const uint8_t* h = bytes.data();
    if (!is_tag(h, "RIFF") || !is_tag(h + 8, "WAVE")) return bad_file;
    AtracHeader header;
    header.file_size = le32(h + 4) + 8;

    bool has_fmt = false;
    bool has_fact = false;
    uint32_t fact_total = 0;
    uint32_t fact_offset = 0;
    bool has_loop = false;
    uint32_t smpl_start = 0;
    uint32_t smpl_end = 0;
    // Chunks follow each other, odd sizes padded to even; the walk ends at
    // the data chunk, so a chunk after it is never read.
    uint64_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const uint8_t* chunk = h + pos;
        const uint32_t size = le32(chunk + 4);
        if (is_tag(chunk, "data")) {
            header.data_offset = static_cast<uint32_t>(pos + 8);
            header.data_size = size;
            break;
        }
        // This check must follow the data test: the data payload may run past the bytes given,
        // while other chunks are read in place and must fit whole.
        if (pos + 8 + size > bytes.size()) return bad_size;
        if (is_tag(chunk, "fmt ") && size >= 16) {
            const uint32_t tag = le16(chunk + 8);
            if (tag == 0xFFFE) {
                header.codec = AtracCodec::atrac3plus;
                header.extradata.clear();
            } else if (tag == 0x0270) {
                header.codec = AtracCodec::atrac3;
                header.extradata.clear();
                if (size >= 32) header.extradata.assign(chunk + 26, chunk + 40);
            } else {
                return unknown_format;
            }
            header.channels = le16(chunk + 10);
            header.block_align = le16(chunk + 20);
            has_fmt = true;
        } else if (is_tag(chunk, "fact") && size >= 4) {
            has_fact = true;
            fact_total = le32(chunk + 8);
            if (size >= 8) fact_offset = le32(chunk + 12);
        } else if (is_tag(chunk, "smpl") && size >= 60 && le32(chunk + 36) != 0) {
            has_loop = true;
            smpl_start = le32(chunk + 52);
            smpl_end = le32(chunk + 56);
        }
        // A chunk of size 5 advances `pos` by 14: 8 for its header, 5 of payload and 1 of padding.
        pos += 8 + uint64_t{size} + (size & 1);
    }
    // A data chunk that was found has an offset of at least 20, so 0 can stand for none.
    if (!has_fmt || header.data_offset == 0) return bad_file;
    if ((header.channels != 1 && header.channels != 2) || header.block_align == 0) return bad_parameters;

    const uint32_t samples_per_frame = max_frame_samples(header.codec);
    header.skip = fact_offset + (header.codec == AtracCodec::atrac3plus ? 368 : 69);
    // The division drops a partial last frame: 1000 bytes in frames of 300 count as 3. It relies
    // on the zero check of `block_align` above.
    int64_t samples = static_cast<int64_t>(header.data_size / header.block_align) * samples_per_frame;
    // Signed arithmetic lets a skip longer than the data end at 0, which is rejected below,
    // instead of wrapping.
    samples = std::max<int64_t>(samples - header.skip, 0);
    if (has_fact) samples = std::min<int64_t>(samples, fact_total);
    // Positions are signed 32-bit words for the game.
    samples = std::min<int64_t>(samples, INT32_MAX);
    if (samples == 0) return bad_file;
    header.end_sample = static_cast<int32_t>(samples - 1);
    // Loop points are rebased by `fact_offset`: with 2048, points 3048 and 9048 become 1000 and
    // 7000. A loop failing these tests keeps both fields at -1.
    if (has_loop && smpl_start >= fact_offset && smpl_end >= smpl_start) {
        const int64_t start = int64_t{smpl_start} - fact_offset;
        const int64_t end = int64_t{smpl_end} - fact_offset;
        // A loop whose points do not fit the game's signed words is no loop.
        if (start <= INT32_MAX) {
            header.loop_start = static_cast<int32_t>(start);
            header.loop_end = static_cast<int32_t>(std::min<int64_t>(end, header.end_sample));
        }
    }
    out = std::move(header);
    return 0;
}

}  // namespace kelvane::audio
