/* Resident boot code of the virtual S3CEV40, in the boot ROM at 0.
 *
 * The board's host side loads the firmware image into RAM, writes the entry
 * address into `entry_point` and resets the CPU here. This code gives every
 * processor mode its own stack below the handler table at the top of RAM,
 * then enters the image in supervisor mode with IRQ and FIQ disabled.
 *
 * Every exception vector and every interrupt source is dispatched through
 * its slot of the RAM handler table: the dispatcher pushes the handler's
 * address and pops it into pc together with the one register it borrowed, so
 * the handler starts in the exception's mode with the interrupted program's
 * registers, sp and lr untouched (lr holds the exception return address).
 * In vectored mode the interrupt controller sends the CPU to the stub of the
 * source its priority logic picks, at irq_vector_base + 32 * bit; in
 * non-vectored mode an IRQ goes to the IRQ vector and the pISR_IRQ slot.
 */
    .syntax unified
    .arm
    .section .text.boot, "ax"

    .equ ISR_TABLE,  0x0c7fff00        /* handler table, 256 bytes below the end of RAM */
    .equ UND_STACK,  0x0c7fff00
    .equ ABT_STACK,  0x0c7ffe00
    .equ FIQ_STACK,  0x0c7ffd00
    .equ IRQ_STACK,  0x0c7ffc00        /* 32 KiB: handlers call drivers and draw */
    .equ SVC_STACK,  0x0c7f7c00        /* 64 KiB: main's stack */
    .equ SYS_STACK,  0x0c7e7c00

    .equ MODE_USR, 0x10
    .equ MODE_FIQ, 0x11
    .equ MODE_IRQ, 0x12
    .equ MODE_SVC, 0x13
    .equ MODE_ABT, 0x17
    .equ MODE_UND, 0x1b
    .equ MODE_SYS, 0x1f
    .equ NO_INT,   0xc0
    .equ MEMCTL,   0x01c80000         /* BWSCON, the first memory controller register */

/* Jump through a handler slot keeping every register of the interrupted
   program: reserve a word, borrow r0, fetch the handler address into the
   reserved word, then restore r0 and load pc from the stack in one go. */
.macro DISPATCH slot
    sub     sp, sp, #4
    stmfd   sp!, {r0}
    ldr     r0, =\slot
    ldr     r0, [r0]
    str     r0, [sp, #4]
    ldmfd   sp!, {r0, pc}
    .ltorg
.endm

    .global _start
_start:
vectors:
    b       reset
    b       undef_entry
    b       swi_entry
    b       pabort_entry
    b       dabort_entry
    b       .                         /* reserved vector */
    b       irq_entry
    b       fiq_entry

undef_entry:    DISPATCH (ISR_TABLE + 0x04)
swi_entry:      DISPATCH (ISR_TABLE + 0x08)
pabort_entry:   DISPATCH (ISR_TABLE + 0x0c)
dabort_entry:   DISPATCH (ISR_TABLE + 0x10)
irq_entry:      DISPATCH (ISR_TABLE + 0x18)
fiq_entry:      DISPATCH (ISR_TABLE + 0x1c)

/* One stub per interrupt source, 32 bytes apart. */
    .org    0x200
    .global irq_vector_base
irq_vector_base:
    .irp    bit, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25
    .balign 32
    DISPATCH (ISR_TABLE + 0x20 + 4 * \bit)
    .endr

    .org    0x600
reset:
    /* The memory controller as the S3CEV40 needs it (memctl_setup below),
       before anything runs from or stores to the SDRAM. */
    ldr     r0, =MEMCTL
    adr     r1, memctl_setup
    ldmia   r1!, {r2-r8}
    stmia   r0!, {r2-r8}
    ldmia   r1, {r2-r7}
    stmia   r0, {r2-r7}
    msr     cpsr_c, #(MODE_UND | NO_INT)
    ldr     sp, =UND_STACK
    msr     cpsr_c, #(MODE_ABT | NO_INT)
    ldr     sp, =ABT_STACK
    msr     cpsr_c, #(MODE_FIQ | NO_INT)
    ldr     sp, =FIQ_STACK
    msr     cpsr_c, #(MODE_IRQ | NO_INT)
    ldr     sp, =IRQ_STACK
    msr     cpsr_c, #(MODE_SYS | NO_INT)
    ldr     sp, =SYS_STACK
    msr     cpsr_c, #(MODE_SVC | NO_INT)
    ldr     sp, =SVC_STACK
    mov     r0, #0
    mov     r1, #0
    mov     r2, #0
    mov     r3, #0
    ldr     lr, =main_returned
    ldr     r12, entry_point
    bx      r12
main_returned:
    b       main_returned
    .ltorg

/* BWSCON to MRSRB7, in register order:
   BWSCON    0x11110102  banks 1 and 3 8-bit (the 8-segment latch, the
                         keypad), the others 16-bit; bank 0's width is the
                         OM pins' (16-bit flash)
   BANKCON0  0x00000400  boot flash: Tacc 6 cycles, no set-up or hold
   BANKCON1-5 0x00000700 the chip's reset timing (Tacc 14 cycles)
   BANKCON6  0x00018000  SDRAM, Trcd 2 cycles, 8 column address bits
   BANKCON7  0x00018000  (no memory fitted; as bank 6)
   REFRESH   0x00800753  auto refresh, Trp 2 and Trc 4 cycles, counter 1875:
                         every 174 MCLK (2.7 us at 64 MHz)
   BANKSIZE  0x00000016  SCLK only during SDRAM cycles, 8 MB banks 6 and 7
   MRSRB6/7  0x00000020  CAS latency 2, burst length 1 */
    .balign 4
memctl_setup:
    .word   0x11110102
    .word   0x00000400
    .word   0x00000700, 0x00000700, 0x00000700, 0x00000700, 0x00000700
    .word   0x00018000, 0x00018000
    .word   0x00800753
    .word   0x00000016
    .word   0x00000020, 0x00000020

/* The host's function calls return here; the board stops when pc reaches it. */
    .org    0xf00
    .global call_return
call_return:
    b       call_return
/* The host parks the CPU here while it lets time pass between calls. */
    .global idle_loop
idle_loop:
    b       idle_loop

    .org    0xffc
    .global entry_point
entry_point:
    .word   0x0c100000
