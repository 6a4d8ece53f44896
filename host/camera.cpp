/*
 * Movements are accumulated per source and held rates are integrated into one common turn, all in
 * a single State that the functions here share. set_rate only stores a deflection; it turns
 * nothing until advance scales it by time and speed. take() adds the integrated turn to the
 * motions and clears both, so a second call straight after gives zero, while take(source) drains
 * one source's motion alone.
 */
#include "host/camera.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kelvane::camera {

namespace {

constexpr size_t kSources = 4;
constexpr float kLongestStep = 0.1f;

struct State {
    std::array<Rate, kSources> rates{};
    std::array<Turn, kSources> motion{};
    Turn rate_turn;
};

State& state() {
    static State instance;
    return instance;
}

bool valid(Source source) {
    return static_cast<size_t>(source) < kSources;
}

void add_to(Turn& sum, const Turn& part) {
    sum.x += part.x;
    sum.y += part.y;
    sum.moved_x = sum.moved_x || part.moved_x;
    sum.moved_y = sum.moved_y || part.moved_y;
}

}  // namespace

void set_rate(Source source, float x, float y) {
    if (valid(source)) {
        state().rates[static_cast<size_t>(source)] = Rate{std::clamp(x, -1.0f, 1.0f), std::clamp(y, -1.0f, 1.0f)};
    }
}

void add_motion(Source source, float dx, float dy) {
    // A NaN let into the sum would stay there until the motion was next cleared.
    if (!valid(source) || !std::isfinite(dx) || !std::isfinite(dy)) {
        return;
    }
    Turn& motion = state().motion[static_cast<size_t>(source)];
    motion.x += dx;
    motion.y += dy;
    // Opposite movements cancel in the sum but not in the flag: 3 then -3 leaves x at 0 with
    // moved_x true.
    motion.moved_x = motion.moved_x || dx != 0;
    motion.moved_y = motion.moved_y || dy != 0;
}

void advance(float dt, float speed) {
    if (!std::isfinite(dt) || dt <= 0) {
        return;
    }
    State& s = state();
    // With speed 2 and dt 0.5, dt counts as 0.1 and step is 0.2, so a rate of 0.5 adds 0.1.
    const float step = speed * std::min(dt, kLongestStep);
    for (const Rate& rate : s.rates) {
        s.rate_turn.x += rate.x * step;
    }
    for (const Rate& rate : s.rates) {
        s.rate_turn.y += rate.y * step;
    }
    for (const Rate& rate : s.rates) {
        s.rate_turn.moved_x = s.rate_turn.moved_x || rate.x != 0;
        s.rate_turn.moved_y = s.rate_turn.moved_y || rate.y != 0;
    }
}

Turn take() {
    State& s = state();
    Turn sum = s.rate_turn;
    for (const Turn& motion : s.motion) {
        add_to(sum, motion);
    }
    discard();
    return sum;
}

Turn peek(Source source) {
    return valid(source) ? state().motion[static_cast<size_t>(source)] : Turn{};
}

Turn take(Source source) {
    if (!valid(source)) {
        return {};
    }
    Turn& motion = state().motion[static_cast<size_t>(source)];
    const Turn taken = motion;
    motion = Turn{};
    return taken;
}

void discard() {
    State& s = state();
    s.rate_turn = Turn{};
    s.motion.fill(Turn{});
}

Rate rate(Source source) {
    return valid(source) ? state().rates[static_cast<size_t>(source)] : Rate{};
}

void reset() {
    state() = State{};
}

}  // namespace kelvane::camera
