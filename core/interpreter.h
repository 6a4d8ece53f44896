// The fallback interpreter: runs guest code that has no translated body on
// the runtime's context and memory, with the effect of one instruction at a
// time (the engine runs decoded blocks, interpreter_blocks.h), branches and
// delay slots resolved here, until it reaches registered code, uses up its
// budget or the runtime stops. It also keeps process-wide counters, a profile
// of its entry addresses and an optional trace of watched addresses.
//
// Switches, read once per process by the first call of interpret_allegrex,
// interpreter_fallback_enabled, set_interpreter_fallback_enabled or
// interpreter_instruction_budget: AMBREL_NO_INTERPRETER,
// AMBREL_INTERPRETER_VERBOSE, AMBREL_INTERPRETER_BUDGET,
// AMBREL_INTERPRETER_WATCH, AMBREL_INTERPRETER_WATCH_LIMIT and
// AMBREL_INTERPRETER_WATCH_WORDS.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/allegrex_context.h"

namespace ambrel {

class Runtime;

enum class InterpreterExit : uint32_t {
    // Registered code was reached after at least one instruction, or an
    // instruction was reported and the runtime's hook took it over; the
    // context's pc is where to continue: the reported instruction, or for one
    // in a delay slot its branch, which then runs again with its delay slot.
    BackToDispatcher = 0,
    // The context's pc is the next instruction.
    BudgetExhausted = 1,
    Stopped = 2,
    // The entry pc is outside guest memory: nothing ran, nothing was counted.
    UnmappedPc = 3,
};

struct InterpreterStats {
    uint64_t instructions;
    uint64_t entries;
    uint64_t unique_addresses;
};

// The dispatch loop's side of an interpreted pass that goes on into the
// passes after it: a guest loop around an import call then stays in the
// interpreter, while the loop's count of passes, its reports and its
// starvation accounting come out as if each pass had been its own.
class InterpretedPasses {
public:
    // Called where the pass reaches registered code at ctx.pc: ends that
    // pass and makes the ones that follow as the loop would, up to the next
    // one to be interpreted. True: that pass begins at ctx.pc. False: the
    // loop goes on from where this left it.
    virtual bool next_interpreted_pass(AllegrexContext& ctx) = 0;
    // Called instead of running that pass when the interpreter cannot enter
    // at ctx.pc (it is off, or ctx.pc is outside guest memory).
    virtual void no_interpreted_pass(AllegrexContext& ctx) = 0;

protected:
    ~InterpretedPasses() = default;
};

// A budget of 0 means the configured one. Exceptions of guest memory pass
// through; the instructions of the interrupted call are then not counted.
// With passes, reaching registered code asks them whether to go on; each
// pass that goes on is counted as an entry of its own, with the whole
// budget. Not while addresses are watched.
InterpreterExit interpret_allegrex(Runtime& runtime, AllegrexContext& ctx, uint64_t budget,
                                   InterpretedPasses* passes = nullptr);

bool interpreter_fallback_enabled() noexcept;
void set_interpreter_fallback_enabled(bool enabled) noexcept;
uint64_t interpreter_instruction_budget() noexcept;

InterpreterStats interpreter_stats();
// (entry address, instructions), most instructions first, ties by lower address.
std::vector<std::pair<uint32_t, uint64_t>> interpreter_entry_profile();
// Clears the counters and the profile; the configuration and watch hits stay.
void reset_interpreter_stats();
// To standard error; prints nothing while no instruction has been counted.
void report_interpreter_stats(uint64_t limit);

}  // namespace ambrel
