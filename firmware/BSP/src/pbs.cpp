// Push buttons, polled: left on PDATG bit 6, right on bit 7, 0 = pressed.
// Both raise EINT6/EINT7 (source BIT_PB) on the press.
#include "pbs.h"
#include "system.h"
#include "timers.h"

static constexpr uint32 PDATG_BUTTONS = PB_LEFT | PB_RIGHT;

static bool pb_is_button(uint8 scancode)
{
    return scancode == PB_LEFT || scancode == PB_RIGHT;
}

static bool pb_reads_down(uint8 scancode)
{
    return (PDATG & scancode) == 0;
}

static bool pb_any_down(void)
{
    return (PDATG & PDATG_BUTTONS) != PDATG_BUTTONS;
}

extern "C" {

void pbs_init(void)
{
    timers_init();
}

// PB_LEFT wins when both buttons are down.
uint8 pb_scan(void)
{
    uint32 pins = PDATG;
    if ((pins & PB_LEFT) == 0) {
        return PB_LEFT;
    }
    if ((pins & PB_RIGHT) == 0) {
        return PB_RIGHT;
    }
    return PB_FAILURE;
}

uint8 pb_status(uint8 scancode)
{
    if (!pb_is_button(scancode)) {
        return PB_FAILURE;
    }
    return pb_scan() == scancode ? PB_DOWN : PB_UP;
}

// Any other code only waits the debounce delay.
void pb_wait_keydown(uint8 scancode)
{
    if (pb_is_button(scancode)) {
        while (!pb_reads_down(scancode)) {
        }
    }
    sw_delay_ms(PB_KEYDOWN_DELAY);
}

// Any other code returns at once.
void pb_wait_keyup(uint8 scancode)
{
    if (!pb_is_button(scancode)) {
        return;
    }
    pb_wait_keydown(scancode);
    while (pb_reads_down(scancode)) {
    }
    sw_delay_ms(PB_KEYUP_DELAY);
}

void pb_wait_any_keydown(void)
{
    uint8 code;
    while ((code = pb_scan()) == PB_FAILURE) {
    }
    pb_wait_keydown(code);
}

void pb_wait_any_keyup(void)
{
    uint8 code;
    while ((code = pb_scan()) == PB_FAILURE) {
    }
    pb_wait_keyup(code);
}

// The code is read 30 ms after the press; returns 100 ms after the release.
uint8 pb_getchar(void)
{
    while (!pb_any_down()) {
    }
    sw_delay_ms(PB_KEYDOWN_DELAY);
    uint8 code = pb_scan();
    while (pb_any_down()) {
    }
    sw_delay_ms(PB_KEYUP_DELAY);
    return code;
}

// As pb_getchar; *ms receives the press length in milliseconds (6553 at most).
uint8 pb_getchartime(uint16 *ms)
{
    while (!pb_any_down()) {
    }
    timer3_start();
    sw_delay_ms(PB_KEYDOWN_DELAY);
    uint8 code = pb_scan();
    while (pb_any_down()) {
    }
    *ms = static_cast<uint16>(timer3_stop() / STOPWATCH_COUNTS_PER_MS);
    sw_delay_ms(PB_KEYUP_DELAY);
    return code;
}

// At most ms (1..6553) for the press and again at most ms for the release.
uint8 pb_timeout_getchar(uint16 ms)
{
    uint16 counts = static_cast<uint16>(ms * STOPWATCH_COUNTS_PER_MS);

    timer3_start_timeout(counts);
    while (pb_scan() == PB_FAILURE && timer3_timeout() == 0) {
    }
    timer3_stop();
    if (timer3_timeout() == 1) {
        return PB_TIMEOUT;
    }
    sw_delay_ms(PB_KEYDOWN_DELAY);
    uint8 code = pb_scan();

    timer3_start_timeout(counts);
    while (pb_scan() != PB_FAILURE && timer3_timeout() == 0) {
    }
    timer3_stop();
    if (timer3_timeout() == 1) {
        return PB_TIMEOUT;
    }
    sw_delay_ms(PB_KEYUP_DELAY);
    return code;
}

void pbs_open(void (*isr)(void))
{
    SYS_INSTALL_ISR(pISR_PB, isr);
    EXTINTPND = 0xffffffff;
    I_ISPC = BIT_PB;
    sys_clear_bits(INTMSK, BIT_GLOBAL | BIT_PB);
}

// Also masks every other source (BIT_GLOBAL) until the next _open.
void pbs_close(void)
{
    sys_set_bits(INTMSK, BIT_GLOBAL | BIT_PB);
}

}
