// Both CPU engines through the Cpu interface, in time: the same code run on
// our ARM7TDMI core and on Unicorn, cut into the same slices, must stop at
// the same instruction after every run (same end, pc, instruction count and
// clock), show a device the same time, stop at the instruction after one
// that moved the slice end or enabled an interrupt line, and count the
// instructions that raise an exception alike, the cache off and on.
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

// Register 0 reads the time in nanoseconds; a write to register 4 ends the
// slice (as arming an earlier event does), one to register 8 asserts the
// IRQ line (as a device raising its source does).
struct TimeProbe : MmioDevice {
    TimeProbe(SimClock& clock) : clock(clock) {}
    const char* name() const override { return "time probe"; }
    void reset() override {}
    uint32_t read(uint32_t, unsigned) override { return uint32_t(clock.now() / kPicosPerNs); }
    void write(uint32_t offset, unsigned, uint32_t) override
    {
        if (offset == 4)
            clock.end_slice();
        else if (offset == 8 && cpu)
            cpu->set_interrupt_request(true, false);
    }
    SimClock& clock;
    Cpu* cpu = nullptr;
};

struct Side {
    explicit Side(bool unicorn)
        : cpu(unicorn ? make_unicorn_cpu(clock) : make_arm7tdmi_cpu(clock)), ram(kRamSize), rom(kRomSize)
    {
        probe.cpu = cpu.get();
        cpu->map_rom(kRomBase, rom.data(), kRomSize);
        cpu->map_ram(kRamBase, ram.data(), kRamSize);
        cpu->map_device(kDevice, 0x1000, probe);
        cpu->set_reg(Reg::CPSR, uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF);
        cpu->set_reg(Reg::SP, kRamBase + 0x7000);
    }
    SimClock clock;
    std::unique_ptr<Cpu> cpu;
    std::vector<uint8_t> ram, rom;
    TimeProbe probe{clock};
};

// What a run left: its end, pc, the instruction count and the clock.
std::string state(Side& s, RunEnd why)
{
    return fmt::format("end {} pc {:08x} instructions {} now {}", int(why), s.cpu->pc(), s.cpu->instructions(),
                       s.clock.now());
}

struct Case {
    const char* what;
    std::vector<uint32_t> code;   // at kCode, followed by the exit (a branch-to-self)
    uint32_t cpsr;                // before the first run
    RunEnd last;                  // how the last run ends
    bool irq = false;             // the IRQ line asserted from the start
};

constexpr uint32_t kSvcIrqOff = uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF;
constexpr uint32_t kSvcIrqOn = uint32_t(ArmMode::SVC) | kCpsrF;

// r3 = the probe, r4 = the data area, r5 = a loop count, r6 = unmapped.
const std::vector<uint32_t> kPrologue = {
    0xe3a03507,   // mov r3, #0x01c00000
    0xe2833601,   // add r3, r3, #0x00100000
    0xe1a00000,   // nop
    0xe59f4008,   // ldr r4, [pc, #8] -> kData
    0xe3a05010,   // mov r5, #16
    0xe3a06302,   // mov r6, #0x08000000
    0xea000000,   // b over the literal
    kData,
};

std::vector<uint32_t> with_prologue(std::initializer_list<uint32_t> body)
{
    std::vector<uint32_t> code = kPrologue;
    code.insert(code.end(), body);
    return code;
}

TEST(CpuTiming, BothEnginesStopAtTheSameInstructionAndShowDevicesTheSameTime)
{
    const Case cases[] = {
        {"a loop reading the time from a device and storing it",
         with_prologue({0xe5932000,     // loop: ldr r2, [r3]
                        0xe4842004,     // str r2, [r4], #4
                        0xe2811001,     // add r1, r1, #1
                        0xe2555001,     // subs r5, r5, #1
                        0x1afffffa}),   // bne loop
         kSvcIrqOff, RunEnd::ReachedExit},
        {"a device write that ends the slice, in a loop",
         with_prologue({0xe5832004,     // loop: str r2, [r3, #4]
                        0xe2811001,     // add r1, r1, #1
                        0xe2555001,     // subs r5, r5, #1
                        0x1afffffb}),   // bne loop
         kSvcIrqOff, RunEnd::ReachedExit},
        {"an msr that enables a waiting IRQ", with_prologue({0xe1a00000, 0xe321f013, 0xe1a00000, 0xe1a00000}),
         kSvcIrqOff, RunEnd::ReachedExit, true},
        {"a device write asserting IRQ while it is enabled",
         with_prologue({0xe1a00000, 0xe5832008, 0xe1a00000, 0xe1a00000}), kSvcIrqOn,
         RunEnd::ReachedExit},
        {"an undefined instruction", with_prologue({0xe1a00000, 0xe7f000f0, 0xe1a00000}), kSvcIrqOff,
         RunEnd::Undefined},
        {"a software interrupt", with_prologue({0xe1a00000, 0xef000000, 0xe1a00000}), kSvcIrqOff,
         RunEnd::Swi},
        {"a load from an empty address (reads 0)", with_prologue({0xe1a00000, 0xe5962000, 0xe1a00000}), kSvcIrqOff,
         RunEnd::ReachedExit},
        // Two empty words below the RAM run as no-ops, then the RAM's zeros
        // up to the code, which jumps there again.
        {"a jump to an empty address, running on into RAM",
         with_prologue({0xe3a06303, 0xe2466008, 0xe1a0f006, 0xe1a00000}), kSvcIrqOff, RunEnd::SliceEnd},
    };
    // Slice lengths from a fraction of an instruction to a few dozen.
    const Picos quarter_cycles[] = {1, 105, 104, 106, 2000, 52, 3000, 420, 9999, 211};
    // With the cache off (the chip's reset timing) and on (8 KB with the
    // write buffer, RAM on a 16-bit bus), where every fetch and read goes
    // through the cache.
    MemoryRegisters cached;
    cached.bwscon = 0x01000002;
    cached.syscfg = 0x0e;
    for (const bool cache : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}, cache {}", c.what, cache ? "on" : "off"));
        Side ours(false), reference(true);
        if (cache) {
            ours.cpu->configure_timing(cached);
            reference.cpu->configure_timing(cached);
        }
        std::vector<std::string> runs[2];
        int side = 0;
        for (Side* s : {&ours, &reference}) {
            uint32_t at = kCode;
            for (uint32_t insn : c.code) {
                std::memcpy(s->ram.data() + (at - kRamBase), &insn, 4);
                at += 4;
            }
            const uint32_t exit = at, self = 0xeafffffe;
            std::memcpy(s->ram.data() + (exit - kRamBase), &self, 4);
            s->cpu->code_changed(kCode, exit + 4 - kCode);
            s->cpu->set_reg(Reg::CPSR, c.cpsr);
            s->cpu->set_reg(Reg::PC, kCode);
            s->cpu->set_interrupt_request(c.irq, false);
            for (unsigned n = 0; n < 200; ++n) {
                const Picos cost = 15625 * quarter_cycles[n % std::size(quarter_cycles)] / 4;
                s->clock.set_slice_end(s->clock.now() + cost);
                const RunEnd why = s->cpu->run(exit);
                s->clock.set_slice_end(kNever);
                runs[side].push_back(state(*s, why));
                if (why != RunEnd::SliceEnd)
                    break;
                // An interrupt the run stopped for is served by now.
                s->cpu->set_interrupt_request(false, false);
            }
            ++side;
        }
        EXPECT_EQ(runs[0], runs[1]);
        EXPECT_EQ(runs[0].back().find(fmt::format("end {} ", int(c.last))), 0u) << runs[0].back();
        EXPECT_EQ(std::memcmp(ours.ram.data(), reference.ram.data(), kRamSize), 0) << "RAM";
        for (unsigned r = 0; r < 16; ++r)
            EXPECT_EQ(ours.cpu->reg(reg_r(r)), reference.cpu->reg(reg_r(r))) << "r" << r;
        EXPECT_EQ(ours.cpu->cpsr(), reference.cpu->cpsr());
    }
}

} // namespace
} // namespace velora::test
