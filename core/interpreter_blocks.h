// The engine of the fallback interpreter: guest code decoded once into
// blocks of compact operations, run by handlers that jump to one another,
// with the budget and the test for registered code made once per block, and
// blocks chained to their successors. Whatever cannot go into a block (code
// outside RAM, a branch whose delay slot cannot run, watched addresses, the
// last instructions of a budget) runs one instruction at a time with the
// same effect. The process-wide counters and the profile stay with
// interpreter.cpp.
#pragma once

#include <cstdint>

#include "core/allegrex_context.h"
#include "core/interpreter.h"

namespace ambrel {

class Runtime;

namespace interpreter_engine {

struct RunResult {
    InterpreterExit exit;
    uint64_t instructions;
};

// Called at every instruction reached while addresses are watched; a null
// hook means that nothing is watched.
using WatchHook = void (*)(const Runtime&, const AllegrexContext&, uint32_t pc);

// Asked where a run reaches registered code (ctx.pc) after `instructions`,
// which it takes over: true when a new run goes on at ctx.pc, in guest
// memory, with the whole budget; false when the run returns with no count.
struct Continuation {
    bool (*next)(void* state, AllegrexContext& ctx, uint64_t instructions);
    void* state;
};

// Runs from ctx.pc, which is in guest memory, until registered code, the
// budget or a stop. The count is not part of the result when an exception
// of guest memory leaves; with a continuation it is the count of the last
// run only.
RunResult run(Runtime& runtime, AllegrexContext& ctx, uint64_t budget, WatchHook watch,
              const Continuation* continuation = nullptr);

}  // namespace interpreter_engine
}  // namespace ambrel
