# void vfpu_loop(float *data, unsigned count): the vector work of a 3D game's
# frame, count times over 80 bytes of data: a matrix loaded by columns, a
# transform, a matrix product, a prefixed add, a cross product, a dot
# product, moves and a store. The assembler knows no VFPU, so the words are
# spelled out; the base register is a0 throughout.
#define SIZE4 ((1 << 15) | (1 << 7))
#define SIZE3 (1 << 15)
#define LVQ(vt, offset) .word (54 << 26) | (4 << 21) | (((vt) & 31) << 16) | (offset) | (((vt) >> 5) & 1)
#define SVQ(vt, offset) .word (62 << 26) | (4 << 21) | (((vt) & 31) << 16) | (offset) | (((vt) >> 5) & 1)
#define VOP(opcode, f, vt, vs, vd, size) .word ((opcode) << 26) | ((f) << 23) | ((vt) << 16) | (size) | ((vs) << 8) | (vd)
        .set noreorder
        .text
        .global vfpu_loop
        .type vfpu_loop, @function
vfpu_loop:
        blez $a1, 2f
        nop
1:      LVQ(0, 0)                       # lv.q    C000, 0(a0)
        LVQ(1, 16)                      # lv.q    C010, 16(a0)
        LVQ(2, 32)                      # lv.q    C020, 32(a0)
        LVQ(3, 48)                      # lv.q    C030, 48(a0)
        LVQ(4, 16)                      # lv.q    C100, 16(a0)
        VOP(60, 3, 4, 0, 8, SIZE4)      # vtfm4.q C200, M000, C100
        VOP(60, 0, 0, 0, 16, SIZE4)     # vmmul.q M400, M000, M000
        .word (0x37 << 26) | 0x308E4    # vpfxs   [-x, -y, z, |w|]
        VOP(24, 0, 4, 8, 12, SIZE4)     # vadd.q  C300, C200, C100
        VOP(25, 5, 4, 8, 20, SIZE3)     # vcrs.t  C500, C200, C100
        VOP(52, 0, 0, 12, 24, SIZE4)    # vmov.q  C600, C300
        VOP(25, 1, 4, 20, 28, SIZE3)    # vdot.t  S700, C500, C100
        VOP(25, 2, 28, 12, 13, SIZE4)   # vscl.q  C310, C300, S700
        SVQ(12, 64)                     # sv.q    C300, 64(a0)
        addiu $a1, $a1, -1
        bgtz $a1, 1b
        VOP(52, 0, 2, 24, 29, SIZE4)    # vneg.q  C710, C600
2:      jr $ra
        nop
        .size vfpu_loop, . - vfpu_loop
