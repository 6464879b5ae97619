// Test image for the board's crash reports: the board support package and
// a main that reads one byte from UART0 and then faults the way it names:
//   d  a store to the boot ROM (on the third call of the storing function),
//      which changes nothing; main then returns
//   p  a call into an empty bank, which runs the zeros read there
//   u  undefined instruction
//   s  software interrupt
//   r  a software interrupt whose handler returns, then a halt in
//      supervisor mode
//   i  an interrupt nothing handles (the RTC tick with its dummy handler)
//   h  a halt with IRQ and FIQ disabled
// Never part of the product.
#include "system.h"
#include "uart.h"

extern "C" {

static constexpr uint32 EMPTY_BANK = 0x0a000000;
static constexpr uint32 BOOT_ROM_WORD = 0x00010000;

constinit volatile uint32 fault_stored = 0;

__attribute__((noinline)) void fault_store(uint32 value)
{
    if (value == 3)
        *reinterpret_cast<volatile uint32 *>(BOOT_ROM_WORD) = value;
    else
        fault_stored = value;
}

__attribute__((noinline)) void fault_call(void)
{
    reinterpret_cast<void (*)(void)>(EMPTY_BANK)();
}

__attribute__((noinline)) void fault_undefined(uint32 value)
{
    register uint32 r0 asm("r0") = value;
    asm volatile(".word 0xe7f000f0" : : "r"(r0));
}

__attribute__((noinline)) void fault_swi(void)
{
    asm volatile("swi 0");
}

__attribute__((noinline)) void fault_tick(void)
{
    TICNT = 0x80 | 1;
    INTMSK = ~(BIT_GLOBAL | BIT_TICK);
    for (;;) {
    }
}

__attribute__((noinline)) void fault_halt(void)
{
    SET_IRQFLAG(1);
    SET_FIQFLAG(1);
    for (;;) {
    }
}

// The SWI handler: returns to the instruction after the swi, restoring
// CPSR.
__attribute__((naked)) void swi_return(void)
{
    asm volatile("movs pc, lr");
}

__attribute__((noinline)) void fault_swi_then_halt(void)
{
    SYS_INSTALL_ISR(pISR_SWI, swi_return);
    asm volatile("swi 0");
    fault_halt();
}

int main(void)
{
    sys_init();
    uart0_puts("faults: ready\n");
    switch (uart0_getchar()) {
    case 'd':
        for (uint32 i = 1; i <= 3; ++i)
            fault_store(i);
        break;
    case 'p': fault_call(); break;
    case 'u': fault_undefined(3); break;
    case 's': fault_swi(); break;
    case 'r': fault_swi_then_halt(); break;
    case 'i': fault_tick(); break;
    default: fault_halt(); break;
    }
    return 0;
}

}
