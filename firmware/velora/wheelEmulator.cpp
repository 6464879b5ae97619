// Wheel emulator. Timer 4 runs repeating with the count c[ci] (64 us a
// count) and its interrupt is one wheel revolution. The push buttons on
// EINT6 (left) and EINT7 (right) step ci down and up: a falling edge starts
// a 30 ms press debounce on timer 5, then one step, then a repeat 1 s later
// and every 100 ms while held (a press no longer down when the debounce
// ends is ignored); a rising edge starts a 100 ms release debounce after
// which presses are watched again. The state lives only in
// the handler slots, the EINT6/7 trigger edge and the two mask bits.
#include "wheelEmulator.h"

#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"

namespace {

// Timers 4 and 5: prescaler 2 (shared by both) 255, divider 1/16:
// 64 MHz / 256 / 16 = 15625 counts a second.
constexpr uint32 PRESCALER_WHEEL = 255;

// Port G pins 6 and 7: EINT6 and EINT7 function, pull-ups on, read 0 when pressed.
constexpr uint32 PCONG_EINT67 = PCONG_EINT << PCON_SHIFT(6) | PCONG_EINT << PCON_SHIFT(7);
constexpr uint32 PUPG_PB = (1u << 6) | (1u << 7);
constexpr uint32 PDATG_LEFT = 1u << 6;
constexpr uint32 PDATG_RIGHT = 1u << 7;

// EXTINT: trigger of EINT6 and EINT7.
constexpr uint32 EXTINT_EINT67 = EXTINT_FIELD << EXTINT_SHIFT(6) | EXTINT_FIELD << EXTINT_SHIFT(7);
constexpr uint32 EXTINT_EINT67_FALLING = EXTINT_FALLING << EXTINT_SHIFT(6) | EXTINT_FALLING << EXTINT_SHIFT(7);
constexpr uint32 EXTINT_EINT67_RISING = EXTINT_RISING << EXTINT_SHIFT(6) | EXTINT_RISING << EXTINT_SHIFT(7);

// Timer-5 counts of 64 us.
constexpr uint16 COUNT_PRESS_DEBOUNCE = 469;      // 30 ms
constexpr uint16 COUNT_FIRST_REPEAT = 15625;      // 1 s
constexpr uint16 COUNT_REPEAT = 1563;             // 100 ms
constexpr uint16 COUNT_RELEASE_DEBOUNCE = 1563;   // 100 ms

constexpr uint8 SPEED_INDEX_MAX = WHEEL_SPEED_STEPS - 1;

// Timer-4 count for speed index i: 112500 / i rounded half up (7.2 s / i);
// index 1 takes the longest period the count buffer holds, index 0 none.
constexpr uint16 cuenta(uint32 i)
{
    if (i == 0)
        return 0;
    if (i == 1)
        return 65535;
    return static_cast<uint16>((2 * 112500u + i) / (2 * i));
}

}  // namespace

#define CUENTAS10(d)                                                                     \
    cuenta(d + 0), cuenta(d + 1), cuenta(d + 2), cuenta(d + 3), cuenta(d + 4),          \
        cuenta(d + 5), cuenta(d + 6), cuenta(d + 7), cuenta(d + 8), cuenta(d + 9)

// c and ci keep external C names so that the board's tests find them.
extern "C" {

extern constexpr uint16 c[WHEEL_SPEED_STEPS] = {
    CUENTAS10(0),  CUENTAS10(10), CUENTAS10(20), CUENTAS10(30), CUENTAS10(40),
    CUENTAS10(50), CUENTAS10(60), CUENTAS10(70), CUENTAS10(80), CUENTAS10(90),
};

constinit volatile uint8 ci = 0;

void pbs_down_isr(void) __attribute__((interrupt("IRQ")));
void timer5_down_isr(void) __attribute__((interrupt("IRQ")));
void timer5_autoinc_isr(void) __attribute__((interrupt("IRQ")));
void pbs_up_isr(void) __attribute__((interrupt("IRQ")));
void timer5_up_isr(void) __attribute__((interrupt("IRQ")));

}

#undef CUENTAS10

static_assert(c[0] == 0 && c[1] == 65535);
static_assert(c[8] == 14063 && c[40] == 2813 && c[72] == 1563);
static_assert(c[2] == 56250 && c[10] == 11250 && c[99] == 1136);

namespace {

// Loads c[ci] into timer 4 and restarts it, repeating. Index 0 loads a zero
// count, on which the board's timer never expires: no revolutions.
void timer4_restart()
{
    TCNTB4 = c[ci];
    timer_load_and_start(4, TIMER_LOAD_REPEAT, TIMER_RUN_REPEAT);
}

// Runs timer 5 once for count counts.
void timer5_run_once(uint16 count)
{
    TCNTB5 = count;
    timer_load_and_start(5, TIMER_LOAD_ONCE, TIMER_RUN_ONCE);
}

// Unmasks one source (and the global enable) after clearing its pending bit.
void unmask(uint32 bit)
{
    I_ISPC = bit;
    sys_clear_bits(INTMSK, BIT_GLOBAL | bit);
}

// Watches the buttons with pbs_handler from a clean pending state.
void watch_buttons(void (*pbs_handler)(void))
{
    SYS_INSTALL_ISR(pISR_PB, pbs_handler);
    EXTINTPND = BIT_LEFTPB | BIT_RIGHTPB;
    unmask(BIT_PB);
}

// Back to Idle: timer 5 off, presses watched again.
void watch_presses()
{
    sys_set_bits(INTMSK, BIT_TIMER5);
    sys_rmw(EXTINT, EXTINT_EINT67, EXTINT_EINT67_FALLING);
    watch_buttons(pbs_down_isr);
}

bool button_down()
{
    return (PDATG & (PDATG_LEFT | PDATG_RIGHT)) != (PDATG_LEFT | PDATG_RIGHT);
}

// One step of the speed index by the button that is down (left wins), then
// the revolution in progress restarts with the period of the new index.
void step()
{
    const uint8 i = ci;
    if ((PDATG & PDATG_LEFT) == 0) {
        if (i > 0)
            ci = static_cast<uint8>(i - 1);
    } else if ((PDATG & PDATG_RIGHT) == 0) {
        if (i < SPEED_INDEX_MAX)
            ci = static_cast<uint8>(i + 1);
    }
    timer4_restart();
}

}  // namespace

extern "C" void startWheelEmulator(void (*isr)(void), uint8 initialSpeedIndex)
{
    sys_set_bits(CLKCON, CLKCON_TIMER | CLKCON_BDMA | CLKCON_GPIO);
    timer_set_clock(4, PRESCALER_WHEEL, TIMER_DIV16);
    timer_set_clock(5, PRESCALER_WHEEL, TIMER_DIV16);

    TCNTB4 = 0;
    timer_set_field(4, TIMER_LOAD_REPEAT);
    sys_set_bits(INTMSK, BIT_TIMER4);

    TCNTB5 = 0;
    timer_set_field(5, TIMER_LOAD_ONCE);
    sys_set_bits(INTMSK, BIT_TIMER5);

    sys_set_bits(PCONG, PCONG_EINT67);
    sys_clear_bits(PUPG, PUPG_PB);
    sys_rmw(EXTINT, EXTINT_EINT67, EXTINT_EINT67_FALLING);

    watch_buttons(pbs_down_isr);

    SYS_INSTALL_ISR(pISR_TIMER4, isr);

    ci = initialSpeedIndex;
    timer4_restart();

    unmask(BIT_TIMER4);
}

// Speed index 0 has no revolutions and gives 0. The product is formed in
// 64 bits, so large wheels at the highest indices keep the low 16 bits of
// the true value instead of overflowing.
extern "C" uint16 speed(uint8 WSize)
{
    const int32 p = (static_cast<int32>(c[ci]) * 64) / 1000;   // period, ms
    if (p == 0)
        return 0;
    const int32 r = 3600000 / p;                                 // revolutions per hour
    return static_cast<uint16>((static_cast<int64>(r) * WSize * 254) / 100);
}

// Press edge: debounce for 30 ms with the button interrupt off.
extern "C" void pbs_down_isr(void)
{
    sys_set_bits(INTMSK, BIT_PB);
    timer5_run_once(COUNT_PRESS_DEBOUNCE);
    SYS_INSTALL_ISR(pISR_TIMER5, timer5_down_isr);
    unmask(BIT_TIMER5);
    if ((PDATG & PDATG_LEFT) == 0)
        EXTINTPND = BIT_LEFTPB;
    else if ((PDATG & PDATG_RIGHT) == 0)
        EXTINTPND = BIT_RIGHTPB;
    I_ISPC = BIT_PB;
}

// End of the press debounce: one step, first repeat in 1 s, watch the
// release. A press no longer down by now was contact bounce or a tap too
// short to count: no step, no repeats, presses watched again.
extern "C" void timer5_down_isr(void)
{
    if (!button_down()) {
        watch_presses();
        I_ISPC = BIT_TIMER5;
        return;
    }
    step();
    timer5_run_once(COUNT_FIRST_REPEAT);
    SYS_INSTALL_ISR(pISR_TIMER5, timer5_autoinc_isr);
    sys_rmw(EXTINT, EXTINT_EINT67, EXTINT_EINT67_RISING);
    watch_buttons(pbs_up_isr);
    I_ISPC = BIT_TIMER5;
}

// Auto-repeat while held: one step every 100 ms.
extern "C" void timer5_autoinc_isr(void)
{
    step();
    timer5_run_once(COUNT_REPEAT);
    SYS_INSTALL_ISR(pISR_TIMER5, timer5_autoinc_isr);
    I_ISPC = BIT_TIMER5;
}

// Release edge: the reload drops the pending repeat; debounce for 100 ms.
extern "C" void pbs_up_isr(void)
{
    sys_set_bits(INTMSK, BIT_PB);
    timer5_run_once(COUNT_RELEASE_DEBOUNCE);
    SYS_INSTALL_ISR(pISR_TIMER5, timer5_up_isr);
    I_ISPC = BIT_PB;
}

// End of the release debounce: timer 5 off, watch the next press.
extern "C" void timer5_up_isr(void)
{
    watch_presses();
    I_ISPC = BIT_TIMER5;
}
