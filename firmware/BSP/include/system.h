// System start-up, processor modes, status-register operations, the
// IRQ-safe register update and the fatal dummy handlers.
#ifndef SYSTEM_H
#define SYSTEM_H

#include "common_types.h"
#include "s3c44b0x.h"
#include "s3cev40.h"

// ---- Processor modes: mode field, CPSR bits 4..0 -------------------------------
BSP_CONST(uint32, USRMODE, 0x10);
BSP_CONST(uint32, FIQMODE, 0x11);
BSP_CONST(uint32, IRQMODE, 0x12);
BSP_CONST(uint32, SVCMODE, 0x13);
BSP_CONST(uint32, ABTMODE, 0x17);
BSP_CONST(uint32, UNDMODE, 0x1b);
BSP_CONST(uint32, SYSMODE, 0x1f);

BSP_CONST(uint32, CPSR_MODE_MASK, 0x1f);
BSP_CONST(uint32, CPSR_F_BIT, 1u << 6);   // 1: FIQ disabled
BSP_CONST(uint32, CPSR_I_BIT, 1u << 7);   // 1: IRQ disabled

// ---- Status-register operations --------------------------------------------------
// Each reads the CPSR, changes one field and writes its control byte back.
// They only take effect in a privileged mode.

// Replaces the mode field. The stack pointer and link register of the mode
// left are carried into the new mode, so the caller keeps its stack and
// return address. r8..r11 are declared clobbered so that a switch out of FIQ
// mode (which banks them) still leaves the compiler with valid values.
BSP_INLINE void SET_OPMODE(uint32 mode)
{
    uint32 tmp;
    uint32 sp_copy;
    __asm__ volatile(
        "mov   %[sp], sp\n\t"
        "mrs   %[t], cpsr\n\t"
        "bic   %[t], %[t], %[mask]\n\t"
        "orr   %[t], %[t], %[mode]\n\t"
        "msr   cpsr_c, %[t]\n\t"
        "mov   sp, %[sp]"
        : [t] "=&r"(tmp), [sp] "=&r"(sp_copy)
        : [mode] "r"(mode & CPSR_MODE_MASK), [mask] "I"(CPSR_MODE_MASK)
        : "r8", "r9", "r10", "r11", "lr", "memory", "cc");
}

// Sets the IRQ-disable bit (bit 7) to value: 1 disables IRQ, 0 enables it.
BSP_INLINE void SET_IRQFLAG(uint32 value)
{
    uint32 tmp;
    __asm__ volatile(
        "mrs   %[t], cpsr\n\t"
        "bic   %[t], %[t], %[bit]\n\t"
        "orr   %[t], %[t], %[v], lsl #7\n\t"
        "msr   cpsr_c, %[t]"
        : [t] "=&r"(tmp)
        : [v] "r"(value & 1u), [bit] "I"(CPSR_I_BIT)
        : "memory", "cc");
}

// Sets the FIQ-disable bit (bit 6) to value: 1 disables FIQ, 0 enables it.
BSP_INLINE void SET_FIQFLAG(uint32 value)
{
    uint32 tmp;
    __asm__ volatile(
        "mrs   %[t], cpsr\n\t"
        "bic   %[t], %[t], %[bit]\n\t"
        "orr   %[t], %[t], %[v], lsl #6\n\t"
        "msr   cpsr_c, %[t]"
        : [t] "=&r"(tmp)
        : [v] "r"(value & 1u), [bit] "I"(CPSR_F_BIT)
        : "memory", "cc");
}

// TRUE while an IRQ handler runs (the processor in IRQ mode).
BSP_INLINE bool sys_in_irq_mode()
{
    uint32 cpsr;
    __asm__ volatile("mrs   %[c], cpsr" : [c] "=r"(cpsr));
    return (cpsr & CPSR_MODE_MASK) == IRQMODE;
}

// ---- IRQ-safe read-modify-write ----------------------------------------------------
// INTMSK, TCON and EXTINT are updated both by the main program and by
// handlers. sys_rmw performs one read and one write of the register with
// IRQ disabled in between, so a handler can never run between the two and
// have its own update overwritten. The previous I bit is restored, so the
// call is equally correct inside a handler, where IRQ is already disabled.

// Disables IRQ and returns the CPSR as it was.
BSP_INLINE uint32 sys_irq_save()
{
    uint32 old;
    uint32 tmp;
    __asm__ volatile(
        "mrs   %[o], cpsr\n\t"
        "orr   %[t], %[o], %[bit]\n\t"
        "msr   cpsr_c, %[t]"
        : [o] "=&r"(old), [t] "=&r"(tmp)
        : [bit] "I"(CPSR_I_BIT)
        : "memory", "cc");
    return old;
}

// Restores the control byte saved by sys_irq_save (I bit included).
BSP_INLINE void sys_irq_restore(uint32 old)
{
    __asm__ volatile("msr   cpsr_c, %[o]" : : [o] "r"(old) : "memory", "cc");
}

#ifdef __cplusplus
// reg = (reg AND NOT clear) OR set, with IRQ disabled around the access pair.
BSP_INLINE void sys_rmw(volatile uint32 &reg, uint32 clear, uint32 set)
{
    uint32 old = sys_irq_save();
    reg = (reg & ~clear) | set;
    sys_irq_restore(old);
}

BSP_INLINE void sys_set_bits(volatile uint32 &reg, uint32 bits)
{
    sys_rmw(reg, 0, bits);
}

BSP_INLINE void sys_clear_bits(volatile uint32 &reg, uint32 bits)
{
    sys_rmw(reg, bits, 0);
}

// Stores a handler's address into a handler-table slot (a plain 32-bit store).
#else
// The same for C, with the register's address: sys_rmw(&INTMSK, clear, set).
BSP_INLINE void sys_rmw(volatile uint32 *reg, uint32 clear, uint32 set)
{
    uint32 old = sys_irq_save();
    *reg = (*reg & ~clear) | set;
    sys_irq_restore(old);
}

BSP_INLINE void sys_set_bits(volatile uint32 *reg, uint32 bits)
{
    sys_rmw(reg, 0, bits);
}

BSP_INLINE void sys_clear_bits(volatile uint32 *reg, uint32 bits)
{
    sys_rmw(reg, bits, 0);
}
#endif

#ifdef __cplusplus
#define SYS_INSTALL_ISR(slot, isr) ((slot) = reinterpret_cast<uint32>(isr))
#else
#define SYS_INSTALL_ISR(slot, isr) ((slot) = (uint32)(isr))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Runs fn(arg). Called from an IRQ handler, fn runs in system mode with IRQ
// enabled, the given interrupt sources (those of them unmasked) masked
// meanwhile, so that a handler that waits for a person lets every other
// source be served; back in the handler IRQ is off again and the sources
// are unmasked. Called outside a handler, fn simply runs.
void sys_call_interruptible(uint32 sources, void (*fn)(void *), void *arg);

// Watchdog off, every source masked, 64 MHz MCLK, dummy handlers in every
// slot, supervisor mode with IRQ on and FIQ off, ports and UART0 set up.
void sys_init(void);

// The handler-table slots in address order, each applied to X by its name
// without the pISR_ prefix: the one list the dummy handlers, their
// messages and their installation come from.
#define SYS_ISR_SLOTS(X)                                                          \
    X(RESET) X(UNDEF) X(SWI) X(PABORT) X(DABORT) X(IRQ) X(FIQ) X(ADC) X(RTC)      \
    X(UTXD1) X(UTXD0) X(SIO) X(IIC) X(URXD1) X(URXD0) X(TIMER5) X(TIMER4)         \
    X(TIMER3) X(TIMER2) X(TIMER1) X(TIMER0) X(UERR01) X(WDT) X(BDMA1) X(BDMA0)    \
    X(ZDMA1) X(ZDMA0) X(TICK) X(PB) X(ETHERNET) X(TS) X(KEYPAD) X(USB)

// Fatal handlers: each prints its name on UART0, shows 0x75 on the
// 8-segment display and stops. One per handler-table slot: isr_TICK_dummy
// for pISR_TICK and so on.
#define SYS_DUMMY_ISR(name) void isr_##name##_dummy(void) __attribute__((interrupt("IRQ"), noreturn));
SYS_ISR_SLOTS(SYS_DUMMY_ISR)
#undef SYS_DUMMY_ISR

#ifdef __cplusplus
}
#endif

#endif
