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
    {"DABORT", Trigger::Direct},      {"IRQ", Trigger::NonVectoredIrq, 13},
    {"FIQ", Trigger::Direct},
    {"ADC", Trigger::Source, 0},      {"RTC", Trigger::Source, 1},     {"UTXD1", Trigger::Source, 2},
    {"UTXD0", Trigger::Source, 3},    {"SIO", Trigger::Source, 4},     {"IIC", Trigger::Source, 5},
    {"URXD1", Trigger::Source, 6},    {"URXD0", Trigger::Source, 7},   {"TIMER5", Trigger::Source, 8},
    {"TIMER4", Trigger::Source, 9},   {"TIMER3", Trigger::Source, 10}, {"TIMER2", Trigger::Source, 11},
    {"TIMER1", Trigger::Source, 12},  {"TIMER0", Trigger::Source, 13}, {"UERR01", Trigger::Source, 14},
    {"WDT", Trigger::Source, 15},     {"BDMA1", Trigger::Source, 16},  {"BDMA0", Trigger::Source, 17},
    {"ZDMA1", Trigger::Source, 18},   {"ZDMA0", Trigger::Source, 19},  {"TICK", Trigger::Source, 20},
    {"PB", Trigger::Source, 21},      {"ETHERNET", Trigger::Source, 22}, {"TS", Trigger::Source, 23},
    {"KEYPAD", Trigger::Source, 24},  {"USB", Trigger::Source, 25},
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
    harness.write32(Support::kIrqClear, 1u << 13);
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
