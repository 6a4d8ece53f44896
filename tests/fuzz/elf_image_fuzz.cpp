// Parses damaged executables with the ELF loader and runs every operation of
// the start-up on what parses: the size check, loading and relocation into
// guest memory, the module info and the import table. Each may refuse the
// file with ambrel::Error; nothing may fail in any other way, and what the
// loader reports must add up.
//
// The file is a small sound module (a PRX with one loadable segment, its
// module info, one stub library and a relocation section) with the input
// laid over it: the first two bytes cut the file short, the rest is XORed
// onto it from its start and may run past its end. An empty input is the
// sound module itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/elf_image.h"
#include "core/error.h"
#include "core/guest_memory.h"
#include "tests/fuzz/laid_over.h"

namespace {

using ambrel::Elf32Image;
using ambrel::GuestMemory;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRamSize = 0x2000000;
constexpr uint32_t kLoadBase = 0x08804000;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "elf_image_fuzz: %s (%s)\n", what, detail.c_str());
    std::abort();
}

void put16(Bytes& b, size_t at, uint32_t value) {
    b[at] = static_cast<uint8_t>(value);
    b[at + 1] = static_cast<uint8_t>(value >> 8);
}

void put32(Bytes& b, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The segment's data at file offset 0x100 (ELF address 0): the module info,
// a stub library at 0x40 with its name, NIDs and stubs, and a few
// instructions; the relocation entries at 0x200; the section headers at
// 0x280 with their names at 0x260.
Bytes sound_module() {
    Bytes b(0x280 + 4 * 40);
    b[0] = 0x7F;
    b[1] = 'E';
    b[2] = 'L';
    b[3] = 'F';
    b[4] = 1;
    b[5] = 1;
    b[6] = 1;
    put16(b, 16, ambrel::kElfTypePspPrx);
    put16(b, 18, 8);
    put32(b, 24, 0xA0);     // entry
    put32(b, 28, 52);       // program headers
    put32(b, 32, 0x280);    // section headers
    put16(b, 40, 52);
    put16(b, 42, 32);
    put16(b, 44, 1);
    put16(b, 46, 40);
    put16(b, 48, 4);
    put16(b, 50, 3);

    const size_t ph = 52;
    put32(b, ph, ambrel::kElfSegmentLoad);
    put32(b, ph + 4, 0x100);   // offset
    put32(b, ph + 8, 0);       // vaddr
    put32(b, ph + 12, 0x100);  // paddr: the module info's file offset
    put32(b, ph + 16, 0x100);  // filesz
    put32(b, ph + 20, 0x180);  // memsz

    const size_t seg = 0x100;
    put16(b, seg, 0x1007);
    b[seg + 2] = 1;
    b[seg + 3] = 1;
    const std::string name = "fuzz_module";
    std::copy(name.begin(), name.end(), b.begin() + seg + 4);
    put32(b, seg + 32, 0x8000);  // gp
    put32(b, seg + 44, 0x40);    // stub table
    put32(b, seg + 48, 0x54);    // its end: one entry of 20 bytes
    put32(b, seg + 0x40, 0x60);  // library name
    b[seg + 0x48] = 5;
    put16(b, seg + 0x4A, 2);
    put32(b, seg + 0x4C, 0x70);  // NIDs
    put32(b, seg + 0x50, 0x80);  // stubs
    const std::string library = "sceFuzz";
    std::copy(library.begin(), library.end(), b.begin() + seg + 0x60);
    put32(b, seg + 0x70, 0x12345678);
    put32(b, seg + 0x74, 0x9ABCDEF0);
    put32(b, seg + 0x90, 0x3C040000);  // lui a0, 0
    put32(b, seg + 0x94, 0x24848000);  // addiu a0, a0, -0x8000
    put32(b, seg + 0x98, 0x0C000028);  // jal 0xA0
    put32(b, seg + 0xA0, 0x03E00008);  // jr ra

    // Word relocations of every address above, a high and low pair and a
    // jump, each against segment 0.
    const uint32_t relocations[][2] = {
        {44, 2}, {48, 2}, {0x40, 2}, {0x4C, 2}, {0x50, 2}, {0x90, 5}, {0x94, 6}, {0x98, 4},
    };
    size_t at = 0x200;
    for (const auto& [offset, type] : relocations) {
        put32(b, at, offset);
        put32(b, at + 4, type);
        at += 8;
    }
    const std::string names = std::string("\0.sceModuleInfo\0.rel.text\0.shstrtab\0", 36);
    std::copy(names.begin(), names.end(), b.begin() + 0x260);

    const auto section = [&](size_t index, uint32_t name_at, uint32_t type, uint32_t addr, uint32_t offset,
                             uint32_t size) {
        const size_t sh = 0x280 + 40 * index;
        put32(b, sh, name_at);
        put32(b, sh + 4, type);
        put32(b, sh + 12, addr);
        put32(b, sh + 16, offset);
        put32(b, sh + 20, size);
    };
    section(1, 1, 1, 0, 0x100, ambrel::kPspModuleInfoSize);
    section(2, 16, ambrel::kPspRelocationSectionType, 0, 0x200, 8 * 8);
    section(3, 26, 3, 0, 0x260, 36);
    return b;
}

GuestMemory& memory() {
    static GuestMemory* const instance = [] {
        unsetenv("AMBREL_WATCH_WRITE");
        return new GuestMemory(kRamSize);
    }();
    return *instance;
}

// The sound module itself must pass every step, or the fuzzing would
// start from a file that reaches none of them.
bool sound_input = false;

template <typename F>
void tolerate(const char* step, F&& f) {
    try {
        f();
    } catch (const ambrel::Error& e) {
        if (sound_input) {
            fail(step, std::string("the sound module is refused: ") + e.what());
        }
    } catch (const std::exception& e) {
        fail(step, e.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x10000) {
        return 0;
    }
    static const Bytes module = sound_module();
    sound_input = size == 0;
    const Bytes bytes = vesk_fuzz::laid_over(module, data, size);

    std::optional<Elf32Image> image;
    tolerate("parse", [&] { image.emplace(Elf32Image::from_bytes(bytes, "fuzz")); });
    if (!image) {
        return 0;
    }
    tolerate("required_ram_size", [&] {
        const uint32_t ram = image->required_ram_size(kLoadBase);
        if (ram != 0x2000000 && ram != 0x4000000) {
            fail("a RAM size that is neither 32 nor 64 MiB", std::to_string(ram));
        }
    });
    tolerate("relocation_sites", [&] { image->relocation_sites(kLoadBase); });
    tolerate("read_word_at_vaddr", [&] { image->read_word_at_vaddr(image->entry()); });
    tolerate("load", [&] {
        const ambrel::RelocationStats stats = image->load_and_relocate(memory(), kLoadBase);
        const uint64_t counted = uint64_t{stats.applied_32} + stats.applied_26 + stats.applied_hi16 +
                                 stats.applied_lo16 + stats.unsupported + stats.skipped;
        if (counted != stats.entries) {
            fail("relocation counters do not add up", std::to_string(counted) + " of " +
                                                          std::to_string(stats.entries));
        }
        const std::optional<ambrel::PspModuleInfo> info = image->find_module_info(memory(), kLoadBase);
        if (info) {
            const std::vector<ambrel::PspImport> imports = image->scan_imports(memory(), *info);
            if (imports.size() > ambrel::kMaxPspImports) {
                fail("more imports than the cap", std::to_string(imports.size()));
            }
            if (sound_input && (imports.size() != 2 || imports[0].module != "sceFuzz" || stats.applied_32 != 5 ||
                                stats.applied_hi16 != 1 || stats.applied_lo16 != 1 || stats.applied_26 != 1)) {
                fail("the sound module loads wrongly", info->name);
            }
        } else if (sound_input) {
            fail("the sound module has no module info", "");
        }
    });
    return 0;
}
