/*
 * Pairs equal-keyed draws of two frames and judges from the pairs whether blending makes sense.
 * The newer draws go into a hash table, the older ones take partners from it, the median relative
 * motion of sampled pairs stands for the camera, pairs straying from it are dropped, and the
 * limits are tested. The stages share `matching` and read what earlier ones left there, so their
 * order matters. The last camera reading outlives a call and can raise the next call's limits.
 */
#include "gpu/interpolation/matcher.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kelvane::gpu::interpolation {

namespace {

constexpr uint64_t kHashBasis = 0x14650FB0739D0383ull;
constexpr uint64_t kHashPrime = 0x100000001B3ull;
// A power of two above zero, as the mask in find() needs.
constexpr size_t kSmallestTable = 64;
// Pairs sampled for the camera: at most twice this, less one.
constexpr uint32_t kSampleSpan = 256;
constexpr size_t kMostSamples = 2 * kSampleSpan - 1;

uint64_t mix(uint64_t h, uint64_t value) {
    return (h ^ value) * kHashPrime;
}

uint64_t summary_hash(const DrawSummary& s) {
    return s.summarized ? s.hash : Matcher::hash_of(s);
}

Vec3 summary_eye(const DrawSummary& s) {
    return s.summarized ? s.eye_translation : Matcher::eye_translation_of(s);
}

bool all_finite(const Matrix& m) {
    return std::all_of(m.begin(), m.end(), [](float v) { return std::isfinite(v); });
}

float distance(const Vec3& a, const Vec3& b) {
    const float x = a[0] - b[0];
    const float y = a[1] - b[1];
    const float z = a[2] - b[2];
    return std::sqrt(x * x + y * y + z * z);
}

}  // namespace

uint64_t Matcher::KeyHash::operator()(const Key& key) const {
    uint64_t h = kHashBasis;
    h = mix(h, key.vertex_address);
    h = mix(h, key.index_address);
    h = mix(h, key.vertex_type);
    h = mix(h, key.texture_address);
    h = mix(h, key.vertex_count);
    h = mix(h, key.primitive);
    return h;
}

Matcher::Key Matcher::key_of(const DrawSummary& s) {
    return Key{s.vertex_address, s.index_address, s.vertex_type, s.texture_address, s.vertex_count, s.primitive};
}

uint64_t Matcher::hash_of(const DrawSummary& s) {
    return KeyHash{}(key_of(s));
}

// Elements 12 to 14 are the world matrix's translation column, where the model's origin lands.
Vec3 Matcher::eye_translation_of(const DrawSummary& s) {
    const Vec3 origin = {s.world[12], s.world[13], s.world[14]};
    return transform(s.view, origin, s.world[15]);
}

Matcher::Matcher() {
    samples.reserve(kMostSamples);
}

void Matcher::reset(size_t older, size_t newer) {
    // Moving the vector out and back keeps its storage while the other results return to their
    // defaults. The previous camera reading is held outside `matching`, so it survives.
    std::vector<int32_t> pairs = std::move(matching.pairs);
    matching = Matching{};
    matching.pairs = std::move(pairs);
    matching.pairs.assign(older, -1);
    next_same_key.assign(newer, -1);
    shared.assign(older, 0);
    samples.clear();
}

// Linear probing: gives the key's slot, or the first empty one on its path, where the key may be
// inserted. The search ends because index_newer makes the table at least twice as large as the
// number of eligible draws, so an empty slot is always left.
size_t Matcher::find(const Key& key, uint64_t hash) const {
    const size_t mask = slot_table.size() - 1;
    size_t at = static_cast<size_t>(hash) & mask;
    while (slot_table[at].first >= 0 && !(slot_table[at].key == key)) {
        at = (at + 1) & mask;
    }
    return at;
}

void Matcher::index_newer(const std::vector<DrawSummary>& newer) {
    size_t eligible = 0;
    for (const DrawSummary& s : newer) {
        eligible += s.eligible ? 1 : 0;
    }
    // 40 eligible draws ask for 80 slots and get 128; 10 get the minimum of 64.
    const size_t size = std::bit_ceil(std::max(kSmallestTable, 2 * eligible));
    slot_table.assign(size, Slot{});
    for (size_t j = 0; j < newer.size(); ++j) {
        const DrawSummary& s = newer[j];
        if (!s.eligible) {
            continue;
        }
        matching.eligible_newer += 1;
        const Key key = key_of(s);
        Slot& slot = slot_table[find(key, summary_hash(s))];
        const auto index = static_cast<int32_t>(j);
        if (slot.first < 0) {
            slot.key = key;
            slot.first = slot.last = slot.cursor = index;
        } else {
            // Draws sharing a key form a list in draw order, while `cursor` stays at its head for
            // pair_older.
            next_same_key[static_cast<size_t>(slot.last)] = index;
            slot.last = index;
        }
    }
}

// The nth older draw of a key takes the nth newer one. With three older and two newer draws of a
// key, the third finds `cursor` at -1 and stays unpaired.
void Matcher::pair_older(const std::vector<DrawSummary>& older) {
    for (size_t j = 0; j < older.size(); ++j) {
        const DrawSummary& s = older[j];
        if (!s.eligible) {
            continue;
        }
        matching.eligible_older += 1;
        Slot& slot = slot_table[find(key_of(s), summary_hash(s))];
        if (slot.first < 0 || slot.cursor < 0) {
            continue;
        }
        matching.pairs[j] = slot.cursor;
        shared[j] = slot.first != slot.last ? 1 : 0;
        slot.cursor = next_same_key[static_cast<size_t>(slot.cursor)];
        matching.matched += 1;
    }
}

void Matcher::estimate_camera(const std::vector<DrawSummary>& older, const std::vector<DrawSummary>& newer) {
    // The division rounds down, hence the bound of 511 samples: 511 pairs give stride 1 and all
    // may be taken, while 512 give stride 2 and at most 256.
    const uint32_t stride = std::max<uint32_t>(1, matching.matched / kSampleSpan);
    uint32_t seen = 0;
    for (size_t j = 0; j < older.size() && samples.size() < kMostSamples; ++j) {
        const int32_t pair = matching.pairs[j];
        if (pair < 0) {
            continue;
        }
        if (seen++ % stride != 0) {
            continue;
        }
        const DrawSummary& o = older[j];
        const DrawSummary& n = newer[static_cast<size_t>(pair)];
        const Matrix mo = multiply(o.view, o.world);
        // No inverse for a tiny or non-finite determinant: the GE's floats can
        // carry NaN and infinity.
        Matrix inverse;
        if (!affine_inverse(mo, inverse)) {
            continue;
        }
        // For a model that stands still in the world, the world matrices cancel and the newer view
        // times the inverse of the older one is left: the camera's motion.
        const Matrix d = multiply(multiply(n.view, n.world), inverse);
        const float angle = rotation_angle_degrees(d, kIdentity);
        // The median is selected by angle; a NaN would break the ordering.
        if (!std::isfinite(angle) || !all_finite(d)) {
            continue;
        }
        samples.push_back(Sample{angle, d});
    }
    if (samples.empty()) {
        return;
    }
    // An even count takes the upper middle, so four samples give the third smallest angle. The
    // whole motion comes from that one sample, which keeps turn and move consistent, and a few
    // models moving on their own hardly sway it.
    const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end(),
                     [](const Sample& a, const Sample& b) { return a.angle < b.angle; });
    matching.has_camera = true;
    matching.camera_degrees = middle->angle;
    matching.camera = middle->motion;
    const Matrix& c = matching.camera;
    matching.camera_units = std::sqrt(c[12] * c[12] + c[13] * c[13] + c[14] * c[14]);
}

void Matcher::guard_own_motion(const std::vector<DrawSummary>& older, const std::vector<DrawSummary>& newer,
                               float limit) {
    for (size_t j = 0; j < older.size(); ++j) {
        const int32_t pair = matching.pairs[j];
        if (pair < 0) {
            continue;
        }
        const Vec3 predicted = transform(matching.camera, summary_eye(older[j]), 1);
        const float d = distance(summary_eye(newer[static_cast<size_t>(pair)]), predicted);
        // A motion that cannot be measured does not follow the camera.
        if (d <= limit) {
            matching.kept_up_to = std::max(matching.kept_up_to, d);
            continue;
        }
        // `matched` is not lowered, so decide() still counts this pair as found.
        matching.pairs[j] = -2;
        matching.rejected += 1;
        if (std::isfinite(d)) {
            matching.rejected_up_to = std::max(matching.rejected_up_to, d);
        }
        if (shared[j] != 0) {
            matching.rejected_shared += 1;
        }
    }
}

void Matcher::decide(const CutThresholds& th) {
    float turn_limit = th.turn_limit_degrees;
    float move_limit = th.move_limit_units;
    if (has_previous) {
        // With the defaults, a previous turn of 20 degrees wants 1.5 * 20 + 6 = 36 and gets it; 10
        // wants 21 but keeps the base of 30; 50 wants 81 and stops at 75. A cap set below the base
        // cannot lower the limit.
        auto raised = [&th](float base, float previous, float allowance, float cap) {
            const float wanted = th.continue_factor * previous + allowance;
            const float ceiling = std::max(cap, base);
            return ceiling < wanted ? ceiling : std::max(base, wanted);
        };
        turn_limit = raised(turn_limit, previous_degrees, th.turn_allowance_degrees, th.turn_cap_degrees);
        move_limit = raised(move_limit, previous_units, th.move_allowance_units, th.move_cap_units);
    }
    Matching& m = matching;
    // The larger count makes appearing and vanishing draws weigh alike: 10 older against 16 newer
    // need 8 matches at a fraction of 0.5.
    const float larger = static_cast<float>(std::max(m.eligible_older, m.eligible_newer));
    // The first test that holds names the cut. Without a camera reading only the counts decide.
    if (m.eligible_newer == 0 || m.matched == 0) {
        m.cut = "nothing to blend";
    } else if (static_cast<float>(m.matched) < larger * th.min_matched_fraction) {
        m.cut = "few draws match";
    } else if (m.has_camera && m.camera_degrees > turn_limit) {
        m.cut = "camera turned";
    } else if (m.has_camera && m.camera_units > move_limit) {
        m.cut = "camera moved";
    }
    previous_degrees = m.has_camera ? m.camera_degrees : 0;
    previous_units = m.has_camera ? m.camera_units : 0;
    if (m.cut != nullptr) {
        m.continued = false;
        // After a cut the next call starts from the base limits again, whatever the reading just
        // stored.
        has_previous = false;
        return;
    }
    has_previous = true;
    m.continued = m.has_camera && (m.camera_degrees > th.turn_limit_degrees || m.camera_units > th.move_limit_units);
}

const Matching& Matcher::match(const std::vector<DrawSummary>& older, const std::vector<DrawSummary>& newer,
                               const CutThresholds& thresholds) {
    reset(older.size(), newer.size());
    index_newer(newer);
    pair_older(older);
    estimate_camera(older, newer);
    // Without a reading `camera` is still all zeros and would predict nonsense.
    if (matching.has_camera && thresholds.own_motion_limit_units > 0) {
        guard_own_motion(older, newer, thresholds.own_motion_limit_units);
    }
    decide(thresholds);
    return matching;
}

}  // namespace kelvane::gpu::interpolation
