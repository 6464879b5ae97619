// What the rider reads is true in the moments a ride is made of besides
// riding steadily: SPD at a standstill, AVG from its first value (after
// power-up, after standby, after two quick holds and after a set-up made
// mid-ride), the clocks while a key is held; and a hardware delay called
// while riding leaves the revolutions as they were.
#include "scenario.h"

namespace velora::test {
namespace {

class PanelTruthTest : public RideTest {
protected:
    void ride(unsigned wheel_inches) { boot_to_riding({1, 1, 15, 10, 0, 0, wheel_inches}); }
    // The true speed at the current index, km/h: one circumference (inch)
    // per c[ci] counts of 64 us.
    double true_kmh()
    {
        const double period_s = count_table(u8("ci")) * 64e-6;
        return u8("WSize") * 0.0254 / period_s * 3.6;
    }
    unsigned trip_seconds()
    {
        const uint32_t t = addr("rtc_time_trans");
        return harness.read16(t + 2) * 3600u + harness.read8(t + 1) * 60u + harness.read8(t);
    }
    static unsigned seconds_of(const std::string& hhmmss)
    {
        return unsigned(std::stoi(hhmmss.substr(0, 2)) * 3600 + std::stoi(hhmmss.substr(3, 2)) * 60 +
                        std::stoi(hhmmss.substr(6, 2)));
    }
    // Revolutions traced so far (counted as they come, from `counted_`).
    size_t revolutions_so_far()
    {
        const std::string& all = board.uart_output();
        for (size_t at; (at = all.find(" tiempo de ciclo = ", counted_)) != std::string::npos; counted_ = at + 1)
            ++revolutions_;
        return revolutions_;
    }
    // From a trip's start (the riding display back, its clock tick opened)
    // to trip time `until_s`: AVG shows "--.-" for 30 ticks, then, at every
    // tick, a value within `percent` of the true speed; so does every
    // average traced.
    void expect_true_average(double percent, unsigned until_s, const std::string& what)
    {
        const double truth = true_kmh();
        const size_t from = board.uart_output().size();
        next_tick();
        EXPECT_EQ(trip_seconds(), 1u) << what << ": the trip clock starts with the trip";
        for (unsigned t = trip_seconds(); t <= until_s; t = trip_seconds()) {
            const std::string shown = avg();
            if (t <= 30)
                EXPECT_EQ(shown, "--.-") << what << " at " << t << " s";
            else
                EXPECT_NEAR(std::stod(shown), truth, truth * percent / 100) << what << ", AVG at " << t << " s";
            next_tick();
        }
        const std::vector<int> traced = averages_in(board.uart_output().substr(from));
        ASSERT_GT(traced.size(), size_t(until_s) - 2);
        for (size_t i = 30; i < traced.size(); ++i)
            EXPECT_NEAR(traced[i], truth * 10, truth * percent / 10) << what << ", velMed of tick " << i + 1;
    }
    size_t counted_ = 0, revolutions_ = 0;
};

TEST_F(PanelTruthTest, SpdFallsToZeroOnceTheWheelStandsAndTheNextRevolutionIsShownAsUsual)
{
    ride(26);
    run_ms(3000);
    // Brake with the left button to index 0, noting when the last
    // revolution came.
    button(Button::Left, true);
    double last_ms = now_ms();
    for (size_t seen = revolutions_so_far(); u8("ci") != 0; run_ms(5)) {
        if (revolutions_so_far() != seen) {
            seen = revolutions_so_far();
            last_ms = now_ms();
        }
    }
    button(Button::Left, false);
    const size_t revs = revolutions_so_far();
    next_tick();
    const std::string standing_dst = dst();
    bool seen_zero = false;
    while (now_ms() - last_ms < 31000) {
        next_tick();
        const double since_s = (now_ms() - last_ms) / 1000;
        const std::string shown = spd();
        if (since_s < 6.5) {
            EXPECT_NE(shown, "0.00") << "the last speed, " << since_s << " s after the last revolution";
        } else if (since_s > 7.6) {
            EXPECT_EQ(shown, "0.00") << since_s << " s after the last revolution";
            seen_zero = true;
        }
        EXPECT_EQ(dst(), standing_dst) << "standing still";
    }
    EXPECT_TRUE(seen_zero);
    EXPECT_EQ(revolutions_so_far(), revs) << "no revolution traced that did not happen";
    // AVG counts the standing time: the distance over the whole trip time.
    EXPECT_NEAR(averages_in(board.uart_output()).back(), u32("dst") * 36.0 / (trip_seconds() * 1000.0), 1.0);
    // On again: the first revolution is timed as the longest the lap timer
    // holds, the next ones as usual.
    ride_at_index(10);
    const size_t from = board.uart_output().size();
    while (revolutions_in(board.uart_output().substr(from)).size() < 2)
        run_ms(20);
    const std::vector<Revolution> on = revolutions_in(board.uart_output().substr(from));
    EXPECT_EQ(on[0].time, 65535);
    EXPECT_NEAR(on[1].time, 7200, 1);
    next_tick();
    EXPECT_EQ(spd(), "10.2");
}

TEST_F(PanelTruthTest, AverageIsTrueFromItsFirstValueAfterPowerUpStandbyAndTwoQuickHolds)
{
    ride(26);
    expect_true_average(2, 90, "after power-up");

    press(0, 3500);
    ASSERT_EQ(u8("standby"), 1);
    run_ms(5000);
    press(0, 3500);
    ASSERT_EQ(u8("standby"), 0);
    ASSERT_TRUE(wait_uart(" Keypad => Down \n"));
    expect_true_average(2, 90, "after standby");

    // Two holds of key 0, the second while the standby pictures show.
    skip_uart();
    press(0, 3500, 0);
    ASSERT_TRUE(wait_uart(" Keypad => Up \n"));
    run_ms(200);
    press(0, 3500, 0);
    ASSERT_TRUE(wait_uart(" Keypad => Down \n"));
    ASSERT_EQ(u8("standby"), 0);
    expect_true_average(2, 90, "after two quick holds");
}

TEST_F(PanelTruthTest, ASetupMadeMidRideMeasuresEveryRevolutionWithAConfirmedCircumference)
{
    ride(26);
    ride_at_index(30);
    run_ms(3000);
    const size_t from = board.uart_output().size();
    // Set up a 20-inch wheel while riding on: revolutions keep coming on
    // both screens, four of them in each step of the diameter.
    press(1, 3500);
    enter_setup({1, 1, 15, 10, 0, 0, 20});
    ASSERT_TRUE(wait_uart(" Keypad => Down \n"));
    ASSERT_EQ(u8("WSize"), 62);
    const std::string setup = board.uart_output().substr(from);
    const size_t down = setup.find(" Keypad => Down \n");
    const std::vector<Revolution> during = revolutions_in(setup.substr(0, down));
    ASSERT_GT(during.size(), 20u);
    for (const Revolution& r : during) {
        EXPECT_TRUE(r.wsize == 81 || r.wsize == 62) << "measured with " << r.wsize << " inches";
        EXPECT_EQ(r.velocidad, r.wsize * 9100 / r.time);
    }
    expect_true_average(3, 120, "after a set-up made mid-ride");
    for (const Revolution& r : revolutions_in(board.uart_output().substr(from + down)))
        EXPECT_EQ(r.wsize, 62);
}

TEST_F(PanelTruthTest, TheClocksAndFiguresRunWhileAnIdleKeyIsHeld)
{
    ride(26);
    run_ms(40000);
    next_tick();
    key(5, true);
    run_ms(300);
    const unsigned trip_from = seconds_of(trip_time());
    const unsigned clock_from = seconds_of(time_of_day());
    bool led = board.led_left();
    unsigned led_changes = 0;
    for (int i = 0; i < 300; ++i) {
        run_ms(10);
        if (board.led_left() != led) {
            led = !led;
            ++led_changes;
        }
    }
    next_tick();
    EXPECT_EQ(avg(), figure(unsigned(averages_in(board.uart_output()).back()))) << "drawn during the hold";
    const unsigned trip_to = seconds_of(trip_time());
    const unsigned clock_to = seconds_of(time_of_day());
    ASSERT_TRUE(board.keypad().key_down(5));
    key(5, false);
    run_ms(200);
    EXPECT_GE(trip_to - trip_from, 3u) << "the trip time during the hold";
    EXPECT_LE(trip_to - trip_from, 5u);
    EXPECT_GE(clock_to - clock_from, 3u) << "the time of day during the hold";
    EXPECT_LE(clock_to - clock_from, 5u);
    EXPECT_GE(led_changes, 3u) << "the left LED follows the revolutions";
    EXPECT_EQ(u8("standby"), 0);
    EXPECT_EQ(u8("config"), 0);

    // The hold is timed as before: 4 s of key 0 enter standby.
    press(0, 4000);
    EXPECT_EQ(u8("standby"), 1);
}

TEST_F(PanelTruthTest, BouncingKeysHeldInRidingAndStandbyCountOnce)
{
    // The press is read at its interrupt and the release at the next one:
    // contact bursts at either end count as nothing more.
    ride(26);
    board.keypad().set_bounce(ms(5));
    const size_t from = board.uart_output().size();
    press(5, 3500);
    press(0, 3500);
    ASSERT_EQ(u8("standby"), 1);
    run_ms(2000);
    press(0, 3500);
    EXPECT_EQ(u8("standby"), 0);
    ASSERT_TRUE(wait_uart(" Keypad => Down \n"));
    run_ms(2000);
    const std::string out = without_revolutions(board.uart_output().substr(from));
    static const std::regex kTick(" velMed = [ -][0-9]+ \n");
    EXPECT_EQ(std::regex_replace(out, kTick, ""),
              " Keypad => Up \n Keypad => Up \n Lee interrupci\xF3n \n cuenta 3 segundos \n Keypad => Down \n");
    next_tick();
    const unsigned t = trip_seconds();
    next_tick();
    EXPECT_EQ(trip_seconds(), t + 1) << "riding, the tick runs";
}

TEST_F(PanelTruthTest, ATimerThreeDelayWhileRidingLeavesTheRevolutionsAsTheyWere)
{
    ride(26);
    next_tick();
    const size_t from = board.uart_output().size();
    // Called from where the main loop is, with interrupts served meanwhile.
    const struct { const char* fn; uint32_t n; double ms; } delays[] = {
        {"timer3_delay_ms", 1500, 1500}, {"timer3_delay_s", 2, 2000}, {"timer3_delay_ms", 700, 700}};
    for (const auto& d : delays) {
        settle();
        while (board.cpu().cpsr() & 0x80)
            run_ms(0.01);
        const double t0 = now_ms();
        call(d.fn, {d.n});
        EXPECT_NEAR(now_ms() - t0, d.ms, d.ms / 50) << d.fn;
    }
    run_ms(3000);
    EXPECT_EQ(harness.read_register(reg::TCFG0) >> 8 & 0xff, 199u) << "the stopwatch's prescaler";
    const std::vector<Revolution> revs = revolutions_in(board.uart_output().substr(from));
    ASSERT_GE(revs.size(), 10u);
    for (const Revolution& r : revs) {
        EXPECT_NEAR(r.time, 7200, 1);
        EXPECT_EQ(r.velocidad, 102);
    }
    next_tick();
    EXPECT_EQ(spd(), "10.2");
}

} // namespace
} // namespace velora::test
