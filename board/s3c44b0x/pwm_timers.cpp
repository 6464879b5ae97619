/*
 * Runs six down counters on simulated time without stepping them. A counting channel holds a
 * count, the time it had that count (since) and its tick length; count() derives the live value
 * from these, and one event per channel is armed for the moment it reaches 0. freeze() turns this
 * back into a plain stored count and start() sets it going again, so a change of rate freezes
 * under the old tick and starts under the new one. expire() raises the interrupt, then reloads or
 * stops.
 */
#include "s3c44b0x/pwm_timers.h"

namespace velora {

PwmTimers::PwmTimers(SimClock& clock, InterruptController& intc, ClockPower& clk,
                     const std::array<irq::Source, kTimers>& sources)
    : clock_(clock), intc_(intc), sources_(sources), clk_(clk)
{
    static constexpr const char* kNames[kTimers] = {"timer 0", "timer 1", "timer 2",
                                                    "timer 3", "timer 4", "timer 5"};
    for (unsigned n = 0; n < kTimers; ++n)
        ch_[n].expiry = std::make_unique<EventTimer>(clock_, kNames[n], event_priority::kPwmTimer + int(n),
                                                     [this, n] { expire(n); });
    // Both callbacks hold this, so the object must stay at its address for as long as the clock
    // block can call them.
    clk_.on_mclk_change.push_back([this] { rebase_all(); });
    clk_.on_clkcon_change.push_back([this](uint32_t old) {
        if (ClockPower::CLK_TIMER.test(old) != clk_.clock_on(ClockPower::CLK_TIMER))
            rebase_all();
    });
    // Comes last because reset() cancels the expiry events, which must exist by then.
    reset();
}

// The told_ flags are left alone, so a reset does not repeat the reports.
void PwmTimers::reset()
{
    tcfg0_ = tcfg1_ = tcon_ = 0;
    for (auto& c : ch_) {
        c.tcntb = c.tcmpb = c.counter = 0;
        c.running = c.counting = c.auto_reload = false;
        c.since = c.tick = 0;
        c.expiry->cancel();
    }
}

Picos PwmTimers::tick(unsigned n) const
{
    const uint32_t prescaler = PRESCALER.at(n / 2, 8).get(tcfg0_);
    uint32_t mux = MUX.at(n, 4).get(tcfg1_);
    if (mux > 4)
        mux = 4;   // external clock inputs are not wired on this board
    // Selector 0 divides by 2 and selector 4 by 32. With prescaler 1 and selector 1 a tick is (1 +
    // 1) * 4 = 8 MCLK periods.
    const uint32_t divider = 2u << mux;
    return clk_.mclk_period() * (prescaler + 1) * divider;
}

uint16_t PwmTimers::count(unsigned n) const
{
    const Channel& c = ch_[n];
    if (!c.counting || c.counter == 0)
        return c.counter;
    const Picos now = clock_.now();
    // Tested before the subtraction, since after an auto-reload `since` lies one tick ahead.
    if (now < c.since)
        return 0;   // reached 0, reloads at the next tick
    const uint64_t elapsed = (now - c.since) / c.tick;
    // Whole ticks only: a count of 5 reads 3 after 2.5 ticks. The clamp covers a read at or past
    // the expiry time before expire() has run.
    return elapsed >= c.counter ? 0 : uint16_t(c.counter - elapsed);
}

// Counts on from c.counter, which the caller must have set. With the clock gated off the channel
// stays running but not counting, and rebase_all() starts it later.
void PwmTimers::start(unsigned n)
{
    Channel& c = ch_[n];
    c.counting = c.running && clk_.clock_on(ClockPower::CLK_TIMER);
    c.since = clock_.now();
    c.tick = tick(n);
    if (c.counting && c.counter != 0)
        c.expiry->arm(c.since + Picos(c.counter) * c.tick);
    else
        c.expiry->cancel();
}

void PwmTimers::freeze(unsigned n)
{
    Channel& c = ch_[n];
    // In the tick before a reload takes effect count() reads 0, but counter already holds the
    // reloaded value. Storing the 0 would leave an auto-reload timer stuck.
    const bool reloading = c.counting && clock_.now() < c.since;
    c.counter = reloading ? c.counter : count(n);
    c.counting = false;
    c.expiry->cancel();
}

// A running timer whose tick or clock gate changed goes on from its count at
// the new rate; the others keep their phase (a write of another timer's
// prescaler does not disturb them).
void PwmTimers::rebase_all()
{
    const bool clock_on = clk_.clock_on(ClockPower::CLK_TIMER);
    for (unsigned n = 0; n < kTimers; ++n) {
        const Channel& c = ch_[n];
        // c.tick is the length in use and tick(n) the one the registers now give. freeze() must
        // come first because it counts with the old c.tick; the started part of a tick is lost.
        if (c.running && (c.counting != clock_on || c.tick != tick(n))) {
            freeze(n);
            start(n);
        }
    }
}

void PwmTimers::expire(unsigned n)
{
    Channel& c = ch_[n];
    // Worked out from `since` and not from the clock, and before counter is overwritten, so
    // repeated periods do not drift.
    const Picos at = c.since + Picos(c.counter) * c.tick;
    intc_.raise(sources_[n]);
    if (c.auto_reload && c.tcntb != 0) {
        c.counter = c.tcntb;
        // With TCNTB 3 and a start at 0, the expiry is at tick 3, `since` becomes tick 4 and the
        // next expiry is at tick 7: a period of 4.
        c.since = at + c.tick;
        c.expiry->arm(c.since + Picos(c.counter) * c.tick);
    } else {
        c.counter = 0;
        c.since = at;
        // With auto-reload and a zero buffer the timer stays running at 0, and a manual update is
        // needed to load a new count.
        if (!c.auto_reload)
            c.running = c.counting = false;   // TCON keeps its start bit
    }
}

void PwmTimers::write_tcon(uint32_t value)
{
    tcon_ = value & kTconBits;
    bool outputs = DEAD_ZONE.test(tcon_);
    // Stops before timer 5: its inverter position would be bit 26, which is its auto-reload bit.
    for (unsigned n = 0; n < kTimers - 1; ++n)
        outputs |= tcon_field(n, INVERTER).test(tcon_);
    if (outputs && !told_outputs_) {
        told_outputs_ = true;
        not_modelled("the TOUT outputs are not modelled (TCON inverter or dead zone)", TCON, tcon_);
    }
    for (unsigned n = 0; n < kTimers; ++n) {
        const bool start_bit = tcon_field(n, START).test(tcon_);
        const bool update = tcon_field(n, MANUAL_UPDATE).test(tcon_);
        Channel& c = ch_[n];
        c.auto_reload = tcon_field(n, AUTO_RELOAD).test(tcon_);
        // Update wins over start: with both bits set the timer stays stopped, and a later write
        // with start set and update clear sets it off.
        if (update) {
            // Manual update holds the counter at the count buffer.
            if (c.running)
                freeze(n);
            c.running = false;
            c.counter = c.tcntb;
        } else if (start_bit && !c.running) {
            c.running = true;
            start(n);
        } else if (!start_bit && c.running) {
            freeze(n);
            c.running = false;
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
            const unsigned n = (reg - TCNTB0) / kChannelStride;
            // TCNTOn has its own cases, so the remainder here is 0 or 4. Offset 0x28 is 28 bytes
            // past TCNTB0: 28 / 12 = 2, remainder 4, hence TCMPB2.
            v = (reg - TCNTB0) % kChannelStride == 0 ? ch_[n].tcntb : ch_[n].tcmpb;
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
        tcfg0_ = merge_write(tcfg0_, offset, size, value) & kTcfg0Bits;
        rebase_all();
        return;
    case TCFG1:
        tcfg1_ = merge_write(tcfg1_, offset, size, value) & kTcfg1Bits;
        if (DMA_MODE.get(tcfg1_) && !told_dma_) {
            told_dma_ = true;
            not_modelled("timer DMA requests are not modelled (TCFG1 DMA mode)", TCFG1, tcfg1_);
        }
        rebase_all();
        return;
    case TCON: write_tcon(merge_write(tcon_, offset, size, value)); return;
    case TCNTB5: ch_[5].tcntb = uint16_t(merge_write(ch_[5].tcntb, offset, size, value)); return;
    case TCNTO0: case TCNTO1: case TCNTO2: case TCNTO3: case TCNTO4: case TCNTO5:
        guest_error("write of read-only count observation register", offset, value);
        return;
    default:
        if (reg >= TCNTB0 && reg < TCNTB5) {
            const unsigned n = (reg - TCNTB0) / kChannelStride;
            // Only the buffer changes; a count in progress goes on until an expiry or manual
            // update takes the new value.
            uint16_t& r = (reg - TCNTB0) % kChannelStride == 0 ? ch_[n].tcntb : ch_[n].tcmpb;
            r = uint16_t(merge_write(r, offset, size, value));
        } else {
            guest_error("write of unknown register", offset, value);
        }
    }
}

} // namespace velora
