/*
 * Builds one optional trace line per movie library call from the argument registers, result and
 * note, then finishes the call through the kernel with that result.
 */
#include "movie/movie_trace.h"

#include <cstdio>

#include "config/env.h"
#include "core/runtime.h"
#include "kernel/kernel.h"

namespace kelvane::movie {

bool movie_trace_enabled() {
    static const bool enabled = env_set("TRACE_MPEG");
    return enabled;
}

void trace_and_finish(bool enabled, ambrel::AllegrexContext& ctx, const char* tag, const char* name,
                      uint32_t result, const std::string& note, uint32_t count) {
    if (enabled) {
        std::string line = std::string(tag) + name + "(";
        // Arguments start at gpr[4]; a count of 2 prints gpr[4] and gpr[5].
        for (uint32_t i = 0; i < count; ++i) {
            if (i != 0) line += ", ";
            line += hex32(ctx.gpr[4 + i]);
        }
        line += ") -> " + hex32(result);
        if (!note.empty()) line += " " + note;
        line += "\n";
        std::fputs(line.c_str(), stderr);
    }
    kernel().finish(ctx, result);
}

}  // namespace kelvane::movie
