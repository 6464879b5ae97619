// Timers: reset at start-up, the timer-3 stopwatch, timeout and hardware
// delays, the calibrated software delays and the timer-0 interrupt service.
#include "timers.h"
#include "system.h"

// TCFG0 prescaler fields (8 bits a pair of timers) and TCFG1 divider fields.
static constexpr uint32 TCFG0_PRESCALER_FIELD = 0xff;
static constexpr uint32 TCFG1_FIELD = 0xf;

// The 10 kHz clock of the stopwatches: 64 MHz / (199 + 1) / 32. Timers 2
// and 3 share this prescaler; every user of timer 3 keeps it at 199 (the
// hardware delays choose only timer 3's divider), so the timer-2 lap timer
// always counts 0.1 ms whatever timer 3 does.
static constexpr uint32 STOPWATCH_PRESCALER = 199;

// Hardware delays on the stopwatch prescaler: 320 kHz / 2 = 160 kHz
// (6.25 us a count) for milliseconds, the stopwatch's 10 kHz for seconds.
static constexpr uint32 DELAY_MS_COUNTS = 160;
static constexpr uint32 DELAY_S_COUNTS = 10000;

static constexpr uint16 STOPWATCH_MAX = 65535;

// Countdown iterations of the software delay loop at 64 MHz.
static constexpr uint32 LOOP_MS = 487;
static constexpr uint32 LOOP_S = 487440;

// Kept in memory (volatile) so they exist as the module's state; named
// plainly in the symbol table for inspection.
static constinit volatile uint32 loop_ms asm("loop_ms") = 0;
static constinit volatile uint32 loop_s asm("loop_s") = 0;

// Timer 0's TCON field is at bit 0, timer n's from 1 on at bit 4n + 4.
static uint32 tcon_shift(uint32 timer)
{
    return timer == 0 ? 0 : 4 * timer + 4;
}

// Starts timer 3 running once from count n at 0.1 ms a count; waits until
// the counter shows the count (at once for n = 0: an expired timeout).
static void timer3_run_counts(uint16 n)
{
    timer_set_clock(3, STOPWATCH_PRESCALER, TIMER_DIV32);
    TCNTB3 = n;
    timer_load_and_start(3, TIMER_LOAD_ONCE, TIMER_RUN_ONCE);
    if (n != 0) {
        while (TCNTO3 == 0) {
        }
    }
}

// Counts down a memory counter: each iteration reads it, decreases it,
// writes it back and tests it against 0. The delay counts are calibrated
// on exactly this loop.
__attribute__((noinline)) static void sw_countdown(uint32 count)
{
    volatile uint32 i = count;
    if (count == 0) {
        return;
    }
    uint32 v;
    do {
        v = i - 1;
        i = v;
    } while (v != 0);
}

// One hardware delay: timer 3 runs once from count, already clocked.
static void timer3_wait_counts(uint32 count)
{
    TCNTB3 = count;
    timer_load_and_start(3, TIMER_LOAD_ONCE, TIMER_RUN_ONCE);
    while (TCNTO3 == 0) {
    }
    while (TCNTO3 != 0) {
    }
}

// Installs isr on timer 0 and unmasks it (handler live before the timer runs).
static void timer0_install(void (*isr)(void))
{
    SYS_INSTALL_ISR(pISR_TIMER0, isr);
    I_ISPC = BIT_TIMER0;
    sys_clear_bits(INTMSK, BIT_GLOBAL | BIT_TIMER0);
}

extern "C" {

void timer_set_clock(uint32 timer, uint32 prescaler, uint32 divider)
{
    uint32 shift = (timer / 2) * 8;
    sys_rmw(TCFG0, TCFG0_PRESCALER_FIELD << shift, prescaler << shift);
    sys_rmw(TCFG1, TCFG1_FIELD << (4 * timer), divider << (4 * timer));
}

void timer_set_field(uint32 timer, uint32 value)
{
    uint32 shift = tcon_shift(timer);
    sys_rmw(TCON, TCON_FIELD << shift, value << shift);
}

void timer_load_and_start(uint32 timer, uint32 load, uint32 run)
{
    timer_set_field(timer, load);
    timer_set_field(timer, run);
}

void timers_init(void)
{
    TCFG0 = 0;
    TCFG1 = 0;
    TCNTB0 = 0;
    TCNTB1 = 0;
    TCNTB2 = 0;
    TCNTB3 = 0;
    TCNTB4 = 0;
    TCNTB5 = 0;
    TCMPB0 = 0;
    TCMPB1 = 0;
    TCMPB2 = 0;
    TCMPB3 = 0;
    TCMPB4 = 0;
    TCON = 0;
    loop_ms = LOOP_MS;
    loop_s = LOOP_S;
}

void timer3_start(void)
{
    timer3_run_counts(STOPWATCH_MAX);
}

uint16 timer3_stop(void)
{
    sys_clear_bits(TCON, TCON_START << tcon_shift(3));
    return static_cast<uint16>(STOPWATCH_MAX - TCNTO3);
}

void timer2_start(void)
{
    timer_set_clock(2, STOPWATCH_PRESCALER, TIMER_DIV32);
    TCNTB2 = STOPWATCH_MAX;
    timer_load_and_start(2, TIMER_LOAD_ONCE, TIMER_RUN_ONCE);
}

// The count is read and the timer reloaded inside one IRQ-off section, so
// nothing runs between the end of one lap and the start of the next.
uint16 timer2_lap(void)
{
    uint32 old = sys_irq_save();
    uint16 counts = static_cast<uint16>(STOPWATCH_MAX - TCNTO2);
    uint32 shift = tcon_shift(2);
    TCON = (TCON & ~(TCON_FIELD << shift)) | (TIMER_LOAD_ONCE << shift);
    TCON = (TCON & ~(TCON_FIELD << shift)) | (TIMER_RUN_ONCE << shift);
    sys_irq_restore(old);
    return counts;
}

uint16 timer2_elapsed(void)
{
    return static_cast<uint16>(STOPWATCH_MAX - TCNTO2);
}

// n = 0 gives a timeout that has already run out (no wait for the counter).
void timer3_start_timeout(uint16 n)
{
    timer3_run_counts(n);
}

uint16 timer3_timeout(void)
{
    return TCNTO3 == 0 ? 1 : 0;
}

void timer3_delay_ms(uint16 n)
{
    timer_set_clock(3, STOPWATCH_PRESCALER, TIMER_DIV2);    // 160 kHz
    for (; n != 0; --n) {
        timer3_wait_counts(DELAY_MS_COUNTS);
    }
}

void timer3_delay_s(uint16 n)
{
    timer_set_clock(3, STOPWATCH_PRESCALER, TIMER_DIV32);   // 10 kHz
    for (; n != 0; --n) {
        timer3_wait_counts(DELAY_S_COUNTS);
    }
}

void sw_delay_ms(uint16 n)
{
    loop_ms = LOOP_MS;
    sw_countdown(n * loop_ms);
}

// Correct up to n = 8811; beyond, n x 487440 wraps modulo 2^32.
void sw_delay_s(uint16 n)
{
    loop_s = LOOP_S;
    sw_countdown(n * loop_s);
}

void timer0_open_tick(void (*isr)(void), uint16 tps)
{
    timer0_install(isr);
    if (tps >= 1 && tps <= 10) {
        timer_set_clock(0, 199, TIMER_DIV8);      // 40 kHz
        TCNTB0 = 40000u / tps;
    } else if (tps >= 11 && tps <= 100) {
        timer_set_clock(0, 4, TIMER_DIV32);       // 400 kHz
        TCNTB0 = 400000u / tps;
    } else if (tps >= 101 && tps <= 1000) {
        timer_set_clock(0, 1, TIMER_DIV8);        // 4 MHz
        TCNTB0 = 4000000u / tps;
    } else if (tps >= 1001) {
        timer_set_clock(0, 0, TIMER_DIV2);        // 32 MHz
        TCNTB0 = 32000000u / tps;
    }
    timer_load_and_start(0, TIMER_LOAD_REPEAT, TIMER_RUN_REPEAT);
}

// TIMER_INTERVAL repeats every ms; any other mode runs once.
void timer0_open_ms(void (*isr)(void), uint16 ms, uint8 mode)
{
    timer0_install(isr);
    timer_set_clock(0, 199, TIMER_DIV32);         // 10 kHz
    TCNTB0 = static_cast<uint16>(ms * 10);       // kept to the 16-bit buffer
    if (mode == TIMER_INTERVAL) {
        timer_load_and_start(0, TIMER_LOAD_REPEAT, TIMER_RUN_REPEAT);
    } else {
        timer_load_and_start(0, TIMER_LOAD_ONCE, TIMER_RUN_ONCE);
    }
}

void timer0_close(void)
{
    TCNTB0 = 0;
    TCMPB0 = 0;
    timer_load_and_start(0, TIMER_LOAD_ONCE, TIMER_RUN_ONCE);
    sys_set_bits(INTMSK, BIT_TIMER0);
    SYS_INSTALL_ISR(pISR_TIMER0, isr_TIMER0_dummy);
}

}
