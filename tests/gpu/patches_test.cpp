/*
 * Runs Bezier and spline patches through a guest command list and compares the captured draw calls
 * with surfaces summed here in double precision. A test writes control points to guest memory,
 * mostly with put_grid, then patch writes the list, runs it and leaves the result in drawn. The
 * expected positions come from weighted, fed with Bernstein or B-spline weights, so they do not
 * depend on the code under test. Tests that run more than one patch clear drawn in between,
 * because each checks for exactly one draw.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "gpu/ge/ge_state.h"
#include "tests/gpu/ge_list.h"

namespace kelvane::gpu::test {
namespace {

constexpr uint32_t kPoints = 0x08100000;
constexpr uint32_t kIndices = 0x08200000;
constexpr uint32_t kPositionOnly = 3u << 7;             // 12 bytes
constexpr uint32_t kTexturedPosition = 3u | (3u << 7);  // u, v, x, y, z: 20 bytes
// Four 32-bit words per point: the colour word first, then x, y and z, which is the order
// ColoursAreSummedPerChannelAndRounded writes.
constexpr uint32_t kColoredPosition = (7u << 2) | (3u << 7);

struct Point {
    double x, y, z;
};

// A surface with a different value at every control point, so that a wrong
// point or weight shows.
Point control_point(uint32_t row, uint32_t column) {
    // The leading double factors keep the unsigned row and column from wrapping: for row 1, column
    // 0, z is 0.5 * 1 * 0 - 1 = -1.
    return {column + 0.25 * std::sin(row * 1.7 + column), row + 0.125 * column * column,
            0.5 * row * column - row};
}

// At t = 0 all the weight is on point 0 and at t = 1 on point 3, which is why a Bezier patch meets
// its corner control points.
double bernstein(int i, double t) {
    const double r = 1 - t;
    const double values[4] = {r * r * r, 3 * t * r * r, 3 * t * t * r, t * t * t};
    return values[i];
}

// Uniform cubic B-spline weights on one span.
double uniform_bspline(int i, double t) {
    // At t = 0 the weights are 1/6, 4/6, 1/6, 0 and at t = 1 they are 0, 1/6, 4/6, 1/6. The next
    // span, one point further on, therefore starts where this one ends, but the curve does not
    // pass through its end points.
    const double values[4] = {(1 - t) * (1 - t) * (1 - t) / 6, (3 * t * t * t - 6 * t * t + 4) / 6,
                              (-3 * t * t * t + 3 * t * t + 3 * t + 1) / 6, t * t * t / 6};
    return values[i];
}

// The weighted sum of the 4 x 4 control points from (row, column).
Point weighted(uint32_t row, uint32_t column, const double (&wv)[4], const double (&wu)[4]) {
    Point sum{0, 0, 0};
    for (uint32_t r = 0; r < 4; ++r) {
        for (uint32_t c = 0; c < 4; ++c) {
            const Point p = control_point(row + r, column + c);
            // Rows run along v and columns along u. Callers pass the row and the v weights first;
            // swapping either pair would sample the transposed position.
            const double w = wv[r] * wu[c];
            sum.x += w * p.x;
            sum.y += w * p.y;
            sum.z += w * p.z;
        }
    }
    return sum;
}

class Patches : public GeList {
protected:
    void SetUp() override { capture_draws(); }

    // Points are stored row by row with u running fastest, so point (r, c) is vertex r * ucount +
    // c. The texture coordinates must precede the position, as that type lays them out.
    void put_grid(uint32_t ucount, uint32_t vcount, uint32_t type = kPositionOnly,
                  uint32_t address = kPoints) {
        std::vector<float> values;
        for (uint32_t r = 0; r < vcount; ++r) {
            for (uint32_t c = 0; c < ucount; ++c) {
                const Point p = control_point(r, c);
                if (type == kTexturedPosition) {
                    values.insert(values.end(), {0.1f * float(c), 0.2f * float(r)});
                }
                values.insert(values.end(), {float(p.x), float(p.y), float(p.z)});
            }
        }
        put(address, values);
    }

    // In argument the low byte is the point count in u and the next byte the count in v; divisions
    // packs its two values the same way. The vertex type must match the layout already written at
    // points.
    void patch(uint32_t command, uint32_t argument, uint32_t divisions, uint32_t type = kPositionOnly,
               uint32_t prim = 0, uint32_t facing = 0, uint32_t points = kPoints, uint32_t indices = 0) {
        // Rewinding lets a test call this repeatedly, each list overwriting the last.
        cursor = kList;
        emit(0x36, divisions);
        emit(0x37, prim);
        emit(0x38, facing);
        emit(0x12, type);
        emit_address(0x01, points);
        // With indices 0 the command is left out and the index address keeps its earlier value.
        if (indices != 0) {
            emit_address(0x02, indices);
        }
        // The draw command follows the state commands because it works with the state set so far.
        emit(command, argument);
        emit(0x0C);
        run();
    }

    void expect_near(const Vertex& v, const Point& p) {
        EXPECT_NEAR(v.x, p.x, 1e-4);
        EXPECT_NEAR(v.y, p.y, 1e-4);
        EXPECT_NEAR(v.z, p.z, 1e-4);
        EXPECT_NEAR(v.w, 1.0, 1e-5);  // the weights sum to one
    }
};

TEST_F(Patches, BezierWithoutDivisionsYieldsTheCornersAndTwoTriangles) {
    put_grid(4, 4);
    patch(0x05, 0x0404, 0);
    ASSERT_EQ(drawn.size(), 1u);
    const DrawCall& d = drawn[0];
    EXPECT_EQ(d.prim, PrimitiveType::triangles);
    ASSERT_EQ(d.vertices.size(), 4u);
    expect_near(d.vertices[0], control_point(0, 0));
    expect_near(d.vertices[1], control_point(0, 3));
    expect_near(d.vertices[2], control_point(3, 0));
    expect_near(d.vertices[3], control_point(3, 3));
    // The 2 x 2 samples are numbered 0, 1 along the first row and 2, 3 along the second; the quad
    // is split along the diagonal from 1 to 2.
    EXPECT_EQ(d.indices, (std::vector<uint16_t>{0, 1, 2, 1, 3, 2}));
    // This counts the control points read, whereas ge.vertices below counts the 4 generated
    // vertices.
    EXPECT_EQ(d.vertex_count, 16u);
    // An unindexed patch moves the vertex address past its control points, 16 * 12 = 192 bytes.
    EXPECT_EQ(ge.vertex_address, kPoints + 16 * 12);
    EXPECT_EQ(d.vertex_address, kPoints + 16 * 12);
    EXPECT_EQ(d.index_address, 0u);
    EXPECT_EQ(ge.draws, 1u);
    EXPECT_EQ(ge.vertices, 4u);
}

TEST_F(Patches, BezierGridsMatchTheBernsteinSums) {
    struct Case {
        uint32_t ucount, vcount, du, dv;
    };
    for (const Case& c : {Case{4, 4, 4, 4}, Case{7, 4, 3, 2}, Case{7, 10, 5, 1}}) {
        SCOPED_TRACE(testing::Message() << c.ucount << "x" << c.vcount);
        drawn.clear();
        put_grid(c.ucount, c.vcount);
        patch(0x05, (c.vcount << 8) | c.ucount, (c.dv << 8) | c.du);
        ASSERT_EQ(drawn.size(), 1u);
        // Neighbouring patches share a row or column of points, so 7 points make (7 - 1) / 3 = 2
        // patches.
        const uint32_t pu = (c.ucount - 1) / 3, pv = (c.vcount - 1) / 3;
        const uint32_t nu = pu * c.du + 1, nv = pv * c.dv + 1;
        ASSERT_EQ(drawn[0].vertices.size(), nu * nv);
        for (uint32_t j = 0; j < nv; ++j) {
            for (uint32_t i = 0; i < nu; ++i) {
                // The last sample lies on the far edge, where the division names a patch that does
                // not exist. With 2 patches of 3 divisions, i = 6 gives 2, is held at 1, and tu
                // becomes (6 - 3) / 3 = 1.
                const uint32_t qu = std::min(pu - 1, i / c.du), qv = std::min(pv - 1, j / c.dv);
                const double tu = double(i - qu * c.du) / c.du, tv = double(j - qv * c.dv) / c.dv;
                double wu[4], wv[4];
                for (int k = 0; k < 4; ++k) {
                    wu[k] = bernstein(k, tu);
                    wv[k] = bernstein(k, tv);
                }
                SCOPED_TRACE(testing::Message() << "sample " << i << "," << j);
                expect_near(drawn[0].vertices[j * nu + i], weighted(3 * qv, 3 * qu, wv, wu));
            }
        }
    }
}

TEST_F(Patches, MiddleOfADividedBezierUsesTheEighthWeights) {
    put_grid(4, 4);
    patch(0x05, 0x0404, 0x0404);
    ASSERT_EQ(drawn.size(), 1u);
    ASSERT_EQ(drawn[0].vertices.size(), 25u);
    const double w[4] = {1.0 / 8, 3.0 / 8, 3.0 / 8, 1.0 / 8};
    // Four divisions give 5 x 5 samples, so vertex 12 is row 2, column 2, where both parameters
    // are 2/4.
    expect_near(drawn[0].vertices[12], weighted(0, 0, w, w));
    EXPECT_EQ(drawn[0].indices.size(), 16u * 6);
}

TEST_F(Patches, UnclampedSplineMatchesTheUniformBasis) {
    const uint32_t ucount = 7, vcount = 4, du = 4, dv = 3;
    put_grid(ucount, vcount);
    patch(0x06, (vcount << 8) | ucount, (dv << 8) | du);
    ASSERT_EQ(drawn.size(), 1u);
    // A spline advances one control point per span, so 7 points make 4 spans and 4 * 4 + 1 = 17
    // samples in u; v has 1 span and 4 samples.
    const uint32_t nu = (ucount - 3) * du + 1, nv = (vcount - 3) * dv + 1;
    ASSERT_EQ(drawn[0].vertices.size(), nu * nv);
    auto span = [](uint32_t s, uint32_t d, uint32_t m, uint32_t& first) {
        // Holds the final sample in the last span: s = 16, d = 4, m = 7 gives 4, lowered to 3, and
        // the parameter returned is 4 - 3 = 1.
        const uint32_t whole = std::min(s / d, m - 4);
        first = whole;
        return double(s) / d - whole;
    };
    for (uint32_t j = 0; j < nv; ++j) {
        for (uint32_t i = 0; i < nu; ++i) {
            uint32_t fu = 0, fv = 0;
            const double tu = span(i, du, ucount, fu), tv = span(j, dv, vcount, fv);
            double wu[4], wv[4];
            for (int k = 0; k < 4; ++k) {
                wu[k] = uniform_bspline(k, tu);
                wv[k] = uniform_bspline(k, tv);
            }
            SCOPED_TRACE(testing::Message() << "sample " << i << "," << j);
            expect_near(drawn[0].vertices[j * nu + i], weighted(fv, fu, wv, wu));
        }
    }
}

TEST_F(Patches, ClampedSplineEndsOnItsCornerControlPoints) {
    put_grid(7, 4);
    // The counts are the same as in the unclamped test, 7 by 4; the bits set above them make the
    // surface reach its corner points. One division per span leaves (4 + 1) x (1 + 1) vertices.
    patch(0x06, 0x0F0407, 0x0101);
    ASSERT_EQ(drawn.size(), 1u);
    const auto& v = drawn[0].vertices;
    ASSERT_EQ(v.size(), 5u * 2);
    expect_near(v[0], control_point(0, 0));
    expect_near(v[4], control_point(0, 6));
    expect_near(v[5], control_point(3, 0));
    expect_near(v[9], control_point(3, 6));
    for (const Vertex& vertex : v) {
        EXPECT_NEAR(vertex.w, 1.0, 1e-5);
    }
    EXPECT_EQ(drawn[0].indices.size(), 4u * 6);
}

TEST_F(Patches, LargeDivisionsAreLoweredBelowSixteenBitIndices) {
    put_grid(16, 16);
    // Both counts are 16, giving 13 spans each way. At the requested 255 divisions a side would
    // have 13 * 255 + 1 = 3316 samples, far too many for 16-bit indices.
    patch(0x06, 0x1010, 0xFFFF);
    ASSERT_EQ(drawn.size(), 1u);
    // Lowered alternately from u: 19 in u and 20 in v leave 248 x 261.
    const uint32_t nu = 13 * 19 + 1, nv = 13 * 20 + 1;
    // 248 * 261 = 64728 fits, while the 261 * 261 = 68121 of the next line does not.
    EXPECT_LT(nu * nv, 65536u);
    EXPECT_GE((13 * 20 + 1) * nv, 65536u);  // 20 in u as well would not fit
    ASSERT_EQ(drawn[0].vertices.size(), nu * nv);
    ASSERT_EQ(drawn[0].indices.size(), (nu - 1) * (nv - 1) * 6);
    EXPECT_EQ(*std::max_element(drawn[0].indices.begin(), drawn[0].indices.end()), nu * nv - 1);
}

TEST_F(Patches, FacingBitReversesTheWinding) {
    put_grid(4, 4);
    patch(0x05, 0x0404, 0, kPositionOnly, 3, 1);
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].prim, PrimitiveType::triangles);
    // Each triangle lists its corners in the opposite direction: 0, 1, 2 becomes 0, 2, 1, and 1,
    // 3, 2 becomes 2, 3, 1.
    EXPECT_EQ(drawn[0].indices, (std::vector<uint16_t>{0, 2, 1, 2, 3, 1}));
}

TEST_F(Patches, LinesRunAlongUThenAlongVAndPointsHaveNoIndices) {
    put_grid(4, 4);
    patch(0x05, 0x0404, 0, kPositionOnly, 1);
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].prim, PrimitiveType::lines);
    EXPECT_EQ(drawn[0].indices, (std::vector<uint16_t>{0, 1, 2, 3, 0, 2, 1, 3}));

    drawn.clear();
    // The control points from the first half are still in memory, so a new list is enough. Two
    // divisions each way give 3 x 3 points.
    patch(0x05, 0x0404, 0x0202, kPositionOnly, 2);
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].prim, PrimitiveType::points);
    EXPECT_TRUE(drawn[0].indices.empty());
    EXPECT_EQ(drawn[0].vertices.size(), 9u);
}

TEST_F(Patches, TextureCoordinatesAreGeneratedOnlyWhenTheVerticesHaveNone) {
    put_grid(4, 4);
    patch(0x05, 0x0404, 0x0204);
    ASSERT_EQ(drawn.size(), 1u);
    const auto& v = drawn[0].vertices;
    ASSERT_EQ(v.size(), 5u * 3);
    for (uint32_t j = 0; j < 3; ++j) {
        for (uint32_t i = 0; i < 5; ++i) {
            // Generated coordinates run from 0 to 1 across the patch in steps of one division,
            // here 4 in u and 2 in v.
            EXPECT_FLOAT_EQ(v[j * 5 + i].u, i / 4.0f);
            EXPECT_FLOAT_EQ(v[j * 5 + i].v, j / 2.0f);
        }
    }

    drawn.clear();
    put_grid(4, 4, kTexturedPosition);
    patch(0x05, 0x0404, 0, kTexturedPosition);
    ASSERT_EQ(drawn.size(), 1u);
    // Corner (3, 3) carries 0.1 * 3 and 0.2 * 3 from put_grid; generated coordinates would be 1
    // and 1 here.
    EXPECT_NEAR(drawn[0].vertices[3].u, 0.3, 1e-6);
    EXPECT_NEAR(drawn[0].vertices[3].v, 0.6, 1e-6);
    expect_near(drawn[0].vertices[3], control_point(3, 3));
}

TEST_F(Patches, ColoursAreSummedPerChannelAndRounded) {
    std::vector<uint32_t> words;
    for (uint32_t k = 0; k < 16; ++k) {
        words.push_back(0x80FF4001);  // colour, then x, y, z
        words.insert(words.end(), 3, 0);
    }
    put(kPoints, words);
    // Three divisions give weights such as 8/27 that floats cannot hold exactly. Sixteen equal
    // colours must still come back unchanged, which a truncated sum just below a channel's value
    // would break.
    patch(0x05, 0x0404, 0x0303, kColoredPosition);
    ASSERT_EQ(drawn.size(), 1u);
    for (const Vertex& v : drawn[0].vertices) {
        EXPECT_EQ(v.color, 0x80FF4001u);
    }
}

TEST_F(Patches, IndexedControlPointsAdvanceTheIndexAddress) {
    // 16 control points picked in reverse from guest vertices 10 to 25.
    put_grid(26, 1);
    std::vector<uint8_t> list;
    for (uint32_t k = 0; k < 16; ++k) {
        list.push_back(static_cast<uint8_t>(25 - k));
    }
    put(kIndices, list);
    // Bit 11 of the type selects the byte-sized indices written above.
    patch(0x05, 0x0404, 0, kPositionOnly | (1u << 11), 0, 0, kPoints, kIndices);
    ASSERT_EQ(drawn.size(), 1u);
    expect_near(drawn[0].vertices[0], control_point(0, 25));
    expect_near(drawn[0].vertices[3], control_point(0, 10));
    // With indices it is the index address that moves, by 16 one-byte entries, while the vertex
    // address stays at the base.
    EXPECT_EQ(ge.index_address, kIndices + 16);
    EXPECT_EQ(ge.vertex_address, kPoints);
    EXPECT_EQ(drawn[0].index_address, kIndices + 16);
}

TEST_F(Patches, InvalidPatchesDrawNothingAndKeepTheAddresses) {
    struct Case {
        const char* name;
        uint32_t command;
        uint32_t argument;
        uint32_t points;
        uint32_t indices;
        uint32_t type;
    };
    const std::vector<Case> cases = {
        {"bezier of 5 points", 0x05, 0x0405, kPoints, 0, kPositionOnly},
        {"fewer than 4 in v", 0x06, 0x0304, kPoints, 0, kPositionOnly},
        {"vertex address 0", 0x05, 0x0404, 0, 0, kPositionOnly},
        {"vertex type without components", 0x05, 0x0404, kPoints, 0, 0},
        {"control points past the end of RAM", 0x05, 0x0404, kRamEnd - 100, 0, kPositionOnly},
        {"indices past the end of RAM", 0x05, 0x0404, kPoints, kRamEnd - 8, kPositionOnly | (1u << 11)},
        {"indices reach past the end of RAM", 0x05, 0x0404, kRamEnd - 100, kIndices,
         kPositionOnly | (1u << 11)},
    };
    // Index 200 at 12 bytes a vertex lies 2400 bytes beyond the base, so a base 100 bytes before
    // the end of RAM is overrun even though the index list itself is readable.
    std::vector<uint8_t> list(16, 200);
    put(kIndices, list);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ge = GeState();
        // SetUp prepared the state that was just replaced, so capturing is set up again.
        capture_draws();
        drawn.clear();
        patch(c.command, c.argument, 0, c.type, 0, 0, c.points, c.indices);
        EXPECT_TRUE(drawn.empty());
        EXPECT_EQ(ge.draws, 0u);
        EXPECT_EQ(ge.vertex_address, c.points);
        EXPECT_EQ(ge.index_address, c.indices);
        // A rejected patch must not stop the list, which still runs to its end.
        EXPECT_TRUE(last_finished);
    }
}

}  // namespace
}  // namespace kelvane::gpu::test
