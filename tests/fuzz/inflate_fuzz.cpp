// Runs the guest-memory DEFLATE decoder against zlib's inflate: on the input
// taken as a raw stream, and on the input compressed by zlib. The first input
// byte chooses where the stream and the output lie and how zlib compresses.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "core/guest_memory.h"
#include "core/inflate.h"
#include "tests/core/zlib_reference.h"

namespace {

using ambrel::GuestMemory;
using ambrel::RawDeflateResult;
using ambrel::zlib_reference::zlib_inflate;
using ambrel::zlib_reference::ZlibInflate;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRamSize = 0x2000000;
constexpr uint32_t kRamEnd = ambrel::kRamBase + kRamSize;
constexpr uint32_t kVramWindowEnd = 0x04800000;
constexpr uint32_t kScratchpadEnd = ambrel::kScratchpadBase + ambrel::kScratchpadSize;
constexpr uint32_t kRawCapacity = 1u << 18;

[[noreturn]] void fail(const char* what, const RawDeflateResult& r, size_t zlib_size) {
    std::fprintf(stderr, "inflate_fuzz: %s (status %d, %u written, %u consumed; zlib wrote %zu)\n", what, r.status,
                 r.bytes_written, r.bytes_consumed, zlib_size);
    std::abort();
}

GuestMemory& memory() {
    static GuestMemory* const instance = [] {
        unsetenv("AMBREL_WATCH_WRITE");
        return new GuestMemory(kRamSize);
    }();
    return *instance;
}

struct Decoded {
    RawDeflateResult result;
    Bytes out;
};

Decoded decode(std::span<const uint8_t> stream, uint32_t src, uint32_t dst, uint32_t capacity) {
    GuestMemory& m = memory();
    if (!stream.empty()) {
        m.copy_in(src, stream);
    }
    Decoded d{ambrel::inflate_raw_deflate(m, dst, capacity, src), {}};
    if (d.result.bytes_written > capacity) {
        fail("wrote more than the capacity", d.result, 0);
    }
    d.out.resize(d.result.bytes_written);
    if (!d.out.empty()) {
        m.copy_out(dst, d.out);
    }
    return d;
}

// The stream ends at the last byte of a mapped part, so reading past it is
// reading outside guest memory. Up to the first point where zlib fails both
// decode the same; past it this decoder may go on, since it also accepts
// incomplete codes and 31 or 32 distance codes.
void check_raw(std::span<const uint8_t> stream, uint32_t end, uint32_t dst, uint32_t capacity) {
    const Decoded d = decode(stream, end - static_cast<uint32_t>(stream.size()), dst, capacity);
    const ZlibInflate z = zlib_inflate(stream, capacity);
    const RawDeflateResult& r = d.result;
    const size_t common = std::min(d.out.size(), z.out.size());
    if (!std::equal(d.out.begin(), d.out.begin() + static_cast<std::ptrdiff_t>(common), z.out.begin())) {
        fail("output differs from zlib's", r, z.out.size());
    }
    if (r.bytes_consumed > stream.size()) {
        fail("consumed more than the stream", r, z.out.size());
    }
    if (z.code == Z_STREAM_END) {
        if (r.status != RawDeflateResult::kComplete || d.out.size() != z.out.size() || r.bytes_consumed != z.consumed) {
            fail("zlib finished the stream, the decoder did not", r, z.out.size());
        }
    } else if (z.needs_input) {
        // A stored block longer than the room left is refused before its bytes are read.
        if (r.status != RawDeflateResult::kOutputLimit &&
            (r.status != RawDeflateResult::kInvalidInput || d.out.size() != z.out.size())) {
            fail("zlib ran out of input, the decoder did not", r, z.out.size());
        }
    } else if (z.output_full) {
        if (r.status == RawDeflateResult::kComplete) {
            fail("zlib filled the output, the decoder finished", r, z.out.size());
        }
    } else if (r.status != RawDeflateResult::kOutputLimit && d.out.size() < z.out.size()) {
        fail("the decoder stopped before zlib's error", r, z.out.size());
    }
}

Bytes zlib_deflate(std::span<const uint8_t> data, int level, int strategy) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
    Bytes out(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
        std::fprintf(stderr, "inflate_fuzz: deflate did not finish\n");
        std::abort();
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void check_compressed(std::span<const uint8_t> data, uint8_t mode, uint32_t src, uint32_t dst) {
    static constexpr int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    const Bytes stream = zlib_deflate(data, mode % 10, kStrategies[(mode / 10) % 5]);
    const auto size = static_cast<uint32_t>(data.size());
    const Decoded d = decode(stream, src, dst, size);
    if (d.result.status != RawDeflateResult::kComplete || d.result.bytes_consumed != stream.size() ||
        !std::equal(d.out.begin(), d.out.end(), data.begin(), data.end())) {
        fail("a zlib stream did not decode to its input", d.result, data.size());
    }
    if (size != 0) {
        const Decoded short_of_room = decode(stream, src, dst, size - 1);
        if (short_of_room.result.status != RawDeflateResult::kOutputLimit ||
            !std::equal(short_of_room.out.begin(), short_of_room.out.end(), data.begin())) {
            fail("one byte too little room did not stop at the limit", short_of_room.result, data.size());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0 || size > 0x10000) {
        return 0;
    }
    const uint8_t mode = bytes[0];
    const std::span<const uint8_t> data(bytes + 1, size - 1);
    // Input in RAM (read a word ahead), or in VRAM or the scratchpad (read
    // through the slow path a byte at a time); output to RAM, or to VRAM
    // (slow stores and aot_copy_lz_match), once across a mirror boundary.
    // Input and output never share storage, also through the VRAM mirrors.
    struct Placement {
        uint32_t raw_end;
        uint32_t src;
        uint32_t dst;
    };
    const bool fits_scratchpad = data.size() <= 0x2000;
    const Placement placements[] = {
        {kRamEnd, 0x08100000, 0x08800000},
        {kVramWindowEnd, 0x04000000, 0x08800000},
        {kRamEnd, 0x08100000, 0x041F8000},
        {fits_scratchpad ? kScratchpadEnd : kVramWindowEnd, fits_scratchpad ? 0x00010000u : 0x04000000u, 0x04100000},
    };
    const Placement& p = placements[mode & 3];
    const uint32_t capacity = (mode & 4) != 0 ? kRawCapacity : mode * 16u;
    check_raw(data, p.raw_end, p.dst, capacity);
    check_compressed(data, mode, p.src, p.dst);
    return 0;
}
