// The I/O ports and the clock block alone: pins, external interrupt
// triggers, EXTINTPND; MCLK from the PLL and the slow clock.
#include "model_bench.h"
#include "s3c44b0x/io_ports.h"

#include <string>

namespace velora::test {
namespace {

using P = IoPorts;

// Exercises the port block and the clock block through their register interface, with no CPU
// running. A test writes registers or calls `drive()` on a pin, then checks what comes out:
// register reads, the request bits in the interrupt controller and the changes reported by
// callbacks. The fixture shares the bench's `intc` and `errors` with `ports`, so a request raised
// by a pin shows in `pending()` and a bad access shows in the error count. GoogleTest builds the
// fixture anew for each test, while the clock test makes its own log and block.
class PortsModelTest : public ::testing::Test, protected ModelBench {
protected:
    PortsModelTest()
    {
        ports.attach(errors);
        // Logs a change as port letter, old value and new value in decimal with a trailing space,
        // such as "G247>246 ". The letter comes from adding the port's number to 'A', so the
        // enumerators must stay in alphabetical order from A = 0.
        ports.on_output_change.push_back([this](P::Port port, uint32_t before, uint32_t after) {
            changes += std::string(1, char('A' + port)) + std::to_string(before) + ">" + std::to_string(after) + " ";
        });
    }
    uint32_t reg(uint32_t r) { return ports.read(r, 4); }
    bool pending(unsigned bit) { return intc.pending() >> bit & 1; }
    // EINT0 to EINT3 have a request bit each, while EINT4 to EINT7 go to one shared bit and are
    // told apart by EXTINTPND.
    P ports{intc, {irq::EINT0, irq::EINT1, irq::EINT2, irq::EINT3}, irq::EINT4567};
    std::string changes;
};

TEST_F(PortsModelTest, DataReadsTheLatchOnOutputsAndThePinsElsewhere)
{
    EXPECT_EQ(reg(P::PDATG), 0xffu) << "inputs at reset, idle high";
    ports.drive(P::G, 3, false);
    EXPECT_EQ(reg(P::PDATG), 0xf7u);
    ports.write(P::PDATG, 4, 0x00);
    EXPECT_EQ(reg(P::PDATG), 0xf7u) << "the latch does not reach input pins";
    EXPECT_EQ(changes, "");
    // Pins 0 and 3 become outputs while the latch holds 0, and the other fields stay 0, so those
    // pins remain inputs. Of the pulled-up 0xff, bit 3 was already driven low (0xf7) and bit 0 now
    // falls too, giving 0xf6.
    ports.write(P::PCONG, 4, P::PCON_PIN.at(0, 2).of(P::kOutput) | P::PCON_PIN.at(3, 2).of(P::kOutput));
    EXPECT_EQ(reg(P::PDATG), 0xf6u) << "pins 0 and 3 show the latch";
    EXPECT_EQ(changes, "G247>246 ") << "pin 3 was already low";
    // Port B has one configuration bit per pin and a clear bit means output, so clearing bit 9
    // alone must give a mask with just pin 9.
    ports.write(P::PCONB, 4, 0x7ff & ~(1u << 9));
    EXPECT_EQ(ports.output_mask(P::B), 1u << 9);
    // The three-bit fields begin at pin 5, so index 2 is pin 7.
    ports.write(P::PCONF, 4, P::PCON_F_HIGH.at(2, 3).of(P::kOutput));
    EXPECT_EQ(ports.output_mask(P::F), 1u << 7) << "port F's pins 5..8 have three bits each";
}

TEST_F(PortsModelTest, RegistersResetAsTheChipAndKeepOnlyTheirBits)
{
    // Register, its reset value, what it keeps of all ones (a PDAT reads its
    // pins: on inputs pulled up, on outputs the latch, so all ones either way).
    const struct { uint32_t reg, reset, bits; } cases[] = {
        {P::PCONA, 0x3ff, 0x3ff},          {P::PDATA, 0x3ff, 0x3ff},      {P::PCONB, 0x7ff, 0x7ff},
        {P::PDATB, 0x7ff, 0x7ff},          {P::PCONC, 0xaaaaaaaa, 0xffffffff}, {P::PDATC, 0xffff, 0xffff},
        {P::PUPC, 0, 0xffff},              {P::PCOND, 0, 0xffff},         {P::PDATD, 0xff, 0xff},
        {P::PUPD, 0, 0xff},                {P::PCONE, 0, 0x3ffff},        {P::PDATE, 0x1ff, 0x1ff},
        {P::PUPE, 0, 0x1ff},               {P::PCONF, 0, 0x3fffff},       {P::PDATF, 0x1ff, 0x1ff},
        {P::PUPF, 0, 0x1ff},               {P::PCONG, 0, 0xffff},         {P::PDATG, 0xff, 0xff},
        {P::PUPG, 0, 0xff},                {P::SPUCR, 0x4, 0x7},          {P::EXTINT, 0, 0x77777777},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reg(c.reg), c.reset) << std::hex << c.reg;
    // Each PCON row comes before its PDAT row, so the data register is tested with the pins
    // already switched by the all-ones configuration.
    for (const auto& c : cases) {
        ports.write(c.reg, 4, 0xffffffff);
        EXPECT_EQ(reg(c.reg), c.bits) << std::hex << c.reg;
    }
    ports.reset();
    for (const auto& c : cases)
        EXPECT_EQ(reg(c.reg), c.reset) << std::hex << c.reg << " after a reset";
    // Writing bits a register does not keep drops them quietly and is not a guest error.
    EXPECT_EQ(errors.guest_errors(), 0u);
}

TEST_F(PortsModelTest, ExtintSelectsTheTriggerOfEachLine)
{
    constexpr unsigned kEint0 = irq::EINT0;
    const struct { uint32_t trigger; bool at_rest, on_fall, held_low, on_rise; const char* name; } cases[] = {
        {0, false, true, true, false, "low level"},
        {1, true, false, false, true, "high level"},
        {2, false, true, false, false, "falling edge"},
        {4, false, false, false, true, "rising edge"},
        {6, false, true, false, true, "both edges"},
    };
    ports.write(P::PCONG, 4, P::PCON_PIN.of(P::kFunction2));   // PG0: EINT0
    // Each case starts with pin 0 high, at first from the idle level and later because the
    // previous case ended by driving it high.
    for (const auto& c : cases) {
        ports.write(P::EXTINT, 4, P::TRIGGER.of(c.trigger));
        // Clears what the last case left, after the new trigger is in place so that the old one
        // cannot raise it again. A high-level trigger is still met here and stays pending through
        // the clear.
        intc.write(InterruptController::I_ISPC, 4, 1u << kEint0);
        EXPECT_EQ(pending(kEint0), c.at_rest) << c.name;
        intc.write(InterruptController::I_ISPC, 4, 1u << kEint0);
        // For the high level the clear just before has no lasting effect, so a false result here
        // means the request goes away with the level.
        ports.drive(P::G, 0, false);
        EXPECT_EQ(pending(kEint0), c.on_fall) << c.name;
        // With the pin still low, a low-level trigger asserts again after the clear, but an edge
        // trigger needs a new edge.
        intc.write(InterruptController::I_ISPC, 4, 1u << kEint0);
        EXPECT_EQ(pending(kEint0), c.held_low) << c.name;
        intc.write(InterruptController::I_ISPC, 4, 1u << kEint0);
        ports.drive(P::G, 0, true);
        EXPECT_EQ(pending(kEint0), c.on_rise) << c.name;
    }
    // PG0 goes back to a plain input, still high, so the fall below would match the falling-edge
    // trigger if the pin function were ignored.
    ports.write(P::PCONG, 4, 0);
    ports.write(P::EXTINT, 4, P::TRIGGER.of(2));
    intc.write(InterruptController::I_ISPC, 4, 1u << kEint0);
    ports.drive(P::G, 0, false);
    EXPECT_FALSE(pending(kEint0)) << "a pin not in its EINT function raises nothing";
}

TEST_F(PortsModelTest, Eint4To7SetTheirFlagAndShareOneRequest)
{
    constexpr unsigned kShared = irq::EINT4567;
    ports.write(P::PCONG, 4, P::PCON_PIN.at(6, 2).of(P::kFunction2) | P::PCON_PIN.at(7, 2).of(P::kFunction2));
    ports.write(P::EXTINT, 4, P::TRIGGER.at(6, 4).of(2) | P::TRIGGER.at(7, 4).of(2));
    // EINT7 is bit 7 - 4 = 3 of EXTINTPND. EINT6 is armed as well but does not move, so its bit 2
    // must stay clear.
    ports.drive(P::G, 7, false);
    EXPECT_EQ(reg(P::EXTINTPND), 1u << 3);
    EXPECT_TRUE(pending(kShared));
    ports.write(P::EXTINTPND, 4, 0);
    EXPECT_EQ(reg(P::EXTINTPND), 1u << 3) << "writing 0 clears nothing";
    // A flag is cleared by writing 1 to it. The request in the controller is separate state and is
    // cleared through I_ISPC below.
    ports.write(P::EXTINTPND, 4, 1u << 3);
    EXPECT_EQ(reg(P::EXTINTPND), 0u);
    intc.write(InterruptController::I_ISPC, 4, 1u << kShared);
    EXPECT_FALSE(pending(kShared));
    ports.read(0x60, 4);
    EXPECT_EQ(errors.guest_errors(), 1u) << "no register there";
}

TEST(ClockPowerModel, MclkFollowsThePllAndTheSlowClock)
{
    GuestErrorLog errors(nullptr);
    ClockPower clk;
    clk.attach(errors);
    unsigned changes = 0;
    clk.on_mclk_change.push_back([&] { ++changes; });
    EXPECT_EQ(clk.mclk_hz(), 64000000u) << "as the boot code leaves it";
    // The PLL gives 8 MHz * m / (p * 2^s), where m is MDIV + 8 and p is PDIV + 2: 8 * 64 / (4 * 2)
    // = 64 MHz. In slow mode the input is divided by twice SLOW_VAL, so 4 gives 1 MHz.
    const struct { uint32_t pllcon, clkslow; uint64_t hz; } cases[] = {
        {0x38021, 8, 64000000},                                   // m 64, p 4, s 1
        {ClockPower::MDIV.of(0x20) | ClockPower::PDIV.of(1), 8, 106666666},   // m 40, p 3, s 0
        {0x38021, ClockPower::SLOW_BIT.of(1) | 4, 1000000},       // CLKIN / 8
        {0x38021, ClockPower::SLOW_BIT.of(1), 8000000},           // SLOW_VAL 0: CLKIN
    };
    for (const auto& c : cases) {
        clk.write(ClockPower::PLLCON, 4, c.pllcon);
        clk.write(ClockPower::CLKSLOW, 4, c.clkslow);
        EXPECT_EQ(clk.mclk_hz(), c.hz) << std::hex << c.pllcon << " " << c.clkslow;
        // The period is in whole picoseconds, rounded to nearest: 64 MHz gives 15625.
        EXPECT_EQ(clk.mclk_period(), (kPicosPerSecond + c.hz / 2) / c.hz);
    }
    // The first case repeats the current settings and reports nothing. The third reports twice,
    // because restoring PLLCON returns to 64 MHz before CLKSLOW selects 1 MHz.
    EXPECT_EQ(changes, 4u) << "64 MHz -> 106.7 MHz -> 1 MHz -> 8 MHz";
    clk.write(ClockPower::CLKCON, 4, 0xffffffff);
    EXPECT_EQ(clk.read(ClockPower::CLKCON, 4), 0x7fffu);
    clk.read(0x10, 4);
    EXPECT_EQ(errors.guest_errors(), 1u);
}

} // namespace
} // namespace velora::test
