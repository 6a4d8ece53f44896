/*
 * Converts planar pictures with halved chroma to RGB pixels and writes them into guest memory.
 * write_picture_rect clips the rectangle, finds host memory for each row and hands it to
 * convert_row, which picks a converter compiled for the pixel mode. With SSE2 that converter works
 * on eight pixels at a time and leaves the uneven ends to the scalar one. Both must give identical
 * bytes, so a change to the arithmetic or the packing has to be made in the scalar and the vector
 * code alike. Nothing is kept between calls.
 */
#include "movie/colour_conversion.h"

#include <algorithm>
#include <cstring>

#include "core/guest_memory.h"

// Every x86-64 processor has SSE2; elsewhere the rows convert one pixel at a time.
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VESK_COLOUR_SSE2 1
#else
#define VESK_COLOUR_SSE2 0
#endif

namespace kelvane::movie {

namespace {

uint8_t clamp_channel(int32_t value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

}  // namespace

Rgb ycbcr_to_rgb(uint8_t y, uint8_t cb, uint8_t cr, bool full_range) {
    // Video range maps 16 to 0. Since nothing is rounded, 235 gives 235 x 76309 - 1220944 =
    // 16711671, nine short of 255 x 65536, and so becomes 254.
    const int32_t luma = full_range ? int32_t{y} << 16 : int32_t{y} * kLumaScale - kLumaOffset;
    const int32_t u = int32_t{cb} - 128;
    const int32_t v = int32_t{cr} - 128;
    return {clamp_channel((luma + kCrToRed * v) >> 16),
            clamp_channel((luma - kCbToGreen * u - kCrToGreen * v) >> 16),
            clamp_channel((luma + kCbToBlue * u) >> 16)};
}

// Red takes the lowest bits and blue the highest colour bits; modes 1 and 2 set their alpha bits
// to opaque. For r 255, g 128, b 0 the results are 0x041F in mode 0, 0x821F in mode 1 and 0xF08F
// in mode 2.
uint16_t pack_pixel16(Rgb p, uint32_t mode) {
    switch (mode) {
    case 0:
        return static_cast<uint16_t>((p.r >> 3) | ((p.g >> 2) << 5) | ((p.b >> 3) << 11));
    case 1:
        return static_cast<uint16_t>((p.r >> 3) | ((p.g >> 3) << 5) | ((p.b >> 3) << 10) | 0x8000);
    default:
        return static_cast<uint16_t>((p.r >> 4) | ((p.g >> 4) << 4) | ((p.b >> 4) << 8) | 0xF000);
    }
}

namespace {

// The pixel stored for one converted sample, in the mode's byte layout.
template <uint32_t Mode>
inline uint8_t* store_pixel(uint8_t* out, int32_t luma, int32_t red, int32_t green, int32_t blue) {
    // The green term arrives as a sum to take away, while red and blue are added. Clamping follows
    // the shift, so sums below zero or above 255 end at the limits.
    const Rgb p{clamp_channel((luma + red) >> 16), clamp_channel((luma - green) >> 16),
                clamp_channel((luma + blue) >> 16)};
    if constexpr (Mode == 3) {
        out[0] = p.r;
        out[1] = p.g;
        out[2] = p.b;
        out[3] = 255;
        return out + 4;
    } else {
        const uint16_t packed = pack_pixel16(p, Mode);
        // Stored low byte first by hand, so the layout does not depend on the host's byte order.
        out[0] = static_cast<uint8_t>(packed);
        out[1] = static_cast<uint8_t>(packed >> 8);
        return out + 2;
    }
}

// The chroma terms are worked out once per pair of columns that share them.
template <uint32_t Mode>
void convert_row_in(const Picture& picture, uint32_t row, uint32_t first, uint32_t count, uint8_t* out) {
    const uint8_t* luma = picture.y.data() + static_cast<size_t>(row) * picture.width;
    // Two picture rows share one chroma row, and an odd width rounds up. At width 5, row 3 starts
    // at chroma sample 3 x 1 = 3.
    const size_t chroma_row = static_cast<size_t>((picture.width + 1) >> 1) * (row >> 1);
    const uint8_t* cb = picture.u.data() + chroma_row;
    const uint8_t* cr = picture.v.data() + chroma_row;
    const bool full = picture.full_range;
    const uint32_t end = first + count;
    uint32_t c = first;
    while (c < end) {
        const int32_t u = int32_t{cb[c >> 1]} - 128;
        const int32_t v = int32_t{cr[c >> 1]} - 128;
        const int32_t red = kCrToRed * v;
        const int32_t green = kCbToGreen * u + kCrToGreen * v;
        const int32_t blue = kCbToBlue * u;
        // The next even column, capped at the end. From column 5 this is 6, so a start at an odd
        // column converts one pixel; from column 6 it is 8.
        const uint32_t pair_end = std::min(end, (c | 1) + 1);
        for (; c < pair_end; ++c) {
            const int32_t y = full ? int32_t{luma[c]} << 16 : int32_t{luma[c]} * kLumaScale - kLumaOffset;
            out = store_pixel<Mode>(out, y, red, green, blue);
        }
    }
}

using RowConverter = void (*)(const Picture&, uint32_t row, uint32_t first, uint32_t count, uint8_t* out);

// Every mode but 0, 1 and 3 packs as 2.
constexpr uint32_t converter_index(uint32_t mode) { return mode <= 3 ? mode : 2; }

// Indexed by converter_index, so the entries must stay in mode order.
constexpr RowConverter kScalarRows[4] = {convert_row_in<0>, convert_row_in<1>, convert_row_in<2>,
                                         convert_row_in<3>};

}  // namespace

void convert_row_scalar(const Picture& picture, uint32_t row, uint32_t first, uint32_t count, uint32_t mode,
                        uint8_t* out) {
    kScalarRows[converter_index(mode)](picture, row, first, count, out);
}

#if VESK_COLOUR_SSE2

namespace {

// x * factor for 16-bit lanes x (luma 0..255, or chroma -128..127), as two
// vectors of 32-bit products (lanes 0-3, 4-7); the factor fits 16 bits.
inline void multiply_wide(__m128i x, int16_t factor, bool is_signed, __m128i& low, __m128i& high) {
    const __m128i f = _mm_set1_epi16(factor);
    // The low and high halves of each product are worked out apart and then interleaved into 32
    // bits. 255 x 10773 = 2747115 comes as low 60139 and high 41, and 41 x 65536 + 60139 restores
    // it. Negative chroma needs the signed high half.
    const __m128i lo = _mm_mullo_epi16(x, f);
    const __m128i hi = is_signed ? _mm_mulhi_epi16(x, f) : _mm_mulhi_epu16(x, f);
    low = _mm_unpacklo_epi16(lo, hi);
    high = _mm_unpackhi_epi16(lo, hi);
}

// The 32-bit lanes of x shifted left by 16 (x holds 16-bit lanes, sign extended).
inline void shifted_wide(__m128i x, __m128i& low, __m128i& high) {
    // Putting zero in the low half and x in the high half multiplies by 65536 and keeps the sign:
    // -3 becomes -196608.
    low = _mm_unpacklo_epi16(_mm_setzero_si128(), x);
    high = _mm_unpackhi_epi16(_mm_setzero_si128(), x);
}

// Channel bytes of 8 pixels from their 32-bit sums: >> 16, then clamped to
// 0..255 by the two saturating packs (the sums are far inside 16 bits).
inline __m128i channel_bytes(__m128i low, __m128i high) {
    // The arithmetic shift rounds down as the scalar one does. The eight bytes come out twice, and
    // callers use the low copy.
    const __m128i words = _mm_packs_epi32(_mm_srai_epi32(low, 16), _mm_srai_epi32(high, 16));
    return _mm_packus_epi16(words, words);
}

// Eight pixels from column c, which is even, as the scalar code converts
// them: every product and sum is the same 32-bit integer.
template <uint32_t Mode>
inline void convert_eight(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, bool full, uint8_t* out) {
    // Reads exactly eight luma and four bytes of each chroma plane and writes eight pixels, so the
    // caller must have that many columns left.
    const __m128i zero = _mm_setzero_si128();
    const __m128i y = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma)), zero);
    __m128i y_low;
    __m128i y_high;
    if (full) {
        shifted_wide(y, y_low, y_high);
    } else {
        // y x 76309 - 1220944, with 76309 = 65536 + 10773.
        __m128i p_low;
        __m128i p_high;
        // 76309 does not fit a 16-bit lane, so its 65536 part is done as a shift and the remaining
        // 10773 as a multiplication. The chroma factors below are split for the same reason.
        multiply_wide(y, 10773, false, p_low, p_high);
        __m128i s_low;
        __m128i s_high;
        shifted_wide(y, s_low, s_high);
        const __m128i offset = _mm_set1_epi32(kLumaOffset);
        y_low = _mm_sub_epi32(_mm_add_epi32(s_low, p_low), offset);
        y_high = _mm_sub_epi32(_mm_add_epi32(s_high, p_high), offset);
    }
    // Four chroma samples, each shared by two columns: 16-bit lanes 0-3.
    uint32_t cb4;
    uint32_t cr4;
    // Copies four bytes and no more, since a wider load could run past the end of the plane, and
    // it asks for no alignment.
    std::memcpy(&cb4, cb, sizeof cb4);
    std::memcpy(&cr4, cr, sizeof cr4);
    const __m128i bias = _mm_set1_epi16(128);
    const __m128i u = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(cb4)), zero), bias);
    const __m128i v = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(cr4)), zero), bias);
    // Lanes 4 to 7 of u and v hold 0 - 128 instead of samples, so the upper half of each chroma
    // product is discarded here.
    __m128i unused;
    __m128i v16;
    __m128i u16;
    __m128i u17;
    shifted_wide(v, v16, unused);
    shifted_wide(u, u16, unused);
    u17 = _mm_add_epi32(u16, u16);
    __m128i t;
    // red = 91881 v = 65536 v + 26345 v
    multiply_wide(v, 26345, true, t, unused);
    const __m128i red = _mm_add_epi32(v16, t);
    // green = 22554 u + 46802 v, with 46802 = 65536 - 18734
    __m128i gu;
    __m128i gv;
    multiply_wide(u, 22554, true, gu, unused);
    // 46802 is too large for a signed lane, hence the subtraction: for v = 10, 655360 - 187340 =
    // 468020, which is 46802 x 10.
    multiply_wide(v, 18734, true, gv, unused);
    const __m128i green = _mm_add_epi32(gu, _mm_sub_epi32(v16, gv));
    // blue = 116130 u = 131072 u - 14942 u
    multiply_wide(u, 14942, true, t, unused);
    const __m128i blue = _mm_sub_epi32(u17, t);
    // Lanes 0-3 of each term, one per pair of columns, to one per column.
    const auto pixels_low = [](__m128i x) { return _mm_unpacklo_epi32(x, x); };
    const auto pixels_high = [](__m128i x) { return _mm_unpackhi_epi32(x, x); };
    const __m128i r = channel_bytes(_mm_add_epi32(y_low, pixels_low(red)), _mm_add_epi32(y_high, pixels_high(red)));
    const __m128i g =
        channel_bytes(_mm_sub_epi32(y_low, pixels_low(green)), _mm_sub_epi32(y_high, pixels_high(green)));
    const __m128i b =
        channel_bytes(_mm_add_epi32(y_low, pixels_low(blue)), _mm_add_epi32(y_high, pixels_high(blue)));
    if constexpr (Mode == 3) {
        // Bytes pair up as r g and b 255, then the pairs interleave to r g b 255. The first store
        // holds pixels 0-3, the second 4-7.
        const __m128i rg = _mm_unpacklo_epi8(r, g);
        const __m128i ba = _mm_unpacklo_epi8(b, _mm_set1_epi8(static_cast<char>(0xFF)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(rg, ba));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(rg, ba));
    } else {
        // Widened to 16-bit lanes so that the shifts and ORs of pack_pixel16 can be done on whole
        // pixels.
        const __m128i r16 = _mm_unpacklo_epi8(r, zero);
        const __m128i g16 = _mm_unpacklo_epi8(g, zero);
        const __m128i b16 = _mm_unpacklo_epi8(b, zero);
        __m128i packed;
        if constexpr (Mode == 0) {
            packed = _mm_or_si128(_mm_or_si128(_mm_srli_epi16(r16, 3), _mm_slli_epi16(_mm_srli_epi16(g16, 2), 5)),
                                  _mm_slli_epi16(_mm_srli_epi16(b16, 3), 11));
        } else if constexpr (Mode == 1) {
            // -0x8000 is the signed spelling of the bit pattern 0x8000, the alpha bit; -0x1000
            // below is likewise 0xF000.
            packed = _mm_or_si128(_mm_or_si128(_mm_srli_epi16(r16, 3), _mm_slli_epi16(_mm_srli_epi16(g16, 3), 5)),
                                  _mm_or_si128(_mm_slli_epi16(_mm_srli_epi16(b16, 3), 10), _mm_set1_epi16(-0x8000)));
        } else {
            packed = _mm_or_si128(_mm_or_si128(_mm_srli_epi16(r16, 4), _mm_slli_epi16(_mm_srli_epi16(g16, 4), 4)),
                                  _mm_or_si128(_mm_slli_epi16(_mm_srli_epi16(b16, 4), 8), _mm_set1_epi16(-0x1000)));
        }
        // The unaligned store is needed because a row may start at any column, and a leading odd
        // pixel moves `out` further.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
    }
}

// A leading odd column and the last columns short of eight go the scalar way.
template <uint32_t Mode>
void convert_row_vector(const Picture& picture, uint32_t row, uint32_t first, uint32_t count, uint8_t* out) {
    constexpr uint32_t kBytes = bytes_per_pixel(Mode);
    uint32_t c = first;
    const uint32_t end = first + count;
    // An odd column shares its chroma sample with the column before it. Converting it alone puts
    // the vector loop on an even column, where each chroma sample covers a full pair. With first 3
    // and count 14, column 3 goes alone, 4-11 as a vector and 12-16 at the end.
    if ((c & 1) != 0 && c < end) {
        convert_row_in<Mode>(picture, row, c, 1, out);
        out += kBytes;
        ++c;
    }
    const uint8_t* luma = picture.y.data() + static_cast<size_t>(row) * picture.width;
    const size_t chroma_row = static_cast<size_t>((picture.width + 1) >> 1) * (row >> 1);
    const uint8_t* cb = picture.u.data() + chroma_row;
    const uint8_t* cr = picture.v.data() + chroma_row;
    for (; c + 8 <= end; c += 8) {
        convert_eight<Mode>(luma + c, cb + (c >> 1), cr + (c >> 1), picture.full_range, out);
        out += 8 * kBytes;
    }
    // convert_eight would read and write eight pixels here, past the columns asked for and perhaps
    // past the row.
    if (c < end) {
        convert_row_in<Mode>(picture, row, c, end - c, out);
    }
}

// Same order as kScalarRows, since converter_index selects from both.
constexpr RowConverter kVectorRows[4] = {convert_row_vector<0>, convert_row_vector<1>, convert_row_vector<2>,
                                         convert_row_vector<3>};

}  // namespace

void convert_row(const Picture& picture, uint32_t row, uint32_t first, uint32_t count, uint32_t mode,
                 uint8_t* out) {
    kVectorRows[converter_index(mode)](picture, row, first, count, out);
}

#else

// Without SSE2 the scalar code stands in under the same name, so callers need not know which build
// they are in.
void convert_row(const Picture& picture, uint32_t row, uint32_t first, uint32_t count, uint32_t mode,
                 uint8_t* out) {
    convert_row_scalar(picture, row, first, count, mode, out);
}

#endif

PictureWrite write_picture_rect(ambrel::GuestMemory& memory, uint32_t destination, uint32_t stride,
                                uint32_t mode, const Picture& picture, PictureRect rect) {
    PictureWrite result;
    // A picture whose planes do not hold what its size says converts as
    // nothing rather than reading past them.
    const size_t chroma = static_cast<size_t>((picture.width + 1) / 2) * ((picture.height + 1) / 2);
    if (picture.y.size() < static_cast<size_t>(picture.width) * picture.height ||
        picture.u.size() < chroma || picture.v.size() < chroma) {
        // Reports no rows and no clipping, the same result as an empty rectangle.
        return result;
    }
    // The sum is taken in 64 bits so that a huge width cannot wrap round to a small edge. The
    // stride limit stops a row from running into the next one. For x 400, width 200, picture width
    // 480 and stride 512, the edge is 480 and 80 columns are converted.
    const uint32_t right = static_cast<uint32_t>(
        std::min<uint64_t>({picture.width, stride, uint64_t{rect.x} + rect.width}));
    const uint32_t bottom =
        static_cast<uint32_t>(std::min<uint64_t>(picture.height, uint64_t{rect.y} + rect.height));
    // Also keeps the subtraction below from wrapping when the rectangle starts beyond the edge.
    if (rect.x >= right || rect.y >= bottom) return result;
    const uint32_t count = right - rect.x;
    const uint32_t bpp = bytes_per_pixel(mode);
    for (uint32_t r = rect.y; r < bottom; ++r) {
        // The stride counts pixels, so bytes come in last: row 2, column 10 at stride 512 and 2
        // bytes per pixel is 2068 bytes in.
        const uint32_t address = destination + (stride * r + rect.x) * bpp;
        // Asks for the whole row at once, since convert_row writes straight through the pointer
        // without checking further.
        uint8_t* out = memory.raw_pointer(address, uint64_t{count} * bpp);
        if (out == nullptr) {
            // Rows already converted stay in the buffer, and result.rows tells how many there are.
            result.clipped = true;
            break;
        }
        convert_row(picture, r, rect.x, count, mode, out);
        ++result.rows;
    }
    return result;
}

PictureWrite write_picture(ambrel::GuestMemory& memory, uint32_t destination, uint32_t stride,
                           uint32_t mode, const Picture& picture) {
    return write_picture_rect(memory, destination, stride, mode, picture,
                              {0, 0, picture.width, picture.height});
}

}  // namespace kelvane::movie
