// Every board support header, included from C11: the build fails when one
// of them stops compiling as C (a C++-only construct left unguarded). The
// constants are constant expressions in C too (case labels, array sizes).
#include "common_types.h"
#include "format.h"
#include "keypad.h"
#include "lcd.h"
#include "leds.h"
#include "pbs.h"
#include "rtc.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"
#include "uart.h"

static uint8 row[LCD_WIDTH / 2];

uint32 headers_from_c(uint8 key)
{
    switch (key) {
    case KEYPAD_KEY0: return LEFT_LED;
    case KEYPAD_KEYF: return row[0];
    default: break;
    }
    sys_set_bits(&INTMSK, BIT_TIMER0);
    SYS_INSTALL_ISR(pISR_TIMER0, isr_TIMER0_dummy);
    return MAX_UINT32 - BIT_PB;
}
