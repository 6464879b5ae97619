// Long rides: distance, average and trip time stay right over minutes of
// real riding at the highest speed index, and, with the trip's distance
// and time set through their symbols, past 10 km, past the 119.3 km where
// dst x 36 leaves 32 bits, and over many hours.
#include "scenario.h"

namespace velora::test {
namespace {

constexpr int kMmPerRevolution26 = 2057;

class LongRideTest : public RideTest {
protected:
    void SetUp() override
    {
        RideTest::SetUp();
        boot_to_riding({1, 1, 15, 8, 0, 0, 26});
        riding_from_ = board.uart_output().size();
    }
    std::string ride_trace() { return board.uart_output().substr(riding_from_); }

    // Replays the trace: every average a tick printed must be the 64-bit
    // distance over the time of the same interval, from the start of the
    // trip to the last revolution before the tick: dst x 360 / counts of
    // 0.1 ms, with dst that of the last revolution traced before it. The
    // tick ends second `time` + 1 of the trip (the ticks count `time` from
    // `first_tick_time`, 0 from the start of the trip), and the last
    // revolution came at most the duration of the next one before it.
    // `dst_base` is the distance before the first revolution of the trace.
    void check_averages(const std::string& trace, uint32_t first_tick_time, int64_t dst_base = -1)
    {
        static const std::regex kEvent(
            " tiempo de ciclo = ([ -][0-9]+) ms\\n| dst = ([ -][0-9]+) mm \\n| velMed = ([ -][0-9]+) \\n");
        struct Event { int64_t cycle = -1, dst = -1, avg = -1; };
        std::vector<Event> events;
        for (auto it = std::sregex_iterator(trace.begin(), trace.end(), kEvent); it != std::sregex_iterator(); ++it) {
            Event e;
            if ((*it)[1].matched)
                e.cycle = std::stoll((*it)[1]);
            else if ((*it)[2].matched)
                e.dst = std::stoll((*it)[2]);
            else
                e.avg = std::stoll((*it)[3]);
            events.push_back(e);
        }
        int64_t dst = dst_base;
        uint64_t time = first_tick_time;
        unsigned checked = 0;
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i].dst >= 0)
                dst = events[i].dst;
            if (events[i].avg < 0)
                continue;
            const int64_t shown = events[i].avg;
            if (time >= 30 && dst >= 0) {
                int64_t next_cycle = -1;
                for (size_t j = i + 1; j < events.size() && next_cycle < 0; ++j)
                    next_cycle = events[j].cycle;
                const uint64_t counts = (time + 1) * 10000;
                EXPECT_GE(shown, int64_t(uint64_t(dst) * 360 / counts)) << "at trip time " << time << " s";
                if (next_cycle >= 0) {
                    EXPECT_LE(shown, int64_t(uint64_t(dst) * 360 / (counts - uint64_t(next_cycle))))
                        << "at trip time " << time << " s";
                }
                ++checked;
            } else if (time < 30) {
                EXPECT_EQ(shown, 0) << "at trip time " << time << " s";
            }
            ++time;
        }
        EXPECT_GT(checked, 0u);
    }
    void ride_and_check(double ride_ms);
    size_t riding_from_ = 0;
};

// Rides `ride_ms` at the highest index and checks every revolution, every
// average and what the rider reads at the end.
void LongRideTest::ride_and_check(double ride_ms)
{
    const double start_ms = now_ms();
    ride_at_index(99);
    run_ms(ride_ms);
    next_tick();
    const double rode_s = (now_ms() - start_ms) / 1000;
    const std::string trace = ride_trace();
    const std::vector<Revolution> revs = revolutions_in(trace);
    ASSERT_GT(double(revs.size()), 13.3 * ride_ms / 1000) << "13.75 revolutions a second";
    for (size_t i = 0; i < revs.size(); ++i) {
        ASSERT_EQ(revs[i].dst, int(i + 1) * kMmPerRevolution26) << "revolution " << i;
        // The speed of the traced duration (held at 65535 below 1.1 ms); a
        // duration of 0 (under 0.1 ms) gives no speed: the last one stays.
        const int expected = revs[i].time ? std::min(65535, 81 * 9100 / revs[i].time)
                                          : (i ? revs[i - 1].velocidad : 0);
        ASSERT_EQ(revs[i].velocidad, expected) << "revolution " << i;
    }
    EXPECT_GT(revs.back().velocidad, 1000) << "above 100 km/h";
    check_averages(trace, 0, 0);

    // What the rider reads at the end: every tick counted, the figures of
    // the last tick.
    const std::vector<int> averages = averages_in(trace);
    EXPECT_NEAR(double(averages.size()), rode_s, 1.5);
    const unsigned t = unsigned(averages.size());
    char trip[16];
    std::snprintf(trip, sizeof trip, "%02u:%02u:%02u", t / 3600, t / 60 % 60, t % 60);
    EXPECT_EQ(trip_time(), trip);
    EXPECT_EQ(avg(), figure(unsigned(averages.back())));
    const std::string before_last_tick = trace.substr(0, trace.rfind(" velMed = "));
    const uint32_t mm = uint32_t(revolutions_in(before_last_tick).back().dst);
    char km[16];
    std::snprintf(km, sizeof km, "%u.%u", mm / 1000000, mm % 1000000 / 100000);
    EXPECT_EQ(dst(), km);
    EXPECT_EQ(spd(), figure(unsigned(revolutions_in(before_last_tick).back().velocidad)));
}

TEST_F(LongRideTest, MinutesAtTheHighestIndexKeepDistanceAverageAndTripTimeRight)
{
    ride_and_check(180000);
}

TEST_F(LongRideTest, OverAnHourAtTheHighestIndexRidesPastTheThirtyTwoBitAverage)
{
    // About 102 km/h for 75 minutes: past 119.3 km, where dst x 36 no longer
    // fits 32 bits, with every average of the way checked against the trace.
    ride_and_check(75 * 60000.0);
    EXPECT_GT(u32("dst"), 119304647u);
}

TEST_F(LongRideTest, PastTenKilometresTheDistanceTakesTwoDigits)
{
    next_tick();
    set_trip_time(0, 6, 0);
    set_u32("dst", 9990000);
    next_tick();
    EXPECT_EQ(dst(), "9.9");
    const size_t from = board.uart_output().size();
    const uint32_t mm_from = u32("dst");
    while (u32("dst") < 10000000)
        next_tick();
    next_tick();
    EXPECT_EQ(dst(), "10.0");
    EXPECT_EQ(text(102, 192, 1), ".") << "the point after two digits";
    check_averages(board.uart_output().substr(from), 361, mm_from);
    EXPECT_EQ(avg(), figure(unsigned(averages_in(board.uart_output()).back())));
}

struct LongTripCase {
    const char* name;
    uint32_t mm;
    unsigned h, m, s;    // trip time before the tick
    const char* avg;     // what AVG then shows
    const char* dst;
};

std::ostream& operator<<(std::ostream& os, const LongTripCase& c) { return os << c.name; }

class LongTripTest : public LongRideTest, public ::testing::WithParamInterface<LongTripCase> {};

TEST_P(LongTripTest, AverageAndDistanceOfALongTrip)
{
    const LongTripCase& c = GetParam();
    next_tick();
    set_trip_time(c.h, c.m, c.s);
    set_u32("dst", c.mm);
    const size_t from = board.uart_output().size();
    next_tick();
    EXPECT_EQ(avg(), c.avg);
    EXPECT_EQ(dst(), c.dst);
    check_averages(board.uart_output().substr(from), c.h * 3600 + c.m * 60 + c.s, c.mm);
}

INSTANTIATE_TEST_SUITE_P(
    Trips, LongTripTest,
    ::testing::Values(
        // dst x 36 is just inside 32 bits, then the distance grows past it.
        LongTripCase{"At119km", 119300000, 1, 10, 0, "102 ", "119.3"},
        // 150 km in 1:30 (the tick ends its last second): 100 km/h;
        // 32-bit products would give 20.4.
        LongTripCase{"At150km", 150000000, 1, 29, 59, "100 ", "150.0"},
        LongTripCase{"At4000kmAfter30Hours", 4000000000u, 30, 0, 0, "133 ", "4000.0"},
        LongTripCase{"FastShortTripHeldAt9999", 4200000000u, 0, 0, 30, "9999", "4200.0"},
        LongTripCase{"SlowLongTrip", 20000000, 99, 59, 59, "0.20", "20.0"},
        // The dashes are for the first 30 s only, not for every hour's.
        LongTripCase{"AnHourAndFiveSeconds", 10000000, 1, 0, 5, "9.90", "10.0"},
        LongTripCase{"HalfAnHourAndFiveSeconds", 5000000, 0, 30, 5, "9.90", "5.0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LongRideTest, RidingPastThe32BitProductKeepsTheAverage)
{
    // From just below 119304647 mm, where dst x 36 reaches 2^32, on across it.
    next_tick();
    set_trip_time(1, 10, 0);
    set_u32("dst", 119300000);
    const size_t from = board.uart_output().size();
    for (int i = 0; i < 4; ++i)
        next_tick();
    ASSERT_GT(u32("dst"), 119304647u);
    check_averages(board.uart_output().substr(from), 4200, 119300000);
    EXPECT_EQ(avg(), "102 ");
}

} // namespace
} // namespace velora::test
