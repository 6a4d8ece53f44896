/*
 * Turns script text into queued steps and interprets the arguments those steps carry. load fills
 * the queue from the environment and notes where the live file ends; read_live then adds the lines
 * that came after that point. Both pass their text through parse_step and order the result with
 * sort_steps, so the front of the queue is the earliest step. The read position and the skipping
 * state stay in Steps between calls, so load has to come before the first read_live. The save
 * answers are separate: one process-wide queue, used without a lock.
 */
#include "host/input_script.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <iostream>
#include <string_view>

#include "config/env.h"
#include "platform/file.h"
#include "platform/line_writer.h"

namespace kelvane::host::script {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Empty text does not count as a number, so for "a " name_and_frames finds no count after the
// space and falls back to the default.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::deque<std::string>& save_answers() {
    static std::deque<std::string> answers;
    return answers;
}

constexpr size_t kLiveChunk = 4096;

// A step is text: a control byte other than a tab or a carriage return means
// the line is something else, such as binary bytes appended to the file.
bool text_line(std::string_view line) {
    return std::none_of(line.begin(), line.end(), [](char c) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
        // negative, pass for less than 0x20 and get the line refused.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t' && c != '\r') || byte == 0x7F;
    });
}

// Control bytes written as \xNN, cut to a line's worth.
std::string shown(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            constexpr char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            // High half first, then the low half: byte 0x1B is written as \x1B.
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return platform::excerpt(out);
}

// The tenth refused line prints its own report and then the closing notice; from the eleventh on
// only the count grows.
void refuse_live_line(Steps& steps, std::string_view line) {
    ++steps.live_refused;
    if (steps.live_refused <= kReportedRefusedLines) {
        platform::print_line(std::cout, "[script] ", steps.live_path, ": a line that is not text is skipped: ",
                             shown(line));
    }
    if (steps.live_refused == kReportedRefusedLines) {
        platform::print_line(std::cout, "[script] ", steps.live_path,
                             ": further lines that are not text are skipped without a word");
    }
}

// Only raises the flags and never lowers them, so one matching step among many is enough; load
// clears them before the first call.
void note_step(const Step& step, bool& wants_pad, bool& wants_mouse) {
    if (step.verb == "pad" || step.verb == "axis") {
        wants_pad = true;
    }
    if (mouse_step(step.verb)) {
        wants_mouse = true;
    }
}

}  // namespace

std::string trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_blank(text[begin])) {
        ++begin;
    }
    // Stopping at begin keeps text made only of blanks from running past its start; it comes out
    // empty.
    while (end > begin && is_blank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Only digits after the last space make a count: "a+b 10" gives "a+b" and 10, while "a+b x" and a
// lone "10" are returned whole with the default. A count too large for 64 bits becomes UINT64_MAX,
// which hold_end can take.
std::pair<std::string, uint64_t> name_and_frames(const std::string& text, uint64_t default_frames) {
    const size_t space = text.rfind(' ');
    if (space != std::string::npos && all_digits(std::string_view(text).substr(space + 1))) {
        const uint64_t frames = std::strtoull(text.c_str() + space + 1, nullptr, 10);
        return {text.substr(0, space), frames == 0 ? 1 : frames};
    }
    return {text, default_frames};
}

std::vector<GamepadButton> pad_buttons(const std::string& names) {
    std::vector<GamepadButton> buttons;
    size_t begin = 0;
    // The bound is inclusive so that an empty last part is still looked at: "a+" yields "a" and
    // then "", and the empty name is reported as unknown. For "a+dpup" begin goes 0, 2, 7 and the
    // loop ends.
    while (begin <= names.size()) {
        const size_t end = std::min(names.find('+', begin), names.size());
        const std::string part = names.substr(begin, end - begin);
        if (const std::optional<GamepadButton> button = gamepad_button_from_name(part)) {
            buttons.push_back(*button);
        } else {
            platform::print_line(std::cout, "[script] unknown button ", part);
        }
        begin = end + 1;
    }
    return buttons;
}

std::optional<std::pair<GamepadAxis, float>> axis_position(const std::string& args) {
    const size_t space = args.find(' ');
    // Without a space the length is npos, which makes the whole of args the axis name.
    const std::optional<GamepadAxis> axis = gamepad_axis_from_name(std::string_view(args).substr(0, space));
    if (!axis) {
        platform::print_line(std::cout, "[script] unknown axis ", args);
        return std::nullopt;
    }
    const float value = space == std::string::npos ? 0.0f : std::strtof(args.c_str() + space + 1, nullptr);
    // NaN has to be sorted out before the clamp, because its comparisons are all false and clamp
    // would hand it back unchanged. An infinity is clamped to 1 or -1 like other large values.
    return std::pair{*axis, std::isnan(value) ? 0.0f : std::clamp(value, -1.0f, 1.0f)};
}

// An unsigned sum that wrapped is smaller than its first operand. 100 and 4 give 104; UINT64_MAX -
// 1 and 4 would wrap to 2, so the last frame is returned instead.
uint64_t hold_end(uint64_t frame, uint64_t frames) {
    return frame + frames < frame ? UINT64_MAX : frame + frames;
}

bool mouse_step(const std::string& verb) {
    return verb == "mouse" || verb == "click";
}

// With base 100, "12: pad a+b 10" becomes frame 112, verb "pad" and args "a+b 10". Only a space
// ends the verb, and "12:" is accepted with an empty verb. On false, out is left as it was.
bool parse_step(std::string line, uint64_t base, Step& out) {
    line = trim(line);
    const size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos) {
        return false;
    }
    // In the manner of strtoull: leading blanks and a sign are taken, a
    // minus wraps, and no digits is 0.
    const std::string number = line.substr(0, colon);
    const uint64_t frame = std::strtoull(number.c_str(), nullptr, 10);
    size_t verb_begin = colon + 1;
    while (verb_begin < line.size() && is_blank(line[verb_begin])) {
        ++verb_begin;
    }
    const size_t verb_end = std::min(line.find(' ', verb_begin), line.size());
    Step step;
    step.frame = base + frame;
    step.verb = line.substr(verb_begin, verb_end - verb_begin);
    step.args = verb_end < line.size() ? trim(line.substr(verb_end + 1)) : std::string();
    out = std::move(step);
    return true;
}

// Stability keeps steps of the same frame in the order they were written, and puts newly read live
// steps behind those already queued for that frame.
void sort_steps(Steps& steps) {
    std::stable_sort(steps.queue.begin(), steps.queue.end(),
                     [](const Step& a, const Step& b) { return a.frame < b.frame; });
}

void load(Steps& steps, bool& wants_pad, bool& wants_mouse) {
    wants_pad = false;
    wants_mouse = false;
    const char* live = env("INPUT_LIVE");
    if (live != nullptr && live[0] != '\0') {
        steps.live_path = live;
        // Lines already in the file belong to an earlier run.
        platform::ReadOnlyFile file;
        std::string error;
        if (file.open(steps.live_path, error)) {
            // If the file does not exist yet the offset stays 0, so everything written to it later
            // is read.
            steps.live_offset = file.size();
        } else if (std::filesystem::exists(steps.live_path)) {
            platform::print_line(std::cout, "[script] cannot read live input from ", steps.live_path, ": ", error);
        }
        // What live lines will ask for cannot be known yet, so both devices are requested up
        // front.
        wants_pad = true;
        wants_mouse = true;
        platform::print_line(std::cout, "[script] reading live input from ", steps.live_path);
    }
    const char* inline_steps = env("INPUT_SCRIPT");
    if (inline_steps == nullptr) {
        return;
    }
    const std::string_view text(inline_steps);
    size_t begin = 0;
    // Inclusive, so the piece after the last ';' is handled too; when that piece is empty,
    // parse_step turns it down and nothing is queued.
    while (begin <= text.size()) {
        const size_t end = std::min(text.find(';', begin), text.size());
        Step step;
        if (parse_step(std::string(text.substr(begin, end - begin)), 0, step)) {
            note_step(step, wants_pad, wants_mouse);
            steps.queue.push_back(std::move(step));
        }
        begin = end + 1;
    }
    sort_steps(steps);
    platform::print_line(std::cout, "[script] ", steps.queue.size(), " steps");
}

void read_live(Steps& steps, uint64_t base) {
    // Opened afresh on every poll, so a file replaced under its name is
    // followed; a FIFO put there is refused rather than waited on.
    platform::ReadOnlyFile file;
    std::string ignored;
    if (!file.open(steps.live_path, ignored)) {
        return;
    }
    // The size is taken once, so bytes appended while this call reads are left to the next poll
    // and the loop is sure to end.
    const uint64_t size = file.size();
    if (size < steps.live_offset) {
        // Truncated or replaced: the new content is read from its start.
        steps.live_offset = 0;
        steps.live_skipping = false;
    }
    if (size == steps.live_offset) {
        return;
    }
    bool appended = false;
    std::string pending;  // the line being read, from `live_offset`
    uint8_t chunk[kLiveChunk];
    uint64_t position = steps.live_offset;
    // live_offset moves only past finished or skipped bytes, while position runs ahead. With "10:
    // pad a", a newline and "12: pa" in the file, the offset ends at 10, and the six bytes after
    // it are read again once their line is complete.
    while (position < size) {
        const uint64_t want = std::min<uint64_t>(kLiveChunk, size - position);
        const uint64_t got = file.read_at(position, std::span<uint8_t>(chunk, static_cast<size_t>(want)));
        // A short read is fine, as the next round asks for the rest; no bytes at all ends this
        // poll with the offset still at the start of the unfinished line.
        if (got == 0) {
            break;
        }
        for (uint64_t i = 0; i < got; ++i) {
            const char c = static_cast<char>(chunk[i]);
            ++position;
            if (c == '\n') {
                if (!steps.live_skipping && !text_line(pending)) {
                    refuse_live_line(steps, pending);
                } else if (!steps.live_skipping) {
                    Step step;
                    if (parse_step(pending, base, step)) {
                        steps.queue.push_back(std::move(step));
                        appended = true;
                    }
                }
                // The newline that ends an over-long line only clears the flag; the next line is
                // parsed as usual.
                steps.live_skipping = false;
                pending.clear();
                steps.live_offset = position;
            } else if (steps.live_skipping) {
                steps.live_offset = position;
            } else if (pending.size() < kLongestLiveLine) {
                pending += c;
            } else {
                platform::print_line(std::cout, "[script] ", steps.live_path, ": a line longer than ", kLongestLiveLine,
                                     " bytes is skipped");
                steps.live_skipping = true;
                pending.clear();
                // The offset has to move along while skipping, or the next poll would start in the
                // middle of the same line's earlier bytes and read them again.
                steps.live_offset = position;
            }
        }
    }
    // A last line without its newline stays in the file for a later poll.
    if (appended) {
        sort_steps(steps);
    }
}

void push_save_answer(std::string answer) {
    save_answers().push_back(std::move(answer));
}

std::optional<std::string> drop_path(const std::string& args) {
    std::error_code error;
    // The overload with an error code reports an unreadable or malformed path as false rather than
    // throwing.
    if (!args.empty() && std::filesystem::is_regular_file(std::filesystem::path(args), error)) {
        return args;
    }
    platform::print_line(std::cout, "[script] drop needs an existing file: ", args);
    return std::nullopt;
}

std::optional<std::string> shot_path(const std::string& args, uint64_t frame) {
    // Frame 120 without arguments and without a folder set gives "./frame_120.bmp".
    const std::string name = args.empty() ? "frame_" + std::to_string(frame) : args;
    // A name from the script is a file name within the screenshot folder,
    // never a path leading out of it.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos) {
        platform::print_line(std::cout, "[script] shot ", name,
                             ": refused, a screenshot name must not hold a path separator or \"..\"");
        return std::nullopt;
    }
    const char* folder = env("SCREENSHOT_DIR");
    return std::string(folder != nullptr && *folder != '\0' ? folder : ".") + "/" + name + ".bmp";
}

// Answers come out in the order they were pushed, each one once; nothing means the queue is empty.
std::optional<std::string> take_save_answer() {
    std::deque<std::string>& answers = save_answers();
    if (answers.empty()) {
        return std::nullopt;
    }
    std::string answer = std::move(answers.front());
    answers.pop_front();
    return answer;
}

void announce_step(uint64_t frame, const Step& step) {
    // Both parts go through shown, so control bytes from a script reach the output as \xNN and
    // long text is cut.
    platform::print_line(std::cout, "[script] frame ", frame, ": ", shown(step.verb), step.args.empty() ? "" : " ",
                         shown(step.args));
}

}  // namespace kelvane::host::script
