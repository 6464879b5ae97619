// The CPU's debugging stops on the real firmware, through the board's run
// loop as the gdb server drives it: a breakpoint stops before its
// instruction, a watchpoint after the access, a step runs exactly its
// count, and the run goes on as it would have without the stops.
#include "s3cev40/board.h"
#include "s3cev40/wallpapers.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

struct Ride {
    Board board;
    Ride()
    {
        board.load_image(VELORA_ELF);
        load_wallpapers(board, VELORA_WALLPAPERS);
        board.power_on();
        board.guest_errors().set_output(nullptr);
    }
    uint32_t sym(const char* name) { return board.symbol(name); }
};

constexpr Picos kEnd = 2700 * kPicosPerMs;   // start-up picture, the first screen and its trace

TEST(DebugStops, BreakpointsWatchpointsAndStepsLeaveTheUartOutputAsItWas)
{
    Ride plain;
    plain.board.run_until(kEnd);
    ASSERT_FALSE(plain.board.uart_output().empty());

    Ride debugged;
    Board& b = debugged.board;
    Cpu& cpu = b.cpu();
    // Inside a block: two instructions after the store of a character into
    // UTXH0 in the string output.
    uint32_t put = 0;
    for (uint32_t a = debugged.sym("uart0_puts"); a < debugged.sym("uart0_puts") + 64 && !put; a += 4)
        if ((b.word_at(a) & 0x0ff00fff) == 0x05800020)   // str rX, [rY, #0x20]
            put = a + 8;
    ASSERT_NE(put, 0u);
    cpu.set_breakpoint(put, true);
    cpu.set_watchpoint(0x01d00020, 4, WatchKind::Write, true);   // UTXH0
    unsigned breaks = 0, watches = 0, steps = 0;
    while (b.clock().now() < kEnd) {
        if (b.run_to(kEnd, Board::kCallReturn) != Board::Stop::Debug)
            continue;
        if (b.debug_end() == RunEnd::Breakpoint) {
            ++breaks;
            EXPECT_EQ(cpu.pc(), put);
            // Three instructions, one at a time and then together.
            const uint64_t before = cpu.instructions();
            cpu.set_instruction_limit(before + 1);
            ASSERT_EQ(b.run_to(kEnd, Board::kCallReturn), Board::Stop::Debug);
            EXPECT_EQ(b.debug_end(), RunEnd::StepLimit);
            cpu.set_instruction_limit(before + 3);
            ASSERT_EQ(b.run_to(kEnd, Board::kCallReturn), Board::Stop::Debug);
            cpu.set_instruction_limit(Cpu::kNoLimit);
            EXPECT_EQ(cpu.instructions(), before + 3);
            ++steps;
        } else if (b.debug_end() == RunEnd::Watchpoint) {
            ++watches;
            EXPECT_EQ(cpu.watch_hit().address, 0x01d00020u);
            EXPECT_TRUE(cpu.watch_hit().write);
            // Stopped after the store: the character is on its way.
            EXPECT_GT(b.uart().tx_waiting() + (b.uart().tx_idle() ? 0 : 1), 0u);
        }
    }
    EXPECT_GT(breaks, 0u);
    EXPECT_EQ(watches, plain.board.uart_output().size());
    EXPECT_EQ(steps, breaks);
    EXPECT_EQ(b.uart_output(), plain.board.uart_output());

    // Cleared, nothing stops any more.
    cpu.set_breakpoint(put, false);
    cpu.set_watchpoint(0x01d00020, 4, WatchKind::Write, false);
    EXPECT_EQ(b.run_to(kEnd + 100 * kPicosPerMs, Board::kCallReturn), Board::Stop::Deadline);
}

} // namespace
} // namespace velora
