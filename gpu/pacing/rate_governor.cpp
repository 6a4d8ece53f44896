/*
 * Moves the presentation rate up and down a ladder of rates according to one second of
 * measurements at a time. Each update first counts down the waiting times, then tries the two
 * rules for stepping down before the rule for stepping up, and stops at the first that acts. A
 * rule acts after its condition has held for several updates in a row, and any step restarts those
 * counts. The cost model turns a rate into milliseconds per guest frame so that rungs can be
 * compared.
 */
#include "gpu/pacing/rate_governor.h"

#include <algorithm>

#include "gpu/pacing/pacing.h"

namespace kelvane::gpu::pacing {

namespace {

constexpr double kRungs[] = {30, 45, 60, 90, 120};
constexpr int32_t kFirstBackoffSeconds = 30;
constexpr int32_t kLongestBackoffSeconds = 300;
constexpr int32_t kCooldownSeconds = 10;
// Milliseconds per guest frame kept free besides the presents' cost.
constexpr double kMarginMs = 3;

}  // namespace

RateGovernor::RateGovernor() : requested(game_rate()), ladder{requested} {}

// The ladder runs from the guest rate to the requested one, with fixed rungs between them if they
// lie more than 0.5 from both ends: guest 30 and request 90 give 30, 45, 60, 90. Starts at the top
// and forgets all blocks and backoffs, since their indexes belong to the old ladder.
void RateGovernor::set_requested(double rate) {
    const double g = game_rate();
    requested = std::max(g, rate);
    ladder.clear();
    ladder.push_back(g);
    for (const double r : kRungs) {
        if (g + 0.5 < r && requested - 0.5 > r) {
            ladder.push_back(r);
        }
    }
    if (requested > g + 0.5) {
        ladder.push_back(requested);
    }
    index = ladder.size() - 1;
    blocked.assign(ladder.size(), 0);
    backoff.assign(ladder.size(), kFirstBackoffSeconds);
    behind_seconds = 0;
    late_seconds = 0;
    spare_seconds = 0;
    cooldown = 0;
    reason = "";
}

void RateGovernor::set_automatic(bool on) {
    if (on == automatic) {
        return;
    }
    automatic = on;
    set_requested(requested);
}

// At 45 over a guest rate of 30, x is 1.5 and p is 0.5, so a guest frame costs half a plain
// present plus one blended present.
double RateGovernor::cost_ms(double rate, const Second& second) {
    const double x = presents_per_frame(rate);
    if (!(x > 1)) {
        return 0;
    }
    const double p = plain_presents_per_frame(rate);
    return p * second.plain_ms + (x - p) * second.blended_ms;
}

void RateGovernor::step_to(size_t new_rung, const char* why) {
    if (new_rung < index) {
        // The rung being left is closed for its backoff, which then doubles for the next time: 30,
        // 60, 120, 240, then 300 seconds.
        blocked[index] = backoff[index];
        backoff[index] = std::min(2 * backoff[index], kLongestBackoffSeconds);
        cooldown = kCooldownSeconds;
    }
    index = new_rung;
    behind_seconds = 0;
    late_seconds = 0;
    spare_seconds = 0;
    reason = why;
}

bool RateGovernor::behind_rule(const Second& s, double cost) {
    // The milliseconds per frame the game lacks: one of wanted slack less
    // the slack it had, plus what running slow lost.
    const double need =
        std::max(1 - s.spare_ms, 0.0) + static_cast<double>(game_frame_us()) * std::max(1 - s.speed, 0.0) / 1000;
    // Lowering the rate helps only if presents are a real part of the shortage, so they must cost
    // at least half of what is missing, at least 0.5 ms, and more than the spare time. The index
    // test also keeps index - 1 below from wrapping.
    const bool behind = index > 0 && (s.spare_ms < 1 || s.speed < 0.97) &&
                        s.present_ms >= std::max(0.5 * need, 0.5) && s.present_ms > s.spare_ms;
    if (!behind) {
        behind_seconds = 0;
        return false;
    }
    behind_seconds += 1;
    if (behind_seconds < 2) {
        return false;
    }
    const double budget = cost - need - kMarginMs;
    size_t rung = 0;
    // Takes the highest lower rung that fits the budget. If none does, rung 0 is used without a
    // cost check.
    for (size_t r = index - 1; r >= 1; --r) {
        if (cost_ms(ladder[r], s) <= budget) {
            rung = r;
            break;
        }
    }
    step_to(rung, s.speed < 0.97 ? "the game fell behind real time" : "the game had no time to spare");
    return true;
}

bool RateGovernor::late_rule(const Second& s) {
    const uint64_t bad = uint64_t{s.dropped} + s.display_busy;
    const uint64_t total = bad + s.presents;
    // Acts when more than a tenth of the attempts went wrong: 10 bad with 90 presents is
    // tolerated, 11 with 89 counts as late.
    if (index == 0 || total == 0 || 0.1 * static_cast<double>(total) >= static_cast<double>(bad)) {
        late_seconds = 0;
        return false;
    }
    late_seconds += 1;
    if (late_seconds < 2) {
        return false;
    }
    step_to(index - 1, "presents were late");
    return true;
}

bool RateGovernor::up_rule(const Second& s, double cost) {
    if (cooldown > 0 || !(s.speed >= 0.99)) {
        spare_seconds = 0;
        return false;
    }
    size_t target = index;
    // Can climb several rungs at once, but a blocked or too costly rung ends the climb even if a
    // higher one is open.
    while (target + 1 < ladder.size() && blocked[target + 1] == 0 &&
           s.spare_ms >= cost_ms(ladder[target + 1], s) - cost + kMarginMs) {
        ++target;
    }
    if (target == index) {
        spare_seconds = 0;
        return false;
    }
    // Counts seconds in which some higher rung fits; the target found in the third is the one
    // taken.
    spare_seconds += 1;
    if (spare_seconds < 3) {
        return false;
    }
    step_to(target, "there was time to spare");
    return true;
}

bool RateGovernor::update(const Second& second) {
    // Waits are counted in updates, so they equal seconds when called once a second. They run down
    // even while automatic control is off.
    for (int32_t& b : blocked) {
        b = std::max(b - 1, 0);
    }
    cooldown = std::max(cooldown - 1, 0);
    if (!automatic || (index == 0 && ladder.size() == 1)) {
        return false;
    }
    const double cost = cost_ms(rate(), second);
    if (behind_rule(second, cost)) {
        return true;
    }
    if (late_rule(second)) {
        return true;
    }
    return up_rule(second, cost);
}

}  // namespace kelvane::gpu::pacing
