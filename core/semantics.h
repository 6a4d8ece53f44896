// The effect of one decoded, non-branch Allegrex instruction on the CPU
// context and guest memory, for the fallback interpreter. Branches, jumps and
// their delay slots are resolved by the interpreter itself.
#pragma once

#include <cstdint>

#include "core/allegrex_context.h"
#include "core/decoder.h"

namespace ambrel {

class Runtime;

// pc is the instruction's own address (for a delay slot, the branch address
// plus 4). Answers false after reporting an instruction that cannot run, or
// an arithmetic overflow, to the runtime; the context's pc then names the
// instruction and nothing of it has been written. Exceptions of guest memory
// pass through.
bool execute_interpreted_instruction(Runtime& runtime, AllegrexContext& ctx,
                                     const DecodedInstruction& insn, uint32_t pc);

// c.cond.s: fs is the rd field, ft the rt field, the condition the low four
// bits of the word (8-15 behave as 0-7 and raise nothing).
bool fpu_compare_condition(const AllegrexContext& ctx, const DecodedInstruction& insn);

}  // namespace ambrel
