/*
 * Runs A/D conversions as timed events on the simulated clock. Setting the start bit, or reading
 * ADCDAT with start by read on, samples the selected input and arms done_; when that fires,
 * finish() publishes the sample, sets the end flag and raises the interrupt.
 */
#include "s3c44b0x/adc.h"

#include <algorithm>
#include <cmath>

namespace velora {

Adc::Adc(SimClock& clock, InterruptController& intc, ClockPower& clk, irq::Source source)
    : clock_(clock), intc_(intc), clk_(clk), source_(source),
      done_(clock, "ADC conversion", event_priority::kAdc, [this] { finish(); })
{
    reset();
}

void Adc::reset()
{
    adccon_ = kAdcconReset;
    adcpsr_ = 0;
    adcdat_ = 0;
    done_.cancel();
}

Picos Adc::conversion_time() const
{
    // With ADCPSR at 19 and MCLK at 64 MHz this is 16 * 2 * 20 = 640 periods of 15625 ps, or 10
    // us.
    return Picos(kCyclesPerConversion) * 2 * (PRESCALER.get(adcpsr_) + 1) * clk_.mclk_period();
}

void Adc::start()
{
    if (SLEEP.test(adccon_))
        return;
    const double v = volts_[INPUT_SELECT.get(adccon_)];
    // 1.25 V gives 511.5, which rounds to 512.
    sampled_ = uint32_t(std::clamp(std::lround(v / kReferenceVolts * 1023.0), 0L, 1023L));
    adccon_ = FLAG.set(adccon_, 0);
    done_.arm(clock_.now() + conversion_time());
}

void Adc::finish()
{
    adcdat_ = sampled_;
    adccon_ = FLAG.set(adccon_, 1);
    intc_.raise(source_);
}

uint32_t Adc::read(uint32_t offset, unsigned size)
{
    uint32_t v = 0;
    switch (offset & ~3u) {
    case ADCCON: v = adccon_; break;
    case ADCPSR: v = adcpsr_; break;
    case ADCDAT:
        v = adcdat_;
        // The value was taken above, so this read returns the finished result, and reads during a
        // conversion do not restart it.
        if (READ_START.test(adccon_) && !converting())
            start();
        break;
    default: guest_error("read of unknown register", offset); break;
    }
    return narrow_read(v, offset, size);
}

void Adc::write(uint32_t offset, unsigned size, uint32_t value)
{
    switch (offset & ~3u) {
    case ADCCON: {
        const uint32_t v = merge_write(adccon_, offset, size, value) & kAdcconBits;
        // The end flag is carried over from the old value, since a write cannot change it.
        adccon_ = FLAG.set(ENABLE_START.set(v, 0), FLAG.get(adccon_));
        if (SLEEP.test(adccon_))
            done_.cancel();
        else if (ENABLE_START.test(v))
            start();
        break;
    }
    case ADCPSR: adcpsr_ = merge_write(adcpsr_, offset, size, value) & PRESCALER.mask(); break;
    default: guest_error("write of unknown or read-only register", offset, value); break;
    }
}

} // namespace velora
