/*
 * Runs small guest programs through interpret_allegrex and checks how each run ends: the exit
 * reason, the final pc, registers, stop reason, statistics and the text printed to stderr.
 * Programs are built as instruction words by constexpr encoders, stored into the guest memory of a
 * Machine, and started with an instruction budget. Addresses registered with host_stub act as end
 * points, because reaching one hands control back to the dispatcher. The interpreter's statistics
 * live outside any Machine, so tests that check counts reset them first. Its configuration is read
 * once per process, so the tests for environment switches run their bodies in a child process.
 */
#include "core/interpreter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/elf_image.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/runtime_hooks.h"
#include "tests/core/core_test_support.h"
#include "tests/guest/guest_program.h"

namespace ambrel {
namespace {

constexpr uint32_t kRamSize = 0x2000000;
// First address past RAM. The tests use it as an unmapped address, and kRamEnd - 4 as the last
// word that can still be fetched.
constexpr uint32_t kRamEnd = kRamBase + kRamSize;
constexpr uint32_t kCode = 0x08804000;
// Serves two purposes: the data that the watch tests read through a0, and the registered address
// to which the guest programs return when they finish.
constexpr uint32_t kData = 0x08900000;

// ---- a small assembler: register numbers, then instruction words

enum Reg : uint32_t {
    // Unscoped on purpose: the names convert to uint32_t, so they can be passed to the encoders
    // and used to index gpr without casts.
    zero = 0, v0 = 2, a0 = 4, a1 = 5, t0 = 8, t1 = 9, s0 = 16, s1 = 17,
    s6 = 22, s7 = 23, t9 = 25, ra = 31,
};

// Register form with major opcode 0; funct selects the operation. For addu(v0, v0, a0) the fields
// rs=2, rt=4, rd=2 and funct=33 give 0x00441021.
constexpr uint32_t special(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
// The immediate is cut to 16 bits so that a negative value cannot spill into the register and
// opcode fields: addiu(s0, s0, -1) becomes 0x2610FFFF, not a word with all its upper bits set.
constexpr uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (static_cast<uint32_t>(imm) & 0xFFFF);
}
// Under major opcode 1 the rt field does not name a register but selects the branch, so kind goes
// where itype takes rt.
constexpr uint32_t regimm(uint32_t kind, uint32_t rs, int32_t offset) { return itype(1, rs, kind, offset); }

constexpr uint32_t nop() { return 0; }
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return itype(9, rs, rt, imm); }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return special(33, rs, rt, rd); }
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return itype(15, 0, rt, static_cast<int32_t>(imm)); }
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return itype(13, rs, rt, static_cast<int32_t>(imm)); }
// Arguments follow assembler order, lw rt, offset(base), so base ends up in the rs field.
constexpr uint32_t lw(uint32_t rt, int32_t offset, uint32_t base) { return itype(35, base, rt, offset); }
constexpr uint32_t sw(uint32_t rt, int32_t offset, uint32_t base) { return itype(43, base, rt, offset); }
constexpr uint32_t syscall() { return 12; }
constexpr uint32_t break_() { return 13; }
// Branch offsets count instructions from the delay slot.
constexpr uint32_t beq(uint32_t rs, uint32_t rt, int32_t offset) { return itype(4, rs, rt, offset); }
constexpr uint32_t bne(uint32_t rs, uint32_t rt, int32_t offset) { return itype(5, rs, rt, offset); }
// Compares with zero only, so the rt field stays 0.
constexpr uint32_t blez(uint32_t rs, int32_t offset) { return itype(6, rs, 0, offset); }
constexpr uint32_t bgtz(uint32_t rs, int32_t offset) { return itype(7, rs, 0, offset); }
constexpr uint32_t beql(uint32_t rs, uint32_t rt, int32_t offset) { return itype(20, rs, rt, offset); }
constexpr uint32_t bnel(uint32_t rs, uint32_t rt, int32_t offset) { return itype(21, rs, rt, offset); }
constexpr uint32_t blezl(uint32_t rs, int32_t offset) { return itype(22, rs, 0, offset); }
constexpr uint32_t bgtzl(uint32_t rs, int32_t offset) { return itype(23, rs, 0, offset); }
// The kinds below are built from bits: 1 turns less-than into greater-or-equal, 2 makes the branch
// likely, and 16 adds the link. So bgezall is 16 + 2 + 1 = 19.
constexpr uint32_t bltz(uint32_t rs, int32_t offset) { return regimm(0, rs, offset); }
constexpr uint32_t bgez(uint32_t rs, int32_t offset) { return regimm(1, rs, offset); }
constexpr uint32_t bltzl(uint32_t rs, int32_t offset) { return regimm(2, rs, offset); }
constexpr uint32_t bgezl(uint32_t rs, int32_t offset) { return regimm(3, rs, offset); }
constexpr uint32_t bltzal(uint32_t rs, int32_t offset) { return regimm(16, rs, offset); }
constexpr uint32_t bgezal(uint32_t rs, int32_t offset) { return regimm(17, rs, offset); }
constexpr uint32_t bltzall(uint32_t rs, int32_t offset) { return regimm(18, rs, offset); }
constexpr uint32_t bgezall(uint32_t rs, int32_t offset) { return regimm(19, rs, offset); }
// Only bits 2 to 27 of the target fit in the word. The top four bits are dropped here and come
// from the address of the delay slot when the jump runs, so a target in another 256 MiB segment
// cannot be expressed.
constexpr uint32_t j(uint32_t target) { return (2u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr uint32_t jal(uint32_t target) { return (3u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr uint32_t jr(uint32_t rs) { return special(8, rs, 0, 0); }
constexpr uint32_t jalr(uint32_t rd, uint32_t rs) { return special(9, rs, 0, rd); }
// kind: 0 f, 1 t, 2 f likely, 3 t likely.
constexpr uint32_t bc1(uint32_t kind, int32_t offset) { return itype(17, 8, kind, offset); }
// The kind has the same meaning as in bc1 and takes the low two bits of the rt field, with the
// condition code above it: kind 1 with code 5 gives (5 << 2) | 1 = 21.
constexpr uint32_t bv(uint32_t kind, uint32_t cc, int32_t offset) { return itype(18, 8, (cc << 2) | kind, offset); }

// Adds one to t9 each time it runs, so t9 tells a skipped delay slot (0) from one that ran once
// (1) or was repeated (2).
constexpr uint32_t kDelayMark = addiu(t9, t9, 1);

// Does nothing, because what the tests need is the registration: a run ends with pc on the
// registered address, and the tests check the state at that point.
void host_stub(CorpusRuntime&, AllegrexContext&) {}

// Comparing names instead of enum values makes a failed expectation print a readable exit. The
// switch has no default, so a compiler can warn when an enumerator is added without a name here.
std::string exit_name(InterpreterExit exit) {
    switch (exit) {
    case InterpreterExit::BackToDispatcher: return "BackToDispatcher";
    case InterpreterExit::BudgetExhausted: return "BudgetExhausted";
    case InterpreterExit::Stopped: return "Stopped";
    case InterpreterExit::UnmappedPc: return "UnmappedPc";
    }
    return "?";
}

// A runtime with its own context, and code written into its guest memory.
struct Machine {
    // Each Machine owns its runtime, so memory, registers, registered functions and the stop state
    // start afresh with each new one. Interpreter statistics are not part of it and carry over
    // from one Machine to the next.
    std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(kRamSize);

    AllegrexContext& ctx() { return runtime->cpu(); }
    // Returns a reference, so the same call sets up a register before a run and reads it
    // afterwards.
    uint32_t& reg(uint32_t r) { return runtime->cpu().gpr[r]; }

    void write(uint32_t at, std::initializer_list<uint32_t> words) {
        for (const uint32_t word : words) {
            runtime->memory.store32(at, word);
            at += 4;
        }
    }
    // The count is in words, not bytes: fill(kCode, 16, nop()) covers 64 bytes.
    void fill(uint32_t at, uint32_t count, uint32_t word) {
        for (uint32_t i = 0; i < count; ++i) {
            runtime->memory.store32(at + 4 * i, word);
        }
    }
    // Registers the address as having host code. A run that arrives there returns
    // BackToDispatcher, but a run that starts there still executes its first instruction.
    void mark(uint32_t address) { runtime->register_function(address, host_stub, "host"); }

    // Sets pc on each call, so it begins a run rather than continuing one. Tests that resume where
    // a run stopped call interpret_allegrex directly. A budget of 0 selects the configured budget.
    InterpreterExit run(uint32_t pc, uint64_t budget) {
        ctx().pc = pc;
        return interpret_allegrex(*runtime, ctx(), budget);
    }
};

// Ties the process-wide hook to a scope, so that it is removed even when a test returns early. The
// destructor clears the hook instead of restoring an earlier one, so guards must not be nested.
struct UnsupportedHookGuard {
    explicit UnsupportedHookGuard(RuntimeUnsupportedHook hook) { set_runtime_unsupported_hook(hook); }
    ~UnsupportedHookGuard() { set_runtime_unsupported_hook(nullptr); }
};

// The body must not let an exception escape, or the capture would never be ended; a run that is
// expected to throw is wrapped in EXPECT_THROW inside the body. Captures cannot be nested either.
std::string captured_stderr(const std::function<void()>& body) {
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

// Must match the interpreter's message exactly, with its newline, since the tests compare the
// whole captured output.
std::string entry_line(uint32_t pc) {
    return "[interpreter] no recompiled function at " + hex32(pc) + "; interpreting guest code instead\n";
}

// ---- entry, budget and the registered-function test

TEST(Interpreter, UnmappedEntryRunsNothingAndCountsNothing) {
    Machine m;
    // Statistics outlast a Machine, so without this the counts left by earlier tests would show up
    // in the zero checks below.
    reset_interpreter_stats();
    // 0x00013FFE and kRamEnd - 2 lie inside mapped memory, but a 4-byte instruction there would
    // reach past its end: 0x00013FFE + 4 = 0x00014002. The start address alone is therefore not
    // enough to decide whether an entry is mapped.
    for (const uint32_t pc : {0x00000000u, 0x00013FFEu, 0x00014000u, kRamEnd - 2, kRamEnd, 0xFFFFFFF0u}) {
        const std::string printed = captured_stderr([&] {
            EXPECT_EQ(exit_name(m.run(pc, 10)), "UnmappedPc") << hex32(pc);
        });
        EXPECT_EQ(printed, "") << hex32(pc);
        EXPECT_EQ(m.ctx().pc, pc);
        const InterpreterStats stats = interpreter_stats();
        EXPECT_EQ(stats.entries, 0u);
        EXPECT_EQ(stats.instructions, 0u);
        EXPECT_EQ(stats.unique_addresses, 0u);
    }
    // An unmapped entry is only reported to the caller. This differs from running into unmapped
    // memory after at least one instruction, which stops the runtime.
    EXPECT_FALSE(m.runtime->stopped());
}

TEST(Interpreter, RunsCodeInEveryRegionAndThroughAddressAliases) {
    // RAM through its cached and uncached aliases, VRAM and the scratchpad;
    // the last two are fetched through guest memory's slow path.
    for (const uint32_t base : {kCode, 0x88804000u, 0x48804000u, 0x04000100u, 0x00010000u}) {
        Machine m;
        // The third instruction must not run: with a budget of 2, v0 is 5 + 1 = 6, and one
        // instruction too many would make it 106.
        m.write(base, {addiu(v0, zero, 5), addiu(v0, v0, 1), addiu(v0, v0, 100)});
        EXPECT_EQ(exit_name(m.run(base, 2)), "BudgetExhausted") << hex32(base);
        EXPECT_EQ(m.reg(v0), 6u) << hex32(base);
        // The pc keeps the alias it was entered with; for 0x48804000 the run ends at 0x48804008,
        // not at the cached address.
        EXPECT_EQ(m.ctx().pc, base + 8) << hex32(base);
    }
}

TEST(Interpreter, StopsAtRegisteredCodeOnlyAfterTheFirstInstruction) {
    Machine m;
    m.fill(kCode, 8, addiu(t0, t0, 1));
    // The entry address itself is registered to show that it is not tested before the first
    // instruction; if it were, this run would end at kCode with t0 still 0. The next registered
    // address, 12 bytes on, ends it after three instructions.
    m.mark(kCode);
    m.mark(kCode + 12);
    reset_interpreter_stats();
    EXPECT_EQ(exit_name(m.run(kCode, 100)), "BackToDispatcher");
    EXPECT_EQ(m.ctx().pc, kCode + 12);
    EXPECT_EQ(m.reg(t0), 3u);
    EXPECT_EQ(interpreter_stats().instructions, 3u);
}

TEST(Interpreter, BudgetEndsTheCallAtTheNextInstruction) {
    struct Case {
        const char* name;
        std::vector<uint32_t> code;
        uint64_t budget;
        bool target_registered;
        const char* exit;
        // Expected final pc. In the registered case it is also the address that gets marked.
        uint32_t pc;
        uint64_t instructions;
        uint32_t marks;  // delay-slot and straight-line marks that ran
    };
    // Offset 3 leads to kCode + 4 + 12 = kCode + 16, past the second mark, so only the delay slot
    // adds to t9. In the last case one instruction is used before the j, which is still below the
    // budget of 2, so j and its delay slot run and the total becomes 3.
    const Case cases[] = {
        {"straight line", {kDelayMark, kDelayMark, kDelayMark, kDelayMark}, 3, false, "BudgetExhausted", kCode + 12, 3, 3},
        // The budget is tested only before an instruction: the branch and its
        // delay slot run together.
        {"branch first", {beq(zero, zero, 3), kDelayMark, kDelayMark}, 1, false, "BudgetExhausted", kCode + 16, 2, 1},
        {"branch into registered code", {beq(zero, zero, 3), kDelayMark}, 1, true, "BackToDispatcher", kCode + 16, 2, 1},
        {"branch ending the budget", {kDelayMark, j(kCode + 0x40), kDelayMark}, 2, false, "BudgetExhausted", kCode + 0x40, 3, 2},
    };
    for (const Case& c : cases) {
        Machine m;
        for (size_t i = 0; i < c.code.size(); ++i) {
            m.write(kCode + 4 * static_cast<uint32_t>(i), {c.code[i]});
        }
        // Here both reasons to end hold at kCode + 16: the budget of 1 is used up and the address
        // is registered. The expected BackToDispatcher fixes which of the two wins.
        if (c.target_registered) {
            m.mark(c.pc);
        }
        reset_interpreter_stats();
        EXPECT_EQ(exit_name(m.run(kCode, c.budget)), c.exit) << c.name;
        EXPECT_EQ(m.ctx().pc, c.pc) << c.name;
        EXPECT_EQ(interpreter_stats().instructions, c.instructions) << c.name;
        EXPECT_EQ(m.reg(t9), c.marks) << c.name;
    }
}

// ---- the branch step

TEST(Interpreter, BranchStepFollowsEveryBranchKind) {
    constexpr uint32_t P = kCode;
    // Placed in ra before each run, so that a link written by a branch that should not link is
    // noticed.
    constexpr uint32_t kSentinel = 0xDEADBEEF;
    constexpr uint32_t kFar = 0x08900000;
    constexpr uint32_t kSegmented = 0x48804000;  // uncached alias of kCode
    struct Case {
        const char* name;
        uint32_t word;
        uint32_t s0_value;
        uint32_t s1_value;
        // The floating-point condition is bit 23, 0x00800000. The "clear" rows mostly use
        // 0xFF7FFFFF, with the other 31 bits set, so testing a wrong bit would give the wrong
        // branch.
        uint32_t fcr31;
        // Condition code n is bit n. For code 2 the set value is 0x04 and the clear value 0x3B,
        // which has the other five of the low six bits set.
        uint32_t vfpu_cc;
        uint32_t expected_pc;
        bool delay_runs;
        uint32_t link;  // register that should hold the branch address + 8
        // Comes last with a default so that rows can leave it out; only the j row runs from
        // another address.
        uint32_t pc = P;
    };
    constexpr uint32_t T = P + 4 + 16;  // taken target of an offset of 4
    constexpr uint32_t N = P + 8;       // not taken
    // Comparisons with zero are signed, so 0x80000000 counts as negative. Likely branches that are
    // not taken skip the delay slot, while linking branches write the link whether taken or not.
    // The j row runs at 0x48804000: the top four bits of its delay slot address, 0x40000000, join
    // 0x00840020 to give 0x40840020. The backward row ends at P - 8, where nothing is executed
    // because the budget is spent.
    const Case cases[] = {
        {"beq taken", beq(s0, s1, 4), 7, 7, 0, 0, T, true, 0},
        {"beq not taken", beq(s0, s1, 4), 7, 8, 0, 0, N, true, 0},
        {"bne taken", bne(s0, s1, 4), 7, 8, 0, 0, T, true, 0},
        {"bne not taken", bne(s0, s1, 4), 7, 7, 0, 0, N, true, 0},
        {"beql taken", beql(s0, s1, 4), 7, 7, 0, 0, T, true, 0},
        {"beql not taken skips its delay slot", beql(s0, s1, 4), 7, 8, 0, 0, N, false, 0},
        {"bnel not taken", bnel(s0, s1, 4), 7, 7, 0, 0, N, false, 0},
        {"blez zero", blez(s0, 4), 0, 0, 0, 0, T, true, 0},
        {"blez most negative", blez(s0, 4), 0x80000000, 0, 0, 0, T, true, 0},
        {"blez positive", blez(s0, 4), 1, 0, 0, 0, N, true, 0},
        {"bgtz positive", bgtz(s0, 4), 1, 0, 0, 0, T, true, 0},
        {"bgtz negative", bgtz(s0, 4), 0xFFFFFFFF, 0, 0, 0, N, true, 0},
        {"blezl not taken", blezl(s0, 4), 1, 0, 0, 0, N, false, 0},
        {"bgtzl not taken", bgtzl(s0, 4), 0, 0, 0, 0, N, false, 0},
        {"bgtzl taken", bgtzl(s0, 4), 5, 0, 0, 0, T, true, 0},
        {"bltz negative", bltz(s0, 4), 0xFFFFFFFF, 0, 0, 0, T, true, 0},
        {"bltz zero", bltz(s0, 4), 0, 0, 0, 0, N, true, 0},
        {"bgez zero", bgez(s0, 4), 0, 0, 0, 0, T, true, 0},
        {"bgez negative", bgez(s0, 4), 0x80000000, 0, 0, 0, N, true, 0},
        {"bltzl not taken", bltzl(s0, 4), 0, 0, 0, 0, N, false, 0},
        {"bgezl not taken", bgezl(s0, 4), 0xFFFFFFFF, 0, 0, 0, N, false, 0},
        {"bltzal taken", bltzal(s0, 4), 0xFFFFFFFF, 0, 0, 0, T, true, ra},
        {"bltzal not taken still links", bltzal(s0, 4), 0, 0, 0, 0, N, true, ra},
        {"bgezal taken", bgezal(s0, 4), 0, 0, 0, 0, T, true, ra},
        {"bltzall not taken links and skips", bltzall(s0, 4), 1, 0, 0, 0, N, false, ra},
        {"bgezall not taken links and skips", bgezall(s0, 4), 0xFFFFFFFF, 0, 0, 0, N, false, ra},
        {"backward offset", beq(zero, zero, -3), 0, 0, 0, 0, P + 4 - 12, true, 0},
        {"j keeps the top bits of the delay slot", j(0x00840020), 0, 0, 0, 0, 0x40840020, true, 0, kSegmented},
        {"jal", jal(0x08900000), 0, 0, 0, 0, 0x08900000, true, ra},
        {"jr", jr(s0), kFar, 0, 0, 0, kFar, true, 0},
        {"jalr with rd 0 links ra", jalr(zero, s0), kFar, 0, 0, 0, kFar, true, ra},
        {"jalr with rd = rs jumps to the old value", jalr(s0, s0), kFar, 0, 0, 0, kFar, true, s0},
        {"jalr with another rd", jalr(s1, s0), kFar, 0, 0, 0, kFar, true, s1},
        {"bc1f condition clear", bc1(0, 4), 0, 0, 0xFF7FFFFF, 0, T, true, 0},
        {"bc1f condition set", bc1(0, 4), 0, 0, 0x00800000, 0, N, true, 0},
        {"bc1t condition set", bc1(1, 4), 0, 0, 0x00800000, 0, T, true, 0},
        {"bc1t condition clear", bc1(1, 4), 0, 0, 0xFF7FFFFF, 0, N, true, 0},
        {"bc1fl not taken", bc1(2, 4), 0, 0, 0x00800000, 0, N, false, 0},
        {"bc1tl not taken", bc1(3, 4), 0, 0, 0, 0, N, false, 0},
        {"bc1tl taken", bc1(3, 4), 0, 0, 0x00800000, 0, T, true, 0},
        {"bvf code 2 clear", bv(0, 2, 4), 0, 0, 0, 0x3B, T, true, 0},
        {"bvf code 2 set", bv(0, 2, 4), 0, 0, 0, 0x04, N, true, 0},
        {"bvt code 2 set", bv(1, 2, 4), 0, 0, 0, 0x04, T, true, 0},
        {"bvt code 5 clear", bv(1, 5, 4), 0, 0, 0, 0x1F, N, true, 0},
        {"bvfl not taken", bv(2, 0, 4), 0, 0, 0, 0x01, N, false, 0},
        {"bvtl not taken", bv(3, 5, 4), 0, 0, 0, 0x1F, N, false, 0},
        {"bvtl taken", bv(3, 5, 4), 0, 0, 0, 0x20, T, true, 0},
    };
    Machine m;
    for (const Case& c : cases) {
        // One Machine serves all rows, so the context has to be cleared first; otherwise t9 would
        // add up from row to row. Nearly all rows also overwrite the same two words, so an
        // instruction decoded for an earlier row must not be used again.
        m.ctx() = AllegrexContext{};
        m.write(c.pc, {c.word, kDelayMark});
        m.reg(s0) = c.s0_value;
        m.reg(s1) = c.s1_value;
        m.reg(ra) = kSentinel;
        m.ctx().fcr31 = c.fcr31;
        m.ctx().vfpu_ctrl[kVfpuCc] = c.vfpu_cc;
        reset_interpreter_stats();
        // A budget of 1 is enough for the branch together with its delay slot, and ends the run
        // before anything at the target executes.
        EXPECT_EQ(exit_name(m.run(c.pc, 1)), "BudgetExhausted") << c.name;
        EXPECT_EQ(m.ctx().pc, c.expected_pc) << c.name;
        EXPECT_EQ(m.reg(t9), c.delay_runs ? 1u : 0u) << c.name;
        // A skipped delay slot is not counted as an instruction.
        EXPECT_EQ(interpreter_stats().instructions, c.delay_runs ? 2u : 1u) << c.name;
        // A link of 0 marks a branch that does not link; no row expects the link in register zero.
        if (c.link != 0) {
            EXPECT_EQ(m.reg(c.link), c.pc + 8) << c.name;
        }
        if (c.link != ra) {
            EXPECT_EQ(m.reg(ra), kSentinel) << c.name;
        }
    }
}

TEST(Interpreter, LinkingBranchReadsItsSourceBeforeWritingTheLink) {
    // bltzal on ra itself: the test sees the old, negative ra.
    Machine m;
    // If the link were written first, ra would hold 0x08804008, which is positive, and the branch
    // would fall through to kCode + 8 instead of reaching kCode + 4 + 16.
    m.write(kCode, {bltzal(ra, 4), kDelayMark});
    m.reg(ra) = 0xFFFFFFF0;
    EXPECT_EQ(exit_name(m.run(kCode, 1)), "BudgetExhausted");
    EXPECT_EQ(m.ctx().pc, kCode + 20);
    EXPECT_EQ(m.reg(ra), kCode + 8);
}

// ---- reports: unmapped code, unsupported instructions, control flow in delay slots

TEST(Interpreter, UnmappedCodeInsideARunStopsTheRuntime) {
    struct Case {
        uint32_t pc;
        uint32_t word;
        std::string reason;
        uint32_t stopped_pc;
    };
    // Each word sits in the last mapped slot. A plain instruction fails when the next one is
    // fetched, a branch when its delay slot is fetched, and the two have different messages.
    // Either way pc is left on the unmapped address and the one instruction before it is counted.
    const Case cases[] = {
        {kRamEnd - 4, kDelayMark, "Interpreter reached unmapped guest address " + hex32(kRamEnd), kRamEnd},
        {kRamEnd - 4, beq(zero, zero, 4), "Interpreter reached unmapped delay slot at " + hex32(kRamEnd), kRamEnd},
        {0x00013FFC, kDelayMark, "Interpreter reached unmapped guest address 0x00014000", 0x00014000},
        {0x00013FFC, jr(ra), "Interpreter reached unmapped delay slot at 0x00014000", 0x00014000},
    };
    for (const Case& c : cases) {
        Machine m;
        m.write(c.pc, {c.word});
        reset_interpreter_stats();
        EXPECT_EQ(exit_name(m.run(c.pc, 100)), "Stopped") << c.reason;
        EXPECT_EQ(m.runtime->stop_reason(), c.reason);
        EXPECT_EQ(m.ctx().pc, c.stopped_pc) << c.reason;
        EXPECT_EQ(interpreter_stats().instructions, 1u) << c.reason;
    }
}

TEST(Interpreter, ControlFlowInADelaySlotIsReported) {
    // For this check syscall counts as control flow. break does not: in a delay slot it gets the
    // executor's own report, as the next test shows.
    const uint32_t delay_words[] = {jr(ra), beq(zero, zero, 1), j(kCode), jal(kCode), syscall(), bc1(1, 2), bv(0, 1, 2)};
    for (const uint32_t delay : delay_words) {
        Machine m;
        // The branch is a jal because it would overwrite ra, which makes it visible whether the
        // branch had taken effect before the report.
        m.write(kCode, {jal(kCode + 0x100), delay});
        m.reg(ra) = 0x1234;
        reset_interpreter_stats();
        EXPECT_EQ(exit_name(m.run(kCode, 100)), "Stopped") << hex32(delay);
        EXPECT_EQ(m.runtime->stop_reason(), "Unsupported Allegrex instruction " + hex32(delay) + " at " +
                                                 hex32(kCode + 4) + ": control flow in delay slot");
        EXPECT_EQ(m.ctx().pc, kCode + 4);
        // Only the jal is counted; the rejected word in its delay slot is not.
        EXPECT_EQ(interpreter_stats().instructions, 1u);
        // Found before the branch is worked out: the link is not written.
        EXPECT_EQ(m.reg(ra), 0x1234u) << hex32(delay);
    }
}

TEST(Interpreter, UnsupportedInstructionStopsWithTheExecutorsReport) {
    struct Case {
        const char* name;
        std::vector<uint32_t> code;
        uint32_t at;
        std::string text;
        // Includes the unsupported instruction itself: one mark plus the syscall is 2, and jal
        // plus break is 2.
        uint64_t instructions;
        // A syscall after a mark leaves ra alone. With break in the delay slot the jal has already
        // linked, and with no hook taking over, that link stays, unlike in the control-flow case
        // above.
        uint32_t ra_after;
    };
    const Case cases[] = {
        {"syscall", {kDelayMark, syscall()}, kCode + 4, "syscall not interpreted", 2, 0x1234},
        {"break in a delay slot keeps the link", {jal(kCode + 0x100), break_()}, kCode + 4, "break not interpreted", 2,
         kCode + 8},
    };
    for (const Case& c : cases) {
        Machine m;
        for (size_t i = 0; i < c.code.size(); ++i) {
            m.write(kCode + 4 * static_cast<uint32_t>(i), {c.code[i]});
        }
        m.reg(ra) = 0x1234;
        reset_interpreter_stats();
        EXPECT_EQ(exit_name(m.run(kCode, 100)), "Stopped") << c.name;
        // The report quotes the last word of the code, so a new case must put its unsupported
        // instruction at the end.
        EXPECT_EQ(m.runtime->stop_reason(), "Unsupported Allegrex instruction " + hex32(c.code.back()) + " at " +
                                                 hex32(c.at) + ": " + c.text);
        EXPECT_EQ(m.ctx().pc, c.at) << c.name;
        EXPECT_EQ(interpreter_stats().instructions, c.instructions) << c.name;
        EXPECT_EQ(m.reg(ra), c.ra_after) << c.name;
    }
}

// What the hook of these tests does: like an overlay load, it makes the
// reported address runnable, here by writing a supported instruction there.
uint32_t g_hook_replacement = 0;
// The hook has no parameter for test state, so its calls are recorded here. Tests clear the list
// before they run, since it survives from one case to the next.
std::vector<uint32_t> g_hook_calls;

// Returning true tells the interpreter that the hook took over: the run ends with BackToDispatcher
// instead of stopping the runtime. A replacement of 0 means memory is left alone, so a nop, which
// is encoded as 0, cannot be used as the replacement.
bool replacing_hook(Runtime& runtime, AllegrexContext&, uint32_t pc, uint32_t) {
    g_hook_calls.push_back(pc);
    if (g_hook_replacement != 0) {
        runtime.memory.store32(pc, g_hook_replacement);
    }
    return true;
}

TEST(Interpreter, HookTakingOverAnInstructionResumesAtIt) {
    Machine m;
    m.write(kCode, {kDelayMark, syscall(), kDelayMark});
    const UnsupportedHookGuard guard(replacing_hook);
    g_hook_calls.clear();
    g_hook_replacement = 0;
    EXPECT_EQ(exit_name(m.run(kCode, 100)), "BackToDispatcher");
    EXPECT_FALSE(m.runtime->stopped());
    // The pc stays on the instruction that was taken over, not after it, so that the next run
    // executes whatever is now at that address.
    EXPECT_EQ(m.ctx().pc, kCode + 4);
    EXPECT_EQ(g_hook_calls, std::vector<uint32_t>{kCode + 4});
}

// A delay-slot instruction that the hook takes over must not lose its branch:
// the run resumes at the branch with the link undone, and running again
// takes the branch and its delay slot once each.
TEST(Interpreter, HookTakingOverADelaySlotKeepsTheBranch) {
    // Matches the branch offset of 63 used below: kCode + 4 + 63 * 4 = kCode + 0x100.
    constexpr uint32_t kTarget = kCode + 0x100;
    struct Case {
        const char* name;
        uint32_t branch;
        uint32_t delay;
        uint32_t s0_value;
        uint32_t ra_value;
        // Where the second run ends; for the branch that is not taken this is kCode + 8, the
        // fall-through address.
        uint32_t target;
        uint32_t link;
    };
    // In two rows an undone link decides the result. jalr with rd = rs would otherwise jump to
    // kCode + 8, since s0 no longer held the target. bltzal on ra would see the positive link
    // instead of the negative value and not be taken.
    const Case cases[] = {
        {"unsupported delay slot of jal", jal(kTarget), break_(), 0, 0x1234, kTarget, ra},
        {"unsupported delay slot of jalr rd = rs", jalr(s0, s0), break_(), kTarget, 0x1234, kTarget, s0},
        {"unsupported delay slot of bltzal on ra", bltzal(ra, 63), break_(), 0, 0xFFFFFFF0, kTarget, ra},
        {"unsupported delay slot of a branch not taken", bne(zero, zero, 63), break_(), 0, 0x1234, kCode + 8, 0},
        {"unsupported delay slot of a likely branch", beql(zero, zero, 63), break_(), 0, 0x1234, kTarget, 0},
        {"control flow in the delay slot", beq(zero, zero, 63), jr(ra), 0, 0x1234, kTarget, 0},
    };
    for (const Case& c : cases) {
        Machine m;
        m.write(kCode, {c.branch, c.delay, kDelayMark});
        // Both possible ends are registered, so the second run stops right after the branch and
        // its delay slot, and the mark at kCode + 8 is not executed.
        m.mark(kTarget);
        m.mark(kCode + 8);
        m.reg(s0) = c.s0_value;
        m.reg(ra) = c.ra_value;
        const UnsupportedHookGuard guard(replacing_hook);
        g_hook_calls.clear();
        g_hook_replacement = kDelayMark;

        EXPECT_EQ(exit_name(m.run(kCode, 100)), "BackToDispatcher") << c.name;
        EXPECT_EQ(m.ctx().pc, kCode) << c.name;
        EXPECT_EQ(m.reg(s0), c.s0_value) << c.name;
        EXPECT_EQ(m.reg(ra), c.ra_value) << c.name;
        // The hook is given the address of the delay slot, although the run resumes at the branch
        // before it.
        EXPECT_EQ(g_hook_calls, std::vector<uint32_t>{kCode + 4}) << c.name;

        // The dispatcher finds nothing at the branch and interprets it again.
        EXPECT_EQ(exit_name(interpret_allegrex(*m.runtime, m.ctx(), 100)), "BackToDispatcher") << c.name;
        // Continues from the pc and registers that the first run left, which is why run() is not
        // used for the second one.
        EXPECT_EQ(m.ctx().pc, c.target) << c.name;
        // Exactly one mark: the replaced delay slot did not run during the first attempt and ran
        // once in the second.
        EXPECT_EQ(m.reg(t9), 1u) << c.name;
        if (c.link != 0) {
            EXPECT_EQ(m.reg(c.link), kCode + 8) << c.name;
        }
        EXPECT_FALSE(m.runtime->stopped()) << c.name;
        // Still the one call from the first run, as the replacement is an instruction the
        // interpreter supports.
        EXPECT_EQ(g_hook_calls.size(), 1u) << c.name;
    }
}

TEST(Interpreter, GuestMemoryErrorsPassThroughUncounted) {
    Machine m;
    // The load reads guest address 0, which is not mapped, so guest memory throws in the middle of
    // the run.
    m.write(kCode, {kDelayMark, kDelayMark, lw(t0, 0, zero), kDelayMark});
    reset_interpreter_stats();
    EXPECT_THROW(m.run(kCode, 100), Error);
    // The pc names the instruction that failed, so the handler of the exception can tell where the
    // guest was.
    EXPECT_EQ(m.ctx().pc, kCode + 8);
    const InterpreterStats stats = interpreter_stats();
    EXPECT_EQ(stats.entries, 1u);
    // The two marks before the load did run, but a run left through an exception adds none of its
    // instructions. Its entry is still counted, and its address appears in the profile with 0
    // instructions.
    EXPECT_EQ(stats.instructions, 0u);
    EXPECT_EQ(interpreter_entry_profile(), (std::vector<std::pair<uint32_t, uint64_t>>{{kCode, 0}}));
}

// ---- programs

// sum = 1 + ... + 100, through a leaf call per step; ends at registered code.
void write_sum_program(Machine& m) {
    // Lies beyond the last word of the main program at +0x20, so the two pieces of code do not
    // overlap.
    constexpr uint32_t kLeaf = kCode + 0x40;
    // The delay slot of jal copies s0 to a0 before the leaf starts. The bgtz at +0x14 counts from
    // its delay slot at +0x18, so -4 leads back to +0x08, and the loop ends when s0 reaches 0.
    m.write(kCode, {
                       addiu(s0, zero, 100),  // +0x00
                       addiu(v0, zero, 0),    // +0x04
                       jal(kLeaf),            // +0x08 loop
                       addu(a0, s0, zero),    // +0x0C
                       addiu(s0, s0, -1),     // +0x10
                       bgtz(s0, -4),          // +0x14
                       nop(),                 // +0x18
                       jr(s7),                // +0x1C
                       nop(),                 // +0x20
                   });
    // The addition sits in the delay slot of the return, so it still runs before the caller
    // continues at +0x10.
    m.write(kLeaf, {jr(ra), addu(v0, v0, a0)});
    // The exit address is kept in s7 because each jal overwrites ra.
    m.reg(s7) = kData;
    m.mark(kData);
}
// Two instructions of setup, then seven per step (jal and its delay slot, jr and its delay slot,
// addiu, bgtz, nop), then jr with its nop: 704 in all.
constexpr uint64_t kSumProgramInstructions = 2 + 100 * 7 + 2;

TEST(Interpreter, RunsALoopWithCallsToTheEnd) {
    Machine m;
    write_sum_program(m);
    reset_interpreter_stats();
    EXPECT_EQ(exit_name(m.run(kCode, 100000)), "BackToDispatcher");
    EXPECT_EQ(m.ctx().pc, kData);
    EXPECT_EQ(m.reg(v0), 5050u);
    EXPECT_EQ(interpreter_stats().instructions, kSumProgramInstructions);
}

TEST(Interpreter, SmallBudgetsResumeWhereTheyStopped) {
    // As the dispatcher does it: call again from the context's pc until code
    // that is registered is reached.
    for (const uint64_t budget : {1u, 2u, 7u, 50u}) {
        Machine m;
        write_sum_program(m);
        reset_interpreter_stats();
        // Set once before the loop; each later call starts at the pc where the last one stopped.
        m.ctx().pc = kCode;
        uint64_t calls = 0;
        InterpreterExit exit = InterpreterExit::BudgetExhausted;
        // The call limit keeps a run that makes no progress from looping forever. Each call
        // executes at least one instruction, so 704 calls are enough even with a budget of 1.
        while (exit == InterpreterExit::BudgetExhausted && calls < 10000) {
            exit = interpret_allegrex(*m.runtime, m.ctx(), budget);
            ++calls;
        }
        EXPECT_EQ(exit_name(exit), "BackToDispatcher") << budget;
        EXPECT_EQ(m.reg(v0), 5050u) << budget;
        // The total is the same for every budget, which shows that no instruction is lost or
        // repeated where one call ends and the next begins.
        EXPECT_EQ(interpreter_stats().instructions, kSumProgramInstructions) << budget;
        EXPECT_EQ(interpreter_stats().entries, calls) << budget;
    }
}

TEST(Interpreter, RunsACompiledGuestFunction) {
    const Elf32Image program = Elf32Image::from_file(guest_kit::program_file("fixed_demo.elf"));
    const guest_kit::SymbolMap symbols = guest_kit::SymbolMap::load("fixed_demo");
    Machine m;
    program.load_into(m.runtime->memory, 0);
    m.mark(kData);
    // Follows the guest calling convention: pointer in a0, count in a1, and the result in v0. With
    // ra on a registered address, the function's own return ends the run.
    m.reg(a0) = symbols.address("weights");
    m.reg(a1) = 4;
    m.reg(ra) = kData;
    EXPECT_EQ(exit_name(m.run(symbols.address("sum_words"), 10000)), "BackToDispatcher");
    EXPECT_EQ(m.ctx().pc, kData);
    EXPECT_EQ(m.reg(v0), 1u + 2 + 3 + 4);
}

TEST(Interpreter, RunsCodeThatTheGuestOrALoaderRewrote) {
    Machine m;
    constexpr uint32_t kPatched = kCode + 0x20;
    constexpr uint32_t kNew = addiu(v0, zero, 2);
    // Builds the new instruction word, 0x24020002, from its two halves, stores it at s6 + 0x20,
    // which is kPatched, and jumps there. These five words end at +0x14, before the patched code.
    m.write(kCode, {lui(t1, kNew >> 16), ori(t1, t1, kNew & 0xFFFF), sw(t1, 0x20, s6), j(kPatched), nop()});
    m.write(kPatched, {addiu(v0, zero, 1), jr(s7), nop()});
    m.reg(s6) = kCode;
    m.reg(s7) = kData;
    m.mark(kData);

    // The old instruction is run (and decoded) first.
    EXPECT_EQ(exit_name(m.run(kPatched, 100)), "BackToDispatcher");
    EXPECT_EQ(m.reg(v0), 1u);
    // Then the guest stores a new one over it and jumps there.
    EXPECT_EQ(exit_name(m.run(kCode, 100)), "BackToDispatcher");
    EXPECT_EQ(m.reg(v0), 2u);
    // Then a loader copies other code in.
    const uint32_t overlay[] = {addiu(v0, zero, 3)};
    // Only one word is copied, so the jr(s7) after it stays in place and still ends the run. The
    // bytes are passed in host order, which has to match the guest's for the word to decode as
    // intended.
    m.runtime->memory.copy_in(kPatched, std::span(reinterpret_cast<const uint8_t*>(overlay), sizeof overlay));
    EXPECT_EQ(exit_name(m.run(kPatched, 100)), "BackToDispatcher");
    EXPECT_EQ(m.reg(v0), 3u);

    // Two addresses 64 KiB apart, run in turn, keep their own instructions.
    m.write(kCode + 0x10000, {addiu(v0, zero, 7), jr(s7), nop()});
    m.write(kCode + 0x20000, {addiu(v0, zero, 8), jr(s7), nop()});
    // Alternating matters. Both addresses share their low 16 bits, 0x4000, so decoded instructions
    // kept under those bits alone would let one program return the other's value.
    for (int round = 0; round < 3; ++round) {
        m.run(kCode + 0x10000, 100);
        EXPECT_EQ(m.reg(v0), 7u);
        m.run(kCode + 0x20000, 100);
        EXPECT_EQ(m.reg(v0), 8u);
    }
}

// ---- statistics

TEST(InterpreterStats, EntryMessageOnceAfterStartAndAfterEachReset) {
    Machine m;
    m.fill(kCode, 16, nop());
    reset_interpreter_stats();
    // Three entries at two addresses print one message, naming the first address only.
    EXPECT_EQ(captured_stderr([&] {
                  m.run(kCode, 1);
                  m.run(kCode + 4, 1);
                  m.run(kCode, 1);
              }),
              entry_line(kCode));
    // Besides zeroing the counts, the reset allows the entry message to be printed again.
    reset_interpreter_stats();
    EXPECT_EQ(captured_stderr([&] {
                  m.run(kCode + 4, 1);
                  m.run(kCode + 8, 1);
              }),
              entry_line(kCode + 4));
    const InterpreterStats stats = interpreter_stats();
    EXPECT_EQ(stats.entries, 2u);
    EXPECT_EQ(stats.instructions, 2u);
    EXPECT_EQ(stats.unique_addresses, 2u);
}

TEST(InterpreterStats, ProfileHoldsAtMost4096Addresses) {
    Machine m;
    m.fill(kCode, 4200, nop());
    reset_interpreter_stats();
    const std::string printed = captured_stderr([&] {
        // Enters 4097 different addresses, one more than the profile holds, so the last one finds
        // no room.
        for (uint32_t i = 0; i <= 4096; ++i) {
            m.run(kCode + 4 * i, 1);
        }
        // Running the address that did not fit a second time must not add it either, while kCode,
        // already in the profile, keeps collecting instructions when it is full.
        m.run(kCode + 4 * 4096, 1);
        m.run(kCode, 1);
    });
    EXPECT_EQ(printed, entry_line(kCode));
    const InterpreterStats stats = interpreter_stats();
    // 4097 entries from the loop and two more after it. The totals include the runs whose address
    // has no place in the profile.
    EXPECT_EQ(stats.entries, 4099u);
    EXPECT_EQ(stats.instructions, 4099u);
    EXPECT_EQ(stats.unique_addresses, 4096u);
    const auto profile = interpreter_entry_profile();
    ASSERT_EQ(profile.size(), 4096u);
    // kCode ran twice and every other listed address once, so ordering by instructions puts it
    // first.
    EXPECT_EQ(profile.front(), std::make_pair(kCode, uint64_t{2}));
    uint64_t profiled = 0;
    for (const auto& [address, instructions] : profile) {
        EXPECT_NE(address, kCode + 4 * 4096);
        profiled += instructions;
    }
    // 4095 addresses with 1 instruction and kCode with 2. The two instructions missing from the
    // total of 4099 belong to the address that did not fit.
    EXPECT_EQ(profiled, 4097u);
}

TEST(InterpreterStats, ProfileAndReportOrderByInstructions) {
    Machine m;
    m.fill(kCode, 64, nop());
    reset_interpreter_stats();
    // The capture only keeps the entry message out of the test output. 0x20 runs before 0x10 with
    // the same count, so the expected order shows that ties go by address, and the two runs at
    // 0x30 are added together.
    captured_stderr([&] {
        m.run(kCode + 0x20, 3);
        m.run(kCode + 0x40, 5);
        m.run(kCode + 0x10, 3);
        m.run(kCode + 0x30, 1);
        m.run(kCode + 0x30, 1);
    });
    const std::vector<std::pair<uint32_t, uint64_t>> expected = {
        {kCode + 0x40, 5}, {kCode + 0x10, 3}, {kCode + 0x20, 3}, {kCode + 0x30, 2}};
    EXPECT_EQ(interpreter_entry_profile(), expected);
    // The argument limits the address lines, not the line of totals: 2 shows the top two, 0 shows
    // the totals alone, and 20 shows all four.
    EXPECT_EQ(captured_stderr([] { report_interpreter_stats(2); }),
              "[interpreter] instructions=13 entries=5 unique_addresses=4\n"
              "[interpreter] 0x08804040 instructions=5\n"
              "[interpreter] 0x08804010 instructions=3\n");
    EXPECT_EQ(captured_stderr([] { report_interpreter_stats(0); }),
              "[interpreter] instructions=13 entries=5 unique_addresses=4\n");
    EXPECT_EQ(captured_stderr([] { report_interpreter_stats(20); }),
              "[interpreter] instructions=13 entries=5 unique_addresses=4\n"
              "[interpreter] 0x08804040 instructions=5\n"
              "[interpreter] 0x08804010 instructions=3\n"
              "[interpreter] 0x08804020 instructions=3\n"
              "[interpreter] 0x08804030 instructions=2\n");

    reset_interpreter_stats();
    EXPECT_EQ(captured_stderr([] { report_interpreter_stats(20); }), "");
    EXPECT_TRUE(interpreter_entry_profile().empty());
    // An entry that runs nothing (its first instruction throws) still prints nothing.
    m.write(kCode, {lw(t0, 0, zero)});
    captured_stderr([&] { EXPECT_THROW(m.run(kCode, 1), Error); });
    // One entry was counted by now, so it is the instruction count of 0, not the entry count, that
    // keeps the report silent.
    EXPECT_EQ(captured_stderr([] { report_interpreter_stats(20); }), "");
    EXPECT_EQ(interpreter_stats().entries, 1u);
}

// ---- configuration: read once per process, so each scenario runs in a child

// The scenario runs in a child whose environment holds only the given
// interpreter switches.
void expect_in_child(const std::vector<std::pair<const char*, const char*>>& env,
                     const core_test::ChildBody& scenario) {
    core_test::expect_in_child([&]() -> std::string {
        // Switches inherited from the shell that started the tests are removed first, so a
        // developer's own settings cannot change a result. This has to happen before the scenario
        // calls the interpreter, because its first use fixes the configuration.
        for (const char* name : {"AMBREL_NO_INTERPRETER", "AMBREL_INTERPRETER_VERBOSE", "AMBREL_INTERPRETER_BUDGET",
                                 "AMBREL_INTERPRETER_WATCH", "AMBREL_INTERPRETER_WATCH_LIMIT",
                                 "AMBREL_INTERPRETER_WATCH_WORDS"}) {
            unsetenv(name);
        }
        for (const auto& [name, value] : env) {
            setenv(name, value, 1);
        }
        return scenario();
    });
}

// An empty string means success, as in the scenarios that return this value; otherwise the text
// shows both sides of the mismatch.
std::string compare(const std::string& what, const std::string& actual, const std::string& expected) {
    return actual == expected ? "" : what + ":\n" + actual + "\nexpected:\n" + expected;
}

TEST(InterpreterConfig, BudgetMustBeAWholeNonZeroNumber) {
    struct Case {
        const char* value;
        uint64_t budget;
    };
    // nullptr leaves the variable unset. Zero, trailing characters, a leading space, a sign and a
    // number too large for 64 bits fall back to 1024. Prefixes select the base, so 0x100 is 256
    // and 010 is octal 8.
    const Case cases[] = {{nullptr, 1024}, {"", 1024},     {"0", 1024},   {"12abc", 1024}, {" 5", 1024},
                          {"-5", 1024},    {"0x100", 256}, {"010", 8},    {"2048", 2048},  {"99999999999999999999", 1024}};
    for (const Case& c : cases) {
        std::vector<std::pair<const char*, const char*>> env;
        if (c.value != nullptr) {
            env.emplace_back("AMBREL_INTERPRETER_BUDGET", c.value);
        }
        expect_in_child(env, [&c]() -> std::string {
            if (interpreter_instruction_budget() != c.budget) {
                return "budget " + std::to_string(interpreter_instruction_budget());
            }
            // A call with budget 0 takes the configured one.
            Machine m;
            // 4096 nops are more than the largest budget in the table, 2048, so the budget and not
            // the end of the nops ends the run.
            m.fill(kCode, 4096, nop());
            captured_stderr([&] { m.run(kCode, 0); });
            return interpreter_stats().instructions == c.budget ? "" : "ran " + std::to_string(interpreter_stats().instructions);
        });
    }
}

TEST(InterpreterConfig, EnabledFlagAndItsOverride) {
    struct Case {
        bool disabled_by_environment;
    };
    for (const Case c : {Case{false}, Case{true}}) {
        std::vector<std::pair<const char*, const char*>> env;
        if (c.disabled_by_environment) {
            env.emplace_back("AMBREL_NO_INTERPRETER", "");
        }
        expect_in_child(env, [c]() -> std::string {
            if (interpreter_fallback_enabled() == c.disabled_by_environment) {
                return "enabled flag at start";
            }
            // Passing the disabled flag switches to the opposite of the starting state: a process
            // that started disabled is enabled here, and the other way round.
            set_interpreter_fallback_enabled(c.disabled_by_environment);
            return interpreter_fallback_enabled() == c.disabled_by_environment ? "" : "override";
        });
    }
}

TEST(InterpreterConfig, ReadOnceOnFirstUse) {
    // The override reads the configuration first, so it is not undone later.
    expect_in_child({{"AMBREL_INTERPRETER_BUDGET", "0x10"}}, []() -> std::string {
        // First use of the interpreter in this process, so the budget of 0x10 is read here, before
        // the environment changes below.
        set_interpreter_fallback_enabled(false);
        setenv("AMBREL_INTERPRETER_BUDGET", "0x20", 1);
        // A second reading would find nothing that disables the interpreter and would turn it on
        // again, losing the override.
        unsetenv("AMBREL_NO_INTERPRETER");
        if (interpreter_instruction_budget() != 16) {
            return "budget re-read";
        }
        return interpreter_fallback_enabled() ? "enabled flag re-read" : "";
    });
}

TEST(InterpreterConfig, VerboseAnnouncesEveryNewEntryAddress) {
    // The value is "0" and the messages still appear, so setting the variable to 0 does not turn
    // verbose output off.
    expect_in_child({{"AMBREL_INTERPRETER_VERBOSE", "0"}}, []() -> std::string {
        Machine m;
        m.fill(kCode, 16, nop());
        const std::string printed = captured_stderr([&] {
            m.run(kCode, 1);
            m.run(kCode + 4, 1);
            // This address was announced by the first run, so it prints nothing more.
            m.run(kCode, 1);
        });
        return compare("printed", printed, entry_line(kCode) + entry_line(kCode + 4));
    });
}

// Hits are counted for each watched address separately, starting at 1. The tail holds the memory
// words, if any, that follow the registers.
std::string watch_line(uint32_t pc, uint64_t hit, const std::string& tail = "") {
    // Registers as set by watch_machine: v0=2, a0, a1..a3=5..7, s0..s2=16..18, ra=31.
    return "[watch] " + hex32(pc) + " #" + std::to_string(hit) + " v0=0x00000002 a0=" + hex32(kData) +
           " a1=0x00000005 a2=0x00000006 a3=0x00000007 s0=0x00000010 s1=0x00000011 s2=0x00000012 ra=0x0000001F" +
           tail + "\n";
}

std::unique_ptr<Machine> watch_machine() {
    auto m = std::make_unique<Machine>();
    m->fill(kCode, 16, nop());
    // Each register holds its own number, so a watch line that printed the wrong register would
    // show a different value. a0 is set apart because it must point to readable memory.
    for (const uint32_t r : {2u, 5u, 6u, 7u, 16u, 17u, 18u, 31u}) {
        m->reg(r) = r;
    }
    m->reg(a0) = kData;
    // 80 words are more than the 64 a watch line can show, and each value carries its index, so
    // both the cap and the offsets can be checked.
    for (uint32_t k = 0; k < 80; ++k) {
        m->runtime->memory.store32(kData + 4 * k, 0xA0000000 + k);
    }
    return m;
}

TEST(InterpreterConfig, WatchListStopsAtTheFirstWordThatIsNoNumber) {
    // Commas and spaces both separate entries, and naming 0x08804008 twice does not double its
    // lines. Parsing ends at "junk", so 0x08804010 is not watched although the six instructions of
    // each run pass it.
    expect_in_child({{"AMBREL_INTERPRETER_WATCH", "0x08804008,0x08804000, 0x08804008 junk 0x08804010"},
                     {"AMBREL_INTERPRETER_WATCH_LIMIT", "2"}},
                    []() -> std::string {
                        const auto m = watch_machine();
                        const std::string printed = captured_stderr([&] {
                            for (int round = 0; round < 4; ++round) {
                                m->run(kCode, 6);
                            }
                        });
                        // Lines come in the order of execution, not of the list. The limit of 2
                        // holds per address, so four rounds print two lines for each of the two
                        // addresses.
                        return compare("printed", printed,
                                       entry_line(kCode) + watch_line(kCode, 1) + watch_line(kCode + 8, 1) +
                                           watch_line(kCode, 2) + watch_line(kCode + 8, 2));
                    });
}

TEST(InterpreterConfig, WatchLimitAndWords) {
    std::string nine_words = "\n         [a0]";
    for (uint32_t k = 0; k < 9; ++k) {
        // Eight words fit on a line; the ninth, at offset 0x20, starts a new one indented to line
        // up under the first.
        if (k == 8) {
            nine_words += "\n              ";
        }
        char word[32];
        std::snprintf(word, sizeof word, " +%x=0x%08X", 4 * k, 0xA0000000 + k);
        nine_words += word;
    }
    struct Case {
        const char* limit;
        const char* words;
        uint32_t a0;
        int rounds;
        int lines;
        std::string tail;
    };
    // A limit of 0 means no limit, and text without a number falls back to 40. Unlike the budget,
    // a number followed by other text is accepted here: "3 lines" counts as 3 and "9 words" as 9.
    const Case cases[] = {
        {"0", nullptr, kData, 50, 50, ""},
        {"abc", nullptr, kData, 45, 40, ""},
        {"3 lines", "9 words", kData, 5, 3, nine_words},
        {nullptr, "9", 0, 2, 2, ""},  // a0 outside guest memory: no words
    };
    for (const Case& c : cases) {
        std::vector<std::pair<const char*, const char*>> env = {{"AMBREL_INTERPRETER_WATCH", "0x08804004"}};
        if (c.limit != nullptr) {
            env.emplace_back("AMBREL_INTERPRETER_WATCH_LIMIT", c.limit);
        }
        if (c.words != nullptr) {
            env.emplace_back("AMBREL_INTERPRETER_WATCH_WORDS", c.words);
        }
        expect_in_child(env, [&c]() -> std::string {
            const auto m = watch_machine();
            m->reg(a0) = c.a0;
            const std::string printed = captured_stderr([&] {
                for (int round = 0; round < c.rounds; ++round) {
                    // Three instructions from kCode pass the watched kCode + 4 once, so each round
                    // gives one hit.
                    m->run(kCode, 3);
                }
            });
            std::string expected = entry_line(kCode);
            for (int hit = 1; hit <= c.lines; ++hit) {
                std::string line = watch_line(kCode + 4, static_cast<uint64_t>(hit), c.tail);
                if (c.a0 != kData) {
                    // Skips the four characters of " a0=" and replaces the ten of the address, 0x
                    // and eight digits, since watch_line assumes a0 is kData.
                    line.replace(line.find(" a0=") + 4, 10, hex32(c.a0));
                }
                expected += line;
            }
            return compare("printed", printed, expected);
        });
    }
}

TEST(InterpreterConfig, WatchWordsAreCappedAt64) {
    expect_in_child({{"AMBREL_INTERPRETER_WATCH", "0x08804000"}, {"AMBREL_INTERPRETER_WATCH_WORDS", "100"}},
                    []() -> std::string {
                        const auto m = watch_machine();
                        // The watched address is the entry itself, so a single instruction is
                        // enough to produce the line.
                        const std::string printed = captured_stderr([&] { m->run(kCode, 1); });
                        size_t words = 0;
                        // Each word is printed with a leading " +", which appears nowhere else in
                        // the output, so counting it counts the words.
                        for (size_t at = printed.find(" +"); at != std::string::npos; at = printed.find(" +", at + 1)) {
                            ++words;
                        }
                        if (words != 64) {
                            return "words shown: " + std::to_string(words);
                        }
                        // The 64th word has index 63, so its offset is 63 * 4 = 0xfc and its value
                        // 0xA000003F. The newline in the pattern shows that nothing follows it.
                        return printed.find(" +fc=0xA000003F\n") != std::string::npos ? "" : "last word: " + printed;
                    });
}

}  // namespace
}  // namespace ambrel
