/*
 * Computes SHA-256 over data that arrives in pieces. Sha256::update passes full 64-byte blocks to
 * a block function and holds back the remainder; finish pads that remainder, runs the last one or
 * two blocks and returns the object to its starting state. The block function is picked once per
 * process, using the processor's SHA instructions where present and plain C++ otherwise, and both
 * work on the same eight-word state. sha256_bytes and sha256_file run this sequence for a buffer
 * and for a file.
 */
#include "config/sha256.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/file_stream.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VESK_SHA256_X86 1
#endif

namespace ambrel {

namespace {

// Read by both block functions, one entry per round in portable() and four at a time in
// accelerated(), so the order matters to both.
constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// `n` must lie between 1 and 31, because 0 would shift by the full 32 bits, which is undefined.
// The calls here use 2 to 25.
constexpr uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

uint32_t load_be32(const uint8_t* p) {
    // Bytes 61 62 63 80 give 0x61626380 on a machine of either byte order, with no need for
    // alignment. Widening each byte first keeps the shift by 24 out of the sign bit of an int.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

using BlockFunction = void (*)(uint32_t*, const uint8_t*, size_t);

BlockFunction block_function() {
    // The processor is asked on the first call only; initialisation of a local static is also safe
    // when several threads arrive together.
    static const BlockFunction chosen = sha256_blocks::accelerated_available()
                                            ? &sha256_blocks::accelerated
                                            : &sha256_blocks::portable;
    return chosen;
}

}  // namespace

namespace sha256_blocks {

void portable(uint32_t* state, const uint8_t* data, size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = load_be32(data + 4 * i);
        }
        // Each further word depends on four earlier ones: w[16] comes from w[0], w[1], w[9] and
        // w[14]. Unsigned sums wrap modulo 2^32, as the algorithm requires.
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const uint32_t choose = (e & f) ^ (~e & g);
            const uint32_t t1 = h + s1 + choose + kRoundConstants[i] + w[i];
            const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = s0 + majority;
            // The variables move along by one place, starting from h, so that each takes its
            // neighbour's value before that is overwritten. For the same reason `e` must use `d`
            // before `d` receives `c`.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The result is added to the state from before the block, not stored over it; this chains
        // each block to those before it.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if VESK_SHA256_X86

// Asked of the processor itself: clang 14 does not know "sha" as a feature
// name for __builtin_cpu_supports.
bool accelerated_available() {
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    // Taken out now because the next query overwrites ecx.
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    // Both features are required: accelerated() uses SSE4.1 blends besides the SHA instructions,
    // and running either on a processor without it would be an illegal instruction.
    return sse41 && (ebx & bit_SHA) != 0;
}

// The SHA instructions work on the state as the pairs ABEF and CDGH and
// take two rounds per instruction, four message words at a time.
__attribute__((target("sha,sse4.1"))) void accelerated(uint32_t* state, const uint8_t* data,
                                                        size_t blocks) {
    // Reverses the bytes within each 32-bit word, as load_be32 does for a single word.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // The names list lanes from the highest down, so `dcba` has a in its lowest lane. These four
    // steps regroup the state once before the loop, and the block after the loop undoes it, so no
    // block pays for the conversion.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        __m128i w[4];
        for (int g = 0; g < 4; ++g) {
            w[g] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byte_swap);
        }
#pragma GCC unroll 16
        // `w` is a ring of the last four vectors, 16 message words. Unrolling lets the `g & 3`
        // indices be settled at compile time.
        for (int g = 0; g < 16; ++g) {
            if (g >= 4) {
                // w[g & 3] still holds words 4g-16.., the oldest of the window.
                __m128i next = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
                // Adds the words seven places back, which straddle two vectors: for g = 4, which
                // makes words 16 to 19, these are words 9 to 12. The msg1 step before it and the
                // msg2 step after it supply the remaining terms.
                next = _mm_add_epi32(next, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
                w[g & 3] = _mm_sha256msg2_epu32(next, w[(g + 3) & 3]);
            }
            __m128i message = _mm_add_epi32(
                w[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * g)));
            // Two rounds yield a new ABEF, while the old ABEF becomes the new CDGH. The result
            // therefore goes into `cdgh`, and the second instruction swaps the roles back, so both
            // names are right again after each pass.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            // The instruction reads only the two low words of `message`, so the upper two are
            // moved down for the next two rounds.
            message = _mm_shuffle_epi32(message, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

#else

bool accelerated_available() {
    return false;
}

// Keeps the function defined on other processors, where it gives the same answers through
// portable().
void accelerated(uint32_t* state, const uint8_t* data, size_t blocks) {
    portable(state, data, blocks);
}

#endif

}  // namespace sha256_blocks

Sha256::Sha256() : state_(kInitialState) {}

void Sha256::update(std::span<const uint8_t> bytes) {
    const uint8_t* data = bytes.data();
    size_t size = bytes.size();
    total_bytes_ += size;
    // Tops up a block left over from an earlier call. With 10 bytes held and 100 arriving, 54
    // complete the block and 46 remain to be stored below.
    if (block_used_ > 0) {
        const size_t take = std::min(size, block_.size() - block_used_);
        std::copy_n(data, take, block_.data() + block_used_);
        block_used_ += take;
        data += take;
        size -= take;
        if (block_used_ < block_.size()) {
            return;
        }
        block_function()(state_.data(), block_.data(), 1);
        block_used_ = 0;
    }
    // Whole blocks are hashed straight from the caller's memory without passing through block_.
    const size_t whole = size / 64;
    if (whole > 0) {
        block_function()(state_.data(), data, whole);
        data += whole * 64;
        size -= whole * 64;
    }
    // At most 63 bytes are left here, so between calls block_used_ stays below 64; finish() relies
    // on this for its padding.
    std::copy_n(data, size, block_.data());
    block_used_ = size;
}

std::array<uint8_t, 32> Sha256::finish() {
    // The length counts message bytes only; the padding goes directly to the block function and so
    // never enters total_bytes_.
    const uint64_t bit_length = total_bytes_ * 8;
    // 0x80, then zeros up to 56 bytes into a block, then the length; when
    // fewer than nine bytes are left the padding runs into a second block.
    uint8_t tail[128] = {};
    std::copy_n(block_.data(), block_used_, tail);
    tail[block_used_] = 0x80;
    // With 55 bytes held, the marker and the eight length bytes fill one block exactly; with 56
    // they no longer fit and two blocks are run.
    const size_t tail_size = block_used_ < 56 ? 64 : 128;
    for (int i = 0; i < 8; ++i) {
        // Writes the length backwards from the end, most significant byte first. For a three-byte
        // message it is 24 bits, so the last byte is 0x18 and the seven before it stay zero.
        tail[tail_size - 1 - i] = static_cast<uint8_t>(bit_length >> (8 * i));
    }
    block_function()(state_.data(), tail, tail_size / 64);

    std::array<uint8_t, 32> digest{};
    for (size_t i = 0; i < 8; ++i) {
        for (size_t j = 0; j < 4; ++j) {
            // Each state word is written most significant byte first, with shifts of 24, 16, 8 and
            // 0.
            digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
        }
    }
    // Resetting here lets the same object hash another message.
    state_ = kInitialState;
    block_used_ = 0;
    total_bytes_ = 0;
    return digest;
}

std::string sha256_hex(std::span<const uint8_t, 32> digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(64, '0');
    for (size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    return text;
}

std::string sha256_bytes(std::span<const uint8_t> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return sha256_hex(hash.finish());
}

std::string sha256_file(const std::filesystem::path& path) {
    platform::InputFileStream in(path);
    if (!in) {
        throw Error("Cannot open file for SHA-256: " + path.string());
    }
    // Large pieces let the stream read straight into the buffer, so the file
    // is hashed as fast as it can be read. The buffer is left unfilled: at
    // start-up the file is a small executable, and filling a whole piece
    // would cost more than hashing it.
    constexpr size_t kPiece = size_t{1} << 20;
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kPiece]);
    Sha256 hash;
    for (;;) {
        in.read(reinterpret_cast<char*>(buffer.get()), static_cast<std::streamsize>(kPiece));
        if (in.bad()) {
            throw Error("Cannot read file for SHA-256: " + path.string());
        }
        // The last read normally comes up short, which sets eof and fail but not bad, and gcount()
        // tells how many bytes are valid. When the file ends exactly on a piece boundary, one more
        // read delivers zero bytes and update() changes nothing.
        const auto got = static_cast<size_t>(in.gcount());
        hash.update(std::span<const uint8_t>(buffer.get(), got));
        if (in.eof()) {
            break;
        }
    }
    return sha256_hex(hash.finish());
}

}  // namespace ambrel
