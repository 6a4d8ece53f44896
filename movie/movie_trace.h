// The one trace of the three movie libraries (sceMpeg, scePsmf and
// scePsmfPlayer), switched on by VESK_TRACE_MPEG, and the finish of their
// calls through it.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace ambrel {
struct AllegrexContext;
}

namespace kelvane::movie {

using ambrel::hex32;

// The switch, read once per process.
bool movie_trace_enabled();

// When `enabled`, writes "<tag><name>(<the first `count` argument
// registers>) -> <result>", a blank and the note when there is one, in one
// piece to the standard error stream; then finishes the call with the result.
void trace_and_finish(bool enabled, ambrel::AllegrexContext& ctx, const char* tag, const char* name,
                      uint32_t result, const std::string& note, uint32_t count);

// The same under the movie libraries' switch.
inline void trace_and_finish(ambrel::AllegrexContext& ctx, const char* tag, const char* name, uint32_t result,
                             const std::string& note, uint32_t count) {
    trace_and_finish(movie_trace_enabled(), ctx, tag, name, result, note, count);
}

}  // namespace kelvane::movie
