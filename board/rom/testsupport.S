/* Routines the board tests load at 0x0c600000, next to the firmware.
 * Fixed offsets, so the tests can call them without a symbol table:
 *   0x000  count_irq:  an IRQ handler that increments `irq_count` and clears
 *                      the pending bits held in `irq_clear` (I_ISPC), then
 *                      returns from the interrupt.
 *   0x040  undefined:  executes an undefined instruction.
 *   0x050  load_r0:    loads a word from the address in r0.
 *   0x060  swi_call:   executes swi 0.
 *   0x070  store_r0:   stores r1 at the address in r0; returns r0.
 *   0x080  note_abort: a data abort handler that notes LR_abt in `abort_lr`
 *                      and returns to the instruction after the faulting one.
 *   0x0a0  irq_window: clears the I bit, then adds 1 to r1 three times from
 *                      0; returns r1.
 *   0x0d0  note_r1:    an IRQ handler that notes the interrupted program's
 *                      r1 in `seen_r1` and clears the pending bits held in
 *                      `irq_clear`.
 *   0x120  count_irq_stores: an IRQ handler that increments `irq_count`,
 *                      then makes the two stores of `irq_stores` in order
 *                      (address, value; an address of 0 is skipped), then
 *                      returns from the interrupt.
 *   0x180  idle_then_count: sets CLKCON's IDLE bit; returns `irq_count` as
 *                      the next instruction reads it.
 *   0x1c0  idle_loop:  enters IDLE r0 times.
 *   0x200  write_clkcon: CLKCON <- r0; returns CLKCON as read after.
 *   0x220  halt_here:  IRQ and FIQ off, then a branch-to-self.
 *   0x240  ispr_log:   an IRQ handler that notes I_ISPR in `ispr_seen`
 *                      (after the count, the first eight values), then
 *                      clears what it read with I_ISPC = I_ISPR.
 *   0x100  irq_count, 0x104 irq_clear, 0x108 abort_lr, 0x10c seen_r1,
 *   0x110  irq_stores (4 words), 0x280 ispr_seen (a count, 8 words): data
 *                      words.
 */
    .syntax unified
    .arm
    .section .text, "ax"
    .equ I_ISPR, 0x01e00020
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

    .org    0x70
store_r0:
    str     r1, [r0]
    bx      lr

    .org    0x80
note_abort:
    stmfd   sp!, {r0}
    ldr     r0, =abort_lr
    str     lr, [r0]
    ldmfd   sp!, {r0}
    subs    pc, lr, #4
    .ltorg

    .org    0xa0
irq_window:
    mrs     r2, cpsr
    bic     r2, r2, #0x80
    mov     r1, #0
    msr     cpsr_c, r2
    add     r1, r1, #1
    add     r1, r1, #1
    add     r1, r1, #1
    mov     r0, r1
    bx      lr

    .org    0xd0
note_r1:
    stmfd   sp!, {r0, r2}
    ldr     r0, =seen_r1
    str     r1, [r0]
    ldr     r2, [r0, #-8]
    ldr     r0, =I_ISPC
    str     r2, [r0]
    ldmfd   sp!, {r0, r2}
    subs    pc, lr, #4
    .ltorg

    .org    0x100
irq_count:
    .word   0
irq_clear:
    .word   0
abort_lr:
    .word   0
seen_r1:
    .word   0
irq_stores:
    .word   0, 0, 0, 0

    .org    0x120
count_irq_stores:
    stmfd   sp!, {r0, r1, r2}
    ldr     r0, =irq_count
    ldr     r1, [r0]
    add     r1, r1, #1
    str     r1, [r0]
    ldr     r0, =irq_stores
    ldr     r1, [r0]
    ldr     r2, [r0, #4]
    cmp     r1, #0
    strne   r2, [r1]
    ldr     r1, [r0, #8]
    ldr     r2, [r0, #12]
    cmp     r1, #0
    strne   r2, [r1]
    ldmfd   sp!, {r0, r1, r2}
    subs    pc, lr, #4
    .ltorg

    .equ CLKCON, 0x01d80004
    /* 0x180 idle_then_count: sets CLKCON's IDLE bit, then returns irq_count
     * as the instruction after the write reads it. */
    .org    0x180
idle_then_count:
    ldr     r2, =CLKCON
    ldr     r3, [r2]
    orr     r3, r3, #4
    str     r3, [r2]
    ldr     r0, =irq_count
    ldr     r0, [r0]
    bx      lr
    .ltorg

    /* 0x1c0 idle_loop: enters IDLE r0 times, then returns. */
    .org    0x1c0
idle_loop:
    ldr     r2, =CLKCON
1:  ldr     r3, [r2]
    orr     r3, r3, #4
    str     r3, [r2]
    subs    r0, r0, #1
    bne     1b
    bx      lr
    .ltorg

    /* 0x200 write_clkcon: CLKCON <- r0, then returns CLKCON as read after. */
    .org    0x200
write_clkcon:
    ldr     r2, =CLKCON
    str     r0, [r2]
    ldr     r0, [r2]
    bx      lr
    .ltorg

    /* 0x220 halt_here: IRQ and FIQ off, then b . */
    .org    0x220
halt_here:
    mrs     r0, cpsr
    orr     r0, r0, #0xc0
    msr     cpsr_c, r0
    b       .

    .org    0x240
ispr_log:
    stmfd   sp!, {r0, r1, r2}
    ldr     r0, =I_ISPR
    ldr     r1, [r0]
    ldr     r2, =ispr_seen
    ldr     r0, [r2]
    add     r0, r0, #1
    str     r0, [r2]
    cmp     r0, #8
    strls   r1, [r2, r0, lsl #2]
    ldr     r0, =I_ISPC
    str     r1, [r0]
    ldmfd   sp!, {r0, r1, r2}
    subs    pc, lr, #4
    .ltorg

    .org    0x280
ispr_seen:
    .word   0, 0, 0, 0, 0, 0, 0, 0, 0
