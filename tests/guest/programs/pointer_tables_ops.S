# The targets of pointer_tables.c's tables, laid out by hand: whether a
# pointer to code found in read-only data is believed depends on the words at
# and before its target.
        .set noreorder
        .text
        .align 2

# Opens with a stack-frame allocation.
        .global framed_op
        .type framed_op, @function
framed_op:
        addiu $sp, $sp, -8
        addiu $v0, $a0, 1
        jr $ra
        addiu $sp, $sp, 8
        .size framed_op, . - framed_op

# Follows the return of the function before it and its delay slot.
        .global after_return_op
        .type after_return_op, @function
after_return_op:
        jr $ra
        sll $v0, $a0, 1
        .size after_return_op, . - after_return_op

        nop

# Neither: a padding word lies between it and the last return.
        .global bare_op
        .type bare_op, @function
bare_op:
        jr $ra
        subu $v0, $zero, $a0
        .size bare_op, . - bare_op

        .global data_op
        .type data_op, @function
data_op:
        jr $ra
        addiu $v0, $a0, 3
        .size data_op, . - data_op

        .global hooked_op
        .type hooked_op, @function
hooked_op:
        jr $ra
        addiu $v0, $a0, 4
        .size hooked_op, . - hooked_op

        .section .rodata, "a", @progbits
        .align 2
        .global rodata_ops
rodata_ops:
        .word framed_op, after_return_op, bare_op

        .data
        .align 2
        .global data_ops
data_ops:
        .word data_op
