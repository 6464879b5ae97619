// Timers: start-up reset, timer-3 stopwatch/timeout/delays, calibrated
// software delays and the timer-0 interrupt service.
#ifndef TIMERS_H
#define TIMERS_H

#include "common_types.h"

// TCON control field of one timer (4 bits; timer 0 at bit 0, timer n >= 1
// at bit 4n + 4): bit 0 start, bit 1 manual update, bit 2 output inverter,
// bit 3 auto-reload. The four field values every timer start writes, as
// load then run, each a read-modify-write of its own field only.
BSP_CONST(uint32, TCON_FIELD, 0xf);
BSP_CONST(uint32, TCON_START, 0x1);
BSP_CONST(uint32, TCON_LOAD, 0x2);
BSP_CONST(uint32, TCON_AUTO_RELOAD, 0x8);
BSP_CONST(uint32, TIMER_LOAD_ONCE, TCON_LOAD);                        // 0010
BSP_CONST(uint32, TIMER_RUN_ONCE, TCON_START);                        // 0001
BSP_CONST(uint32, TIMER_LOAD_REPEAT, TCON_AUTO_RELOAD | TCON_LOAD);   // 1010
BSP_CONST(uint32, TIMER_RUN_REPEAT, TCON_AUTO_RELOAD | TCON_START);   // 1001

// TCFG1 divider selectors (4 bits a timer).
BSP_CONST(uint32, TIMER_DIV2, 0x0);
BSP_CONST(uint32, TIMER_DIV8, 0x2);
BSP_CONST(uint32, TIMER_DIV16, 0x3);
BSP_CONST(uint32, TIMER_DIV32, 0x4);

// Counts of 0.1 ms in a millisecond, for the timer-3 and timer-2 stopwatches.
BSP_CONST(uint32, STOPWATCH_COUNTS_PER_MS, 10);

// mode argument of timer0_open_ms
BSP_CONST(uint8, TIMER_ONE_SHOT, 0);
BSP_CONST(uint8, TIMER_INTERVAL, 1);

#ifdef __cplusplus
extern "C" {
#endif

void timers_init(void);

// Timer n (0 to 5): its prescaler (in TCFG0, shared by timers 0-1, 2-3 and
// 4-5) and its TCFG1 divider; one value written into its TCON field; a
// load then a run written into it (load-and-start). Each is a
// read-modify-write of the timer's own bits only, with IRQ off.
void timer_set_clock(uint32 timer, uint32 prescaler, uint32 divider);
void timer_set_field(uint32 timer, uint32 value);
void timer_load_and_start(uint32 timer, uint32 load, uint32 run);

// 0.1 ms stopwatch on timer 3, saturating at 65535 counts.
void timer3_start(void);
uint16 timer3_stop(void);

// 0.1 ms lap timer on timer 2 (clocked like the timer-3 stopwatch, from
// the same prescaler, which no timer-3 function changes): timer2_lap
// returns the counts since the start or the last lap, saturating at 65535,
// and starts the next lap at once; timer2_elapsed returns them without
// starting a new lap (65535 also before the first start).
void timer2_start(void);
uint16 timer2_lap(void);
uint16 timer2_elapsed(void);

// Timeout of n counts of 0.1 ms on timer 3; timer3_timeout returns 1 once run out.
void timer3_start_timeout(uint16 n);
uint16 timer3_timeout(void);

void timer3_delay_ms(uint16 n);
void timer3_delay_s(uint16 n);

// Busy-wait countdown loops calibrated for 64 MHz.
void sw_delay_ms(uint16 n);
void sw_delay_s(uint16 n);

// Timer-0 interrupt for isr: tps times a second, or after/every ms milliseconds.
void timer0_open_tick(void (*isr)(void), uint16 tps);
void timer0_open_ms(void (*isr)(void), uint16 ms, uint8 mode);
void timer0_close(void);

#ifdef __cplusplus
}
#endif

#endif
