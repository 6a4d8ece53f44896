# Start-up stub: the entry point calls main and returns its result to the
# caller, so a test can run a program as one call with a chosen return address.
        .set noreorder
        .section .text.start, "ax", @progbits
        .global _start
        .type _start, @function
_start:
        addiu $sp, $sp, -16
        sw $ra, 12($sp)
        jal main
        nop
        lw $ra, 12($sp)
        jr $ra
        addiu $sp, $sp, 16
        .size _start, . - _start
