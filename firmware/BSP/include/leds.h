// The board's two LEDs on port B pins 9 (left) and 10 (right), lit by a low pin.
#ifndef LEDS_H
#define LEDS_H

#include "common_types.h"

BSP_CONST(uint8, LEFT_LED, 1);
BSP_CONST(uint8, RIGHT_LED, 2);

#ifdef __cplusplus
extern "C" {
#endif

void leds_init(void);
void led_on(uint8 led);
void led_off(uint8 led);
void led_toggle(uint8 led);
uint8 led_status(uint8 led);

#ifdef __cplusplus
}
#endif

#endif
