// The ARM7TDMI core's fast-forward of loops that wait on a device register
// or a word in memory: with it on, the same loops reach the same state
// (pc, registers, flags, instruction count, time, the devices) as with it
// off, where every iteration runs; it skips where the value is sure to stay
// put, and never where a read changes something, the loop does anything
// besides reading and testing, or a debugging stop may fall inside.
#include "bare_cpu.h"
#include "model_bench.h"

#include "cpu/arm7tdmi.h"
#include "s3c44b0x/uart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace velora::test {
namespace {

constexpr uint32_t kGate = 0x01e80000;
const Picos kCost = kTimeUnit;

// A device register that reads `closed` until `opens_at` and `open` from
// then on, brought up to the time by the read itself (as UART0's status
// is), and says so in its promise; at offset 4, a register whose read
// takes a value (a count of its reads) and promises nothing.
struct Gate : MmioDevice {
    explicit Gate(SimClock& clock) : clock(clock) {}
    const char* name() const override { return "gate"; }
    void reset() override {}
    uint32_t read(uint32_t offset, unsigned size) override
    {
        if (offset >= 4)
            return ++taken;
        return narrow_read(clock.now() < opens_at ? closed : open, offset, size);
    }
    void write(uint32_t, unsigned, uint32_t) override {}
    Picos stable_until(uint32_t offset) const override
    {
        if (offset >= 4)
            return 0;
        return clock.now() < opens_at ? opens_at : kNever;
    }
    SimClock& clock;
    uint32_t closed = 0, open = 0, taken = 0;
    Picos opens_at = kNever;
};

// The core with RAM, the gate and UART0, run as the board runs it: slices
// up to the next event, each event served at its time.
struct Rig : ModelBench {
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize);
    Arm7tdmiCpu cpu{clock};
    Gate gate{clock};
    Uart uart{clock, clk, intc, 0, {irq::URXD0, irq::UTXD0, irq::UERR01}};
    uint32_t exit = 0;

    Rig(bool fast, const std::vector<uint32_t>& loop)
    {
        cpu.map_ram(kRamBase, ram.data(), kRamSize);
        cpu.map_device(kGate, 0x1000, gate);
        cpu.map_device(Uart::kBase0, 0x1000, uart);
        uart.attach(errors);
        cpu.set_fast_forward(fast);
        cpu.configure_timing(board_memory());
        uint32_t at = kCode;
        for (uint32_t insn : loop) {
            write_ram(at, insn);
            at += 4;
        }
        write_ram(at, 0xeafffffe);   // b . after the loop
        exit = at;
        cpu.set_reg(Reg::CPSR, uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF);
        cpu.set_reg(Reg::R2, kGate);
        cpu.set_reg(Reg::PC, kCode);
    }
    void write_ram(uint32_t address, uint32_t value) { std::memcpy(&ram[address - kRamBase], &value, 4); }

    // Until the exit, a stop, or `limit` (SliceEnd).
    RunEnd run(Picos limit)
    {
        for (;;) {
            clock.run_due();
            if (cpu.pc() == exit)
                return RunEnd::ReachedExit;
            if (clock.now() >= limit)
                return RunEnd::SliceEnd;
            clock.set_slice_end(std::min(limit, clock.next_deadline()));
            const RunEnd why = cpu.run(exit);
            clock.set_slice_end(kNever);
            if (why != RunEnd::SliceEnd)
                return why;
        }
    }
    // 8N1 at 64 MHz / (16 x 35), FIFOs on, both directions polled.
    void start_uart()
    {
        uart.write(Uart::ULCONn, 4, 3);
        uart.write(Uart::UFCONn, 4, Uart::FIFO_ENABLE.of(1));
        uart.write(Uart::UBRDIVn, 4, 34);
        uart.write(Uart::UCONn, 4, Uart::RX_MODE.of(Uart::kInterruptOrPolled) | Uart::TX_MODE.of(Uart::kInterruptOrPolled));
    }
};

void expect_same(const Rig& fast, const Rig& slow)
{
    EXPECT_EQ(fast.cpu.pc(), slow.cpu.pc());
    for (unsigned i = 0; i < 16; ++i)
        EXPECT_EQ(fast.cpu.reg(reg_r(i)), slow.cpu.reg(reg_r(i))) << "r" << i;
    EXPECT_EQ(fast.cpu.cpsr(), slow.cpu.cpsr());
    EXPECT_EQ(fast.cpu.instructions(), slow.cpu.instructions());
    EXPECT_EQ(fast.clock.now(), slow.clock.now());
    EXPECT_EQ(fast.gate.taken, slow.gate.taken);
    EXPECT_EQ(fast.uart.tx_waiting(), slow.uart.tx_waiting());
    EXPECT_EQ(fast.errors.guest_errors(), slow.errors.guest_errors());
}

// The loop shapes the fast-forward takes, each waiting on the gate: the
// value it reads while closed keeps it in the loop, the open one lets it out.
struct Shape {
    const char* what;
    std::vector<uint32_t> loop;
    uint32_t base, r0, closed, open;
};
const Shape kShapes[] = {
    {"ldr, tst #imm, beq", {0xe5923000, 0xe3130001, 0x0afffffc}, kGate, 0, 0, 1},
    {"ldrb, ands into itself, bne", {0xe5d23001, 0xe2133002, 0x1afffffc}, kGate, 0, 0x200, 0},
    {"ldrh at a negative offset, and, cmp, beq", {0xe15230b2, 0xe20330c0, 0xe35300c0, 0x0afffffb}, kGate + 2, 0,
     0xc0, 0x40},
    {"ldr, tst of another register, bne", {0xe5923000, 0xe1100003, 0x1afffffc}, kGate, 0x40, 0x40, 0},
    {"unaligned ldr (rotated), tst, bne", {0xe5923002, 0xe3130001, 0x1afffffc}, kGate, 0, 0x10000, 0},
};

TEST(CorePollLoop, EachShapeReachesTheSameStateAsEveryIterationRun)
{
    // The gate opens at several phases of an iteration (3 instructions
    // long for most shapes), so the last skipped read lands on each side
    // of the moment it opens; the wait is cut by a slice end and by the
    // instruction limit on the way.
    const Picos phases[] = {0, 1, kCost - 1, kCost, kCost + 1, 2 * kCost, 3 * kCost + 5};
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        for (Picos phase : phases) {
            SCOPED_TRACE(phase);
            Rig fast(true, shape.loop), slow(false, shape.loop);
            for (Rig* rig : {&fast, &slow}) {
                rig->cpu.set_reg(Reg::R2, shape.base);
                rig->cpu.set_reg(Reg::R0, shape.r0);
                rig->gate.closed = shape.closed;
                rig->gate.open = shape.open;
                rig->gate.opens_at = 3000 * kCost + phase;
            }
            for (Rig* rig : {&fast, &slow})
                ASSERT_EQ(rig->run(1000 * kCost + 7), RunEnd::SliceEnd);
            expect_same(fast, slow);
            for (Rig* rig : {&fast, &slow})
                ASSERT_EQ(rig->cpu.step(1001, rig->exit), RunEnd::StepLimit);
            expect_same(fast, slow);
            for (Rig* rig : {&fast, &slow})
                ASSERT_EQ(rig->run(kNever), RunEnd::ReachedExit);
            expect_same(fast, slow);
            EXPECT_GT(fast.cpu.poll_fast_forwards(), 0u);
            EXPECT_EQ(slow.cpu.fast_forwards(), 0u);
            // Far fewer instructions ran one by one than were counted.
            EXPECT_GE(fast.cpu.instructions(), 3000u);
        }
    }
}

TEST(CorePollLoop, AWordInMemoryStaysPutForTheWholeRun)
{
    // ldr r3, [r2]; cmp r3, #0; bne: memory changes only by the CPU's own
    // stores during a run; the host clears the word between runs.
    const std::vector<uint32_t> loop = {0xe5923000, 0xe3530000, 0x1afffffc};
    Rig fast(true, loop), slow(false, loop);
    for (Rig* rig : {&fast, &slow}) {
        rig->cpu.set_reg(Reg::R2, kData);
        rig->write_ram(kData, 5);
        ASSERT_EQ(rig->run(5000 * kCost + 2), RunEnd::SliceEnd);
    }
    expect_same(fast, slow);
    EXPECT_GT(fast.cpu.poll_fast_forwards(), 0u);
    for (Rig* rig : {&fast, &slow}) {
        rig->write_ram(kData, 0);
        ASSERT_EQ(rig->run(kNever), RunEnd::ReachedExit);
    }
    expect_same(fast, slow);
}

TEST(CorePollLoop, UartStatusWaitsEndWhenTheLineMovesOn)
{
    // Seventeen characters fill the transmit FIFO and the line: a wait for
    // room in the FIFO (UFSTAT0's full bit) ends when the first character
    // has gone, a wait for the transmitter empty (UTRSTAT0 bit 2) when all
    // have; each read brings the UART up to the time.
    struct Case {
        const char* what;
        std::vector<uint32_t> loop;
        unsigned waiting_after;
    };
    const Case cases[] = {
        {"room in the FIFO", {0xe5923018, 0xe3130c02, 0x1afffffc}, 16},
        {"transmitter empty", {0xe5923010, 0xe3130004, 0x0afffffc}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig fast(true, c.loop), slow(false, c.loop);
        for (Rig* rig : {&fast, &slow}) {
            rig->cpu.set_reg(Reg::R2, Uart::kBase0);
            rig->start_uart();
            for (int i = 0; i < 17; ++i)
                rig->uart.write(Uart::UTXHn, 4, 'a' + i);
            ASSERT_EQ(rig->run(kNever), RunEnd::ReachedExit);
        }
        expect_same(fast, slow);
        EXPECT_EQ(fast.uart.tx_waiting(), c.waiting_after);
        EXPECT_GT(fast.cpu.poll_fast_forwards(), 0u);
    }
}

TEST(CorePollLoop, LoopsThatMustRunEveryIterationAreNotSkipped)
{
    // Each waits on the gate (open at 2000 instructions' time) or reads a
    // register whose read takes a value; none may be skipped, and each
    // ends as it does with the fast-forward off.
    struct Case {
        const char* what;
        std::vector<uint32_t> loop;
        uint32_t closed, open;
    };
    const Case cases[] = {
        {"a read that takes a value", {0xe5923004, 0xe3530032, 0x1afffffc}, 0, 0},
        {"a store in the loop", {0xe5923000, 0xe5843000, 0xe3130001, 0x0afffffb}, 0, 1},
        {"a count carried from one iteration to the next", {0xe5923000, 0xe2844001, 0xe3130001, 0x0afffffb}, 0, 1},
        {"an add with the carry it wrote last time", {0xe5923000, 0xe2b34001, 0x0afffffc}, 0xffffffff, 0xffffffff},
        {"UART0's receive buffer (a read takes the character)", {0xe5923024, 0xe3530063, 0x1afffffc}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig fast(true, c.loop), slow(false, c.loop);
        for (Rig* rig : {&fast, &slow}) {
            rig->cpu.set_reg(Reg::R4, kData);
            rig->gate.closed = c.closed;
            rig->gate.open = c.open;
            rig->gate.opens_at = 2000 * kCost;
            if (c.loop[0] == 0xe5923024) {
                rig->cpu.set_reg(Reg::R2, Uart::kBase0);
                rig->start_uart();
                rig->uart.receive("abc");
            }
            ASSERT_EQ(rig->run(kNever), RunEnd::ReachedExit);
        }
        expect_same(fast, slow);
        EXPECT_EQ(fast.cpu.fast_forwards(), 0u);
    }
}

TEST(CorePollLoop, DebuggingStopsInsideAWaitFallWhereTheyWould)
{
    // ldr r3, [r2]; tst r3, #1; beq, on a gate that stays closed: a
    // watchpoint on the register, a breakpoint on the tst and the run's
    // exit at the tst each stop the run at their instruction, every time
    // round, with the same count and time as without the fast-forward; the
    // instruction limit stops it at any point of an iteration.
    const std::vector<uint32_t> loop = {0xe5923000, 0xe3130001, 0x0afffffc};
    {
        SCOPED_TRACE("watchpoint");
        Rig fast(true, loop), slow(false, loop);
        for (int round = 0; round < 3; ++round) {
            for (Rig* rig : {&fast, &slow}) {
                rig->cpu.set_watchpoint(kGate, 4, WatchKind::Read, true);
                ASSERT_EQ(rig->run(100000 * kCost), RunEnd::Watchpoint);
            }
            expect_same(fast, slow);
            EXPECT_EQ(fast.cpu.pc(), kCode + 4);
        }
        EXPECT_EQ(fast.cpu.fast_forwards(), 0u);
    }
    {
        SCOPED_TRACE("breakpoint");
        Rig fast(true, loop), slow(false, loop);
        for (int round = 0; round < 3; ++round) {
            for (Rig* rig : {&fast, &slow}) {
                rig->cpu.set_breakpoint(kCode + 4, true);
                ASSERT_EQ(rig->run(100000 * kCost), RunEnd::Breakpoint);
            }
            expect_same(fast, slow);
            EXPECT_EQ(fast.cpu.pc(), kCode + 4);
            EXPECT_EQ(fast.cpu.instructions(), 1u + 3u * round);
        }
        EXPECT_EQ(fast.cpu.fast_forwards(), 0u);
    }
    {
        SCOPED_TRACE("exit inside the loop");
        Rig fast(true, loop), slow(false, loop);
        for (Rig* rig : {&fast, &slow})
            ASSERT_EQ(rig->cpu.step(1000, kCode + 4), RunEnd::ReachedExit);
        expect_same(fast, slow);
        EXPECT_EQ(fast.cpu.instructions(), 1u);
    }
    {
        SCOPED_TRACE("instruction limit");
        Rig fast(true, loop), slow(false, loop);
        for (uint64_t steps : {1u, 2u, 3u, 500u, 1000u, 1001u, 7u}) {
            for (Rig* rig : {&fast, &slow})
                ASSERT_EQ(rig->cpu.step(steps, rig->exit), RunEnd::StepLimit);
            expect_same(fast, slow);
        }
        EXPECT_GT(fast.cpu.poll_fast_forwards(), 0u);
    }
}

} // namespace
} // namespace velora::test
