# Guest handlers that note the frame they were entered with: the argument
# registers, sp, ra and gp as they are at the first instruction, into one
# 8-word slot each, and count their calls. Each returns the word its slot
# holds in `handler_results`.
        .set noreorder
        .text

        .macro frame_handler name, slot
        .global \name
        .type \name, @function
\name:
        lui $t0, %hi(frames + \slot * 32)
        addiu $t0, $t0, %lo(frames + \slot * 32)
        sw $a0, 0($t0)
        sw $a1, 4($t0)
        sw $a2, 8($t0)
        sw $a3, 12($t0)
        sw $sp, 16($t0)
        sw $ra, 20($t0)
        sw $gp, 24($t0)
        lui $t0, %hi(handler_calls + \slot * 4)
        lw $t1, %lo(handler_calls + \slot * 4)($t0)
        addiu $t1, $t1, 1
        sw $t1, %lo(handler_calls + \slot * 4)($t0)
        lui $t0, %hi(handler_results + \slot * 4)
        jr $ra
        lw $v0, %lo(handler_results + \slot * 4)($t0)
        .size \name, . - \name
        .endm

        frame_handler vtimer_handler, 0
        frame_handler vblank_handler, 1
        frame_handler callback_handler, 2
