// The matrix tools on matrices made from known rotations and translations:
// product, affine inverse, angles, blends and screw motions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gpu/interpolation/matrix.h"
#include "matrices.h"

namespace kelvane::gpu::interpolation::test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(InterpolationMatrix, TheProductAppliesTheRightFactorFirst) {
    // Rotate (1, 0, 0) by 90 degrees about z, then move it by (5, 0, 0).
    const Matrix m = multiply(translation(5, 0, 0), rotation(90, {0, 0, 1}));
    const Vec3 p = transform(m, {1, 0, 0}, 1);
    EXPECT_NEAR(p[0], 5, 1e-6);
    EXPECT_NEAR(p[1], 1, 1e-6);
    EXPECT_NEAR(p[2], 0, 1e-6);
    EXPECT_TRUE(near(m, {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 5, 0, 0, 1}, 1e-6f));
    EXPECT_TRUE(is_orthographic(kIdentity));
    Matrix perspective{};
    perspective[11] = -1;
    EXPECT_FALSE(is_orthographic(perspective));
}

TEST(InterpolationMatrix, TheAffineInverseUndoesTheMatrix) {
    const Matrix cases[] = {
        translation(3, -4, 5),
        multiply(translation(1, 2, 3), rotation(37, {1, 2, 3})),
        multiply(multiply(translation(-7, 0.5f, 2), rotation(120, {0, 1, 0})), scale(2, 0.5f, 3)),
    };
    for (const Matrix& m : cases) {
        Matrix inverse;
        ASSERT_TRUE(affine_inverse(m, inverse));
        EXPECT_TRUE(near(multiply(inverse, m), kIdentity, 1e-5f));
        EXPECT_TRUE(near(multiply(m, inverse), kIdentity, 1e-5f));
    }
}

// A NaN or infinite element passes a plain size test of the determinant;
// it counts as no inverse, like a determinant of (almost) zero.
TEST(InterpolationMatrix, DegenerateAndNonFiniteMatricesHaveNoInverse) {
    struct Case {
        const char* name;
        Matrix m;
    };
    Matrix nan_axis = kIdentity;
    nan_axis[5] = kNaN;
    Matrix inf_axis = kIdentity;
    inf_axis[0] = kInf;
    Matrix nan_translation = kIdentity;
    nan_translation[13] = kNaN;
    const Case cases[] = {
        {"zero", Matrix{}},
        {"flat", scale(1, 1, 0)},
        {"tiny", scale(1e-5f, 1e-5f, 1e-5f)},
        {"nan axis", nan_axis},
        {"infinite axis", inf_axis},
        {"nan translation", nan_translation},
    };
    for (const Case& c : cases) {
        Matrix out = translation(9, 9, 9);
        EXPECT_FALSE(affine_inverse(c.m, out)) << c.name;
        EXPECT_EQ(out, translation(9, 9, 9)) << c.name << ": left untouched";
        EXPECT_FALSE(rigid_motion(c.m).valid) << c.name;
    }
}

TEST(InterpolationMatrix, RotationAnglesIgnoreScale) {
    struct Case {
        Matrix a;
        Matrix b;
        float degrees;
    };
    const Case cases[] = {
        {kIdentity, kIdentity, 0},
        {rotation(40, {0, 1, 0}), kIdentity, 40},
        {multiply(rotation(25, {1, 1, 0}), scale(3, 3, 3)), kIdentity, 25},
        {rotation(70, {0, 0, 1}), rotation(30, {0, 0, 1}), 40},
        {translation(100, 0, 0), kIdentity, 0},
        {scale(0, 1, 1), kIdentity, 180},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(rotation_angle_degrees(c.a, c.b), c.degrees, 1e-3) << c.degrees;
    }
}

TEST(InterpolationMatrix, BlendsMoveFromTheFirstToTheSecond) {
    const Matrix a = translation(0, 0, 0);
    const Matrix b = multiply(translation(10, 20, 30), scale(3, 3, 3));
    EXPECT_EQ(blend_linear(a, b, 0), a);
    EXPECT_EQ(blend_linear(a, b, 1), b);
    EXPECT_TRUE(near(blend_linear(a, b, 0.5f), multiply(translation(5, 10, 15), scale(2, 2, 2)), 1e-6f));

    // A quarter turn with a threefold scale blended halfway: each axis
    // points along the linear blend of its two directions, with the length
    // halfway between its two lengths instead of the shorter blended one.
    const Matrix turned = multiply(rotation(90, {0, 0, 1}), scale(3, 3, 3));
    const Matrix half = blend_affine(kIdentity, turned, 0.5f);
    const float r = 2.0f / std::sqrt(10.0f);  // the blended (0.5, 1.5) is (1, 3) / 2
    EXPECT_TRUE(near(half, {r, 3 * r, 0, 0, -3 * r, r, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}, 1e-5f));
    // An axis that vanishes halfway keeps its zero length.
    const Matrix flipped = scale(-1, 1, 1);
    EXPECT_EQ(blend_affine(kIdentity, flipped, 0.5f)[0], 0.0f);
}

TEST(InterpolationMatrix, OffsetsSlideUnlessTheyStepByTheLimit) {
    struct Case {
        float a, b, t, limit, result;
    };
    for (const Case& c : {Case{0.25f, 0.75f, 0.5f, 0.5f, 0.25f}, Case{0.25f, 0.75f, 0.5f, 0.6f, 0.5f},
                          Case{0.75f, 0.25f, 0.25f, 0.6f, 0.625f}, Case{0, 0, 0.5f, 0.1f, 0}}) {
        EXPECT_FLOAT_EQ(blend_offset(c.a, c.b, c.t, c.limit), c.result) << c.a << " " << c.b << " " << c.limit;
    }
}

TEST(InterpolationMatrix, AMotionThatOnlyTranslatesMovesAlongItsTranslation) {
    const RigidMotion motion = rigid_motion(translation(4, -6, 8));
    EXPECT_TRUE(motion.valid);
    EXPECT_EQ(motion.angle, 0);
    EXPECT_EQ(motion.axis, (Vec3{0, 1, 0}));
    EXPECT_EQ(motion.along, (Vec3{4, -6, 8}));
    EXPECT_EQ(motion.translation, (Vec3{4, -6, 8}));
    EXPECT_EQ(motion.pivot, (Vec3{0, 0, 0}));
    EXPECT_TRUE(near(motion.inverse, translation(-4, 6, -8), 0));
    EXPECT_TRUE(near(rigid_at(motion, 0.5f), translation(2, -3, 4), 1e-6f));
    EXPECT_EQ(rigid_at(RigidMotion{}, 0.5f), kIdentity);
}

// Screw motions at several angles: a rotation about an axis through a pivot
// and a shift along that axis, some with scaled axes. Followed to 1 the
// motion gives the matrix's rigid part, followed to 0 the identity, and
// halfway it turns by half the angle about the same axis.
TEST(InterpolationMatrix, RigidMotionsFollowedToOneGiveTheRigidPart) {
    struct Case {
        double degrees;
        Vec3 axis;
        Vec3 pivot;
        float along;
        float scale;
    };
    const Case cases[] = {
        {5, {0, 1, 0}, {10, 0, -20}, 0, 1},   {30, {0, 1, 0}, {0, 0, 0}, 7, 1},
        {45, {1, 2, 3}, {3, -1, 4}, -5, 1},   {90, {1, 0, 0}, {0, 50, 60}, 2, 2},
        {135, {-1, 1, 0.5f}, {-8, 2, 1}, 0, 1}, {170, {0, 0, 1}, {100, 100, 0}, 30, 0.5f},
        {179, {0.3f, -0.2f, 1}, {1, 2, 3}, -1, 1},
    };
    for (const Case& c : cases) {
        const Matrix turn = rotation(c.degrees, c.axis);
        const Matrix about_pivot = multiply(translation(c.pivot[0], c.pivot[1], c.pivot[2]),
                                            multiply(turn, translation(-c.pivot[0], -c.pivot[1], -c.pivot[2])));
        const double length = std::sqrt(double(c.axis[0]) * c.axis[0] + double(c.axis[1]) * c.axis[1] +
                                        double(c.axis[2]) * c.axis[2]);
        Vec3 shift;
        for (int i = 0; i < 3; ++i) {
            shift[i] = static_cast<float>(c.along * c.axis[i] / length);
        }
        const Matrix rigid = multiply(translation(shift[0], shift[1], shift[2]), about_pivot);
        const Matrix m = multiply(rigid, scale(c.scale, c.scale, c.scale));

        const RigidMotion motion = rigid_motion(m);
        ASSERT_TRUE(motion.valid) << c.degrees;
        EXPECT_NEAR(motion.angle, radians(c.degrees), 1e-4) << c.degrees;
        EXPECT_TRUE(near(rigid_at(motion, 1), rigid, 1e-3f)) << c.degrees;
        EXPECT_TRUE(near(rigid_at(motion, 0), kIdentity, 1e-6f)) << c.degrees;
        EXPECT_NEAR(rotation_angle_degrees(rigid_at(motion, 0.5f), kIdentity), c.degrees / 2, 1e-2) << c.degrees;
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(motion.along[i], shift[i], 1e-3) << c.degrees;
        }
    }
}

TEST(InterpolationMatrix, EyeBlendsFollowTheMotionAndFallBackWithoutOne) {
    // Equal matrices come back unchanged, whatever the motion.
    const Matrix a = multiply(translation(1, 2, 3), rotation(20, {0, 1, 0}));
    const RigidMotion camera = rigid_motion(rotation(60, {0, 1, 0}));
    ASSERT_TRUE(camera.valid);
    EXPECT_EQ(blend_eye(a, a, camera, 0.5f), a);

    // An object that only turns with the camera: halfway it has turned by
    // half the camera's angle, at the same distance from the camera.
    const Matrix b = multiply(rotation(60, {0, 1, 0}), a);
    const Matrix half = blend_eye(a, b, camera, 0.5f);
    EXPECT_TRUE(near(half, multiply(rotation(30, {0, 1, 0}), a), 1e-5f));
    const Vec3 origin = transform(half, {0, 0, 0}, 1);
    EXPECT_NEAR(std::sqrt(origin[0] * origin[0] + origin[1] * origin[1] + origin[2] * origin[2]),
                std::sqrt(14.0f), 1e-5);
    EXPECT_TRUE(near(blend_eye(a, b, camera, 0), a, 1e-5f));
    EXPECT_TRUE(near(blend_eye(a, b, camera, 1), b, 1e-5f));

    // Without a valid motion it is the affine blend.
    EXPECT_EQ(blend_eye(a, b, RigidMotion{}, 0.25f), blend_affine(a, b, 0.25f));
}

}  // namespace
}  // namespace kelvane::gpu::interpolation::test
