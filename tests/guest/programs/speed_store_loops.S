# Loops that store into their data on every pass, for the whole-program
# measurements of bench/app_guest_speed_bench: an integer, a single-precision
# and a vector loop. Each has 80 bytes of data right before it, from a 64-byte
# boundary, so that the pass's store (at offset 64 or 72) lands in the
# 64-byte line where the loop begins, as data that a compiler or an overlay
# lays beside code does; main hands a loop that data or a copy 64 KiB away.
#define SIZE4 ((1 << 15) | (1 << 7))
#define SIZE3 (1 << 15)
#define LVQ(vt, offset) .word (54 << 26) | (4 << 21) | (((vt) & 31) << 16) | (offset) | (((vt) >> 5) & 1)
#define SVQ(vt, offset) .word (62 << 26) | (4 << 21) | (((vt) & 31) << 16) | (offset) | (((vt) >> 5) & 1)
#define VOP(opcode, f, vt, vs, vd, size) .word ((opcode) << 26) | ((f) << 23) | ((vt) << 16) | (size) | ((vs) << 8) | (vd)
        .set noreorder
        .text

# unsigned integer_store_loop(unsigned *data, unsigned count): the integer
# loop of speed_loops.c with a store of a and a load of data[17] each pass.
        .align 6
        .global integer_store_data
integer_store_data:
        .space 80
        .global integer_store_loop
        .type integer_store_loop, @function
integer_store_loop:
        addiu $v0, $zero, 1
        addiu $v1, $zero, 2
        addiu $t0, $zero, 3
        blez  $a1, 2f
        move  $t1, $zero
1:      addu  $v0, $v0, $t1
        xor   $v1, $v1, $v0
        sll   $t2, $v1, 3
        srl   $t2, $t2, 2
        addu  $t0, $t0, $t2
        sltu  $t3, $t0, $v1
        addu  $v0, $v0, $t3
        sw    $v0, 64($a0)
        lw    $t4, 68($a0)
        addu  $t0, $t0, $t4
        addiu $t1, $t1, 1
        bne   $t1, $a1, 1b
        nop
2:      addu  $v0, $v0, $v1
        jr    $ra
        addu  $v0, $v0, $t0
        .size integer_store_loop, . - integer_store_loop

# unsigned fpu_store_loop(float *data, unsigned count): the single-precision
# loop of speed_loops.c over data[16] and data[17], with a store of x to
# data[18] each pass.
        .align 6
        .global fpu_store_data
fpu_store_data:
        .space 80
        .global fpu_store_loop
        .type fpu_store_loop, @function
fpu_store_loop:
        lwc1  $f0, 64($a0)
        lwc1  $f1, 68($a0)
        mtc1  $zero, $f2
        lui   $t0, 0x3F00
        mtc1  $t0, $f3
        lui   $t0, 0x3E80
        mtc1  $t0, $f4
        lui   $t0, 0x3F80
        mtc1  $t0, $f5
        lui   $t0, 0x3E00
        mtc1  $t0, $f6
        blez  $a1, 2f
        move  $v0, $zero
1:      lwc1  $f7, 64($a0)
        lwc1  $f8, 68($a0)
        mul.s $f0, $f0, $f3
        add.s $f0, $f0, $f7
        mul.s $f9, $f8, $f4
        sub.s $f1, $f1, $f9
        div.s $f1, $f1, $f7
        c.lt.s $f0, $f1
        bc1f  3f
        nop
        b     4f
        add.s $f2, $f2, $f5
3:      sub.s $f2, $f2, $f8
4:      mul.s $f9, $f2, $f6
        trunc.w.s $f9, $f9
        mfc1  $t1, $f9
        addu  $v0, $v0, $t1
        swc1  $f0, 72($a0)
        addiu $a1, $a1, -1
        bgtz  $a1, 1b
        nop
2:      jr    $ra
        nop
        .size fpu_store_loop, . - fpu_store_loop

# void vfpu_store_loop(float *data, unsigned count): the vector loop of
# speed_vfpu_loop.S, word for word, storing its result at data[16].
        .align 6
        .global vfpu_store_data
vfpu_store_data:
        .space 80
        .global vfpu_store_loop
        .type vfpu_store_loop, @function
vfpu_store_loop:
        blez $a1, 2f
        nop
1:      LVQ(0, 0)
        LVQ(1, 16)
        LVQ(2, 32)
        LVQ(3, 48)
        LVQ(4, 16)
        VOP(60, 3, 4, 0, 8, SIZE4)
        VOP(60, 0, 0, 0, 16, SIZE4)
        .word (0x37 << 26) | 0x308E4
        VOP(24, 0, 4, 8, 12, SIZE4)
        VOP(25, 5, 4, 8, 20, SIZE3)
        VOP(52, 0, 0, 12, 24, SIZE4)
        VOP(25, 1, 4, 20, 28, SIZE3)
        VOP(25, 2, 28, 12, 13, SIZE4)
        SVQ(12, 64)
        addiu $a1, $a1, -1
        bgtz $a1, 1b
        VOP(52, 0, 2, 24, 29, SIZE4)
2:      jr $ra
        nop
        .size vfpu_store_loop, . - vfpu_store_loop
