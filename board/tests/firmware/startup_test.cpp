// System start-up: the chip state after sys_init and the handler table.
#include "fixture.h"

namespace velora::test {
namespace {

using StartupTest = FirmwareTest;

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
        const uint32_t out = board.ports().output_mask(port);
        EXPECT_EQ(board.ports().pin_levels(port) & out, out) << "port " << char('A' + p);
    }
}

TEST_F(StartupTest, HandlerTableHoldsEveryDummyHandler)
{
    harness.write32(reg::ISR_TABLE + 0x14, 0xdeadbeef);
    call("sys_init");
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
    harness.write32(reg::ISR_TABLE + 0x20 + 4 * 13, Support::kCountIrq);   // pISR_TIMER0
    harness.write32(Support::kIrqClear, 1u << 13);
    board.intc().raise(13);
    idle(ms(50));
    EXPECT_EQ(harness.read32(Support::kIrqCount), 0u);
    EXPECT_NE(board.intc().pending() & (1u << 13), 0u) << "the request stays latched while masked";
    EXPECT_EQ(uart(), "");
    // Unmasking it alone is not enough while BIT_GLOBAL is set ...
    harness.write_register(reg::INTMSK, 0x07ffffff & ~(1u << 13));
    idle(ms(10));
    EXPECT_EQ(harness.read32(Support::kIrqCount), 0u);
    // ... clearing BIT_GLOBAL as well lets the latched request through once.
    harness.write_register(reg::INTMSK, 0x03ffffff & ~(1u << 13));
    idle(ms(10));
    EXPECT_EQ(harness.read32(Support::kIrqCount), 1u);
    EXPECT_EQ(board.intc().pending() & (1u << 13), 0u);
}

} // namespace
} // namespace velora::test
