// Counts 0 to 9 on the 8-segment display, one digit every 500 ms, round and
// round. The left LED changes state with each digit, the right one is lit
// while the digit is odd; UART0 says which digit shows.
#include "leds.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"
#include "uart.h"

// Segments a (bit 0) to g (bit 6) of each digit, 1 lit.
static const uint8 digits[10] = {0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};

int main(void)
{
    sys_init();
    uart0_init();
    leds_init();
    timers_init();
    uart0_puts("leds-segs\n");
    for (uint32 n = 0;; n = (n + 1) % 10) {
        SEGS = digits[n];
        led_toggle(LEFT_LED);
        if (n % 2 != 0)
            led_on(RIGHT_LED);
        else
            led_off(RIGHT_LED);
        uart0_puts("digit");
        uart0_putint((int32)n);
        uart0_putchar('\n');
        sw_delay_ms(500);
    }
}
