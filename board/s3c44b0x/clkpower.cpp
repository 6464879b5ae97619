#include "s3c44b0x/clkpower.h"

namespace velora {

void ClockPower::reset()
{
    pllcon_ = 0x38021;
    clkcon_ = 0x7ff8;
    clkslow_ = 0x9;
    locktime_ = 0xfff;
    recompute();
}

uint64_t ClockPower::mclk_hz() const
{
    if (clkslow_ & 0x10) {
        const uint32_t slow_val = clkslow_ & 0xf;
        return slow_val ? CLKIN / (2 * slow_val) : CLKIN;
    }
    const uint64_t m = ((pllcon_ >> 12) & 0xff) + 8;
    const uint64_t p = ((pllcon_ >> 4) & 0x3f) + 2;
    const uint64_t s = pllcon_ & 0x3;
    return m * CLKIN / (p << s);
}

void ClockPower::recompute()
{
    const Picos old = period_;
    const uint64_t hz = mclk_hz();
    period_ = (kPicosPerSecond + hz / 2) / hz;
    if (period_ != old)
        for (auto& f : on_mclk_change)
            f();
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
    case PLLCON: pllcon_ = merge_write(pllcon_, offset, size, value) & 0xff3f3; break;
    case CLKCON: clkcon_ = merge_write(clkcon_, offset, size, value) & 0x7fff; break;
    case CLKSLOW: clkslow_ = merge_write(clkslow_, offset, size, value) & 0x3f; break;
    case LOCKTIME: locktime_ = merge_write(locktime_, offset, size, value) & 0xfff; break;
    default: guest_error("write of unknown register", offset, value); return;
    }
    recompute();
}

} // namespace velora
