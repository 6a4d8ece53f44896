// Matrices made from known rotations, translations and scales, and a
// comparison with a tolerance, for the interpolation tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "gpu/interpolation/matrix.h"

namespace kelvane::gpu::interpolation::test {

// Builds 4x4 matrices with known contents and compares two matrices element by element. The
// builders start from a copy of kIdentity and overwrite only the elements they need. Angles and
// rotations are worked out in double and narrowed to float at the end, which keeps rounding in the
// expected values small.
inline float radians(double degrees) {
    return static_cast<float>(degrees * std::numbers::pi / 180.0);
}

inline Matrix translation(float x, float y, float z) {
    Matrix m = kIdentity;
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

inline Matrix scale(float x, float y, float z) {
    Matrix m = kIdentity;
    m[0] = x;
    m[5] = y;
    m[10] = z;
    return m;
}

// The rotation by `degrees` about the unit vector `u`, right-handed.
inline Matrix rotation(double degrees, Vec3 u) {
    // Dividing by the length lets callers pass an axis such as {1, 2, 3}. A zero axis gives 0 / 0,
    // so the nine rotation elements become NaN.
    const double length = std::sqrt(double(u[0]) * u[0] + double(u[1]) * u[1] + double(u[2]) * u[2]);
    const double x = u[0] / length, y = u[1] / length, z = u[2] / length;
    const double a = degrees * std::numbers::pi / 180.0;
    // For 90 degrees about z, c is about 0, s is 1 and k about 1, so m[1] is 1 and m[4] is -1: x
    // turns to y.
    const double c = std::cos(a), s = std::sin(a), k = 1 - c;
    Matrix m = kIdentity;
    // Column-major: element (r, c) at 4c + r.
    m[0] = float(x * x * k + c);
    m[1] = float(y * x * k + z * s);
    m[2] = float(z * x * k - y * s);
    m[4] = float(x * y * k - z * s);
    m[5] = float(y * y * k + c);
    m[6] = float(z * y * k + x * s);
    m[8] = float(x * z * k + y * s);
    m[9] = float(y * z * k - x * s);
    m[10] = float(z * z * k + c);
    return m;
}

inline ::testing::AssertionResult near(const Matrix& actual, const Matrix& expected, float tolerance) {
    for (int i = 0; i < 16; ++i) {
        // The test is negated so that a NaN difference fails; written as `> tolerance`, it would
        // let NaN through.
        if (!(std::fabs(actual[i] - expected[i]) <= tolerance)) {
            ::testing::AssertionResult failure = ::testing::AssertionFailure();
            failure << "element " << i << " is " << actual[i] << ", expected " << expected[i] << "\n actual:";
            for (float v : actual) {
                failure << ' ' << v;
            }
            return failure;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kelvane::gpu::interpolation::test
