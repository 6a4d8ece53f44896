/*
 * Exercises inflate_raw_deflate, which decodes a raw DEFLATE stream from one guest address to
 * another and reports a status, the bytes written and the bytes consumed. Seeded test data is
 * compressed by zlib and run through decode, which prepares the output area, places the stream,
 * decodes and reads the output back for comparison. Streams that zlib would not emit are built bit
 * by bit with BitWriter and the header helpers, and damaged streams are judged by what zlib makes
 * of the same bytes. The last two tests run in child processes, because the diagnostics they check
 * take their switches from the environment.
 */
#include "core/inflate.h"

#include "core/guest_memory.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tests/core/core_test_support.h"
#include "tests/core/zlib_reference.h"

namespace ambrel {
namespace {

using Bytes = std::vector<uint8_t>;
using core_test::plain_memory;
using zlib_reference::zlib_inflate;
using zlib_reference::ZlibInflate;

constexpr uint32_t k32MiB = 0x2000000;
// One past the last RAM byte, so a destination of kRamEnd - 77 leaves room for exactly 77 bytes.
constexpr uint32_t kRamEnd = kRamBase + k32MiB;
constexpr uint32_t kSrc = 0x08400000;
constexpr uint32_t kDst = 0x08800000;
// Nonzero, so that a stray zero past the output is noticed as well.
constexpr uint8_t kSentinel = 0xA5;

// The variable exists only while GuestMemory is constructed and is removed before returning, so
// memories made later in the process are constructed without it. A value it had before the call is
// not restored.
std::unique_ptr<GuestMemory> forced_slow_memory() {
    setenv("AMBREL_WATCH_WRITE", "", 1);
    auto memory = std::make_unique<GuestMemory>(k32MiB);
    unsetenv("AMBREL_WATCH_WRITE");
    return memory;
}

// ---- zlib as the reference -------------------------------------------------

struct Segment {
    // Input bytes in this segment. The last segment ignores it and takes whatever data is left,
    // which is why the tables write 0 there.
    size_t size;
    // Level 0 makes zlib emit stored blocks; the capacity test looks for it to choose its lower
    // bound.
    int level;
    int strategy;
};

// A raw stream of data cut into segments, each compressed with its own level
// and strategy (deflateParams ends the block before a change).
Bytes zlib_deflate(std::span<const uint8_t> data, const std::vector<Segment>& segments) {
    z_stream z{};
    // Window bits of -15 ask for a raw stream with a 32 KiB window and no zlib header or checksum.
    // segments must not be empty, since front() is read here.
    EXPECT_EQ(deflateInit2(&z, segments.front().level, Z_DEFLATED, -15, 8, segments.front().strategy), Z_OK);
    // The loop below never hands zlib more output space, so the whole stream has to fit. The 64
    // bytes per segment leave room for the blocks that are cut short where the settings change.
    Bytes out(deflateBound(&z, data.size()) + 64 * segments.size() + 64);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    size_t offset = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i != 0) {
            // Called while avail_in is still 0 from the previous segment, so the data zlib has
            // already taken is finished under the old settings and none of the new segment is
            // touched by them.
            EXPECT_EQ(deflateParams(&z, segments[i].level, segments[i].strategy), Z_OK);
        }
        const size_t left = data.size() - offset;
        // The clamp lets long segment lists work on short data. With 3000 bytes and segments of
        // 1001, 70001 and more, the second gets 1999 bytes and the later ones get none.
        const size_t size = i + 1 == segments.size() ? left : std::min(segments[i].size, left);
        z.next_in = const_cast<Bytef*>(data.data() + offset);
        z.avail_in = static_cast<uInt>(size);
        offset += size;
        const int flush = i + 1 == segments.size() ? Z_FINISH : Z_NO_FLUSH;
        // deflate without input and without a flush can make no progress and may return
        // Z_BUF_ERROR, which the check below would report. An empty last segment still has to go
        // through, because Z_FINISH writes the final block.
        if (size == 0 && flush != Z_FINISH) {
            continue;
        }
        int code;
        do {
            code = deflate(&z, flush);
        } while (code == Z_OK && (z.avail_in != 0 || flush == Z_FINISH));
        EXPECT_EQ(code, flush == Z_FINISH ? Z_STREAM_END : Z_OK);
    }
    // total_out covers the output of all segments, and it is read before deflateEnd releases the
    // state.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes zlib_deflate(std::span<const uint8_t> data, int level, int strategy) {
    return zlib_deflate(data, {{data.size(), level, strategy}});
}

// ---- running the decoder ---------------------------------------------------

struct Decoded {
    RawDeflateResult result;
    // The bytes read back from dst, exactly bytes_written of them, filled in after a failed decode
    // too so that partial output can be compared.
    Bytes out;
};

// Puts the stream at src and decodes it to dst; the output area is filled
// with a sentinel first so that stray writes show.
Decoded decode(GuestMemory& memory, std::span<const uint8_t> stream, uint32_t src, uint32_t dst, uint32_t capacity,
               size_t expected_size) {
    // The 64 bytes beyond the expected output are the margin in which an overrun can be noticed.
    const size_t fill = expected_size + 64;
    // Without a host pointer for the whole range, the fill goes byte by byte and stops at the
    // first unmapped address. A destination just below the end of a region therefore gets its
    // mapped part filled.
    if (uint8_t* host = memory.raw_pointer(dst, fill)) {
        std::memset(host, kSentinel, fill);
    } else {
        for (size_t i = 0; i < fill && memory.contains(dst + static_cast<uint32_t>(i), 1); ++i) {
            memory.store8(dst + static_cast<uint32_t>(i), kSentinel);
        }
    }
    // Copied after the fill, so that the sentinel cannot overwrite a stream lying within the
    // filled area.
    memory.copy_in(src, stream);
    Decoded decoded{inflate_raw_deflate(memory, dst, capacity, src), {}};
    decoded.out.resize(decoded.result.bytes_written);
    if (!decoded.out.empty()) {
        memory.copy_out(dst, decoded.out);
    }
    return decoded;
}

// The byte after the output is still the sentinel (when it is mapped).
void expect_untouched_after(const GuestMemory& memory, uint32_t dst, uint32_t written) {
    // Relies on decode having filled the area: written may exceed the expected size given to
    // decode by at most 63, or this byte lies beyond the sentinels.
    if (memory.contains(dst + written, 1)) {
        EXPECT_EQ(memory.load8(dst + written), kSentinel) << "a byte past the output was written";
    }
}

// ---- data -------------------------------------------------------------------

enum class Kind { Random, Text, Runs, Periodic };

// The fixed seed makes a failure repeat from run to run. The kinds append pieces of varying
// length, so the loop may overshoot and the result is cut to size at the end; a size of 0 gives an
// empty vector.
Bytes make_data(Kind kind, size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes data;
    data.reserve(size);
    static const char* const words[] = {"the ",    "quick ", "brown ",  "fox ",   "jumps ",  "over ", "lazy ",
                                        "dog, ",   "and ",   "then ",   "runs ",  "away. ",  "PSP ",  "guest ",
                                        "memory ", "\n",     "0x0880 ", "block ", "stored ", "fixed "};
    while (data.size() < size) {
        switch (kind) {
        case Kind::Random:
            data.push_back(static_cast<uint8_t>(random()));
            break;
        case Kind::Text:
            for (const char* c = words[random() % std::size(words)]; *c != 0; ++c) {
                data.push_back(static_cast<uint8_t>(*c));
            }
            break;
        case Kind::Runs:
            // Runs are 1 to 300 bytes long. DEFLATE matches end at 258 bytes, so the longest runs
            // cannot be covered by one literal and one match.
            data.insert(data.end(), 1 + random() % 300, static_cast<uint8_t>(random()));
            break;
        case Kind::Periodic: {
            // Periods of 1 to 40 bytes are repeated for up to 1999 bytes, which invites matches
            // longer than their distance, where the copy reads bytes it has just written.
            const size_t period = 1 + random() % 40;
            const size_t start = data.size();
            for (size_t i = 0; i < period; ++i) {
                data.push_back(static_cast<uint8_t>(random()));
            }
            for (size_t i = 0, n = random() % 2000; i < n; ++i) {
                // Indexed from start instead of through a pointer, because push_back may move the
                // storage. With start 10 and period 3, i = 4 copies data[11].
                data.push_back(data[start + i % period]);
            }
            break;
        }
        }
    }
    data.resize(size);
    return data;
}

// ---- hand-made streams ------------------------------------------------------

class BitWriter {
public:
    // Sends the least significant bit first, as DEFLATE does for header fields and extra bits:
    // bits(6, 3) sends 0, 1, 1.
    void bits(uint32_t value, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            bit((value >> i) & 1);
        }
    }
    // Huffman codes are sent from their most significant bit.
    void code(uint32_t code, uint32_t length) {
        // The test comes before the decrement, so the unsigned index ends at 0 without wrapping
        // inside the body. code(6, 3) sends 1, 1, 0, the reverse of bits(6, 3).
        for (uint32_t i = length; i-- > 0;) {
            bit((code >> i) & 1);
        }
    }
    // Pads with zero bits up to the next byte boundary and adds nothing when already on one. A
    // stored block needs this between its 3-bit header and its length.
    void align() {
        while (position_ % 8 != 0) {
            bit(0);
        }
    }
    void byte(uint8_t value) { bits(value, 8); }
    // Counted in bits. The crafted cases return it as the point where decoding should stop, and
    // the test rounds it up to bytes.
    uint64_t position() const { return position_; }
    uint32_t consumed_bytes() const { return static_cast<uint32_t>((position_ + 7) / 8); }
    const Bytes& bytes() const { return bytes_; }

private:
    void bit(uint32_t value) {
        // A zero byte is appended whenever a new byte begins, so bytes_ holds the bit count
        // divided by 8, rounded up, and the OR below only has to set bits. Position 10 lands in
        // bit 2 of the second byte. The value must be 0 or 1.
        if (position_ % 8 == 0) {
            bytes_.push_back(0);
        }
        bytes_.back() = static_cast<uint8_t>(bytes_.back() | (value << (position_ % 8)));
        ++position_;
    }

    Bytes bytes_;
    uint64_t position_ = 0;
};

struct Code {
    uint32_t bits;
    // 0 marks a symbol without a code; put then writes no bits for it.
    uint32_t length;
};

// RFC 1951 3.2.2, written out independently of the decoder.
std::vector<Code> canonical_codes(const std::vector<uint8_t>& lengths) {
    // Indexed by code length, so the lengths given must be 0 to 15.
    uint32_t count[16] = {};
    for (uint8_t length : lengths) {
        ++count[length];
    }
    // Symbols of length 0 have no code and must not take up code space.
    count[0] = 0;
    uint32_t next[16] = {};
    // The first code of each length follows from the shorter ones. Lengths 2, 1, 3, 3 give starts
    // of 0, 2 and 6 for lengths 1, 2 and 3, so the symbols get 10, 0, 110 and 111.
    for (uint32_t length = 1, code = 0; length < 16; ++length) {
        code = (code + count[length - 1]) << 1;
        next[length] = code;
    }
    std::vector<Code> codes(lengths.size());
    // Codes of equal length are handed out in symbol order. Over-subscribed lengths are not
    // rejected: a third one-bit symbol would get the code 2, which does not fit. The tests use
    // such sets for headers but send no symbols with them.
    for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        if (lengths[symbol] != 0) {
            codes[symbol] = {next[lengths[symbol]]++, lengths[symbol]};
        }
    }
    return codes;
}

// Writes the symbol's code from the fixed table without extra bits: 0x41 goes out as 0x71 in 8
// bits, 256 as seven zero bits and 257 as 1 in 7 bits. Symbols up to 287 are accepted, because 286
// and 287 have codes although they stand for no length, and the invalid-stream cases need them.
void fixed_literal_length(BitWriter& w, uint32_t symbol) {
    if (symbol < 144) {
        w.code(0x30 + symbol, 8);
    } else if (symbol < 256) {
        w.code(0x190 + symbol - 144, 9);
    } else if (symbol < 280) {
        w.code(symbol - 256, 7);
    } else {
        w.code(0xC0 + symbol - 280, 8);
    }
}

// A code-length code that gives every code-length symbol a code.
const std::vector<uint8_t> kAllCodeLengthSymbols = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5};
// A dynamic header sends the lengths of the code-length code in this order, not by symbol number.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct CodeLengthItem {
    uint32_t symbol;
    // The raw extra-bits field, not the run length: symbol 18 with 127 means 11 + 127 = 138 zeros,
    // and symbol 16 with 3 means 3 + 3 = 6 repeats. It is not sent for symbols below 16.
    uint32_t extra = 0;
};

// A dynamic block header: BFINAL, BTYPE 2, the raw HLIT and HDIST fields, all
// 19 code-length lengths, then the code-length symbols.
void dynamic_header(BitWriter& w, bool final_block, uint32_t hlit, uint32_t hdist,
                    const std::vector<uint8_t>& code_length_lengths, const std::vector<CodeLengthItem>& items) {
    w.bits(final_block ? 1 : 0, 1);
    w.bits(2, 2);
    w.bits(hlit, 5);
    w.bits(hdist, 5);
    // The field holds the count minus 4, so 15 announces all 19 lengths.
    w.bits(15, 4);
    for (uint8_t symbol : kCodeLengthOrder) {
        // The field is three bits wide, so a code-length length may be 7 at most.
        w.bits(code_length_lengths[symbol], 3);
    }
    const std::vector<Code> codes = canonical_codes(code_length_lengths);
    // The number of lengths the items describe is not checked against hlit and hdist, so a case
    // can send too many or none at all. The symbols used need a code in code_length_lengths.
    for (const CodeLengthItem& item : items) {
        w.code(codes[item.symbol].bits, codes[item.symbol].length);
        if (item.symbol == 16) {
            w.bits(item.extra, 2);
        } else if (item.symbol == 17) {
            w.bits(item.extra, 3);
        } else if (item.symbol == 18) {
            w.bits(item.extra, 7);
        }
    }
}

// A dynamic block header that sends the given lengths one by one; returns the
// literal/length and distance codes for the block's body.
std::pair<std::vector<Code>, std::vector<Code>> dynamic_header(BitWriter& w, bool final_block,
                                                               const std::vector<uint8_t>& literal_lengths,
                                                               const std::vector<uint8_t>& distance_lengths) {
    std::vector<CodeLengthItem> items;
    for (uint8_t length : literal_lengths) {
        // Lengths 0 to 15 are themselves code-length symbols, so sending them singly needs no
        // repeat symbols and no extra bits.
        items.push_back({length});
    }
    for (uint8_t length : distance_lengths) {
        items.push_back({length});
    }
    // The header fields count from 257 and 1, so the vectors need at least that many entries or
    // the subtraction wraps. The shared code-length code is complete: thirteen 4-bit and six 5-bit
    // codes give 13/16 + 6/32 = 1.
    dynamic_header(w, final_block, static_cast<uint32_t>(literal_lengths.size() - 257),
                   static_cast<uint32_t>(distance_lengths.size() - 1), kAllCodeLengthSymbols, items);
    return {canonical_codes(literal_lengths), canonical_codes(distance_lengths)};
}

std::vector<uint8_t> lengths_with(size_t size, std::initializer_list<std::pair<uint32_t, uint8_t>> set) {
    std::vector<uint8_t> lengths(size, 0);
    for (const auto& [symbol, length] : set) {
        lengths[symbol] = length;
    }
    return lengths;
}

// Sends the code alone. A length or distance symbol that takes extra bits would need them written
// separately; the cases here use symbols without any.
void put(BitWriter& w, const std::vector<Code>& codes, uint32_t symbol) {
    w.code(codes[symbol].bits, codes[symbol].length);
}

// ---- the cases --------------------------------------------------------------

TEST(RawDeflate, DecodesTheSmallStreamsOfTheFormat) {
    struct Case {
        const char* name;
        Bytes stream;
        uint32_t capacity;
        // In these rows 0 is a stream decoded to its end, 1 is output that ran out of room and 2
        // is invalid input.
        uint8_t status;
        uint32_t written;
        // A partly used byte counts as consumed. With no room, the five-literal stream stops after
        // 3 header bits and one 8-bit literal, so 11 bits make 2 bytes; with room for four it
        // stops after 3 + 5 * 8 = 43 bits, which makes 6.
        uint32_t consumed;
        Bytes out;
    };
    const Bytes hello = {0x68, 0x65, 0x6C, 0x6C, 0x6F};
    Bytes abab;
    // The matching stream holds three literals and a match of length 13 at distance 2, so the
    // match must reread bytes it produced itself to reach 16.
    for (int i = 0; i < 8; ++i) {
        abab.insert(abab.end(), {0x61, 0x62});
    }
    const Case cases[] = {
        {"fixed block with only the end code", {0x03, 0x00}, 100, 0, 0, 2, {}},
        {"empty final stored block", {0x01, 0x00, 0x00, 0xFF, 0xFF}, 100, 0, 0, 5, {}},
        {"five fixed literals", {0xCB, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00}, 100, 0, 5, 7, hello},
        {"room for four literals", {0xCB, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00}, 4, 1, 4, 6, {0x68, 0x65, 0x6C, 0x6C}},
        {"five literals, no room", {0xCB, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00}, 0, 1, 0, 2, {}},
        {"overlapping match", {0x4B, 0x4C, 0x4A, 0x44, 0x81, 0x00}, 100, 0, 16, 6, abab},
        // The length-13 match does not fit after the three literals; its
        // codes are counted as consumed.
        {"match past the capacity", {0x4B, 0x4C, 0x4A, 0x44, 0x81, 0x00}, 10, 1, 3, 5, {0x61, 0x62, 0x61}},
        {"block type 3", {0x07}, 100, 2, 0, 1, {}},
        {"non-final block type 3", {0x06, 0x00}, 100, 2, 0, 1, {}},
        {"stored NLEN not the complement", {0x01, 0x01, 0x00, 0xFF, 0xFF, 0x41}, 100, 2, 0, 5, {}},
        // Input after the final block is never read.
        {"bytes after the final block", {0x03, 0x00, 0xFF, 0xFF}, 100, 0, 0, 2, {}},
    };
    // One memory serves all the cases; decode lays down the sentinel again each time, so the
    // output of an earlier case cannot pass for the current one.
    const auto memory = plain_memory();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(*memory, c.stream, kSrc, kDst, c.capacity, 32);
        EXPECT_EQ(d.result.status, c.status);
        EXPECT_EQ(d.result.bytes_written, c.written);
        EXPECT_EQ(d.result.bytes_consumed, c.consumed);
        EXPECT_EQ(d.out, c.out);
        expect_untouched_after(*memory, kDst, d.result.bytes_written);
    }
}

struct Placement {
    const char* name;
    uint32_t src;
    uint32_t dst;
    bool force_slow_stores;
    // A case is skipped for this placement when its data or its compressed stream is larger than
    // this; SIZE_MAX skips none.
    size_t max_size;
    // The stream's last byte lies just before dst (src is ignored).
    bool stream_ends_at_dst = false;
};

// RAM to RAM takes the direct paths; VRAM and scratchpad input is fetched a
// byte at a time through the slow path; output to VRAM, or with slow stores
// forced, goes through the slow stores and aot_copy_lz_match. The last two
// put the output right after the stream, so that it can be read early up to
// its last byte, or before it, so that every byte is read when it is needed.
const Placement kPlacements[] = {
    {"RAM to RAM", kSrc, kDst, false, SIZE_MAX},
    {"RAM to RAM through a mirror", kSrc | 0x40000000, kDst | 0x80000000, false, SIZE_MAX},
    {"RAM to VRAM across a mirror boundary", kSrc, 0x041F0000, false, 0x400000},
    {"VRAM to RAM", 0x04000000, kDst, false, 0x100000},
    {"scratchpad to RAM", 0x00010000, kDst, false, 0x2000},
    {"forced slow stores", kSrc, kDst, true, SIZE_MAX},
    {"output right after the stream in RAM", 0, kDst, false, SIZE_MAX, true},
    {"output before the stream in RAM", kDst + 0x200000, kDst, false, 0x100000},
};

struct Stream {
    const char* name;
    Kind kind;
    size_t size;
    std::vector<Segment> segments;
    // BTYPE of the first block, to show which kind of block the case covers.
    int first_block_type;
};

const std::vector<Stream>& reference_streams() {
    // Built on the first call and shared by the tests after that. The random data at level 9 is
    // listed as block type 0, since zlib falls back to stored blocks when compression would not
    // shrink the data.
    static const std::vector<Stream> streams = {
        {"empty, default", Kind::Text, 0, {{0, 6, Z_DEFAULT_STRATEGY}}, 1},
        {"one byte, stored", Kind::Random, 1, {{0, 0, Z_DEFAULT_STRATEGY}}, 0},
        {"stored random", Kind::Random, 200000, {{0, 0, Z_DEFAULT_STRATEGY}}, 0},
        {"fixed text", Kind::Text, 5000, {{0, 6, Z_FIXED}}, 1},
        {"fixed runs, level 1", Kind::Runs, 300000, {{0, 1, Z_FIXED}}, 1},
        {"fixed periodic, level 9", Kind::Periodic, 100000, {{0, 9, Z_FIXED}}, 1},
        {"dynamic text, level 1", Kind::Text, 1000000, {{0, 1, Z_DEFAULT_STRATEGY}}, 2},
        {"dynamic text, level 6", Kind::Text, 1000000, {{0, 6, Z_DEFAULT_STRATEGY}}, 2},
        {"dynamic periodic, level 9", Kind::Periodic, 400000, {{0, 9, Z_DEFAULT_STRATEGY}}, 2},
        {"dynamic runs, RLE", Kind::Runs, 300000, {{0, 6, Z_RLE}}, 2},
        {"dynamic text, Huffman only", Kind::Text, 100000, {{0, 6, Z_HUFFMAN_ONLY}}, 2},
        {"dynamic random, level 9", Kind::Random, 70000, {{0, 9, Z_DEFAULT_STRATEGY}}, 0},
        {"mixed stored, fixed and dynamic",
         Kind::Text,
         600000,
         {{1001, 6, Z_FIXED},
          {70001, 0, Z_DEFAULT_STRATEGY},
          {50003, 9, Z_DEFAULT_STRATEGY},
          {333, 0, Z_DEFAULT_STRATEGY},
          {20000, 1, Z_FIXED},
          {0, 6, Z_RLE}},
         1},
    };
    return streams;
}

TEST(RawDeflate, MatchesZlibOnEveryBlockTypeAndPlacement) {
    for (const Placement& p : kPlacements) {
        const auto memory = p.force_slow_stores ? forced_slow_memory() : plain_memory();
        // Restarts for each placement but advances only for streams that pass the data size check,
        // so a stream may get different data in a placement that skips some.
        uint32_t seed = 1;
        for (const Stream& s : reference_streams()) {
            if (s.size > p.max_size) {
                continue;
            }
            SCOPED_TRACE(std::string(p.name) + ": " + s.name);
            const Bytes data = make_data(s.kind, s.size, seed++);
            const Bytes stream = zlib_deflate(data, s.segments);
            ASSERT_FALSE(stream.empty());
            // Checked apart from the data size, because stored blocks add headers and can make the
            // stream longer than its data.
            if (stream.size() > p.max_size) {
                continue;
            }
            // Bit 0 of the first byte is the final-block flag and bits 1 and 2 are the block type.
            EXPECT_EQ((stream[0] >> 1) & 3, s.first_block_type);
            // Starting at dst minus the stream size puts the last stream byte at dst - 1.
            const uint32_t src = p.stream_ends_at_dst ? p.dst - static_cast<uint32_t>(stream.size()) : p.src;
            // A capacity of 0xFFFFFFFF sets no practical limit, so the output has to stop by
            // itself at the end of the stream.
            const Decoded d = decode(*memory, stream, src, p.dst, 0xFFFFFFFF, data.size());
            EXPECT_EQ(d.result.status, RawDeflateResult::kComplete);
            EXPECT_EQ(d.result.bytes_written, data.size());
            EXPECT_EQ(d.result.bytes_consumed, stream.size());
            EXPECT_TRUE(d.out == data) << "output differs from the input of zlib";
            expect_untouched_after(*memory, p.dst, d.result.bytes_written);
        }
    }
}

TEST(RawDeflate, CopiesHandMadeStoredBlocks) {
    const Bytes data = make_data(Kind::Random, 70000, 7);
    BitWriter w;
    Bytes expected;
    // A fixed block first leaves the stored header at an odd bit position.
    w.bits(0, 1);
    w.bits(1, 2);
    fixed_literal_length(w, 0x41);
    fixed_literal_length(w, 256);
    expected.push_back(0x41);
    // Covers empty blocks in the middle and at the end, a single byte, and 65535, the most a
    // 16-bit length can hold. The sum of 68536 stays within the 70000 bytes of data.
    const size_t sizes[] = {0, 1, 65535, 3000, 0};
    size_t offset = 0;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        w.bits(i + 1 == std::size(sizes) ? 1 : 0, 1);
        w.bits(0, 2);
        // The fixed block takes 3 + 8 + 7 = 18 bits, so the first stored header ends at bit 21 and
        // is padded to 24. The later headers start on a byte boundary and get 5 bits of padding.
        w.align();
        w.bits(static_cast<uint32_t>(sizes[i]), 16);
        // The second length field must be the bitwise complement of the first, or the block is
        // invalid.
        w.bits(static_cast<uint32_t>(sizes[i]) ^ 0xFFFF, 16);
        for (size_t j = 0; j < sizes[i]; ++j) {
            w.byte(data[offset + j]);
        }
        expected.insert(expected.end(), data.begin() + offset, data.begin() + offset + sizes[i]);
        offset += sizes[i];
    }
    // Confirms with zlib that the hand-made stream is valid before anything is concluded from it.
    // The spare byte of room lets output that is too long show up.
    ASSERT_EQ(zlib_inflate(w.bytes(), expected.size() + 1).out, expected);
    for (const Placement& p : kPlacements) {
        if (w.bytes().size() > p.max_size) {
            continue;
        }
        SCOPED_TRACE(p.name);
        const auto memory = p.force_slow_stores ? forced_slow_memory() : plain_memory();
        const uint32_t src = p.stream_ends_at_dst ? p.dst - static_cast<uint32_t>(w.bytes().size()) : p.src;
        const Decoded d = decode(*memory, w.bytes(), src, p.dst, 0xFFFFFFFF, expected.size());
        EXPECT_EQ(d.result.status, RawDeflateResult::kComplete);
        EXPECT_EQ(d.result.bytes_consumed, w.bytes().size());
        EXPECT_TRUE(d.out == expected);
    }
}

TEST(RawDeflate, StopsAtTheCapacityWithTheBytesBeforeIt) {
    // Two stored blocks of 10 bytes: the second does not fit and is refused
    // whole once its header is read.
    Bytes two_stored = {0x00, 0x0A, 0x00, 0xF5, 0xFF};
    two_stored.insert(two_stored.end(), 10, 0x11);
    two_stored.insert(two_stored.end(), {0x01, 0x0A, 0x00, 0xF5, 0xFF});
    two_stored.insert(two_stored.end(), 10, 0x22);
    const auto memory = plain_memory();
    {
        // The first block takes 5 + 10 stream bytes and the second header 5 more, which gives 20
        // consumed. Only 5 bytes of room are left for the second block's 10, so the output stays
        // at 10.
        const Decoded d = decode(*memory, two_stored, kSrc, kDst, 15, 20);
        EXPECT_EQ(d.result.status, RawDeflateResult::kOutputLimit);
        EXPECT_EQ(d.result.bytes_written, 10u);
        EXPECT_EQ(d.result.bytes_consumed, 20u);
        expect_untouched_after(*memory, kDst, 10);
    }

    uint32_t seed = 100;
    for (const Stream& s : reference_streams()) {
        if (s.size < 1000 || s.size > 300000) {
            continue;
        }
        const Bytes data = make_data(s.kind, s.size, seed++);
        const Bytes stream = zlib_deflate(data, s.segments);
        const auto size = static_cast<uint32_t>(data.size());
        // 258 is the longest DEFLATE match. size - 1 falls one byte short, while size shows that a
        // full output does not keep the decoder from reading the end of the last block.
        for (uint32_t capacity : {0u, 1u, 258u, size / 3, size - 1, size}) {
            SCOPED_TRACE(std::string(s.name) + " capacity " + std::to_string(capacity));
            const Decoded d = decode(*memory, stream, kSrc, kDst, capacity, data.size());
            // A capacity equal to the data size must still complete, so reaching the limit is not
            // an error until another byte has to be written.
            EXPECT_EQ(d.result.status, capacity == size ? RawDeflateResult::kComplete : RawDeflateResult::kOutputLimit);
            EXPECT_LE(d.result.bytes_written, capacity);
            EXPECT_LE(d.result.bytes_consumed, stream.size());
            EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), data.begin()));
            expect_untouched_after(*memory, kDst, d.result.bytes_written);
            // Only a match or a stored block that does not fit can stop short.
            const bool stored = s.kind == Kind::Random || std::any_of(s.segments.begin(), s.segments.end(),
                                                                      [](const Segment& g) { return g.level == 0; });
            // What is refused is at most one match of 258 bytes or one stored block of 65535. At
            // capacity 1000 without stored blocks, at least 742 bytes must have been written.
            EXPECT_GE(d.result.bytes_written + (stored ? 65535u : 258u), std::min(capacity, size));
        }
    }
}

TEST(RawDeflate, StopsAtTheEndOfGuestMemoryAtTheDestination) {
    struct Case {
        const char* name;
        uint32_t dst;
        // Mapped bytes from dst to the end of its region; 0 when dst itself is unmapped.
        uint32_t room;
        int level;
        int strategy;
    };
    // Literal-only streams (Huffman only) stop exactly at the end; matches
    // and stored blocks stop before the one that does not fit.
    const Case cases[] = {
        {"end of RAM, literals", kRamEnd - 77, 77, 6, Z_HUFFMAN_ONLY},
        {"end of RAM, matches", kRamEnd - 1000, 1000, 6, Z_DEFAULT_STRATEGY},
        {"end of RAM, stored", kRamEnd - 1000, 1000, 0, Z_DEFAULT_STRATEGY},
        {"end of the VRAM window, literals", 0x04800000 - 77, 77, 6, Z_HUFFMAN_ONLY},
        {"end of the scratchpad, matches", 0x00014000 - 300, 300, 9, Z_DEFAULT_STRATEGY},
        {"unmapped destination", 0x02000000, 0, 6, Z_DEFAULT_STRATEGY},
    };
    const Bytes data = make_data(Kind::Text, 5000, 3);
    const auto memory = plain_memory();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = zlib_deflate(data, c.level, c.strategy);
        // With the capacity out of the way, the end of the mapped region is what stops the output,
        // and it is reported with the same status as a reached capacity.
        const Decoded d = decode(*memory, stream, kSrc, c.dst, 0xFFFFFFFF, data.size());
        EXPECT_EQ(d.result.status, RawDeflateResult::kOutputLimit);
        EXPECT_LE(d.result.bytes_written, c.room);
        EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), data.begin()));
        if (c.strategy == Z_HUFFMAN_ONLY) {
            EXPECT_EQ(d.result.bytes_written, c.room);
        }
        if (c.level == 0) {
            // The stored block is longer than the 1000 bytes of room and is refused whole, so
            // nothing is written.
            EXPECT_EQ(d.result.bytes_written, 0u);
        }
    }
}

TEST(RawDeflate, InputThatRunsOutOfGuestMemoryIsInvalid) {
    struct Case {
        const char* name;
        // One past the last mapped byte of the region. The stream is placed to end here, so
        // reading one byte too many leaves mapped memory.
        uint32_t end;
    };
    const Case cases[] = {
        {"end of RAM", kRamEnd},
        {"end of the VRAM window", 0x04800000},
        {"end of the scratchpad", 0x00014000},
    };
    const Bytes data = make_data(Kind::Text, 6000, 5);
    const Bytes dynamic = zlib_deflate(data, 6, Z_DEFAULT_STRATEGY);
    const Bytes stored = zlib_deflate(data, 0, Z_DEFAULT_STRATEGY);
    const auto memory = plain_memory();
    for (const Case& c : cases) {
        for (const Bytes* full : {&dynamic, &stored}) {
            // The whole stream, ending at the last mapped byte, decodes: no byte
            // past the final block is fetched.
            for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, full->size() / 2, full->size() - 1}) {
                SCOPED_TRACE(std::string(c.name) + (full == &stored ? " stored" : " dynamic") + " cut " +
                             std::to_string(cut));
                // Drops the last cut bytes. The start address is then computed from the shortened
                // size, so the missing bytes would lie in unmapped memory, not in leftovers of an
                // earlier stream.
                const std::span<const uint8_t> stream(full->data(), full->size() - cut);
                const auto src = c.end - static_cast<uint32_t>(stream.size());
                const Decoded d = decode(*memory, stream, src, kDst, 0xFFFFFFFF, data.size());
                if (cut == 0) {
                    EXPECT_EQ(d.result.status, RawDeflateResult::kComplete);
                    EXPECT_EQ(d.result.bytes_consumed, stream.size());
                    EXPECT_TRUE(d.out == data);
                    continue;
                }
                // Running out of input has no status of its own; it counts as invalid input.
                EXPECT_EQ(d.result.status, RawDeflateResult::kInvalidInput);
                EXPECT_LE(d.result.bytes_consumed, stream.size());
                // Everything zlib can decode from the same bytes is written.
                const ZlibInflate z = zlib_inflate(stream, data.size() + 1);
                // Makes sure zlib also stopped for lack of input, so that the two outputs can be
                // compared in full.
                EXPECT_TRUE(z.needs_input);
                EXPECT_EQ(d.out, z.out);
            }
        }
    }
}

struct Crafted {
    const char* name;
    // The result can be less than the writer's final position when the decoder should stop before
    // the last bits that were written.
    std::function<uint64_t(BitWriter&)> build;  // returns the bits consumed at the stop
    uint8_t status;
    Bytes out;
};

TEST(RawDeflate, StopsOnInvalidStreamsWhereTheyFail) {
    const std::vector<uint8_t> lit_a_end = lengths_with(257, {{'a', 1}, {256, 1}});
    // Static, so that lambdas without a capture can use it; lit_a_end is an ordinary local and
    // needs the capturing lambda. A single one-bit distance code is incomplete, yet accepted.
    static const std::vector<uint8_t> one_distance = {1};
    const Crafted cases[] = {
        {"HLIT of 30",
         [](BitWriter& w) {
             // Sent low bit first, 5 is a final-block bit of 1 followed by block type 2.
             w.bits(5, 3);  // final, dynamic
             // 30 + 257 = 287 literal/length lengths, one more than the format allows. The stop
             // comes after all three count fields: 3 + 5 + 5 + 4 = 17 bits, or 3 bytes.
             w.bits(30, 5);
             w.bits(0, 5);
             w.bits(0, 4);
             return w.position();
         },
         2,
         {}},
        {"over-subscribed code-length code",
         [](BitWriter& w) {
             std::vector<uint8_t> cl(19, 0);
             // Only two one-bit codes can exist. The code is judged after all 19 lengths are read,
             // so the stop lies at the end of the header.
             cl[0] = cl[1] = cl[2] = 1;
             dynamic_header(w, true, 0, 0, cl, {});
             return w.position();
         },
         2,
         {}},
        {"code-length code with no codes",
         [](BitWriter& w) {
             dynamic_header(w, true, 0, 0, std::vector<uint8_t>(19, 0), {});
             return w.position();
         },
         2,
         {}},
        {"repeat of the previous length with none",
         [](BitWriter& w) {
             dynamic_header(w, true, 0, 0, kAllCodeLengthSymbols, {{16}});
             // The repeat is refused before its 2 extra bits are read. The code ends at bit 74 + 5
             // = 79, which is 10 bytes; counting the extra bits would give 81 bits and 11 bytes.
             return w.position() - 2;
         },
         2,
         {}},
        {"zero run past the last length",
         [](BitWriter& w) {
             // 257 + 1 lengths: 138 zeros, then 138 more pass the end.
             dynamic_header(w, true, 0, 0, kAllCodeLengthSymbols, {{18, 127}, {18, 127}});
             return w.position();
         },
         2,
         {}},
        {"repeat past the last length",
         [](BitWriter& w) {
             // 138 + 118 zeros fill the first 256 lengths and the 1 is for symbol 256. Six repeats
             // then reach 263 where only 258 lengths were announced.
             dynamic_header(w, true, 0, 0, kAllCodeLengthSymbols, {{18, 127}, {18, 107}, {1}, {16, 3}});
             return w.position();
         },
         2,
         {}},
        {"end of block without a code",
         [](BitWriter& w) {
             // The two one-bit codes form a complete code, but symbol 256 has none, so the block
             // could never end. The header is refused before any data is decoded.
             dynamic_header(w, true, lengths_with(257, {{'a', 1}, {'b', 1}}), one_distance);
             return w.position();
         },
         2,
         {}},
        {"over-subscribed literal/length code",
         [](BitWriter& w) {
             dynamic_header(w, true, lengths_with(257, {{'a', 1}, {'b', 1}, {256, 1}}), one_distance);
             return w.position();
         },
         2,
         {}},
        {"over-subscribed distance code",
         [&](BitWriter& w) {
             dynamic_header(w, true, lit_a_end, {1, 1, 1});
             return w.position();
         },
         2,
         {}},
        {"incomplete code, used codes only",
         [](BitWriter& w) {
             // 'a' gets the code 0 and 256 gets 10, which leaves 11 unassigned. Such an incomplete
             // code is accepted as long as the gap is not used.
             const auto [lit, dist] = dynamic_header(w, true, lengths_with(257, {{'a', 1}, {256, 2}}), {1});
             put(w, lit, 'a');
             put(w, lit, 'a');
             put(w, lit, 256);
             return w.position();
         },
         0,
         {'a', 'a'}},
        {"incomplete code, unused pattern",
         [](BitWriter& w) {
             const auto [lit, dist] = dynamic_header(w, true, lengths_with(257, {{'a', 1}, {256, 2}}), {1});
             put(w, lit, 'a');
             // The unassigned pattern 11. Decoding fails here, and the literal before it stays
             // written.
             w.code(3, 2);
             return w.position();
         },
         2,
         {'a'}},
        {"empty distance code, literals only",
         [](BitWriter& w) {
             // One distance length of 0 means no distance codes at all, which is fine for a block
             // without matches.
             const auto [lit, dist] = dynamic_header(w, true, lengths_with(258, {{'x', 1}, {256, 2}, {257, 2}}), {0});
             put(w, lit, 'x');
             put(w, lit, 256);
             return w.position();
         },
         0,
         {'x'}},
        {"empty distance code, a match",
         [](BitWriter& w) {
             const auto [lit, dist] = dynamic_header(w, true, lengths_with(258, {{'x', 1}, {256, 2}, {257, 2}}), {0});
             put(w, lit, 'x');
             // The length symbol decodes, but no distance can follow it, so the stop lies right
             // after it and the match writes nothing.
             put(w, lit, 257);
             return w.position();
         },
         2,
         {'x'}},
        {"thirty-two distance codes",
         [](BitWriter& w) {
             const auto [lit, dist] = dynamic_header(w, true, lengths_with(258, {{'x', 1}, {256, 2}, {257, 2}}),
                                                     std::vector<uint8_t>(32, 5));
             put(w, lit, 'x');
             put(w, lit, 257);
             // Distance symbol 0 is distance 1, so the match of length 3 repeats the single 'x' to
             // make four.
             put(w, dist, 0);
             put(w, lit, 256);
             return w.position();
         },
         0,
         {'x', 'x', 'x', 'x'}},
        {"distance code 31 in a dynamic block",
         [](BitWriter& w) {
             const auto [lit, dist] = dynamic_header(w, true, lengths_with(258, {{'x', 1}, {256, 2}, {257, 2}}),
                                                     std::vector<uint8_t>(32, 5));
             put(w, lit, 'x');
             put(w, lit, 257);
             // Symbol 31 has a code but stands for no distance. It is refused when used, not when
             // the header lists it.
             put(w, dist, 31);
             return w.position();
         },
         2,
         {'x'}},
        {"fixed literal/length 286",
         [](BitWriter& w) {
             // Sent low bit first, 3 is a final-block bit of 1 followed by block type 1, the fixed
             // codes.
             w.bits(3, 3);
             fixed_literal_length(w, 'q');
             fixed_literal_length(w, 286);
             return w.position();
         },
         2,
         {'q'}},
        {"fixed literal/length 287",
         [](BitWriter& w) {
             w.bits(3, 3);
             fixed_literal_length(w, 287);
             return w.position();
         },
         2,
         {}},
        {"fixed distance code 30",
         [](BitWriter& w) {
             w.bits(3, 3);
             fixed_literal_length(w, 'q');
             fixed_literal_length(w, 257);
             w.code(30, 5);
             return w.position();
         },
         2,
         {'q'}},
        {"distance beyond the output",
         [](BitWriter& w) {
             w.bits(3, 3);
             fixed_literal_length(w, 'q');
             fixed_literal_length(w, 257);
             w.code(1, 5);  // distance 2
             return w.position();
         },
         2,
         {'q'}},
        {"match at the first byte",
         [](BitWriter& w) {
             w.bits(3, 3);
             fixed_literal_length(w, 258);
             // Distance 1 with nothing written yet, so even the shortest distance reaches before
             // the output.
             w.code(0, 5);
             return w.position();
         },
         2,
         {}},
    };
    const auto memory = plain_memory();
    for (const Crafted& c : cases) {
        SCOPED_TRACE(c.name);
        BitWriter w;
        const uint64_t stop = c.build(w);
        // The bytes before dst are mapped and readable: a reference there is
        // still out of bounds.
        memory->store8(kDst - 1, 'z');
        const Decoded d = decode(*memory, w.bytes(), kSrc, kDst, 1000, 16);
        EXPECT_EQ(d.result.status, c.status);
        // Checks that the decoder stopped at the expected place, to the byte, and not merely that
        // it failed.
        EXPECT_EQ(d.result.bytes_consumed, (stop + 7) / 8);
        EXPECT_EQ(d.out, c.out);
        expect_untouched_after(*memory, kDst, d.result.bytes_written);
    }
}

// Each input byte is read when its first bit is needed, after the output
// written before that, so a stream may rewrite its own unread part.
TEST(RawDeflate, ReadsEachInputByteWhenItIsNeeded) {
    const auto memory = plain_memory();
    // A stored block of 03 00 that lands on the next block, whose own bytes
    // (FF: block type 3) would be invalid.
    const Bytes stored = {0x00, 0x02, 0x00, 0xFD, 0xFF, 0x03, 0x00, 0xFF, 0xFF};
    memory->copy_in(kSrc, stored);
    // The output address is the seventh byte of the stream. The 03 00 copied there replaces FF FF
    // with a final fixed block that holds just the end code, and the decoder has to see the new
    // bytes to complete.
    const RawDeflateResult r = inflate_raw_deflate(*memory, kSrc + 7, 100, kSrc);
    EXPECT_EQ(r.status, RawDeflateResult::kComplete);
    EXPECT_EQ(r.bytes_written, 2u);
    EXPECT_EQ(r.bytes_consumed, 9u);

    // A fixed block writes 00 over byte 3, where the code of the next
    // block's end lies (its bits 24 to 27); the byte's own FF would make it
    // another code.
    BitWriter w;
    w.bits(0, 1);
    w.bits(1, 2);
    fixed_literal_length(w, 0x00);
    fixed_literal_length(w, 256);
    w.bits(1, 1);
    w.bits(1, 2);
    fixed_literal_length(w, 256);
    // The first block takes 3 + 8 + 7 = 18 bits, the second header 3 and the end code 7, so the
    // end code covers bits 21 to 27 and crosses into byte 3.
    ASSERT_EQ(w.position(), 28u);
    Bytes fixed = w.bytes();
    fixed[3] = 0xFF;
    // Room for exactly the one output byte, ample room, and more room than RAM has must all give
    // the same result.
    for (uint32_t capacity : {1u, 100u, 0x10000000u}) {
        // The stream is copied in again each time, because the previous decode overwrote its byte
        // 3.
        memory->copy_in(kSrc, fixed);
        const RawDeflateResult r = inflate_raw_deflate(*memory, kSrc + 3, capacity, kSrc);
        EXPECT_EQ(r.status, RawDeflateResult::kComplete);
        EXPECT_EQ(r.bytes_written, 1u);
        EXPECT_EQ(r.bytes_consumed, 4u);
    }
}

// What zlib decodes from a damaged stream, this decoder decodes too; it
// accepts a little more (incomplete codes, 31 and 32 distance codes).
void expect_agrees_with_zlib(GuestMemory& memory, std::span<const uint8_t> stream, uint32_t capacity) {
    // The stream ends at the last RAM byte, so reading beyond it runs out of input just as zlib
    // does. An empty stream starts at kRamEnd and has no readable byte at all.
    const uint32_t src = kRamEnd - static_cast<uint32_t>(stream.size());
    const Decoded d = decode(memory, stream, src, kDst, capacity, capacity);
    const ZlibInflate z = zlib_inflate(stream, capacity);
    // Whatever the outcome, the bytes both decoders produced must agree; the branches below decide
    // how far the lengths may differ.
    const size_t common = std::min(d.out.size(), z.out.size());
    ASSERT_TRUE(std::equal(d.out.begin(), d.out.begin() + static_cast<std::ptrdiff_t>(common), z.out.begin()));
    if (z.code == Z_STREAM_END) {
        ASSERT_EQ(d.result.status, RawDeflateResult::kComplete);
        ASSERT_EQ(d.out.size(), z.out.size());
        ASSERT_EQ(d.result.bytes_consumed, z.consumed);
    } else if (z.needs_input) {
        // A stored block longer than the room left is refused whole, before
        // its bytes are read.
        if (d.result.status != RawDeflateResult::kOutputLimit) {
            ASSERT_EQ(d.result.status, RawDeflateResult::kInvalidInput);
            ASSERT_EQ(d.out.size(), z.out.size());
        }
    } else if (z.output_full) {
        // zlib filled its output without reaching the end, so completion is ruled out here too.
        // The status may be the output limit or, where an error comes first, invalid input.
        ASSERT_NE(d.result.status, RawDeflateResult::kComplete);
    } else {
        ASSERT_EQ(z.code, Z_DATA_ERROR);
        // A match that does not fit is refused whole, so after an output limit this output may be
        // shorter than zlib's. Otherwise it may be longer, since some codes that zlib rejects are
        // accepted here.
        if (d.result.status != RawDeflateResult::kOutputLimit) {
            ASSERT_GE(d.out.size(), z.out.size());
        }
    }
    ASSERT_LE(d.result.bytes_consumed, stream.size());
}

TEST(RawDeflate, AgreesWithZlibOnDamagedStreams) {
    const auto memory = plain_memory();
    std::mt19937 random(12345);
    uint32_t seed = 1000;
    for (const Stream& s : reference_streams()) {
        // At most 3000 bytes keep the 150 rounds per stream quick. In the mixed stream the first
        // two segments then take all the data.
        const Bytes data = make_data(s.kind, std::min<size_t>(s.size, 3000), seed++);
        const Bytes original = zlib_deflate(data, s.segments);
        for (int round = 0; round < 150; ++round) {
            Bytes stream = original;
            const int flips = 1 + static_cast<int>(random() % 4);
            for (int i = 0; i < flips && !stream.empty(); ++i) {
                // Flips one bit. Two flips may hit the same bit and cancel out, so a round can
                // also run an undamaged stream.
                stream[random() % stream.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
            }
            if (round % 3 == 0 && !stream.empty()) {
                // Every third round also cuts the stream by at least one byte, possibly down to
                // nothing.
                stream.resize(random() % stream.size());
            }
            SCOPED_TRACE(std::string(s.name) + " round " + std::to_string(round));
            expect_agrees_with_zlib(*memory, stream, 1u << 16);
            // A limit of 0 to 3999 often falls inside the output, so damage and lack of room are
            // tested together.
            expect_agrees_with_zlib(*memory, stream, static_cast<uint32_t>(random() % 4000));
        }
    }
    // Bytes with no structure at all.
    for (int round = 0; round < 2000; ++round) {
        Bytes stream(1 + random() % 64);
        for (uint8_t& byte : stream) {
            byte = static_cast<uint8_t>(random());
        }
        SCOPED_TRACE("random bytes " + std::to_string(round));
        expect_agrees_with_zlib(*memory, stream, 1u << 16);
    }
}

// The watch and the VRAM read trace read their switches once per process, so
// these run in a child process, which compares what was printed.
[[noreturn]] void run_in_child(const char* variable, const char* value, uint32_t src, bool on_stdout,
                               const std::string& expected_start) {
    // Both switches are cleared first, so that one inherited from the parent's environment cannot
    // add output. This and the setenv must come before the memory is constructed and used.
    unsetenv("AMBREL_WATCH_WRITE");
    unsetenv("AMBREL_TRACE_VRAM_READS");
    setenv(variable, value, 1);
    GuestMemory memory(k32MiB);
    // The literals "hel", then a match of length 3 at distance 3.
    BitWriter w;
    w.bits(3, 3);
    for (uint32_t symbol : {'h', 'e', 'l'}) {
        fixed_literal_length(w, symbol);
    }
    fixed_literal_length(w, 257);
    // Distance symbol 2 is distance 3, so the match repeats the three literals and the output is
    // "helhel", 6 bytes.
    w.code(2, 5);
    fixed_literal_length(w, 256);
    memory.copy_in(src, w.bytes());
    // Capturing starts after the stream is copied in, so output caused by that copy is not
    // compared, and it ends before the failure report below is printed.
    on_stdout ? testing::internal::CaptureStdout() : testing::internal::CaptureStderr();
    const RawDeflateResult r = inflate_raw_deflate(memory, 0x08800000, 100, src);
    const std::string printed =
        on_stdout ? testing::internal::GetCapturedStdout() : testing::internal::GetCapturedStderr();
    // Only the start of the printed text is compared; further lines after it are accepted.
    if (r.status != 0 || r.bytes_written != 6 || printed.compare(0, expected_start.size(), expected_start) != 0) {
        std::fprintf(stderr, "status %d, %u written\nprinted:\n%s\nexpected:\n%s\n", r.status, r.bytes_written,
                     printed.c_str(), expected_start.c_str());
        std::exit(1);
    }
    // The exit code is how the result reaches the parent test: 0 for a match and 1 for a
    // difference.
    std::exit(0);
}

TEST(RawDeflate, WriteWatchSeesEveryOutputByte) {
    // The threadsafe style starts the test program anew for the child instead of just forking it,
    // so switches already read in the parent are not carried over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string who = "[watch-write] uid=-1 name= pc=0x00000000 ";
    // The four lines cover the output from the watched address on: the third literal and the three
    // match bytes. The match therefore has to be reported one byte at a time, like the literals,
    // and not as one copy.
    const std::string expected = who + "op=store8 address=0x08800002 size=1 old=0x0 new=0x6c\n" + who +
                                 "op=store8 address=0x08800003 size=1 old=0x0 new=0x68\n" + who +
                                 "op=store8 address=0x08800004 size=1 old=0x0 new=0x65\n" + who +
                                 "op=store8 address=0x08800005 size=1 old=0x0 new=0x6c\n";
    EXPECT_EXIT(run_in_child("AMBREL_WATCH_WRITE", "0x08800002", kSrc, false, expected), testing::ExitedWithCode(0),
                "");
}

TEST(RawDeflate, VramReadTraceSeesTheInput) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The source lies in VRAM here, so the decoder's own input fetches are what the trace reports.
    // The expected range is the 64 KiB that begin at the stream.
    EXPECT_EXIT(run_in_child("AMBREL_TRACE_VRAM_READS", "", 0x04030000, true,
                             "[vram] guest reads 0x4030000-0x4040000: 1 loads\n"),
                testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ambrel
