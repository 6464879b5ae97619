// System start-up: the chip state after sys_init and the handler table.
#include "fixture.h"

namespace velora::test {
namespace {

using StartupTest = FirmwareTest;

// Compares the special registers with fixed values after one sys_init call, then checks the clock
// model and the CPU mode, so a setting that is written correctly but has the wrong effect also
// shows. UBRDIV0 can be worked out: 34 + 1 = 35, and 64 MHz / (16 * 35) gives about 114286 baud.
TEST_F(StartupTest, RegistersAfterSysInit)
{
    call("sys_init");
    struct { uint32_t address; uint32_t value; const char* name; } expected[] = {
        {reg::WTCON, 0, "WTCON"},         {reg::INTMSK, 0x07ffffff, "INTMSK"},
        {reg::LOCKTIME, 0xfff, "LOCKTIME"}, {reg::PLLCON, 0x38021, "PLLCON"},
        {reg::CLKSLOW, 8, "CLKSLOW"},     {reg::CLKCON, 0x7ff8, "CLKCON"},
        {reg::SBUSCON, 0x8000001b, "SBUSCON"}, {reg::SYSCFG, 0, "SYSCFG"},
        {reg::I_PMST, 0x1f1b, "I_PMST"},  {reg::I_PSLV, 0x1b1b1b1b, "I_PSLV"},
        {reg::INTMOD, 0, "INTMOD"},       {reg::INTCON, 1, "INTCON"},
        {reg::PCONA, 0xfe, "PCONA"},      {reg::PCONB, 0x14f, "PCONB"},
        {reg::PCONC, 0x5ff555ff, "PCONC"}, {reg::PUPC, 0x94fb, "PUPC"},
        {reg::PCOND, 0xaaaa, "PCOND"},    {reg::PUPD, 0xff, "PUPD"},
        {reg::PCONE, 0x255a9, "PCONE"},   {reg::PUPE, 0x1fb, "PUPE"},
        {reg::PCONF, 0x251a, "PCONF"},    {reg::PUPF, 0x74, "PUPF"},
        {reg::PCONG, 0xf5ff, "PCONG"},    {reg::PUPG, 0x30, "PUPG"},
        {reg::EXTINT, 0x22000220, "EXTINT"},
        {reg::ULCON0, 3, "ULCON0"},       {reg::UCON0, 5, "UCON0"},
        {reg::UFCON0, 1, "UFCON0"},       {reg::UMCON0, 0, "UMCON0"},
        {reg::UBRDIV0, 34, "UBRDIV0"},
    };
    for (const auto& e : expected)
        EXPECT_EQ(harness.read_register(e.address), e.value) << e.name;
    // The clock that follows from the PLL and divider settings, not a register value; the baud
    // rate and the timer counts are worked out from it.
    EXPECT_EQ(board.clkpower().mclk_hz(), 64000000u);
    // Supervisor mode, IRQ enabled, FIQ disabled.
    const uint32_t cpsr = board.cpu().cpsr();
    EXPECT_EQ(cpsr & 0x1f, 0x13u);
    EXPECT_EQ(cpsr & kCpsrI, 0u);
    EXPECT_NE(cpsr & kCpsrF, 0u);
}

TEST_F(StartupTest, EveryOutputPinIsHighAfterSysInit)
{
    call("sys_init");
    for (unsigned p = IoPorts::A; p < IoPorts::kPorts; ++p) {
        const auto port = IoPorts::Port(p);
        // Input pins are masked out because their level is set from outside; a port without
        // outputs compares 0 with 0 and passes.
        const uint32_t out = board.ports().output_mask(port);
        EXPECT_EQ(board.ports().pin_levels(port) & out, out) << "port " << char('A' + p);
    }
}

TEST_F(StartupTest, HandlerTableHoldsEveryDummyHandler)
{
    // Marks word 5 (0x14 = 4 * 5) before sys_init runs, so that a table fill running straight
    // through the gap would show as an overwritten marker.
    harness.write32(reg::ISR_TABLE + 0x14, 0xdeadbeef);
    call("sys_init");
    // The position in this list is the word offset in the table, so the order matters. Interrupt
    // sources begin at index 8, byte offset 0x20: TIMER0 is source 13 and stands at index 8 + 13 =
    // 21. The nullptr keeps the gap at index 5.
    const char* slots[] = {"RESET", "UNDEF", "SWI", "PABORT", "DABORT", nullptr, "IRQ", "FIQ",
                           "ADC", "RTC", "UTXD1", "UTXD0", "SIO", "IIC", "URXD1", "URXD0",
                           "TIMER5", "TIMER4", "TIMER3", "TIMER2", "TIMER1", "TIMER0", "UERR01", "WDT",
                           "BDMA1", "BDMA0", "ZDMA1", "ZDMA0", "TICK", "PB", "ETHERNET", "TS",
                           "KEYPAD", "USB"};
    for (unsigned i = 0; i < std::size(slots); ++i) {
        const uint32_t slot = reg::ISR_TABLE + 4 * i;
        if (!slots[i]) {
            EXPECT_EQ(harness.read32(slot), 0xdeadbeefu) << "the word after pISR_DABORT is no slot";
            continue;
        }
        EXPECT_EQ(harness.read32(slot), addr(std::string("isr_") + slots[i] + "_dummy")) << slots[i];
    }
}

TEST_F(StartupTest, MaskedSourceNeverReachesItsHandler)
{
    call("sys_init");
    // Has to follow sys_init, which fills this slot with the dummy handler.
    harness.write32(reg::ISR_TABLE + 0x20 + 4 * 13, Support::kCountIrq);   // pISR_TIMER0
    harness.write32(Support::kIrqClear, irq::bit(irq::TIMER0));
    board.intc().raise(13);
    idle(ms(50));
    EXPECT_EQ(harness.read32(Support::kIrqCount), 0u);
    EXPECT_NE(board.intc().pending() & (irq::bit(irq::TIMER0)), 0u) << "the request stays latched while masked";
    EXPECT_EQ(uart(), "");
    // Unmasking it alone is not enough while BIT_GLOBAL is set ...
    harness.write_register(reg::INTMSK, 0x07ffffff & ~(irq::bit(irq::TIMER0)));
    idle(ms(10));
    EXPECT_EQ(harness.read32(Support::kIrqCount), 0u);
    // ... clearing BIT_GLOBAL as well lets the latched request through once.
    harness.write_register(reg::INTMSK, 0x03ffffff & ~(irq::bit(irq::TIMER0)));
    idle(ms(10));
    // Exactly 1 also shows that the request was cleared: one left pending would bring the handler
    // back as soon as it returned.
    EXPECT_EQ(harness.read32(Support::kIrqCount), 1u);
    EXPECT_EQ(board.intc().pending() & (irq::bit(irq::TIMER0)), 0u);
}

// The boot code hands over with the watchdog running. A program that never
// stops it is reset about 1.06 s after power-on, through the boot code with
// RAM kept; sys_init's first step stops it.
class WatchdogStartupTest : public FirmwareTest {
protected:
    // The address of a RAM word, not its content; SetUp fills it so that a test can see whether
    // RAM outlives a reset.
    static constexpr uint32_t kMarker = 0x0c500000;

    // Parks the CPU in the boot ROM's idle loop and runs until the boot code
    // enters the image again, or `limit`.
    bool reentered_within(Picos limit)
    {
        // Parked here, the CPU does nothing about the watchdog, so arriving at the image base
        // means that a reset led through the boot code. The PC is set on each call, which lets a
        // test wait for several resets in a row. The limit is a span and is added to the current
        // simulated time; running out of it returns false.
        board.cpu().set_reg(Reg::PC, Board::kIdleLoop);
        return board.run_to(board.clock().now() + limit, Board::kImageBase) == Board::Stop::ReachedExit;
    }
    std::string events_text()
    {
        // Flushes what the board has logged but stdio still buffers, then reads from the
        // beginning. The read ends at end of file, so later events are appended after it.
        std::fflush(events_);
        std::rewind(events_);
        std::string text;
        // An int, so that a byte of 0xff is not taken for EOF.
        for (int c; (c = std::fgetc(events_)) != EOF;)
            text.push_back(char(c));
        return text;
    }
    void SetUp() override
    {
        FirmwareTest::SetUp();
        events_ = std::tmpfile();
        // The log starts after the base set-up, so it holds this test's events and not those of
        // the set-up.
        board.events().open(events_);
        harness.write32(kMarker, 0x5a5a1234);
    }
    void TearDown() override
    {
        // Detaches the board before the file is closed; otherwise a later event would be written
        // to a closed stream.
        board.events().open(nullptr);
        std::fclose(events_);
        FirmwareTest::TearDown();
    }
    // Opened in SetUp and closed in TearDown by the fixture; the board just writes to it in
    // between.
    FILE* events_ = nullptr;
};

TEST_F(WatchdogStartupTest, AProgramThatNeverStopsTheWatchdogIsResetThroughTheBootCode)
{
    const Picos start = board.clock().now();
    ASSERT_TRUE(reentered_within(seconds(1.1))) << "no reset within 1.1 s of power-on";
    // 0x8000 counts of 129 x 16 MCLK periods at 64 MHz.
    EXPECT_NEAR(double(board.clock().now() - start) / double(kPicosPerSecond), 1.0568, 0.002);
    EXPECT_EQ(board.watchdog_resets(), 1u);
    EXPECT_NE(events_text().find("reset watchdog"), std::string::npos);
    EXPECT_EQ(harness.read32(kMarker), 0x5a5a1234u) << "RAM is kept through the reset";
    // With about 1.06 s gone, one full second has been counted; a clock restarted by the reset
    // would still show 0.
    EXPECT_EQ(board.rtc().time_registers()[0], 0x01) << "the RTC on its battery counts on";
    EXPECT_EQ(board.cpu().cpsr() & 0x1f, 0x13u) << "entered again in supervisor mode";
    // The high byte 0x80 is 128, one less than the 129 in the period above.
    EXPECT_EQ(harness.read_register(reg::WTCON), 0x8021u) << "and the watchdog runs again";
    ASSERT_TRUE(reentered_within(seconds(1.1)));
    EXPECT_EQ(board.watchdog_resets(), 2u) << "every time";
}

TEST_F(WatchdogStartupTest, SysInitStopsTheWatchdog)
{
    call("sys_init");
    // Three seconds cover more than two watchdog periods of 1.057 s, so a watchdog left running
    // would have reset the board within the wait.
    EXPECT_FALSE(reentered_within(seconds(3)));
    EXPECT_EQ(board.watchdog_resets(), 0u);
    EXPECT_EQ(events_text().find("reset watchdog"), std::string::npos);
}

} // namespace
} // namespace velora::test
