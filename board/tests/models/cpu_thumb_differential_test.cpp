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
constexpr unsigned kDataReg = 7;             // base of the register-based accesses
constexpr unsigned kIndexReg = 6;            // small aligned register offset

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    // The halfwords of one instruction (two for a BL pair) at `index` of a
    // sequence of `length` halfwords.
    std::vector<uint16_t> next(unsigned index, unsigned length)
    {
        const unsigned room = length - index - 1;   // halfwords after this one
        switch (rng_() % 16) {
        case 0: return {uint16_t(((rng_() % 3) << 11) | (rng_() % 32) << 6 | low() << 3 | dest())};   // shift #imm
        case 1: {   // add/sub register or #imm3
            return {uint16_t(0x1800 | (rng_() % 4) << 9 | low() << 6 | low() << 3 | dest())};
        }
        case 2: {   // mov/cmp/add/sub #imm8
            const uint32_t op = rng_() % 4;
            const uint32_t r = op == 1 ? low() : dest();
            return {uint16_t(0x2000 | op << 11 | r << 8 | (rng_() & 0xff))};
        }
        case 3: case 4: {   // ALU
            const uint32_t op = rng_() % 16;
            const bool writes = !(op == 8 || op == 10 || op == 11);
            return {uint16_t(0x4000 | op << 6 | low() << 3 | (writes ? dest() : low()))};
        }
        case 5: return {high_register()};
        case 6: return {uint16_t(0x4800 | dest() << 8 | (rng_() & 0xff))};   // ldr rd, [pc, #imm]
        case 7: {   // [rB, rO]: str, strb, ldr, ldrb, strh, ldrsb, ldrh, ldrsh
            const uint32_t form = rng_() % 8;
            const bool load = form >= 3;
            return {uint16_t(0x5000 | form << 9 | kIndexReg << 6 | kDataReg << 3 | (load ? dest() : low()))};
        }
        case 8: {   // [rB, #imm5]: word, byte; halfword
            const uint32_t load = rng_() % 2;
            const uint32_t rd = load ? dest() : low();
            switch (rng_() % 3) {
            case 0: return {uint16_t(0x6000 | load << 11 | (rng_() % 32) << 6 | kDataReg << 3 | rd)};
            case 1: return {uint16_t(0x7000 | load << 11 | (rng_() % 32) << 6 | kDataReg << 3 | rd)};
            default: return {uint16_t(0x8000 | load << 11 | (rng_() % 32) << 6 | kDataReg << 3 | rd)};
            }
        }
        case 9: {   // sp-relative, add rd, pc/sp, add sp
            const uint32_t load = rng_() % 2;
            switch (rng_() % 3) {
            case 0: return {uint16_t(0x9000 | load << 11 | (load ? dest() : low()) << 8 | (rng_() & 0xff))};
            case 1: return {uint16_t(0xa000 | (rng_() % 2) << 11 | dest() << 8 | (rng_() & 0xff))};
            default: return {uint16_t(0xb000 | (rng_() % 2) << 7 | (rng_() % 16))};
            }
        }
        case 10: {   // push {list, lr}, pop {list}
            const uint32_t pop = rng_() % 2;
            const uint32_t list = (rng_() & 0x3f) | 1;   // r0-r5
            return {uint16_t(0xb400 | pop << 11 | (pop ? 0 : (rng_() % 2)) << 8 | list)};
        }
        case 11: {   // ldmia/stmia r7!, {r0-r5}
            const uint32_t list = (rng_() & 0x3f) | (1u << (rng_() % 6));
            return {uint16_t(0xc000 | (rng_() % 2) << 11 | kDataReg << 8 | list)};
        }
        case 12: case 13: {   // b<cond> forward inside the sequence
            const uint32_t skip = room ? rng_() % std::min(room, 200u) : 0;
            return {uint16_t(0xd000 | (rng_() % 14) << 8 | ((skip - 1) & 0xff))};
        }
        case 14: {   // b forward
            const uint32_t skip = room ? rng_() % room : 0;
            return {uint16_t(0xe000 | ((skip - 1) & 0x7ff))};
        }
        default: {   // bl forward over the pair
            if (room < 2)
                return {0x46c0};   // mov r8, r8
            const uint32_t skip = rng_() % (room - 1);
            const uint32_t offset = skip;   // from the pair's end, in halfwords
            return {uint16_t(0xf000 | ((offset >> 11) & 0x7ff)), uint16_t(0xf800 | (offset & 0x7ff))};
        }
        }
    }

private:
    uint32_t low() { return rng_() % 8; }
    uint32_t dest() { return rng_() % 6; }   // r0-r5: never the address registers

    // add/cmp/mov with at least one high register; never writing sp or pc.
    uint16_t high_register()
    {
        const uint32_t op = rng_() % 3;
        uint32_t d, m;
        do {
            d = op == 1 ? rng_() % 16 : (rng_() % 2 ? dest() : 8 + rng_() % 5);
            m = rng_() % 16;
        } while (d < 8 && m < 8);
        return uint16_t(0x4400 | op << 8 | (d & 8) << 4 | (m & 8) << 3 | (m & 7) << 3 | (d & 7));
    }

    std::mt19937 rng_;
};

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
        std::vector<uint16_t> code;
        while (code.size() < kLength) {
            std::vector<uint16_t> insn = gen.next(unsigned(code.size()), kLength);
            if (code.size() + insn.size() > kLength)
                insn = {0x46c0};
            code.insert(code.end(), insn.begin(), insn.end());
        }
        // A branch never lands on the second half of a BL pair (alone, it
        // would branch from whatever lr holds).
        for (unsigned i = 0; i + 1 < kLength; ++i) {
            const uint16_t h = code[i];
            if ((h & 0xf800) == 0xf000 && (code[i + 1] & 0xf800) == 0xf800) {
                const uint32_t offset = (h & 0x7ffu) << 11 | (code[i + 1] & 0x7ffu);
                const unsigned target = i + 2 + offset;
                if (offset && target < kLength && (code[target] & 0xf800) == 0xf800)
                    code[i + 1] = uint16_t(0xf800 | ((offset - 1) & 0x7ff));
                ++i;
                continue;
            }
            const bool conditional = (h & 0xf000) == 0xd000, always = (h & 0xf800) == 0xe000;
            if (!conditional && !always)
                continue;
            const int32_t offset = conditional ? int8_t(h & 0xff) : int32_t(uint32_t(h) << 21) >> 21;
            const unsigned target = unsigned(int32_t(i) + 2 + offset);
            if (target < kLength && target > i + 1 && (code[target] & 0xf800) == 0xf800)
                code[i] = uint16_t((h & (conditional ? 0xff00 : 0xf800)) |
                                   (uint32_t(offset - 1) & (conditional ? 0xff : 0x7ff)));
        }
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
            uint32_t v = values();
            if (values() % 3 == 0)
                v %= 40;
            if (r == kDataReg)
                v = kData + kDataSize / 2 + (values() % 64) * 4;
            if (r == kIndexReg)
                v = (values() % 32) * 4;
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
