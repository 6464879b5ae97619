/*
 * Assembles the chip's blocks and lays out its register space. The constructor connects the blocks
 * to the clock, the interrupt controller and the clock control, then builds a sorted list of
 * mappings in which Unassigned devices fill the gaps. Resets walk the same list.
 */
#include "s3c44b0x/chip.h"

#include <algorithm>

namespace velora {

// Members are constructed in the order the class declares them, so intc_ and clkpower_ must stay
// declared ahead of the blocks that take references to them here.
Chip::Chip(SimClock& clock, EventLog& events, GuestErrorLog& errors, const uint8_t* ram, uint32_t ram_base,
           uint32_t ram_size)
    : timers_(clock, intc_, clkpower_, {irq::TIMER0, irq::TIMER1, irq::TIMER2, irq::TIMER3, irq::TIMER4, irq::TIMER5}),
      uart0_(clock, clkpower_, intc_, 0, {irq::URXD0, irq::UTXD0, irq::UERR01}),
      uart1_(clock, clkpower_, intc_, 1, {irq::URXD1, irq::UTXD1, irq::UERR01}), ports_(intc_, {irq::EINT0, irq::EINT1, irq::EINT2, irq::EINT3}, irq::EINT4567),
      lcd_(clock, events, ports_, clkpower_, ram, ram_base, ram_size), rtc_(clock, intc_, irq::RTC, irq::TICK),
      watchdog_(clock, intc_, clkpower_, irq::WDT), adc_(clock, intc_, clkpower_, irq::ADC)
{
    std::vector<Mapping> blocks = {
        {kSyscfgBase, kBlockSize, &syscfg_},
        {kSbusconBase, kBlockSize, &sbus_},
        {kMemoryControllerBase, kBlockSize, &memctl_},
        {Uart::kBase0, kBlockSize, &uart0_},
        {Uart::kBase1, kBlockSize, &uart1_},
        {IoPorts::kBase, kBlockSize, &ports_},
        {Watchdog::kBase, kBlockSize, &watchdog_},
        {PwmTimers::kBase, kBlockSize, &timers_},
        {Rtc::kBase, kBlockSize, &rtc_},
        {ClockPower::kBase, kBlockSize, &clkpower_},
        {InterruptController::kBase, kBlockSize, &intc_},
        {LcdController::kBase, kBlockSize, &lcd_},
        {Adc::kBase, kBlockSize, &adc_},
        {UnmodelledBlock::kZdmaBase, kBlockSize, &zdma_},
        {UnmodelledBlock::kBdmaBase, kBlockSize, &bdma_},
        {UnmodelledBlock::kIicBase, kBlockSize, &iic_},
        {UnmodelledBlock::kIisBase, kBlockSize, &iis_},
        {UnmodelledBlock::kSioBase, kBlockSize, &sio_},
    };
    // The gap search below needs ascending bases, and the table above is not in that order.
    std::sort(blocks.begin(), blocks.end(), [](const Mapping& a, const Mapping& b) { return a.base < b.base; });
    uint32_t cursor = kRegistersBase;
    for (const Mapping& m : blocks) {
        // A block that starts at the cursor leaves no gap: syscfg sits at 0x01c00000, so it adds
        // only itself and moves the cursor to 0x01c01000. The deque keeps its elements in place as
        // it grows, so the stored device pointers stay valid.
        if (m.base > cursor)
            mappings_.push_back({cursor, m.base - cursor, &unassigned_.emplace_back(cursor)});
        mappings_.push_back(m);
        cursor = m.base + m.size;
    }
    if (cursor < kRegistersEnd)
        mappings_.push_back({cursor, kRegistersEnd - cursor, &unassigned_.emplace_back(cursor)});
    for (const Mapping& m : mappings_)
        m.device->attach(errors);
}

// The interrupt controller and the clocks first: the other blocks report to
// them while they reset (a timer rebases on MCLK, the UART raises its
// requests), and those reports must land in a controller already reset.
void Chip::reset()
{
    system_reset();
    rtc_.reset();
}

void Chip::system_reset()
{
    intc_.reset();
    clkpower_.reset();
    // Resetting intc_ again here would drop requests that other blocks raised during their own
    // reset.
    for (const Mapping& m : mappings_)
        if (m.device != &intc_ && m.device != &clkpower_ && m.device != &rtc_)
            m.device->reset();
}

} // namespace velora
