// S3CEV40 board: memory map, board devices, the RAM handler table,
// board names of interrupt sources and board delays.
#ifndef S3CEV40_H
#define S3CEV40_H

#include "common_types.h"
#include "s3c44b0x.h"

// ---- Chip and clock ---------------------------------------------------------
#ifdef __cplusplus
inline constexpr char CPU[] = "S3C44B0X";
#else
#define CPU "S3C44B0X"
#endif
BSP_CONST(uint32, CLKIN, 8000000);            // PLL input, 8 MHz; MCLK is 64 MHz

// ---- Memory map -------------------------------------------------------------
BSP_CONST(uint32, ROM_START_ADDRESS, 0x00000000);
BSP_CONST(uint32, ROM_END_ADDRESS,   0x001fffff);
BSP_CONST(uint32, ROM_SIZE,          ROM_END_ADDRESS - ROM_START_ADDRESS + 1);

BSP_CONST(uint32, DEVICES_START, 0x01c00000);
BSP_CONST(uint32, DEVICES_END,   0x0bffffff);

BSP_CONST(uint32, RAM_START_ADDRESS, 0x0c000000);
BSP_CONST(uint32, RAM_END_ADDRESS,   0x0c7fffff);
BSP_CONST(uint32, RAM_SIZE,          RAM_END_ADDRESS - RAM_START_ADDRESS + 1);

BSP_CONST(uint32, SP_START_ADDRESS, 0x10000000);
BSP_CONST(uint32, SP_END_ADDRESS,   0x100001ff);
BSP_CONST(uint32, SP_SIZE,          SP_END_ADDRESS - SP_START_ADDRESS + 1);

BSP_CONST(uint32, CACHE_LRU_START, 0x10004000);
BSP_CONST(uint32, CACHE_LRU_END,   0x100047ff);

static_assert(ROM_SIZE == 2u * 1024 * 1024 && RAM_SIZE == 8u * 1024 * 1024 && SP_SIZE == 512, "memory sizes");

// ---- Board devices ----------------------------------------------------------
#define SEGS REG8(0x02140000)                       // 8-segment display pattern
BSP_CONST(uint32, KEYPAD_ADDR, 0x06000000);   // keypad read window base

// ---- Handler table ----------------------------------------------------------
// One 32-bit word per exception or interrupt source at the top of RAM; the
// boot code jumps to the address held in a source's slot. A handler is
// installed with a plain store of its address:  pISR_TICK = (uint32) isr;
BSP_CONST(uint32, ISR_START_ADDRESS, RAM_END_ADDRESS + 1 - 0x100);
static_assert(ISR_START_ADDRESS == 0x0c7fff00, "handler table at the top of RAM");

#define pISR_RESET    REG32(ISR_START_ADDRESS + 0x00)
#define pISR_UNDEF    REG32(ISR_START_ADDRESS + 0x04)
#define pISR_SWI      REG32(ISR_START_ADDRESS + 0x08)
#define pISR_PABORT   REG32(ISR_START_ADDRESS + 0x0c)
#define pISR_DABORT   REG32(ISR_START_ADDRESS + 0x10)
// 0x0c7fff14 is reserved: no slot, never written.
#define pISR_IRQ      REG32(ISR_START_ADDRESS + 0x18)
#define pISR_FIQ      REG32(ISR_START_ADDRESS + 0x1c)
// Interrupt source n has its slot at 0x0c7fff20 + 4n.
#define pISR_ADC      REG32(ISR_START_ADDRESS + 0x20)
#define pISR_RTC      REG32(ISR_START_ADDRESS + 0x24)
#define pISR_UTXD1    REG32(ISR_START_ADDRESS + 0x28)
#define pISR_UTXD0    REG32(ISR_START_ADDRESS + 0x2c)
#define pISR_SIO      REG32(ISR_START_ADDRESS + 0x30)
#define pISR_IIC      REG32(ISR_START_ADDRESS + 0x34)
#define pISR_URXD1    REG32(ISR_START_ADDRESS + 0x38)
#define pISR_URXD0    REG32(ISR_START_ADDRESS + 0x3c)
#define pISR_TIMER5   REG32(ISR_START_ADDRESS + 0x40)
#define pISR_TIMER4   REG32(ISR_START_ADDRESS + 0x44)
#define pISR_TIMER3   REG32(ISR_START_ADDRESS + 0x48)
#define pISR_TIMER2   REG32(ISR_START_ADDRESS + 0x4c)
#define pISR_TIMER1   REG32(ISR_START_ADDRESS + 0x50)
#define pISR_TIMER0   REG32(ISR_START_ADDRESS + 0x54)
#define pISR_UERR01   REG32(ISR_START_ADDRESS + 0x58)
#define pISR_WDT      REG32(ISR_START_ADDRESS + 0x5c)
#define pISR_BDMA1    REG32(ISR_START_ADDRESS + 0x60)
#define pISR_BDMA0    REG32(ISR_START_ADDRESS + 0x64)
#define pISR_ZDMA1    REG32(ISR_START_ADDRESS + 0x68)
#define pISR_ZDMA0    REG32(ISR_START_ADDRESS + 0x6c)
#define pISR_TICK     REG32(ISR_START_ADDRESS + 0x70)
#define pISR_PB       REG32(ISR_START_ADDRESS + 0x74)   // EINT4567
#define pISR_ETHERNET REG32(ISR_START_ADDRESS + 0x78)   // EINT3
#define pISR_TS       REG32(ISR_START_ADDRESS + 0x7c)   // EINT2
#define pISR_KEYPAD   REG32(ISR_START_ADDRESS + 0x80)   // EINT1
#define pISR_USB      REG32(ISR_START_ADDRESS + 0x84)   // EINT0

// ---- Board names of interrupt sources ----------------------------------------
BSP_CONST(uint32, BIT_PB,       BIT_EINT4567);    // push buttons
BSP_CONST(uint32, BIT_ETHERNET, BIT_EINT3);
BSP_CONST(uint32, BIT_TS,       BIT_EINT2);       // touch screen
BSP_CONST(uint32, BIT_KEYPAD,   BIT_EINT1);
BSP_CONST(uint32, BIT_USB,      BIT_EINT0);

// EXTINTPND bits of the board's EINT4..EINT7 lines.
BSP_CONST(uint32, BIT_IDE_DMACK, BIT_EINT4);
BSP_CONST(uint32, BIT_IDE_INTRQ, BIT_EINT5);
BSP_CONST(uint32, BIT_LEFTPB,    BIT_EINT6);      // left push button
BSP_CONST(uint32, BIT_RIGHTPB,   BIT_EINT7);      // right push button

// ---- Board delays, milliseconds ------------------------------------------------
BSP_CONST(uint16, KEYPAD_KEYDOWN_DELAY, 30);
BSP_CONST(uint16, KEYPAD_KEYUP_DELAY,   100);
BSP_CONST(uint16, PB_KEYDOWN_DELAY,     30);
BSP_CONST(uint16, PB_KEYUP_DELAY,       100);
BSP_CONST(uint16, TS_DOWN_DELAY,        20);

#endif
