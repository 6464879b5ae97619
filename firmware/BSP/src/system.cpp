// System start-up: clock, interrupt controller, handler table, processor
// mode, I/O ports and console; and the fatal dummy handlers.
#include "system.h"
#include "uart.h"

// Fatal display pattern shown on the 8-segment display by a dummy handler.
static constexpr uint8 FATAL_SEGS_PATTERN = 0x75;

// Interrupt controller set-up values.
static constexpr uint32 INTCON_VECTORED_IRQ_ON_FIQ_OFF = 0x1;
static constexpr uint32 I_PMST_DEFAULT = 0x1f1b;
static constexpr uint32 I_PSLV_DEFAULT = 0x1b1b1b1b;

// Clock and power: MDIV 0x38, PDIV 2, SDIV 1 gives 64 x 8 MHz / (4 x 2) = 64 MHz.
static constexpr uint32 PLLCON_64MHZ = (0x38u << 12) | (2u << 4) | 1u;
static_assert(PLLCON_64MHZ == 0x38021);
static_assert((0x38 + 8) * CLKIN / ((2 + 2) * (1u << 1)) == 64000000u);
static constexpr uint32 LOCKTIME_MAX = 0xfff;
static constexpr uint32 CLKSLOW_DIV8_PLL_ON = 8;
// Every block's clock on (bits 14..3), normal mode (idle, slow idle, stop off).
static constexpr uint32 CLKCON_ALL_ON = CLKCON_TIMER | CLKCON_ZDMA | CLKCON_SIO | CLKCON_LCDC | CLKCON_BDMA |
                                        CLKCON_UART0 | CLKCON_UART1 | CLKCON_GPIO | CLKCON_RTC | CLKCON_ADC |
                                        CLKCON_IIC | CLKCON_IIS;
static_assert(CLKCON_ALL_ON == 0x7ff8);

// Port G: PG0-3 EINT0-3 (EINT1 the keypad's key line), PG4-5 outputs,
// PG6-7 EINT6-7 (the push buttons).
static constexpr uint32 PCONG_START =
    PCONG_EINT << PCON_SHIFT(0) | PCONG_EINT << PCON_SHIFT(1) | PCONG_EINT << PCON_SHIFT(2) |
    PCONG_EINT << PCON_SHIFT(3) | PCON_OUTPUT << PCON_SHIFT(4) | PCON_OUTPUT << PCON_SHIFT(5) |
    PCONG_EINT << PCON_SHIFT(6) | PCONG_EINT << PCON_SHIFT(7);
static_assert(PCONG_START == 0xf5ff);

// EINT1 (keypad), EINT2, EINT6 and EINT7 (push buttons) on the falling
// edge; EINT0, EINT3, EINT4 and EINT5 on the low level.
static constexpr uint32 EXTINT_START =
    EXTINT_LOW_LEVEL << EXTINT_SHIFT(0) | EXTINT_FALLING << EXTINT_SHIFT(1) | EXTINT_FALLING << EXTINT_SHIFT(2) |
    EXTINT_LOW_LEVEL << EXTINT_SHIFT(3) | EXTINT_LOW_LEVEL << EXTINT_SHIFT(4) | EXTINT_LOW_LEVEL << EXTINT_SHIFT(5) |
    EXTINT_FALLING << EXTINT_SHIFT(6) | EXTINT_FALLING << EXTINT_SHIFT(7);
static_assert(EXTINT_START == 0x22000220);
static constexpr uint32 SBUSCON_FIXED = 0x8000001b;

// Prints the fatal message, shows the fatal pattern and stops for good.
// IRQ stays disabled (every handler is entered with it disabled), so
// nothing else runs any more.
[[noreturn]] static void sys_fatal(const char *msg)
{
    uart0_puts(msg);
    SEGS = FATAL_SEGS_PATTERN;
    for (;;) {
    }
}

#define DEFINE_DUMMY_ISR(name)                                               \
    extern "C" void isr_##name##_dummy(void)                                 \
    {                                                                        \
        sys_fatal("\n\n*** ERROR FATAL: ejecutando isr_" #name "_dummy");    \
    }

SYS_ISR_SLOTS(DEFINE_DUMMY_ISR)

#undef DEFINE_DUMMY_ISR

// sys_run_nested(fn, arg), from IRQ mode with IRQ disabled: fn(arg) runs in
// system mode (its own banked stack) with IRQ enabled and FIQ as it was.
// SPSR_irq, which every nested IRQ entry overwrites, is kept on the IRQ
// stack together with the return address and restored before returning in
// IRQ mode with IRQ disabled again.
extern "C" void sys_run_nested(void (*fn)(void *), void *arg);
asm(R"(
    .text
    .arm
    .align 2
    .type sys_run_nested, %function
sys_run_nested:
    stmfd   sp!, {r4, r5, r6, lr}
    mrs     r4, spsr
    mrs     r5, cpsr
    bic     r6, r5, #0x9f
    orr     r6, r6, #0x1f
    msr     cpsr_c, r6
    mov     r2, r0
    mov     r0, r1
    mov     lr, pc
    bx      r2
    msr     cpsr_c, r5
    msr     spsr_cxsf, r4
    ldmfd   sp!, {r4, r5, r6, lr}
    bx      lr
    .size sys_run_nested, . - sys_run_nested
)");

extern "C" {

void sys_call_interruptible(uint32 sources, void (*fn)(void *), void *arg)
{
    if (!sys_in_irq_mode()) {
        fn(arg);
        return;
    }
    uint32 masked = sources & ~INTMSK;
    sys_set_bits(INTMSK, masked);
    sys_run_nested(fn, arg);
    sys_clear_bits(INTMSK, masked);
}

// Fills every handler-table slot with its dummy handler: slots in address
// order from pISR_RESET to pISR_USB, pISR_TICK last.
#define INSTALL_DUMMY_ISR(name)                                              \
    if (&pISR_##name != &pISR_TICK) {                                        \
        SYS_INSTALL_ISR(pISR_##name, isr_##name##_dummy);                    \
    }

__attribute__((noinline)) static void install_dummy_isr(void)
{
    SYS_ISR_SLOTS(INSTALL_DUMMY_ISR)
    SYS_INSTALL_ISR(pISR_TICK, isr_TICK_dummy);
}

#undef INSTALL_DUMMY_ISR

// Configures every I/O port: for each port the data register first, so
// pins that become outputs drive high from the start.
__attribute__((noinline)) static void port_init(void)
{
    PDATA = 0xffffffff;
    PCONA = 0xfe;           // PA0 out, PA1-7 address, PA8-9 out

    PDATB = 0xffffffff;
    PCONB = 0x14f;          // PB0-3, PB6, PB8 function; PB4-5, PB7, PB9-10 out

    PDATC = 0xffffffff;
    PCONC = 0x5ff555ff;
    PUPC = 0x94fb;

    PDATD = 0xffffffff;
    PCOND = 0xaaaa;         // LCD signals
    PUPD = 0xff;

    PDATE = 0xffffffff;
    PCONE = 0x255a9;        // PE1, PE2: UART0 TXD0, RXD0
    PUPE = 0x1fb;           // pull-up only on RXD0

    PDATF = 0xffffffff;
    PCONF = 0x251a;
    PUPF = 0x74;

    PDATG = 0xffffffff;
    PCONG = PCONG_START;
    PUPG = 0x30;

    SPUCR = 0xffffffff;     // data-bus pull-ups off
    EXTINT = EXTINT_START;
}

void sys_init(void)
{
    WTCON = 0;
    INTMSK = 0xffffffff;
    LOCKTIME = LOCKTIME_MAX;
    PLLCON = PLLCON_64MHZ;
    CLKSLOW = CLKSLOW_DIV8_PLL_ON;
    CLKCON = CLKCON_ALL_ON;
    SBUSCON = SBUSCON_FIXED;
    SYSCFG = 0;
    I_PMST = I_PMST_DEFAULT;
    I_PSLV = I_PSLV_DEFAULT;
    INTMOD = 0;
    install_dummy_isr();
    // Requests left pending from before start-up are dropped; each driver
    // clears its own source again before unmasking it.
    EXTINTPND = 0xffffffff;
    I_ISPC = 0xffffffff;
    INTCON = INTCON_VECTORED_IRQ_ON_FIQ_OFF;
    SET_OPMODE(SVCMODE);
    SET_IRQFLAG(0);
    SET_FIQFLAG(1);
    port_init();
    uart0_init();
}

}
