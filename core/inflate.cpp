#include "core/inflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "core/guest_memory.h"

namespace ambrel {

// The bit buffer is filled with whole little-endian words of the stream.
static_assert(std::endian::native == std::endian::little, "the host must be little-endian like the guest");

namespace {

// The decoder's state lives in locals of one function so that the compiler
// keeps it in registers across the byte stores into guest RAM, which it would
// otherwise have to assume alias everything.
#define INFLATE_INLINE [[gnu::always_inline]] inline

constexpr uint8_t kContinue = 0xFF;
constexpr uint32_t kMaxCodeLength = 15;
constexpr uint32_t kMaxLiteralLengthCodes = 286;
constexpr uint32_t kMaxDistanceCodes = 32;
constexpr uint32_t kEndOfBlock = 256;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                        33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr std::array<uint8_t, 256> kReversedBytes = [] {
    std::array<uint8_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reversed = 0;
        for (uint32_t bit = 0; bit < 8; ++bit) {
            reversed |= ((i >> bit) & 1) << (7 - bit);
        }
        table[i] = static_cast<uint8_t>(reversed);
    }
    return table;
}();

// A canonical code of at most 15 bits, reversed over its length: the order in
// which its bits arrive in the stream.
uint32_t reverse_code(uint32_t code, uint32_t length) {
    const uint32_t reversed = (uint32_t{kReversedBytes[code & 0xFF]} << 8) | kReversedBytes[(code >> 8) & 0xFF];
    return reversed >> (16 - length);
}

// Codes of at most FastBits bits decode with one lookup of the next FastBits
// stream bits. Longer codes, bit patterns that are no code and the last bits
// before an input byte that cannot be read are walked one bit at a time over
// the canonical counts, which takes exactly the bits the stream's code has.
// A block's tables live on the stack and are filled in place, so a small
// block costs no allocation, one store per code and a few block copies.
template <uint32_t Symbols, uint32_t FastBits>
struct HuffmanTable {
    static constexpr uint32_t kFastBits = FastBits;
    static constexpr uint32_t kFastMask = (1u << FastBits) - 1;
    static constexpr uint32_t kLengthShift = 9;
    static constexpr uint32_t kSymbolMask = (1u << kLengthShift) - 1;

    // symbol | code length << kLengthShift, indexed by the next FastBits bits;
    // 0 when no code of at most FastBits bits begins them.
    uint16_t fast[1u << FastBits];
    uint16_t count[kMaxCodeLength + 1];
    // The coded symbols in canonical code order.
    uint16_t symbols[Symbols];
    uint32_t longest;
};

using LiteralLengthTable = HuffmanTable<288, 10>;
using DistanceTable = HuffmanTable<kMaxDistanceCodes, 8>;
using CodeLengthTable = HuffmanTable<19, 7>;

// Fills the table from the code lengths of symbols 0 to n - 1 (RFC 1951,
// 3.2.2). An incomplete code is accepted; its unused patterns fail when they
// occur. An empty code is accepted only where may_be_empty says so.
template <uint32_t Symbols, uint32_t FastBits>
bool build_huffman_table(HuffmanTable<Symbols, FastBits>& table, const uint8_t* lengths, uint32_t n,
                         bool may_be_empty) {
    static_assert(Symbols <= HuffmanTable<Symbols, FastBits>::kSymbolMask + 1);
    uint16_t count[kMaxCodeLength + 1] = {};
    for (uint32_t symbol = 0; symbol < n; ++symbol) {
        if (lengths[symbol] > kMaxCodeLength) {
            return false;
        }
        ++count[lengths[symbol]];
    }
    count[0] = 0;
    std::memcpy(table.count, count, sizeof(count));
    table.longest = 0;
    for (uint32_t length = kMaxCodeLength; length >= 1; --length) {
        if (count[length] != 0) {
            table.longest = length;
            break;
        }
    }
    if (table.longest == 0) {
        std::memset(table.fast, 0, sizeof(table.fast));
        return may_be_empty;
    }

    int32_t left = 1;
    for (uint32_t length = 1; length <= kMaxCodeLength; ++length) {
        left = 2 * left - count[length];
        if (left < 0) {
            return false;
        }
    }

    uint16_t offset[kMaxCodeLength + 1];
    offset[1] = 0;
    for (uint32_t length = 2; length <= kMaxCodeLength; ++length) {
        offset[length] = static_cast<uint16_t>(offset[length - 1] + count[length - 1]);
    }
    for (uint32_t symbol = 0; symbol < n; ++symbol) {
        if (lengths[symbol] != 0) {
            table.symbols[offset[lengths[symbol]]++] = static_cast<uint16_t>(symbol);
        }
    }

    // The lookup grows one bit at a time: the entries of the shorter codes
    // repeat in the new upper half (one block copy), and each code of the new
    // length takes its one free slot. The symbols come in canonical order, so
    // the codes of one length are consecutive.
    table.fast[0] = 0;
    uint32_t code = 0;
    uint32_t index = 0;
    for (uint32_t length = 1; length <= FastBits; ++length) {
        const uint32_t half = 1u << (length - 1);
        std::memcpy(table.fast + half, table.fast, half * sizeof(table.fast[0]));
        for (uint32_t i = 0; i < count[length]; ++i, ++code, ++index) {
            table.fast[reverse_code(code, length)] =
                static_cast<uint16_t>(table.symbols[index] | (length << table.kLengthShift));
        }
        code <<= 1;
    }
    return true;
}

struct FixedTables {
    LiteralLengthTable literal_length;
    DistanceTable distance;
};

// Built once per process; read-only afterwards.
const FixedTables& fixed_tables() {
    static const FixedTables tables = [] {
        FixedTables fixed;
        uint8_t lengths[288];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        build_huffman_table(fixed.literal_length, lengths, 288, false);
        std::fill(lengths, lengths + kMaxDistanceCodes, 5);
        build_huffman_table(fixed.distance, lengths, kMaxDistanceCodes, false);
        return fixed;
    }();
    return tables;
}

// One input byte through the memory's fast and slow paths; -1 when it lies
// outside guest memory.
int fetch_guest_byte(const GuestMemory& memory, const uint8_t* ram_base, uint32_t limit8, uint32_t address) {
    const uint32_t ram_offset = (address & kGuestAddressMask) - kRamBase;
    if (ram_offset <= limit8) {
        return ram_base[ram_offset];
    }
    if (!memory.contains(address, 1)) {
        return -1;
    }
    return memory.aot_load8_slow(address);
}

// Bits are taken least significant first. Bytes are fetched one at a time,
// each exactly when one of its bits is needed, except those that may be read
// early: RAM bytes that no output of this call can overwrite, which are
// fetched ahead a word at a time. Since only used bits are counted, reading
// early is invisible; a byte that might be rewritten by the output, or that
// lies in VRAM where the read trace counts fetches, is read when it is needed.
struct DeflateBitReader {
    const GuestMemory* memory;
    const uint8_t* ram_base;
    uint32_t limit8;
    uint32_t source;
    // Index of the next source byte to fetch.
    uint32_t next;
    uint64_t buffer;
    // Valid bits in the buffer, at most 63; the bits above them are 0.
    uint32_t count;
    // Host address of source byte 0; valid for the indexes below ahead_end.
    const uint8_t* ahead;
    uint32_t ahead_end;

    uint64_t consumed_bits() const { return uint64_t{next} * 8 - count; }

    INFLATE_INLINE void fetch_ahead() {
        if (uint64_t{next} + 8 <= ahead_end) {
            uint64_t word;
            std::memcpy(&word, ahead + next, 8);
            const uint32_t take = (63 - count) >> 3;
            buffer |= (word & ((uint64_t{1} << (take * 8)) - 1)) << count;
            next += take;
            count += take * 8;
            return;
        }
        while (count <= 55 && next < ahead_end) {
            buffer |= uint64_t{ahead[next]} << count;
            ++next;
            count += 8;
        }
    }

    // Appends the next source byte; false when it is outside guest memory.
    // Called with at most 55 bits buffered.
    INFLATE_INLINE bool fetch() {
        int byte;
        if (next < ahead_end) {
            byte = ahead[next];
        } else {
            if (next == 0xFFFFFFFF) {
                return false;
            }
            byte = fetch_guest_byte(*memory, ram_base, limit8, source + next);
            if (byte < 0) {
                return false;
            }
        }
        buffer |= uint64_t(static_cast<uint32_t>(byte)) << count;
        ++next;
        count += 8;
        return true;
    }

    INFLATE_INLINE bool need(uint32_t bits) {
        if (count >= bits) {
            return true;
        }
        fetch_ahead();
        while (count < bits) {
            if (!fetch()) {
                return false;
            }
        }
        return true;
    }

    INFLATE_INLINE void drop(uint32_t bits) {
        buffer >>= bits;
        count -= bits;
    }

    // A read that cannot be completed takes nothing.
    INFLATE_INLINE bool read_bits(uint32_t bits, uint32_t& value) {
        if (bits > 24 || !need(bits)) {
            return false;
        }
        value = static_cast<uint32_t>(buffer) & ((1u << bits) - 1);
        drop(bits);
        return true;
    }
};

// The bit-at-a-time walk: one bit per code length, over the canonical first
// code and count of each length. -1 when no length yields a symbol or an
// input byte cannot be read.
template <typename Table>
INFLATE_INLINE int walk_code(DeflateBitReader& reader, const Table& table) {
    int32_t code = 0;
    int32_t first = 0;
    int32_t index = 0;
    for (uint32_t length = 1; length <= table.longest; ++length) {
        if (!reader.need(1)) {
            return -1;
        }
        code |= static_cast<int32_t>(reader.buffer & 1);
        reader.drop(1);
        const int32_t count = table.count[length];
        if (code - first < count) {
            return table.symbols[index + code - first];
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return -1;
}

template <typename Table>
INFLATE_INLINE int decode_symbol(DeflateBitReader& reader, const Table& table) {
    for (;;) {
        if (reader.count < kMaxCodeLength) {
            reader.fetch_ahead();
        }
        const uint16_t entry = table.fast[reader.buffer & table.kFastMask];
        const uint32_t length = entry >> table.kLengthShift;
        if (length != 0 && length <= reader.count) [[likely]] {
            reader.drop(length);
            return entry & table.kSymbolMask;
        }
        if (reader.count >= table.kFastBits || reader.count >= table.longest) {
            return walk_code(reader, table);
        }
        // The buffer is short and no code fits the bits it holds (the bits
        // above them read as 0, and every extension of a short code points at
        // it), so the walk would take them all and then need the next byte.
        if (!reader.fetch()) {
            reader.drop(reader.count);
            return -1;
        }
    }
}

struct DeflateOutput {
    GuestMemory* memory;
    uint8_t* ram_base;
    uint32_t limit8;
    bool force_slow_stores;
    uint32_t dst;
    uint32_t capacity;
    uint32_t written;
    // Host address of dst; output indexes below fast_end are inside both the
    // capacity and RAM and are stored directly (slow stores not forced).
    uint8_t* fast;
    uint32_t fast_end;

    // The byte at dst + written, which the caller has checked is inside the
    // capacity and guest memory.
    INFLATE_INLINE void put(uint8_t byte) {
        if (written < fast_end) {
            fast[written++] = byte;
            return;
        }
        const uint32_t address = dst + written;
        const uint32_t ram_offset = (address & kGuestAddressMask) - kRamBase;
        if (!force_slow_stores && ram_offset <= limit8) {
            ram_base[ram_offset] = byte;
        } else {
            memory->aot_store8_slow(address, byte);
        }
        ++written;
    }
};

INFLATE_INLINE void copy8(uint8_t* to, const uint8_t* from) {
    uint64_t word;
    std::memcpy(&word, from, 8);
    std::memcpy(to, &word, 8);
}

// The result of a front-to-back byte copy (a distance shorter than the length
// repeats the last distance bytes), made in words, and never a byte past the
// match: bytes after the output must stay as they were.
INFLATE_INLINE void copy_match(uint8_t* out, uint32_t distance, uint32_t length) {
    const uint8_t* from = out - distance;
    if (distance >= 8) {
        // Every word read lies wholly before the bytes still to write, and
        // the last word, which overlaps the one before, reads final bytes.
        if (length >= 8) {
            uint32_t done = 0;
            do {
                copy8(out + done, from + done);
                done += 8;
            } while (done + 8 <= length);
            if (done != length) {
                copy8(out + length - 8, from + length - 8);
            }
            return;
        }
        if (length >= 4) {
            uint32_t head;
            uint32_t tail;
            std::memcpy(&head, from, 4);
            std::memcpy(&tail, from + length - 4, 4);
            std::memcpy(out, &head, 4);
            std::memcpy(out + length - 4, &tail, 4);
            return;
        }
        out[0] = from[0];
        out[1] = from[1];
        out[2] = from[2];
        return;
    }
    if (distance == 1) {
        std::memset(out, out[-1], length);
        return;
    }
    // The output repeats with the period of the distance, so once a few
    // bytes are done the copy can go on from a multiple of it that is at
    // least a word back.
    const uint32_t back = distance * ((8 + distance - 1) / distance) - distance;
    const uint32_t head = std::min(length, back);
    uint32_t done = 0;
    for (; done < head; ++done) {
        out[done] = from[done];
    }
    // From here on, out[done] repeats from[done - back].
    for (; done + 8 <= length; done += 8) {
        copy8(out + done, from + (done - back));
    }
    for (; done < length; ++done) {
        out[done] = from[done - back];
    }
}

INFLATE_INLINE uint8_t copy_stored_block(DeflateBitReader& reader, DeflateOutput& out) {
    reader.drop(reader.count & 7);
    uint32_t length;
    uint32_t complement;
    if (!reader.read_bits(16, length) || !reader.read_bits(16, complement)) {
        return RawDeflateResult::kInvalidInput;
    }
    if ((length ^ complement) != 0xFFFF) {
        return RawDeflateResult::kInvalidInput;
    }
    if (out.capacity - out.written < length || !out.memory->contains(out.dst + out.written, length)) {
        return RawDeflateResult::kOutputLimit;
    }
    // The bytes already buffered, then those that may be read early in one
    // block, then the rest as the stream yields them.
    while (length != 0 && reader.count >= 8) {
        out.put(static_cast<uint8_t>(reader.buffer));
        reader.drop(8);
        --length;
    }
    if (length != 0 && reader.next < reader.ahead_end) {
        const uint32_t block = std::min(length, reader.ahead_end - reader.next);
        const uint8_t* from = reader.ahead + reader.next;
        if (uint64_t{out.written} + block <= out.fast_end) {
            std::memcpy(out.fast + out.written, from, block);
            out.written += block;
        } else {
            for (uint32_t i = 0; i < block; ++i) {
                out.put(from[i]);
            }
        }
        reader.next += block;
        length -= block;
    }
    while (length != 0) {
        uint32_t byte;
        if (!reader.read_bits(8, byte)) {
            return RawDeflateResult::kInvalidInput;
        }
        out.put(static_cast<uint8_t>(byte));
        --length;
    }
    return kContinue;
}

INFLATE_INLINE uint8_t read_dynamic_tables(DeflateBitReader& reader, LiteralLengthTable& literal_length,
                                           DistanceTable& distance) {
    uint32_t hlit;
    uint32_t hdist;
    uint32_t hclen;
    if (!reader.read_bits(5, hlit) || !reader.read_bits(5, hdist) || !reader.read_bits(4, hclen)) {
        return RawDeflateResult::kInvalidInput;
    }
    if (hlit > kMaxLiteralLengthCodes - 257) {
        return RawDeflateResult::kInvalidInput;
    }
    const uint32_t literal_count = hlit + 257;
    const uint32_t total = literal_count + hdist + 1;

    uint8_t code_length_lengths[19] = {};
    for (uint32_t i = 0; i < hclen + 4; ++i) {
        uint32_t value;
        if (!reader.read_bits(3, value)) {
            return RawDeflateResult::kInvalidInput;
        }
        code_length_lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(value);
    }
    CodeLengthTable code_lengths;
    if (!build_huffman_table(code_lengths, code_length_lengths, 19, false)) {
        return RawDeflateResult::kInvalidInput;
    }

    uint8_t lengths[kMaxLiteralLengthCodes + kMaxDistanceCodes];
    uint32_t known = 0;
    while (known < total) {
        const int symbol = decode_symbol(reader, code_lengths);
        if (symbol < 0) {
            return RawDeflateResult::kInvalidInput;
        }
        if (symbol < 16) {
            lengths[known++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t value = 0;
        uint32_t repeat;
        bool read;
        if (symbol == 16) {
            if (known == 0) {
                return RawDeflateResult::kInvalidInput;
            }
            value = lengths[known - 1];
            read = reader.read_bits(2, repeat);
            repeat += 3;
        } else if (symbol == 17) {
            read = reader.read_bits(3, repeat);
            repeat += 3;
        } else {
            read = reader.read_bits(7, repeat);
            repeat += 11;
        }
        if (!read || repeat > total - known) {
            return RawDeflateResult::kInvalidInput;
        }
        std::memset(lengths + known, value, repeat);
        known += repeat;
    }
    if (lengths[kEndOfBlock] == 0) {
        return RawDeflateResult::kInvalidInput;
    }
    if (!build_huffman_table(literal_length, lengths, literal_count, false) ||
        !build_huffman_table(distance, lengths + literal_count, hdist + 1, true)) {
        return RawDeflateResult::kInvalidInput;
    }
    return kContinue;
}

INFLATE_INLINE uint8_t decode_block(DeflateBitReader& reader, DeflateOutput& out,
                                    const LiteralLengthTable& literal_length, const DistanceTable& distance) {
    for (;;) {
        const int symbol = decode_symbol(reader, literal_length);
        if (symbol < 0) {
            return RawDeflateResult::kInvalidInput;
        }
        if (symbol < 256) {
            if (out.written < out.fast_end) [[likely]] {
                out.fast[out.written++] = static_cast<uint8_t>(symbol);
                continue;
            }
            if (out.written == out.capacity || !out.memory->contains(out.dst + out.written, 1)) {
                return RawDeflateResult::kOutputLimit;
            }
            out.put(static_cast<uint8_t>(symbol));
            continue;
        }
        if (symbol == kEndOfBlock) {
            return kContinue;
        }
        if (symbol > 285) {
            return RawDeflateResult::kInvalidInput;
        }
        uint32_t extra;
        if (!reader.read_bits(kLengthExtra[symbol - 257], extra)) {
            return RawDeflateResult::kInvalidInput;
        }
        const uint32_t length = kLengthBase[symbol - 257] + extra;
        const int distance_symbol = decode_symbol(reader, distance);
        if (distance_symbol < 0 || distance_symbol >= 30) {
            return RawDeflateResult::kInvalidInput;
        }
        if (!reader.read_bits(kDistanceExtra[distance_symbol], extra)) {
            return RawDeflateResult::kInvalidInput;
        }
        const uint32_t match_distance = kDistanceBase[distance_symbol] + extra;
        if (match_distance > out.written) {
            return RawDeflateResult::kInvalidInput;
        }
        if (out.capacity - out.written < length) {
            return RawDeflateResult::kOutputLimit;
        }
        // Inside the direct RAM range this is the host copy that
        // aot_copy_lz_match makes there, without its per-call range checks.
        if (uint64_t{out.written} + length <= out.fast_end) [[likely]] {
            copy_match(out.fast + out.written, match_distance, length);
            out.written += length;
            continue;
        }
        const uint32_t address = out.dst + out.written;
        if (!out.memory->contains(address, length)) {
            return RawDeflateResult::kOutputLimit;
        }
        out.memory->aot_copy_lz_match(address, address - match_distance, length);
        out.written += length;
    }
}

INFLATE_INLINE uint8_t decode_stream(DeflateBitReader& reader, DeflateOutput& out) {
    LiteralLengthTable literal_length;
    DistanceTable distance;
    bool final_block = false;
    while (!final_block) {
        uint32_t header;
        if (!reader.read_bits(3, header)) {
            return RawDeflateResult::kInvalidInput;
        }
        final_block = (header & 1) != 0;
        uint8_t status;
        switch (header >> 1) {
        case 0:
            status = copy_stored_block(reader, out);
            break;
        case 1: {
            const FixedTables& fixed = fixed_tables();
            status = decode_block(reader, out, fixed.literal_length, fixed.distance);
            break;
        }
        case 2:
            status = read_dynamic_tables(reader, literal_length, distance);
            if (status == kContinue) {
                status = decode_block(reader, out, literal_length, distance);
            }
            break;
        default:
            return RawDeflateResult::kInvalidInput;
        }
        if (status != kContinue) {
            return status;
        }
    }
    return RawDeflateResult::kComplete;
}

}  // namespace

RawDeflateResult inflate_raw_deflate(GuestMemory& memory, uint32_t dst, uint32_t capacity, uint32_t src) {
    const AotFastView view = memory.fast_view();
    const uint32_t ram_size = view.limit8 + 1;
    const uint32_t src_offset = (src & kGuestAddressMask) - kRamBase;
    const uint32_t dst_offset = (dst & kGuestAddressMask) - kRamBase;

    // Every output byte of the call lies in one run from dst (a byte outside
    // guest memory ends the call), so in RAM the output can touch only
    // [dst_offset, dst_offset + out_room). Stream bytes before that range may
    // be read early; so may all of them when the output lies wholly before
    // the stream or outside RAM.
    uint32_t ahead_end = 0;
    if (src_offset <= view.limit8) {
        ahead_end = ram_size - src_offset;
        if (dst_offset <= view.limit8 && capacity != 0) {
            const uint32_t out_room = std::min(capacity, ram_size - dst_offset);
            if (dst_offset >= src_offset) {
                ahead_end = std::min(ahead_end, dst_offset - src_offset);
            } else if (uint64_t{dst_offset} + out_room > src_offset) {
                ahead_end = 0;
            }
        }
    }

    const uint8_t* ahead = ahead_end != 0 ? view.ram_base + src_offset : nullptr;
    DeflateBitReader reader{&memory, view.ram_base, view.limit8, src, 0, 0, 0, ahead, ahead_end};
    DeflateOutput out{&memory, view.ram_base, view.limit8, view.force_slow_stores != 0, dst, capacity, 0, nullptr, 0};
    if (!view.force_slow_stores && dst_offset <= view.limit8) {
        out.fast = view.ram_base + dst_offset;
        out.fast_end = std::min(capacity, ram_size - dst_offset);
    }

    const uint8_t status = decode_stream(reader, out);
    return RawDeflateResult{status, out.written, static_cast<uint32_t>((reader.consumed_bits() + 7) / 8)};
}

}  // namespace ambrel
