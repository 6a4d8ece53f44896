// A .gerec recording loaded whole, checked once and indexed by record and by
// frame, so that a player can start any frame or stop after any draw
// without parsing the framing again.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::replay {

// An unreadable or malformed recording, or a record that does not parse.
class BadFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RecordEntry {
    uint8_t kind = 0;
    const uint8_t* payload = nullptr;  // inside Recording::bytes
    uint32_t length = 0;
};

struct RecordedFrame {
    uint32_t number = 0;
    uint32_t display_address = 0;
    uint64_t presented = 0;
    uint64_t draws = 0;
    uint32_t draws_in_frame = 0;
    uint32_t records_in_frame = 0;
    uint8_t image_kind = 0;
    uint32_t image_width = 0;
    uint32_t image_height = 0;
    const uint8_t* image = nullptr;  // the recorded BMP inside Recording::bytes; null without one
    uint32_t image_length = 0;
    uint64_t first_record = 0;
    uint64_t frame_end = 0;  // the FrameEnd record, not part of the frame's records
    std::vector<uint64_t> draw_records;
};

struct Recording {
    std::vector<uint8_t> bytes;
    uint32_t version = 0;
    uint32_t first_frame = 0;
    uint32_t frame_count = 0;
    std::string inner;
    std::string prefix;
    std::vector<RecordEntry> records;  // record 0 is the Begin record
    std::vector<RecordedFrame> frames;
    bool end_seen = false;

    Recording() = default;
    // Entries point into `bytes`, which a move keeps where it is.
    Recording(Recording&&) = default;
    Recording& operator=(Recording&&) = default;
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
};

// Throws BadFile.
Recording load_recording(const std::string& path);
// The same from bytes already in memory; `path` names them in messages.
Recording index_recording(std::vector<uint8_t> bytes, const std::string& path);

}  // namespace vesk::replay
