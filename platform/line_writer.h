// Lines to the standard streams, each in one piece. The program prints from
// several threads (the pipeline prewarm, texture decoders, the audio opener,
// the font catalog, codec loading); a line put out in parts can have another
// thread's line land in its middle, so every line leaves whole.
#pragma once

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace platform {

// Writes the text and a newline to the stream (std::cout or std::cerr) in one
// insertion, then flushes it. The standard streams hand one insertion to the
// C stream as one write under its lock, so no other writer of the stream can
// split the line.
void write_line(std::ostream& stream, std::string_view text);

// The parts streamed as std::ostream formats them (manipulators included),
// then written as one line.
template <typename... Parts>
void print_line(std::ostream& stream, const Parts&... parts) {
    std::ostringstream line;
    (line << ... << parts);
    line << '\n';
    stream << line.view() << std::flush;
}

// True the first time the key is seen in the process, from any thread; the
// keys of the messages printed once.
bool first_time(std::string_view key);
// Every key is new again, for tests that look for a message printed once
// after another test of the process printed it.
void forget_first_times_for_tests();

// At most `limit` bytes of text that came from outside, for a message: a
// longer text is cut there and ends in "... (N more bytes)", so one bad line
// of input stays one line of output.
inline constexpr size_t kExcerptBytes = 200;
std::string excerpt(std::string_view text, size_t limit = kExcerptBytes);

}  // namespace platform
