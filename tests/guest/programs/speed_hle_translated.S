# The loop of HLE calls of speed_loops.c, written out word for word, with its
# count in a data word: the program and its twin (LOOPS 0) share every word of
# code, so that one hand-written corpus (bench/speed_corpus/) translates both.
        .set noreorder
        .section .text.start, "ax", @progbits
        .global main
        .type main, @function
main:
        addiu $sp, $sp, -16
        sw $ra, 12($sp)
        lui $t0, %hi(loops)
        lw $s0, %lo(loops)($t0)
        beq $s0, $zero, done
        addiu $s1, $zero, 1
loop:
        jal sceKernelGetSystemTimeLow
        addiu $s0, $s0, -1
        bne $s0, $zero, loop
        addu $s1, $s1, $v0
done:
        lui $t0, %hi(sink)
        sw $s1, %lo(sink)($t0)
        lw $ra, 12($sp)
        jr $ra
        addiu $sp, $sp, 16
        .size main, . - main

        .data
        .align 2
loops:
        .word LOOPS
        .global sink
sink:
        .word 0
