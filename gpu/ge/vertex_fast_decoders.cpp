// The 48 fast vertex decoders, one per weight, normal and position format.
// They read a span that guest memory mapped whole, and must give the general
// decoder's bytes exactly: integer elements convert exactly and scale by
// powers of two, so the vector and the scalar conversions agree.
#include <cstdint>
#include <cstring>

#include "gpu/ge/vertex_decoder.h"
#include "gpu/ge/vertex_elements.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvane::gpu {

namespace {

using namespace vertex_elements;

// Three coordinates of format F (1 signed bytes, 2 signed half-words, 3
// floats) scaled by `scale`; `unsigned_z` reads the third half-word as
// unsigned, as through-mode depths are.
template <uint32_t F>
inline void read_triple(const uint8_t* p, float scale, bool unsigned_z, float* out) {
    if constexpr (F == 3) {
        std::memcpy(out, p, 12);
    } else {
#if defined(__SSE2__)
        __m128i lanes;
        if constexpr (F == 1) {
            const uint32_t packed = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
            __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(packed));
            bytes = _mm_unpacklo_epi8(bytes, bytes);
            bytes = _mm_unpacklo_epi16(bytes, bytes);
            lanes = _mm_srai_epi32(bytes, 24);
        } else {
            // Two register loads, not a six-byte copy: a wide load of
            // narrower stores would stall on store forwarding.
            __m128i halves = _mm_cvtsi32_si128(static_cast<int>(read32(p)));
            halves = _mm_insert_epi16(halves, read16(p + 4), 2);
            halves = _mm_unpacklo_epi16(halves, halves);
            lanes = _mm_srai_epi32(halves, 16);
            if (unsigned_z) {
                const __m128i z_lane = _mm_setr_epi32(0, 0, -1, 0);
                lanes = _mm_or_si128(_mm_andnot_si128(z_lane, lanes),
                                     _mm_and_si128(z_lane, _mm_srli_epi32(halves, 16)));
            }
        }
        float result[4];
        _mm_storeu_ps(result, _mm_mul_ps(_mm_cvtepi32_ps(lanes), _mm_set1_ps(scale)));
        out[0] = result[0];
        out[1] = result[1];
        out[2] = result[2];
#else
        for (int i = 0; i < 3; ++i) {
            int32_t value;
            if constexpr (F == 1) {
                value = static_cast<int8_t>(p[i]);
            } else if (i == 2 && unsigned_z) {
                value = read16(p + 4);
            } else {
                value = static_cast<int16_t>(read16(p + 2 * i));
            }
            out[i] = static_cast<float>(value) * scale;
        }
#endif
    }
}

template <uint32_t W, uint32_t N, uint32_t P>
void decode_fast(const uint8_t* source, uint32_t count, const DecodeParams& params, Vertex* out,
                 const float* bones) {
    constexpr float normal_scale = N == 1 ? kByteScale : kShortScale;
    const float position_scale = params.through ? 1.0f : (P == 1 ? kByteScale : kShortScale);
    const bool unsigned_z = P == 2 && params.through;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* s = source + static_cast<uint64_t>(i) * params.stride;
        Vertex v{};
        if (params.texcoord_offset >= 0) {
            read_texcoords(s + params.texcoord_offset, params.texcoord_format, params.through, v);
        }
        if (params.color_offset >= 0) {
            v.color = read_color(s + params.color_offset, params.color_format);
        }
        if constexpr (N != 0) {
            float normal[3];
            read_triple<N>(s + params.normal_offset, normal_scale, false, normal);
            v.nx = normal[0];
            v.ny = normal[1];
            v.nz = normal[2];
        }
        float position[3];
        read_triple<P>(s + params.position_offset, position_scale, unsigned_z, position);
        v.x = position[0];
        v.y = position[1];
        v.z = position[2];
        if constexpr (W != 0) {
            if (params.skinning) {
                float weights[8];
                for (uint32_t k = 0; k < params.weight_count; ++k) {
                    weights[k] = read_weight(s, W, k);
                }
                skin(weights, params.weight_count, bones, v);
            }
        }
        out[i] = v;
    }
}

template <uint32_t W, uint32_t N>
constexpr void fill_positions(std::array<FastDecoder, 64>& table) {
    table[W * 16 + N * 4 + 1] = &decode_fast<W, N, 1>;
    table[W * 16 + N * 4 + 2] = &decode_fast<W, N, 2>;
    table[W * 16 + N * 4 + 3] = &decode_fast<W, N, 3>;
}

template <uint32_t W>
constexpr void fill_normals(std::array<FastDecoder, 64>& table) {
    fill_positions<W, 0>(table);
    fill_positions<W, 1>(table);
    fill_positions<W, 2>(table);
    fill_positions<W, 3>(table);
}

constexpr std::array<FastDecoder, 64> make_fast_decoders() {
    std::array<FastDecoder, 64> table{};
    fill_normals<0>(table);
    fill_normals<1>(table);
    fill_normals<2>(table);
    fill_normals<3>(table);
    return table;
}

}  // namespace

const std::array<FastDecoder, 64> fast_decoders = make_fast_decoders();

}  // namespace kelvane::gpu
