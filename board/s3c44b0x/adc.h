// S3C44B0X A/D converter: eight inputs AIN0..AIN7, 10 bits.
//
// Modelled: ADCCON's input select (bits 4..2), the start bit (bit 0: a
// conversion of the selected input starts at the write and the bit reads 0
// again at once), start by read (bit 1: each read of ADCDAT starts the next
// conversion), standby (bit 5, set at reset: nothing starts while it is
// set) and the end flag (bit 6, read only: clear while a conversion runs,
// set when it ends). A conversion takes 16 cycles of MCLK / (2 x (ADCPSR +
// 1)); at its end ADCDAT holds the input's voltage as 1023 x V / 2.5 V
// (the board's reference; clamped to 0..1023), sampled when the conversion
// started, and the ADC source is raised. The inputs' voltages are the
// board's (a script sets them).
// Not modelled: nothing else; the block has no other registers.
#pragma once

#include "s3c44b0x/clkpower.h"
#include "s3c44b0x/intc.h"
#include "sim/device.h"
#include "sim/field.h"
#include "sim/sim_clock.h"

#include <array>

namespace velora {

class Adc : public MmioDevice {
public:
    static constexpr uint32_t kBase = 0x01d40000;
    enum Reg : uint32_t { ADCCON = 0x0, ADCPSR = 0x4, ADCDAT = 0x8 };
    static constexpr Field ENABLE_START{0}, READ_START{1}, INPUT_SELECT{2, 3}, SLEEP{5}, FLAG{6};
    static constexpr Field PRESCALER{0, 8};
    static constexpr uint32_t kAdcconBits = 0x3f, kAdcconReset = 0x20;
    static constexpr unsigned kChannels = 8;
    static constexpr unsigned kCyclesPerConversion = 16;
    static constexpr double kReferenceVolts = 2.5;

    // `source`: the controller's source of the end-of-conversion interrupt.
    Adc(SimClock& clock, InterruptController& intc, ClockPower& clk, irq::Source source);
    const char* name() const override { return "adc"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // An input's voltage (the board's side; kept through a chip reset).
    void set_voltage(unsigned channel, double volts) { volts_.at(channel) = volts; }
    double voltage(unsigned channel) const { return volts_.at(channel); }
    // One conversion at the current settings.
    Picos conversion_time() const;
    bool converting() const { return done_.armed(); }

private:
    void start();
    void finish();

    SimClock& clock_;
    InterruptController& intc_;
    ClockPower& clk_;
    irq::Source source_;
    uint32_t adccon_ = 0, adcpsr_ = 0, adcdat_ = 0;
    uint32_t sampled_ = 0;
    std::array<double, kChannels> volts_{};
    EventTimer done_;
};

} // namespace velora
