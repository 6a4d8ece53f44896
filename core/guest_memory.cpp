/*
 * Backs the emulated guest's address space with two zero-filled host blocks, one for main RAM and
 * one holding VRAM followed by the scratchpad. Scalar accesses mask the address, find the host
 * byte and the room left in its storage part, and go byte by byte only when a value crosses the
 * end of that part. Bulk operations check the whole range first and then work in contiguous
 * chunks. Translated code gets a view with the RAM pointer, limits and a table of slow calls. The
 * write watch and VRAM read trace are process-wide state set up from the environment on first use,
 * while each memory object decides at construction whether its stores must take the reporting
 * path.
 */
#include "core/guest_memory.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "core/error.h"
#include "platform/clock.h"
#include "platform/line_writer.h"

namespace ambrel {

// Translated code reads guest values straight out of the host blocks, so the
// host must share the guest's byte order.
static_assert(std::endian::native == std::endian::little, "the host must be little-endian like the guest");

namespace {

// Also drops the top three address bits, so a test with this mask gives the same answer for masked
// and unmasked addresses.
constexpr uint32_t kVramWindowMask = 0x1F800000;
constexpr uint64_t kVramWindowEnd = 0x04800000;
constexpr uint32_t kScratchpadMask = 0x1FFFC000;
constexpr uint64_t kScratchpadEnd = kScratchpadBase + kScratchpadSize;
// Added to a masked scratchpad address, this lands just past VRAM in the shared block: 0x00010000
// + 0x1F0000 = 0x200000.
constexpr uint64_t kScratchpadBlockOffset = kVramSize - kScratchpadBase;
constexpr uint64_t kVramBlockSize = kVramSize + kScratchpadSize;
// One page is 64 KiB, so 32 of them cover the 2 MiB of real VRAM.
constexpr uint32_t kVramPageCount = 32;

// Runs while the RAM block is being initialized, so a bad size throws before RAM is allocated and
// before the limits are derived by subtraction.
uint32_t checked_ram_size(uint32_t ram_size) {
    if (ram_size != 0x2000000 && ram_size != 0x4000000) {
        throw Error("PSP RAM size must be 32 MiB or 64 MiB");
    }
    return ram_size;
}

// Kept out of line so that building the message adds no code to the access paths. It gets the
// address as the guest gave it, before masking.
[[noreturn, gnu::cold, gnu::noinline]] void throw_outside(uint32_t address) {
    throw Error("Guest memory access outside PSP RAM/EDRAM at " + hex32(address));
}

// The 8 MiB window only; the scratchpad shares the VRAM block but is never traced.
bool in_vram_window(uint32_t address) { return (address & kVramWindowMask) == kVramBase; }

// Goes through memcpy because guest addresses may be unaligned, where dereferencing a cast pointer
// would be undefined.
template <typename T>
T read_le(const uint8_t* data) {
    T value;
    std::memcpy(&value, data, sizeof(T));
    return value;
}

template <typename T>
void write_le(uint8_t* data, T value) {
    std::memcpy(data, &value, sizeof(T));
}

template <typename T>
constexpr const char* store_op_name() {
    if constexpr (sizeof(T) == 1) {
        return "store8";
    } else if constexpr (sizeof(T) == 2) {
        return "store16";
    } else {
        return "store32";
    }
}

// Shifts stay below 32, and bits shifted past bit 31 are dropped, as on the guest.
uint32_t merge_lwl(uint32_t word, uint32_t reg, uint32_t k) {
    const uint32_t s = 8 * k;
    return (word << (24 - s)) | (reg & (0x00FFFFFFu >> s));
}

// The bytes from k upward move to the bottom of the register, and its top k bytes stay. With the
// same word and register, k = 1 gives 0xAA443322; k = 0 takes the whole word.
uint32_t merge_lwr(uint32_t word, uint32_t reg, uint32_t k) {
    const uint32_t s = 8 * k;
    return (word >> s) | (reg & (0xFFFFFF00u << (24 - s)));
}

// The top k + 1 bytes of the register replace the low bytes of the word. The same inputs with k =
// 1 give 0x4433AABB.
uint32_t merge_swl(uint32_t word, uint32_t reg, uint32_t k) {
    const uint32_t s = 8 * k;
    return (reg >> (24 - s)) | (word & (0xFFFFFF00u << s));
}

// The low 4 - k bytes of the register replace the word from byte k upward. The same inputs with k
// = 1 give 0xBBCCDD11.
uint32_t merge_swr(uint32_t word, uint32_t reg, uint32_t k) {
    const uint32_t s = 8 * k;
    return (reg << s) | (word & (0x00FFFFFFu >> (24 - s)));
}

// Digits are written from the end of the buffer backwards, and 16 places hold any 64-bit value.
// The loop body runs at least once, so zero yields "0".
std::string lower_hex(uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    char text[16];
    int length = 0;
    do {
        text[15 - length++] = digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    return std::string(text + 16 - length, text + 16);
}

// An unsigned number in C notation (decimal, 0x hexadecimal, leading-0 octal)
// that must make up the whole text; values past 32 bits saturate.
bool parse_c_number(const char* text, uint32_t& out) {
    // strtoull would itself accept leading spaces and a sign, turning "-1" into a huge value, so
    // the first character must be a digit. The cast matters because isdigit is undefined for
    // negative char values.
    if (text == nullptr || !std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    // Rejects trailing text. For example, "08" is read as octal, stops at the 8 and fails. The
    // output is left untouched on failure.
    if (end == text || *end != '\0') {
        return false;
    }
    out = (errno == ERANGE || value > 0xFFFFFFFFull) ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
    return true;
}

struct WriteWatch {
    bool armed = false;
    uint32_t address = 0;
    uint32_t size = 4;
};

WriteWatch arm_write_watch_from_env() {
    WriteWatch watch;
    uint32_t address = 0;
    if (!parse_c_number(std::getenv("AMBREL_WATCH_WRITE"), address)) {
        return watch;
    }
    watch.armed = true;
    watch.address = address;
    uint32_t size = 0;
    // A size that is absent, malformed or zero leaves the default of 4 bytes.
    if (parse_c_number(std::getenv("AMBREL_WATCH_WRITE_SIZE"), size) && size != 0) {
        watch.size = size;
    }
    return watch;
}

// The environment is read once, on the first call. Later calls return the same object, which
// set_write_watch changes in place.
WriteWatch& write_watch() {
    static WriteWatch watch = arm_write_watch_from_env();
    return watch;
}

[[gnu::cold, gnu::noinline]] void report_armed_write(const WriteWatch& watch, uint32_t address, uint64_t size,
                                                    const char* op, uint64_t old_value, uint64_t new_value) {
    // Both sides are masked, so aliases that differ only in the top three address bits match. VRAM
    // mirrors keep different masked addresses and are not folded together here.
    const uint64_t masked = address & kGuestAddressMask;
    const uint64_t watched = watch.address & kGuestAddressMask;
    // Tests two half-open ranges for overlap, with 64-bit sums so that the ends cannot wrap at 32
    // bits. With 4 bytes watched at 0x08000010, a store32 at 0x0800000E ends at 0x08000012 and is
    // reported, while a store16 there ends exactly at 0x08000010 and is not.
    if (masked + size <= watched || watched + watch.size <= masked) {
        return;
    }
    std::string line = "[watch-write] uid=" + std::to_string(runtime_thread_uid());
    line += " name=";
    line += runtime_thread_name();
    line += " pc=" + hex32(runtime_dispatch_pc());
    line += " op=";
    line += op;
    line += " address=" + hex32(address);
    line += " size=" + std::to_string(size);
    line += " old=0x" + lower_hex(old_value);
    line += " new=0x" + lower_hex(new_value);
    line += '\n';
    std::cerr << line;
}

// Off, the watch costs the one flag test.
inline void report_watched_write(uint32_t address, uint64_t size, const char* op, uint64_t old_value,
                                 uint64_t new_value) {
    const WriteWatch& watch = write_watch();
    // An empty write must be dropped here, because one strictly inside the watched range would
    // pass the overlap test.
    if (watch.armed && size != 0) {
        report_armed_write(watch, address, size, op, old_value, new_value);
    }
}

struct VramReadTrace {
    bool enabled = false;
    // Loads per 64 KiB page since that page's last report.
    uint64_t counts[kVramPageCount] = {};
    int64_t last_report_ns[kVramPageCount] = {};
    // Kept apart from the time so that a page's first read is reported at
    // once whatever the monotonic clock's origin.
    bool reported[kVramPageCount] = {};
};

VramReadTrace& vram_read_trace() {
    static VramReadTrace trace = [] {
        VramReadTrace initial;
        // Only the presence of the variable counts; its value is not looked at.
        initial.enabled = std::getenv("AMBREL_TRACE_VRAM_READS") != nullptr;
        return initial;
    }();
    return trace;
}

[[gnu::cold, gnu::noinline]] void count_vram_read(VramReadTrace& trace, uint32_t masked) {
    // The mask folds the four mirrors onto the same pages: 0x04210000 gives 0x421, which becomes
    // page 1, just as 0x04010000 does.
    const uint32_t page = (masked >> 16) & (kVramPageCount - 1);
    ++trace.counts[page];
    const int64_t now = platform::monotonic_ns();
    // At most one line per page per second. Loads inside that second are only counted, and the
    // next load after it reports them together.
    if (trace.reported[page] && now - trace.last_report_ns[page] < 1'000'000'000) {
        return;
    }
    trace.reported[page] = true;
    trace.last_report_ns[page] = now;
    const uint32_t start = kVramBase + page * 0x10000;
    platform::write_line(std::cout, "[vram] guest reads 0x" + lower_hex(start) + "-0x" + lower_hex(start + 0x10000) +
                                        ": " + std::to_string(trace.counts[page]) + " loads");
    trace.counts[page] = 0;
}

// Off, the trace costs the one flag test.
inline void trace_vram_read(uint32_t masked) {
    VramReadTrace& trace = vram_read_trace();
    if (trace.enabled) {
        count_vram_read(trace, masked);
    }
}

// Plain functions that forward to the members, because the slow-call table holds ordinary function
// pointers taking the memory as an argument.
uint8_t slow_load8(const GuestMemory& memory, uint32_t address) { return memory.aot_load8_slow(address); }
uint16_t slow_load16(const GuestMemory& memory, uint32_t address) { return memory.aot_load16_slow(address); }
uint32_t slow_load32(const GuestMemory& memory, uint32_t address) { return memory.aot_load32_slow(address); }
void slow_store8(GuestMemory& memory, uint32_t address, uint8_t value) { memory.aot_store8_slow(address, value); }
void slow_store16(GuestMemory& memory, uint32_t address, uint16_t value) {
    memory.aot_store16_slow(address, value);
}
void slow_store32(GuestMemory& memory, uint32_t address, uint32_t value) {
    memory.aot_store32_slow(address, value);
}

// Initialized by position, so the order must follow the fields of AotSlowOps. It has static
// storage, which keeps the pointer in every view valid.
constexpr AotSlowOps kSlowOps = {slow_load8, slow_load16, slow_load32, slow_store8, slow_store16, slow_store32};

}  // namespace

ZeroedBlock::ZeroedBlock(size_t size)
    : storage(static_cast<uint8_t*>(std::calloc(size, 1))), length(size) {
    if (!storage) {
        throw Error("Out of host memory for " + std::to_string(size) + " bytes of guest memory");
    }
}

bool operator==(const GuestBytes& a, const GuestBytes& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

bool operator==(const GuestBytes& a, const std::vector<uint8_t>& b) {
    // An empty vector may return a null data pointer, which memcmp must not be given even for zero
    // bytes.
    return a.size() == b.size() && (b.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Members are initialized in declaration order, which ram_base relies on: the RAM block must exist
// first. Each limit is the highest RAM offset where an access of that width still fits; for 32 MiB
// they are 0x1FFFFFF, 0x1FFFFFE and 0x1FFFFFC. The slow-store flag depends only on the variable
// being present and is not changed afterwards.
GuestMemory::GuestMemory(uint32_t ram_size)
    : vram_block(kVramBlockSize),
      ram_block(checked_ram_size(ram_size)),
      ram_base(ram_block.data()),
      limit8(ram_size - 1),
      limit16(ram_size - 2),
      limit32(ram_size - 4),
      force_slow_stores(std::getenv("AMBREL_WATCH_WRITE") != nullptr) {}

// The view borrows this object and its RAM pointer, so it must not be used after the memory is
// destroyed.
AotFastView GuestMemory::fast_view() {
    return AotFastView{this, &kSlowOps, ram_base, limit8, limit16, limit32,
                       static_cast<uint8_t>(force_slow_stores ? 1 : 0)};
}

// The private helpers are inline so that the access paths do not call through
// them: they are used only here.
inline bool GuestMemory::is_vram_window(uint32_t masked) {
    return (masked & kScratchpadMask) == kScratchpadBase || (masked & kVramWindowMask) == kVramBase;
}

// Valid only after is_vram_window has accepted the address, which is why anything below VRAM can
// be taken as scratchpad. 0x00010010 maps to 0x200010, and the mirrored 0x04200010 maps to 0x10.
inline uint64_t GuestMemory::vram_offset(uint32_t masked) {
    if (masked < kVramBase) {
        return masked + kScratchpadBlockOffset;
    }
    return masked & (kVramSize - 1);
}

ZeroedBlock& GuestMemory::region_bytes(Region region) {
    return region == Region::Vram ? vram_block : ram_block;
}

const ZeroedBlock& GuestMemory::region_bytes(Region region) const {
    return region == Region::Vram ? vram_block : ram_block;
}

// Const because it only finds the byte; the non-const callers write through it.
[[gnu::always_inline]] inline GuestMemory::Location GuestMemory::locate(uint32_t address) const {
    const uint32_t masked = address & kGuestAddressMask;
    // The unsigned subtraction wraps for addresses below RAM, giving an offset far above the
    // limit, so one comparison checks both ends.
    const uint32_t ram_offset = masked - kRamBase;
    if (ram_offset <= limit8) {
        return {ram_base + ram_offset, uint64_t{limit8} + 1 - ram_offset};
    }
    if (is_vram_window(masked)) {
        const uint64_t offset = vram_offset(masked);
        // Room stops at the end of VRAM proper, so an access at a mirror's end cannot run on into
        // the scratchpad stored behind it. 0x041FFFFE has offset 0x1FFFFE and therefore room 2.
        const uint64_t end = offset < kVramSize ? kVramSize : kVramBlockSize;
        return {const_cast<uint8_t*>(vram_block.data()) + offset, end - offset};
    }
    return {nullptr, 0};
}

inline uint8_t& GuestMemory::byte_at(uint32_t address) {
    const Location at = locate(address);
    if (at.room == 0) {
        throw_outside(address);
    }
    return *at.data;
}

inline uint8_t GuestMemory::byte_at(uint32_t address) const {
    const Location at = locate(address);
    if (at.room == 0) {
        throw_outside(address);
    }
    return *at.data;
}

// Sizes come from guest data, so the end is never formed by an addition that
// could wrap: the size is compared with the room left instead.
bool GuestMemory::contains(uint32_t address, uint64_t size) const {
    const uint64_t masked = address & kGuestAddressMask;
    if (masked >= kScratchpadBase && masked <= kScratchpadEnd) {
        return size <= kScratchpadEnd - masked;
    }
    if ((address & kVramWindowMask) == kVramBase) {
        return size <= kVramWindowEnd - masked;
    }
    const uint64_t ram_end = uint64_t{kRamBase} + ram_block.size();
    if (masked >= kRamBase && masked <= ram_end) {
        return size <= ram_end - masked;
    }
    return false;
}

// Checks the whole range but locates only its first byte, so a caller needing contiguous storage
// must still compare the offset with the end of the part. Callers here pass at least one byte.
GuestMemory::ResolvedAddress GuestMemory::resolve(uint32_t address, uint64_t size) const {
    if (!contains(address, size)) {
        throw_outside(address);
    }
    const uint32_t masked = address & kGuestAddressMask;
    if (is_vram_window(masked)) {
        return {Region::Vram, vram_offset(masked)};
    }
    return {Region::Ram, uint64_t{masked} - kRamBase};
}

// Stricter than contains: the bytes must be contiguous on the host. Four bytes at 0x041FFFFE are
// contained, yet the result is null because only two remain before the mirror wraps.
const uint8_t* GuestMemory::raw_pointer(uint32_t address, uint64_t size) const {
    const Location at = locate(address);
    return (at.data != nullptr && size <= at.room) ? at.data : nullptr;
}

uint8_t* GuestMemory::raw_pointer(uint32_t address, uint64_t size) {
    const Location at = locate(address);
    return (at.data != nullptr && size <= at.room) ? at.data : nullptr;
}

template <typename T>
inline T GuestMemory::load_value(uint32_t address) const {
    const Location at = locate(address);
    if (at.room >= sizeof(T)) {
        return read_le<T>(at.data);
    }
    // The value runs past the end of a storage part: each byte is mapped by
    // itself, so a VRAM mirror's end continues at VRAM offset 0.
    T value = 0;
    // A 32-bit load at 0x041FFFFE reads VRAM offsets 0x1FFFFE, 0x1FFFFF, 0 and 1, lowest byte
    // first. Past the last mirror, the scratchpad or RAM, byte_at throws at the first unmapped
    // byte.
    for (uint32_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<T>(value | (T{byte_at(address + i)} << (8 * i)));
    }
    return value;
}

template <typename T>
void GuestMemory::store_value(uint32_t address, T value, const char* op) {
    // Reading first makes a store that reaches an unmapped byte fail before
    // anything is written.
    const T old_value = load_value<T>(address);
    // Reported before the write, while the old value is at hand and after the load has proved
    // every byte mapped.
    report_watched_write(address, sizeof(T), op, old_value, value);
    const Location at = locate(address);
    if (at.room >= sizeof(T)) {
        write_le<T>(at.data, value);
        return;
    }
    for (uint32_t i = 0; i < sizeof(T); ++i) {
        byte_at(address + i) = static_cast<uint8_t>(value >> (8 * i));
    }
}

template <typename T>
inline void GuestMemory::store_slow(uint32_t address, T value, const char* op) {
    // When slow stores are forced, the shortcut is skipped so that the store passes through
    // store_value, where it is checked against the watch.
    if (!force_slow_stores) {
        const Location at = locate(address);
        if (at.room >= sizeof(T)) {
            write_le<T>(at.data, value);
            return;
        }
    }
    store_value<T>(address, value, op);
}

uint8_t GuestMemory::load8(uint32_t address) const { return byte_at(address); }
uint16_t GuestMemory::load16(uint32_t address) const { return load_value<uint16_t>(address); }
uint32_t GuestMemory::load32(uint32_t address) const { return load_value<uint32_t>(address); }

void GuestMemory::store8(uint32_t address, uint8_t value) { store_value<uint8_t>(address, value, "store8"); }
void GuestMemory::store16(uint32_t address, uint16_t value) { store_value<uint16_t>(address, value, "store16"); }
void GuestMemory::store32(uint32_t address, uint32_t value) { store_value<uint32_t>(address, value, "store32"); }

// The slow loads feed the VRAM trace before reading; load8, load16 and load32 do not. A load is
// counted once, on the page of its first byte.
uint8_t GuestMemory::aot_load8_slow(uint32_t address) const {
    if (in_vram_window(address)) {
        trace_vram_read(address & kGuestAddressMask);
    }
    return byte_at(address);
}

uint16_t GuestMemory::aot_load16_slow(uint32_t address) const {
    if (in_vram_window(address)) {
        trace_vram_read(address & kGuestAddressMask);
    }
    return load_value<uint16_t>(address);
}

uint32_t GuestMemory::aot_load32_slow(uint32_t address) const {
    if (in_vram_window(address)) {
        trace_vram_read(address & kGuestAddressMask);
    }
    return load_value<uint32_t>(address);
}

void GuestMemory::aot_store8_slow(uint32_t address, uint8_t value) {
    store_slow<uint8_t>(address, value, store_op_name<uint8_t>());
}

void GuestMemory::aot_store16_slow(uint32_t address, uint16_t value) {
    store_slow<uint16_t>(address, value, store_op_name<uint16_t>());
}

void GuestMemory::aot_store32_slow(uint32_t address, uint32_t value) {
    store_slow<uint32_t>(address, value, store_op_name<uint32_t>());
}

uint32_t GuestMemory::load_word_left(uint32_t address, uint32_t reg) const {
    return merge_lwl(load32(address & ~3u), reg, address & 3);
}

// A pair of these loads reads an unaligned word. For the word at 0x08000001, with 0x44332211 and
// 0x88776655 in memory, the right load at 0x08000001 fills the low three bytes with 0x443322, and
// the left load at 0x08000004 puts 0x55 on top, giving 0x55443322.
uint32_t GuestMemory::load_word_right(uint32_t address, uint32_t reg) const {
    return merge_lwr(load32(address & ~3u), reg, address & 3);
}

// Reads, merges and rewrites the entire aligned word, so the write watch sees a 4-byte store at
// the aligned address, even when fewer bytes change.
void GuestMemory::store_word_left(uint32_t address, uint32_t reg) {
    const uint32_t aligned = address & ~3u;
    store32(aligned, merge_swl(load32(aligned), reg, address & 3));
}

void GuestMemory::store_word_right(uint32_t address, uint32_t reg) {
    const uint32_t aligned = address & ~3u;
    store32(aligned, merge_swr(load32(aligned), reg, address & 3));
}

// Expects a multiple of four. Every storage part has a size divisible by four, so an aligned word
// never straddles an end, and the final load32 serves to throw for unmapped addresses.
uint32_t GuestMemory::aot_read_word(uint32_t aligned) const {
    const uint32_t masked = aligned & kGuestAddressMask;
    const uint32_t ram_offset = masked - kRamBase;
    if (ram_offset <= limit32) {
        return read_le<uint32_t>(ram_base + ram_offset);
    }
    if (is_vram_window(masked)) {
        if (in_vram_window(masked)) {
            trace_vram_read(masked);
        }
        const Location at = locate(aligned);
        if (at.room >= 4) {
            return read_le<uint32_t>(at.data);
        }
    }
    return load32(aligned);
}

// Falls to store32 either to report the write when slow stores are forced, or to throw when the
// address is unmapped.
void GuestMemory::aot_write_word(uint32_t aligned, uint32_t word) {
    if (!force_slow_stores) {
        const Location at = locate(aligned);
        if (at.room >= 4) {
            write_le<uint32_t>(at.data, word);
            return;
        }
    }
    store32(aligned, word);
}

uint32_t GuestMemory::aot_load_word_left(uint32_t address, uint32_t reg) const {
    return merge_lwl(aot_read_word(address & ~3u), reg, address & 3);
}

uint32_t GuestMemory::aot_load_word_right(uint32_t address, uint32_t reg) const {
    return merge_lwr(aot_read_word(address & ~3u), reg, address & 3);
}

void GuestMemory::aot_store_word_left(uint32_t address, uint32_t reg) {
    const uint32_t aligned = address & ~3u;
    // The read half of the merge goes through aot_read_word, so a partial store to VRAM also
    // counts as a load in the trace.
    aot_write_word(aligned, merge_swl(aot_read_word(aligned), reg, address & 3));
}

void GuestMemory::aot_store_word_right(uint32_t address, uint32_t reg) {
    const uint32_t aligned = address & ~3u;
    aot_write_word(aligned, merge_swr(aot_read_word(aligned), reg, address & 3));
}

// The range has been checked, so every chunk is mapped; only a VRAM range that
// crosses a mirror boundary takes more than one.
template <typename Chunk>
void GuestMemory::for_each_chunk(uint32_t address, uint64_t size, Chunk chunk) const {
    uint64_t done = 0;
    while (done < size) {
        const Location at = locate(address + static_cast<uint32_t>(done));
        if (at.room == 0) {
            throw_outside(address + static_cast<uint32_t>(done));
        }
        const uint64_t count = std::min(at.room, size - done);
        chunk(at.data, done, count);
        done += count;
    }
}

void GuestMemory::copy_in(uint32_t address, std::span<const uint8_t> data) {
    // Checked before the report and the copy, so a rejected range is neither logged nor partly
    // written. Even an empty span needs an address that contains accepts.
    if (!contains(address, data.size())) {
        throw_outside(address);
    }
    // Bulk writes have no single value to show, so old and new are passed as zero.
    report_watched_write(address, data.size(), "copy_in", 0, 0);
    for_each_chunk(address, data.size(), [&](uint8_t* host, uint64_t done, uint64_t count) {
        std::memcpy(host, data.data() + done, count);
    });
}

void GuestMemory::copy_out(uint32_t address, std::span<uint8_t> data) const {
    if (!contains(address, data.size())) {
        throw_outside(address);
    }
    for_each_chunk(address, data.size(), [&](uint8_t* host, uint64_t done, uint64_t count) {
        std::memcpy(data.data() + done, host, count);
    });
}

void GuestMemory::zero(uint32_t address, uint64_t size) {
    if (!contains(address, size)) {
        throw_outside(address);
    }
    report_watched_write(address, size, "zero", 0, 0);
    for_each_chunk(address, size, [](uint8_t* host, uint64_t, uint64_t count) { std::memset(host, 0, count); });
}

// The limit includes the terminator: "abc" needs a max of at least 4, and with 3 the loop ends and
// throws. An unmapped byte met before the terminator raises the outside-memory error instead.
std::string GuestMemory::read_c_string(uint32_t address, uint64_t max) const {
    std::string text;
    if (max >= 16) {
        text.reserve(64);
    }
    // Every mapped stretch ends in an unmapped byte, so a huge max still stops.
    for (uint64_t i = 0; i < max; ++i) {
        const uint8_t byte = byte_at(address + static_cast<uint32_t>(i));
        if (byte == 0) {
            return text;
        }
        text.push_back(static_cast<char>(byte));
    }
    throw Error("Unterminated guest string at " + hex32(address));
}

uint8_t GuestMemory::lz_read_byte(uint32_t address) const {
    const uint32_t masked = address & kGuestAddressMask;
    const uint32_t ram_offset = masked - kRamBase;
    if (ram_offset <= limit8) {
        return ram_base[ram_offset];
    }
    if (is_vram_window(masked)) {
        if (in_vram_window(masked)) {
            trace_vram_read(masked);
        }
        return vram_block.data()[vram_offset(masked)];
    }
    // RAM, VRAM and scratchpad are handled above, so resolve is here to raise the error for an
    // unmapped address.
    const ResolvedAddress at = resolve(address, 1);
    return region_bytes(at.region).data()[at.offset];
}

void GuestMemory::aot_copy_lz_match(uint32_t dst, uint32_t src, uint32_t length) {
    if (length == 0) {
        return;
    }
    // Equal addresses are refused too, since a distance of zero has no earlier output to repeat.
    if ((src & kGuestAddressMask) >= (dst & kGuestAddressMask)) {
        throw Error("Invalid forward LZ match from " + hex32(src) + " to " + hex32(dst));
    }
    if (!force_slow_stores) {
        // Both ranges are checked in full before the first byte is written. With slow stores
        // forced this block is skipped, and the byte loop throws only on reaching an unmapped
        // byte, after the earlier ones are stored.
        const ResolvedAddress to = resolve(dst, length);
        const ResolvedAddress from = resolve(src, length);
        const auto part_end = [this](const ResolvedAddress& at) -> uint64_t {
            if (at.region == Region::Ram) {
                return ram_block.size();
            }
            return at.offset < kVramSize ? kVramSize : kVramBlockSize;
        };
        const uint64_t end = part_end(to);
        // Both ranges must be contiguous in the same part. VRAM and scratchpad share a region, so
        // their ends are compared as well. The offset order is tested again because mirrors can
        // reverse it: 0x04100000 to 0x04200000 is offset 0x100000 to 0, which goes to the byte
        // loop.
        if (to.region == from.region && end == part_end(from) && to.offset + length <= end &&
            from.offset + length <= end && from.offset < to.offset) {
            uint8_t* base = region_bytes(to.region).data();
            uint8_t* out = base + to.offset;
            const uint64_t distance = to.offset - from.offset;
            // The first copy is no longer than the distance, so its source and destination cannot
            // overlap.
            uint64_t done = std::min<uint64_t>(distance, length);
            std::memcpy(out, base + from.offset, done);
            // The output repeats with the period of the distance, so each pass
            // doubles what is done by copying the finished prefix.
            while (done < length) {
                // With distance 3 and length 10, done goes 3, 6, 10. Before each pass it is a
                // multiple of the distance, which keeps the pattern in phase, and count never
                // exceeds it, so memcpy sees no overlap.
                const uint64_t count = std::min<uint64_t>(length - done, done);
                std::memcpy(out + done, out, count);
                done += count;
            }
            return;
        }
    }
    // Each byte is stored before the next is read, so a match that overlaps its own output picks
    // up the bytes just written.
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t byte = lz_read_byte(src + i);
        const uint32_t target = dst + i;
        const uint32_t ram_offset = (target & kGuestAddressMask) - kRamBase;
        if (!force_slow_stores && ram_offset <= limit8) {
            ram_base[ram_offset] = byte;
        } else {
            // Takes VRAM and scratchpad targets, and all targets when slow stores are forced, so
            // that the watch sees every byte.
            aot_store8_slow(target, byte);
        }
    }
}

// A full fence on the host; it touches no guest state.
void GuestMemory::memory_barrier() const { std::atomic_thread_fence(std::memory_order_seq_cst); }

void set_write_watch(uint32_t address, uint32_t size) {
    WriteWatch& watch = write_watch();
    // Arming later would miss writes: a memory built without the variable lets stores take the
    // direct paths, which do not report.
    if (!watch.armed) {
        platform::write_line(std::cerr, "[watch-write] not armed at start-up, so 0x" + lower_hex(address) +
                                            " cannot be watched; set AMBREL_WATCH_WRITE to any address to arm it");
        return;
    }
    watch.address = address;
    watch.size = size == 0 ? 4 : size;
    platform::write_line(std::cerr, "[watch-write] now watching 0x" + lower_hex(address) + " for " +
                                        std::to_string(watch.size) + " bytes");
}

}  // namespace ambrel
