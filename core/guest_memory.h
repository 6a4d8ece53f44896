// The memory of the emulated PSP as the game's code sees it: main RAM at
// 0x08000000, 2 MiB of VRAM mirrored four times from 0x04000000, and the
// 16 KiB scratchpad at 0x00010000. Every address is masked with 0x1FFFFFFF.
// The guest is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ambrel {

class GuestMemory;

// Slow paths of translated code, shared by every fast view. Each takes the
// memory and the unmasked guest address.
struct AotSlowOps {
    uint8_t (*load8)(const GuestMemory&, uint32_t);
    uint16_t (*load16)(const GuestMemory&, uint32_t);
    uint32_t (*load32)(const GuestMemory&, uint32_t);
    void (*store8)(GuestMemory&, uint32_t, uint8_t);
    void (*store16)(GuestMemory&, uint32_t, uint16_t);
    void (*store32)(GuestMemory&, uint32_t, uint32_t);
};

// Passed to every translated unit. Shared with separately built corpus
// libraries: order and widths never change.
struct AotFastView {
    GuestMemory* memory;
    const AotSlowOps* slow_ops;
    uint8_t* ram_base;
    uint32_t limit8;
    uint32_t limit16;
    uint32_t limit32;
    uint8_t force_slow_stores;
};

static_assert(sizeof(AotFastView) == 40, "AotFastView is a 40-byte record");
static_assert(offsetof(AotFastView, memory) == 0);
static_assert(offsetof(AotFastView, slow_ops) == 8);
static_assert(offsetof(AotFastView, ram_base) == 16);
static_assert(offsetof(AotFastView, limit8) == 24);
static_assert(offsetof(AotFastView, limit16) == 28);
static_assert(offsetof(AotFastView, limit32) == 32);
static_assert(offsetof(AotFastView, force_slow_stores) == 36);

inline constexpr uint32_t kGuestAddressMask = 0x1FFFFFFF;
inline constexpr uint32_t kRamBase = 0x08000000;
inline constexpr uint32_t kVramBase = 0x04000000;
inline constexpr uint32_t kVramSize = 0x200000;
inline constexpr uint32_t kScratchpadBase = 0x00010000;
inline constexpr uint32_t kScratchpadSize = 0x4000;

// Zero-filled storage from the host (calloc): pages that the guest never
// touches are never written, so a 64 MiB RAM costs nothing until it is used,
// and it reads the same as memory filled with zeros up front.
class ZeroedBlock {
public:
    // Throws Error when the host has no memory for it.
    explicit ZeroedBlock(size_t size);

    uint8_t* data() { return storage.get(); }
    const uint8_t* data() const { return storage.get(); }
    size_t size() const { return length; }

private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t[], Free> storage;
    size_t length;
};

// A read-only view of one storage part, used like the byte vector it can be
// copied into and compared with.
class GuestBytes {
public:
    using value_type = uint8_t;
    using size_type = size_t;
    using const_iterator = const uint8_t*;
    using iterator = const uint8_t*;

    explicit GuestBytes(const ZeroedBlock& block) : first(block.data()), length(block.size()) {}

    const uint8_t* data() const { return first; }
    size_t size() const { return length; }
    bool empty() const { return length == 0; }
    const uint8_t* begin() const { return first; }
    const uint8_t* end() const { return first + length; }
    uint8_t operator[](size_t index) const { return first[index]; }

    operator std::vector<uint8_t>() const { return std::vector<uint8_t>(begin(), end()); }

    friend bool operator==(const GuestBytes& a, const GuestBytes& b);
    friend bool operator==(const GuestBytes& a, const std::vector<uint8_t>& b);

private:
    const uint8_t* first;
    size_t length;
};

class GuestMemory {
public:
    enum class Region : uint32_t { Vram = 0, Ram = 1 };
    struct ResolvedAddress {
        Region region;
        uint64_t offset;
    };

    explicit GuestMemory(uint32_t ram_size);
    GuestMemory(const GuestMemory&) = delete;
    GuestMemory& operator=(const GuestMemory&) = delete;

    uint32_t size() const { return static_cast<uint32_t>(ram_block.size()); }
    uint32_t vram_size() const { return kVramSize; }
    GuestBytes bytes() const { return GuestBytes(ram_block); }
    GuestBytes vram_bytes() const { return GuestBytes(vram_block); }

    AotFastView fast_view();

    bool contains(uint32_t address, uint64_t size) const;
    const uint8_t* raw_pointer(uint32_t address, uint64_t size) const;
    uint8_t* raw_pointer(uint32_t address, uint64_t size);

    uint8_t load8(uint32_t address) const;
    uint16_t load16(uint32_t address) const;
    uint32_t load32(uint32_t address) const;
    void store8(uint32_t address, uint8_t value);
    void store16(uint32_t address, uint16_t value);
    void store32(uint32_t address, uint32_t value);

    uint32_t load_word_left(uint32_t address, uint32_t reg) const;
    uint32_t load_word_right(uint32_t address, uint32_t reg) const;
    void store_word_left(uint32_t address, uint32_t reg);
    void store_word_right(uint32_t address, uint32_t reg);

    uint32_t aot_load_word_left(uint32_t address, uint32_t reg) const;
    uint32_t aot_load_word_right(uint32_t address, uint32_t reg) const;
    void aot_store_word_left(uint32_t address, uint32_t reg);
    void aot_store_word_right(uint32_t address, uint32_t reg);

    void copy_in(uint32_t address, std::span<const uint8_t> data);
    void copy_out(uint32_t address, std::span<uint8_t> data) const;
    void zero(uint32_t address, uint64_t size);
    std::string read_c_string(uint32_t address, uint64_t max) const;

    // Copies length bytes from src to dst front to back, as an LZ77
    // back-reference (a distance shorter than the length repeats).
    void aot_copy_lz_match(uint32_t dst, uint32_t src, uint32_t length);

    void memory_barrier() const;

    // Slow paths of translated code; the interpreter and the extra
    // instructions call them directly.
    uint8_t aot_load8_slow(uint32_t address) const;
    uint16_t aot_load16_slow(uint32_t address) const;
    uint32_t aot_load32_slow(uint32_t address) const;
    void aot_store8_slow(uint32_t address, uint8_t value);
    void aot_store16_slow(uint32_t address, uint16_t value);
    void aot_store32_slow(uint32_t address, uint32_t value);

    bool forces_slow_stores() const { return force_slow_stores; }

private:
    // Where one guest byte lives: its host address and the bytes left from
    // there to the end of its storage part (0 when the byte is unmapped).
    struct Location {
        uint8_t* data;
        uint64_t room;
    };

    static bool is_vram_window(uint32_t masked);
    static uint64_t vram_offset(uint32_t masked);
    ResolvedAddress resolve(uint32_t address, uint64_t size) const;
    ZeroedBlock& region_bytes(Region region);
    const ZeroedBlock& region_bytes(Region region) const;
    Location locate(uint32_t address) const;
    uint8_t& byte_at(uint32_t address);
    uint8_t byte_at(uint32_t address) const;

    template <typename T>
    T load_value(uint32_t address) const;
    template <typename T>
    void store_value(uint32_t address, T value, const char* op);
    template <typename T>
    void store_slow(uint32_t address, T value, const char* op);
    template <typename Chunk>
    void for_each_chunk(uint32_t address, uint64_t size, Chunk chunk) const;

    uint32_t aot_read_word(uint32_t aligned) const;
    void aot_write_word(uint32_t aligned, uint32_t word);
    uint8_t lz_read_byte(uint32_t address) const;

    ZeroedBlock vram_block;
    ZeroedBlock ram_block;
    uint8_t* ram_base;
    uint32_t limit8;
    uint32_t limit16;
    uint32_t limit32;
    bool force_slow_stores;
};

// Moves the write watch (armed at start-up by AMBREL_WATCH_WRITE) to a new range.
void set_write_watch(uint32_t address, uint32_t size);

}  // namespace ambrel
