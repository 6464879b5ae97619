// Samsung S3C44B0X special registers and interrupt bits.
//
// Every register is a volatile 32-bit word at a fixed address (little-endian
// bus); each use of a name below is exactly one access of that word, never
// cached, merged or reordered by the compiler.
#ifndef S3C44B0X_H
#define S3C44B0X_H

#include "common_types.h"

// The one register accessor: the word (or byte) at a fixed address.
#ifdef __cplusplus
#define REG32(addr) (*reinterpret_cast<volatile uint32 *>(addr))
#define REG8(addr) (*reinterpret_cast<volatile uint8 *>(addr))
#else
#define REG32(addr) (*(volatile uint32 *)(addr))
#define REG8(addr) (*(volatile uint8 *)(addr))
#endif

// ---- System configuration ------------------------------------------------
#define SYSCFG      REG32(0x01c00000)   // cache mode
#define NCACHBE0    REG32(0x01c00004)   // non-cacheable area 0
#define NCACHBE1    REG32(0x01c00008)   // non-cacheable area 1
#define SBUSCON     REG32(0x01c40000)   // system-bus priorities

// ---- Memory controller (left as the boot code sets it) --------------------
#define BWSCON      REG32(0x01c80000)   // bus width and wait status
#define BANKCON0    REG32(0x01c80004)
#define BANKCON1    REG32(0x01c80008)
#define BANKCON2    REG32(0x01c8000c)
#define BANKCON3    REG32(0x01c80010)
#define BANKCON4    REG32(0x01c80014)
#define BANKCON5    REG32(0x01c80018)
#define BANKCON6    REG32(0x01c8001c)
#define BANKCON7    REG32(0x01c80020)
#define REFRESH     REG32(0x01c80024)   // DRAM/SDRAM refresh
#define BANKSIZE    REG32(0x01c80028)
#define MRSRB6      REG32(0x01c8002c)   // SDRAM mode register, bank 6
#define MRSRB7      REG32(0x01c80030)   // SDRAM mode register, bank 7

// ---- UART0 ------------------------------------------------------------------
#define ULCON0      REG32(0x01d00000)   // line control
#define UCON0       REG32(0x01d00004)   // control
#define UFCON0      REG32(0x01d00008)   // FIFO control
#define UMCON0      REG32(0x01d0000c)   // modem control
#define UTRSTAT0    REG32(0x01d00010)   // transmit/receive status
#define UERSTAT0    REG32(0x01d00014)   // receive error status
#define UFSTAT0     REG32(0x01d00018)   // FIFO status
#define UMSTAT0     REG32(0x01d0001c)   // modem status
#define UTXH0       REG32(0x01d00020)   // transmit holding
#define URXH0       REG32(0x01d00024)   // receive holding
#define UBRDIV0     REG32(0x01d00028)   // baud-rate divisor

// ---- UART1 ------------------------------------------------------------------
#define ULCON1      REG32(0x01d04000)
#define UCON1       REG32(0x01d04004)
#define UFCON1      REG32(0x01d04008)
#define UMCON1      REG32(0x01d0400c)
#define UTRSTAT1    REG32(0x01d04010)
#define UERSTAT1    REG32(0x01d04014)
#define UFSTAT1     REG32(0x01d04018)
#define UMSTAT1     REG32(0x01d0401c)
#define UTXH1       REG32(0x01d04020)
#define URXH1       REG32(0x01d04024)
#define UBRDIV1     REG32(0x01d04028)

// ---- SIO --------------------------------------------------------------------
#define SIOCON      REG32(0x01d14000)
#define SIODAT      REG32(0x01d14004)
#define SBRDR       REG32(0x01d14008)
#define ITVCNT      REG32(0x01d1400c)
#define DCNTZ       REG32(0x01d14010)

// ---- IIS --------------------------------------------------------------------
#define IISCON      REG32(0x01d18000)
#define IISMOD      REG32(0x01d18004)
#define IISPSR      REG32(0x01d18008)
#define IISFCON     REG32(0x01d1800c)
#define IISFIFO     REG32(0x01d18010)

// ---- I/O ports --------------------------------------------------------------
#define PCONA       REG32(0x01d20000)   // port A configuration
#define PDATA       REG32(0x01d20004)   // port A data
#define PCONB       REG32(0x01d20008)   // port B configuration
#define PDATB       REG32(0x01d2000c)   // port B data (LEDs on pins 9, 10)
#define PCONC       REG32(0x01d20010)
#define PDATC       REG32(0x01d20014)
#define PUPC        REG32(0x01d20018)   // port C pull-up disable
#define PCOND       REG32(0x01d2001c)
#define PDATD       REG32(0x01d20020)
#define PUPD        REG32(0x01d20024)
#define PCONE       REG32(0x01d20028)
#define PDATE       REG32(0x01d2002c)
#define PUPE        REG32(0x01d20030)
#define PCONF       REG32(0x01d20034)
#define PDATF       REG32(0x01d20038)
#define PUPF        REG32(0x01d2003c)
#define PCONG       REG32(0x01d20040)
#define PDATG       REG32(0x01d20044)   // keypad line pin 1, push buttons pins 6, 7
#define PUPG        REG32(0x01d20048)
#define SPUCR       REG32(0x01d2004c)   // data-bus pull-up control
#define EXTINT      REG32(0x01d20050)   // EINT0..7 trigger, 4 bits per line
#define EXTINTPND   REG32(0x01d20054)   // EINT4..7 pending, write 1 to clear

// ---- Watchdog ---------------------------------------------------------------
#define WTCON       REG32(0x01d30000)
#define WTDAT       REG32(0x01d30004)
#define WTCNT       REG32(0x01d30008)

// ---- ADC --------------------------------------------------------------------
#define ADCCON      REG32(0x01d40000)
#define ADCPSR      REG32(0x01d40004)
#define ADCDAT      REG32(0x01d40008)

// ---- PWM timers -------------------------------------------------------------
#define TCFG0       REG32(0x01d50000)   // prescalers, dead zone
#define TCFG1       REG32(0x01d50004)   // dividers
#define TCON        REG32(0x01d50008)   // timer control
#define TCNTB0      REG32(0x01d5000c)
#define TCMPB0      REG32(0x01d50010)
#define TCNTO0      REG32(0x01d50014)
#define TCNTB1      REG32(0x01d50018)
#define TCMPB1      REG32(0x01d5001c)
#define TCNTO1      REG32(0x01d50020)
#define TCNTB2      REG32(0x01d50024)
#define TCMPB2      REG32(0x01d50028)
#define TCNTO2      REG32(0x01d5002c)
#define TCNTB3      REG32(0x01d50030)
#define TCMPB3      REG32(0x01d50034)
#define TCNTO3      REG32(0x01d50038)   // timer 3 count observation
#define TCNTB4      REG32(0x01d5003c)
#define TCMPB4      REG32(0x01d50040)
#define TCNTO4      REG32(0x01d50044)
#define TCNTB5      REG32(0x01d50048)
#define TCNTO5      REG32(0x01d5004c)

// ---- IIC --------------------------------------------------------------------
#define IICCON      REG32(0x01d60000)
#define IICSTAT     REG32(0x01d60004)
#define IICADD      REG32(0x01d60008)
#define IICDS       REG32(0x01d6000c)

// ---- Real-time clock --------------------------------------------------------
#define RTCCON      REG32(0x01d70040)   // bit 0: time register access
#define RTCALM      REG32(0x01d70050)   // alarm enables
#define ALMSEC      REG32(0x01d70054)
#define ALMMIN      REG32(0x01d70058)
#define ALMHOUR     REG32(0x01d7005c)
#define ALMDAY      REG32(0x01d70060)
#define ALMMON      REG32(0x01d70064)
#define ALMYEAR     REG32(0x01d70068)
#define RTCRST      REG32(0x01d7006c)   // seconds rounding reset
#define BCDSEC      REG32(0x01d70070)
#define BCDMIN      REG32(0x01d70074)
#define BCDHOUR     REG32(0x01d70078)
#define BCDDAY      REG32(0x01d7007c)   // here: day of the month
#define BCDDATE     REG32(0x01d70080)   // here: day of the week
#define BCDMON      REG32(0x01d70084)
#define BCDYEAR     REG32(0x01d70088)
#define TICNT       REG32(0x01d7008c)   // tick enable (bit 7), count (6..0)

// ---- Clock and power --------------------------------------------------------
#define PLLCON      REG32(0x01d80000)   // MDIV 19..12, PDIV 9..4, SDIV 1..0
#define CLKCON      REG32(0x01d80004)   // peripheral clock enables
#define CLKSLOW     REG32(0x01d80008)
#define LOCKTIME    REG32(0x01d8000c)

// ---- Interrupt controller ---------------------------------------------------
#define INTCON      REG32(0x01e00000)   // vectored mode, IRQ/FIQ enables
#define INTPND      REG32(0x01e00004)   // pending
#define INTMOD      REG32(0x01e00008)   // IRQ or FIQ per source
#define INTMSK      REG32(0x01e0000c)   // mask per source, BIT_GLOBAL
#define I_PSLV      REG32(0x01e00010)   // slave group priorities
#define I_PMST      REG32(0x01e00014)   // master group priorities
#define I_CSLV      REG32(0x01e00018)
#define I_CMST      REG32(0x01e0001c)
#define I_ISPR      REG32(0x01e00020)   // IRQ service pending
#define I_ISPC      REG32(0x01e00024)   // IRQ pending clear, write 1 to clear
#define F_ISPR      REG32(0x01e00038)
#define F_ISPC      REG32(0x01e0003c)

// ---- ZDMA -------------------------------------------------------------------
#define ZDCON0      REG32(0x01e80000)
#define ZDISRC0     REG32(0x01e80004)
#define ZDIDES0     REG32(0x01e80008)
#define ZDICNT0     REG32(0x01e8000c)
#define ZDCSRC0     REG32(0x01e80010)
#define ZDCDES0     REG32(0x01e80014)
#define ZDCCNT0     REG32(0x01e80018)
#define ZDCON1      REG32(0x01e80020)
#define ZDISRC1     REG32(0x01e80024)
#define ZDIDES1     REG32(0x01e80028)
#define ZDICNT1     REG32(0x01e8002c)
#define ZDCSRC1     REG32(0x01e80030)
#define ZDCDES1     REG32(0x01e80034)
#define ZDCCNT1     REG32(0x01e80038)

// ---- LCD controller ---------------------------------------------------------
#define LCDCON1     REG32(0x01f00000)
#define LCDCON2     REG32(0x01f00004)
#define LCDSADDR1   REG32(0x01f00008)
#define LCDSADDR2   REG32(0x01f0000c)
#define LCDSADDR3   REG32(0x01f00010)
#define REDLUT      REG32(0x01f00014)
#define GREENLUT    REG32(0x01f00018)
#define BLUELUT     REG32(0x01f0001c)
#define DP1_2       REG32(0x01f00020)
#define DP4_7       REG32(0x01f00024)
#define DP3_5       REG32(0x01f00028)
#define DP2_3       REG32(0x01f0002c)
#define DP5_7       REG32(0x01f00030)
#define DP3_4       REG32(0x01f00034)
#define DP4_5       REG32(0x01f00038)
#define DP6_7       REG32(0x01f0003c)
#define LCDCON3     REG32(0x01f00040)
#define DITHMODE    REG32(0x01f00044)

// ---- BDMA -------------------------------------------------------------------
#define BDCON0      REG32(0x01f80000)
#define BDISRC0     REG32(0x01f80004)
#define BDIDES0     REG32(0x01f80008)
#define BDICNT0     REG32(0x01f8000c)
#define BDCSRC0     REG32(0x01f80010)
#define BDCDES0     REG32(0x01f80014)
#define BDCCNT0     REG32(0x01f80018)
#define BDCON1      REG32(0x01f80020)
#define BDISRC1     REG32(0x01f80024)
#define BDIDES1     REG32(0x01f80028)
#define BDICNT1     REG32(0x01f8002c)
#define BDCSRC1     REG32(0x01f80030)
#define BDCDES1     REG32(0x01f80034)
#define BDCCNT1     REG32(0x01f80038)

// ---- Interrupt sources: INTMSK, INTMOD, INTPND, I_ISPC share this layout ----
BSP_CONST(uint32, BIT_ADC,      1u << 0);
BSP_CONST(uint32, BIT_RTC,      1u << 1);
BSP_CONST(uint32, BIT_UTXD1,    1u << 2);
BSP_CONST(uint32, BIT_UTXD0,    1u << 3);
BSP_CONST(uint32, BIT_SIO,      1u << 4);
BSP_CONST(uint32, BIT_IIC,      1u << 5);
BSP_CONST(uint32, BIT_URXD1,    1u << 6);
BSP_CONST(uint32, BIT_URXD0,    1u << 7);
BSP_CONST(uint32, BIT_TIMER5,   1u << 8);
BSP_CONST(uint32, BIT_TIMER4,   1u << 9);
BSP_CONST(uint32, BIT_TIMER3,   1u << 10);
BSP_CONST(uint32, BIT_TIMER2,   1u << 11);
BSP_CONST(uint32, BIT_TIMER1,   1u << 12);
BSP_CONST(uint32, BIT_TIMER0,   1u << 13);
BSP_CONST(uint32, BIT_UERR01,   1u << 14);
BSP_CONST(uint32, BIT_WDT,      1u << 15);
BSP_CONST(uint32, BIT_BDMA1,    1u << 16);
BSP_CONST(uint32, BIT_BDMA0,    1u << 17);
BSP_CONST(uint32, BIT_ZDMA1,    1u << 18);
BSP_CONST(uint32, BIT_ZDMA0,    1u << 19);
BSP_CONST(uint32, BIT_TICK,     1u << 20);
BSP_CONST(uint32, BIT_EINT4567, 1u << 21);
BSP_CONST(uint32, BIT_EINT3,    1u << 22);
BSP_CONST(uint32, BIT_EINT2,    1u << 23);
BSP_CONST(uint32, BIT_EINT1,    1u << 24);
BSP_CONST(uint32, BIT_EINT0,    1u << 25);
BSP_CONST(uint32, BIT_GLOBAL,   1u << 26);   // INTMSK only: masks all

// ---- EXTINTPND: which of EINT4..EINT7 is pending -----------------------------
BSP_CONST(uint32, BIT_EINT4, 1u << 0);
BSP_CONST(uint32, BIT_EINT5, 1u << 1);
BSP_CONST(uint32, BIT_EINT6, 1u << 2);
BSP_CONST(uint32, BIT_EINT7, 1u << 3);

// ---- CLKCON: the clock of each block (1: running) and the power modes -----
BSP_CONST(uint32, CLKCON_STOP,    1u << 0);    // stop mode
BSP_CONST(uint32, CLKCON_SL_IDLE, 1u << 1);    // slow idle mode
BSP_CONST(uint32, CLKCON_IDLE,    1u << 2);    // idle mode
BSP_CONST(uint32, CLKCON_TIMER,   1u << 3);    // PWM timers
BSP_CONST(uint32, CLKCON_ZDMA,    1u << 4);
BSP_CONST(uint32, CLKCON_SIO,     1u << 5);
BSP_CONST(uint32, CLKCON_LCDC,    1u << 6);
BSP_CONST(uint32, CLKCON_BDMA,    1u << 7);    // bridge DMA (the peripheral bus)
BSP_CONST(uint32, CLKCON_UART0,   1u << 8);
BSP_CONST(uint32, CLKCON_UART1,   1u << 9);
BSP_CONST(uint32, CLKCON_GPIO,    1u << 10);   // I/O ports
BSP_CONST(uint32, CLKCON_RTC,     1u << 11);
BSP_CONST(uint32, CLKCON_ADC,     1u << 12);
BSP_CONST(uint32, CLKCON_IIC,     1u << 13);
BSP_CONST(uint32, CLKCON_IIS,     1u << 14);

// ---- Port configuration: two bits a pin (ports C, D, E, G; F pins 0..4) -----
#define PCON_SHIFT(pin) (2u * (pin))
BSP_CONST(uint32, PCON_FIELD,     0x3);
BSP_CONST(uint32, PCON_INPUT,     0x0);
BSP_CONST(uint32, PCON_OUTPUT,    0x1);
BSP_CONST(uint32, PCON_FUNCTION1, 0x2);
BSP_CONST(uint32, PCON_FUNCTION2, 0x3);
BSP_CONST(uint32, PCONG_EINT,     PCON_FUNCTION2);   // PGn as EINTn

// ---- EXTINT: four bits a line EINTn from bit 4n, the low three its trigger --
#define EXTINT_SHIFT(line) (4u * (line))
BSP_CONST(uint32, EXTINT_FIELD,      0xf);
BSP_CONST(uint32, EXTINT_LOW_LEVEL,  0x0);
BSP_CONST(uint32, EXTINT_HIGH_LEVEL, 0x1);
BSP_CONST(uint32, EXTINT_FALLING,    0x2);
BSP_CONST(uint32, EXTINT_RISING,     0x4);
BSP_CONST(uint32, EXTINT_BOTH_EDGES, 0x6);

#endif
