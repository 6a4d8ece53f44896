/*
 * Checks a fixed-size block pool through its layout calculation, block allocation and waiter
 * queue. fixed_pool_layout turns a block size, count and alignment into a stride and total size,
 * or refuses them, and make_pool feeds its result into a pool at kBase. Blocks are named by
 * address, kBase plus a multiple of the stride. The queue tests work with tickets alone and
 * allocate nothing.
 */
#include "kernel/fixed_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using kelvane::kernel_pools::fixed_pool_layout;
using kelvane::kernel_pools::FixedPool;
using kelvane::kernel_pools::FixedPoolLayout;

constexpr uint32_t kBase = 0x08A00000;

// EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. The
// 4/4/4 fallback only gives the helper something to build after that failure has been recorded.
FixedPool make_pool(uint32_t block_size, uint32_t count, uint32_t alignment = 0) {
    const std::optional<FixedPoolLayout> layout = fixed_pool_layout(block_size, count, alignment);
    EXPECT_TRUE(layout.has_value());
    return FixedPool(kBase, block_size, count, layout.value_or(FixedPoolLayout{4, 4, 4}));
}

TEST(FixedPool, LayoutRoundsTheStrideAndRefusesWhatDoesNotFit) {
    struct Case {
        uint32_t block_size, count, alignment;
        bool valid;
        uint32_t alignment_out, stride, total;
    };
    // Alignment 0 gives 4, so 10-byte blocks get a stride of 12 and four of them take 48 bytes.
    // Other alignments must be powers of two, so 3 and 0x30 are refused, as are a zero size and a
    // zero count.
    const Case cases[] = {
        {10, 4, 0, true, 4, 12, 48},
        {10, 3, 0, true, 4, 12, 36},
        {10, 1, 64, true, 64, 64, 64},
        {1, 7, 1, true, 1, 1, 7},
        {8, 2, 8, true, 8, 8, 16},
        {10, 4, 3, false, 0, 0, 0},
        {10, 4, 0x30, false, 0, 0, 0},
        {0, 4, 0, false, 0, 0, 0},
        {10, 0, 0, false, 0, 0, 0},
        // Exactly 2^32 bytes, and products far beyond it, never wrap.
        {0x10000, 0x10000, 0, false, 0, 0, 0},
        {0x80000000, 2, 0, false, 0, 0, 0},
        {0xFFFFFFF0, 0xFFFFFFFF, 0, false, 0, 0, 0},
        // The rounded stride itself would need 33 bits.
        {0xFFFFFFFD, 1, 0, false, 0, 0, 0},
        {0xFFFFFFFC, 1, 0, true, 4, 0xFFFFFFFC, 0xFFFFFFFC},
        {1, 1, 0x80000000, true, 0x80000000, 0x80000000, 0x80000000},
        {0x80000001, 1, 0x80000000, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.block_size << " x " << c.count << " align "
                                        << c.alignment);
        const std::optional<FixedPoolLayout> layout =
            fixed_pool_layout(c.block_size, c.count, c.alignment);
        // Stops at a wrong verdict. The zeros in the refused rows are placeholders and are not
        // compared.
        ASSERT_EQ(layout.has_value(), c.valid);
        if (layout) {
            EXPECT_EQ(layout->alignment, c.alignment_out);
            EXPECT_EQ(layout->stride, c.stride);
            EXPECT_EQ(layout->total_size, c.total);
        }
    }
}

TEST(FixedPool, HandsOutTheLowestFreeBlock) {
    FixedPool pool = make_pool(10, 3);
    EXPECT_EQ(pool.free_count(), 3u);
    EXPECT_EQ(pool.allocate(), kBase);
    EXPECT_EQ(pool.allocate(), kBase + 12);
    EXPECT_EQ(pool.allocate(), kBase + 24);
    EXPECT_EQ(pool.allocate(), std::nullopt);
    EXPECT_EQ(pool.free_count(), 0u);

    EXPECT_TRUE(pool.free(kBase + 12));
    EXPECT_EQ(pool.free_count(), 1u);
    EXPECT_EQ(pool.allocate(), kBase + 12);

    // The higher block is freed first, yet kBase comes back first: address decides, not the order
    // of release.
    EXPECT_TRUE(pool.free(kBase + 24));
    EXPECT_TRUE(pool.free(kBase));
    EXPECT_EQ(pool.allocate(), kBase);
    EXPECT_EQ(pool.allocate(), kBase + 24);
}

TEST(FixedPool, FreeRefusesAnythingButAnAllocatedBlock) {
    FixedPool pool = make_pool(10, 3);
    ASSERT_EQ(pool.allocate(), kBase);
    ASSERT_EQ(pool.allocate(), kBase + 12);
    const uint32_t refused[] = {
        kBase + 1,       // inside a block
        kBase - 12,      // one stride below the base
        kBase + 36,      // just past the last block
        kBase + 24,      // a block that is free
        0,               // far below
        0xFFFFFFFC,      // far above: the offset must not wrap into the pool
    };
    for (const uint32_t address : refused) {
        EXPECT_FALSE(pool.free(address)) << std::hex << address;
    }
    // Two of three blocks were taken, so a count of 1 shows that no refused address changed the
    // pool.
    EXPECT_EQ(pool.free_count(), 1u);
    EXPECT_TRUE(pool.free(kBase + 12));
    // The second free of the same block fails, and the count below stays at 2 instead of reaching
    // 3.
    EXPECT_FALSE(pool.free(kBase + 12));
    EXPECT_EQ(pool.free_count(), 2u);
}

TEST(FixedPool, TicketsQueueInArrivalOrder) {
    FixedPool pool = make_pool(16, 1);
    EXPECT_FALSE(pool.first_in_line(1));
    EXPECT_EQ(pool.enqueue(), 1u);
    EXPECT_EQ(pool.enqueue(), 2u);
    EXPECT_EQ(pool.enqueue(), 3u);
    EXPECT_TRUE(pool.first_in_line(1));
    EXPECT_FALSE(pool.first_in_line(2));

    pool.leave(1);
    EXPECT_TRUE(pool.first_in_line(2));
    // Leaving twice, or with a ticket never handed out, changes nothing.
    pool.leave(1);
    pool.leave(99);
    EXPECT_TRUE(pool.first_in_line(2));

    // Tickets 2 and 3 are still queued, so two are cancelled, and the generation goes up by one.
    EXPECT_EQ(pool.cancel_waiters(), 2u);
    EXPECT_EQ(pool.generation, 1u);
    EXPECT_TRUE(pool.queue.empty());
    EXPECT_FALSE(pool.first_in_line(2));

    // An empty queue is cancelled too, and tickets are not reused afterwards.
    EXPECT_EQ(pool.cancel_waiters(), 0u);
    EXPECT_EQ(pool.generation, 2u);
    // Three tickets were handed out before the cancellations, so numbering goes on at 4.
    EXPECT_EQ(pool.enqueue(), 4u);
    EXPECT_TRUE(pool.first_in_line(4));
}

TEST(FixedPool, LeavingFromTheMiddleKeepsTheOthersInOrder) {
    FixedPool pool = make_pool(16, 1);
    for (int i = 0; i < 4; ++i) {
        pool.enqueue();
    }
    // With 1, 2, 3 and 4 queued, dropping 2 and 3 leaves 1 at the head and 4 directly behind it.
    pool.leave(2);
    pool.leave(3);
    EXPECT_TRUE(pool.first_in_line(1));
    pool.leave(1);
    EXPECT_TRUE(pool.first_in_line(4));
}

}  // namespace
