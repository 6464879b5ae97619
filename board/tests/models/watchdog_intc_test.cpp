// The watchdog and the interrupt controller alone.
#include "model_bench.h"
#include "s3c44b0x/watchdog.h"

namespace velora::test {
namespace {

using W = Watchdog;
using I = InterruptController;

// Drives the watchdog directly through its registers on the bench's simulated clock. ModelBench is
// a base class, so the clock, interrupt controller and clock settings that `wdt` takes in its
// constructor are already built when this member is initialised.
class WatchdogModelTest : public ::testing::Test, protected ModelBench {
protected:
    WatchdogModelTest()
    {
        wdt.attach(errors);
        // A chip reset is only recorded here, with its simulated time. Nothing else is restarted,
        // which lets a test run on past the first reset and see the next period.
        wdt.on_reset = [this] { resets.push_back(clock.now()); };
    }
    W wdt{clock, intc, clk, irq::WDT};
    std::vector<Picos> resets;
};

TEST_F(WatchdogModelTest, LeavesResetRunningAndResetsTheChipAfterAbout1_06s)
{
    // 0x8021 holds prescaler 0x80 in the high byte, the enable bit 0x20 and the reset-enable bit
    // 0x01, with clock select 0. One count therefore lasts (128 + 1) * 16 = 2064 MCLK periods, the
    // `tick` below.
    EXPECT_EQ(wdt.read(W::WTCON, 4), 0x8021u);
    EXPECT_EQ(wdt.read(W::WTDAT, 4), 0x8000u);
    const Picos tick = clk.mclk_period() * 129 * 16;
    run_to(ms(1));
    EXPECT_EQ(wdt.read(W::WTCNT, 4), 0x8000u - ms(1) / tick) << "WTCNT counts from time";
    // Two periods of about 1.057 s end at 2.11 s and the third would end at 3.17 s, so stopping at
    // 2.5 s must give exactly two resets.
    run_to(seconds(2.5));
    ASSERT_EQ(resets.size(), 2u) << "every 0x8000 counts, reloaded from WTDAT";
    EXPECT_EQ(resets[0], 0x8000 * tick);
    EXPECT_EQ(resets[1], 2 * 0x8000 * tick);
    EXPECT_NEAR(double(resets[0]) / double(kPicosPerSecond), 1.0568, 0.0005);
    EXPECT_FALSE(intc.pending() >> irq::WDT & 1) << "the interrupt is off at reset";
}

TEST_F(WatchdogModelTest, StoppedItHoldsItsCount)
{
    // 100 ms is well inside the first period, so no reset can be due before the stop. The later
    // wait of nearly ten seconds would hold several if the count went on.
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
        // WTDAT supplies the reload for later periods and WTCNT the length of the first one, so
        // both are set before the WTCON write selects the new rate. Simulated time stands still
        // between the writes, which makes `start` the exact beginning of the first period.
        wdt.write(W::WTDAT, 4, c.wtdat);
        wdt.write(W::WTCNT, 4, c.wtdat);
        wdt.write(W::WTCON, 4,
                  W::PRESCALER.of(c.prescaler) | W::CLOCK_SELECT.of(c.select) | W::ENABLE.of(1) | W::INT_ENABLE.of(1));
        // The divider is 16, 32, 64 or 128 for select 0 to 3. The second case gives 1000 * (127 +
        // 1) * 32 = 4096000 MCLK periods.
        const Picos period = Picos(c.wtdat) * clk.mclk_period() * (c.prescaler + 1) * (16u << c.select);
        const Picos start = clock.now();
        EXPECT_EQ(next_request(irq::WDT, start + 3 * period), start + period) << c.prescaler;
        EXPECT_EQ(next_request(irq::WDT, start + 3 * period), start + 2 * period) << c.prescaler;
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
    // The count of one covers the whole test: the read at offset 0x10 is an error, and the
    // register accesses before it must have added none.
    EXPECT_EQ(errors.guest_errors(), 1u);
}

class IntcModelTest : public ::testing::Test, protected ModelBench {
protected:
    // Each call replaces the whole mask, so sources opened by an earlier call close again unless
    // named once more. A 1 in INTMSK masks, and BIT_GLOBAL has to be among `bits` for any source
    // to get through.
    void unmask(uint32_t bits) { intc.write(I::INTMSK, 4, (I::kSourceMask | I::BIT_GLOBAL) & ~bits); }
    void isp_clear(uint32_t bits) { intc.write(I::I_ISPC, 4, bits); }
    uint32_t intpnd() { return intc.read(I::INTPND, 4); }
    // Raises `sources`, then serves them as the CPU and a handler would: takes
    // the one the controller gives, clears it in I_ISPC, until none is left.
    std::vector<irq::Source> serve(const std::vector<irq::Source>& sources)
    {
        intc.write(I::INTCON, 4, 1);
        unmask(I::kSourceMask | I::BIT_GLOBAL);
        for (const irq::Source s : sources)
            intc.raise(s);
        std::vector<irq::Source> order;
        // highest_irq() gives -1 when nothing is left. The size limit allows one source too many
        // and then stops, so a source that refuses to clear shows up as a wrong order instead of
        // an endless loop.
        for (int s; (s = intc.highest_irq()) >= 0 && order.size() <= sources.size();) {
            intc.take(unsigned(s));
            EXPECT_EQ(intc.read(I::I_ISPR, 4), 1u << s) << "only the one taken is in service";
            isp_clear(1u << s);
            order.push_back(irq::Source(s));
        }
        EXPECT_EQ(intc.read(I::I_ISPR, 4), 0u);
        return order;
    }
    static std::vector<irq::Source> all_sources()
    {
        std::vector<irq::Source> v;
        // Sources are listed by bit number, not by priority. serve() raises them all before taking
        // the first, so the order it returns comes from the priority registers alone.
        for (unsigned s = 0; s < I::kSources; ++s)
            v.push_back(irq::Source(s));
        return v;
    }
};

TEST_F(IntcModelTest, PriorityRegistersResetToTheFixedDefaultOrder)
{
    // Each byte lists four members in two-bit codes, first place in the top bits: 0x1b is 00 01 10
    // 11, or A B C D. In I_PMST the low byte orders the units, and the 0x1f above it sets the
    // master and all four units to fixed mode.
    EXPECT_EQ(intc.read(I::I_PSLV, 4), 0x1b1b1b1bu);
    EXPECT_EQ(intc.read(I::I_PMST, 4), 0x1f1bu);
    EXPECT_EQ(intc.read(I::I_CSLV, 4), 0x1b1b1b1bu);
    EXPECT_EQ(intc.read(I::I_CMST, 4), 0x1bu);
    EXPECT_EQ(intc.read(I::INTCON, 4), 0x7u);
    using namespace irq;
    const std::vector<Source> chip_default = {
        EINT0, EINT1, EINT2, EINT3, EINT4567, TICK,  ZDMA0, ZDMA1, BDMA0, BDMA1, WDT,   UERR01, TIMER0,
        TIMER1, TIMER2, TIMER3, TIMER4, TIMER5, URXD0, URXD1, IIC, SIO,  UTXD0, UTXD1, RTC,  ADC,
    };
    EXPECT_EQ(serve(all_sources()), chip_default);
}

TEST_F(IntcModelTest, ProgrammedPrioritiesOrderEachSlaveUnitAndTheMasterByteByByte)
{
    using namespace irq;
    const struct { uint32_t pslv, pmst; std::vector<Source> order; } cases[] = {
        // Everything reversed: mGD first, sGD first in each unit; the fixed
        // kA, kB and RTC, ADC keep their places.
        {0xe4e4e4e4, 0x1fe4,
         {SIO, IIC, URXD1, URXD0, UTXD0, UTXD1, TIMER3, TIMER2, TIMER1, TIMER0, TIMER4, TIMER5, BDMA1,
          BDMA0, ZDMA1, ZDMA0, WDT, UERR01, EINT3, EINT2, EINT1, EINT0, EINT4567, TICK, RTC, ADC}},
        // A different order per unit (mGA in [31:24]): A B C D, D C B A,
        // B A D C, C D A B; the master B A D C.
        {0x1be44eb1, 0x1f4e,
         {BDMA1, BDMA0, ZDMA1, ZDMA0, WDT, UERR01, EINT0, EINT1, EINT2, EINT3, EINT4567, TICK, IIC, SIO,
          URXD0, URXD1, UTXD0, UTXD1, TIMER1, TIMER0, TIMER3, TIMER2, TIMER4, TIMER5, RTC, ADC}},
        // A repeated code takes its first place; the one left out comes last.
        {0x1b1b0f1b, 0x1f1b,
         {EINT0, EINT1, EINT2, EINT3, EINT4567, TICK, ZDMA0, ZDMA1, BDMA0, BDMA1, WDT, UERR01, TIMER0,
          TIMER3, TIMER1, TIMER2, TIMER4, TIMER5, URXD0, URXD1, IIC, SIO, UTXD0, UTXD1, RTC, ADC}},
    };
    // The same controller serves every case, so each one also shows that new priorities replace
    // the former ones. In the last, mGC's byte 0x0f reads A A D D: TIMER0 and TIMER3 come first,
    // then the missing B and C as TIMER1 and TIMER2.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.pslv << " " << c.pmst);
        intc.write(I::I_PSLV, 4, c.pslv);
        intc.write(I::I_PMST, 4, c.pmst);
        EXPECT_EQ(intc.read(I::I_PSLV, 4), c.pslv);
        EXPECT_EQ(serve(all_sources()), c.order);
        EXPECT_EQ(intc.read(I::I_CMST, 4), c.pmst & 0xff) << "fixed mode: the order stays";
    }
}

TEST_F(IntcModelTest, RotatingModeMovesTheServedSourceAndUnitToTheLastPlace)
{
    using namespace irq;
    // mGC's slaves rotating (S bit 9 clear), the master fixed.
    intc.write(I::I_PMST, 4, 0x1d1b);
    const std::vector<Source> timers = {TIMER0, TIMER1};
    // Serving A turns A B C D into B C D A, and serving B then gives C D A B, which is 10 11 00 01
    // or 0xb1. The next call starts from that order, so the calls in this test depend on their
    // sequence.
    EXPECT_EQ(serve(timers), (std::vector<Source>{TIMER0, TIMER1}));
    EXPECT_EQ(intc.read(I::I_CSLV, 4), 0x1b1bb11bu) << "TIMER1 served last: C D A B";
    EXPECT_EQ(serve({TIMER0, TIMER2, TIMER3}), (std::vector<Source>{TIMER2, TIMER3, TIMER0}));
    EXPECT_EQ(intc.read(I::I_CSLV, 4) >> 8 & 0xff, 0x6cu) << "TIMER0 served last: B C D A";
    EXPECT_EQ(serve({TIMER4, TIMER1}), (std::vector<Source>{TIMER1, TIMER4}));
    EXPECT_EQ(intc.read(I::I_CSLV, 4) >> 8 & 0xff, 0xb1u) << "the fixed TIMER4 turns nothing";
    EXPECT_EQ(intc.read(I::I_PSLV, 4), 0x1b1b1b1bu) << "the programmed order is kept";
    intc.write(I::I_PSLV, 4, 0x1b1b1b1b);
    EXPECT_EQ(intc.read(I::I_CSLV, 4), 0x1b1b1b1bu) << "a write restarts from it";

    // The master rotating: the unit served goes last.
    intc.write(I::I_PMST, 4, 0x0f1b);
    EXPECT_EQ(serve({EINT0}), std::vector<Source>{EINT0});
    EXPECT_EQ(intc.read(I::I_CMST, 4), 0x6cu);
    // The order turns as a ring and does not merely move one entry to the end. From B C D A,
    // serving unit C gives D A B C (0xc6), not B D A C. TIMER5 has a fixed place inside its unit,
    // yet serving it still turns the master.
    EXPECT_EQ(serve({TIMER5}), std::vector<Source>{TIMER5});
    EXPECT_EQ(intc.read(I::I_CMST, 4), 0xc6u) << "D A B C";
    EXPECT_EQ(serve({ZDMA0, URXD0, EINT1, RTC}), (std::vector<Source>{URXD0, EINT1, ZDMA0, RTC}));
    EXPECT_EQ(intc.read(I::I_CMST, 4), 0xb1u) << "C D A B; RTC turns nothing";
}

TEST_F(IntcModelTest, InServiceRegistersHoldTheTakenSourceUntilItsClear)
{
    using namespace irq;
    intc.write(I::INTCON, 4, 0);   // FIQ on
    intc.write(I::INTMOD, 4, bit(WDT));
    unmask(bit(WDT) | bit(TIMER2) | I::BIT_GLOBAL);
    intc.raise(WDT);
    intc.raise(TIMER2);
    EXPECT_EQ(intc.highest_fiq(), int(WDT));
    EXPECT_EQ(intc.highest_irq(), int(TIMER2)) << "an FIQ-mode source is not an IRQ candidate";
    intc.take_fiq(WDT);
    intc.take(TIMER2);
    EXPECT_EQ(intc.read(I::F_ISPR, 4), bit(WDT));
    EXPECT_EQ(intc.read(I::I_ISPR, 4), bit(TIMER2));
    // The FIQ source is first cleared through the IRQ register on purpose: the two in-service
    // registers are separate, and only F_ISPC may end what take_fiq() began.
    intc.write(I::I_ISPC, 4, bit(WDT));
    EXPECT_EQ(intc.read(I::F_ISPR, 4), bit(WDT)) << "I_ISPC does not end an FIQ's service";
    intc.write(I::F_ISPC, 4, bit(WDT));
    intc.write(I::I_ISPC, 4, bit(TIMER2));
    EXPECT_EQ(intc.read(I::F_ISPR, 4) | intc.read(I::I_ISPR, 4), 0u);
    EXPECT_EQ(intpnd(), 0u);
}

TEST_F(IntcModelTest, PendingBitsLatchWhileMaskedAndTheHighestUnmaskedIsServedFirst)
{
    EXPECT_EQ(intc.read(I::INTMSK, 4), 0x07ffffffu) << "everything masked, BIT_GLOBAL too";
    intc.write(I::INTCON, 4, 1);   // vectored, IRQ on
    intc.raise(irq::TIMER4);
    intc.raise(irq::TICK);
    EXPECT_EQ(intpnd(), (irq::bit(irq::TIMER4)) | (irq::bit(irq::TICK))) << "latched while masked";
    EXPECT_FALSE(intc.irq_asserted());
    unmask((irq::bit(irq::TIMER4)) | (irq::bit(irq::TICK)));
    EXPECT_FALSE(intc.irq_asserted()) << "BIT_GLOBAL still masks everything";
    unmask((irq::bit(irq::TIMER4)) | (irq::bit(irq::TICK)) | I::BIT_GLOBAL);
    // TICK belongs to the first unit and TIMER4 to the third, so TICK wins although TIMER4 was
    // raised earlier.
    EXPECT_EQ(intc.highest_irq(), irq::TICK);
    isp_clear(0);
    EXPECT_EQ(intpnd(), (irq::bit(irq::TIMER4)) | (irq::bit(irq::TICK))) << "writing 0 clears nothing";
    // I_ISPC clears a pending bit even when the source was never taken, which uncovers TIMER4 as
    // the next candidate.
    isp_clear(irq::bit(irq::TICK));
    EXPECT_EQ(intc.highest_irq(), irq::TIMER4);
    intc.write(I::INTMOD, 4, irq::bit(irq::TIMER4));
    EXPECT_EQ(intc.highest_irq(), -1) << "an FIQ-mode source does not raise IRQ";
}

TEST_F(IntcModelTest, AHeldRequestComesBackAfterEachClearAndStaysLatchedOnceDropped)
{
    constexpr unsigned kShared = irq::EINT4567;
    // INTMSK keeps its reset value throughout this test. That does not disturb the checks, because
    // they read INTPND, which latches masked sources too.
    intc.set_request(kShared, true);
    isp_clear(1u << kShared);
    EXPECT_TRUE(intpnd() >> kShared & 1) << "latched again while requested";
    intc.set_request(kShared, false);
    EXPECT_TRUE(intpnd() >> kShared & 1) << "the latch outlives the request";
    isp_clear(1u << kShared);
    EXPECT_FALSE(intpnd() >> kShared & 1);

    // A level line is pending only while it is held.
    intc.set_line(irq::EINT0, true);
    isp_clear(irq::bit(irq::EINT0));
    EXPECT_TRUE(intpnd() >> irq::EINT0 & 1);
    // Unlike the dropped request above, the bit must vanish with the line itself, without another
    // I_ISPC write.
    intc.set_line(irq::EINT0, false);
    EXPECT_FALSE(intpnd() >> irq::EINT0 & 1);
}

} // namespace
} // namespace velora::test
