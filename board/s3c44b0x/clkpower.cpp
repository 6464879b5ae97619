/*
 * Keeps the clock registers, derives MCLK from them and tracks the power mode. Writes of the other
 * registers end in recompute(), which calls the MCLK listeners only if the period changed, while a
 * CLKCON write goes through set_clkcon(), which may enter a power-down mode. wake_up() returns to
 * normal mode.
 */
#include "s3c44b0x/clkpower.h"

namespace velora {

ClockPower::ClockPower() { reset(); }

void ClockPower::reset()
{
    pllcon_ = kPllconReset;
    clkcon_ = kClkconReset;
    clkslow_ = kClkslowReset;
    locktime_ = kLocktimeReset;
    mode_ = PowerMode::Normal;
    recompute();
}

uint64_t ClockPower::mclk_hz() const
{
    if (SLOW_BIT.test(clkslow_)) {
        const uint32_t slow_val = SLOW_VAL.get(clkslow_);
        return slow_val ? CLKIN / (2 * slow_val) : CLKIN;
    }
    // The reset value 0x38021 holds MDIV 56, PDIV 2 and SDIV 1, so 64 * 8 MHz / (4 << 1) = 64 MHz.
    const uint64_t m = MDIV.get(pllcon_) + 8;
    const uint64_t p = PDIV.get(pllcon_) + 2;
    const uint64_t s = SDIV.get(pllcon_);
    return m * CLKIN / (p << s);
}

void ClockPower::recompute()
{
    const Picos old = period_;
    const uint64_t hz = mclk_hz();
    // Adding half the divisor rounds to the nearest picosecond.
    period_ = (kPicosPerSecond + hz / 2) / hz;
    if (period_ != old)
        for (auto& f : on_mclk_change)
            f();
}

uint32_t ClockPower::gated(uint32_t clkcon, PowerMode mode)
{
    switch (mode) {
    case PowerMode::SlowIdle: return clkcon & CLK_LCDC.mask();
    case PowerMode::Stop: return 0;
    default: return clkcon;
    }
}

// A write that sets STOP or IDLE enters that mode at once (STOP first).
void ClockPower::set_clkcon(uint32_t value)
{
    const uint32_t old = gated(clkcon_, mode_);
    const PowerMode was = mode_;
    clkcon_ = value;
    // While powered down, a write changes the register but not the mode, which lasts until
    // wake_up() or reset().
    if (mode_ == PowerMode::Normal) {
        if (STOP_BIT.test(clkcon_))
            mode_ = PowerMode::Stop;
        else if (IDLE_BIT.test(clkcon_))
            mode_ = SL_IDLE.test(clkcon_) ? PowerMode::SlowIdle : PowerMode::Idle;
    }
    // The mode is compared too: going from CLKCON 0x40 to 0x46 leaves the gated value at 0x40, yet
    // slow idle stops MCLK for blocks that CLKCON does not gate.
    if (gated(clkcon_, mode_) != old || mode_ != was)
        for (auto& f : on_clkcon_change)
            f(old);
    if (was == PowerMode::Normal && mode_ != PowerMode::Normal && on_power_down)
        on_power_down();
}

void ClockPower::wake_up()
{
    if (mode_ == PowerMode::Normal)
        return;
    const uint32_t old = gated(clkcon_, mode_);
    mode_ = PowerMode::Normal;
    // Left set, these bits would power the chip down again at the next CLKCON write that preserved
    // them.
    clkcon_ &= ~(IDLE_BIT.mask() | STOP_BIT.mask());
    for (auto& f : on_clkcon_change)
        f(old);
}

uint32_t ClockPower::read(uint32_t offset, unsigned size)
{
    uint32_t v = 0;
    switch (offset & ~3u) {
    case PLLCON: v = pllcon_; break;
    case CLKCON: v = clkcon_; break;
    case CLKSLOW: v = clkslow_; break;
    case LOCKTIME: v = locktime_; break;
    default: guest_error("read of unknown register", offset); break;
    }
    return narrow_read(v, offset, size);
}

void ClockPower::write(uint32_t offset, unsigned size, uint32_t value)
{
    switch (offset & ~3u) {
    case PLLCON: pllcon_ = merge_write(pllcon_, offset, size, value) & kPllconBits; break;
    case CLKCON: {
        set_clkcon(merge_write(clkcon_, offset, size, value) & kClkconBits);
        return;
    }
    case CLKSLOW: clkslow_ = merge_write(clkslow_, offset, size, value) & kClkslowBits; break;
    case LOCKTIME: locktime_ = merge_write(locktime_, offset, size, value) & kLocktimeBits; break;
    default: guest_error("write of unknown register", offset, value); return;
    }
    recompute();
}

} // namespace velora
