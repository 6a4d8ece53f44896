/*
 * Builds small MIPS programs word by word, runs the program analysis on them and checks the
 * executable ranges, the function starts with the reason for each, and the blocks and calls found
 * by walking each function. The helpers form a chain: the encoders make instruction words,
 * build_image wraps them in an ELF file, load copies that into guest memory, and analyze runs on
 * the image and the memory together. The image and the memory must stay paired, because the
 * analysis takes the layout from one and the bytes from the other. The last test takes ready-made
 * programs from the guest kit instead and checks them against their symbol maps.
 */
#include "core/program_analysis.h"

#include "core/elf_image.h"
#include "core/error.h"
#include "core/guest_memory.h"
#include "tests/guest/guest_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ambrel {
namespace {

constexpr uint32_t kRamSize = 0x2000000;
// One past the last byte of RAM, like the ends of the code ranges.
constexpr uint32_t kRamEnd = kRamBase + kRamSize;
constexpr uint32_t kCode = 0x08804000;
constexpr uint32_t kData = 0x08810000;
// Still a finite number, 1,048,576, so a walk that failed to stop would end as a truncated
// function and not hang the test.
constexpr uint64_t kNoLimit = 1 << 20;

constexpr uint32_t kSectionExec = 6;  // ALLOC | EXECINSTR
constexpr uint32_t kSectionData = 2;  // ALLOC
constexpr uint32_t kSegmentExec = 5;  // R | X
constexpr uint32_t kSegmentData = 6;  // R | W

// Instruction words, registers by number.
constexpr uint32_t kNop = 0;
constexpr uint32_t kReturn = 0x03E00008;  // jr $ra
// The instruction holds a word index of 26 bits; the top four address bits come from where the
// call stands. For kCode, 0x08804000 >> 2 is 0x02201000, and the word becomes 0x0E201000.
uint32_t jal(uint32_t target) { return 0x0C000000 | ((target >> 2) & 0x3FFFFFF); }
uint32_t j(uint32_t target) { return 0x08000000 | ((target >> 2) & 0x3FFFFFF); }
// Branch offsets count words from the delay slot, hence the extra 4. A branch from f to f + 0x10
// encodes (0x10 - 4) >> 2 = 3. For a backward branch the unsigned subtraction wraps, and the mask
// keeps the 16 bits that hold the negative offset.
uint32_t bne(uint32_t rs, uint32_t rt, uint32_t from, uint32_t to) {
    return 0x14000000 | (rs << 21) | (rt << 16) | (((to - from - 4) >> 2) & 0xFFFF);
}
// Takes the raw offset so that a test can aim anywhere: -1 makes the branch its own target, and
// -0x8000 and 0x7FFF reach as far as the encoding allows. The cast to 16 bits keeps the sign of a
// negative offset from spilling into the opcode and register fields.
uint32_t beq_words(uint32_t rs, uint32_t rt, int16_t words) {
    return 0x10000000 | (rs << 21) | (rt << 16) | static_cast<uint16_t>(words);
}
// The value must fit in 16 bits, since nothing masks it here. It becomes the upper half of the
// register: lui(8, 0x0881) gives 0x08810000.
uint32_t lui(uint32_t rt, uint32_t imm) { return 0x3C000000 | (rt << 16) | imm; }
// The processor sign-extends this immediate, unlike the one of ori, so a negative value subtracts.
uint32_t addiu(uint32_t rt, uint32_t rs, int16_t imm) {
    return 0x24000000 | (rs << 21) | (rt << 16) | static_cast<uint16_t>(imm);
}
uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return 0x34000000 | (rs << 21) | (rt << 16) | imm; }
uint32_t lw(uint32_t rt, uint32_t base) { return 0x8C000000 | (base << 21) | (rt << 16); }
// Register 31, $ra, receives the return address, which makes this a call and not a plain jump.
uint32_t jalr(uint32_t rs) { return (rs << 21) | (31 << 11) | 9; }
constexpr uint32_t kFrame = 0x27BDFFF0;  // addiu $sp, $sp, -16

struct TestSegment {
    uint32_t vaddr = 0;
    std::vector<uint32_t> words;
    uint32_t flags = kSegmentExec;
    // A value above the file size describes memory that has no bytes in the file, which the range
    // tests need.
    uint32_t memsz = 0;  // 0: the file size
};

// The declared size and the payload are independent, so a section can claim more bytes than it
// brings.
struct TestSection {
    TestSection(uint32_t type, uint32_t flags, uint32_t addr, uint32_t size, std::vector<uint32_t> payload = {})
        : type(type), flags(flags), addr(addr), size(size), payload(std::move(payload)) {}
    uint32_t type;
    uint32_t flags;
    uint32_t addr;
    uint32_t size;
    // File bytes for a section outside the segments.
    std::vector<uint32_t> payload;
};

// Writes the low byte first, as the file is little-endian. The bytes must already exist in the
// vector; callers resize before writing.
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
}

// A minimal ELF32 MIPS file: header, program headers, section headers (no
// name table), then each segment's words and each payload.
Elf32Image build_image(uint16_t type, uint32_t entry, const std::vector<TestSegment>& segments,
                       const std::vector<TestSection>& sections) {
    // The ELF32 header takes 52 bytes, a program header 32 and a section header 40. With one
    // segment and one section, the section headers start at 84 and the segment's words at 124.
    const size_t phoff = 52;
    const size_t shoff = phoff + 32 * segments.size();
    size_t data = shoff + 40 * sections.size();
    // The vector starts zeroed, so header fields that are not written below are 0.
    std::vector<uint8_t> b(data);
    b[0] = 0x7F;
    b[1] = 'E';
    b[2] = 'L';
    b[3] = 'F';
    // The class byte selects 32-bit and the next one little-endian data; the 8 written below is
    // the machine number of MIPS.
    b[4] = 1;
    b[5] = 1;
    put16(b, 16, type);
    put16(b, 18, 8);
    put32(b, 24, entry);
    put32(b, 28, static_cast<uint32_t>(phoff));
    put32(b, 32, static_cast<uint32_t>(shoff));
    put16(b, 42, 32);
    put16(b, 44, static_cast<uint32_t>(segments.size()));
    put16(b, 46, 40);
    put16(b, 48, static_cast<uint32_t>(sections.size()));
    put16(b, 50, 0xFFFF);

    std::vector<uint32_t> offsets;
    for (size_t i = 0; i < segments.size(); ++i) {
        const TestSegment& s = segments[i];
        const auto filesz = static_cast<uint32_t>(s.words.size() * 4);
        // Recorded before the words are appended, when the end of the file is where this segment
        // will start. The section loop needs these offsets to place sections inside segments.
        offsets.push_back(static_cast<uint32_t>(b.size()));
        const size_t at = phoff + 32 * i;
        put32(b, at, kElfSegmentLoad);
        put32(b, at + 4, offsets.back());
        put32(b, at + 8, s.vaddr);
        put32(b, at + 12, s.vaddr);
        put32(b, at + 16, filesz);
        // Tests that do not care about the memory size leave it 0 and get the file size, so the
        // segment has no extra memory.
        put32(b, at + 20, s.memsz != 0 ? s.memsz : filesz);
        put32(b, at + 24, s.flags);
        for (const uint32_t w : s.words) {
            b.resize(b.size() + 4);
            put32(b, b.size() - 4, w);
        }
    }
    // A section that starts within a segment's file bytes shares them: one at kCode + 8, in a
    // segment stored from offset 124, gets offset 132. One that matches no segment and has no
    // payload keeps offset 0.
    for (size_t i = 0; i < sections.size(); ++i) {
        const TestSection& s = sections[i];
        uint32_t offset = 0;
        for (size_t k = 0; k < segments.size(); ++k) {
            if (s.addr >= segments[k].vaddr && s.addr < segments[k].vaddr + segments[k].words.size() * 4) {
                offset = offsets[k] + (s.addr - segments[k].vaddr);
            }
        }
        // A payload wins over a matching segment. The relocation section of the module test needs
        // this: its address 0 lies inside the segment that starts at 0, but its entries are not
        // the code there.
        if (!s.payload.empty()) {
            offset = static_cast<uint32_t>(b.size());
            for (const uint32_t w : s.payload) {
                b.resize(b.size() + 4);
                put32(b, b.size() - 4, w);
            }
        }
        const size_t at = shoff + 40 * i;
        put32(b, at + 4, s.type);
        put32(b, at + 8, s.flags);
        put32(b, at + 12, s.addr);
        put32(b, at + 16, offset);
        put32(b, at + 20, s.size);
    }
    // Room for sections that reach past their segment's file bytes.
    b.resize(b.size() + 256);
    return Elf32Image::from_bytes(std::move(b), "test.elf");
}

// What analyze needs, kept together so that both live as long as the test uses them.
struct Loaded {
    Elf32Image image;
    std::unique_ptr<GuestMemory> memory;
};

Loaded load(Elf32Image image, uint32_t load_base = 0) {
    auto memory = std::make_unique<GuestMemory>(kRamSize);
    // The copy must come before the image is moved into the result.
    image.load_into(*memory, load_base);
    return Loaded{std::move(image), std::move(memory)};
}

ProgramAnalysis analyze(const Loaded& loaded, uint64_t limit = kNoLimit, std::vector<ExecutableRange> extra = {},
                        uint32_t load_base = 0) {
    return analyze_program(loaded.image, *loaded.memory, load_base, limit, extra);
}

// A fixed-address program whose one code segment and section hold `code`.
Loaded code_image(uint32_t base, const std::vector<uint32_t>& code, uint32_t entry,
                  std::vector<TestSegment> more = {}, std::vector<TestSection> more_sections = {}) {
    std::vector<TestSegment> segments{{base, code}};
    segments.insert(segments.end(), more.begin(), more.end());
    // The section covers exactly the words of the code, so the executable range is known: it
    // starts at base and ends after the last word.
    std::vector<TestSection> sections{{1, kSectionExec, base, static_cast<uint32_t>(code.size() * 4)}};
    sections.insert(sections.end(), more_sections.begin(), more_sections.end());
    // Type 2 is a fixed-address executable, so it is loaded with base 0 and its addresses are used
    // as written.
    return load(build_image(2, entry, segments, sections));
}

// nullopt means that the address is not a function start. Callers can therefore state a reason or
// its absence in one comparison.
std::optional<std::string> reason_of(const ProgramAnalysis& analysis, uint32_t address) {
    const auto found = analysis.function_starts.find(address);
    if (found == analysis.function_starts.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Throws with the address when no function starts there, which fails the test with a readable
// message. The reference points into the analysis, so the analysis has to be a named object that
// outlives it.
const FunctionAnalysis& function_at(const ProgramAnalysis& analysis, uint32_t entry) {
    const auto found = std::find_if(analysis.functions.begin(), analysis.functions.end(),
                                    [&](const FunctionAnalysis& f) { return f.entry == entry; });
    if (found == analysis.functions.end()) {
        throw std::out_of_range("no function at " + hex32(entry));
    }
    return *found;
}

using Spans = std::vector<std::pair<uint32_t, uint32_t>>;
// Pairs can be compared and printed by the test library. The order is kept on purpose, because
// some cases check that the ranges come out sorted.
Spans spans(const std::vector<ExecutableRange>& ranges) {
    Spans out;
    for (const ExecutableRange& r : ranges) {
        out.emplace_back(r.start, r.end);
    }
    return out;
}

std::vector<uint32_t> words(std::initializer_list<uint32_t> list) { return list; }

TEST(ProgramAnalysis, CodeRangesComeFromFileBackedExecutableSections) {
    const std::vector<uint32_t> eight(8, kNop);
    struct Case {
        const char* name;
        std::vector<TestSegment> segments;
        std::vector<TestSection> sections;
        Spans expected;
    };
    // An executable section counts if it lies wholly within file bytes of an executable segment;
    // when no section does, the file-backed part of the executable segments is used. In the second
    // case the section ends at kCode + 48 but the file bytes end at kCode + 32, so the result is
    // the segment up to kCode + 32, not its 0x100 bytes of memory. Where the segment itself is not
    // executable, the fallback finds nothing and the list is empty. Type 8 is NOBITS, a section
    // without file bytes.
    const std::vector<Case> cases = {
        {"section inside the file bytes",
         {{kCode, eight}},
         {{1, kSectionExec, kCode + 8, 16}},
         {{kCode + 8, kCode + 24}}},
        {"section past the file bytes falls back to the segment",
         {{kCode, eight, kSegmentExec, 0x100}},
         {{1, kSectionExec, kCode + 16, 32}},
         {{kCode, kCode + 32}}},
        {"only data sections: the executable segments",
         {{kCode, eight}, {kData, eight, kSegmentData}},
         {{1, kSectionData, kCode, 32}},
         {{kCode, kCode + 32}}},
        {"nothing qualifies", {{kCode, eight, kSegmentData}}, {{1, kSectionExec, kCode, 64}}, {}},
        {"empty and NOBITS sections do not count",
         {{kCode, eight}},
         {{1, kSectionExec, kCode, 0}, {8, kSectionExec, kCode, 16}},
         {{kCode, kCode + 32}}},
        {"sorted by start",
         {{kCode, eight}},
         {{1, kSectionExec, kCode + 16, 16}, {1, kSectionExec, kCode, 8}},
         {{kCode, kCode + 8}, {kCode + 16, kCode + 32}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded loaded = load(build_image(2, kCode, c.segments, c.sections));
        const ProgramAnalysis analysis = analyze(loaded);
        EXPECT_EQ(spans(analysis.executable_ranges), c.expected);
    }
}

TEST(ProgramAnalysis, ExtraCodeRangesAreCheckedAndMerged) {
    // Four words, so the program's own range is kCode to kCode + 16. The cases below are placed
    // around these limits.
    const Loaded loaded = code_image(kCode, std::vector<uint32_t>(4, kNop), kCode);
    const std::string bad = "extra code range must be non-empty and word aligned";
    const std::string overlap = "extra code range overlaps an executable section";
    struct Case {
        std::vector<ExecutableRange> extra;
        std::string error;
        Spans expected;
    };
    // Ends are exclusive, so ranges that merely touch are accepted, as in the last case: both
    // extras border on the code, and three separate ranges come back in address order although the
    // extras were passed out of order. Two extras that overlap each other give the same error as
    // one that overlaps the code.
    const std::vector<Case> cases = {
        {{{0x1000, 0x1000}}, bad, {}},
        {{{0x1000, 0x1002}}, bad, {}},
        {{{0x1002, 0x1008}}, bad, {}},
        {{{0x2000, 0x1000}}, bad, {}},
        {{{kCode + 8, kCode + 32}}, overlap, {}},
        {{{kCode - 16, kCode + 4}}, overlap, {}},
        {{{kCode + 16, kCode + 48}, {kCode + 32, kCode + 64}}, overlap, {}},
        {{{kCode + 16, kCode + 32}, {kCode - 16, kCode}},
         "",
         {{kCode - 16, kCode}, {kCode, kCode + 16}, {kCode + 16, kCode + 32}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        if (!c.error.empty()) {
            try {
                analyze(loaded, kNoLimit, c.extra);
                // Reached only if analyze did not throw.
                ADD_FAILURE() << "no error";
            } catch (const Error& e) {
                EXPECT_EQ(e.what(), c.error);
            }
            continue;
        }
        EXPECT_EQ(spans(analyze(loaded, kNoLimit, c.extra).executable_ranges), c.expected);
    }
}

TEST(ProgramAnalysis, IsExecutableAddressConsultsOnlyTheLastRangeStartingBelow) {
    // The second range lies inside the first, which shows how the lookup works. For 0x1900 the
    // last range starting at or below it is the one at 0x1800, and that one has ended; the answer
    // is no, although the first range runs to 0x2000. Callers must therefore pass sorted ranges
    // that do not overlap. 0x1002 is refused for not being word aligned.
    const std::vector<ExecutableRange> ranges = {{0x1000, 0x2000}, {0x1800, 0x1900}, {0x3000, 0x3004}};
    struct Case {
        uint32_t address;
        bool expected;
    };
    for (const Case c : {Case{0x0FFC, false}, {0x1000, true}, {0x1002, false}, {0x17FC, true}, {0x18FC, true},
                         {0x1900, false}, {0x3000, true}, {0x3004, false}, {0xFFFFFFFC, false}}) {
        EXPECT_EQ(is_executable_address(ranges, c.address), c.expected) << hex32(c.address);
    }
    // With no ranges there is none that starts below the address.
    EXPECT_FALSE(is_executable_address({}, 0x1000));
}

TEST(ProgramAnalysis, EntryKeepsItsReasonWhenAlsoCalled) {
    // The second word calls the entry itself, so the address is found twice. The first reason
    // stays and no second start appears.
    const Loaded loaded = code_image(kCode, words({kNop, jal(kCode), kNop, kReturn, kNop}), kCode);
    const ProgramAnalysis analysis = analyze(loaded);
    EXPECT_EQ(reason_of(analysis, kCode), "elf_entry");
    EXPECT_EQ(analysis.function_starts.size(), 1u);
}

TEST(ProgramAnalysis, DataWordsPointingIntoCode) {
    // 0x00 frame, 0x10 after a return and its slot, 0x14 a plain word.
    const std::vector<uint32_t> code = {kFrame, kNop, kReturn, kNop, kNop, kNop, kReturn, kNop};
    struct Case {
        const char* name;
        uint32_t target;
        std::optional<std::string> in_data_segment;
        std::optional<std::string> in_code_segment_data;
    };
    // How much a pointer must prove depends on where it lies. From a data segment, an aligned
    // address inside the code is enough. From a data section that shares the segment with the
    // code, the target must also look like a function start, by opening a stack frame or by
    // following a return and its delay slot; the plain word at 0x14 does neither. Unaligned
    // targets and the address just past the code, 0x20, fail in both places.
    const std::vector<Case> cases = {
        {"frame", kCode, "relocated_data_code_pointer", "data_section_code_pointer"},
        {"after return", kCode + 0x10, "relocated_data_code_pointer", "data_section_code_pointer"},
        {"plain word", kCode + 0x14, "relocated_data_code_pointer", std::nullopt},
        {"unaligned", kCode + 0x12, std::nullopt, std::nullopt},
        {"past the code", kCode + 0x20, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The entry lies outside the code, so only the data word can add a start.
        const Loaded data_segment = code_image(kCode, code, 0, {{kData, {c.target, 0}, kSegmentData}});
        EXPECT_EQ(reason_of(analyze(data_segment), c.target), c.in_data_segment);

        // The pointer goes directly behind the eight code words, at 0x20. The two sections below
        // then split the one segment into code and data at that point.
        std::vector<uint32_t> with_data = code;
        with_data.push_back(c.target);
        const Loaded code_segment =
            load(build_image(2, 0, {{kCode, with_data}},
                             {{1, kSectionExec, kCode, 0x20}, {1, kSectionData, kCode + 0x20, 4}}));
        EXPECT_EQ(reason_of(analyze(code_segment), c.target), c.in_code_segment_data);
    }
}

TEST(ProgramAnalysis, RegisterValuesThatAreCodeAddresses) {
    // The code starts at 0x08810000, so a lui alone can build its address.
    const uint32_t base = 0x08810000;
    struct Case {
        const char* name;
        std::vector<uint32_t> snippet;
        uint32_t pointer;
        bool found;
    };
    // The analysis follows constants through registers: 0x0881 shifted up is 0x08810000, and
    // adding 0x20 gives base + 0x20. Results in $ra or $zero are not taken as pointers, and
    // neither are unaligned ones. A load replaces the known value by an unknown one, and a break
    // clears the registers. The delay slot of a call still sees the values from before the call,
    // as it runs before the callee does.
    const std::vector<Case> cases = {
        {"lui alone", {lui(8, 0x0881)}, base, true},
        {"lui into $ra", {lui(31, 0x0881)}, base, false},
        {"lui into $zero", {lui(0, 0x0881)}, base, false},
        {"lui and addiu", {lui(8, 0x0881), addiu(9, 8, 0x20)}, base + 0x20, true},
        {"lui and ori", {lui(8, 0x0881), ori(8, 8, 0x28)}, base + 0x28, true},
        {"unaligned result", {lui(8, 0x0881), addiu(8, 8, 0x22)}, base + 0x22, false},
        {"loaded value is unknown", {lui(8, 0x0881), lw(8, 9), addiu(8, 8, 0x20)}, base + 0x20, false},
        {"addiu of an unknown register", {addiu(8, 9, 0x20)}, base + 0x20, false},
        {"delay slot of a call", {lui(8, 0x0881), jalr(10), addiu(8, 8, 0x24)}, base + 0x24, true},
        {"no block starts after a return: seen from the lui",
         {kReturn, kNop, lui(8, 0x0881), jalr(10), addiu(8, 8, 0x2C)},
         base + 0x2C,
         true},
        {"a break forgets everything", {lui(8, 0x0881), 0x0000000D, addiu(8, 8, 0x24)}, base + 0x24, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> code = c.snippet;
        // Padding to 16 words places the closing return at base + 0x40, which is also the entry.
        // The snippet is therefore not reached from the entry, and its pointers must be found by
        // scanning the code. The padding also gives the expected addresses, up to base + 0x2C, a
        // place inside the executable range.
        code.resize(16, kNop);
        code.push_back(kReturn);
        code.push_back(kNop);
        const ProgramAnalysis analysis = analyze(code_image(base, code, base + 0x40));
        EXPECT_EQ(reason_of(analysis, c.pointer),
                  c.found ? std::optional<std::string>("materialized_code_pointer") : std::nullopt);
    }
}

TEST(ProgramAnalysis, InstructionLimitZeroTruncatesEveryFunction) {
    // The call makes kCode + 8 a second function. Both are listed even with a limit of 0, so the
    // limit applies to walking functions and not to finding them.
    const Loaded loaded = code_image(kCode, words({jal(kCode + 8), kNop, kReturn, kNop}), kCode);
    const ProgramAnalysis analysis = analyze(loaded, 0);
    ASSERT_EQ(analysis.functions.size(), 2u);
    for (const FunctionAnalysis& f : analysis.functions) {
        // The entry is noted as a block before any instruction is read, which is why one block
        // remains with no instructions in it.
        EXPECT_EQ(f.blocks, std::set<uint32_t>{f.entry});
        EXPECT_EQ(f.block_count, 1u);
        EXPECT_TRUE(f.instructions.empty());
        EXPECT_TRUE(f.truncated);
    }
    EXPECT_TRUE(analysis.code_addresses.empty());

    // A limit of 1 reads the call at kCode and stops there, still marked as truncated.
    const ProgramAnalysis one = analyze(loaded, 1);
    EXPECT_EQ(function_at(one, kCode).instructions, std::set<uint32_t>{kCode});
    EXPECT_TRUE(function_at(one, kCode).truncated);
}

TEST(ProgramAnalysis, FunctionsWalkBranchesButNotIntoOtherFunctions) {
    // Word positions in the code below: f, g and h start at words 0, 4 and 8, k at word 16 and l
    // at word 17. Adding an instruction means moving these too.
    const uint32_t f = kCode, g = kCode + 0x10, h = kCode + 0x20, k = kCode + 0x40, l = kCode + 0x44;
    const std::vector<uint32_t> code = {
        // f: branches into g's start, then jumps back to itself.
        bne(4, 0, f, g), kNop, j(f), kNop,
        // g: calls h, then tail-calls it.
        jal(h), kNop, j(h), kNop,
        // h
        jal(g), kNop, jal(k), kNop, jal(l), kNop, kReturn, kNop,
        // k: falls through into l.
        addiu(2, 2, 1),
        // l
        kReturn, kNop,
    };
    const ProgramAnalysis analysis = analyze(code_image(kCode, code, f));
    ASSERT_EQ(analysis.function_starts.size(), 5u);
    EXPECT_EQ(reason_of(analysis, g), "direct_jal_target");

    struct Expected {
        uint32_t entry;
        std::set<uint32_t> instructions;
        std::set<uint32_t> blocks;
        std::set<uint32_t> calls;
    };
    // Delay slots are not listed, so addresses advance by 8 after a branch or call. The
    // conditional branch in f is followed even though it leads to the start of g, so f contains
    // both blocks of g and its call to h. The plain jump from g to h is treated as a tail call: h
    // becomes a call target and is not walked. Falling through from k stops at the start of l.
    // Each call ends a block, which gives h four of them.
    const std::vector<Expected> expected = {
        {f, {f, f + 8, g, g + 8}, {f, f + 8, g, g + 8}, {h}},
        {g, {g, g + 8}, {g, g + 8}, {h}},
        {h, {h, h + 8, h + 16, h + 24}, {h, h + 8, h + 16, h + 24}, {g, k, l}},
        {k, {k}, {k}, {}},
        {l, {l}, {l}, {}},
    };
    std::set<uint32_t> all_instructions;
    for (const Expected& e : expected) {
        SCOPED_TRACE(hex32(e.entry));
        const FunctionAnalysis& fn = function_at(analysis, e.entry);
        EXPECT_EQ(fn.instructions, e.instructions);
        EXPECT_EQ(fn.blocks, e.blocks);
        EXPECT_EQ(fn.block_count, e.blocks.size());
        EXPECT_EQ(fn.call_targets, e.calls);
        EXPECT_FALSE(fn.truncated);
        all_instructions.insert(e.instructions.begin(), e.instructions.end());
    }
    // The program-wide set is the union of the functions' sets, with shared instructions counted
    // once.
    EXPECT_EQ(analysis.code_addresses, all_instructions);
    // g's two blocks were claimed by f first.
    EXPECT_EQ(analysis.shared_block_count, 2u);
    EXPECT_EQ(analysis.block_starts.count(g + 8), 1u);
}

TEST(ProgramAnalysis, CodeRunningToTheEndOfRamIsReadInBounds) {
    const uint32_t base = kRamEnd - 16;
    // The last word is a branch whose delay slot would be past the end of RAM.
    const std::vector<uint32_t> code = {jal(base + 8), jal(0x0BFFFFF0), kNop, beq_words(0, 0, -1)};
    const Loaded loaded = code_image(base, code, base);
    const ProgramAnalysis analysis = analyze(loaded);
    EXPECT_EQ(reason_of(analysis, base + 8), "direct_jal_target");
    EXPECT_EQ(analysis.function_starts.size(), 2u);
    // The branch in the last word is recorded although its delay slot at kRamEnd cannot be read.
    const FunctionAnalysis& last = function_at(analysis, base + 8);
    EXPECT_EQ(last.instructions, (std::set<uint32_t>{base + 8, base + 12}));
}

TEST(ProgramAnalysis, TargetsAndPointersAnywhereAreIgnored) {
    // Some of these are aligned addresses in RAM that hold no code, such as kData and kRamEnd - 4.
    // The last two are kCode with a high bit set, and must not be folded back to it.
    const std::vector<uint32_t> anywhere = {0,          0xFFFFFFFC, 0x7FFFFFFF, kCode + 1, kCode + 0x100,
                                            kRamEnd - 4, kData,      0x88804000, 0x48804000};
    const std::vector<uint32_t> code = {
        // A call outside memory, branches far outside the code, an indirect
        // call and a jump outside memory.
        jal(0x0BFFFFF0), kNop, beq_words(0, 0, -0x8000), kNop, beq_words(4, 0, 0x7FFF), kNop,
        jalr(9), kNop, j(0x0F000000), kNop,
    };
    // The same words go behind the code and into a data segment, so both ways of scanning for
    // pointers meet them. The last section sits at 0x7FFFFFF0 and claims 0x100 bytes, outside the
    // loaded segments.
    std::vector<uint32_t> with_table = code;
    with_table.insert(with_table.end(), anywhere.begin(), anywhere.end());
    const auto code_size = static_cast<uint32_t>(code.size() * 4);
    const Loaded loaded = load(build_image(
        2, kCode, {{kCode, with_table}, {kData, anywhere, kSegmentData}},
        {{1, kSectionExec, kCode, code_size},
         {1, kSectionData, kCode + code_size, static_cast<uint32_t>(anywhere.size() * 4)},
         {1, kSectionData, 0x7FFFFFF0, 0x100, {1, 2, 3, 4}}}));
    const ProgramAnalysis analysis = analyze(loaded);
    EXPECT_EQ(analysis.function_starts.size(), 1u);
    const FunctionAnalysis& entry = function_at(analysis, kCode);
    EXPECT_TRUE(entry.call_targets.empty());
    EXPECT_EQ(entry.indirect_call_sites, std::set<uint32_t>{kCode + 0x18});
    // Branch targets outside the code are dropped and the walk goes on behind the delay slot, even
    // for beq with $zero twice, until the jump at 0x20 ends it.
    EXPECT_EQ(entry.instructions, (std::set<uint32_t>{kCode, kCode + 8, kCode + 0x10, kCode + 0x18, kCode + 0x20}));
}

TEST(ProgramAnalysis, RelocationSitesOfAModule) {
    // The pointer words below already contain loaded addresses such as base + 8, because load goes
    // through load_into and not load_and_relocate.
    const uint32_t base = guest_kit::kLoadBase;
    // base + 12 follows a return: a fixed-address program's data section
    // pointing there would count.
    const std::vector<uint32_t> module = {
        kNop, kReturn, kNop, kFrame, kReturn, kNop, kNop, kNop,
        base + 8, base + 9, 0x12345678, base + 12,  // words outside the code section
    };
    // Entries are {offset, type}: both segment indices 0, the code segment.
    const Loaded loaded = load(build_image(kElfTypePspPrx, 0, {{0, module}},
                                           {{1, kSectionExec, 0, 0x20},
                                            {1, kSectionData, 0x20, 0x10},
                                            {kPspRelocationSectionType, 0, 0, 6 * 8,
                                             {0x20, 2, 0x24, 2, 0x28, 2, 0x2C, 5, 0x70000000, 2, 0x1C, 2}}}),
                               base);
    const ProgramAnalysis analysis = analyze(loaded, kNoLimit, {}, base);
    // The file gives the entry as 0; the analysis adds the load base.
    EXPECT_EQ(reason_of(analysis, base), "elf_entry");
    // Of the six relocation entries only the one at 0x20 adds a start. The word at 0x24 is
    // unaligned, the one at 0x28 points outside the code, the entry at 0x2C has type 5 and not 2,
    // the offset 0x70000000 is far outside the module, and the word at 0x1C is 0.
    EXPECT_EQ(reason_of(analysis, base + 8), "relocated_r_mips32_code_pointer");
    // Not a fixed-address program: data sections in the code segment are not scanned.
    EXPECT_EQ(reason_of(analysis, base + 12), std::nullopt);
    EXPECT_EQ(analysis.function_starts.size(), 2u);
}

struct KitCase {
    // Used twice, for the ELF file name and for the symbol map, so both must carry this name.
    const char* program;
    bool prx;
    // Every expected start (a code symbol) with its reason; any other start fails.
    std::vector<std::pair<const char*, const char*>> starts;
    // Compared with main alone; calls through a register in other functions are not checked.
    bool indirect_calls;
};

TEST(ProgramAnalysis, FindsTheFunctionsOfKitPrograms) {
    const char* jal = "direct_jal_target";
    const std::vector<KitCase> cases = {
        {"fixed_demo",
         false,
         {{"_start", "elf_entry"},
          {"main", jal},
          {"sum_words", jal},
          {"sceDisplayWaitVblankStart", jal},
          {"sceDisplaySetMode", jal},
          {"sceKernelDelayThread", jal}},
         false},
        {"prx_demo",
         true,
         {{"_start", "elf_entry"},
          {"add_one", "relocated_data_code_pointer"},
          {"twice", "relocated_data_code_pointer"},
          {"big_quarter_0", jal},
          {"big_quarter_1", jal},
          {"big_quarter_2", jal},
          {"big_quarter_3", jal},
          {"main", jal},
          {"sceCtrlSetSamplingCycle", jal},
          {"sceCtrlReadBufferPositive", jal},
          {"sceDisplayWaitVblankStart", jal},
          {"sceKernelDelayThread", jal},
          {"sceKernelGetSystemTimeLow", jal}},
         true},
        {"pointer_tables",
         false,
         {{"_start", "elf_entry"},
          {"main", jal},
          {"framed_op", "data_section_code_pointer"},
          {"after_return_op", "data_section_code_pointer"},
          {"data_op", "relocated_data_code_pointer"},
          {"hooked_op", "materialized_code_pointer"}},
         true},
        {"pointer_tables_prx",
         true,
         {{"_start", "elf_entry"},
          {"main", jal},
          {"framed_op", "relocated_r_mips32_code_pointer"},
          {"after_return_op", "relocated_r_mips32_code_pointer"},
          {"bare_op", "relocated_r_mips32_code_pointer"},
          {"data_op", "relocated_data_code_pointer"},
          {"hooked_op", "materialized_code_pointer"}},
         true},
    };
    for (const KitCase& c : cases) {
        SCOPED_TRACE(c.program);
        // Symbols of a PRX are offsets from its load address, while those of a fixed program are
        // final addresses and need nothing added.
        const uint32_t base = c.prx ? guest_kit::kLoadBase : 0;
        Elf32Image image = Elf32Image::from_file(guest_kit::program_file(std::string(c.program) + ".elf"));
        auto memory = std::make_unique<GuestMemory>(kRamSize);
        image.load_and_relocate(*memory, guest_kit::kLoadBase);
        const auto symbols = guest_kit::SymbolMap::load(c.program);
        const ProgramAnalysis analysis = analyze_program(image, *memory, guest_kit::kLoadBase, kNoLimit, {});

        std::map<uint32_t, std::string> expected;
        for (const auto& [name, reason] : c.starts) {
            expected.emplace(symbols.address(name) + base, reason);
        }
        EXPECT_EQ(analysis.function_starts, expected);

        // Each function's walk stays between its symbol and the next code symbol.
        std::set<uint32_t> code_symbols;
        for (const auto& [name, symbol] : symbols.all()) {
            // T and t mark code symbols, global and local. Local ones are needed as well, or the
            // limit for a function could lie beyond its neighbour.
            if (symbol.kind == 'T' || symbol.kind == 't') {
                code_symbols.insert(symbol.address + base);
            }
        }
        ASSERT_FALSE(analysis.executable_ranges.empty());
        // The limit for the last function, which has no symbol after it. The ranges are sorted, so
        // the last one ends highest.
        const uint32_t code_end = analysis.executable_ranges.back().end;
        for (const FunctionAnalysis& f : analysis.functions) {
            SCOPED_TRACE(hex32(f.entry));
            // upper_bound finds the first symbol strictly above the entry, so the function's own
            // symbol is not taken as its end.
            const auto next = code_symbols.upper_bound(f.entry);
            const uint32_t end = next == code_symbols.end() ? code_end : *next;
            // The next two checks read the first and last element, which an empty set does not
            // have.
            ASSERT_FALSE(f.instructions.empty());
            // The lowest address is the entry: no branch led the walk to code in front of the
            // function.
            EXPECT_EQ(*f.instructions.begin(), f.entry);
            EXPECT_LT(*f.instructions.rbegin(), end);
            EXPECT_FALSE(f.truncated);
            EXPECT_EQ(f.unrecognized_count, 0u);
        }
        const FunctionAnalysis& main = function_at(analysis, symbols.address("main") + base);
        EXPECT_EQ(!main.indirect_call_sites.empty(), c.indirect_calls);
        // One walked function for each start, with none dropped or analysed twice.
        EXPECT_EQ(analysis.functions.size(), expected.size());
    }
}

}  // namespace
}  // namespace ambrel
