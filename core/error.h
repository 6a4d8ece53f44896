// The core's exception, address formatting, and the process-wide identity of
// the guest thread whose registers are in the CPU context.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace ambrel {

// "0x" followed by exactly eight upper-case hexadecimal digits.
std::string hex32(uint32_t value);

// Part of the corpus binary interface (host operations 8 and 9): passed and
// returned by value.
struct RuntimeExecutionContextToken {
    int32_t thread_uid;
    uint64_t switch_generation;
};

// Incremented each time the current guest thread uid changes. Exported so
// that diagnostics outside the core can read it without a call.
extern uint64_t g_runtime_thread_switch_generation_fast;

void set_runtime_thread_identity(int32_t uid, const std::string& name);
int32_t runtime_thread_uid();
const char* runtime_thread_name();

namespace detail {
// The pc of the function the dispatch loop called last; written before every
// call, so it is kept where the loop stores it without a call.
extern uint32_t g_runtime_dispatch_pc;
}  // namespace detail

inline uint32_t runtime_dispatch_pc() { return detail::g_runtime_dispatch_pc; }
// Written by the dispatch loop before it calls a function.
inline void set_runtime_dispatch_pc(uint32_t pc) { detail::g_runtime_dispatch_pc = pc; }

RuntimeExecutionContextToken capture_runtime_execution_context();
bool runtime_execution_context_matches(RuntimeExecutionContextToken token);
uint64_t runtime_thread_switch_generation();
bool runtime_thread_switch_generation_matches(uint64_t generation);

}  // namespace ambrel
