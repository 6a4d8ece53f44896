// scePsmf: the header kept by the game's record address, the stream table
// and the chosen stream, and records the library cannot read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "movie/psmf.h"
#include "tests/movie/movie_handlers.h"

namespace movie_test {
namespace {

// Checks the calls that read a movie header from guest memory and answer questions about it. A
// test builds a header with psmf_file, copies it to kFile and sets it on a record; later calls
// name the record by its address. One stream of the table can be chosen, and the calls for type,
// audio and video information answer for that choice. The tests also cover a failed set, a
// repeated set and more records than are remembered.
constexpr uint32_t kNotSet = 0x80615001;
constexpr uint32_t kNoStream = 0x80615025;
constexpr uint32_t kWrongKind = 0x80615100;
constexpr uint32_t kNotPsmf = 0x80615501;
constexpr uint32_t kRecord = kData;
constexpr uint32_t kFile = kData + 0x1000;
constexpr uint32_t kOut = kData + 0x4000;

class Psmf : public MovieHandlers {
protected:
    uint32_t psmf(const std::string& name, std::vector<uint32_t> args) {
        return hle("scePsmf", name, std::move(args));
    }

    // A header whose table holds (0xE0), (0xBD, 0x00) and (0xBD, 0x01).
    void set_three_streams() {
        std::vector<uint8_t> file = psmf_file({}, true, 3003, 90090);
        put_be(file, 128, 3, 2);
        file[162] = 0xBD;
        file[163] = 0x01;
        file[162 + 12] = 1;
        file[162 + 13] = 1;
        put(kFile, file);
        ASSERT_EQ(psmf("scePsmfSetPsmf", {kRecord, kFile}), 0u);
    }
};

TEST_F(Psmf, CallsBeforeTheRecordIsSetAnswerNotSet) {
    for (const char* name : {"scePsmfGetNumberOfStreams", "scePsmfGetPsmfVersion", "scePsmfSpecifyStream",
                             "scePsmfGetHeaderSize", "scePsmfGetVideoInfo"}) {
        EXPECT_EQ(psmf(name, {kRecord, 0, 0}), kNotSet) << name;
    }
}

TEST_F(Psmf, HeaderFieldsAndTheStreamTable) {
    set_three_streams();
    EXPECT_EQ(psmf("scePsmfGetPsmfVersion", {kRecord}), 0x35313030u);  // "0015", the first digit low
    EXPECT_EQ(psmf("scePsmfGetNumberOfStreams", {kRecord}), 3u);
    // Type 1 counts the audio entries, type 0 the video entry.
    EXPECT_EQ(psmf("scePsmfGetNumberOfSpecificStreams", {kRecord, 1}), 2u);
    EXPECT_EQ(psmf("scePsmfGetNumberOfSpecificStreams", {kRecord, 0}), 1u);
    struct Field {
        const char* name;
        uint32_t value;
    };
    // The stream size is 0 because the file was built without packs.
    const Field fields[] = {{"scePsmfGetHeaderSize", 2048},
                            {"scePsmfGetStreamSize", 0},
                            {"scePsmfGetPresentationStartTime", 3003},
                            {"scePsmfGetPresentationEndTime", 90090}};
    for (const Field& f : fields) {
        // The filler proves that the call wrote its answer, which matters most for the stream
        // size, where the right value is 0.
        store(kOut, 0xAAAAAAAA);
        EXPECT_EQ(psmf(f.name, {kRecord, kOut}), 0u) << f.name;
        EXPECT_EQ(load(kOut), f.value) << f.name;
        // A null output address is accepted and still answers 0.
        EXPECT_EQ(psmf(f.name, {kRecord, 0}), 0u) << f.name;
    }
}

TEST_F(Psmf, ChoosingStreams) {
    set_three_streams();
    // Setting a record chooses no stream by itself.
    EXPECT_EQ(psmf("scePsmfGetCurrentStreamNumber", {kRecord}), kNoStream);
    // Asks for audio stream 1, counted from 0 among the audio entries. Entry 0 is video, so the
    // choice is table index 2.
    EXPECT_EQ(psmf("scePsmfSpecifyStreamWithStreamTypeNumber", {kRecord, 1, 1}), 0u);
    EXPECT_EQ(psmf("scePsmfGetCurrentStreamNumber", {kRecord}), 2u);
    EXPECT_EQ(psmf("scePsmfSpecifyStreamWithStreamTypeNumber", {kRecord, 1, 2}), kNoStream);
    // Moves the choice away from index 2, so finding 2 again below is the work of the next call.
    EXPECT_EQ(psmf("scePsmfSpecifyStream", {kRecord, 0}), 0u);
    EXPECT_EQ(psmf("scePsmfSpecifyStreamWithStreamType", {kRecord, 1, 1}), 0u);
    EXPECT_EQ(psmf("scePsmfGetCurrentStreamNumber", {kRecord}), 2u);
    // 3 is one past the last index. A refused choice leaves the earlier one standing.
    for (const uint32_t bad : {0xFFFFFFFFu, 3u}) {
        EXPECT_EQ(psmf("scePsmfSpecifyStream", {kRecord, bad}), kNoStream);
        EXPECT_EQ(psmf("scePsmfGetCurrentStreamNumber", {kRecord}), 2u);
    }

    ASSERT_EQ(psmf("scePsmfGetCurrentStreamType", {kRecord, kOut, kOut + 4}), 0u);
    EXPECT_EQ(words_at(kOut, 2), (std::vector<uint32_t>{1, 1}));

    // Audio info of an entry whose rate code is not 2 has no rate.
    ASSERT_EQ(psmf("scePsmfGetAudioInfo", {kRecord, kOut}), 0u);
    EXPECT_EQ(words_at(kOut, 2), (std::vector<uint32_t>{1, 0}));
    // The filler must survive: a call for the wrong kind of stream writes nothing to its output.
    store(kOut, 0x55);
    EXPECT_EQ(psmf("scePsmfGetVideoInfo", {kRecord, kOut}), kWrongKind);
    EXPECT_EQ(load(kOut), 0x55u);

    ASSERT_EQ(psmf("scePsmfSpecifyStream", {kRecord, 0}), 0u);
    ASSERT_EQ(psmf("scePsmfGetVideoInfo", {kRecord, kOut}), 0u);
    // The table stores the size in units of 16 pixels: 30 * 16 = 480 and 17 * 16 = 272.
    EXPECT_EQ(words_at(kOut, 2), (std::vector<uint32_t>{480, 272}));
    EXPECT_EQ(psmf("scePsmfGetVideoInfo", {kRecord, 0}), 0u);
    EXPECT_EQ(psmf("scePsmfGetAudioInfo", {kRecord, kOut}), kWrongKind);

    // Setting the record again forgets the choice.
    set_three_streams();
    EXPECT_EQ(psmf("scePsmfGetCurrentStreamType", {kRecord, kOut, kOut + 4}), kNoStream);
}

TEST_F(Psmf, BytesThatAreNoHeader) {
    std::vector<uint8_t> file = psmf_file({}, true, 0, 0);
    file[3] = 'X';
    put(kFile, file);
    EXPECT_EQ(psmf("scePsmfSetPsmf", {kRecord, kFile}), kNotPsmf);
    EXPECT_EQ(psmf("scePsmfVerifyPsmf", {kFile}), kNotPsmf);
    // A table of 120 entries does not fit in the 2048 bytes read.
    file[3] = 'F';
    // The table would end at 130 + 120 * 16 = 2050, two bytes too far.
    put_be(file, 128, 120, 2);
    put(kFile, file);
    EXPECT_EQ(psmf("scePsmfVerifyPsmf", {kFile}), kNotPsmf);
    // A complete header in the last bytes of RAM: 2048 bytes cannot be read.
    put_be(file, 128, 1, 2);
    // Just 1000 bytes remain before the end of RAM. The magic and the one entry, which ends at
    // 146, lie within them, so the refusal comes from the length alone.
    const uint32_t tail = kernel_test::kRamEnd - 1000;
    put(tail, std::vector<uint8_t>(file.begin(), file.begin() + 1000));
    EXPECT_EQ(psmf("scePsmfSetPsmf", {kRecord, tail}), kNotPsmf);
    // The failed set did not register the record.
    EXPECT_EQ(psmf("scePsmfGetNumberOfStreams", {kRecord}), kNotSet);
    // A failed set leaves an earlier one in place.
    put(kFile, file);
    ASSERT_EQ(psmf("scePsmfSetPsmf", {kRecord, kFile}), 0u);
    EXPECT_EQ(psmf("scePsmfSetPsmf", {kRecord, tail}), kNotPsmf);
    EXPECT_EQ(psmf("scePsmfGetNumberOfStreams", {kRecord}), 1u);
}

TEST_F(Psmf, RecordsSetLongAgoAreForgotten) {
    put(kFile, psmf_file({}, false, 0, 0));
    // Runs once more than the number of records remembered, so the last set pushes out the first
    // record. The records lie 4 bytes apart and are told apart by address.
    for (uint32_t i = 0; i <= kelvane::movie::kRememberedPsmfRecords; ++i) {
        ASSERT_EQ(psmf("scePsmfSetPsmf", {kRecord + 4 * i, kFile}), 0u);
    }
    EXPECT_EQ(psmf("scePsmfGetNumberOfStreams", {kRecord}), kNotSet);
    EXPECT_EQ(psmf("scePsmfGetNumberOfStreams", {kRecord + 4}), 1u);
    // Setting a known record again does not count as a new one.
    ASSERT_EQ(psmf("scePsmfSetPsmf", {kRecord + 4, kFile}), 0u);
    EXPECT_EQ(psmf("scePsmfGetNumberOfStreams", {kRecord + 8}), 1u);
}

}  // namespace
}  // namespace movie_test
