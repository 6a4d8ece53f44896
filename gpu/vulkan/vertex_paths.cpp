/*
 * Decides how the vertices of a draw call are handed to the GPU and does the CPU work that goes
 * with each choice. A draw goes out raw with a parameter block, as an indexed triangle list that
 * may be compacted, or as fully expanded triangles. Expanded lists can then be rewritten in place,
 * to shrink them towards the centre of the screen or to attach a texture clamp rectangle. That
 * rectangle travels in the normal and the fourth position component, so open_rectangles has to run
 * before clamp_sprite_rectangles, which writes only the groups it accepts. The environment
 * switches are the only state kept between calls.
 */
#include "gpu/vulkan/vertex_paths.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "config/env.h"
#include "gpu/ge/vertex_decoder.h"

namespace kelvane::gpu {

namespace {

// The float with bits 0x7149F2CA, the edge of an open rectangle.
constexpr float kOpen = 1e30f;

// Entry k of a primitive: vertex indices[k] when the draw is indexed, else
// vertex k; clamped to the last vertex.
struct Entries {
    // Held by reference, so an Entries must not outlive the draw's index data.
    const std::vector<uint16_t>& indices;
    // Built as the vertex count minus one. Callers return early on zero vertices, since the
    // subtraction would wrap and the clamp would stop nothing.
    size_t last;
    // With 4 vertices, last is 3 and an index of 9 reads vertex 3. The read of indices[k] itself
    // is unchecked, which is why callers first cut their count to the size of the index data.
    size_t operator()(size_t k) const { return std::min<size_t>(indices.empty() ? k : indices[k], last); }
};

void set_position(DrawVertex& v, float x, float y) {
    v.position[0] = x;
    v.position[1] = y;
}

}  // namespace

namespace {

// A switch is on when env returns non-null, whatever text it points to. The order must match the
// fields of VertexPathSwitches.
VertexPathSwitches read_vertex_path_switches() {
    return {env("NO_DIRECT_VERTICES") != nullptr, env("CHECK_DIRECT_VERTICES") != nullptr,
            env("NO_COMPACT_VERTICES") != nullptr, env("TRACE_GE") != nullptr, env("TRACE_3D") != nullptr};
}

// The environment is read once, on first use. The reference is mutable so that the test hook can
// replace the values in place.
VertexPathSwitches& vertex_path_switches_read() {
    static VertexPathSwitches switches = read_vertex_path_switches();
    return switches;
}

}  // namespace

const VertexPathSwitches& vertex_path_switches() {
    return vertex_path_switches_read();
}

// Assigns into the same object, so references handed out earlier see the new values. There is no
// lock, so no other thread may be reading the switches meanwhile.
void reread_vertex_path_switches_for_tests() {
    vertex_path_switches_read() = read_vertex_path_switches();
}

// Raw vertices win before any switch is looked at. Sprites, points and lines never go indexed,
// because triangle_indices handles only the three triangle types.
VertexPath choose_vertex_path(const DrawCall& call, const VertexPathSwitches& switches, bool sprite_trace_frame) {
    if (call.raw_vertices != nullptr) {
        return VertexPath::raw;
    }
    const bool triangles = call.prim == PrimitiveType::triangles || call.prim == PrimitiveType::tristrip ||
                           call.prim == PrimitiveType::trifan;
    // Through-mode draws and traced frames need the expanded list, even for plain triangles.
    if (!switches.no_direct && !call.through && triangles && !switches.trace_ge && !switches.trace_3d &&
        !sprite_trace_frame) {
        return VertexPath::indexed;
    }
    return VertexPath::expanded;
}

bool compacts(const VertexPathSwitches& switches, size_t vertex_count, size_t list_entries) {
    return !switches.check_direct && !switches.no_compact && should_compact(vertex_count, list_entries);
}

// False means the primitive is not made of triangles. True with an empty list is a normal result,
// for a draw with no vertices or fewer than three entries.
bool triangle_indices(PrimitiveType prim, size_t count, const std::vector<uint16_t>& indices, size_t vertex_count,
                      std::vector<uint16_t>& out) {
    // The list is replaced here, whereas the expand functions append to theirs.
    out.clear();
    const bool triangles = prim == PrimitiveType::triangles || prim == PrimitiveType::tristrip ||
                           prim == PrimitiveType::trifan;
    if (!triangles || vertex_count == 0) {
        return triangles;
    }
    // Entries beyond the index data do not exist.
    if (!indices.empty()) {
        count = std::min(count, indices.size());
    }
    const Entries e{indices, vertex_count - 1};
    auto emit = [&](size_t a, size_t b, size_t c) {
        out.push_back(static_cast<uint16_t>(e(a)));
        out.push_back(static_cast<uint16_t>(e(b)));
        out.push_back(static_cast<uint16_t>(e(c)));
    };
    switch (prim) {
    case PrimitiveType::triangles:
        out.reserve(count / 3 * 3);
        // One or two leftover entries are dropped: a count of 8 gives two triangles from entries 0
        // to 5.
        for (size_t k = 0; k + 2 < count; k += 3) {
            emit(k, k + 1, k + 2);
        }
        break;
    case PrimitiveType::tristrip:
        // The guard also keeps 3 * count - 6 from wrapping, as it would for a count of 1.
        if (count > 2) {
            out.reserve(3 * count - 6);
            for (size_t k = 0; k + 2 < count; ++k) {
                // Every second strip triangle swaps its last two corners so that all wind the same
                // way: entries 0, 1, 2 are followed by 1, 3, 2.
                const size_t odd = k & 1;
                emit(k, k + 1 + odd, k + 2 - odd);
            }
        }
        break;
    default:
        if (count > 2) {
            out.reserve(3 * count - 6);
            // Each fan triangle joins entry 0 to two neighbours, so 5 entries give 0 1 2, 0 2 3
            // and 0 3 4.
            for (size_t k = 1; k + 1 < count; ++k) {
                emit(0, k, k + 1);
            }
        }
        break;
    }
    return true;
}

// A given colour replaces the vertex's own. The fourth position component starts at 1 and is
// overwritten if a clamp rectangle is stored later.
DrawVertex draw_vertex(const Vertex& vertex, std::optional<uint32_t> color) {
    DrawVertex d;
    d.position[0] = vertex.x;
    d.position[1] = vertex.y;
    d.position[2] = vertex.z;
    d.position[3] = 1.0f;
    d.uv[0] = vertex.u;
    d.uv[1] = vertex.v;
    d.color = color.value_or(vertex.color);
    d.normal[0] = vertex.nx;
    d.normal[1] = vertex.ny;
    d.normal[2] = vertex.nz;
    return d;
}

// Appends to out without clearing it. False for points and lines outside through mode tells the
// caller that they were not expanded; expand_transformed_points_and_lines handles those.
bool expand_primitives(const DrawCall& call, size_t count, std::optional<uint32_t> color,
                       std::vector<DrawVertex>& out) {
    if (call.vertices.empty()) {
        // The range test depends on the enumerators from triangles to sprites being consecutive,
        // with no other kind between them.
        return call.prim >= PrimitiveType::triangles && call.prim <= PrimitiveType::sprites;
    }
    if (!call.indices.empty()) {
        count = std::min(count, call.indices.size());
    }
    const Entries e{call.indices, call.vertices.size() - 1};
    auto vertex = [&](size_t k) { return draw_vertex(call.vertices[e(k)], color); };
    switch (call.prim) {
    case PrimitiveType::triangles:
        for (size_t k = 0; k + 2 < count; k += 3) {
            out.push_back(vertex(k));
            out.push_back(vertex(k + 1));
            out.push_back(vertex(k + 2));
        }
        return true;
    case PrimitiveType::tristrip:
        for (size_t k = 0; k + 2 < count; ++k) {
            // Same corner order as in triangle_indices, so the indexed and expanded paths give the
            // same triangles. Change both together.
            const size_t odd = k & 1;
            out.push_back(vertex(k));
            out.push_back(vertex(k + 1 + odd));
            out.push_back(vertex(k + 2 - odd));
        }
        return true;
    case PrimitiveType::trifan:
        for (size_t k = 2; k < count; ++k) {
            out.push_back(vertex(0));
            out.push_back(vertex(k - 1));
            out.push_back(vertex(k));
        }
        return true;
    case PrimitiveType::sprites:
        // Two entries make one sprite, and an odd last entry is dropped.
        for (size_t k = 1; k < count; k += 2) {
            const DrawVertex a = vertex(k - 1);
            const DrawVertex b = vertex(k);
            // The four arrays are read in step, one column per corner. With a at (10, 20) and b at
            // (30, 40) the corners are (10, 20), (30, 20), (30, 40), then (10, 20), (30, 40), (10,
            // 40). These six in a row are the groups clamp_sprite_rectangles expects.
            const float xs[6] = {a.position[0], b.position[0], b.position[0], a.position[0], b.position[0], a.position[0]};
            const float ys[6] = {a.position[1], a.position[1], b.position[1], a.position[1], b.position[1], b.position[1]};
            const float us[6] = {a.uv[0], b.uv[0], b.uv[0], a.uv[0], b.uv[0], a.uv[0]};
            const float vs[6] = {a.uv[1], a.uv[1], b.uv[1], a.uv[1], b.uv[1], b.uv[1]};
            for (int i = 0; i < 6; ++i) {
                // Starting from b gives the whole sprite the second vertex's colour, depth and
                // normal; only x, y and the texture coordinates vary by corner.
                DrawVertex v = b;
                set_position(v, xs[i], ys[i]);
                v.position[3] = 1.0f;
                v.uv[0] = us[i];
                v.uv[1] = vs[i];
                out.push_back(v);
            }
        }
        return true;
    case PrimitiveType::points:
    case PrimitiveType::lines:
    case PrimitiveType::linestrip:
        break;
    }
    // The shapes below grow by adding 1 to a position, which is one guest pixel only when
    // positions are already screen coordinates.
    if (!call.through) {
        return false;
    }
    // A quad from two edges of two vertices each: (p0, p1) at one end and
    // (p2, p3) at the other, as two triangles.
    auto quad = [&](DrawVertex p0, DrawVertex p1, DrawVertex p2, DrawVertex p3) {
        // Both triangles share the diagonal from p0 to p3, so p1 and p2 must be the opposite
        // corners.
        for (const DrawVertex& v : {p0, p1, p3, p0, p3, p2}) {
            out.push_back(v);
        }
    };
    if (call.prim == PrimitiveType::points) {
        // A point fills the guest pixel whose corner it names.
        for (size_t k = 0; k < count; ++k) {
            const DrawVertex p = vertex(k);
            const float x = p.position[0];
            const float y = p.position[1];
            DrawVertex c[4] = {p, p, p, p};
            // A point at (5, 7) covers x from 5 to 6 and y from 7 to 8, with the same colour and
            // texture coordinates at all four corners.
            set_position(c[1], x + 1, y);
            set_position(c[2], x, y + 1);
            set_position(c[3], x + 1, y + 1);
            quad(c[0], c[1], c[2], c[3]);
        }
        return true;
    }
    // A line is one guest pixel thick across its minor axis, from its first
    // vertex to its second, each end keeping its own vertex's colour and
    // coordinates.
    auto line = [&](size_t from, size_t to) {
        const DrawVertex a = vertex(from);
        const DrawVertex b = vertex(to);
        const float dx = b.position[0] - a.position[0];
        const float dy = b.position[1] - a.position[1];
        // A tie counts as horizontal. A line from (0, 0) to (10, 4) is therefore thickened in y,
        // with corners (0, 0), (0, 1), (10, 4) and (10, 5).
        const bool mostly_horizontal = std::fabs(dx) >= std::fabs(dy);
        DrawVertex a0 = a, a1 = a, b0 = b, b1 = b;
        if (mostly_horizontal) {
            set_position(a1, a.position[0], a.position[1] + 1);
            set_position(b1, b.position[0], b.position[1] + 1);
        } else {
            set_position(a1, a.position[0] + 1, a.position[1]);
            set_position(b1, b.position[0] + 1, b.position[1]);
        }
        quad(a0, a1, b0, b1);
    };
    if (call.prim == PrimitiveType::lines) {
        for (size_t k = 1; k < count; k += 2) {
            line(k - 1, k);
        }
    } else {
        // A strip shares its inner vertices, so n entries give n - 1 quads, where separate lines
        // use each entry once.
        for (size_t k = 1; k < count; ++k) {
            line(k - 1, k);
        }
    }
    return true;
}

namespace {

// Solves d x A = b for the 3x3 matrix A (rows of the clip matrix's x, y, z
// columns) by Cramer's rule; false when A is singular.
bool solve_row(const float m[16], const float b[3], float d[3]) {
    // Doubles keep the products of three elements from losing the precision that the determinant's
    // subtractions need.
    auto a = [&](int r, int c) { return double(m[4 * r + c]); };
    // d x A = b is A^T d^T = b^T.
    const double t[3][3] = {{a(0, 0), a(1, 0), a(2, 0)}, {a(0, 1), a(1, 1), a(2, 1)}, {a(0, 2), a(1, 2), a(2, 2)}};
    auto det = [](const double x[3][3]) {
        return x[0][0] * (x[1][1] * x[2][2] - x[1][2] * x[2][1]) - x[0][1] * (x[1][0] * x[2][2] - x[1][2] * x[2][0]) +
               x[0][2] * (x[1][0] * x[2][1] - x[1][1] * x[2][0]);
    };
    const double full = det(t);
    // Written as a negated comparison so that a NaN determinant also counts as singular.
    if (!(std::fabs(full) > 1e-20)) {
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        double replaced[3][3];
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                // Cramer's rule: column k of the transposed matrix is swapped for b, and the ratio
                // of the determinants is unknown k.
                replaced[r][c] = c == k ? double(b[r]) : t[r][c];
            }
        }
        d[k] = static_cast<float>(det(replaced) / full);
    }
    return true;
}

}  // namespace

// Does for transformed draws what the through-mode branch of expand_primitives does. The new
// corners are computed in the space of the input vertices, so the same matrix m still has to be
// applied to them. False only means another primitive type; a draw with nothing to show returns
// true.
bool expand_transformed_points_and_lines(const DrawCall& call, size_t count, std::optional<uint32_t> color,
                                         const float m[16], float width, float height,
                                         std::vector<DrawVertex>& out) {
    if (call.prim != PrimitiveType::points && call.prim != PrimitiveType::lines &&
        call.prim != PrimitiveType::linestrip) {
        return false;
    }
    // The negated tests turn away NaN sizes as well as zero and negative ones, ahead of the
    // divisions below.
    if (call.vertices.empty() || !(width > 0) || !(height > 0)) {
        return true;
    }
    if (!call.indices.empty()) {
        count = std::min(count, call.indices.size());
    }
    const Entries e{call.indices, call.vertices.size() - 1};
    // Half a pixel in normalised device coordinates.
    const float hx = 1.0f / width;
    // Normalised coordinates span 2 across the target, so a full pixel is 2 / height and the
    // callers of moved pass 2 for one pixel. At a height of 272, hy is 1/272 and a shift of 2 is
    // 2/272.
    const float hy = 1.0f / height;
    // The vertex moved so that it lands (sx, sy) half-pixels aside.
    auto moved = [&](const DrawVertex& v, float sx, float sy) {
        // The shift is multiplied by clip w because the perspective divide will divide by it
        // again, which makes the step one pixel at any depth.
        const float w = v.position[0] * m[3] + v.position[1] * m[7] + v.position[2] * m[11] + m[15];
        // The zero holds clip z still. In a usual perspective matrix w depends only on z, so w
        // then stays the same too.
        const float shift[3] = {sx * hx * w, sy * hy * w, 0.0f};
        float d[3];
        DrawVertex r = v;
        // With a singular matrix the vertex stays where it was, so the quad collapses to no area.
        if (solve_row(m, shift, d)) {
            r.position[0] += d[0];
            r.position[1] += d[1];
            r.position[2] += d[2];
        }
        return r;
    };
    auto quad = [&](const DrawVertex& p0, const DrawVertex& p1, const DrawVertex& p2, const DrawVertex& p3) {
        for (const DrawVertex* v : {&p0, &p1, &p3, &p0, &p3, &p2}) {
            out.push_back(*v);
        }
    };
    auto vertex = [&](size_t k) { return draw_vertex(call.vertices[e(k)], color); };
    if (call.prim == PrimitiveType::points) {
        for (size_t k = 0; k < count; ++k) {
            const DrawVertex p = vertex(k);
            // As in through mode: the pixel whose corner the point names.
            quad(p, moved(p, 2, 0), moved(p, 0, 2), moved(p, 2, 2));
        }
        return true;
    }
    auto line = [&](size_t from, size_t to) {
        const DrawVertex a = vertex(from);
        const DrawVertex b = vertex(to);
        auto screen = [&](const DrawVertex& v, int axis) {
            const float c = v.position[0] * m[axis] + v.position[1] * m[4 + axis] + v.position[2] * m[8 + axis] +
                            m[12 + axis];
            const float w = v.position[0] * m[3] + v.position[1] * m[7] + v.position[2] * m[11] + m[15];
            // A zero w cannot be divided by, so the undivided value stands in; it only helps to
            // choose the line's thick direction.
            return w != 0 ? c / w : c;
        };
        // Scaling by the target size compares lengths in pixels. On 480 by 272, differences of 0.5
        // in x and 0.6 in y become 240 and 163.2, so the line is mostly horizontal although y
        // differs more before scaling.
        const float dx = (screen(b, 0) - screen(a, 0)) * width;
        const float dy = (screen(b, 1) - screen(a, 1)) * height;
        const bool mostly_horizontal = std::fabs(dx) >= std::fabs(dy);
        const float sx = mostly_horizontal ? 0.0f : 2.0f;
        const float sy = mostly_horizontal ? 2.0f : 0.0f;
        quad(a, moved(a, sx, sy), b, moved(b, sx, sy));
    };
    // Separate lines advance by whole pairs, while a strip reuses each end as the next start.
    const size_t step = call.prim == PrimitiveType::lines ? 2 : 1;
    for (size_t k = 1; k < count; k += step) {
        line(k - 1, k);
    }
    return true;
}

// Gives each vertex a rectangle too large to clamp anything: minimum u and v in normal[0] and
// normal[1], maximum u in normal[2], maximum v in position[3]. This replaces the normal and the 1
// that draw_vertex stored.
void open_rectangles(std::vector<DrawVertex>& vertices) {
    for (DrawVertex& v : vertices) {
        v.normal[0] = -kOpen;
        v.normal[1] = -kOpen;
        v.normal[2] = kOpen;
        v.position[3] = kOpen;
    }
}

bool sprite_clamp_applies(const DrawCall& call, size_t index_count) {
    if (!call.through || !call.texture.enabled || call.clear_mode) {
        return false;
    }
    // A strip or fan of exactly four entries expands to two triangles, the same six vertices as
    // one sprite.
    return call.prim == PrimitiveType::sprites ||
           ((call.prim == PrimitiveType::tristrip || call.prim == PrimitiveType::trifan) && index_count == 4);
}

// Takes an expanded list in groups of six, one quad each. A group that is not an upright rectangle
// with matching texture axes keeps whatever rectangle it already had.
void clamp_sprite_rectangles(std::vector<DrawVertex>& vertices, uint32_t texture_width, uint32_t texture_height) {
    for (size_t group = 0; group + 6 <= vertices.size(); group += 6) {
        DrawVertex* q = &vertices[group];
        float min_x = q[0].position[0], max_x = min_x, min_y = q[0].position[1], max_y = min_y;
        for (int i = 1; i < 6; ++i) {
            min_x = std::min(min_x, q[i].position[0]);
            max_x = std::max(max_x, q[i].position[0]);
            min_y = std::min(min_y, q[i].position[1]);
            max_y = std::max(max_y, q[i].position[1]);
        }
        // Skips quads under one pixel wide or high, and NaN extents, so the divisions by the
        // extents below never see zero.
        if (!(max_x - min_x >= 1.0f) || !(max_y - min_y >= 1.0f)) {
            continue;
        }
        // u at min x / max x and v at min y / max y, each seen at most once.
        std::optional<float> u_side[2];
        std::optional<float> v_side[2];
        bool follows = true;
        for (int i = 0; i < 6 && follows; ++i) {
            const float x = q[i].position[0];
            const float y = q[i].position[1];
            // Exact comparison works because the extremes are copies of these very positions. A
            // rotated or skewed quad has a vertex off the corners and is rejected.
            const bool x_corner = x == min_x || x == max_x;
            const bool y_corner = y == min_y || y == max_y;
            if (!x_corner || !y_corner) {
                follows = false;
                break;
            }
            std::optional<float>& u = u_side[x == max_x ? 1 : 0];
            std::optional<float>& v = v_side[y == max_y ? 1 : 0];
            // Each side must carry a single texture coordinate. If two vertices at max x have
            // different u, the texture is turned or sheared and u does not follow x alone.
            if ((u && *u != q[i].uv[0]) || (v && *v != q[i].uv[1])) {
                follows = false;
            }
            u = q[i].uv[0];
            v = q[i].uv[1];
        }
        if (!follows || !u_side[0] || !u_side[1] || !v_side[0] || !v_side[1]) {
            continue;
        }
        // Sorting the sides lets mirrored sprites, whose u or v falls as the position rises, use
        // the same rectangle.
        const float u0 = std::min(*u_side[0], *u_side[1]);
        const float u1 = std::max(*u_side[0], *u_side[1]);
        const float v0 = std::min(*v_side[0], *v_side[1]);
        const float v1 = std::max(*v_side[0], *v_side[1]);
        // Coordinates are compared in texels. A quad reaching outside the texture is left alone.
        if (u1 > static_cast<float>(texture_width) || v1 > static_cast<float>(texture_height) || u0 < 0 || v0 < 0) {
            continue;
        }
        // Half the texture step per pixel, so the limits are the coordinates at the first and last
        // pixel centres. For u from 0 to 64 over 128 pixels, hu is 0.25 and the range becomes 0.25
        // to 63.75.
        const float hu = (u1 - u0) * 0.5f / (max_x - min_x);
        const float hv = (v1 - v0) * 0.5f / (max_y - min_y);
        for (int i = 0; i < 6; ++i) {
            // All six vertices get the same values, so interpolation across the quad leaves the
            // rectangle constant.
            q[i].normal[0] = u0 + hu;
            q[i].normal[1] = v0 + hv;
            q[i].normal[2] = u1 - hu;
            q[i].position[3] = v1 - hv;
        }
    }
}

// 30 list entries set the limit at 92 vertices: 93 are compacted, 92 are not.
bool should_compact(size_t vertex_count, size_t list_entries) { return vertex_count > 2 * list_entries + 32; }

// Copies only the vertices the list uses, in order of first use, and rewrites the list to match:
// 7, 3, 7 becomes 0, 1, 0 with vertices 7 and 3 kept. The vertices may be empty only if the list
// is too.
void compact_vertices(std::vector<uint16_t>& triangle_list, const std::vector<Vertex>& vertices,
                      std::vector<uint16_t>& remap, std::vector<Vertex>& compacted) {
    // 0xFFFF marks a vertex not copied yet, so a new index has to stay below it.
    remap.assign(vertices.size(), 0xFFFF);
    compacted.clear();
    for (uint16_t& entry : triangle_list) {
        if (entry >= vertices.size()) {
            entry = static_cast<uint16_t>(vertices.size() - 1);
        }
        if (remap[entry] == 0xFFFF) {
            remap[entry] = static_cast<uint16_t>(compacted.size());
            compacted.push_back(vertices[entry]);
        }
        entry = remap[entry];
    }
}

// With these three elements zero, clip w is the same for every position, so there is no
// perspective.
bool is_orthographic(const float projection[16]) {
    return projection[3] == 0.0f && projection[7] == 0.0f && projection[11] == 0.0f;
}

// Gives the shrink per axis that keeps a 480 by 272 picture in proportion on the target. For 2560
// by 1088 the axis scales are 5.333 and 4, so the result is 0.75 and 1. No value means an empty
// target or a shape within 0.1 percent of a match.
std::optional<std::array<float, 2>> fit_scale(uint32_t target_width, uint32_t target_height) {
    const float sx = static_cast<float>(target_width) / 480.0f;
    const float sy = static_cast<float>(target_height) / 272.0f;
    if (!(sx > 0) || !(sy > 0)) {
        return std::nullopt;
    }
    const float m = std::min(sx, sy);
    const std::array<float, 2> scale{m / sx, m / sy};
    if (scale[0] >= 0.999f && scale[1] >= 0.999f) {
        return std::nullopt;
    }
    return scale;
}

// Returns whether the vertices were moved. The whole list is judged together, so it should hold
// one draw.
bool fit_through_vertices(std::vector<DrawVertex>& vertices, std::array<float, 2> scale) {
    if (vertices.empty()) {
        return false;
    }
    float min_x = vertices[0].position[0];
    float max_x = min_x;
    for (const DrawVertex& v : vertices) {
        min_x = std::min(min_x, v.position[0]);
        max_x = std::max(max_x, v.position[0]);
    }
    // Anything spanning 470 or more of the 480 units counts as full width and stays stretched over
    // the target.
    if (max_x - min_x >= 470.0f) {
        return false;
    }
    for (DrawVertex& v : vertices) {
        // Scales about the centre, (240, 136). With a scale of 0.75, x = 0 moves to 60 and x = 480
        // to 420.
        v.position[0] = (v.position[0] - 240.0f) * scale[0] + 240.0f;
        v.position[1] = (v.position[1] - 136.0f) * scale[1] + 136.0f;
    }
    return true;
}

// Widens a running range of normalised x by one point, so the caller must seed both bounds first.
// On false the bounds are untouched.
bool extend_clip_bounds(const float m[16], float& minimum, float& maximum, const float p[3]) {
    const float x = p[0] * m[0] + p[1] * m[4] + p[2] * m[8] + m[12];
    const float w = p[0] * m[3] + p[1] * m[7] + p[2] * m[11] + m[15];
    if (w == 0.0f || std::isnan(w)) {
        return false;
    }
    const float ndc = x / w;
    minimum = std::min(minimum, ndc);
    maximum = std::max(maximum, ndc);
    return true;
}

// The counterpart of the width test in fit_through_vertices for transformed draws, with -1 to 1
// mapped to 0 to 480. A textured draw also fits at full width if it overshoots neither edge by
// more than 2 units.
bool fits_transformed(float minimum, float maximum, bool textured) {
    const float left = (minimum + 1.0f) * 240.0f;
    const float right = (maximum + 1.0f) * 240.0f;
    return right - left < 470.0f || (textured && left >= -2.0f && right <= 482.0f);
}

// Fills raw from scratch and returns how many of its leading bytes are in use.
uint32_t fill_raw_block(const DrawCall& call, std::optional<uint32_t> material_color, uint32_t check_offset,
                        Raw& raw) {
    const VertexFormat format = vertex_format(call.vertex_type);
    // 255 stands for a component the format lacks, so a real offset must be below that to be told
    // apart.
    auto byte = [](int32_t offset) { return offset < 0 ? 255u : static_cast<uint32_t>(offset) & 0xFF; };
    raw = Raw{};
    raw.format[0] = call.raw_vertex_stride;
    raw.format[1] = call.vertex_type;
    // Weight absent, texture coordinate at 0, colour at 4 and normal at 8 pack to 0x080400FF.
    raw.format[2] = byte(format.weight_offset) | byte(format.texcoord_offset) << 8 | byte(format.color_offset) << 16 |
                    byte(format.normal_offset) << 24;
    raw.format[3] = format.position_offset < 0 ? 0 : static_cast<uint32_t>(format.position_offset);
    raw.extra[0] = material_color.value_or(0xFFFFFFFF);
    raw.extra[1] = check_offset;
    // Without bones only the two leading four-word groups count, 32 bytes.
    if (((call.vertex_type >> 9) & 3) == 0 || call.bones == nullptr) {
        return 32;
    }
    // The three-bit field holds the bone count less one, so 0 to 7 means one to eight matrices.
    const uint32_t last_bone = (call.vertex_type >> 14) & 7;
    for (uint32_t bone = 0; bone <= last_bone; ++bone) {
        for (uint32_t row = 0; row < 4; ++row) {
            for (uint32_t lane = 0; lane < 3; ++lane) {
                // The source packs 12 floats per bone, while each row here has a fourth lane that
                // is not written. Bone 2, row 1 starts at source float 27 and goes to bones[9].
                raw.bones[4 * bone + row][lane] = call.bones[12 * bone + 3 * row + lane];
            }
        }
    }
    // 32 bytes of header plus 64 for each of last_bone + 1 matrices.
    return 96 + 64 * last_bone;
}

}  // namespace kelvane::gpu
