/*
 * Builds small ELF files byte by byte, feeds them to Elf32Image and compares the headers, guest
 * memory, error texts and import lists that come back. The usual path is a builder filled with
 * segments and sections, then build() or image(), then patches at byte offsets that build()
 * recorded. Failures are checked through error_of, which gives the message of the thrown error, or
 * an empty string when nothing was thrown. Tests that read relocated words or module info load the
 * image into guest memory first. The last part repeats the work on prebuilt guest programs, taking
 * expected addresses from their symbol maps, and on shortened and bit-flipped copies of them.
 */
#include "core/elf_image.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/guest_memory.h"
#include "tests/core/core_test_support.h"
#include "tests/guest/guest_program.h"

namespace ambrel {
namespace {

using core_test::error_of;
using core_test::plain_memory;

// The static_assert further down pins this to 0x08804000, because adding 0x210000 has to give
// 0x08A14000. The expected words of the relocation cases depend on it.
constexpr uint32_t kBase = guest_kit::kLoadBase;
constexpr uint32_t k32MiB = 0x2000000;
constexpr uint32_t k64MiB = 0x4000000;
// Ends in the source name, so it matches just the images that are parsed under the name "fixture".
const std::string kTruncated = "Truncated ELF structure in fixture";

// Stores the low byte first, so 0x1234 becomes 34 12. The accesses go through at(), so a wrong
// offset in a test throws std::out_of_range instead of writing outside the vector.
void set16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    bytes.at(at) = static_cast<uint8_t>(value);
    bytes.at(at + 1) = static_cast<uint8_t>(value >> 8);
}

// Little-endian like set16: byte i takes bits 8i to 8i+7 of the value. The vector must already
// reach to at + 4, since nothing here grows it.
void set32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Reverses set32. The cast comes before the shift because a plain uint8_t would be promoted to a
// signed int, and a byte of 0x80 or more would then be shifted into the sign bit.
uint32_t get32(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(bytes.at(at + i)) << (8 * i);
    }
    return value;
}

// Turns instruction or data words into the bytes they have in the file, so words({0x11, 0x22})
// gives 11 00 00 00 22 00 00 00.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    size_t at = 0;
    for (uint32_t value : values) {
        set32(bytes, at, value);
        at += 4;
    }
    return bytes;
}

// ELF header offsets of the fields the tests patch.
constexpr size_t kPhoff = 28;
constexpr size_t kShoff = 32;
// This field and the four below are 16 bits wide and are patched with set16. The two table offsets
// above are 32 bits wide and take set32.
constexpr size_t kPhentsize = 42;
constexpr size_t kPhnum = 44;
constexpr size_t kShentsize = 46;
constexpr size_t kShnum = 48;
constexpr size_t kShstrndx = 50;

// Program header i's field f (0 type, 1 offset, 2 vaddr, 3 paddr, 4 filesz, 5 memsz).
size_t program_field(size_t i, size_t f) { return 52 + 32 * i + 4 * f; }

// Initialised by position throughout the tests, as {type, vaddr, paddr, data, memsz}, so
// reordering the members would silently change the fixtures. Type 1 is a loadable segment.
struct FixtureSegment {
    uint32_t type = 1;
    uint32_t vaddr = 0;
    uint32_t paddr = 0;
    std::vector<uint8_t> data;
    // The memory size when it differs from the data's size.
    uint32_t memsz = 0;
};

// Also initialised by position: {name, type, addr, data, nobits_size}. The builder looks at
// nobits_size for type 8 alone and otherwise takes the size from data, so a value given with
// another type has no effect.
struct FixtureSection {
    std::string name;
    uint32_t type = 1;
    uint32_t addr = 0;
    std::vector<uint8_t> data;
    // The size of a no-bits section, which has no data in the file.
    uint32_t nobits_size = 0;
};

// A small ELF32 file: the header, the program headers, the segments' data, the
// sections' data, the name table and the section headers, in this order.
// Section i of `sections` is section header i + 1: header 0 is the null
// section and the name table comes last.
struct ElfBuilder {
    // Type 2 is an executable linked at a fixed address, for which the load base is ignored. Tests
    // of relocatable modules replace it with kElfTypePspPrx.
    uint16_t type = 2;
    uint32_t entry = 0x08804000;
    std::vector<FixtureSegment> segments;
    std::vector<FixtureSection> sections;

    // Where build() put things.
    std::vector<uint32_t> segment_offsets;
    // Entry i belongs to sections[i]. The null section and the name table have no entry here, and
    // the list is empty until build() has run.
    std::vector<uint32_t> section_offsets;
    // File offset of the section header table, 0 until build() has run. Patches computed from it
    // before that would land in the ELF header.
    uint32_t section_headers = 0;

    // Gives the file offset of field f in the header of sections[i], skipping the null header. The
    // fields are 0 name, 1 type, 2 flags, 3 addr, 4 offset, 5 size, 6 link, 7 info, 8 addralign
    // and 9 entsize. Passing sections.size() as i reaches the name table's header: with two
    // fixture sections, section_field(2, 5) is the table's size at section_headers + 140. It needs
    // a build() with the current sections first.
    size_t section_field(size_t i, size_t f) const { return section_headers + 40 * (i + 1) + 4 * f; }

    // Appends the contents first and notes where they land, then fills in the headers that refer
    // to them. The recorded offsets are reset on the way, so a test may change the builder and
    // build again. The offsets then describe the latest build.
    std::vector<uint8_t> build() {
        // Room for the 52-byte ELF header and 32 bytes for each program header is set aside before
        // any data, because their values are known only later. With one segment, its data
        // therefore starts at offset 84.
        std::vector<uint8_t> out(52 + 32 * segments.size(), 0);
        // Rounds the file size up to the next multiple of 4 with zero bytes: 85 becomes 88, and 88
        // stays as it is.
        const auto align = [&out] { out.resize((out.size() + 3) & ~size_t{3}, 0); };
        segment_offsets.clear();
        for (const FixtureSegment& segment : segments) {
            align();
            segment_offsets.push_back(static_cast<uint32_t>(out.size()));
            out.insert(out.end(), segment.data.begin(), segment.data.end());
        }
        section_offsets.clear();
        for (const FixtureSection& section : sections) {
            align();
            section_offsets.push_back(static_cast<uint32_t>(out.size()));
            // A no-bits section still gets a file offset, but adds no bytes. Its size goes into
            // the header from nobits_size.
            if (section.type != 8) {
                out.insert(out.end(), section.data.begin(), section.data.end());
            }
        }
        std::vector<uint32_t> name_offsets;
        // The table opens with a NUL so that name offset 0 means the empty name. The null
        // section's header is all zeros and relies on this.
        std::string names(1, '\0');
        for (const FixtureSection& section : sections) {
            name_offsets.push_back(static_cast<uint32_t>(names.size()));
            // The explicit '\0' is the terminator inside the table. Without it, adjoining names
            // would run together.
            names += section.name + '\0';
        }
        const uint32_t table_name = static_cast<uint32_t>(names.size());
        names += std::string(".shstrtab") + '\0';
        // The table starts directly after the last data, without alignment, since it holds bytes.
        // The align() that follows it is for the section headers.
        const uint32_t table_offset = static_cast<uint32_t>(out.size());
        out.insert(out.end(), names.begin(), names.end());
        align();
        section_headers = static_cast<uint32_t>(out.size());
        // The two extra headers are the null section in front and the name table at the end.
        const size_t count = sections.size() + 2;
        out.resize(out.size() + 40 * count, 0);

        // After the four magic bytes come class 1 for 32-bit, data encoding 1 for little-endian
        // and version 1. The damaged-file cases change bytes 3, 4 and 5 of this.
        const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
        std::copy(std::begin(ident), std::end(ident), out.begin());
        set16(out, 16, type);
        // Machine 8 is MIPS.
        set16(out, 18, 8);
        set32(out, 20, 1);
        set32(out, 24, entry);
        // A file without segments has no program header table, so its offset is 0. With segments,
        // the table directly follows the 52-byte ELF header.
        set32(out, kPhoff, segments.empty() ? 0 : 52);
        set32(out, kShoff, section_headers);
        set16(out, 40, 52);
        set16(out, kPhentsize, 32);
        set16(out, kPhnum, static_cast<uint16_t>(segments.size()));
        set16(out, kShentsize, 40);
        set16(out, kShnum, static_cast<uint16_t>(count));
        // The name table has the last header, so with three fixture sections count is 5 and this
        // index is 4.
        set16(out, kShstrndx, static_cast<uint16_t>(count - 1));

        for (size_t i = 0; i < segments.size(); ++i) {
            const FixtureSegment& s = segments[i];
            const uint32_t filesz = static_cast<uint32_t>(s.data.size());
            // In file order: type, offset, vaddr, paddr, filesz, memsz, flags, align. A memsz of 0
            // stands for "same as the data", so a segment with data and a memory size of 0 cannot
            // be expressed. A smaller nonzero memsz is written as given, which the test of
            // unloadable segments needs.
            const uint32_t fields[] = {s.type, segment_offsets[i], s.vaddr, s.paddr, filesz,
                                       s.memsz != 0 ? s.memsz : filesz, 7, 16};
            for (size_t f = 0; f < 8; ++f) {
                set32(out, program_field(i, f), fields[f]);
            }
        }
        for (size_t i = 0; i < sections.size(); ++i) {
            const FixtureSection& s = sections[i];
            const uint32_t size = s.type == 8 ? s.nobits_size : static_cast<uint32_t>(s.data.size());
            // Flags 2 and alignment 4 are the same for all fixture sections, and
            // KeepsHeadersAsStored expects these two values back.
            const uint32_t fields[] = {name_offsets[i], s.type, 2, s.addr, section_offsets[i], size, 0, 0, 4, 0};
            for (size_t f = 0; f < 10; ++f) {
                set32(out, section_field(i, f), fields[f]);
            }
        }
        // Type 3 is a string table. The four remaining fields of this header keep the zeros from
        // the resize above.
        const uint32_t table_fields[] = {table_name, 3, 0, 0, table_offset, static_cast<uint32_t>(names.size())};
        for (size_t f = 0; f < 6; ++f) {
            set32(out, section_field(sections.size(), f), table_fields[f]);
        }
        return out;
    }

    // Builds anew on each call, so the result reflects the builder's present state, and the offset
    // lists are refreshed as a side effect. Tests that patch bytes call build() and from_bytes
    // themselves.
    Elf32Image image() { return Elf32Image::from_bytes(build(), "fixture"); }
};

// One code segment at ELF address 0 and one loaded at 0x08A14000 when the load
// base is the guest programs' base, so it names the value A of the examples.
constexpr uint32_t kDataSegmentVaddr = 0x210000;
constexpr uint32_t kDataSegmentRuntime = kBase + kDataSegmentVaddr;
// Several expected words are written out as numbers, such as the high half 0x08A1. If the kit's
// load base moved, this would stop the build instead of leaving those cases to fail without
// explanation.
static_assert(kDataSegmentRuntime == 0x08A14000);

// Segment 0 holds the code and segment 1 has 0x10 bytes of memory but none in the file. Relocation
// entries name segments by these indices, so their order matters.
ElfBuilder two_segment_module(std::vector<uint8_t> code) {
    ElfBuilder builder;
    builder.type = kElfTypePspPrx;
    builder.entry = 0;
    builder.segments.push_back(FixtureSegment{1, 0, 0, std::move(code), 0});
    builder.segments.push_back(FixtureSegment{1, kDataSegmentVaddr, 0, {}, 0x10});
    return builder;
}

// One entry as it stands in the file, 8 bytes long. info packs the type and both segment indices,
// as rel() builds it.
struct Rel {
    uint32_t offset;
    uint32_t info;
};

// Packs the type into bits 0-7, the segment that offset is relative to into bits 8-15, the segment
// whose address is added into bits 16-23, and top into bits 24-31. For example, rel(0, 2, 0, 1)
// has info 0x00010002. Nothing is masked, so a type above 0xFF would spill into the segment index.
Rel rel(uint32_t offset, uint32_t type, uint32_t offset_segment, uint32_t value_segment, uint32_t top = 0) {
    return Rel{offset, type | (offset_segment << 8) | (value_segment << 16) | (top << 24)};
}

// Writes the offset before the info word for each entry. The result is a multiple of 8 bytes long,
// and the malformed-section test has to cut it to get another length.
std::vector<uint8_t> relocation_bytes(const std::vector<Rel>& entries) {
    std::vector<uint8_t> bytes(entries.size() * 8);
    for (size_t i = 0; i < entries.size(); ++i) {
        set32(bytes, 8 * i, entries[i].offset);
        set32(bytes, 8 * i + 4, entries[i].info);
    }
    return bytes;
}

// The section address stays 0. Entries find their targets through segment indices, not through the
// section they are stored in.
FixtureSection relocation_section(const std::string& name, const std::vector<Rel>& entries) {
    return FixtureSection{name, kPspRelocationSectionType, 0, relocation_bytes(entries), 0};
}

// Puts the counters into one array, so a single EXPECT_EQ compares the seven of them and a failure
// prints both sides in this order.
std::array<uint32_t, 7> counters(const RelocationStats& s) {
    return {s.entries, s.applied_32, s.applied_26, s.applied_hi16, s.applied_lo16, s.unsupported, s.skipped};
}

// ---------------------------------------------------------------------------
// Parsing

TEST(Elf32Image, RefusesDamagedFiles) {
    // One loadable segment and one ordinary section are enough to reach the header checks below.
    // Each case starts from this valid file or from a short header made by hand.
    ElfBuilder builder;
    builder.segments.push_back(FixtureSegment{1, 0x08804000, 0, words({1, 2, 3, 4}), 0});
    builder.sections.push_back(FixtureSection{".text", 1, 0x08804000, words({1, 2, 3, 4}), 0});
    const std::vector<uint8_t> valid = builder.build();
    const size_t size = valid.size();
    // With a single segment this is 84. The cases use it to work out a file size that ends exactly
    // one byte too late.
    const uint32_t segment_offset = builder.segment_offsets[0];

    // Works on a copy, so one case's damage does not reach the next one.
    const auto patched = [&](const std::function<void(std::vector<uint8_t>&)>& patch) {
        std::vector<uint8_t> bytes = valid;
        patch(bytes);
        return bytes;
    };
    // The containers are padded to 40 bytes, less than the 52 of an ELF header. That they still
    // get their own message, while a 40-byte ELF counts as truncated, shows that the magic is
    // looked at before the header's length is required.
    const auto starting = [](std::initializer_list<uint8_t> head, size_t length) {
        std::vector<uint8_t> bytes(head);
        bytes.resize(length, 0);
        return bytes;
    };

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    // The limits are missed by as little as possible: a table at size - 31 leaves 31 bytes for a
    // 32-byte program header, and one at size - 39 leaves 39 for a 40-byte section header. Others
    // would wrap in 32-bit arithmetic: offset 0xFFFFFFFC plus the section's 16 bytes gives 0x0C,
    // which looks as if it were inside the file. Such sums need a wider type or a comparison by
    // subtraction.
    const Case cases[] = {
        {"3 bytes", {0x7F, 'E', 'L'}, kTruncated},
        {"~PSP", starting({'~', 'P', 'S', 'P'}, 40),
         "Encrypted/compressed ~PSP executable detected. Provide a decrypted ELF/PRX dump."},
        {"PBP", starting({0, 'P', 'B', 'P'}, 40),
         "PBP container detected. Extract DATA.PSP or provide BOOT.BIN/decrypted EBOOT.BIN."},
        {"40-byte ELF", std::vector<uint8_t>(valid.begin(), valid.begin() + 40), kTruncated},
        {"51-byte ELF", std::vector<uint8_t>(valid.begin(), valid.begin() + 51), kTruncated},
        {"bad magic", patched([](auto& b) { b[3] = 'G'; }), "Not an ELF file: fixture"},
        {"ELF64", patched([](auto& b) { b[4] = 2; }), "Ambrel requires ELF32 little-endian input"},
        {"big-endian", patched([](auto& b) { b[5] = 2; }), "Ambrel requires ELF32 little-endian input"},
        {"machine ARM", patched([](auto& b) { set16(b, 18, 0x28); }), "ELF machine is not MIPS/Allegrex"},
        {"phentsize 16", patched([](auto& b) { set16(b, kPhentsize, 16); }), "Invalid ELF program header size"},
        {"phentsize 31", patched([](auto& b) { set16(b, kPhentsize, 31); }), "Invalid ELF program header size"},
        {"shentsize 1", patched([](auto& b) { set16(b, kShentsize, 1); }), "Invalid ELF section header size"},
        {"shentsize 39", patched([](auto& b) { set16(b, kShentsize, 39); }), "Invalid ELF section header size"},
        {"program headers past the end", patched([&](auto& b) { set32(b, kPhoff, static_cast<uint32_t>(size - 31)); }),
         kTruncated},
        {"program headers far past the end", patched([](auto& b) { set32(b, kPhoff, 0xFFFFFFF0); }), kTruncated},
        {"too many program headers", patched([](auto& b) { set16(b, kPhnum, 0xFFFF); }), kTruncated},
        {"segment data past the end",
         patched([&](auto& b) { set32(b, program_field(0, 4), static_cast<uint32_t>(size - segment_offset + 1)); }),
         kTruncated},
        {"segment offset past the end", patched([&](auto& b) { set32(b, program_field(0, 1), 0xFFFFFFFF); }),
         kTruncated},
        {"section headers past the end", patched([&](auto& b) { set32(b, kShoff, static_cast<uint32_t>(size - 39)); }),
         kTruncated},
        {"too many section headers", patched([](auto& b) { set16(b, kShnum, 0xFFFF); }), kTruncated},
        {"section data past the end", patched([&](auto& b) { set32(b, builder.section_field(0, 5), 0x10000); }),
         kTruncated},
        {"section offset wraps", patched([&](auto& b) { set32(b, builder.section_field(0, 4), 0xFFFFFFFC); }),
         kTruncated},
        // The name table is checked whatever its type says.
        {"name table past the end", patched([&](auto& b) {
             // The builder has one section, so index 1 is the name table's header. Type 8 marks it
             // as no-bits, which would spare an ordinary section the check against the file size.
             set32(b, builder.section_field(1, 1), 8);
             set32(b, builder.section_field(1, 5), 0x10000);
         }),
         kTruncated},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { Elf32Image::from_bytes(c.bytes, "fixture"); }), c.message) << c.what;
    }
    // The unpatched file parses, so the failures above come from the patches and not from the
    // fixture.
    EXPECT_EQ(error_of([&] { Elf32Image::from_bytes(valid, "fixture"); }), "");
}

// The counterpart of the test above: unusual values are accepted as long as nothing has to be read
// outside the file. An empty range needs no valid offset, and a table with no entries needs no
// valid entry size.
TEST(Elf32Image, AcceptsHeadersThatAreOddButInsideTheFile) {
    ElfBuilder builder;
    builder.type = 0x1234;
    builder.segments.push_back(FixtureSegment{1, 0x08804000, 0, words({1}), 0});
    // Counted as file data, 0xFFFFFFF0 bytes would run far past the end. The section is accepted
    // because its type says that it has none.
    builder.sections.push_back(FixtureSection{".bss", 8, 0x08900000, {}, 0xFFFFFFF0});
    builder.sections.push_back(FixtureSection{".empty", 1, 0, {}, 0});
    const std::vector<uint8_t> valid = builder.build();

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> patch;
    };
    // section_field(1, 4) is the offset of .empty, whose size is 0. Name table index 40 lies
    // beyond the four headers of this file, and the image then simply has no name table.
    const Case cases[] = {
        {"as built: any ELF type, a huge no-bits section", [](auto&) {}},
        {"no program headers, entry size 0", [](auto& b) { set16(b, kPhnum, 0); set16(b, kPhentsize, 0); }},
        {"no section headers, entry size 0", [](auto& b) { set16(b, kShnum, 0); set16(b, kShentsize, 0); }},
        {"empty segment with its offset far outside",
         [](auto& b) { set32(b, program_field(0, 4), 0); set32(b, program_field(0, 1), 0xFFFFFFFF); }},
        {"empty section with its offset far outside",
         [&](auto& b) { set32(b, builder.section_field(1, 4), 0xFFFFFF00); }},
        {"no name table", [](auto& b) { set16(b, kShstrndx, 40); }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = valid;
        c.patch(bytes);
        EXPECT_EQ(error_of([&] { Elf32Image::from_bytes(bytes, "fixture"); }), "") << c.what;
    }
    // An unknown type is reported as stored and does not make the image a module.
    const Elf32Image image = Elf32Image::from_bytes(valid, "fixture");
    EXPECT_EQ(image.type(), 0x1234);
    EXPECT_FALSE(image.is_psp_prx());
}

// Program headers come in entries of the standard 32 bytes: an entry size of
// 0 would read all 65,535 headers from the same bytes, a larger one headers
// from bytes that are not theirs.
TEST(Elf32Image, RefusesProgramHeadersOfAnotherEntrySize) {
    ElfBuilder builder;
    // The twelve words make the file long enough for a single header of 64 bytes: 52 + 64 is 116,
    // while the data alone reaches offset 132. The refusal therefore comes from the entry size and
    // not from running out of file.
    builder.segments.push_back(FixtureSegment{1, 0x08804000, 0, words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), 0});
    const std::vector<uint8_t> valid = builder.build();
    for (const uint16_t size : {uint16_t{0}, uint16_t{33}, uint16_t{64}}) {
        std::vector<uint8_t> bytes = valid;
        set16(bytes, kPhentsize, size);
        EXPECT_EQ(error_of([&] { Elf32Image::from_bytes(bytes, "fixture"); }), "Invalid ELF program header size")
            << size;
    }
    // With an entry size of 0 the whole table takes up no room, so a check against the end of the
    // file alone would let the 65,535 headers through.
    std::vector<uint8_t> stacked = valid;
    set16(stacked, kPhentsize, 0);
    set16(stacked, kPhnum, 0xFFFF);
    EXPECT_EQ(error_of([&] { Elf32Image::from_bytes(stacked, "fixture"); }), "Invalid ELF program header size");
}

// Fields come back as the file has them, for unknown segment types too. The values differ from one
// another where they could be mixed up, for example vaddr and paddr, or filesz 8 and memsz 0x20.
TEST(Elf32Image, KeepsHeadersAsStored) {
    ElfBuilder builder;
    builder.entry = 0x08804010;
    builder.segments.push_back(FixtureSegment{1, 0x08804000, 0x1234, words({1, 2}), 0x20});
    // Type 0x70000000 is not loadable, yet its header must stay in the list, because relocations
    // refer to segments by their index in the full table.
    builder.segments.push_back(FixtureSegment{0x70000000, 0x55, 0x66, words({3}), 0});
    builder.sections.push_back(FixtureSection{".text", 1, 0x08804000, words({1, 2}), 0});
    builder.sections.push_back(FixtureSection{".bss", 8, 0x08804008, {}, 0x18});
    const Elf32Image image = builder.image();

    EXPECT_EQ(image.type(), 2);
    EXPECT_EQ(image.entry(), 0x08804010u);
    EXPECT_EQ(image.source_name(), "fixture");
    ASSERT_EQ(image.segments().size(), 2u);
    const ElfSegment& text = image.segments()[0];
    EXPECT_EQ(text.type, 1u);
    EXPECT_EQ(text.offset, builder.segment_offsets[0]);
    EXPECT_EQ(text.vaddr, 0x08804000u);
    EXPECT_EQ(text.paddr, 0x1234u);
    EXPECT_EQ(text.filesz, 8u);
    EXPECT_EQ(text.memsz, 0x20u);
    EXPECT_EQ(text.flags, 7u);
    EXPECT_EQ(text.align, 16u);
    EXPECT_EQ(image.segments()[1].type, 0x70000000u);

    // Two fixture sections plus the null section and the name table. The fixture sections
    // therefore start at index 1.
    ASSERT_EQ(image.sections().size(), 4u);
    EXPECT_EQ(image.sections()[0].name, "");
    const ElfSection& code = image.sections()[1];
    EXPECT_EQ(code.name, ".text");
    EXPECT_EQ(code.type, 1u);
    EXPECT_EQ(code.flags, 2u);
    EXPECT_EQ(code.addr, 0x08804000u);
    EXPECT_EQ(code.offset, builder.section_offsets[0]);
    EXPECT_EQ(code.size, 8u);
    EXPECT_EQ(code.addralign, 4u);
    EXPECT_EQ(image.sections()[2].name, ".bss");
    // The size of a no-bits section comes from its header, though the file holds no bytes for it.
    EXPECT_EQ(image.sections()[2].size, 0x18u);
    EXPECT_EQ(image.sections()[3].name, ".shstrtab");
}

// A name needs a start inside the table and a NUL inside it as well. Otherwise it reads as empty,
// and the file is still accepted.
TEST(Elf32Image, ResolvesSectionNamesOnlyInsideTheNameTable) {
    ElfBuilder builder;
    builder.sections.push_back(FixtureSection{".text", 1, 0, {}, 0});
    builder.sections.push_back(FixtureSection{".data", 1, 0, {}, 0});
    const std::vector<uint8_t> valid = builder.build();
    // The name table is ".text\0.data\0.shstrtab\0" after a leading NUL.
    const size_t table_size_field = builder.section_field(2, 5);
    // 23 bytes: the leading NUL, 6 for ".text", 6 for ".data" and 10 for ".shstrtab", each with
    // its NUL. ".text" starts at offset 1, so offset 2 gives "text", and offset 23 is the first
    // one outside.
    const uint32_t table_size = get32(valid, table_size_field);

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> patch;
        std::string text_name;
    };
    const Case cases[] = {
        {"as built", [](auto&) {}, ".text"},
        {"offset into a name", [&](auto& b) { set32(b, builder.section_field(0, 0), 2); }, "text"},
        {"offset at the table's end", [&](auto& b) { set32(b, builder.section_field(0, 0), table_size); }, ""},
        {"offset far outside", [&](auto& b) { set32(b, builder.section_field(0, 0), 0xFFFFFFFF); }, ""},
        // Cut the table before its final NUL: a name at its last byte has no end.
        {"last byte without a NUL",
         [&](auto& b) {
             // The table now covers offsets 0 to 21, and the name starts at 21, the final 'b' of
             // ".shstrtab". The NUL at offset 22 is still in the file but no longer in the table,
             // so it must not end the name.
             set32(b, table_size_field, table_size - 1);
             set32(b, builder.section_field(0, 0), table_size - 2);
         },
         ""},
        {"empty table", [&](auto& b) { set32(b, table_size_field, 0); }, ""},
        {"no table", [](auto& b) { set16(b, kShstrndx, 0xFFFF); }, ""},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = valid;
        c.patch(bytes);
        const Elf32Image image = Elf32Image::from_bytes(bytes, "fixture");
        // Index 1 is ".text", the section whose name offset the cases change.
        EXPECT_EQ(image.sections().at(1).name, c.text_name) << c.what;
    }
}

// Guards the total of the names and not the length of one name. Headers are 40 bytes each but may
// share one long string, so copying the name for each header could multiply the file's size.
TEST(Elf32Image, RefusesSectionNamesThatTogetherOutgrowTheFile) {
    // Every header names the same long string: the names would need far more
    // memory than the file has bytes.
    ElfBuilder builder;
    builder.sections.push_back(FixtureSection{std::string(2000, 'n'), 1, 0, {}, 0});
    std::vector<uint8_t> bytes = builder.build();
    const uint32_t shoff = builder.section_headers;
    // Header 1 is the long-named section and header 2 the name table. Both are saved before the
    // header table is cut off and rebuilt.
    const std::vector<uint8_t> header(bytes.begin() + shoff + 40, bytes.begin() + shoff + 80);
    const std::vector<uint8_t> table(bytes.begin() + shoff + 80, bytes.begin() + shoff + 120);
    bytes.resize(shoff);
    // The copies start at index 0, so one of them takes the place of the null header. The names
    // come to 100 x 2000 = 200,000 bytes, against a file of 6,104 bytes.
    for (int i = 0; i < 100; ++i) {
        bytes.insert(bytes.end(), header.begin(), header.end());
    }
    bytes.insert(bytes.end(), table.begin(), table.end());
    // 100 copies and the name table make 101 headers, with the table at index 100.
    set16(bytes, kShnum, 101);
    set16(bytes, kShstrndx, 100);
    EXPECT_EQ(error_of([&] { Elf32Image::from_bytes(bytes, "fixture"); }),
              "ELF section names exceed the file size in fixture");

    // Two such names fit.
    set16(bytes, kShnum, 3);
    // Overwrites the third copy with the name table's header, so headers 0 and 1 share the name
    // and header 2 is the table. The file keeps its 6,104 bytes, and the two long names need about
    // 4,000.
    std::copy(table.begin(), table.end(), bytes.begin() + shoff + 80);
    set16(bytes, kShstrndx, 2);
    const Elf32Image image = Elf32Image::from_bytes(bytes, "fixture");
    EXPECT_EQ(image.sections()[1].name, std::string(2000, 'n'));
}

// Covers what from_file adds to from_bytes: opening the path, limits on the file's size, and the
// path as the source name in error messages.
TEST(Elf32Image, ReadsFilesWhole) {
    const core_test::TempFolder temp;
    const std::filesystem::path& folder = temp.path();
    const std::filesystem::path file = folder / "EBOOT.ELF";
    const std::filesystem::path empty = folder / "empty.elf";
    ElfBuilder builder;
    builder.segments.push_back(FixtureSegment{1, 0x08804000, 0, words({0x11223344}), 0});
    const std::vector<uint8_t> bytes = builder.build();
    // The temporary stream is destroyed at the end of the statement, which closes the file and
    // writes its buffer out before the image reads it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::ofstream(empty, std::ios::binary).flush();

    const Elf32Image image = Elf32Image::from_file(file);
    EXPECT_EQ(image.source_name(), file.string());
    EXPECT_EQ(image.read_word_at_vaddr(0x08804000), 0x11223344u);
    EXPECT_EQ(error_of([&] { Elf32Image::from_file(folder / "missing.elf"); }),
              "Cannot open PSP executable: " + (folder / "missing.elf").string());
    // A directory can be opened for reading on some systems, so it has to be refused explicitly to
    // get the same message as a missing file.
    EXPECT_EQ(error_of([&] { Elf32Image::from_file(folder); }), "Cannot open PSP executable: " + folder.string());
    EXPECT_EQ(error_of([&] { Elf32Image::from_file(empty); }), "PSP executable is empty: " + empty.string());
    // A FIFO would keep the open waiting for a writer.
    const std::filesystem::path fifo = folder / "fifo.elf";
    // An assertion and not an expectation: had mkfifo failed, the path would be missing and give
    // the very message expected next, so the check would pass without testing a FIFO.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_of([&] { Elf32Image::from_file(fifo); }), "Cannot open PSP executable: " + fifo.string());
    // A size past what RAM could hold is refused before anything is read:
    // the sparse file costs the disk nothing.
    const std::filesystem::path huge = folder / "huge.elf";
    // Starts with a valid ELF, so the size is the one thing left to object to.
    std::ofstream(huge, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // One byte past the limit. resize_file extends the file without writing the added bytes.
    std::filesystem::resize_file(huge, kMaxExecutableSize + 1);
    EXPECT_EQ(error_of([&] { Elf32Image::from_file(huge); }),
              "PSP executable is larger than the 64 MiB of PSP RAM it must fit in: " + huge.string());

    // Replaces the 'E' of the magic and overwrites the earlier file, to show that a parse error
    // names the full path as well.
    std::vector<uint8_t> damaged = bytes;
    damaged[1] = 'X';
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(damaged.data()), damaged.size());
    EXPECT_EQ(error_of([&] { Elf32Image::from_file(file); }), "Not an ELF file: " + file.string());
}

// ---------------------------------------------------------------------------
// Addresses and RAM size

TEST(Elf32Image, AddsTheLoadBaseOnlyForModules) {
    // The same builder is built once as a fixed executable and once as a module, so the differing
    // results come from the type alone.
    ElfBuilder builder;
    builder.entry = 0x08804010;
    builder.segments.push_back(FixtureSegment{1, 0x08804000, 0, words({1}), 0});
    // Not a loadable segment, but its address can still be asked for. 0xFFFFF000 + 0x2000 wraps to
    // 0x1000 in 32 bits.
    builder.segments.push_back(FixtureSegment{4, 0xFFFFF000, 0, {}, 0});
    builder.sections.push_back(FixtureSection{".text", 1, 0x08804000, {}, 0});
    // Parsed from its own copy of the bytes, so changing the builder's type below does not affect
    // it.
    const Elf32Image fixed = builder.image();
    EXPECT_EQ(fixed.runtime_entry(0x1000), fixed.entry());
    EXPECT_EQ(fixed.segment_runtime_address(0, 0x1000), 0x08804000u);
    EXPECT_EQ(fixed.section_runtime_address(fixed.sections()[1], 0x1000), 0x08804000u);

    builder.type = kElfTypePspPrx;
    const Elf32Image module = builder.image();
    EXPECT_EQ(module.runtime_entry(0x1000), 0x08805010u);
    EXPECT_EQ(module.segment_runtime_address(0, 0x1000), 0x08805000u);
    EXPECT_EQ(module.segment_runtime_address(1, 0x2000), 0x00001000u) << "wraps around";
    EXPECT_EQ(module.section_runtime_address(module.sections()[1], 0x1000), 0x08805000u);

    // With two segments, index 2 is the first one outside the table. The index is checked for both
    // kinds of image.
    for (const Elf32Image* image : {&fixed, &module}) {
        EXPECT_EQ(error_of([&] { image->segment_runtime_address(2, 0); }),
                  "PSP segment index outside program header table");
    }
}

// RAM starts at 0x08000000, and the highest end address of the loadable segments decides the size.
// An end of 0x0A000000 still fits in 32 MiB and 0x0C000000 in 64 MiB. Anything beyond that is an
// error.
TEST(Elf32Image, NeedsThirtyTwoOrSixtyFourMiBOfRam) {
    struct Case {
        const char* what;
        uint16_t type;
        uint32_t segment_type;
        uint32_t vaddr;
        uint32_t memsz;
        uint32_t load_base;
        uint32_t expected;  // 0: fails
    };
    // The first case ends at 0x08800000 + 0x4000 + 0x017FC000 = 0x0A000000, exactly 32 MiB. For
    // the fixed executable, adding the load base would give 0x0C804000, past 64 MiB, so the
    // expected 32 MiB shows that it is ignored. In the wrapping case 0x08000000 + 0xF8000000 is
    // 0x100000000, which would be 0 in 32 bits and look tiny.
    const Case cases[] = {
        {"end exactly at 32 MiB", kElfTypePspPrx, 1, 0x4000, 0x017FC000, 0x08800000, k32MiB},
        {"one byte more", kElfTypePspPrx, 1, 0x4000, 0x017FC001, 0x08800000, k64MiB},
        {"end exactly at 64 MiB", kElfTypePspPrx, 1, 0, 0x03800000, 0x08800000, k64MiB},
        {"end one past 64 MiB", kElfTypePspPrx, 1, 0, 0x03800001, 0x08800000, 0},
        {"a kernel-segment load base is masked", kElfTypePspPrx, 1, 0x4000, 0x017FC000, 0x88800000, k32MiB},
        {"a fixed executable ignores the load base", 2, 1, 0x08804000, 0x100, 0x04000000, k32MiB},
        {"the end does not wrap around", 2, 1, 0x08000000, 0xF8000000, 0, 0},
        {"only PT_LOAD counts", 2, 6, 0x08804000, 0x7FFFFFFF, 0, k32MiB},
    };
    for (const Case& c : cases) {
        ElfBuilder builder;
        builder.type = c.type;
        // The segment has no file data, so memsz alone sets its extent and sizes of many megabytes
        // cost the fixture nothing.
        builder.segments.push_back(FixtureSegment{c.segment_type, c.vaddr, 0, {}, c.memsz});
        const Elf32Image image = builder.image();
        if (c.expected == 0) {
            EXPECT_EQ(error_of([&] { image.required_ram_size(c.load_base); }),
                      "ELF load image does not fit in 64 MiB PSP RAM")
                << c.what;
        } else {
            EXPECT_EQ(image.required_ram_size(c.load_base), c.expected) << c.what;
        }
    }
    // With nothing to place, the smaller size is the answer. The lack of loadable segments becomes
    // an error in load_into.
    EXPECT_EQ(ElfBuilder{}.image().required_ram_size(0), k32MiB) << "no program headers";
}

// ---------------------------------------------------------------------------
// Loading

TEST(Elf32Image, LoadsSegmentsInOrderAndZeroFillsTheirTails) {
    // The bytes count up from 1, so a copy shifted by some bytes would show. The last one wraps
    // from 0x100 to 0.
    std::vector<uint8_t> data(0x100);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i + 1);
    }
    ElfBuilder builder;
    // 0x100 bytes from the file and 0x180 in memory, so offsets 0x100 to 0x17F have to be zeroed.
    builder.segments.push_back(FixtureSegment{1, 0x08900000, 0, data, 0x180});
    // The next segment follows the first one's tail; other types are not
    // loaded, and an empty segment at 0 places nothing.
    builder.segments.push_back(FixtureSegment{1, 0x08900190, 0, words({0xCAFEF00D}), 0});
    // Lies inside the first segment. If it were loaded, offsets 0x20 to 0x23 would no longer hold
    // the counting pattern.
    builder.segments.push_back(FixtureSegment{4, 0x08900020, 0, words({0xBAD0BAD0}), 0});
    builder.segments.push_back(FixtureSegment{1, 0, 0, {}, 0});
    const Elf32Image image = builder.image();

    const auto memory = plain_memory();
    // Filling with 0xAA first separates bytes that the loader zeroed from bytes it left alone.
    const std::vector<uint8_t> filler(0x200, 0xAA);
    memory->copy_in(0x08900000, filler);
    // The image has a fixed address, so the base of 0x1000 must not move anything.
    image.load_into(*memory, 0x1000);

    std::vector<uint8_t> loaded(0x200);
    memory->copy_out(0x08900000, loaded);
    // Works out the expected byte for each offset: file data, then the zeroed tail, then filler,
    // with the second segment's word at 0x190. The gaps at 0x180 to 0x18F and from 0x194 on must
    // keep the filler.
    for (size_t i = 0; i < 0x200; ++i) {
        uint8_t expected = 0xAA;
        if (i < 0x100) {
            expected = data[i];
        } else if (i < 0x180) {
            expected = 0;
        }
        if (i >= 0x190 && i < 0x194) {
            expected = static_cast<uint8_t>(0xCAFEF00D >> (8 * (i - 0x190)));
        }
        ASSERT_EQ(loaded[i], expected) << "offset " << i;
    }
}

// Covers a memory size below the file size, an image without loadable segments, and a segment at
// an address that guest memory does not have.
TEST(Elf32Image, RefusesSegmentsItCannotLoad) {
    ElfBuilder smaller;
    smaller.segments.push_back(FixtureSegment{1, 0x08900000, 0, words({1, 2}), 4});
    ElfBuilder none;
    none.segments.push_back(FixtureSegment{4, 0x08900000, 0, words({1}), 0});
    ElfBuilder unmapped;
    unmapped.segments.push_back(FixtureSegment{1, 0x08900000, 0, words({0x12345678}), 0});
    // The first segment is valid and the second is not. Loading goes in table order and does not
    // undo the first one when the second fails.
    unmapped.segments.push_back(FixtureSegment{1, 0x00100000, 0, words({2}), 0});

    const auto memory = plain_memory();
    EXPECT_EQ(error_of([&] { smaller.image().load_into(*memory, 0); }), "ELF PT_LOAD memsz is smaller than filesz");
    EXPECT_EQ(error_of([&] { none.image().load_into(*memory, 0); }), "ELF contains no PT_LOAD segment");
    EXPECT_EQ(error_of([&] { ElfBuilder{}.image().load_into(*memory, 0); }), "ELF contains no PT_LOAD segment");
    EXPECT_EQ(error_of([&] { unmapped.image().load_into(*memory, 0); }),
              "Guest memory access outside PSP RAM/EDRAM at 0x00100000");
    EXPECT_EQ(memory->load32(0x08900000), 0x12345678u) << "the segment before the failure stays loaded";
}

// Loadable segments that overlap, or that need more than the largest RAM
// between them, are refused before anything is written: a crafted file of a
// few kilobytes could otherwise zero-fill the same megabytes thousands of
// times.
TEST(Elf32Image, RefusesLoadableSegmentsThatOverlapOrOutgrowRam) {
    // Takes segments in the positional form {type, vaddr, paddr, data, memsz} and returns a parsed
    // image. Parsing accepts them, because overlap is checked when the RAM size is computed or the
    // image is loaded.
    const auto build = [](std::initializer_list<FixtureSegment> segments) {
        ElfBuilder builder;
        builder.segments = segments;
        return builder.image();
    };
    struct Case {
        const char* what;
        Elf32Image image;
        std::string message;
    };
    // In the first case, the first segment covers 0x08900000 to 0x089000FF and the second starts
    // at 0x089000FC. The second case overlaps only when segments are compared by address and not
    // by table order: 0x08900000 + 0x200000 reaches past 0x08A00000. 0x48900000 is the same RAM as
    // 0x08900000, so addresses are masked before the comparison. In the last case nothing
    // overlaps, but 0x4000000 + 0x100 bytes exceed 64 MiB.
    const Case cases[] = {
        {"the second starts inside the first's tail",
         build({{1, 0x08900000, 0, words({1}), 0x100}, {1, 0x089000FC, 0, words({2}), 0}}),
         "ELF PT_LOAD segments overlap at 0x089000FC"},
        {"the same place twice, listed in any order",
         build({{1, 0x08A00000, 0, words({1}), 0x1000000}, {1, 0x08900000, 0, {}, 0x200000},
                {1, 0x08A00000, 0, words({3}), 0x1000000}}),
         "ELF PT_LOAD segments overlap at 0x08A00000"},
        {"a mirror of the same RAM",
         build({{1, 0x08900000, 0, words({1}), 0x100}, {1, 0x48900000, 0, words({2}), 0}}),
         "ELF PT_LOAD segments overlap at 0x08900000"},
        {"more than 64 MiB side by side below the end of RAM",
         build({{1, 0, 0, {}, 0x4000000}, {1, 0x08900000, 0, words({2}), 0x100}}),
         "ELF PT_LOAD segments need more than the 64 MiB of PSP RAM"},
    };
    const auto memory = plain_memory();
    // A mark at the address most of the cases would load first. It must survive, which shows that
    // the checks finish before the first write.
    memory->store32(0x08900000, 0xAAAAAAAA);
    for (const Case& c : cases) {
        // The RAM size query and the loader must refuse the same images with the same message, so
        // a caller gets one answer whichever it calls first.
        EXPECT_EQ(error_of([&] { c.image.required_ram_size(0); }), c.message) << c.what;
        EXPECT_EQ(error_of([&] { c.image.load_into(*memory, 0); }), c.message) << c.what;
    }
    EXPECT_EQ(memory->load32(0x08900000), 0xAAAAAAAAu) << "nothing was loaded";

    // Side by side, and empty segments anywhere, are fine.
    const Elf32Image adjacent = build({{1, 0x08900000, 0, words({1}), 0x100}, {1, 0x08900100, 0, words({2}), 0},
                                       {1, 0x08900100, 0, {}, 0}, {1, 0, 0, {}, 0}});
    // The second segment starts at 0x08900100, exactly where the first one's 0x100 bytes end.
    // Touching is not overlapping, and the empty segments at 0x08900100 and at 0 occupy nothing.
    EXPECT_EQ(adjacent.required_ram_size(0), k32MiB);
    adjacent.load_into(*memory, 0);
    EXPECT_EQ(memory->load32(0x08900100), 2u);
}

// Reads come from the file's bytes, not from guest memory, so no loading is needed. The four bytes
// have to lie within the file data of one loadable segment.
TEST(Elf32Image, ReadsFileWordsByVirtualAddress) {
    ElfBuilder builder;
    // Same address as the next segment but of another type. Getting 0x11 and not 0xDEAD shows that
    // it is skipped.
    builder.segments.push_back(FixtureSegment{4, 0x08804000, 0, words({0xDEAD}), 0});
    builder.segments.push_back(FixtureSegment{1, 0x08804000, 0, words({0x11, 0x22, 0x33}), 0x100});
    builder.segments.push_back(FixtureSegment{1, 0x08804004, 0, words({0x44}), 0});
    const Elf32Image image = builder.image();
    EXPECT_EQ(image.read_word_at_vaddr(0x08804000), 0x11u);
    EXPECT_EQ(image.read_word_at_vaddr(0x08804004), 0x22u) << "the first PT_LOAD that holds the word wins";
    EXPECT_EQ(image.read_word_at_vaddr(0x08804008), 0x33u);
    // Unaligned reads are allowed: the bytes from offset 2 are 00 00 22 00, which is 0x00220000.
    EXPECT_EQ(image.read_word_at_vaddr(0x08804002), 0x00220000u);
    // 0x0880400C is within the segment's 0x100 bytes of memory but past its 12 bytes of file data.
    // 0x0880400A has two file bytes left where four are needed.
    EXPECT_EQ(error_of([&] { image.read_word_at_vaddr(0x0880400C); }), "No file-backed instruction at 0x0880400C");
    EXPECT_EQ(error_of([&] { image.read_word_at_vaddr(0x0880400A); }), "No file-backed instruction at 0x0880400A");
    EXPECT_EQ(error_of([&] { image.read_word_at_vaddr(0x08803FFC); }), "No file-backed instruction at 0x08803FFC");
    // The end of this word would wrap to 2 in 32 bits, so a simple end comparison could take it
    // for a low address.
    EXPECT_EQ(error_of([&] { image.read_word_at_vaddr(0xFFFFFFFE); }), "No file-backed instruction at 0xFFFFFFFE");
}

// ---------------------------------------------------------------------------
// Relocation

TEST(Elf32Image, AppliesPspRelocations) {
    const uint32_t a0 = kBase;                // run-time address of segment 0
    const uint32_t a1 = kDataSegmentRuntime;  // run-time address of segment 1
    // One row gives the code words of segment 0, the relocation sections, and the words and
    // counters expected after loading at kBase.
    struct Case {
        const char* what;
        std::vector<uint32_t> code;
        // Each inner list becomes a section of its own. The split matters because entries within a
        // section start from the words as they were before that section, while a later section
        // sees the results of earlier ones.
        std::vector<std::vector<Rel>> sections;
        std::vector<uint32_t> expected;
        // Rows set just the counters they expect to be nonzero. The others have to be 0, so an
        // entry counted in two places would fail the row.
        RelocationStats stats;
    };
    // The high-half cases tell the partners apart by their result. A low half of 0x0000 gives
    // 0x08A14000 and a high half of 0x08A1. One of 0x4000 gives 0x08A18000, whose bit 15 is set,
    // so the high half is 0x08A2. In the jump case 0x10 << 2 is 0x40, and (0x08804000 + 0x40) >> 2
    // is 0x02201010. In the unaligned case the word at offset 2 is 1, and its sum 0x08A14001 is
    // spread over both code words.
    const Case cases[] = {
        {"32-bit word", {0x100}, {{rel(0, 2, 0, 1)}}, {a1 + 0x100}, {.entries = 1, .applied_32 = 1}},
        {"bits 4-7 of the info are not part of the type", {0x100}, {{Rel{0, 0x00010012}}}, {a1 + 0x100},
         {.entries = 1, .applied_32 = 1}},
        {"jump field", {0x0C000010}, {{rel(0, 4, 0, 0)}}, {0x0C000000 | ((a0 + 0x40) >> 2)},
         {.entries = 1, .applied_26 = 1}},
        {"high half pairs with the next matching low half past another entry",
         {0x3C040000, 0x00000000, 0x24848000},
         {{rel(0, 5, 0, 1), rel(4, 2, 0, 1), rel(8, 6, 0, 1)}},
         {0x3C040000 | (a1 >> 16), a1, 0x2484C000},
         {.entries = 3, .applied_32 = 1, .applied_hi16 = 1, .applied_lo16 = 1}},
        {"high half without a low half", {0x3C040000}, {{rel(0, 5, 0, 1)}}, {0x3C040000},
         {.entries = 1, .skipped = 1}},
        {"a low half with another value segment is no partner",
         {0x3C040000, 0x24848000},
         {{rel(0, 5, 0, 1), rel(4, 6, 0, 0)}},
         {0x3C040000, 0x2484C000},
         {.entries = 2, .applied_lo16 = 1, .skipped = 1}},
        {"a low half before the high half is no partner",
         {0x24848000, 0x3C040000},
         {{rel(0, 6, 0, 1), rel(4, 5, 0, 1)}},
         {0x2484C000, 0x3C040000},
         {.entries = 2, .applied_lo16 = 1, .skipped = 1}},
        {"the first of two matching low halves is the partner",
         {0x3C040000, 0x24840000, 0x24844000},
         {{rel(0, 5, 0, 1), rel(4, 6, 0, 1), rel(8, 6, 0, 1)}},
         {0x3C0408A1, 0x24844000, 0x24848000},
         {.entries = 3, .applied_hi16 = 1, .applied_lo16 = 2}},
        {"the pairing compares bits 24-31 too",
         {0x3C040000, 0x24840000, 0x24844000},
         {{rel(0, 5, 0, 1, 1), rel(4, 6, 0, 1, 0), rel(8, 6, 0, 1, 1)}},
         {0x3C0408A2, 0x24844000, 0x24848000},
         {.entries = 3, .applied_hi16 = 1, .applied_lo16 = 2}},
        {"an invalid low half is passed over",
         {0x3C040000, 0x24848000},
         {{rel(0, 5, 0, 1), rel(0x10000000, 6, 0, 1), rel(4, 6, 0, 1)}},
         {0x3C0408A1, 0x2484C000},
         {.entries = 3, .applied_hi16 = 1, .applied_lo16 = 1, .skipped = 1}},
        {"two high halves share one low half",
         {0x3C040000, 0x3C050000, 0x24848000},
         {{rel(0, 5, 0, 1), rel(4, 5, 0, 1), rel(8, 6, 0, 1)}},
         {0x3C0408A1, 0x3C0508A1, 0x2484C000},
         {.entries = 3, .applied_hi16 = 2, .applied_lo16 = 1}},
        {"entries with one target both start from the unrelocated word",
         {0x100},
         {{rel(0, 2, 0, 1), rel(0, 2, 0, 0)}},
         {a0 + 0x100},
         {.entries = 2, .applied_32 = 2}},
        {"a later section reads what an earlier one wrote",
         {0x100},
         {{rel(0, 2, 0, 1)}, {rel(0, 2, 0, 1)}},
         {0x100 + 2 * a1},
         {.entries = 2, .applied_32 = 2}},
        {"an unaligned jump is skipped, an unaligned word applied",
         {0x00010000, 0},
         {{rel(2, 4, 0, 1), rel(2, 2, 0, 1)}},
         {((a1 + 1) << 16), (a1 + 1) >> 16},
         {.entries = 2, .applied_32 = 1, .skipped = 1}},
        {"indices outside the table, targets outside memory, other types",
         {0x100, 0x200, 0x300, 0x400},
         {{rel(0, 2, 2, 1), rel(4, 2, 0, 2), rel(0x10000000, 2, 0, 1), rel(8, 3, 0, 1), rel(12, 7, 0, 1),
           rel(12, 0, 0, 1)}},
         {0x100, 0x200, 0x300, 0x400},
         {.entries = 6, .unsupported = 3, .skipped = 3}},
    };
    // Shared by the rows: loading writes the code words again each time, so the previous row's
    // results do not carry over.
    const auto memory = plain_memory();
    for (const Case& c : cases) {
        std::vector<uint8_t> code;
        // Appends the words one by one, since words() takes a braced list and not a vector.
        for (uint32_t word : c.code) {
            const std::vector<uint8_t> bytes = words({word});
            code.insert(code.end(), bytes.begin(), bytes.end());
        }
        ElfBuilder builder = two_segment_module(code);
        for (size_t i = 0; i < c.sections.size(); ++i) {
            builder.sections.push_back(relocation_section(".rel" + std::to_string(i), c.sections[i]));
        }
        // The offsets of the entries are relative to segment 0, which lands at kBase. Expected
        // word i is therefore read back from kBase + 4i.
        const Elf32Image image = builder.image();
        const RelocationStats stats = image.load_and_relocate(*memory, kBase);
        EXPECT_EQ(counters(stats), counters(c.stats)) << c.what;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(memory->load32(kBase + 4 * static_cast<uint32_t>(i)), c.expected[i])
                << c.what << ", word " << i;
        }
    }
}

// Checks a pair the way the CPU uses it. addiu sign-extends its immediate, so a low half with bit
// 15 set subtracts, and the high half has to be one larger to make up for it.
TEST(Elf32Image, PairedHalvesAddressTheValueAcrossTheCarry) {
    // lui with immediate 0, addiu with 0x8000 (-32768), A = 0x08A14000.
    ElfBuilder builder = two_segment_module(words({0x3C040000, 0x24848000}));
    // Both entries name the same segments, which is what makes the low half the partner of the
    // high half.
    builder.sections.push_back(relocation_section(".rel.text", {rel(0, 5, 0, 1), rel(4, 6, 0, 1)}));
    const auto memory = plain_memory();
    builder.image().load_and_relocate(*memory, kBase);
    const uint32_t high = memory->load32(kBase);
    const uint32_t low = memory->load32(kBase + 4);
    EXPECT_EQ(high & 0xFFFF, 0x08A14000u >> 16);
    EXPECT_EQ(low & 0xFFFF, 0xC000u);
    // Shifting the whole lui word left by 16 drops its opcode. 0x08A10000 plus the sign-extended
    // 0xC000, which is -0x4000, gives 0x08A0C000, the same as 0x08A14000 - 0x8000.
    const uint32_t addressed = (high << 16) + static_cast<uint32_t>(static_cast<int16_t>(low & 0xFFFF));
    EXPECT_EQ(addressed, 0x08A14000u - 0x8000);
}

// Relocation needs both a module and sections of the PSP relocation type. Missing either gives
// zero counters and not an error.
TEST(Elf32Image, RelocatesOnlyModules) {
    ElfBuilder builder;
    builder.segments.push_back(FixtureSegment{1, 0x08804000, 0, words({0x100}), 0});
    // A well-formed PSP relocation section, so the fixed executable type is the one reason why
    // nothing is applied.
    builder.sections.push_back(relocation_section(".rel.text", {rel(0, 2, 0, 0)}));
    const Elf32Image fixed = builder.image();
    const auto memory = plain_memory();
    fixed.load_into(*memory, kBase);
    EXPECT_EQ(counters(fixed.apply_relocations(*memory, kBase)), counters(RelocationStats{}));
    EXPECT_EQ(memory->load32(0x08804000), 0x100u);
    EXPECT_TRUE(fixed.relocation_sites(kBase).empty());

    // ELF REL sections are not PSP relocations.
    ElfBuilder elf_rel = two_segment_module(words({0x100}));
    // The same entry bytes under the ELF type 9. The section's name plays no part, as its type
    // decides.
    elf_rel.sections.push_back(FixtureSection{".rel.text", 9, 0, relocation_bytes({rel(0, 2, 0, 0)}), 0});
    const Elf32Image module = elf_rel.image();
    EXPECT_EQ(module.load_and_relocate(*memory, kBase).entries, 0u);
    EXPECT_EQ(memory->load32(kBase), 0x100u);
}

// Sites are listed in section order and then entry order, with the ordinary .text section in
// between ignored. No guest memory is passed, so a site is listed even when its address lies
// outside RAM.
TEST(Elf32Image, ListsRelocationSitesWithoutTouchingMemory) {
    ElfBuilder builder = two_segment_module(words({0, 0, 0}));
    builder.sections.push_back(relocation_section(".rel.a", {rel(0, 5, 0, 1), rel(4, 6, 0, 1)}));
    builder.sections.push_back(FixtureSection{".text", 1, 0, words({1}), 0});
    // The first two entries name segments 2 and 9, which a table of two segments does not have,
    // and they are dropped. The other two stay: one points outside memory and one has the
    // unsupported type 7. Its low byte is 0x17, and the listed type leaves out bits 4 to 7.
    builder.sections.push_back(relocation_section(
        ".rel.b", {rel(8, 2, 2, 0), rel(8, 2, 0, 9), rel(0x10000000, 2, 1, 0), rel(8, 0x10 | 7, 0, 1)}));
    const std::vector<PspRelocationSite> sites = builder.image().relocation_sites(kBase);
    struct Expected {
        uint32_t address, type, offset_segment, value_segment;
    };
    const Expected expected[] = {
        {kBase, 5, 0, 1},
        {kBase + 4, 6, 0, 1},
        {kDataSegmentRuntime + 0x10000000, 2, 1, 0},
        {kBase + 8, 7, 0, 1},
    };
    ASSERT_EQ(sites.size(), std::size(expected));
    for (size_t i = 0; i < sites.size(); ++i) {
        EXPECT_EQ(sites[i].address, expected[i].address) << i;
        EXPECT_EQ(sites[i].type, expected[i].type) << i;
        EXPECT_EQ(sites[i].offset_segment, expected[i].offset_segment) << i;
        EXPECT_EQ(sites[i].value_segment, expected[i].value_segment) << i;
    }
}

TEST(Elf32Image, RefusesMalformedRelocationSections) {
    ElfBuilder builder = two_segment_module(words({0x100, 0x200}));
    builder.sections.push_back(relocation_section(".rel.text", {rel(0, 2, 0, 1)}));
    std::vector<uint8_t> twelve = relocation_bytes({rel(4, 2, 0, 1), rel(4, 2, 0, 1)});
    // One and a half entries: the length has to be a multiple of 8.
    twelve.resize(12);
    builder.sections.push_back(FixtureSection{".rel.data", kPspRelocationSectionType, 0, twelve, 0});
    const Elf32Image image = builder.image();
    const auto memory = plain_memory();
    // Loading and relocating are separate calls here, so the load is known to succeed and the
    // error comes from the relocation step.
    image.load_into(*memory, kBase);
    EXPECT_EQ(error_of([&] { image.apply_relocations(*memory, kBase); }), "Malformed PSP relocation section .rel.data");
    EXPECT_EQ(memory->load32(kBase), kDataSegmentRuntime + 0x100) << "the earlier section stays applied";
    // The malformed section also holds one whole entry, aimed at this word. It was not applied, so
    // a section's length is checked before its first entry is used.
    EXPECT_EQ(memory->load32(kBase + 4), 0x200u);
    EXPECT_EQ(error_of([&] { image.relocation_sites(kBase); }), "Malformed PSP relocation section .rel.data");
}

// The first half points 40 headers at one block of entries and expects a refusal. The second half
// gives the sections blocks of their own and expects them to work.
TEST(Elf32Image, RefusesRelocationSectionsThatShareTheirEntries) {
    // Many section headers over one range of entries would multiply the work
    // and the site list far beyond what the file can hold.
    const std::vector<Rel> entries(64, rel(0, 2, 0, 1));
    ElfBuilder shared = two_segment_module(words({0x100}));
    shared.sections.push_back(relocation_section(".rel0", entries));
    // These are built empty, so the file holds a single block of 64 entries. The patches below
    // then give them the offset and size of .rel0.
    for (int i = 1; i < 40; ++i) {
        shared.sections.push_back(relocation_section(".rel" + std::to_string(i), {}));
    }
    std::vector<uint8_t> bytes = shared.build();
    // Without a check, 512 bytes of entries would count as 40 x 64 = 2,560 relocations.
    for (size_t i = 1; i < 40; ++i) {
        set32(bytes, shared.section_field(i, 4), shared.section_offsets[0]);
        set32(bytes, shared.section_field(i, 5), 64 * 8);
    }
    const Elf32Image image = Elf32Image::from_bytes(bytes, "fixture");
    const auto memory = plain_memory();
    image.load_into(*memory, kBase);
    const std::string message = error_of([&] { image.apply_relocations(*memory, kBase); });
    // Which of the sections is named is left open. Both calls must still report the same one, as
    // the next line checks.
    EXPECT_TRUE(message.starts_with("Malformed PSP relocation section .rel")) << message;
    EXPECT_EQ(error_of([&] { image.relocation_sites(kBase); }), message);

    // The same sections over their own bytes are fine.
    ElfBuilder builder = two_segment_module(words({0x100}));
    for (int i = 0; i < 40; ++i) {
        builder.sections.push_back(relocation_section(".rel" + std::to_string(i), entries));
    }
    const Elf32Image own = builder.image();
    own.load_into(*memory, kBase);
    // The entries of a section all aim at the same word, and each one still counts as applied,
    // giving 2,560 for both calls.
    EXPECT_EQ(own.apply_relocations(*memory, kBase).applied_32, 40u * 64u);
    EXPECT_EQ(own.relocation_sites(kBase).size(), 40u * 64u);
}

// ---------------------------------------------------------------------------
// Module info and imports

std::vector<uint8_t> module_info_record(const std::string& name, uint32_t gp, uint32_t stub_table,
                                        uint32_t stub_table_end) {
    // The record is 52 bytes: attributes at 0, two version bytes at 2 and 3, the name at 4 to 31,
    // gp at 32, the bounds of the entry table at 36 and 40, and those of the stub table at 44 and
    // 48.
    std::vector<uint8_t> record(52, 0);
    set16(record, 0, 0x1007);
    record[2] = 3;
    record[3] = 4;
    // Copies at most 28 bytes. A shorter name is followed by the record's zeros, while one of
    // exactly 28 bytes has no terminator and runs right up to gp.
    std::copy(name.begin(), name.begin() + std::min<size_t>(name.size(), 28), record.begin() + 4);
    set32(record, 32, gp);
    // These two bounds are fixed, and ReadsTheModuleInfoRecord expects the same numbers back.
    set32(record, 36, 0x08804400);
    set32(record, 40, 0x08804410);
    set32(record, 44, stub_table);
    set32(record, 48, stub_table_end);
    return record;
}

// This checks just where the record is thought to be, not what it holds. The first section with a
// matching name is tried first, and after it the physical address of the first loadable segment,
// which serves as a file offset.
TEST(Elf32Image, FindsModuleInfoBySectionOrFirstSegment) {
    std::vector<uint8_t> code(16, 0);
    const std::vector<uint8_t> record = module_info_record("demo", 1, 2, 3);
    code.insert(code.end(), record.begin(), record.end());
    code.resize(0x80, 0);

    // The section is filled with size zero bytes. Its address is what the lookup returns, and its
    // size decides whether it can hold the 52-byte record.
    struct Section {
        const char* name;
        uint32_t size;
        uint32_t addr;
    };
    struct Case {
        const char* what;
        std::vector<Section> sections;
        // Added to the segment's file offset to form paddr; 0 leaves paddr 0.
        uint32_t paddr_offset;
        // Bits added on top of the file offset. The lookup has to remove the top bit before it
        // compares the address with the segment's file range.
        uint32_t paddr_flags;
        uint32_t expected;  // relative to the load base; 0: none
    };
    // With 0x80 bytes of file data, a record at 0x80 - 52 ends exactly at the end and is accepted,
    // and one at 0x80 - 51 ends one byte too late. A paddr of 0 lies before the segment's file
    // offset. A first match of 40 bytes is too small, and a larger section after it is not tried
    // in its place.
    const Case cases[] = {
        {"section", {{".sceModuleInfo", 52, 0x10}}, 0, 0, 0x10},
        {"read-only data section", {{".text", 52, 0x40}, {".rodata.sceModuleInfo", 60, 0x10}}, 0, 0, 0x10},
        {"the first matching section decides", {{".sceModuleInfo", 52, 0x20}, {".sceModuleInfo", 52, 0x30}}, 0, 0,
         0x20},
        {"a small section falls back to paddr with the top bit", {{".sceModuleInfo", 40, 0x30}}, 0x10, 0x80000000,
         0x10},
        {"a small first section is not passed over",
         {{".sceModuleInfo", 40, 0x30}, {".rodata.sceModuleInfo", 52, 0x40}},
         0,
         0,
         0},
        {"names match whole", {{".sceModuleInfo.x", 52, 0x30}, {"sceModuleInfo", 52, 0x30}}, 0x18, 0, 0x18},
        {"paddr whose record ends past the segment's file data", {}, 0x80 - 51, 0, 0},
        {"paddr whose record ends at the segment's end", {}, 0x80 - 52, 0, 0x80 - 52},
        {"paddr before the segment", {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ElfBuilder builder;
        builder.type = kElfTypePspPrx;
        builder.segments.push_back(FixtureSegment{1, 0, 0, code, 0});
        for (const Section& s : c.sections) {
            builder.sections.push_back(FixtureSection{s.name, 1, s.addr, std::vector<uint8_t>(s.size, 0), 0});
        }
        std::vector<uint8_t> bytes = builder.build();
        if (c.paddr_offset != 0) {
            // Patched after the build because paddr has to contain the segment's file offset,
            // which is known only then.
            set32(bytes, program_field(0, 3), (builder.segment_offsets[0] + c.paddr_offset) | c.paddr_flags);
        }
        const Elf32Image image = Elf32Image::from_bytes(bytes, "fixture");
        // An address of 0 means "not found", so the load base must not be added to it.
        EXPECT_EQ(image.module_info_address(kBase), c.expected == 0 ? 0u : kBase + c.expected) << c.what;
    }

    // The fallback needs a loadable segment, and this image has neither that nor a matching
    // section.
    ElfBuilder no_load;
    no_load.segments.push_back(FixtureSegment{4, 0, 0, code, 0});
    EXPECT_EQ(no_load.image().module_info_address(kBase), 0u);
}

// find_module_info takes the record from guest memory, so the image is loaded first. The section
// in the file just says where to look.
TEST(Elf32Image, ReadsTheModuleInfoRecord) {
    const auto memory = plain_memory();
    struct Case {
        const char* what;
        std::string name;
        std::string expected_name;
    };
    // The length 9 keeps the NUL and the text after it in the string, since a plain literal would
    // stop at "demo". The second name fills its 28 bytes, so reading on for a NUL would take in
    // the bytes of gp.
    const Case cases[] = {
        {"short name", std::string("demo\0junk", 9), "demo"},
        {"name of 28 bytes without NUL", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01"},
    };
    for (const Case& c : cases) {
        ElfBuilder builder;
        // Eight bytes in front put the record at 0x08804008, the address that the section below
        // gives.
        std::vector<uint8_t> code(8, 0);
        std::vector<uint8_t> record = module_info_record(c.name, 0x08A00000, 0x08804100, 0x08804200);
        // Adds eight bytes of 0xEE after the 52 of the record.
        record.resize(60, 0xEE);
        code.insert(code.end(), record.begin(), record.end());
        builder.segments.push_back(FixtureSegment{1, 0x08804000, 0, code, 0});
        // Filled with zeros, unlike the record in the segment, so the values checked below cannot
        // have come from the section's own file bytes.
        builder.sections.push_back(FixtureSection{".sceModuleInfo", 1, 0x08804008, std::vector<uint8_t>(52), 0});
        const Elf32Image image = builder.image();
        image.load_into(*memory, 0);
        const std::optional<PspModuleInfo> info = image.find_module_info(*memory, 0);
        ASSERT_TRUE(info.has_value()) << c.what;
        EXPECT_EQ(info->attributes, 0x1007);
        EXPECT_EQ(info->version[0], 3);
        EXPECT_EQ(info->version[1], 4);
        EXPECT_EQ(info->name, c.expected_name) << c.what;
        EXPECT_EQ(info->gp, 0x08A00000u);
        EXPECT_EQ(info->entry_table, 0x08804400u);
        EXPECT_EQ(info->entry_table_end, 0x08804410u);
        EXPECT_EQ(info->stub_table, 0x08804100u);
        EXPECT_EQ(info->stub_table_end, 0x08804200u);
        EXPECT_EQ(info->address, 0x08804008u);
    }

    // 0x09FFFFD0 + 52 is 0x0A000004, four bytes past the end of the 32 MiB. The result is empty
    // and not an error.
    ElfBuilder outside;
    outside.segments.push_back(FixtureSegment{1, 0x09FFFFD0, 0, {}, 0});
    outside.sections.push_back(FixtureSection{".sceModuleInfo", 1, 0x09FFFFD0, std::vector<uint8_t>(52), 0});
    EXPECT_FALSE(outside.image().find_module_info(*memory, 0).has_value()) << "runs past the end of RAM";
    EXPECT_FALSE(ElfBuilder{}.image().find_module_info(*memory, 0).has_value()) << "no module info";
}

// The fields of a stub table entry that the tests vary. length_words counts 32-bit words, and
// count is the number of imported functions, each with a 4-byte NID and an 8-byte stub.
struct StubEntry {
    uint32_t name;
    uint8_t length_words;
    uint16_t count;
    uint32_t nids;
    uint32_t stubs;
};

// Writes the 20 bytes common to entries of every length. The bytes at 4 to 7 and at 9 are set to
// ones, so a scan that took them for data would give wrong results.
void write_stub_entry(GuestMemory& memory, uint32_t at, const StubEntry& entry) {
    memory.store32(at, entry.name);
    memory.store32(at + 4, 0xFFFFFFFF);
    memory.store8(at + 8, entry.length_words);
    memory.store8(at + 9, 0xFF);
    memory.store16(at + 10, entry.count);
    memory.store32(at + 12, entry.nids);
    memory.store32(at + 16, entry.stubs);
}

// The extra byte is the terminating NUL, which c_str() guarantees.
void write_string(GuestMemory& memory, uint32_t at, const std::string& text) {
    memory.copy_in(at, std::span(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1));
}

// A scan needs just the two bounds, so these tests can do without a module info record. The end is
// exclusive.
PspModuleInfo stub_bounds(uint32_t begin, uint32_t end) {
    PspModuleInfo info;
    info.stub_table = begin;
    info.stub_table_end = end;
    return info;
}

// Entries lie back to back and each one says how far away the next is. Lengths below five words
// still take up 20 bytes.
TEST(Elf32Image, ScansStubLibraryEntriesOfEveryLength) {
    const auto memory = plain_memory();
    // An image without segments is enough, because the scan reads guest memory.
    const Elf32Image image = ElfBuilder{}.image();
    constexpr uint32_t table = 0x08900000;
    write_string(*memory, 0x08910000, "sceCtrl");
    write_string(*memory, 0x08910010, "IoFileMgrForUser");
    // Puts four distinct NIDs in a row, so the value found shows which slot was read.
    for (uint32_t i = 0; i < 4; ++i) {
        memory->store32(0x08920000 + 4 * i, 0xA0000000 + i);
    }
    // Lengths 0 to 5 advance by 20 bytes; 7 by 28. Memory between entries
    // is filler the scan must not read.
    write_stub_entry(*memory, table, {0x08910000, 0, 2, 0x08920000, 0x08930000});
    // Seven words are 28 bytes, so this entry covers offsets 20 to 47 and the next one starts at
    // 48. The word at 40 belongs to its unused end.
    write_stub_entry(*memory, table + 20, {0x08910010, 7, 1, 0x08920008, 0x08930010});
    memory->store32(table + 40, 0xFFFFFFFF);
    write_stub_entry(*memory, table + 48, {0x08910000, 5, 1, 0x0892000C, 0x08930020});
    // A count of 0 produces no import, but the entry still takes its 20 bytes. The table thus ends
    // at 68 + 20 = 88.
    write_stub_entry(*memory, table + 68, {0x08910000, 3, 0, 0x0892000C, 0x08930020});

    const std::vector<PspImport> imports = image.scan_imports(*memory, stub_bounds(table, table + 88));
    struct Expected {
        const char* module;
        uint32_t nid;
        uint32_t stub;
    };
    // Two functions of one library have NIDs 4 bytes apart and stubs 8 bytes apart.
    const Expected expected[] = {
        {"sceCtrl", 0xA0000000, 0x08930000},
        {"sceCtrl", 0xA0000001, 0x08930008},
        {"IoFileMgrForUser", 0xA0000002, 0x08930010},
        {"sceCtrl", 0xA0000003, 0x08930020},
    };
    ASSERT_EQ(imports.size(), std::size(expected));
    for (size_t i = 0; i < imports.size(); ++i) {
        EXPECT_EQ(imports[i].module, expected[i].module) << i;
        EXPECT_EQ(imports[i].nid, expected[i].nid) << i;
        EXPECT_EQ(imports[i].stub_address, expected[i].stub) << i;
    }
    EXPECT_TRUE(image.scan_imports(*memory, stub_bounds(table, table)).empty());
    // Bounds in reverse order count as an empty table and raise no error.
    EXPECT_TRUE(image.scan_imports(*memory, stub_bounds(table + 20, table)).empty());
}

TEST(Elf32Image, RefusesBrokenStubTables) {
    constexpr uint32_t table = 0x08900000;
    constexpr uint32_t name = 0x08910000;
    constexpr uint32_t nids = 0x08920000;
    constexpr uint32_t stubs = 0x08930000;
    struct Case {
        const char* what;
        std::vector<StubEntry> entries;
        uint32_t begin;
        uint32_t end;
        std::string message;
    };
    // The second entry of the length case starts at offset 20 and claims 24 bytes, ending at 44 in
    // a table of 40. A NID at 0x09FFFFFE would end two bytes past RAM. Of two stubs from
    // 0x09FFFFF8, the first ends exactly at 0x0A000000 and the second lies outside. The function
    // limit applies to the running total: 65,535 + 2 is 65,537, and the error names the entry that
    // passed it.
    const Case cases[] = {
        {"entry outside memory", {}, 0x00100000, 0x00100100, "Invalid PSP import stub table at 0x00100000"},
        {"entry runs past the end of RAM", {}, 0x09FFFFF0, 0x0A000000, "Invalid PSP import stub table at 0x09FFFFF0"},
        {"length past the table's end",
         {{name, 5, 1, nids, stubs}, {name, 6, 1, nids, stubs}},
         table,
         table + 40,
         "Corrupt PSP import table length at 0x08900014"},
        {"short table end", {{name, 0, 1, nids, stubs}}, table, table + 19,
         "Corrupt PSP import table length at 0x08900000"},
        {"unterminated name", {{table + 0x100, 5, 1, nids, stubs}}, table, table + 20,
         "Unterminated guest string at 0x08900100"},
        {"name outside memory", {{0x00100000, 5, 1, nids, stubs}}, table, table + 20,
         "Guest memory access outside PSP RAM/EDRAM at 0x00100000"},
        {"NID table outside memory", {{name, 5, 1, 0x09FFFFFE, stubs}}, table, table + 20,
         "PSP import NID table outside RAM"},
        {"NID table at address 0 even without functions", {{name, 5, 0, 0, stubs}}, table, table + 20,
         "PSP import NID table outside RAM"},
        {"stub table outside memory", {{name, 5, 2, nids, 0x09FFFFF8}}, table, table + 20,
         "PSP import stub table outside RAM"},
        {"more functions than any executable imports",
         {{name, 5, 0xFFFF, nids, stubs}, {name, 5, 2, nids, stubs}},
         table,
         table + 40,
         "PSP import table lists more than 65536 functions at 0x08900014"},
    };
    const Elf32Image image = ElfBuilder{}.image();
    for (const Case& c : cases) {
        // New memory for each case keeps the entries of the previous one out of the table.
        const auto memory = plain_memory();
        write_string(*memory, name, "sceCtrl");
        // 200 bytes without a NUL, at the address that the unterminated-name case points to.
        std::vector<uint8_t> unterminated(200, 'x');
        memory->copy_in(table + 0x100, unterminated);
        for (size_t i = 0; i < c.entries.size(); ++i) {
            // Entries are placed 20 bytes apart whatever length they claim, so a wrong length
            // leads to the error and does not move the next entry.
            write_stub_entry(*memory, table + 20 * static_cast<uint32_t>(i), c.entries[i]);
        }
        EXPECT_EQ(error_of([&] { image.scan_imports(*memory, stub_bounds(c.begin, c.end)); }), c.message) << c.what;
    }

    const auto memory = plain_memory();
    write_string(*memory, name, "sceCtrl");
    write_stub_entry(*memory, table, {name, 5, 0xFFFF, nids, stubs});
    // 65,535 + 1 is exactly 65,536, the largest total that is accepted.
    write_stub_entry(*memory, table + 20, {name, 5, 1, nids, stubs});
    EXPECT_EQ(image.scan_imports(*memory, stub_bounds(table, table + 40)).size(), 65536u) << "the cap itself is fine";
}

// ---------------------------------------------------------------------------
// Guest programs built by tests/guest

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty vector and no error, so a caller that loops over
    // the bytes has to check the size first.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The destination's size sets how much is copied, so the vector is created at full length.
std::vector<uint8_t> read_memory(const GuestMemory& memory, uint32_t address, uint32_t size) {
    std::vector<uint8_t> bytes(size);
    memory.copy_out(address, bytes);
    return bytes;
}

// function names the symbol at the import's stub. Its address in the symbol map is compared with
// the stub address that the scan reports.
struct ExpectedImport {
    const char* module;
    const char* function;
    uint32_t nid;
};

// Compares in table order. The symbols of a module are relative to 0 and need the load base added,
// while those of a fixed program are final and are passed with a base of 0. The assertion on the
// sizes leaves this helper before anything is indexed out of range.
void expect_imports(const std::vector<PspImport>& imports, const std::vector<ExpectedImport>& expected,
                    const guest_kit::SymbolMap& symbols, uint32_t load_base) {
    ASSERT_EQ(imports.size(), expected.size());
    for (size_t i = 0; i < imports.size(); ++i) {
        EXPECT_EQ(imports[i].module, expected[i].module) << expected[i].function;
        EXPECT_EQ(imports[i].nid, expected[i].nid) << expected[i].function;
        EXPECT_EQ(imports[i].stub_address, symbols.address(expected[i].function) + load_base) << expected[i].function;
    }
}

// Extends the sign of the low 16 bits as addiu does: 0xC000 becomes 0xFFFFC000. Adding that in
// unsigned arithmetic wraps around and so subtracts 0x4000.
uint32_t signed_low(uint32_t word) { return static_cast<uint32_t>(static_cast<int16_t>(word & 0xFFFF)); }

// The twin is linked at the load base, so its segments show what correct relocation must produce.
// The comparison covers whole segments and does not depend on the relocation code's own counters.
TEST(Elf32Image, RelocatesTheGuestModuleToMatchItsTwinAtTheLoadBase) {
    const Elf32Image module = Elf32Image::from_file(guest_kit::program_file("prx_demo.elf"));
    const Elf32Image twin = Elf32Image::from_file(guest_kit::program_file("prx_demo.fixed.elf"));
    const guest_kit::SymbolMap symbols = guest_kit::SymbolMap::load("prx_demo");
    ASSERT_TRUE(module.is_psp_prx());
    ASSERT_FALSE(twin.is_psp_prx());
    EXPECT_EQ(module.required_ram_size(kBase), k32MiB);
    EXPECT_EQ(module.runtime_entry(kBase), symbols.address("_start") + kBase);
    EXPECT_EQ(module.runtime_entry(kBase), twin.entry());

    const auto memory = plain_memory();
    const RelocationStats stats = module.load_and_relocate(*memory, kBase);
    const std::vector<PspRelocationSite> sites = module.relocation_sites(kBase);
    EXPECT_EQ(stats.entries, sites.size());
    EXPECT_EQ(stats.skipped, 0u);
    EXPECT_EQ(stats.unsupported, 0u);
    EXPECT_GT(stats.applied_32, 0u);
    EXPECT_GT(stats.applied_26, 0u);
    EXPECT_GT(stats.applied_hi16, 0u);
    EXPECT_GT(stats.applied_lo16, 0u);
    // Together with the zero counters above, this accounts for each entry once: it was applied in
    // one of the four ways.
    EXPECT_EQ(stats.applied_32 + stats.applied_26 + stats.applied_hi16 + stats.applied_lo16, stats.entries);
    EXPECT_TRUE(std::any_of(sites.begin(), sites.end(), [](auto& s) { return s.offset_segment == 1; }))
        << "some relocated words lie in the data segment";

    // Every segment at its run-time address holds exactly what the same
    // objects linked at the load base hold: every relocation was applied, and
    // applied right.
    const auto twin_memory = plain_memory();
    // A fixed executable ignores the load base, so 0 is as good as any other value.
    twin.load_into(*twin_memory, 0);
    ASSERT_EQ(module.segments().size(), twin.segments().size());
    // Both files must have the same segments in the same order. Comparing memsz bytes and not
    // filesz includes the zeroed tails.
    for (size_t i = 0; i < module.segments().size(); ++i) {
        const ElfSegment& segment = twin.segments()[i];
        ASSERT_EQ(segment.type, 1u);
        EXPECT_EQ(module.segment_runtime_address(i, kBase), segment.vaddr) << i;
        EXPECT_EQ(module.segments()[i].memsz, segment.memsz) << i;
        EXPECT_EQ(read_memory(*memory, segment.vaddr, segment.memsz),
                  read_memory(*twin_memory, segment.vaddr, segment.memsz))
            << "segment " << i;
    }

    // The symbol map says where the pointers must point.
    const auto at = [&](const std::string& name) { return symbols.address(name) + kBase; };
    EXPECT_EQ(memory->load32(at("pointer_table")), at("counter"));
    EXPECT_EQ(memory->load32(at("pointer_table") + 4), at("scratch"));
    // The pointer has an offset of 0x100 into the buffer. It comes out right only if the word's
    // stored value is added to the segment's address and not replaced by it.
    EXPECT_EQ(memory->load32(at("pointer_table") + 8), at("big_buffer") + 0x100);
    EXPECT_EQ(memory->load32(at("callback_table")), at("add_one"));
    EXPECT_EQ(memory->load32(at("callback_table") + 4), at("twice"));
    // A plain initial value and a zero one, neither of them a pointer, so relocation must leave
    // them as they are.
    EXPECT_EQ(memory->load32(at("counter")), 5u);
    EXPECT_EQ(memory->load32(at("scratch")), 0u);

    // Every jump lands on the start of a function.
    std::vector<uint32_t> functions;
    for (const auto& [name, symbol] : symbols.all()) {
        // Kinds 'T' and 't' mark global and local symbols in the code section.
        if (symbol.kind == 'T' || symbol.kind == 't') {
            functions.push_back(symbol.address + kBase);
        }
    }
    for (const PspRelocationSite& site : sites) {
        if (site.type == 4) {
            // A jump keeps the top four bits of the current address and takes the rest from its
            // 26-bit field, shifted left by 2.
            const uint32_t target = (site.address & 0xF0000000) | ((memory->load32(site.address) & 0x03FFFFFF) << 2);
            EXPECT_NE(std::find(functions.begin(), functions.end(), target), functions.end()) << hex32(site.address);
        }
    }

    // lui/addiu pairs build the quarters of big_buffer; at least one low half
    // has bit 15 set, so its high half had to take the carry.
    int carried = 0;
    // Each function gives the address of one quarter of the buffer, and the quarters are 0x4000
    // bytes apart. Bit 15 of the low half therefore changes between them.
    for (uint32_t quarter = 0; quarter < 4; ++quarter) {
        const uint32_t function = at("big_quarter_" + std::to_string(quarter));
        uint32_t high = 0;
        uint32_t low = 0;
        // Looks at the first four instructions for a lui (opcode 0x0F) and an addiu (opcode 0x09).
        // A matching relocation site is required too, so an addiu that just moves the stack
        // pointer is not mistaken for the low half.
        for (uint32_t address = function; address < function + 16; address += 4) {
            const uint32_t word = memory->load32(address);
            const auto has_site = [&](uint32_t type) {
                return std::any_of(sites.begin(), sites.end(),
                                   [&](auto& s) { return s.address == address && s.type == type; });
            };
            if (high == 0 && (word >> 26) == 0x0F && has_site(5)) {
                high = word;
            } else if (low == 0 && (word >> 26) == 0x09 && has_site(6)) {
                low = word;
            }
        }
        // 0 means "not found". A word that was found cannot be 0, because its opcode bits are set.
        ASSERT_NE(high, 0u) << quarter;
        ASSERT_NE(low, 0u) << quarter;
        EXPECT_EQ((high << 16) + signed_low(low), at("big_buffer") + quarter * 0x4000) << quarter;
        // Adds 1 when bit 15 of the low half is set, which is when the high half had to be rounded
        // up.
        carried += (low & 0x8000) != 0;
    }
    EXPECT_GE(carried, 1);
}

TEST(Elf32Image, FindsModuleInfoAndImportsOfTheGuestModule) {
    const std::vector<uint8_t> bytes = read_file(guest_kit::program_file("prx_demo.elf"));
    const Elf32Image module = Elf32Image::from_bytes(bytes, "prx_demo");
    const guest_kit::SymbolMap symbols = guest_kit::SymbolMap::load("prx_demo");
    const auto at = [&](const std::string& name) { return symbols.address(name) + kBase; };
    const auto memory = plain_memory();
    // The record's pointers and the stub table are relocated words, so they hold run-time
    // addresses only after this call.
    module.load_and_relocate(*memory, kBase);

    const std::optional<PspModuleInfo> info = module.find_module_info(*memory, kBase);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, "prx_demo");
    EXPECT_EQ(info->address, at("module_info"));
    EXPECT_EQ(info->gp, at("_gp"));
    EXPECT_EQ(info->entry_table, at("__lib_ent_top"));
    EXPECT_EQ(info->entry_table_end, at("__lib_ent_bottom"));
    EXPECT_EQ(info->stub_table, at("__lib_stub_top"));
    EXPECT_EQ(info->stub_table_end, at("__lib_stub_bottom"));

    expect_imports(module.scan_imports(*memory, *info),
                   {
                       {"sceCtrl", "sceCtrlSetSamplingCycle", 0x6A2774F3},
                       {"sceCtrl", "sceCtrlReadBufferPositive", 0x1F803938},
                       {"sceDisplay", "sceDisplayWaitVblankStart", 0x984C27E7},
                       {"ThreadManForUser", "sceKernelDelayThread", 0xCEADEB47},
                       {"ThreadManForUser", "sceKernelGetSystemTimeLow", 0x369ED59D},
                   },
                   symbols, kBase);

    // Without its section, the module info is found through the first
    // segment's physical address, as the kit records it.
    const auto named = std::find_if(module.sections().begin(), module.sections().end(),
                                    [](const ElfSection& s) { return s.name == ".sceModuleInfo"; });
    ASSERT_NE(named, module.sections().end());
    std::vector<uint8_t> renamed = bytes;
    // The name table's index is a 16-bit field, put together here from its two bytes.
    const ElfSection& names = module.sections().at(bytes[kShstrndx] | (bytes[kShstrndx + 1] << 8));
    // File offset of the section's own header. Its first field is the offset of its name within
    // the name table.
    const size_t header = get32(bytes, kShoff) + 40 * static_cast<size_t>(named - module.sections().begin());
    // Skips the leading '.' and changes the 's' after it. The name keeps its length, so no offset
    // in the file moves.
    renamed.at(names.offset + get32(bytes, header) + 1) = 'x';
    const Elf32Image without_section = Elf32Image::from_bytes(renamed, "prx_demo");
    // Confirms that the patch hit the intended name. Otherwise the section could still be found,
    // and the fallback would go untested.
    EXPECT_EQ(without_section.sections()[named - module.sections().begin()].name, ".xceModuleInfo");
    EXPECT_EQ(without_section.module_info_address(kBase), at("module_info"));
}

// The program is already linked at its final address. The bases of kBase and 0x1000 passed below
// must have no effect on it.
TEST(Elf32Image, LoadsTheFixedAddressGuestProgramInPlace) {
    const Elf32Image program = Elf32Image::from_file(guest_kit::program_file("fixed_demo.elf"));
    const guest_kit::SymbolMap symbols = guest_kit::SymbolMap::load("fixed_demo");
    EXPECT_FALSE(program.is_psp_prx());
    EXPECT_EQ(program.type(), 2);
    EXPECT_EQ(program.entry(), 0x08804000u);
    EXPECT_EQ(program.entry(), symbols.address("_start"));
    EXPECT_EQ(program.runtime_entry(0x1000), program.entry());
    EXPECT_EQ(program.required_ram_size(kBase), k32MiB);

    const auto memory = plain_memory();
    EXPECT_EQ(counters(program.load_and_relocate(*memory, 0x1000)), counters(RelocationStats{}));
    const std::vector<uint8_t> bytes = read_file(guest_kit::program_file("fixed_demo.elf"));
    for (const ElfSegment& segment : program.segments()) {
        ASSERT_EQ(segment.type, 1u);
        // The expected memory is the segment's bytes from the file, extended with zeros to its
        // memory size.
        std::vector<uint8_t> expected(bytes.begin() + segment.offset, bytes.begin() + segment.offset + segment.filesz);
        expected.resize(segment.memsz, 0);
        EXPECT_EQ(read_memory(*memory, segment.vaddr, segment.memsz), expected) << hex32(segment.vaddr);
    }
    // The same word read from the file and from guest memory. They agree because nothing was
    // relocated.
    EXPECT_EQ(program.read_word_at_vaddr(program.entry()), memory->load32(program.entry()));
    EXPECT_EQ(memory->load32(symbols.address("result_slots")), symbols.address("results"));
    // The second slot points 12 bytes into the results, so the linked value includes an offset.
    EXPECT_EQ(memory->load32(symbols.address("result_slots") + 4), symbols.address("results") + 12);
    EXPECT_EQ(memory->load32(symbols.address("frame_count")), 3u);

    const std::optional<PspModuleInfo> info = program.find_module_info(*memory, 0x1000);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, "fixed_demo");
    EXPECT_EQ(info->address, symbols.address("module_info"));
    EXPECT_EQ(info->gp, symbols.address("_gp"));
    // The load base of 0 leaves the symbols' addresses as they are, since this program's symbol
    // map already holds run-time addresses.
    expect_imports(program.scan_imports(*memory, *info),
                   {
                       {"sceDisplay", "sceDisplayWaitVblankStart", 0x984C27E7},
                       {"sceDisplay", "sceDisplaySetMode", 0x0E20F177},
                       {"ThreadManForUser", "sceKernelDelayThread", 0xCEADEB47},
                   },
                   symbols, 0);
}

// Runs every operation on one image; each may fail with ambrel::Error, nothing
// may fail in any other way.
void exercise(std::vector<uint8_t> bytes, GuestMemory& memory) {
    // Catches ambrel::Error alone. Another kind of exception leaves the helper and fails the test,
    // and a crash ends the run.
    const auto tolerate = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const Error&) {
        }
    };
    // Parsing may already fail, so the image is created inside the tolerated call. If there is
    // none, the remaining steps are left out.
    std::optional<Elf32Image> image;
    tolerate([&] { image.emplace(Elf32Image::from_bytes(std::move(bytes), "mutant")); });
    if (!image) {
        return;
    }
    tolerate([&] { image->required_ram_size(kBase); });
    tolerate([&] { image->relocation_sites(kBase); });
    tolerate([&] { image->read_word_at_vaddr(image->entry()); });
    // These steps share one call because they build on each other: module info is read from memory
    // that was just loaded, and the scan follows the pointers found there. An error ends the
    // chain, while the calls above are tolerated one by one and do not prevent it.
    tolerate([&] {
        image->load_and_relocate(memory, kBase);
        if (const std::optional<PspModuleInfo> info = image->find_module_info(memory, kBase)) {
            image->scan_imports(memory, *info);
        }
    });
}

TEST(Elf32Image, SurvivesTruncatedAndFlippedGuestPrograms) {
    // One memory for all mutants, so creating it is not repeated thousands of times. Its contents
    // carry over, which is fine because no values are checked here.
    const auto memory = plain_memory();
    for (const char* file : {"prx_demo.elf", "fixed_demo.elf"}) {
        const std::vector<uint8_t> original = read_file(guest_kit::program_file(file));
        // A missing file would read as empty, and the loops below would then pass without running
        // once.
        ASSERT_GT(original.size(), 1000u) << file;
        // Covers each proper prefix, from the empty file to one byte short of the whole.
        for (size_t length = 0; length < original.size(); ++length) {
            exercise(std::vector<uint8_t>(original.begin(), original.begin() + length), *memory);
        }
        for (size_t at = 0; at < original.size(); ++at) {
            // Flips the lowest bit, the highest bit and then the whole byte. In a size or offset
            // field this gives a value off by one unit of that byte, a large jump, and the
            // complement.
            for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
                std::vector<uint8_t> bytes = original;
                bytes[at] ^= flip;
                exercise(std::move(bytes), *memory);
            }
        }
    }
}

}  // namespace
}  // namespace ambrel
