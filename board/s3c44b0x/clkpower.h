// S3C44B0X clock and power management: PLLCON, CLKCON, CLKSLOW, LOCKTIME.
//
// MCLK = m * CLKIN / (p * 2^s) with m = MDIV + 8, p = PDIV + 2, s = SDIV from
// PLLCON, or CLKIN / (2 * SLOW_VAL) (CLKIN when SLOW_VAL is 0) while CLKSLOW
// selects slow mode. The board powers up with the PLL already at 64 MHz, as
// the resident boot code leaves it. CLKCON gates the blocks that watch it
// (the timers, UART0 and the LCD controller stop while their bit is clear).
//
// The power-down modes, entered by a write of CLKCON that sets:
// - IDLE (bit 2): the CPU's clock stops, every peripheral runs on as CLKCON
//   gates it. An interrupt request the interrupt controller puts on the IRQ
//   or FIQ line (whatever the CPU's I and F bits) wakes it.
// - IDLE with SL_IDLE (bit 1; CLKCON 0x46 in the manual): slow idle, the
//   CPU's clock and every peripheral clock stop but the LCD controller's.
// - STOP (bit 0): every clock stops (the RTC runs on its own crystal).
// Slow idle and stop wake on an external interrupt (EINT0-7) or the RTC's
// alarm, pending in INTPND whatever INTMSK says. Blocks whose clock stops
// hold their state (the timers, UART0, the watchdog). Waking clears IDLE and
// STOP (SL_IDLE stays, as on the chip); the CPU goes on after the CLKCON
// write, taking the interrupt first if its I or F bit allows it. The lock
// time is stored, not modelled.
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
    static constexpr Field STOP_BIT{0}, SL_IDLE{1}, IDLE_BIT{2};
    enum class PowerMode { Normal, Idle, SlowIdle, Stop };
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
    // Whether a block's clock runs (a CLKCON field above, in the current
    // power mode).
    bool clock_on(Field enable) const { return enable.test(gated(clkcon_, mode_)); }
    // Whether MCLK reaches the blocks that CLKCON does not gate (the
    // watchdog): not in slow idle or stop.
    bool mclk_running() const { return mode_ == PowerMode::Normal || mode_ == PowerMode::Idle; }
    // Each listener is called with the old CLKCON (its clock enables as the
    // old power mode left them) after the clock enables changed.
    std::vector<std::function<void(uint32_t)>> on_clkcon_change;

    PowerMode power_mode() const { return mode_; }
    // The INTPND sources that wake the chip from slow idle and stop.
    static constexpr uint32_t kStopWakeSources = 1u << 1 | 0x1fu << 21;   // RTC alarm, EINT4567, EINT3-0
    // Back to normal mode (IDLE and STOP cleared).
    void wake_up();
    // Called when a CLKCON write entered a power-down mode: the CPU stops
    // after that write until wake_up().
    std::function<void()> on_power_down;

private:
    void recompute();
    void set_clkcon(uint32_t value);
    // CLKCON's clock enables as `mode` leaves them running.
    static uint32_t gated(uint32_t clkcon, PowerMode mode);

    uint32_t pllcon_ = 0, clkcon_ = 0, clkslow_ = 0, locktime_ = 0;
    Picos period_ = 0;
    PowerMode mode_ = PowerMode::Normal;
};

} // namespace velora
