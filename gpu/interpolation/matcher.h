// Pairs the draws of two consecutive guest frames by key, estimates the
// camera's motion between them from the pairs, drops pairs whose own motion
// does not follow the camera, and decides whether the frames may be blended
// at all. One per renderer: it keeps its storage, and the last camera
// reading, which lets a fast motion continue past the base limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gpu/interpolation/cut_thresholds.h"
#include "gpu/interpolation/draw_summary.h"
#include "gpu/interpolation/matrix.h"

namespace kelvane::gpu::interpolation {

struct Matching {
    // Per older draw: the paired newer draw; -1 not paired; -2 paired but
    // rejected by the own-motion guard.
    std::vector<int32_t> pairs;
    uint32_t rejected = 0;
    uint32_t rejected_shared = 0;  // of these, keys drawn more than once in the newer frame
    float kept_up_to = 0;
    float rejected_up_to = 0;
    uint32_t eligible_older = 0;
    uint32_t eligible_newer = 0;
    uint32_t matched = 0;  // before the guard
    bool has_camera = false;
    float camera_degrees = 0;
    float camera_units = 0;
    Matrix camera = {};  // older eye space to newer eye space
    // Null when the frames may be blended: else "nothing to blend", "few
    // draws match", "camera turned" or "camera moved".
    const char* cut = nullptr;
    bool continued = false;  // blended past the base limits
};

class Matcher {
public:
    struct Key {
        uint32_t vertex_address = 0;
        uint32_t index_address = 0;
        uint32_t vertex_type = 0;
        uint32_t texture_address = 0;
        uint32_t vertex_count = 0;
        uint8_t primitive = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        uint64_t operator()(const Key& key) const;
    };
    struct Slot {
        Key key;
        int32_t first = -1;
        int32_t last = -1;
        int32_t cursor = -1;  // the next newer draw of this key still free
    };

    Matcher();

    // `older` and `newer` are two consecutive guest frames, the earlier
    // first. The answer stays valid until the next call.
    const Matching& match(const std::vector<DrawSummary>& older, const std::vector<DrawSummary>& newer,
                          const CutThresholds& thresholds);

    static uint64_t hash_of(const DrawSummary& summary);
    static Vec3 eye_translation_of(const DrawSummary& summary);
    static Key key_of(const DrawSummary& summary);

    bool has_previous = false;
    float previous_degrees = 0;
    float previous_units = 0;

private:
    struct Sample {
        float angle;
        Matrix motion;
    };

    void reset(size_t older, size_t newer);
    void index_newer(const std::vector<DrawSummary>& newer);
    void pair_older(const std::vector<DrawSummary>& older);
    void estimate_camera(const std::vector<DrawSummary>& older, const std::vector<DrawSummary>& newer);
    void guard_own_motion(const std::vector<DrawSummary>& older, const std::vector<DrawSummary>& newer,
                          float limit);
    void decide(const CutThresholds& thresholds);
    size_t find(const Key& key, uint64_t hash) const;

    std::vector<Slot> slot_table;
    std::vector<int32_t> next_same_key;
    std::vector<uint8_t> shared;
    std::vector<Sample> samples;
    Matching matching;
};

}  // namespace kelvane::gpu::interpolation
