/*
 * Loads a recording into memory and builds an index over it without copying payloads. The bytes
 * are moved into the Recording first, since record entries and frame images point into them. Three
 * passes then build on each other in order: the records are split by their length fields, the
 * Begin record is parsed for the data about the whole recording, and the records after it are
 * grouped into frames. A failed check throws BadFile, so a caller never receives a half-built
 * index.
 */
#include "diagnostics/replay_recording.h"

#include <cstring>
#include <limits>
#include <optional>
#include <fstream>
#include <iterator>
#include <utility>

#include "diagnostics/gerec_format.h"
#include "diagnostics/gerec_reader.h"
#include "platform/file.h"

namespace vesk::replay {

using gerec::Kind;

namespace {

uint32_t load_u32(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// A record is a kind byte, a four-byte length with the lowest byte first, and the payload. The
// walk stops after an End record, leaving later bytes unread, or at the end of the data, where
// end_seen stays false.
void index_records(Recording& recording, const std::string& path) {
    const std::vector<uint8_t>& bytes = recording.bytes;
    uint64_t position = gerec::kHeaderSize;
    while (position < bytes.size() && !recording.end_seen) {
        const uint64_t left = bytes.size() - position;
        if (left < gerec::kRecordHeaderSize) {
            throw BadFile(path + ": a record header is cut short at byte " + std::to_string(position));
        }
        const uint8_t kind = bytes[position];
        const uint32_t length = load_u32(bytes.data() + position + 1);
        // The test above makes left at least the header size, so this subtraction cannot wrap, and
        // a length that passes keeps position within the data.
        if (length > left - gerec::kRecordHeaderSize) {
            throw BadFile(path + ": record " + std::to_string(recording.records.size()) + " (" +
                          gerec::kind_name(static_cast<Kind>(kind)) + ", " + std::to_string(length) +
                          " bytes) is cut short at byte " + std::to_string(position));
        }
        recording.records.push_back({kind, bytes.data() + position + gerec::kRecordHeaderSize, length});
        position += gerec::kRecordHeaderSize + uint64_t{length};
        recording.end_seen = kind == static_cast<uint8_t>(Kind::End);
    }
}

void read_begin(Recording& recording, const std::string& path) {
    if (recording.records.empty() || recording.records.front().kind != static_cast<uint8_t>(Kind::Begin)) {
        throw BadFile(path + ": no Begin record");
    }
    const RecordEntry& begin = recording.records.front();
    gerec::Reader reader(begin.payload, begin.length);
    recording.first_frame = reader.u32();
    recording.frame_count = reader.u32();
    recording.inner = reader.text();
    recording.prefix = reader.text();
    if (reader.failed) {
        throw BadFile(path + ": the Begin record does not parse");
    }
}

// Frames are runs of records closed by a FrameEnd. With Begin at 0, draws at 2 and 4 and FrameEnd
// at 3 and 5, the first frame takes records 1 and 2 and the second takes record 4. Records after
// the last FrameEnd belong to no frame.
void index_frames(Recording& recording, const std::string& path) {
    uint64_t first = 1;
    std::vector<uint64_t> draws;
    for (uint64_t number = 1; number < recording.records.size(); ++number) {
        const RecordEntry& entry = recording.records[number];
        if (entry.kind == static_cast<uint8_t>(Kind::Draw)) {
            draws.push_back(number);
            continue;
        }
        if (entry.kind != static_cast<uint8_t>(Kind::FrameEnd)) {
            continue;
        }
        gerec::Reader reader(entry.payload, entry.length);
        RecordedFrame frame;
        frame.number = reader.u32();
        frame.display_address = reader.u32();
        frame.presented = reader.u64();
        frame.draws = reader.u64();
        frame.draws_in_frame = reader.u32();
        frame.records_in_frame = reader.u32();
        frame.image_kind = reader.u8();
        frame.image_width = reader.u32();
        frame.image_height = reader.u32();
        frame.image_length = reader.u32();
        const uint8_t* image = reader.bytes(frame.image_length);
        if (reader.failed) {
            throw BadFile(path + ": the FrameEnd record " + std::to_string(number) + " does not parse");
        }
        // A frame without an image gets a null pointer, whatever the reader returned for zero
        // bytes.
        frame.image = frame.image_length != 0 ? image : nullptr;
        frame.first_record = first;
        frame.frame_end = number;
        frame.draw_records = std::move(draws);
        // A moved-from vector has no promised content, so it is emptied before the next frame's
        // draws go in.
        draws.clear();
        recording.frames.push_back(std::move(frame));
        first = number + 1;
    }
    if (recording.frames.empty()) {
        throw BadFile(path + " holds no whole frame");
    }
}

}  // namespace

Recording index_recording(std::vector<uint8_t> bytes, const std::string& path) {
    Recording recording;
    recording.bytes = std::move(bytes);
    if (recording.bytes.size() < gerec::kHeaderSize ||
        std::memcmp(recording.bytes.data(), gerec::kMagic, sizeof(gerec::kMagic)) != 0) {
        throw BadFile(path + " is not a GE recording (no KVGEREC magic)");
    }
    recording.version = load_u32(recording.bytes.data() + 8);
    if (recording.version == 0) {
        throw BadFile(path + ": format version " + std::to_string(recording.version));
    }
    index_records(recording, path);
    read_begin(recording, path);
    index_frames(recording, path);
    return recording;
}

Recording load_recording(const std::string& path) {
    std::string error;
    std::optional<std::vector<uint8_t>> bytes =
        platform::read_regular_file(path, std::numeric_limits<uint64_t>::max(), error);
    if (!bytes) {
        throw BadFile("cannot read " + path);
    }
    return index_recording(std::move(*bytes), path);
}

}  // namespace vesk::replay
