// The matrix tools of frame interpolation: 4x4 single-precision matrices,
// column-major (row r, column c at 4c + r; translation in 12 to 14), the
// product, the affine inverse, rotation angles, the blends by which an
// in-between picture moves a draw, and rigid motions in screw form, which
// follow a turning camera along its arc instead of cutting across it.
#pragma once

#include <array>

namespace kelvane::gpu::interpolation {

using Matrix = std::array<float, 16>;
using Vec3 = std::array<float, 3>;

inline constexpr Matrix kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

Matrix multiply(const Matrix& a, const Matrix& b);
// The first three components of m·(p, w).
inline Vec3 transform(const Matrix& m, const Vec3& p, float w) {
    Vec3 out;
    for (int r = 0; r < 3; ++r) {
        out[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r] * w;
    }
    return out;
}
// Projection element 11 is (near) zero.
bool is_orthographic(const Matrix& projection);

// Treats m as affine. False, with `out` untouched, when its upper 3x3 has no
// usable inverse: a determinant of at most 1e-12, or one that is not a
// finite number (a NaN or infinite element), or a translation that is not
// finite, which would leave the inverse's translation undefined.
bool affine_inverse(const Matrix& m, Matrix& out);
// The angle between the directions of a's and b's axes; scale is ignored.
float rotation_angle_degrees(const Matrix& a, const Matrix& b);

Matrix blend_linear(const Matrix& a, const Matrix& b, float t);
// Directions and lengths of the axes blend linearly, each on its own.
Matrix blend_affine(const Matrix& a, const Matrix& b, float t);
// A step of at least `limit` (a flip-book's next picture) is held.
float blend_offset(float a, float b, float t, float limit);

struct RigidMotion {
    bool valid = false;
    float angle = 0;  // radians
    Vec3 axis = {0, 1, 0};
    Vec3 pivot = {};        // a point on the rotation axis
    Vec3 along = {};        // the translation's part along the axis
    Vec3 translation = {};  // the matrix's translation
    Matrix inverse = {};    // the matrix's affine inverse; zero without one
};

RigidMotion rigid_motion(const Matrix& m);
// The motion followed to `s`: the identity at 0, the rigid part of the
// matrix the motion was made from at 1.
Matrix rigid_at(const RigidMotion& motion, float s);
// a blended towards b: the part of the change that the rigid motion
// explains follows the screw motion, the rest blends affinely.
Matrix blend_eye(const Matrix& a, const Matrix& b, const RigidMotion& motion, float s);

}  // namespace kelvane::gpu::interpolation
