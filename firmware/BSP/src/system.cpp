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
static constexpr uint32 CLKCON_ALL_ON = 0x7ff8;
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

DEFINE_DUMMY_ISR(RESET)
DEFINE_DUMMY_ISR(UNDEF)
DEFINE_DUMMY_ISR(SWI)
DEFINE_DUMMY_ISR(PABORT)
DEFINE_DUMMY_ISR(DABORT)
DEFINE_DUMMY_ISR(IRQ)
DEFINE_DUMMY_ISR(FIQ)
DEFINE_DUMMY_ISR(ADC)
DEFINE_DUMMY_ISR(RTC)
DEFINE_DUMMY_ISR(UTXD1)
DEFINE_DUMMY_ISR(UTXD0)
DEFINE_DUMMY_ISR(SIO)
DEFINE_DUMMY_ISR(IIC)
DEFINE_DUMMY_ISR(URXD1)
DEFINE_DUMMY_ISR(URXD0)
DEFINE_DUMMY_ISR(TIMER5)
DEFINE_DUMMY_ISR(TIMER4)
DEFINE_DUMMY_ISR(TIMER3)
DEFINE_DUMMY_ISR(TIMER2)
DEFINE_DUMMY_ISR(TIMER1)
DEFINE_DUMMY_ISR(TIMER0)
DEFINE_DUMMY_ISR(UERR01)
DEFINE_DUMMY_ISR(WDT)
DEFINE_DUMMY_ISR(BDMA1)
DEFINE_DUMMY_ISR(BDMA0)
DEFINE_DUMMY_ISR(ZDMA1)
DEFINE_DUMMY_ISR(ZDMA0)
DEFINE_DUMMY_ISR(TICK)
DEFINE_DUMMY_ISR(PB)
DEFINE_DUMMY_ISR(ETHERNET)
DEFINE_DUMMY_ISR(TS)
DEFINE_DUMMY_ISR(KEYPAD)
DEFINE_DUMMY_ISR(USB)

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
__attribute__((noinline)) static void install_dummy_isr(void)
{
    SYS_INSTALL_ISR(pISR_RESET, isr_RESET_dummy);
    SYS_INSTALL_ISR(pISR_UNDEF, isr_UNDEF_dummy);
    SYS_INSTALL_ISR(pISR_SWI, isr_SWI_dummy);
    SYS_INSTALL_ISR(pISR_PABORT, isr_PABORT_dummy);
    SYS_INSTALL_ISR(pISR_DABORT, isr_DABORT_dummy);
    SYS_INSTALL_ISR(pISR_IRQ, isr_IRQ_dummy);
    SYS_INSTALL_ISR(pISR_FIQ, isr_FIQ_dummy);
    SYS_INSTALL_ISR(pISR_ADC, isr_ADC_dummy);
    SYS_INSTALL_ISR(pISR_RTC, isr_RTC_dummy);
    SYS_INSTALL_ISR(pISR_UTXD1, isr_UTXD1_dummy);
    SYS_INSTALL_ISR(pISR_UTXD0, isr_UTXD0_dummy);
    SYS_INSTALL_ISR(pISR_SIO, isr_SIO_dummy);
    SYS_INSTALL_ISR(pISR_IIC, isr_IIC_dummy);
    SYS_INSTALL_ISR(pISR_URXD1, isr_URXD1_dummy);
    SYS_INSTALL_ISR(pISR_URXD0, isr_URXD0_dummy);
    SYS_INSTALL_ISR(pISR_TIMER5, isr_TIMER5_dummy);
    SYS_INSTALL_ISR(pISR_TIMER4, isr_TIMER4_dummy);
    SYS_INSTALL_ISR(pISR_TIMER3, isr_TIMER3_dummy);
    SYS_INSTALL_ISR(pISR_TIMER2, isr_TIMER2_dummy);
    SYS_INSTALL_ISR(pISR_TIMER1, isr_TIMER1_dummy);
    SYS_INSTALL_ISR(pISR_TIMER0, isr_TIMER0_dummy);
    SYS_INSTALL_ISR(pISR_UERR01, isr_UERR01_dummy);
    SYS_INSTALL_ISR(pISR_WDT, isr_WDT_dummy);
    SYS_INSTALL_ISR(pISR_BDMA1, isr_BDMA1_dummy);
    SYS_INSTALL_ISR(pISR_BDMA0, isr_BDMA0_dummy);
    SYS_INSTALL_ISR(pISR_ZDMA1, isr_ZDMA1_dummy);
    SYS_INSTALL_ISR(pISR_ZDMA0, isr_ZDMA0_dummy);
    SYS_INSTALL_ISR(pISR_PB, isr_PB_dummy);
    SYS_INSTALL_ISR(pISR_ETHERNET, isr_ETHERNET_dummy);
    SYS_INSTALL_ISR(pISR_TS, isr_TS_dummy);
    SYS_INSTALL_ISR(pISR_KEYPAD, isr_KEYPAD_dummy);
    SYS_INSTALL_ISR(pISR_USB, isr_USB_dummy);
    SYS_INSTALL_ISR(pISR_TICK, isr_TICK_dummy);
}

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
    PCONG = 0xf5ff;         // PG0-3 EINT0-3, PG4-5 out, PG6-7 EINT6-7
    PUPG = 0x30;

    SPUCR = 0xffffffff;     // data-bus pull-ups off
    EXTINT = 0x22000220;    // EINT1, EINT2, EINT6, EINT7 falling edge; others low level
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
