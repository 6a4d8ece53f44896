// Loading a recording: the messages for files that are not whole
// recordings, word for word, and the index of records and frames.
#include "diagnostics/replay_recording.h"

#include <gtest/gtest.h>

#include <fstream>

#include "gerec_test_support.h"
#include "tests/common/temp_folder.h"

namespace {

using gerec_test::FileBuilder;
using vesk::gerec::Kind;
using vesk::gerec::Writer;
using vesk::replay::BadFile;
using vesk::replay::index_recording;
using vesk::replay::Recording;

// index_recording reports a refusal by throwing BadFile; its text is returned, or an empty string
// if the bytes were accepted. The name is just a label for the messages, since the bytes come from
// memory. Other exceptions pass through and fail the test.
std::string load_error(const std::vector<uint8_t>& bytes) {
    try {
        index_recording(bytes, "f.gerec");
    } catch (const BadFile& error) {
        return error.what();
    }
    return "";
}

std::vector<uint8_t> draw() {
    return gerec_test::draw_payload(kelvane::gpu::DrawCall{});
}

TEST(ReplayRecording, FilesThatAreNotWholeRecordingsAreRefusedWithTheirMessage) {
    // A builder without records holds the bare 12-byte file header, which the next cases alter one
    // byte at a time.
    std::vector<uint8_t> header = FileBuilder().bytes;
    std::vector<uint8_t> wrong_magic = header;
    wrong_magic[3] = 'X';
    std::vector<uint8_t> version_zero = header;
    // Byte 8 is the low byte of the version, right after the 8 bytes of magic.
    version_zero[8] = 0;
    std::vector<uint8_t> short_header = FileBuilder().begin().bytes;
    short_header.insert(short_header.end(), {2, 0, 0, 0});  // 4 bytes of a header at offset 12 + 5 + Begin
    // The offset where record 1 starts. Both messages about cut records give the start of the
    // record header, not the place where the bytes run out.
    const size_t begin_end = FileBuilder().begin().bytes.size();
    std::vector<uint8_t> cut = FileBuilder().begin().record(Kind::Memory, std::vector<uint8_t>(20)).bytes;
    // 19 of the 20 payload bytes remain, yet the message gives the declared 20.
    cut.resize(cut.size() - 1);
    FileBuilder bad_begin;
    Writer begin;
    begin.u32(1);
    begin.u32(3);
    begin.u32(100);  // a name longer than the payload
    bad_begin.record(Kind::Begin, begin);
    // The payload stops after two words. Its record header is correct, so the refusal comes from
    // parsing the FrameEnd and not from the record walk.
    FileBuilder bad_frame_end = FileBuilder().begin();
    Writer frame_end;
    frame_end.u32(1);
    frame_end.u32(0);
    bad_frame_end.record(Kind::FrameEnd, frame_end);
    FileBuilder long_image = FileBuilder().begin();
    {
        FileBuilder one = FileBuilder().begin().frame_end(1, 0, 0, {1, 2, 3});
        std::vector<uint8_t> bytes = one.bytes;
        // The record ends with a 4-byte image length and the 3 image bytes, so size - 3 - 4 is the
        // low byte of that length. The record's own length still fits the file; just the inner
        // count overruns.
        bytes[bytes.size() - 3 - 4] = 4;  // the image length says 4, 3 bytes follow
        long_image.bytes = bytes;
    }

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    // The cases go from the file header through the record headers to the payloads. A Begin that
    // comes second does not count, and draws followed by End make no frame without a FrameEnd.
    const Case cases[] = {
        {"11 bytes", std::vector<uint8_t>(header.begin(), header.begin() + 11),
         "f.gerec is not a GE recording (no KVGEREC magic)"},
        {"a wrong magic", wrong_magic, "f.gerec is not a GE recording (no KVGEREC magic)"},
        {"version 0", version_zero, "f.gerec: format version 0"},
        {"no records", header, "f.gerec: no Begin record"},
        {"no Begin first", FileBuilder().record(Kind::DisplayList, std::vector<uint8_t>{}).begin().bytes, "f.gerec: no Begin record"},
        {"a header cut short", short_header,
         "f.gerec: a record header is cut short at byte " + std::to_string(begin_end)},
        {"a payload cut short", cut,
         "f.gerec: record 1 (Memory, 20 bytes) is cut short at byte " + std::to_string(begin_end)},
        {"a Begin that does not parse", bad_begin.bytes, "f.gerec: the Begin record does not parse"},
        {"a FrameEnd that does not parse", bad_frame_end.bytes, "f.gerec: the FrameEnd record 1 does not parse"},
        {"a FrameEnd image past its payload", long_image.bytes, "f.gerec: the FrameEnd record 1 does not parse"},
        {"no whole frame", FileBuilder().begin().record(Kind::Draw, draw()).end(0, 2).bytes,
         "f.gerec holds no whole frame"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load_error(c.bytes), c.message) << c.what;
    }
}

TEST(ReplayRecording, AFileThatCannotBeOpenedIsNamed) {
    test_support::TempFolder folder;
    const std::string missing = (folder / "missing.gerec").string();
    try {
        vesk::replay::load_recording(missing);
        // Reached only when nothing was thrown; without it a load that succeeded would pass
        // unnoticed.
        FAIL() << "loaded";
    } catch (const BadFile& error) {
        EXPECT_EQ(std::string(error.what()), "cannot read " + missing);
    }
}

TEST(ReplayRecording, RecordsAndFramesAreIndexed) {
    // Four bytes that start like a BMP but hold no picture: indexing hands the image bytes on
    // without decoding them.
    const std::vector<uint8_t> image{'B', 'M', 0, 0};
    FileBuilder file = FileBuilder().begin("vulkan");
    // Begin is record 0, so the numbers start at 1 here. The first three arguments of frame_end
    // are the frame number, its draws and its records; the 3 records of frame 7 are 1 to 3,
    // without the FrameEnd itself.
    file.record(Kind::DisplayList, std::vector<uint8_t>{})          // 1
        .record(Kind::Draw, draw())              // 2
        .record(Kind::Draw, draw())              // 3
        .frame_end(7, 2, 3, image, 0x04088000)   // 4
        .record(Kind::Draw, draw())              // 5
        .frame_end(8, 1, 1)                      // 6
        .record(Kind::Draw, draw())              // 7: after the last FrameEnd
        .end(2, 8);
    std::vector<uint8_t> bytes = file.bytes;
    // Three bytes are too few for a record header and would be refused as cut short if reading
    // went on past End.
    bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF});  // ignored after End
    const Recording recording = index_recording(bytes, "f.gerec");
    EXPECT_EQ(recording.version, 1u);
    EXPECT_EQ(recording.first_frame, 1u);
    // This is the count from the Begin record. It is not held to the frames found, of which there
    // are 2.
    EXPECT_EQ(recording.frame_count, 3u);
    EXPECT_EQ(recording.inner, "vulkan");
    EXPECT_EQ(recording.prefix, "VESK");
    EXPECT_TRUE(recording.end_seen);
    // Begin, the seven numbered records and End. Record 7 is kept here although it belongs to no
    // frame.
    ASSERT_EQ(recording.records.size(), 9u);
    ASSERT_EQ(recording.frames.size(), 2u);
    const auto& first = recording.frames[0];
    EXPECT_EQ(first.number, 7u);
    EXPECT_EQ(first.display_address, 0x04088000u);
    // Begin belongs to no frame, so the first one starts at record 1; the next starts right after
    // the FrameEnd, at 4 + 1 = 5.
    EXPECT_EQ(first.first_record, 1u);
    EXPECT_EQ(first.frame_end, 4u);
    EXPECT_EQ(first.draw_records, (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(first.draws_in_frame, 2u);
    EXPECT_EQ(first.records_in_frame, 3u);
    EXPECT_EQ(first.image_width, 480u);
    // Fatal on failure, because the next check reads into the image.
    ASSERT_EQ(first.image_length, 4u);
    EXPECT_EQ(first.image[1], 'M');
    const auto& second = recording.frames[1];
    EXPECT_EQ(second.first_record, 5u);
    EXPECT_EQ(second.frame_end, 6u);
    EXPECT_EQ(second.draw_records, (std::vector<uint64_t>{5}));
    // A frame recorded without a picture has a null image, so users must test the pointer before
    // reading.
    EXPECT_EQ(second.image, nullptr);
}

TEST(ReplayRecording, AFileWithoutEndIsReadToItsLastRecord) {
    // End is optional: a file that stops after a whole record still loads, and end_seen tells the
    // two apart.
    const Recording recording = index_recording(FileBuilder().begin().frame_end(1, 0, 0).bytes, "f.gerec");
    EXPECT_FALSE(recording.end_seen);
    EXPECT_EQ(recording.frames.size(), 1u);
    // A higher version is read by the same rules.
    std::vector<uint8_t> later = FileBuilder().begin().frame_end(1, 0, 0).bytes;
    later[8] = 2;
    EXPECT_EQ(index_recording(later, "f.gerec").version, 2u);
}

}  // namespace
