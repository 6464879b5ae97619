// The timing model alone: instruction classes in the ARM7TDMI's S, N and I
// cycles, the bus cost of each kind of bank from the memory controller's
// registers, the cache and its modes, Thumb instructions.
#include "cpu/timing.h"
#include "cpu_cost.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velora::test {
namespace {

constexpr uint32_t kPc = 0x0c000100;

// Registers for the cost functions: r1 points at RAM, r2 is the multiplier.
struct Regs final : RegisterView {
    uint32_t r[16] = {};
    uint32_t operator()(unsigned n) const override { return r[n]; }
};

// A bank 6 of 32-bit ROM/SRAM with one-cycle accesses: every S and N cycle
// costs one cycle, so an instruction costs its cycle count.
MemoryRegisters one_cycle_memory()
{
    MemoryRegisters m;
    m.bwscon = 0x02000002;   // DW6 = 32 bits
    m.bankcon[6] = 0x0000;   // ROM/SRAM, Tacc 1 cycle
    return m;
}

TEST(TimingModel, ArmInstructionClassesTakeTheirCycles)
{
    Timing t;
    t.configure(one_cycle_memory());
    Regs regs;
    regs.r[1] = 0x0c008000;
    regs.r[15] = kPc + 8;
    const struct {
        const char* what;
        uint32_t insn, multiplier, nzcv, cycles;
    } cases[] = {
        {"mov r0, r1", 0xe1a00001, 0, 0, 1},
        {"add r0, r1, r2, lsl r3 (register shift)", 0xe0810312, 0, 0, 2},
        {"mov pc, r1", 0xe1a0f001, 0, 0, 3},
        {"movne r0, r1 with Z set", 0x11a00001, 0, 4, 1},
        {"mrs r0, cpsr", 0xe10f0000, 0, 0, 1},
        {"ldr r0, [r1]", 0xe5910000, 0, 0, 3},
        {"ldr pc, [r1]", 0xe591f000, 0, 0, 5},
        {"ldrh r0, [r1, #2]", 0xe1d100b2, 0, 0, 3},
        {"str r0, [r1]", 0xe5810000, 0, 0, 2},
        {"ldmia r1, {r2-r9}", 0xe89103fc, 0, 0, 10},
        {"ldmia r1, {r2-r9, pc}", 0xe89183fc, 0, 0, 13},
        {"stmia r1, {r2-r9}", 0xe88103fc, 0, 0, 9},
        {"mul r0, r3, r2 small", 0xe0000293, 0x7f, 0, 2},
        {"mul by 0xffffff80 (ones count)", 0xe0000293, 0xffffff80, 0, 2},
        {"mul by 0x1234", 0xe0000293, 0x1234, 0, 3},
        {"mul by 0x123456", 0xe0000293, 0x123456, 0, 4},
        {"mul by 0x12345678", 0xe0000293, 0x12345678, 0, 5},
        {"mla r0, r3, r2, r4 small", 0xe0204293, 0x7f, 0, 3},
        {"umull r0, r4, r3, r2 by 0xffffffff", 0xe0840293, 0xffffffff, 0, 6},
        {"smull r0, r4, r3, r2 by -1", 0xe0c40293, 0xffffffff, 0, 3},
        {"umlal r0, r4, r3, r2 small", 0xe0a40293, 0x10, 0, 4},
        {"b", 0xea000000, 0, 0, 3},
        {"bl", 0xeb000000, 0, 0, 3},
        {"bx r1", 0xe12fff11, 0, 0, 3},
        {"swp r0, r2, [r1]", 0xe1010092, 0, 0, 4},
        {"swi", 0xef000000, 0, 0, 3},
        {"mcr p15 (undefined)", 0xee010f10, 0, 0, 3},
        {"nv (never)", 0xf1a00001, 0, 0, 1},
    };
    for (const auto& c : cases) {
        regs.r[2] = c.multiplier;
        EXPECT_EQ(t.arm(c.insn, kPc, c.nzcv, regs), 4 * c.cycles) << c.what;
    }
}

TEST(TimingModel, TheStaticPartAndTheRestAddUpToTheWhole)
{
    // What the interpreter keeps in its decode cache plus what its handlers
    // add is what the whole function gives, for data in and out of RAM.
    Timing t;
    t.configure(board_memory());
    Regs regs;
    regs.r[15] = kPc + 8;
    regs.r[2] = 0x12345678;
    const uint32_t home = 0x0c000000;
    for (const uint32_t data : {0x0c008000u, 0x01d00000u, 0x00001000u, 0x10000000u, 0x06000000u}) {
        regs.r[1] = data;
        EXPECT_EQ(t.arm(0xe5910000, kPc, 0, regs),
                  t.arm_static(0xe5910000, kPc, home) + t.data(data, 4, false) - t.data(home, 4, false))
            << std::hex << data;
        EXPECT_EQ(t.arm(0xe5c10000, kPc, 0, regs),
                  t.arm_static(0xe5c10000, kPc, home) + t.data(data, 1, true) - t.data(home, 1, true))
            << std::hex << data;
        EXPECT_EQ(t.arm(0xe89103fc, kPc, 0, regs), t.arm_static(0xe89103fc, kPc, home) + t.block_data(data, 8, false));
    }
    EXPECT_EQ(t.arm(0xe0840293, kPc, 0, regs),
              t.arm_static(0xe0840293, kPc, home) + Timing::multiplier_cycles(0xe0840293, regs.r[2]));
    EXPECT_EQ(t.arm_skipped(kPc), t.arm(0x01a00001, kPc, 0, regs));
}

TEST(TimingModel, EachBankCostsWhatItsRegistersSay)
{
    Timing t;
    // The chip's reset: every bank 8 bits wide but bank 0 (16, the OM
    // pins), ROM banks with Tacc 14 cycles, SDRAM with Trp 4, Trcd 4, CL 2,
    // refresh every 2049 cycles taking 11.
    EXPECT_EQ(t.memory(0x00000000, 4, false), 2u * 4 * 14);   // two halfwords
    EXPECT_EQ(t.memory(0x00000000, 2, false), 4u * 14);
    EXPECT_EQ(t.memory(0x02000000, 4, false), 4u * 4 * 14);   // four bytes
    EXPECT_EQ(t.memory(0x0c000000, 1, false), 44u);           // 11 cycles, the refresh's 0.5 % rounded away
    EXPECT_EQ(t.memory(0x01d00000, 4, false), 8u);            // the chip's registers
    EXPECT_EQ(t.memory(0x10000000, 4, false), 4u);            // the internal SRAM
    t.configure(board_memory());
    EXPECT_EQ(t.memory(0x00000000, 4, false), 2u * 4 * 6);    // Tacc 6
    EXPECT_EQ(t.memory(0x0c000000, 4, false), 2u * 29);       // 7 cycles x 174 / 168
    EXPECT_EQ(t.memory(0x0c000000, 4, true), 2u * 29);        // the row closes every time
    EXPECT_EQ(t.memory(0x06000000, 1, false), 4u * 14);       // the keypad's 8-bit bank
    MemoryRegisters m = board_memory();
    // Set-up and hold times add up; page mode makes sequential accesses Tacp.
    m.bankcon[1] = 0x6000 | 0x1800 | 0x0300 | 0x00c0 | 0x0030 | 0x000c | 0x1;
    m.refresh &= ~0x800000u;   // no refresh
    t.configure(m);
    EXPECT_EQ(t.memory(0x02000000, 1, false), 4u * (4 + 4 + 4 + 4 + 4));
    EXPECT_EQ(t.memory(0x02000000, 1, true), 4u * 6);
    EXPECT_EQ(t.memory(0x02000000, 2, false), 4u * (20 + 6));   // 8 bits: the second byte sequential
    EXPECT_EQ(t.memory(0x0c000000, 2, false), 4u * 7);
    // The write buffer makes writes to memory one cycle, the chip's
    // registers excepted.
    m.syscfg = 0x08;
    t.configure(m);
    EXPECT_EQ(t.data(0x0c000000, 4, true), 4u);
    EXPECT_EQ(t.data(0x0c000000, 4, false), 2u * 4 * 7);
    EXPECT_EQ(t.data(0x01d00000, 4, true), 8u);
}

TEST(TimingModel, TheCacheHitsInOneCycleAndFillsWholeLines)
{
    Timing t;
    MemoryRegisters m = board_memory();
    m.syscfg = 0x06;   // 8 KB cache
    t.configure(m);
    ASSERT_TRUE(t.cache_on());
    const Quarters word = t.memory(0x0c000000, 4, false), fill = 4 * word;
    EXPECT_EQ(t.read(0x0c001000, 4, false), fill);
    EXPECT_TRUE(t.cached(0x0c00100c));
    for (uint32_t a = 0x0c001000; a < 0x0c001010; a += 4)
        EXPECT_EQ(t.read(a, 4, true), 4u);
    // Four ways: five lines 2 KB apart share a set; the least recently used
    // goes.
    for (uint32_t i = 1; i < 4; ++i)
        EXPECT_EQ(t.read(0x0c001000 + 0x800 * i, 4, false), fill);
    EXPECT_EQ(t.read(0x0c001000, 4, false), 4u);   // used again: the line at +0x800 is the oldest
    EXPECT_EQ(t.read(0x0c001000 + 0x800 * 4, 4, false), fill);
    EXPECT_FALSE(t.cached(0x0c001800));
    EXPECT_TRUE(t.cached(0x0c001000));
    // Writes go through (one cycle each with the write buffer, here off).
    EXPECT_EQ(t.write(0x0c001000, 4, false), word);
    // The chip's registers and the non-cacheable areas are never cached.
    EXPECT_EQ(t.read(0x01d00000, 4, false), 8u);
    EXPECT_EQ(t.read(0x01d00000, 4, false), 8u);
    m.ncachbe0 = (0x0c020u << 16) | 0x0c010;   // 0x0c010000..0x0c01ffff
    t.configure(m);
    EXPECT_FALSE(t.cacheable(0x0c010000));
    EXPECT_FALSE(t.cacheable(0x0c01fffc));
    EXPECT_TRUE(t.cacheable(0x0c020000));
    EXPECT_EQ(t.read(0x0c010000, 4, false), word);
    EXPECT_EQ(t.read(0x0c010000, 4, false), word);
    EXPECT_TRUE(t.cached(0x0c001000)) << "the areas changed, not the mode: the lines stay";
    // Half the cache: two ways, so three lines of a set do not fit.
    m.syscfg = 0x02;
    t.configure(m);
    EXPECT_FALSE(t.cached(0x0c001000)) << "a new mode starts empty";
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(t.read(0x0c003000 + 0x800 * i, 4, false), fill);
    EXPECT_EQ(t.read(0x0c003000, 4, false), fill);
    // Off: memory's cost every time.
    m.syscfg = 0x00;
    t.configure(m);
    EXPECT_FALSE(t.cache_on());
    EXPECT_EQ(t.read(0x0c003000, 4, false), word);
    EXPECT_EQ(t.read(0x0c003000, 4, false), word);
}

TEST(TimingModel, CachedCodeRunsInACycleAnInstruction)
{
    Timing t;
    MemoryRegisters m = board_memory();
    m.syscfg = 0x0e;
    t.configure(m);
    Regs regs;
    regs.r[15] = kPc + 8;
    const Quarters uncached = t.memory(kPc, 4, false);
    EXPECT_EQ(t.arm(0xe1a00001, kPc, 0, regs), 4 * uncached) << "a miss fills the line";
    for (uint32_t a = kPc + 4; a < kPc + 16; a += 4)
        EXPECT_EQ(t.arm(0xe1a00001, a, 0, regs), 4u) << std::hex << a;
    EXPECT_EQ(t.arm(0xeafffffb, kPc + 12, 0, regs), 12u) << "b: its fetch and the refill, all hits";
}

TEST(TimingModel, ThumbInstructionsAreTheirArmClassesWithHalfwordFetches)
{
    Timing t;
    MemoryRegisters m = one_cycle_memory();
    m.bwscon = 0x01000002;   // bank 6 16 bits wide: a halfword fetch is one access
    t.configure(m);
    const Quarters fetch = t.memory(kPc, 2, true);
    ASSERT_EQ(fetch, 4u);
    EXPECT_EQ(t.memory(kPc, 4, true), 8u) << "an ARM fetch is two accesses";
    Regs regs;
    regs.r[1] = 0x0c008000;
    regs.r[13] = 0x0c00f000;
    regs.r[15] = kPc + 4;
    const struct {
        const char* what;
        uint16_t insn;
        uint32_t r0, nzcv, cycles;
    } cases[] = {
        {"movs r0, #1", 0x2001, 0, 0, 1},
        {"lsls r0, r1 (register shift)", 0x4088, 0, 0, 2},
        {"muls r0, r1 small", 0x4348, 0x10, 0, 2},
        {"muls r0, r1 large", 0x4348, 0x10000000, 0, 5},
        {"ldr r0, [pc, #4]", 0x4801, 0, 0, 1 + 2 + 1},   // S, a word over 16 bits (2), I
        {"ldrh r0, [r1, #2]", 0x8848, 0, 0, 3},
        {"str r0, [r1]", 0x6008, 0, 0, 1 + 2},
        {"push {r4-r7, lr}", 0xb5f0, 0, 0, 1 + 5 * 2},
        {"pop {r4, pc}", 0xbd10, 0, 0, 1 + 2 * 2 + 1 + 2},
        {"ldmia r1!, {r0, r2}", 0xc905, 0, 0, 1 + 2 * 2 + 1},
        {"b", 0xe000, 0, 0, 3},
        {"beq taken", 0xd000, 0, 4, 3},
        {"beq not taken", 0xd000, 0, 0, 1},
        {"bl, first half", 0xf000, 0, 0, 1},
        {"bl, second half", 0xf800, 0, 0, 3},
        {"bx r1", 0x4708, 0, 0, 3},
        {"mov pc, r1", 0x468f, 0, 0, 3},
        {"swi", 0xdf00, 0, 0, 3},
    };
    for (const auto& c : cases) {
        regs.r[0] = c.r0;
        EXPECT_EQ(t.thumb(c.insn, kPc, c.nzcv, regs), 4 * c.cycles) << c.what;
    }
}

} // namespace
} // namespace velora::test
