// Says hello on UART0 and lights both LEDs.
#include "leds.h"
#include "system.h"
#include "uart.h"

int main(void)
{
    sys_init();
    uart0_init();
    leds_init();
    led_on(LEFT_LED);
    led_on(RIGHT_LED);
    uart0_puts("hello from an installed velora\n");
    for (;;) {
    }
}
