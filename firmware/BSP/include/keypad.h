// 16-key matrix keypad: scanning, debounced waits, press timing and the
// keypad interrupt (EINT1).
#ifndef KEYPAD_H
#define KEYPAD_H

#include "common_types.h"

BSP_CONST(uint8, KEYPAD_KEY0, 0x0);
BSP_CONST(uint8, KEYPAD_KEY1, 0x1);
BSP_CONST(uint8, KEYPAD_KEY2, 0x2);
BSP_CONST(uint8, KEYPAD_KEY3, 0x3);
BSP_CONST(uint8, KEYPAD_KEY4, 0x4);
BSP_CONST(uint8, KEYPAD_KEY5, 0x5);
BSP_CONST(uint8, KEYPAD_KEY6, 0x6);
BSP_CONST(uint8, KEYPAD_KEY7, 0x7);
BSP_CONST(uint8, KEYPAD_KEY8, 0x8);
BSP_CONST(uint8, KEYPAD_KEY9, 0x9);
BSP_CONST(uint8, KEYPAD_KEYA, 0xa);
BSP_CONST(uint8, KEYPAD_KEYB, 0xb);
BSP_CONST(uint8, KEYPAD_KEYC, 0xc);
BSP_CONST(uint8, KEYPAD_KEYD, 0xd);
BSP_CONST(uint8, KEYPAD_KEYE, 0xe);
BSP_CONST(uint8, KEYPAD_KEYF, 0xf);
BSP_CONST(uint8, KEYPAD_FAILURE, 0xff);
BSP_CONST(uint8, KEYPAD_TIMEOUT, 0xfe);
BSP_CONST(uint8, KEYPAD_HELD, 0xfd);

BSP_CONST(uint8, KEY_DOWN, 1);
BSP_CONST(uint8, KEY_UP, 0);

#ifdef __cplusplus
extern "C" {
#endif

void keypad_init(void);
uint8 keypad_scan(void);
uint8 keypad_status(uint8 scancode);
void keypad_wait_keydown(uint8 scancode);
void keypad_wait_keyup(uint8 scancode);
void keypad_wait_any_keydown(void);
void keypad_wait_any_keyup(void);
uint8 keypad_getchar(void);
uint8 keypad_getchartime(uint16 *ms);

// Reads a press like keypad_getchartime, from a keypad handler, without
// waiting there while the key is held. At the press's interrupt the key is
// debounced and scanned (about 60 ms, other interrupts served meanwhile)
// and KEYPAD_HELD returned; the release raises the next keypad interrupt,
// where the call returns the code (or KEYPAD_FAILURE) and stores the press
// length in ms, timed as keypad_getchartime times it, about 100 ms after
// the release. A press let go within the debounce is over at once.
// keypad_held is TRUE from the press to that release, whichever keypad
// handler is installed meanwhile (keypad_getchartime finishes the press too).
uint8 keypad_follow_press(uint16 *ms);
boolean keypad_held(void);

// Waits at most ms for a press and at most ms for its release; returns the
// key code, KEYPAD_FAILURE or KEYPAD_TIMEOUT. 1 <= ms <= 6553.
uint8 keypad_timeout_getchar(uint16 ms);

void keypad_open(void (*isr)(void));
void keypad_close(void);

void keypad_down_isr(void) __attribute__((interrupt("IRQ")));
void keypad_up_isr(void) __attribute__((interrupt("IRQ")));

#ifdef __cplusplus
}
#endif

#endif
