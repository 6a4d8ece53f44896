// The interpreter's blocks against a plain reference that fetches, decodes
// and executes one instruction at a time: random instruction sequences over
// random register and memory states, and the kit's guest programs. Both run
// on their own runtime from the same state and must leave the same context,
// memory, exit, stop reason and instruction count after every call.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/decoder.h"
#include "core/elf_image.h"
#include "core/error.h"
#include "core/interpreter.h"
#include "core/runtime.h"
#include "core/semantics.h"
#include "tests/core/guest_code.h"
#include "tests/guest/guest_program.h"

namespace ambrel {
namespace {

using guest_code::i_type;
using guest_code::r_type;

constexpr uint32_t kRamSize = 0x2000000;
constexpr uint32_t kCode = 0x08804000;
constexpr uint32_t kCodeBytes = 0x1000;
constexpr uint32_t kData = 0x08900000;
constexpr uint32_t kDataBytes = 0x1000;
// Registers the random code reads its bases from and never writes.
constexpr uint32_t kDataBase = 16;
constexpr uint32_t kCodeBase = 17;

void host_stub(CorpusRuntime&, AllegrexContext&) {}

// ---- the reference: one instruction at a time, as the interpreter is defined

struct Outcome {
    InterpreterExit exit;
    uint64_t instructions;
};

bool reference_branch(const AllegrexContext& c, const DecodedInstruction& b, uint32_t pc, uint32_t& target,
                      uint32_t& link, bool& likely) {
    const int32_t rs = static_cast<int32_t>(c.gpr[b.rs]);
    const uint32_t rt = c.gpr[b.rt];
    const uint32_t near = pc + 4 + (static_cast<uint32_t>(static_cast<int16_t>(b.imm)) << 2);
    const bool fpu = (c.fcr31 >> 23) & 1;
    const bool vfpu = (c.vfpu_ctrl[kVfpuCc] >> ((b.word >> 18) & 7)) & 1;
    using Op = AllegrexOp;
    target = near;
    link = 0;
    likely = false;
    switch (b.op) {
    case Op::J:
    case Op::Jal:
        target = ((pc + 4) & 0xF0000000u) | (b.target << 2);
        link = b.op == Op::Jal ? 31 : 0;
        return true;
    case Op::Jr:
    case Op::Jalr:
        target = c.gpr[b.rs];
        link = b.op == Op::Jalr ? (b.rd != 0 ? b.rd : 31) : 0;
        return true;
    case Op::Beql: likely = true; [[fallthrough]];
    case Op::Beq: return static_cast<uint32_t>(rs) == rt;
    case Op::Bnel: likely = true; [[fallthrough]];
    case Op::Bne: return static_cast<uint32_t>(rs) != rt;
    case Op::Blezl: likely = true; [[fallthrough]];
    case Op::Blez: return rs <= 0;
    case Op::Bgtzl: likely = true; [[fallthrough]];
    case Op::Bgtz: return rs > 0;
    case Op::Bltzl: likely = true; [[fallthrough]];
    case Op::Bltz: return rs < 0;
    case Op::Bgezl: likely = true; [[fallthrough]];
    case Op::Bgez: return rs >= 0;
    case Op::Bltzall: likely = true; [[fallthrough]];
    case Op::Bltzal: link = 31; return rs < 0;
    case Op::Bgezall: likely = true; [[fallthrough]];
    case Op::Bgezal: link = 31; return rs >= 0;
    case Op::Bc1fl: likely = true; [[fallthrough]];
    case Op::Bc1f: return !fpu;
    case Op::Bc1tl: likely = true; [[fallthrough]];
    case Op::Bc1t: return fpu;
    case Op::Bvfl: likely = true; [[fallthrough]];
    case Op::Bvf: return !vfpu;
    case Op::Bvtl: likely = true; [[fallthrough]];
    case Op::Bvt: return vfpu;
    default: ADD_FAILURE() << "not a branch: " << b.mnemonic; return false;
    }
}

Outcome reference_interpret(Runtime& rt, AllegrexContext& c, uint64_t budget) {
    if (!rt.memory.contains(c.pc, 4)) {
        return {InterpreterExit::UnmappedPc, 0};
    }
    uint64_t n = 0;
    uint32_t pc = c.pc;
    const auto finish = [&](InterpreterExit exit) { return Outcome{exit, n}; };
    const auto after_failure = [&] {
        return finish(rt.stopped() ? InterpreterExit::Stopped : InterpreterExit::BackToDispatcher);
    };
    for (;;) {
        if (n != 0 && rt.has_function(pc)) {
            c.pc = pc;
            return finish(InterpreterExit::BackToDispatcher);
        }
        if (n >= budget) {
            c.pc = pc;
            return finish(InterpreterExit::BudgetExhausted);
        }
        c.pc = pc;
        if (!rt.memory.contains(pc, 4)) {
            rt.stop("Interpreter reached unmapped guest address " + hex32(pc));
            return finish(InterpreterExit::Stopped);
        }
        const DecodedInstruction insn = decode_allegrex(rt.memory.load32(pc));
        if (!insn.has_delay_slot()) {
            const bool went_on = execute_interpreted_instruction(rt, c, insn, pc);
            n += 1;
            if (!went_on) {
                return after_failure();
            }
            pc += 4;
            continue;
        }
        const uint32_t slot_pc = pc + 4;
        if (!rt.memory.contains(slot_pc, 4)) {
            c.pc = slot_pc;
            rt.stop("Interpreter reached unmapped delay slot at " + hex32(slot_pc));
            n += 1;
            return finish(InterpreterExit::Stopped);
        }
        const DecodedInstruction slot = decode_allegrex(rt.memory.load32(slot_pc));
        if (slot.is_control_flow()) {
            c.pc = slot_pc;
            rt.unsupported(slot_pc, slot.word, "control flow in delay slot");
            n += 1;
            if (!rt.stopped()) {
                c.pc = pc;
            }
            return after_failure();
        }
        uint32_t target = 0;
        uint32_t link = 0;
        bool likely = false;
        const bool taken = reference_branch(c, insn, pc, target, link, likely);
        const uint32_t saved_link = c.gpr[link];
        if (link != 0) {
            c.gpr[link] = pc + 8;
        }
        if (!taken && likely) {
            n += 1;
            pc += 8;
            continue;
        }
        c.pc = slot_pc;
        const bool went_on = execute_interpreted_instruction(rt, c, slot, slot_pc);
        n += 2;
        if (!went_on) {
            // Reported in the delay slot and taken over by the hook: the
            // branch runs again, with its link undone.
            if (!rt.stopped()) {
                if (link != 0) {
                    c.gpr[link] = saved_link;
                }
                c.pc = pc;
            }
            return after_failure();
        }
        pc = taken ? target : pc + 8;
    }
}

// ---- two runtimes from one state

struct Pair {
    std::unique_ptr<Runtime> blocks = std::make_unique<Runtime>(kRamSize);
    std::unique_ptr<Runtime> reference = std::make_unique<Runtime>(kRamSize);

    template <typename Each>
    void both(Each each) {
        each(*blocks);
        each(*reference);
    }
};

// Runs calls on one runtime: after a stop, or after reaching registered code
// (which the driver skips by two words), or after at most `calls` calls.
struct Trace {
    std::vector<Outcome> outcomes;
    std::vector<AllegrexContext> contexts;
    std::vector<std::string> reasons;
};

template <typename Engine>
Trace drive(Runtime& rt, uint64_t budget, uint32_t calls, Engine engine) {
    Trace trace;
    AllegrexContext& c = rt.cpu();
    for (uint32_t call = 0; call < calls; ++call) {
        // Code that jumped into its data may reach outside guest memory: both
        // engines must then throw the same error (their counts are not kept).
        Outcome outcome{InterpreterExit::Stopped, 0};
        std::string error;
        try {
            outcome = engine(rt, c, budget);
        } catch (const Error& e) {
            error = e.what();
            outcome = {InterpreterExit::Stopped, 0};
        }
        trace.outcomes.push_back(outcome);
        trace.contexts.push_back(c);
        trace.reasons.push_back(error.empty() ? rt.stop_reason() : "error: " + error);
        if (!error.empty()) {
            break;
        }
        if (outcome.exit == InterpreterExit::Stopped || outcome.exit == InterpreterExit::UnmappedPc) {
            break;
        }
        if (outcome.exit == InterpreterExit::BackToDispatcher) {
            if (!rt.has_function(c.pc)) {
                break;
            }
            c.pc += 8;
        }
    }
    return trace;
}

Outcome block_engine(Runtime& rt, AllegrexContext& c, uint64_t budget) {
    const uint64_t before = interpreter_stats().instructions;
    const InterpreterExit exit = interpret_allegrex(rt, c, budget);
    return {exit, interpreter_stats().instructions - before};
}

std::vector<uint8_t> bytes_at(const Runtime& rt, uint32_t address, uint32_t size) {
    std::vector<uint8_t> out(size);
    rt.memory.copy_out(address, out);
    return out;
}

// Compares both runs call by call; the label names the case.
void expect_same(const Pair& p, const Trace& a, const Trace& b, const std::string& label,
                 const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
    ASSERT_EQ(a.outcomes.size(), b.outcomes.size()) << label;
    for (size_t i = 0; i < a.outcomes.size(); ++i) {
        EXPECT_EQ(static_cast<int>(a.outcomes[i].exit), static_cast<int>(b.outcomes[i].exit)) << label << " call " << i;
        EXPECT_EQ(a.outcomes[i].instructions, b.outcomes[i].instructions) << label << " call " << i;
        EXPECT_EQ(a.reasons[i], b.reasons[i]) << label << " call " << i;
        EXPECT_EQ(a.contexts[i].pc, b.contexts[i].pc) << label << " call " << i;
        for (uint32_t r = 0; r < 32; ++r) {
            EXPECT_EQ(a.contexts[i].gpr[r], b.contexts[i].gpr[r]) << label << " call " << i << " r" << r;
        }
        if (std::memcmp(&a.contexts[i], &b.contexts[i], sizeof(AllegrexContext)) != 0) {
            uint32_t words[2][sizeof(AllegrexContext) / 4];
            std::memcpy(words[0], &a.contexts[i], sizeof(AllegrexContext));
            std::memcpy(words[1], &b.contexts[i], sizeof(AllegrexContext));
            uint32_t at = 0;
            while (words[0][at] == words[1][at]) {
                ++at;
            }
            ADD_FAILURE() << label << " call " << i << ": FPU, VFPU or hi/lo differ, first at word " << at
                          << " of the context: " << hex32(words[0][at]) << " against " << hex32(words[1][at]);
        }
    }
    for (const auto& [address, size] : ranges) {
        EXPECT_TRUE(bytes_at(*p.blocks, address, size) == bytes_at(*p.reference, address, size))
            << label << " memory at " << hex32(address);
    }
}

// ---- random code

// Single-precision values that the FPU and VFPU treat apart: signed zeros,
// infinities, quiet and signalling NaNs of both signs, subnormals, the
// extremes of the normals, halves (for the rounding modes) and the edges of
// the word conversions.
constexpr uint32_t kSpecialFloats[] = {
    0x00000000u, 0x80000000u, 0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFFBFFFFFu,
    0x7FC12345u, 0x00000001u, 0x807FFFFFu, 0x00400000u, 0x00800000u, 0x80800000u, 0x7F7FFFFFu, 0xFF7FFFFFu,
    0x3F800000u, 0xBF800000u, 0x3F000000u, 0xBF000000u, 0x40200000u, 0xC0200000u, 0x3FC00000u, 0x4F000000u,
    0xCF000000u, 0x4EFFFFFFu, 0xCF000001u, 0x4F800000u, 0x501502F9u, 0x2E000000u, 0x1E000000u, 0x5E000000u,
};

class CodeMaker {
public:
    // floats: mostly FPU and VFPU instructions of every kind, over operands
    // that are often special values, with prefixes pending at the start.
    explicit CodeMaker(uint32_t seed, bool floats = false) : random(seed), floats(floats) {}

    uint32_t pick(uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound - 1)(random); }
    uint32_t word() { return static_cast<uint32_t>(random()); }
    bool chance(uint32_t percent) { return pick(100) < percent; }

    // A register the code may write: never the two bases.
    uint32_t dest() {
        const uint32_t r = pick(14);
        return r == 0 && chance(70) ? 1 : r;
    }
    uint32_t src() { return chance(10) ? pick(32) : pick(14); }

    uint32_t vfpu_size_bits() {
        static constexpr uint32_t kSizes[] = {0, 1u << 7, 1u << 15, (1u << 15) | (1u << 7)};
        return kSizes[pick(4)];
    }

    // A prefix word: the one at rest, the common forms (a swizzle, negated
    // or absolute lanes, constants, a write mask, saturation) or any.
    uint32_t prefix_word(uint32_t which) {
        if (which == 2) {
            switch (pick(4)) {
            case 0: return 0;
            case 1: return (pick(16) << 8);
            case 2: return pick(256);
            default: return word() & 0xFFF;
            }
        }
        switch (pick(6)) {
        case 0: return 0xE4;
        case 1: return pick(256);
        case 2: return 0xE4 | (pick(16) << 16);
        case 3: return 0xE4 | (pick(16) << 8);
        case 4: return pick(256) | (pick(16) << 12) | (pick(16) << 8);
        default: return word() & 0xFFFFF;
        }
    }

    // FPU and VFPU instructions of every kind the blocks run themselves,
    // and some that the plain executor runs for them.
    uint32_t float_op() {
        const uint32_t ft = pick(32);
        const uint32_t fs = pick(32);
        const uint32_t fd = pick(32);
        const uint32_t vd = pick(128);
        const uint32_t vs = pick(128);
        const uint32_t vt = pick(128);
        switch (pick(24)) {
        case 0:
        case 1: {
            static constexpr uint32_t kFuncts[] = {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 36};
            return (17u << 26) | (16u << 21) | (ft << 16) | (fs << 11) | (fd << 6) | kFuncts[pick(std::size(kFuncts))];
        }
        case 2: return (17u << 26) | (20u << 21) | (fs << 11) | (fd << 6) | 32;
        case 3: return (17u << 26) | (16u << 21) | (ft << 16) | (fs << 11) | 0x30 | pick(16);
        case 4: {
            // mfc1, mtc1, cfc1 and ctc1 (of fcr31, now and then of another).
            const uint32_t kind = pick(4) * 2;
            const uint32_t control = kind == 2 || kind == 6 ? (chance(95) ? 31 : pick(32)) : fs;
            return (17u << 26) | (kind << 21) | ((kind == 0 || kind == 2 ? dest() : src()) << 16) | (control << 11);
        }
        case 5: return i_type(chance(50) ? 49 : 57, kDataBase, ft, static_cast<int32_t>(pick(kDataBytes / 4 - 1) * 4));
        case 6:
        case 7: {
            // vadd, vsub, vdiv, vmul, vdot, vscl, vhdp, vcrs (a triple only, else unknown).
            static constexpr uint32_t kForms[] = {(24u << 26), (24u << 26) | (1u << 23), (24u << 26) | (7u << 23),
                                                  (25u << 26), (25u << 26) | (1u << 23), (25u << 26) | (2u << 23),
                                                  (25u << 26) | (4u << 23), (25u << 26) | (5u << 23)};
            const uint32_t form = kForms[pick(std::size(kForms))];
            const uint32_t size = form == ((25u << 26) | (5u << 23)) && chance(90) ? (1u << 15) : vfpu_size_bits();
            return form | (vt << 16) | size | (vs << 8) | vd;
        }
        case 8:
        case 9: {
            // vmov, vabs, vneg, vidt, vsat0, vsat1, vzero, vone, and vrcp.
            static constexpr uint32_t kKinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 16};
            return (52u << 26) | (kKinds[pick(std::size(kKinds))] << 16) | vfpu_size_bits() | (vs << 8) | vd;
        }
        case 10: return (60u << 26) | (pick(4) << 21) | (vt << 16) | vfpu_size_bits() | (vs << 8) | vd;
        case 11: return (60u << 26) | ((4 + pick(12)) << 21) | (vt << 16) | vfpu_size_bits() | (vs << 8) | vd;
        case 12:
        case 13:
        case 14: {
            const uint32_t which = pick(3);
            return (0x37u << 26) | (which << 24) | prefix_word(which);
        }
        case 15: return (18u << 26) | (3u << 21) | (dest() << 16) | pick(144 + 16);
        case 16: return (18u << 26) | (7u << 21) | (src() << 16) | (chance(70) ? pick(128) : 128 + pick(32));
        case 17: return chance(80) ? (63u << 26) | 0x3FF0000u | pick(0x10000) : 0xFFFF0000u | pick(0x10000);
        case 18: {
            const uint32_t quad_offset = pick(kDataBytes / 16 - 1) * 16;
            return i_type(chance(50) ? 54 : 62, kDataBase, pick(32), static_cast<int32_t>(quad_offset)) | pick(2);
        }
        case 19: {
            const uint32_t quad_offset = pick(kDataBytes / 16 - 1) * 16;
            return i_type(chance(50) ? 50 : 58, kDataBase, pick(32), static_cast<int32_t>(quad_offset)) | pick(4);
        }
        // vcmp, which the vector branches read.
        case 20: return (27u << 26) | (vt << 16) | vfpu_size_bits() | (vs << 8) | pick(16);
        case 21: {
            // vmin, vmax, vscmp, vsge, vslt; vcmovt and vcmovf; vocp, vfad, vavg.
            static constexpr uint32_t kForms[] = {(27u << 26) | (2u << 23), (27u << 26) | (3u << 23),
                                                  (27u << 26) | (5u << 23), (27u << 26) | (6u << 23),
                                                  (27u << 26) | (7u << 23), (52u << 26) | (2u << 21) | (4u << 16),
                                                  (52u << 26) | (2u << 21) | (6u << 16),
                                                  (52u << 26) | (2u << 21) | (7u << 16)};
            if (chance(25)) {
                return (52u << 26) | (21u << 21) | (pick(16) << 16) | vfpu_size_bits() | (vs << 8) | vd;
            }
            return kForms[pick(std::size(kForms))] | (vt << 16) | vfpu_size_bits() | (vs << 8) | vd;
        }
        case 22: {
            // vmmov, vmidt, vmzero, vmone; vmscl; vcrsp and vqmul; vrot.
            switch (pick(4)) {
            case 0: {
                static constexpr uint32_t kKinds[] = {0, 3, 6, 7};
                return (60u << 26) | (28u << 21) | (kKinds[pick(4)] << 16) | vfpu_size_bits() | (vs << 8) | vd;
            }
            case 1: return (60u << 26) | ((16 + pick(4)) << 21) | (vt << 16) | vfpu_size_bits() | (vs << 8) | vd;
            case 2: return (60u << 26) | ((20 + pick(4)) << 21) | (vt << 16) | vfpu_size_bits() | (vs << 8) | vd;
            default: return (60u << 26) | (29u << 21) | (pick(32) << 16) | vfpu_size_bits() | (vs << 8) | vd;
            }
        }
        default: return r_type(src(), src(), dest(), 0x21);
        }
    }

    // Any instruction without a delay slot; now and then (1 in 200) one that
    // stops the run.
    uint32_t straight() {
        if (floats && chance(85)) {
            return float_op();
        }
        if (chance(1) && chance(50)) {
            switch (pick(3)) {
            case 0: return 12;
            case 1: return 13;
            default: return 0xFC000000u | (word() & 0x03FFFFFFu);
            }
        }
        switch (pick(12)) {
        case 0: {
            static constexpr uint32_t kFuncts[] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2A, 0x2B,
                                                   0x2C, 0x2D, 0x0A, 0x0B, 0x04, 0x06, 0x07, 0x46};
            return r_type(src(), src(), dest(), kFuncts[pick(std::size(kFuncts))]);
        }
        case 1: {
            static constexpr uint32_t kOps[] = {8, 9, 10, 11, 12, 13, 14, 15};
            return i_type(kOps[pick(std::size(kOps))], src(), dest(), static_cast<int32_t>(word()));
        }
        case 2: {
            static constexpr uint32_t kShifts[] = {0x00, 0x02, 0x03};
            const uint32_t funct = kShifts[pick(3)];
            const uint32_t rotate = funct == 0x02 && chance(40) ? 1u << 21 : 0;
            return r_type(0, src(), dest(), funct) | rotate | (pick(32) << 6);
        }
        case 3: {
            // mult, multu, div, divu, madd, maddu, msub, msubu, mfhi, mflo, mthi, mtlo
            static constexpr uint32_t kFuncts[] = {0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x2E, 0x2F};
            switch (pick(3)) {
            case 0: return r_type(src(), src(), 0, kFuncts[pick(std::size(kFuncts))]);
            case 1: return r_type(0, 0, dest(), chance(50) ? 0x10 : 0x12);
            default: return r_type(src(), 0, 0, chance(50) ? 0x11 : 0x13);
            }
        }
        case 4: {
            // clz, clo, seb, seh, wsbh, wsbw, bitrev, ext, ins
            switch (pick(5)) {
            case 0: return r_type(src(), 0, dest(), chance(50) ? 0x16 : 0x17);
            case 1: {
                static constexpr uint32_t kForms[] = {0x10, 0x18, 0x02, 0x03, 0x14};
                return (31u << 26) | (src() << 16) | (dest() << 11) | (kForms[pick(5)] << 6) | 0x20;
            }
            case 2: return (31u << 26) | (src() << 21) | (dest() << 16) | (pick(32) << 11) | (pick(32) << 6);
            case 3: return (31u << 26) | (src() << 21) | (dest() << 16) | (pick(32) << 11) | (pick(32) << 6) | 4;
            default: return r_type(src(), src(), dest(), chance(50) ? 0x0A : 0x0B);
            }
        }
        case 5:
        case 6: {
            // Loads from the data, bytes to words, and lwl / lwr.
            static constexpr uint32_t kLoads[] = {32, 33, 35, 36, 37, 34, 38};
            const uint32_t op = kLoads[pick(std::size(kLoads))];
            uint32_t offset = pick(kDataBytes - 4);
            if (op == 33 || op == 37) {
                offset &= ~1u;
            }
            return i_type(op, kDataBase, dest(), static_cast<int32_t>(offset));
        }
        case 7: {
            // Stores to the data, and now and then over the code itself (of
            // the words that the code keeps in registers 14 and 15).
            static constexpr uint32_t kStores[] = {40, 41, 43, 42, 46};
            const uint32_t op = kStores[pick(std::size(kStores))];
            if (chance(40)) {
                // Of every integer kind: bytes, halves, the left and right
                // parts of words at any byte, sc.
                static constexpr uint32_t kOverCode[] = {43, 43, 40, 41, 42, 46, 56};
                const uint32_t kind = kOverCode[pick(std::size(kOverCode))];
                const uint32_t within = kind == 40 || kind == 42 || kind == 46 ? pick(4) : kind == 41 ? 2 * pick(2) : 0;
                return i_type(kind, kCodeBase, 14 + pick(2), static_cast<int32_t>(pick(kCodeBytes / 16) * 4 + within));
            }
            return i_type(op, kDataBase, src(), static_cast<int32_t>(pick(kDataBytes - 4)));
        }
        case 8: {
            // FPU: moves, loads and stores, arithmetic, compares.
            switch (pick(5)) {
            case 0: return (17u << 26) | (4u << 21) | (src() << 16) | (pick(32) << 11);
            case 1: return (17u << 26) | (dest() << 16) | (pick(32) << 11);
            case 2: return i_type(chance(50) ? 49 : 57, kDataBase, pick(32), static_cast<int32_t>(pick(kDataBytes / 4 - 1) * 4));
            case 3: return (17u << 26) | (16u << 21) | (pick(32) << 16) | (pick(32) << 11) | (pick(32) << 6) | pick(8);
            default: return (17u << 26) | (16u << 21) | (pick(32) << 16) | (pick(32) << 11) | 0x30 | pick(16);
            }
        }
        case 9: {
            // VFPU: quad and single loads and stores, arithmetic, dot, scale.
            const uint32_t quad_offset = pick(kDataBytes / 16 - 1) * 16;
            if (chance(4)) {
                // Now and then over the code: sv.q, svl.q, svr.q, sv.s.
                static constexpr uint32_t kOverCode[] = {62u << 26, 61u << 26, (61u << 26) | 2, 58u << 26};
                const uint32_t offset = pick(kCodeBytes / 16) * 4;
                return kOverCode[pick(std::size(kOverCode))] | (kCodeBase << 21) | (pick(32) << 16) | offset |
                       pick(2);
            }
            switch (pick(6)) {
            case 0: return i_type(54, kDataBase, pick(32), static_cast<int32_t>(quad_offset)) | pick(2);
            case 1: return i_type(62, kDataBase, pick(32), static_cast<int32_t>(quad_offset)) | pick(2);
            case 2: return i_type(chance(50) ? 50 : 58, kDataBase, pick(32), static_cast<int32_t>(quad_offset)) | pick(4);
            case 3: {
                static constexpr uint32_t kForms[] = {(24u << 26), (24u << 26) | (1u << 23), (24u << 26) | (7u << 23),
                                                      (25u << 26), (25u << 26) | (1u << 23), (25u << 26) | (2u << 23)};
                return kForms[pick(std::size(kForms))] | (pick(128) << 16) | (pick(2) << 15) | (pick(128) << 8) |
                       (pick(2) << 7) | pick(128);
            }
            case 4: {
                // vpfxs / vpfxt / vpfxd: prefixes that the next operations must honour.
                const uint32_t which = pick(3);
                return (0x37u << 26) | (which << 24) | (word() & (which == 2 ? 0xFFFu : 0xFFFFFu));
            }
            default: return (18u << 26) | (7u << 21) | (src() << 16) | pick(144 + 16);
            }
        }
        case 10: return chance(50) ? 0 : r_type(0, 0, 0, 0x0F);
        default: return r_type(src(), src(), dest(), 0x21);
        }
    }

    // A branch or jump at index `at` of a sequence of `length` words.
    uint32_t branch(uint32_t at, uint32_t length) {
        const int32_t offset = static_cast<int32_t>(pick(length)) - static_cast<int32_t>(at) - 1;
        const uint32_t target = kCode + 4 * pick(length);
        switch (pick(9)) {
        case 0: {
            static constexpr uint32_t kOps[] = {4, 5, 20, 21};
            return i_type(kOps[pick(4)], src(), src(), offset);
        }
        case 1: {
            static constexpr uint32_t kOps[] = {6, 7, 22, 23};
            return i_type(kOps[pick(4)], src(), 0, offset);
        }
        case 2: {
            static constexpr uint32_t kKinds[] = {0, 1, 2, 3, 16, 17, 18, 19};
            return i_type(1, src(), kKinds[pick(8)], offset);
        }
        case 3: return (2u << 26) | ((target >> 2) & 0x03FFFFFF);
        case 4: return (3u << 26) | ((target >> 2) & 0x03FFFFFF);
        case 5: return r_type(kCodeBase, 0, 0, 8);
        case 6: return r_type(chance(90) ? kCodeBase : src(), 0, chance(30) ? 0 : dest(), 9);
        case 7: return i_type(17, 8, pick(4), offset);
        default: return i_type(18, 8, (pick(8) << 2) | pick(4), offset);
        }
    }

    std::vector<uint32_t> sequence(uint32_t length) {
        std::vector<uint32_t> words(length);
        for (uint32_t i = 0; i < length; ++i) {
            if (i + 1 < length && chance(18)) {
                words[i] = branch(i, length);
                words[i + 1] = chance(4) ? branch(i + 1, length) : straight();
                ++i;
            } else {
                words[i] = straight();
            }
        }
        return words;
    }

    void randomise(AllegrexContext& c) {
        for (uint32_t& r : c.gpr) {
            r = chance(20) ? pick(8) - 4 : word();
        }
        c.gpr[0] = 0;
        c.gpr[kDataBase] = kData;
        c.gpr[kCodeBase] = kCode + 4 * pick(kCodeBytes / 16);
        c.gpr[14] = straight();
        c.gpr[15] = straight();
        c.hi = word();
        c.lo = word();
        for (float& f : c.fpr) {
            f = static_cast<float>(static_cast<int32_t>(word() % 2001) - 1000) / 8.0f;
        }
        c.fcr31 = word() & 0x00800003u;
        for (float& f : c.vfpr) {
            f = static_cast<float>(static_cast<int32_t>(word() % 2001) - 1000) / 16.0f;
        }
        c.vfpu_ctrl[kVfpuPrefixS] = kVfpuPrefixReset;
        c.vfpu_ctrl[kVfpuPrefixT] = kVfpuPrefixReset;
        c.vfpu_ctrl[kVfpuPrefixD] = 0;
        c.vfpu_ctrl[kVfpuCc] = word() & 0x3F;
        if (!floats) {
            return;
        }
        for (float& f : c.fpr) {
            f = special_or_any(f);
        }
        for (float& f : c.vfpr) {
            f = special_or_any(f);
        }
        c.fcr31 = word() & 0x0181FFFFu;
        for (uint32_t which = 0; which < 3; ++which) {
            if (chance(40)) {
                c.vfpu_ctrl[which] = prefix_word(which);
            }
        }
    }

    // Data words as the float loads find them: special values among random bits.
    void fill_data(std::vector<uint8_t>& data) {
        for (size_t at = 0; at + 4 <= data.size(); at += 4) {
            const uint32_t value = chance(30) ? kSpecialFloats[pick(std::size(kSpecialFloats))] : word();
            std::memcpy(data.data() + at, &value, sizeof value);
        }
    }

private:
    float special_or_any(float ordinary) {
        switch (pick(4)) {
        case 0: return std::bit_cast<float>(kSpecialFloats[pick(std::size(kSpecialFloats))]);
        case 1: return std::bit_cast<float>(word());
        default: return ordinary;
        }
    }

    std::mt19937 random;
    bool floats;
};

// One random case: code, data, start state, functions registered among the
// code (integer cases) and a budget, run by both engines and compared.
void expect_random_case_same(uint32_t seed, bool floats, std::span<const uint64_t> budgets) {
    CodeMaker make(seed, floats);
    const uint32_t length = 8 + make.pick(120);
    const std::vector<uint32_t> code = make.sequence(length);
    std::vector<uint8_t> data(kDataBytes);
    if (floats) {
        make.fill_data(data);
    } else {
        for (uint8_t& byte : data) {
            byte = static_cast<uint8_t>(make.word());
        }
    }
    AllegrexContext start{};
    make.randomise(start);
    start.pc = kCode + 4 * make.pick(length);
    std::vector<uint32_t> registered;
    while (!floats && make.chance(30)) {
        registered.push_back(kCode + 4 * make.pick(length));
    }
    const uint64_t budget = budgets[make.pick(static_cast<uint32_t>(budgets.size()))];

    Pair p;
    p.both([&](Runtime& rt) {
        rt.memory.copy_in(kCode, std::span(reinterpret_cast<const uint8_t*>(code.data()), 4 * code.size()));
        rt.memory.copy_in(kData, data);
        rt.cpu() = start;
        for (const uint32_t address : registered) {
            rt.register_function(address, host_stub, "host");
        }
    });
    const Trace a = drive(*p.blocks, budget, 40, block_engine);
    const Trace b = drive(*p.reference, budget, 40, reference_interpret);
    expect_same(p, a, b, "seed " + std::to_string(seed), {{kCode, kCodeBytes}, {kData, kDataBytes}});
}

TEST(InterpreterBlocks, RandomSequencesRunAsOneInstructionAtATime) {
    static constexpr uint64_t kBudgets[] = {1, 2, 3, 17, 64, 1024, 4096};
    for (uint32_t seed = 1; seed <= 400 && !HasFailure(); ++seed) {
        expect_random_case_same(seed, false, kBudgets);
    }
}

// FPU and VFPU code over special operands and pending prefixes, in both
// summation modes of the dot products.
TEST(InterpreterBlocks, FloatSequencesRunAsOneInstructionAtATime) {
    static constexpr uint64_t kBudgets[] = {1, 3, 17, 64, 1024, 4096};
    const uint8_t saved_mode = AllegrexContext::vfpu_dot_mode();
    for (uint32_t seed = 1; seed <= 600 && !HasFailure(); ++seed) {
        AllegrexContext::vfpu_dot_mode() = seed % 5 == 0 ? 1 : 0;
        expect_random_case_same(seed, true, kBudgets);
    }
    AllegrexContext::vfpu_dot_mode() = saved_mode;
}

// The forms the blocks compute as whole host vectors: a matrix loaded by
// columns, vmmul.q, vtfm4 and vhtfm4 over matrices of every layout (rows holding vectors or elements, a
// column offset, a wrapped start lane), and per-lane operations right after
// their prefixes, over special operands and with prefixes pending from
// before the block now and then.
TEST(InterpreterBlocks, VectorFormsRunAsOneInstructionAtATime) {
    static constexpr uint32_t kMatrices[] = {0x00, 0x20, 0x05, 0x21, 0x40, 0x60, 0x0A, 0x2C};
    const auto vop = [](uint32_t opcode, uint32_t f, uint32_t vt, uint32_t vs, uint32_t vd, uint32_t n) {
        const uint32_t size = n == 4 ? (1u << 15) | (1u << 7) : n == 3 ? (1u << 15) : n == 2 ? (1u << 7) : 0;
        return (opcode << 26) | (f << 23) | (vt << 16) | size | (vs << 8) | vd;
    };
    const auto vpfx = [](uint32_t which, uint32_t word) { return (0x37u << 26) | (which << 24) | word; };
    uint32_t seed = 1;
    for (const uint32_t vs : kMatrices) {
        for (const uint32_t vt : kMatrices) {
            for (uint32_t round = 0; round < 3 && !HasFailure(); ++round) {
                CodeMaker make(seed, true);
                const uint32_t vd = kMatrices[(seed + round) % std::size(kMatrices)];
                // A matrix loaded by its four columns from consecutive quads.
                const uint32_t quad = make.pick(kDataBytes / 16 - 4) * 16;
                const uint32_t matrix = make.pick(8);
                const auto lv_column = [&](uint32_t k) {
                    return i_type(54, kDataBase, matrix * 4 + k, static_cast<int32_t>(quad + 16 * k));
                };
                const std::vector<uint32_t> code = {
                    lv_column(0), lv_column(1), lv_column(2), lv_column(3),
                    vop(60, 0, vt, vs, vd, 4),                          // vmmul.q
                    vop(60, 3, make.pick(128), vs, make.pick(128), 4),  // vtfm4.q
                    vop(60, 3, make.pick(128), vt, make.pick(128), 3),  // vhtfm4.q
                    vpfx(0, make.prefix_word(0)),
                    vpfx(1, make.prefix_word(1)),
                    vop(24, 0, make.pick(128), make.pick(128), make.pick(128), 4),  // vadd.q
                    vpfx(1, make.prefix_word(1)),
                    vop(25, 0, make.pick(128), make.pick(128), make.pick(128), 1 + make.pick(4)),  // vmul
                    vpfx(2, make.prefix_word(2)),
                    vop(24, 7, make.pick(128), make.pick(128), make.pick(128), 1 + make.pick(4)),  // vdiv
                    vpfx(0, make.prefix_word(0)),
                    vop(52, 0, 2, make.pick(128), make.pick(128), 1 + make.pick(4)),  // vneg
                };
                std::vector<uint8_t> data(kDataBytes);
                make.fill_data(data);
                AllegrexContext start{};
                make.randomise(start);
                start.pc = kCode;
                Pair p;
                p.both([&](Runtime& rt) {
                    rt.memory.copy_in(kCode, std::span(reinterpret_cast<const uint8_t*>(code.data()), 4 * code.size()));
                    rt.memory.copy_in(kData, data);
                    rt.cpu() = start;
                });
                // The code and the nops after it, as whole blocks.
                const Trace a = drive(*p.blocks, 64, 1, block_engine);
                const Trace b = drive(*p.reference, 64, 1, reference_interpret);
                expect_same(p, a, b, "seed " + std::to_string(seed), {{kData, kDataBytes}});
                ++seed;
            }
        }
    }
}

// The kit's programs from their entries, every import answered by a stub
// that returns 0 to the caller, with a budget that cuts blocks anywhere;
// the speed loops among them store into the 64-byte line where they begin.
TEST(InterpreterBlocks, KitProgramsRunAsOneInstructionAtATime) {
    static constexpr const char* kPrograms[] = {"fixed_demo",         "dispatch_demo",         "kernel_threads",
                                                "demo_game",          "system_time",           "pointer_tables",
                                                "sync_semaphores",    "speed_store_int_near",  "speed_store_fpu_near",
                                                "speed_store_vfpu_near"};
    for (const char* name : kPrograms) {
        const Elf32Image program = Elf32Image::from_file(guest_kit::program_file(std::string(name) + ".elf"));
        Pair p;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        for (const ElfSegment& segment : program.segments()) {
            if (segment.type == 1 && segment.memsz != 0) {
                ranges.emplace_back(segment.vaddr, segment.memsz);
            }
        }
        p.both([&](Runtime& rt) {
            program.load_into(rt.memory, 0);
            const std::optional<PspModuleInfo> info = program.find_module_info(rt.memory, 0);
            ASSERT_TRUE(info.has_value()) << name;
            for (const PspImport& import : program.scan_imports(rt.memory, *info)) {
                rt.register_function(import.stub_address, host_stub, "import");
            }
            AllegrexContext& c = rt.cpu();
            c.pc = program.entry();
            c.gpr[29] = 0x09F00000;
            c.gpr[31] = 0x08800000;
            rt.register_function(0x08800000, host_stub, "return");
        });
        const auto answer_imports = [](auto engine) {
            return [engine](Runtime& rt, AllegrexContext& c, uint64_t budget) {
                Outcome total{InterpreterExit::BudgetExhausted, 0};
                for (int pass = 0; pass < 2000; ++pass) {
                    const Outcome one = engine(rt, c, budget);
                    total.instructions += one.instructions;
                    total.exit = one.exit;
                    if (one.exit == InterpreterExit::BackToDispatcher && rt.has_function(c.pc) &&
                        c.pc != 0x08800000) {
                        c.gpr[2] = 0;
                        c.pc = c.gpr[31];
                        continue;
                    }
                    if (one.exit != InterpreterExit::BudgetExhausted) {
                        break;
                    }
                }
                return total;
            };
        };
        const Trace a = drive(*p.blocks, 37, 1, answer_imports(block_engine));
        const Trace b = drive(*p.reference, 37, 1, answer_imports(reference_interpret));
        expect_same(p, a, b, name, ranges);
        EXPECT_GT(a.outcomes.front().instructions, 50u) << name;
    }
}

// Code that a running loop writes over itself, in the same block and in the
// block it loops back to, runs new at once; so does code copied in between calls.
TEST(InterpreterBlocks, CodeWrittenOverARunningLoopRunsNew) {
    using namespace guest_code;
    Runtime rt(kRamSize);
    AllegrexContext& c = rt.cpu();
    // loop: sw    t0, 8(s0)         (s0 = loop) writes the a0 step just ahead
    //       addiu v0, v0, 1         <- made addiu v0, v0, 100 by the second store
    //       addiu a0, a0, 1         <- made addiu a0, a0, 10 by the first store
    //       sw    t1, 4(s0)
    //       addiu a1, a1, -1
    //       bgtz  a1, loop
    //       nop
    //       jr    ra
    //       nop
    const std::vector<uint32_t> code = {i_type(43, s0, t0, 8),   addiu(v0, v0, 1),  addiu(a0, a0, 1),
                                        i_type(43, s0, t1, 4),   addiu(a1, a1, -1), i_type(7, a1, 0, -6),
                                        kNop,                    jr(ra),            kNop};
    rt.memory.copy_in(kCode, std::span(reinterpret_cast<const uint8_t*>(code.data()), 4 * code.size()));
    rt.register_function(kData, host_stub, "return");
    c.gpr[s0] = kCode;
    c.gpr[t1] = addiu(v0, v0, 100);
    c.gpr[t0] = addiu(a0, a0, 10);
    c.gpr[a1] = 3;
    c.gpr[ra] = kData;
    c.pc = kCode;
    EXPECT_EQ(interpret_allegrex(rt, c, 1000), InterpreterExit::BackToDispatcher);
    // The v0 step is rewritten behind the store: old in the first pass, new
    // in the next ones. The a0 step is rewritten ahead: new from the first pass.
    EXPECT_EQ(c.gpr[v0], 1u + 100 + 100);
    EXPECT_EQ(c.gpr[a0], 10u + 10 + 10);

    const uint32_t replaced[] = {addiu(v0, zero, 7), jr(ra), kNop};
    rt.memory.copy_in(kCode, std::span(reinterpret_cast<const uint8_t*>(replaced), sizeof replaced));
    c.pc = kCode;
    EXPECT_EQ(interpret_allegrex(rt, c, 1000), InterpreterExit::BackToDispatcher);
    EXPECT_EQ(c.gpr[v0], 7u);
}


// ---- stores over code

// A store of each kind that may reach code, writing the word in t1 (or the
// low byte or half that tells it from the word there) at s0; the quad
// stores write the whole quad from s0, its other lanes holding the words
// that are there.
struct StoreForm {
    const char* name;
    uint32_t prepare;  // moves t1 to where the store takes its value
    uint32_t store;
};

constexpr uint32_t kMtvT1ToS000 = (18u << 26) | (7u << 21) | (guest_code::t1 << 16);
constexpr uint32_t kMtc1T1ToF1 = (17u << 26) | (4u << 21) | (guest_code::t1 << 16) | (1u << 11);
constexpr uint32_t kCopyT1ToT0 = guest_code::addu(guest_code::t0, guest_code::t1, guest_code::zero);

const StoreForm kStoreForms[] = {
    {"sb", kCopyT1ToT0, i_type(40, guest_code::s0, guest_code::t0, 0)},
    {"sh", kCopyT1ToT0, i_type(41, guest_code::s0, guest_code::t0, 0)},
    {"sw", kCopyT1ToT0, i_type(43, guest_code::s0, guest_code::t0, 0)},
    {"swl", kCopyT1ToT0, i_type(42, guest_code::s0, guest_code::t0, 3)},
    {"swr", kCopyT1ToT0, i_type(46, guest_code::s0, guest_code::t0, 0)},
    {"sc", kCopyT1ToT0, i_type(56, guest_code::s0, guest_code::t0, 0)},
    {"swc1", kMtc1T1ToF1, i_type(57, guest_code::s0, 1, 0)},
    {"sv.s", kMtvT1ToS000, i_type(58, guest_code::s0, 0, 0)},
    {"sv.q", kMtvT1ToS000, i_type(62, guest_code::s0, 0, 0)},
    {"svl.q", kMtvT1ToS000, i_type(61, guest_code::s0, 0, 12)},
    {"svr.q", kMtvT1ToS000, i_type(61, guest_code::s0, 0, 0) | 2},
};

// Where the store lands: ahead of it in the running block (at 0x10 of the
// block, or past a 64-byte line at 0x40); over a block that already ran in
// this call, in the running block's 64-byte line (0x30) or past the line
// that the block starts in (0x80); or beside the code in its own line,
// where nothing changes. The code may run through a mirror of RAM while the
// store goes to the plain address.
struct Placement {
    const char* name;
    uint32_t entry;   // offset from kCode
    uint32_t target;  // offset from kCode of the word stored over
    bool loop;
    uint32_t v0;      // what the code leaves in v0
    uint32_t mirror;  // or-ed into the address the code runs at
};

const Placement kPlacements[] = {
    {"ahead in the running block", 0x00, 0x10, false, 100, 0},
    {"ahead, past a line", 0x30, 0x40, false, 100, 0},
    {"another block of the line", 0x00, 0x30, true, 1 + 100 + 101, 0},
    {"a block past its first line", 0x00, 0x80, true, 1 + 100 + 101, 0},
    {"a block run through a mirror", 0x00, 0x30, true, 1 + 100 + 101, 0x80000000u},
    {"beside the code", 0x00, 0x20, false, 1, 0},
};

// The straight form: the store, then the word stored over (addiu v0, v0, 1)
// two words on. The loop form: a block (addiu a1, a1, -1; nop; the word;
// bgtz a1 back; nop; jr ra; nop) run three times, with the store, made
// between the passes, giving it another immediate each time (100, then 101).
std::vector<uint32_t> store_program(const StoreForm& form, const Placement& place) {
    using namespace guest_code;
    std::vector<uint32_t> code(0xA0 / 4, kNop);
    const auto at = [&](uint32_t offset) -> uint32_t& { return code[offset / 4]; };
    if (!place.loop) {
        const uint32_t e = place.entry;
        at(e) = form.prepare;
        at(e + 4) = form.store;
        at(e + 0x10) = addiu(v0, v0, 1);
        at(e + 0x14) = jr(ra);
        return code;
    }
    const uint32_t block = place.target - 8;
    const auto jump = [](uint32_t offset) { return (kJ << 26) | (((kCode + offset) >> 2) & 0x3FFFFFF); };
    at(0x00) = jump(block);
    at(0x08) = form.prepare;
    at(0x0C) = form.store;
    at(0x10) = addiu(t1, t1, 1);
    at(0x14) = jump(block);
    at(block) = addiu(a1, a1, -1);
    at(place.target) = addiu(v0, v0, 1);
    at(place.target + 4) = i_type(7, a1, 0, static_cast<int32_t>(0x08 - (place.target + 8)) / 4);
    at(place.target + 12) = jr(ra);
    return code;
}

// Every store kind over every placement: the block engine runs the new
// words before they run next, as the one-at-a-time reference does.
TEST(InterpreterBlocks, StoresOverCodeTakeEffectBeforeTheWordsRunNext) {
    using namespace guest_code;
    for (const StoreForm& form : kStoreForms) {
        for (const Placement& place : kPlacements) {
            const std::string label = std::string(form.name) + " " + place.name;
            const std::vector<uint32_t> code = store_program(form, place);
            Pair p;
            p.both([&](Runtime& rt) {
                rt.memory.copy_in(kCode, std::span(reinterpret_cast<const uint8_t*>(code.data()), 4 * code.size()));
                rt.register_function(kData, host_stub, "return");
                AllegrexContext& c = rt.cpu();
                c.vfpu_ctrl[kVfpuPrefixS] = kVfpuPrefixReset;
                c.vfpu_ctrl[kVfpuPrefixT] = kVfpuPrefixReset;
                c.gpr[s0] = kCode + place.target;
                c.gpr[t1] = addiu(v0, v0, 100);
                c.gpr[a1] = 3;
                c.gpr[ra] = kData;
                c.pc = (kCode + place.entry) | place.mirror;
                // The quad's other lanes: the words after the one stored over.
                float lanes[4] = {};
                for (uint32_t k = 1; k < 4; ++k) {
                    const uint32_t index = place.target / 4 + k;
                    lanes[k] = std::bit_cast<float>(index < code.size() ? code[index] : 0u);
                }
                c.write_vfpu_vector(lanes, 0, 4);
            });
            const Trace a = drive(*p.blocks, 1000, 1, block_engine);
            const Trace b = drive(*p.reference, 1000, 1, reference_interpret);
            expect_same(p, a, b, label, {{kCode, 0xC0}});
            EXPECT_EQ(a.outcomes.front().exit, InterpreterExit::BackToDispatcher) << label << ": " << a.reasons.front();
            EXPECT_EQ(a.contexts.front().gpr[v0], place.v0) << label;
        }
    }
}

// Code rewritten by the host in the middle of a run of the dispatcher, as a
// file read, a copy handler or an overlay load does it: the interpreted loop
// that ran the old words runs the new ones on its next pass.
Runtime* g_copying_runtime = nullptr;

TEST(InterpreterBlocks, CodeCopiedInByAHandlerInsideARunRunsNew) {
    using namespace guest_code;
    constexpr uint32_t kCopy = kData + 0x100;
    constexpr uint32_t kDone = kData + 0x200;
    //       jal   copy                  <- the handler rewrites the add below
    // loop: addiu v0, v0, 1             <- made addiu v0, v0, 100
    //       addiu a1, a1, -1
    //       bgtz  a1, call
    //       nop
    //       jr    s7
    //       nop
    const std::vector<uint32_t> code = {jal(kCopy), kNop, addiu(v0, v0, 1), addiu(a1, a1, -1),
                                        i_type(7, a1, 0, -5), kNop, jr(18), kNop};
    Runtime rt(kRamSize);
    g_copying_runtime = &rt;
    rt.memory.copy_in(kCode, std::span(reinterpret_cast<const uint8_t*>(code.data()), 4 * code.size()));
    rt.register_function(
        kCopy,
        [](CorpusRuntime&, AllegrexContext& c) {
            // The first call leaves the old word for one pass.
            if (c.gpr[a1] != 3) {
                const uint32_t word = addiu(v0, v0, 100);
                g_copying_runtime->memory.copy_in(kCode + 8, std::span(reinterpret_cast<const uint8_t*>(&word), 4));
            }
            c.pc = c.gpr[ra];
        },
        "copy");
    rt.register_function(kDone, [](CorpusRuntime&, AllegrexContext&) { g_copying_runtime->stop("done"); }, "done");
    AllegrexContext& c = rt.cpu();
    c.gpr[a1] = 3;
    c.gpr[18] = kDone;
    rt.run(kCode, 1000);
    g_copying_runtime = nullptr;
    EXPECT_EQ(rt.stop_reason(), "done");
    EXPECT_EQ(c.gpr[v0], 1u + 100 + 100);
}

}  // namespace
}  // namespace ambrel
