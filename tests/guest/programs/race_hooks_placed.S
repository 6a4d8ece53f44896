# The game's seed and random functions at their addresses, and the call sites
# the test switches recognise by return address. Each site is a small
# function that C calls with the arguments already in place.
        .set noreorder

# A site: a function placed in `section` that calls `target` from its third
# word, so that the call returns to the section's start + 16.
        .macro call_site section, name, target
        .section \section, "ax", @progbits
        .global \name
\name:
        addiu $sp, $sp, -8
        sw $ra, 4($sp)
        jal \target
        nop
        lw $ra, 4($sp)
        jr $ra
        addiu $sp, $sp, 8
        .endm

# time_site(): sceKernelGetSystemTimeWide from 0x08804420, so ra = 0x08804428.
        call_site .placed.time, time_site, sceKernelGetSystemTimeWide
# team_seed_site(seed): the AI team pick's seed call, ra = 0x0880E160.
        call_site .placed.team, team_seed_site, game_srand
# race_seed_site(seed): the race's seed call, ra = 0x08860150.
        call_site .placed.race, race_seed_site, game_srand

# rand_site(out): calls the random function from 0x08860208 and stores what
# it leaves in a0, a1, a2, LO and v0 at out[0..4].
        .section .placed.rand_call, "ax", @progbits
        .global rand_site
rand_site:
        addiu $sp, $sp, -16
        sw $ra, 12($sp)
        sw $s0, 8($sp)
        move $s0, $a0
        jal game_rand
        nop
        sw $a0, 0($s0)
        sw $a1, 4($s0)
        sw $a2, 8($s0)
        mflo $t0
        sw $t0, 12($s0)
        sw $v0, 16($s0)
        lw $s0, 8($sp)
        lw $ra, 12($sp)
        jr $ra
        addiu $sp, $sp, 16

        .section .placed.game, "ax", @progbits
# 0x088E0558: stores the seed in the random state (pointer at 0x08AB1A6C).
        .global game_srand
game_srand:
        lui $a1, 0x08AB
        lw $a1, 0x1A6C($a1)
        jr $ra
        sw $a0, 88($a1)
# 0x088E0568: one step of the game's linear congruential generator.
        .global game_rand
game_rand:
        lui $a0, 0x08AB
        lw $a0, 0x1A6C($a0)
        lw $a2, 88($a0)
        lui $t0, 0x41C6
        ori $t0, $t0, 0x4E6D
        multu $a2, $t0
        mflo $a1
        addiu $a1, $a1, 12345
        sw $a1, 88($a0)
        lui $v0, 0x7FFF
        ori $v0, $v0, 0xFFFF
        jr $ra
        and $v0, $a1, $v0
