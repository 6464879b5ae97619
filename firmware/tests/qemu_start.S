@ Start-up of the hot-path benchmark on QEMU's versatilepb machine: a stack,
@ a cleared .bss, HOTPATH_STRINGS strings drawn, then the semihosting exit
@ (angel_SWIreason_ReportException with ADP_Stopped_ApplicationExit).
    .syntax unified
    .arm
    .section .text.start, "ax"
    .global _start
_start:
    ldr     sp, =__stack_top
    ldr     r0, =__bss_start
    ldr     r1, =__bss_end
    mov     r2, #0
1:  cmp     r0, r1
    strlo   r2, [r0], #4
    blo     1b
    ldr     r0, =HOTPATH_STRINGS
    bl      hotpath_run
    mov     r0, #0x18
    ldr     r1, =0x20026
    svc     0x123456
2:  b       2b
    .ltorg
