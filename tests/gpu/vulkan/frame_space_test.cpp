/*
 * Checks how draws are placed in a frame's vertex and index space and how neighbouring draws merge
 * into one. FakeFrame stands in for both the memory and the command recorder, so the tests read
 * back cursors, stored indices and issued draws instead of rendering. Some tests go through its
 * submit, which places a draw, merges it and then moves the cursor. Others set up a MergeGroup by
 * hand to reach vertex counts or raw layouts directly. A group's draw is recorded only once the
 * group is closed, by a flush or by a draw that cannot join, so a test has to close a group before
 * looking at its draw.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "gpu/vulkan/frame_space.h"
#include "tests/gpu/vulkan/fake_frame.h"
#include "tests/common/scoped_process_state.h"

namespace {

using namespace kelvane::gpu;

// A frame region over plain memory and a recorder that keeps what merging
// issues.
struct FakeFrame : test_support::FrameMemory, MergeCommands {
    MergeGroup group;
    struct Draw {
        uint64_t vertex_base, index_start;
        uint32_t count, first_instance;
    };
    std::vector<Draw> draws;
    int states = 0;

    FakeFrame() : FrameMemory(1 << 20, 1 << 20) {}
    void draw_indexed(uint64_t vertex_base, uint64_t index_start, uint32_t count, uint32_t first_instance) override {
        draws.push_back({vertex_base, index_start, count, first_instance});
    }
    void record_state() override { ++states; }

    // Places and merges one CPU-vertex triangle-list draw as submit does.
    bool submit(uint32_t vertex_count, std::vector<uint16_t> list, bool same_state = true, bool tight = true) {
        IndexedDraw draw;
        draw.vertex_count = vertex_count;
        draw.vertex_bytes = 40ull * vertex_count;
        const auto placement = place_indexed(region, group, draw, list.size(), true, false, tight);
        if (!placement) {
            return false;
        }
        merge_indexed(region, group, draw, placement->offset, list, same_state, false, false, *this);
        vertex_cursor = placement->next_cursor;
        return true;
    }
    // Counts from the start of the index memory, not from the current group: after a group of
    // three indices, entry 3 is the next group's first.
    uint16_t index_at(size_t i) const {
        uint16_t value;
        std::memcpy(&value, indices.data() + 2 * i, 2);
        return value;
    }
};

TEST(FrameSpace, WriteUniformAlignsAndReportsExhaustion) {
    FakeFrame frame;
    frame.vertex_cursor = 1000;
    const std::vector<uint8_t> block(256, 0xAB);
    uint32_t offset = 0;
    ASSERT_TRUE(write_uniform(frame.region, block.data(), block.size(), offset));
    EXPECT_EQ(offset, 1024u);
    EXPECT_EQ(frame.vertex_cursor, 1280u);
    EXPECT_EQ(frame.vertices[1024], 0xAB);

    frame.vertex_cursor = 1000;
    // One byte short: the block would start at 1024 and end at 1280, but the limit is 1279.
    frame.region.vertex_limit = 1024 + 255;
    test_support::Captured out(std::cout);
    // The event count may not start at zero here, so the expected reports are worked out from its
    // present value. A report is due whenever the count before the event is a multiple of 600.
    const uint64_t before = frame_space_events();
    int printed = 0;
    // 1201 events in a row hold at least two multiples of 600 wherever the count starts, and three
    // (i = 0, 600 and 1200) when it starts on one.
    for (int i = 0; i < 1201; ++i) {
        EXPECT_FALSE(write_uniform(frame.region, block.data(), block.size(), offset));
        if ((before + i) % 600 == 0) {
            ++printed;
        }
    }
    EXPECT_EQ(frame.vertex_cursor, 1000u);
    const std::string text = out.str();
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("[render] a frame ran out of vertex space; the draws past it are not drawn (",
                                        at)) != std::string::npos;
         ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, size_t(printed));
    EXPECT_GE(printed, 2);
}

TEST(DrawMerging, TightDrawsJoinOneGroupWithRebasedIndices) {
    FakeFrame frame;
    ASSERT_TRUE(frame.submit(3, {0, 1, 2}));
    ASSERT_TRUE(frame.submit(4, {0, 1, 2, 2, 1, 3}));
    EXPECT_EQ(frame.states, 1);
    EXPECT_EQ(frame.group.draws, 2u);
    EXPECT_EQ(frame.vertex_cursor, 280u);  // the second starts at 120, unrounded
    flush_group_into(frame.group, frame);
    ASSERT_EQ(frame.draws.size(), 1u);
    EXPECT_EQ(frame.draws[0].count, 9u);
    EXPECT_EQ(frame.draws[0].first_instance, 0u);
    // The second draw starts at byte 120, which is vertex 120 / 40 = 3, so 3 is added to each of
    // its indices: 2, 1, 3 become 5, 4, 6.
    const uint16_t expected[] = {0, 1, 2, 3, 4, 5, 5, 4, 6};
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(frame.index_at(i), expected[i]) << i;
    }
    flush_group_into(frame.group, frame);  // closed: nothing more
    EXPECT_EQ(frame.draws.size(), 1u);
}

TEST(DrawMerging, GroupsBreakOnTheJoinRules) {
    struct Case {
        const char* name;
        bool tight;
        bool same_state;
        bool uniform_between;
        // Byte where the second draw's vertices start. The first ends at 120: untight placement
        // rounds that to 128, another state leaves it at 120 so that the state alone breaks the
        // group, and the 16-byte uniform block goes to 256 and ends at 272.
        uint64_t second_offset;
    };
    const Case cases[] = {
        {"untight placement rounds to 16", false, true, false, 128},
        {"another state", true, false, false, 120},
        {"a uniform block in between", true, true, true, 272},
    };
    for (const Case& c : cases) {
        FakeFrame frame;
        ASSERT_TRUE(frame.submit(3, {0, 1, 2}));
        if (c.uniform_between) {
            uint32_t offset;
            const uint8_t block[16] = {};
            ASSERT_TRUE(write_uniform(frame.region, block, sizeof(block), offset));
        }
        const uint64_t before = frame.vertex_cursor;
        ASSERT_TRUE(frame.submit(3, {0, 1, 2}, c.same_state, c.tight));
        // The second draw is 120 bytes long too, so taking that off the cursor gives its start.
        EXPECT_EQ(frame.vertex_cursor - 120, c.second_offset) << c.name << " (cursor was " << before << ")";
        EXPECT_EQ(frame.states, 2) << c.name;
        // Only the first group has been issued, closed by the second draw; the second group is
        // still open.
        ASSERT_EQ(frame.draws.size(), 1u) << c.name;
        EXPECT_EQ(frame.draws[0].count, 3u) << c.name;
        EXPECT_EQ(frame.index_at(3), 0u) << c.name << ": the new group's indices start at 0";
    }
}

TEST(DrawMerging, SixtyFiveThousandFiveHundredThirtySixIndicesAtMost) {
    FakeFrame frame;
    MergeGroup group;
    group.open = true;
    IndexedDraw draw;
    draw.vertex_count = 2;
    uint32_t first = 0;
    // The group already holds 65,534 vertices, so two more take the indices 65534 and 65535, the
    // last that 16 bits can hold.
    group.vertex_end = 40ull * 65534;
    EXPECT_TRUE(joins_group(group, draw, group.vertex_end, true, false, false, first));
    EXPECT_EQ(first, 65534u);
    draw.vertex_count = 3;  // first + count would be 65,537
    EXPECT_FALSE(joins_group(group, draw, group.vertex_end, true, false, false, first));
    // Raw groups keep their stride, and checked decoding never merges.
    group.raw = true;
    group.stride = 12;
    group.vertex_end = 120;
    // Clears the vertex count left from the cases above, so that only the raw fields set next
    // matter.
    draw = {};
    draw.raw = true;
    draw.stride = 12;
    draw.vertex_count = 1;
    EXPECT_TRUE(joins_group(group, draw, 120, true, false, false, first));
    // A raw group counts in its own stride: 120 / 12 = 10.
    EXPECT_EQ(first, 10u);
    EXPECT_FALSE(joins_group(group, draw, 120, true, true, false, first));
    draw.stride = 16;
    EXPECT_FALSE(joins_group(group, draw, 120, true, false, false, first));
}

TEST(DrawMerging, IndicesWrapAtSixteenBits) {
    FakeFrame frame;
    MergeGroup& group = frame.group;
    group.open = true;
    // 65,000 vertices plus the draw's 10 stay within 65,536, so the draw joins although one of its
    // list entries goes past the range.
    group.vertex_end = 40ull * 65000;
    IndexedDraw draw;
    draw.vertex_count = 10;
    draw.vertex_bytes = 400;
    std::vector<uint16_t> list = {0, 600, 9};  // a malformed entry beyond the draw still wraps, never widens
    EXPECT_TRUE(merge_indexed(frame.region, group, draw, group.vertex_end, list, true, false, false, frame));
    EXPECT_EQ(frame.index_at(0), 65000u);
    // 65000 + 600 = 65600, which is stored as 65600 - 65536 = 64.
    EXPECT_EQ(frame.index_at(1), uint16_t(65600));
    EXPECT_EQ(frame.index_at(2), 65009u);
}

TEST(DrawMerging, RawGroupsDrawWithTheirVertexBaseAsFirstInstance) {
    FakeFrame frame;
    MergeGroup& group = frame.group;
    group.open = true;
    group.raw = true;
    group.vertex_base = 4096;
    group.index_count = 6;
    flush_group_into(group, frame);
    ASSERT_EQ(frame.draws.size(), 1u);
    EXPECT_EQ(frame.draws[0].first_instance, 4096u);
}

TEST(FramePlacement, UnmergedIndicesFollowTheVerticesAndLimitsDropDraws) {
    FakeFrame frame;
    frame.vertex_cursor = 16;
    IndexedDraw draw;
    draw.vertex_bytes = 120;
    draw.vertex_count = 3;
    auto placement = place_indexed(frame.region, frame.group, draw, 3, false, false, true);
    ASSERT_TRUE(placement);
    EXPECT_EQ(placement->offset, 16u);
    // The vertices run from 16 to 136 and the three 16-bit indices take the 6 bytes after them,
    // leaving the cursor at 142.
    EXPECT_EQ(placement->index_offset, 136u);
    EXPECT_EQ(placement->next_cursor, 142u);

    test_support::Captured out(std::cout);
    bool vertex_space_short = false;
    frame.region.vertex_limit = 100;
    EXPECT_FALSE(place_indexed(frame.region, frame.group, draw, 3, true, false, true, &vertex_space_short));
    EXPECT_TRUE(vertex_space_short);
    EXPECT_FALSE(place_expanded(frame.region, 120));
    // With room for the vertices again, only the index space can make the next placement fail. The
    // flag is still true from the earlier call, so the call itself has to clear it.
    frame.region.vertex_limit = 1 << 20;
    frame.region.index_limit = 8;
    EXPECT_FALSE(place_indexed(frame.region, frame.group, draw, 3, true, false, true, &vertex_space_short));
    EXPECT_FALSE(vertex_space_short);  // the index space ran out
    // Expanded vertices need no index space, so the small index limit does not stop them.
    EXPECT_TRUE(place_expanded(frame.region, 120));
}

// Expanded vertices are floats: after unmerged indices (or raw bytes) that
// end off a word they start at the next one.
TEST(FramePlacement, ExpandedVerticesStartOnAWord) {
    FakeFrame frame;
    frame.vertex_cursor = 142;
    EXPECT_EQ(place_expanded(frame.region, 120), std::optional<uint64_t>(144));
    frame.vertex_cursor = 160;
    EXPECT_EQ(place_expanded(frame.region, 120), std::optional<uint64_t>(160));
    test_support::Captured out(std::cout);
    frame.vertex_cursor = 142;
    // Unrounded, 142 + 120 = 262 would fit, so this also shows that the limit is checked after
    // rounding.
    frame.region.vertex_limit = 263;  // 144 + 120 does not fit
    EXPECT_FALSE(place_expanded(frame.region, 120));
}

}  // namespace
