// Letting time pass between debugger-style calls: however finely the idle
// time is cut, every interrupt that comes in it is served to its end.
#include "fixture.h"

namespace velora::test {
namespace {

using IdleTest = FirmwareTest;

TEST_F(IdleTest, FinePiecesOfIdleTimeServeEveryInterrupt)
{
    // A piece may end while the CPU is entering or running a handler; the
    // next piece must go on with that handler rather than park the CPU in
    // the idle loop in IRQ mode, where no interrupt is ever taken again.
    start_up();
    harness.write32(Support::kIrqCount, 0);
    harness.write32(Support::kIrqClear, irq::bit(irq::TIMER0));
    call("timer0_open_tick", {Support::kCountIrq, 1000});
    const Picos end = board.clock().now() + ms(50);
    while (board.clock().now() < end)
        idle(ms(0.007));
    EXPECT_NEAR(double(harness.read32(Support::kIrqCount)), 50.0, 1.0);
    EXPECT_NE(board.cpu().cpsr() & 0x1f, uint32_t(ArmMode::IRQ)) << "left in IRQ mode";
}

} // namespace
} // namespace velora::test
