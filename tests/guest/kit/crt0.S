# Start-up stub: the entry point calls main and returns its result to the
# caller, so a test can run a program as one call with a chosen return address.
# A program that imports sceKernelExitGame ends the game once main returns,
# as a PSP game ends itself; under the runtime that call does not come back.
        .set noreorder
        .section .text.start, "ax", @progbits
        .global _start
        .type _start, @function
_start:
        addiu $sp, $sp, -16
        sw $ra, 12($sp)
        jal main
        nop
#ifdef GUEST_KIT_EXIT_GAME
        jal sceKernelExitGame
        nop
#endif
        lw $ra, 12($sp)
        jr $ra
        addiu $sp, $sp, 16
        .size _start, . - _start
