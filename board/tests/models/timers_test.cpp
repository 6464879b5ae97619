// The PWM timers alone: periods, one-shot and repeating counts, the zero
// count, and CLKCON's timer clock.
#include "model_bench.h"
#include "s3c44b0x/pwm_timers.h"

#include <vector>

namespace velora::test {
namespace {

using T = PwmTimers;

// Measures the PWM timers by the simulated times at which their interrupt requests appear.
// `load_and_start()` programs timer 0, `run_for()` and `next_request()` move the bench's clock,
// and `tcnto0()` reads the count in between. The timers take their rate from the bench's `clk`, so
// writes to CLKCON reach them too. Expected times are multiples of `tick()`, 31250 ps at 64 MHz,
// and are absolute, so tests that start at time zero compare them directly.
class TimersModelTest : public ::testing::Test, protected ModelBench {
protected:
    TimersModelTest() { timers.attach(errors); }
    // Timer 0 at MCLK / 2 (prescaler 0, 1/2): one count is 2 MCLK periods.
    Picos tick() const { return 2 * clk.mclk_period(); }
    uint32_t tcnto0() { return timers.read(T::TCNTO0, 4); }
    // Loads the counter by setting MANUAL_UPDATE after TCNTB0 is written, then starts it with a
    // second TCON write that also drops MANUAL_UPDATE. Auto reload is kept the same in both
    // writes.
    void load_and_start(uint32_t count, bool repeat)
    {
        timers.write(T::TCNTB0, 4, count);
        const uint32_t reload = repeat ? T::AUTO_RELOAD.of(1) : 0;
        timers.write(T::TCON, 4, reload | T::MANUAL_UPDATE.of(1));
        timers.write(T::TCON, 4, reload | T::START.of(1));
    }
    T timers{clock, intc, clk, {irq::TIMER0, irq::TIMER1, irq::TIMER2, irq::TIMER3, irq::TIMER4, irq::TIMER5}};
};

TEST_F(TimersModelTest, ARepeatingTimerExpiresAfterTcntbTicksThenEveryTcntbPlusOne)
{
    for (uint32_t count : {1u, 9u, 250u, 65535u}) {
        // Both resets are needed between counts: one stops the timer of the previous round, the
        // other drops requests it left.
        timers.reset();
        intc.reset();
        const Picos start = clock.now();
        load_and_start(count, true);
        // The limit leaves room for three expiries. With a count of 9 they come 9, 19 and 29 ticks
        // after the start, inside the 40 allowed.
        std::vector<Picos> expiries;
        for (int i = 0; i < 3; ++i)
            expiries.push_back(next_request(irq::TIMER0, start + 4 * (count + 1) * tick()));
        EXPECT_EQ(expiries[0], start + count * tick()) << count << ": counts down to 0";
        EXPECT_EQ(expiries[1] - expiries[0], (count + 1) * tick()) << count << ": reload takes a tick";
        EXPECT_EQ(expiries[2] - expiries[1], (count + 1) * tick()) << count;
    }
}

TEST_F(TimersModelTest, AOneShotCountsDownLiveAndStopsAtZero)
{
    load_and_start(10, false);
    run_for(4 * tick());
    EXPECT_EQ(tcnto0(), 6u) << "TCNTO0 reads the live count";
    // The deadline is counted from the start of the run, so the 4 ticks already spent are part of
    // the 10.
    EXPECT_EQ(next_request(irq::TIMER0, clock.now() + seconds(1)), 10 * tick());
    EXPECT_EQ(tcnto0(), 0u);
    EXPECT_EQ(next_request(irq::TIMER0, clock.now() + seconds(1)), kNever) << "once";
    EXPECT_EQ(tcnto0(), 0u);
}

TEST_F(TimersModelTest, AZeroCountNeverExpires)
{
    for (bool repeat : {false, true}) {
        load_and_start(0, repeat);
        EXPECT_EQ(next_request(irq::TIMER0, clock.now() + ms(10)), kNever) << repeat;
        EXPECT_EQ(tcnto0(), 0u);
    }
    // A repeating timer whose buffer is emptied stops at its next reload.
    load_and_start(5, true);
    // The running count was loaded from the old buffer and still expires after 5 ticks. The reload
    // then takes 0, and a timer loaded with 0 stays silent.
    timers.write(T::TCNTB0, 4, 0);
    EXPECT_NE(next_request(irq::TIMER0, clock.now() + ms(1)), kNever);
    EXPECT_EQ(next_request(irq::TIMER0, clock.now() + ms(10)), kNever);
}

TEST_F(TimersModelTest, PrescalerAndDividerSetTheTick)
{
    // A tick is (prescaler + 1) * divider MCLK periods, where mux 0 to 4 select 1/2 to 1/32. For
    // 199 and 4 that is 200 * 32 * 15625 ps = 0.1 ms.
    const struct { uint32_t prescaler, mux; Picos tick; } cases[] = {
        {0, 0, 2 * clk.mclk_period()},
        {199, 4, 200 * 32 * clk.mclk_period()},   // 10 kHz at 64 MHz: 0.1 ms
        {255, 3, 256 * 16 * clk.mclk_period()},   // 64 us
        {0, 7, 32 * clk.mclk_period()},           // external inputs not wired: 1/32
    };
    for (const auto& c : cases) {
        timers.write(T::TCFG0, 4, T::PRESCALER.of(c.prescaler));
        timers.write(T::TCFG1, 4, T::MUX.of(c.mux) | T::MUX.at(1, 4).of(c.mux));
        EXPECT_EQ(timers.tick(0), c.tick) << c.prescaler << " " << c.mux;
        EXPECT_EQ(timers.tick(1), c.tick) << "timer 1 shares the prescaler";
        // The writes above leave the second prescaler and timer 2's mux at 0, so its tick stays at
        // 2 MCLK periods.
        EXPECT_EQ(timers.tick(2), 2 * clk.mclk_period()) << "timer 2 has its own";
    }
    EXPECT_EQ(ms(0.1), 200 * 32 * clk.mclk_period());
}

TEST_F(TimersModelTest, TheTimersHoldTheirCountWhileTheirClockIsOff)
{
    load_and_start(100, false);
    run_for(40 * tick());
    // Clears the timer clock's bit alone, so the other CLKCON bits keep their reset values.
    clk.write(ClockPower::CLKCON, 4, ClockPower::kClkconReset & ~ClockPower::CLK_TIMER.mask());
    run_for(1000 * tick());
    EXPECT_EQ(tcnto0(), 60u) << "frozen";
    clk.write(ClockPower::CLKCON, 4, ClockPower::kClkconReset);
    // 40 ticks before the stop, 1000 while stopped and 60 still to count: the held time delays the
    // expiry but loses no count.
    EXPECT_EQ(next_request(irq::TIMER0, clock.now() + seconds(1)), (40 + 1000 + 60) * tick());
}

TEST_F(TimersModelTest, AnotherTimersClockSettingLeavesARunningTimerInPhase)
{
    load_and_start(100, false);
    const Picos start = clock.now();
    // Steps of one and a half ticks put every other write in the middle of a count, where rounding
    // or restarting would show. The 50 steps take 75 ticks, so timer 0 is still running when the
    // loop ends.
    for (int i = 0; i < 50; ++i) {
        run_for(tick() + tick() / 2);
        // This also rewrites timer 0's own prescaler field, with the 0 it already held, so its
        // tick does not change.
        timers.write(T::TCFG0, 4, T::PRESCALER.at(1, 8).of(uint32_t(i)));   // timers 2 and 3
        timers.write(T::TCFG1, 4, T::MUX.at(3, 4).of(uint32_t(i % 5)));
    }
    EXPECT_EQ(next_request(irq::TIMER0, clock.now() + seconds(1)), start + 100 * tick());
}

TEST_F(TimersModelTest, CountObservationRegistersAreReadOnly)
{
    // Writing a count observation register is reported as a guest error.
    timers.write(T::TCNTO3, 4, 5);
    EXPECT_EQ(errors.guest_errors(), 1u);
    timers.read(0x80, 4);
    EXPECT_EQ(errors.guest_errors(), 2u) << "no register there";
}

TEST_F(TimersModelTest, RegistersResetToZeroAndKeepOnlyTheirBits)
{
    const struct { uint32_t reg, bits; } cases[] = {
        {T::TCFG0, 0xffffff}, {T::TCFG1, 0xfffffff}, {T::TCNTB0, 0xffff}, {T::TCMPB0, 0xffff},
        {T::TCNTB4, 0xffff},  {T::TCMPB4, 0xffff},   {T::TCNTB5, 0xffff},
    };
    for (const auto& c : cases) {
        // Read after earlier rows were filled with ones, so a zero also shows that those writes
        // did not spill into this register.
        EXPECT_EQ(timers.read(c.reg, 4), 0u) << std::hex << c.reg;
        timers.write(c.reg, 4, 0xffffffff);
        EXPECT_EQ(timers.read(c.reg, 4), c.bits) << std::hex << c.reg;
    }
    timers.reset();
    for (const auto& c : cases)
        EXPECT_EQ(timers.read(c.reg, 4), 0u) << std::hex << c.reg << " after a reset";
    // TCON is checked here for its reset value alone and has no row in the table.
    EXPECT_EQ(timers.read(T::TCON, 4), 0u);
}

} // namespace
} // namespace velora::test
