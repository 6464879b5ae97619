// Test image for Thumb state (build/thumb.elf): main, in ARM state as the
// boot code enters it, runs the Thumb workload with timer 0 interrupting it
// 1000 times a second (an ARM handler installed through the board support
// package, which calls Thumb code itself), prints each case's line on
// UART0, whether interrupts were taken in Thumb code, and halts in Thumb
// code. Never part of the product.
#include "system.h"
#include "timers.h"
#include "uart.h"

#include "thumb_workload.h"

extern "C" {

constinit volatile uint32 thumb_ticks = 0;
constinit volatile uint32 thumb_ticks_in_thumb = 0;
constinit volatile uint32 thumb_tick_sum = 0;

void thumb_tick_isr(void) __attribute__((interrupt("IRQ")));
void thumb_tick_isr(void)
{
    uint32 spsr;
    asm volatile("mrs %0, spsr" : "=r"(spsr));
    thumb_ticks = thumb_ticks + 1;
    if (spsr & 0x20)
        thumb_ticks_in_thumb = thumb_ticks_in_thumb + 1;
    thumb_tick_sum = thumb_tick_sum + thumb_square_plus(thumb_ticks);
    I_ISPC = BIT_TIMER0;
}

int main(void)
{
    sys_init();
    uart0_puts("thumb: start\n");
    timer0_open_tick(thumb_tick_isr, 1000);
    char line[48];
    for (unsigned i = 0; i < THUMB_WORKLOAD_CASES; ++i) {
        thumb_workload_line(i, 40, line);
        uart0_puts(line);
    }
    timer0_close();
    uart0_puts(thumb_ticks_in_thumb > 10 ? "interrupts in thumb: yes\n" : "interrupts in thumb: no\n");
    SET_IRQFLAG(1);
    SET_FIQFLAG(1);
    thumb_halt();
}
}
