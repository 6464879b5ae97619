/* Routines the board tests load at 0x0c600000, next to the firmware.
 * Fixed offsets, so the tests can call them without a symbol table:
 *   0x000  count_irq:  an IRQ handler that increments `irq_count` and clears
 *                      the pending bits held in `irq_clear` (I_ISPC), then
 *                      returns from the interrupt.
 *   0x040  undefined:  executes an undefined instruction.
 *   0x050  load_r0:    loads a word from the address in r0 (data abort when
 *                      nothing is mapped there).
 *   0x060  swi_call:   executes swi 0.
 *   0x080  count_irq_stores: an IRQ handler that increments `irq_count`,
 *                      then makes the two stores of `irq_stores` in order
 *                      (address, value; an address of 0 is skipped), then
 *                      returns from the interrupt.
 *   0x100  irq_count, 0x104 irq_clear, 0x108 irq_stores (4 words): data.
 */
    .syntax unified
    .arm
    .section .text, "ax"
    .equ I_ISPC, 0x01e00024

count_irq:
    stmfd   sp!, {r0, r1, r2}
    ldr     r0, =irq_count
    ldr     r1, [r0]
    add     r1, r1, #1
    str     r1, [r0]
    ldr     r1, [r0, #4]
    ldr     r2, =I_ISPC
    str     r1, [r2]
    ldmfd   sp!, {r0, r1, r2}
    subs    pc, lr, #4
    .ltorg

    .org    0x40
undefined:
    .word   0xe7f000f0
    bx      lr

    .org    0x50
load_r0:
    ldr     r0, [r0]
    bx      lr

    .org    0x60
swi_call:
    swi     0
    bx      lr

    .org    0x80
count_irq_stores:
    stmfd   sp!, {r0, r1, r2}
    ldr     r0, =irq_count
    ldr     r1, [r0]
    add     r1, r1, #1
    str     r1, [r0]
    ldr     r1, [r0, #8]
    ldr     r2, [r0, #12]
    cmp     r1, #0
    strne   r2, [r1]
    ldr     r1, [r0, #16]
    ldr     r2, [r0, #20]
    cmp     r1, #0
    strne   r2, [r1]
    ldmfd   sp!, {r0, r1, r2}
    subs    pc, lr, #4
    .ltorg

    .org    0x100
irq_count:
    .word   0
irq_clear:
    .word   0
irq_stores:
    .word   0, 0, 0, 0
