// Echoes what arrives on UART0, letters in upper case, a line at a time,
// while a timer-0 interrupt counts seconds and the main loop reports each.
// The receiver is polled (the board's UART0 model raises no receive
// interrupts); the timer runs by interrupt.
#include "leds.h"
#include "s3c44b0x.h"
#include "system.h"
#include "timers.h"
#include "uart.h"

static volatile uint32 seconds;

static void isr_second(void) __attribute__((interrupt("IRQ")));
static void isr_second(void)
{
    ++seconds;
    led_toggle(LEFT_LED);
    I_ISPC = BIT_TIMER0;
}

// A byte received, or -1 when the FIFO is empty.
static int32 received(void)
{
    if ((UFSTAT0 & 0x10f) == 0)   // receive count and full flag
        return -1;
    return (int32)(URXH0 & 0xff);
}

int main(void)
{
    sys_init();
    uart0_init();
    leds_init();
    timers_init();
    uart0_puts("uart-echo: type a line\n");
    timer0_open_ms(isr_second, 1000, TIMER_INTERVAL);
    uint32 reported = 0;
    for (;;) {
        const int32 c = received();
        if (c >= 0)
            uart0_putchar((char)(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
        const uint32 now = seconds;
        if (now != reported) {
            reported = now;
            uart0_puts("[second");
            uart0_putint((int32)now);
            uart0_puts("]\n");
        }
    }
}
