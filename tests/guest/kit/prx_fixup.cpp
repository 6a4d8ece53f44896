// guest_prx_fixup <linked.elf> <module.elf>
//
// Turns a MIPS executable linked at address 0 with --emit-relocs into a PSP
// relocatable module (ELF type 0xFFA0):
// - every ELF REL section of a loaded section becomes a PSP relocation section
//   (type 0x700000A0) in place: each entry names the target by its offset from
//   the program header that holds it and the value by the program header that
//   holds the symbol's section;
// - a relocated word is made relative to its value segment, because the loader
//   adds that segment's run-time address (the linker stored absolute addresses
//   of a link at 0);
// - pc-relative relocations and relocations of absolute symbols are dropped;
// - the first PT_LOAD's physical address holds the module info's file offset.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kTypeExec = 2;
constexpr uint16_t kTypePspPrx = 0xFFA0;
constexpr uint32_t kSegmentLoad = 1;
constexpr uint32_t kSectionSymtab = 2;
constexpr uint32_t kSectionRel = 9;
constexpr uint32_t kSectionPspRel = 0x700000A0;
constexpr uint32_t kSectionAlloc = 2;
constexpr uint16_t kSymbolUndefined = 0;
constexpr uint16_t kSymbolReserved = 0xFF00;

enum MipsRelocation : uint32_t {
    kNone = 0,
    kWord32 = 2,
    kJump26 = 4,
    kHigh16 = 5,
    kLow16 = 6,
    kPc16 = 10,
    kJalrHint = 37,
};

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

struct Segment {
    uint32_t type, offset, vaddr, filesz, memsz;
};

struct Section {
    std::string name;
    uint32_t type, flags, addr, offset, size, link, info, entsize;
    uint64_t header;
};

class Image {
public:
    explicit Image(std::vector<uint8_t> data) : bytes(std::move(data)) {}

    // Reading byte by byte keeps the result independent of the host's byte order and alignment.
    // The top byte is made unsigned before its shift.
    uint32_t u32(uint64_t at) const {
        need(at, 4);
        return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
    }
    uint16_t u16(uint64_t at) const {
        need(at, 2);
        return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    }
    void put32(uint64_t at, uint32_t value) {
        need(at, 4);
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
    void put16(uint64_t at, uint16_t value) {
        need(at, 2);
        bytes[at] = static_cast<uint8_t>(value);
        bytes[at + 1] = static_cast<uint8_t>(value >> 8);
    }
    // Two comparisons instead of at + length, which could wrap round in 64 bits; the subtraction
    // cannot underflow once the first test has passed.
    void need(uint64_t at, uint64_t length) const {
        if (at > bytes.size() || length > bytes.size() - at) {
            throw Failure("truncated ELF file");
        }
    }

    std::vector<uint8_t> bytes;
};

class Fixup {
public:
    explicit Fixup(Image& image) : elf(image) {
        // An ELF32 header takes 52 bytes, so the fixed header fields read below lie inside the
        // file.
        if (elf.bytes.size() < 52 || elf.u32(0) != 0x464C457F || elf.bytes[4] != 1 || elf.bytes[5] != 1) {
            throw Failure("not an ELF32 little-endian file");
        }
        if (elf.u16(18) != 8 || elf.u16(16) != kTypeExec) {
            throw Failure("not a MIPS executable (link it with -static -no-pie)");
        }
        const uint32_t phoff = elf.u32(28);
        const uint32_t shoff = elf.u32(32);
        for (uint32_t i = 0; i < elf.u16(44); ++i) {
            const uint64_t at = phoff + uint64_t{i} * elf.u16(42);
            segments.push_back({elf.u32(at), elf.u32(at + 4), elf.u32(at + 8), elf.u32(at + 16), elf.u32(at + 20)});
        }
        // convert() packs segment indexes into 8-bit fields of the relocation info, so a larger
        // index would spill into the next field.
        if (segments.size() > 255) {
            throw Failure("more than 255 program headers");
        }
        for (uint32_t i = 0; i < elf.u16(48); ++i) {
            const uint64_t at = shoff + uint64_t{i} * elf.u16(46);
            sections.push_back({"", elf.u32(at + 4), elf.u32(at + 8), elf.u32(at + 12), elf.u32(at + 16),
                                elf.u32(at + 20), elf.u32(at + 24), elf.u32(at + 28), elf.u32(at + 36), at});
        }
        const uint16_t names = elf.u16(50);
        if (names >= sections.size()) {
            throw Failure("no section name table");
        }
        // A second pass, since the name table may come after the sections it names. A name that
        // runs off the file makes at() throw std::out_of_range, which main() reports like a
        // Failure.
        for (Section& section : sections) {
            uint64_t at = sections[names].offset + elf.u32(section.header);
            for (; elf.bytes.at(at) != 0; ++at) {
                section.name.push_back(static_cast<char>(elf.bytes[at]));
            }
        }
    }

    // Only relocations of sections that occupy memory are converted; those of debug sections, say,
    // keep their type. All edits stay in the image, so a Failure on the way leaves no output
    // behind.
    void run() {
        for (Section& section : sections) {
            if (section.type == kSectionRel && section.info < sections.size() &&
                (sections[section.info].flags & kSectionAlloc)) {
                convert(section);
            }
        }
        set_module_info_offset();
        elf.put16(16, kTypePspPrx);
    }

private:
    // The loaded segment whose memory holds [address, address + length).
    uint32_t segment_holding(uint32_t address, uint32_t length, bool file_backed, const std::string& what) const {
        // The sums are 64-bit so that a segment near the top of the address space does not wrap.
        // file_backed limits the match to bytes present in the file, as needed for a word that
        // gets patched; otherwise .bss, which lies between filesz and memsz, counts too.
        for (uint32_t i = 0; i < segments.size(); ++i) {
            const Segment& s = segments[i];
            const uint64_t end = uint64_t{s.vaddr} + (file_backed ? s.filesz : s.memsz);
            if (s.type == kSegmentLoad && address >= s.vaddr && uint64_t{address} + length <= end) {
                return i;
            }
        }
        throw Failure(what + " at " + hex(address) + " lies in no loadable segment");
    }

    // Patches the words first and collects the surviving entries, then writes them over the start
    // of the section. No entries are added, so they fit and nothing in the file moves: ten entries
    // with three dropped leave a section of 56 bytes.
    void convert(Section& rel) {
        if (rel.link >= sections.size() || sections[rel.link].type != kSectionSymtab) {
            throw Failure(rel.name + " has no symbol table");
        }
        const Section& symtab = sections[rel.link];
        std::vector<std::pair<uint32_t, uint32_t>> entries;
        for (uint64_t at = rel.offset; at < uint64_t{rel.offset} + rel.size; at += 8) {
            const uint32_t target = elf.u32(at);
            const uint32_t info = elf.u32(at + 4);
            const uint32_t type = info & 0xFF;
            const uint32_t symbol = info >> 8;
            if (type == kNone || type == kPc16 || type == kJalrHint) {
                continue;
            }
            if (type != kWord32 && type != kJump26 && type != kHigh16 && type != kLow16) {
                throw Failure("relocation type " + std::to_string(type) + " at " + hex(target) +
                              " has no PSP form (compile with -mno-abicalls -fno-pic -G0)");
            }
            // An ELF32 symbol is 16 bytes long, with its section index at offset 14.
            const uint16_t symbol_section = elf.u16(symtab.offset + uint64_t{symbol} * 16 + 14);
            // Undefined weak and absolute symbols hold their final values.
            if (symbol == 0 || symbol_section == kSymbolUndefined || symbol_section >= kSymbolReserved) {
                continue;
            }
            if (symbol_section >= sections.size()) {
                throw Failure("relocation at " + hex(target) + " names a missing section");
            }
            const Section& value_section = sections[symbol_section];
            // The value segment comes from the symbol's section, not from the address in the word,
            // because an addend can point outside the section, even past the segment. The section
            // may be .bss, hence the memory size here and the file size for the target.
            const uint32_t value_segment = segment_holding(value_section.addr, value_section.size, false,
                                                           "section " + value_section.name);
            const uint32_t offset_segment = segment_holding(target, 4, true, "relocation target");
            const Segment& base = segments[value_segment];
            const Segment& holder = segments[offset_segment];
            // With a segment at file offset 0x1000 and address 0x10000, target 0x10024 is patched
            // at file offset 0x1024 and recorded as 0x24.
            const uint64_t word_at = uint64_t{holder.offset} + (target - holder.vaddr);
            uint32_t word = elf.u32(word_at);
            switch (type) {
            case kWord32:
                word -= base.vaddr;
                break;
            case kJump26:
                // The field counts words, so the base is shifted too, and the opcode bits stay.
                // With a base of 0x10000, 0x0C004010 (a jal to 0x10040) becomes 0x0C000010.
                word = (word & 0xFC000000) | ((word - (base.vaddr >> 2)) & 0x03FFFFFF);
                break;
            case kHigh16:
            case kLow16:
                // A multiple of 64 KiB changes only the high half, so each half can be handled
                // without finding its partner. For 0x1A000 the halves are 2 and 0xA000, the low
                // one being sign-extended; a base of 0x10000 makes the high half 1, and 0x10000 -
                // 0x6000 gives 0xA000.
                if (base.vaddr % 0x10000 != 0) {
                    throw Failure("segment " + std::to_string(value_segment) + " does not start on 64 KiB");
                }
                if (type == kHigh16) {
                    word = (word & 0xFFFF0000) | ((word - (base.vaddr >> 16)) & 0xFFFF);
                }
                break;
            }
            elf.put32(word_at, word);
            // The low byte is the type, then comes the index of the segment holding the word, then
            // that of the value's segment: a kHigh16 in segment 0 with its value in segment 1
            // gives 0x00010005. kLow16 words are unchanged but still need their entry.
            entries.emplace_back(target - holder.vaddr, type | (offset_segment << 8) | (value_segment << 16));
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            elf.put32(rel.offset + 8 * i, entries[i].first);
            elf.put32(rel.offset + 8 * i + 4, entries[i].second);
        }
        // Offset 4 of a section header is its type and offset 20 its size; the smaller size hides
        // old entries left behind the new ones.
        elf.put32(rel.header + 4, kSectionPspRel);
        elf.put32(rel.header + 20, static_cast<uint32_t>(entries.size() * 8));
    }

    void set_module_info_offset() {
        for (const Section& section : sections) {
            if (section.name != ".sceModuleInfo") {
                continue;
            }
            // Offset 12 of a program header is p_paddr. Finding the section but no loadable
            // segment ends at the throw below, as a missing section does.
            for (size_t i = 0; i < segments.size(); ++i) {
                if (segments[i].type == kSegmentLoad) {
                    const uint64_t header = elf.u32(28) + uint64_t{i} * elf.u16(42);
                    elf.put32(header + 12, section.offset);
                    return;
                }
            }
        }
        throw Failure("no .sceModuleInfo section or no loadable segment");
    }

    Image& elf;
    std::vector<Segment> segments;
    std::vector<Section> sections;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: guest_prx_fixup <linked.elf> <module.elf>\n";
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            throw Failure("cannot open " + std::string(argv[1]));
        }
        Image image(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
        Fixup(image).run();
        const std::string temporary = std::string(argv[2]) + ".part";
        {
            // The output goes to a side file first, so a failed write does not touch a module
            // already at the target path. The end of the block closes the stream before the
            // rename.
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(image.bytes.data()),
                      static_cast<std::streamsize>(image.bytes.size()));
            if (!out) {
                throw Failure("cannot write " + temporary);
            }
        }
        if (std::rename(temporary.c_str(), argv[2]) != 0) {
            throw Failure("cannot rename " + temporary + " to " + argv[2]);
        }
    } catch (const std::exception& error) {
        std::cerr << "guest_prx_fixup: " << argv[1] << ": " << error.what() << "\n";
        return 1;
    }
    return 0;
}
