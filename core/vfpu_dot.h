// The PSP's dot product, truncating, shared by the VFPU operations and the
// interpreter's blocks, which call it on host vectors of their own.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ambrel::vfpu_dot {

// The plain sum of the rounded products that replaces the PSP's dot
// product when an infinity or NaN is among the inputs.
template <uint32_t N>
inline float plain_sum(const float* a, const float* b) {
    float t = 0.0f;
    for (uint32_t i = 0; i < N; ++i) {
        t = t + a[i] * b[i];
    }
    return t;
}

// The truncated sum of the aligned terms to single precision; e_max is the
// largest term's exponent, the exponent fields' sum less 127.
inline float truncate_sum(int64_t sum, int32_t e_max) {
    if (sum == 0) {
        return 0.0f;
    }
    const uint32_t sign = sum < 0 ? 0x80000000u : 0u;
    const uint64_t abs_sum = sum < 0 ? 0 - static_cast<uint64_t>(sum) : static_cast<uint64_t>(sum);
    const int32_t z = std::countl_zero(abs_sum);
    const int32_t e = e_max - z;
    if (e <= -38) {
        return std::bit_cast<float>(sign);
    }
    if (e >= 217) {
        return std::bit_cast<float>(sign | 0x7F800000u);
    }
    const uint64_t mantissa = abs_sum >= (uint64_t{1} << 24) ? abs_sum >> (40 - z) : abs_sum << (z - 40);
    // Biased exponent e + 38 is 1 to 254 here.
    const uint32_t bits = (static_cast<uint32_t>(mantissa) & 0x7FFFFF) +
                          (static_cast<uint32_t>(e + 38) << 23) + sign;
    return std::bit_cast<float>(bits);
}

#if defined(__SSE2__)

// The PSP's dot product of N lanes: each product exact, truncated to 27
// bits below the largest product's exponent as the exponent fields add up,
// the truncated terms summed exactly and the sum truncated to single
// precision; a term with a zero or subnormal factor drops out, and with an
// infinity or NaN among the inputs the result is a plain sum of the rounded
// products.
//
// In doubles, and exact: a product of two singles has at most 48
// significant bits and lies between 2^-252 and 2^256, so a double holds it
// exactly. Its 48-bit mantissa product M, shifted right by the integer
// form's E_max - e + 21, is M * 2^(e - E_max - 21), and the product itself
// is M * 2^(e - 173): the product times 2^(152 - E_max), a power of two,
// is the term before truncation, exact again (it lies between 2^-482 and
// 2^27). Converting with truncation drops its fraction toward zero, as the
// integer form's shift of the magnitude before the sign does, and four
// terms below 2^27 sum exactly in 32 bits.
//
// The lanes of va and vb beyond N are +0.
template <uint32_t N>
inline float dot_truncating(__m128 va, __m128 vb) {
    const __m128i xa = _mm_castps_si128(va);
    const __m128i xb = _mm_castps_si128(vb);
    const __m128i field = _mm_set1_epi32(0xFF);
    const __m128i ea = _mm_and_si128(_mm_srli_epi32(xa, 23), field);
    const __m128i eb = _mm_and_si128(_mm_srli_epi32(xb, 23), field);
    const __m128i special = _mm_or_si128(_mm_cmpeq_epi32(ea, field), _mm_cmpeq_epi32(eb, field));
    if (_mm_movemask_epi8(special) != 0) {
        float a[4];
        float b[4];
        _mm_storeu_ps(a, va);
        _mm_storeu_ps(b, vb);
        return plain_sum<N>(a, b);
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i absent = _mm_or_si128(_mm_cmpeq_epi32(ea, zero), _mm_cmpeq_epi32(eb, zero));
    // An absent term's field sum of 0 is below every present one's (at
    // least 2); the sums stay below 2^15, so a 16-bit maximum serves.
    __m128i fields = _mm_andnot_si128(absent, _mm_add_epi32(ea, eb));
    fields = _mm_max_epi16(fields, _mm_shuffle_epi32(fields, _MM_SHUFFLE(1, 0, 3, 2)));
    fields = _mm_max_epi16(fields, _mm_shuffle_epi32(fields, _MM_SHUFFLE(2, 3, 0, 1)));
    const int32_t field_max = _mm_cvtsi128_si32(fields);
    const __m128d scale = _mm_set1_pd(std::bit_cast<double>(static_cast<uint64_t>(1302 - field_max) << 52));
    const __m128 fa = _mm_castsi128_ps(_mm_andnot_si128(absent, xa));
    const __m128 fb = _mm_castsi128_ps(xb);
    __m128i terms = _mm_cvttpd_epi32(_mm_mul_pd(_mm_mul_pd(_mm_cvtps_pd(fa), _mm_cvtps_pd(fb)), scale));
    if constexpr (N > 2) {
        const __m128d high = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(fa, fa)), _mm_cvtps_pd(_mm_movehl_ps(fb, fb)));
        terms = _mm_add_epi32(terms, _mm_cvttpd_epi32(_mm_mul_pd(high, scale)));
    }
    terms = _mm_add_epi32(terms, _mm_shuffle_epi32(terms, _MM_SHUFFLE(1, 1, 1, 1)));
    return truncate_sum(_mm_cvtsi128_si32(terms), field_max - 127);
}

template <uint32_t N>
inline float dot_truncating(const float* a, const float* b) {
    // Lane by lane below four: a wide load of lanes just stored one by one
    // would wait for the stores to retire.
    const auto lanes = [](const float* v) {
        if constexpr (N == 4) {
            return _mm_loadu_ps(v);
        } else {
            return _mm_setr_ps(v[0], N > 1 ? v[1] : 0.0f, N > 2 ? v[2] : 0.0f, 0.0f);
        }
    };
    return dot_truncating<N>(lanes(a), lanes(b));
}

#else

// The PSP's dot product of N lanes, in integers: each product exact (the
// 48-bit product of the mantissas), truncated to 27 bits below the largest
// product's exponent as the exponent fields add up, the truncated terms
// summed exactly and the sum truncated to single precision; a term with a
// zero or subnormal factor drops out, and with an infinity or NaN among the
// inputs the result is a plain sum of the rounded products. A size fixed at
// compile time lets every loop unroll.
template <uint32_t N>
inline float dot_truncating(const float* a, const float* b) {
    constexpr int32_t kAbsent = -1000;
    bool negative[N];
    int32_t exponent[N];
    uint64_t magnitude[N];
    int32_t e_max = kAbsent;
    bool special = false;
#pragma GCC unroll 4
    for (uint32_t k = 0; k < N; ++k) {
        const uint32_t x = std::bit_cast<uint32_t>(a[k]);
        const uint32_t y = std::bit_cast<uint32_t>(b[k]);
        const int32_t ex = static_cast<int32_t>((x >> 23) & 0xFF);
        const int32_t ey = static_cast<int32_t>((y >> 23) & 0xFF);
        special = special | (ex == 0xFF) | (ey == 0xFF);
        const bool present = ex != 0 && ey != 0;
        negative[k] = ((x ^ y) >> 31) != 0;
        exponent[k] = present ? ex + ey - 127 : kAbsent;
        magnitude[k] = present ? static_cast<uint64_t>((x & 0x7FFFFF) | 0x800000) *
                                     static_cast<uint64_t>((y & 0x7FFFFF) | 0x800000)
                               : 0;
        e_max = std::max(e_max, exponent[k]);
    }
    if (special) {
        return plain_sum<N>(a, b);
    }
    if (e_max == kAbsent) {
        return 0.0f;
    }
    int64_t sum = 0;
#pragma GCC unroll 4
    for (uint32_t k = 0; k < N; ++k) {
        // A magnitude is below 2^48, so a shift of 63 leaves nothing of it,
        // as any larger one would (an absent term's is far larger).
        const int32_t shift = std::min(e_max - exponent[k] + 21, 63);
        const int64_t aligned = static_cast<int64_t>(magnitude[k] >> shift);
        const int64_t minus = -static_cast<int64_t>(negative[k]);
        sum += (aligned ^ minus) - minus;
    }
    return truncate_sum(sum, e_max);
}

#endif

}  // namespace ambrel::vfpu_dot
