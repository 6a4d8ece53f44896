/*
 * Searches guest RAM for words that hold a given number or follow the camera, and overwrites
 * chosen words with values from the settings. camera_frame drives it once per frame: pokes and
 * value scans run first, then a camera reading is taken, and only when one is found do the step
 * search and, if switched on, the basis, yaw and pitch searches run. The value scans start afresh
 * at intervals, while the camera searches build a candidate list once and narrow it over later
 * frames. Progress and settings live in the single State behind state(); apart from the report
 * path, a setting is read at first use and then kept.
 */
#include "diagnostics/probes.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "config/env.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "media/bootstrap.h"
#include "gpu/vulkan/renderer.h"
#include "kernel/log.h"
#include "platform/atomic_file.h"

namespace kelvane::probe {

namespace {

using ambrel::Runtime;

// Guest address of byte 0 of the pointer that whole_ram returns. Scan matches and step candidates
// are stored as addresses with this added; basis and camera candidates are stored as plain
// offsets, and it is added only for printing and watching.
constexpr uint32_t kRamBase = 0x08000000;
constexpr uint64_t kScanEvery = 900;
constexpr size_t kListedInt32Matches = 24;
constexpr size_t kListedStepCandidates = 24;
constexpr float kStillBelow = 1.5f;
// Degrees of turn from which the basis search runs. It is also the lower bound for an armed
// tracker, which needs less movement than the kStillBelow required to start one.
constexpr float kBasisFrom = 0.3f;
constexpr float kLargestTurn = 40.0f;
constexpr float kBasisSmallest = 0.05f;
constexpr float kBasisTolerance = 0.00001f;
// One more miss than this drops a word. A hit takes one miss back, so only misses that outnumber
// the hits add up.
constexpr uint8_t kBasisMissesAllowed = 3;
constexpr uint32_t kBasisRunBits = 12;
constexpr uint8_t kCandidateMissesAllowed = 2;
constexpr size_t kPerKindLimit = 400000;
constexpr size_t kStandingLimit = 20000;
constexpr uint64_t kStandingAfter = 3;
constexpr size_t kWatchAtMost = 6;
constexpr size_t kListAtMost = 64;
constexpr int kCooldownFrames = 180;
constexpr int kLastAttempt = 199;
constexpr uint64_t kReportEvery = 200;
// Indices into the view matrix: three entries from each of its first three groups of four, leaving
// out the fourth of each group. basis_entries holds positions in this table, not matrix indices.
constexpr std::array<uint8_t, 9> kRotationEntries = {0, 1, 2, 4, 5, 6, 8, 9, 10};

void say(const std::string& text) {
    // Flushed at once so that a line is not left in the buffer if the program stops soon after.
    std::cout << text;
    std::cout.flush();
}

std::string address_text(uint32_t address) {
    std::ostringstream text;
    text << "0x" << std::hex << address << std::dec;
    return text.str();
}

// A text that is set: present and not empty.
const char* set_text(const char* name) {
    const char* text = env(name);
    return text != nullptr && *text != '\0' ? text : nullptr;
}

// The automatic base of C conversions (0x hexadecimal, leading 0 octal),
// after leading white space and a sign. Null `*end` moves nothing when no
// digit converted.
std::optional<uint64_t> magnitude(const char* text, const char** end, bool& negative) {
    const char* c = text;
    while (*c == ' ' || (*c >= '\t' && *c <= '\r')) ++c;
    negative = false;
    if (*c == '+' || *c == '-') {
        negative = *c == '-';
        ++c;
    }
    // A second sign has to be refused here, because strtoull takes a sign of its own and would
    // read \"--5\" as a number.
    if (*c == '+' || *c == '-') {
        *end = text;
        return std::nullopt;
    }
    char* stop = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
    // otherwise pass for one from this call.
    errno = 0;
    const unsigned long long value = std::strtoull(c, &stop, 0);
    if (stop == c) {
        *end = text;
        return std::nullopt;
    }
    *end = stop;
    return errno == ERANGE ? std::numeric_limits<uint64_t>::max() : value;
}

// Unsigned 32 bits: past the range gives the largest, a minus sign negates
// modulo 2 to the 32nd; nothing converted gives 0.
uint32_t to_u32(const char* text, const char** end) {
    bool negative = false;
    const std::optional<uint64_t> value = magnitude(text, end, negative);
    if (!value) {
        return 0;
    }
    // The clamp comes before the negation: \"-1\" gives 0xFFFFFFFF, while \"-4294967297\" is first
    // cut to 0xFFFFFFFF and then negates to 1.
    const uint32_t clamped = *value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(*value);
    return negative ? 0u - clamped : clamped;
}

// Signed 32 bits, clamped to the type's range; nothing converted gives 0.
int32_t to_i32(const char* text) {
    const char* end = nullptr;
    bool negative = false;
    const std::optional<uint64_t> value = magnitude(text, &end, negative);
    if (!value) {
        return 0;
    }
    if (negative) {
        // 2147483648 does not fit a positive int32_t, so the smallest value is returned directly
        // instead of being made by negation.
        return *value >= uint64_t{1} << 31 ? std::numeric_limits<int32_t>::min()
                                           : -static_cast<int32_t>(*value);
    }
    return *value > INT32_MAX ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(*value);
}

float to_float(const char* text) {
    return std::strtof(text, nullptr);
}

struct PokeEntry {
    uint32_t address;
    float value;
};

struct Scan {
    bool variable_read = false;
    bool on = false;
    uint64_t frames = 0;
    uint64_t scans = 0;
    // Points into poke_variable of this same object, or is null when nothing is to be poked. A
    // filled Scan must stay where it is, since a copy would still point at the original's string.
    const char* poke_text = nullptr;
    std::string poke_variable;
    bool poke_converted = false;
    std::vector<uint32_t> matches;
};

// The values index kKindNames, so both must keep the same order.
enum Kind : uint8_t { kFloat, kInt32, kInt16 };
constexpr const char* kKindNames[] = {"float", "int32", "int16"};

// One reading of one word. As an angle (rate false) the word moves by factor for each degree the
// camera turns; as a rate (rate true) the word itself equals factor times the current change. The
// same offset may be listed as both. `value` is the word at the last frame taken into account.
struct CameraCandidate {
    uint32_t offset;
    uint8_t kind;
    bool rate;
    double factor;
    double value;
    uint8_t misses;
};

// Passes through a fixed cycle: idle, snapshot taken, armed with candidates, then a cooldown and
// idle again once the candidates run out. The yaw and pitch trackers go through it independently.
struct CameraTracker {
    explicit CameraTracker(const char* tracker_name) : name(tracker_name) {}

    const char* name;
    bool armed = false;
    bool snapshot_taken = false;
    float snapshot_change = 0;
    int32_t attempts = 0;
    int32_t cooldown = 0;
    bool watch_placed = false;
    uint64_t moving_frames = 0;
    std::vector<uint8_t> snapshot;
    std::vector<CameraCandidate> candidates;
};

struct State {
    bool poke_read = false;
    std::vector<PokeEntry> pokes;

    Scan floats;
    float float_target = 0;
    float float_poke = 0;

    Scan ints;
    bool halfword_read = false;
    bool halfwords = false;
    int32_t int_target = 0;
    int32_t int_poke = 0;

    bool which_read = false;
    std::optional<std::string> which;

    bool step_read = false;
    bool step_on = false;
    int32_t step = 0;
    bool step_snapshot_taken = false;
    std::vector<uint8_t> step_snapshot;
    // step_candidates and step_values run in parallel: entry i of the second is the halfword last
    // seen at address i of the first.
    std::vector<uint32_t> step_candidates;
    std::vector<uint16_t> step_values;
    uint64_t step_passes = 0;

    // Three parallel arrays, one row per word: its offset, the rotation entry it matched and its
    // misses. They must be grown, compacted and resized together.
    std::vector<uint32_t> basis_offsets;
    std::vector<uint8_t> basis_entries;
    std::vector<uint8_t> basis_misses;
    bool basis_built = false;
    uint64_t basis_passes = 0;
    bool basis_watch_placed = false;
    float previous_pitch = 0;
    bool has_previous_pitch = false;
    bool banner_printed = false;

    bool camera_read = false;
    bool camera_on = false;
    CameraTracker yaw{"yaw"};
    CameraTracker pitch{"pitch"};

    CameraSource source = nullptr;
};

State& state() {
    static State instance;
    return instance;
}

// clear() would keep the capacity, and a snapshot is as large as guest RAM; swapping with an empty
// vector gives the memory back.
void release(std::vector<uint8_t>& bytes) {
    std::vector<uint8_t>().swap(bytes);
}

// The result may be null, and callers then leave the frame out.
const uint8_t* whole_ram(const Runtime& runtime) {
    const ambrel::GuestMemory& memory = runtime.memory;
    return memory.raw_pointer(kRamBase, memory.size());
}

// Copies the bytes out instead of casting the pointer, so neither alignment nor aliasing rules are
// broken. The caller makes sure that the offset and the size of T stay inside the buffer.
template <typename T>
T read_at(const uint8_t* bytes, uint64_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

double read_kind(uint8_t kind, const uint8_t* bytes, uint64_t offset) {
    switch (kind) {
    case kFloat: {
        const float value = read_at<float>(bytes, offset);
        // NaN and infinity read as 0, which keeps them out of the differences and quotients worked
        // out from these readings.
        return std::isfinite(value) ? value : 0.0;
    }
    case kInt32:
        return read_at<int32_t>(bytes, offset);
    default:
        return read_at<int16_t>(bytes, offset);
    }
}

// The window renderer's camera reading, where the renderer offers one.
template <typename Renderer>
auto renderer_camera(const Renderer& renderer, int) -> decltype(renderer.camera(), CameraSample{}) {
    const auto reading = renderer.camera();
    CameraSample sample;
    sample.found = reading.found;
    sample.pitch = reading.pitch;
    sample.turn = reading.turn;
    std::copy(std::begin(reading.view), std::end(reading.view), sample.view.begin());
    return sample;
}

// The fallback for a renderer type without a usable camera(). Its default sample is returned
// without touching the renderer.
template <typename Renderer>
CameraSample renderer_camera(const Renderer&, long) {
    return CameraSample{};
}

CameraSample window_camera() {
    gpu::VulkanRenderer* renderer = active_renderer();
    if (renderer == nullptr || !renderer->available()) {
        return CameraSample{};
    }
    // The literal 0 is an int, so the overload taking int wins whenever renderer.camera()
    // compiles; otherwise that one drops out and 0 converts to long.
    return renderer_camera(*renderer, 0);
}

// --- the poke list ---

void parse_poke_list(Runtime& runtime, const char* text) {
    State& s = state();
    const char* at = text;
    // Reads entries such as 0x08801230:1.5,0x08801234:2 from left to right. The first malformed
    // entry ends the parse, and those before it stay in force; an address outside guest memory is
    // skipped and the parse goes on.
    while (*at != '\0') {
        const char* end = nullptr;
        const uint32_t address = to_u32(at, &end);
        if (end == at || *end != ':') {
            break;
        }
        at = end + 1;
        char* stop = nullptr;
        const float value = std::strtof(at, &stop);
        if (stop == at) {
            break;
        }
        at = stop;
        if (!runtime.memory.contains(address, 4)) {
            log_once("poke-outside-" + address_text(address),
                     "[poke] " + address_text(address) + " lies outside guest memory; left out");
        } else {
            s.pokes.push_back({address, value});
            std::ostringstream line;
            line << "[poke] " << address_text(address) << " <- " << value << " every frame\n";
            say(line.str());
        }
        if (*at == ',') {
            ++at;
        }
    }
}

// --- the scans ---

void print_matches(std::ostringstream& line, const std::vector<uint32_t>& matches, size_t at_most) {
    for (size_t i = 0; i < matches.size() && i < at_most; ++i) {
        line << ' ' << address_text(matches[i]);
    }
    line << '\n';
}

void read_scan(Scan& scan, const char* target, const char* poke) {
    scan.variable_read = true;
    const char* text = set_text(target);
    scan.on = text != nullptr;
    if (scan.on) {
        const char* poke_text = set_text(poke);
        if (poke_text != nullptr) {
            scan.poke_variable = poke_text;
            scan.poke_text = scan.poke_variable.c_str();
        }
    }
}

// Takes the frame; true when the frame may go on to its poke.
bool scan_frame(Runtime& runtime, Scan& scan, const std::function<void(const uint8_t*, uint32_t)>& search) {
    // Scans fall on frames 0, 900, 1800 and so on, because each one reads all of guest RAM. On the
    // frames between, the caller pokes the matches of the last scan.
    const uint64_t k = scan.frames++;
    if (k % kScanEvery != 0) {
        return true;
    }
    const uint8_t* ram = whole_ram(runtime);
    if (ram == nullptr) {
        // The frame is already counted, so after a null pointer the next scan is a full interval
        // away; the old matches stay but are not poked on this frame.
        return false;
    }
    scan.matches.clear();
    search(ram, runtime.memory.size());
    return true;
}

}  // namespace

void set_camera_source(CameraSource source) {
    state().source = source;
}

void poke_floats(Runtime& runtime) {
    State& s = state();
    if (!s.poke_read) {
        s.poke_read = true;
        if (const char* text = set_text("POKE_FLOAT")) {
            parse_poke_list(runtime, text);
        }
    }
    for (const PokeEntry& poke : s.pokes) {
        runtime.memory.store32(poke.address, std::bit_cast<uint32_t>(poke.value));
    }
}

// Decides which matches may be written. One match is taken as it is; several need POKE_WHICH,
// either 'all' or an index into the list, which the scans build in ascending address order.
// Without a usable choice the result is empty and nothing is written.
std::vector<uint32_t> chosen_places(const std::vector<uint32_t>& places, const char* description) {
    State& s = state();
    if (!s.which_read) {
        s.which_read = true;
        if (const char* text = set_text("POKE_WHICH")) {
            s.which = text;
        }
    }
    const size_t n = places.size();
    if (n <= 1) {
        return places;
    }
    const std::string what = description;
    if (!s.which) {
        log_once("poke-which-" + what, "[poke] " + what + " matches " + std::to_string(n) + " places; set " +
                                           env_name("POKE_WHICH") +
                                           " to an index (0-based) to write one of them, or to 'all' to write "
                                           "every one, which will also write whatever else holds that value");
        return {};
    }
    if (*s.which == "all") {
        log_once("poke-all-" + what, "[poke] writing all " + std::to_string(n) + " places that match " + what +
                                         "; anything else holding that value is being overwritten too");
        return places;
    }
    const char* end = nullptr;
    // The index is checked against the current list each time, since a new scan can change its
    // length. With three places, 2 picks the last one and 3 picks none.
    const uint32_t index = to_u32(s.which->c_str(), &end);
    if (index < n) {
        return {places[index]};
    }
    log_once("poke-range-" + what, "[poke] " + env_name("POKE_WHICH") + "=" + *s.which + " is past the " +
                                       std::to_string(n) + " places that match " + what);
    return {};
}

void find_and_poke_copies(Runtime& runtime) {
    State& s = state();
    Scan& scan = s.floats;
    if (!scan.variable_read) {
        read_scan(scan, "FIND_FLOAT", "POKE_FOUND");
        if (scan.on) {
            s.float_target = to_float(set_text("FIND_FLOAT"));
        }
    }
    if (!scan.on) {
        return;
    }
    const bool go_on = scan_frame(runtime, scan, [&](const uint8_t* ram, uint32_t size) {
        // Compares bit patterns, so only an exact copy counts: a target of 0 does not find
        // negative zero, and a value off by one rounding step is passed over.
        const uint32_t bits = std::bit_cast<uint32_t>(s.float_target);
        // The offset is 64 bits wide so that o + 4 cannot wrap near the top of a 32-bit size.
        for (uint64_t o = 0; o + 4 <= size; o += 4) {
            if (read_at<uint32_t>(ram, o) == bits) {
                scan.matches.push_back(kRamBase + static_cast<uint32_t>(o));
            }
        }
        std::ostringstream line;
        line << "[find-float] scan " << scan.scans++ << ": " << s.float_target << " appears at "
             << scan.matches.size() << " places";
        print_matches(line, scan.matches, scan.matches.size());
        say(line.str());
    });
    if (!go_on || scan.poke_text == nullptr || scan.matches.empty()) {
        return;
    }
    // Converted on the first frame that has something to poke, then reused.
    if (!scan.poke_converted) {
        scan.poke_converted = true;
        s.float_poke = to_float(scan.poke_text);
    }
    for (const uint32_t address : chosen_places(scan.matches, "that float")) {
        runtime.memory.store32(address, std::bit_cast<uint32_t>(s.float_poke));
    }
}

void find_and_poke_int32(Runtime& runtime) {
    State& s = state();
    Scan& scan = s.ints;
    if (!s.halfword_read) {
        s.halfword_read = true;
        s.halfwords = env_set("FIND_INT16_WIDE");
    }
    if (!scan.variable_read) {
        read_scan(scan, "FIND_INT32", "POKE_INT32");
        if (scan.on) {
            s.int_target = to_i32(set_text("FIND_INT32"));
        }
    }
    if (!scan.on) {
        return;
    }
    const bool go_on = scan_frame(runtime, scan, [&](const uint8_t* ram, uint32_t size) {
        if (s.halfwords) {
            for (uint64_t o = 0; o + 2 <= size; o += 2) {
                // The halfword is sign-extended before the comparison, so 0xFFFF is found by a
                // target of -1 and not by 65535.
                if (int32_t{read_at<int16_t>(ram, o)} == s.int_target) {
                    scan.matches.push_back(kRamBase + static_cast<uint32_t>(o));
                }
            }
        } else {
            for (uint64_t o = 0; o + 4 <= size; o += 4) {
                if (read_at<int32_t>(ram, o) == s.int_target) {
                    scan.matches.push_back(kRamBase + static_cast<uint32_t>(o));
                }
            }
        }
        std::ostringstream line;
        line << "[find-int32] scan " << scan.scans++ << ": " << s.int_target << " at " << scan.matches.size()
             << " places";
        // Only the printed list is cut short; the count and the matches offered for poking are
        // complete.
        print_matches(line, scan.matches, kListedInt32Matches);
        say(line.str());
    });
    if (!go_on || scan.poke_text == nullptr || scan.matches.empty()) {
        return;
    }
    if (!scan.poke_converted) {
        scan.poke_converted = true;
        s.int_poke = to_i32(scan.poke_text);
    }
    for (const uint32_t address : chosen_places(scan.matches, "that whole number")) {
        if (s.halfwords) {
            // Keeps the low 16 bits of the poke value, so that the neighbouring halfword is left
            // alone.
            runtime.memory.store16(address, static_cast<uint16_t>(s.int_poke));
        } else {
            runtime.memory.store32(address, static_cast<uint32_t>(s.int_poke));
        }
    }
}

// --- the step search ---

void find_step_field(Runtime& runtime, float turn) {
    State& s = state();
    if (!s.step_read) {
        s.step_read = true;
        if (const char* text = set_text("FIND_STEP")) {
            s.step_on = true;
            s.step = to_i32(text);
        }
    }
    if (!s.step_on) {
        return;
    }
    const uint8_t* ram = whole_ram(runtime);
    if (ram == nullptr) {
        return;
    }
    const uint32_t size = runtime.memory.size();
    const bool still = std::fabs(turn) < kStillBelow;
    const int32_t step = s.step;
    auto moved = [step](int32_t d) { return d == step || d == -step; };

    if (!s.step_snapshot_taken) {
        // The first frame with a real turn supplies the snapshot, and the next such frame is
        // compared with it. Still frames in between do not discard it.
        if (!still) {
            s.step_snapshot.assign(ram, ram + size);
            s.step_snapshot_taken = true;
        }
        return;
    }
    // step_passes is 0 only until the first comparison. Testing it as well as the list keeps an
    // empty result from starting a second comparison against the released snapshot.
    if (s.step_candidates.empty() && s.step_passes == 0) {
        if (still) {
            return;
        }
        for (uint64_t o = 0; o + 2 <= size; o += 2) {
            const uint16_t now = read_at<uint16_t>(ram, o);
            // The difference is taken modulo 65536 and read as signed, so a field that wraps still
            // counts: from 0xFFE0 to 0x0020 is +64. It follows that a step outside the int16 range
            // matches nothing.
            const int32_t d = static_cast<int16_t>(static_cast<uint16_t>(now - read_at<uint16_t>(s.step_snapshot.data(), o)));
            if (moved(d)) {
                s.step_candidates.push_back(kRamBase + static_cast<uint32_t>(o));
                s.step_values.push_back(now);
            }
        }
        release(s.step_snapshot);
        s.step_passes = 1;
        std::ostringstream line;
        line << "[find-step] " << s.step_candidates.size() << " fields moved by exactly " << step;
        if (!s.step_candidates.empty() && s.step_candidates.size() <= kListedStepCandidates) {
            for (const uint32_t address : s.step_candidates) {
                line << ' ' << address_text(address);
            }
        }
        line << '\n';
        say(line.str());
        return;
    }
    std::vector<uint32_t> kept;
    std::vector<uint16_t> values;
    for (size_t i = 0; i < s.step_candidates.size(); ++i) {
        const uint32_t offset = s.step_candidates[i] - kRamBase;
        const uint16_t now = read_at<uint16_t>(ram, offset);
        const int32_t d = static_cast<int16_t>(static_cast<uint16_t>(now - s.step_values[i]));
        // An unchanged field stays, as it need not step on each frame; only a move by some other
        // amount rules it out.
        if (d == 0 || moved(d)) {
            kept.push_back(s.step_candidates[i]);
            values.push_back(now);
        }
    }
    const bool dropped = kept.size() != s.step_candidates.size();
    // Stored before the early return below, so that the next difference is always measured from
    // this pass even when no field was dropped.
    s.step_candidates = std::move(kept);
    s.step_values = std::move(values);
    if (!dropped) {
        return;
    }
    // Counts only the passes that dropped something, plus the first comparison.
    ++s.step_passes;
    std::ostringstream line;
    line << "[find-step] " << s.step_candidates.size() << " left after " << s.step_passes << " turning frames";
    if (s.step_candidates.size() <= kListedStepCandidates) {
        for (const uint32_t address : s.step_candidates) {
            line << ' ' << address_text(address);
        }
    }
    line << '\n';
    say(line.str());
}

namespace {

// --- the camera search ---

bool basis_match(uint32_t word, float entry) {
    // The tolerance is relative to the entry, so it shrinks to nothing near zero, and an entry of
    // exactly 0 would match each zero word in RAM. Small entries are therefore not searched for.
    if (std::fabs(entry) < kBasisSmallest) {
        return false;
    }
    const float value = std::bit_cast<float>(word);
    return std::isfinite(value) && std::fabs(value - entry) <= std::fabs(entry) * kBasisTolerance;
}

// The first call lists the words that equal a rotation entry of the current view; later calls keep
// those that go on matching the same entry as the camera turns. Once the list is empty it is not
// rebuilt.
void camera_basis_step(const uint8_t* ram, uint32_t size, const CameraSample& reading) {
    State& s = state();
    std::array<float, 9> entries{};
    for (size_t e = 0; e < entries.size(); ++e) {
        entries[e] = reading.view[kRotationEntries[e]];
    }
    if (!s.basis_built) {
        // A word can only match an entry when its bits lie near the entry's:
        // a bitmap of 4096-bit runs of words holding each entry's window
        // (twice the tolerance wide) lets one test turn almost every word
        // away, and the exact test runs on the few left.
        std::vector<uint64_t> near((uint64_t{1} << (32 - kBasisRunBits)) / 64, 0);
        for (const float entry : entries) {
            if (std::fabs(entry) < kBasisSmallest) {
                continue;
            }
            // For an entry of 0.5 the margin is 0.00001. The window then reaches from just below
            // 0x3F000000 to just above it, so runs 0x3EFFF and 0x3F000 are both marked.
            const float margin = std::fabs(entry) * kBasisTolerance * 2.0f;
            const uint32_t a = std::bit_cast<uint32_t>(entry - margin) >> kBasisRunBits;
            const uint32_t b = std::bit_cast<uint32_t>(entry + margin) >> kBasisRunBits;
            // A larger negative float has smaller bits, so for a negative entry a is above b and
            // the two must be put in order. The window cannot cross zero, because entries below
            // kBasisSmallest were skipped.
            for (uint32_t run = std::min(a, b); run <= std::max(a, b); ++run) {
                near[run / 64] |= uint64_t{1} << (run % 64);
            }
        }
        for (uint64_t o = 0; o + 4 <= size; o += 4) {
            const uint32_t word = read_at<uint32_t>(ram, o);
            const uint32_t run = word >> kBasisRunBits;
            if ((near[run / 64] & (uint64_t{1} << (run % 64))) == 0) {
                continue;
            }
            // A word gets one row only, tied to the first entry it matches, and is later tested
            // against that entry alone.
            for (uint8_t e = 0; e < entries.size(); ++e) {
                if (basis_match(word, entries[e])) {
                    s.basis_offsets.push_back(static_cast<uint32_t>(o));
                    s.basis_entries.push_back(e);
                    s.basis_misses.push_back(0);
                    break;
                }
            }
        }
        s.basis_built = true;
        s.basis_passes = 1;
        say("[find-camera] basis: " + std::to_string(s.basis_offsets.size()) +
            " words hold one of the camera's own numbers\n");
        return;
    }
    if (s.basis_offsets.empty()) {
        return;
    }
    const size_t before = s.basis_offsets.size();
    size_t kept = 0;
    for (size_t i = 0; i < before; ++i) {
        const float entry = entries[s.basis_entries[i]];
        const bool hit = basis_match(read_at<uint32_t>(ram, s.basis_offsets[i]), entry);
        uint8_t misses = s.basis_misses[i];
        if (hit) {
            misses = misses > 0 ? misses - 1 : 0;
        } else if (++misses > kBasisMissesAllowed) {
            continue;
        }
        // Compacts in place. kept never passes i, so no row is overwritten before it has been
        // read.
        s.basis_offsets[kept] = s.basis_offsets[i];
        s.basis_entries[kept] = s.basis_entries[i];
        s.basis_misses[kept] = misses;
        ++kept;
    }
    s.basis_offsets.resize(kept);
    s.basis_entries.resize(kept);
    s.basis_misses.resize(kept);
    ++s.basis_passes;
    if (kept != before) {
        std::ostringstream lines;
        lines << "[find-camera] basis after " << s.basis_passes << " frames: " << kept << " left\n";
        if (kept <= kListAtMost) {
            for (size_t i = 0; i < kept; ++i) {
                lines << "[find-camera]   basis entry " << int{s.basis_entries[i]} << " at "
                      << address_text(kRamBase + s.basis_offsets[i]) << '\n';
            }
        }
        say(lines.str());
    }
    // Places one watch, on the first word left, as soon as few enough remain; basis_watch_placed
    // prevents a second one in later passes.
    if (!s.basis_watch_placed && kept >= 1 && kept <= kWatchAtMost) {
        const uint32_t address = kRamBase + s.basis_offsets[0];
        say("[find-camera] basis: watching guest writes to " + address_text(address) + "\n");
        ambrel::set_write_watch(address, 4);
        s.basis_watch_placed = true;
    }
}

// Whole numbers need a factor of at least 3 because their later tolerance includes 1.5 units. At
// the smallest judged change, 1.5 degrees, factor 3 gives a move of 4.5 against a tolerance of
// about 1.6.
bool factor_fits(double f, uint8_t kind) {
    return std::isfinite(f) && std::fabs(f) >= 0.001 && std::fabs(f) <= 1000000.0 &&
           (kind == kFloat || std::fabs(f) >= 3.0);
}

void camera_candidate_filter(CameraTracker& tracker, const uint8_t* ram, uint32_t size, float change, uint8_t kind,
                             uint32_t stride, uint32_t width) {
    if (width > size) {
        return;
    }
    std::vector<CameraCandidate>& list = tracker.candidates;
    const size_t before = list.size();
    const double x = change;
    const double x0 = tracker.snapshot_change;
    for (uint64_t o = 0; o + width <= size; o += stride) {
        // The limit applies to this kind alone: resizing to `before` removes its candidates and
        // leaves those added by earlier calls.
        if (list.size() >= before + kPerKindLimit) {
            list.resize(before);
            say(std::string("[find-camera] ") + tracker.name + ": too many " + kKindNames[kind] +
                " words matched to mean anything; that kind is dropped for this attempt\n");
            return;
        }
        const double u = read_kind(kind, tracker.snapshot.data(), o);
        const double w = read_kind(kind, ram, o);
        // The angle reading. With a change of 4 degrees, a word going from 100 to 120 gets a
        // factor of 5 per degree.
        if (w != u) {
            const double f = (w - u) / x;
            if (factor_fits(f, kind)) {
                list.push_back({static_cast<uint32_t>(o), kind, false, f, w, 0});
            }
        }
        // The rate reading compares the word with the change on both frames and wants the two
        // factors within 5 percent. With changes of 2 and then 4 degrees, 20 and 40 both give 10
        // and pass; 100 and 120 give 50 and 30 and fail.
        if (u != 0 && w != 0) {
            const double f = w / x;
            const double f0 = u / x0;
            if (factor_fits(f, kind) && std::fabs(f - f0) <= 0.05 * std::fabs(f)) {
                list.push_back({static_cast<uint32_t>(o), kind, true, f, w, 0});
            }
        }
    }
}

std::string degrees(float x) {
    std::ostringstream text;
    // The stream prints 2.5 as it is, where std::to_string would give 2.500000.
    text << x;
    return text.str();
}

// Advances one tracker by one frame. Two consecutive frames of clear movement arm it, the first
// giving the snapshot and the second the candidates; each later moving frame tests those against
// the change in degrees. The result is a list of words with their factor per degree.
void camera_search_step(CameraTracker& t, const uint8_t* ram, uint32_t size, float change) {
    const float a = std::fabs(change);
    if (t.cooldown > 0) {
        --t.cooldown;
        return;
    }
    const bool in_range = a <= kLargestTurn && a >= (t.armed ? kBasisFrom : kStillBelow);
    if (!in_range) {
        // Before arming, the snapshot and the comparison must be neighbouring frames, because
        // `change` covers one frame only. A still or too large frame between them throws the
        // snapshot away.
        if (!t.armed) {
            t.snapshot_taken = false;
            release(t.snapshot);
        }
        return;
    }
    if (!t.armed && !t.snapshot_taken) {
        t.snapshot.assign(ram, ram + size);
        t.snapshot_change = change;
        t.snapshot_taken = true;
        return;
    }
    if (!t.armed) {
        t.candidates.clear();
        camera_candidate_filter(t, ram, size, change, kFloat, 4, 4);
        camera_candidate_filter(t, ram, size, change, kInt32, 4, 4);
        camera_candidate_filter(t, ram, size, change, kInt16, 2, 2);
        t.armed = true;
        t.moving_frames = 1;
        release(t.snapshot);
        t.snapshot_taken = false;
        say(std::string("[find-camera] ") + t.name + " attempt " + std::to_string(t.attempts) + " (" +
            degrees(change) + " deg): " + std::to_string(t.candidates.size()) + " candidates\n");
        return;
    }

    const size_t before = t.candidates.size();
    std::vector<CameraCandidate> kept;
    kept.reserve(before);
    const double x = change;
    for (const CameraCandidate& c : t.candidates) {
        const double v = read_kind(c.kind, ram, c.offset);
        CameraCandidate next = c;
        // Changes from 0.3 up to 1.5 degrees are too small to judge by, but the value below is
        // still renewed, so the next judged frame does not count this movement as its own.
        if (a >= kStillBelow) {
            const double h = c.factor * x;
            // For a float angle with factor 5 and a change of 2 degrees, h is 10 and the tolerance
            // just over 0.3: from 120 the word must now read about 129.7 to 130.3. A whole number
            // gets 1.5 units more, for rounding.
            const double tolerance = 0.03 * std::fabs(h) + (c.kind == kFloat ? 0.00001 : 1.5);
            // A rate may match with its current or its previous value, which allows for a word
            // that is written one frame ahead of the camera reading.
            const bool hit = c.rate ? (std::fabs(v - h) <= tolerance || std::fabs(c.value - h) <= tolerance)
                                    : std::fabs(v - c.value - h) <= tolerance;
            if (hit) {
                next.misses = c.misses > 0 ? c.misses - 1 : 0;
            } else if (++next.misses > kCandidateMissesAllowed) {
                continue;
            }
        }
        next.value = v;
        kept.push_back(next);
    }
    // The reservation was made for the old count, which can be many thousands more than survive.
    kept.shrink_to_fit();
    t.candidates = std::move(kept);
    // Taken before the list may be emptied below, so that starting over is not mistaken for
    // candidates lost in this frame's test.
    const size_t survived = t.candidates.size();
    ++t.moving_frames;
    if (t.moving_frames > kStandingAfter && t.candidates.size() > kStandingLimit) {
        say(std::string("[find-camera] ") + t.name + ": " + std::to_string(t.candidates.size()) +
            " still standing after " + std::to_string(t.moving_frames) +
            " frames, so that movement could not tell them apart; starting over\n");
        std::vector<CameraCandidate>().swap(t.candidates);
    }
    // watch_placed is not cleared when a new attempt starts, so a tracker places one watch in all.
    if (!t.watch_placed && !t.candidates.empty() && t.candidates.size() <= kWatchAtMost) {
        const CameraCandidate& first = t.candidates.front();
        say(std::string("[find-camera] ") + t.name + ": watching guest writes to " +
            address_text(kRamBase + first.offset) + " (" + kKindNames[first.kind] + " " +
            (first.rate ? "rate" : "angle") + ")\n");
        ambrel::set_write_watch(kRamBase + first.offset, first.kind == kInt16 ? 2 : 4);
        t.watch_placed = true;
    }
    if (survived != before) {
        std::ostringstream lines;
        lines << "[find-camera] " << t.name << " after " << t.moving_frames << " moving frames (" << change
              << " deg): " << t.candidates.size() << " left\n";
        if (!t.candidates.empty() && t.candidates.size() <= kListAtMost) {
            lines.precision(8);
            for (const CameraCandidate& c : t.candidates) {
                lines << "[find-camera]   " << t.name << ' ' << kKindNames[c.kind] << ' '
                      << (c.rate ? "rate" : "angle") << " at " << address_text(kRamBase + c.offset)
                      << " value=" << c.value << " per-degree=" << c.factor << '\n';
            }
        }
        say(lines.str());
    }
    // Runs when the test or the standing limit has emptied the list. Attempts are numbered from 0,
    // and the one numbered 200 is the last: when it empties, the tracker stays armed with no
    // candidates and takes no further snapshot.
    if (t.candidates.empty() && t.attempts <= kLastAttempt) {
        t.armed = false;
        t.snapshot_taken = false;
        t.cooldown = kCooldownFrames;
        ++t.attempts;
        say(std::string("[find-camera] ") + t.name + ": that one said nothing; waiting for another\n");
    }
}

void camera_search_report(const CameraTracker& t, std::ostream& out) {
    out << "# " << t.name << ": " << t.candidates.size() << " words still tracking, after " << t.moving_frames
        << " moving frames\n";
    out.precision(10);
    for (const CameraCandidate& c : t.candidates) {
        out << t.name << ' ' << kKindNames[c.kind] << ' ' << (c.rate ? "rate" : "angle") << ' '
            << address_text(kRamBase + c.offset) << " value=" << c.value << " per_degree=" << c.factor << '\n';
    }
}

// The report replaces the last one whole, so a reader never finds half.
void write_report() {
    const char* path = set_text("FIND_CAMERA_OUT");
    if (path == nullptr) {
        return;
    }
    State& s = state();
    std::ostringstream text;
    camera_search_report(s.yaw, text);
    camera_search_report(s.pitch, text);
    // A named string, because the span below only refers to its bytes and they must last through
    // the call.
    const std::string bytes = text.str();
    platform::replace_file(path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

// The pokes come before the camera reading, so they also work while no camera is found. A source
// set with set_camera_source takes the place of the window renderer.
void camera_frame(Runtime& runtime, uint32_t) {
    poke_floats(runtime);
    find_and_poke_int32(runtime);
    find_and_poke_copies(runtime);

    State& s = state();
    const CameraSample reading = s.source != nullptr ? s.source() : window_camera();
    if (!reading.found) {
        return;
    }
    find_step_field(runtime, reading.turn);
    if (!s.camera_read) {
        s.camera_read = true;
        s.camera_on = env_set("FIND_CAMERA");
    }
    if (!s.camera_on) {
        return;
    }
    const uint8_t* ram = whole_ram(runtime);
    if (ram == nullptr) {
        return;
    }
    const uint32_t size = runtime.memory.size();
    if (!s.banner_printed) {
        s.banner_printed = true;
        say("[find-camera] watching " + std::to_string(size >> 20) + " MiB of guest RAM from " +
            address_text(kRamBase) + ", as float, int32 and int16\n");
    }
    // The reading gives pitch as a position but turn as a change, so the pitch change is worked
    // out here. The first frame has nothing to compare with and counts as no movement.
    const float pitch_change = s.has_previous_pitch ? reading.pitch - s.previous_pitch : 0.0f;
    s.previous_pitch = reading.pitch;
    s.has_previous_pitch = true;
    const float turn = std::fabs(reading.turn);
    // The basis search needs a turning camera: while the view stands still, a word holding an old
    // copy would match as well as the live one. The upper bound leaves out sudden jumps.
    if (turn >= kBasisFrom && turn <= kLargestTurn) {
        camera_basis_step(ram, size, reading);
    }
    camera_search_step(s.yaw, ram, size, reading.turn);
    camera_search_step(s.pitch, ram, size, pitch_change);
    if (s.yaw.moving_frames % kReportEvery == 0 || s.pitch.moving_frames % kReportEvery == 0) {
        write_report();
    }
}

// A fresh State also clears the flags for settings already read, so the next frame reads them
// again. Only the camera source is carried over.
void reset_for_tests() {
    const CameraSource source = state().source;
    state() = State{};
    state().source = source;
}

}  // namespace kelvane::probe
