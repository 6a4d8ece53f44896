// Scripted input for unattended runs: steps of a frame number, a colon, a
// verb and its arguments, from VESK_INPUT_SCRIPT (";" between steps) and
// from a live file named by VESK_INPUT_LIVE, to which another program
// appends lines while the game runs. Also the queue of answers for the save
// dialog. Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/gamepad.h"

namespace kelvane::host::script {

struct Step {
    uint64_t frame = 0;  // the driver's counter value at which it runs
    std::string verb;
    std::string args;  // trimmed; may be empty
};

struct Steps {
    std::deque<Step> queue;  // sorted by frame, stable
    std::string live_path;  // empty without a live file
    uint64_t live_offset = 0;  // lines before this byte have been taken
    // Set while the bytes of an over-long live line are skipped up to its
    // end.
    bool live_skipping = false;
    // Live lines refused for holding bytes that are no text; past a few,
    // they are refused without a word.
    uint64_t live_refused = 0;
};

// The longest live-file line kept waiting for its newline; a longer one is
// dropped, so a writer that never ends its line cannot grow our memory.
inline constexpr uint64_t kLongestLiveLine = 64 * 1024;
// The refused live lines that are reported, each on a line of its own.
inline constexpr uint64_t kReportedRefusedLines = 10;

// Frames a pad, key or click step holds without a count of its own, and
// the frames between two reads of the live file, for both drivers.
inline constexpr uint64_t kDefaultHoldFrames = 4;
inline constexpr uint64_t kLivePollFrames = 10;

// Spaces and tabs only.
std::string trim(const std::string& text);
// A trailing count after the last space ("a+b 10") and the text before it;
// without one, the whole text and `default_frames`. A count of 0 is 1.
std::pair<std::string, uint64_t> name_and_frames(const std::string& text, uint64_t default_frames);
bool mouse_step(const std::string& verb);
// The buttons of a pad step's names joined by '+' ("a+dpup"), with a
// "[script] unknown button <name>" line for each name that is none.
std::vector<GamepadButton> pad_buttons(const std::string& names);
// An axis step's axis and its position, clamped to -1 to 1 (0 when missing
// or not a number); nothing, with a "[script] unknown axis" line, for an
// unknown axis name.
std::optional<std::pair<GamepadAxis, float>> axis_position(const std::string& args);
// The frame at which a hold of `frames` from `frame` ends, at most the last.
uint64_t hold_end(uint64_t frame, uint64_t frames);
// False for an empty step or one without a colon. The step's frame is
// `base` plus the number before the colon.
bool parse_step(std::string line, uint64_t base, Step& out);
void sort_steps(Steps& steps);
// "[script] frame <N>: <verb> <args>" on the standard output, as each driver
// runs a step; no blank after a verb without arguments.
void announce_step(uint64_t frame, const Step& step);
// Reads VESK_INPUT_LIVE and VESK_INPUT_SCRIPT. `wants_pad` and `wants_mouse`
// tell a windowed driver to make a virtual gamepad and to take the mouse.
void load(Steps& steps, bool& wants_pad, bool& wants_mouse);
// Appends the complete lines added to the live file since the last call,
// their frames counted from `base`.
void read_live(Steps& steps, uint64_t base);

// The path a "drop" step hands to the screens: only an existing regular
// file, so a step cannot pass any other text off as a dropped path. Nothing,
// with a "[script] " line saying why, otherwise.
std::optional<std::string> drop_path(const std::string& args);

// The file a "shot" step writes: <folder>/<name>.bmp, the folder being
// VESK_SCREENSHOT_DIR when set and not empty, else ".", the name the
// arguments or "frame_" and `frame`. Nothing, with a "[script] " line
// saying why, for a name that would lead out of the folder.
std::optional<std::string> shot_path(const std::string& args, uint64_t frame);

// One queue for the whole process, shared by both drivers.
void push_save_answer(std::string answer);
std::optional<std::string> take_save_answer();

}  // namespace kelvane::host::script
