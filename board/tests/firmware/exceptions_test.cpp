// Exceptions and interrupts as the chip enters them, with small routines of
// testsupport.S: an access nothing answers (or a store to the ROM) enters no
// abort, reads 0 and is one guest error naming the pc; a source set to FIQ in
// INTMOD raises FIQ; a waiting interrupt is taken at the instruction after
// the one that clears the I bit.
#include "fixture.h"

#include <fmt/format.h>

namespace velora::test {
namespace {

constexpr uint32_t kDataAbortSlot = reg::ISR_TABLE + 0x10;
constexpr uint32_t kFiqSlot = reg::ISR_TABLE + 0x1c;
constexpr unsigned kTimer0 = irq::TIMER0;
constexpr uint32_t kTimer0Slot = reg::ISR_TABLE + 0x20 + 4 * kTimer0;

class ExceptionsTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        start_up();
    }
};

TEST_F(ExceptionsTest, AccessesNothingAnswersEnterNoAbortAndAreOneGuestErrorEach)
{
    // A data abort handler that would note LR_abt: it never runs.
    harness.write32(kDataAbortSlot, Support::kNoteAbort);
    harness.write32(Support::kAbortLr, 0);
    struct Case { const char* what; uint32_t routine; uint32_t address; uint32_t returned; const char* says; };
    const Case cases[] = {
        {"load from an empty bank", Support::kLoadR0, 0x20000000, 0, "load from an empty address at 0x20000000"},
        {"load past the RAM", Support::kLoadR0, 0x0c800000, 0, "load from an empty address at 0xc800000"},
        {"load from the SRAM's place with nothing there", Support::kLoadR0, 0x10004000, 0,
         "load from an empty address at 0x10004000"},
        {"store to the boot ROM", Support::kStoreR0, 0x00000100, 0x00000100, "store to read-only memory at 0x100"},
        {"store to an empty bank", Support::kStoreR0, 0x30000000, 0x30000000, "store to an empty address"},
        {"store past the RAM", Support::kStoreR0, 0x0c900000, 0x0c900000, "store to an empty address"},
    };
    unsigned errors = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t rom_before = board.word_at(c.address);
        const auto returned = harness.call_address(c.routine, {c.address, 0x12345678}, ms(20));
        ASSERT_TRUE(returned.has_value());
        EXPECT_EQ(*returned, c.returned) << "a load reads 0";
        EXPECT_EQ(board.word_at(c.address), rom_before) << "the ROM keeps its word";
        EXPECT_EQ(board.guest_errors().guest_errors(), ++errors);
        const std::string& line = board.guest_errors().last();
        EXPECT_EQ(line.find(std::string("guest error: bus: ") + c.says), 0u) << line;
        EXPECT_NE(line.find(fmt::format(", pc 0x{:08x}, at ", c.routine)), std::string::npos) << line;
    }
    expect_guest_errors(errors);
    EXPECT_EQ(harness.read32(Support::kAbortLr), 0u) << "no abort was entered";
    EXPECT_EQ(uart(), "") << "no fatal handler ran";
}

TEST_F(ExceptionsTest, ASourceSetToFiqInIntmodRaisesFiq)
{
    // Timer 0's source in FIQ mode, FIQ enabled in INTCON and in the CPU:
    // its handler runs from the FIQ slot; the IRQ slot's dummy never runs.
    harness.write32(kFiqSlot, Support::kCountIrq);
    harness.write32(Support::kIrqCount, 0);
    harness.write32(Support::kIrqClear, 1u << kTimer0);
    harness.write_register(reg::INTMOD, 1u << kTimer0);
    harness.write_register(reg::INTCON, 0);   // vectored, IRQ and FIQ on
    harness.write_register(reg::INTMSK, ~((1u << kTimer0) | InterruptController::BIT_GLOBAL) & 0x07ffffff);
    board.cpu().set_reg(Reg::CPSR, board.cpu().cpsr() & ~kCpsrF);
    EXPECT_FALSE(board.intc().fiq_asserted());
    board.intc().raise(kTimer0);
    EXPECT_TRUE(board.intc().fiq_asserted());
    EXPECT_FALSE(board.intc().irq_asserted()) << "a FIQ source does not drive IRQ";
    idle(ms(1));
    EXPECT_EQ(harness.read32(Support::kIrqCount), 1u);
    EXPECT_EQ(uart(), "") << "no dummy handler ran";

    // With FIQ off in INTCON the source waits.
    harness.write_register(reg::INTCON, 1);
    board.intc().raise(kTimer0);
    idle(ms(1));
    EXPECT_EQ(harness.read32(Support::kIrqCount), 1u);
    EXPECT_FALSE(board.intc().fiq_asserted());
}

TEST_F(ExceptionsTest, AWaitingInterruptIsTakenRightAfterTheIBitClears)
{
    ASSERT_TRUE(board.cpu().samples_interrupts()) << board.cpu().engine_name();
    // Timer 0 pending while IRQ is off; irq_window clears I and counts r1
    // up from 0: the handler must see r1 = 0, before the first add.
    harness.write32(kTimer0Slot, Support::kNoteR1);
    harness.write32(Support::kSeenR1, 0xffffffff);
    harness.write32(Support::kIrqClear, 1u << kTimer0);
    harness.write_register(reg::INTMSK, ~((1u << kTimer0) | InterruptController::BIT_GLOBAL) & 0x07ffffff);
    board.cpu().set_reg(Reg::CPSR, board.cpu().cpsr() | kCpsrI);
    board.intc().raise(kTimer0);
    ASSERT_EQ(harness.call_address(Support::kIrqWindow, {}, ms(20)), 3u);
    EXPECT_EQ(harness.read32(Support::kSeenR1), 0u);
}

TEST_F(ExceptionsTest, AHandlerClearingWhatIIsprHoldsIsEnteredOncePerSourceInPriorityOrder)
{
    // Timers 0 and 1 both pending; I_PSLV orders them, in vectored and
    // non-vectored mode alike. Each entry sees the one source in service.
    const uint32_t t0 = irq::bit(irq::TIMER0), t1 = irq::bit(irq::TIMER1);
    const struct { uint32_t intcon, pslv, first, second; } cases[] = {
        {1, 0x1b1b1b1b, t0, t1}, {1, 0xe4e4e4e4, t1, t0},
        {1 | 4, 0x1b1b1b1b, t0, t1}, {1 | 4, 0xe4e4e4e4, t1, t0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "INTCON " << c.intcon << " I_PSLV " << std::hex << c.pslv);
        for (const unsigned slot : {0x18u, 0x20u + 4 * irq::TIMER0, 0x20u + 4 * irq::TIMER1})
            harness.write32(reg::ISR_TABLE + slot, Support::kIsprLog);
        harness.write32(Support::kIsprSeen, 0);
        harness.write_register(reg::INTCON, c.intcon);
        harness.write_register(reg::I_PSLV, c.pslv);
        harness.write_register(reg::INTMSK, 0x07ffffff & ~(t0 | t1 | InterruptController::BIT_GLOBAL));
        board.cpu().set_reg(Reg::CPSR, board.cpu().cpsr() | kCpsrI);
        board.intc().raise(irq::TIMER1);
        board.intc().raise(irq::TIMER0);
        EXPECT_EQ(harness.read_register(reg::I_ISPR), 0u) << "pending is not in service";
        board.cpu().set_reg(Reg::CPSR, board.cpu().cpsr() & ~kCpsrI);
        idle(ms(1));
        ASSERT_EQ(harness.read32(Support::kIsprSeen), 2u) << "one entry per source";
        EXPECT_EQ(harness.read32(Support::kIsprSeen + 4), c.first);
        EXPECT_EQ(harness.read32(Support::kIsprSeen + 8), c.second);
        EXPECT_EQ(harness.read_register(reg::INTPND) & (t0 | t1), 0u);
        EXPECT_EQ(harness.read_register(reg::I_ISPR), 0u);
    }
    EXPECT_EQ(uart(), "") << "no dummy handler ran";
}

} // namespace
} // namespace velora::test
