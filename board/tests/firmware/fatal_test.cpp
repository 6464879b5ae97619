// Unexpected exceptions and interrupts: each ends in its dummy handler,
// which names itself on UART0, shows 0x75 and stops the system.
#include "fixture.h"

namespace velora::test {
namespace {

// The chip raises no aborts: their handlers are entered directly.
enum class Trigger { Source, Undefined, Swi, NonVectoredIrq, Direct };

struct FatalCase {
    const char* slot;
    Trigger trigger;
    unsigned source = 0;
};

std::ostream& operator<<(std::ostream& os, const FatalCase& c) { return os << c.slot; }

class FatalTest : public FirmwareTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalTest, DummyHandlerReportsItselfAndStops)
{
    const FatalCase& c = GetParam();
    start_up();
    const std::string handler = std::string("isr_") + c.slot + "_dummy";
    std::optional<uint32_t> returned;
    switch (c.trigger) {
    case Trigger::Source:
    case Trigger::NonVectoredIrq:
        if (c.trigger == Trigger::NonVectoredIrq)
            harness.write_register(reg::INTCON, 1 | 4);
        board.intc().raise(c.source);
        harness.write_register(reg::INTMSK, ~((1u << c.source) | InterruptController::BIT_GLOBAL) & 0x07ffffff);
        idle(ms(20));
        break;
    case Trigger::Undefined: returned = harness.call_address(Support::kUndefined, {}, ms(20)); break;
    case Trigger::Swi: returned = harness.call_address(Support::kSwi, {}, ms(20)); break;
    case Trigger::Direct: {
        // Entered as the exception would enter it: its mode, IRQ and FIQ off.
        const std::string slot = c.slot;
        const uint32_t mode = slot == "FIQ" ? 0x11 : slot == "PABORT" || slot == "DABORT" ? 0x17 : 0x13;
        board.cpu().set_reg(Reg::CPSR, (board.cpu().cpsr() & ~0x1fu) | mode | kCpsrI | kCpsrF);
        returned = harness.call(handler, {}, ms(20));
        break;
    }
    }
    EXPECT_FALSE(returned.has_value()) << "a dummy handler never returns";
    EXPECT_EQ(uart(), "\n\n*** ERROR FATAL: ejecutando " + handler);
    EXPECT_EQ(board.segs().value(), 0x75);
    harness.run_for(ms(100));
    EXPECT_TRUE(board.halted());
    EXPECT_EQ(uart(), "\n\n*** ERROR FATAL: ejecutando " + handler) << "nothing runs after the stop";
}

const FatalCase kCases[] = {
    {"RESET", Trigger::Direct},       {"UNDEF", Trigger::Undefined},
    {"SWI", Trigger::Swi},            {"PABORT", Trigger::Direct},
    {"DABORT", Trigger::Direct},      {"IRQ", Trigger::NonVectoredIrq, irq::TIMER0},
    {"FIQ", Trigger::Direct},
    {"ADC", Trigger::Source, irq::ADC},      {"RTC", Trigger::Source, irq::RTC},      {"UTXD1", Trigger::Source, irq::UTXD1},
    {"UTXD0", Trigger::Source, irq::UTXD0},  {"SIO", Trigger::Source, irq::SIO},      {"IIC", Trigger::Source, irq::IIC},
    {"URXD1", Trigger::Source, irq::URXD1},  {"URXD0", Trigger::Source, irq::URXD0},  {"TIMER5", Trigger::Source, irq::TIMER5},
    {"TIMER4", Trigger::Source, irq::TIMER4}, {"TIMER3", Trigger::Source, irq::TIMER3}, {"TIMER2", Trigger::Source, irq::TIMER2},
    {"TIMER1", Trigger::Source, irq::TIMER1}, {"TIMER0", Trigger::Source, irq::TIMER0}, {"UERR01", Trigger::Source, irq::UERR01},
    {"WDT", Trigger::Source, irq::WDT},      {"BDMA1", Trigger::Source, irq::BDMA1},  {"BDMA0", Trigger::Source, irq::BDMA0},
    {"ZDMA1", Trigger::Source, irq::ZDMA1},  {"ZDMA0", Trigger::Source, irq::ZDMA0},  {"TICK", Trigger::Source, irq::TICK},
    {"PB", Trigger::Source, irq::EINT4567},  {"ETHERNET", Trigger::Source, irq::EINT3}, {"TS", Trigger::Source, irq::EINT2},
    {"KEYPAD", Trigger::Source, irq::EINT1}, {"USB", Trigger::Source, irq::EINT0},
};

INSTANTIATE_TEST_SUITE_P(AllSlots, FatalTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.slot); });

using FatalOrderTest = FirmwareTest;

TEST_F(FatalOrderTest, HighestPendingSourceIsServedFirst)
{
    start_up();
    board.intc().raise(3);
    board.intc().raise(20);
    board.intc().raise(9);
    harness.write_register(reg::INTMSK, 0);
    idle(ms(20));
    EXPECT_EQ(uart(), "\n\n*** ERROR FATAL: ejecutando isr_TICK_dummy");
}

TEST_F(FatalOrderTest, HandlerSeesTheInterruptedRegisters)
{
    // The dispatcher must hand over r0-r12, sp and lr of the interrupted code
    // untouched: count_irq saves and restores r0-r2 only, so a caller whose
    // registers change across an interrupt would see it here.
    start_up();
    harness.write32(reg::ISR_TABLE + 0x20 + 4 * 13, Support::kCountIrq);
    harness.write32(Support::kIrqClear, irq::bit(irq::TIMER0));
    call("timer0_open_ms", {Support::kCountIrq, 5, 1});
    // sw_delay_ms keeps its count in registers and on the stack; if an
    // interrupt corrupted either, the delay would be far off.
    const Picos before = board.clock().now();
    call("sw_delay_ms", {200});
    const double took = double(board.clock().now() - before) / double(kPicosPerMs);
    EXPECT_NEAR(took, 200.0, 3.0);
    EXPECT_NEAR(double(harness.read32(Support::kIrqCount)), 40.0, 1.0);
}

} // namespace
} // namespace velora::test
