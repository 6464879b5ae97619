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
constexpr unsigned kDataReg = 12;            // base of every memory access
constexpr unsigned kIndexReg = 11;           // small aligned register offset

// Registers an ordinary instruction may write: all but the two address
// registers, sp, lr and pc.
unsigned random_dest(std::mt19937& rng)
{
    static constexpr unsigned kDest[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    return kDest[rng() % std::size(kDest)];
}

unsigned random_source(std::mt19937& rng) { return rng() % 15; }   // r0-r14

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    // One instruction at position `index` of a sequence of `length`.
    uint32_t next(unsigned index, unsigned length)
    {
        const uint32_t cond = (rng_() % 4 == 0) ? rng_() % 15 : 14;
        switch (rng_() % 12) {
        case 0: case 1: case 2: case 3: return cond << 28 | data_processing();
        case 4: return cond << 28 | multiply();
        case 5: case 6: return cond << 28 | load_store();
        case 7: return cond << 28 | halfword();
        case 8: return cond << 28 | block();
        case 9: return cond << 28 | status();
        case 10: return cond << 28 | swap();
        default: {
            // A forward branch that stays inside the sequence.
            const unsigned room = length - index - 1;
            const uint32_t skip = room ? rng_() % room : 0;
            const uint32_t link = (rng_() % 4 == 0) ? 1u << 24 : 0;
            return cond << 28 | 0x0a000000 | link | ((skip - 1) & 0xffffff);
        }
        }
    }

private:
    uint32_t data_processing()
    {
        const uint32_t opcode = rng_() % 16, s = rng_() % 2;
        const bool test = opcode >= 8 && opcode <= 11;
        // The unused register fields are zero (TST's Rd, MOV's Rn).
        const uint32_t rn = opcode == 13 || opcode == 15 ? 0 : random_source(rng_);
        const uint32_t rd = test ? 0 : random_dest(rng_);
        uint32_t insn = opcode << 21 | (test ? 1 : s) << 20 | rn << 16 | rd << 12;
        switch (rng_() % 3) {
        case 0: return insn | 1u << 25 | (rng_() & 0xfff);                             // immediate
        case 1: return insn | (rng_() & 0xff0 & ~0x10u) | random_source(rng_);          // shift by immediate
        default: {
            // Shift by a register; amounts past 32 matter, so the register
            // is often a small one.
            const uint32_t rs = random_source(rng_);
            return insn | rs << 8 | ((rng_() % 4) << 5) | 0x10 | random_source(rng_);
        }
        }
    }

    uint32_t multiply()
    {
        const uint32_t rm = random_source(rng_), rs = random_source(rng_);
        if (rng_() % 2) {
            const uint32_t accumulate = rng_() % 2, s = rng_() % 2;
            const uint32_t rn = accumulate ? random_source(rng_) : 0;
            return accumulate << 21 | s << 20 | random_dest(rng_) << 16 | rn << 12 | rs << 8 | 0x90 | rm;
        }
        uint32_t lo = random_dest(rng_), hi = random_dest(rng_);
        while (hi == lo)
            hi = random_dest(rng_);
        return 0x00800090 | (rng_() % 4) << 21 | (rng_() % 2) << 20 | hi << 16 | lo << 12 | rs << 8 | rm;
    }

    uint32_t load_store()
    {
        const uint32_t load = rng_() % 2, byte = rng_() % 2, up = rng_() % 2;
        uint32_t rd = load ? random_dest(rng_) : random_source(rng_);
        uint32_t insn = 0x05000000 | up << 23 | byte << 22 | load << 20 | kDataReg << 16 | rd << 12;
        if (rng_() % 2)
            return insn | 1u << 25 | (rng_() % 4) << 7 | kIndexReg;   // [r12, +/-r11, lsl #0-3]
        const uint32_t offset = rng_() % 256;
        return insn | (byte ? offset : offset & ~3u);
    }

    uint32_t halfword()
    {
        static constexpr uint32_t kForms[] = {0xb0, 0xd0, 0xf0};   // LDRH/STRH, LDRSB, LDRSH
        const uint32_t form = kForms[rng_() % 3];
        const uint32_t load = form == 0xb0 ? rng_() % 2 : 1;
        const uint32_t up = rng_() % 2;
        const uint32_t rd = load ? random_dest(rng_) : random_source(rng_);
        const uint32_t offset = form == 0xd0 ? rng_() % 256 : (rng_() % 128) * 2;
        return 0x01400000 | up << 23 | load << 20 | kDataReg << 16 | rd << 12 | (offset & 0xf0) << 4 | form |
               (offset & 0xf);
    }

    uint32_t block()
    {
        const uint32_t load = rng_() % 2;
        uint32_t list = rng_() & (load ? 0x07ff : 0x47ff);   // never r11-r13 or pc; stores may take lr
        if (!list)
            list = 1;
        const uint32_t pre = rng_() % 2, up = rng_() % 2, writeback = rng_() % 2;
        return 0x08000000 | pre << 24 | up << 23 | writeback << 21 | load << 20 | kDataReg << 16 | list;
    }

    uint32_t status()
    {
        if (rng_() % 2)
            return 0x010f0000 | random_dest(rng_) << 12;                     // mrs rd, cpsr
        if (rng_() % 2)
            return 0x0328f000 | (rng_() % 16) << 8 | (rng_() & 0xff);        // msr cpsr_f, #imm
        return 0x0128f000 | random_source(rng_);                              // msr cpsr_f, rm
    }

    uint32_t swap()
    {
        return 0x01000090 | (rng_() % 2) << 22 | kDataReg << 16 | random_dest(rng_) << 12 | random_source(rng_);
    }

    std::mt19937 rng_;
};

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
            uint32_t v = values();
            if (values() % 3 == 0)
                v %= 40;
            if (r == kDataReg)
                v = kData + kDataSize / 2 + (values() % 64) * 4;
            if (r == kIndexReg)
                v = (values() % 32) * 4;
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
