// The two LEDs on port B pins 9 (left) and 10 (right); a low pin lights one.
// state mirrors what was last set (bit 0 left, bit 1 right, 1 = on).
#include "leds.h"
#include "system.h"

static constexpr uint32 LED_PIN_SHIFT = 9;
static constexpr uint32 PCONB_LED_PINS = 0x600;      // 0 = output
static constexpr uint32 PDATB_LEDS_OFF = 0x700;
static constexpr uint8 LED_MASK = LEFT_LED | RIGHT_LED;

static constinit uint8 state = 0;

static uint32 led_pins(uint8 led)
{
    return static_cast<uint32>(led & LED_MASK) << LED_PIN_SHIFT;
}

extern "C" {

void leds_init(void)
{
    state = 0;
    PCONB = PCONB & ~PCONB_LED_PINS;
    PDATB = PDATB_LEDS_OFF;
}

void led_on(uint8 led)
{
    state = static_cast<uint8>(state | (led & LED_MASK));
    PDATB = PDATB & ~led_pins(led);
}

void led_off(uint8 led)
{
    state = static_cast<uint8>(state & ~led);
    PDATB = PDATB | led_pins(led);
}

void led_toggle(uint8 led)
{
    state = static_cast<uint8>(state ^ (led & LED_MASK));
    PDATB = PDATB ^ led_pins(led);
}

// 1 if the one LED given is on; 0 for off and for any other argument.
uint8 led_status(uint8 led)
{
    if (led == LEFT_LED) {
        return state & 1;
    }
    if (led == RIGHT_LED) {
        return (state & 2) >> 1;
    }
    return 0;
}

}
