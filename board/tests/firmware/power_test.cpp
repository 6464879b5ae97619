// CLKCON's power-down modes with small routines of testsupport.S: IDLE stops
// the CPU at the CLKCON write until an interrupt request wakes it; slow idle
// and stop hold the timers and wake on an external interrupt, masked or
// not; time passes without instructions.
#include "fixture.h"

#include "sim/sim_clock.h"

namespace velora::test {
namespace {

constexpr unsigned kTimer0 = 13, kEint4567 = 21;
constexpr uint32_t kTimer0Slot = reg::ISR_TABLE + 0x20 + 4 * kTimer0;
constexpr uint32_t TCNTB0 = 0x01d5000c, TCNTO0 = 0x01d50014;

class PowerTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        start_up();
        // Timer 0 at 100 Hz (64 MHz / 256 / 2 = 125 kHz, 1250 counts),
        // counted by count_irq.
        harness.write32(kTimer0Slot, Support::kCountIrq);
        harness.write32(Support::kIrqCount, 0);
        harness.write32(Support::kIrqClear, 1u << kTimer0);
        harness.write_register(reg::TCFG0, 0xff);
        harness.write_register(reg::TCFG1, 0);
        harness.write_register(TCNTB0, 1249);
        harness.write_register(reg::TCON, 0x2);
        harness.write_register(reg::TCON, 0x9);
        unmask(1u << kTimer0);
    }
    void unmask(uint32_t sources)
    {
        harness.write_register(reg::INTMSK, ~(sources | InterruptController::BIT_GLOBAL) & 0x07ffffff);
    }
    void irq(bool on)
    {
        const uint32_t cpsr = board.cpu().cpsr();
        board.cpu().set_reg(Reg::CPSR, on ? cpsr & ~kCpsrI : cpsr | kCpsrI);
    }
    uint32_t ticks() { return harness.read32(Support::kIrqCount); }
};

TEST_F(PowerTest, IdleWaitsForItsInterruptWhoseHandlerRunsBeforeTheNextInstruction)
{
    irq(true);
    const Picos start = board.clock().now();
    const auto seen = harness.call_address(Support::kIdleThenCount, {}, ms(50));
    ASSERT_TRUE(seen.has_value()) << "woken";
    EXPECT_EQ(*seen, 1u) << "the instruction after the CLKCON write saw the handler's count";
    EXPECT_LE(board.clock().now() - start, ms(10.1));
    EXPECT_EQ(harness.read_register(reg::CLKCON) & 4, 0u) << "IDLE clears on wake-up";
    EXPECT_FALSE(board.cpu_sleeping());
}

TEST_F(PowerTest, AProgramIdlingBetweenTicksExecutesAlmostNothing)
{
    irq(true);
    const uint64_t before = board.cpu().instructions();
    const Picos start = board.clock().now();
    ASSERT_TRUE(harness.call_address(Support::kIdleLoop, {100}, seconds(2)).has_value());
    const uint64_t ran = board.cpu().instructions() - before;
    EXPECT_EQ(ticks(), 100u);
    EXPECT_GE(board.clock().now() - start, ms(990));
    EXPECT_LE(board.clock().now() - start, ms(1001));
    // Five instructions of the loop and a dozen of the handler a tick.
    EXPECT_LT(ran, 100u * 30) << ran << " instructions in a second of idling";
}

TEST_F(PowerTest, IdleWakesOnAnUnmaskedRequestWhateverTheIBitAndNotOnAMaskedOne)
{
    // I set: woken at the tick, the interrupt not taken.
    irq(false);
    const Picos start = board.clock().now();
    const auto seen = harness.call_address(Support::kIdleThenCount, {}, ms(50));
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, 0u);
    EXPECT_GE(board.clock().now() - start, ms(9));
    EXPECT_TRUE(board.intc().irq_asserted()) << "the tick waits for the I bit";

    // Masked: nothing wakes the CPU; time passes without instructions.
    unmask(0);
    harness.write_register(reg::I_ISPC, 1u << kTimer0);
    const uint64_t before = board.cpu().instructions();
    EXPECT_FALSE(harness.call_address(Support::kIdleThenCount, {}, ms(50)).has_value());
    EXPECT_TRUE(board.cpu_sleeping());
    EXPECT_LT(board.cpu().instructions() - before, 20u);
}

TEST_F(PowerTest, SlowIdleAndStopHoldTheTimerAndWakeOnAnExternalInterruptEvenMasked)
{
    struct Case {
        const char* what;
        uint32_t clkcon, after;
        bool lcd_clock;
    };
    const Case cases[] = {
        {"stop", 0x7ff9, 0x7ff8, false},
        {"slow idle", 0x46, 0x42, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // EINT6 (the left push button) on its falling edge, its source
        // masked; the timer's unmasked, IRQ on.
        harness.write_register(reg::CLKCON, 0x7ff8);
        harness.write_register(reg::PCONG, 0xffff);
        harness.write_register(reg::EXTINT, 0x22222222);
        harness.write32(Support::kIrqCount, 0);
        board.buttons().set(PushButtons::Left, false);
        irq(true);
        bool slept = false, lcd = false, timer = true;
        uint32_t held = 0;
        EventTimer press(board.clock(), "press", event_priority::kScript, [&] {
            slept = board.cpu_sleeping();
            lcd = board.clkpower().clock_on(ClockPower::CLK_LCDC);
            timer = board.clkpower().clock_on(ClockPower::CLK_TIMER);
            held = harness.read_register(TCNTO0);
            board.buttons().set(PushButtons::Left, true);
        });
        const Picos start = board.clock().now();
        press.arm(start + ms(35));
        const uint32_t count_before = harness.read_register(TCNTO0);
        const auto clkcon = harness.call_address(Support::kWriteClkcon, {c.clkcon}, ms(100));
        ASSERT_TRUE(clkcon.has_value()) << "woken by EINT6";
        EXPECT_EQ(*clkcon, c.after);
        EXPECT_GE(board.clock().now() - start, ms(35));
        EXPECT_LE(board.clock().now() - start, ms(36));
        EXPECT_TRUE(slept);
        EXPECT_EQ(lcd, c.lcd_clock);
        EXPECT_FALSE(timer);
        EXPECT_NEAR(double(held), double(count_before), 5.0) << "the timer held its count";
        EXPECT_EQ(ticks(), 0u) << "no tick while the timer's clock stood";
        EXPECT_TRUE(board.intc().pending() & (1u << kEint4567));
        harness.write_register(reg::EXTINTPND, 0xf);
        harness.write_register(reg::I_ISPC, 1u << kEint4567);
    }
}

TEST_F(PowerTest, StopWakesOnTheRtcAlarm)
{
    // The RTC runs on its own crystal: its alarm at second 2 of the minute
    // wakes the chip from stop; the alarm's source stays masked.
    constexpr uint32_t RTCALM = 0x01d70050, ALMSEC = 0x01d70054;
    constexpr unsigned kRtc = 1;
    harness.write_register(ALMSEC, 0x02);
    harness.write_register(RTCALM, 0x41);
    unmask(1u << kTimer0);
    irq(true);
    const auto clkcon = harness.call_address(Support::kWriteClkcon, {0x7ff9}, seconds(3));
    ASSERT_TRUE(clkcon.has_value()) << "woken by the alarm";
    EXPECT_EQ(*clkcon, 0x7ff8u);
    EXPECT_NEAR(double(board.clock().now()) / double(kPicosPerSecond), 2.0, 0.001);
    EXPECT_TRUE(board.intc().pending() & (1u << kRtc));
    EXPECT_EQ(ticks(), 0u) << "no timer tick in stop";
}

} // namespace
} // namespace velora::test
