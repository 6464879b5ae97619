// The same image and inputs give the same run, however the front end cuts
// it into pieces (the window runs frame by frame, the command line in
// chunks, the tests in calls).
#include "fixture.h"

namespace velora::test {
namespace {

struct Outcome {
    uint64_t instructions;
    Picos now;
    std::string uart;
};

Outcome run_main(Picos piece)
{
    Board board;
    Harness harness{board};
    board.load_image(VELORA_ELF);
    load_wallpapers(board, VELORA_WALLPAPERS);
    board.power_on();
    const Picos end = seconds(4);
    while (board.clock().now() < end)
        harness.run_until(std::min(end, board.clock().now() + piece));
    return {board.cpu().instructions(), board.clock().now(), board.uart_output()};
}

TEST(Determinism, WhereRunsAreCutChangesNothing)
{
    const Outcome whole = run_main(seconds(4));
    ASSERT_FALSE(whole.uart.empty());
    for (Picos piece : {ms(10), ms(1.7), Picos(3 * kPicosPerUs)}) {
        const Outcome cut = run_main(piece);
        EXPECT_EQ(cut.instructions, whole.instructions) << piece;
        EXPECT_EQ(cut.now, whole.now) << piece;
        EXPECT_EQ(cut.uart, whole.uart) << piece;
    }
}

TEST(Determinism, DelayLastsTheSameInAnyPieces)
{
    Picos reference = 0;
    for (Picos piece : {seconds(1), ms(1), Picos(3 * kPicosPerUs)}) {
        Board board;
        Harness harness{board};
        board.load_image(VELORA_ELF);
        harness.boot_to_entry();
        const Picos start = board.clock().now();
        EXPECT_FALSE(harness.call("sw_delay_ms", {100}, kPicosPerUs).has_value());
        while (board.cpu().pc() != Board::kCallReturn)
            harness.run_until(board.clock().now() + piece);
        const Picos took = board.clock().now() - start;
        if (!reference)
            reference = took;
        EXPECT_EQ(took, reference) << piece;
    }
}

} // namespace
} // namespace velora::test
