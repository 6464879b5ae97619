// Instruction timing as a program on the board sees it: hand-assembled
// routines run 1024 of one instruction between two reads of timer 3 (16 MHz,
// four MCLK cycles a count) after the boot code has set the memory
// controller up. The counts follow the ARM7TDMI's cycles at the modelled
// bus costs, the cache makes them several times smaller, the internal SRAM
// holds data with the cache off, and the three engines (the interpreter,
// Unicorn, the translator) count alike.
#include "fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velora::test {
namespace {

constexpr uint32_t kRoutine = 0x0c400000;
constexpr uint32_t kData = 0x0c480000;
constexpr uint32_t kTcfg1 = 0x01d50004, kTcntb3 = 0x01d50030, kTcon = 0x01d50008;
constexpr unsigned kRepeat = 1024;

struct Class {
    const char* what;
    uint32_t insn;
    uint32_t multiplier;   // r2
    uint32_t data;         // r4
    double cycles;         // each, uncached, with the boot code's memory timing
};

// Word fetches and data words cost 58 quarter cycles (two 16-bit SDRAM
// accesses of 7 cycles, stretched by the refresh to 7.25); an I cycle 1.
const Class kClasses[] = {
    {"mov r3, r4", 0xe1a03004, 0, kData, 14.5},
    {"mul r3, r4, r2 by 3", 0xe0030294, 3, kData, 14.5 + 1},
    {"mul r3, r4, r2 by 0x12345678", 0xe0030294, 0x12345678, kData, 14.5 + 4},
    {"umull r5, r3, r4, r2 by 0x12345678", 0xe0835294, 0x12345678, kData, 14.5 + 5},
    {"ldr r3, [r4]", 0xe5943000, 0, kData, 14.5 + 14.5 + 1},
    {"str r3, [r4]", 0xe5843000, 0, kData, 14.5 + 14.5},
    {"ldmia r4, {r0-r3, r5-r8}", 0xe89401ef, 0, kData, 14.5 + 8 * 14.5 + 1},
    {"b to the next", 0xeaffffff, 0, kData, 3 * 14.5},
    {"ldr r3, [r4] from the internal SRAM", 0xe5943000, 0, 0x10000000, 14.5 + 1 + 1},
};

// The engines, each timed on its own board: the interpreter, Unicorn and the
// translator.
const CpuKind kEngines[] = {CpuKind::Arm7tdmi, CpuKind::Unicorn, CpuKind::Jit};
const char* const kEngineNames[] = {"arm7tdmi", "unicorn", "jit"};

// One board per engine, booted to the image's entry, timer 3 counting down
// from 0xffff at 16 MHz.
struct Rig {
    explicit Rig(CpuKind kind) : board(kind), harness(board)
    {
        board.load_image(VELORA_ELF);
        board.load_blob(Support::kBase, TEST_SUPPORT_BIN);
        harness.boot_to_entry();
        harness.write_register(kTcfg1, 1u << 12);   // timer 3: 1/4, prescaler 0
        harness.write_register(kTcntb3, 0xffff);
        harness.write_register(kTcon, 0xa0000);     // manual update, auto reload
        harness.write_register(kTcon, 0x90000);     // start
    }
    // Loads the routine for `insn` and returns the timer counts it took.
    uint32_t counts(uint32_t insn, uint32_t multiplier, uint32_t data)
    {
        std::vector<uint32_t> code = {
            0xe92d4ff0,   // stmfd sp!, {r4-r11, lr}
            0xe1a02000,   // mov   r2, r0
            0xe1a04001,   // mov   r4, r1
            0xe3a0c61d,   // mov   r12, #0x01d00000
            0xe28cc805,   // add   r12, r12, #0x50000
            0xe59ca038,   // ldr   r10, [r12, #0x38]   TCNTO3
        };
        code.insert(code.end(), kRepeat, insn);
        code.insert(code.end(), {
                                    0xe59cb038,   // ldr   r11, [r12, #0x38]
                                    0xe04a000b,   // sub   r0, r10, r11
                                    0xe8bd8ff0,   // ldmfd sp!, {r4-r11, pc}
                                });
        for (size_t i = 0; i < code.size(); ++i)
            harness.write32(kRoutine + 4 * uint32_t(i), code[i]);
        const auto r = harness.call_address(kRoutine, {multiplier, data}, seconds(1));
        if (!r)
            throw std::runtime_error("the timing routine did not return");
        return *r & 0xffff;   // the count may have wrapped once (a period of 0x10000)
    }
    void set_syscfg(uint32_t value) { harness.write_register(0x01c00000, value); }

    Board board;
    Harness harness;
};

TEST(CycleTiming, InstructionClassesTakeTheirCyclesOnEveryEngine)
{
    std::map<std::string, uint32_t> counted[std::size(kEngines)];
    for (size_t e = 0; e < std::size(kEngines); ++e) {
        SCOPED_TRACE(kEngineNames[e]);
        Rig rig(kEngines[e]);
        // The two timer reads and nothing between: what every count includes.
        const uint32_t overhead = rig.counts(0xe1a00000, 0, kData) - kRepeat * 14.5 / 4;
        for (const Class& c : kClasses) {
            const uint32_t n = rig.counts(c.insn, c.multiplier, c.data);
            counted[e][c.what] = n;
            // Four cycles a count: within a count of the cycles expected.
            EXPECT_NEAR(double(n - overhead), kRepeat * c.cycles / 4, 1.0) << c.what;
        }
    }
    EXPECT_EQ(counted[0], counted[1]);
    EXPECT_EQ(counted[0], counted[2]);
}

TEST(CycleTiming, TheCacheRunsCodeAndDataSeveralTimesFaster)
{
    std::map<std::string, uint32_t> counted[std::size(kEngines)];
    for (size_t e = 0; e < std::size(kEngines); ++e) {
        SCOPED_TRACE(kEngineNames[e]);
        Rig rig(kEngines[e]);
        std::map<std::string, uint32_t> uncached;
        for (const Class& c : kClasses)
            uncached[c.what] = rig.counts(c.insn, c.multiplier, c.data);
        rig.set_syscfg(0x0e);   // 8 KB cache, write buffer
        for (const Class& c : kClasses) {
            // The second run of the same code finds its lines cached.
            rig.counts(c.insn, c.multiplier, c.data);
            const uint32_t n = rig.counts(c.insn, c.multiplier, c.data);
            counted[e][c.what] = n;
            if (c.data != 0x10000000)
                EXPECT_GT(uncached[c.what], 3 * n) << c.what << ": " << uncached[c.what] << " uncached, " << n;
        }
        // Half the cache (4 KB) holds the 4 KB block only partly.
        rig.set_syscfg(0x0a);
        rig.counts(0xe1a03004, 0, kData);
        const uint32_t half = rig.counts(0xe1a03004, 0, kData);
        EXPECT_GT(half, counted[e]["mov r3, r4"]);
        EXPECT_LT(half, uncached["mov r3, r4"]);
    }
    EXPECT_EQ(counted[0], counted[1]);
    EXPECT_EQ(counted[0], counted[2]);
}

TEST(CycleTiming, TheInternalSramHoldsDataWithTheCacheOff)
{
    for (const CpuKind kind : kEngines) {
        Rig rig(kind);
        for (uint32_t a = Board::kSramBase; a < Board::kSramBase + Board::kSramSize; a += 0x7fc) {
            ASSERT_TRUE(rig.harness.call_address(Support::kStoreR0, {a, a ^ 0x5a5a5a5a}, seconds(1)));
        }
        // Through the CPU again, and from the host.
        for (uint32_t a = Board::kSramBase; a < Board::kSramBase + Board::kSramSize; a += 0x7fc) {
            const auto v = rig.harness.call_address(Support::kLoadR0, {a}, seconds(1));
            ASSERT_TRUE(v);
            EXPECT_EQ(*v, a ^ 0x5a5a5a5a) << std::hex << a;
        }
    }
}

TEST(CycleTiming, TheBootCodeLeavesTheMemoryControllerAsTheBoardNeedsIt)
{
    Rig rig(CpuKind::Arm7tdmi);
    const struct {
        uint32_t address, value;
    } cases[] = {
        {0x01c80000, 0x11110102},   // BWSCON
        {0x01c80004, 0x00000400},   // BANKCON0
        {0x01c80008, 0x00000700}, {0x01c8000c, 0x00000700}, {0x01c80010, 0x00000700},
        {0x01c80014, 0x00000700}, {0x01c80018, 0x00000700},
        {0x01c8001c, 0x00018000}, {0x01c80020, 0x00018000},   // BANKCON6/7
        {0x01c80024, 0x00800753},   // REFRESH
        {0x01c80028, 0x00000016},   // BANKSIZE
        {0x01c8002c, 0x00000020}, {0x01c80030, 0x00000020},   // MRSRB6/7
        {0x01c00000, 0x00000001},   // SYSCFG as the chip resets it
    };
    for (const auto& c : cases)
        EXPECT_EQ(rig.harness.read_register(c.address), c.value) << std::hex << c.address;
    EXPECT_FALSE(rig.board.cpu().timing().cache_on());
}

} // namespace
} // namespace velora::test
