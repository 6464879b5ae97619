// Trip measurement in the riding mode, from power-on: the trace of each
// revolution on UART0, and the SPD, AVG and DST figures, the clocks and the
// left LED as the rider sees them.
#include "scenario.h"

namespace velora::test {
namespace {

constexpr unsigned kWheel26 = 81;          // circumference of a 26-inch wheel, inch
constexpr int kMmPerRevolution26 = 2057;   // 81 x 254 / 10
constexpr double kPeriod10Ms = 720;        // index 10: 11250 counts of 64 us

class RidingTest : public RideTest {
protected:
    void SetUp() override
    {
        RideTest::SetUp();
        boot_to_riding({1, 1, 15, 9, 5, 7, 26});
        riding_from_ = board.uart_output().size();
    }
    std::string ride_trace() { return board.uart_output().substr(riding_from_); }
    size_t riding_from_ = 0;
};

TEST_F(RidingTest, EachRevolutionIsTracedWithItsSpeedAndDistance)
{
    run_ms(3 * kPeriod10Ms + 100);
    const std::vector<Revolution> revs = revolutions_in(ride_trace());
    ASSERT_EQ(revs.size(), 3u) << ride_trace();
    for (size_t i = 0; i < revs.size(); ++i) {
        SCOPED_TRACE("revolution " + std::to_string(i));
        // 0.72 s, the first from the start of the emulator, every other one
        // from the one before, edge to edge (less at most one count).
        EXPECT_GE(revs[i].time, 7199);
        EXPECT_LE(revs[i].time, 7200);
        EXPECT_EQ(revs[i].velocidad, int(kWheel26) * 9100 / revs[i].time);
        EXPECT_EQ(revs[i].dst, int(i + 1) * kMmPerRevolution26);
        EXPECT_EQ(revs[i].wsize, int(kWheel26));
    }
    next_tick();
    EXPECT_EQ(spd(), figure(unsigned(revs.back().velocidad)));
    EXPECT_EQ(spd(), "10.2") << "81 x 9100 / 7200";
    EXPECT_EQ(dst(), "0.0");
}

TEST_F(RidingTest, AverageShowsDashesForThirtySecondsThenTheTripAverage)
{
    std::vector<int> averages;
    while (averages.size() < 30) {
        next_tick();
        averages = averages_in(ride_trace());
    }
    EXPECT_EQ(avg(), "--.-") << "after the tick with trip time 0:00:29";
    next_tick();
    const std::string trace = ride_trace();
    averages = averages_in(trace);
    ASSERT_EQ(averages.size(), 31u);
    for (size_t t = 0; t < 30; ++t)
        EXPECT_EQ(averages[t], 0) << "trip time " << t << " s";
    // The tick that ends the 31st second: the distance of the last
    // revolution traced before it over the time from the start of the trip
    // to that revolution, which came at most one revolution (0.72 s) before
    // the tick.
    const size_t tick30 = trace.rfind(" velMed = ");
    const std::vector<Revolution> revs = revolutions_in(trace.substr(0, tick30));
    ASSERT_FALSE(revs.empty());
    const int64_t mm = revs.back().dst;
    EXPECT_GE(averages[30], int(mm * 360 / 310000));
    EXPECT_LE(averages[30], int(mm * 360 / (310000 - 7200)));
    EXPECT_NEAR(averages[30], 102.8, 1.0) << "the true 10.29 km/h";
    EXPECT_EQ(avg(), figure(unsigned(averages[30])));
}

TEST_F(RidingTest, DistanceShowsKilometresTheSmallPointAndTenths)
{
    // Whole kilometres from x 70, the normal-size point after them on the
    // lower half of the line, the tenths right after the point; a shorter
    // figure after a longer one leaves nothing of it behind.
    const struct { uint32_t mm; const char* shown; } cases[] = {
        {2345678, "2.3"}, {12345678, "12.3"}, {123456789, "123.4"}, {4000000000u, "4000.0"},
        {987654, "0.9"},  {45600000, "45.6"}, {0, "0.0"},
    };
    for (const auto& c : cases) {
        next_tick();
        set_u32("dst", c.mm);
        next_tick();
        EXPECT_EQ(dst(), c.shown) << c.mm << " mm";
        const unsigned end = 70 + 16 * unsigned(std::string(c.shown).size() - 2) + 8 + 16;
        EXPECT_EQ(panel().ink_count(end, 182, 158 - end, 32), 0u) << "blank after the figure, " << c.mm << " mm";
    }
}

TEST_F(RidingTest, TripTimeCarriesAndIsNeverWrapped)
{
    const struct { unsigned h, m, s; const char* shown; } cases[] = {
        {0, 0, 59, "00:01:00"},   {0, 59, 59, "01:00:00"},    {12, 34, 55, "12:34:56"},
        {23, 59, 59, "24:00:00"}, {99, 59, 59, "100:00:00"},  {5, 0, 0, "05:00:01"},
    };
    for (const auto& c : cases) {
        next_tick();
        set_trip_time(c.h, c.m, c.s);
        next_tick();
        EXPECT_EQ(trip_time(), c.shown);
    }
    EXPECT_EQ(text(226, 197, 1), " ") << "no hundreds cell left behind";
}

TEST_F(RidingTest, ClocksShowTheTimeOfDayAndTheTripTime)
{
    // Entered 09:05:07: hours and minutes double size, seconds normal size.
    next_tick();
    const std::string shown = time_of_day();
    const std::array<uint8_t, 7> now = board.rtc().time_registers();
    const unsigned sec = (now[0] >> 4) * 10 + (now[0] & 0xf);
    char tod[16], tod_before[16];
    std::snprintf(tod, sizeof tod, "%02x:%02x:%02u", now[2], now[1], sec);
    std::snprintf(tod_before, sizeof tod_before, "%02x:%02x:%02u", now[2], now[1], sec - 1);
    EXPECT_TRUE(shown == tod || shown == tod_before) << shown << " at " << tod;
    EXPECT_EQ(shown.substr(0, 6), "09:05:");
    const PanelText p = panel();
    EXPECT_EQ(p.text_at(195, 28, 2, kDouble), "09");
    EXPECT_EQ(p.text_at(227, 28, 1, kDouble), ":");
    EXPECT_EQ(p.text_at(243, 28, 2, kDouble), "05");
    EXPECT_EQ(p.text_at(275, 41, 1), ":");
    EXPECT_EQ(p.text_at(15, 30, 3, kDouble), "AVG");
    EXPECT_EQ(p.text_at(15, 105, 3, kDouble), "SPD");
    EXPECT_EQ(p.text_at(15, 182, 3, kDouble), "DST");
    EXPECT_EQ(p.text_at(143, 30, 2, kDouble), "Km");
    EXPECT_EQ(p.text_at(143, 105, 2, kDouble), "Km");
    const std::string trip = trip_time();
    const unsigned ticks = unsigned(averages_in(ride_trace()).size());
    char now_trip[16], before[16];
    std::snprintf(now_trip, sizeof now_trip, "00:00:%02u", ticks);
    std::snprintf(before, sizeof before, "00:00:%02u", ticks - 1);
    EXPECT_TRUE(trip == now_trip || trip == before) << trip << " after " << ticks << " ticks";
}

TEST_F(RidingTest, SpeedFigureFollowsItsRuleForOneTwoAndThreeDigits)
{
    // Indices 5, 40 and 99 of a 26-inch wheel: about 5, 41 and 110 km/h.
    const struct { unsigned index; size_t point_cell; } cases[] = {{5, 1}, {40, 2}, {99, 4}, {10, 2}};
    for (const auto& c : cases) {
        ride_at_index(c.index);
        // The first revolution after a step still holds part of the old
        // period; the second is timed on the new one.
        const size_t seen = revolutions_in(ride_trace()).size();
        while (revolutions_in(ride_trace()).size() < seen + 2)
            run_ms(20);
        next_tick();
        const unsigned v = unsigned(revolutions_in(ride_trace()).back().velocidad);
        const std::string shown = spd();
        EXPECT_EQ(shown, figure(v)) << "index " << c.index << ", " << v << " tenths of km/h";
        EXPECT_EQ(shown.find('.'), c.point_cell == 4 ? std::string::npos : c.point_cell) << shown;
    }
}

TEST_F(RidingTest, ARevolutionTimedZeroKeepsTheLastSpeed)
{
    // A second revolution requested right as a handler ends is timed 0
    // counts: the speed stays, the distance still grows by one wheel. The
    // trace is off for the two, so that a handler lasts less than a count.
    while (revolutions_in(ride_trace()).size() < 2)
        run_ms(20);
    const uint32_t wheel_tick = addr("wheelTick");
    run_ms(kPeriod10Ms - 30);
    set_u8("DEBUG", 0);
    harness.write8(wheel_tick, 0);
    while (harness.read8(wheel_tick) == 0 || in_irq_mode())
        run_ms(0.005);
    const uint16_t speed = u16("velocidad");
    const uint32_t mm = u32("dst");
    board.intc().raise(9);   // timer 4, a few microseconds after the lap timer restarted
    run_ms(1);
    set_u8("DEBUG", 1);
    EXPECT_EQ(speed, 81 * 9100 / 7200);
    EXPECT_EQ(u16("velocidad"), speed);
    EXPECT_EQ(u32("dst"), mm + kMmPerRevolution26);
}

TEST_F(RidingTest, ARevolutionTooShortForSixteenBitsHoldsTheTopSpeed)
{
    // 81 x 9100 / 5 counts is 147420 tenths of km/h, more than 16 bits
    // hold: the speed is held at 65535 (6553.5 km/h) rather than wrapped.
    // A second revolution is requested 0.5 ms after one (traced with the
    // trace off, so that the handler is short); SPD shows it when the next
    // tick comes before the next real revolution.
    const uint32_t wheel_tick = addr("wheelTick");
    bool shown = false;
    for (int attempt = 0; attempt < 4 && !shown; ++attempt) {
        set_u8("DEBUG", 0);
        harness.write8(wheel_tick, 0);
        while (harness.read8(wheel_tick) == 0 || in_irq_mode())
            run_ms(0.005);
        run_ms(0.5);
        board.intc().raise(9);
        run_ms(1);
        set_u8("DEBUG", 1);
        EXPECT_EQ(u16("velocidad"), 65535);
        const size_t traced = revolutions_in(ride_trace()).size();
        next_tick();
        if (revolutions_in(ride_trace()).size() == traced) {
            EXPECT_EQ(spd(), "6553");
            shown = true;
        }
    }
    EXPECT_TRUE(shown);
}

TEST_F(RidingTest, LeftLedChangesStateWithTheRevolutions)
{
    run_ms(200);
    unsigned changes = 0;
    bool led = board.led_left();
    EXPECT_TRUE(led) << "the first pass of the main loop toggles it";
    const size_t revs_before = revolutions_in(ride_trace()).size();
    for (int i = 0; i < 1000; ++i) {
        run_ms(10);
        if (board.led_left() != led) {
            led = !led;
            ++changes;
        }
    }
    const size_t revs = revolutions_in(ride_trace()).size() - revs_before;
    EXPECT_GE(revs, 13u);
    EXPECT_EQ(changes, revs);
}

} // namespace
} // namespace velora::test
