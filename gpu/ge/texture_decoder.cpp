/*
 * Turns a texture in guest memory into one 32-bit colour per texel, either at once or in two steps
 * through a snapshot. The direct path checks the range, copies the bytes into a per-thread buffer,
 * undoes the swizzle and converts row by row; switches can select the texel-by-texel decoder
 * instead or run it as a comparison. The snapshot path first copies texels and CLUT, so that the
 * later decode needs no guest memory. Both share the row decoder, which gets its CLUT reader as a
 * parameter. The output starts out black, and texels without bytes behind them stay black.
 * Block-compressed formats are handed to decode_blocks, on the direct path only.
 */
#include "gpu/ge/texture_decoder.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "config/env.h"
#include "core/guest_memory.h"
#include "gpu/ge/texture_texels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvane::gpu {

namespace texels {

// The distance from one row to the next follows the buffer width, which may differ from the
// texture width; a zero buffer width falls back to the latter. 480 texels of 4 bits take 240
// bytes. A format without a texel size gives 0.
uint32_t row_bytes(const TextureState& state) {
    const uint32_t width = state.buffer_width != 0 ? state.buffer_width : state.width;
    return static_cast<uint32_t>(uint64_t{bits_per_texel(state.format)} * width / 8);
}

}  // namespace texels

namespace {

using namespace texels;

// One buffer per thread, kept for the thread's life so that decoding
// allocates nothing once it has grown; a fresh one per call when reuse is
// switched off.
class ThreadBuffer {
public:
    // The choice is made once, at construction. A reused buffer still holds the bytes of its last
    // use, so the user has to size and fill it.
    explicit ThreadBuffer(std::vector<uint8_t>& per_thread)
        : buffer(texture_decode_switches().no_buffer_reuse ? own : per_thread) {}
    std::vector<uint8_t>& get() { return buffer; }

private:
    std::vector<uint8_t> own;
    std::vector<uint8_t>& buffer;
};

// Two buffers, because unswizzle_texels fills its scratch copy while the byte buffer still holds
// the texture it is rearranging.
thread_local std::vector<uint8_t> byte_buffer;
thread_local std::vector<uint8_t> scratch_buffer;

// Rearranges 16-byte x 8-row blocks into rows; leaves textures whose rows are
// not whole blocks as they are.
void unswizzle_texels(uint8_t* bytes, uint32_t row_bytes, uint32_t height) {
    if (row_bytes == 0 || row_bytes % 16 != 0 || height % 8 != 0) {
        return;
    }
    ThreadBuffer scratch(scratch_buffer);
    std::vector<uint8_t>& copy = scratch.get();
    const uint64_t total = uint64_t{row_bytes} * height;
    // The rearranged rows are written over the input, so the blocks have to be read from a copy.
    copy.assign(bytes, bytes + total);
    const uint32_t blocks = row_bytes / 16;
    const uint8_t* in = copy.data();
    for (uint32_t by = 0; by < height / 8; ++by) {
        for (uint32_t bx = 0; bx < blocks; ++bx) {
            for (uint32_t r = 0; r < 8; ++r) {
                // The input runs block after block, the output row after row. With rows of 32
                // bytes, row 1 of block 1 is read from offset 128 + 16 = 144 and written to 32 +
                // 16 = 48.
                std::memcpy(bytes + (uint64_t{by} * 8 + r) * row_bytes + bx * 16, in, 16);
                in += 16;
            }
        }
    }
}

uint32_t clut_lookup(const TextureState& state, uint32_t entry, const ambrel::GuestMemory& memory) {
    const ClutMode mode(state);
    const uint32_t address = state.clut_address + entry * mode.entry_bytes();
    // An entry outside guest memory cannot be read: black, like any texel
    // that cannot be read, rather than an error in the middle of a draw.
    if (!memory.contains(address, mode.entry_bytes())) {
        return kBlack;
    }
    // Format 3 entries are complete 32-bit colours; the others are 16-bit values that still need
    // converting.
    return mode.format == 3 ? memory.load32(address) : direct_color(mode.format, memory.load16(address));
}

// The counterpart of clut_lookup for a copied CLUT: an entry past the end of the copy is black,
// just as one outside guest memory is there.
uint32_t snapshot_clut_lookup(const TextureState& state, uint32_t entry, const std::vector<uint8_t>& clut) {
    const ClutMode mode(state);
    const uint64_t offset = uint64_t{entry} * mode.entry_bytes();
    if (offset + mode.entry_bytes() > clut.size()) {
        return kBlack;
    }
    // Zeroed first, because a 2-byte entry fills only the low half of the value on a little-endian
    // host.
    uint32_t value = 0;
    std::memcpy(&value, clut.data() + offset, mode.entry_bytes());
    return direct_color(mode.format, value);
}

// The texel value at (x, y), or false when its bytes lie beyond `total`.
bool texel_value(const uint8_t* bytes, uint64_t total, uint32_t row_bytes, uint32_t bits, uint32_t x,
                 uint32_t y, uint32_t& value) {
    const uint64_t row = uint64_t{y} * row_bytes;
    if (bits == 4) {
        const uint64_t at = row + x / 2;
        if (at >= total) {
            return false;
        }
        // The low four bits are the left texel of a pair: x = 5 reads the high half of byte 2 of
        // its row.
        value = (x & 1) != 0 ? bytes[at] >> 4 : bytes[at] & 0xF;
        return true;
    }
    const uint32_t size = bits / 8;
    const uint64_t at = row + uint64_t{x} * size;
    // The last byte of the texel has to lie inside as well, so a texel cut off by the end counts
    // as missing.
    if (at + size > total) {
        return false;
    }
    value = 0;
    std::memcpy(&value, bytes + at, size);
    return true;
}

// Texel by texel, with every CLUT entry looked up afresh: the reference the
// row decoder is checked against.
void decode_texels_generic(const ambrel::GuestMemory& memory, const TextureState& state,
                           const uint8_t* bytes, uint64_t total, uint32_t row_bytes,
                           std::vector<uint32_t>& out) {
    const uint32_t bits = bits_per_texel(state.format);
    const uint32_t format = static_cast<uint32_t>(state.format);
    const ClutMode mode(state);
    for (uint32_t y = 0; y < state.height; ++y) {
        for (uint32_t x = 0; x < state.width; ++x) {
            uint32_t value = 0;
            if (!texel_value(bytes, total, row_bytes, bits, x, y, value)) {
                // Leaves the black that the caller filled in beforehand.
                continue;
            }
            out[uint64_t{y} * state.width + x] =
                indexed(state.format) ? clut_lookup(state, mode.entry(value), memory) : direct_color(format, value);
        }
    }
}

#if defined(__SSE2__)
// Eight texels per step. The channel rules in 16-bit lanes: a 5-bit v gives
// (v x 2106) >> 8 and a 6-bit v gives 4 v + ((v x 3121) >> 16), both equal
// to v x 255 / (2^n - 1) truncated for every v; a 4-bit v gives v x 17.
inline __m128i expand5_lanes(__m128i v) { return _mm_srli_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(2106)), 8); }
// For v = 63 this gives 252 + 3 = 255, since 63 x 3121 = 196623 and its upper 16 bits are 3.
inline __m128i expand6_lanes(__m128i v) {
    return _mm_add_epi16(_mm_slli_epi16(v, 2), _mm_mulhi_epu16(v, _mm_set1_epi16(3121)));
}

// r, g, b, a in the low bytes of 16-bit lanes, packed into eight RGBA8 words.
inline void store_rgba(__m128i r, __m128i g, __m128i b, __m128i a, uint32_t* out) {
    // Each input lane must be at most 255, or it would spill into its neighbour. Interleaving the
    // rg and ba lanes then puts the bytes of each word in the order r, g, b, a.
    const __m128i rg = _mm_or_si128(r, _mm_slli_epi16(g, 8));
    const __m128i ba = _mm_or_si128(b, _mm_slli_epi16(a, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(rg, ba));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(rg, ba));
}

// Reads 16 bytes and writes eight words, neither needing alignment. The caller has to make sure
// that eight whole texels remain.
template <TextureFormat F>
inline void convert_8_texels(const uint8_t* row, uint32_t* out) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i five = _mm_set1_epi16(0x1F);
    if constexpr (F == TextureFormat::rgb565) {
        store_rgba(expand5_lanes(_mm_and_si128(v, five)),
                   expand6_lanes(_mm_and_si128(_mm_srli_epi16(v, 5), _mm_set1_epi16(0x3F))),
                   expand5_lanes(_mm_srli_epi16(v, 11)), _mm_set1_epi16(0xFF), out);
    } else if constexpr (F == TextureFormat::rgba5551) {
        // For alpha, the arithmetic shift spreads bit 15 over the lane, and the logical shift by 8
        // leaves 0xFF when the bit was set and 0 when it was clear.
        store_rgba(expand5_lanes(_mm_and_si128(v, five)), expand5_lanes(_mm_and_si128(_mm_srli_epi16(v, 5), five)),
                   expand5_lanes(_mm_and_si128(_mm_srli_epi16(v, 10), five)),
                   _mm_srli_epi16(_mm_srai_epi16(v, 15), 8), out);
    } else {
        // Reached for rgba4444, the one other format decode_rows instantiates. Multiplying by 17
        // repeats the four bits: 0xA becomes 0xAA.
        const __m128i four = _mm_set1_epi16(0xF);
        const __m128i times17 = _mm_set1_epi16(17);
        store_rgba(_mm_mullo_epi16(_mm_and_si128(v, four), times17),
                   _mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(v, 4), four), times17),
                   _mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(v, 8), four), times17),
                   _mm_mullo_epi16(_mm_srli_epi16(v, 12), times17), out);
    }
}
#endif

// F selects the vector rules and Convert the scalar ones; they must agree, because one row can use
// both. With SSE2, a row of 19 texels takes 16 in vector steps, 2 as a pair and 1 alone.
template <TextureFormat F, uint32_t (*Convert)(uint32_t)>
void convert_16bit_row(const uint8_t* row, uint32_t count, uint32_t* out) {
    uint32_t x = 0;
#if defined(__SSE2__)
    for (; x + 8 <= count; x += 8) {
        convert_8_texels<F>(row + 2 * x, out + x);
    }
#endif
    // Two texels per 32-bit read.
    for (; x + 2 <= count; x += 2) {
        uint32_t pair;
        std::memcpy(&pair, row + 2 * x, 4);
        out[x] = Convert(pair & 0xFFFF);
        out[x + 1] = Convert(pair >> 16);
    }
    // An odd last texel is read as two bytes, since a 32-bit read could run past the end of the
    // data.
    if (x < count) {
        uint16_t last;
        std::memcpy(&last, row + 2 * x, 2);
        out[x] = Convert(last);
    }
}

// Row by row, with the CLUT decoded once per call into a table of its 512
// entries; gives the same words as decode_texels_generic.
template <typename Lookup>
void decode_rows(const TextureState& state, const uint8_t* bytes, uint64_t total, uint32_t row_bytes,
                 Lookup&& lookup, std::vector<uint32_t>& out) {
    const uint32_t bits = bits_per_texel(state.format);
    const ClutMode mode(state);
    std::array<uint32_t, kClutEntries> clut;
    // A direct table for the 4- and 8-bit indices saves the entry arithmetic.
    std::array<uint32_t, 256> by_index;
    // Both tables start uninitialised, so for_each_entry has to visit each entry that mode.entry
    // can yield for this index width.
    if (indexed(state.format)) {
        mode.for_each_entry(bits, [&](uint32_t entry) { clut[entry] = lookup(entry); });
        if (bits <= 8) {
            for (uint32_t i = 0; i < (1u << bits); ++i) {
                by_index[i] = clut[mode.entry(i)];
            }
        }
    }
    for (uint32_t y = 0; y < state.height; ++y) {
        const uint64_t start = uint64_t{y} * row_bytes;
        if (start >= total) {
            break;
        }
        const uint64_t room = total - start;
        // The number of whole texels left in the data. With 100 bytes in rows of 64, row 1 has 36
        // bytes, enough for 72 texels of 4 bits or 18 of 16 bits. A format of 0 bits would divide
        // by zero here; both callers turn away format values above 7 first.
        const uint64_t fit = bits == 4 ? room * 2 : room / (bits / 8);
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(state.width, fit));
        const uint8_t* row = bytes + start;
        uint32_t* dst = out.data() + uint64_t{y} * state.width;
        switch (state.format) {
        case TextureFormat::rgb565:
            convert_16bit_row<TextureFormat::rgb565, ge_colors::color_565>(row, count, dst);
            break;
        case TextureFormat::rgba5551:
            convert_16bit_row<TextureFormat::rgba5551, ge_colors::color_5551>(row, count, dst);
            break;
        case TextureFormat::rgba4444:
            convert_16bit_row<TextureFormat::rgba4444, ge_colors::color_4444>(row, count, dst);
            break;
        // These texels are already in the output layout, so the row is copied unchanged.
        case TextureFormat::rgba8888:
            std::memcpy(dst, row, uint64_t{count} * 4);
            break;
        case TextureFormat::clut4:
            for (uint32_t x = 0; x < count; ++x) {
                const uint8_t pair = row[x / 2];
                dst[x] = by_index[(x & 1) != 0 ? pair >> 4 : pair & 0xF];
            }
            break;
        case TextureFormat::clut8:
            for (uint32_t x = 0; x < count; ++x) {
                dst[x] = by_index[row[x]];
            }
            break;
        case TextureFormat::clut16:
            for (uint32_t x = 0; x < count; ++x) {
                uint16_t index;
                std::memcpy(&index, row + 2 * x, 2);
                // A 16-bit index can be far larger than the table; mode.entry has to bring it into
                // range first.
                dst[x] = clut[mode.entry(index)];
            }
            break;
        case TextureFormat::clut32:
            for (uint32_t x = 0; x < count; ++x) {
                uint32_t index;
                std::memcpy(&index, row + 4 * x, 4);
                dst[x] = clut[mode.entry(index)];
            }
            break;
        default:
            return;
        }
    }
}

// Works on the bytes after unswizzling, so it compares the conversion and the CLUT handling, not
// the copy or the rearranging before them.
void check_against_generic(const ambrel::GuestMemory& memory, const TextureState& state, const uint8_t* bytes,
                           uint64_t total, uint32_t row_bytes, const std::vector<uint32_t>& fast) {
    std::vector<uint32_t> generic(fast.size(), kBlack);
    decode_texels_generic(memory, state, bytes, total, row_bytes, generic);
    TextureDecodeCheck& check = texture_decode_check();
    ++check.compared;
    const bool differs = generic != fast;
    if (differs) {
        ++check.differed;
    }
    // Prints at each difference and otherwise at every 25th comparison, as a sign that the check
    // is running.
    if (differs || check.compared % 25 == 0) {
        std::printf("[texture-check] %llu textures compared, %llu differed\n",
                    static_cast<unsigned long long>(check.compared),
                    static_cast<unsigned long long>(check.differed));
        std::fflush(stdout);
    }
}

}  // namespace

// Gives 0 for formats without a fixed texel size here, the block-compressed ones among them.
uint32_t bits_per_texel(TextureFormat format) {
    switch (format) {
    case TextureFormat::rgb565:
    case TextureFormat::rgba5551:
    case TextureFormat::rgba4444:
    case TextureFormat::clut16:
        return 16;
    case TextureFormat::rgba8888:
    case TextureFormat::clut32:
        return 32;
    case TextureFormat::clut4:
        return 4;
    case TextureFormat::clut8:
        return 8;
    default:
        return 0;
    }
}

// Relies on the enum keeping the CLUT formats next to each other, from clut4 to clut32.
bool indexed(TextureFormat format) {
    return format >= TextureFormat::clut4 && format <= TextureFormat::clut32;
}

// The environment is read once, at the first call. The initialisers are matched to the struct's
// fields by position, so their order matters.
TextureDecodeSwitches& texture_decode_switches() {
    static TextureDecodeSwitches switches{
        env("NO_FAST_TEXTURE_DECODE") != nullptr, env("CHECK_TEXTURE_DECODE") != nullptr,
        env("SAMPLED_TEXTURE_KEYS") != nullptr, env("NO_BUFFER_REUSE") != nullptr};
    return switches;
}

TextureDecodeCheck& texture_decode_check() {
    static TextureDecodeCheck check;
    return check;
}

// An invalid size leaves out untouched; a later refusal returns false with out already sized and
// black.
bool decode_texture(const ambrel::GuestMemory& memory, const TextureState& state, std::vector<uint32_t>& out) {
    if (!valid_size(state)) {
        return false;
    }
    out.assign(uint64_t{state.width} * state.height, kBlack);
    // The block decoder reads guest memory itself and uses neither the buffer width nor the
    // swizzle flag.
    if (state.format >= TextureFormat::dxt1 && state.format <= TextureFormat::dxt5) {
        return decode_blocks(memory, state, out);
    }
    if (static_cast<uint32_t>(state.format) > 7) {
        return false;
    }
    const uint32_t rb = row_bytes(state);
    const uint64_t total = uint64_t{rb} * state.height;
    if (total == 0 || !memory.contains(state.address, total)) {
        return false;
    }
    // The texture is copied because unswizzling rewrites the bytes in place and guest memory must
    // keep its own.
    ThreadBuffer buffer(byte_buffer);
    std::vector<uint8_t>& bytes = buffer.get();
    bytes.resize(total);
    if (const uint8_t* source = memory.raw_pointer(state.address, total)) {
        std::memcpy(bytes.data(), source, total);
    } else {
        memory.copy_out(state.address, bytes);
    }
    if (state.swizzled) {
        unswizzle_texels(bytes.data(), rb, state.height);
    }
    const TextureDecodeSwitches& switches = texture_decode_switches();
    // Returns before the check, which would only compare the generic decoder with itself.
    if (switches.no_fast) {
        decode_texels_generic(memory, state, bytes.data(), total, rb, out);
        return true;
    }
    decode_rows(state, bytes.data(), total, rb,
                [&](uint32_t entry) { return clut_lookup(state, entry, memory); }, out);
    if (switches.check) {
        check_against_generic(memory, state, bytes.data(), total, rb, out);
    }
    return true;
}

// Needs the texels, and the CLUT if there is one, as single host ranges; it has no fallback to
// checked copies as decode_texture has. The old CLUT is dropped before the new one is found, but
// the other fields change only on success.
bool snapshot_texture(const ambrel::GuestMemory& memory, const TextureState& state, TextureSnapshot& snapshot) {
    if (!valid_size(state) || static_cast<uint32_t>(state.format) > 7) {
        return false;
    }
    const uint32_t rb = row_bytes(state);
    const uint64_t total = uint64_t{rb} * state.height;
    const uint8_t* source = total != 0 ? memory.raw_pointer(state.address, total) : nullptr;
    if (source == nullptr) {
        return false;
    }
    snapshot.clut.clear();
    if (indexed(state.format)) {
        // All 512 entries, whatever the mode reaches.
        const uint32_t clut_size = (state.clut_format & 3) == 3 ? 2048 : 1024;
        // 512 entries take 2048 bytes at 4 bytes each and 1024 at 2. If this full range has no
        // host pointer the snapshot fails, even when the mode would reach only part of it.
        const uint8_t* clut = memory.raw_pointer(state.clut_address, clut_size);
        if (clut == nullptr) {
            return false;
        }
        snapshot.clut.assign(clut, clut + clut_size);
    }
    snapshot.state = state;
    snapshot.row_bytes = rb;
    // Copied as stored, still swizzled; decode_snapshot does the rearranging.
    snapshot.texels.assign(source, source + total);
    return true;
}

// Takes a non-const snapshot because a swizzled texture is rearranged inside it, without a further
// copy for the result.
bool decode_snapshot(TextureSnapshot& snapshot, std::vector<uint32_t>& out) {
    const TextureState& state = snapshot.state;
    if (!valid_size(state)) {
        return false;
    }
    out.assign(uint64_t{state.width} * state.height, kBlack);
    // A format this path does not convert gives an all-black texture and true, where
    // decode_texture returns false for format values it does not know.
    if (static_cast<uint32_t>(state.format) > 7) {
        return true;
    }
    // A snapshot filled by hand may hold fewer bytes than its rows claim;
    // nothing past its texels is read.
    const uint64_t claimed = uint64_t{snapshot.row_bytes} * state.height;
    const uint64_t total = std::min<uint64_t>(claimed, snapshot.texels.size());
    // Unswizzling touches the full claimed size, so it runs only when all of those bytes are
    // present.
    if (state.swizzled && total == claimed) {
        unswizzle_texels(snapshot.texels.data(), snapshot.row_bytes, state.height);
    }
    decode_rows(state, snapshot.texels.data(), total, snapshot.row_bytes,
                [&](uint32_t entry) { return snapshot_clut_lookup(state, entry, snapshot.clut); }, out);
    return true;
}

}  // namespace kelvane::gpu
