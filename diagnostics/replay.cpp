/*
 * Runs a replay from the command line: run parses the arguments, loads the recording and hands
 * both to replay_session, whose result becomes the exit code. The session builds one or two
 * targets, applies the recording's records to them in order, presents a picture after each frame
 * and compares it with the recorded image or with the other target's picture. Frames ahead of the
 * --frames range are applied too, because later ones build on the guest memory and backend state
 * they leave. Bad arguments travel as UsageError and bad recordings as BadFile; both end in exit
 * code 2.
 */
#include "diagnostics/replay.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "diagnostics/replay_images.h"
#include "diagnostics/replay_recording.h"
#include "diagnostics/replay_search.h"
#include "diagnostics/replay_target.h"
#include "gpu/ge/backend.h"

namespace vesk::gerec {
// A const object at namespace scope has internal linkage unless it is declared extern, so the
// definition has to be extern as well for this reference to link.
extern const kelvane::gpu::BackendRegistration record_backend_registration;
}

namespace vesk::replay {

namespace {

// A static library leaves out object files that nothing refers to; every
// program with the replay tool also makes "record" by name.
[[gnu::used]] const void* const kept_registrations[] = {&gerec::record_backend_registration};

constexpr uint32_t kPspWidth = 480;
constexpr uint32_t kPspHeight = 272;

// Goes to stdout for -h and to stderr after a UsageError. The defaults quoted here repeat the
// initial values in ReplayOptions, so the two must change together.
constexpr const char* kUsage =
    "usage: VeskNative --replay FILE.gerec [--backend NAME] [--out DIR] [--compare] [--tol T] [--max-frac F]\n"
    "                                    [--frames A[-B]] [--cut N] [--a NAME --b NAME [--first-diff]] [--quiet]\n"
    "  --backend NAME  the GE backend to replay into (default null)\n"
    "  --out DIR       write each replayed frame as DIR/frame_N.bmp (DIR/a/ and DIR/b/ with --a/--b)\n"
    "  --compare       compare each frame with its recorded image (tools/imgdiff's comparison)\n"
    "  --tol T         a pixel differs when a channel differs by more than T (default 0)\n"
    "  --max-frac F    a frame passes when at most this fraction of its pixels differ (default 0)\n"
    "  --frames A[-B]  report and compare frames A to B only (earlier ones are replayed silently, later ones not)\n"
    "  --cut N         the last frame replayed (B, or the recording's last) only up to and including its Nth draw,\n"
    "                  then presented and captured (--out keeps the pictures)\n"
    "  --a, --b NAME   replay into two backends at once and compare their pictures per frame\n"
    "  --first-diff    with --a/--b: bisect the first failing frame to the first draw whose pictures differ\n"
    "  --quiet         print only failures and the summary\n"
    "exit 0: every compared frame passed (or nothing was compared); 1: a frame failed; 2: bad arguments, a bad file\n"
    "or a backend that cannot run\n";

// A command-line error: its text, for the "[replay] " line before the usage.
struct UsageError {
    std::string text;
};

// Digits only, converted when the value fits in `limit`.
std::optional<uint64_t> digits(std::string_view text, uint64_t limit) {
    // Without this check the loop would turn an empty text into 0, and "--frames -5" would be read
    // as the range 0 to 5.
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        // The test value * 10 + digit > limit, rearranged so that nothing can overflow. With limit
        // 4294967295 and value 429496729, digit 5 passes because (limit - 5) / 10 is 429496729,
        // while digit 6 gives 429496728 and is refused. The limit must be at least 9, or limit -
        // digit would wrap.
        if (value > (limit - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// A number as strtod reads it, which must use up the whole argument.
std::optional<double> whole_number(const std::string& text) {
    // For an empty text strtod leaves end at the start, which is also the end, so the check below
    // would accept it as 0.
    if (text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "5x" leaves end one short. It does
    // accept exponents, infinity and NaN, which is why callers still have to check the range.
    if (end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Both bounds are inclusive: "7" sets first and last to 7, "5-9" sets 5 and 9. The text is split
// at its first dash, so in "5-9-2" the second half "9-2" fails in digits, and an open range such
// as "5-" fails as empty. The options are written only once both halves have passed.
void parse_frames(const std::string& text, ReplayOptions& options) {
    const UsageError error{"--frames takes A or A-B (frame numbers, A <= B)"};
    const size_t dash = text.find('-');
    if (dash == std::string::npos) {
        const std::optional<uint64_t> frame = digits(text, UINT32_MAX);
        if (!frame) {
            throw error;
        }
        options.frame_first = options.frame_last = static_cast<uint32_t>(*frame);
        return;
    }
    const std::optional<uint64_t> first = digits(std::string_view(text).substr(0, dash), UINT32_MAX);
    const std::optional<uint64_t> last = digits(std::string_view(text).substr(dash + 1), UINT32_MAX);
    if (!first || !last || *first > *last) {
        throw error;
    }
    options.frame_first = static_cast<uint32_t>(*first);
    options.frame_last = static_cast<uint32_t>(*last);
}

// Returns true when the usage text was asked for.
bool parse(int argc, char** argv, ReplayOptions& options) {
    // A repeated option overwrites its earlier value, while a second recording path is an error.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i] != nullptr ? argv[i] : "";
        // Advancing i uses up the value, so the loop does not see it as an option. Whatever
        // follows is taken, even with a leading dash: "--out --quiet" names a directory called
        // "--quiet".
        const auto value = [&](const char* missing) -> std::string {
            if (i + 1 >= argc || argv[i + 1] == nullptr) {
                throw UsageError{missing};
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            // Help wins over the checks after the loop, so it needs no recording path, but a bad
            // argument ahead of it still throws first.
            return true;
        } else if (arg == "--backend") {
            options.backend = value("--backend needs a name");
            options.backend_given = true;
        } else if (arg == "--out") {
            options.out = value("--out needs a directory");
        } else if (arg == "--compare") {
            options.compare = true;
        } else if (arg == "--tol") {
            const char* error = "--tol takes a whole number from 0 to 255";
            const std::optional<double> tol = whole_number(value(error));
            // The range is tested in negated form so that NaN, for which both comparisons are
            // false, is refused. It has to come before the cast, since converting a double outside
            // int's range is undefined. The last test refuses fractions: 2.5 becomes 2, which
            // differs, while "3e1" passes as 30.
            if (!tol || !(*tol >= 0 && *tol <= 255) || *tol != static_cast<double>(static_cast<int>(*tol))) {
                throw UsageError{error};
            }
            options.tol = static_cast<int32_t>(*tol);
        } else if (arg == "--max-frac") {
            const char* error = "--max-frac takes a fraction from 0 to 1";
            const std::optional<double> fraction = whole_number(value(error));
            // Negated for NaN here too: a NaN limit would make every later pass test false.
            if (!fraction || !(*fraction >= 0 && *fraction <= 1)) {
                throw UsageError{error};
            }
            options.max_frac = *fraction;
        } else if (arg == "--frames") {
            parse_frames(value("--frames takes A or A-B (frame numbers, A <= B)"), options);
        } else if (arg == "--cut") {
            const char* error = "--cut takes a draw count of 1 or more";
            const std::optional<uint64_t> cut = digits(value(error), UINT64_MAX);
            // 0 means no cut in ReplayOptions, so taking it here would quietly replay the whole
            // frame.
            if (!cut || *cut == 0) {
                throw UsageError{error};
            }
            options.cut = *cut;
        } else if (arg == "--a") {
            options.a = value("--a needs a backend name");
        } else if (arg == "--b") {
            options.b = value("--b needs a backend name");
        } else if (arg == "--first-diff") {
            options.first_diff = true;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (!arg.empty() && arg[0] == '-') {
            // Tested ahead of the path, so a recording whose name starts with a dash must be given
            // with its folder, as in ./-name.gerec.
            throw UsageError{"unknown option " + arg};
        } else if (options.path.empty()) {
            options.path = arg;
        } else {
            throw UsageError{"unexpected argument " + arg};
        }
    }
    if (options.path.empty()) {
        throw UsageError{"no recording named"};
    }
    // These checks wait until all arguments are read, so options can come in any order. A name
    // counts as given when it is not empty.
    const bool a = !options.a.empty();
    const bool b = !options.b.empty();
    if (a != b) {
        throw UsageError{"--a and --b go together"};
    }
    // The backend name has a default and is never empty by itself, so only the separate flag tells
    // whether --backend was used.
    if (a && options.backend_given) {
        throw UsageError{"--backend or --a/--b, not both"};
    }
    if (!a && options.first_diff) {
        throw UsageError{"--first-diff needs --a and --b"};
    }
    return false;
}

// The pattern must hold exactly one floating-point conversion; output beyond 63 characters is cut
// off.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof(text), pattern, value);
    return text;
}

// The scale the recording was drawn at, read from the first recorded
// picture of a whole multiple of the PSP's screen; 0 when none is.
uint32_t recorded_scale(const Recording& recording) {
    for (const RecordedFrame& frame : recording.frames) {
        const uint32_t w = frame.image_width;
        // A 960x544 picture gives 960 / 480 = 2, and 272 * 2 matches its height; 960x540 is passed
        // over. Width 0 is excluded because 0 % 480 is 0, so a frame with no picture would
        // otherwise end the search with scale 0. The height is compared in 64 bits so that the
        // product cannot wrap.
        if (w != 0 && w % kPspWidth == 0 && uint64_t{frame.image_height} == uint64_t{kPspHeight} * (w / kPspWidth)) {
            return w / kPspWidth;
        }
    }
    return 0;
}

// The run's counts, for the frame lines and the summary.
struct Tallies {
    // One sum per target, over the reported frames only.
    std::vector<double> total_ms;
    uint64_t reported = 0;
    // Includes frames whose picture could not be read, so compared and passed differ whenever a
    // frame failed.
    uint64_t compared = 0;
    uint64_t passed = 0;
    // Below any real fraction, so a first difference of 0 is still noted; a value left at -1 tells
    // the summary that no pair of pictures was compared.
    double worst = -1.0;
    uint32_t worst_frame = 0;
    bool failed = false;
    // An index into the recording's frames, not a frame number, and meaningful only when failed is
    // set.
    uint64_t first_fail = 0;
};

// Reads a replayed picture for comparison; empty with the failure text.
std::optional<RgbImage> replayed_picture(const ReplayTarget& target, bool presented, const std::string& path,
                                         std::string& failure) {
    if (!presented) {
        failure = target.label + " presented no picture";
        return std::nullopt;
    }
    RgbImage image;
    std::string error;
    // Every way out without a picture fills in failure. The session relies on that to tell a
    // failed frame from one that has no recorded image to compare with.
    if (!read_bmp_file(path, image, error)) {
        failure = target.label + " presented no picture" + (error.empty() ? "" : ": " + error);
        return std::nullopt;
    }
    return image;
}

}  // namespace

// Returns 2 when a target or folder cannot be made or the search for the first difference fails, 1
// when a compared frame failed, and 0 otherwise. It fills in the scale and cut fields of context
// as it goes. The recording must hold at least one frame, as the header line reads the first and
// last. Exceptions from apply_record pass through to run.
int replay_session(ReplayContext& context) {
    const ReplayOptions& options = context.options;
    const Recording& recording = context.recording;
    // Must be set ahead of the targets, which are made at this scale.
    context.scale = recorded_scale(recording);

    const bool two = !options.a.empty();
    std::vector<std::string> names =
        two ? std::vector<std::string>{options.a, options.b} : std::vector<std::string>{options.backend};
    const std::string all_names = two ? options.a + " and " + options.b : options.backend;
    TargetList list;
    Targets& targets = list.items;
    for (size_t k = 0; k < names.size(); ++k) {
        // The prefix keeps messages apart even when --a and --b name the same backend.
        targets.push_back(std::make_unique<ReplayTarget>(two ? (k == 0 ? "a: " : "b: ") + names[k] : names[k]));
        std::string error;
        if (!make_replay_target(*targets.back(), names[k], context.scale, error, options.quiet)) {
            std::cerr << "[replay] backend " + names[k] + " cannot run: " + error + "\n";
            return 2;
        }
    }

    // An empty entry means that no pictures are kept for that target; the frame loop then uses a
    // temporary file if it has to compare.
    std::vector<std::string> folders(targets.size());
    if (!options.out.empty()) {
        for (size_t k = 0; k < targets.size(); ++k) {
            std::filesystem::path folder = options.out;
            if (two) {
                folder /= k == 0 ? "a" : "b";
            }
            folders[k] = folder.string();
            std::error_code error;
            // A folder that already exists is not an error. The error_code form lets a failure
            // name the folder and return 2 instead of throwing.
            std::filesystem::create_directories(folder, error);
            if (error) {
                std::cerr << "[replay] cannot make " + folders[k] + ": " + error.message() + "\n";
                return 2;
            }
        }
    }
    // Two backends are always compared with each other, with or without --compare; the recorded
    // images are then not used.
    const bool compare_on = two || options.compare;

    if (!options.quiet) {
        std::string header =
            "[replay] " + options.path + ": frames " + std::to_string(recording.frames.front().number) + "-" +
            std::to_string(recording.frames.back().number) + " recorded from " + recording.inner + " (format " +
            std::to_string(recording.version) + ", " + std::to_string(recording.records.size()) + " records" +
            (recording.end_seen ? "" : ", no End record") + "), replayed into " + all_names;
        if (context.scale != 0) {
            header += " at " + std::to_string(context.scale) + "x";
        }
        std::cout << header + "\n";
    }

    // A backend that draws nothing fails every frame with a picture for a
    // reason no diff shows; the run says so once.
    std::string blank_note;
    for (size_t k = 0; k < targets.size() && compare_on; ++k) {
        if (!targets[k]->backend->draws_pictures()) {
            blank_note = "[replay] " + names[k] +
                         " draws no pictures: it presents black whatever was drawn, so its frames match only black "
                         "ones; compare with a backend that draws, such as --backend vulkan\n";
            break;
        }
    }
    // With --quiet the note is held back and printed ahead of the summary only if the run fails.
    if (!options.quiet) {
        std::cout << blank_note;
    }

    context.cut_active = false;
    if (options.cut != 0) {
        // Leaves cut_frame at the last frame inside the range, relying on frame numbers that rise.
        // For frames 10, 11 and 12 with --frames 10-11 it ends at index 1. If no frame qualifies,
        // the cut stays inactive.
        for (size_t i = 0; i < recording.frames.size() && recording.frames[i].number <= options.frame_last; ++i) {
            context.cut_frame = i;
            context.cut_active = true;
        }
    }

    Tallies tallies;
    tallies.total_ms.assign(targets.size(), 0.0);
    std::vector<std::string> temporary;
    for (size_t index = 0; index < recording.frames.size(); ++index) {
        const RecordedFrame& frame = recording.frames[index];
        if (frame.number > options.frame_last) {
            break;
        }
        for (const auto& target : targets) {
            // apply_record adds to this time, so it has to start again at zero for each frame.
            target->ms = 0.0;
        }
        const bool cut_here = context.cut_active && index == context.cut_frame;
        uint64_t end = frame.frame_end;
        if (cut_here && frame.draw_records.size() >= options.cut) {
            // draw_records holds record numbers and end is exclusive. With draws at records 40, 45
            // and 52, --cut 3 takes entry 2 and sets end to 53, so record 52 is the last applied.
            // A frame with fewer draws than the cut is replayed whole.
            end = frame.draw_records[options.cut - 1] + 1;
        }
        for (uint64_t number = frame.first_record; number < end; ++number) {
            apply_record(number, recording.records[number], targets);
        }

        const bool reporting = frame.number >= options.frame_first;
        std::vector<std::string> paths(targets.size());
        for (size_t k = 0; k < targets.size() && reporting; ++k) {
            if (!folders[k].empty()) {
                // Frames outside the reported range keep an empty path. Even without --out a
                // comparison goes through a file, since the picture is read back from its path.
                paths[k] = folders[k] + "/frame_" + std::to_string(frame.number) + ".bmp";
            } else if (compare_on) {
                paths[k] = temp_image_path(std::to_string(k));
                temporary.push_back(paths[k]);
            }
        }
        std::vector<bool> presented(targets.size());
        for (size_t k = 0; k < targets.size(); ++k) {
            // Frames that are not reported are presented as well, so each backend goes through the
            // same run of presentations whatever --frames says.
            presented[k] = present_and_capture(*targets[k], frame.display_address, paths[k]);
        }
        if (!reporting) {
            continue;
        }

        // The count for the whole frame, even when a cut stopped it earlier; the cut is described
        // separately in the line.
        const uint64_t draws = frame.draw_records.size();
        std::string line = "[replay] frame " + std::to_string(frame.number) + ": " + std::to_string(draws) +
                           " draws, " + std::to_string(frame.frame_end - frame.first_record) + " records, ";
        if (cut_here) {
            if (options.cut <= draws) {
                line += "cut after draw " + std::to_string(options.cut) + " (" +
                        std::to_string(end - frame.first_record) + " records), ";
            } else {
                line += "--cut " + std::to_string(options.cut) + " reaches past its last draw: whole, ";
            }
        }
        for (size_t k = 0; k < targets.size(); ++k) {
            line += (k == 0 ? "" : " + ") + format("%.1f", targets[k]->ms);
            tallies.total_ms[k] += targets[k]->ms;
        }
        line += " ms";
        if (two) {
            line += " (" + options.a + " + " + options.b + ")";
        }
        ++tallies.reported;

        bool frame_failed = false;
        if (compare_on) {
            std::string failure;
            std::optional<RgbImage> first = replayed_picture(*targets[0], presented[0], paths[0], failure);
            // Either target b's picture or the recorded image, so a single comparison below serves
            // both modes. It is not read when the first picture is missing, and the failure text
            // then names the first target.
            std::optional<RgbImage> second;
            if (first && two) {
                second = replayed_picture(*targets[1], presented[1], paths[1], failure);
            }
            if (first && !two) {
                // Neither second nor failure is set here, so the frame counts as neither compared
                // nor failed.
                if (frame.image == nullptr) {
                    line += ", no recorded image: not compared";
                } else {
                    RgbImage recorded;
                    std::string error;
                    if (read_bmp(frame.image, frame.image_length, recorded, error)) {
                        second = std::move(recorded);
                    } else {
                        failure = "the recorded image: " + error;
                    }
                }
            }
            if (first && second) {
                const DiffResult diff = compare_images(*first, *second, options.tol);
                // The limit itself passes. For a 480x272 picture of 130560 pixels and --max-frac
                // 0.01, 1305 differing pixels pass and 1306 fail.
                const bool pass = options.max_frac >= diff.fraction;
                ++tallies.compared;
                if (pass) {
                    ++tallies.passed;
                }
                // Strictly greater, so among frames with equal differences the earliest is the one
                // named.
                if (diff.fraction > tallies.worst) {
                    tallies.worst = diff.fraction;
                    tallies.worst_frame = frame.number;
                }
                line += ", " + describe_diff(diff, options.tol, pass);
                frame_failed = !pass;
            } else if (!failure.empty()) {
                line += ", " + failure + ": FAIL";
                // Counted as compared but not as passed, which is what turns a missing picture
                // into exit code 1.
                ++tallies.compared;
                frame_failed = true;
            }
        }
        if (frame_failed) {
            // Only the first failing frame is kept, because that is where the search for the first
            // difference starts.
            if (!tallies.failed) {
                tallies.first_fail = index;
            }
            tallies.failed = true;
        }
        if (frame_failed || !options.quiet) {
            std::cout << line + "\n";
        }
        // Compares the parsed frame, uncut, with the counts stored in its FrameEnd. A mismatch is
        // only reported and does not change the exit code.
        if (!options.quiet &&
            (draws != frame.draws_in_frame || frame.frame_end - frame.first_record != frame.records_in_frame)) {
            std::cout << "[replay] frame " + std::to_string(frame.number) + ": its FrameEnd says " +
                             std::to_string(frame.draws_in_frame) + " draws and " +
                             std::to_string(frame.records_in_frame) + " records\n";
        }
    }

    // Printed even with --quiet, and ahead of list.clear(), which gives up the counters read here.
    for (const auto& target : targets) {
        if (target->bytes_outside != 0 || target->transfers_outside != 0) {
            std::cout << "[replay] " + target->label + ": " + std::to_string(target->bytes_outside) +
                             " recorded bytes and " + std::to_string(target->transfers_outside) +
                             " block transfers fell outside guest memory and were left out\n";
        }
    }
    for (const std::string& path : temporary) {
        remove_picture(path);
    }
    // The targets are given up before the search starts. The summary below needs only names and
    // tallies, which live outside them.
    list.clear();

    // A run that compared nothing has 0 equal to 0 and exits with 0.
    const int exit_code = tallies.compared != tallies.passed ? 1 : 0;
    if (options.quiet && exit_code != 0) {
        std::cout << blank_note;
    }
    std::string summary = "[replay] summary: " + std::to_string(tallies.reported) +
                          (tallies.reported == 1 ? " frame" : " frames") + " replayed into " + all_names;
    // Also keeps the average below from dividing by zero when --frames matches no frame.
    if (tallies.reported != 0) {
        summary += " (";
        for (size_t k = 0; k < names.size(); ++k) {
            summary += (k == 0 ? "" : ", ") +
                       format("%.1f", tallies.total_ms[k] / static_cast<double>(tallies.reported)) + " ms a frame" +
                       (two ? " in " + names[k] : "");
        }
        summary += ")";
    }
    if (compare_on) {
        summary += ", " + std::to_string(tallies.compared) + " compared, " + std::to_string(tallies.passed) + " passed";
        if (tallies.worst >= 0) {
            char worst[64];
            std::snprintf(worst, sizeof(worst), ", worst diff %.6f (frame %u)", tallies.worst, tallies.worst_frame);
            summary += worst;
        }
    }
    if (tallies.reported == 0) {
        summary += "; no frame of the recording is in --frames";
    }
    summary += "; exit " + std::to_string(exit_code) + "\n";
    std::cout << summary;

    int result = exit_code;
    if (tallies.failed && options.first_diff) {
        const RecordedFrame& frame = recording.frames[tallies.first_fail];
        uint64_t limit = frame.draw_records.size();
        // The search must not go past what was replayed: in a failing frame of 500 draws cut at
        // 120, only the first 120 are searched.
        if (context.cut_active && tallies.first_fail == context.cut_frame && options.cut < limit) {
            limit = options.cut;
        }
        const SearchSettings settings{options.a, options.b, context.scale, options.tol, options.max_frac,
                                      options.quiet};
        // A search that succeeds leaves the exit code at 1, since the frame still failed; one that
        // fails raises it to 2.
        if (!find_first_difference(recording, tallies.first_fail, limit, settings)) {
            result = 2;
        }
    }
    std::cout.flush();
    return result;
}

// UsageError has its own try block because only argument errors are followed by the usage text.
int run(int argc, char** argv) {
    ReplayOptions options;
    try {
        if (parse(argc, argv, options)) {
            std::cout << kUsage << std::flush;
            return 0;
        }
    } catch (const UsageError& error) {
        std::cerr << "[replay] " + error.text + "\n" + kUsage;
        return 2;
    }
    try {
        const Recording recording = load_recording(options.path);
        // The context holds references, so options and recording must outlive the session.
        ReplayContext context{options, recording};
        return replay_session(context);
    } catch (const BadFile& error) {
        // apply_record throws BadFile as well, so a bad record can surface after frame lines were
        // printed. Flushing stdout first keeps those lines ahead of the error when both streams
        // share a terminal.
        std::cout.flush();
        std::cerr << std::string("[replay] bad recording: ") + error.what() + "\n";
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << std::string("[replay] error: ") + error.what() + "\n";
    }
    // Reached only from the two handlers above.
    return 2;
}

}  // namespace vesk::replay
