/*
 * Derives the layout of a guest vertex from its type word and decodes runs of such vertices by one
 * of two routes. decode_vertices works out the layout, asks guest memory for one host span over
 * the run and, where the type and the switches allow, calls a specialised routine from the
 * fast_decoders table. Otherwise the general decoder reads component by component, from the span
 * or through single guest loads. In check mode both routes run, their results are compared byte by
 * byte, and the general result is the one returned. The switches, the check counters and the
 * buffer for the comparison are shared by the whole process.
 */
#include "gpu/ge/vertex_decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config/env.h"
#include "core/guest_memory.h"
#include "gpu/ge/vertex_elements.h"
#include "gpu/perf/alternates.h"

namespace kelvane::gpu {

namespace vertex_elements {

void skin(const float* weights, uint32_t weight_count, const float* bones, Vertex& v) {
    float px = 0.0f, py = 0.0f, pz = 0.0f;
    float qx = 0.0f, qy = 0.0f, qz = 0.0f;
    for (uint32_t k = 0; k < weight_count; ++k) {
        const float w = weights[k];
        // Skipping is more than a shortcut: zero times an infinity or NaN in an unused bone matrix
        // would be NaN and spoil the sum. If all weights are zero, position and normal become
        // zero.
        if (w == 0.0f) {
            continue;
        }
        // Each matrix is 12 floats: three columns of three, then the translation in m[9] to m[11].
        const float* m = bones + 12 * k;
        const float tx = m[0] * v.x + m[3] * v.y + m[6] * v.z + m[9];
        const float ty = m[1] * v.x + m[4] * v.y + m[7] * v.z + m[10];
        const float tz = m[2] * v.x + m[5] * v.y + m[8] * v.z + m[11];
        // Normals are directions, so the translation is left out. The result is not scaled back to
        // unit length.
        const float nx = m[0] * v.nx + m[3] * v.ny + m[6] * v.nz;
        const float ny = m[1] * v.nx + m[4] * v.ny + m[7] * v.nz;
        const float nz = m[2] * v.nx + m[5] * v.ny + m[8] * v.nz;
        px += w * tx;
        py += w * ty;
        pz += w * tz;
        qx += w * nx;
        qy += w * ny;
        qz += w * nz;
    }
    // Stored only after the loop, because every bone has to transform the original position and
    // normal. The weights are not normalised: two pure translations by 2 and 4, weighted 0.5 each,
    // move the vertex by 3, but weights adding up to 0.5 also halve its position.
    v.x = px;
    v.y = py;
    v.z = pz;
    v.nx = qx;
    v.ny = qy;
    v.nz = qz;
}

}  // namespace vertex_elements

namespace {

using namespace vertex_elements;

// The fields of a vertex-type word that the decoder reads.
struct VertexType {
    uint32_t texcoord_format;
    uint32_t color_format;
    uint32_t normal_format;
    uint32_t position_format;
    uint32_t weight_format;
    uint32_t weight_count;
    uint32_t morph_count;
    bool through;

    // Both counts are stored less one, so a field of 0 means 1 and 7 means 8. The word 0x1FF, for
    // example, selects format 3 for texture coordinates, normal and position and format 7 for
    // colour, with no weights and both counts 1.
    explicit VertexType(uint32_t word)
        : texcoord_format(word & 3),
          color_format((word >> 2) & 7),
          normal_format((word >> 5) & 3),
          position_format((word >> 7) & 3),
          weight_format((word >> 9) & 3),
          weight_count(((word >> 14) & 7) + 1),
          morph_count(((word >> 18) & 7) + 1),
          through((word & 0x800000) != 0) {}
};

uint32_t round_up(uint32_t value, uint32_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// Reads the bytes of one component of the vertex at guest `base`: straight
// from the host span when there is one, else element by element through
// guest memory (which throws for an element outside it).
class ComponentReader {
public:
    ComponentReader(const ambrel::GuestMemory& memory, const uint8_t* span) : memory(memory), span(span) {}

    // The result points into the span or into the one shared buffer, which the next call
    // overwrites, so a component must be converted before the next is read. `offset` must not be
    // -1: callers test for an absent component first.
    const uint8_t* read(uint64_t span_offset, uint32_t base, int32_t offset, uint32_t element,
                        uint32_t elements) {
        if (span != nullptr) {
            return span + span_offset + static_cast<uint32_t>(offset);
        }
        uint32_t address = base + static_cast<uint32_t>(offset);
        for (uint32_t i = 0; i < elements; ++i, address += element) {
            switch (element) {
            case 1:
                buffer[i] = memory.load8(address);
                break;
            case 2: {
                const uint16_t value = memory.load16(address);
                // Writes the loaded value back as bytes, so that the element readers see the same
                // layout as in a host span.
                std::memcpy(buffer + 2 * i, &value, 2);
                break;
            }
            default: {
                const uint32_t value = memory.load32(address);
                std::memcpy(buffer + 4 * i, &value, 4);
                break;
            }
            }
        }
        return buffer;
    }

private:
    const ambrel::GuestMemory& memory;
    const uint8_t* span;
    // The largest component is eight float weights.
    uint8_t buffer[32] = {};
};

// Appends to `out` without clearing it. If a load throws, the vertices decoded before it stay in
// `out`.
void decode_general(const ambrel::GuestMemory& memory, const uint8_t* span, uint32_t address,
                    const VertexType& type, const VertexFormat& format, uint32_t distance,
                    uint32_t count, bool skinning, const float* bones, std::vector<Vertex>& out) {
    ComponentReader reader(memory, span);
    const uint32_t color_size = type.color_format == 7 ? 4 : 2;
    for (uint32_t i = 0; i < count; ++i) {
        // Widened before multiplying so a long run cannot overflow the host offset, while the
        // guest address beside it is 32-bit arithmetic.
        const uint64_t span_offset = static_cast<uint64_t>(i) * distance;
        const uint32_t base = address + i * distance;
        Vertex v{};
        if (format.texcoord_offset >= 0) {
            const uint8_t* p = reader.read(span_offset, base, format.texcoord_offset,
                                           element_size(type.texcoord_format), 2);
            read_texcoords(p, type.texcoord_format, type.through, v);
        }
        if (format.color_offset >= 0) {
            v.color = read_color(reader.read(span_offset, base, format.color_offset, color_size, 1),
                                 type.color_format);
        }
        if (format.normal_offset >= 0) {
            read_normal(reader.read(span_offset, base, format.normal_offset,
                                    element_size(type.normal_format), 3),
                        type.normal_format, v);
        }
        if (format.position_offset >= 0) {
            read_position(reader.read(span_offset, base, format.position_offset,
                                      element_size(type.position_format), 3),
                          type.position_format, type.through, v);
        }
        // Comes last because skin replaces the position and normal read above. Skinning implies a
        // non-zero weight format, so the weight offset is 0 here and not -1.
        if (skinning) {
            const uint8_t* p = reader.read(span_offset, base, format.weight_offset,
                                           element_size(type.weight_format), type.weight_count);
            float weights[8];
            for (uint32_t k = 0; k < type.weight_count; ++k) {
                weights[k] = read_weight(p, type.weight_format, k);
            }
            skin(weights, type.weight_count, bones, v);
        }
        out.push_back(v);
    }
}

// Compares the fast decoder's result with the general decoder's and reports
// as the check mode promises.
void compare_decoders(uint32_t vertex_type, const std::vector<Vertex>& fast,
                      const std::vector<Vertex>& general) {
    VertexDecodeCheck& check = vertex_decode_check();
    ++check.compared;
    // An empty vector may hand memcmp a null pointer, which is not allowed even for length 0,
    // hence the separate test. Comparing bytes also tells 0.0 from -0.0 and accepts equal NaN
    // patterns, which comparing floats would not.
    const bool same = fast.size() == general.size() &&
                      (general.empty() ||
                       std::memcmp(fast.data(), general.data(), general.size() * sizeof(Vertex)) == 0);
    if (!same) {
        ++check.differed;
        // Only the first 20 differences are printed; the counter goes on.
        if (check.differed <= 20) {
            std::printf("[decode-check] vertex type 0x%x differs over %zu vertices\n", vertex_type,
                        general.size());
        }
    }
    if (check.compared % 100000 == 0) {
        std::printf("[decode-check] %llu runs compared, %llu differed\n",
                    static_cast<unsigned long long>(check.compared),
                    static_cast<unsigned long long>(check.differed));
        std::fflush(stdout);
    }
}

}  // namespace

VertexFormat vertex_format(uint32_t vertex_type) {
    const VertexType type(vertex_type);
    VertexFormat format;
    uint32_t size = 0;
    uint32_t alignment = 1;
    // Weights come first, so they need no padding before them.
    if (type.weight_format != 0) {
        format.weight_offset = 0;
        size = element_size(type.weight_format) * type.weight_count;
        alignment = element_size(type.weight_format);
    }
    // Aligns a component to its own element size and appends it. Three byte weights end at 3, so
    // half-word texture coordinates go to 4, a 32-bit colour to 8 and a half-word position to 12,
    // ending at 18. The calls below must stay in storage order, because each offset depends on the
    // size so far.
    const auto place = [&](int32_t& offset, uint32_t element, uint32_t elements) {
        offset = static_cast<int32_t>(round_up(size, element));
        size = static_cast<uint32_t>(offset) + element * elements;
        alignment = std::max(alignment, element);
    };
    if (type.texcoord_format != 0) {
        place(format.texcoord_offset, element_size(type.texcoord_format), 2);
    }
    // Colour formats 1 to 3 take no room and leave the offset at -1.
    if (type.color_format >= 4) {
        place(format.color_offset, type.color_format == 7 ? 4 : 2, 1);
    }
    if (type.normal_format != 0) {
        place(format.normal_offset, element_size(type.normal_format), 3);
    }
    if (type.position_format != 0) {
        place(format.position_offset, element_size(type.position_format), 3);
    }
    // Padding to the widest element keeps the next vertex aligned: the 18 bytes above become a
    // stride of 20. Without any component the stride is 0, which decode_vertices takes as nothing
    // to decode.
    format.stride = round_up(size, alignment);
    return format;
}

uint32_t expand_color(uint32_t value, uint32_t format) {
    switch (format) {
    case 4:
        return color_565(value & 0xFFFF);
    case 5:
        return color_5551(value & 0xFFFF);
    case 6:
        return color_4444(value & 0xFFFF);
    default:
        return value;
    }
}

VertexDecodeSwitches& vertex_decode_switches() {
    // The initialisers follow the field order of VertexDecodeSwitches, so reordering that struct
    // would swap the two switches. They run once; later changes to the environment have no effect.
    static VertexDecodeSwitches switches{env("CHECK_DECODE") != nullptr, env("NO_FAST_DECODE") != nullptr};
    return switches;
}

VertexDecodeCheck& vertex_decode_check() {
    static VertexDecodeCheck check;
    return check;
}

uint32_t decode_vertices(const ambrel::GuestMemory& memory, uint32_t address, uint32_t vertex_type,
                         uint32_t count, std::vector<Vertex>& out, const float* bones) {
    const VertexType type(vertex_type);
    const VertexFormat format = vertex_format(vertex_type);
    // The morph frames of a vertex lie back to back, so two frames of 20 bytes put the next vertex
    // 40 bytes on.
    const uint32_t distance = type.morph_count * format.stride;
    if (distance == 0) {
        return 0;
    }
    if (count == 0) {
        out.clear();
        return distance;
    }
    const uint64_t span_size = static_cast<uint64_t>(count) * distance;
    const uint8_t* span = memory.raw_pointer(address, span_size);
    const VertexDecodeSwitches& switches = vertex_decode_switches();
    // Turning skinning off does not change the layout: the weights still take up their bytes and
    // are stepped over.
    const bool skinning = type.weight_format != 0 && !type.through && bones != nullptr;

    FastDecoder fast = nullptr;
    // Fast routines need a host span and a single morph frame, and the table has none for position
    // format 0. Check mode overrides both ways of turning them off, since it needs a fast result
    // to compare.
    if (type.position_format != 0 && type.morph_count == 1 && span != nullptr &&
        (switches.check || (!switches.no_fast && !perf::alternate_off(perf::NewPath::decode)))) {
        // Three 2-bit formats form the index, so it stays within 0 to 63: weight, normal and
        // position format 3 give 48 + 12 + 3 = 63.
        fast = fast_decoders[type.weight_format * 16 + type.normal_format * 4 + type.position_format];
    }
    if (fast != nullptr) {
        const DecodeParams params{type.texcoord_format, type.color_format,   type.weight_count,
                                  format.weight_offset, format.texcoord_offset, format.color_offset,
                                  format.normal_offset, format.position_offset, distance,
                                  type.through,         skinning};
        // The fast routine writes through a bare pointer, so all `count` records must exist
        // beforehand.
        out.resize(count);
        fast(span, count, params, out.data(), bones);
        if (!switches.check) {
            return distance;
        }
    }

    // Kept for the life of the process so that checking allocates only when
    // a draw is larger than any before it.
    static std::vector<Vertex> fast_result;
    // Saved before `out` is cleared and refilled by the general decoder.
    if (fast != nullptr) {
        fast_result = out;
    }
    out.clear();
    // A span that does not lie in guest memory fails at its first missing
    // element; reserving for it could ask for absurd amounts of host memory.
    if (span != nullptr || memory.contains(address, span_size)) {
        out.reserve(count);
    }
    decode_general(memory, span, address, type, format, distance, count, skinning, bones, out);
    if (fast != nullptr) {
        compare_decoders(vertex_type, fast_result, out);
    }
    return distance;
}

}  // namespace kelvane::gpu
