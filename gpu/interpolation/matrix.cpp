/*
 * Matrix arithmetic for comparing and blending the transforms of two frames. Besides products,
 * inverses and plain blends, it splits a motion into a turn about a fixed axis line and a slide
 * along that line, so that any fraction of it can be replayed as an arc. rigid_motion does the
 * split, rigid_at replays it, and blend_eye combines both with an axis-wise blend for whatever the
 * shared motion does not explain. Intermediate work is mostly in doubles, the results in floats.
 */
#include "gpu/interpolation/matrix.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kelvane::gpu::interpolation {

namespace {

constexpr double kTiny = 1e-12;

// Length of column k; in doubles the square of a finite float cannot overflow.
double axis_length(const Matrix& m, int k) {
    const double x = m[4 * k];
    const double y = m[4 * k + 1];
    const double z = m[4 * k + 2];
    return std::sqrt(x * x + y * y + z * z);
}

double degrees(double radians) {
    return radians * 180.0 / std::numbers::pi;
}

}  // namespace

// Column-major: element (r, c) is at 4 * c + r. The product applies `b` first, then `a`.
Matrix multiply(const Matrix& a, const Matrix& b) {
    Matrix out{};
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            float sum = 0;
            for (int k = 0; k < 4; ++k) {
                sum += a[4 * k + r] * b[4 * c + k];
            }
            out[4 * c + r] = sum;
        }
    }
    return out;
}

// Element 11 is what z adds to w; near zero, depth does not change the divide. A NaN fails the
// test and counts as perspective.
bool is_orthographic(const Matrix& projection) {
    return std::fabs(projection[11]) < 1e-6f;
}

// Divides the cofactors by the determinant, then turns the translation back through the result.
// The bottom row is taken as 0, 0, 0, 1 and not read, and on failure `out` is untouched. A scale
// of 2 with translation (10, 0, 0) gives scale 0.5 and translation (-5, 0, 0).
bool affine_inverse(const Matrix& m, Matrix& out) {
    // Element (r, c) of the upper 3x3.
    auto at = [&m](int r, int c) { return static_cast<double>(m[4 * c + r]); };
    const double c00 = at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1);
    const double c01 = at(1, 2) * at(2, 0) - at(1, 0) * at(2, 2);
    const double c02 = at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0);
    const double det = at(0, 0) * c00 + at(0, 1) * c01 + at(0, 2) * c02;
    // A NaN passes a plain size test, and would spread into every blend.
    if (!std::isfinite(det) || std::fabs(det) <= kTiny || !std::isfinite(m[12]) || !std::isfinite(m[13]) ||
        !std::isfinite(m[14])) {
        return false;
    }
    double inv[3][3];  // row, column
    inv[0][0] = c00;
    inv[1][0] = c01;
    inv[2][0] = c02;
    inv[0][1] = at(0, 2) * at(2, 1) - at(0, 1) * at(2, 2);
    inv[1][1] = at(0, 0) * at(2, 2) - at(0, 2) * at(2, 0);
    inv[2][1] = at(0, 1) * at(2, 0) - at(0, 0) * at(2, 1);
    inv[0][2] = at(0, 1) * at(1, 2) - at(0, 2) * at(1, 1);
    inv[1][2] = at(0, 2) * at(1, 0) - at(0, 0) * at(1, 2);
    inv[2][2] = at(0, 0) * at(1, 1) - at(0, 1) * at(1, 0);
    Matrix result{};
    for (int r = 0; r < 3; ++r) {
        double t = 0;
        for (int c = 0; c < 3; ++c) {
            inv[r][c] /= det;
            result[4 * c + r] = static_cast<float>(inv[r][c]);
            t += inv[r][c] * m[12 + c];
        }
        result[12 + r] = static_cast<float>(-t);
    }
    result[15] = 1.0f;
    out = result;
    return true;
}

// The cosines between matching axes add up to 1 + 2 cos(angle) for a rotation. A quarter turn
// about z gives 0 + 0 + 1, so the cosine is 0 and the angle 90. An axis without length yields 180,
// the largest answer.
float rotation_angle_degrees(const Matrix& a, const Matrix& b) {
    double sum = 0;
    for (int k = 0; k < 3; ++k) {
        const double lengths = axis_length(a, k) * axis_length(b, k);
        if (lengths < kTiny) {
            return 180.0f;
        }
        const double dot = double(a[4 * k]) * b[4 * k] + double(a[4 * k + 1]) * b[4 * k + 1] +
                           double(a[4 * k + 2]) * b[4 * k + 2];
        sum += dot / lengths;
    }
    // Rounding can push the cosine just past 1, where acos would give NaN.
    const double c = std::clamp((sum - 1) / 2, -1.0, 1.0);
    return static_cast<float>(degrees(std::acos(c)));
}

Matrix blend_linear(const Matrix& a, const Matrix& b, float t) {
    Matrix out;
    for (int i = 0; i < 16; ++i) {
        out[i] = a[i] + (b[i] - a[i]) * t;
    }
    return out;
}

// A linear blend shortens axes that turn: two unit axes 90 degrees apart meet halfway at length
// 0.707. Each axis is therefore stretched back to the blended length; opposite axes that cancel
// out are left alone, as there is no direction to stretch.
Matrix blend_affine(const Matrix& a, const Matrix& b, float t) {
    Matrix out = blend_linear(a, b, t);
    for (int k = 0; k < 3; ++k) {
        const double length = axis_length(out, k);
        if (length >= kTiny) {
            const double wanted = (1.0 - t) * axis_length(a, k) + double(t) * axis_length(b, k);
            const double scale = wanted / length;
            for (int r = 0; r < 3; ++r) {
                out[4 * k + r] = static_cast<float>(out[4 * k + r] * scale);
            }
        }
    }
    return out;
}

float blend_offset(float a, float b, float t, float limit) {
    return std::fabs(a - b) < limit ? a + (b - a) * t : a;
}

RigidMotion rigid_motion(const Matrix& m) {
    RigidMotion motion;
    if (!affine_inverse(m, motion.inverse)) {
        return motion;
    }
    double lengths[3];
    for (int k = 0; k < 3; ++k) {
        lengths[k] = axis_length(m, k);
        if (lengths[k] < kTiny) {
            return motion;
        }
    }
    // R[r][c]: axis c's component r over its length.
    auto R = [&](int r, int c) { return m[4 * c + r] / lengths[c]; };
    const double trace = R(0, 0) + R(1, 1) + R(2, 2);
    double x, y, z, w;
    // Each branch divides by four times the component it takes from the diagonal, and the choice
    // keeps that one well away from zero. A half turn about x has diagonal 1, -1, -1: the trace is
    // -1, the second branch gets s = 4 and x = 1.
    if (trace > 0) {
        const double s = 2 * std::sqrt(trace + 1);
        w = s / 4;
        x = (R(2, 1) - R(1, 2)) / s;
        y = (R(0, 2) - R(2, 0)) / s;
        z = (R(1, 0) - R(0, 1)) / s;
    } else if (R(0, 0) > R(1, 1) && R(0, 0) > R(2, 2)) {
        const double s = 2 * std::sqrt(1 + R(0, 0) - R(1, 1) - R(2, 2));
        x = s / 4;
        y = (R(0, 1) + R(1, 0)) / s;
        z = (R(0, 2) + R(2, 0)) / s;
        w = (R(2, 1) - R(1, 2)) / s;
    } else if (R(1, 1) > R(2, 2)) {
        const double s = 2 * std::sqrt(1 + R(1, 1) - R(0, 0) - R(2, 2));
        y = s / 4;
        x = (R(0, 1) + R(1, 0)) / s;
        z = (R(1, 2) + R(2, 1)) / s;
        w = (R(0, 2) - R(2, 0)) / s;
    } else {
        const double s = 2 * std::sqrt(1 + R(2, 2) - R(0, 0) - R(1, 1));
        z = s / 4;
        x = (R(0, 2) + R(2, 0)) / s;
        y = (R(1, 2) + R(2, 1)) / s;
        w = (R(1, 0) - R(0, 1)) / s;
    }
    // Negating all four keeps the rotation but takes the short way round: w = -0.5 means 240
    // degrees, and becomes 120 about the opposite axis.
    if (w < 0) {
        x = -x;
        y = -y;
        z = -z;
        w = -w;
    }
    const double t[3] = {m[12], m[13], m[14]};
    motion.translation = {m[12], m[13], m[14]};
    const double v = std::sqrt(x * x + y * y + z * z);
    const double angle = 2 * std::atan2(v, w);
    motion.angle = static_cast<float>(angle);
    motion.valid = true;
    // Without a turn there is no axis, and the cotangent below would divide by zero; the motion is
    // all slide.
    if (v < 1e-6) {
        motion.angle = 0;
        motion.along = motion.translation;
        return motion;
    }
    const double u[3] = {x / v, y / v, z / v};
    const double d = t[0] * u[0] + t[1] * u[1] + t[2] * u[2];
    double q[3];
    for (int i = 0; i < 3; ++i) {
        motion.axis[i] = static_cast<float>(u[i]);
        motion.along[i] = static_cast<float>(d * u[i]);
        q[i] = t[i] - d * u[i];
    }
    // Solves p - R p = q for the point the turn leaves in place. A quarter turn about z with
    // translation (2, 0, 0) has cotangent 1 and cross product (0, 2, 0), so the pivot is (1, 1,
    // 0).
    const double cot = 1 / std::tan(angle / 2);
    const double cross[3] = {u[1] * q[2] - u[2] * q[1], u[2] * q[0] - u[0] * q[2], u[0] * q[1] - u[1] * q[0]};
    for (int i = 0; i < 3; ++i) {
        motion.pivot[i] = static_cast<float>(0.5 * (q[i] + cot * cross[i]));
    }
    return motion;
}

// Fraction 0 gives the identity and 1 the full turn and translation, without any scale the source
// matrix had.
Matrix rigid_at(const RigidMotion& motion, float s) {
    Matrix out = kIdentity;
    if (!motion.valid) {
        return out;
    }
    const double phi = double(motion.angle) * s;
    const double c = std::cos(phi);
    const double n = std::sin(phi);
    const double ux = motion.axis[0];
    const double uy = motion.axis[1];
    const double uz = motion.axis[2];
    const double k = 1 - c;
    const double R[9] = {ux * ux * k + c,      ux * uy * k + n * uz, ux * uz * k - n * uy,
                         ux * uy * k - n * uz, uy * uy * k + c,      uy * uz * k + n * ux,
                         ux * uz * k + n * uy, uy * uz * k - n * ux, uz * uz * k + c};
    for (int col = 0; col < 3; ++col) {
        for (int r = 0; r < 3; ++r) {
            out[4 * col + r] = static_cast<float>(R[3 * col + r]);
        }
    }
    const Vec3& p = motion.pivot;
    for (int r = 0; r < 3; ++r) {
        // Turning about the pivot means translating by p - R p. Half of the quarter turn about (1,
        // 1, 0) moves the origin to about (1, -0.41, 0), on the arc and not on the straight line.
        const double rotated = R[r] * p[0] + R[3 + r] * p[1] + R[6 + r] * p[2];
        out[12 + r] = static_cast<float>(p[r] - rotated + double(s) * motion.along[r]);
    }
    return out;
}

Matrix blend_eye(const Matrix& a, const Matrix& b, const RigidMotion& motion, float s) {
    // A draw fixed to the eye must stay put; the path below would swing it with the camera.
    if (a == b) {
        return a;
    }
    if (!motion.valid) {
        return blend_affine(a, b, s);
    }
    // The inverse takes `b` back into the eye space of `a`, so the inner blend sees only the
    // draw's own change; the partial motion then carries the result forward.
    return multiply(rigid_at(motion, s), blend_affine(a, multiply(motion.inverse, b), s));
}

}  // namespace kelvane::gpu::interpolation
