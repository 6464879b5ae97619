// Timers and delays in simulated time: the timer-3 stopwatch and timeout,
// the delays and the timer-0 interrupt service.
#include "fixture.h"

namespace velora::test {
namespace {

// Each test begins with the firmware started and the timers initialised. Time is the board's
// simulated clock, so the tolerances below cover the firmware's own overhead and not the speed of
// the host.
class TimersTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        start_up();
        call("timers_init");
    }
    double call_ms(const std::string& name, std::initializer_list<uint32_t> args)
    {
        const Picos start = board.clock().now();
        call(name, args);
        return double(board.clock().now() - start) / double(kPicosPerMs);
    }
    unsigned irq_count() { return harness.read32(Support::kIrqCount); }
    // Call this before opening the timer: it zeroes the count and names TIMER0 as the request that
    // the counting handler deals with.
    void count_timer0_irqs()
    {
        harness.write32(Support::kIrqCount, 0);
        harness.write32(Support::kIrqClear, irq::bit(irq::TIMER0));
    }
};

TEST_F(TimersTest, StopwatchCountsTenthsOfMillisecondsAndSaturates)
{
    // One count is 0.1 ms, so 250 ms should give 2500, with 5 counts of slack for the calls. 10 s
    // would be 100000 counts, more than 16 bits hold, and must read 65535 instead of wrapping.
    const struct { double held_ms; uint32_t lo, hi; } cases[] = {
        {250, 2495, 2505}, {1, 8, 12}, {6000, 59990, 60010}, {10000, 65535, 65535},
    };
    for (const auto& c : cases) {
        call("timer3_start");
        idle(ms(c.held_ms));
        const uint32_t counts = call("timer3_stop");
        EXPECT_GE(counts, c.lo) << c.held_ms;
        EXPECT_LE(counts, c.hi) << c.held_ms;
    }
}

TEST_F(TimersTest, StopwatchFreezesWhenStopped)
{
    call("timer3_start");
    idle(ms(100));
    const uint32_t first = call("timer3_stop");
    idle(ms(100));
    // The timer counts down from 65535, so the elapsed count is 65535 minus TCNTO3; after 100 ms
    // that is about 1000, leaving some 64535 in the register.
    EXPECT_EQ(harness.read_register(reg::TCNTO3), 65535 - first);
}

TEST_F(TimersTest, TimersInitStopsTheStopwatch)
{
    call("timer3_start");
    idle(ms(100));
    call("timers_init");
    const uint32_t frozen = harness.read_register(reg::TCNTO3);
    idle(ms(100));
    EXPECT_EQ(harness.read_register(reg::TCNTO3), frozen);
    // Stopping a timer that already stands still returns the time it had reached.
    EXPECT_EQ(call("timer3_stop"), 65535 - frozen);
}

TEST_F(TimersTest, TimeoutExpiresAfterItsCountAndStaysExpired)
{
    // 50 counts of 0.1 ms are 5 ms; the two checks fall at about 4.5 and 5.5 ms.
    call("timer3_start_timeout", {50});
    idle(ms(4.5));
    EXPECT_EQ(call("timer3_timeout"), 0u);
    idle(ms(1));
    EXPECT_EQ(call("timer3_timeout"), 1u);
    call("timer3_stop");
    EXPECT_EQ(call("timer3_timeout"), 1u) << "still expired after a later stop";

    // A new start must also clear the expired state left by the first half. Stopped at 2 of its 5
    // ms, it may not expire during the 10 ms that follow.
    call("timer3_start_timeout", {50});
    idle(ms(2));
    call("timer3_stop");
    idle(ms(10));
    EXPECT_EQ(call("timer3_timeout"), 0u) << "stopped before it ran out";
}

TEST_F(TimersTest, ZeroTimeoutIsExpiredAtOnce)
{
    // Zero must not be taken for a full 16-bit count, which would last about 6.5 s.
    const double took = call_ms("timer3_start_timeout", {0});
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(call("timer3_timeout"), 1u);
}

TEST_F(TimersTest, DelaysLastTheirTime)
{
    // The 4 ms allowed for timer3_delay_ms(250) come to 16 us for each reload; timer3_delay_s(2)
    // is held to 1 ms over its whole 2000 ms.
    const struct { const char* fn; uint32_t n; double expect_ms, tolerance_ms; } cases[] = {
        {"sw_delay_ms", 1000, 1000, 10},    // the calibration: within 1 %
        {"sw_delay_ms", 30, 30, 0.5},
        {"sw_delay_ms", 0, 0, 0.05},
        {"sw_delay_s", 1, 1000.9, 10},      // 487440 iterations
        {"timer3_delay_ms", 250, 250, 4},   // each millisecond reloads the timer
        {"timer3_delay_ms", 0, 0, 0.05},
        {"timer3_delay_s", 2, 2000, 1},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(call_ms(c.fn, {c.n}), c.expect_ms, c.tolerance_ms) << c.fn << "(" << c.n << ")";
}

TEST_F(TimersTest, Timer0TickRangesPickTheirClock)
{
    // Count frequency = 64 MHz / (prescaler + 1) / divider.
    const struct { uint32_t tps, prescaler, mux, tcntb; } cases[] = {
        {1, 199, 2, 40000}, {10, 199, 2, 4000}, {11, 4, 4, 36363}, {100, 4, 4, 4000},
        {101, 1, 2, 39603}, {1000, 1, 2, 4000}, {1001, 0, 0, 31968}, {65535, 0, 0, 488},
    };
    for (const auto& c : cases) {
        call("timer0_open_tick", {Support::kCountIrq, c.tps});
        EXPECT_EQ(harness.read_register(reg::TCFG0) & 0xff, c.prescaler) << c.tps;
        EXPECT_EQ(harness.read_register(reg::TCFG1) & 0xf, c.mux) << c.tps;
        EXPECT_EQ(harness.read_register(reg::TCNTB0), c.tcntb) << c.tps;
        call("timer0_close");
    }
}

TEST_F(TimersTest, Timer0TicksAtItsRate)
{
    const struct { uint32_t tps; double seconds; unsigned expected; } cases[] = {
        {10, 1.0, 10}, {11, 1.0, 11}, {1000, 0.5, 500}, {50, 2.0, 100},
    };
    for (const auto& c : cases) {
        count_timer0_irqs();
        call("timer0_open_tick", {Support::kCountIrq, c.tps});
        // The extra 0.05 ms lets a tick due right at the end arrive, yet is far shorter than the
        // fastest period here, 1 ms.
        idle(seconds(c.seconds) + ms(0.05));
        call("timer0_close");
        EXPECT_NEAR(double(irq_count()), double(c.expected), 1.0) << c.tps;
        // Even at 10 ticks a second, a timer still running would add two more in this time.
        idle(ms(200));
        EXPECT_NEAR(double(irq_count()), double(c.expected), 1.0) << "nothing after timer0_close";
        EXPECT_EQ(harness.read32(reg::ISR_TABLE + 0x20 + 4 * 13), addr("isr_TIMER0_dummy"));
    }
}

TEST_F(TimersTest, Timer0AfterMilliseconds)
{
    count_timer0_irqs();
    call("timer0_open_ms", {Support::kCountIrq, 500, 0});   // TIMER_ONE_SHOT
    idle(ms(499));
    EXPECT_EQ(irq_count(), 0u);
    idle(ms(2));
    EXPECT_EQ(irq_count(), 1u);
    // Long enough for four more periods, had the timer reloaded itself.
    idle(ms(2000));
    EXPECT_EQ(irq_count(), 1u) << "one shot";
    call("timer0_close");

    count_timer0_irqs();
    call("timer0_open_ms", {Support::kCountIrq, 500, 1});   // TIMER_INTERVAL
    // Four periods of 500 ms end at 2000 ms; the extra millisecond lets the fourth interrupt be
    // handled.
    idle(ms(2001));
    EXPECT_EQ(irq_count(), 4u);
    call("timer0_close");
}

} // namespace
} // namespace velora::test
