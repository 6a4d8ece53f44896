// The camera turn collected between two guest frames from a second stick,
// the mouse and touch drags. Held deflections are rates integrated over real
// time by advance; movements are added as motion. The game layer takes the
// sum once per frame. Main thread only.
#pragma once

#include <cstdint>

namespace kelvane::camera {

// 0 the pad's right stick, 1 unused, 2 the mouse, 3 touch. Operations ignore
// any other value and queries give zero for it.
enum class Source : uint8_t { pad = 0, extra = 1, mouse = 2, touch = 3 };

struct Rate {
    float x = 0;  // -1 to 1
    float y = 0;
};

struct Turn {
    float x = 0;
    float y = 0;
    // Whether any contribution on the axis was non-zero.
    bool moved_x = false;
    bool moved_y = false;
};

// Each component clamped to -1..1; kept until set again or reset.
void set_rate(Source source, float x, float y);
// Nothing at all when either component is infinite or not a number.
void add_motion(Source source, float dx, float dy);
// Integrates the rates over `dt` seconds, counting at most a tenth of a
// second, so a stalled frame does not spin the camera; nothing for a time
// that is not positive and finite.
void advance(float dt, float speed);
// The rate turn and all motions summed, then cleared; the rates remain.
Turn take();
Turn peek(Source source);
// The source's motion, then cleared; the rate turn is left.
Turn take(Source source);
// Clears the rate turn and the motions; the rates remain.
void discard();
Rate rate(Source source);
// Everything back to zero, the rates included.
void reset();

}  // namespace kelvane::camera
