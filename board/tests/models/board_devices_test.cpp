// The board's LEDs, push buttons and 8-segment display alone on the ports.
#include "model_bench.h"
#include "s3c44b0x/io_ports.h"
#include "s3cev40/leds.h"
#include "s3cev40/push_buttons.h"
#include "s3cev40/segs.h"
#include "sim/event_log.h"

#include <cstdio>
#include <string>

namespace velora::test {
namespace {

// Wires the LEDs and buttons to a real port model and checks them from both sides: register writes
// must light LEDs, and button presses must move the pins' input levels. The segment display takes
// its writes directly. All three report to one event log, kept in a temporary file that logged()
// reads back as text.
class BoardDevicesTest : public ::testing::Test, protected ModelBench {
protected:
    BoardDevicesTest()
    {
        log_ = std::tmpfile();
        events.open(log_);
        buttons.reset();
    }
    ~BoardDevicesTest() override
    {
        // The log must let go of the file before it is closed, or a later event would be written
        // to a closed stream.
        events.open(nullptr);
        std::fclose(log_);
    }
    std::string logged()
    {
        std::fflush(log_);
        std::rewind(log_);
        std::string text;
        // An int, so that a 0xff byte is not taken for EOF. Reading up to EOF also lets the stream
        // be written again without another seek.
        for (int c; (c = std::fgetc(log_)) != EOF;)
            text.push_back(char(c));
        return text;
    }
    EventLog events{clock};
    // The devices below hold on to the ports and the log, so both are declared first and destroyed
    // last.
    IoPorts ports{intc, {irq::EINT0, irq::EINT1, irq::EINT2, irq::EINT3}, irq::EINT4567};
    Leds leds{ports, events};
    PushButtons buttons{clock, ports, events};
    Segs segs{events};
    FILE* log_ = nullptr;
};

TEST_F(BoardDevicesTest, AnLedIsLitWhileItsPinIsAnOutputDrivenLow)
{
    using P = IoPorts;
    ports.write(P::PDATB, 4, 0);
    EXPECT_FALSE(leds.lit(Leds::Left)) << "an input pin lights nothing";
    // A 0 bit in PCONB makes the pin an output. PDATB already holds 0, so both LEDs light without
    // another data write.
    ports.write(P::PCONB, 4, P::kPconbBits & ~(1u << Leds::kPins[Leds::Left]) & ~(1u << Leds::kPins[Leds::Right]));
    EXPECT_TRUE(leds.lit(Leds::Left));
    EXPECT_TRUE(leds.lit(Leds::Right));
    ports.write(P::PDATB, 4, 1u << Leds::kPins[Leds::Right]);
    EXPECT_TRUE(leds.lit(Leds::Left));
    EXPECT_FALSE(leds.lit(Leds::Right));
    const std::string log = logged();
    EXPECT_NE(log.find("led left on"), std::string::npos);
    EXPECT_NE(log.find("led right off"), std::string::npos);
}

TEST_F(BoardDevicesTest, AButtonPullsItsPinLowAndItsBounceSettlesAtTheBounceTime)
{
    const unsigned pin = PushButtons::kPins[PushButtons::Left];
    buttons.set(PushButtons::Left, true);
    EXPECT_FALSE(ports.input_level(IoPorts::G, pin));
    EXPECT_TRUE(ports.input_level(IoPorts::G, PushButtons::kPins[PushButtons::Right]));
    buttons.set(PushButtons::Left, false);
    EXPECT_TRUE(ports.input_level(IoPorts::G, pin));

    buttons.set_bounce(ms(4));
    buttons.set(PushButtons::Left, true);
    // With a bounce of 4 ms, N/8 is 0.5 ms, so 0.75 ms falls in the open phase. The next 3.5 ms
    // reach 4.25 ms, past the end of the bounce.
    run_for(ms(0.75));
    EXPECT_TRUE(ports.input_level(IoPorts::G, pin)) << "bounced open at N/8";
    run_for(ms(3.5));
    EXPECT_FALSE(ports.input_level(IoPorts::G, pin)) << "settled closed at N";
    EXPECT_TRUE(buttons.down(PushButtons::Left));
    const std::string log = logged();
    size_t presses = 0;
    for (size_t at = 0; (at = log.find("button left down", at)) != std::string::npos; ++at)
        ++presses;
    // One press came before set_bounce() and one after it.
    EXPECT_EQ(presses, 2u) << "each press logged once, its bounces not:\n" << log;
}

TEST_F(BoardDevicesTest, TheSegmentDisplayShowsTheLastByteWritten)
{
    segs.write(0, 1, 0x75);
    EXPECT_EQ(segs.value(), 0x75);
    EXPECT_TRUE(segs.lit(Segs::a));
    EXPECT_FALSE(segs.lit(Segs::b));
    EXPECT_NE(logged().find("segs 0x75"), std::string::npos);
    segs.reset();
    EXPECT_EQ(segs.value(), 0);
    EXPECT_FALSE(segs.written());
}

} // namespace
} // namespace velora::test
