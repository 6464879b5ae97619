// The set-up screens as the rider uses them at power-on: the date and time
// entered field by field with keys 0 (next value) and 1 (confirm), then the
// wheel diameter, which becomes the circumference the trip is measured with.
#include "scenario.h"

namespace velora::test {
namespace {

// rtc_time_act: sec, min, hour, mday, wday, mon, year.
enum TimeField : unsigned { kSec, kMin, kHour, kMday, kWday, kMon, kYear };

class SetupTest : public RideTest {
protected:
    void open_date_screen()
    {
        ASSERT_TRUE(wait_uart(" Keypad => fecha \n"));
        run_ms(300);   // the first pass of the screen loop has drawn everything
    }
    void set_field(TimeField f, uint8_t v) { harness.write8(addr("rtc_time_act") + f, v); }
    uint8_t field(TimeField f) { return harness.read8(addr("rtc_time_act") + f); }
    std::string date_line() { return text(96, 80, 8, kDouble); }
    std::string time_line() { return text(96, 150, 8, kDouble); }
};

TEST_F(SetupTest, DateScreenStartsFromTheFixedValues)
{
    open_date_screen();
    EXPECT_EQ(text(64, 30, 11, kDouble), "  Set time:");
    EXPECT_EQ(date_line(), "01/01/15");
    EXPECT_EQ(time_line(), "00:00:00");
    EXPECT_EQ(u8("estado"), 0);
}

TEST_F(SetupTest, EveryFieldWrapsAndShowsOneDigitValuesWithALeadingZero)
{
    struct Case {
        TimeField field;
        uint8_t last, after;   // key 0 on the last value gives `after`
        unsigned x, y;         // first cell of the field
    };
    const Case cases[] = {
        {kMday, 31, 1, 96, 80}, {kMon, 12, 1, 144, 80},  {kYear, 99, 0, 192, 80},
        {kHour, 23, 0, 96, 150}, {kMin, 59, 0, 144, 150}, {kSec, 59, 0, 192, 150},
    };
    open_date_screen();
    for (unsigned estado = 0; estado < 6; ++estado) {
        const Case& c = cases[estado];
        SCOPED_TRACE("estado " + std::to_string(estado));
        ASSERT_EQ(u8("estado"), estado);
        set_field(c.field, 4);
        tap(0);
        EXPECT_EQ(field(c.field), 5);
        EXPECT_EQ(text(c.x, c.y, 2, kDouble), "05") << "a one-digit value: 0, then the digit";
        set_field(c.field, c.last);
        run_ms(50);
        EXPECT_EQ(text(c.x, c.y, 2, kDouble), std::to_string(c.last));
        tap(0);
        EXPECT_EQ(field(c.field), c.after);
        EXPECT_EQ(text(c.x, c.y, 2, kDouble), "0" + std::to_string(c.after));
        tap(1);
    }
    EXPECT_TRUE(wait_uart(" Keypad => Rueda \n", 1000));
}

TEST_F(SetupTest, SixPressesOfKeyOneEndTheDateScreenAndOtherKeysChangeNothing)
{
    open_date_screen();
    for (unsigned k = 2; k < 16; ++k)
        tap(k);
    EXPECT_EQ(u8("estado"), 0);
    EXPECT_EQ(date_line(), "01/01/15");
    EXPECT_EQ(time_line(), "00:00:00");
    for (unsigned n = 1; n <= 5; ++n) {
        tap(1);
        EXPECT_EQ(u8("estado"), n);
    }
    run_ms(500);
    EXPECT_EQ(text(64, 30, 11, kDouble), "  Set time:") << "still on the date screen after five";
    EXPECT_EQ(board.uart_output().find("Rueda"), std::string::npos);
    tap(1);
    EXPECT_TRUE(wait_uart(" Keypad => Rueda \n", 1000));
    run_ms(800);
    EXPECT_EQ(text(22, 80, 17), "Wheel size (inch)");
    EXPECT_EQ(text(40, 100, 2, kDouble), "14");
    for (unsigned k = 2; k < 16; ++k)
        tap(k);
    EXPECT_EQ(u8("WSize"), 14) << "keys 2 to f on the wheel screen";
    EXPECT_EQ(u8("estado"), 0);
}

TEST_F(SetupTest, TheClockIsSetAsEntered)
{
    // Day 31 is accepted with month 2; the day of the week stays 0.
    enter_setup({31, 2, 26, 23, 59, 50, 26});
    const std::array<uint8_t, 7> r = board.rtc().time_registers();   // BCDSEC .. BCDYEAR
    EXPECT_EQ(r[1], 0x59);
    EXPECT_EQ(r[2], 0x23);
    EXPECT_EQ(r[3], 0x31);
    EXPECT_EQ(r[4], 0x00);
    EXPECT_EQ(r[5], 0x02);
    EXPECT_EQ(r[6], 0x26);
    EXPECT_GE(r[0], 0x50);
    EXPECT_LE(r[0], 0x53) << "seconds since the date screen ended";
    ASSERT_TRUE(wait_uart(" Keypad => Down \n"));
    run_ms(300);
    // The panel as it settles, against the clock when it has settled.
    const std::string shown = time_of_day();
    const std::array<uint8_t, 7> now = board.rtc().time_registers();
    char expected[16];
    std::snprintf(expected, sizeof expected, "23:59:%02x", now[0]);
    EXPECT_EQ(shown, expected) << "the riding display shows the clock";
}

TEST_F(SetupTest, AKeyLetGoBeforeTheScanIsReportedEvenWithoutTheTrace)
{
    // The matrix is read 60 ms after the press: a key let go at 45 ms
    // gives no key. The report does not depend on DEBUG; nothing changes.
    open_date_screen();
    set_u8("DEBUG", 0);
    new_uart();
    press(0, 45);
    EXPECT_EQ(new_uart(), "  - KEYPAD FAILURE\n");
    EXPECT_EQ(u8("estado"), 0);
    EXPECT_EQ(date_line(), "01/01/15");
    tap(1, 6);
    EXPECT_FALSE(wait_uart(" Keypad => Rueda \n", 2000)) << "no trace without DEBUG";
    run_ms(800);
    EXPECT_EQ(text(22, 80, 17), "Wheel size (inch)");
    press(1, 45);
    EXPECT_EQ(new_uart(), "  - KEYPAD FAILURE\n");
    EXPECT_EQ(u8("estado"), 0) << "still on the wheel screen";
}

TEST_F(SetupTest, AKeyZeroRightAfterTheWheelConfirmationKeepsTheCircumference)
{
    // Until the riding mode installs its own keypad handler the wheel
    // screen's handler stays; a key 0 then must not step the circumference
    // (81 would become 14) as if it still were a diameter.
    open_date_screen();
    tap(1, 6);
    ASSERT_TRUE(wait_uart(" Keypad => Rueda \n"));
    tap(0, 12);
    tap(1);
    EXPECT_EQ(u8("WSize"), 81);
    EXPECT_EQ(board.uart_output().find(" Keypad => Down \n"), std::string::npos) << "still setting up the riding display";
    tap(0);
    ASSERT_TRUE(wait_uart(" Keypad => Down \n"));
    EXPECT_EQ(u8("WSize"), 81);
}

struct WheelCase {
    unsigned taps;          // key 0 presses on the wheel screen
    const char* shown;      // the diameter the screen shows then
    unsigned circumference; // WSize once confirmed, inch
};

std::ostream& operator<<(std::ostream& os, const WheelCase& c) { return os << c.taps << " presses"; }

class WheelSizeTest : public SetupTest, public ::testing::WithParamInterface<WheelCase> {};

TEST_P(WheelSizeTest, DiameterBecomesTheCircumference)
{
    const WheelCase& c = GetParam();
    open_date_screen();
    tap(1, 6);
    ASSERT_TRUE(wait_uart(" Keypad => Rueda \n"));
    run_ms(800);
    tap(0, c.taps);
    EXPECT_EQ(text(40, 100, 2, kDouble), c.shown);
    tap(1);
    ASSERT_TRUE(wait_uart(" Keypad => Down \n"));
    EXPECT_EQ(u8("WSize"), c.circumference);
    ASSERT_TRUE(wait_uart(" WSize = ", 2000));
    EXPECT_TRUE(wait_uart(" " + std::to_string(c.circumference) + "\" \n", 10)) << "the revolution trace";
}

INSTANTIATE_TEST_SUITE_P(Wheels, WheelSizeTest,
                         ::testing::Values(WheelCase{0, "14", 43}, WheelCase{12, "26", 81}, WheelCase{18, "32", 100},
                                           WheelCase{19, "14", 43}),
                         [](const auto& info) {
                             return std::string(info.param.shown) + "inchAfter" + std::to_string(info.param.taps) +
                                    "Presses";
                         });

} // namespace
} // namespace velora::test

namespace velora::test {
namespace {

// Bouncing keys: the keypad driver's delays outlast the bursts, so each
// press still steps a field once.
TEST_F(SetupTest, BouncingKeysAreReadOncePerPress)
{
    board.keypad().set_bounce(ms(5));
    enter_setup({12, 3, 16, 1, 2, 3, 20});
    const std::array<uint8_t, 7> r = board.rtc().time_registers();
    EXPECT_EQ(r[1], 0x02);
    EXPECT_EQ(r[2], 0x01);
    EXPECT_EQ(r[3], 0x12);
    EXPECT_EQ(r[5], 0x03);
    EXPECT_EQ(r[6], 0x16);
    ASSERT_TRUE(wait_uart(" Keypad => Down \n"));
    EXPECT_EQ(u8("WSize"), 62) << "20 inches: a circumference of 62.8 in whole inches";
}

} // namespace
} // namespace velora::test
