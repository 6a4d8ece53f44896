// The game's executable: an ELF32 MIPS file, either at fixed addresses or a
// PSP relocatable module (PRX), with its PSP module info and import stubs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ambrel {

class GuestMemory;

inline constexpr uint16_t kElfTypePspPrx = 0xFFA0;
inline constexpr uint32_t kElfSegmentLoad = 1;
inline constexpr uint32_t kElfSectionNoBits = 8;
inline constexpr uint32_t kPspRelocationSectionType = 0x700000A0;
inline constexpr uint32_t kPspModuleInfoSize = 52;
// No real executable imports anywhere near this many functions; the cap keeps
// a crafted stub table from making the import list grow without bound.
inline constexpr size_t kMaxPspImports = 65536;
// The largest PSP RAM. What an executable loads must fit in it, and no real
// executable file comes near it, so a larger file is refused before it is
// read (a crafted size would otherwise cost that much host memory).
inline constexpr uint64_t kMaxExecutableSize = 0x4000000;

// A program header exactly as stored.
struct ElfSegment {
    uint32_t type = 0;
    uint32_t offset = 0;
    uint32_t vaddr = 0;
    uint32_t paddr = 0;
    uint32_t filesz = 0;
    uint32_t memsz = 0;
    uint32_t flags = 0;
    uint32_t align = 0;
};

// A section header as stored, with its name resolved from the name table.
struct ElfSection {
    std::string name;
    uint32_t type = 0;
    uint32_t flags = 0;
    uint32_t addr = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t link = 0;
    uint32_t info = 0;
    uint32_t addralign = 0;
    uint32_t entsize = 0;
};

// Every entry ends in exactly one of the six counters after `entries`.
struct RelocationStats {
    uint32_t entries = 0;
    uint32_t applied_32 = 0;
    uint32_t applied_26 = 0;
    uint32_t applied_hi16 = 0;
    uint32_t applied_lo16 = 0;
    uint32_t unsupported = 0;
    uint32_t skipped = 0;
};

struct PspRelocationSite {
    uint32_t address = 0;
    uint32_t type = 0;
    uint32_t offset_segment = 0;
    uint32_t value_segment = 0;
};

struct PspModuleInfo {
    uint16_t attributes = 0;
    std::array<uint8_t, 2> version{};
    std::string name;
    uint32_t gp = 0;
    uint32_t entry_table = 0;
    uint32_t entry_table_end = 0;
    uint32_t stub_table = 0;
    uint32_t stub_table_end = 0;
    // Where in guest memory the record was read.
    uint32_t address = 0;
};

struct PspImport {
    std::string module;
    uint32_t nid = 0;
    uint32_t stub_address = 0;
};

// Run-time addresses of a PRX are its ELF addresses plus the caller's load
// base; a fixed-address executable ignores the load base. Every failure throws
// ambrel::Error. The image never changes after it is built.
class Elf32Image {
public:
    static Elf32Image from_file(const std::filesystem::path& path);
    static Elf32Image from_bytes(std::vector<uint8_t> bytes, std::string source_name);

    uint32_t entry() const { return entry_; }
    uint16_t type() const { return type_; }
    bool is_psp_prx() const { return type_ == kElfTypePspPrx; }
    const std::vector<ElfSegment>& segments() const { return segments_; }
    const std::vector<ElfSection>& sections() const { return sections_; }
    const std::string& source_name() const { return source_name_; }

    uint32_t runtime_entry(uint32_t load_base) const;
    uint32_t segment_runtime_address(size_t index, uint32_t load_base) const;
    uint32_t section_runtime_address(const ElfSection& section, uint32_t load_base) const;

    // 0x2000000 or 0x4000000. Also refuses loadable segments that overlap
    // or together need more than 64 MiB, as load_into does.
    uint32_t required_ram_size(uint32_t load_base) const;

    void load_into(GuestMemory& memory, uint32_t load_base) const;
    RelocationStats apply_relocations(GuestMemory& memory, uint32_t load_base) const;
    RelocationStats load_and_relocate(GuestMemory& memory, uint32_t load_base) const;
    std::vector<PspRelocationSite> relocation_sites(uint32_t load_base) const;

    // 0 when the image has no module info.
    uint32_t module_info_address(uint32_t load_base) const;
    std::optional<PspModuleInfo> find_module_info(const GuestMemory& memory, uint32_t load_base) const;
    std::vector<PspImport> scan_imports(const GuestMemory& memory, const PspModuleInfo& info) const;

    // The word that the file holds at an ELF virtual address (no load base).
    uint32_t read_word_at_vaddr(uint32_t vaddr) const;

private:
    Elf32Image(std::vector<uint8_t> bytes, std::string source_name);

    void parse();
    // A length of all ones means everything from offset to the end.
    std::span<const uint8_t> checked_span(size_t offset, size_t length) const;
    std::vector<uint32_t> segment_runtime_addresses(uint32_t load_base) const;

    uint32_t runtime_address(uint32_t elf_address, uint32_t load_base) const;
    void check_load_layout(uint32_t load_base) const;
    [[noreturn]] void fail_truncated() const;
    std::span<const uint8_t> relocation_entries(const ElfSection& section, uint64_t& total_entries) const;

    std::vector<uint8_t> bytes_;
    std::string source_name_;
    uint16_t type_ = 0;
    uint32_t entry_ = 0;
    std::vector<ElfSegment> segments_;
    std::vector<ElfSection> sections_;
};

}  // namespace ambrel
