// The start-up sequence: from a command line to a game running on the main
// thread, and from the runtime's stop to the process's exit code.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <string>

namespace kelvane {

// The host paths of a game directory.
struct GameFiles {
    std::filesystem::path executable;  // EBOOT.ELF
    std::filesystem::path disc_image;  // disc.iso; empty without a disc
    std::filesystem::path memory_stick;
};

// The files of a directory named on the command line or in VESK_GAME_DIR.
// A missing disc.iso is a warning and leaves `disc_image` empty; the
// executable is looked at later.
GameFiles check_game_dir(const std::filesystem::path& dir);

// A play session must not end on a pass count, so without a set value the
// loop runs until the runtime stops.
inline constexpr uint64_t kNoDispatchLimit = std::numeric_limits<uint64_t>::max();

// The dispatch limit from the text of AMBREL_MAX_DISPATCHES: a C number of
// base 0 (decimal, 0x hexadecimal, leading-0 octal). Null or empty text gives
// kNoDispatchLimit; an overflow, no digits, characters after the number, a
// minus sign or the value 0 throw ambrel::Error.
uint64_t dispatch_limit(const char* text);

// What follows "<program> error: " when an exception ends the start or the
// run: the exception's own message, or a sentence where that message would
// only name a type (an allocation failure).
std::string start_failure_text(const std::exception& error);

// The start-up function behind main: returns the process's exit code and
// throws nothing.
int kelvane_main(int argc, char** argv);

}  // namespace kelvane
