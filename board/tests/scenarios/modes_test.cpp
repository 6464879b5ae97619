// The operating modes from power-on: key 0 held more than 3000 ms switches
// between riding and standby, key 1 held asks for the set-up screens, any
// other press changes nothing. Checked on UART0, the panel, the LED and
// the trip the firmware keeps.
#include "scenario.h"

namespace velora::test {
namespace {

constexpr uint32_t kSby = 0x0c210000, kSbyNeg = 0x0c220000;

// A key held this long is measured by the keypad's stopwatch, started a few
// tens of microseconds after the press and stopped at the release, as
// 3000 ms, or 3001 ms: the threshold is "more than 3000".
constexpr double kHeld3000 = 3000.5, kHeld3001 = 3001.5;
constexpr double kLongHold = 3500;

class ModesTest : public RideTest {
protected:
    void SetUp() override
    {
        RideTest::SetUp();
        boot_to_riding({2, 1, 15, 1, 0, 0, 26});
        run_ms(2000);
    }
    bool in_standby() { return u8("standby") != 0; }
    // Riding to standby with key 0, through the two standby pictures.
    void enter_standby()
    {
        press(0, kLongHold);
        ASSERT_TRUE(in_standby());
        run_ms(2000);
    }
    // The frame buffer a wallpaper gives: rows bottom-up, bytes complemented.
    std::vector<uint8_t> wallpaper_frame(uint32_t bmp)
    {
        const uint32_t pixels = bmp + harness.read32(bmp + 10);
        std::vector<uint8_t> f(38400);
        for (unsigned y = 0; y < 240; ++y)
            for (unsigned x = 0; x < 160; ++x)
                f[(239 - y) * 160 + x] = uint8_t(~harness.read8(pixels + y * 160 + x));
        return f;
    }
    std::vector<uint8_t> frame()
    {
        std::vector<uint8_t> f(38400);
        for (unsigned i = 0; i < f.size(); ++i)
            f[i] = harness.read8(addr("lcd_buffer") + i);
        return f;
    }
    bool riding_display_shown()
    {
        const PanelText p = panel();
        return p.text_at(15, 30, 3, kDouble) == "AVG" && p.text_at(15, 105, 3, kDouble) == "SPD" &&
               p.text_at(15, 182, 3, kDouble) == "DST";
    }
    // The counts of the keypad's stopwatch (timer 3), stopped at the
    // release: the length of the press as the keypad measured it.
    int measured_press() { return 65535 - int(harness.read_register(reg::TCNTO3)); }
    // What the handlers and the main loop say, without the revolutions and
    // ticks that go on being traced while a key is held.
    std::string new_mode_uart()
    {
        static const std::regex kTick(" velMed = [ -][0-9]+ \n");
        return std::regex_replace(without_revolutions(new_uart()), kTick, "");
    }
    unsigned led_changes(double during_ms)
    {
        unsigned changes = 0;
        bool led = board.led_left();
        for (double t = 0; t < during_ms; t += 10) {
            run_ms(10);
            if (board.led_left() != led) {
                led = !led;
                ++changes;
            }
        }
        return changes;
    }
};

TEST_F(ModesTest, KeyZeroHeld3000msStaysInRidingAnd3001msEntersStandby)
{
    new_uart();
    press(0, kHeld3000);
    EXPECT_FALSE(in_standby());
    const int counts = measured_press();
    EXPECT_GE(counts, 30000);
    EXPECT_LT(counts, 30010) << "measured as 3000 ms";
    EXPECT_EQ(new_uart().find("Keypad"), std::string::npos);

    press(0, kHeld3001);
    EXPECT_TRUE(in_standby());
    EXPECT_EQ(new_mode_uart(), " Keypad => Up \n") << "the handler's trace";
    run_ms(200);
    EXPECT_EQ(new_mode_uart(), " Keypad => Up \n") << "and the main loop's";
}

TEST_F(ModesTest, KeyZeroHeld3000msStaysInStandbyAnd3001msLeavesIt)
{
    enter_standby();
    new_uart();
    press(0, kHeld3000);
    EXPECT_TRUE(in_standby());
    EXPECT_EQ(new_uart(), " Lee interrupci\xF3n \n");
    press(0, kHeld3001);
    EXPECT_FALSE(in_standby());
    EXPECT_TRUE(wait_uart(" Keypad => Down \n"));
    EXPECT_EQ(without_revolutions(new_uart()).substr(0, 57),
              " Lee interrupci\xF3n \n cuenta 3 segundos \n Keypad => Down \n");
}

TEST_F(ModesTest, StandbyShowsItsPicturesThenOnlyTheClock)
{
    press(0, kLongHold, 0);
    // The handler returns 100 ms after the release; the main loop then
    // copies sby (about 130 ms), waits 300 ms, copies sbyneg, waits 1 s.
    run_ms(100 + 300);
    EXPECT_TRUE(frame() == wallpaper_frame(kSby)) << "sby";
    run_ms(700);
    EXPECT_TRUE(frame() == wallpaper_frame(kSbyNeg)) << "sbyneg";
    run_ms(1500);
    const std::array<uint8_t, 7> r = board.rtc().time_registers();
    char clock[8];
    std::snprintf(clock, sizeof clock, "%02x:%02x", r[2], r[1]);
    EXPECT_EQ(standby_clock(), clock);
    EXPECT_EQ(std::string(clock), "01:00");
    const PanelText p = panel();
    EXPECT_EQ(p.ink_count(0, 0, 320, 240), p.ink_count(120, 112, 80, 32)) << "nothing but the clock";
}

TEST_F(ModesTest, StandbyMeasuresNothingYetTheLedFollowsTheRevolutions)
{
    enter_standby();
    const uint32_t dst = u32("dst");
    const uint16_t speed = u16("velocidad");
    const uint32_t t = addr("rtc_time_trans");
    const uint32_t trip = harness.read32(t) & 0xffffff;   // sec, min, hour
    new_uart();
    const unsigned changes = led_changes(7200);
    EXPECT_NEAR(double(changes), 10.0, 1.0) << "one a revolution, every 0.72 s";
    EXPECT_EQ(u32("dst"), dst);
    EXPECT_EQ(u16("velocidad"), speed);
    EXPECT_EQ(new_uart(), "") << "no revolution traced, no tick";
    EXPECT_EQ(harness.read32(t) & 0xffffff, trip) << "the trip time stands";
}

TEST_F(ModesTest, LeavingStandbyRestartsTheTrip)
{
    ASSERT_GT(u32("dst"), 0u);
    enter_standby();
    press(0, kLongHold);
    EXPECT_FALSE(in_standby());
    EXPECT_EQ(u32("dst") % 2057, 0u);
    EXPECT_LE(u32("dst"), 2057u) << "restarted; at most the revolution waiting since the press";
    ASSERT_TRUE(wait_uart(" Keypad => Down \n"));
    next_tick();
    EXPECT_TRUE(riding_display_shown());
    EXPECT_EQ(trip_time(), "00:00:01");
    EXPECT_EQ(avg(), "--.-");
    const std::vector<Revolution> revs = revolutions_in(board.uart_output());
    EXPECT_EQ(spd(), figure(unsigned(last(revs).velocidad))) << "the last speed measured";
    for (int i = 0; i < 29; ++i)
        next_tick();
    EXPECT_EQ(trip_time(), "00:00:30");
    EXPECT_EQ(avg(), "--.-");
    next_tick();
    EXPECT_NE(avg(), "--.-");
    EXPECT_EQ(avg(), figure(unsigned(last(averages_in(board.uart_output())))));
}

TEST_F(ModesTest, OtherKeysAndShortHoldsChangeNothing)
{
    new_uart();
    for (unsigned k = 2; k < 16; ++k)
        press(k, kHeld3001 + 100);
    press(1, kHeld3000);
    press(0, 2000);
    EXPECT_FALSE(in_standby());
    EXPECT_EQ(u8("config"), 0);
    const std::string out = new_uart();
    EXPECT_EQ(out.find("Keypad =>"), std::string::npos);
    EXPECT_EQ(out.find("Cambiamos"), std::string::npos);
    EXPECT_TRUE(riding_display_shown());

    enter_standby();
    new_uart();
    const unsigned keys[] = {2, 7, 0xf};
    for (unsigned k : keys)
        press(k, kHeld3001 + 100);
    press(1, kHeld3000);
    EXPECT_TRUE(in_standby());
    EXPECT_EQ(u8("config"), 0);
    std::string expected;
    for (size_t i = 0; i < std::size(keys) + 1; ++i)
        expected += " Lee interrupci\xF3n \n";
    EXPECT_EQ(new_uart(), expected);
}

TEST_F(ModesTest, KeyOneHeldInRidingRunsTheSetupScreensAgain)
{
    press(1, kLongHold);
    ASSERT_TRUE(wait_uart(" Cambiamos config \n", 10));
    ASSERT_TRUE(wait_uart(" Keypad => fecha \n", 2000));
    run_ms(500);
    // Every entry starts from the fixed values, not from what was entered.
    EXPECT_EQ(text(96, 80, 8, kDouble), "01/01/15");
    EXPECT_EQ(text(96, 150, 8, kDouble), "00:00:00");
    tap(1, 6);
    ASSERT_TRUE(wait_uart(" Keypad => Rueda \n"));
    EXPECT_EQ(u8("WSize"), 14) << "the wheel screen starts at 14 inches";
    tap(1);
    ASSERT_TRUE(wait_uart(" Keypad => Down \n"));
    EXPECT_EQ(u8("WSize"), 43);
    EXPECT_FALSE(in_standby());
    EXPECT_EQ(u8("config"), 0);
    next_tick();
    EXPECT_TRUE(riding_display_shown());
    EXPECT_EQ(avg(), "--.-");
    const std::string trip = trip_time();
    EXPECT_TRUE(trip == "00:00:01" || trip == "00:00:02") << trip;
    EXPECT_EQ(time_of_day().substr(0, 5), "00:00") << "the clock set to the entered 00:00:00";
}

TEST_F(ModesTest, KeyOneHeldInStandbyRunsTheSetupScreensAndReturnsToStandby)
{
    enter_standby();
    new_uart();
    press(1, kLongHold);
    EXPECT_TRUE(wait_uart(" Lee interrupci\xF3n \n Cambiamos config \n", 10));
    ASSERT_TRUE(wait_uart(" Keypad => fecha \n", 2000));
    run_ms(500);
    EXPECT_EQ(text(64, 30, 11, kDouble), "  Set time:");
    tap(1, 6);
    ASSERT_TRUE(wait_uart(" Keypad => Rueda \n"));
    tap(0, 12);
    tap(1);
    ASSERT_TRUE(wait_uart(" Keypad => Up \n"));
    EXPECT_TRUE(in_standby());
    EXPECT_EQ(u8("WSize"), 81);
    run_ms(3000);
    EXPECT_EQ(standby_clock(), "00:00");
    const PanelText p = panel();
    EXPECT_EQ(p.ink_count(0, 0, 320, 240), p.ink_count(120, 112, 80, 32)) << "the standby screen";
    const uint32_t t = addr("rtc_time_trans");
    EXPECT_EQ(harness.read8(t) + harness.read8(t + 1) + harness.read8(t + 2), 0) << "no tick in standby";
    EXPECT_EQ(u32("dst"), 0u) << "no revolution measured in standby";
    // Back to riding as from any standby.
    press(0, kLongHold);
    ASSERT_TRUE(wait_uart(" Keypad => Down \n"));
    next_tick();
    EXPECT_TRUE(riding_display_shown());
}

TEST_F(ModesTest, AStandbyLeftWhileItsPicturesShowEndsInAWorkingRidingMode)
{
    // The main loop carries out the change it has begun: leaving standby
    // during the standby pictures gives the full riding mode afterwards
    // (display redrawn, clock tick open), not a blank screen.
    press(0, kLongHold, 200);
    ASSERT_TRUE(in_standby());
    press(0, kLongHold);
    EXPECT_FALSE(in_standby());
    run_ms(3000);
    next_tick();
    EXPECT_TRUE(riding_display_shown());
    const std::string first = trip_time();
    next_tick();
    next_tick();
    EXPECT_NE(trip_time(), first) << "the trip clock ticks";
}

} // namespace
} // namespace velora::test
