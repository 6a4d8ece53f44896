// Turns the GE's vertex-type word into a component layout and runs of guest
// vertices into Vertex records.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "gpu/ge/draw_records.h"

namespace ambrel {
class GuestMemory;
}

namespace kelvane::gpu {

// Where each component of one vertex of one morph frame lies; -1 marks an
// absent component. The formats and counts stay in the vertex-type word.
struct VertexFormat {
    uint32_t stride = 0;
    int32_t weight_offset = -1;
    int32_t texcoord_offset = -1;
    int32_t color_offset = -1;
    int32_t normal_offset = -1;
    int32_t position_offset = -1;
};

VertexFormat vertex_format(uint32_t vertex_type);

// Decodes `count` vertices from guest `address` into `out` and returns the
// distance from one vertex to the next (the morph count times the stride).
// A vertex type without any component returns 0 and leaves `out` alone;
// `count` 0 only empties `out`. The caller checks the span against guest
// memory first: where no host pointer covers it, elements are loaded one by
// one and an element outside guest memory throws ambrel::Error. `bones` (96
// floats, eight 4x3 matrices) may be null, which turns skinning off.
uint32_t decode_vertices(const ambrel::GuestMemory& memory, uint32_t address, uint32_t vertex_type,
                         uint32_t count, std::vector<Vertex>& out, const float* bones);

// The RGBA8 word of a stored vertex colour of format 4 to 7; any other
// format returns the value as it is.
uint32_t expand_color(uint32_t value, uint32_t format);

// What a fast decoder still reads at run time.
struct DecodeParams {
    uint32_t texcoord_format = 0;
    uint32_t color_format = 0;
    uint32_t weight_count = 1;
    int32_t weight_offset = -1;
    int32_t texcoord_offset = -1;
    int32_t color_offset = -1;
    int32_t normal_offset = -1;
    int32_t position_offset = -1;
    uint32_t stride = 0;
    bool through = false;
    bool skinning = false;
};

using FastDecoder = void (*)(const uint8_t* source, uint32_t count, const DecodeParams& params,
                             Vertex* out, const float* bones);

// Indexed by weight format x 16 + normal format x 4 + position format; the
// entries of position format 0 are null.
extern const std::array<FastDecoder, 64> fast_decoders;

// The process-wide switches of the decoder, read from the environment on
// first use (VESK_CHECK_DECODE, VESK_NO_FAST_DECODE); tests may change them.
struct VertexDecodeSwitches {
    bool check = false;
    bool no_fast = false;
};
VertexDecodeSwitches& vertex_decode_switches();

// The counters of the check mode, which compares both decoders.
struct VertexDecodeCheck {
    uint64_t compared = 0;
    uint64_t differed = 0;
};
VertexDecodeCheck& vertex_decode_check();

}  // namespace kelvane::gpu
