/*
 * Drives GuestMemory through its public calls and compares the outcome with the backing byte
 * arrays, with a second memory or with the exact error text. The first tests cover how guest
 * addresses map to RAM, VRAM and scratchpad, then come block copies, strings and LZ matches,
 * mostly with the plain calls next to their aot twins. The write watch and the VRAM read trace are
 * checked by what they print, in child processes, with environment switches set before the memory
 * is constructed. The last tests take the view that translated code uses and check where its
 * inline path ends and its table of slow operations takes over.
 */
#include "core/guest_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "tests/core/core_test_support.h"

namespace ambrel {
namespace {

using core_test::error_of;
using core_test::plain_memory;

constexpr uint32_t k32MiB = 0x2000000;
constexpr uint32_t k64MiB = 0x4000000;
// First address past 32 MiB of RAM, 0x0A000000; many cases sit just below it or run across it.
constexpr uint32_t kRamEnd32 = kRamBase + k32MiB;

// The full message, so comparing with it checks the reported address as well as the fact of the
// failure.
std::string outside(uint32_t address) { return "Guest memory access outside PSP RAM/EDRAM at " + hex32(address); }

// Which backing array a case expects. The scratchpad has no value of its own because its bytes sit
// in the VRAM array from offset 0x200000.
enum class Block { None, Vram, Ram };

// Turns an expected block and offset into a host pointer. None gives null whatever the offset,
// which matches what raw_pointer returns for a range it cannot serve.
const uint8_t* block_pointer(const GuestMemory& memory, Block block, uint64_t offset) {
    switch (block) {
    case Block::Vram:
        return memory.vram_bytes().data() + offset;
    case Block::Ram:
        return memory.bytes().data() + offset;
    case Block::None:
        break;
    }
    return nullptr;
}

TEST(GuestMemory, AcceptsOnly32Or64MiBOfRam) {
    // Sizes one byte off, a size between the two valid ones, and both ends of the 32-bit range:
    // the constructor must compare for equality, not for a range.
    for (uint32_t size : {0u, 0x1000000u, k32MiB - 1, k32MiB + 1, 0x3000000u, 0x8000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(error_of([&] { GuestMemory memory(size); }), "PSP RAM size must be 32 MiB or 64 MiB")
            << std::hex << size;
    }
    for (uint32_t size : {k32MiB, k64MiB}) {
        const auto memory = plain_memory(size);
        EXPECT_EQ(memory->size(), size);
        EXPECT_EQ(memory->vram_size(), 0x200000u);
        EXPECT_EQ(memory->bytes().size(), size);
        // The array is 0x4000 bytes longer than vram_size() says: 0x200000 bytes of VRAM, then the
        // scratchpad.
        EXPECT_EQ(memory->vram_bytes().size(), 0x204000u);
        EXPECT_EQ(std::count(memory->bytes().begin(), memory->bytes().end(), 0), static_cast<long>(size));
        EXPECT_EQ(std::count(memory->vram_bytes().begin(), memory->vram_bytes().end(), 0), 0x204000);
    }
}

TEST(GuestMemory, SegmentAndVramMirrorsNameTheSameBytes) {
    struct Case {
        uint32_t address;
        Block block;
        uint64_t offset;
    };
    // The top two address bits do not matter, and VRAM repeats every 0x200000 bytes up to
    // 0x04800000: 0x047FFFFF lies 0x7FFFFF past the start, which leaves 0x1FFFFF after whole
    // mirrors are taken off.
    const Case cases[] = {
        {0x08800000, Block::Ram, 0x800000},   {0x48800000, Block::Ram, 0x800000},
        {0x88800000, Block::Ram, 0x800000},   {0xC8800000, Block::Ram, 0x800000},
        {0x08000000, Block::Ram, 0},          {0x09FFFFFF, Block::Ram, 0x1FFFFFF},
        {0x04000000, Block::Vram, 0},         {0x44000000, Block::Vram, 0},
        {0x04200000, Block::Vram, 0},         {0x04400000, Block::Vram, 0},
        {0x04600000, Block::Vram, 0},         {0x047FFFFF, Block::Vram, 0x1FFFFF},
        {0x00010000, Block::Vram, 0x200000},  {0x80010000, Block::Vram, 0x200000},
        {0x00013FFF, Block::Vram, 0x203FFF},
    };
    const auto memory = plain_memory();
    uint8_t value = 0x10;
    for (const Case& c : cases) {
        // Several cases share one byte, so each writes a value of its own; otherwise the byte left
        // by an earlier case could hide a store that went elsewhere.
        ++value;
        memory->store8(c.address, value);
        EXPECT_EQ(*block_pointer(*memory, c.block, c.offset), value) << hex32(c.address);
        EXPECT_EQ(memory->load8(c.address), value) << hex32(c.address);
        EXPECT_EQ(memory->aot_load8_slow(c.address), value) << hex32(c.address);
        EXPECT_EQ(memory->raw_pointer(c.address, 1), block_pointer(*memory, c.block, c.offset)) << hex32(c.address);
    }
}

TEST(GuestMemory, UnmappedAccessesThrowNamingTheFirstByteOutside) {
    struct Case {
        uint32_t address;
        int width;
        uint32_t named;
    };
    // A load that starts inside names the byte where it leaves: four bytes from 0x09FFFFFE fail at
    // 0x0A000000. Segment bits stay in the message, as in 0x4A000000. At 0x0000FFFF the first byte
    // is already outside, although the next three are scratchpad.
    const Case cases[] = {
        {0x00000000, 1, 0x00000000}, {0x0000FFFF, 1, 0x0000FFFF}, {0x00014000, 1, 0x00014000},
        {0x03FFFFFF, 1, 0x03FFFFFF}, {0x04800000, 1, 0x04800000}, {0x07FFFFFF, 1, 0x07FFFFFF},
        {kRamEnd32, 1, kRamEnd32},   {0x09FFFFFF, 2, kRamEnd32},  {0x09FFFFFE, 4, kRamEnd32},
        {0x49FFFFFD, 4, 0x4A000000}, {0x047FFFFE, 4, 0x04800000}, {0x00013FFE, 4, 0x00014000},
        {0x0000FFFF, 4, 0x0000FFFF}, {0xFFFFFFFF, 2, 0xFFFFFFFF},
    };
    const auto memory = plain_memory();
    const GuestMemory& m = *memory;
    for (const Case& c : cases) {
        const std::string expected = outside(c.named);
        const uint32_t a = c.address;
        if (c.width == 1) {
            EXPECT_EQ(error_of([&] { m.load8(a); }), expected);
            EXPECT_EQ(error_of([&] { m.aot_load8_slow(a); }), expected);
        } else if (c.width == 2) {
            EXPECT_EQ(error_of([&] { m.load16(a); }), expected);
            EXPECT_EQ(error_of([&] { m.aot_load16_slow(a); }), expected);
        } else {
            EXPECT_EQ(error_of([&] { m.load32(a); }), expected);
            EXPECT_EQ(error_of([&] { m.aot_load32_slow(a); }), expected);
        }
    }
}

TEST(GuestMemory, ValuesAreLittleEndianUnalignedAndWrapAtVramMirrorEnds) {
    const auto memory = plain_memory();
    const uint8_t pattern[] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65};
    memory->copy_in(kRamBase, pattern);
    // Bytes 1 to 4 of the pattern are 21 32 43 54, and the lowest address gives the lowest byte,
    // hence 0x54433221.
    EXPECT_EQ(memory->load32(kRamBase + 1), 0x54433221u);
    EXPECT_EQ(memory->load16(kRamBase + 3), 0x5443u);
    EXPECT_EQ(memory->aot_load32_slow(0x48000001), 0x54433221u);

    const uint8_t tail_and_head[] = {0xE1, 0xE2};
    const uint8_t head[] = {0xB1, 0xB2};
    memory->copy_in(0x041FFFFE, tail_and_head);
    memory->copy_in(0x04000000, head);
    // Two bytes before a mirror's end the load takes E1 E2 from the tail and goes on with B1 B2
    // from offset 0. The end at 0x04800000 is not in the list, since nothing is mapped behind it.
    for (uint32_t mirror_end : {0x04200000u, 0x04400000u, 0x04600000u}) {
        EXPECT_EQ(memory->load32(mirror_end - 2), 0xB2B1E2E1u) << hex32(mirror_end);
        EXPECT_EQ(memory->aot_load32_slow(mirror_end - 2), 0xB2B1E2E1u) << hex32(mirror_end);
        EXPECT_EQ(memory->load16(mirror_end - 1), 0xB1E2u) << hex32(mirror_end);
        EXPECT_EQ(memory->aot_load16_slow(mirror_end - 1), 0xB1E2u) << hex32(mirror_end);
    }
}

TEST(GuestMemory, FailingStoresWriteNothing) {
    struct Case {
        uint32_t address;
        int width;
        uint32_t named;
    };
    const Case cases[] = {
        {0x09FFFFFE, 4, kRamEnd32},  {0x09FFFFFF, 2, kRamEnd32}, {0x89FFFFFD, 4, 0x8A000000},
        {0x047FFFFE, 4, 0x04800000}, {0x047FFFFF, 2, 0x04800000}, {0x00013FFE, 4, 0x00014000},
    };
    // Both store paths get a fresh memory, so bytes damaged by one cannot affect the other.
    for (bool slow : {false, true}) {
        const auto memory = plain_memory();
        for (const Case& c : cases) {
            // Mark the mapped bytes the store would reach so that any write shows.
            for (uint32_t i = 0; i < 4 && memory->contains(c.address + i, 1); ++i) {
                memory->store8(c.address + i, static_cast<uint8_t>(0xC0 + i));
            }
            GuestMemory& m = *memory;
            const uint32_t a = c.address;
            const std::string error = error_of([&] {
                if (c.width == 2) {
                    // All bits set differs from each mark between 0xC0 and 0xC3, so even one
                    // stored byte is seen.
                    slow ? m.aot_store16_slow(a, 0xFFFF) : m.store16(a, 0xFFFF);
                } else {
                    slow ? m.aot_store32_slow(a, 0xFFFFFFFF) : m.store32(a, 0xFFFFFFFF);
                }
            });
            EXPECT_EQ(error, outside(c.named)) << hex32(c.address) << " slow=" << slow;
            // The store must find out that its last byte is unmapped before it writes its first
            // one; the mapped bytes still hold their marks.
            for (uint32_t i = 0; i < 4 && memory->contains(c.address + i, 1); ++i) {
                EXPECT_EQ(memory->load8(c.address + i), 0xC0 + i) << hex32(c.address + i) << " slow=" << slow;
            }
        }
    }
}

TEST(GuestMemory, StoresAcrossAVramMirrorEndContinueAtOffsetZero) {
    using Store = void (*)(GuestMemory&, uint32_t, uint32_t);
    const Store stores[] = {
        [](GuestMemory& m, uint32_t a, uint32_t v) { m.store32(a, v); },
        [](GuestMemory& m, uint32_t a, uint32_t v) { m.aot_store32_slow(a, v); },
    };
    for (Store store : stores) {
        const auto memory = plain_memory();
        store(*memory, 0x043FFFFE, 0x44332211);
        const auto& vram = memory->vram_bytes();
        EXPECT_EQ(vram[0x1FFFFE], 0x11);
        EXPECT_EQ(vram[0x1FFFFF], 0x22);
        EXPECT_EQ(vram[0], 0x33);
        EXPECT_EQ(vram[1], 0x44);
        // The scratchpad directly follows VRAM in the array, so a store that ran straight on
        // instead of wrapping would land here.
        EXPECT_EQ(vram[0x200000], 0);
    }
}

// The word at the aligned address is w3 w2 w1 w0 and the register r3 r2 r1 r0
// (most significant first); each row is the result for one value of address & 3.
TEST(GuestMemory, UnalignedWordMergesFollowTheByteTable) {
    constexpr uint32_t word = 0xA3A2A1A0;
    constexpr uint32_t reg = 0xB3B2B1B0;
    struct Case {
        uint32_t k;
        uint32_t lwl;
        uint32_t lwr;
        uint32_t swl;
        uint32_t swr;
    };
    // Row k = 1 as an example: lwl puts bytes A1 A0 on top and keeps B1 B0; lwr puts A3 A2 A1 at
    // the bottom and keeps B3. swl writes B3 B2 into the low half of the word, and swr writes B2
    // B1 B0 above the untouched A0.
    const Case cases[] = {
        {0, 0xA0B2B1B0, 0xA3A2A1A0, 0xA3A2A1B3, 0xB3B2B1B0},
        {1, 0xA1A0B1B0, 0xB3A3A2A1, 0xA3A2B3B2, 0xB2B1B0A0},
        {2, 0xA2A1A0B0, 0xB3B2A3A2, 0xA3B3B2B1, 0xB1B0A1A0},
        {3, 0xA3A2A1A0, 0xB3B2B1A3, 0xB3B2B1B0, 0xB0A2A1A0},
    };
    // RAM through a segment mirror, VRAM through its second mirror, and the scratchpad.
    const uint32_t words[] = {0x48800010, 0x04200010, 0x00010010};
    for (bool aot : {false, true}) {
        const auto memory = plain_memory();
        GuestMemory& m = *memory;
        for (uint32_t aligned : words) {
            for (const Case& c : cases) {
                const uint32_t a = aligned + c.k;
                const std::string where = hex32(a) + (aot ? " aot" : " plain");
                m.store32(aligned, word);
                EXPECT_EQ(aot ? m.aot_load_word_left(a, reg) : m.load_word_left(a, reg), c.lwl) << where;
                EXPECT_EQ(aot ? m.aot_load_word_right(a, reg) : m.load_word_right(a, reg), c.lwr) << where;
                aot ? m.aot_store_word_left(a, reg) : m.store_word_left(a, reg);
                EXPECT_EQ(m.load32(aligned), c.swl) << where;
                // The left store has changed the word, so it is set again before the right store
                // merges into it.
                m.store32(aligned, word);
                aot ? m.aot_store_word_right(a, reg) : m.store_word_right(a, reg);
                EXPECT_EQ(m.load32(aligned), c.swr) << where;
                // The words on both sides stay zero: a merge touches its own aligned word and
                // nothing else.
                EXPECT_EQ(m.load32(aligned + 4), 0u) << where;
                EXPECT_EQ(m.load32(aligned - 4), 0u) << where;
            }
        }
        // These errors name the aligned word rather than the address passed in: 0x0A000001 is
        // reported as 0x0A000000.
        EXPECT_EQ(error_of([&] { m.aot_load_word_left(0x0A000001, 0); }), outside(kRamEnd32));
        EXPECT_EQ(error_of([&] { m.aot_store_word_right(0x00014002, 0); }), outside(0x00014000));
        EXPECT_EQ(error_of([&] { m.store_word_left(0x04800003, 0); }), outside(0x04800000));
    }
}

TEST(GuestMemory, ContainsAndRawPointerKeepToOneMappedPart) {
    struct Case {
        uint32_t address;
        uint64_t size;
        bool contains;
        Block block;  // where raw_pointer points, None for null
        uint64_t offset;
    };
    constexpr uint64_t huge = std::numeric_limits<uint64_t>::max();
    // contains() accepts a VRAM range that runs through several mirrors, but raw_pointer() gives
    // null for it, because the bytes do not lie in one piece in the host array. An empty range
    // just past RAM is contained and has no pointer either.
    const Case cases[] = {
        {0x00013FF0, 0x10, true, Block::Vram, 0x203FF0},
        {0x00013FF0, 0x20, false, Block::None, 0},
        {0x0000FFFF, 1, false, Block::None, 0},
        {0x04000000, 0x800000, true, Block::None, 0},
        {0x04000000, 0x800001, false, Block::None, 0},
        {0x04000000, 0x200000, true, Block::Vram, 0},
        {0x041FFFF0, 0x20, true, Block::None, 0},
        {0x04200010, 4, true, Block::Vram, 0x10},
        {0x08000000, k32MiB, true, Block::Ram, 0},
        {0x08000000, k32MiB + 1, false, Block::None, 0},
        {0x48800000, 4, true, Block::Ram, 0x800000},
        {kRamEnd32, 0, true, Block::None, 0},
        {kRamEnd32 - 1, 2, false, Block::None, 0},
        {0x00000000, 0, false, Block::None, 0},
        {0x08000000, 0, true, Block::Ram, 0},
        // A size from guest data must not wrap the end of the range around.
        {0x08000001, huge, false, Block::None, 0},
        {0x04000001, huge, false, Block::None, 0},
        {0x00010001, huge, false, Block::None, 0},
    };
    const auto memory = plain_memory();
    for (const Case& c : cases) {
        const std::string where = hex32(c.address) + " +" + std::to_string(c.size);
        EXPECT_EQ(memory->contains(c.address, c.size), c.contains) << where;
        const uint8_t* expected = block_pointer(*memory, c.block, c.offset);
        // raw_pointer is called on a const and on a non-const memory, and both must agree.
        EXPECT_EQ(static_cast<const GuestMemory&>(*memory).raw_pointer(c.address, c.size), expected) << where;
        EXPECT_EQ(memory->raw_pointer(c.address, c.size), expected) << where;
    }
}

TEST(GuestMemory, BlockOperationsFollowMirrorsAndCheckTheWholeRangeFirst) {
    const auto memory = plain_memory();
    // Holds 0x80 to 0x9F, with no zero among them, so zeroed bytes can be told from copied ones by
    // counting.
    std::vector<uint8_t> data(0x20);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(0x80 + i);
    }
    // Starts 0x10 bytes before the end of the first mirror: half the data goes to the tail of
    // VRAM, the rest to offset 0.
    memory->copy_in(0x041FFFF0, data);
    const auto& vram = memory->vram_bytes();
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 0x10, vram.begin() + 0x1FFFF0));
    EXPECT_TRUE(std::equal(data.begin() + 0x10, data.end(), vram.begin()));
    EXPECT_EQ(std::count(vram.begin() + 0x200000, vram.end(), 0), 0x4000);

    std::vector<uint8_t> back(0x20);
    // Reads the same bytes back through another segment and the third mirror, where the range also
    // crosses a mirror end.
    memory->copy_out(0x445FFFF0, back);
    EXPECT_EQ(back, data);

    // Unlike the loads, block operations name the start of the range, here 0x047FFFF8, even though
    // the first byte outside is 0x04800000.
    EXPECT_EQ(error_of([&] { memory->zero(0x047FFFF8, 0x10); }), outside(0x047FFFF8));
    memory->zero(0x047FFFF8, 8);
    memory->zero(0x04000000, 8);
    // The bytes below the zeroed range keep their data, and the two calls above clear exactly 8 at
    // the tail and 8 at the head.
    EXPECT_EQ(std::count(vram.begin() + 0x1FFFF0, vram.begin() + 0x1FFFF8, 0), 0);
    EXPECT_EQ(std::count(vram.begin() + 0x1FFFF8, vram.end() - 0x4000, 0), 8);
    EXPECT_EQ(std::count(vram.begin(), vram.begin() + 8, 0), 8);
    // The head holds the second half of the data, so offset 8 is data[0x18], which is 0x98, the
    // first byte past the zeroed ones.
    EXPECT_EQ(vram[8], 0x98);

    memory->copy_in(0x00013FF0, std::span(data).first(0x10));
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 0x10, vram.begin() + 0x203FF0));

    // Every failure names the start of the range and leaves memory as it was.
    const std::vector<uint8_t> ram_before(memory->bytes().end() - 0x20, memory->bytes().end());
    // A filler value shows whether a failing copy_out writes part of its output before it throws.
    std::vector<uint8_t> sink(0x20, 0xEE);
    EXPECT_EQ(error_of([&] { memory->copy_in(kRamEnd32 - 0x10, data); }), outside(kRamEnd32 - 0x10));
    EXPECT_EQ(error_of([&] { memory->zero(kRamEnd32 - 0x10, 0x11); }), outside(kRamEnd32 - 0x10));
    // With the largest length, start plus length wraps around to a small number; the range must
    // still be refused.
    EXPECT_EQ(error_of([&] { memory->zero(kRamEnd32 - 0x10, std::numeric_limits<uint64_t>::max()); }),
              outside(kRamEnd32 - 0x10));
    EXPECT_EQ(error_of([&] { memory->copy_out(kRamEnd32 - 0x10, sink); }), outside(kRamEnd32 - 0x10));
    EXPECT_EQ(error_of([&] { memory->copy_in(0x00013FF8, data); }), outside(0x00013FF8));
    EXPECT_TRUE(std::equal(ram_before.begin(), ram_before.end(), memory->bytes().end() - 0x20));
    EXPECT_EQ(sink, std::vector<uint8_t>(0x20, 0xEE));

    // A zero-length operation still tests its start.
    EXPECT_EQ(error_of([&] { memory->copy_out(0x00000100, {}); }), outside(0x00000100));
    EXPECT_EQ(error_of([&] { memory->copy_in(0x04800000, {}); }), outside(0x04800000));
    EXPECT_EQ(error_of([&] { memory->zero(0x00010000, 0); }), "");
    EXPECT_EQ(error_of([&] { memory->zero(0x0000FFFF, 0); }), outside(0x0000FFFF));
    // The address just past RAM is accepted as an empty range, while the one just past the last
    // VRAM mirror, tested above, is not.
    EXPECT_EQ(error_of([&] { memory->copy_out(kRamEnd32, {}); }), "");
}

TEST(GuestMemory, ReadsCStringsUpToTheirTerminator) {
    const auto memory = plain_memory();
    // The length decides whether the terminator is copied along: 6 for "hello" includes it, 3 for
    // "abc" does not.
    const auto put = [&](uint32_t address, const char* text, size_t length) {
        memory->copy_in(address, std::span(reinterpret_cast<const uint8_t*>(text), length));
    };
    put(0x08800000, "hello", 6);
    put(0x48900000, "0123456789abcdefghij", 21);
    put(kRamEnd32 - 4, "end", 4);
    put(0x041FFFFD, "abc", 3);
    // "abc" fills the last three bytes of VRAM, so its terminator belongs at offset 0, where the
    // next mirror continues.
    memory->store8(0x04000000, 0);
    put(0x00013FFE, "sp", 2);

    struct Case {
        uint32_t address;
        uint64_t max;
        std::string result;  // the string, or the error's message
    };
    // The maximum counts the terminator: "hello" needs 6, and 5 fails. At 0x08800005, the
    // terminator itself, a maximum of 1 gives an empty string and 0 fails. From 0x00013FFE the
    // limit decides the error: with 64 the read leaves the scratchpad, with 2 it stops before
    // that.
    const Case cases[] = {
        {0x08800000, 16, "hello"},
        {0x88800000, 6, "hello"},
        {0x08800000, 5, "Unterminated guest string at 0x08800000"},
        {0x08800005, 0, "Unterminated guest string at 0x08800005"},
        {0x08800005, 1, ""},
        {0x08900000, 100, "0123456789abcdefghij"},
        {kRamEnd32 - 4, 4, "end"},
        {0x043FFFFD, 64, "abc"},
        {0x00013FFE, 64, outside(0x00014000)},
        {0x00013FFE, 2, "Unterminated guest string at 0x00013FFE"},
    };
    for (const Case& c : cases) {
        std::string result;
        const std::string error = error_of([&] { result = memory->read_c_string(c.address, c.max); });
        // Puts the text or the error message into one comparison, so a case needs a single
        // expected string.
        EXPECT_EQ(error.empty() ? result : error, c.result) << hex32(c.address) << " max " << c.max;
    }
    // Overwrites the terminator of "end", so the read runs off RAM; the largest possible maximum
    // must not wrap the end of the range.
    memory->store8(kRamEnd32 - 1, 'z');
    EXPECT_EQ(error_of([&] { memory->read_c_string(kRamEnd32 - 4, std::numeric_limits<uint64_t>::max()); }),
              outside(kRamEnd32));
}

TEST(GuestMemory, LzMatchRepeatsShortDistancesLikeAByteCopy) {
    struct Case {
        uint32_t dst;
        uint32_t src;
        uint32_t length;
    };
    // Same part (RAM, VRAM, scratchpad), a mirrored source, a distance longer
    // than the length, and sources in another VRAM mirror or another part,
    // which take the byte-by-byte path.
    const Case cases[] = {
        {0x08800002, 0x08800000, 6},   {0x08800003, 0x48800000, 40},  {0x08800010, 0x08800000, 4},
        {0x04100002, 0x04100000, 6},   {0x00012000, 0x00011FFD, 30},  {0x04200008, 0x04000010, 16},
        {0x04200010, 0x04000000, 40},  {0x08800100, 0x04000000, 9},   {0x041FFFFE, 0x041FFFF0, 20},
        {0x09FFFFFC, 0x09FFFFF0, 4},
    };
    // The variable is read when the memory is constructed and switches it to slow stores, so each
    // case runs on both copy paths and must leave the same bytes.
    for (bool force : {false, true}) {
        for (const Case& c : cases) {
            if (force) {
                setenv("AMBREL_WATCH_WRITE", "", 1);
            } else {
                unsetenv("AMBREL_WATCH_WRITE");
            }
            GuestMemory memory(k32MiB);
            // Cleared straight away, so that the memory built for comparison below is not forced
            // as well.
            unsetenv("AMBREL_WATCH_WRITE");
            // The seed is 64 different bytes; it stops early where the source lies close to the
            // end of mapped memory.
            for (uint32_t i = 0; i < 64 && memory.contains(c.src + i, 1); ++i) {
                memory.store8(c.src + i, static_cast<uint8_t>(0x61 + i));
            }
            // What a front-to-back copy of single bytes leaves, computed through
            // the public byte operations of a second memory.
            GuestMemory expected(k32MiB);
            for (uint32_t i = 0; i < 64 && expected.contains(c.src + i, 1); ++i) {
                expected.store8(c.src + i, static_cast<uint8_t>(0x61 + i));
            }
            // Byte by byte from the front, a source that overlaps the destination picks up bytes
            // this very loop has written. That is what makes a short distance repeat.
            for (uint32_t i = 0; i < c.length; ++i) {
                expected.store8(c.dst + i, expected.load8(c.src + i));
            }
            memory.aot_copy_lz_match(c.dst, c.src, c.length);
            // Compares the whole arrays, so a write outside the destination is found too.
            EXPECT_EQ(memory.bytes(), expected.bytes()) << hex32(c.dst) << " force=" << force;
            EXPECT_EQ(memory.vram_bytes(), expected.vram_bytes()) << hex32(c.dst) << " force=" << force;
        }
    }

    const auto memory = plain_memory();
    const uint8_t ab[] = {0x61, 0x62};
    memory->copy_in(0x08800000, ab);
    memory->aot_copy_lz_match(0x08800002, 0x08800000, 6);
    std::vector<uint8_t> out(8);
    memory->copy_out(0x08800000, out);
    // Distance 2 and length 6 turn "ab" into "abababab". A copy that read all its source bytes
    // first would pick up the zeros behind the "ab".
    EXPECT_EQ(out, (std::vector<uint8_t>{0x61, 0x62, 0x61, 0x62, 0x61, 0x62, 0x61, 0x62}));
}

TEST(GuestMemory, LzMatchRejectsForwardAndUnmappedRanges) {
    const auto memory = plain_memory();
    GuestMemory& m = *memory;
    m.store8(0x08800010, 0x55);
    // Length 0 returns before the direction is checked, so even a source ahead of the destination
    // or equal to it passes.
    EXPECT_EQ(error_of([&] { m.aot_copy_lz_match(0x08800000, 0x08800010, 0); }), "");
    EXPECT_EQ(error_of([&] { m.aot_copy_lz_match(0x08800000, 0x08800000, 0); }), "");
    EXPECT_EQ(error_of([&] { m.aot_copy_lz_match(0x08800000, 0x08800000, 1); }),
              "Invalid forward LZ match from 0x08800000 to 0x08800000");
    // The source is the same byte seen through another segment, so the distance is 0. Direction is
    // judged on the mapped place, while the message shows the addresses as they were passed.
    EXPECT_EQ(error_of([&] { m.aot_copy_lz_match(0x08800000, 0x48800000, 4); }),
              "Invalid forward LZ match from 0x48800000 to 0x08800000");
    EXPECT_EQ(error_of([&] { m.aot_copy_lz_match(0x08800000, 0x08800010, 4); }),
              "Invalid forward LZ match from 0x08800010 to 0x08800000");

    // Both ranges are checked before anything is copied: the destination first.
    EXPECT_EQ(error_of([&] { m.aot_copy_lz_match(kRamEnd32 - 2, 0x08800010, 4); }), outside(kRamEnd32 - 2));
    EXPECT_EQ(error_of([&] { m.aot_copy_lz_match(0x08800020, 0x00001000, 4); }), outside(0x00001000));
    // Two bytes would have fitted before the end of RAM, yet none was written, because the range
    // was checked first.
    EXPECT_EQ(m.load16(kRamEnd32 - 2), 0u);
    EXPECT_EQ(m.load32(0x08800020), 0u);

    // Without the up-front check (slow stores forced) the bytes before the
    // failing one stay written.
    setenv("AMBREL_WATCH_WRITE", "", 1);
    GuestMemory forced(k32MiB);
    unsetenv("AMBREL_WATCH_WRITE");
    forced.store32(0x08800010, 0x44332211);
    // The error now names the first byte that failed, 0x0A000000, not the start of the range as in
    // the checked copy above.
    EXPECT_EQ(error_of([&] { forced.aot_copy_lz_match(kRamEnd32 - 2, 0x08800010, 4); }), outside(kRamEnd32));
    EXPECT_EQ(forced.load16(kRamEnd32 - 2), 0x2211u);
}

TEST(GuestMemory, MemoryBarrierLeavesMemoryAlone) {
    const auto memory = plain_memory();
    memory->store32(0x08800000, 0x12345678);
    memory->memory_barrier();
    EXPECT_EQ(memory->load32(0x08800000), 0x12345678u);
}

// The watch and the VRAM read trace read their switches once per process, so
// their tests run each scenario in a child process of its own, which compares
// what it printed with what it should have printed.
using Scenario = std::function<void(GuestMemory&)>;

[[noreturn]] void run_scenario(const std::vector<std::pair<const char*, const char*>>& env, const Scenario& scenario,
                               bool on_stdout, const std::string& expected) {
    // A null value removes the variable, so a switch set in the surroundings of the test run
    // cannot leak into the scenario.
    for (const auto& [name, value] : env) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Built after the environment is set, because the constructor looks at the watch variable.
    GuestMemory memory(k32MiB);
    on_stdout ? testing::internal::CaptureStdout() : testing::internal::CaptureStderr();
    std::string error;
    try {
        scenario(memory);
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Ends the capture before the comparison, so the report below reaches the real stderr.
    const std::string printed =
        on_stdout ? testing::internal::GetCapturedStdout() : testing::internal::GetCapturedStderr();
    // An exception counts as a failure even when the printed text is right.
    if (!error.empty() || printed != expected) {
        std::fprintf(stderr, "error: %s\nprinted:\n%s\nexpected:\n%s\n", error.c_str(), printed.c_str(),
                     expected.c_str());
        std::exit(1);
    }
    std::exit(0);
}

void expect_in_child(const std::vector<std::pair<const char*, const char*>>& env, const Scenario& scenario,
                     bool on_stdout, const std::string& expected) {
    // The threadsafe style starts the test program anew for the child, so switches already read by
    // earlier tests in this process are not inherited, as they would be after a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_scenario(env, scenario, on_stdout, expected), testing::ExitedWithCode(0), "");
}

// Builds one expected report. The values are passed as text because the watch prints them in hex
// without leading zeros, unlike the addresses.
std::string watch_line(const std::string& prefix, const char* op, uint32_t address, uint64_t size,
                       const char* old_value, const char* new_value) {
    return "[watch-write] " + prefix + " op=" + op + " address=" + hex32(address) + " size=" + std::to_string(size) +
           " old=0x" + old_value + " new=0x" + new_value + "\n";
}

TEST(WriteWatch, EnvironmentAtConstructionForcesSlowStores) {
    struct Case {
        const char* value;
        bool forced;
    };
    // Being set is enough, even to an empty or unreadable value: forcing slow stores does not
    // depend on a usable address.
    const Case cases[] = {{nullptr, false}, {"", true}, {"not a number", true}, {"0x08800000", true}};
    for (const Case& c : cases) {
        if (c.value != nullptr) {
            setenv("AMBREL_WATCH_WRITE", c.value, 1);
        } else {
            unsetenv("AMBREL_WATCH_WRITE");
        }
        GuestMemory memory(k32MiB);
        unsetenv("AMBREL_WATCH_WRITE");
        // The variable is already gone at this point, so the answer must have been kept from
        // construction.
        EXPECT_EQ(memory.forces_slow_stores(), c.forced) << (c.value ? c.value : "unset");
        EXPECT_EQ(memory.fast_view().force_slow_stores, c.forced ? 1 : 0) << (c.value ? c.value : "unset");
    }
}

TEST(WriteWatch, EmptyValueDoesNotArm) {
    expect_in_child(
        {{"AMBREL_WATCH_WRITE", ""}, {"AMBREL_WATCH_WRITE_SIZE", nullptr}},
        [](GuestMemory& m) {
            m.store32(0x08800000, 1);
            m.aot_store32_slow(0x08800000, 2);
            m.copy_in(0x08800000, std::vector<uint8_t>(16));
            // An empty value forces slow stores but gives no address to watch. A later call cannot
            // arm the watch; it prints the refusal, and the store after it stays silent.
            set_write_watch(0x08800000, 4);
            m.store32(0x08800000, 3);
        },
        false,
        "[watch-write] not armed at start-up, so 0x8800000 cannot be watched; set AMBREL_WATCH_WRITE to any "
        "address to arm it\n");
}

TEST(WriteWatch, ReportsEveryWriteThatOverlapsTheWatchedRange) {
    const std::string who = "uid=5 name=main pc=0x08804000";
    // The lines follow the order of the writes in the scenario below; a write without a line here
    // must print nothing.
    std::string expected;
    expected += watch_line(who, "store8", 0x48800003, 1, "0", "ab");
    expected += watch_line(who, "store32", 0x087FFFFE, 4, "0", "11223344");
    expected += watch_line(who, "store32", 0x08800000, 4, "ab001122", "cafe");
    // This is the aot_store_word_right call: it is reported as a store32 at the aligned address,
    // and 0x01 shifted up one byte over the old low byte FE gives 0x1FE.
    expected += watch_line(who, "store32", 0x08800000, 4, "cafe", "1fe");
    expected += watch_line(who, "store16", 0x88800002, 2, "0", "beef");
    // Block operations report 0 for both values, although the overwritten bytes were not all zero
    // at this point.
    expected += watch_line(who, "copy_in", 0x087FFFFC, 8, "0", "0");
    expected += watch_line(who, "zero", 0x08800003, 1, "0", "0");
    expected += watch_line(who, "store8", 0x08800000, 1, "9", "0");
    expected += watch_line(who, "store8", 0x08800001, 1, "0", "77");
    expected += "[watch-write] now watching 0x48900000 for 4 bytes\n";
    expected += watch_line("uid=7 name=worker pc=0x08804000", "store8", 0x08900003, 1, "0", "1");
    expected += watch_line("uid=7 name=worker pc=0x08804000", "store32", 0x088FFFFD, 4, "0", "ffffffff");
    expect_in_child(
        {{"AMBREL_WATCH_WRITE", "0x08800000"}, {"AMBREL_WATCH_WRITE_SIZE", nullptr}},
        [](GuestMemory& m) {
            // The identity and pc set here appear in the reports that follow.
            set_runtime_thread_identity(5, "main");
            set_runtime_dispatch_pc(0x08804000);
            // The watch covers 0x08800000 to 0x08800003. This store hits its last byte through a
            // mirror and is reported with the address it used; the next one is a byte too far.
            m.store8(0x48800003, 0xAB);
            m.store8(0x08800004, 1);
            m.store32(0x087FFFFE, 0x11223344);
            // Ends at 0x087FFFFF, one byte before the watch, whereas the four-byte store before it
            // from the same address reached in.
            m.store16(0x087FFFFE, 2);
            m.aot_store32_slow(0x08800000, 0xCAFE);
            m.aot_store_word_right(0x08800001, 0x01);
            m.store16(0x88800002, 0xBEEF);
            m.copy_in(0x087FFFFC, std::vector<uint8_t>(8));
            m.copy_in(0x08800004, std::vector<uint8_t>(8));
            m.zero(0x08800003, 1);
            m.zero(0x08800004, 0);
            std::vector<uint8_t> sink(8);
            m.copy_out(0x08800000, sink);
            *m.raw_pointer(0x08800000, 1) = 9;
            // The write through the raw pointer printed nothing, but its 9 shows up here as the
            // old value.
            m.store8(0x08800000, 0);
            m.store8(0x087FFFF0, 0x77);
            // The copied byte lands in the watched range and is reported as a store8 with the
            // value 0x77.
            m.aot_copy_lz_match(0x08800001, 0x087FFFF0, 1);
            // Moves the watch. Size 0 stands for 4 bytes, and the mirrored address must also match
            // stores made through 0x08900000.
            set_write_watch(0x48900000, 0);
            set_runtime_thread_identity(7, "worker");
            // The old place is no longer watched, so this store prints nothing.
            m.store8(0x08800000, 1);
            m.store8(0x08900003, 1);
            m.store8(0x08900004, 1);
            // Covers 0x088FFFFD to 0x08900000 and so touches the first watched byte; the store
            // after it ends one byte earlier and is silent.
            m.store32(0x088FFFFD, 0xFFFFFFFF);
            m.store32(0x088FFFFC, 0);
        },
        false, expected);
}

TEST(WriteWatch, ParsesAddressAndSizeAsWholeCNumbers) {
    struct Case {
        const char* address;
        const char* size;
        bool armed;
        uint32_t watched;
        uint32_t watched_size;
    };
    // The prefix picks the base: "010" is 8, "142606336" is 0x08800000 in decimal, and "08800000"
    // is no valid octal number. A size that is 0, empty or followed by other text falls back to 4,
    // while an address that does not parse as a whole leaves the watch unarmed.
    const Case cases[] = {
        {"0x08800000", nullptr, true, 0x08800000, 4},  {"0x08800000", "16", true, 0x08800000, 16},
        {"0x08800000", "0x10", true, 0x08800000, 16},  {"0x08800000", "010", true, 0x08800000, 8},
        {"0x08800000", "0", true, 0x08800000, 4},      {"0x08800000", "16x", true, 0x08800000, 4},
        {"0x08800000", "", true, 0x08800000, 4},       {"142606336", nullptr, true, 0x08800000, 4},
        {"0x48800000", nullptr, true, 0x48800000, 4},  {"08800000", nullptr, false, 0, 0},
        {"0x0880zz", nullptr, false, 0, 0},            {"-1", nullptr, false, 0, 0},
        {" 0x08800000", nullptr, false, 0, 0},
    };
    for (const Case& c : cases) {
        std::string expected;
        if (c.armed) {
            const uint32_t last = c.watched + c.watched_size - 1;
            // No identity was set in this child, so the report shows uid -1, an empty name and pc
            // 0.
            expected = watch_line("uid=-1 name= pc=0x00000000", "store8", last, 1, "0", "1");
            expected += "[watch-write] now watching 0x8a00000 for 1 bytes\n";
        } else {
            expected = "[watch-write] not armed at start-up, so 0x8a00000 cannot be watched; set "
                       "AMBREL_WATCH_WRITE to any address to arm it\n";
        }
        expect_in_child(
            {{"AMBREL_WATCH_WRITE", c.address}, {"AMBREL_WATCH_WRITE_SIZE", c.size}},
            [c](GuestMemory& m) {
                // The byte before the range, its last byte and the byte after it are written; the
                // single expected report, for the last byte, fixes the size that was parsed.
                m.store8(0x08800000 - 1, 1);
                if (c.armed) {
                    m.store8(c.watched + c.watched_size - 1, 1);
                    m.store8(c.watched + c.watched_size, 1);
                }
                set_write_watch(0x08A00000, 1);
            },
            false, expected);
    }
}

TEST(GuestMemory, TracesSlowVramReadsOncePerPageAndSecond) {
    expect_in_child(
        {{"AMBREL_TRACE_VRAM_READS", ""}, {"AMBREL_WATCH_WRITE", nullptr}},
        [](GuestMemory& m) {
            // The plain load, the raw pointer, the string read and the block copy leave no trace,
            // nor do the slow loads from scratchpad and RAM; the aot loads from VRAM do.
            m.load32(0x04000000);
            m.raw_pointer(0x04000000, 4);
            m.read_c_string(0x04000000, 4);
            std::vector<uint8_t> sink(4);
            m.copy_out(0x04000000, sink);
            m.aot_load32_slow(0x00010000);
            m.aot_load8_slow(0x08800000);
            // Pages are 0x10000 bytes, counted after mirrors are folded: 0x04612345 has offset
            // 0x12345 and is reported under 0x4010000.
            m.aot_load8_slow(0x04612345);
            m.aot_load16_slow(0x44000002);
            m.aot_load_word_left(0x04020001, 0);
            // Another mirror with a lower offset takes the byte path, which traces.
            m.store8(0x041F0010, 1);
            // Source and destination lie in the same part with the destination higher, so this
            // match is copied without the traced loads. The next one, with destination offset
            // 0x1F0000 below source offset 0x1F0010, accounts for the last expected line.
            m.aot_copy_lz_match(0x041F0011, 0x041F0010, 1);
            m.aot_copy_lz_match(0x043F0000, 0x041F0010, 1);
        },
        true,
        "[vram] guest reads 0x4010000-0x4020000: 1 loads\n"
        "[vram] guest reads 0x4000000-0x4010000: 1 loads\n"
        "[vram] guest reads 0x4020000-0x4030000: 1 loads\n"
        "[vram] guest reads 0x41f0000-0x4200000: 1 loads\n");
}

// What translated code does inline with the view before it falls back to the
// slow path of the access's width.
uint32_t fast_load32(const AotFastView& view, uint32_t address, bool& served_fast) {
    // The subtraction is unsigned, so addresses below RAM wrap to large offsets and one comparison
    // covers both ends: 0x04000000 gives 0xFC000000, far above the limit.
    const uint32_t offset = (address & kGuestAddressMask) - kRamBase;
    served_fast = offset <= view.limit32;
    if (served_fast) {
        uint32_t value;
        // memcpy allows unaligned offsets; the result equals the guest value on a little-endian
        // host.
        std::memcpy(&value, view.ram_base + offset, 4);
        return value;
    }
    return view.slow_ops->load32(*view.memory, address);
}

TEST(AotFastView, HoldsTheMemoryTheSharedTableAndTheRamLimits) {
    for (uint32_t size : {k32MiB, k64MiB}) {
        auto memory = plain_memory(size);
        const AotFastView view = memory->fast_view();
        EXPECT_EQ(view.memory, memory.get());
        EXPECT_EQ(view.ram_base, memory->bytes().data());
        // Each limit is the last offset where a whole value of that width still fits: for 32 MiB
        // and four bytes, 0x1FFFFFC.
        EXPECT_EQ(view.limit8, size - 1);
        EXPECT_EQ(view.limit16, size - 2);
        EXPECT_EQ(view.limit32, size - 4);
        EXPECT_EQ(view.force_slow_stores, 0);
        const auto other = plain_memory();
        // The table belongs to no single memory: one of another size hands out the same pointer,
        // which is why the operations take the memory as an argument.
        EXPECT_EQ(other->fast_view().slow_ops, view.slow_ops);
    }
}

TEST(AotFastView, SlowOpsServeEveryMappedAddress) {
    auto memory = plain_memory();
    AotFastView view = memory->fast_view();
    const AotSlowOps& ops = *view.slow_ops;
    GuestMemory& m = *view.memory;
    for (uint32_t address : {0x08800000u, 0x48800000u, 0x09FFFFFCu, 0x04000000u, 0x04600004u, 0x00010004u}) {
        ops.store32(m, address, 0x89ABCDEF);
        EXPECT_EQ(ops.load32(m, address), 0x89ABCDEFu) << hex32(address);
        EXPECT_EQ(memory->load32(address), 0x89ABCDEFu) << hex32(address);
        // The word's bytes are EF CD AB 89 from the lowest address. The unaligned 0x1234 replaces
        // CD AB with 34 12, and the 0x56 then replaces 89, so the word reads 0x561234EF.
        ops.store16(m, address + 1, 0x1234);
        EXPECT_EQ(ops.load16(m, address + 1), 0x1234u) << hex32(address);
        ops.store8(m, address + 3, 0x56);
        EXPECT_EQ(ops.load8(m, address + 3), 0x56u) << hex32(address);
        EXPECT_EQ(memory->load32(address), 0x561234EFu) << hex32(address);
    }
    // Errors come through the table unchanged, naming the first byte outside just as the direct
    // calls do.
    EXPECT_EQ(error_of([&] { ops.store32(m, 0x09FFFFFD, 0); }), outside(kRamEnd32));
    EXPECT_EQ(error_of([&] { ops.load8(m, 0x00000000); }), outside(0));
}

TEST(AotFastView, InlineTestServesExactlyTheWholeRamValues) {
    struct Case {
        uint32_t address;
        bool fast;
        std::string error;
    };
    // 0x09FFFFFC is the last address served inline; one byte further the value crosses the end of
    // RAM and the slow path throws. VRAM and scratchpad also leave the inline path but are served
    // without an error.
    const Case cases[] = {
        {0x08000000, true, ""},   {0x48000000, true, ""},  {0x09FFFFFC, true, ""},
        {0x09FFFFFD, false, outside(kRamEnd32)},           {0x07FFFFFF, false, outside(0x07FFFFFF)},
        {0x04000000, false, ""},  {0x00010000, false, ""}, {0x0A000000, false, outside(kRamEnd32)},
    };
    auto memory = plain_memory();
    // Nonzero values at the last RAM word and in VRAM, so a load that went to the wrong place
    // would not match by chance.
    memory->store32(0x09FFFFFC, 0x01020304);
    memory->store32(0x04000000, 0x0A0B0C0D);
    const AotFastView view = memory->fast_view();
    for (const Case& c : cases) {
        bool fast = false;
        uint32_t value = 0;
        const std::string error = error_of([&] { value = fast_load32(view, c.address, fast); });
        EXPECT_EQ(fast, c.fast) << hex32(c.address);
        EXPECT_EQ(error, c.error) << hex32(c.address);
        // After a throw the value was not assigned, and a plain load from the same address would
        // throw as well.
        if (error.empty()) {
            EXPECT_EQ(value, memory->load32(c.address)) << hex32(c.address);
        }
    }
}

}  // namespace
}  // namespace ambrel
