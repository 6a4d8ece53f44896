# The guest program of the hand-written corpus (corpus_demo_units.cpp): code in
# three units of 0x4000 bytes from 0x08804000, as the game's corpus cuts its
# code, and the kit's import stubs in a fourth.
# Every instruction is written out (no assembler macros, delay slots filled by
# hand), so the corpus can be checked against the words it was written for.
        .set noreorder

# Unit 0: the kit's _start, then main, placed right behind it.
        .section .text.start, "ax", @progbits
        .global main
        .type main, @function
main:
        addiu $sp, $sp, -32
        sw $ra, 28($sp)
        sw $s0, 24($sp)
        lui $s0, %hi(results)
        addiu $s0, $s0, %lo(results)
        jal mix                         # direct call into unit 1
        addiu $a0, $zero, 5
        sw $v0, 0($s0)
        jal ping                        # calls between units 1 and 2, deeper than the chain depth
        addiu $a0, $zero, 100
        sw $v0, 4($s0)
        jal sceKernelDelayThread        # an import
        addiu $a0, $zero, 1000
        sw $v0, 8($s0)
        lui $t9, %hi(delay_entry)
        addiu $t9, $t9, %lo(delay_entry)
        jalr $t9                        # into unit 1 at a delay slot
        addiu $v0, $zero, 7
        sw $v0, 12($s0)
        lui $t0, 0x0001                 # the scratchpad: memory off the fast path
        sw $s0, 16($t0)
        lw $t1, 16($t0)
        sh $t1, 20($t0)
        lhu $t2, 20($t0)
        sw $t2, 16($s0)
        lw $s0, 24($sp)
        lw $ra, 28($sp)
        jr $ra
        addiu $sp, $sp, 32
        .size main, . - main

# Unit 1.
        .text
        .balign 0x4000
# int mix(int n): loads and stores of every width, an unaligned word, a
# load-linked word, a loop closed by a branch-likely and a call inside the unit.
        .global mix
        .type mix, @function
mix:
        addiu $sp, $sp, -16
        sw $ra, 12($sp)
        lui $t0, %hi(table)
        addiu $t0, $t0, %lo(table)
        lb $t1, 0($t0)
        lbu $t2, 1($t0)
        lh $t3, 2($t0)
        lhu $t4, 2($t0)
        addu $v0, $t1, $t2
        addu $v0, $v0, $t3
        addu $v0, $v0, $t4
        lwl $t5, 8($t0)
        lwr $t5, 5($t0)
        xor $v0, $v0, $t5
        sb $a0, 16($t0)
        sh $v0, 18($t0)
        sw $v0, 20($t0)
        .word 0xC1190014                # ll $t9, 20($t0) (the assembler would add a sync)
        addu $v0, $v0, $t9
        addu $t6, $zero, $zero
1:      slt $t7, $t6, $a0
        beql $t7, $zero, 2f
        addiu $v0, $v0, 1000
        sll $t8, $t6, 1
        addu $t8, $t8, $t6
        addu $v0, $v0, $t8
        beq $zero, $zero, 1b
        addiu $t6, $t6, 1
2:      jal twice
        addu $a0, $v0, $zero
        lw $ra, 12($sp)
        jr $ra
        addiu $sp, $sp, 16
        .size mix, . - mix

        .type twice, @function
twice:
        jr $ra
        sll $v0, $a0, 1
        .size twice, . - twice

# int ping(int n): 0 for n = 0, else pong(n - 1) + 1.
        .global ping
        .type ping, @function
ping:
        beq $a0, $zero, 1f
        addu $v0, $zero, $zero
        addiu $sp, $sp, -16
        sw $ra, 12($sp)
        jal pong
        addiu $a0, $a0, -1
        addiu $v0, $v0, 1
        lw $ra, 12($sp)
        addiu $sp, $sp, 16
1:      jr $ra
        nop
        .size ping, . - ping

# Entered at its delay slot, only the slot's instruction runs before the jr;
# entered at the branch, it reaches the trap.
        .global delay_branch
        .type delay_branch, @function
delay_branch:
        beq $zero, $zero, 1f
        .global delay_entry
delay_entry:
        addiu $v0, $v0, 1
        jr $ra
        nop
1:      break 3
        jr $ra
        nop
        .size delay_branch, . - delay_branch

# Unit 2. The linker puts the import stubs on the next unit boundary.
        .balign 0x4000
# int pong(int n): 0 for n = 0, else ping(n - 1) + n.
        .global pong
        .type pong, @function
pong:
        beq $a0, $zero, 1f
        addu $v0, $zero, $zero
        addiu $sp, $sp, -16
        sw $ra, 12($sp)
        sw $a0, 8($sp)
        jal ping
        addiu $a0, $a0, -1
        lw $t0, 8($sp)
        addu $v0, $v0, $t0
        lw $ra, 12($sp)
        addiu $sp, $sp, 16
1:      jr $ra
        nop
        .size pong, . - pong

# Run on its own by a test: two results, then a trap before a third.
        .global trap_entry
        .type trap_entry, @function
trap_entry:
        addiu $v0, $zero, 11
        addiu $v1, $zero, 22
        break 7
        addiu $v0, $zero, 33
        jr $ra
        nop
        .size trap_entry, . - trap_entry

# While ra points at spin itself, it loops through its jr: one entry call of
# the unit re-dispatches it in place until the call's indirect jumps run out.
        .global spin
        .type spin, @function
spin:
        addiu $v0, $v0, 1
        jr $ra
        nop
        .size spin, . - spin

        .data
        .global table
table:
        .byte 0x80, 0xFF, 0x01, 0x80, 0x11, 0x22, 0x33, 0x44
        .byte 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC
        .space 8
        .global results
results:
        .space 32
