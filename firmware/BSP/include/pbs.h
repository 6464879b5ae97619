// Push buttons (port G pins 6 and 7, EINT6/EINT7): polled reading with
// debouncing, press timing and time limits, and the button interrupt.
#ifndef PBS_H
#define PBS_H

#include "common_types.h"

BSP_CONST(uint8, PB_LEFT, 1 << 6);      // the button's PDATG bit
BSP_CONST(uint8, PB_RIGHT, 1 << 7);
BSP_CONST(uint8, PB_FAILURE, 0xff);
BSP_CONST(uint8, PB_TIMEOUT, 0xfe);
BSP_CONST(uint8, PB_DOWN, 1);
BSP_CONST(uint8, PB_UP, 0);

#ifdef __cplusplus
extern "C" {
#endif

void pbs_init(void);
uint8 pb_scan(void);
uint8 pb_status(uint8 scancode);
void pb_wait_keydown(uint8 scancode);
void pb_wait_keyup(uint8 scancode);
void pb_wait_any_keydown(void);
void pb_wait_any_keyup(void);
uint8 pb_getchar(void);
uint8 pb_getchartime(uint16 *ms);
uint8 pb_timeout_getchar(uint16 ms);
void pbs_open(void (*isr)(void));
void pbs_close(void);

#ifdef __cplusplus
}
#endif

#endif
