/*
 * Writes readable trace lines about single draws and gathers running figures on transformed ones.
 * The tracing functions print to a stream the caller passes in, while the gathering ones add to
 * statistics or a list the caller owns; none of them changes the draw. Most work from the expanded
 * vertices, but the sprite trace follows the draw's own indices. Clip positions in the detailed
 * trace and in the statistics come from the same matrix and helper, so the two can be compared.
 * Limits on how much is printed are left to the caller.
 */
#include "gpu/vulkan/draw_traces.h"

#include <algorithm>
#include <cmath>

#include "gpu/vulkan/draw_translation.h"

namespace kelvane::gpu {

namespace {

unsigned prim_number(const DrawCall& call) { return static_cast<unsigned>(call.prim); }
unsigned format_number(const TextureState& t) { return static_cast<unsigned>(t.format); }
const char* mode(const DrawCall& call) { return call.through ? " through" : " transform"; }

// Hexadecimal where a "0x" asks for it, decimal again after it.
std::ostream& hex(std::ostream& out, uint32_t value) { return out << std::hex << value << std::dec; }

// A position (x, y, z, 1) times a row-vector matrix.
std::array<float, 4> to_clip(const float m[16], const float p[3]) {
    // The translation sits in elements 12 to 14. With an identity matrix whose element 12 is 5,
    // the point (1, 2, 3) becomes (6, 2, 3, 1).
    std::array<float, 4> c{};
    for (int col = 0; col < 4; ++col) {
        c[col] = p[0] * m[col] + p[1] * m[4 + col] + p[2] * m[8 + col] + m[12 + col];
    }
    return c;
}

void matrix_line(std::ostream& out, const char* name, const float m[16]) {
    out << "  " << name << " =";
    for (int j = 0; j < 4; ++j) {
        // Each bracket holds the four factors of one output component, so the translation appears
        // as the last number of the first three brackets.
        out << " [" << m[j] << " " << m[j + 4] << " " << m[j + 8] << " " << m[j + 12] << "]";
    }
    out << "\n";
}

}  // namespace

void trace_ge_line(std::ostream& out, const DrawCall& call, const std::vector<DrawVertex>& expanded) {
    out << std::dec;
    // Missing vertices are replaced so that the line always has the same fields: a default vertex
    // when there are none, and the first one repeated when there is only one.
    const DrawVertex first = expanded.empty() ? DrawVertex{} : expanded[0];
    const DrawVertex second = expanded.size() > 1 ? expanded[1] : first;
    const TextureState& t = call.texture;
    out << "[ge] prim=" << prim_number(call) << mode(call) << " verts=" << expanded.size() << " p0=("
        << first.position[0] << "," << first.position[1] << "," << first.position[2] << ") p1=(" << second.position[0]
        << "," << second.position[1] << ") uv0=(" << first.uv[0] << "," << first.uv[1] << ") uv1=(" << second.uv[0]
        << "," << second.uv[1] << ") tex=" << t.enabled << " fmt=" << format_number(t) << " size=" << t.width << "x"
        << t.height << " bufw=" << t.buffer_width << " swizzled=" << t.swizzled << " addr=0x";
    // The helper puts the stream back to decimal before returning it, so the stride that follows
    // is printed in decimal.
    hex(out, t.address) << " target=0x";
    hex(out, call.framebuffer_address) << " stride=" << call.framebuffer_width << " blend=" << call.blend.enabled
                                       << "\n";
}

void trace_sprite_lines(std::ostream& out, const DrawCall& call, size_t index_count) {
    // Without this return, the last valid position below would be computed as 0 - 1 and wrap round
    // to a huge number.
    if (call.vertices.empty()) {
        return;
    }
    out << std::dec;
    const TextureState& t = call.texture;
    // The count never runs past the index list: 6 requested entries with 4 indices give 4.
    const size_t count = call.indices.empty() ? index_count : std::min(index_count, call.indices.size());
    const size_t last = call.vertices.size() - 1;
    auto entry = [&](size_t k) -> const Vertex& {
        // An index beyond the vertices is held to the last one, so index 9 among 4 vertices reads
        // vertex 3.
        return call.vertices[std::min<size_t>(call.indices.empty() ? k : call.indices[k], last)];
    };
    auto texture = [&] {
        out << " tex=" << t.enabled << " 0x";
        hex(out, t.address) << " " << t.width << "x" << t.height << " fmt=" << format_number(t)
                            << " filter=" << t.min_filter << "/" << t.mag_filter;
    };
    // Other primitives are summed up in one line with the bounds of their positions and texture
    // coordinates. With a count of 0 the starting values of 1e9 and -1e9 are printed as they are.
    if (call.prim != PrimitiveType::sprites) {
        float lo[4] = {1e9f, 1e9f, 1e9f, 1e9f};
        float hi[4] = {-1e9f, -1e9f, -1e9f, -1e9f};
        for (size_t k = 0; k < count; ++k) {
            const Vertex& v = entry(k);
            const float values[4] = {v.x, v.y, v.u, v.v};
            for (int i = 0; i < 4; ++i) {
                lo[i] = std::min(lo[i], values[i]);
                hi[i] = std::max(hi[i], values[i]);
            }
        }
        out << "[sprite] other prim=" << prim_number(call) << mode(call) << " n=" << index_count << " pos=(" << lo[0]
            << "," << lo[1] << ")-(" << hi[0] << "," << hi[1] << ") uv=(" << lo[2] << "," << lo[3] << ")-(" << hi[2]
            << "," << hi[3] << ")";
        texture();
        out << "\n";
        return;
    }
    if (!call.through) {
        return;
    }
    // Two entries make one sprite, so k stands on the second corner. Of 5 entries, 0-1 and 2-3 are
    // printed and the last is left out. The colour shown is the second corner's.
    for (size_t k = 1; k < count; k += 2) {
        const Vertex& a = entry(k - 1);
        const Vertex& b = entry(k);
        out << "[sprite] pos=(" << a.x << "," << a.y << ")-(" << b.x << "," << b.y << ") uv=(" << a.u << "," << a.v
            << ")-(" << b.u << "," << b.v << ")";
        texture();
        out << " wrap=" << t.clamp_u << "/" << t.clamp_v << " blend=" << call.blend.enabled << " color=0x";
        hex(out, b.color) << "\n";
    }
}

void trace_3d_clear(std::ostream& out, const DrawCall& call, const std::vector<DrawVertex>& expanded, uint32_t n) {
    out << std::dec;
    const uint32_t f = call.clear_flags;
    // The flags are shown whole and split into bits: 5 prints colour=1 alpha=0 depth=1.
    out << "[3d] clear#" << n << " flags=" << f << " (colour=" << (f & 1) << " alpha=" << ((f >> 1) & 1)
        << " depth=" << ((f >> 2) & 1) << ") through=" << call.through << " verts=" << expanded.size() << " z=";
    if (expanded.empty()) {
        out << "..";
    } else {
        // These are the depths of the first and last vertex, not the smallest and largest.
        out << expanded.front().position[2] << ".." << expanded.back().position[2];
    }
    out << "\n";
}

void trace_3d_draw(std::ostream& out, const DrawCall& call, const std::vector<DrawVertex>& expanded, uint32_t n) {
    out << std::dec;
    out << "[3d] draw#" << n << " prim=" << prim_number(call) << " vtype=0x";
    hex(out, call.vertex_type) << " verts=" << expanded.size() << " clear=" << call.clear_mode << "/"
                               << call.clear_flags << " ztest=" << call.depth.test << " zfunc=" << call.depth.function
                               << " zwrite=" << call.depth.write << " zrange=[" << call.depth.min_z << ","
                               << call.depth.max_z << "]" << " cull=" << call.cull_enabled
                               << " cw=" << call.front_face << " blend=" << call.blend.enabled
                               << " tex=" << call.texture.enabled << "\n";
    const ViewportState& v = call.viewport;
    out << "  viewport scale=(" << v.scale_x << "," << v.scale_y << "," << v.scale_z << ") offset=(" << v.center_x
        << "," << v.center_y << "," << v.center_z << ") region=(" << v.offset_x << "," << v.offset_y << ") scissor=("
        << v.scissor_x1 << "," << v.scissor_y1 << ")-(" << v.scissor_x2 << "," << v.scissor_y2 << ")\n";
    float wvp[16];
    world_view_projection(call, wvp);
    matrix_line(out, "world", call.world);
    matrix_line(out, "view ", call.view);
    matrix_line(out, "proj ", call.projection);
    matrix_line(out, "wvp  ", wvp);
    // Three vertices at most are shown, enough for the first triangle.
    for (size_t j = 0; j < std::min<size_t>(expanded.size(), 3); ++j) {
        const float* p = expanded[j].position;
        const std::array<float, 4> c = to_clip(wvp, p);
        out << "  v" << j << " obj=(" << p[0] << "," << p[1] << "," << p[2] << ") clip=(" << c[0] << "," << c[1]
            << "," << c[2] << "," << c[3] << ")";
        // A w of zero has no normalised position, so that part of the line is left out.
        if (c[3] != 0.0f) {
            out << " ndc=(" << c[0] / c[3] << "," << c[1] / c[3] << "," << c[2] / c[3] << ")";
        }
        out << "\n";
    }
}

// Through draws are only counted. The totals are kept for each call, but the work per vertex and
// the count per target are done only when detailed is set.
void gather_3d(Frame3dStats& stats, const DrawCall& call, const std::vector<DrawVertex>& expanded, bool detailed) {
    if (call.through) {
        stats.through += 1;
        return;
    }
    stats.transformed += 1;
    if (!detailed) {
        return;
    }
    stats.transformed_by_target[call.framebuffer_address] += 1;
    float wvp[16];
    world_view_projection(call, wvp);
    for (const DrawVertex& vertex : expanded) {
        const std::array<float, 4> c = to_clip(wvp, vertex.position);
        // Written as a negation so that a NaN w also lands among the vertices behind, and never
        // reaches the division.
        if (!(c[3] > 0.0f)) {
            stats.behind += 1;
            continue;
        }
        stats.verts += 1;
        bool inside = true;
        for (int i = 0; i < 3; ++i) {
            const float ndc = c[i] / c[3];
            stats.minimum[i] = std::min(stats.minimum[i], ndc);
            stats.maximum[i] = std::max(stats.maximum[i], ndc);
            // All three axes must lie within -1 and 1. A vertex at (0.5, -1.2, 0) still widens the
            // bounds and counts in verts, but not as on screen.
            inside = inside && std::fabs(ndc) <= 1.0f;
        }
        stats.on_screen += inside ? 1 : 0;
    }
}

void add_to_camera_list(std::vector<CameraEntry>& list, const DrawCall& call, uint64_t vertices) {
    for (CameraEntry& entry : list) {
        // Views match only when all 16 values are equal, so the slightest camera movement starts a
        // new entry. The search is linear and the list grows with each distinct view.
        if (std::equal(entry.view.begin(), entry.view.end(), call.view)) {
            entry.vertices += vertices;
            return;
        }
    }
    CameraEntry entry;
    std::copy(call.view, call.view + 16, entry.view.begin());
    entry.vertices = vertices;
    list.push_back(entry);
}

}  // namespace kelvane::gpu
