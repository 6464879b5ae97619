// The watchdog and the interrupt controller alone.
#include "model_bench.h"
#include "s3c44b0x/watchdog.h"

namespace velora::test {
namespace {

using W = Watchdog;
using I = InterruptController;

class WatchdogModelTest : public ::testing::Test, protected ModelBench {
protected:
    WatchdogModelTest()
    {
        wdt.attach(errors);
        wdt.on_reset = [this] { resets.push_back(clock.now()); };
    }
    W wdt{clock, intc, clk};
    std::vector<Picos> resets;
};

TEST_F(WatchdogModelTest, LeavesResetRunningAndResetsTheChipAfterAbout1_06s)
{
    EXPECT_EQ(wdt.read(W::WTCON, 4), 0x8021u);
    EXPECT_EQ(wdt.read(W::WTDAT, 4), 0x8000u);
    const Picos tick = clk.mclk_period() * 129 * 16;
    run_to(ms(1));
    EXPECT_EQ(wdt.read(W::WTCNT, 4), 0x8000u - ms(1) / tick) << "WTCNT counts from time";
    run_to(seconds(2.5));
    ASSERT_EQ(resets.size(), 2u) << "every 0x8000 counts, reloaded from WTDAT";
    EXPECT_EQ(resets[0], 0x8000 * tick);
    EXPECT_EQ(resets[1], 2 * 0x8000 * tick);
    EXPECT_NEAR(double(resets[0]) / double(kPicosPerSecond), 1.0568, 0.0005);
    EXPECT_FALSE(intc.pending() >> W::kIrqBit & 1) << "the interrupt is off at reset";
}

TEST_F(WatchdogModelTest, StoppedItHoldsItsCount)
{
    run_to(ms(100));
    const uint32_t held = wdt.read(W::WTCNT, 4);
    wdt.write(W::WTCON, 4, 0);
    run_to(seconds(10));
    EXPECT_TRUE(resets.empty());
    EXPECT_EQ(wdt.read(W::WTCNT, 4), held);
}

TEST_F(WatchdogModelTest, InterruptModeRaisesBitWdtEachPeriodWithoutAReset)
{
    const struct { uint32_t prescaler, select, wtdat; } cases[] = {
        {0, 0, 100}, {127, 1, 1000}, {255, 3, 7},
    };
    for (const auto& c : cases) {
        wdt.write(W::WTDAT, 4, c.wtdat);
        wdt.write(W::WTCNT, 4, c.wtdat);
        wdt.write(W::WTCON, 4,
                  W::PRESCALER.of(c.prescaler) | W::CLOCK_SELECT.of(c.select) | W::ENABLE.of(1) | W::INT_ENABLE.of(1));
        const Picos period = Picos(c.wtdat) * clk.mclk_period() * (c.prescaler + 1) * (16u << c.select);
        const Picos start = clock.now();
        EXPECT_EQ(next_request(W::kIrqBit, start + 3 * period), start + period) << c.prescaler;
        EXPECT_EQ(next_request(W::kIrqBit, start + 3 * period), start + 2 * period) << c.prescaler;
        EXPECT_TRUE(resets.empty());
    }
}

TEST_F(WatchdogModelTest, ResetRestoresTheChipsValues)
{
    wdt.write(W::WTCON, 4, 0);
    wdt.write(W::WTDAT, 4, 5);
    wdt.write(W::WTCNT, 4, 5);
    wdt.reset();
    EXPECT_EQ(wdt.read(W::WTCON, 4), W::kResetWtcon);
    EXPECT_EQ(wdt.read(W::WTDAT, 4), 0x8000u);
    EXPECT_EQ(wdt.read(W::WTCNT, 4), 0x8000u);
    wdt.read(0x10, 4);
    EXPECT_EQ(errors.guest_errors(), 1u);
}

class IntcModelTest : public ::testing::Test, protected ModelBench {
protected:
    void unmask(uint32_t bits) { intc.write(I::INTMSK, 4, (I::kSourceMask | I::BIT_GLOBAL) & ~bits); }
    void isp_clear(uint32_t bits) { intc.write(I::I_ISPC, 4, bits); }
    uint32_t intpnd() { return intc.read(I::INTPND, 4); }
};

TEST_F(IntcModelTest, PendingBitsLatchWhileMaskedAndTheHighestUnmaskedIsServedFirst)
{
    EXPECT_EQ(intc.read(I::INTMSK, 4), 0x07ffffffu) << "everything masked, BIT_GLOBAL too";
    intc.write(I::INTCON, 4, 1);   // vectored, IRQ on
    intc.raise(9);
    intc.raise(20);
    EXPECT_EQ(intpnd(), (1u << 9) | (1u << 20)) << "latched while masked";
    EXPECT_FALSE(intc.irq_asserted());
    unmask((1u << 9) | (1u << 20));
    EXPECT_FALSE(intc.irq_asserted()) << "BIT_GLOBAL still masks everything";
    unmask((1u << 9) | (1u << 20) | I::BIT_GLOBAL);
    EXPECT_EQ(intc.highest_irq(), 20);
    isp_clear(0);
    EXPECT_EQ(intpnd(), (1u << 9) | (1u << 20)) << "writing 0 clears nothing";
    isp_clear(1u << 20);
    EXPECT_EQ(intc.highest_irq(), 9);
    intc.write(I::INTMOD, 4, 1u << 9);
    EXPECT_EQ(intc.highest_irq(), -1) << "an FIQ-mode source does not raise IRQ";
}

TEST_F(IntcModelTest, AHeldRequestComesBackAfterEachClearAndStaysLatchedOnceDropped)
{
    constexpr unsigned kShared = 21;
    intc.set_request(kShared, true);
    isp_clear(1u << kShared);
    EXPECT_TRUE(intpnd() >> kShared & 1) << "latched again while requested";
    intc.set_request(kShared, false);
    EXPECT_TRUE(intpnd() >> kShared & 1) << "the latch outlives the request";
    isp_clear(1u << kShared);
    EXPECT_FALSE(intpnd() >> kShared & 1);

    // A level line is pending only while it is held.
    intc.set_line(25, true);
    isp_clear(1u << 25);
    EXPECT_TRUE(intpnd() >> 25 & 1);
    intc.set_line(25, false);
    EXPECT_FALSE(intpnd() >> 25 & 1);
}

} // namespace
} // namespace velora::test
