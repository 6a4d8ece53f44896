# int sum_words(const int *words, int count): hand-written, with its delay
# slots filled by hand.
        .set noreorder
        .text
        .global sum_words
        .type sum_words, @function
sum_words:
        move $v0, $zero
1:      blez $a1, 2f
        nop
        lw $t0, 0($a0)
        addiu $a0, $a0, 4
        addiu $a1, $a1, -1
        b 1b
        addu $v0, $v0, $t0
2:      jr $ra
        nop
        .size sum_words, . - sum_words
