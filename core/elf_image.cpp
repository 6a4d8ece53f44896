/*
 * Parses an ELF32 MIPS executable held in a byte vector, places its loadable segments in guest
 * memory, patches them for the chosen load base and reads the PSP module record and import stubs
 * back out. Parsing happens once, while the image is being built, and the later methods are const
 * and work from the stored headers and bytes. The guest-side steps depend on order: segments are
 * loaded, then relocated, and then the module record is found and its import table walked, because
 * the last two read guest memory rather than the file. File offsets and sizes are checked against
 * the byte count before use, and bad input ends in an Error.
 */
#include "core/elf_image.h"

#include "core/error.h"
#include "core/guest_memory.h"
#include "platform/file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <unordered_map>
#include <utility>

namespace ambrel {

namespace {

// PSP main RAM starts at 0x08000000, so these are the first addresses past 32 MiB and past 64 MiB
// of it. They are compared with masked addresses.
constexpr uint32_t kGuestRam32End = 0x0A000000;
constexpr uint32_t kGuestRam64End = 0x0C000000;
constexpr uint32_t kElfHeaderSize = 52;
constexpr uint32_t kProgramHeaderSize = 32;
constexpr uint32_t kSectionHeaderSize = 40;
// An entry is two words, an offset and an info word. It carries no addend: the value to adjust is
// already in the word being patched.
constexpr uint32_t kRelocationEntrySize = 8;
constexpr uint32_t kStubEntryMinSize = 20;
constexpr uint32_t kModuleNameSize = 28;
constexpr uint64_t kImportNameMax = 128;

// Neither reader checks bounds. The caller must have shown that the bytes exist, by range_inside,
// checked_span or a size test. Assembling the value byte by byte also makes the result independent
// of the host's byte order and alignment.
uint16_t read16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

uint32_t read32(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes[at + 2]) << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// Subtracting after the first test avoids forming offset + length, which could wrap. An empty
// range exactly at the end passes: offset 100, length 0, size 100.
bool range_inside(uint64_t offset, uint64_t length, uint64_t file_size) {
    return offset <= file_size && length <= file_size - offset;
}

// 0x7FFF stays 0x7FFF, while 0x8000 becomes 0xFFFF8000, so a later unsigned addition acts as a
// subtraction of 0x8000.
uint32_t sign_extend16(uint32_t value) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value & 0xFFFF)));
}

}  // namespace

// Stores the bytes without looking at them. The object is usable once parse has run, which is why
// the constructor is private and from_bytes makes the pair of calls.
Elf32Image::Elf32Image(std::vector<uint8_t> bytes, std::string source_name)
    : bytes_(std::move(bytes)), source_name_(std::move(source_name)) {}

// Checks kind, size and read length in that order before handing the bytes to from_bytes. A path
// that doesn't exist passes the kind test and is left for the open call to report.
Elf32Image Elf32Image::from_file(const std::filesystem::path& path) {
    const std::string name = path.string();
    std::error_code status_error;
    // A directory opens like a file on Linux but has no sensible size, and
    // opening a FIFO waits for a writer that may never come.
    const std::filesystem::file_status status = std::filesystem::status(path, status_error);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        throw Error("Cannot open PSP executable: " + name);
    }
    std::string error;
    platform::ReadOnlyFile file;
    if (!file.open(path, error)) {
        throw Error("Cannot open PSP executable: " + name);
    }
    const uint64_t size = file.size();
    if (size < 1) {
        throw Error("PSP executable is empty: " + name);
    }
    // Must come before the vector below is allocated, since the size is taken from the file and
    // decides how much host memory is requested.
    if (size > kMaxExecutableSize) {
        throw Error("PSP executable is larger than the 64 MiB of PSP RAM it must fit in: " + name);
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (file.read_at(0, bytes) != size) {
        throw Error("Failed reading PSP executable: " + name);
    }
    return from_bytes(std::move(bytes), name);
}

Elf32Image Elf32Image::from_bytes(std::vector<uint8_t> bytes, std::string source_name) {
    Elf32Image image(std::move(bytes), std::move(source_name));
    image.parse();
    return image;
}

void Elf32Image::fail_truncated() const {
    throw Error("Truncated ELF structure in " + source_name_);
}

// Fills type_, entry_, segments_ and sections_ from the header tables and throws at the first
// inconsistency. The order of the early tests matters: four bytes are needed for the signatures,
// and the two container formats are named before the 52-byte minimum so that a short one still
// gets its own message.
void Elf32Image::parse() {
    const std::span<const uint8_t> b(bytes_);
    const uint64_t size = b.size();
    if (size < 4) {
        fail_truncated();
    }
    if (b[0] == 0x7E && b[1] == 0x50 && b[2] == 0x53 && b[3] == 0x50) {
        throw Error("Encrypted/compressed ~PSP executable detected. Provide a decrypted ELF/PRX dump.");
    }
    if (b[0] == 0x00 && b[1] == 0x50 && b[2] == 0x42 && b[3] == 0x50) {
        throw Error("PBP container detected. Extract DATA.PSP or provide BOOT.BIN/decrypted EBOOT.BIN.");
    }
    if (size < kElfHeaderSize) {
        fail_truncated();
    }
    if (b[0] != 0x7F || b[1] != 0x45 || b[2] != 0x4C || b[3] != 0x46) {
        throw Error("Not an ELF file: " + source_name_);
    }
    // Byte 4 is the ELF class, where 1 means 32-bit, and byte 5 the data encoding, where 1 means
    // little-endian. The readers above assume both.
    if (b[4] != 1 || b[5] != 1) {
        throw Error("Ambrel requires ELF32 little-endian input");
    }
    if (read16(b, 18) != 8) {
        throw Error("ELF machine is not MIPS/Allegrex");
    }
    const uint16_t phentsize = read16(b, 42);
    const uint16_t shentsize = read16(b, 46);
    if (phentsize >= 1 && phentsize < kProgramHeaderSize) {
        throw Error("Invalid ELF program header size");
    }
    if (shentsize >= 1 && shentsize < kSectionHeaderSize) {
        throw Error("Invalid ELF section header size");
    }
    // Any other entry size would read the headers from bytes that are not
    // theirs; an entry size of 0 reads every header from the same bytes.
    const uint16_t phnum = read16(b, 44);
    if (phnum != 0 && phentsize != kProgramHeaderSize) {
        throw Error("Invalid ELF program header size");
    }

    type_ = read16(b, 16);
    entry_ = read32(b, 24);
    segments_.clear();

    const uint64_t phoff = read32(b, 28);
    segments_.reserve(phnum);
    for (uint64_t i = 0; i < phnum; ++i) {
        // Computed in 64 bits, so a table offset near 4 GiB plus the index times the entry size
        // can't wrap back into the file.
        const uint64_t at = phoff + i * phentsize;
        if (!range_inside(at, kProgramHeaderSize, size)) {
            fail_truncated();
        }
        ElfSegment segment;
        segment.type = read32(b, at);
        segment.offset = read32(b, at + 4);
        segment.vaddr = read32(b, at + 8);
        segment.paddr = read32(b, at + 12);
        segment.filesz = read32(b, at + 16);
        segment.memsz = read32(b, at + 20);
        segment.flags = read32(b, at + 24);
        segment.align = read32(b, at + 28);
        // A segment without file bytes, such as one that is all zero-filled memory, may carry any
        // offset, so its range is not tested.
        if (segment.filesz != 0 && !range_inside(segment.offset, segment.filesz, size)) {
            fail_truncated();
        }
        segments_.push_back(segment);
    }

    const uint64_t shoff = read32(b, 32);
    const uint16_t shnum = read16(b, 48);
    std::vector<ElfSection> headers;
    // Names have to wait for a second pass, because the string table that holds them is itself one
    // of the sections being read here.
    std::vector<uint32_t> name_offsets;
    headers.reserve(shnum);
    name_offsets.reserve(shnum);
    for (uint64_t i = 0; i < shnum; ++i) {
        // The stride is the file's own entry size, which may be larger than 40. The fields are
        // taken from the first 40 bytes of each entry.
        const uint64_t at = shoff + i * shentsize;
        if (!range_inside(at, kSectionHeaderSize, size)) {
            fail_truncated();
        }
        ElfSection section;
        name_offsets.push_back(read32(b, at));
        section.type = read32(b, at + 4);
        section.flags = read32(b, at + 8);
        section.addr = read32(b, at + 12);
        section.offset = read32(b, at + 16);
        section.size = read32(b, at + 20);
        section.link = read32(b, at + 24);
        section.info = read32(b, at + 28);
        section.addralign = read32(b, at + 32);
        section.entsize = read32(b, at + 36);
        // A NOBITS section describes memory and occupies no file bytes, so its offset and size say
        // nothing about the file and must not be held against its length.
        if (section.size != 0 && section.type != kElfSectionNoBits &&
            !range_inside(section.offset, section.size, size)) {
            fail_truncated();
        }
        headers.push_back(std::move(section));
    }

    std::span<const uint8_t> names;
    const uint16_t shstrndx = read16(b, 50);
    // An index past the last header leaves the table empty and the sections unnamed, without an
    // error; module_info_address then has to rely on the program headers.
    if (shstrndx < headers.size()) {
        const ElfSection& table = headers[shstrndx];
        // Repeated here because the loop above lets a NOBITS section through unchecked, and the
        // index may point at one.
        if (!range_inside(table.offset, table.size, size)) {
            fail_truncated();
        }
        names = b.subspan(table.offset, table.size);
    }

    sections_.clear();
    sections_.reserve(headers.size());
    // Every header may name the same long string; the names together can never
    // need more bytes than the file holds unless the table is crafted.
    uint64_t name_bytes = 0;
    for (size_t i = 0; i < headers.size(); ++i) {
        ElfSection section = std::move(headers[i]);
        const uint32_t name_offset = name_offsets[i];
        // A name that starts outside the table or has no terminating zero inside it is left empty
        // instead of failing the whole file.
        if (name_offset < names.size()) {
            const auto start = names.begin() + name_offset;
            const auto nul = std::find(start, names.end(), uint8_t{0});
            if (nul != names.end()) {
                name_bytes += static_cast<uint64_t>(nul - start);
                if (name_bytes > size) {
                    throw Error("ELF section names exceed the file size in " + source_name_);
                }
                section.name.assign(start, nul);
            }
        }
        sections_.push_back(std::move(section));
    }
}

// An offset equal to the file size is accepted and gives an empty span when the length is 0 or all
// ones. The all-ones case is resolved first, as it would otherwise fail the length test.
std::span<const uint8_t> Elf32Image::checked_span(size_t offset, size_t length) const {
    const size_t size = bytes_.size();
    if (offset > size) {
        fail_truncated();
    }
    if (length == std::numeric_limits<size_t>::max()) {
        length = size - offset;
    } else if (length > size - offset) {
        fail_truncated();
    }
    return std::span<const uint8_t>(bytes_).subspan(offset, length);
}

// The addition is modulo 2^32. Other methods go through here for run-time addresses, so the
// difference between a PRX and a fixed-address file is decided in this one place.
uint32_t Elf32Image::runtime_address(uint32_t elf_address, uint32_t load_base) const {
    return is_psp_prx() ? elf_address + load_base : elf_address;
}

uint32_t Elf32Image::runtime_entry(uint32_t load_base) const {
    return runtime_address(entry_, load_base);
}

uint32_t Elf32Image::segment_runtime_address(size_t index, uint32_t load_base) const {
    if (index >= segments_.size()) {
        throw Error("PSP segment index outside program header table");
    }
    return runtime_address(segments_[index].vaddr, load_base);
}

uint32_t Elf32Image::section_runtime_address(const ElfSection& section, uint32_t load_base) const {
    return runtime_address(section.addr, load_base);
}

// Indexed by program header number, including headers that aren't loadable, because relocation
// entries name segments by that number. Filtering the list would shift the indices.
std::vector<uint32_t> Elf32Image::segment_runtime_addresses(uint32_t load_base) const {
    std::vector<uint32_t> addresses;
    addresses.reserve(segments_.size());
    for (const ElfSegment& segment : segments_) {
        addresses.push_back(runtime_address(segment.vaddr, load_base));
    }
    return addresses;
}

// Loadable segments lie side by side in guest memory: one that overlaps
// another, or more of them than RAM can hold, is a crafted file, whose
// thousands of headers could otherwise make the load write the same
// megabytes over and over.
void Elf32Image::check_load_layout(uint32_t load_base) const {
    // Ends are kept in 64 bits, so a segment that reaches past the 32-bit range still has an end
    // greater than its start.
    struct Extent {
        uint64_t start;
        uint64_t end;
    };
    std::vector<Extent> extents;
    uint64_t total = 0;
    for (const ElfSegment& segment : segments_) {
        if (segment.type != kElfSegmentLoad || segment.memsz == 0) {
            continue;
        }
        total += segment.memsz;
        if (total > kMaxExecutableSize) {
            throw Error("ELF PT_LOAD segments need more than the 64 MiB of PSP RAM");
        }
        // Masking makes addresses that differ only in bits outside kGuestAddressMask count as the
        // same place, so overlap can't hide behind such a difference.
        const uint64_t start = runtime_address(segment.vaddr, load_base) & kGuestAddressMask;
        extents.push_back(Extent{start, start + segment.memsz});
    }
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.start < b.start; });
    // After sorting by start, any overlap shows up between some pair of neighbours. Touching is
    // allowed: a segment ending at 0x08805000 may be followed by one starting there, but not by
    // one starting at 0x08804FFF.
    for (size_t i = 1; i < extents.size(); ++i) {
        if (extents[i].start < extents[i - 1].end) {
            throw Error("ELF PT_LOAD segments overlap at " + hex32(static_cast<uint32_t>(extents[i].start)));
        }
    }
}

// Takes the highest end of the loadable segments and picks the smaller RAM size that covers it. An
// end of 0x09F00000 gives 0x2000000 and an end of 0x0A000010 gives 0x4000000; with no loadable
// segment the end stays 0 and the answer is 0x2000000.
uint32_t Elf32Image::required_ram_size(uint32_t load_base) const {
    uint64_t highest_end = 0;
    for (const ElfSegment& segment : segments_) {
        if (segment.type != kElfSegmentLoad) {
            continue;
        }
        const uint64_t end =
            static_cast<uint64_t>(runtime_address(segment.vaddr, load_base) & kGuestAddressMask) + segment.memsz;
        highest_end = std::max(highest_end, end);
    }
    if (highest_end > kGuestRam64End) {
        throw Error("ELF load image does not fit in 64 MiB PSP RAM");
    }
    check_load_layout(load_base);
    return highest_end <= kGuestRam32End ? 0x2000000 : 0x4000000;
}

// The layout check precedes the first write, so an overlap is reported with guest memory
// untouched. The checks inside the loop run segment by segment, so an Error from them may leave
// earlier segments already written.
void Elf32Image::load_into(GuestMemory& memory, uint32_t load_base) const {
    check_load_layout(load_base);
    bool loaded_any = false;
    for (const ElfSegment& segment : segments_) {
        if (segment.type != kElfSegmentLoad) {
            continue;
        }
        // Set before the empty-segment test, so a file whose loadable segments are all empty is
        // still accepted.
        loaded_any = true;
        if (segment.memsz < segment.filesz) {
            throw Error("ELF PT_LOAD memsz is smaller than filesz");
        }
        // Nothing to place, wherever it says it goes: the kit makes such a
        // segment at address 0 for a program without data.
        if (segment.memsz == 0) {
            continue;
        }
        const std::span<const uint8_t> data = checked_span(segment.offset, segment.filesz);
        const uint32_t address = runtime_address(segment.vaddr, load_base);
        memory.copy_in(address, data);
        // Memory beyond the file bytes must read as zero. With filesz 0x100 and memsz 0x180, the
        // last 0x80 bytes, from address + 0x100, are cleared.
        if (segment.memsz > segment.filesz) {
            memory.zero(address + segment.filesz, segment.memsz - segment.filesz);
        }
    }
    if (!loaded_any) {
        throw Error("ELF contains no PT_LOAD segment");
    }
}

// The entries of one relocation section, after its checks. Sections may share
// file bytes, so the running total is held to what disjoint sections could
// hold: otherwise a few hundred bytes of headers could name billions of entries.
std::span<const uint8_t> Elf32Image::relocation_entries(const ElfSection& section, uint64_t& total_entries) const {
    if (section.size % kRelocationEntrySize != 0) {
        throw Error("Malformed PSP relocation section " + section.name);
    }
    const std::span<const uint8_t> data = checked_span(section.offset, section.size);
    // The caller starts the total at 0 and passes the same variable for each section, so the limit
    // covers the sum. An 800-byte file can have at most 100 entries between all its relocation
    // sections.
    total_entries += section.size / kRelocationEntrySize;
    if (total_entries > bytes_.size() / kRelocationEntrySize) {
        throw Error("Malformed PSP relocation section " + section.name);
    }
    return data;
}

// Works section by section in three passes: read the target words, pair high halves with low
// halves, then compute and store. The segments must already be loaded with the same load base, and
// the call must not be repeated on the same memory, because the base is added to whatever word is
// there. A fixed-address file returns zero counts.
RelocationStats Elf32Image::apply_relocations(GuestMemory& memory, uint32_t load_base) const {
    RelocationStats stats;
    if (!is_psp_prx()) {
        return stats;
    }
    const std::vector<uint32_t> bases = segment_runtime_addresses(load_base);
    uint64_t total_entries = 0;
    // An entry stays invalid when its offset segment doesn't exist or its target can't be used;
    // the last pass counts it as skipped.
    struct Entry {
        uint32_t target;
        uint32_t info;
        uint32_t word;
        bool valid;
    };
    std::vector<Entry> entries;
    std::vector<size_t> partner;
    std::unordered_map<uint32_t, size_t> next_low;
    constexpr size_t kNoPartner = std::numeric_limits<size_t>::max();

    for (const ElfSection& section : sections_) {
        if (section.type != kPspRelocationSectionType) {
            continue;
        }
        const std::span<const uint8_t> data = relocation_entries(section, total_entries);
        const size_t count = data.size() / kRelocationEntrySize;

        // Every word of the section is read before any is written, so entries
        // that share a target all start from the unrelocated word.
        entries.assign(count, Entry{});
        for (size_t j = 0; j < count; ++j) {
            Entry& entry = entries[j];
            const uint32_t offset = read32(data, j * kRelocationEntrySize);
            entry.info = read32(data, j * kRelocationEntrySize + 4);
            // The low four bits are the type, bits 8 to 15 the segment holding the word, and bits
            // 16 to 23 the segment whose base is added. Info 0x00010005 is thus a type 5 entry in
            // segment 0 that refers to segment 1.
            const uint32_t type = entry.info & 0xF;
            const uint32_t offset_index = (entry.info >> 8) & 0xFF;
            if (offset_index >= bases.size()) {
                continue;
            }
            entry.target = offset + bases[offset_index];
            // Types 4, 5 and 6 patch instructions, which lie on 4-byte boundaries. Type 2 patches
            // a plain data word, which may be unaligned.
            if (!memory.contains(entry.target, 4) || (type != 2 && entry.target % 4 != 0)) {
                continue;
            }
            entry.valid = true;
            entry.word = memory.load32(entry.target);
        }

        // The partner of a high half is the first later valid low half whose
        // info matches in bits 8 to 31; one backward sweep finds them all.
        partner.assign(count, kNoPartner);
        next_low.clear();
        // Going backwards, the map holds the nearest later low half for each key, as a lower index
        // overwrites a higher one. Several high halves may share one: for high, high, low with the
        // same key, both get index 2. Both containers are reset for each section, so pairs don't
        // cross sections.
        for (size_t j = count; j-- > 0;) {
            const Entry& entry = entries[j];
            if (!entry.valid) {
                continue;
            }
            const uint32_t type = entry.info & 0xF;
            const uint32_t key = entry.info >> 8;
            if (type == 5) {
                const auto found = next_low.find(key);
                if (found != next_low.end()) {
                    partner[j] = found->second;
                }
            } else if (type == 6) {
                next_low[key] = j;
            }
        }

        for (size_t i = 0; i < count; ++i) {
            const Entry& entry = entries[i];
            ++stats.entries;
            if (!entry.valid) {
                ++stats.skipped;
                continue;
            }
            const uint32_t type = entry.info & 0xF;
            const uint32_t value_index = (entry.info >> 16) & 0xFF;
            if (value_index >= bases.size()) {
                ++stats.skipped;
                continue;
            }
            const uint32_t a = bases[value_index];
            const uint32_t w = entry.word;
            uint32_t v = 0;
            // The cases that can't be applied continue with the next entry, which skips the store
            // below and leaves the word as it was.
            switch (type) {
            case 2:
                v = w + a;
                ++stats.applied_32;
                break;
            case 4:
                // The low 26 bits hold a word address, so the base is shifted before adding and
                // the opcode is kept. With base 0x08804000, 0x0C000010 becomes 0x0E201010: the
                // jump to 0x40 now goes to 0x08804040.
                v = (w & 0xFC000000) | ((w + (a >> 2)) & 0x03FFFFFF);
                ++stats.applied_26;
                break;
            case 5: {
                if (partner[i] == kNoPartner) {
                    ++stats.skipped;
                    continue;
                }
                const uint32_t low = sign_extend16(entries[partner[i]].word);
                const uint32_t full = ((w & 0xFFFF) << 16) + a + low;
                // The CPU sign-extends the low half when adding it, so the high half is rounded up
                // by 0x8000 to make up for it. High 0x0001, low 0x9000 and base 0x08804000 give
                // full = 0x0880D000 and a high half of 0x0881; the low half becomes 0xD000, and
                // 0x08810000 - 0x3000 is 0x0880D000 again.
                v = (w & 0xFFFF0000) | (((full + 0x8000) >> 16) & 0xFFFF);
                ++stats.applied_hi16;
                break;
            }
            case 6:
                // A carry out of the low 16 bits is dropped here, as the paired high half has
                // already taken it into account.
                v = (w & 0xFFFF0000) | ((w + a) & 0xFFFF);
                ++stats.applied_lo16;
                break;
            default:
                ++stats.unsupported;
                continue;
            }
            // Within a section the last entry for a target wins, since each result comes from the
            // saved word and not from an earlier result. A later section reads its words after
            // these stores and does build on them.
            memory.store32(entry.target, v);
        }
    }
    return stats;
}

RelocationStats Elf32Image::load_and_relocate(GuestMemory& memory, uint32_t load_base) const {
    load_into(memory, load_base);
    return apply_relocations(memory, load_base);
}

// Lists sites from the file alone, without guest memory. It therefore includes types that
// apply_relocations counts as unsupported and targets it would skip for range or alignment; only
// bad segment indices are left out.
std::vector<PspRelocationSite> Elf32Image::relocation_sites(uint32_t load_base) const {
    std::vector<PspRelocationSite> sites;
    if (!is_psp_prx()) {
        return sites;
    }
    const std::vector<uint32_t> bases = segment_runtime_addresses(load_base);
    uint64_t total_entries = 0;
    for (const ElfSection& section : sections_) {
        if (section.type != kPspRelocationSectionType) {
            continue;
        }
        const std::span<const uint8_t> data = relocation_entries(section, total_entries);
        for (size_t at = 0; at < data.size(); at += kRelocationEntrySize) {
            const uint32_t offset = read32(data, at);
            const uint32_t info = read32(data, at + 4);
            const uint32_t offset_index = (info >> 8) & 0xFF;
            const uint32_t value_index = (info >> 16) & 0xFF;
            if (offset_index >= bases.size() || value_index >= bases.size()) {
                continue;
            }
            sites.push_back(PspRelocationSite{offset + bases[offset_index], info & 0xF, offset_index, value_index});
        }
    }
    return sites;
}

uint32_t Elf32Image::module_info_address(uint32_t load_base) const {
    const auto named = std::find_if(sections_.begin(), sections_.end(), [](const ElfSection& section) {
        return section.name == ".sceModuleInfo" || section.name == ".rodata.sceModuleInfo";
    });
    // A named section too small for the 52-byte record is treated as absent, and the search moves
    // on to the segment.
    if (named != sections_.end() && named->size >= kPspModuleInfoSize) {
        return section_runtime_address(*named, load_base);
    }
    // Without the section, the first loadable segment's physical address holds
    // the record's file offset (its top bit marks a kernel module).
    const auto load = std::find_if(segments_.begin(), segments_.end(),
                                   [](const ElfSegment& segment) { return segment.type == kElfSegmentLoad; });
    if (load == segments_.end()) {
        return 0;
    }
    const uint32_t p = load->paddr & 0x7FFFFFFF;
    // The whole record must lie in the segment's file bytes. With offset 0xA0, p 0x1A0, vaddr 0
    // and load base 0x08804000, the result is 0x08804100.
    if (p >= load->offset && p + kPspModuleInfoSize <= load->offset + load->filesz) {
        return runtime_address(load->vaddr, load_base) + (p - load->offset);
    }
    return 0;
}

// Reads the record from guest memory, so load_into must come first. In a PRX the table pointers
// are usable as addresses only once apply_relocations has adjusted them. An absent or out-of-range
// record gives an empty optional, not an Error.
std::optional<PspModuleInfo> Elf32Image::find_module_info(const GuestMemory& memory, uint32_t load_base) const {
    const uint32_t address = module_info_address(load_base);
    if (address == 0 || !memory.contains(address, kPspModuleInfoSize)) {
        return std::nullopt;
    }
    PspModuleInfo info;
    info.attributes = memory.load16(address);
    info.version = {memory.load8(address + 2), memory.load8(address + 3)};
    // The name field is 28 bytes and needs no terminating zero when it is full, so the loop is
    // bounded by the field as well as by the zero.
    for (uint32_t i = 0; i < kModuleNameSize; ++i) {
        const uint8_t c = memory.load8(address + 4 + i);
        if (c == 0) {
            break;
        }
        info.name.push_back(static_cast<char>(c));
    }
    info.gp = memory.load32(address + 32);
    info.entry_table = memory.load32(address + 36);
    info.entry_table_end = memory.load32(address + 40);
    info.stub_table = memory.load32(address + 44);
    info.stub_table_end = memory.load32(address + 48);
    info.address = address;
    return info;
}

// Walks the stub table that find_module_info reported, one library entry at a time, and adds one
// import for each function. An empty table gives an empty list.
std::vector<PspImport> Elf32Image::scan_imports(const GuestMemory& memory, const PspModuleInfo& info) const {
    std::vector<PspImport> imports;
    uint32_t a = info.stub_table;
    while (a < info.stub_table_end) {
        if (!memory.contains(a, kStubEntryMinSize)) {
            throw Error("Invalid PSP import stub table at " + hex32(a));
        }
        const uint32_t name_address = memory.load32(a);
        const uint32_t length_words = memory.load8(a + 8);
        const uint32_t count = memory.load16(a + 10);
        const uint32_t nid_table = memory.load32(a + 12);
        const uint32_t stub_table = memory.load32(a + 16);

        // The entry gives its length in words, and entries may be longer than 20 bytes: 6 words
        // step 24 bytes. The minimum keeps the walk moving when the length is 0.
        const uint32_t step = std::max(kStubEntryMinSize, length_words * 4);
        const uint32_t next = a + step;
        // The first test catches an address that wrapped past 32 bits, which would send the walk
        // backwards; the second refuses an entry that runs over the table's end.
        if (next < a || next > info.stub_table_end) {
            throw Error("Corrupt PSP import table length at " + hex32(a));
        }
        const std::string module = memory.read_c_string(name_address, kImportNameMax);
        if (!memory.contains(nid_table, static_cast<uint64_t>(count) * 4)) {
            throw Error("PSP import NID table outside RAM");
        }
        if (!memory.contains(stub_table, static_cast<uint64_t>(count) * 8)) {
            throw Error("PSP import stub table outside RAM");
        }
        // Tested on the running total before the entry's functions are added, so exactly 65536 are
        // accepted and the list can't outgrow the cap.
        if (imports.size() + count > kMaxPspImports) {
            throw Error("PSP import table lists more than 65536 functions at " + hex32(a));
        }
        for (uint32_t f = 0; f < count; ++f) {
            // The two tables run in parallel, with a 4-byte NID and an 8-byte stub for each
            // function: function 3 has its NID at nid_table + 12 and its stub at stub_table + 24.
            imports.push_back(PspImport{module, memory.load32(nid_table + 4 * f), stub_table + 8 * f});
        }
        a = next;
    }
    return imports;
}

// Reads the stored file word, so relocations and guest writes don't show in it.
uint32_t Elf32Image::read_word_at_vaddr(uint32_t vaddr) const {
    for (const ElfSegment& segment : segments_) {
        if (segment.type != kElfSegmentLoad || segment.vaddr > vaddr) {
            continue;
        }
        const uint64_t delta = vaddr - segment.vaddr;
        // All four bytes must come from the file, not from the zero-filled tail. With vaddr 0x1000
        // and filesz 0x10, 0x100C is the last address that works; a miss moves on to the next
        // segment.
        if (delta + 4 > segment.filesz) {
            continue;
        }
        return read32(checked_span(static_cast<uint64_t>(segment.offset) + delta, 4), 0);
    }
    throw Error("No file-backed instruction at " + hex32(vaddr));
}

}  // namespace ambrel
