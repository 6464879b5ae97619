// Test image for the board's crash reports: the board support package and
// a main that reads one byte from UART0 and then faults the way it names:
//   d  data abort (a store to an address with nothing behind it, on the
//      third call of the storing function)
//   p  prefetch abort (a call to such an address)
//   u  undefined instruction
//   s  software interrupt
//   i  an interrupt nothing handles (the RTC tick with its dummy handler)
//   h  a halt with IRQ and FIQ disabled
// Never part of the product.
#include "system.h"
#include "uart.h"

extern "C" {

static constexpr uint32 UNMAPPED = 0x0a000000;

constinit volatile uint32 fault_stored = 0;

__attribute__((noinline)) void fault_store(uint32 value)
{
    if (value == 3)
        *reinterpret_cast<volatile uint32 *>(UNMAPPED) = value;
    else
        fault_stored = value;
}

__attribute__((noinline)) void fault_call(void)
{
    reinterpret_cast<void (*)(void)>(UNMAPPED)();
}

__attribute__((noinline)) void fault_undefined(void)
{
    asm volatile(".word 0xe7f000f0");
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
    case 'u': fault_undefined(); break;
    case 's': fault_swi(); break;
    case 'i': fault_tick(); break;
    default: fault_halt(); break;
    }
    return 0;
}

}
