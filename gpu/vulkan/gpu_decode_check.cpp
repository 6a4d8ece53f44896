/*
 * Compares vertices decoded on the GPU with the processor's results, over plain arrays. While a
 * frame is recorded, take_check_offset gives a draw its place in the check buffer, and
 * add_check_records files the expected vertices under that same offset if the draw is to be
 * compared. compare_decode_slot may run only after the GPU has finished writing for the slot; it
 * adds to the lifetime counters and empties the slot for its next frame. report_decode_check
 * prints those counters from time to time.
 */
#include "gpu/vulkan/gpu_decode_check.h"

#include <algorithm>
#include <cmath>

#include "gpu/vulkan/vertex_paths.h"

namespace kelvane::gpu {

namespace {

// Vertices whose decoding differs by more than rounding are reported one by
// one only this often in the renderer's life.
constexpr uint32_t kVertexReports = 20;

// Follows the order in which the comparison reads a vertex's three vectors: position with u,
// normal with v, then the colour from its low byte upwards. A colour byte of 128 becomes 128 /
// 255, about 0.502.
std::array<float, 12> expected_values(const DrawVertex& v) {
    return {v.position[0],
            v.position[1],
            v.position[2],
            v.uv[0],
            v.normal[0],
            v.normal[1],
            v.normal[2],
            v.uv[1],
            static_cast<float>(v.color & 0xFF) / 255.0f,
            static_cast<float>((v.color >> 8) & 0xFF) / 255.0f,
            static_cast<float>((v.color >> 16) & 0xFF) / 255.0f,
            static_cast<float>(v.color >> 24) / 255.0f};
}

// The scale a component's difference is measured against: the position and
// the normal each count as one group, every other component alone.
double group_scale(const std::array<float, 12>& e, size_t component) {
    // Starting at 1 makes small values count by absolute difference. For a position of (100, 0.5,
    // 2) the scale is 100, so an error of 0.0001 in y counts as 0.000001.
    double scale = 1.0;
    if (component <= 2 || (component >= 4 && component <= 6)) {
        const size_t first = component <= 2 ? 0 : 4;
        for (size_t k = first; k < first + 3; ++k) {
            scale = std::max(scale, std::fabs(static_cast<double>(e[k])));
        }
    } else {
        scale = std::max(scale, std::fabs(static_cast<double>(e[component])));
    }
    return scale;
}

}  // namespace

bool take_check_offset(DecodeCheckSlot& checks, uint32_t slot, uint32_t count, uint32_t& offset) {
    // Summed in 64 bits so that a huge count cannot wrap round and appear to fit.
    const uint64_t total = uint64_t{checks.checked} + count;
    if (total <= kCheckedVerticesPerSlot) {
        // Three vectors per vertex: in slot 1 with 100 vertices already taken, the draw starts at
        // 393216 + 300 = 393516.
        offset = slot * kCheckVectorsPerSlot + 3 * checks.checked;
        checks.checked = static_cast<uint32_t>(total);
        return true;
    }
    // Draws that do not fit all start here and may overwrite one another. The count is left alone,
    // so a smaller draw later in the frame can still be compared.
    offset = slot * kCheckVectorsPerSlot + kCheckOverflowVectors;
    return false;
}

void add_check_records(DecodeCheckSlot& checks, uint32_t offset, const DrawCall& call,
                       std::optional<uint32_t> color, const std::vector<uint16_t>& triangle_list) {
    const size_t first = checks.expected.size();
    checks.entries.push_back({offset, static_cast<uint32_t>(first), call.raw_vertex_count, call.vertex_type});
    for (const Vertex& vertex : call.vertices) {
        checks.expected.push_back(draw_vertex(vertex, color));
    }
    checks.used.resize(checks.expected.size(), 0);
    for (const uint16_t index : triangle_list) {
        // An index past the draw's decoded vertices is ignored. This draw's vertices are the last
        // in the list, so the test against the whole size is enough.
        if (first + index < checks.used.size()) {
            checks.used[first + index] = 1;
        }
    }
}

void compare_decode_slot(DecodeCheckSlot& checks, const float* check, size_t vectors,
                         DecodeCheckCounters& counters, std::ostream& out) {
    for (const DecodeCheckEntry& entry : checks.entries) {
        counters.draws += 1;
        const bool skinned = ((entry.vertex_type >> 9) & 3) != 0;
        // Skinned vertices are allowed ten times the relative difference of the others.
        const double tolerance = skinned ? 0.00001 : 0.000001;
        std::array<uint64_t, 12>& mismatches = skinned ? counters.skinned : counters.unskinned;
        for (uint32_t i = 0; i < entry.count; ++i) {
            const size_t at = size_t{entry.first_expected} + i;
            const size_t vector = size_t{entry.offset} + 3 * size_t{i};
            // Vertices that no triangle uses are neither compared nor counted, nor are those whose
            // vectors would run past the end of `check`.
            if (at >= checks.used.size() || checks.used[at] == 0 || vector + 3 > vectors) {
                continue;
            }
            const std::array<float, 12> e = expected_values(checks.expected[at]);
            const float* got = check + 4 * vector;
            bool differs = false;
            double difference = 0;
            for (size_t k = 0; k < 12; ++k) {
                // A NaN is unequal even to another NaN, so a pair of them counts as a mismatch
                // too.
                if (got[k] == e[k]) {
                    continue;
                }
                differs = true;
                mismatches[k] += 1;
                const double delta = std::fabs(static_cast<double>(got[k]) - static_cast<double>(e[k]));
                // A NaN on either side counts as the largest difference.
                difference = std::isnan(delta) ? HUGE_VAL : std::max(difference, delta / group_scale(e, k));
            }
            counters.vertices += 1;
            if (!differs) {
                counters.exact += 1;
                continue;
            }
            if (difference <= tolerance) {
                counters.within += 1;
            } else {
                counters.differed += 1;
                // Limits the printed lines only; the counters go on. The limit holds for the
                // renderer's life because compare_decode_slot never resets it.
                if (counters.vertex_reports < kVertexReports) {
                    counters.vertex_reports += 1;
                    out << "[gpu-decode-check] vertex type 0x" << std::hex << entry.vertex_type << std::dec
                        << " vertex " << i << " differs by " << difference << ": got (" << got[0] << ", " << got[1]
                        << ", " << got[2] << ") expected (" << e[0] << ", " << e[1] << ", " << e[2] << ")\n";
                }
            }
            counters.largest = std::max(counters.largest, difference);
        }
    }
    checks.entries.clear();
    checks.expected.clear();
    checks.used.clear();
    // Starts the slot's offsets from its beginning again, in step with the emptied lists.
    checks.checked = 0;
}

void report_decode_check(const DecodeCheckCounters& counters, uint64_t frames_presented, std::ostream& out) {
    // Needs calling once per presented frame: a call that misses a multiple of 300 puts the
    // summary off to the next one.
    if (counters.draws == 0 || frames_presented % 300 != 0) {
        return;
    }
    out << "[gpu-decode-check] " << counters.draws << " draws, " << counters.vertices
        << " vertices: " << counters.exact << " exact, " << counters.within << " within rounding (largest "
        << counters.largest << "), " << counters.differed << " differed" << std::endl;
    const std::pair<const char*, const std::array<uint64_t, 12>*> sets[] = {{"unskinned", &counters.unskinned},
                                                                            {"skinned", &counters.skinned}};
    for (const auto& [name, counts] : sets) {
        out << "[gpu-decode-check] inexact " << name << ":";
        for (const uint64_t count : *counts) {
            out << ' ' << count;
        }
        out << std::endl;
    }
}

}  // namespace kelvane::gpu
