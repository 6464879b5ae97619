// The ARM7TDMI core against Unicorn, instruction by instruction: random ARM
// sequences run on both from the same registers and memory, and after every
// instruction both must agree on every register, the flags and the data
// memory. The generator leaves out what the two CPUs do differently on
// purpose (the ARM7TDMI's own behaviour has its own tests in
// cpu_semantics_test.cpp): unaligned words and halfwords, r15 read through a
// register-shifted operand or stored, coprocessor instructions, the NV
// condition, empty and base-including LDM/STM lists.
#include "cpu/arm7tdmi.h"
#include "cpu_cost.h"
#include "random_code.h"
#include "raw_unicorn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <random>
#include <unicorn/unicorn.h>
#include <vector>

namespace velora::test {
namespace {

constexpr uint32_t kBase = 0x0c000000;
constexpr uint32_t kSize = 0x10000;
constexpr uint32_t kCode = kBase;            // the sequence
constexpr uint32_t kData = kBase + 0x8000;   // r12 points into the middle
constexpr uint32_t kDataSize = 0x4000;

using Generator = ArmGenerator;

std::string disagreement(unsigned step, uint32_t pc, uint32_t insn, const std::string& what)
{
    return fmt::format("step {} at 0x{:08x} ({:08x}): {}", step, pc, insn, what);
}

TEST(CpuDifferential, RandomSequencesAgreeWithUnicornAfterEveryInstruction)
{
    constexpr unsigned kSequences = 1500, kLength = 48;
    std::vector<uint8_t> ours(kSize), theirs(kSize);
    SimClock clock;
    Arm7tdmiCpu cpu(clock);
    cpu.map_ram(kBase, ours.data(), kSize);
    RawUnicorn uc(theirs.data(), kBase, kSize);
    unsigned executed = 0;

    for (unsigned seq = 0; seq < kSequences; ++seq) {
        SCOPED_TRACE(fmt::format("sequence {}", seq));
        std::mt19937 values(1000 + seq);
        Generator gen(seq);
        for (uint32_t i = 0; i < kSize; i += 4) {
            const uint32_t w = values();
            std::memcpy(&ours[i], &w, 4);
        }
        for (unsigned i = 0; i < kLength; ++i) {
            const uint32_t insn = gen.next(i, kLength);
            std::memcpy(&ours[kCode - kBase + 4 * i], &insn, 4);
        }
        const uint32_t end = kCode + 4 * kLength;
        const uint32_t trap = 0xeafffffe;
        std::memcpy(&ours[end - kBase], &trap, 4);
        std::memcpy(theirs.data(), ours.data(), kSize);
        cpu.code_changed(kBase, kSize);
        uc_ctl_remove_cache(uc.uc, kBase, kBase + kSize);

        // Registers: random, with small shift amounts common, the two
        // address registers in range, and random flags in supervisor mode.
        const uint32_t cpsr = (values() & 0xf0000000) | uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF;
        cpu.set_reg(Reg::CPSR, cpsr);
        uc.set(UC_ARM_REG_CPSR, cpsr);
        for (unsigned r = 0; r < 15; ++r) {
            const uint32_t v = start_value<ArmGenerator>(values, r, kData, kDataSize);
            cpu.set_reg(reg_r(r), v);
            uc.set(kUnicornRegs[r], v);
        }
        cpu.set_reg(Reg::PC, kCode);
        uc.set(UC_ARM_REG_PC, kCode);

        for (unsigned step = 0; step < kLength; ++step) {
            const uint32_t pc = cpu.pc();
            if (pc == end)
                break;
            uint32_t insn;
            std::memcpy(&insn, &ours[pc - kBase], 4);
            const Picos before = clock.now();
            const Picos cost = cost_of(cpu, insn, pc);
            const uint64_t count = cpu.instructions();
            const RunEnd why = cpu.step(1, end);
            ASSERT_TRUE(why == RunEnd::StepLimit || (why == RunEnd::ReachedExit && cpu.pc() == end))
                << disagreement(step, pc, insn, "did not complete");
            ASSERT_EQ(uc_emu_start(uc.uc, pc, end, 0, 1), UC_ERR_OK) << disagreement(step, pc, insn, "unicorn");
            ++executed;
            ASSERT_EQ(cpu.instructions(), count + 1);
            ASSERT_EQ(clock.now() - before, cost) << disagreement(step, pc, insn, "time");
            for (unsigned r = 0; r < 16; ++r)
                ASSERT_EQ(cpu.reg(reg_r(r)), uc.get(kUnicornRegs[r]))
                    << disagreement(step, pc, insn, fmt::format("r{}", r));
            ASSERT_EQ(cpu.cpsr(), uc.get(UC_ARM_REG_CPSR)) << disagreement(step, pc, insn, "cpsr");
            ASSERT_EQ(std::memcmp(&ours[kData - kBase], &theirs[kData - kBase], kDataSize), 0)
                << disagreement(step, pc, insn, "data memory");
        }
    }
    EXPECT_GT(executed, kSequences * kLength / 4);
}

} // namespace
} // namespace velora::test
