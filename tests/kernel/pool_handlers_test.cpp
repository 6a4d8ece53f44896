// The variable- and fixed-length pool handlers under guest programs that use
// them as a game does, and edge cases called directly on a prepared context.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "handler_test_support.h"

namespace kernel_test {
namespace {

constexpr uint32_t kIllegalArgument = 0x800200D2;
constexpr uint32_t kNoMemory = 0x80020190;
constexpr uint32_t kIllegalAttribute = 0x80020191;
constexpr uint32_t kUnknownVpl = 0x8002019C;
constexpr uint32_t kUnknownFpl = 0x8002019D;
constexpr uint32_t kTimeout = 0x800201A8;
constexpr uint32_t kCancelled = 0x800201A9;
constexpr uint32_t kDeleted = 0x800201B5;
constexpr uint32_t kNotABlock = 0x800201B6;
constexpr uint32_t kIllegalMemorySize = 0x800201B7;

// Scratch words for direct calls, in user memory nobody allocates here.
constexpr uint32_t kWord = 0x09F00000;
constexpr uint32_t kRecord = 0x09F00100;

class PoolHandlers : public HandlerTest {
protected:
    void register_groups(kelvane::HleRegistrar& groups) override {
        kelvane::register_vpls(groups);
        kelvane::register_fpls(groups);
    }

    // The 32-byte name field of an information record.
    static std::vector<uint8_t> name_field(const std::string& name) {
        std::vector<uint8_t> field(32, 0);
        std::copy(name.begin(), name.end(), field.begin());
        return field;
    }

    const kelvane::MemoryBlock* block_named(const std::string& name) const {
        for (const auto& [uid, block] : kelvane::kernel().memory_blocks) {
            if (block.name == name) {
                return &block;
            }
        }
        return nullptr;
    }
};

TEST_F(PoolHandlers, VplGuestProgramPlacesWaitsAndCleansUp) {
    run_program("tm_vpl");

    const kelvane::MemoryBlock* pool_block = block_named("vpl:pool");
    ASSERT_NE(pool_block, nullptr);
    const uint32_t b = pool_block->address;
    // The small pool, deleted by now, lay at the high end; failed creations
    // took no memory.
    EXPECT_EQ(block_named("vpl:small"), nullptr);
    EXPECT_EQ(block_named("vpl:zero"), nullptr);
    EXPECT_EQ(block_named("vpl:huge"), nullptr);
    const uint32_t s = word("small_block") - 8;
    EXPECT_GT(s, b + 0x1000);

    struct Case {
        const char* symbol;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"placement", {0, 0, 0, b + 8, b + 24, b + 40, kNotABlock, 0, kNotABlock, 0, b + 72, 0,
                       b + 8}},
        {"sizes", {kIllegalArgument, kIllegalArgument, kIllegalArgument, kNoMemory, 0, kNoMemory}},
        {"zero_timeout", {kTimeout, 0, 0x1234}},
        {"cancel", {0, 2, 0, 0}},
        {"after_delete", {0, kUnknownVpl, kUnknownVpl, kUnknownVpl, kUnknownVpl, kUnknownVpl}},
        // Cancelled, served after a free, cancelled, timed out, pool deleted.
        {"waiter_result", {kCancelled, 0, kCancelled, kTimeout, kDeleted}},
        {"waiter_block", {0, s + 8, 0, 0, 0}},
        // Never written back on success; 0 after a timeout.
        {"waiter_timeout", {1000000, 1000000, 1000000, 0, 1000000}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(words(c.symbol, static_cast<uint32_t>(c.expected.size())), c.expected)
            << c.symbol;
    }
    const std::vector<uint32_t> creation = words("creation", 4);
    EXPECT_EQ(creation[0], kIllegalArgument);
    EXPECT_EQ(creation[1], kIllegalArgument);
    EXPECT_GT(static_cast<int32_t>(creation[2]), 0);
    EXPECT_GT(creation[3], creation[2]);

    struct Info {
        const char* symbol;
        const char* name;
        uint32_t attr, pool_size, free_size, waiting;
    };
    const Info infos[] = {
        {"empty_info", "pool", 0, 0x1000, 0xFF8, 0},
        // One gap of 4 bytes: no room for a header.
        {"small_info", "small", 0x4000, 68, 0, 0},
        {"waiting_info", "small", 0x4000, 68, 0, 2},
        {"cancelled_info", "small", 0x4000, 68, 0, 0},
    };
    for (const Info& info : infos) {
        SCOPED_TRACE(info.symbol);
        const uint32_t at = symbols.address(info.symbol);
        EXPECT_EQ(r().memory.load32(at), 52u);
        EXPECT_EQ(bytes(at + 4, 32), name_field(info.name));
        const std::vector<uint32_t> record = words(info.symbol, 13);
        EXPECT_EQ(std::vector<uint32_t>(record.begin() + 9, record.end()),
                  (std::vector<uint32_t>{info.attr, info.pool_size, info.free_size, info.waiting}));
    }
    // A size word of 8 lets four name bytes through and nothing else.
    std::vector<uint8_t> short_record(52, 0xAA);
    short_record[0] = 8;
    short_record[1] = short_record[2] = short_record[3] = 0;
    for (int i = 0; i < 4; ++i) {
        short_record[4 + i] = static_cast<uint8_t>("smal"[i]);
    }
    EXPECT_EQ(bytes(symbols.address("short_info"), 52), short_record);

    // The waiter with a timeout ran only after main's free and its delay;
    // the cancelled pair woke together; the deleted pool's waiter last.
    EXPECT_EQ(trace(), (std::vector<uint32_t>{11, 1, 2, 21, 3, 13, 4, 23, 5, 10, 12, 6, 20, 22, 7,
                                              14, 8, 24, 9}));
}

TEST_F(PoolHandlers, FplGuestProgramLaysOutQueuesAndCleansUp) {
    testing::internal::CaptureStderr();
    run_program("tm_fpl");
    const std::string log = testing::internal::GetCapturedStderr();

    const uint32_t base = word("blocks", 1);
    const kelvane::MemoryBlock* basic = block_named("fpl:blocks");
    ASSERT_NE(basic, nullptr);
    EXPECT_EQ(basic->address, base);
    EXPECT_EQ(basic->size, 256u);
    const kelvane::MemoryBlock* high = block_named("fpl:high");
    ASSERT_NE(high, nullptr);
    EXPECT_GT(high->address, base);
    // Failed creations leave no memory behind; the deleted pool gave its back.
    for (const char* name : {"fpl:attr", "fpl:no_size", "fpl:no_count", "fpl:align3", "fpl:4GiB",
                             "fpl:wide", "fpl:256MiB", "fpl:one"}) {
        EXPECT_EQ(block_named(name), nullptr) << name;
    }

    const std::vector<uint32_t> creation = words("creation", 12);
    const std::vector<uint32_t> failures(creation.begin() + 1, creation.begin() + 8);
    EXPECT_EQ(failures, (std::vector<uint32_t>{kIllegalAttribute, kIllegalMemorySize,
                                               kIllegalMemorySize, kIllegalArgument,
                                               kIllegalArgument, kIllegalArgument, kNoMemory}));
    for (const size_t i : {0, 8, 9, 10, 11}) {
        EXPECT_GT(static_cast<int32_t>(creation[i]), 0) << i;
    }

    const uint32_t one = word("waiter_block", 0);
    struct Case {
        const char* symbol;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"blocks", {0, base, 0, base + 12, 0, base + 24, kNoMemory, kNotABlock, 0, kNotABlock, 0,
                    base + 12}},
        {"queue", {0, kNoMemory}},
        {"timeouts", {kTimeout, 0, 0x1234, kTimeout, 0, 0}},
        {"cancel", {0, 2, 0, 0}},
        {"after_delete", {0, kUnknownFpl, kUnknownFpl, kUnknownFpl, kUnknownFpl, kUnknownFpl}},
        // Served first, served second, cancelled twice, pool deleted.
        {"waiter_result", {0, 0, kCancelled, kCancelled, kDeleted}},
        {"waiter_block", {one, one, 0, 0, 0}},
        // Never written back on success or cancel.
        {"waiter_timeout", {1000000, 1000000, 1000000, 1000000, 1000000}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(words(c.symbol, static_cast<uint32_t>(c.expected.size())), c.expected)
            << c.symbol;
    }

    // An alignment of 64 from the option record; an option record too short
    // to hold one leaves the default.
    EXPECT_EQ(word("aligned", 0) % 64, 0u);
    EXPECT_EQ(word("aligned", 1) - word("aligned", 0), 64u);
    EXPECT_EQ(word("aligned", 2), 12u);

    // A size word of 40: the name and the attributes, nothing after them.
    const uint32_t short_at = symbols.address("short_info");
    std::vector<uint8_t> expected_short = {40, 0, 0, 0};
    const std::vector<uint8_t> name = name_field("blocks");
    expected_short.insert(expected_short.end(), name.begin(), name.end());
    expected_short.resize(expected_short.size() + 4, 0);
    expected_short.resize(expected_short.size() + 16, 0xAA);
    EXPECT_EQ(bytes(short_at, 56), expected_short);

    struct Info {
        const char* symbol;
        const char* name;
        uint32_t block_size, count, free_blocks, waiting;
    };
    const Info infos[] = {
        {"full_info", "blocks", 10, 3, 0, 0},
        {"queued_info", "one", 16, 1, 0, 2},
        {"served_info", "one", 16, 1, 0, 1},
    };
    for (const Info& info : infos) {
        SCOPED_TRACE(info.symbol);
        const uint32_t at = symbols.address(info.symbol);
        EXPECT_EQ(bytes(at + 4, 32), name_field(info.name));
        const std::vector<uint32_t> record = words(info.symbol, 14);
        EXPECT_EQ(record[0], 56u);
        EXPECT_EQ(std::vector<uint32_t>(record.begin() + 9, record.end()),
                  (std::vector<uint32_t>{0, info.block_size, info.count, info.free_blocks,
                                         info.waiting}));
    }

    // Queued in arrival order: the first waiter got the freed block at the
    // next poll, the second only after another free.
    EXPECT_EQ(trace(), (std::vector<uint32_t>{10, 11, 1, 2, 20, 3, 4, 21, 5, 12, 13, 6, 22, 23, 7,
                                              14, 8, 24, 9}));

    const std::string line =
        "[kernel] an Fpl asks for waiters by priority; they are served in order\n";
    const size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos);
}

TEST_F(PoolHandlers, SizesNearTheTopOfTheAddressSpaceAreRefusedNotWrapped) {
    struct Case {
        const char* what;
        uint32_t block_size, count, alignment, expected;
    };
    const Case cases[] = {
        {"2^32 bytes", 0x10000, 0x10000, 0, kIllegalArgument},
        {"a product far past 2^32", 0x80000001, 0xFFFFFFFF, 0, kIllegalArgument},
        {"a stride that rounds past 2^32", 0xFFFFFFFD, 1, 0, kIllegalArgument},
        {"an alignment that rounds past 2^32", 0x80000001, 1, 0x80000000, kIllegalArgument},
        // These fit in 32 bits but not in guest memory: no memory, and no
        // host bookkeeping for billions of blocks either.
        {"4 GiB less a stride", 0xFFFFFFFC, 1, 0, kNoMemory},
        {"billions of one-byte blocks", 1, 0xFFFFFFFF, 1, kNoMemory},
    };
    r().memory.store32(kRecord, 8);
    for (const Case& c : cases) {
        r().memory.store32(kRecord + 4, c.alignment);
        EXPECT_EQ(call("sceKernelCreateFpl", {0, 2, 0, c.block_size, c.count, kRecord}), c.expected)
            << c.what;
    }
    EXPECT_TRUE(k().memory_blocks.empty());

    const int32_t vpl = static_cast<int32_t>(call("sceKernelCreateVpl", {0, 2, 0, 0x100}));
    ASSERT_GT(vpl, 0);
    EXPECT_EQ(call("sceKernelCreateVpl", {0, 2, 0, 0x7FFFFFFF}), kNoMemory);
    for (const uint32_t size : {0xFFFFFFFFu, 0xFFFFFFF9u, 0x101u}) {
        EXPECT_EQ(call("sceKernelTryAllocateVpl", {static_cast<uint32_t>(vpl), size, kWord}),
                  kIllegalArgument)
            << size;
    }
    EXPECT_EQ(call("sceKernelTryAllocateVpl", {static_cast<uint32_t>(vpl), 0xF8, kWord}), 0u);
}

// The name reaches as far as the size word does; a word only when the size
// word covers all of it.
TEST_F(PoolHandlers, FplRecordStopsAtTheLastFieldTheSizeWordCovers) {
    constexpr uint32_t kName = 0x09F00200;
    r().memory.copy_in(kName, text(std::string("blocks") + '\0'));
    const uint32_t fpl = call("sceKernelCreateFpl", {kName, 2, 0x4000, 10, 3, 0});
    ASSERT_EQ(call("sceKernelTryAllocateFpl", {fpl, kWord}), 0u);
    std::vector<uint8_t> full(56, 0);
    const std::vector<uint8_t> name = name_field("blocks");
    std::copy(name.begin(), name.end(), full.begin() + 4);
    const uint32_t fields[] = {0x4000, 10, 3, 2, 0};
    for (size_t i = 0; i < 5; ++i) {
        for (size_t b = 0; b < 4; ++b) {
            full[36 + 4 * i + b] = static_cast<uint8_t>(fields[i] >> (8 * b));
        }
    }
    struct Case {
        uint32_t size;
        uint32_t written_to;
    };
    const Case cases[] = {{0, 4},   {4, 4},   {5, 5},   {20, 20}, {36, 36}, {39, 36},
                          {40, 40}, {47, 44}, {55, 52}, {56, 56}, {200, 56}};
    for (const Case& c : cases) {
        std::vector<uint8_t> expected(60, 0xAA);
        for (uint32_t b = 0; b < 4; ++b) {
            expected[b] = static_cast<uint8_t>(c.size >> (8 * b));
        }
        std::copy(full.begin() + 4, full.begin() + c.written_to, expected.begin() + 4);
        r().memory.copy_in(kRecord, std::vector<uint8_t>(60, 0xAA));
        r().memory.store32(kRecord, c.size);
        EXPECT_EQ(call("sceKernelReferFplStatus", {fpl, kRecord}), 0u) << c.size;
        EXPECT_EQ(bytes(kRecord, 60), expected) << c.size;
    }
}

// A wait can end without its poll seeing it: released by another thread, or
// its thread terminated. Such a waiter must not keep its place in the queue.
TEST_F(PoolHandlers, AWaitEndedFromOutsideGivesUpItsPlace) {
    start_loader();
    // Each through the thread handler a game would call.
    const char* const ways[] = {"sceKernelReleaseWaitThread", "sceKernelTerminateThread",
                                "sceKernelTerminateDeleteThread"};
    int index = 1;
    for (const char* way : ways) {
        SCOPED_TRACE(way);
        const uint32_t fpl = call("sceKernelCreateFpl", {0, 2, 0, 16, 1, 0});
        const uint32_t vpl = call("sceKernelCreateVpl", {0, 2, 0, 64});
        ASSERT_EQ(call("sceKernelAllocateFpl", {fpl, kWord, 0}), 0u);
        const uint32_t held = r().memory.load32(kWord);
        ASSERT_EQ(call("sceKernelTryAllocateVpl", {vpl, 56, kWord}), 0u);

        const int32_t fpl_waiter = wait_in_new_thread(index++, [&] {
            call("sceKernelAllocateFpl", {fpl, 0, 0});
        });
        const int32_t vpl_waiter = wait_in_new_thread(index++, [&] {
            call("sceKernelAllocateVpl", {vpl, 40, 0, 0});
        });
        r().memory.store32(kRecord, 56);
        call("sceKernelReferFplStatus", {fpl, kRecord});
        EXPECT_EQ(r().memory.load32(kRecord + 52), 1u);
        r().memory.store32(kRecord, 52);
        call("sceKernelReferVplStatus", {vpl, kRecord});
        EXPECT_EQ(r().memory.load32(kRecord + 48), 1u);

        EXPECT_EQ(call(way, {static_cast<uint32_t>(fpl_waiter)}), 0u);
        EXPECT_EQ(call(way, {static_cast<uint32_t>(vpl_waiter)}), 0u);

        // Nobody waits any more: a freed block goes to the next caller.
        EXPECT_EQ(call("sceKernelFreeFpl", {fpl, held}), 0u);
        EXPECT_EQ(call("sceKernelTryAllocateFpl", {fpl, kWord}), 0u);
        EXPECT_EQ(r().memory.load32(kWord), held);
        r().memory.store32(kRecord, 56);
        call("sceKernelReferFplStatus", {fpl, kRecord});
        EXPECT_EQ(r().memory.load32(kRecord + 52), 0u);
        r().memory.store32(kRecord, 52);
        call("sceKernelReferVplStatus", {vpl, kRecord});
        EXPECT_EQ(r().memory.load32(kRecord + 48), 0u);
        r().memory.store32(kWord, 0xFFFF);
        EXPECT_EQ(call("sceKernelCancelVpl", {vpl, kWord}), 0u);
        EXPECT_EQ(r().memory.load32(kWord), 0u);
        EXPECT_EQ(call("sceKernelCancelFpl", {fpl, kWord}), 0u);
        EXPECT_EQ(r().memory.load32(kWord), 0u);

        // A released waiter is ready and would run in the next case.
        for (const int32_t waiter : {fpl_waiter, vpl_waiter}) {
            if (k().find_thread(waiter) != nullptr) {
                call("sceKernelTerminateDeleteThread", {static_cast<uint32_t>(waiter)});
            }
        }
    }
}

TEST_F(PoolHandlers, AWaitRefusedOutsideAThreadLeavesNoTicket) {
    const uint32_t fpl = call("sceKernelCreateFpl", {0, 2, 0, 16, 1, 0});
    ASSERT_EQ(call("sceKernelTryAllocateFpl", {fpl, kWord}), 0u);
    const uint32_t held = r().memory.load32(kWord);
    EXPECT_EQ(k().current_thread, 0);
    EXPECT_EQ(call("sceKernelAllocateFpl", {fpl, 0, 0}), 0x800201A7u);
    EXPECT_EQ(call("sceKernelFreeFpl", {fpl, held}), 0u);
    EXPECT_EQ(call("sceKernelTryAllocateFpl", {fpl, kWord}), 0u);
}

TEST_F(PoolHandlers, AFreshRegistrationForgetsThePoolsOfAnEarlierKernel) {
    const uint32_t fpl = call("sceKernelCreateFpl", {0, 2, 0, 16, 1, 0});
    const uint32_t vpl = call("sceKernelCreateVpl", {0, 2, 0, 64});
    k() = kelvane::Kernel();
    k().install(r(), kGp, kImageEnd);
    kelvane::register_vpls(*registrar);
    kelvane::register_fpls(*registrar);
    EXPECT_EQ(call("sceKernelDeleteFpl", {fpl}), kUnknownFpl);
    EXPECT_EQ(call("sceKernelDeleteVpl", {vpl}), kUnknownVpl);
}

}  // namespace
}  // namespace kernel_test
