/*
 * Checks how a draw call's vertices and indices are prepared for drawing, using plain structures
 * and no Vulkan device. The tests cover the choice between raw, indexed and expanded vertices,
 * then the index lists, expanded vertices and raw block themselves. Later steps work on earlier
 * results: sprite clamping writes a texture rectangle into vertices that expand_primitives made,
 * and the orthographic fit moves finished positions. Expected values are worked out by hand,
 * except where strips and fans are checked against their index lists.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/vulkan/vertex_paths.h"

namespace {

using namespace kelvane::gpu;

TEST(TriangleIndices, ListsStripsAndFansWithClampedEntries) {
    struct Case {
        PrimitiveType prim;
        size_t count;
        std::vector<uint16_t> indices;
        // Indices at or above this count are clamped to the last vertex; with no vertices at all
        // the list comes out empty.
        size_t vertex_count;
        // False means that the primitive has no triangle list, as for lines. Too few entries for a
        // triangle is not a failure: the result is true with an empty list.
        bool result;
        std::vector<uint16_t> expected;
    };
    // The strip's second triangle is 1, 3, 2 and not 1, 2, 3, which keeps the winding of the
    // first. The fan's indices 7 to 10 all lie past its 5 vertices, so both of its triangles
    // become 4, 4, 4. Of seven list entries the seventh completes no triangle and is dropped.
    const Case cases[] = {
        {PrimitiveType::tristrip, 5, {}, 5, true, {0, 1, 2, 1, 3, 2, 2, 3, 4}},
        {PrimitiveType::trifan, 4, {7, 8, 9, 10}, 5, true, {4, 4, 4, 4, 4, 4}},
        {PrimitiveType::trifan, 5, {}, 5, true, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {PrimitiveType::triangles, 7, {}, 7, true, {0, 1, 2, 3, 4, 5}},
        {PrimitiveType::triangles, 3, {2, 0, 1}, 3, true, {2, 0, 1}},
        {PrimitiveType::tristrip, 2, {}, 2, true, {}},
        {PrimitiveType::lines, 4, {}, 4, false, {}},
        {PrimitiveType::lines, 4, {}, 0, false, {}},
        {PrimitiveType::triangles, 3, {}, 0, true, {}},
        // More entries than index data: the missing entries do not exist.
        {PrimitiveType::triangles, 600, {0, 1, 2}, 3, true, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        // The 99 must be gone afterwards, also when the call returns false: the function replaces
        // the list and does not append to it.
        std::vector<uint16_t> out = {99};
        EXPECT_EQ(triangle_indices(c.prim, c.count, c.indices, c.vertex_count, out), c.result)
            << int(c.prim) << " count " << c.count;
        EXPECT_EQ(out, c.expected) << int(c.prim) << " count " << c.count;
    }
}

// Builds a vertex from the fields the tests care about; left out, depth and texture coordinates
// are 0 and the colour is opaque white.
Vertex at(float x, float y, float z = 0, float u = 0, float v = 0, uint32_t color = 0xFFFFFFFF) {
    Vertex vertex;
    vertex.x = x;
    vertex.y = y;
    vertex.z = z;
    vertex.u = u;
    vertex.v = v;
    vertex.color = color;
    return vertex;
}

TEST(ExpandPrimitives, SpriteBecomesTwoTrianglesWithTheSecondVertexsDepthAndColour) {
    DrawCall call;
    call.prim = PrimitiveType::sprites;
    // The first two vertices are opposite corners, (10, 20) and (42, 36). They differ in depth and
    // colour, so the checks can tell which of them supplied each value.
    call.vertices = {at(10, 20, 5, 0, 0, 0xFF0000FF), at(42, 36, 9, 32, 16, 0xFF00FF00), at(1, 1)};
    std::vector<DrawVertex> out;
    ASSERT_TRUE(expand_primitives(call, 3, std::nullopt, out));  // the odd last entry is ignored
    ASSERT_EQ(out.size(), 6u);
    // Position and texture coordinate of each corner, in the order top left, top right, bottom
    // right, then top left, bottom right, bottom left. The two corners in between mix the pair:
    // the top right takes x and u from the second vertex, y and v from the first.
    const float corners[6][4] = {{10, 20, 0, 0}, {42, 20, 32, 0}, {42, 36, 32, 16},
                                 {10, 20, 0, 0}, {42, 36, 32, 16}, {10, 36, 0, 16}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out[i].position[0], corners[i][0]) << i;
        EXPECT_EQ(out[i].position[1], corners[i][1]) << i;
        EXPECT_EQ(out[i].uv[0], corners[i][2]) << i;
        EXPECT_EQ(out[i].uv[1], corners[i][3]) << i;
        EXPECT_EQ(out[i].position[2], 9.0f);
        EXPECT_EQ(out[i].position[3], 1.0f);
        EXPECT_EQ(out[i].color, 0xFF00FF00u);
    }
    out.clear();
    // A colour passed in takes the place of the vertex colours for the whole draw.
    ASSERT_TRUE(expand_primitives(call, 2, 0x80808080u, out));
    EXPECT_EQ(out[0].color, 0x80808080u);  // the material colour
}

TEST(ExpandPrimitives, StripsAndFansMatchTheirTriangleLists) {
    DrawCall call;
    for (int i = 0; i < 6; ++i) {
        // Every vertex has a different position, so a wrong index in the list gives a wrong
        // vertex. That the points lie on one line does not matter, as nothing is rasterised.
        call.vertices.push_back(at(float(i), float(i * 2)));
    }
    for (PrimitiveType prim : {PrimitiveType::triangles, PrimitiveType::tristrip, PrimitiveType::trifan}) {
        call.prim = prim;
        std::vector<DrawVertex> out;
        std::vector<uint16_t> list;
        ASSERT_TRUE(expand_primitives(call, 6, std::nullopt, out));
        ASSERT_TRUE(triangle_indices(prim, 6, {}, 6, list));
        ASSERT_EQ(out.size(), list.size());
        for (size_t j = 0; j < list.size(); ++j) {
            const DrawVertex expected = draw_vertex(call.vertices[list[j]]);
            // Compares all bytes, so fields that the other tests do not look at are covered too.
            // Six entries make 2 triangles as a list and 4 as a strip or a fan.
            EXPECT_EQ(std::memcmp(&out[j], &expected, sizeof(DrawVertex)), 0) << int(prim) << " entry " << j;
        }
    }
}

TEST(ExpandPrimitives, ThroughModePointsAndLinesBecomePixelWideQuads) {
    DrawCall call;
    call.through = true;
    call.vertices = {at(10, 10), at(20, 12), at(21, 30)};
    struct Case {
        PrimitiveType prim;
        size_t quads;
    };
    // Three vertices give three points, but one line, since the third has no partner, and two
    // segments of a line strip. Each becomes a quad of 6 vertices.
    for (const Case& c : {Case{PrimitiveType::points, 3}, Case{PrimitiveType::lines, 1},
                          Case{PrimitiveType::linestrip, 2}}) {
        call.prim = c.prim;
        std::vector<DrawVertex> out;
        ASSERT_TRUE(expand_primitives(call, 3, std::nullopt, out)) << int(c.prim);
        EXPECT_EQ(out.size(), 6 * c.quads) << int(c.prim);
    }
    call.prim = PrimitiveType::points;
    std::vector<DrawVertex> out;
    expand_primitives(call, 1, std::nullopt, out);
    float min_x = 1e9, max_x = -1e9, min_y = 1e9, max_y = -1e9;
    for (const DrawVertex& v : out) {
        min_x = std::min(min_x, v.position[0]);
        max_x = std::max(max_x, v.position[0]);
        min_y = std::min(min_y, v.position[1]);
        max_y = std::max(max_y, v.position[1]);
    }
    // The quad of the point at (10, 10) reaches from 10 to 11 on both axes: it begins at the
    // vertex and is not centred on it.
    EXPECT_EQ(min_x, 10.0f);
    EXPECT_EQ(max_x, 11.0f);
    EXPECT_EQ(min_y, 10.0f);
    EXPECT_EQ(max_y, 11.0f);
    // Transformed points and lines have no screen-space size to expand by.
    call.through = false;
    out.clear();
    EXPECT_FALSE(expand_primitives(call, 3, std::nullopt, out));
}

TEST(ExpandPrimitives, TransformedPointsMoveOnePixelUnderPerspective) {
    // w = z: a perspective divide by the vertex's depth.
    float m[16] = {};
    // With row vectors these entries copy x, y and z, and m[11] adds z to w. The point (0.5, 0.25,
    // 2) therefore lands at (0.25, 0.125) after the divide.
    m[0] = m[5] = m[10] = 1;
    m[11] = 1;
    DrawCall call;
    call.prim = PrimitiveType::points;
    call.vertices = {at(0.5f, 0.25f, 2.0f)};
    std::vector<DrawVertex> out;
    ASSERT_TRUE(expand_transformed_points_and_lines(call, 1, std::nullopt, m, 480, 272, out));
    ASSERT_EQ(out.size(), 6u);
    // The expanded corners are still untransformed, so the divide is done here by hand, by z
    // because w equals z under this matrix.
    auto ndc = [&](const DrawVertex& v, int axis) { return v.position[axis] / v.position[2]; };
    // Corners 0 and 1 (top-left, top-right) and 5 (bottom-left).
    EXPECT_NEAR(ndc(out[1], 0) - ndc(out[0], 0), 2.0f / 480, 1e-6f);
    EXPECT_NEAR(ndc(out[1], 1) - ndc(out[0], 1), 0.0f, 1e-6f);
    EXPECT_NEAR(ndc(out[5], 1) - ndc(out[0], 1), 2.0f / 272, 1e-6f);
    // A matrix that cannot be inverted leaves the vertices where they are.
    const float zero[16] = {};
    out.clear();
    ASSERT_TRUE(expand_transformed_points_and_lines(call, 1, std::nullopt, zero, 480, 272, out));
    // Corner 1 is the one that moves right in the case above; here it keeps the point's own x.
    EXPECT_EQ(out[1].position[0], 0.5f);
    call.prim = PrimitiveType::triangles;
    EXPECT_FALSE(expand_transformed_points_and_lines(call, 1, std::nullopt, m, 480, 272, out));
}

TEST(SpriteClamp, KeepsSamplingHalfAPixelInsideTheTexels) {
    struct Case {
        float u1;
        // Smallest u and v, then largest u and v. Each vertex carries them in its three normal
        // components and position[3].
        std::array<float, 4> rectangle;
    };
    const float open = 1e30f;
    const Case cases[] = {
        {64, {0.5f, 0.5f, 63.5f, 31.5f}},
        {128, {-open, -open, open, open}},  // beyond the texture's width
    };
    for (const Case& c : cases) {
        DrawCall call;
        call.prim = PrimitiveType::sprites;
        call.through = true;
        call.texture.enabled = true;
        call.vertices = {at(0, 0, 0, 0, 0), at(64, 32, 0, c.u1, 32)};
        ASSERT_TRUE(sprite_clamp_applies(call, 2));
        std::vector<DrawVertex> out;
        expand_primitives(call, 2, std::nullopt, out);
        // Has to run before the clamp: it gives each vertex a rectangle without limits, which
        // stays in place where clamp_sprite_rectangles finds nothing to narrow, as in the case
        // with u up to 128 on a texture 64 wide.
        open_rectangles(out);
        clamp_sprite_rectangles(out, 64, 32);
        for (const DrawVertex& v : out) {
            EXPECT_EQ(v.normal[0], c.rectangle[0]);
            EXPECT_EQ(v.normal[1], c.rectangle[1]);
            EXPECT_EQ(v.normal[2], c.rectangle[2]);
            EXPECT_EQ(v.position[3], c.rectangle[3]);
        }
    }
    uint32_t bits;
    const float open_value = open;
    // memcpy reads the bits of the float without breaking the aliasing rules; 1e30f as an IEEE 754
    // single has exactly this pattern.
    std::memcpy(&bits, &open_value, 4);
    EXPECT_EQ(bits, 0x7149F2CAu);

    DrawCall call;
    call.through = true;
    call.texture.enabled = true;
    call.prim = PrimitiveType::tristrip;
    // Four strip entries form one quad, which can be treated like a sprite; a fifth adds a
    // triangle and rules that out. Clear mode rules it out at any count tried here.
    EXPECT_TRUE(sprite_clamp_applies(call, 4));
    EXPECT_FALSE(sprite_clamp_applies(call, 5));
    call.clear_mode = true;
    EXPECT_FALSE(sprite_clamp_applies(call, 4));
}

TEST(SpriteClamp, SkipsQuadsWhoseCoordinatesDoNotFollowTheCorners) {
    DrawCall call;
    call.prim = PrimitiveType::sprites;
    call.vertices = {at(0, 0, 0, 0, 0), at(64, 32, 0, 64, 32)};
    std::vector<DrawVertex> out;
    expand_primitives(call, 2, std::nullopt, out);
    open_rectangles(out);
    out[1].uv[0] = 10;  // the top-right corner disagrees with the bottom-right one
    clamp_sprite_rectangles(out, 64, 32);
    // The quad is left with its open rectangle, not clamped to a guess from one of its corners.
    EXPECT_EQ(out[0].normal[0], -1e30f);
}

TEST(VertexPaths, ChoiceFollowsTheDrawAndTheSwitches) {
    const uint8_t bytes[4] = {};
    struct Case {
        const char* name;
        PrimitiveType prim;
        bool through;
        bool raw;
        VertexPathSwitches switches;
        bool sprite_frame;
        VertexPath path;
    };
    VertexPathSwitches none;
    VertexPathSwitches no_direct;
    no_direct.no_direct = true;
    VertexPathSwitches traced;
    traced.trace_3d = true;
    // The first row sets no_direct as well, so raw bytes take priority over that switch. The rows
    // after the plain strip each change one condition that sends a draw to the expanded path.
    const Case cases[] = {
        {"raw bytes", PrimitiveType::triangles, false, true, no_direct, false, VertexPath::raw},
        {"transformed strip", PrimitiveType::tristrip, false, false, none, false, VertexPath::indexed},
        {"through-mode triangles", PrimitiveType::triangles, true, false, none, false, VertexPath::expanded},
        {"sprites", PrimitiveType::sprites, false, false, none, false, VertexPath::expanded},
        {"direct vertices off", PrimitiveType::trifan, false, false, no_direct, false, VertexPath::expanded},
        {"3D trace", PrimitiveType::triangles, false, false, traced, false, VertexPath::expanded},
        {"sprite trace frame", PrimitiveType::triangles, false, false, none, true, VertexPath::expanded},
    };
    for (const Case& c : cases) {
        DrawCall call;
        call.prim = c.prim;
        call.through = c.through;
        call.raw_vertices = c.raw ? bytes : nullptr;
        EXPECT_EQ(choose_vertex_path(call, c.switches, c.sprite_frame), c.path) << c.name;
    }
    VertexPathSwitches checked;
    checked.check_direct = true;
    EXPECT_TRUE(compacts(none, 1000, 40));
    // The same 1000 vertices and 40 entries are compacted without switches, so check_direct alone
    // makes the difference.
    EXPECT_FALSE(compacts(checked, 1000, 40));
}

TEST(VertexCompaction, KeepsOnlyUsedVerticesInOrderOfFirstUse) {
    std::vector<Vertex> vertices(1000);
    for (size_t i = 0; i < vertices.size(); ++i) {
        vertices[i].x = float(i);
    }
    // By first use 900 becomes 0, 10 becomes 1, 5 becomes 2 and 999 becomes 3; the repeats reuse
    // those numbers. The list is rewritten in place.
    std::vector<uint16_t> list = {900, 10, 900, 5, 10, 999};
    EXPECT_TRUE(should_compact(1000, 40));
    // For 1000 vertices the limit lies between 483 and 484 entries: a longer list may use so many
    // of them that compacting is refused.
    EXPECT_TRUE(should_compact(1000, 483));
    EXPECT_FALSE(should_compact(1000, 484));
    std::vector<uint16_t> remap;
    std::vector<Vertex> compacted;
    compact_vertices(list, vertices, remap, compacted);
    EXPECT_EQ(list, (std::vector<uint16_t>{0, 1, 0, 2, 1, 3}));
    ASSERT_EQ(compacted.size(), 4u);
    EXPECT_EQ(compacted[0].x, 900.0f);
    EXPECT_EQ(compacted[3].x, 999.0f);
}

TEST(OrthographicFit, ScalesAroundTheScreenCentre) {
    // The smaller factor wins: x is scaled by 3 / 4 = 0.75 and y by 3 / 3 = 1. At 960x544 both
    // factors are 2, so there is nothing to fit and the result is empty.
    const auto scale = fit_scale(1920, 816);  // sx 4, sy 3
    ASSERT_TRUE(scale.has_value());
    EXPECT_FLOAT_EQ((*scale)[0], 0.75f);
    EXPECT_FLOAT_EQ((*scale)[1], 1.0f);
    EXPECT_FALSE(fit_scale(960, 544).has_value());

    std::vector<DrawVertex> element(2);
    element[0].position[0] = 0;
    element[1].position[0] = 100;
    // Positions move towards the centre of the 480 wide screen: 240 + (0 - 240) * 0.75 = 60 and
    // 240 + (100 - 240) * 0.75 = 135.
    ASSERT_TRUE(fit_through_vertices(element, *scale));
    EXPECT_FLOAT_EQ(element[0].position[0], 60.0f);
    EXPECT_FLOAT_EQ(element[1].position[0], 135.0f);
    std::vector<DrawVertex> wide(2);
    wide[1].position[0] = 470;
    // An element from 0 to 470 spans nearly the whole width and is refused.
    EXPECT_FALSE(fit_through_vertices(wide, *scale));

    float projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_TRUE(is_orthographic(projection));
    // This entry makes w depend on z, which is what a perspective projection does.
    projection[11] = -1;
    EXPECT_FALSE(is_orthographic(projection));
}

TEST(OrthographicFit, ClipBoundsAndTheTransformedRule) {
    // x' = 2x, w = 1 + z (row vectors: translation in row 3).
    const float m[16] = {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1};
    // Starting the wrong way round lets the first point set both bounds.
    float minimum = 1e30f, maximum = -1e30f;
    const float a[3] = {0.25f, 0, 0};
    const float b[3] = {-0.5f, 0, 1};
    const float at_infinity[3] = {0, 0, -1};
    // Point a gives 2 * 0.25 / 1 = 0.5 and b gives 2 * -0.5 / 2 = -0.5. The third point has w = 0
    // and cannot be divided; it is refused and leaves the bounds as they were.
    EXPECT_TRUE(extend_clip_bounds(m, minimum, maximum, a));
    EXPECT_TRUE(extend_clip_bounds(m, minimum, maximum, b));
    EXPECT_FALSE(extend_clip_bounds(m, minimum, maximum, at_infinity));
    EXPECT_FLOAT_EQ(minimum, -0.5f);
    EXPECT_FLOAT_EQ(maximum, 0.5f);
    EXPECT_TRUE(fits_transformed(minimum, maximum, false));
    // The full width from -1 to 1 is accepted only with the last argument true, and even then
    // -1.02 is too far out.
    EXPECT_FALSE(fits_transformed(-1.0f, 1.0f, false));
    EXPECT_TRUE(fits_transformed(-1.0f, 1.0f, true));
    EXPECT_FALSE(fits_transformed(-1.02f, 1.0f, true));
}

TEST(RawBlock, OffsetsDefaultColourAndBones) {
    // Room for eight bones of 12 floats, four rows of three. Each float holds its own index, so a
    // copied value tells where it came from: bone 4 takes 48 to 59.
    float bones[96];
    for (int i = 0; i < 96; ++i) {
        bones[i] = float(i);
    }
    DrawCall call;
    call.vertex_type = (1u << 9) | (4u << 14) | (3u << 7);  // 8-bit weights, five bones, float positions
    call.raw_vertex_stride = 20;
    call.bones = bones;
    Raw raw;
    // 32 bytes of fixed fields and 5 bones of 64 bytes make 352. A bone grows from 12 floats to 16
    // because each row is padded to four.
    EXPECT_EQ(fill_raw_block(call, std::nullopt, 12, raw), 352u);
    EXPECT_EQ(raw.format[0], 20u);
    EXPECT_EQ(raw.format[1], call.vertex_type);
    // Four byte offsets packed into one word, lowest byte first; 255 marks an attribute that the
    // vertex does not have.
    EXPECT_EQ(raw.format[2], 0u | (255u << 8) | (255u << 16) | (255u << 24));  // weights at 0, nothing else
    EXPECT_EQ(raw.format[3], 8u);                                               // after five weights, aligned to 4
    EXPECT_EQ(raw.extra[0], 0xFFFFFFFFu);
    EXPECT_EQ(raw.extra[1], 12u);
    EXPECT_EQ(raw.bones[4 * 4 + 3][2], 59.0f);  // bone 4, translation z
    EXPECT_EQ(raw.bones[4 * 4 + 3][3], 0.0f);
    EXPECT_EQ(raw.bones[4 * 5][0], 0.0f);       // bone 5 is not copied
    call.bones = nullptr;
    // Without a bone pointer the block ends after the fixed 32 bytes, although the vertex type
    // still names five bones.
    EXPECT_EQ(fill_raw_block(call, 0x11223344u, 0, raw), 32u);
    EXPECT_EQ(raw.extra[0], 0x11223344u);
}

}  // namespace
