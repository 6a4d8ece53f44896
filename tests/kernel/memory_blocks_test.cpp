/*
 * Checks how the kernel object hands out and takes back blocks of user memory. Each test sets the
 * list of free ranges, allocates or frees through the kernel, then compares the remaining ranges,
 * the block records and the error codes. The free list is shared state that a test replaces
 * directly, while block records and uids carry on from one allocation to the next.
 */
#include <string>
#include <vector>

#include "core/error.h"
#include "kernel_fixture.h"

namespace kernel_test {
namespace {

using kelvane::FreeRange;

// Aligned to 256 bytes but not to 64 KiB, so a block with a larger alignment has to leave a gap in
// front: 0x08A00100 rounds up to 0x08A10000.
constexpr uint32_t kStart = 0x08A00100;
constexpr uint32_t kSize = kRamEnd - kStart;  // 0x015FFF00

// Half-open, so neighbouring ranges share a number: one ends where the next begins.
struct Range {
    uint32_t begin;
    uint32_t end;
    bool operator==(const Range&) const = default;
};

std::vector<Range> ranges_of(const std::vector<FreeRange>& ranges) {
    std::vector<Range> out;
    for (const FreeRange& r : ranges) {
        out.push_back({r.address, r.address + r.size});
    }
    return out;
}

// GoogleTest finds this operator through the type's namespace and prints failed comparisons as hex
// ranges instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Range& r) {
    return out << "[" << ambrel::hex32(r.begin) << ", " << ambrel::hex32(r.end) << ")";
}

class MemoryBlocks : public KernelTest {
protected:
    // Replaces the free list only. Blocks from earlier cases keep their records and uids, which is
    // why the tests read next_uid afresh instead of expecting a fixed number.
    void reset() { k().free_ranges = {FreeRange{kStart, kSize}}; }
};

// Sizes round up to 256 bytes and the remaining ranges show where the block was cut out. For
// "highest aligned", 0x0A000000 - 0x1000 is 0x09FFF000, which rounds down to 0x09F00000 and leaves
// a range on both sides. For "one byte too many", 0x015FFF01 rounds up to 0x01600000, more than
// the range holds.
TEST_F(MemoryBlocks, PlacementTable) {
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t size;
        uint32_t extra;
        uint32_t result;  // the block's address, or an error code
        std::vector<Range> left;
    };
    constexpr uint32_t kNoMemory = kelvane::kErrorNoMemory;
    constexpr uint32_t kIllegal = kelvane::kErrorIllegalArgument;
    // A refused request must leave the free list exactly as it was.
    const std::vector<Range> whole = {{kStart, kRamEnd}};
    const Case cases[] = {
        {"lowest", 0, 1, 0, kStart, {{kStart + 0x100, kRamEnd}}},
        {"highest", 1, 0x40000, 0, kRamEnd - 0x40000, {{kStart, kRamEnd - 0x40000}}},
        {"highest ignores extra", 1, 0x100, 0x10000, kRamEnd - 0x100, {{kStart, kRamEnd - 0x100}}},
        {"lowest aligned", 3, 0x100, 0x10000, 0x08A10000,
         {{kStart, 0x08A10000}, {0x08A10100, kRamEnd}}},
        {"small alignment counts as 256", 3, 0x100, 0x80, kStart, {{kStart + 0x100, kRamEnd}}},
        {"alignment 0 is 256", 3, 0x100, 0, kStart, {{kStart + 0x100, kRamEnd}}},
        {"highest aligned", 4, 0x1000, 0x100000, 0x09F00000,
         {{kStart, 0x09F00000}, {0x09F01000, kRamEnd}}},
        {"at an address, rounded down", 2, 0x100, 0x08B00080, 0x08B00000,
         {{kStart, 0x08B00000}, {0x08B00100, kRamEnd}}},
        {"at the end", 2, 0x100, kRamEnd - 0x100, kRamEnd - 0x100, {{kStart, kRamEnd - 0x100}}},
        {"at an address below user memory", 2, 0x100, 0x08A00000, kNoMemory, whole},
        {"exact fit", 0, kSize, 0, kStart, {}},
        {"one byte too many", 0, kSize + 1, 0, kNoMemory, whole},
        {"size 0", 0, 0, 0, kIllegal, whole},
        {"size 0 before the type", 5, 0, 0, kIllegal, whole},
        {"alignment not a power of two", 3, 0x100, 3, kIllegal, whole},
        {"alignment 0x30", 4, 0x100, 0x30, kIllegal, whole},
        {"type 5", 5, 0x100, 0, kelvane::kErrorIllegalMemoryBlockType, whole},
        // Near 2^32 the rounded size or the end address needs 33 bits.
        {"size 2^32 - 1 lowest", 0, 0xFFFFFFFF, 0, kNoMemory, whole},
        {"size 2^32 - 255 highest", 1, 0xFFFFFF01, 0, kNoMemory, whole},
        {"size 2^32 - 1 at an address", 2, 0xFFFFFFFF, kStart, kNoMemory, whole},
        {"address near 2^32", 2, 0x200, 0xFFFFFF00, kNoMemory, whole},
        {"alignment 2^31 lowest", 3, 0x100, 0x80000000, kNoMemory, whole},
        {"alignment 2^31 highest", 4, 0x100, 0x80000000, kNoMemory, whole},
        {"size 2^32 - 1 highest aligned", 4, 0xFFFFFFFF, 0x1000, kNoMemory, whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const int32_t next = k().next_uid;
        const int32_t result = k().allocate_block(c.name, c.type, c.size, c.extra);
        EXPECT_EQ(ranges_of(k().free_ranges), c.left);
        // Error codes have the top bit set, so they are negative as int32_t, while uids are
        // positive. A failed call must not use up a uid either.
        if (result < 0) {
            EXPECT_EQ(static_cast<uint32_t>(result), c.result);
            EXPECT_EQ(k().next_uid, next);
            continue;
        }
        EXPECT_EQ(result, next);
        const kelvane::MemoryBlock* block = k().find_block(result);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->name, c.name);
        EXPECT_EQ(block->address, c.result);
        // The record holds the rounded size, not the requested one: 1 becomes 256.
        EXPECT_EQ(block->size, (c.size + 255) & ~255u);
    }
}

TEST_F(MemoryBlocks, FirstFitSkipsRangesTooSmallAfterAlignment) {
    k().free_ranges = {{0x08A00100, 0x1000}, {0x08B00000, 0x1000}, {0x08C00100, 0x20000}};
    // The first range is large enough but not once aligned to 64 KiB.
    const int32_t low = k().allocate_block("low", 3, 0x1000, 0x10000);
    // In the first range 0x08A00100 rounds up to 0x08A10000, past its end at 0x08A01100. The
    // second range fits exactly and vanishes from the list.
    EXPECT_EQ(k().find_block(low)->address, 0x08B00000u);
    const int32_t high = k().allocate_block("high", 4, 0x1000, 0x10000);
    // The last range ends at 0x08C20100; less 0x1000 that is 0x08C1F100, and rounding down to 64
    // KiB gives 0x08C10000. The range splits into 0xFF00 bytes below the block and 0xF100 above
    // it.
    EXPECT_EQ(k().find_block(high)->address, 0x08C10000u);
    EXPECT_EQ(ranges_of(k().free_ranges),
              (std::vector<Range>{{0x08A00100, 0x08A01100},
                                  {0x08C00100, 0x08C10000},
                                  {0x08C11000, 0x08C20100}}));
    EXPECT_EQ(k().free_memory(), 0x1000u + 0xFF00u + 0xF100u);
    EXPECT_EQ(k().largest_free_memory(), 0xFF00u);
}

TEST_F(MemoryBlocks, FreeingMergesNeighboursInAnyOrder) {
    // All six orders of three blocks, so a freed block meets a free neighbour below, above, on
    // both sides or on neither.
    const std::vector<std::vector<int>> orders = {
        {0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}, {0, 2, 1}, {2, 0, 1},
    };
    for (const std::vector<int>& order : orders) {
        SCOPED_TRACE(::testing::PrintToString(order));
        reset();
        int32_t blocks[3];
        for (int32_t& block : blocks) {
            block = k().allocate_block("b", 0, 0x300, 0);
        }
        // A fourth block keeps the three apart from the rest of the range.
        const int32_t tail = k().allocate_block("tail", 0, 0x100, 0);
        ASSERT_GT(tail, 0);
        for (int index : order) {
            EXPECT_EQ(k().free_block(blocks[index]), 0);
        }
        // Three blocks of 0x300 join into one range of 0x900; the tail still separates it from the
        // rest.
        EXPECT_EQ(ranges_of(k().free_ranges),
                  (std::vector<Range>{{kStart, kStart + 0x900}, {kStart + 0xA00, kRamEnd}}));
        // The tail touches free memory on both sides, so freeing it must join three pieces into
        // the one starting range.
        EXPECT_EQ(k().free_block(tail), 0);
        EXPECT_EQ(ranges_of(k().free_ranges), (std::vector<Range>{{kStart, kRamEnd}}));
        EXPECT_EQ(k().free_memory(), kSize);
        EXPECT_EQ(k().largest_free_memory(), kSize);
    }
}

TEST_F(MemoryBlocks, FreeingWhatIsNoBlock) {
    start_loader();
    const int32_t thread_uid = create("t", 1, 0x20);
    // A live uid of another kind of object is refused just like one that does not exist.
    EXPECT_EQ(static_cast<uint32_t>(k().free_block(thread_uid)), kelvane::kErrorUnknownMemoryBlock);
    const int32_t block = k().allocate_block("b", 0, 0x100, 0);
    EXPECT_EQ(k().free_block(block), 0);
    EXPECT_EQ(static_cast<uint32_t>(k().free_block(block)), kelvane::kErrorUnknownMemoryBlock);
    // With no free range left, both queries must answer 0.
    k().free_ranges.clear();
    EXPECT_EQ(k().free_memory(), 0u);
    EXPECT_EQ(k().largest_free_memory(), 0u);
}

}  // namespace
}  // namespace kernel_test
