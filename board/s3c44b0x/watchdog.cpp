/*
 * Counts down without an event per tick: counter_ is the count at since_, count() works out the
 * present one from the time passed, and expiry_ is armed for the moment it runs out. Whatever
 * changes the rate or the count calls freeze(), makes its change, then calls start().
 */
#include "s3c44b0x/watchdog.h"

namespace velora {

Watchdog::Watchdog(SimClock& clock, InterruptController& intc, ClockPower& clk, irq::Source source)
    : clock_(clock), intc_(intc), source_(source), clk_(clk),
      expiry_(clock, "watchdog", event_priority::kWatchdog, [this] { expire(); })
{
    // freeze() still counts with the old period, which start() saved in tick_.
    clk_.on_mclk_change.push_back([this] {
        if (enabled()) {
            freeze();
            start();
        }
    });
    // MCLK stops in slow idle and stop: the count holds.
    clk_.on_clkcon_change.push_back([this](uint32_t) {
        // Acts only when the clock's state and the timer disagree, so other CLKCON changes leave
        // the count undisturbed.
        if (enabled() && clk_.mclk_running() != expiry_.armed()) {
            freeze();
            start();
        }
    });
    reset();
}

void Watchdog::reset()
{
    wtcon_ = kResetWtcon;
    wtdat_ = kResetCount;
    counter_ = kResetCount;
    expiry_.cancel();
    start();
}

Picos Watchdog::tick() const
{
    // A prescaler of 99 with clock select 1 gives 100 x 32 = 3200 MCLK periods.
    return clk_.mclk_period() * (PRESCALER.get(wtcon_) + 1) * (16u << CLOCK_SELECT.get(wtcon_));
}

uint16_t Watchdog::count() const
{
    if (!enabled() || !expiry_.armed())
        return counter_;
    const uint64_t elapsed = (clock_.now() - since_) / tick_;
    // Stays at 0 when the expiry is due but has not run yet.
    return elapsed >= counter_ ? 0 : uint16_t(counter_ - elapsed);
}

void Watchdog::freeze()
{
    // The count must be read before the cancel, since count() returns the old counter_ once the
    // timer is not armed.
    counter_ = count();
    expiry_.cancel();
}

// A count of 0 expires at the next tick, as the counter can only be seen to
// reach 0 by counting.
void Watchdog::start()
{
    since_ = clock_.now();
    tick_ = tick();
    if (enabled() && clk_.mclk_running())
        expiry_.arm(since_ + Picos(counter_ ? counter_ : 1) * tick_);
}

void Watchdog::expire()
{
    // Reloading comes first, so that a reset() made from on_reset is not overwritten afterwards.
    counter_ = wtdat_;
    start();
    if (INT_ENABLE.test(wtcon_))
        intc_.raise(source_);
    if (RESET_ENABLE.test(wtcon_) && on_reset)
        on_reset();
}

uint32_t Watchdog::read(uint32_t offset, unsigned size)
{
    uint32_t v = 0;
    switch (offset & ~3u) {
    case WTCON: v = wtcon_; break;
    case WTDAT: v = wtdat_; break;
    case WTCNT: v = count(); break;
    default: guest_error("read of unknown register", offset); break;
    }
    return narrow_read(v, offset, size);
}

void Watchdog::write(uint32_t offset, unsigned size, uint32_t value)
{
    switch (offset & ~3u) {
    case WTCON:
        freeze();
        wtcon_ = merge_write(wtcon_, offset, size, value) & kWtconBits;
        start();
        break;
    // The running count goes on; the new value is loaded at the next expiry.
    case WTDAT: wtdat_ = uint16_t(merge_write(wtdat_, offset, size, value)); break;
    case WTCNT:
        freeze();
        counter_ = uint16_t(merge_write(counter_, offset, size, value));
        start();
        break;
    default: guest_error("write of unknown register", offset, value); break;
    }
}

} // namespace velora
