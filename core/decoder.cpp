/*
 * Turns a 32-bit instruction word into an operation, a mnemonic and its operand fields.
 * decode_allegrex() asks decode_kind() for the first two; that function handles the zero word and
 * the extra instructions, then switches on the top six bits and passes the larger groups to a
 * function of their own. Each of these looks at further selector bits and ends in an unrecognized
 * kind, named after its table, when no entry fits. The functions keep no state, and a word without
 * a match yields a result rather than an error.
 */
#include "core/decoder.h"

#include <string_view>

#include "core/extra_instructions.h"

namespace ambrel {

namespace {

using Op = AllegrexOp;

// Every mnemonic is a literal short enough for the string's inline buffer,
// so a decode does not touch the heap.
struct Kind {
    Op op;
    // Only a view: the text must live until decode_allegrex() copies it into the result.
    std::string_view name;
};

// Carries the name of the table that had no entry as the mnemonic, so a listing shows where
// decoding stopped.
constexpr Kind unrecognized(std::string_view table) { return {Op::Unrecognized, table}; }
constexpr Kind vfpu_unrecognized(std::string_view table) {
    return {Op::VfpuUnrecognized, table};
}

// 1 single, 2 pair, 3 triple, 4 quad.
constexpr uint32_t vector_size(uint32_t word) {
    // Bit 15 counts two and bit 7 counts one, on top of 1: with only bit 15 set the size is 3,
    // with both set it is 4.
    return 1 + (((word >> 15) & 1) << 1) + ((word >> 7) & 1);
}

// The low six bits choose the operation. Two of the shifts need one more field to be told from a
// rotate.
Kind decode_special(uint32_t word) {
    const uint32_t rs = (word >> 21) & 0x1F;
    const uint32_t sa = (word >> 6) & 0x1F;
    switch (word & 0x3F) {
    case 0: return {Op::Sll, "sll"};
    // The rs field is no operand in this shift; the value 1 there marks the rotate, and other
    // values still decode as srl.
    case 2: return rs == 1 ? Kind{Op::Rotr, "rotr"} : Kind{Op::Srl, "srl"};
    case 3: return {Op::Sra, "sra"};
    case 4: return {Op::Sllv, "sllv"};
    // The variable shift takes its amount from a register, so here the unused sa field carries the
    // rotate mark.
    case 6: return sa == 1 ? Kind{Op::Rotrv, "rotrv"} : Kind{Op::Srlv, "srlv"};
    case 7: return {Op::Srav, "srav"};
    case 8: return {Op::Jr, "jr"};
    case 9: return {Op::Jalr, "jalr"};
    case 10: return {Op::Movz, "movz"};
    case 11: return {Op::Movn, "movn"};
    case 12: return {Op::Syscall, "syscall"};
    case 13: return {Op::Break, "break"};
    case 15: return {Op::Sync, "sync"};
    case 16: return {Op::Mfhi, "mfhi"};
    case 17: return {Op::Mthi, "mthi"};
    case 18: return {Op::Mflo, "mflo"};
    case 19: return {Op::Mtlo, "mtlo"};
    case 22: return {Op::Clz, "clz"};
    case 23: return {Op::Clo, "clo"};
    case 24: return {Op::Mult, "mult"};
    case 25: return {Op::Multu, "multu"};
    case 26: return {Op::Div, "div"};
    case 27: return {Op::Divu, "divu"};
    case 28: return {Op::Madd, "madd"};
    case 29: return {Op::Maddu, "maddu"};
    case 32: return {Op::Add, "add"};
    case 33: return {Op::Addu, "addu"};
    case 34: return {Op::Sub, "sub"};
    case 35: return {Op::Subu, "subu"};
    case 36: return {Op::And, "and"};
    case 37: return {Op::Or, "or"};
    case 38: return {Op::Xor, "xor"};
    case 39: return {Op::Nor, "nor"};
    case 42: return {Op::Slt, "slt"};
    case 43: return {Op::Sltu, "sltu"};
    case 44: return {Op::Max, "max"};
    case 45: return {Op::Min, "min"};
    case 46: return {Op::Msub, "msub"};
    case 47: return {Op::Msubu, "msubu"};
    default: return unrecognized("special?");
    }
}

Kind decode_regimm(uint32_t word) {
    // These branches compare one register with zero, which leaves the rt field free to select the
    // operation.
    switch ((word >> 16) & 0x1F) {
    case 0: return {Op::Bltz, "bltz"};
    case 1: return {Op::Bgez, "bgez"};
    case 2: return {Op::Bltzl, "bltzl"};
    case 3: return {Op::Bgezl, "bgezl"};
    case 16: return {Op::Bltzal, "bltzal"};
    case 17: return {Op::Bgezal, "bgezal"};
    case 18: return {Op::Bltzall, "bltzall"};
    case 19: return {Op::Bgezall, "bgezall"};
    default: return unrecognized("regimm?");
    }
}

Kind decode_special3(uint32_t word) {
    switch (word & 0x3F) {
    case 0: return {Op::Ext, "ext"};
    case 4: return {Op::Ins, "ins"};
    case 24:
    case 32:
        // Function codes 24 and 32 share one sub-table, selected by bits 6 to 10. For 0x7C000420
        // the function is 32 and the selector 16, which gives seb.
        switch ((word >> 6) & 0x1F) {
        case 2: return {Op::Wsbh, "wsbh"};
        case 3: return {Op::Wsbw, "wsbw"};
        case 16: return {Op::Seb, "seb"};
        case 20: return {Op::Bitrev, "bitrev"};
        case 24: return {Op::Seh, "seh"};
        default: return unrecognized("allegrex0?");
        }
    default: return unrecognized("special3?");
    }
}

Kind decode_cop1_single(uint32_t word) {
    const uint32_t function = word & 0x3F;
    // Codes 48 to 63 are the sixteen comparisons. They share one operation; the condition is in
    // the low four bits, which a consumer reads from the word.
    if (function >= 48) return {Op::CCondS, "c.cond.s"};
    switch (function) {
    case 0: return {Op::AddS, "add.s"};
    case 1: return {Op::SubS, "sub.s"};
    case 2: return {Op::MulS, "mul.s"};
    case 3: return {Op::DivS, "div.s"};
    case 4: return {Op::SqrtS, "sqrt.s"};
    case 5: return {Op::AbsS, "abs.s"};
    case 6: return {Op::MovS, "mov.s"};
    case 7: return {Op::NegS, "neg.s"};
    case 12: return {Op::RoundWS, "round.w.s"};
    case 13: return {Op::TruncWS, "trunc.w.s"};
    case 14: return {Op::CeilWS, "ceil.w.s"};
    case 15: return {Op::FloorWS, "floor.w.s"};
    case 36: return {Op::CvtWS, "cvt.w.s"};
    default: return unrecognized("cop1.s?");
    }
}

Kind decode_cop1(uint32_t word) {
    switch ((word >> 21) & 0x1F) {
    case 0: return {Op::Mfc1, "mfc1"};
    case 2: return {Op::Cfc1, "cfc1"};
    case 4: return {Op::Mtc1, "mtc1"};
    case 6: return {Op::Ctc1, "ctc1"};
    case 8:
        // Bit 16 picks the branch on true and bit 17 the likely form, so the value 3 is bc1tl. The
        // higher bits of the field are not looked at.
        switch ((word >> 16) & 3) {
        case 0: return {Op::Bc1f, "bc1f"};
        case 1: return {Op::Bc1t, "bc1t"};
        case 2: return {Op::Bc1fl, "bc1fl"};
        default: return {Op::Bc1tl, "bc1tl"};
        }
    case 16: return decode_cop1_single(word);
    // Format 20 has an integer word as its source, and the conversion to float is its only entry
    // here.
    case 20: return (word & 0x3F) == 32 ? Kind{Op::CvtSW, "cvt.s.w"} : unrecognized("cop1?");
    default: return unrecognized("cop1?");
    }
}

Kind decode_cop2(uint32_t word) {
    switch ((word >> 21) & 0x1F) {
    case 3: return {Op::Mfv, "mfv"};
    case 7: return {Op::Mtv, "mtv"};
    case 8:
        // The same two-bit layout as the FPU branches. The bits above it are ignored here and stay
        // available in the word.
        switch ((word >> 16) & 3) {
        case 0: return {Op::Bvf, "bvf"};
        case 1: return {Op::Bvt, "bvt"};
        case 2: return {Op::Bvfl, "bvfl"};
        default: return {Op::Bvtl, "bvtl"};
        }
    default: return vfpu_unrecognized("cop2/vfpu");
    }
}

Kind decode_vfpu0(uint32_t word) {
    switch ((word >> 23) & 7) {
    // The arithmetic operations share Vbinop, as does vmul in the next table, so a consumer has to
    // tell them apart by the word or the mnemonic.
    case 0: return {Op::Vbinop, "vadd"};
    case 1: return {Op::Vbinop, "vsub"};
    case 7: return {Op::Vbinop, "vdiv"};
    default: return vfpu_unrecognized("vfpu0");
    }
}

Kind decode_vfpu1(uint32_t word) {
    switch ((word >> 23) & 7) {
    case 0: return {Op::Vbinop, "vmul"};
    case 1: return {Op::Vdot, "vdot"};
    case 2: return {Op::Vscl, "vscl"};
    case 4: return {Op::Vhdp, "vhdp"};
    case 5:
        // The operation is accepted for triples only; a word with another size is reported as
        // unrecognized.
        return vector_size(word) == 3 ? Kind{Op::VcrsT, "vcrs.t"} : vfpu_unrecognized("vfpu1");
    default: return vfpu_unrecognized("vfpu1");
    }
}

Kind decode_vfpu3(uint32_t word) {
    switch ((word >> 23) & 7) {
    case 0: return {Op::Vcmp, "vcmp"};
    // vmin and vmax share an operation, and so do the three comparisons below; selectors 5, 6 and
    // 7 are the kind values that execute_vfpu_compare3 takes.
    case 2: return {Op::Vminmax, "vmin"};
    case 3: return {Op::Vminmax, "vmax"};
    case 5: return {Op::Vcompare3, "vscmp"};
    case 6: return {Op::Vcompare3, "vsge"};
    case 7: return {Op::Vcompare3, "vslt"};
    default: return vfpu_unrecognized("vfpu3");
    }
}

Kind decode_vfpu5(uint32_t word) {
    switch ((word >> 23) & 7) {
    // For the prefix instructions the lowest selector bit makes no difference, so the values come
    // in pairs. For 6 and 7 it does, and the default can only be 7, as the selector has three
    // bits.
    case 0:
    case 1: return {Op::Vpfx, "vpfxs"};
    case 2:
    case 3: return {Op::Vpfx, "vpfxt"};
    case 4:
    case 5: return {Op::Vpfx, "vpfxd"};
    case 6: return {Op::ViimS, "viim.s"};
    default: return {Op::VfimS, "vfim.s"};
    }
}

// d is the five-bit field at bit 16, extracted by decode_vfpu4(). Most entries are lane-wise
// functions under the single operation Vunop, distinguished by mnemonic or by d.
Kind decode_vfpu4_c0(uint32_t d) {
    switch (d) {
    case 0: return {Op::Vunop, "vmov"};
    case 1: return {Op::Vunop, "vabs"};
    case 2: return {Op::Vunop, "vneg"};
    case 3: return {Op::Vidt, "vidt"};
    case 4: return {Op::Vunop, "vsat0"};
    case 5: return {Op::Vunop, "vsat1"};
    case 6: return {Op::Vconst, "vzero"};
    case 7: return {Op::Vconst, "vone"};
    case 16: return {Op::Vunop, "vrcp"};
    case 17: return {Op::Vunop, "vrsq"};
    case 18: return {Op::Vunop, "vsin"};
    case 19: return {Op::Vunop, "vcos"};
    case 20: return {Op::Vunop, "vexp2"};
    case 21: return {Op::Vunop, "vlog2"};
    case 22: return {Op::Vunop, "vsqrt"};
    case 23: return {Op::Vunop, "vasin"};
    case 24: return {Op::Vunop, "vnrcp"};
    case 26: return {Op::Vunop, "vnsin"};
    case 28: return {Op::Vunop, "vrexp2"};
    default: return vfpu_unrecognized("vfpu4");
    }
}

Kind decode_vfpu4_c1(uint32_t d) {
    switch (d) {
    // The selectors 1 to 3 equal the kind numbers of execute_vfpu_vrnd.
    case 1: return {Op::Vrnd, "vrndi"};
    case 2: return {Op::Vrnd, "vrndf1"};
    case 3: return {Op::Vrnd, "vrndf2"};
    case 18: return {Op::Vf2h, "vf2h"};
    case 19: return {Op::Vh2f, "vh2f"};
    // From 24 to 27 the low two bits of d give the kind that execute_vfpu_vx2i expects: 26 becomes
    // 2, which is vus2i.
    case 24: return {Op::Vx2i, "vuc2i"};
    case 25: return {Op::Vx2i, "vc2i"};
    case 26: return {Op::Vx2i, "vus2i"};
    case 27: return {Op::Vx2i, "vs2i"};
    case 28: return {Op::Vi2x, "vi2uc"};
    case 31: return {Op::Vi2x, "vi2s"};
    default: return vfpu_unrecognized("vfpu4");
    }
}

Kind decode_vfpu4_c2(uint32_t d) {
    switch (d) {
    case 2: return {Op::Vbfy1, "vbfy1"};
    case 4: return {Op::Vocp, "vocp"};
    case 5: return {Op::Vsocp, "vsocp"};
    // The horizontal sum and average share an operation; selector 7 is the average.
    case 6: return {Op::Vhorizontal, "vfad"};
    case 7: return {Op::Vhorizontal, "vavg"};
    case 10: return {Op::Vsgn, "vsgn"};
    case 27: return {Op::Vt5650, "vt5650"};
    default: return vfpu_unrecognized("vfpu4");
    }
}

Kind decode_vfpu4(uint32_t word) {
    // c picks the group and d the entry within it. Groups 0 to 2 are sparse enough to have
    // functions of their own.
    const uint32_t c = (word >> 21) & 0x1F;
    const uint32_t d = (word >> 16) & 0x1F;
    switch (c) {
    case 0: return decode_vfpu4_c0(d);
    case 1: return decode_vfpu4_c1(d);
    case 2: return decode_vfpu4_c2(d);
    // For this entry and the conversions below, d does not affect the choice. It stays readable in
    // the rt field of the result.
    case 3: return {Op::Vcst, "vcst"};
    case 16: return {Op::Vf2i, "vf2in"};
    case 17: return {Op::Vf2i, "vf2iz"};
    case 18: return {Op::Vf2i, "vf2iu"};
    case 19: return {Op::Vf2i, "vf2id"};
    case 20: return {Op::Vi2f, "vi2f"};
    // Bit 19 is bit 3 of d: set, the move happens on a false condition code, clear, on a true one.
    case 21: return (word & (1u << 19)) ? Kind{Op::Vcmov, "vcmovf"} : Kind{Op::Vcmov, "vcmovt"};
    default: return vfpu_unrecognized("vfpu4");
    }
}

Kind decode_vfpu_matrix(uint32_t word) {
    const uint32_t c = (word >> 21) & 0x1F;
    // The comparisons run upwards, so each range starts where the previous one ended: 0 to 3, 4 to
    // 15, 16 to 19 and 20 to 23. Their order must be kept. Values 24 to 27, 30 and 31 reach the
    // last line.
    if (c <= 3) return {Op::Vmmul, "vmmul"};
    if (c <= 15) return {Op::Vtfm, "vtfm"};
    if (c <= 19) return {Op::Vmscl, "vmscl"};
    if (c <= 23) {
        switch (vector_size(word)) {
        case 3: return {Op::VcrossQuat, "vcrsp"};
        case 4: return {Op::VcrossQuat, "vqmul"};
        // Sizes 1 and 2 keep the shared operation and get a combined name, so such a word is not
        // reported as unrecognized.
        default: return {Op::VcrossQuat, "vcrsp/vqmul"};
        }
    }
    if (c == 28) {
        // Selectors 3, 6 and 7 equal the kinds of execute_vfpu_matrix_init. Only four bits are
        // tested; bit 20 is ignored.
        switch ((word >> 16) & 0xF) {
        case 0: return {Op::Vmmov, "vmmov"};
        case 3: return {Op::Vmidt, "vmidt"};
        case 6: return {Op::Vmconst, "vmzero"};
        case 7: return {Op::Vmconst, "vmone"};
        default: return vfpu_unrecognized("vfpu-matrix1");
        }
    }
    if (c == 29) return {Op::Vrot, "vrot"};
    return vfpu_unrecognized("vfpu6");
}

Kind decode_kind(uint32_t word) {
    // Must come first: the zero word would otherwise decode as an sll with zero fields.
    if (word == 0) return {Op::Nop, "nop"};
    // Asked before the tables, so an extra instruction takes precedence over an entry that would
    // match the same word. An empty name means the word is not one of them.
    if (const std::string_view extra = extra_instruction_name(word); !extra.empty()) {
        return {Op::Extra, extra};
    }
    // The top six bits are the primary opcode. For 0x27BDFFE0 they are 9, which gives addiu.
    switch (word >> 26) {
    case 0: return decode_special(word);
    case 1: return decode_regimm(word);
    case 2: return {Op::J, "j"};
    case 3: return {Op::Jal, "jal"};
    case 4: return {Op::Beq, "beq"};
    case 5: return {Op::Bne, "bne"};
    case 6: return {Op::Blez, "blez"};
    case 7: return {Op::Bgtz, "bgtz"};
    // addi shares addiu's kind: it runs without an overflow check.
    case 8: return {Op::Addiu, "addi"};
    case 9: return {Op::Addiu, "addiu"};
    case 10: return {Op::Slti, "slti"};
    case 11: return {Op::Sltiu, "sltiu"};
    case 12: return {Op::Andi, "andi"};
    case 13: return {Op::Ori, "ori"};
    case 14: return {Op::Xori, "xori"};
    case 15: return {Op::Lui, "lui"};
    case 17: return decode_cop1(word);
    case 18: return decode_cop2(word);
    case 20: return {Op::Beql, "beql"};
    case 21: return {Op::Bnel, "bnel"};
    case 22: return {Op::Blezl, "blezl"};
    case 23: return {Op::Bgtzl, "bgtzl"};
    case 24: return decode_vfpu0(word);
    case 25: return decode_vfpu1(word);
    case 27: return decode_vfpu3(word);
    case 31: return decode_special3(word);
    case 32: return {Op::Lb, "lb"};
    case 33: return {Op::Lh, "lh"};
    case 34: return {Op::Lwl, "lwl"};
    case 35: return {Op::Lw, "lw"};
    case 36: return {Op::Lbu, "lbu"};
    case 37: return {Op::Lhu, "lhu"};
    case 38: return {Op::Lwr, "lwr"};
    case 40: return {Op::Sb, "sb"};
    case 41: return {Op::Sh, "sh"};
    case 42: return {Op::Swl, "swl"};
    case 43: return {Op::Sw, "sw"};
    case 46: return {Op::Swr, "swr"};
    case 47: return {Op::Cache, "cache"};
    case 49: return {Op::Lwc1, "lwc1"};
    case 50: return {Op::LvS, "lv.s"};
    case 52: return decode_vfpu4(word);
    case 54: return {Op::LvQ, "lv.q"};
    case 55: return decode_vfpu5(word);
    case 57: return {Op::Swc1, "swc1"};
    case 58: return {Op::SvS, "sv.s"};
    case 60: return decode_vfpu_matrix(word);
    case 62: return {Op::SvQ, "sv.q"};
    case 63: return {Op::Vflush, "vflush"};
    default: return unrecognized("unknown");
    }
}

}  // namespace

// The fields are cut out for each word whatever its format, so a consumer must use only those its
// operation defines. imm is the raw 16 bits without sign extension, and target the raw 26 bits
// without a shift. For 0x27BDFFE0, rs and rt are both 29 and imm is 0xFFE0, which reads as -32
// once sign-extended.
DecodedInstruction decode_allegrex(uint32_t word) {
    const Kind kind = decode_kind(word);
    return DecodedInstruction{
        .op = kind.op,
        .word = word,
        .rs = (word >> 21) & 0x1F,
        .rt = (word >> 16) & 0x1F,
        .rd = (word >> 11) & 0x1F,
        .sa = (word >> 6) & 0x1F,
        .imm = static_cast<uint16_t>(word & 0xFFFF),
        .target = word & 0x03FFFFFF,
        .mnemonic = std::string(kind.name),
    };
}

}  // namespace ambrel
