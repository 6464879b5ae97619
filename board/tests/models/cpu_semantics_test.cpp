// The ARM7TDMI core on its own: what the ARM7TDMI does where Unicorn's
// ARMv4T model (an ARM9) does something else, the exception entries the
// board relies on, banked registers, the decode cache, interrupt sampling,
// and the debugging stops.
#include "bare_cpu.h"
#include "cpu/arm7tdmi.h"

#include "sim/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

namespace velora::test {
namespace {

// A device register that counts its reads and keeps the last write.
struct Probe : MmioDevice {
    const char* name() const override { return "probe"; }
    void reset() override {}
    uint32_t read(uint32_t, unsigned) override { return ++reads; }
    void write(uint32_t offset, unsigned size, uint32_t value) override
    {
        last_offset = offset;
        last_size = size;
        last_value = value;
    }
    uint32_t reads = 0, last_offset = 0, last_size = 0, last_value = 0;
};

class CoreTest : public ::testing::Test {
protected:
    CoreTest() : ram(kRamSize), rom(kRomSize)
    {
        cpu.map_rom(kRomBase, rom.data(), kRomSize);
        cpu.map_ram(kRamBase, ram.data(), kRamSize);
        cpu.map_device(kDevice, 0x1000, probe);
        cpu.set_reg(Reg::CPSR, uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF);
        cpu.set_reg(Reg::SP, kRamBase + 0x7000);
    }

    // Puts instructions at kCode followed by a branch-to-self, the exit.
    uint32_t load(std::initializer_list<uint32_t> code)
    {
        uint32_t at = kCode;
        for (uint32_t insn : code) {
            write_ram(at, insn);
            at += 4;
        }
        write_ram(at, 0xeafffffe);
        cpu.code_changed(kCode, at + 4 - kCode);
        cpu.set_reg(Reg::PC, kCode);
        return at;
    }

    RunEnd run_program(std::initializer_list<uint32_t> code)
    {
        const uint32_t exit = load(code);
        return cpu.step(1000, exit);
    }

    void write_ram(uint32_t address, uint32_t value) { std::memcpy(&ram[address - kRamBase], &value, 4); }
    uint32_t read_ram(uint32_t address) const
    {
        uint32_t v;
        std::memcpy(&v, &ram[address - kRamBase], 4);
        return v;
    }
    uint32_t r(unsigned n) const { return cpu.reg(reg_r(n)); }

    SimClock clock;
    Arm7tdmiCpu cpu{clock};
    std::vector<uint8_t> ram, rom;
    Probe probe;
};

// ldr r0, [r1] / ldrh r0, [r1] / ldrsh r0, [r1] after r1 = kData + offset.
TEST_F(CoreTest, UnalignedLoadsRotateTheAlignedWordAsTheArm7tdmiDoes)
{
    struct Case { uint32_t insn; uint32_t offset; uint32_t expected; const char* what; };
    const Case cases[] = {
        {0xe5910000, 0, 0x44332211, "ldr +0"},
        {0xe5910000, 1, 0x11443322, "ldr +1"},
        {0xe5910000, 2, 0x22114433, "ldr +2"},
        {0xe5910000, 3, 0x33221144, "ldr +3"},
        {0xe1d100b0, 1, 0x11000022, "ldrh +1: the halfword rotated by a byte"},
        {0xe1d100b0, 2, 0x00004433, "ldrh +2"},
        {0xe1d100f0, 1, 0x00000022, "ldrsh +1: the byte, sign-extended"},
        {0xe1d100f0, 3, 0x00000044, "ldrsh +3"},
        {0xe1d100f0, 2, 0x00004433, "ldrsh +2"},
        {0xe1d100d0, 3, 0x00000044, "ldrsb +3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_ram(kData, 0x44332211);
        cpu.set_reg(Reg::R1, kData + c.offset);
        ASSERT_EQ(run_program({c.insn}), RunEnd::ReachedExit);
        EXPECT_EQ(r(0), c.expected);
    }
}

TEST_F(CoreTest, UnalignedStoresIgnoreTheLowAddressBits)
{
    struct Case { uint32_t insn; uint32_t offset; uint32_t expected; const char* what; };
    const Case cases[] = {
        {0xe5810000, 1, 0xa1b2c3d4, "str +1 writes the aligned word"},
        {0xe5810000, 3, 0xa1b2c3d4, "str +3"},
        {0xe1c100b0, 1, 0x4433c3d4, "strh +1 writes the aligned halfword"},
        {0xe1c100b0, 3, 0xc3d42211, "strh +3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_ram(kData, 0x44332211);
        cpu.set_reg(Reg::R0, 0xa1b2c3d4);
        cpu.set_reg(Reg::R1, kData + c.offset);
        ASSERT_EQ(run_program({c.insn}), RunEnd::ReachedExit);
        EXPECT_EQ(read_ram(kData), c.expected);
    }
}

TEST_F(CoreTest, CoprocessorInstructionsAreUndefinedCp15Included)
{
    struct Case { uint32_t insn; const char* what; };
    const Case cases[] = {
        {0xee100f10, "mrc p15, 0, r0, c0, c0 (the ID register)"},
        {0xee010f10, "mcr p15, 0, r0, c1, c0 (the control register)"},
        {0xee000e10, "mcr p14"},
        {0xed910100, "ldc p1"},
        {0xee000100, "cdp p1"},
        {0xe7f000f0, "the architecturally undefined space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cpu.set_reg(Reg::R0, 0x12345678);
        ASSERT_EQ(run_program({0xe1a00000, c.insn}), RunEnd::Undefined);
        EXPECT_EQ(cpu.pc(), kCode + 4) << "pc is the undefined instruction";
        EXPECT_EQ(r(0), 0x12345678u);
    }
}

TEST_F(CoreTest, ExceptionsReportTheAddressesTheBoardEntersThemWith)
{
    // swi: pc is the next instruction.
    ASSERT_EQ(run_program({0xe1a00000, 0xef000012, 0xe1a00000}), RunEnd::Swi);
    EXPECT_EQ(cpu.pc(), kCode + 8);

    // The entry itself: SPSR <- CPSR, mode, I set, LR, vector.
    cpu.set_reg(Reg::CPSR, 0x60000000 | uint32_t(ArmMode::SYS));
    cpu.set_reg(Reg::PC, 0x1234);
    cpu.take_exception(Exception::DataAbort, 0x10);
    EXPECT_EQ(cpu.cpsr(), 0x60000000 | uint32_t(ArmMode::ABT) | kCpsrI);
    EXPECT_EQ(cpu.reg(Reg::SPSR), 0x60000000 | uint32_t(ArmMode::SYS));
    EXPECT_EQ(cpu.reg(Reg::LR), 0x123cu);
    EXPECT_EQ(cpu.pc(), 0x10u);
}

TEST_F(CoreTest, EveryModeHasItsOwnBankedRegisters)
{
    const ArmMode modes[] = {ArmMode::USR, ArmMode::FIQ, ArmMode::IRQ, ArmMode::SVC, ArmMode::ABT, ArmMode::UND};
    // System mode shares user mode's registers.
    for (ArmMode m : modes) {
        cpu.set_reg(Reg::CPSR, uint32_t(m) | kCpsrI | kCpsrF);
        for (unsigned i = 8; i < 15; ++i)
            cpu.set_reg(reg_r(i), uint32_t(m) << 8 | i);
        if (m != ArmMode::USR)
            cpu.set_reg(Reg::SPSR, uint32_t(m) | kCpsrF);
    }
    for (ArmMode m : modes) {
        SCOPED_TRACE(uint32_t(m));
        cpu.set_reg(Reg::CPSR, uint32_t(m) | kCpsrI | kCpsrF);
        for (unsigned i = 8; i < 15; ++i) {
            // r8-r12 are banked for FIQ only: every other mode sees the last
            // value written outside FIQ mode (by UND, the last one).
            const bool banked = i >= 13 || m == ArmMode::FIQ;
            const uint32_t owner = banked ? uint32_t(m) : uint32_t(ArmMode::UND);
            EXPECT_EQ(r(i), owner << 8 | i) << "r" << i;
        }
        if (m != ArmMode::USR) {
            EXPECT_EQ(cpu.reg(Reg::SPSR), uint32_t(m) | kCpsrF);
        }
    }
    cpu.set_reg(Reg::CPSR, uint32_t(ArmMode::SYS));
    EXPECT_EQ(r(13), uint32_t(ArmMode::USR) << 8 | 13);
}

TEST_F(CoreTest, BlockTransfersWithTheUserBankAndTheSpsr)
{
    // In IRQ mode: stmia r0, {r13, r14}^ stores the user registers;
    // ldmia r1, {r0, pc}^ returns, restoring CPSR from SPSR_irq.
    cpu.set_reg(Reg::CPSR, uint32_t(ArmMode::USR));
    cpu.set_reg(Reg::SP, 0x11111111);
    cpu.set_reg(Reg::LR, 0x22222222);
    cpu.set_reg(Reg::CPSR, uint32_t(ArmMode::IRQ) | kCpsrI);
    cpu.set_reg(Reg::SP, 0x33333333);
    cpu.set_reg(Reg::SPSR, 0x80000000 | uint32_t(ArmMode::USR));
    cpu.set_reg(Reg::R0, kData);
    cpu.set_reg(Reg::R1, kData + 0x10);
    write_ram(kData + 0x10, 0xabcd);
    write_ram(kData + 0x14, kCode + 12);
    ASSERT_EQ(run_program({0xe8c06000, 0xe8d18001, 0xe1a00000}), RunEnd::ReachedExit);
    EXPECT_EQ(read_ram(kData), 0x11111111u);
    EXPECT_EQ(read_ram(kData + 4), 0x22222222u);
    EXPECT_EQ(cpu.cpsr(), 0x80000000 | uint32_t(ArmMode::USR));
    EXPECT_EQ(r(0), 0xabcdu);
    EXPECT_EQ(r(13), 0x11111111u);
}

TEST_F(CoreTest, PcReadsAsTheArm7tdmiPipelineGivesIt)
{
    struct Case { uint32_t insn; uint32_t expected_r0; uint32_t expected_stored; const char* what; };
    const Case cases[] = {
        {0xe1a0000f, kCode + 8, 0, "mov r0, pc: +8"},
        {0xe1a0011f, (kCode + 12) << 1, 0, "mov r0, pc, lsl r1 (r1 = 1): +12"},
        {0xe582f000, 0x77, kCode + 12, "str pc, [r2]: +12"},
        {0xe882c000, 0x77, 0x9999, "stmia r2, {lr, pc}: +12 for pc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cpu.set_reg(Reg::R0, 0x77);
        cpu.set_reg(Reg::R1, 1);
        cpu.set_reg(Reg::R2, kData);
        cpu.set_reg(Reg::LR, 0x9999);
        write_ram(kData, 0);
        ASSERT_EQ(run_program({c.insn}), RunEnd::ReachedExit);
        EXPECT_EQ(r(0), c.expected_r0);
        if (c.expected_stored) {
            EXPECT_EQ(read_ram(kData), c.expected_stored);
        }
        if (c.insn == 0xe882c000) {
            EXPECT_EQ(read_ram(kData + 4), kCode + 12);
        }
    }
}

TEST_F(CoreTest, OddCornersOfTheArm7tdmi)
{
    // The NV condition never executes; an empty LDM list loads pc and moves
    // the base by 64 bytes.
    cpu.set_reg(Reg::R0, 1);
    ASSERT_EQ(run_program({0xf3a00005}), RunEnd::ReachedExit);   // movnv r0, #5
    EXPECT_EQ(r(0), 1u);
    cpu.set_reg(Reg::R1, kData);
    write_ram(kData, kCode + 8);
    ASSERT_EQ(run_program({0xe8b10000, 0xe3a00009, 0xe3a0000a}), RunEnd::ReachedExit);   // ldmia r1!, {}
    EXPECT_EQ(r(1), kData + 64);
    EXPECT_EQ(r(0), 10u) << "ldm {} jumped over one instruction";
}

TEST_F(CoreTest, StoresOverDecodedCodeTakeEffect)
{
    // A loop body is rewritten by the CPU (str) and by the host
    // (code_changed): the next pass runs the new instruction.
    // 0: mov r0, #1   4: str r3, [r2]   8: mov r0, #2 (rewritten)
    cpu.set_reg(Reg::R2, kCode + 8);
    cpu.set_reg(Reg::R3, 0xe3a00007);   // mov r0, #7
    const uint32_t exit = load({0xe3a00001, 0xe1a00000, 0xe3a00002});
    ASSERT_EQ(cpu.step(1000, exit), RunEnd::ReachedExit);
    EXPECT_EQ(r(0), 2u);
    write_ram(kCode + 4, 0xe5823000);   // str r3, [r2]
    cpu.code_changed(kCode + 4, 4);
    cpu.set_reg(Reg::PC, kCode);
    ASSERT_EQ(cpu.step(1000, exit), RunEnd::ReachedExit);
    EXPECT_EQ(r(0), 7u);
}

TEST_F(CoreTest, DeviceAccessesReachTheDeviceWithTheirSizeAndOffset)
{
    cpu.set_reg(Reg::R1, kDevice + 0x20);
    cpu.set_reg(Reg::R0, 0x1234abcd);
    // str r0, [r1]; strb r0, [r1, #1]; strh r0, [r1, #2]; ldr r4, [r1]; ldr r5, [r1]
    ASSERT_EQ(run_program({0xe5810000}), RunEnd::ReachedExit);
    EXPECT_EQ(probe.last_offset, 0x20u);
    EXPECT_EQ(probe.last_size, 4u);
    ASSERT_EQ(run_program({0xe5c10001}), RunEnd::ReachedExit);
    EXPECT_EQ(probe.last_offset, 0x21u);
    EXPECT_EQ(probe.last_size, 1u);
    EXPECT_EQ(probe.last_value, 0xcdu);
    ASSERT_EQ(run_program({0xe1c100b2, 0xe5914000, 0xe5915000}), RunEnd::ReachedExit);
    EXPECT_EQ(probe.last_offset, 0x22u);
    EXPECT_EQ(probe.last_size, 2u);
    EXPECT_EQ(r(4), 1u);
    EXPECT_EQ(r(5), 2u);
}

TEST_F(CoreTest, TimeIsChargedPerInstructionAndRunsEndAtTheSliceEnd)
{
    const uint32_t exit = load({0xe2800001, 0xeafffffd});   // add r0, r0, #1; b .-4
    (void)exit;
    // The add takes one fetch, the branch three (its own and the refill).
    const Picos add = cost_of(cpu, 0xe2800001, kCode), branch = cost_of(cpu, 0xeafffffd, kCode + 4);
    EXPECT_EQ(branch, 3 * add);
    cpu.set_reg(Reg::R0, 0);
    // The slice ends inside the 11th instruction's time: 11 run.
    clock.set_slice_end(5 * add + 5 * branch + 1);
    EXPECT_EQ(cpu.run(0), RunEnd::SliceEnd);
    EXPECT_EQ(cpu.instructions(), 11u);
    EXPECT_EQ(clock.now(), 6 * add + 5 * branch);
    EXPECT_EQ(r(0), 6u);
    clock.set_slice_end(kNever);
    EXPECT_EQ(cpu.step(5, 0), RunEnd::StepLimit);
    EXPECT_EQ(cpu.instructions(), 16u);
    EXPECT_EQ(clock.now(), 8 * add + 8 * branch);
}

// A device register that keeps the time of its last read.
struct ClockedProbe : MmioDevice {
    explicit ClockedProbe(SimClock& clock) : clock(clock) {}
    const char* name() const override { return "clocked probe"; }
    void reset() override {}
    uint32_t read(uint32_t, unsigned) override
    {
        read_at = clock.now();
        return 0x5a;
    }
    void write(uint32_t, unsigned, uint32_t) override {}
    SimClock& clock;
    Picos read_at = 0;
};

TEST_F(CoreTest, AStraightRunCutAnywhereLeavesTheStateOfSingleSteps)
{
    // Straight-line code of every kind the run loop dispatches apart: inline
    // handlers with and without a condition, loads and stores, a device
    // read, data processing naming pc (called), a called handler (mul),
    // plain register moves.
    ClockedProbe clocked(clock);
    cpu.map_device(kDevice + 0x1000, 0x1000, clocked);
    const uint32_t exit = load({
        0xe3a00001,   // mov   r0, #1
        0xe3500001,   // cmp   r0, #1
        0x02811001,   // addeq r1, r1, #1
        0xe5821000,   // str   r1, [r2]
        0xe5943000,   // ldr   r3, [r4]       (the device)
        0xe28f5000,   // add   r5, pc, #0
        0x13a06009,   // movne r6, #9         (not taken)
        0xe1a07180,   // mov   r7, r0, lsl #3
        0xe0080790,   // mul   r8, r0, r7
        0xe5d29000,   // ldrb  r9, [r2]
        0xe1a0a000,   // mov   r10, r0      (a plain register move)
        0x01a0b007,   // moveq r11, r7
    });
    constexpr unsigned kLength = 12;
    constexpr unsigned kDeviceRead = 5;   // the ldr is the 5th instruction
    struct State {
        uint32_t regs[16], pc, cpsr;
        uint64_t instructions;
        Picos now;
    };
    auto start = [&] {
        cpu.set_reg(Reg::CPSR, 0x80000000 | uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF);   // N set
        for (unsigned i = 0; i < 13; ++i)
            cpu.set_reg(reg_r(i), 0);
        cpu.set_reg(Reg::R2, kData);
        cpu.set_reg(Reg::R4, kDevice + 0x1000);
        cpu.set_reg(Reg::PC, kCode);
        clock.set_slice_end(kNever);
    };
    auto state = [&](uint64_t since, Picos from) {
        State st{};
        for (unsigned i = 0; i < 15; ++i)
            st.regs[i] = r(i);
        st.pc = cpu.pc();
        st.cpsr = cpu.cpsr();
        st.instructions = cpu.instructions() - since;
        st.now = clock.now() - from;
        return st;
    };
    // The time after each single step: every instruction's own cost.
    Picos after[kLength + 1] = {};
    start();
    for (unsigned i = 1; i <= kLength; ++i) {
        const Picos from = clock.now();
        ASSERT_EQ(cpu.step(1, exit), RunEnd::StepLimit);
        after[i] = after[i - 1] + (clock.now() - from);
    }
    for (unsigned cut = 1; cut <= kLength; ++cut) {
        SCOPED_TRACE(cut);
        start();
        uint64_t since = cpu.instructions();
        Picos from = clock.now();
        for (unsigned i = 0; i < cut; ++i)
            ASSERT_EQ(cpu.step(1, exit), RunEnd::StepLimit);
        const State stepped = state(since, from);
        const Picos stepped_read = clocked.read_at - from;

        start();
        since = cpu.instructions();
        from = clock.now();
        // Cut by the instruction limit and, apart, by the slice end.
        EXPECT_EQ(cpu.step(cut, exit), RunEnd::StepLimit);
        const State limited = state(since, from);
        start();
        const uint64_t since_slice = cpu.instructions();
        const Picos from_slice = clock.now();
        clock.set_slice_end(from_slice + after[cut - 1] + 1);
        EXPECT_EQ(cpu.run(exit), RunEnd::SliceEnd);
        const State sliced = state(since_slice, from_slice);

        for (const State* st : {&limited, &sliced}) {
            EXPECT_EQ(std::memcmp(st->regs, stepped.regs, sizeof stepped.regs), 0);
            EXPECT_EQ(st->pc, kCode + 4 * cut);
            EXPECT_EQ(st->pc, stepped.pc);
            EXPECT_EQ(st->cpsr, stepped.cpsr);
            EXPECT_EQ(st->instructions, cut);
            EXPECT_EQ(st->now, after[cut]);
            EXPECT_EQ(stepped.instructions, cut);
        }
        if (cut >= kDeviceRead) {
            // The device sees the clock with every instruction up to its own.
            EXPECT_EQ(stepped_read, after[kDeviceRead]);
            EXPECT_EQ(clocked.read_at - from_slice, after[kDeviceRead]);
        }
    }
    EXPECT_EQ(r(3), 0x5au);
    EXPECT_EQ(r(5), kCode + 5 * 4 + 8);
    EXPECT_EQ(r(6), 0u);
    EXPECT_EQ(r(8), 8u);
    EXPECT_EQ(r(9), 1u);
}

TEST_F(CoreTest, CodeRunningOffTheEndOfRamRunsOnThroughTheZerosPastIt)
{
    // mov r0, #5; mov r1, #6 in the last two words: from the third fetch on
    // nothing is mapped, and the 0 read there runs as andeq r0, r0, r0.
    const uint32_t last = kRamBase + kRamSize - 8;
    write_ram(last, 0xe3a00005);
    write_ram(last + 4, 0xe3a01006);
    cpu.code_changed(last, 8);
    for (int pass = 0; pass < 2; ++pass) {   // undecoded, then decoded
        SCOPED_TRACE(pass);
        cpu.set_reg(Reg::R0, 0);
        cpu.set_reg(Reg::R1, 0);
        cpu.set_reg(Reg::PC, last);
        const uint64_t before = cpu.instructions();
        EXPECT_EQ(cpu.step(100, 0), RunEnd::StepLimit);
        EXPECT_EQ(cpu.pc(), kRamBase + kRamSize + 98 * 4);
        EXPECT_EQ(cpu.instructions() - before, 100u);
        EXPECT_EQ(r(0), 5u);
        EXPECT_EQ(r(1), 6u);
    }
}

TEST_F(CoreTest, AnEnabledInterruptRequestEndsTheRunAtTheNextInstruction)
{
    // With IRQ disabled the request waits; msr cpsr_c clears I and the run
    // ends right after it, before the next instruction.
    cpu.set_interrupt_request(true, false);
    clock.set_slice_end(kNever);
    const uint32_t exit = load({0xe1a00000, 0xe1a00000, 0xe321f013, 0xe1a00000, 0xe1a00000});
    EXPECT_EQ(cpu.run(exit), RunEnd::SliceEnd);
    EXPECT_EQ(cpu.pc(), kCode + 12);
    EXPECT_EQ(cpu.instructions(), 3u);
    // FIQ alike, on the F bit.
    cpu.set_interrupt_request(false, true);
    clock.set_slice_end(kNever);
    cpu.set_reg(Reg::CPSR, uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF);
    write_ram(kCode + 8, 0xe321f093);   // msr cpsr_c, #0x93: F clear, I set
    cpu.code_changed(kCode + 8, 4);
    cpu.set_reg(Reg::PC, kCode);
    EXPECT_EQ(cpu.run(exit), RunEnd::SliceEnd);
    EXPECT_EQ(cpu.pc(), kCode + 12);
}

TEST_F(CoreTest, BreakpointsWatchpointsAndStepping)
{
    // 0: mov r0,#1  4: str r0,[r1]  8: ldr r2,[r1,#4]  12: mov r0,#2
    cpu.set_reg(Reg::R1, kData);
    const uint32_t exit = load({0xe3a00001, 0xe5810000, 0xe5912004, 0xe3a00002});
    cpu.set_breakpoint(kCode + 12, true);
    EXPECT_EQ(cpu.step(100, exit), RunEnd::Breakpoint);
    EXPECT_EQ(cpu.pc(), kCode + 12);
    EXPECT_EQ(r(0), 1u) << "the instruction at the breakpoint has not run";
    EXPECT_EQ(cpu.step(100, exit), RunEnd::ReachedExit) << "a run resumed at a breakpoint goes on";
    EXPECT_EQ(r(0), 2u);
    cpu.set_breakpoint(kCode + 12, false);

    struct Case { uint32_t address, length; WatchKind kind; uint32_t stop_after; bool write; };
    const Case cases[] = {
        {kData, 4, WatchKind::Write, kCode + 8, true},
        {kData + 2, 1, WatchKind::Access, kCode + 8, true},
        {kData + 4, 4, WatchKind::Read, kCode + 12, false},
        {kData + 7, 4, WatchKind::Access, kCode + 12, false},
    };
    for (const Case& c : cases) {
        cpu.set_watchpoint(c.address, c.length, c.kind, true);
        cpu.set_reg(Reg::PC, kCode);
        EXPECT_EQ(cpu.step(100, exit), RunEnd::Watchpoint);
        EXPECT_EQ(cpu.pc(), c.stop_after);
        EXPECT_EQ(cpu.watch_hit().write, c.write);
        cpu.set_watchpoint(c.address, c.length, c.kind, false);
    }
    cpu.set_watchpoint(kData + 4, 4, WatchKind::Write, true);   // only read there
    cpu.set_reg(Reg::PC, kCode);
    EXPECT_EQ(cpu.step(100, exit), RunEnd::ReachedExit);
}

// The software delay's loop: ldr r3, [sp, #4]; sub r3, r3, #1; cmp r3, #0;
// str r3, [sp, #4]; bne .-16, from a count in memory.
struct DelayLoop {
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize);
    SimClock clock;
    Arm7tdmiCpu cpu{clock};
    uint32_t exit = 0;
    explicit DelayLoop(uint32_t count)
    {
        cpu.map_ram(kRamBase, ram.data(), kRamSize);
        const uint32_t code[] = {0xe59d3004, 0xe2433001, 0xe3530000, 0xe58d3004, 0x1afffffa, 0xeafffffe};
        std::memcpy(&ram[kCode - kRamBase], code, sizeof code);
        std::memcpy(&ram[kData + 4 - kRamBase], &count, 4);
        cpu.set_reg(Reg::CPSR, uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF);
        cpu.set_reg(Reg::SP, kData);
        cpu.set_reg(Reg::PC, kCode);
        exit = kCode + 20;
    }
    uint32_t counter() const
    {
        uint32_t v;
        std::memcpy(&v, &ram[kData + 4 - kRamBase], 4);
        return v;
    }
};

// A watchpoint takes only its own page off the fast paths: one on another
// page leaves the delay loop fast-forwarded, one on the counter stops the
// loop at its first store.
TEST(CoreFastForward, AWatchpointElsewhereKeepsTheDelayLoopFastOneOnItsCounterStopsIt)
{
    DelayLoop elsewhere(100000), watched(100000);
    elsewhere.cpu.set_watchpoint(kRamBase + 0x10, 4, WatchKind::Write, true);
    ASSERT_EQ(elsewhere.cpu.run(elsewhere.exit), RunEnd::ReachedExit);
    EXPECT_EQ(elsewhere.cpu.instructions(), 5u * 100000);
    EXPECT_GT(elsewhere.cpu.fast_forwards(), 0u);

    watched.cpu.set_watchpoint(kData + 4, 4, WatchKind::Write, true);
    ASSERT_EQ(watched.cpu.run(watched.exit), RunEnd::Watchpoint);
    EXPECT_EQ(watched.cpu.watch_hit().address, kData + 4);
    EXPECT_EQ(watched.cpu.instructions(), 4u) << "stopped right after the first store";
    EXPECT_EQ(watched.counter(), 100000u - 1);
    EXPECT_EQ(watched.cpu.fast_forwards(), 0u);
}

TEST(CoreFastForward, TheDelayLoopSkipsAheadExactlyAsIfEveryIterationRan)
{
    // Against the same loop run instruction by instruction (the fast-forward
    // off): the same pc, registers, flags, counter, instruction count and
    // time, at the end of a slice inside the loop and at its exit.
    const Picos cost = kTimeUnit;
    struct Case { uint32_t count; Picos slice_end; const char* what; };
    const Case cases[] = {
        {100000, 1234 * cost + 7, "a slice end inside the loop"},
        {100000, kNever, "to the exit"},
        {3, kNever, "a short count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DelayLoop fast(c.count), slow(c.count);
        slow.cpu.set_fast_forward(false);
        for (DelayLoop* l : {&fast, &slow}) {
            l->clock.set_slice_end(c.slice_end);
            EXPECT_EQ(l->cpu.run(l->exit), c.slice_end == kNever ? RunEnd::ReachedExit : RunEnd::SliceEnd);
        }
        EXPECT_EQ(fast.cpu.pc(), slow.cpu.pc());
        for (unsigned i = 0; i < 16; ++i)
            EXPECT_EQ(fast.cpu.reg(reg_r(i)), slow.cpu.reg(reg_r(i))) << "r" << i;
        EXPECT_EQ(fast.cpu.cpsr(), slow.cpu.cpsr());
        EXPECT_EQ(fast.counter(), slow.counter());
        EXPECT_EQ(fast.cpu.instructions(), slow.cpu.instructions());
        EXPECT_EQ(fast.clock.now(), slow.clock.now());
        EXPECT_EQ(slow.cpu.fast_forwards(), 0u);
        if (c.count > 100)
            EXPECT_GT(fast.cpu.fast_forwards(), 0u);
    }
    DelayLoop done(100000);
    ASSERT_EQ(done.cpu.run(done.exit), RunEnd::ReachedExit);
    EXPECT_EQ(done.cpu.instructions(), 5u * 100000);
    EXPECT_EQ(done.counter(), 0u);
}

TEST(CoreFastForward, ARunWhoseExitIsInsideTheDelayLoopStopsThere)
{
    // The exit on the cmp: the first iteration reaches it before the store.
    DelayLoop loop(100000);
    EXPECT_EQ(loop.cpu.step(1000, kCode + 8), RunEnd::ReachedExit);
    EXPECT_EQ(loop.cpu.pc(), kCode + 8);
    EXPECT_EQ(loop.cpu.instructions(), 2u);
    EXPECT_EQ(loop.counter(), 100000u);
    EXPECT_EQ(loop.cpu.fast_forwards(), 0u);
}

} // namespace
} // namespace velora::test
