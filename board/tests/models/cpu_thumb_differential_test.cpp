// The ARM7TDMI core against Unicorn in Thumb state, instruction by
// instruction, as cpu_differential_test.cpp does for ARM state: random Thumb
// sequences of every format but BX, SWI and the undefined encodings run on
// both from the same registers and memory, and after every instruction both
// must agree on every register, the flags, the data memory and the
// instruction count (a BL pair is one step of two instructions on both).
// Left out, as in ARM state: unaligned accesses, the high-register forms
// whose result is unpredictable (both registers low), empty lists and
// stores of a list holding its base.
#include "cpu/arm7tdmi.h"

#include "cpu_cost.h"
#include "random_code.h"
#include "raw_unicorn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fmt/format.h>
#include <random>
#include <unicorn/unicorn.h>
#include <vector>

namespace velora::test {
namespace {

constexpr uint32_t kBase = 0x0c000000;
constexpr uint32_t kSize = 0x10000;
constexpr uint32_t kCode = kBase;            // the sequence
constexpr uint32_t kData = kBase + 0x8000;   // r7 and sp point into the middle
constexpr uint32_t kDataSize = 0x4000;

using Generator = ThumbGenerator;

TEST(CpuThumbDifferential, RandomThumbSequencesAgreeWithUnicornAfterEveryInstruction)
{
    constexpr unsigned kSequences = 1500, kLength = 64;   // halfwords
    std::vector<uint8_t> ours(kSize), theirs(kSize);
    SimClock clock;
    Arm7tdmiCpu cpu(clock);
    cpu.map_ram(kBase, ours.data(), kSize);
    RawUnicorn uc(theirs.data(), kBase, kSize);
    unsigned executed = 0, pairs = 0;

    for (unsigned seq = 0; seq < kSequences; ++seq) {
        SCOPED_TRACE(fmt::format("sequence {}", seq));
        std::mt19937 values(5000 + seq);
        Generator gen(seq);
        for (uint32_t i = 0; i < kSize; i += 4) {
            const uint32_t w = values();
            std::memcpy(&ours[i], &w, 4);
        }
        const std::vector<uint16_t> code = thumb_sequence(gen, kLength);
        std::memcpy(&ours[kCode - kBase], code.data(), 2 * kLength);
        const uint32_t end = kCode + 2 * kLength;
        const uint16_t trap = 0xe7fe;   // b .
        std::memcpy(&ours[end - kBase], &trap, 2);
        std::memcpy(theirs.data(), ours.data(), kSize);
        cpu.code_changed(kBase, kSize);
        uc_ctl_remove_cache(uc.uc, kBase, kBase + kSize);

        const uint32_t cpsr = (values() & 0xf0000000) | uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF | kCpsrT;
        cpu.set_reg(Reg::CPSR, cpsr);
        uc.set(UC_ARM_REG_CPSR, cpsr);
        for (unsigned r = 0; r < 15; ++r) {
            uint32_t v = start_value<ThumbGenerator>(values, r, kData, kDataSize);
            if (r == 13)
                v = kData + kDataSize / 4 + (values() % 64) * 4;
            cpu.set_reg(reg_r(r), v);
            uc.set(kUnicornRegs[r], v);
        }
        cpu.set_reg(Reg::PC, kCode);

        for (unsigned step = 0; step < kLength; ++step) {
            const uint32_t pc = cpu.pc();
            if (pc == end)
                break;
            uint16_t insn;
            std::memcpy(&insn, &ours[pc - kBase], 2);
            const std::string where = fmt::format("step {} at 0x{:08x} ({:04x})", step, pc, insn);
            const Picos before = clock.now();
            Picos cost = thumb_cost_of(cpu, insn, pc);
            if ((insn & 0xf800) == 0xf000) {   // a BL pair: its second half too
                uint16_t low;
                std::memcpy(&low, &ours[pc + 2 - kBase], 2);
                cost += thumb_cost_of(cpu, low, pc + 2);
            }
            const uint64_t count = cpu.instructions();
            const RunEnd why = cpu.step(1, end);
            ASSERT_TRUE(why == RunEnd::StepLimit || (why == RunEnd::ReachedExit && cpu.pc() == end))
                << where << ": did not complete";
            ASSERT_EQ(uc_emu_start(uc.uc, pc | 1, end, 0, 1), UC_ERR_OK) << where << ": unicorn";
            ++executed;
            const uint64_t ran = (insn & 0xf800) == 0xf000 ? 2 : 1;
            pairs += ran == 2;
            ASSERT_EQ(cpu.instructions(), count + ran) << where;
            ASSERT_EQ(clock.now() - before, cost) << where << ": time";
            for (unsigned r = 0; r < 16; ++r)
                ASSERT_EQ(cpu.reg(reg_r(r)), uc.get(kUnicornRegs[r])) << where << ": r" << r;
            ASSERT_EQ(cpu.cpsr(), uc.get(UC_ARM_REG_CPSR)) << where << ": cpsr";
            ASSERT_EQ(std::memcmp(&ours[kData - kBase], &theirs[kData - kBase], kDataSize), 0)
                << where << ": data memory";
        }
    }
    EXPECT_GT(executed, kSequences * kLength / 4);
    EXPECT_GT(pairs, kSequences / 4);
}

} // namespace
} // namespace velora::test
