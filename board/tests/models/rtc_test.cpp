// The RTC alone: register widths, the alarm, the seconds' reset and rounding.
#include "model_bench.h"
#include "s3c44b0x/rtc.h"

namespace velora::test {
namespace {

using R = Rtc;

// Runs the RTC against the bench's simulated clock and interrupt controller, so alarm and tick
// times can be checked to the picosecond. Tests set registers through `set()` or `set_time()`,
// move time with `run_to()` or `next_request()`, and read the counters back with `reg()`. Time
// fields are BCD, so 0x59 is fifty-nine. `set_time()` sets RTCEN before writing the time registers
// and clears it afterwards.
class RtcAloneTest : public ::testing::Test, protected ModelBench {
protected:
    RtcAloneTest() { rtc.attach(errors); }
    uint32_t reg(uint32_t r) { return rtc.read(r, 4); }
    void set(uint32_t r, uint32_t v) { rtc.write(r, 4, v); }
    void set_time(uint32_t sec, uint32_t min, uint32_t hour)
    {
        set(R::RTCCON, R::RTCEN.of(1));
        set(R::BCDSEC, sec);
        set(R::BCDMIN, min);
        set(R::BCDHOUR, hour);
        set(R::RTCCON, 0);
    }
    R rtc{clock, intc, irq::RTC, irq::TICK};
};

TEST_F(RtcAloneTest, RegistersKeepOnlyTheChipsBits)
{
    const struct { uint32_t r, written, kept; } cases[] = {
        {R::BCDSEC, 0xff, 0x7f}, {R::BCDMIN, 0xff, 0x7f}, {R::BCDHOUR, 0xff, 0x3f}, {R::BCDDAY, 0xff, 0x3f},
        {R::BCDDATE, 0xff, 0x07}, {R::BCDMON, 0xff, 0x1f}, {R::BCDYEAR, 0x2013, 0x13},
        {R::ALMSEC, 0xff, 0x7f}, {R::ALMMIN, 0xff, 0x7f}, {R::ALMHOUR, 0xff, 0x3f}, {R::ALMDAY, 0xff, 0x3f},
        {R::ALMMON, 0xff, 0x1f}, {R::ALMYEAR, 0x1ff, 0xff}, {R::RTCALM, 0xff, 0x7f},
        // With the bits that act (round, tick, hold the seconds) left clear.
        {R::RTCRST, 0xf7, 0x07}, {R::TICNT, 0x17f, 0x7f}, {R::RTCCON, 0xf7, 0x07},
    };
    // No simulated time passes between a write and its read, so values that are not valid BCD,
    // such as 0x7f seconds, are never counted on from.
    for (const auto& c : cases) {
        set(R::RTCCON, R::RTCEN.of(1));
        set(c.r, c.written);
        EXPECT_EQ(reg(c.r), c.kept) << std::hex << c.r;
        set(R::RTCCON, 0);
    }
    EXPECT_EQ(errors.guest_errors(), 0u);
}

TEST_F(RtcAloneTest, TheAlarmRaisesBitRtcAtTheSecondItsEnabledFieldsMatch)
{
    set(R::ALMSEC, 0x05);
    set(R::ALMMIN, 0x00);
    set(R::ALMHOUR, 0x07);   // not enabled below: ignored
    // The clock is set to 23:59:50, so second 05 comes 15 s later, at 00:00:05, after the minute
    // and hour have rolled over. The low enable bits select seconds, minutes and hours in that
    // order.
    const struct { uint32_t enables; Picos at; const char* what; } cases[] = {
        {R::ALMEN.of(1) | 0x1, seconds(15), "seconds 05: 15 s on"},
        {R::ALMEN.of(1) | 0x3, seconds(15), "00:05 next, the hour ignored"},
        {0x3, kNever, "ALMEN off"},
        {R::ALMEN.of(1), kNever, "no field enabled"},
        {R::ALMEN.of(1) | 0x7, kNever, "07:00:05 is hours away"},
    };
    for (const auto& c : cases) {
        // Moves to the next whole second, even when already on one. Off the grid, the first second
        // after setting the time would be short and the alarm would not be exactly 15 s away.
        run_to((clock.now() / kPicosPerSecond + 1) * kPicosPerSecond);   // on the seconds' grid
        set_time(0x50, 0x59, 0x23);
        const Picos start = clock.now();
        set(R::RTCALM, c.enables);
        const Picos at = next_request(irq::RTC, start + seconds(30));
        // `next_request()` returns an absolute time, or kNever, which must not have the start
        // subtracted from it.
        EXPECT_EQ(at == kNever ? kNever : at - start, c.at) << c.what;
        set(R::RTCALM, 0);
    }
}

TEST_F(RtcAloneTest, ClkrstHoldsTheSecondsAndRestartsTheirDivider)
{
    // Starts the hold off the seconds' grid. If the divider were not restarted, the first second
    // after the release would end at 5.7 s instead of 6 s.
    run_to(ms(700));
    set(R::RTCCON, R::CLKRST.of(1));
    run_to(seconds(5));
    EXPECT_EQ(reg(R::BCDSEC), 0u) << "held";
    set(R::RTCCON, 0);
    run_to(seconds(6) - 1);
    EXPECT_EQ(reg(R::BCDSEC), 0u) << "a full second after the release";
    run_to(seconds(6));
    EXPECT_EQ(reg(R::BCDSEC), 1u);
}

TEST_F(RtcAloneTest, SrstenRoundsTheSecondsAtTheBoundarySeccrSelects)
{
    // SECCR 3, 4 and 5 carry into the minute from 30, 40 and 50 seconds on; 0 and 7 never carry.
    // With 4, 0x39 leaves minute 0x10 but 0x45 makes it 0x11.
    const struct { uint32_t seccr, sec; uint32_t min_after; } cases[] = {
        {3, 0x29, 0x10}, {3, 0x30, 0x11}, {4, 0x39, 0x10}, {4, 0x45, 0x11},
        {5, 0x55, 0x11}, {5, 0x49, 0x10}, {0, 0x59, 0x10}, {7, 0x59, 0x10},
    };
    for (const auto& c : cases) {
        set_time(c.sec, 0x10, 0x08);
        set(R::RTCRST, R::SECCR.of(c.seccr) | R::SRSTEN.of(1));
        // The seconds go to zero whether or not the minute was carried.
        EXPECT_EQ(reg(R::BCDSEC), 0u) << c.seccr << " " << c.sec;
        EXPECT_EQ(reg(R::BCDMIN), c.min_after) << c.seccr << " " << c.sec;
        set(R::RTCRST, 0);
    }
}

TEST_F(RtcAloneTest, TheTickFollowsTicnt)
{
    set(R::TICNT, R::TICK_ENABLE.of(1) | 127);
    // The tick period is (count + 1) / 128 s, so 127 gives one second. Results are absolute, which
    // is why the second call expects 2 s.
    EXPECT_EQ(next_request(irq::TICK, seconds(3)), seconds(1));
    EXPECT_EQ(next_request(irq::TICK, seconds(3)), seconds(2));
    set(R::TICNT, R::TICK_ENABLE.of(1) | 0);
    const Picos from = clock.now();
    EXPECT_EQ(next_request(irq::TICK, seconds(3)), from + R::kTickUnit) << "128 a second";
    set(R::TICNT, 0xffffff7f);
    // Only the enable bit is clear among the low eight; the set bits above them must not start the
    // tick.
    EXPECT_EQ(next_request(irq::TICK, seconds(3)), kNever);
}

} // namespace
} // namespace velora::test
