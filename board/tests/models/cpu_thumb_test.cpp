// Thumb state on both engines through the Cpu interface the board uses:
// shifts by a register of 0 and 32 and more, the BL pair over long
// distances both ways, interworking through BX and the non-interworking
// POP {pc}, pc-relative operands at a halfword-aligned pc, LDM/STM with the
// base in the list, and the exceptions taken from Thumb code with the
// return sequences an ARM handler uses.
#include "bare_cpu.h"
#include "cpu/cpu.h"

#include <gtest/gtest.h>

#include <tuple>

#include <cstring>
#include <initializer_list>
#include <vector>

namespace velora::test {
namespace {

class ThumbTest : public ::testing::TestWithParam<const char*> {
protected:
    ThumbTest() : ram(kRamSize), rom(kRomSize)
    {
        cpu = std::string(GetParam()) == "unicorn" ? make_unicorn_cpu(clock) : make_arm7tdmi_cpu(clock);
        cpu->map_rom(kRomBase, rom.data(), kRomSize);
        cpu->map_ram(kRamBase, ram.data(), kRamSize);
        cpu->set_reg(Reg::CPSR, uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF | kCpsrT);
        cpu->set_reg(Reg::SP, kRamBase + 0x7000);
    }

    void put16(uint32_t address, std::initializer_list<uint16_t> code)
    {
        for (uint16_t h : code) {
            std::memcpy(address >= kRamBase ? &ram[address - kRamBase] : &rom[address], &h, 2);
            address += 2;
        }
    }
    void put32(uint32_t address, std::initializer_list<uint32_t> code)
    {
        for (uint32_t w : code) {
            std::memcpy(address >= kRamBase ? &ram[address - kRamBase] : &rom[address], &w, 4);
            address += 4;
        }
    }
    uint32_t read(uint32_t address) const
    {
        uint32_t v;
        std::memcpy(&v, &ram[address - kRamBase], 4);
        return v;
    }
    // Thumb code at kCode followed by `b .`, the exit; pc at kCode.
    uint32_t load(std::initializer_list<uint16_t> code)
    {
        put16(kCode, code);
        const uint32_t exit = kCode + 2 * uint32_t(code.size());
        put16(exit, {0xe7fe});
        cpu->code_changed(kRamBase, kRamSize);
        cpu->code_changed(kRomBase, kRomSize);
        cpu->set_reg(Reg::PC, kCode);
        return exit;
    }
    static std::pair<uint16_t, uint16_t> bl_pair(uint32_t from, uint32_t to)
    {
        const uint32_t offset = (to - (from + 4)) >> 1;
        return {uint16_t(0xf000 | ((offset >> 11) & 0x7ff)), uint16_t(0xf800 | (offset & 0x7ff))};
    }
    uint32_t r(unsigned n) const { return cpu->reg(reg_r(n)); }

    SimClock clock;
    std::unique_ptr<Cpu> cpu;
    std::vector<uint8_t> ram, rom;
};

INSTANTIATE_TEST_SUITE_P(Engines, ThumbTest, ::testing::Values("arm7tdmi", "unicorn"));

TEST_P(ThumbTest, ShiftsByARegisterTakeTheBottomByteWithTheArmCarries)
{
    struct Case { uint16_t insn; uint32_t amount, result; bool carry; };
    const Case cases[] = {
        {0x4088, 0, 0x80000001, true},  {0x4088, 1, 0x00000002, true},   {0x4088, 31, 0x80000000, false},
        {0x4088, 32, 0, true},          {0x4088, 33, 0, false},          {0x4088, 256, 0x80000001, true},
        {0x40c8, 1, 0x40000000, true},  {0x40c8, 31, 1, false},          {0x40c8, 32, 0, true},
        {0x40c8, 33, 0, false},         {0x4108, 1, 0xc0000000, true},   {0x4108, 31, 0xffffffff, false},
        {0x4108, 32, 0xffffffff, true}, {0x4108, 200, 0xffffffff, true}, {0x41c8, 1, 0xc0000000, true},
        {0x41c8, 31, 0x00000003, false}, {0x41c8, 32, 0x80000001, true}, {0x41c8, 33, 0xc0000000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.insn << " by " << std::dec << c.amount);
        const uint32_t exit = load({c.insn});
        cpu->set_reg(Reg::CPSR, 0x20000000 | uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF | kCpsrT);
        cpu->set_reg(Reg::R0, 0x80000001);
        cpu->set_reg(Reg::R1, c.amount);
        ASSERT_EQ(cpu->step(10, exit), RunEnd::ReachedExit);
        EXPECT_EQ(r(0), c.result);
        EXPECT_EQ(bool(cpu->cpsr() & 0x20000000), c.carry);
    }
}

TEST_P(ThumbTest, LongBranchesWithLinkAndInterworkingGoBothWays)
{
    // kCode: bl far; bx r1 (to ARM). far (48 KiB on): push {lr}; bl back
    // (48 KiB back); mov r0, #5; pop {pc} (lr has bit 0 set: Thumb stays).
    // back: add r4, #7; bx lr. ARM: mov r3, #3; add r2, pc, #5; bx r2 into
    // Thumb again: add r0, #1, the exit.
    const uint32_t far = kRamBase + 0xc000, back = kCode + 0x40, arm = kCode + 0x20;
    const auto [h1, l1] = bl_pair(kCode, far);
    const auto [h2, l2] = bl_pair(far + 2, back);
    load({h1, l1, 0x4708});
    put32(arm, {0xe3a03003, 0xe28f2005, 0xe12fff12});
    put16(arm + 16, {0x3001, 0xe7fe});
    put16(far, {0xb500, h2, l2, 0x2005, 0xbd00});
    put16(back, {0x3407, 0x4770});
    cpu->code_changed(kRamBase, kRamSize);
    cpu->set_reg(Reg::R1, arm);
    cpu->set_reg(Reg::R4, 0);
    ASSERT_EQ(cpu->step(100, arm + 18), RunEnd::ReachedExit);
    EXPECT_EQ(r(0), 6u);
    EXPECT_EQ(r(3), 3u);
    EXPECT_EQ(r(4), 7u);
    EXPECT_EQ(r(14), (far + 6) | 1) << "lr of the last bl, bit 0 set";
    EXPECT_TRUE(cpu->cpsr() & kCpsrT);
    // A bl pair counts as two instructions: bl, push, bl, add, bx, mov,
    // pop, bx, the three ARM ones, add.
    EXPECT_EQ(cpu->instructions(), 14u);
}

TEST_P(ThumbTest, OnlyBxAndReturnsChangeTheStateLoadsOfPcIgnoreBitZero)
{
    // The target's address with bit 0 set, loaded into pc: ARM's ldr pc and
    // ldm {pc} and Thumb's pop {pc} keep their state on the ARMv4T.
    const uint32_t target = kCode + 0x40;
    struct Case { bool thumb; uint32_t insn; const char* what; };
    const Case cases[] = {
        {false, 0xe590f000, "ldr pc, [r0]"},
        {false, 0xe8908000, "ldmia r0, {pc}"},
        {true, 0xbd00, "pop {pc}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put32(kData, {target | 1});
        if (c.thumb)
            put16(kCode, {uint16_t(c.insn)});
        else
            put32(kCode, {c.insn});
        put32(target, {0xeafffffe});   // b . in ARM; in Thumb two b .
        cpu->code_changed(kRamBase, kRamSize);
        cpu->set_reg(Reg::CPSR, uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF | (c.thumb ? kCpsrT : 0));
        cpu->set_reg(Reg::PC, kCode);
        cpu->set_reg(Reg::R0, kData);
        cpu->set_reg(Reg::SP, kData);
        ASSERT_EQ(cpu->step(1, 0), RunEnd::StepLimit);
        EXPECT_EQ(cpu->pc(), target);
        EXPECT_EQ(bool(cpu->cpsr() & kCpsrT), c.thumb);
    }
}

TEST_P(ThumbTest, PcRelativeOperandsUseTheWordAlignedPc)
{
    // nop; ldr r0, [pc, #8] at +2; add r1, pc, #4 at +4; mov r8, pc at +6;
    // add r2, pc at +8; the literal at +12.
    load({0x46c0, 0x4802, 0xa101, 0x46f8, 0x447a, 0xe7fe, 0x3344, 0x1122});
    cpu->set_reg(Reg::R2, 0x100);
    ASSERT_EQ(cpu->step(10, kCode + 10), RunEnd::ReachedExit);
    EXPECT_EQ(r(0), 0x11223344u);
    EXPECT_EQ(r(1), kCode + 12);
    EXPECT_EQ(r(8), kCode + 10);
    EXPECT_EQ(r(2), 0x100 + kCode + 12);
}

TEST_P(ThumbTest, BlockTransfersWithTheBaseInTheList)
{
    // stmia r0!, {r0, r1} (the base lowest: its old value stored);
    // ldmia r3!, {r2, r3} (the loaded value wins over the writeback).
    const uint32_t exit = load({0xc003, 0xcb0c});
    cpu->set_reg(Reg::R0, kData);
    cpu->set_reg(Reg::R1, 0x1111);
    cpu->set_reg(Reg::R3, kData);
    ASSERT_EQ(cpu->step(10, exit), RunEnd::ReachedExit);
    EXPECT_EQ(read(kData), kData);
    EXPECT_EQ(read(kData + 4), 0x1111u);
    EXPECT_EQ(r(0), kData + 8);
    EXPECT_EQ(r(2), kData);
    EXPECT_EQ(r(3), 0x1111u);
}

TEST_P(ThumbTest, ExceptionsFromThumbReturnThroughTheArmHandlersSequences)
{
    // Handlers in ARM state: undefined and SWI return with movs pc, lr; the
    // IRQ handler with sub lr, lr, #4 and ldmfd sp!, {pc}^ (its stack set
    // below); a data abort's lr is checked, the handler not run.
    put32(0x04, {0xe1b0f00e, 0xe1b0f00e});
    put32(0x18, {0xe24ee004, 0xe92d4000, 0xe8fd8000});
    cpu->set_reg(Reg::CPSR, uint32_t(ArmMode::IRQ) | kCpsrI | kCpsrF);
    cpu->set_reg(Reg::SP, kRamBase + 0x6000);
    struct Case { Exception kind; uint16_t insn; uint32_t vector, pc_after, lr; };
    const Case cases[] = {
        {Exception::Undefined, 0xde00, 0x04, kCode + 2, kCode + 4},
        {Exception::Swi, 0xdf12, 0x08, kCode + 4, kCode + 4},
        {Exception::Irq, 0x46c0, 0x18, kCode + 2, kCode + 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        // nop; the instruction; add r0, #1; add r0, #1; the exit.
        const uint32_t exit = load({0x46c0, c.insn, 0x3001, 0x3001});
        cpu->set_reg(Reg::CPSR, 0x40000000 | uint32_t(ArmMode::SVC) | kCpsrF | kCpsrT);
        cpu->set_reg(Reg::R0, 0);
        const RunEnd why = cpu->step(c.kind == Exception::Irq ? 1 : 10, exit);
        EXPECT_EQ(cpu->pc(), c.pc_after);
        if (c.kind == Exception::Undefined)
            EXPECT_EQ(why, RunEnd::Undefined);
        if (c.kind == Exception::Swi) {
            EXPECT_EQ(why, RunEnd::Swi);
            EXPECT_EQ(cpu->exception_pc(c.kind), kCode + 2);
        }
        cpu->take_exception(c.kind, c.vector);
        EXPECT_EQ(cpu->reg(Reg::LR), c.lr);
        EXPECT_EQ(cpu->reg(Reg::SPSR), 0x40000000 | uint32_t(ArmMode::SVC) | kCpsrF | kCpsrT);
        EXPECT_FALSE(cpu->cpsr() & kCpsrT) << "handlers run in ARM state";
        EXPECT_EQ(cpu->pc(), c.vector);
        ASSERT_EQ(cpu->step(20, exit), RunEnd::ReachedExit);
        EXPECT_EQ(r(0), 2u) << "the code goes on after the instruction";
        EXPECT_EQ(cpu->cpsr(), uint32_t(ArmMode::SVC) | kCpsrF | kCpsrT) << "back in Thumb, the adds' flags";
    }

    // The aborts the chip never raises, entered from Thumb code by one who
    // enters them: a data abort's lr is the instruction + 8, a prefetch
    // abort's + 4.
    for (auto [kind, vector, lr] : {std::tuple{Exception::DataAbort, 0x10u, kCode + 10},
                                    std::tuple{Exception::PrefetchAbort, 0x0cu, kCode + 6}}) {
        cpu->set_reg(Reg::CPSR, uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF | kCpsrT);
        cpu->set_reg(Reg::PC, kCode + 2);
        cpu->take_exception(kind, vector);
        EXPECT_EQ(cpu->reg(Reg::LR), lr);
        EXPECT_EQ(cpu->pc(), vector);
    }

    // A load from nothing reads 0 and goes on; a bx to nothing runs the 0
    // the bus reads, `lsls r0, r0, #0` (Z set from r0), a halfword at a time.
    uint32_t exit = load({0x46c0, 0x6808});   // ldr r0, [r1]
    cpu->set_reg(Reg::CPSR, uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF | kCpsrT);
    cpu->set_reg(Reg::R0, 5);
    cpu->set_reg(Reg::R1, kUnmapped);
    ASSERT_EQ(cpu->step(10, exit), RunEnd::ReachedExit);
    EXPECT_EQ(r(0), 0u);
    exit = load({0x4708});   // bx r1, to Thumb code at nothing
    cpu->set_reg(Reg::R1, kUnmapped | 1);
    ASSERT_EQ(cpu->step(3, exit), RunEnd::StepLimit);
    EXPECT_EQ(cpu->pc(), kUnmapped + 4);
    EXPECT_EQ(cpu->cpsr(), 0x40000000 | uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF | kCpsrT);
}

TEST_P(ThumbTest, BreakpointsAndStepsStopAtHalfwords)
{
    // mov r0, #1; mov r1, #2 at +2 (a breakpoint); mov r2, #3.
    const uint32_t exit = load({0x2001, 0x2102, 0x2203});
    cpu->set_breakpoint(kCode + 2, true);
    ASSERT_EQ(cpu->step(10, exit), RunEnd::Breakpoint);
    EXPECT_EQ(cpu->pc(), kCode + 2);
    EXPECT_EQ(r(0), 1u);
    ASSERT_EQ(cpu->step(1, exit), RunEnd::StepLimit) << "resumes at the breakpoint";
    EXPECT_EQ(cpu->pc(), kCode + 4);
    EXPECT_EQ(r(1), 2u);
    EXPECT_TRUE(cpu->cpsr() & kCpsrT);
    cpu->set_breakpoint(kCode + 2, false);
    ASSERT_EQ(cpu->step(10, exit), RunEnd::ReachedExit);
    EXPECT_EQ(r(2), 3u);
}

} // namespace
} // namespace velora::test
