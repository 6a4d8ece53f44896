// The memory services called as a game calls them: SysMem blocks and free
// sizes, the game's debug text, the DMA copy and the volatile memory lock.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/errors.h"
#include "system/guest_access.h"
#include "system/guest_printf.h"
#include "system/memory_services.h"
#include "system_fixture.h"

namespace system_test {
namespace {

constexpr const char* kSysMem = "SysMemUserForUser";

// Calls the services by module and function name with the loader started, and looks at the
// kernel's own block records beside the answers the guest gets.
class MemoryServices : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        start_loader();
    }

    // What one sceKernelPrintf call writes to the standard error stream.
    std::string printed(const std::string& format, std::vector<uint32_t> values = {}) {
        // The format takes the start of the scratch area, so string arguments must lie elsewhere;
        // the tests put them at kScratch + 0x800, beyond the longest format of 1100 characters.
        put_text(kScratch, format);
        return printed_at(kScratch, std::move(values));
    }

    // Takes the address of the format instead of its text, so that a test can also pass 0 or an
    // unmapped address. The format goes in front of the values as the first argument.
    std::string printed_at(uint32_t format, std::vector<uint32_t> values) {
        values.insert(values.begin(), format);
        testing::internal::CaptureStderr();
        EXPECT_EQ(call(kSysMem, "sceKernelPrintf", values), 0u);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(MemoryServices, AllocateFindAndFreeBlocks) {
    // The baseline for the later free sizes; the block sizes are checked against it, not against a
    // fixed amount of memory.
    const uint32_t total = call(kSysMem, "sceKernelTotalFreeMemSize", {});
    EXPECT_EQ(call(kSysMem, "sceKernelMaxFreeMemSize", {}), total) << "one free range at start";
    put_text(kScratch, "game heap");

    // The partition is not read: every partition allocates alike.
    std::vector<uint32_t> addresses;
    for (const uint32_t partition : {1u, 2u, 5u}) {
        // A request of 1000 bytes gives a block of 1024, as sizes are rounded up.
        const uint32_t uid =
            call(kSysMem, "sceKernelAllocPartitionMemory", {partition, kScratch, 0, 1000, 0});
        // Error codes have the top bit set, so a value below 0x80000000 is a block's uid.
        ASSERT_LT(uid, 0x80000000u) << partition;
        const kelvane::MemoryBlock* block = k().find_block(static_cast<int32_t>(uid));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->name, "game heap");
        EXPECT_EQ(block->size, 1024u);
        EXPECT_EQ(call(kSysMem, "sceKernelGetBlockHeadAddr", {uid}), block->address);
        // Copied before the free, after which the block's record must not be read any more.
        addresses.push_back(block->address);
        EXPECT_EQ(call(kSysMem, "sceKernelFreePartitionMemory", {uid}), 0u);
        // A uid dies with its block: a second free is refused, and the address query answers 0
        // instead of an error code.
        EXPECT_EQ(call(kSysMem, "sceKernelFreePartitionMemory", {uid}), kelvane::kErrorUnknownMemoryBlock);
        EXPECT_EQ(call(kSysMem, "sceKernelGetBlockHeadAddr", {uid}), 0u);
    }
    // Each pass frees its block before the next one starts, so equal addresses show that all three
    // partitions search the same range from the same end.
    EXPECT_EQ(addresses[0], addresses[1]);
    EXPECT_EQ(addresses[1], addresses[2]);

    // Type 1 takes the block from the top of the free range. 0x10000 needs no rounding, so the
    // free total falls by exactly that much.
    const uint32_t high = call(kSysMem, "sceKernelAllocMemoryBlock", {kScratch, 1, 0x10000});
    ASSERT_LT(high, 0x80000000u);
    EXPECT_EQ(call(kSysMem, "sceKernelTotalFreeMemSize", {}), total - 0x10000);
    EXPECT_EQ(call(kSysMem, "sceKernelGetMemoryBlockAddr", {high, kScratch + 64}), 0u);
    EXPECT_EQ(r().memory.load32(kScratch + 64), k().find_block(static_cast<int32_t>(high))->address);
    EXPECT_GT(r().memory.load32(kScratch + 64), addresses[0]) << "the highest fit";
    // With no usable place for the address the call still succeeds; only an unknown uid is an
    // error.
    EXPECT_EQ(call(kSysMem, "sceKernelGetMemoryBlockAddr", {high, 0}), 0u);
    EXPECT_EQ(call(kSysMem, "sceKernelGetMemoryBlockAddr", {high, kUnmapped}), 0u);
    EXPECT_EQ(call(kSysMem, "sceKernelGetMemoryBlockAddr", {0x7777, kScratch + 64}),
              kelvane::kErrorUnknownMemoryBlock);
    EXPECT_EQ(call(kSysMem, "sceKernelFreeMemoryBlock", {high}), 0u);
    EXPECT_EQ(call(kSysMem, "sceKernelTotalFreeMemSize", {}), total);

    // Type 2 must be refused before a uid is used up, so the kernel's counter is compared before
    // and after.
    const int32_t next = k().next_uid;
    EXPECT_EQ(call(kSysMem, "sceKernelAllocMemoryBlock", {kScratch, 2, 0x100}),
              kelvane::kErrorIllegalMemoryBlockType);
    EXPECT_EQ(k().next_uid, next) << "nothing allocated";
    // Two limits of the size: zero is an illegal argument, while a size too large for the
    // partition is a lack of memory.
    EXPECT_EQ(call(kSysMem, "sceKernelAllocMemoryBlock", {kScratch, 0, 0}), kelvane::kErrorIllegalArgument);
    EXPECT_EQ(call(kSysMem, "sceKernelAllocPartitionMemory", {2, kScratch, 0, 0x7FFFFF00, 0}),
              kelvane::kErrorNoMemory);
    // A name outside guest memory is no name, not a stop of the run.
    const uint32_t unnamed = call(kSysMem, "sceKernelAllocPartitionMemory", {2, kUnmapped, 0, 256, 0});
    ASSERT_LT(unnamed, 0x80000000u);
    EXPECT_EQ(k().find_block(static_cast<int32_t>(unnamed))->name, "");
    // Calls that a game makes and whose answer is 0 here.
    EXPECT_EQ(call(kSysMem, "sceKernelSetCompiledSdkVersion", {0x06060010}), 0u);
    EXPECT_EQ(call("sceSuspendForUser", "sceKernelPowerTick", {0}), 0u);
}

TEST_F(MemoryServices, PrintTheGamesDebugText) {
    struct Case {
        const char* format;
        std::vector<uint32_t> values;
        std::string text;
    };
    put_text(kScratch + 0x800, "world");
    // Hexadecimal conversions and %p all print 0x and eight capital digits, whatever the flags
    // say. An unsupported %5.2f is printed as written but uses up its value, so the %d after it
    // gets 2. A conversion cut off by the end of the text disappears, while a lone % at the end
    // stays. The eighth %d has no value passed for it and prints 0. A null or unmapped string
    // prints as nothing.
    const Case cases[] = {
        {"plain\n", {}, "plain\n"},
        {"%d %i %u\n", {0xFFFFFFFF, 5, 0xFFFFFFFF}, "-1 5 4294967295\n"},
        {"%08x|%X|%p|%lx\n", {0x1A, 0xABCDEF, 0, 0x12345678}, "0x0000001A|0x00ABCDEF|0x00000000|0x12345678\n"},
        {"%c%c %s %s!", {'o', 'k', kScratch + 0x800, 0}, "ok world !"},
        {"%5.2f then %d\n", {1, 2}, "%5.2f then 2\n"},
        {"100%% sure", {}, "100% sure"},
        {"cut %-08", {1}, "cut "},
        {"last %", {}, "last %"},
        {"%d %d %d %d %d %d %d %d|", {1, 2, 3, 4, 5, 6, 7}, "1 2 3 4 5 6 7 0|"},
        {"%s", {kUnmapped}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printed(c.format, c.values), "[guest] " + c.text) << c.format;
    }
    // Without a readable format only the prefix comes out, and the call still answers 0.
    EXPECT_EQ(printed_at(0, {}), "[guest] ");
    EXPECT_EQ(printed_at(kUnmapped, {}), "[guest] ");
    // The text is cut at 1024 characters, not counting the prefix.
    EXPECT_EQ(printed(std::string(1100, 'a')), "[guest] " + std::string(1024, 'a'));
    // None of the bad pointers above may end the run.
    EXPECT_EQ(r().stop_reason(), "");
}

// Guest text is the game's: only its own last newline ends a line, so it
// cannot print what looks like another part's log line.
TEST_F(MemoryServices, PrintGuestTextWithItsControlCharactersWrittenOut) {
    put_text(kScratch + 0x800, "x\n[kernel] forged\r\x1b[2J");
    // Tabs, returns, escapes and every newline but the format's last are written as backslash
    // sequences. Both newlines inside the %s text are followed by more output or lie in guest
    // data, so no second log line can begin there.
    EXPECT_EQ(printed("a\tb %s\n\n", {kScratch + 0x800}),
              "[guest] a\\tb x\\n[kernel] forged\\r\\x1B[2J\\n\n");
    // A zero character is printed as \x00 and does not end the text, so the bar after it still
    // appears.
    EXPECT_EQ(printed("%c|", {0}), "[guest] \\x00|");
    EXPECT_EQ(kelvane::escape_control("ok \x7f\x01"), "ok \\x7F\\x01");
}

TEST_F(MemoryServices, CopyGuestMemoryLikeAMove) {
    std::vector<uint8_t> pattern(64);
    for (size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<uint8_t>(i + 1);
    }
    // Copies in this test overwrite their own source, so the pattern is laid down again before
    // each new group.
    auto reset = [&] {
        r().memory.zero(kScratch, 256);
        r().memory.copy_in(kScratch, pattern);
    };
    reset();
    // The ranges overlap by 63 bytes with the destination higher. A plain loop from the first byte
    // up would read back what it had just written and fill the range with 1.
    EXPECT_EQ(call("sceDmac", "sceDmacMemcpy", {kScratch + 1, kScratch, 64}), 0u);
    std::vector<uint8_t> shifted_up = {1};
    shifted_up.insert(shifted_up.end(), pattern.begin(), pattern.end());
    EXPECT_EQ(bytes(kScratch, 65), shifted_up) << "the first byte is not smeared";

    reset();
    // The opposite overlap. 63 bytes move down by one, so the values 2 to 64 come first and the
    // untouched last byte still holds 64.
    EXPECT_EQ(call("sceDmac", "sceDmacMemcpy", {kScratch, kScratch + 1, 63}), 0u);
    std::vector<uint8_t> shifted_down(pattern.begin() + 1, pattern.end());
    shifted_down.push_back(64);
    EXPECT_EQ(bytes(kScratch, 64), shifted_down);

    // Between RAM, the scratchpad and VRAM.
    reset();
    EXPECT_EQ(call("sceDmac", "sceDmacMemcpy", {0x00010000, kScratch, 64}), 0u);
    EXPECT_EQ(call("sceDmac", "sceDmacMemcpy", {0x04100000, 0x00010000, 64}), 0u);
    EXPECT_EQ(bytes(0x04100000, 64), pattern);
    // A size of zero succeeds and copies nothing.
    EXPECT_EQ(call("sceDmac", "sceDmacMemcpy", {kScratch, kScratch, 0}), 0u);

    // A range that leaves guest memory copies nothing.
    reset();
    struct Bad {
        uint32_t destination, source, size;
    };
    // In order: a source and a destination that cross the end of RAM at 0x0A000000 by 16 bytes, an
    // unmapped source, a size that wraps the 32-bit address, and a source that runs 16 bytes past
    // the scratchpad's end at 0x00014000.
    const Bad bad[] = {
        {kScratch, 0x09FFFFF0, 0x20},
        {0x09FFFFF0, kScratch, 0x20},
        {kScratch, kUnmapped, 4},
        {kScratch, 0x08800000, 0xFFFFFFFF},
        {kScratch, 0x00013FF0, 0x20},
    };
    for (const Bad& c : bad) {
        EXPECT_EQ(call("sceDmac", "sceDmacMemcpy", {c.destination, c.source, c.size}),
                  kelvane::kErrorIllegalAddress)
            << ambrel::hex32(c.source) << " -> " << ambrel::hex32(c.destination);
    }
    // The first 16 bytes of some of these ranges are valid, so an intact pattern shows that the
    // whole range is checked before a byte moves.
    EXPECT_EQ(bytes(kScratch, 64), pattern);
    EXPECT_EQ(r().stop_reason(), "");
}

// With the frame-buffer texture trace on, copies to or from VRAM are listed,
// the first 400 of them.
TEST_F(MemoryServices, ListCopiesThatTouchVramWhenTraced) {
    // Set for this test alone and removed below, so that copies in later tests of the process do
    // not print.
    setenv("VESK_TRACE_FB_TEXTURES", "1", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(call("sceDmac", "sceDmacMemcpy", {kScratch, 0x04000010, 32}), 0u);
    EXPECT_EQ(call("sceDmac", "sceDmacMemcpy", {kScratch, kScratch + 64, 32}), 0u);
    // 0x44100000 is VRAM through its uncached alias, which must count as VRAM too. With the first
    // copy this makes 401 that qualify, one more than the limit.
    for (int i = 0; i < 400; ++i) {
        call("sceDmac", "sceDmacMemcpy", {0x44100000, kScratch, 16});
    }
    const std::string listed = testing::internal::GetCapturedStdout();
    unsetenv("VESK_TRACE_FB_TEXTURES");
    // rfind with position 0 matches only at the start of the output, so the copy from VRAM must be
    // the first line.
    EXPECT_EQ(listed.rfind("[fbtex] sceDmacMemcpy 0x4000010 -> 0x9000000 (32 bytes)\n", 0), 0u)
        << listed;
    EXPECT_EQ(listed.find("0x9000040"), std::string::npos) << "RAM to RAM is not listed";
    size_t lines = 0;
    for (const char c : listed) {
        lines += c == '\n' ? 1 : 0;
    }
    EXPECT_EQ(lines, 400u);
}

TEST_F(MemoryServices, CopiesInBlocksWhenTheRangeCrossesAVramMirror) {
    std::vector<uint8_t> pattern(0x30000);
    for (size_t i = 0; i < pattern.size(); ++i) {
        // i * 7 alone would repeat every 256 bytes; the slowly growing second term makes blocks
        // that land in the wrong place visible.
        pattern[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    // The VRAM window's first mirror ends at 0x04200000 and the next begins
    // at VRAM offset 0 again: one range, two host blocks.
    r().memory.copy_in(0x041E0000, std::span(pattern).first(0x20000));
    r().memory.copy_in(0x04000000, std::span(pattern).subspan(0x20000));
    // Calls the copy itself, without the guest function around it; true means that the whole range
    // was accepted.
    ASSERT_TRUE(kelvane::dmac_copy(r().memory, kScratch, 0x041E0000, 0x30000));
    EXPECT_EQ(bytes(kScratch, 0x30000), pattern);
    // Now the destination crosses the mirror, after 0x1FF00 bytes, so the split falls at a
    // different distance from the start than in the first copy.
    ASSERT_TRUE(kelvane::dmac_copy(r().memory, 0x041E0100, kScratch, 0x30000));
    EXPECT_EQ(bytes(0x041E0100, 0x30000), pattern);
}

TEST_F(MemoryServices, HandTheVolatileAreaToOneCaller) {
    EXPECT_EQ(call("sceSuspendForUser", "sceKernelVolatileMemTryLock", {0, kScratch, kScratch + 4}), 0u);
    EXPECT_EQ(r().memory.load32(kScratch), kelvane::kVolatileMemoryAddress);
    EXPECT_EQ(r().memory.load32(kScratch + 4), kelvane::kVolatileMemorySize);
    // Clears the two outputs, so that a refused lock that stores anyway would show.
    r().memory.zero(kScratch, 8);
    EXPECT_EQ(call("sceSuspendForUser", "sceKernelVolatileMemTryLock", {0, kScratch, kScratch + 4}),
              kelvane::kErrorVolatileMemoryLocked);
    EXPECT_EQ(r().memory.load32(kScratch), 0u) << "nothing stored";
    EXPECT_EQ(call("sceSuspendForUser", "sceKernelVolatileMemUnlock", {0}), 0u);
    // A second unlock of a free lock is no error either.
    EXPECT_EQ(call("sceSuspendForUser", "sceKernelVolatileMemUnlock", {0}), 0u);
    // Null and unmapped outputs are skipped and the lock is still taken, hence the unlock that
    // follows.
    EXPECT_EQ(call("sceSuspendForUser", "sceKernelVolatileMemTryLock", {0, 0, kUnmapped}), 0u);
    EXPECT_EQ(call("sceSuspendForUser", "sceKernelVolatileMemUnlock", {0}), 0u);
}

// Under a kit program: a thread that asks for the held lock waits until
// the unlock, and a thread that ends holding the lock gives it up.
class VolatileLockProgram : public SystemTest {};

TEST_F(VolatileLockProgram, WaitsForTheUnlockAndFreesTheLockOfAnEndedThread) {
    run_program("volatile_lock");
    EXPECT_EQ(r().stop_reason(), "exit game") << "main returned, and the kit ended the game";
    const uint32_t locked = kelvane::kErrorVolatileMemoryLocked;
    // A taken lock leaves 0, the address and the size, as the first three results do. The two
    // locked entries are attempts made while the lock was held.
    const std::vector<uint32_t> results = {0, kelvane::kVolatileMemoryAddress,
                                           kelvane::kVolatileMemorySize, locked, 0, 0, locked, 0};
    for (uint32_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(word("results", i), results[i]) << i;
    }
    // The waiter gets the same three values as a caller that did not have to wait.
    EXPECT_EQ(word("waiter_results", 0), 0u);
    EXPECT_EQ(word("waiter_results", 1), kelvane::kVolatileMemoryAddress);
    EXPECT_EQ(word("waiter_results", 2), kelvane::kVolatileMemorySize);
    // The waiter blocked (1) while main went on (3, 4), and took the lock
    // only after the unlock (2).
    std::vector<uint32_t> trace;
    // The program counts its own trace entries, so an extra or a missing step changes the length
    // and fails the comparison as well.
    for (uint32_t i = 0; i < word("trace_length"); ++i) {
        trace.push_back(word("trace", i));
    }
    EXPECT_EQ(trace, (std::vector<uint32_t>{1, 3, 4, 2, 5}));
}

}  // namespace
}  // namespace system_test
