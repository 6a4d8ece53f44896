// Bezier and cubic B-spline patches, evaluated on the processor at the grid
// of samples the patch divisions ask for.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "core/guest_memory.h"
#include "gpu/ge/ge_state.h"
#include "gpu/ge/ge_trace.h"
#include "gpu/ge/vertex_decoder.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

namespace {

// Bytes per index, looked up by the two-bit index format of the vertex type; format 0 means no
// indices.
constexpr uint32_t kIndexSizes[4] = {0, 1, 2, 4};
// A patch's grid must stay addressable by 16-bit indices.
constexpr uint64_t kMaxPatchVertices = 65536;
// Control points are at most 255 x 255; their index range may not reach
// further than a draw's.
constexpr uint64_t kMaxControlPointSpan = 65536;

struct PatchTrace {
    bool enabled = ge_switch("TRACE_PATCHES");
    std::map<std::array<uint32_t, 6>, uint64_t> seen;
};

// The local static is built on the first call, so the switch is read once and the counts last for
// the whole run.
PatchTrace& patch_trace() {
    static PatchTrace trace;
    return trace;
}

// The four cubic B-spline basis functions that are non-zero on span k, by
// the Cox-de Boor recursion; a term over a zero knot difference adds nothing.
void spline_basis(const float* knots, uint32_t k, float t, float (&basis)[4]) {
    // left[j] and right[j] hold the distances from t to the knots on either side. On evenly spaced
    // knots with t at the start of the span, the result is 1/6, 4/6, 1/6, 0; with the three knots
    // before it clamped to the same value, it is 1, 0, 0, 0.
    float left[4] = {};
    float right[4] = {};
    basis[0] = 1.0f;
    for (uint32_t j = 1; j <= 3; ++j) {
        left[j] = t - knots[k + 1 - j];
        right[j] = knots[k + j] - t;
        float saved = 0.0f;
        for (uint32_t r = 0; r < j; ++r) {
            const float difference = right[r + 1] + left[j - r];
            const float term = difference != 0.0f ? basis[r] / difference : 0.0f;
            basis[r] = saved + right[r + 1] * term;
            saved = left[j - r] * term;
        }
        basis[j] = saved;
    }
}

}  // namespace

// Checks the patch, gathers and decodes its control points, computes weights per column and per
// row, then blends 4 x 4 points for each sample and hands the grid to draw_sink as an indexed
// draw. Rejected patches return before the guest addresses advance.
void GeState::draw_patch(const ambrel::GuestMemory& memory, uint32_t command, uint32_t argument) {
    const bool bezier = command == 0x05;
    const uint32_t ucount = argument & 0xFF;
    const uint32_t vcount = (argument >> 8) & 0xFF;
    if (ucount < 4 || vcount < 4 || vertex_address == 0) {
        return;
    }
    // Neighbouring Bezier pieces share an edge point, so a valid count is 3 * pieces + 1: 4, 7, 10
    // and so on.
    if (bezier && ((ucount - 1) % 3 != 0 || (vcount - 1) % 3 != 0)) {
        return;
    }

    // A division of zero counts as one, which also keeps the later divisions by du and dv defined.
    uint32_t du = std::max<uint32_t>(raw[0x36] & 0xFF, 1);
    uint32_t dv = std::max<uint32_t>((raw[0x36] >> 8) & 0xFF, 1);
    // Seven control points give 2 Bezier pieces, which step by three points, or 4 spline pieces,
    // which step by one.
    const uint32_t pu = bezier ? (ucount - 1) / 3 : ucount - 3;
    const uint32_t pv = bezier ? (vcount - 1) / 3 : vcount - 3;
    uint32_t su = pu * du;
    uint32_t sv = pv * dv;
    // Lowers the larger division, du on a tie, until the grid fits. One Bezier piece at 255 x 255
    // asks for 256 * 256 = 65536 samples, so du drops to 254 and the grid is 255 * 256 = 65280.
    // The loop can end with both at 1, since the largest spline grid is then 253 * 253 = 64009.
    while ((du >= 2 || dv >= 2) && uint64_t{su + 1} * (sv + 1) >= kMaxPatchVertices) {
        if (du >= dv) {
            --du;
        } else {
            --dv;
        }
        su = pu * du;
        sv = pv * dv;
    }
    const uint32_t nu = su + 1;
    const uint32_t nv = sv + 1;
    // Counted ahead of the memory checks, so a patch rejected below still uses up the run's vertex
    // allowance.
    run_vertices += uint64_t{ucount} * vcount + uint64_t{nu} * nv;

    PatchTrace& trace = patch_trace();
    if (trace.enabled) {
        auto [it, inserted] =
            trace.seen.try_emplace({command, argument, raw[0x36], raw[0x37], raw[0x38], vertex_type}, 0);
        ++it->second;
        if (inserted && trace.seen.size() <= 64) {
            platform::print_line(std::cout, "[patch] ", (bezier ? "bezier" : "spline"), " data=0x", hex_lower(argument),
                                 " div=0x", hex_lower(raw[0x36]), " prim=0x", hex_lower(raw[0x37]), " facing=0x",
                                 hex_lower(raw[0x38]), " vtype=0x", hex_lower(vertex_type), " -> ", nu, 'x', nv,
                                 " samples");
        }
    }

    // The control-point list: indices into the guest vertices, or the
    // vertices in order.
    const uint32_t n = ucount * vcount;
    const uint32_t index_format = (vertex_type >> 11) & 3;
    const bool indexed = index_format != 0 && index_address != 0;
    const uint32_t index_size = kIndexSizes[index_format];
    control_point_list.resize(n);
    uint32_t smallest = 0;
    uint32_t largest = n - 1;
    if (indexed) {
        if (!memory.contains(index_address, uint64_t{n} * index_size)) {
            return;
        }
        // The limits start inverted so that the first index read sets both.
        smallest = 0xFFFFFFFF;
        largest = 0;
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t at = index_address + k * index_size;
            const uint32_t value = index_size == 1   ? memory.load8(at)
                                   : index_size == 2 ? memory.load16(at)
                                                     : memory.load32(at);
            control_point_list[k] = value;
            smallest = std::min(smallest, value);
            largest = std::max(largest, value);
        }
    } else {
        for (uint32_t k = 0; k < n; ++k) {
            control_point_list[k] = k;
        }
    }

    // A count of zero decodes no vertices; the call is made for the stride, which is needed to
    // find the range to read.
    const uint32_t stride = decode_vertices(memory, vertex_address, vertex_type, 0, control_points, nullptr);
    if (stride == 0) {
        return;
    }
    // Widened to 64 bits because indices 0 and 0xFFFFFFFF together would wrap a 32-bit span to
    // zero.
    const uint64_t span = uint64_t{largest} - smallest + 1;
    if (span > kMaxControlPointSpan) {
        ge_warn_once("ge-patch-span", "[patch] patch skipped: its control-point indices span " +
                                          std::to_string(span) + " vertices, more than 65536");
        return;
    }
    // Only the range the indices reach is decoded. With indices 100 to 130 and a stride of 20,
    // reading starts 2000 bytes in and covers 620 bytes.
    const uint64_t first = uint64_t{vertex_address} + uint64_t{smallest} * stride;
    const uint64_t bytes = span * stride;
    if (first + bytes > 0x100000000ull || !memory.contains(static_cast<uint32_t>(first), bytes)) {
        return;
    }
    const uint32_t decoded = decode_vertices(memory, static_cast<uint32_t>(first), vertex_type,
                                             static_cast<uint32_t>(span), control_points, bones);
    if (decoded == 0 || control_points.size() < span) {
        return;
    }

    // Moves past the data just consumed so that a following draw can continue from there; an
    // indexed patch leaves the vertex address alone.
    if (indexed) {
        index_address += n * index_size;
    } else {
        vertex_address += n * stride;
    }

    // Weights once per sample column and once per sample row.
    auto bezier_samples = [](std::vector<PatchSample>& samples, uint32_t count, uint32_t divisions,
                             uint32_t patches) {
        samples.resize(count);
        for (uint32_t s = 0; s < count; ++s) {
            // The last sample would fall in a piece past the end, so it is held in the last one
            // with t = 1. With 2 pieces of 4 divisions, sample 4 gives q = 1, t = 0 and sample 8
            // gives q = 1, t = 1.
            const uint32_t q = std::min(patches - 1, s / divisions);
            const float t = static_cast<float>(s - q * divisions) / static_cast<float>(divisions);
            const float r = 1.0f - t;
            samples[s].first = 3 * q;
            samples[s].weight[0] = r * r * r;
            samples[s].weight[1] = 3.0f * t * r * r;
            samples[s].weight[2] = 3.0f * t * t * r;
            samples[s].weight[3] = t * t * t;
        }
    };
    auto spline_samples = [](std::vector<PatchSample>& samples, uint32_t count, uint32_t divisions,
                             uint32_t points, bool clamp_start, bool clamp_end) {
        // Sized for the largest count, 255 points, as a cubic spline needs points + 4 knots.
        float knots[255 + 4];
        for (uint32_t i = 0; i < points + 4; ++i) {
            knots[i] = static_cast<float>(static_cast<int32_t>(i) - 3);
        }
        // Repeating the end knots pulls the curve onto its first control point, and likewise onto
        // the last one below; otherwise it starts and ends short of them.
        if (clamp_start) {
            knots[0] = knots[1] = knots[2] = 0.0f;
        }
        if (clamp_end) {
            knots[points + 1] = knots[points + 2] = knots[points + 3] = static_cast<float>(points - 3);
        }
        samples.resize(count);
        for (uint32_t s = 0; s < count; ++s) {
            const float t = static_cast<float>(s) / static_cast<float>(divisions);
            // Knot 3 is at parameter 0, hence the offset. The limit keeps the final sample, t =
            // points - 3, in the last span instead of one beyond it.
            const uint32_t k = std::min(points - 1, static_cast<uint32_t>(std::floor(t)) + 3);
            samples[s].first = k - 3;
            spline_basis(knots, k, t, samples[s].weight);
        }
    };
    if (bezier) {
        bezier_samples(u_samples, nu, du, pu);
        bezier_samples(v_samples, nv, dv, pv);
    } else {
        spline_samples(u_samples, nu, du, ucount, (argument >> 16) & 1, (argument >> 17) & 1);
        spline_samples(v_samples, nv, dv, vcount, (argument >> 18) & 1, (argument >> 19) & 1);
    }

    DrawCall& call = draw;
    call.vertices.clear();
    call.indices.clear();
    fill_draw_state(call);
    static constexpr PrimitiveType kPatchPrims[4] = {PrimitiveType::triangles, PrimitiveType::lines,
                                                     PrimitiveType::points, PrimitiveType::triangles};
    const PrimitiveType prim = kPatchPrims[raw[0x37] & 3];
    call.prim = prim;
    call.index_address = index_format != 0 ? index_address : 0;
    call.vertex_count = n;
    // The call object is reused between draws, so these are cleared to keep an earlier draw's raw
    // data from travelling with the evaluated samples.
    call.raw_vertices = nullptr;
    call.raw_vertex_count = 0;
    call.raw_vertex_stride = 0;
    call.bones = nullptr;

    // Without texture coordinates in the vertex type, they run from 0 to 1 across the whole grid.
    const bool generated_uv = (vertex_type & 3) == 0;
    call.vertices.resize(uint64_t{nu} * nv);
    for (uint32_t j = 0; j < nv; ++j) {
        const PatchSample& vs = v_samples[j];
        for (uint32_t i = 0; i < nu; ++i) {
            const PatchSample& us = u_samples[i];
            Vertex out;
            out.x = out.y = out.z = out.w = 0.0f;
            float channels[4] = {};
            for (uint32_t r = 0; r < 4; ++r) {
                const uint32_t row = (vs.first + r) * ucount + us.first;
                for (uint32_t c = 0; c < 4; ++c) {
                    // The decoded array begins at the smallest index, so that is subtracted from
                    // each list entry.
                    const Vertex& p = control_points[control_point_list[row + c] - smallest];
                    const float weight = vs.weight[r] * us.weight[c];
                    out.x += weight * p.x;
                    out.y += weight * p.y;
                    out.z += weight * p.z;
                    out.w += weight * p.w;
                    out.nx += weight * p.nx;
                    out.ny += weight * p.ny;
                    out.nz += weight * p.nz;
                    out.u += weight * p.u;
                    out.v += weight * p.v;
                    for (uint32_t ch = 0; ch < 4; ++ch) {
                        // Each colour byte is blended as its own float, since weighting the packed
                        // word would carry between channels.
                        channels[ch] += weight * static_cast<float>((p.color >> (8 * ch)) & 0xFF);
                    }
                }
            }
            uint32_t color = 0;
            for (uint32_t ch = 0; ch < 4; ++ch) {
                // Adding 0.5 rounds to nearest, and the clamp stops rounding error from spilling
                // into the next byte: 255.0 becomes 255.5, is held at 255 and stored as such.
                const float value = std::clamp(channels[ch] + 0.5f, 0.0f, 255.0f);
                color |= static_cast<uint32_t>(value) << (8 * ch);
            }
            out.color = color;
            if (generated_uv) {
                out.u = static_cast<float>(i) / static_cast<float>(su);
                out.v = static_cast<float>(j) / static_cast<float>(sv);
            }
            call.vertices[uint64_t{j} * nu + i] = out;
        }
    }

    // The narrowing loses nothing, because the division loop left fewer than 65536 samples.
    auto g = [nu](uint32_t j, uint32_t i) { return static_cast<uint16_t>(j * nu + i); };
    if (prim == PrimitiveType::triangles) {
        const bool reversed = (raw[0x38] & 1) != 0;
        call.indices.reserve(uint64_t{su} * sv * 6);
        for (uint32_t j = 1; j < nv; ++j) {
            for (uint32_t i = 1; i < nu; ++i) {
                const uint16_t tl = g(j - 1, i - 1), tr = g(j - 1, i), bl = g(j, i - 1), br = g(j, i);
                // Each cell becomes two triangles sharing the tr-bl diagonal; the second row lists
                // the same triangles with opposite winding.
                const uint16_t cell[2][6] = {{tl, tr, bl, tr, br, bl}, {tl, bl, tr, bl, br, tr}};
                call.indices.insert(call.indices.end(), cell[reversed], cell[reversed] + 6);
            }
        }
    } else if (prim == PrimitiveType::lines) {
        // Lines follow the rows first, then the columns. Points leave the index list empty.
        for (uint32_t j = 0; j < nv; ++j) {
            for (uint32_t i = 1; i < nu; ++i) {
                call.indices.push_back(g(j, i - 1));
                call.indices.push_back(g(j, i));
            }
        }
        for (uint32_t i = 0; i < nu; ++i) {
            for (uint32_t j = 1; j < nv; ++j) {
                call.indices.push_back(g(j - 1, i));
                call.indices.push_back(g(j, i));
            }
        }
    }

    ++draws;
    vertices += call.vertices.size();
    if (draw_sink) {
        draw_sink(call);
    }
}

}  // namespace kelvane::gpu
