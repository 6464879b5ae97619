// S3C44B0X clock and power management: PLLCON, CLKCON, CLKSLOW, LOCKTIME.
//
// MCLK = m * CLKIN / (p * 2^s) with m = MDIV + 8, p = PDIV + 2, s = SDIV from
// PLLCON, or CLKIN / (2 * SLOW_VAL) (CLKIN when SLOW_VAL is 0) while CLKSLOW
// selects slow mode. The board powers up with the PLL already at 64 MHz, as
// the resident boot code leaves it. CLKCON gates the blocks that watch it
// (the timers, UART0 and the LCD controller stop while their bit is clear);
// idle and stop modes and the lock time are stored, not modelled.
#pragma once

#include "sim/device.h"
#include "sim/field.h"
#include "sim/sim_clock.h"

#include <functional>
#include <vector>

namespace velora {

class ClockPower : public MmioDevice {
public:
    static constexpr uint32_t kBase = 0x01d80000;
    static constexpr uint32_t CLKIN = 8000000;
    enum Reg : uint32_t { PLLCON = 0x00, CLKCON = 0x04, CLKSLOW = 0x08, LOCKTIME = 0x0c };
    static constexpr Field MDIV{12, 8}, PDIV{4, 6}, SDIV{0, 2};
    static constexpr Field SLOW_BIT{4}, SLOW_VAL{0, 4};
    // CLKCON's clock enables of the blocks the board models.
    static constexpr Field CLK_TIMER{3}, CLK_LCDC{6}, CLK_UART0{8}, CLK_UART1{9};
    // The bits each register keeps.
    static constexpr uint32_t kPllconBits = 0xff3f3, kClkconBits = 0x7fff, kClkslowBits = 0x3f,
                              kLocktimeBits = 0xfff;
    static constexpr uint32_t kPllconReset = 0x38021, kClkconReset = 0x7ff8, kClkslowReset = 0x9,
                              kLocktimeReset = 0xfff;

    ClockPower();
    const char* name() const override { return "clkpower"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    uint64_t mclk_hz() const;
    // One MCLK period in picoseconds (rounded).
    Picos mclk_period() const { return period_; }

    // Each listener is called after MCLK changed.
    std::vector<std::function<void()>> on_mclk_change;
    // Whether a block's clock runs (a CLKCON field above).
    bool clock_on(Field enable) const { return enable.test(clkcon_); }
    // Each listener is called with the old CLKCON after CLKCON changed.
    std::vector<std::function<void(uint32_t)>> on_clkcon_change;

private:
    void recompute();

    uint32_t pllcon_ = 0, clkcon_ = 0, clkslow_ = 0, locktime_ = 0;
    Picos period_ = 0;
};

} // namespace velora
