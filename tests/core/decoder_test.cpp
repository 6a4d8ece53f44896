/*
 * Checks decode_allegrex, which turns a 32-bit instruction word into an operation kind, a mnemonic
 * and its bit fields, from several independent directions. A hand-written table pins the kind and
 * name of representative words, and a second test demands that the same table reaches each kind.
 * Further tests cover the raw fields, the control-flow predicates, the agreement with
 * extra_instruction_name, and invariants over a reproducible stream of pseudo-random words. The
 * last test compares names with what the GNU disassembler printed, after mapping its aliases and
 * skipping encodings the two instruction sets do not share. The tests have only constant tables
 * and small word builders in common, so their order does not matter.
 */
#include "core/decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/extra_instructions.h"

namespace ambrel {
namespace {

using Op = AllegrexOp;

// The major opcode fills the top six bits, so primary(35) is 0x8C000000. None of the builders
// masks its argument: a value too wide for its field would change the neighbouring field and
// quietly test another instruction.
constexpr uint32_t primary(uint32_t opcode) { return opcode << 26; }
// Major opcode 0 leaves the top bits clear, so the function code in the low six bits already is
// the whole word. The wrapper just marks in the table which number space the value belongs to.
constexpr uint32_t special(uint32_t function) { return function; }
// Besides naming a register, this field can select the operation: with function 2 an rs of 1 gives
// rotr, while 0 and 2 both give srl, and under opcode 17 it picks between moves, branches and
// arithmetic.
constexpr uint32_t rs(uint32_t r) { return r << 21; }
// Under opcode 1 this field selects the branch instead of a register. For the COP1 branches the
// low two bits decide, which is why rt(31) is still expected to be bc1tl, the same as rt(3).
constexpr uint32_t rt(uint32_t r) { return r << 16; }
constexpr uint32_t rd(uint32_t r) { return r << 11; }
// A shift amount for the plain shifts, but the selector of the operation under opcode 31 with
// function 32 or 24, where sa(2) gives wsbh and sa(24) gives seh.
constexpr uint32_t sa(uint32_t s) { return s << 6; }

// VFPU vector size n (1 to 4) in bits 7 and 15.
constexpr uint32_t size(uint32_t n) {
    // Stores n - 1 as two separated bits, the high one in bit 15 and the low one in bit 7. So n =
    // 1 gives 0, n = 2 gives 0x80, n = 3 gives 0x8000 and n = 4 gives 0x8080. Zero must not be
    // passed: the unsigned subtraction would wrap and set bits far above the size field, including
    // the opcode.
    return (((n - 1) >> 1) << 15) | (((n - 1) & 1) << 7);
}
// The three-bit f lies directly below the opcode, in bits 23 to 25, so it must stay within 0 to 7.
// For example vfpu_f(25, 5, 3) is 0x66808000, expected to be vcrs.t. The size is part of what is
// tested: the same f with n = 4 or n = 1 must be unrecognized.
constexpr uint32_t vfpu_f(uint32_t opcode, uint32_t f, uint32_t n) {
    return primary(opcode) | (f << 23) | size(n);
}
// Two five-bit selectors, c in bits 21 to 25 and d in bits 16 to 20, pick the operation under
// opcode 52. For example vfpu4(2, 27) is 0xD05B8080, expected to be vt5650. For some values of c,
// such as 3 or 16 to 20, d no longer changes the kind.
constexpr uint32_t vfpu4(uint32_t c, uint32_t d, uint32_t n = 4) {
    return primary(52) | (c << 21) | (d << 16) | size(n);
}
// Here c is the main selector, and low matters as a second one when c is 28: matrix(28, 3) is
// 0xF3838080, expected to be vmidt. For c from 20 to 23 the size decides the name instead, with 3
// giving vcrsp, 4 giving vqmul and the other sizes the combined name.
constexpr uint32_t matrix(uint32_t c, uint32_t low = 0, uint32_t n = 4) {
    return primary(60) | (c << 21) | (low << 16) | size(n);
}

// One word with both results expected of the decoder. Kind and name are stated separately because
// several names can share a kind: vadd and vsub are both Vbinop, and addi and addiu are both
// Addiu. Checking the kind alone would miss a wrong name.
struct Case {
    uint32_t word;
    Op op;
    // Also filled in for words that decode to no instruction, where it is the placeholder of the
    // table that gave up, such as "regimm?" or "vfpu4". Those rows therefore check which path the
    // decoder took as well as that it found nothing.
    const char* mnemonic;
};

// Representative words of every family, with at least one word for each
// operation kind (checked below).
const Case kCases[] = {
    // Primary opcodes.
    {0x00000000, Op::Nop, "nop"},
    {0x00000040, Op::Sll, "sll"},
    {primary(2) | 0x123, Op::J, "j"},
    {primary(3) | 0x3FFFFFF, Op::Jal, "jal"},
    {primary(4) | rs(1) | rt(2) | 0xFFFF, Op::Beq, "beq"},
    {primary(5), Op::Bne, "bne"},
    {primary(6), Op::Blez, "blez"},
    {primary(7), Op::Bgtz, "bgtz"},
    {0x20000000, Op::Addiu, "addi"},
    {0x24000000, Op::Addiu, "addiu"},
    {primary(10), Op::Slti, "slti"},
    {primary(11), Op::Sltiu, "sltiu"},
    {primary(12), Op::Andi, "andi"},
    {primary(13), Op::Ori, "ori"},
    {primary(14), Op::Xori, "xori"},
    {primary(15), Op::Lui, "lui"},
    {primary(20), Op::Beql, "beql"},
    {primary(21), Op::Bnel, "bnel"},
    {primary(22), Op::Blezl, "blezl"},
    {primary(23), Op::Bgtzl, "bgtzl"},
    {primary(32), Op::Lb, "lb"},
    {primary(33), Op::Lh, "lh"},
    {primary(34), Op::Lwl, "lwl"},
    {primary(35), Op::Lw, "lw"},
    {primary(36), Op::Lbu, "lbu"},
    {primary(37), Op::Lhu, "lhu"},
    {primary(38), Op::Lwr, "lwr"},
    {primary(40), Op::Sb, "sb"},
    {primary(41), Op::Sh, "sh"},
    {primary(42), Op::Swl, "swl"},
    {primary(43), Op::Sw, "sw"},
    {primary(46), Op::Swr, "swr"},
    {primary(47), Op::Cache, "cache"},
    {primary(49), Op::Lwc1, "lwc1"},
    {primary(50) | 3, Op::LvS, "lv.s"},
    {primary(54) | 1, Op::LvQ, "lv.q"},
    {primary(57), Op::Swc1, "swc1"},
    {primary(58), Op::SvS, "sv.s"},
    {primary(62), Op::SvQ, "sv.q"},
    {0xFC000000, Op::Vflush, "vflush"},
    {0xFFFFFFFF, Op::Vflush, "vflush"},
    {0xFFFF0000, Op::Vflush, "vflush"},
    {primary(16), Op::Unrecognized, "unknown"},
    {primary(19) | 0x1234, Op::Unrecognized, "unknown"},
    {primary(26), Op::Unrecognized, "unknown"},
    {primary(28), Op::Unrecognized, "unknown"},
    {primary(29), Op::Unrecognized, "unknown"},
    {primary(30), Op::Unrecognized, "unknown"},
    {primary(39), Op::Unrecognized, "unknown"},
    {primary(44), Op::Unrecognized, "unknown"},
    {primary(45), Op::Unrecognized, "unknown"},
    {primary(51), Op::Unrecognized, "unknown"},
    {primary(59), Op::Unrecognized, "unknown"},

    // SPECIAL.
    {special(2) | rs(1) | sa(3), Op::Rotr, "rotr"},
    {special(2) | rs(2) | sa(3), Op::Srl, "srl"},
    {special(2), Op::Srl, "srl"},
    {special(3), Op::Sra, "sra"},
    {special(4) | rs(1), Op::Sllv, "sllv"},
    {special(6) | sa(1), Op::Rotrv, "rotrv"},
    {special(6) | sa(2), Op::Srlv, "srlv"},
    {special(6) | rs(1), Op::Srlv, "srlv"},
    {special(7), Op::Srav, "srav"},
    {special(8) | rs(31), Op::Jr, "jr"},
    {special(9) | rs(25) | rd(31), Op::Jalr, "jalr"},
    {special(10), Op::Movz, "movz"},
    {special(11), Op::Movn, "movn"},
    {special(12), Op::Syscall, "syscall"},
    {special(13), Op::Break, "break"},
    {special(15), Op::Sync, "sync"},
    {special(16), Op::Mfhi, "mfhi"},
    {special(17), Op::Mthi, "mthi"},
    {special(18), Op::Mflo, "mflo"},
    {special(19), Op::Mtlo, "mtlo"},
    {special(22), Op::Clz, "clz"},
    {special(23), Op::Clo, "clo"},
    {special(24), Op::Mult, "mult"},
    {special(25), Op::Multu, "multu"},
    {special(26), Op::Div, "div"},
    {special(27), Op::Divu, "divu"},
    {special(28), Op::Madd, "madd"},
    {special(29), Op::Maddu, "maddu"},
    {special(32), Op::Add, "add"},
    {special(33), Op::Addu, "addu"},
    {special(34), Op::Sub, "sub"},
    {special(35), Op::Subu, "subu"},
    {special(36), Op::And, "and"},
    {special(37), Op::Or, "or"},
    {special(38), Op::Xor, "xor"},
    {special(39), Op::Nor, "nor"},
    {special(42), Op::Slt, "slt"},
    {special(43), Op::Sltu, "sltu"},
    {special(44), Op::Max, "max"},
    {special(45), Op::Min, "min"},
    {special(46), Op::Msub, "msub"},
    {special(47), Op::Msubu, "msubu"},
    {special(1), Op::Unrecognized, "special?"},
    {special(5), Op::Unrecognized, "special?"},
    {special(14), Op::Unrecognized, "special?"},
    {special(20), Op::Unrecognized, "special?"},
    {special(48), Op::Unrecognized, "special?"},
    {special(63), Op::Unrecognized, "special?"},

    // REGIMM.
    {primary(1) | rt(0), Op::Bltz, "bltz"},
    {primary(1) | rt(1), Op::Bgez, "bgez"},
    {primary(1) | rt(2), Op::Bltzl, "bltzl"},
    {primary(1) | rt(3), Op::Bgezl, "bgezl"},
    {primary(1) | rt(16), Op::Bltzal, "bltzal"},
    {primary(1) | rt(17), Op::Bgezal, "bgezal"},
    {primary(1) | rt(18), Op::Bltzall, "bltzall"},
    {primary(1) | rt(19), Op::Bgezall, "bgezall"},
    {primary(1) | rt(4), Op::Unrecognized, "regimm?"},
    {primary(1) | rt(31), Op::Unrecognized, "regimm?"},

    // SPECIAL3.
    {primary(31) | 0, Op::Ext, "ext"},
    {primary(31) | 4, Op::Ins, "ins"},
    {primary(31) | 32 | sa(2), Op::Wsbh, "wsbh"},
    {primary(31) | 32 | sa(3), Op::Wsbw, "wsbw"},
    {primary(31) | 32 | sa(16), Op::Seb, "seb"},
    {primary(31) | 32 | sa(20), Op::Bitrev, "bitrev"},
    {primary(31) | 32 | sa(24), Op::Seh, "seh"},
    {primary(31) | 24 | sa(2), Op::Wsbh, "wsbh"},
    {primary(31) | 24 | sa(24), Op::Seh, "seh"},
    {primary(31) | 32 | sa(0), Op::Unrecognized, "allegrex0?"},
    {primary(31) | 24 | sa(31), Op::Unrecognized, "allegrex0?"},
    {primary(31) | 1, Op::Unrecognized, "special3?"},
    {primary(31) | 59, Op::Unrecognized, "special3?"},

    // COP1.
    {primary(17) | rs(0), Op::Mfc1, "mfc1"},
    {primary(17) | rs(2), Op::Cfc1, "cfc1"},
    {primary(17) | rs(4), Op::Mtc1, "mtc1"},
    {primary(17) | rs(6), Op::Ctc1, "ctc1"},
    {primary(17) | rs(8) | rt(0), Op::Bc1f, "bc1f"},
    {primary(17) | rs(8) | rt(1), Op::Bc1t, "bc1t"},
    {primary(17) | rs(8) | rt(2), Op::Bc1fl, "bc1fl"},
    {primary(17) | rs(8) | rt(3), Op::Bc1tl, "bc1tl"},
    {primary(17) | rs(8) | rt(31), Op::Bc1tl, "bc1tl"},
    {primary(17) | rs(16) | 0, Op::AddS, "add.s"},
    {primary(17) | rs(16) | 1, Op::SubS, "sub.s"},
    {primary(17) | rs(16) | 2, Op::MulS, "mul.s"},
    {primary(17) | rs(16) | 3, Op::DivS, "div.s"},
    {primary(17) | rs(16) | 4, Op::SqrtS, "sqrt.s"},
    {primary(17) | rs(16) | 5, Op::AbsS, "abs.s"},
    {primary(17) | rs(16) | 6, Op::MovS, "mov.s"},
    {primary(17) | rs(16) | 7, Op::NegS, "neg.s"},
    {primary(17) | rs(16) | 12, Op::RoundWS, "round.w.s"},
    {primary(17) | rs(16) | 13, Op::TruncWS, "trunc.w.s"},
    {primary(17) | rs(16) | 14, Op::CeilWS, "ceil.w.s"},
    {primary(17) | rs(16) | 15, Op::FloorWS, "floor.w.s"},
    {primary(17) | rs(16) | 36, Op::CvtWS, "cvt.w.s"},
    {primary(17) | rs(16) | 48, Op::CCondS, "c.cond.s"},
    {primary(17) | rs(16) | 55, Op::CCondS, "c.cond.s"},
    {primary(17) | rs(16) | 63, Op::CCondS, "c.cond.s"},
    {primary(17) | rs(16) | 8, Op::Unrecognized, "cop1.s?"},
    {primary(17) | rs(16) | 33, Op::Unrecognized, "cop1.s?"},
    {primary(17) | rs(20) | 32, Op::CvtSW, "cvt.s.w"},
    {primary(17) | rs(20) | 33, Op::Unrecognized, "cop1?"},
    {primary(17) | rs(1), Op::Unrecognized, "cop1?"},
    {primary(17) | rs(17), Op::Unrecognized, "cop1?"},

    // COP2.
    {primary(18) | rs(3) | 0x80, Op::Mfv, "mfv"},
    {primary(18) | rs(7), Op::Mtv, "mtv"},
    {primary(18) | rs(8) | rt(0), Op::Bvf, "bvf"},
    {primary(18) | rs(8) | rt(1), Op::Bvt, "bvt"},
    {primary(18) | rs(8) | rt(2), Op::Bvfl, "bvfl"},
    {primary(18) | rs(8) | rt(3) | rt(4 << 2), Op::Bvtl, "bvtl"},
    {primary(18) | rs(0), Op::VfpuUnrecognized, "cop2/vfpu"},
    {primary(18) | rs(31), Op::VfpuUnrecognized, "cop2/vfpu"},

    // VFPU0, VFPU1, VFPU3, VFPU5.
    {vfpu_f(24, 0, 4), Op::Vbinop, "vadd"},
    {vfpu_f(24, 1, 1), Op::Vbinop, "vsub"},
    {vfpu_f(24, 7, 2), Op::Vbinop, "vdiv"},
    {vfpu_f(24, 2, 1), Op::Extra, "vsbn"},
    {vfpu_f(24, 3, 4), Op::VfpuUnrecognized, "vfpu0"},
    {vfpu_f(24, 6, 4), Op::VfpuUnrecognized, "vfpu0"},
    {vfpu_f(25, 0, 3), Op::Vbinop, "vmul"},
    {vfpu_f(25, 1, 4), Op::Vdot, "vdot"},
    {vfpu_f(25, 2, 4), Op::Vscl, "vscl"},
    {vfpu_f(25, 4, 4), Op::Vhdp, "vhdp"},
    {vfpu_f(25, 5, 3), Op::VcrsT, "vcrs.t"},
    {vfpu_f(25, 5, 4), Op::VfpuUnrecognized, "vfpu1"},
    {vfpu_f(25, 5, 1), Op::VfpuUnrecognized, "vfpu1"},
    {vfpu_f(25, 6, 2), Op::Extra, "vdet"},
    {vfpu_f(25, 3, 4), Op::VfpuUnrecognized, "vfpu1"},
    {vfpu_f(25, 7, 4), Op::VfpuUnrecognized, "vfpu1"},
    {vfpu_f(27, 0, 4) | 5, Op::Vcmp, "vcmp"},
    {vfpu_f(27, 2, 4), Op::Vminmax, "vmin"},
    {vfpu_f(27, 3, 4), Op::Vminmax, "vmax"},
    {vfpu_f(27, 5, 4), Op::Vcompare3, "vscmp"},
    {vfpu_f(27, 6, 4), Op::Vcompare3, "vsge"},
    {vfpu_f(27, 7, 4), Op::Vcompare3, "vslt"},
    {vfpu_f(27, 1, 4), Op::VfpuUnrecognized, "vfpu3"},
    {vfpu_f(27, 4, 4), Op::VfpuUnrecognized, "vfpu3"},
    {vfpu_f(55, 0, 1), Op::Vpfx, "vpfxs"},
    {vfpu_f(55, 1, 1), Op::Vpfx, "vpfxs"},
    {vfpu_f(55, 2, 1), Op::Vpfx, "vpfxt"},
    {vfpu_f(55, 3, 1), Op::Vpfx, "vpfxt"},
    {vfpu_f(55, 4, 1), Op::Vpfx, "vpfxd"},
    {vfpu_f(55, 5, 1), Op::Vpfx, "vpfxd"},
    {vfpu_f(55, 6, 1), Op::ViimS, "viim.s"},
    {vfpu_f(55, 7, 1), Op::VfimS, "vfim.s"},

    // VFPU4.
    {vfpu4(0, 0), Op::Vunop, "vmov"},
    {vfpu4(0, 1), Op::Vunop, "vabs"},
    {vfpu4(0, 2), Op::Vunop, "vneg"},
    {vfpu4(0, 3), Op::Vidt, "vidt"},
    {vfpu4(0, 4), Op::Vunop, "vsat0"},
    {vfpu4(0, 5), Op::Vunop, "vsat1"},
    {vfpu4(0, 6), Op::Vconst, "vzero"},
    {vfpu4(0, 7), Op::Vconst, "vone"},
    {vfpu4(0, 16), Op::Vunop, "vrcp"},
    {vfpu4(0, 17), Op::Vunop, "vrsq"},
    {vfpu4(0, 18), Op::Vunop, "vsin"},
    {vfpu4(0, 19), Op::Vunop, "vcos"},
    {vfpu4(0, 20), Op::Vunop, "vexp2"},
    {vfpu4(0, 21), Op::Vunop, "vlog2"},
    {vfpu4(0, 22), Op::Vunop, "vsqrt"},
    {vfpu4(0, 23), Op::Vunop, "vasin"},
    {vfpu4(0, 24), Op::Vunop, "vnrcp"},
    {vfpu4(0, 26), Op::Vunop, "vnsin"},
    {vfpu4(0, 28), Op::Vunop, "vrexp2"},
    {vfpu4(0, 8), Op::VfpuUnrecognized, "vfpu4"},
    {vfpu4(0, 25), Op::VfpuUnrecognized, "vfpu4"},
    {vfpu4(0, 31), Op::VfpuUnrecognized, "vfpu4"},
    {vfpu4(1, 0, 1), Op::Extra, "vrnds"},
    {vfpu4(1, 1), Op::Vrnd, "vrndi"},
    {vfpu4(1, 2), Op::Vrnd, "vrndf1"},
    {vfpu4(1, 3), Op::Vrnd, "vrndf2"},
    {vfpu4(1, 18), Op::Vf2h, "vf2h"},
    {vfpu4(1, 19), Op::Vh2f, "vh2f"},
    {vfpu4(1, 22), Op::Extra, "vsbz"},
    {vfpu4(1, 23), Op::Extra, "vlgb"},
    {vfpu4(1, 24), Op::Vx2i, "vuc2i"},
    {vfpu4(1, 25), Op::Vx2i, "vc2i"},
    {vfpu4(1, 26), Op::Vx2i, "vus2i"},
    {vfpu4(1, 27), Op::Vx2i, "vs2i"},
    {vfpu4(1, 28), Op::Vi2x, "vi2uc"},
    {vfpu4(1, 29), Op::Extra, "vi2c"},
    {vfpu4(1, 30), Op::Extra, "vi2us"},
    {vfpu4(1, 31), Op::Vi2x, "vi2s"},
    {vfpu4(1, 4), Op::VfpuUnrecognized, "vfpu4"},
    {vfpu4(1, 20), Op::VfpuUnrecognized, "vfpu4"},
    {vfpu4(2, 0), Op::Extra, "vsrt1"},
    {vfpu4(2, 1), Op::Extra, "vsrt2"},
    {vfpu4(2, 2), Op::Vbfy1, "vbfy1"},
    {vfpu4(2, 3), Op::Extra, "vbfy2"},
    {vfpu4(2, 4), Op::Vocp, "vocp"},
    {vfpu4(2, 5), Op::Vsocp, "vsocp"},
    {vfpu4(2, 6), Op::Vhorizontal, "vfad"},
    {vfpu4(2, 7), Op::Vhorizontal, "vavg"},
    {vfpu4(2, 8), Op::Extra, "vsrt3"},
    {vfpu4(2, 9), Op::Extra, "vsrt4"},
    {vfpu4(2, 10), Op::Vsgn, "vsgn"},
    {vfpu4(2, 16, 1), Op::Extra, "vmfvc"},
    {vfpu4(2, 17, 1), Op::Extra, "vmtvc"},
    {vfpu4(2, 25), Op::Extra, "vt4444"},
    {vfpu4(2, 26), Op::Extra, "vt5551"},
    {vfpu4(2, 27), Op::Vt5650, "vt5650"},
    {vfpu4(2, 11), Op::VfpuUnrecognized, "vfpu4"},
    {vfpu4(2, 31), Op::VfpuUnrecognized, "vfpu4"},
    {vfpu4(3, 0), Op::Vcst, "vcst"},
    {vfpu4(3, 31), Op::Vcst, "vcst"},
    {vfpu4(4, 0), Op::VfpuUnrecognized, "vfpu4"},
    {vfpu4(15, 9), Op::VfpuUnrecognized, "vfpu4"},
    {vfpu4(16, 5), Op::Vf2i, "vf2in"},
    {vfpu4(17, 5), Op::Vf2i, "vf2iz"},
    {vfpu4(18, 5), Op::Vf2i, "vf2iu"},
    {vfpu4(19, 5), Op::Vf2i, "vf2id"},
    {vfpu4(20, 5), Op::Vi2f, "vi2f"},
    {vfpu4(21, 0x8 | 2), Op::Vcmov, "vcmovf"},
    {vfpu4(21, 2), Op::Vcmov, "vcmovt"},
    {vfpu4(22, 0), Op::VfpuUnrecognized, "vfpu4"},
    {vfpu4(23, 0), Op::VfpuUnrecognized, "vfpu4"},
    {vfpu4(24, 0), Op::Extra, "vwbn"},
    {vfpu4(31, 31), Op::Extra, "vwbn"},

    // VFPU matrix.
    {matrix(0), Op::Vmmul, "vmmul"},
    {matrix(3), Op::Vmmul, "vmmul"},
    {matrix(4), Op::Vtfm, "vtfm"},
    {matrix(15), Op::Vtfm, "vtfm"},
    {matrix(16), Op::Vmscl, "vmscl"},
    {matrix(19), Op::Vmscl, "vmscl"},
    {matrix(20, 0, 3), Op::VcrossQuat, "vcrsp"},
    {matrix(23, 0, 4), Op::VcrossQuat, "vqmul"},
    {matrix(21, 0, 2), Op::VcrossQuat, "vcrsp/vqmul"},
    {matrix(22, 0, 1), Op::VcrossQuat, "vcrsp/vqmul"},
    {matrix(28, 0), Op::Vmmov, "vmmov"},
    {matrix(28, 3), Op::Vmidt, "vmidt"},
    {matrix(28, 6), Op::Vmconst, "vmzero"},
    {matrix(28, 7), Op::Vmconst, "vmone"},
    // Bit 20 is outside the selector.
    {matrix(28, 0x10 | 3), Op::Vmidt, "vmidt"},
    {matrix(28, 1), Op::VfpuUnrecognized, "vfpu-matrix1"},
    {matrix(28, 15), Op::VfpuUnrecognized, "vfpu-matrix1"},
    {matrix(29), Op::Vrot, "vrot"},
    {matrix(24), Op::VfpuUnrecognized, "vfpu6"},
    {matrix(27), Op::VfpuUnrecognized, "vfpu6"},
    {matrix(30), Op::VfpuUnrecognized, "vfpu6"},
    {matrix(31), Op::VfpuUnrecognized, "vfpu6"},

    // Extra forms of the load and store opcodes.
    {0xC0000000, Op::Extra, "ll"},
    {primary(56) | 0xFFFF, Op::Extra, "sc"},
    {primary(53) | 0x10, Op::Extra, "lvl.q"},
    {primary(53) | 0x12, Op::Extra, "lvr.q"},
    {primary(61) | 0x1, Op::Extra, "svl.q"},
    {primary(61) | 0x3, Op::Extra, "svr.q"},
};

// Uses non-fatal expectations, so one wrong row does not hide the ones after it; the hex word in
// the message identifies the row.
TEST(Decoder, KindsAndMnemonicsOfEveryFamily) {
    for (const Case& c : kCases) {
        const DecodedInstruction d = decode_allegrex(c.word);
        EXPECT_EQ(d.op, c.op) << hex32(c.word) << " " << c.mnemonic;
        EXPECT_EQ(d.mnemonic, c.mnemonic) << hex32(c.word);
    }
}

// Guards the completeness of kCases: a new operation kind numbered below Unrecognized fails here
// until a row decodes to it.
TEST(Decoder, CaseTableReachesEveryKind) {
    std::set<uint32_t> seen;
    // Collects what the decoder returns, not the kind written in the row, so a row with a wrong
    // expectation cannot vouch for a kind that is never produced.
    for (const Case& c : kCases) seen.insert(static_cast<uint32_t>(decode_allegrex(c.word).op));
    // Relies on the kinds being numbered without gaps from 0 and on Unrecognized being the last. A
    // kind placed after it would not be visited by this loop, though the random sweep rejects any
    // word that decodes to one.
    for (uint32_t k = 0; k <= static_cast<uint32_t>(Op::Unrecognized); ++k) {
        EXPECT_TRUE(seen.count(k)) << "no case decodes to kind " << k;
    }
}

// The fields are cut from fixed bit positions whatever the instruction's format. In the lw row,
// for instance, rd and sa are both 31 merely because they overlap the immediate 0xFFFC, and users
// of the decoder must know which fields mean something for a given kind.
TEST(Decoder, FieldsAreTheWordsBits) {
    struct FieldCase {
        uint32_t word;
        uint32_t rs, rt, rd, sa;
        // The raw low 16 bits without sign extension: the offset -4 is expected as 0xFFFC, so code
        // that needs a signed value has to extend it.
        uint16_t imm;
        // The raw low 26 bits, a word index as encoded and not yet a byte address.
        uint32_t target;
    };
    // Expected values are written out by hand instead of being computed with the same shifts, so
    // that a wrong shift cannot cancel itself out. The 0x43E0F7C0 row has major opcode 16, which
    // is unrecognized, and still must give rs 31, rt 0, rd 30 and sa 31.
    const FieldCase cases[] = {
        // addu $2, $3, $4
        {0x00641021, 3, 4, 2, 0, 0x1021, 0x0641021},
        // lw $31, -4($29)
        {0x8FBFFFFC, 29, 31, 31, 31, 0xFFFC, 0x3BFFFFC},
        // jal with every target bit set
        {0x0FFFFFFF, 31, 31, 31, 31, 0xFFFF, 0x3FFFFFF},
        // the catch-all still carries its fields
        {0x43E0F7C0, 31, 0, 30, 31, 0xF7C0, 0x3E0F7C0},
        {0x00000000, 0, 0, 0, 0, 0, 0},
    };
    for (const FieldCase& c : cases) {
        const DecodedInstruction d = decode_allegrex(c.word);
        EXPECT_EQ(d.word, c.word);
        EXPECT_EQ(d.rs, c.rs) << hex32(c.word);
        EXPECT_EQ(d.rt, c.rt) << hex32(c.word);
        EXPECT_EQ(d.rd, c.rd) << hex32(c.word);
        EXPECT_EQ(d.sa, c.sa) << hex32(c.word);
        EXPECT_EQ(d.imm, c.imm) << hex32(c.word);
        EXPECT_EQ(d.target, c.target) << hex32(c.word);
    }
}

// The numbers in the row comments are positions in AllegrexOp, chosen in neighbouring pairs where
// the answer changes, such as cache at 54 and beq at 55, or bvtl at 113 and mfv at 114. Moving a
// kind across such a border, or an off-by-one in a range test, shows up here. The numbers
// themselves are not checked.
TEST(Decoder, ControlFlowAndDelaySlotRanges) {
    struct FlowCase {
        uint32_t word;
        bool control_flow;
        // Kept apart from control_flow because of syscall, which counts as control flow but has no
        // delay slot. Code that derived one property from the other would treat the word after a
        // syscall wrongly.
        bool delay_slot;
    };
    const FlowCase cases[] = {
        {primary(47), false, false},                      // cache, kind 54
        {primary(4), true, true},                         // beq, 55
        {primary(1) | rt(19), true, true},                // bgezall, 70
        {primary(2), true, true},                         // j, 71
        {special(8), true, true},                         // jr, 73
        {special(9), true, true},                         // jalr, 74
        {special(16), false, false},                      // mfhi, 75
        {primary(17) | rs(16) | 48, false, false},        // c.cond.s, 105
        {primary(17) | rs(8), true, true},                // bc1f, 106
        {primary(18) | rs(8) | rt(3), true, true},        // bvtl, 113
        {primary(18) | rs(3), false, false},              // mfv, 114
        {special(12), true, false},                       // syscall, 157
        {special(13), false, false},                      // break, 158
        {0xFC000000, false, false},                       // vflush, 159
        {0xC0000000, false, false},                       // ll, Extra
        {primary(16), false, false},                      // Unrecognized
        {primary(18), false, false},                      // VfpuUnrecognized
    };
    for (const FlowCase& c : cases) {
        const DecodedInstruction d = decode_allegrex(c.word);
        EXPECT_EQ(d.is_control_flow(), c.control_flow) << d.mnemonic;
        EXPECT_EQ(d.has_delay_slot(), c.delay_slot) << d.mnemonic;
    }
}

TEST(Decoder, ExtraFormsComeBeforeEveryTable) {
    // Each extra form's word with every other bit pattern that keeps it the
    // same form must still decode to Extra with the form's name.
    const uint32_t noise[] = {0x00000000, 0x0000FFFF, 0x001F0000, 0x03E00000, 0x03FFFFFF};
    // These are the opcodes of ll, the lvl.q and lvr.q pair, sc, and the svl.q and svr.q pair.
    // Each noise value stays within the low 26 bits, so combining them cannot change the opcode.
    for (uint32_t opcode : {48u, 53u, 56u, 61u}) {
        for (uint32_t bits : noise) {
            const uint32_t word = primary(opcode) | bits;
            const DecodedInstruction d = decode_allegrex(word);
            EXPECT_EQ(d.op, Op::Extra) << hex32(word);
            // The expected name is looked up for each word because two of the opcodes hold two
            // forms: under 53, the low bits 0x10 give lvl.q and 0x12 give lvr.q, so noise that
            // sets bit 1 changes the name while the kind remains Extra.
            EXPECT_EQ(d.mnemonic, extra_instruction_name(word)) << hex32(word);
        }
    }
}

TEST(Decoder, EveryWordOfOpcode63IsVflush) {
    // Trying all 2^26 operand values would be slow, so the loop samples 16373 of them. The step is
    // 4096 + 3, which makes the low twelve bits change on each pass along with the high ones; a
    // step of 4096 would leave them at zero throughout.
    for (uint32_t low = 0; low < (1u << 26); low += 4099) {
        const uint32_t word = primary(63) | low;
        ASSERT_EQ(decode_allegrex(word).op, Op::Vflush) << hex32(word);
    }
}

// The full list of placeholder names allowed with Op::Unrecognized. The random sweep uses it in
// both directions, so a new placeholder in the decoder must be added here, and a real instruction
// must not take one of these names.
const std::set<std::string_view> kUnrecognizedNames = {
    "special?", "regimm?", "cop1.s?", "cop1?", "allegrex0?", "special3?", "unknown"};
// The counterpart for Op::VfpuUnrecognized. It shares no name with the set above, so a placeholder
// also tells which of the two kinds it belongs to.
const std::set<std::string_view> kVfpuUnrecognizedNames = {
    "cop2/vfpu", "vfpu0", "vfpu1", "vfpu3", "vfpu4", "vfpu-matrix1", "vfpu6"};

// Checks properties that must hold for any word, whether or not it is a real instruction, which
// reaches bit combinations nobody thought to put in the table. Fatal assertions stop at the first
// bad word; otherwise a single broken rule could print up to two million failures.
TEST(Decoder, RandomSweepKeepsItsInvariants) {
    // The fixed seed makes each run test the same words, so a failure can be repeated. It must not
    // be zero: the generator below only shifts and xors its state, and zero would stay zero for
    // ever.
    uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Takes bits 16 to 47 of the 64-bit state as the word and drops the rest.
        return static_cast<uint32_t>(state >> 16);
    };
    for (int i = 0; i < 2'000'000; ++i) {
        const uint32_t word = next();
        const DecodedInstruction d = decode_allegrex(word);
        const auto kind = static_cast<uint32_t>(d.op);
        ASSERT_LE(kind, static_cast<uint32_t>(Op::Unrecognized)) << hex32(word);
        ASSERT_EQ(d.word, word);
        ASSERT_EQ(d.rs, (word >> 21) & 0x1F);
        ASSERT_EQ(d.rt, (word >> 16) & 0x1F);
        ASSERT_EQ(d.rd, (word >> 11) & 0x1F);
        ASSERT_EQ(d.sa, (word >> 6) & 0x1F);
        ASSERT_EQ(d.imm, word & 0xFFFF);
        ASSERT_EQ(d.target, word & 0x3FFFFFF);
        ASSERT_FALSE(d.mnemonic.empty()) << hex32(word);
        // Short enough for the string's inline buffer: decoding never allocates.
        ASSERT_LE(d.mnemonic.size(), std::string().capacity()) << d.mnemonic;
        // An equivalence, not just an implication: the decoder must report Extra for exactly those
        // words that extra_instruction_name can name. If either side learns a form without the
        // other, this fails.
        ASSERT_EQ(d.op == Op::Extra, !extra_instruction_name(word).empty()) << hex32(word);
        if (d.op == Op::Unrecognized) {
            ASSERT_TRUE(kUnrecognizedNames.count(d.mnemonic)) << d.mnemonic;
        } else if (d.op == Op::VfpuUnrecognized) {
            ASSERT_TRUE(kVfpuUnrecognizedNames.count(d.mnemonic)) << d.mnemonic;
        } else {
            // Recognized kinds, Extra included, must not carry a placeholder. This catches a
            // decoder path that sets a proper kind but leaves the fallback name in place.
            ASSERT_FALSE(kUnrecognizedNames.count(d.mnemonic)) << d.mnemonic;
            ASSERT_FALSE(kVfpuUnrecognizedNames.count(d.mnemonic)) << d.mnemonic;
        }
    }
}

// The (word, mnemonic) pairs that the GNU disassembler printed for the
// MIPS32r2 reference instructions, generated at build time.
struct ReferenceWord {
    uint32_t word;
    const char* mnemonic;
};
// The included text forms the body of the array, so it must consist of initializers of the form
// {word, "mnemonic"} separated by commas.
const ReferenceWord kReference[] = {
#include "decoder_reference.inc"
};

// The standard MIPS instructions whose encoding the Allegrex shares. A
// disassembled word whose (mapped) mnemonic is not here belongs to an
// encoding the Allegrex gives another meaning (the multiply-accumulate and
// count-leading instructions of SPECIAL2, the COP2 loads and stores that
// are the VFPU's) or lacks (traps, 64-bit and DSP instructions).
const std::set<std::string_view> kSharedMnemonics = {
    "nop",    "sll",     "srl",     "sra",     "rotr",   "sllv",      "srlv",      "srav",
    "rotrv",  "jr",      "jalr",    "movz",    "movn",   "syscall",   "break",     "sync",
    "mfhi",   "mthi",    "mflo",    "mtlo",    "mult",   "multu",     "div",       "divu",
    "add",    "addu",    "sub",     "subu",    "and",    "or",        "xor",       "nor",
    "slt",    "sltu",    "bltz",    "bgez",    "bltzl",  "bgezl",     "bltzal",    "bgezal",
    "bltzall", "bgezall", "j",      "jal",     "beq",    "bne",       "blez",      "bgtz",
    "addi",   "addiu",   "slti",    "sltiu",   "andi",   "ori",       "xori",      "lui",
    "beql",   "bnel",    "blezl",   "bgtzl",   "ext",    "ins",       "wsbh",      "seb",
    "seh",    "lb",      "lh",      "lwl",     "lw",     "lbu",       "lhu",       "lwr",
    "sb",     "sh",      "swl",     "sw",      "swr",    "cache",     "lwc1",      "swc1",
    "ll",     "sc",      "mfc1",    "cfc1",    "mtc1",   "ctc1",      "bc1f",      "bc1t",
    "bc1fl",  "bc1tl",   "add.s",   "sub.s",   "mul.s",  "div.s",     "sqrt.s",    "abs.s",
    "mov.s",  "neg.s",   "round.w.s", "trunc.w.s", "ceil.w.s", "floor.w.s", "cvt.w.s", "cvt.s.w",
    "c.cond.s",
};

// The disassembler's aliases and spellings, by the name it printed, with the
// decoder's names for the same instruction.
struct Alias {
    std::string_view printed;
    // The second slot is empty when there is only one possible name. That cannot match by
    // accident, because the sweep requires the decoder's mnemonics to be non-empty.
    std::array<std::string_view, 2> decoded;
};
// The first name of each entry must also be in kSharedMnemonics, since the comparison below
// filters on that slot alone. An entry whose first name were not listed there would cause its
// words to be skipped without a failure.
const Alias kAliases[] = {
    {"move", {"addu", "or"}},  // addu/or rd, rs, $0
    {"li", {"addiu", "ori"}},  // addiu/ori rt, $0, imm
    {"b", {"beq", ""}},        // beq $0, $0
    {"bal", {"bgezal", ""}},   // bgezal $0
    {"beqz", {"beq", ""}},     // beq rs, $0
    {"bnez", {"bne", ""}},
    {"beqzl", {"beql", ""}},
    {"bnezl", {"bnel", ""}},
    {"neg", {"sub", ""}},      // sub rd, $0, rt
    {"negu", {"subu", ""}},
    {"ror", {"rotr", ""}},
    {"rorv", {"rotrv", ""}},
};

// One condition mnemonic for all sixteen c.cond.s comparisons.
std::string_view canonical_condition(std::string_view printed) {
    // The length test makes sure that something stands between the prefix and the suffix. So
    // "c.eq.s" becomes "c.cond.s", while "ceil.w.s" lacks the "c." prefix and "c.eq.d" lacks the
    // ".s" suffix, and both pass through unchanged.
    if (printed.size() > 4 && printed.starts_with("c.") && printed.ends_with(".s")) {
        return "c.cond.s";
    }
    // The result refers to the caller's characters rather than a copy, so it must not outlive
    // them; the caller here passes strings from a constant table.
    return printed;
}

// Each reference word passes through three steps: its printed name is normalized, replaced by the
// decoder's names if it is an alias, and dropped if the Allegrex does not share the encoding. What
// remains must match the decoder, and the two checks after the loop make sure that the dropping
// did not empty the test.
TEST(Decoder, AgreesWithGnuDisassemblerOnStandardMips) {
    std::set<std::string_view> checked;
    size_t compared = 0;
    for (const ReferenceWord& ref : kReference) {
        const DecodedInstruction d = decode_allegrex(ref.word);
        std::string_view printed = canonical_condition(ref.mnemonic);
        // Without an alias the printed name itself is the only acceptable answer.
        std::array<std::string_view, 2> accepted = {printed, ""};
        for (const Alias& alias : kAliases) {
            // Replaces both slots, so the printed alias is no longer accepted: for "move" the
            // decoder must answer "addu" or "or", depending on how the word was encoded.
            if (alias.printed == printed) accepted = alias.decoded;
        }
        if (!kSharedMnemonics.count(accepted[0])) continue;
        ++compared;
        EXPECT_TRUE(d.mnemonic == accepted[0] || d.mnemonic == accepted[1])
            << hex32(ref.word) << ": the disassembler printed \"" << ref.mnemonic
            << "\", the decoder \"" << d.mnemonic << "\"";
        // Credits the name the decoder really chose, so a "move" encoded with or counts for "or"
        // and not for "addu". If neither name matched, the first is credited, and the mismatch
        // already reported above does not cause a second failure below.
        checked.insert(d.mnemonic == accepted[1] ? accepted[1] : accepted[0]);
    }
    // A lower bound that catches a reference list that came out nearly empty, or a filter that
    // rejects too much; in both cases the loop would otherwise pass while comparing almost
    // nothing.
    EXPECT_GT(compared, 250u);
    // Requires at least one compared word for each shared mnemonic. This also exposes a misspelled
    // entry in the set, which would otherwise just cause its instruction to be skipped.
    for (std::string_view name : kSharedMnemonics) {
        EXPECT_TRUE(checked.count(name)) << "no reference word for \"" << name << "\"";
    }
}

}  // namespace
}  // namespace ambrel
