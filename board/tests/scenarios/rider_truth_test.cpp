// What the rider sees is true in everyday use: the speed right after a trip
// starts, after a tap of a key and after standby; taps shorter than the
// debounce on keys and buttons (and bouncing buttons) lose nothing; two
// key-0 holds close together end in a working mode; the top speed agrees
// with the true one; long trips never wrap; a hold that starts while the
// clock tick is being served is measured in full.
#include "scenario.h"

#include <cmath>

namespace velora::test {
namespace {

constexpr unsigned kWheel26 = 81;    // circumference of a 26-inch wheel, inch
constexpr unsigned kWheel32 = 100;   // of a 32-inch wheel
constexpr int kMm26 = 2057;          // 81 x 254 / 10

// A figure of the riding display as a number: "10.2", "5.30", "125 ".
double shown(const std::string& figure) { return std::stod(figure); }

class RiderTruthTest : public RideTest {
protected:
    void ride(unsigned wheel_inches)
    {
        boot_to_riding({1, 1, 15, 10, 0, 0, wheel_inches});
        riding_from_ = board.uart_output().size();
    }
    std::string ride_trace() { return board.uart_output().substr(riding_from_); }
    // The true speed at the current index, km/h: one circumference (inch)
    // per c[ci] counts of 64 us.
    double true_kmh()
    {
        const double period_s = count_table(u8("ci")) * 64e-6;
        return u8("WSize") * 0.0254 / period_s * 3.6;
    }
    void expect_within(double value, double truth, double percent, const std::string& what)
    {
        EXPECT_NEAR(value, truth, truth * percent / 100) << what;
    }
    // Waits for the next tick and checks SPD against the true speed.
    void expect_spd_true(const std::string& what)
    {
        next_tick();
        expect_within(shown(spd()), true_kmh(), 5, "SPD at the first tick " + what);
    }
    // Every traced speed (tenths of km/h, truncated) within `percent` of
    // the true speed, give or take the truncated tenth.
    void expect_revolutions_true(const std::string& trace, double percent)
    {
        const double truth = true_kmh() * 10;
        for (const Revolution& r : revolutions_in(trace))
            EXPECT_NEAR(r.velocidad, truth, truth * percent / 100 + 1) << "traced speed, " << r.time << " counts";
    }
    bool in_standby() { return u8("standby") != 0; }
    bool riding_display_shown()
    {
        const PanelText p = panel();
        return p.text_at(15, 30, 3, kDouble) == "AVG" && p.text_at(15, 105, 3, kDouble) == "SPD";
    }
    // The trip distance, all 64 bits.
    uint64_t trip_mm() { return harness.read32(addr("dst")) | uint64_t(harness.read32(addr("dst") + 4)) << 32; }
    void set_trip_mm(uint64_t mm)
    {
        settle();
        harness.write32(addr("dst"), uint32_t(mm));
        harness.write32(addr("dst") + 4, uint32_t(mm >> 32));
    }
    void set_trip_hours(unsigned h, unsigned m, unsigned s)
    {
        set_trip_time(h, m, s);
        harness.write8(addr("rtc_time_trans") + 3, uint8_t(h >> 8));
    }
    // Runs in steps of 0.1 ms until UART0 has sent `text` (after what an
    // earlier wait found).
    void run_until_uart(const std::string& text)
    {
        for (int i = 0; i < 100000 && board.uart_output().find(text, seen_) == std::string::npos; ++i)
            run_ms(0.1);
        const size_t at = board.uart_output().find(text, seen_);
        if (at == std::string::npos)
            fail_test("UART0 did not send \"" + text + "\"");
        seen_ = at + text.size();
    }
    size_t seen_ = 0;
    unsigned trip_seconds()
    {
        const uint32_t t = addr("rtc_time_trans");
        return harness.read16(t + 2) * 3600u + harness.read8(t + 1) * 60u + harness.read8(t);
    }
    size_t riding_from_ = 0;
};

TEST_F(RiderTruthTest, SpeedIsTrueRightAfterATripStartATapAndStandby)
{
    ride(26);
    expect_spd_true("of the trip");
    // A tap of a key that does nothing, at several points of a revolution.
    for (double offset : {0.0, 150.0, 400.0, 650.0}) {
        next_tick();
        run_ms(offset);
        press(5, 100);
        expect_spd_true("after a 100 ms tap of key 5, " + std::to_string(int(offset)) + " ms after a tick");
    }
    press(0, 3500);
    ASSERT_TRUE(in_standby());
    run_ms(5000);
    press(0, 3500);
    ASSERT_FALSE(in_standby());
    ASSERT_TRUE(wait_uart(" Keypad => Down \n"));
    expect_spd_true("after standby");
    // No revolution of the whole ride was timed from anything but the one
    // before: each is 0.72 s.
    for (const Revolution& r : revolutions_in(ride_trace()))
        EXPECT_NEAR(r.time, 7200, 1);
    expect_revolutions_true(ride_trace(), 1);
    // Set-up again (a 14-inch wheel) and back: the first tick of that trip.
    press(1, 3500);
    enter_setup({});
    ASSERT_TRUE(wait_uart(" Keypad => Down \n"));
    const size_t from = board.uart_output().size();
    expect_spd_true("after set-up");
    expect_revolutions_true(board.uart_output().substr(from), 1);
}

TEST_F(RiderTruthTest, KeyTapsShorterThanTheDebounceLoseNoTickAndNoRevolution)
{
    ride(26);
    next_tick();
    const unsigned trip_from = trip_seconds();
    const size_t from = board.uart_output().size();
    const double from_ms = now_ms();
    // Taps of 1 to 29 ms, of the key that enters standby and of others,
    // then a 200 ms press of key 0 3.2 s after a 20 ms tap: none of them
    // changes anything.
    for (unsigned held : {1u, 5u, 17u, 20u, 29u}) {
        for (unsigned k : {0u, 1u, 5u}) {
            press(k, held, 400);
            run_ms(300);
        }
    }
    press(0, 20, 0);
    run_ms(3200);
    press(0, 200);
    run_ms(1000);
    EXPECT_FALSE(in_standby());
    EXPECT_EQ(u8("config"), 0);
    next_tick();
    const double rode_s = (now_ms() - from_ms) / 1000;
    const std::string trace = board.uart_output().substr(from);
    EXPECT_NEAR(double(trip_seconds() - trip_from), rode_s, 1.0) << "every tick counted";
    EXPECT_NEAR(double(averages_in(trace).size()), rode_s, 1.0);
    const std::vector<Revolution> revs = revolutions_in(trace);
    EXPECT_NEAR(double(revs.size()), rode_s / 0.72, 1.0) << "every revolution counted";
    for (size_t i = 1; i < revs.size(); ++i)
        EXPECT_EQ(revs[i].dst - revs[i - 1].dst, kMm26);
    expect_revolutions_true(trace, 1);
    EXPECT_EQ(without_revolutions(trace).find("Keypad =>"), std::string::npos);
    EXPECT_TRUE(riding_display_shown());
}

TEST_F(RiderTruthTest, ButtonTapsAndBouncingButtonsKeepTheWheelTurning)
{
    ride(26);
    ride_at_index(20);
    run_ms(2000);
    // Taps of 1 to 29 ms on either button: the index stays, the wheel turns.
    const size_t from = board.uart_output().size();
    const double from_ms = now_ms();
    for (unsigned held : {1u, 10u, 20u, 29u}) {
        for (Button b : {Button::Left, Button::Right}) {
            button(b, true);
            run_ms(held);
            button(b, false);
            run_ms(1500);
        }
    }
    EXPECT_EQ(u8("ci"), 20);
    const double period_ms = count_table(20) * 0.064;
    const std::vector<Revolution> revs = revolutions_in(board.uart_output().substr(from));
    EXPECT_NEAR(double(revs.size()), (now_ms() - from_ms) / period_ms, 1.0) << "no revolution lost";
    expect_revolutions_true(board.uart_output().substr(from), 1);

    // Bouncing contacts: each press steps the index once, and the wheel
    // goes on turning at the new rate.
    board.buttons().set_bounce(ms(5));
    for (unsigned n = 1; n <= 3; ++n) {
        button(Button::Right, true);
        run_ms(300);
        button(Button::Right, false);
        run_ms(400);
        EXPECT_EQ(u8("ci"), 20 + n) << "press " << n;
    }
    const size_t after = board.uart_output().size();
    run_ms(5000);
    const double period23_ms = count_table(23) * 0.064;
    EXPECT_NEAR(double(revolutions_in(board.uart_output().substr(after)).size()), 5000 / period23_ms, 1.0);
    expect_revolutions_true(board.uart_output().substr(after), 1);
}

TEST_F(RiderTruthTest, ASecondStandbyHoldAtAnyOffsetEndsInAWorkingMode)
{
    ride(26);
    for (double offset : {0.0, 2.0, 5.0, 7.5, 10.0, 30.0, 200.0, 1000.0, 1400.0, 2000.0}) {
        SCOPED_TRACE("second hold " + std::to_string(offset) + " ms after the first handler's return");
        ASSERT_FALSE(in_standby());
        next_tick();
        // The first hold; its handler's last trace comes as it returns.
        seen_ = board.uart_output().size();
        key(0, true);
        run_ms(3500);
        key(0, false);
        run_until_uart(" Keypad => Up \n");
        run_ms(offset);
        key(0, true);
        run_ms(3500);
        key(0, false);
        run_ms(3000);
        // Both changes carried out: riding again, with its ticks.
        ASSERT_FALSE(in_standby());
        next_tick();
        const unsigned t = trip_seconds();
        next_tick();
        EXPECT_EQ(trip_seconds(), t + 1) << "the tick runs";
        EXPECT_TRUE(riding_display_shown());
        EXPECT_EQ(trip_time().substr(0, 5), "00:00");
        EXPECT_EQ(avg(), "--.-") << "a new trip";
    }
}

TEST_F(RiderTruthTest, TopSpeedAgreesWithTheTrueSpeedAndTheAverage)
{
    ride(32);
    ASSERT_EQ(u8("WSize"), kWheel32);
    ride_at_index(99);
    run_ms(2000);
    // A new trip at the top index.
    set_trip_mm(0);
    set_trip_time(0, 0, 0);
    const size_t from = board.uart_output().size();
    const double truth = true_kmh();
    EXPECT_NEAR(truth, 125.7, 0.1);
    for (int minute = 0; minute < 3; ++minute) {
        for (int i = 0; i < 20; ++i) {
            next_tick();
            expect_within(shown(spd()), truth, 4, "SPD");
        }
        run_ms(40000);
    }
    next_tick();
    expect_within(shown(avg()), truth, 4, "AVG");
    const std::string trace = board.uart_output().substr(from);
    const std::vector<Revolution> revs = revolutions_in(trace);
    ASSERT_GT(revs.size(), 2000u);
    int top = 0;
    for (const Revolution& r : revs)
        top = std::max(top, r.velocidad);
    EXPECT_LE(top, truth * 10 * 1.02) << "the fastest traced speed";
    expect_revolutions_true(trace, 2);
    for (int v : averages_in(trace))
        if (v != 0)
            expect_within(v, truth * 10, 4, "velMed");
}

TEST_F(RiderTruthTest, AtIndexTenEveryTickShowsTheTrueSpeed)
{
    ride(26);
    next_tick();
    const double truth = true_kmh();
    for (int i = 0; i < 60; ++i) {
        next_tick();
        expect_within(shown(spd()), truth, 1, "SPD at tick " + std::to_string(i));
    }
    expect_revolutions_true(ride_trace(), 1);
}

TEST_F(RiderTruthTest, LongTripsNeverWrap)
{
    ride(26);
    next_tick();
    // Past 255 hours: the trip time takes three digits, the average stays.
    set_trip_hours(255, 59, 59);
    set_trip_mm(4294967295ull);
    next_tick();
    next_tick();
    EXPECT_EQ(trip_time(), "256:00:01");
    const std::vector<int> averages = averages_in(board.uart_output());
    ASSERT_FALSE(averages.empty()) << "no average traced";
    EXPECT_NEAR(last(averages), 4294967295.0 * 36 / (256 * 3600.0 * 1000), 1.5) << "16.7 km/h";
    EXPECT_EQ(avg(), figure(unsigned(last(averages))));
    // Past 2^32 mm: the trace and DST go on counting.
    set_trip_mm(5000000000ull);
    const size_t from = board.uart_output().size();
    next_tick();
    EXPECT_EQ(dst(), "5000.0");
    run_ms(1000);
    static const std::regex kDst(" dst = ([ -][0-9]+) mm \n");
    std::smatch m;
    const std::string trace = board.uart_output().substr(from);
    ASSERT_TRUE(std::regex_search(trace, m, kDst)) << "no distance traced";
    EXPECT_EQ(std::stoll(m[1]), 5000000000ll + kMm26) << "printed whole and positive";

    // The trip is full at 999:59:59: time and distance stay, so does AVG;
    // SPD still shows the speed.
    set_trip_hours(999, 59, 58);
    next_tick();
    next_tick();
    const uint64_t full_mm = trip_mm();
    EXPECT_EQ(trip_time(), "999:59:59");
    const std::string full_avg = avg();
    for (int i = 0; i < 3; ++i)
        next_tick();
    EXPECT_EQ(trip_time(), "999:59:59");
    EXPECT_EQ(trip_mm(), full_mm);
    EXPECT_EQ(avg(), full_avg);
    EXPECT_EQ(shown(spd()), 10.2);

    // And at 9999.9 km: the distance stays below 10000 km, the time stops.
    set_trip_hours(100, 0, 0);
    set_u8("viajeLleno", 0);
    set_trip_mm(9999999999ull - kMm26 / 2);
    for (int i = 0; i < 3; ++i)
        next_tick();
    EXPECT_EQ(dst(), "9999.9");
    EXPECT_EQ(trip_mm(), 9999999999ull - kMm26 / 2);
    const unsigned held = trip_seconds();
    next_tick();
    EXPECT_EQ(trip_seconds(), held);
    EXPECT_EQ(trip_time().substr(0, 4), "100:");
}

TEST_F(RiderTruthTest, AHoldStartingInsideATickIsMeasuredInFull)
{
    ride(26);
    // Key 0 goes down while a handler runs (it clears its pending bit
    // last): the clock tick's, then the revolution's with its trace.
    const struct { const char* handler; unsigned bit; double hold_ms; } cases[] = {
        {"the clock tick", 20, 3030},
        {"a revolution", 9, 3010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handler);
        next_tick();
        int steps = 0;
        while (!(in_irq_mode() && (board.intc().pending() & (1u << c.bit))) && ++steps < 200000)
            run_ms(0.01);
        ASSERT_LT(steps, 200000);
        key(0, true);
        run_ms(c.hold_ms);
        key(0, false);
        run_ms(200);
        EXPECT_TRUE(in_standby()) << c.hold_ms << " ms hold";
        run_ms(2000);
        press(0, 3500);
        ASSERT_FALSE(in_standby());
        ASSERT_TRUE(wait_uart(" Keypad => Down \n"));
    }
}

} // namespace
} // namespace velora::test
