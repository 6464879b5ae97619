#include "s3c44b0x/pwm_timers.h"

namespace velora {

PwmTimers::PwmTimers(SimClock& clock, InterruptController& intc, ClockPower& clk)
    : clock_(clock), intc_(intc), clk_(clk)
{
    static constexpr const char* kNames[kTimers] = {"timer 0", "timer 1", "timer 2",
                                                    "timer 3", "timer 4", "timer 5"};
    for (unsigned n = 0; n < kTimers; ++n)
        ch_[n].expiry = std::make_unique<EventTimer>(clock_, kNames[n], event_priority::kPwmTimer + int(n),
                                                     [this, n] { expire(n); });
    clk_.on_mclk_change.push_back([this] { rebase_all(); });
}

void PwmTimers::reset()
{
    tcfg0_ = tcfg1_ = tcon_ = 0;
    for (auto& c : ch_) {
        c.tcntb = c.tcmpb = c.counter = 0;
        c.running = c.auto_reload = false;
        c.expiry->cancel();
    }
}

Picos PwmTimers::tick(unsigned n) const
{
    const uint32_t prescaler = (tcfg0_ >> (8 * (n / 2))) & 0xff;
    uint32_t mux = (tcfg1_ >> (4 * n)) & 0xf;
    if (mux > 4)
        mux = 4;   // external clock inputs are not wired on this board
    const uint32_t divider = 2u << mux;
    return clk_.mclk_period() * (prescaler + 1) * divider;
}

uint16_t PwmTimers::count(unsigned n) const
{
    const Channel& c = ch_[n];
    if (!c.running || c.counter == 0)
        return c.counter;
    const uint64_t elapsed = (clock_.now() - c.since) / c.tick;
    return elapsed >= c.counter ? 0 : uint16_t(c.counter - elapsed);
}

void PwmTimers::start(unsigned n)
{
    Channel& c = ch_[n];
    c.running = true;
    c.since = clock_.now();
    c.tick = tick(n);
    if (c.counter == 0)
        c.expiry->cancel();
    else
        c.expiry->arm(c.since + Picos(c.counter) * c.tick);
}

void PwmTimers::freeze(unsigned n)
{
    Channel& c = ch_[n];
    c.counter = count(n);
    c.running = false;
    c.expiry->cancel();
}

void PwmTimers::rebase_all()
{
    for (unsigned n = 0; n < kTimers; ++n)
        if (ch_[n].running) {
            freeze(n);
            start(n);
        }
}

void PwmTimers::expire(unsigned n)
{
    Channel& c = ch_[n];
    const Picos at = c.since + Picos(c.counter) * c.tick;
    intc_.raise(irq_bit(n));
    if (c.auto_reload && c.tcntb != 0) {
        c.counter = c.tcntb;
        c.since = at;
        c.expiry->arm(at + Picos(c.counter) * c.tick);
    } else {
        c.counter = 0;
        c.running = false;
    }
}

void PwmTimers::write_tcon(uint32_t value)
{
    tcon_ = value & 0x07ffff1f;
    for (unsigned n = 0; n < kTimers; ++n) {
        const unsigned sh = tcon_shift(n);
        const bool start_bit = (tcon_ >> sh) & 1;
        const bool update = (tcon_ >> (sh + 1)) & 1;
        const bool reload = n == 5 ? (tcon_ >> 26) & 1 : (tcon_ >> (sh + 3)) & 1;
        Channel& c = ch_[n];
        c.auto_reload = reload;
        if (update) {
            // Manual update holds the counter at the count buffer.
            if (c.running)
                freeze(n);
            c.counter = c.tcntb;
        } else if (start_bit && !c.running) {
            start(n);
        } else if (!start_bit && c.running) {
            freeze(n);
        }
    }
}

uint32_t PwmTimers::read(uint32_t offset, unsigned size)
{
    uint32_t v = 0;
    const uint32_t reg = offset & ~3u;
    switch (reg) {
    case TCFG0: v = tcfg0_; break;
    case TCFG1: v = tcfg1_; break;
    case TCON: v = tcon_; break;
    case TCNTO0: v = count(0); break;
    case TCNTO1: v = count(1); break;
    case TCNTO2: v = count(2); break;
    case TCNTO3: v = count(3); break;
    case TCNTO4: v = count(4); break;
    case TCNTO5: v = count(5); break;
    case TCNTB5: v = ch_[5].tcntb; break;
    default:
        if (reg >= TCNTB0 && reg < TCNTB5) {
            const unsigned n = (reg - TCNTB0) / 12;
            v = (reg - TCNTB0) % 12 == 0 ? ch_[n].tcntb : ch_[n].tcmpb;
        } else {
            guest_error("read of unknown register", offset);
        }
    }
    return narrow_read(v, offset, size);
}

void PwmTimers::write(uint32_t offset, unsigned size, uint32_t value)
{
    const uint32_t reg = offset & ~3u;
    switch (reg) {
    case TCFG0:
        tcfg0_ = merge_write(tcfg0_, offset, size, value);
        rebase_all();
        return;
    case TCFG1:
        tcfg1_ = merge_write(tcfg1_, offset, size, value) & 0xffffff;
        rebase_all();
        return;
    case TCON: write_tcon(merge_write(tcon_, offset, size, value)); return;
    case TCNTB5: ch_[5].tcntb = uint16_t(merge_write(ch_[5].tcntb, offset, size, value)); return;
    case TCNTO0: case TCNTO1: case TCNTO2: case TCNTO3: case TCNTO4: case TCNTO5:
        guest_error("write of read-only count observation register", offset, value);
        return;
    default:
        if (reg >= TCNTB0 && reg < TCNTB5) {
            const unsigned n = (reg - TCNTB0) / 12;
            uint16_t& r = (reg - TCNTB0) % 12 == 0 ? ch_[n].tcntb : ch_[n].tcmpb;
            r = uint16_t(merge_write(r, offset, size, value));
        } else {
            guest_error("write of unknown register", offset, value);
        }
    }
}

} // namespace velora
