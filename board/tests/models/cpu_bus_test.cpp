// The bus as both CPU engines give it: no access aborts. A load from an
// address nothing answers reads 0, a store there or to the ROM changes
// nothing, a fetch there runs the 0 it reads (andeq r0, r0, r0) and goes on;
// each is one guest error naming the address and the pc. And the debugger's
// stops the Cpu base keeps for both: the hit a watchpoint reports, a watch
// of length 0, the exception returns.
#include "bare_cpu.h"
#include "cpu/cpu.h"

#include "sim/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fmt/format.h>
#include <initializer_list>
#include <string>
#include <vector>

namespace velora::test {
namespace {

struct Bare {
    explicit Bare(bool unicorn)
        : cpu(unicorn ? make_unicorn_cpu(clock) : make_arm7tdmi_cpu(clock)), ram(kRamSize), rom(kRomSize)
    {
        for (size_t i = 0; i < rom.size(); ++i)
            rom[i] = uint8_t(i * 7 + 1);
        cpu->map_rom(kRomBase, rom.data(), kRomSize);
        cpu->map_ram(kRamBase, ram.data(), kRamSize);
        cpu->set_reg(Reg::CPSR, uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF);
        cpu->set_reg(Reg::SP, kRamBase + 0x7000);
        cpu->set_guest_error_log(&log);
        log.context = [this] { return GuestErrorLog::Context{cpu->instruction_pc(), clock.now()}; };
    }
    void write_ram(uint32_t address, uint32_t value) { std::memcpy(&ram[address - kRamBase], &value, 4); }
    uint32_t read_ram(uint32_t address) const
    {
        uint32_t v;
        std::memcpy(&v, &ram[address - kRamBase], 4);
        return v;
    }
    // The instructions at kCode, then the exit (a branch-to-self).
    uint32_t load(const std::vector<uint32_t>& code)
    {
        uint32_t at = kCode;
        for (uint32_t insn : code) {
            write_ram(at, insn);
            at += 4;
        }
        write_ram(at, 0xeafffffe);
        cpu->code_changed(kCode, at + 4 - kCode);
        cpu->set_reg(Reg::PC, kCode);
        return at;
    }
    uint32_t r(unsigned n) const { return cpu->reg(reg_r(n)); }

    SimClock clock;
    std::unique_ptr<Cpu> cpu;
    std::vector<uint8_t> ram, rom;
    GuestErrorLog log{nullptr};
};

class BusTest : public ::testing::TestWithParam<bool> {};

TEST_P(BusTest, AccessesNothingAnswersReadZeroDropStoresAndAreOneGuestErrorEach)
{
    struct Case {
        const char* what;
        uint32_t insn, base;
        uint32_t r0_after, r1_after;   // r0 starts as 0x5a5a5a5a, r1 as base
        unsigned errors;
        const char* line;             // the last report, up to the value
    };
    const Case cases[] = {
        {"ldr r0, [r1] from an empty bank", 0xe5910000, kUnmapped, 0, kUnmapped, 1,
         "guest error: bus: load from an empty address at 0x8000000 (value 0x0), pc 0x0c000104"},
        {"ldr r0, [r1], #4: the base moves on", 0xe4910004, kUnmapped, 0, kUnmapped + 4, 1,
         "guest error: bus: load from an empty address at 0x8000000"},
        {"ldrh r0, [r1, #2]! past the RAM", 0xe1f100b2, kRamBase + kRamSize, 0, kRamBase + kRamSize + 2, 1,
         "guest error: bus: load from an empty address at 0xc010002"},
        {"ldmia r1!, {r0, r2}: both words 0", 0xe8b10005, kUnmapped, 0, kUnmapped + 8, 2,
         "guest error: bus: load from an empty address at 0x8000004"},
        {"str r0, [r1] to the boot ROM", 0xe5810000, 0x100, 0x5a5a5a5a, 0x100, 1,
         "guest error: bus: store to read-only memory at 0x100 (value 0x5a5a5a5a), pc 0x0c000104"},
        {"strh r0, [r1] to the boot ROM", 0xe1c100b0, 0x102, 0x5a5a5a5a, 0x102, 1,
         "guest error: bus: store to read-only memory at 0x102 (value 0x5a5a)"},
        {"stmia r1!, {r0, r2} to the boot ROM", 0xe8a10005, 0x200, 0x5a5a5a5a, 0x208, 2,
         "guest error: bus: store to read-only memory at 0x204"},
        {"swp r0, r0, [r1] on the boot ROM", 0xe1010090, 0x300, 0, 0x300, 1,
         "guest error: bus: store to read-only memory at 0x300"},
        {"str r0, [r1] to an empty bank", 0xe5810000, kUnmapped, 0x5a5a5a5a, kUnmapped, 1,
         "guest error: bus: store to an empty address at 0x8000000 (value 0x5a5a5a5a)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bare b(GetParam());
        const std::vector<uint8_t> rom_before = b.rom;
        b.cpu->set_reg(Reg::R0, 0x5a5a5a5a);
        b.cpu->set_reg(Reg::R1, c.base);
        b.cpu->set_reg(Reg::R2, 0x12345678);
        const uint32_t exit = b.load({0xe1a00000, c.insn, 0xe1a00000});
        ASSERT_EQ(b.cpu->step(100, exit), RunEnd::ReachedExit);
        const uint32_t expected_r0 = c.insn == 0xe1010090 ? uint32_t(b.rom[0x300] | b.rom[0x301] << 8 |
                                                                     b.rom[0x302] << 16 | b.rom[0x303] << 24)
                                                          : c.r0_after;
        EXPECT_EQ(b.r(0), expected_r0);
        EXPECT_EQ(b.r(1), c.r1_after);
        EXPECT_EQ(b.cpu->instructions(), 3u) << "each ran as one instruction";
        EXPECT_TRUE(b.rom == rom_before) << "the ROM is unchanged";
        EXPECT_EQ(b.log.guest_errors(), c.errors);
        EXPECT_EQ(b.log.last().rfind(c.line, 0), 0u) << b.log.last();
        // Run again: the ROM's code and its stores behave the same.
        b.cpu->set_reg(Reg::PC, kCode);
        b.cpu->set_reg(Reg::R1, c.base);
        ASSERT_EQ(b.cpu->step(100, exit), RunEnd::ReachedExit);
        EXPECT_TRUE(b.rom == rom_before);
    }
}

TEST_P(BusTest, AFetchFromNothingRunsAsANoOpAndGoesOn)
{
    Bare b(GetParam());
    // mov r6, #0x0c000000; sub r6, r6, #8; mov r0, #7; mov pc, r6: two
    // words below the RAM run as andeq r0, r0, r0, then the RAM's first
    // word branches to the exit.
    const uint32_t exit = b.load({0xe3a06303, 0xe2466008, 0xe3a00007, 0xe1a0f006});
    b.write_ram(kRamBase, 0xea000000 | (((exit - kRamBase - 8) >> 2) & 0xffffff));
    b.cpu->code_changed(kRamBase, 4);
    b.cpu->set_reg(Reg::CPSR, uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF | 0x40000000);   // Z: andeq runs
    ASSERT_EQ(b.cpu->step(100, exit), RunEnd::ReachedExit);
    EXPECT_EQ(b.r(0), 7u) << "andeq r0, r0, r0 leaves r0 as it was";
    EXPECT_EQ(b.cpu->instructions(), 7u);
    EXPECT_EQ(b.log.guest_errors(), 2u);
    EXPECT_EQ(b.log.last().rfind("guest error: bus: fetch outside memory at 0xbfffffc (value 0x0), pc 0x0bfffffc", 0),
              0u)
        << b.log.last();

    // A breakpoint there stops before the word, a step limit counts it.
    b.cpu->set_breakpoint(kRamBase - 4, true);
    b.cpu->set_reg(Reg::PC, kCode);
    ASSERT_EQ(b.cpu->step(100, exit), RunEnd::Breakpoint);
    EXPECT_EQ(b.cpu->pc(), kRamBase - 4);
    EXPECT_EQ(b.cpu->step(1, exit), RunEnd::StepLimit) << "a resumed run goes on past the breakpoint";
    EXPECT_EQ(b.cpu->pc(), kRamBase);
}

TEST_P(BusTest, ALoopStoringToTheRomIsOneLineOfTheLog)
{
    Bare b(GetParam());
    // The same loop as a firmware's stray store: str r0, [r1]; subs r5, #1; bne.
    std::string printed;
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    b.log.set_output(out);
    b.cpu->set_reg(Reg::R1, 0x400);
    b.cpu->set_reg(Reg::R5, 50);
    const uint32_t exit = b.load({0xe5810000, 0xe2555001, 0x1afffffc});
    ASSERT_EQ(b.cpu->step(1000, exit), RunEnd::ReachedExit);
    std::fclose(out);
    printed.assign(text, size);
    std::free(text);
    EXPECT_EQ(b.log.guest_errors(), 50u) << "every store counted";
    EXPECT_EQ(printed,
              "velora-board: guest error: bus: store to read-only memory at 0x400 (value 0x0), pc 0x0c000100, at "
              "0.001 ms\n")
        << "printed once for its pc";
}

TEST_P(BusTest, AWatchpointHitIsTheFirstWatchedByteTheAccessTouched)
{
    struct Case {
        const char* what;
        uint32_t insn, base;
        uint32_t address, length;
        WatchKind kind;
        uint32_t hit;
        unsigned size;
        bool write;
    };
    const Case cases[] = {
        {"a word store over the watch's start", 0xe5810000, kData, kData + 2, 4, WatchKind::Write, kData + 2, 4, true},
        {"a word load over its end", 0xe5910000, kData, kData - 2, 4, WatchKind::Read, kData, 4, false},
        {"a byte load in its middle", 0xe5d10001, kData, kData, 4, WatchKind::Access, kData + 1, 1, false},
        {"a length of 0 watches one byte", 0xe1c100b0, kData, kData + 1, 0, WatchKind::Write, kData + 1, 2, true},
        {"ldm: the second word", 0xe8910005, kData, kData + 4, 4, WatchKind::Read, kData + 4, 4, false},
        {"a load from nothing", 0xe5910000, kUnmapped, kUnmapped + 3, 1, WatchKind::Access, kUnmapped + 3, 4, false},
        {"a store to the ROM", 0xe5810000, 0x100, 0x100, 4, WatchKind::Write, 0x100, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bare b(GetParam());
        b.cpu->set_reg(Reg::R1, c.base);
        const uint32_t exit = b.load({0xe1a00000, c.insn, 0xe1a00000});
        b.cpu->set_watchpoint(c.address, c.length, c.kind, true);
        ASSERT_EQ(b.cpu->step(100, exit), RunEnd::Watchpoint);
        EXPECT_EQ(b.cpu->pc(), kCode + 8);
        EXPECT_EQ(b.cpu->watch_hit().address, c.hit);
        EXPECT_EQ(b.cpu->watch_hit().size, c.size);
        EXPECT_EQ(b.cpu->watch_hit().write, c.write);
        b.cpu->set_watchpoint(c.address, c.length, c.kind, false);
        EXPECT_EQ(b.cpu->step(100, exit), RunEnd::ReachedExit) << "cleared";
    }
    // A length-0 watch outside the byte it watches does not stop.
    Bare b(GetParam());
    b.cpu->set_reg(Reg::R1, kData);
    const uint32_t exit = b.load({0xe5c10001});   // strb r0, [r1, #1]
    b.cpu->set_watchpoint(kData, 0, WatchKind::Write, true);
    EXPECT_EQ(b.cpu->step(100, exit), RunEnd::ReachedExit);
}

TEST_P(BusTest, ExceptionReturnsAreCountedPerMode)
{
    Bare b(GetParam());
    b.cpu->watch_exception_returns();
    // movs pc, lr in SVC (taken), then movnes pc, lr with Z set (not taken),
    // then ldmfd sp!, {pc}^ in SVC.
    const uint32_t svc_z = uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF | 0x40000000;
    b.cpu->set_reg(Reg::CPSR, svc_z);
    b.cpu->set_reg(Reg::SPSR, svc_z);
    b.cpu->set_reg(Reg::LR, kCode + 4);
    b.cpu->set_reg(Reg::SP, kData);
    const uint32_t exit = b.load({0xe1b0f00e, 0x11b0f00e, 0xe1a00000, 0xe8fd8000});
    b.write_ram(kData, exit);
    ASSERT_EQ(b.cpu->step(100, exit), RunEnd::ReachedExit);
    EXPECT_EQ(b.cpu->exception_returns(ArmMode::SVC), 2u);
    EXPECT_EQ(b.cpu->exception_returns(ArmMode::IRQ), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothEngines, BusTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "unicorn" : "arm7tdmi";
                         });

} // namespace
} // namespace velora::test
