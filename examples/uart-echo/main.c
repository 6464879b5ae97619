// Echoes what arrives on UART0, letters in upper case, while a timer-0
// interrupt counts seconds and the main loop reports each. Both are
// interrupt driven: UART0's receive interrupt (the FIFO reaching its
// trigger level of 4 bytes, or the receive time-out for fewer) moves what
// the FIFO holds into a small ring the main loop empties.
#include "leds.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"
#include "uart.h"

// UCON0: receive and transmit by interrupt or polling (mode 01 each), the
// receive request a pulse, the receive time-out on. UFSTAT0: the receive
// count and the receive FIFO's full flag.
#define UCON0_RX_TIMEOUT (1u << 7)
#define UCON0_RX_TX_INTERRUPT (0x5u | UCON0_RX_TIMEOUT)
#define UFSTAT0_RX_HELD 0x10fu
#define RING_SIZE 64u   // a power of two

static volatile uint32 seconds;
static volatile uint8 ring[RING_SIZE];
static volatile uint32 ring_in, ring_out;

static void isr_second(void) __attribute__((interrupt("IRQ")));
static void isr_second(void)
{
    ++seconds;
    led_toggle(LEFT_LED);
    I_ISPC = BIT_TIMER0;
}

// Bytes received: all the FIFO holds into the ring (dropped when the ring
// is full).
static void isr_received(void) __attribute__((interrupt("IRQ")));
static void isr_received(void)
{
    while (UFSTAT0 & UFSTAT0_RX_HELD) {
        const uint8 c = (uint8)(URXH0 & 0xff);
        if (ring_in - ring_out < RING_SIZE) {
            ring[ring_in % RING_SIZE] = c;
            ++ring_in;
        }
    }
    I_ISPC = BIT_URXD0;
}

int main(void)
{
    sys_init();
    uart0_init();
    leds_init();
    timers_init();
    uart0_puts("uart-echo: type a line\n");

    UCON0 = UCON0_RX_TX_INTERRUPT;
    SYS_INSTALL_ISR(pISR_URXD0, isr_received);
    I_ISPC = BIT_URXD0;
    sys_clear_bits(&INTMSK, BIT_GLOBAL | BIT_URXD0);
    timer0_open_ms(isr_second, 1000, TIMER_INTERVAL);

    uint32 reported = 0;
    for (;;) {
        while (ring_out != ring_in) {
            const char c = (char)ring[ring_out % RING_SIZE];
            ++ring_out;
            uart0_putchar(c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c);
        }
        const uint32 now = seconds;
        if (now != reported) {
            reported = now;
            uart0_puts("[second");
            uart0_putint((int32)now);
            uart0_puts("]\n");
        }
    }
}
