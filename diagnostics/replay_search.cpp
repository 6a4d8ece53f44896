/*
 * Finds the first draw of a frame after which two backends show different pictures, and prints
 * that draw's state. Each probe of the bisection builds two fresh targets, replays the recording
 * from its first frame up to the probed draw, captures both pictures and compares them. No target
 * is carried from one probe to the next, so a probe costs more the later its frame lies, and
 * halving the range keeps the probes few: 1000 draws take about ten. A comparison that cannot be
 * made ends the search.
 */
#include "diagnostics/replay_search.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "diagnostics/gerec_reader.h"
#include "diagnostics/replay_images.h"
#include "diagnostics/replay_target.h"

namespace vesk::replay {

namespace {

// "0x" and at least `digits` upper-case hexadecimal digits.
std::string hex(uint32_t value, int digits) {
    // The width is a minimum: hex(0x5, 2) gives 0x05 and hex(0x12345, 2) gives 0x12345. The
    // longest result, ten characters, fits the buffer.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
    return text;
}

std::string on_off(bool on) {
    return on ? "on" : "off";
}

// A value past the list gives a question mark, so an unlisted state in a recording can still be
// printed. The returned pointer outlives the list because the callers pass string literals.
const char* name_of(uint32_t value, std::initializer_list<const char*> names) {
    return value < names.size() ? names.begin()[value] : "?";
}

void apply_records(const Recording& recording, uint64_t first, uint64_t end, Targets& targets) {
    for (uint64_t number = first; number < end; ++number) {
        apply_record(number, recording.records[number], targets);
    }
}

}  // namespace

// The frame must be an index into recording.frames, and draws must lie between 1 and the number of
// its draw records. The output flag is written only when the result is true.
bool replay_prefix(const Recording& recording, const SearchSettings& settings, size_t frame, uint64_t draws,
                   bool& different) {
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    bool compared = false;
    DiffResult diff;
    {
        TargetList list;
        Targets& targets = list.items;
        targets.push_back(std::make_unique<ReplayTarget>("a: " + settings.first));
        if (make_replay_target(*targets[0], settings.first, settings.scale, error, settings.quiet)) {
            targets.push_back(std::make_unique<ReplayTarget>("b: " + settings.second));
            if (!make_replay_target(*targets[1], settings.second, settings.scale, error, settings.quiet)) {
                targets.pop_back();
            }
        }
        // Fewer than two targets means that one could not be made; error then holds the reason for
        // the message below.
        if (targets.size() == 2) {
            // The earlier frames are presented as well, with an empty path that asks for no
            // picture, so both backends pass through the same run of frames before the one in
            // question.
            for (size_t i = 0; i < frame; ++i) {
                const RecordedFrame& before = recording.frames[i];
                apply_records(recording, before.first_record, before.frame_end, targets);
                present_and_capture(*targets[0], before.display_address, "");
                present_and_capture(*targets[1], before.display_address, "");
            }
            const RecordedFrame& at = recording.frames[frame];
            // Draws are counted from 1, so draw 3 is draw_records[2]; the added 1 makes the
            // exclusive end take it in. The records between the draws are applied too.
            apply_records(recording, at.first_record, at.draw_records[draws - 1] + 1, targets);
            const std::string first_picture = temp_image_path("prefix_a");
            const std::string second_picture = temp_image_path("prefix_b");
            const bool first_captured = present_and_capture(*targets[0], at.display_address, first_picture);
            const bool second_captured = present_and_capture(*targets[1], at.display_address, second_picture);
            if (first_captured && second_captured) {
                RgbImage a, b;
                if (read_bmp_file(first_picture, a, error) && read_bmp_file(second_picture, b, error)) {
                    diff = compare_images(a, b, settings.tolerance);
                    compared = true;
                }
            } else {
                error = "a backend presented no picture";
            }
            // The paths are the same for each probe, so the files are removed whether or not the
            // comparison worked.
            remove_picture(first_picture);
            remove_picture(second_picture);
        }
        list.clear();
    }
    if (!compared) {
        std::cerr << "[replay] the prefix of " + std::to_string(draws) + " draws cannot be compared: " + error + "\n";
        return false;
    }
    // A fraction equal to the limit still counts as the same picture. At 480 x 272 with a limit of
    // 0.001, 130 differing pixels of 130560 pass and 131 do not.
    different = diff.fraction > settings.max_fraction;
    char elapsed[32];
    std::snprintf(elapsed, sizeof(elapsed), "%.1f",
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    std::cout << "[replay]   " + std::to_string(draws) + (draws == 1 ? " draw: " : " draws: ") +
                     describe_diff(diff, settings.tolerance, !different) + " (" + elapsed + " ms)\n";
    return true;
}

bool find_first_difference(const Recording& recording, size_t frame, uint64_t limit, const SearchSettings& settings) {
    const std::string number = std::to_string(recording.frames[frame].number);
    if (limit == 0) {
        std::cout << "[replay] frame " + number +
                         " has no draws: the difference comes from its uploads, transfers or write-backs\n";
        return true;
    }
    std::cout << "[replay] bisecting frame " + number + " (" + std::to_string(limit) + " draws) between " +
                     settings.first + " and " + settings.second + "\n";
    // The answer stays between lo and hi, both counted from 1. The search relies on a prefix
    // staying different once it differs. With 8 draws and the first difference at 6, the probes
    // are 4 (same), 6 (different) and 5 (same), which leaves 6.
    uint64_t lo = 1;
    uint64_t hi = limit;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        bool different = false;
        if (!replay_prefix(recording, settings, frame, mid, different)) {
            return false;
        }
        if (different) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    // Only a different result lowers hi, so ending at limit means the full set of draws was never
    // probed; with a single draw the loop did not run at all. One more probe tells a difference
    // made by the last draw from one made by the records after it.
    if (lo == limit) {
        bool different = false;
        if (!replay_prefix(recording, settings, frame, limit, different)) {
            return false;
        }
        if (!different) {
            std::cout << "[replay] frame " + number + ": the pictures agree after all " + std::to_string(limit) +
                             " draws; they differ only through the records after the last draw\n";
            return true;
        }
    }
    const uint64_t record = recording.frames[frame].draw_records[lo - 1];
    std::cout << "[replay] first difference in frame " + number + ": draw " + std::to_string(lo) + " of " +
                     std::to_string(limit) + " (record " + std::to_string(record) + " in gerec_dump's listing)\n";
    describe_draw(recording, record);
    return true;
}

// The number must be that of a Draw record, because the payload is decoded as one whatever its
// kind.
void describe_draw(const Recording& recording, uint64_t record) {
    const RecordEntry& entry = recording.records[record];
    gerec::Reader reader(entry.payload, entry.length);
    gerec::RecordedDraw recorded;
    reader.get(recorded);
    const kelvane::gpu::DrawCall& d = recorded.draw;
    const kelvane::gpu::TextureState& t = d.texture;
    std::string text;
    text += "  primitive " +
            std::string(name_of(static_cast<uint32_t>(d.prim),
                                {"points", "lines", "linestrip", "triangles", "tristrip", "trifan", "sprites"})) +
            ", " + std::to_string(d.vertices.size()) + " vertices, " + std::to_string(d.indices.size()) + " indices, " +
            (d.through ? "through" : "transformed") + ", vertex type " + hex(d.vertex_type, 8) + "\n";
    text += "  target " + hex(d.framebuffer_address, 8) + " " +
            name_of(d.framebuffer_format, {"5650", "5551", "4444", "8888"}) + " stride " +
            std::to_string(d.framebuffer_width) + ", depth " + hex(d.depth_address, 8) + " stride " +
            std::to_string(d.depth_width) + "\n";
    if (t.enabled) {
        const auto format = static_cast<uint32_t>(t.format);
        text += "  texture " + hex(t.address, 8) + " " +
                name_of(format, {"5650", "5551", "4444", "8888", "CLUT4", "CLUT8", "CLUT16", "CLUT32", "DXT1", "DXT3",
                                 "DXT5"}) +
                " " + std::to_string(t.width) + "x" + std::to_string(t.height) + " buffer " +
                std::to_string(t.buffer_width) + (t.swizzled ? " swizzled" : "");
        // Values 4 to 7 are the CLUT formats in the list above, the ones that look their colours
        // up in a palette.
        if (format >= 4 && format <= 7) {
            text += ", clut " + hex(t.clut_address, 8) + " format " + std::to_string(t.clut_format) + " shift " +
                    std::to_string(t.clut_shift) + " mask " + hex(t.clut_mask, 2) + " offset " +
                    std::to_string(t.clut_start);
        }
        text += ", function " + std::to_string(t.function) + (t.alpha ? " with texture alpha" : "") + ", filter " +
                std::to_string(t.min_filter) + "/" + std::to_string(t.mag_filter) + ", wrap " +
                std::to_string(t.clamp_u) + "/" + std::to_string(t.clamp_v) + "\n";
    } else {
        text += "  texture off\n";
    }
    text += "  blend " + on_off(d.blend.enabled) + ": source " + std::to_string(d.blend.src) + " destination " +
            std::to_string(d.blend.dst) + " equation " + std::to_string(d.blend.equation) + ", fixed " +
            hex(d.blend.fixed_src, 6) + "/" + hex(d.blend.fixed_dst, 6) + "\n";
    text += "  alpha test " + on_off(d.alpha_test.enabled) + ": function " + std::to_string(d.alpha_test.function) +
            " reference " + hex(d.alpha_test.reference, 2) + " mask " + hex(d.alpha_test.mask, 2) + "\n";
    text += "  stencil " + on_off(d.stencil.enabled) + ": function " + std::to_string(d.stencil.function) +
            " reference " + hex(d.stencil.reference, 2) + " mask " + hex(d.stencil.mask, 2) + ", ops fail " +
            std::to_string(d.stencil.fail_op) + " depth fail " + std::to_string(d.stencil.depth_fail_op) + " pass " +
            std::to_string(d.stencil.pass_op) + "\n";
    text += "  clear mode " + on_off(d.clear_mode);
    if (d.clear_mode) {
        // The flags are separate bits: a value of 5 prints colour on, alpha/stencil off and depth
        // on.
        text += ": flags " + std::to_string(d.clear_flags) + " (colour " + on_off((d.clear_flags & 1) != 0) +
                ", alpha/stencil " + on_off((d.clear_flags & 2) != 0) + ", depth " + on_off((d.clear_flags & 4) != 0) +
                ")";
    }
    text += "\n";
    text += "  depth test " + on_off(d.depth.test) + " function " + std::to_string(d.depth.function) + ", write " +
            on_off(d.depth.write) + ", write masks colour " + hex(d.color_mask, 6) + " alpha " + hex(d.alpha_mask, 2) +
            "\n";
    std::cout << text;
}

}  // namespace vesk::replay
