/*
 * Checks the camera turn gathered from several sources. Rates stay set and become a turn only
 * through `advance`, which multiplies them by time and speed, while motions add to the turn
 * directly; `take` hands the turn over and empties it, and `peek` leaves it in place. The state is
 * shared by the whole process, so the fixture resets it around each test.
 */
#include "host/camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvane::camera {
namespace {

class CameraTurn : public ::testing::Test {
protected:
    CameraTurn() { reset(); }
    ~CameraTurn() override { reset(); }
};

TEST_F(CameraTurn, RatesAreClampedAndIntegratedWithACappedStep) {
    set_rate(Source::pad, 2, -3);
    EXPECT_FLOAT_EQ(rate(Source::pad).x, 1);
    EXPECT_FLOAT_EQ(rate(Source::pad).y, -1);

    set_rate(Source::pad, 1, 0);
    // The step is capped: 0.1 s * 190 * rate 1 = 19, not 95.
    advance(0.5f, 190);  // counts as 0.1 s
    Turn turn = take();
    EXPECT_FLOAT_EQ(turn.x, 19);
    EXPECT_FLOAT_EQ(turn.y, 0);
    EXPECT_TRUE(turn.moved_x);
    EXPECT_FALSE(turn.moved_y);

    set_rate(Source::extra, 0, 0.5f);
    // Sources add up: the pad's rate still gives x = 0.02 * 100 = 2, the extra one y = 0.5 * 2 =
    // 1.
    advance(0.02f, 100);
    turn = take();
    EXPECT_FLOAT_EQ(turn.x, 2);
    EXPECT_FLOAT_EQ(turn.y, 1);
    EXPECT_TRUE(turn.moved_y);

    // The rates are still set, so a turn of 0 shows that the step itself was refused.
    for (float dt : {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
        advance(dt, 190);
        const Turn none = take();
        EXPECT_EQ(none.x, 0) << dt;
        EXPECT_FALSE(none.moved_x) << dt;
    }
}

TEST_F(CameraTurn, MotionIsKeptPerSource) {
    add_motion(Source::mouse, 3, 0);
    add_motion(Source::mouse, 1, 0);
    add_motion(Source::touch, 0, 2);
    // One non-finite part voids the whole motion: the 5 on the other axis is not added either, and
    // y stays 2 below.
    add_motion(Source::touch, std::numeric_limits<float>::infinity(), 5);
    add_motion(Source::touch, 5, std::nanf(""));
    set_rate(Source::pad, 1, 0);
    advance(0.1f, 10);

    const Turn mouse = peek(Source::mouse);
    EXPECT_FLOAT_EQ(mouse.x, 4);
    EXPECT_TRUE(mouse.moved_x);
    EXPECT_FALSE(mouse.moved_y);
    EXPECT_FLOAT_EQ(take(Source::mouse).x, 4);
    EXPECT_FLOAT_EQ(peek(Source::mouse).x, 0);

    const Turn rest = take();  // the rate turn and the touch drag remain
    EXPECT_FLOAT_EQ(rest.x, 1);
    EXPECT_FLOAT_EQ(rest.y, 2);
    EXPECT_TRUE(rest.moved_x);
    EXPECT_TRUE(rest.moved_y);
    EXPECT_FLOAT_EQ(take().x, 0);
}

TEST_F(CameraTurn, DiscardKeepsTheRates) {
    set_rate(Source::pad, 0.5f, 0);
    add_motion(Source::mouse, 7, 7);
    advance(0.1f, 100);
    // Drops both the mouse's 7 and the 0.5 * 0.1 * 100 = 5 already integrated; the next step
    // yields 5 again from the kept rate.
    discard();
    EXPECT_FLOAT_EQ(take().x, 0);
    advance(0.1f, 100);
    EXPECT_FLOAT_EQ(take().x, 5);
}

TEST_F(CameraTurn, UnknownSourcesAreIgnored) {
    // One past the last source, so using it unchecked as an index would leave the per-source
    // storage.
    const auto fifth = static_cast<Source>(4);
    set_rate(fifth, 1, 1);
    add_motion(fifth, 1, 1);
    advance(0.1f, 100);
    EXPECT_EQ(rate(fifth).x, 0);
    EXPECT_EQ(peek(fifth).x, 0);
    EXPECT_EQ(take(fifth).x, 0);
    const Turn turn = take();
    EXPECT_EQ(turn.x, 0);
    EXPECT_FALSE(turn.moved_x);
}

}  // namespace
}  // namespace kelvane::camera
