// The A/D converter alone: conversion time, the flags of ADCCON, the
// inputs' values and the end-of-conversion interrupt.
#include "model_bench.h"
#include "s3c44b0x/adc.h"

namespace velora::test {
namespace {

using A = Adc;

// Drives the converter through its registers on a simulated clock and checks what a program would
// see of it: timing, result and interrupt request. A test sets a voltage, writes ADCCON, mostly
// through start(), and lets time pass with run_for() or next_request() before it reads ADCDAT.
class AdcModelTest : public ::testing::Test, protected ModelBench {
protected:
    AdcModelTest() { adc.attach(errors); }
    uint32_t reg(A::Reg r) { return adc.read(r, 4); }
    // Input `ch` on, out of standby, started.
    void start(unsigned ch) { adc.write(A::ADCCON, 4, A::INPUT_SELECT.of(ch) | A::ENABLE_START.of(1)); }
    A adc{clock, intc, clk, irq::ADC};
};

TEST_F(AdcModelTest, ResetsInStandbyAndStartsNothingThere)
{
    EXPECT_EQ(reg(A::ADCCON), 0x20u);
    EXPECT_EQ(reg(A::ADCPSR), 0u);
    // Standby wins over a start bit in the same write. start() writes SLEEP as 0, so it wakes the
    // converter too.
    adc.write(A::ADCCON, 4, A::SLEEP.of(1) | A::ENABLE_START.of(1));
    run_for(ms(1));
    EXPECT_FALSE(A::FLAG.test(reg(A::ADCCON)));
    EXPECT_FALSE(intc.pending() >> irq::ADC & 1);
}

TEST_F(AdcModelTest, AConversionTakesSixteenCyclesOfThePrescaledClockAndRaisesTheAdcSource)
{
    adc.set_voltage(0, 1.25);
    // With 20, a conversion takes 16 * 2 * 21 = 672 MCLK periods.
    for (const uint32_t psr : {0u, 1u, 20u, 255u}) {
        adc.write(A::ADCPSR, 4, psr);
        const Picos expected = 16 * 2 * Picos(psr + 1) * clk.mclk_period();
        EXPECT_EQ(adc.conversion_time(), expected) << psr;
        const Picos at = clock.now();
        start(0);
        EXPECT_FALSE(A::ENABLE_START.test(reg(A::ADCCON))) << "the start bit clears at once";
        EXPECT_FALSE(A::FLAG.test(reg(A::ADCCON))) << "running";
        // The limit is twice the expected time, so a somewhat late request still shows when it
        // came.
        EXPECT_EQ(next_request(irq::ADC, at + 2 * expected), at + expected) << psr;
        EXPECT_TRUE(A::FLAG.test(reg(A::ADCCON)));
        EXPECT_EQ(reg(A::ADCDAT), 512u) << "1.25 V of 2.5";
    }
}

TEST_F(AdcModelTest, EachInputReadsItsOwnVoltageSampledAtTheStart)
{
    const double volts[A::kChannels] = {0, 0.3, 0.625, 1.0, 1.875, 2.2, 2.5, 2.49};
    for (unsigned ch = 0; ch < A::kChannels; ++ch)
        adc.set_voltage(ch, volts[ch]);
    // These are volts / 2.5 * 1023, rounded: 0.3 V gives 122.76, so 123, and 1.0 V gives 409.2, so
    // 409.
    const uint32_t expected[A::kChannels] = {0, 123, 256, 409, 767, 900, 1023, 1019};
    for (unsigned ch = 0; ch < A::kChannels; ++ch) {
        start(ch);
        run_for(adc.conversion_time());
        EXPECT_EQ(reg(A::ADCDAT), expected[ch]) << ch;
    }
    start(1);
    adc.set_voltage(1, 2.5);
    run_for(adc.conversion_time());
    EXPECT_EQ(reg(A::ADCDAT), 123u) << "the voltage at the start";

    // Start by read: each read of ADCDAT starts the next conversion.
    adc.write(A::ADCCON, 4, A::INPUT_SELECT.of(1) | A::READ_START.of(1));
    // Selecting start by read starts nothing by itself; the discarded read below does.
    EXPECT_FALSE(adc.converting());
    reg(A::ADCDAT);
    EXPECT_TRUE(adc.converting());
    run_for(adc.conversion_time());
    EXPECT_EQ(reg(A::ADCDAT), 1023u);
    EXPECT_TRUE(adc.converting()) << "that read started another";
    EXPECT_EQ(errors.guest_errors(), 0u);
}

} // namespace
} // namespace velora::test
