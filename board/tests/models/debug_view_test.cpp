// What a debugger sees of the chip: peeks change nothing and report
// nothing; the interrupt controller's in-service sources for the waveform.
#include "s3c44b0x/chip.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

// A whole chip runs here on 16 bytes of RAM, and its debugger view is checked against what the CPU
// side does to the same registers. The clock, event log, error log and RAM are declared before the
// chip because it is built from them. Tests reset the chip, act on a block through read, write,
// raise or take, and then compare peeks with the error counters, the FIFO or the recorded
// in-service changes.
class DebugView : public ::testing::Test {
protected:
    SimClock clock;
    EventLog events{clock};
    GuestErrorLog errors{nullptr};
    uint8_t ram[16] = {};
    Chip chip{clock, events, errors, ram, 0x0c000000, sizeof ram};

    // Time moves in steps of 10 us with due events run after each step, so an event may be served
    // late by up to one step. The span rounds up to whole steps: 25 us advances the clock by 30
    // us.
    void pass(Picos d)
    {
        for (Picos end = clock.now() + d; clock.now() < end;) {
            clock.advance_by(10 * kPicosPerUs);
            clock.run_due();
        }
    }
};

TEST_F(DebugView, PeeksOfEveryRegisterReportNothing)
{
    chip.reset();
    // At most the first 0x100 bytes of a mapping are peeked, which keeps large ones short: 64
    // offsets at three widths, 192 peeks.
    for (const Mapping& m : chip.mappings())
        for (uint32_t offset = 0; offset < std::min<uint32_t>(m.size, 0x100); offset += 4)
            for (unsigned size : {1u, 2u, 4u})
                m.device->peek(offset, size);
    EXPECT_EQ(errors.guest_errors(), 0u) << errors.last();
    EXPECT_EQ(errors.not_modelled(), 0u) << errors.last();
    // The same reads by the CPU do report.
    chip.uart().read(Uart::URXHn, 1);
    // The FIFO is still empty after the reset, so this read counts as one guest error. It shows
    // that the zero counts above come from peeking, not from a silent log.
    EXPECT_EQ(errors.guest_errors(), 1u);
}

TEST_F(DebugView, APeekOfTheReceiveRegisterLeavesTheFifoAsItWas)
{
    chip.reset();
    Uart& uart = chip.uart();
    // 8 bits, FIFOs on, receive on: the chip leaves UART0 off.
    uart.write(Uart::ULCONn, 4, 3);
    uart.write(Uart::UFCONn, 4, Uart::FIFO_ENABLE.of(1));
    uart.write(Uart::UBRDIVn, 4, 34);
    uart.write(Uart::UCONn, 4, Uart::RX_MODE.of(Uart::kInterruptOrPolled) | Uart::TX_MODE.of(Uart::kInterruptOrPolled));
    uart.receive("ab");
    pass(kPicosPerMs);
    EXPECT_EQ(uart.peek(Uart::UFSTATn, 4) & 0xf, 2u);
    // Peeking twice must give the same character; the read further down takes 'a' out, and the
    // next peek then finds 'b'.
    EXPECT_EQ(uart.peek(Uart::URXHn, 1), uint32_t('a'));
    EXPECT_EQ(uart.peek(Uart::URXHn, 1), uint32_t('a'));
    EXPECT_EQ(uart.peek(Uart::UTRSTATn, 4) & 1, 1u);
    EXPECT_EQ(uart.read(Uart::URXHn, 1), uint32_t('a'));
    EXPECT_EQ(uart.peek(Uart::URXHn, 1), uint32_t('b'));
    EXPECT_EQ(uart.read(Uart::URXHn, 1), uint32_t('b'));
    EXPECT_EQ(uart.peek(Uart::URXHn, 1), 0u) << "empty: 0";
    EXPECT_EQ(uart.peek(Uart::UFSTATn, 4) & 0xf, 0u);
}

TEST_F(DebugView, ASourceIsInServiceFromItsTakingToItsClear)
{
    chip.reset();
    InterruptController& intc = chip.intc();
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    // The callback gets the mask before and after a change. Raising must add no entry, so the list
    // ends with three: two takings and one clear.
    intc.on_service_change.push_back([&](uint32_t old, uint32_t now) { seen.emplace_back(old, now); });
    intc.raise(irq::TICK);
    intc.raise(irq::TIMER4);
    EXPECT_EQ(intc.in_service(), 0u) << "pending is not in service";
    intc.take(irq::TICK);
    intc.take(irq::TIMER4);
    EXPECT_EQ(intc.in_service(), irq::bit(irq::TICK) | irq::bit(irq::TIMER4));
    // Writing one bit ends the service of that source alone; TICK, taken earlier, has to stay in
    // the mask.
    intc.write(InterruptController::I_ISPC, 4, irq::bit(irq::TIMER4));
    EXPECT_EQ(intc.in_service(), irq::bit(irq::TICK));
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {0, irq::bit(irq::TICK)}, {irq::bit(irq::TICK), irq::bit(irq::TICK) | irq::bit(irq::TIMER4)}, {irq::bit(irq::TICK) | irq::bit(irq::TIMER4), irq::bit(irq::TICK)}};
    EXPECT_EQ(seen, expected);
    EXPECT_STREQ(InterruptController::source_name(irq::TICK), "TICK");
    EXPECT_STREQ(InterruptController::source_name(irq::TIMER4), "TIMER4");
    EXPECT_STREQ(InterruptController::source_name(irq::EINT1), "EINT1");
}

} // namespace
} // namespace velora
