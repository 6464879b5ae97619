// S3C44B0X clock and power management: PLLCON, CLKCON, CLKSLOW, LOCKTIME.
//
// MCLK = m * CLKIN / (p * 2^s) with m = MDIV + 8, p = PDIV + 2, s = SDIV from
// PLLCON, or CLKIN / (2 * SLOW_VAL) (CLKIN when SLOW_VAL is 0) while CLKSLOW
// selects slow mode. The board powers up with the PLL already at 64 MHz, as
// the resident boot code leaves it. Clock gating (CLKCON), idle and stop
// modes and the lock time are stored, not modelled.
#pragma once

#include "sim/device.h"
#include "sim/sim_clock.h"

#include <functional>
#include <vector>

namespace velora {

class ClockPower : public MmioDevice {
public:
    static constexpr uint32_t kBase = 0x01d80000;
    static constexpr uint32_t CLKIN = 8000000;
    enum Reg : uint32_t { PLLCON = 0x00, CLKCON = 0x04, CLKSLOW = 0x08, LOCKTIME = 0x0c };

    const char* name() const override { return "clkpower"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    uint64_t mclk_hz() const;
    // One MCLK period in picoseconds (rounded).
    Picos mclk_period() const { return period_; }

    // Each listener is called after MCLK changed.
    std::vector<std::function<void()>> on_mclk_change;

private:
    void recompute();

    uint32_t pllcon_ = 0x38021;
    uint32_t clkcon_ = 0x7ff8;
    uint32_t clkslow_ = 0x9;
    uint32_t locktime_ = 0xfff;
    Picos period_ = 15625;
};

} // namespace velora
