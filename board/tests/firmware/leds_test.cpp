// The LEDs on port B pins 9 and 10 (lit by a low pin) as the firmware's
// driver switches them, the software copy it keeps, the LED events; and the
// 8-segment display as the front ends show it.
#include "fixture.h"

#include <cstdio>

namespace velora::test {
namespace {

// Bit 0 is the left LED and bit 1 the right, the same order that pins() gives for port pins 9 and
// 10.
constexpr uint32_t kLeftLed = 1, kRightLed = 2, kBoth = 3;
constexpr uint32_t SEGS = 0x02140000;

// Each test captures the board's events in a memory stream. It is opened after start_up, so the
// log holds only what the test itself causes.
class LedsTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        start_up();
        events_ = open_memstream(&log_, &log_size_);
        board.events().open(events_);
    }
    void TearDown() override
    {
        // Detached first, so the board has no pointer to the stream once it is closed.
        board.events().open(nullptr);
        std::fclose(events_);
        std::free(log_);
    }
    std::string log()
    {
        // The text pointer and size of a memory stream are valid only after a flush, and the
        // pointer can change as the log grows.
        std::fflush(events_);
        return std::string(log_, log_size_);
    }
    uint32_t pins() { return harness.read_register(reg::PDATB) >> 9 & 3; }

    FILE* events_ = nullptr;
    char* log_ = nullptr;
    size_t log_size_ = 0;
};

TEST_F(LedsTest, MasksSwitchThePinsAndTheStatusTakesOneLed)
{
    // Each step gives the state expected afterwards, which the pins, the board model and
    // led_status must all agree on.
    struct Step { const char* fn; uint32_t led; bool left, right; };
    const Step steps[] = {
        {"leds_init", 0, false, false},
        {"led_on", kLeftLed, true, false},
        {"led_on", kBoth, true, true},
        {"led_off", kRightLed, true, false},
        {"led_off", kRightLed, true, false},   // already off: nothing changes
        {"led_toggle", kRightLed, true, true},
        {"led_toggle", kRightLed, true, false},
        {"led_toggle", kBoth, false, true},
        {"led_off", kBoth, false, false},
    };
    for (const Step& s : steps) {
        call(s.fn, {s.led});
        const std::string what = std::string(s.fn) + "(" + std::to_string(s.led) + ")";
        EXPECT_EQ(board.led_left(), s.left) << what;
        EXPECT_EQ(board.led_right(), s.right) << what;
        // A lit LED is a zero bit: with left on and right off the pins read 2.
        EXPECT_EQ(pins(), (s.left ? 0u : 1u) | (s.right ? 0u : 2u)) << what << ": a low pin lights an LED";
        EXPECT_EQ(call("led_status", {kLeftLed}), s.left ? 1u : 0u) << what;
        EXPECT_EQ(call("led_status", {kRightLed}), s.right ? 1u : 0u) << what;
        EXPECT_EQ(call("led_status", {kBoth}), 0u) << what << ": the status takes one LED";
    }
    // Toggling both in the state left on, right off produces two events, left first. leds_init and
    // the repeated led_off add none.
    const std::string expected[] = {"led left on", "led right on", "led right off", "led right on",
                                    "led right off", "led left off", "led right on", "led right off"};
    std::string ev = log();
    size_t at = 0;
    for (const std::string& e : expected) {
        // Each search starts after the previous match, which enforces the order; the count below
        // then rules out extra events.
        at = ev.find(" " + e + "\n", at);
        ASSERT_NE(at, std::string::npos) << e << " in order in\n" << ev;
        ++at;
    }
    EXPECT_EQ(std::count(ev.begin(), ev.end(), '\n'), 8) << "one event per change\n" << ev;
}

TEST_F(LedsTest, InitTurnsBothOffWhateverWasLit)
{
    call("leds_init");
    call("led_on", {kBoth});
    // The second call finds both LEDs lit, so it has to switch them off itself, and led_status
    // must follow.
    call("leds_init");
    EXPECT_FALSE(board.led_left());
    EXPECT_FALSE(board.led_right());
    EXPECT_EQ(call("led_status", {kLeftLed}), 0u);
    // A zero bit in PCONB makes the pin an output; 0x600 is bits 9 and 10.
    EXPECT_EQ(harness.read_register(reg::PCONB) & 0x600, 0u) << "pins 9 and 10 are outputs";
}

TEST_F(LedsTest, SegmentDisplayShowsTheBitsAsSegments)
{
    harness.write_register(SEGS, 0x75);   // the fatal pattern
    const auto lit = board.segs().lit_segments();
    std::string names;
    for (unsigned s = 0; s < Segs::kSegments; ++s)
        if (lit[s])
            names += Segs::kSegmentNames[s];
    // 0x75 has bits 0, 2, 4, 5 and 6 set, which light these five segments; b, d and the point stay
    // dark.
    EXPECT_EQ(names, "acefg");
    harness.write_register(SEGS, 0x80);
    EXPECT_TRUE(board.segs().lit(Segs::dp));
    EXPECT_FALSE(board.segs().lit(Segs::a));
    EXPECT_NE(log().find(" segs 0x75\n"), std::string::npos) << log();
}

} // namespace
} // namespace velora::test
