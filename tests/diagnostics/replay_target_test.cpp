// Records applied to replay targets on the null backend: memory, words and
// block transfers in each target's own guest memory, and the messages for
// payloads that do not parse.
#include "diagnostics/replay_target.h"

#include <gtest/gtest.h>

#include "core/guest_memory.h"
#include "diagnostics/gerec_reader.h"
#include "gerec_test_support.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"

namespace {

using vesk::gerec::Kind;
using vesk::gerec::Writer;
using vesk::replay::BadFile;
using vesk::replay::RecordEntry;
using vesk::replay::ReplayTarget;
using vesk::replay::Targets;

constexpr uint32_t kRam = ambrel::kRamBase;

// Holds two targets on the null backend and sends each record to both, so a test can see that an
// effect reaches every target without the targets sharing memory.
class ReplayTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the targets are made, so that whatever looks up this variable while they are
        // built finds the temporary folder.
        env.set("VESK_DATA_DIR", folder.path().string());
        for (const char* label : {"a: null", "b: null"}) {
            targets.push_back(std::make_unique<ReplayTarget>(label));
            std::string error;
            // A fatal failure in SetUp keeps the test body from running, so the tests can use both
            // targets without checking them.
            ASSERT_TRUE(vesk::replay::make_replay_target(*targets.back(), "null", 0, error)) << error;
        }
    }

    // The entry holds a bare pointer, so the payload is first copied into the fixture, where it
    // outlives this call. Growing the outer vector moves the inner ones and leaves their buffers
    // in place, so earlier pointers stay valid. The default number is the 42 in the expected
    // messages.
    void apply(Kind kind, const std::vector<uint8_t>& payload, uint64_t number = 42) {
        payloads.push_back(payload);
        const RecordEntry entry{static_cast<uint8_t>(kind), payloads.back().data(),
                                static_cast<uint32_t>(payloads.back().size())};
        vesk::replay::apply_record(number, entry, targets);
    }

    // This really applies the record: one that parses changes the targets, and its effects remain
    // for later checks in the same test.
    std::string error_of(Kind kind, const std::vector<uint8_t>& payload) {
        try {
            apply(kind, payload);
        } catch (const BadFile& error) {
            return error.what();
        }
        return "";
    }

    ambrel::GuestMemory& memory(size_t k) { return *targets[k]->memory; }

    // Members are destroyed in reverse order, so the targets are gone before the environment and
    // the folder they were made with.
    test_support::TempFolder folder;
    test_support::ScopedEnv env;
    Targets targets;
    std::vector<std::vector<uint8_t>> payloads;
};

TEST_F(ReplayTargetTest, MemoryAndWordsLandInEveryTargetsOwnMemory) {
    Writer bytes;
    // A Memory payload is an address, a byte count and the bytes themselves.
    bytes.u32(kRam + 0x100);
    bytes.u32(3);
    bytes.run(std::vector<uint8_t>{7, 8, 9}.data(), 3);
    apply(Kind::Memory, bytes.bytes);
    Writer outside;
    outside.u32(0x0A000000);
    outside.u32(2);
    outside.u16(0xFFFF);
    apply(Kind::Memory, outside.bytes);
    Writer words;
    // A Words payload is an address, a step in bytes, a count and the words. With a step of 256
    // the first word lands 256 bytes before the end of RAM and the second exactly at the end.
    words.u32(kRam + 0x02000000 - 256);
    words.u32(256);
    words.u32(2);  // the second word lies past the end of RAM
    words.u32(0xAABBCCDD);
    words.u32(0x11223344);
    apply(Kind::Words, words.bytes);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(memory(k).load8(kRam + 0x101), 8u);
        EXPECT_EQ(memory(k).load32(kRam + 0x02000000 - 256), 0xAABBCCDDu);
        // Data outside memory is counted, not refused: 2 bytes from the Memory record and 4 from
        // the second word.
        EXPECT_EQ(targets[k]->bytes_outside, 2u + 4u);
    }
    EXPECT_NE(&memory(0), &memory(1));
}

// The row copy waits for the Memory records of the source that follow the
// Transfer record, and happens at the next other record.
TEST_F(ReplayTargetTest, ATransferCopiesItsRowsOnceItsSourceArrived) {
    Writer transfer;
    // Source address, row length 4, x 1, y 1; destination address, row length 8, x 2, y 0; then
    // width 2, height 2 and 4 bytes a pixel. The first pixel therefore goes to offset 2 * 4 = 8
    // and the second row starts 8 * 4 = 32 bytes later.
    transfer.put(kelvane::gpu::BlockTransfer{kRam, 4, 1, 1, kRam + 0x1000, 8, 2, 0, 2, 2, 4});
    apply(Kind::Transfer, transfer.bytes);
    Writer source;
    source.u32(kRam);
    // 48 bytes are 12 words, or three rows of 4: enough for source rows 1 and 2.
    source.u32(48);
    for (uint32_t i = 0; i < 12; ++i) source.u32(0x100 + i);
    apply(Kind::Memory, source.bytes);
    // Still waiting: the Memory record filled the source but did not start the copy.
    EXPECT_TRUE(targets[0]->pending_set);
    EXPECT_EQ(memory(0).load32(kRam + 0x1000 + 8), 0u);
    apply(Kind::DisplayList, {});
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_FALSE(targets[k]->pending_set);
        // Source pixel (1, 1) of rows 4 pixels wide is word 5.
        EXPECT_EQ(memory(k).load32(kRam + 0x1000 + 8), 0x105u);
        EXPECT_EQ(memory(k).load32(kRam + 0x1000 + 12), 0x106u);
        // The second row reads source pixel (1, 2), word 2 * 4 + 1 = 9.
        EXPECT_EQ(memory(k).load32(kRam + 0x1000 + 32 + 8), 0x109u);
    }
    Writer off_the_end;
    // Two rows of 16 bytes that start 8 bytes before offset 0x200000 of video memory, so they run
    // past it.
    off_the_end.put(kelvane::gpu::BlockTransfer{kRam, 4, 0, 0, ambrel::kVramBase + 0x1FFFF8, 4, 0, 0, 4, 2, 4});
    apply(Kind::Transfer, off_the_end.bytes);
    // Ending the frame also carries out a waiting transfer, but for this target alone; the other
    // one still holds its own.
    EXPECT_TRUE(vesk::replay::present_and_capture(*targets[0], ambrel::kVramBase, ""));
    EXPECT_EQ(targets[0]->transfers_outside, 1u);
    EXPECT_EQ(targets[1]->transfers_outside, 0u);  // its frame has not ended yet
}

TEST_F(ReplayTargetTest, PayloadsThatDoNotParseAreNamed) {
    Writer short_memory;
    short_memory.u32(kRam);
    short_memory.u32(0xFFFFFFFF);
    Writer short_words;
    short_words.u32(kRam);
    short_words.u32(256);
    // Times 4 this is 0x100000004, which 32 bits would shorten to 4.
    short_words.u32(0x40000001);  // a count whose bytes overflow 32 bits
    Writer short_upload;
    short_upload.u32(kRam);
    short_upload.u32(0x10000);
    // In 32 bits 2^34 would wrap to 0, and a payload with no pixels would seem complete.
    short_upload.u32(0x10000);  // W x H x 4 is 2^34
    Writer huge_transfer;
    huge_transfer.put(kelvane::gpu::BlockTransfer{kRam, 0, 0, 0, kRam, 0, 0, 0, 1, 0xFFFFFFFF, 4});
    kelvane::gpu::DrawCall out_of_range;
    out_of_range.vertices.resize(2);
    // Two vertices allow indices 0 and 1, so 2 is the first one out of range.
    out_of_range.indices = {0, 2};
    kelvane::gpu::DrawCall odd_raw;
    const uint8_t raw[12] = {};
    odd_raw.raw_vertices = raw;
    odd_raw.raw_vertex_count = 3;
    odd_raw.raw_vertex_stride = 4;
    std::vector<uint8_t> odd_raw_payload = gerec_test::draw_payload(odd_raw);
    // The stride word sits before the byte count: 3 x 5 is not 12.
    const size_t tail = 12 + 12 + 1 + 25 + 8 + gerec_test::kGroupA + gerec_test::kGroupB + gerec_test::kGroupC;
    odd_raw_payload[odd_raw_payload.size() - tail + 4] = 5;
    // The four bytes after the lone 1 are a little-endian length of 9, but a single byte follows.
    std::vector<uint8_t> depth{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 9, 0, 0, 0, 'x'};

    struct Case {
        Kind kind;
        std::vector<uint8_t> payload;
        const char* message;
    };
    const Case cases[] = {
        {Kind::Memory, short_memory.bytes, "record 42 (Memory): the bytes are cut short"},
        {Kind::Words, short_words.bytes, "record 42 (Words): the words are cut short"},
        {Kind::Draw, {3, 1, 0, 0, 0}, "record 42 (Draw): the draw does not parse"},
        {Kind::Draw, gerec_test::draw_payload(out_of_range), "record 42 (Draw): the draw does not parse"},
        {Kind::Draw, odd_raw_payload, "record 42 (Draw): the draw does not parse"},
        {Kind::Transfer, std::vector<uint8_t>(40), "record 42 (Transfer): the transfer does not parse"},
        {Kind::Transfer, huge_transfer.bytes, "record 42 (Transfer): the transfer does not parse"},
        {Kind::ReadBack, {1, 2, 3}, "record 42 (ReadBack): no address"},
        {Kind::WriteBackDepth, depth, "record 42 (WriteBackDepth): the arguments do not parse"},
        {Kind::Upload, short_upload.bytes, "record 42 (Upload): the pixels are cut short"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(c.kind, c.payload), c.message);
    }
    // The ones that parse.
    EXPECT_EQ(error_of(Kind::Draw, gerec_test::draw_payload(gerec_test::distinct_draw())), "");
    // With the stride back at 4, 3 x 4 matches the 12 bytes again, which shows that the stride
    // alone caused the refusal.
    odd_raw_payload[odd_raw_payload.size() - tail + 4] = 4;
    EXPECT_EQ(error_of(Kind::Draw, odd_raw_payload), "");
    // A one-byte FrameEnd and an unknown kind raise no error when applied; a FrameEnd is checked
    // when the recording is indexed.
    EXPECT_EQ(error_of(Kind::FrameEnd, {1}), "");
    EXPECT_EQ(error_of(static_cast<Kind>(200), {}), "");
    // The two draws that parsed. The three refused Draw cases were not submitted.
    EXPECT_EQ(targets[0]->backend->draws_submitted(), 2u);
}

TEST(ReplayTargetMaking, AnUnknownBackendListsTheRegisteredOnes) {
    ReplayTarget target("nosuch");
    std::string error;
    EXPECT_FALSE(vesk::replay::make_replay_target(target, "nosuch", 0, error));
    std::string names;
    // The space goes before each name, so the list can follow the colon directly, and the searches
    // below match from the start of a name.
    for (const std::string& name : kelvane::gpu::backend_names()) names += " " + name;
    EXPECT_EQ(error, "there is no GE backend nosuch (there are:" + names + ")");
    EXPECT_NE(names.find(" null"), std::string::npos);
    EXPECT_NE(names.find(" record"), std::string::npos);
    EXPECT_NE(names.find(" vulkan"), std::string::npos);
}

}  // namespace
