# Standard MIPS32r2 instructions whose encodings the Allegrex shares. The
# build assembles this file and disassembles it with binutils; the decoder
# test checks every word against the mnemonic the disassembler printed.
        .set noreorder
        .set noat
        .set nomacro
        .text

# Integer arithmetic and logic.
        sll     $0, $0, 0
        sll     $2, $3, 1
        sll     $31, $1, 31
        srl     $2, $3, 7
        sra     $2, $3, 31
        rotr    $2, $3, 9
        sllv    $2, $3, $4
        srlv    $2, $3, $4
        srav    $2, $3, $4
        rotrv   $2, $3, $4
        movz    $2, $3, $4
        movn    $2, $3, $4
        add     $2, $3, $4
        addu    $2, $3, $4
        addu    $2, $3, $0
        or      $2, $3, $0
        sub     $2, $3, $4
        sub     $2, $0, $4
        subu    $2, $3, $4
        subu    $2, $0, $4
        and     $2, $3, $4
        or      $2, $3, $4
        xor     $2, $3, $4
        nor     $2, $3, $4
        nor     $2, $3, $0
        slt     $2, $3, $4
        sltu    $2, $3, $4
        mfhi    $2
        mthi    $3
        mflo    $2
        mtlo    $3
        mult    $3, $4
        multu   $3, $4
        div     $0, $3, $4
        divu    $0, $3, $4
        addi    $2, $3, -1
        addiu   $2, $3, 0x7FFF
        addiu   $2, $0, 5
        slti    $2, $3, -2
        sltiu   $2, $3, 100
        andi    $2, $3, 0xFFFF
        ori     $2, $3, 0x1234
        ori     $2, $0, 0x1234
        xori    $2, $3, 0x8000
        lui     $2, 0x8000
        ext     $2, $3, 4, 8
        ext     $2, $3, 0, 32
        ins     $2, $3, 4, 8
        ins     $2, $3, 31, 1
        seb     $2, $3
        seh     $2, $3
        wsbh    $2, $3
        sync
        syscall 0x1234
        break   7

# Loads and stores.
        lb      $2, -4($3)
        lh      $2, 2($3)
        lwl     $2, 3($3)
        lw      $2, 0x7FFC($29)
        lbu     $2, 1($3)
        lhu     $2, -2($3)
        lwr     $2, 0($3)
        sb      $2, 1($3)
        sh      $2, 2($3)
        swl     $2, 3($3)
        sw      $31, -4($29)
        swr     $2, 0($3)
        cache   0x14, 0($4)
        lwc1    $f2, 8($3)
        swc1    $f31, -8($3)
        ll      $2, 4($3)
        sc      $2, 4($3)

# Branches and jumps.
back:
        beq     $3, $4, back
        beq     $0, $0, back
        beq     $3, $0, back
        bne     $3, $4, back
        bne     $3, $0, back
        blez    $3, back
        bgtz    $3, back
        beql    $3, $4, back
        beql    $3, $0, back
        bnel    $3, $4, back
        bnel    $3, $0, back
        blezl   $3, back
        bgtzl   $3, back
        bltz    $3, back
        bgez    $3, back
        bltzl   $3, back
        bgezl   $3, back
        bltzal  $3, back
        bgezal  $3, back
        bgezal  $0, back
        bltzall $3, back
        bgezall $3, back
        j       0
        jal     0
        jr      $31
        jalr    $31, $25
        jalr    $2, $3

# FPU.
        mfc1    $2, $f3
        mtc1    $2, $f3
        cfc1    $2, $31
        ctc1    $2, $31
        add.s   $f0, $f1, $f2
        sub.s   $f0, $f1, $f2
        mul.s   $f0, $f1, $f2
        div.s   $f0, $f1, $f2
        sqrt.s  $f0, $f1
        abs.s   $f0, $f1
        mov.s   $f0, $f1
        neg.s   $f0, $f1
        round.w.s $f0, $f1
        trunc.w.s $f0, $f1
        ceil.w.s $f0, $f1
        floor.w.s $f0, $f1
        cvt.w.s $f0, $f1
        cvt.s.w $f0, $f1
        c.f.s   $f1, $f2
        c.un.s  $f1, $f2
        c.eq.s  $f1, $f2
        c.ueq.s $f1, $f2
        c.olt.s $f1, $f2
        c.ult.s $f1, $f2
        c.ole.s $f1, $f2
        c.ule.s $f1, $f2
        c.sf.s  $f1, $f2
        c.ngle.s $f1, $f2
        c.seq.s $f1, $f2
        c.ngl.s $f1, $f2
        c.lt.s  $f1, $f2
        c.nge.s $f1, $f2
        c.le.s  $f1, $f2
        c.ngt.s $f1, $f2
        bc1f    back
        bc1t    back
        bc1fl   back
        bc1tl   back

# Field sweeps: every sub-opcode of the shared tables, with operand fields
# that are neither zero nor equal, so that aliases do not hide the opcode.
        .irp rs, 0, 1, 4
        .irp fn, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63
        .word   (\rs << 21) | (5 << 16) | (6 << 11) | (1 << 6) | \fn
        .word   (\rs << 21) | (5 << 16) | (6 << 11) | \fn
        .endr
        .endr
        .irp rt, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .word   (1 << 26) | (4 << 21) | (\rt << 16) | 0x10
        .word   (17 << 26) | (\rt << 21) | (5 << 16) | (6 << 11)
        .word   (17 << 26) | (8 << 21) | (\rt << 16) | 0x10
        .endr
        .irp fn, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63
        .word   (17 << 26) | (16 << 21) | (3 << 16) | (5 << 11) | (7 << 6) | \fn
        .word   (17 << 26) | (20 << 21) | (0 << 16) | (5 << 11) | (7 << 6) | \fn
        .word   (31 << 26) | (4 << 21) | (5 << 16) | (9 << 11) | (3 << 6) | \fn
        .endr
        .irp sa, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .word   (31 << 26) | (5 << 16) | (6 << 11) | (\sa << 6) | 32
        .endr
        .irp op, 2,3,4,5,6,7,8,9,10,11,12,13,14,15,20,21,22,23,32,33,34,35,36,37,38,40,41,42,43,46,47,48,49,56,57
        .word   (\op << 26) | (4 << 21) | (5 << 16) | 0x0104
        .endr
