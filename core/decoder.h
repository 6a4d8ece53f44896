// Turns one Allegrex instruction word into its operation kind, the standard
// MIPS fields and a printable mnemonic. The result depends on the word alone.
#pragma once

#include <cstdint>
#include <string>

namespace ambrel {

// The values are fixed: the classification members are range tests over
// them and the interpreter's executor switches on them. Several kinds cover
// more than one instruction; those are told apart by the mnemonic and, for
// execution, by fields of the word.
enum class AllegrexOp : uint32_t {
    Nop = 0,
    Addiu = 1,
    Slti = 2,
    Sltiu = 3,
    Andi = 4,
    Ori = 5,
    Xori = 6,
    Lui = 7,
    Add = 8,
    Addu = 9,
    Sub = 10,
    Subu = 11,
    And = 12,
    Or = 13,
    Xor = 14,
    Nor = 15,
    Slt = 16,
    Sltu = 17,
    Max = 18,
    Min = 19,
    Movz = 20,
    Movn = 21,
    Sll = 22,
    Srl = 23,
    Sra = 24,
    Rotr = 25,
    Sllv = 26,
    Srlv = 27,
    Srav = 28,
    Rotrv = 29,
    Clz = 30,
    Clo = 31,
    Ext = 32,
    Ins = 33,
    Seb = 34,
    Seh = 35,
    Bitrev = 36,
    Wsbh = 37,
    Wsbw = 38,
    Sync = 39,
    Lw = 40,
    Lwl = 41,
    Lwr = 42,
    Sw = 43,
    Swl = 44,
    Swr = 45,
    Lh = 46,
    Lhu = 47,
    Sh = 48,
    Lb = 49,
    Lbu = 50,
    Sb = 51,
    Lwc1 = 52,
    Swc1 = 53,
    Cache = 54,
    Beq = 55,
    Bne = 56,
    Beql = 57,
    Bnel = 58,
    Blez = 59,
    Bgtz = 60,
    Blezl = 61,
    Bgtzl = 62,
    Bltz = 63,
    Bgez = 64,
    Bltzl = 65,
    Bgezl = 66,
    Bltzal = 67,
    Bgezal = 68,
    Bltzall = 69,
    Bgezall = 70,
    J = 71,
    Jal = 72,
    Jr = 73,
    Jalr = 74,
    Mfhi = 75,
    Mflo = 76,
    Mthi = 77,
    Mtlo = 78,
    Mult = 79,
    Multu = 80,
    Div = 81,
    Divu = 82,
    Madd = 83,
    Maddu = 84,
    Msub = 85,
    Msubu = 86,
    Mfc1 = 87,
    Mtc1 = 88,
    Cfc1 = 89,
    Ctc1 = 90,
    AddS = 91,
    SubS = 92,
    MulS = 93,
    DivS = 94,
    SqrtS = 95,
    AbsS = 96,
    MovS = 97,
    NegS = 98,
    RoundWS = 99,
    TruncWS = 100,
    CeilWS = 101,
    FloorWS = 102,
    CvtWS = 103,
    CvtSW = 104,
    CCondS = 105,
    Bc1f = 106,
    Bc1t = 107,
    Bc1fl = 108,
    Bc1tl = 109,
    Bvf = 110,
    Bvt = 111,
    Bvfl = 112,
    Bvtl = 113,
    Mfv = 114,
    Mtv = 115,
    Vpfx = 116,
    ViimS = 117,
    VfimS = 118,
    Vh2f = 119,
    Vf2h = 120,
    Vf2i = 121,
    Vi2f = 122,
    Vx2i = 123,
    Vi2x = 124,
    Vrnd = 125,
    Vt5650 = 126,
    Vmidt = 127,
    Vmmov = 128,
    Vmconst = 129,
    Vidt = 130,
    Vcst = 131,
    Vocp = 132,
    Vhorizontal = 133,
    Vrot = 134,
    Vtfm = 135,
    Vconst = 136,
    Vbinop = 137,
    Vscl = 138,
    Vdot = 139,
    Vhdp = 140,
    Vcmp = 141,
    Vminmax = 142,
    Vcompare3 = 143,
    Vcmov = 144,
    Vunop = 145,
    Vmmul = 146,
    Vmscl = 147,
    VcrossQuat = 148,
    VcrsT = 149,
    LvS = 150,
    SvS = 151,
    LvQ = 152,
    SvQ = 153,
    Vsgn = 154,
    Vsocp = 155,
    Vbfy1 = 156,
    Syscall = 157,
    Break = 158,
    Vflush = 159,
    // One of the forms run by execute_extra_instruction.
    Extra = 160,
    // Catch-alls: the mnemonic names the table where decoding stopped.
    VfpuUnrecognized = 161,
    Unrecognized = 162,
};

static_assert(sizeof(AllegrexOp) == 4, "AllegrexOp is a 32-bit value");

// A plain value that owns its mnemonic. Every field is filled for every
// word; VFPU operands are taken from `word` by their users.
struct DecodedInstruction {
    AllegrexOp op = AllegrexOp::Unrecognized;
    uint32_t word = 0;
    uint32_t rs = 0;      // bits 21-25
    uint32_t rt = 0;      // bits 16-20
    uint32_t rd = 0;      // bits 11-15
    uint32_t sa = 0;      // bits 6-10
    uint16_t imm = 0;     // bits 0-15, raw: each user extends it as it needs
    uint32_t target = 0;  // bits 0-25
    std::string mnemonic;

    // Branches, jumps and syscall: the instructions after which execution
    // may continue elsewhere.
    bool is_control_flow() const { return has_delay_slot() || op == AllegrexOp::Syscall; }

    // Branches and jumps; syscall has none.
    bool has_delay_slot() const {
        return (op >= AllegrexOp::Beq && op <= AllegrexOp::Jalr) ||
               (op >= AllegrexOp::Bc1f && op <= AllegrexOp::Bvtl);
    }
};

// Never fails: a word that no table knows decodes to Unrecognized or
// VfpuUnrecognized.
DecodedInstruction decode_allegrex(uint32_t word);

}  // namespace ambrel
