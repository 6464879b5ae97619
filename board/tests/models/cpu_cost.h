// What the timing model charges an instruction, for the CPU engine tests.
#pragma once

#include "cpu/cpu.h"

namespace velora::test {

// The memory controller as the board's boot code sets it (RAM on a 16-bit
// bus, about 26 MCLK cycles an instruction on average, as the firmware's
// loops expect).
inline MemoryRegisters board_memory()
{
    MemoryRegisters r;
    r.bwscon = 0x11110102;
    r.bankcon[0] = 0x400;
    r.bankcon[6] = r.bankcon[7] = 0x18000;
    r.refresh = 0x800753;
    r.mrsrb6 = r.mrsrb7 = 0x20;
    return r;
}

// A unit of time for slice ends and device times in the CPU tests (about 26
// MCLK cycles at 64 MHz): only where a time falls matters, not its size.
constexpr Picos kTimeUnit = 410156;

// What the timing model charges for `insn` at `pc` with the CPU's registers
// and flags as they are (the cache off).
inline Picos cost_of(const Cpu& cpu, uint32_t insn, uint32_t pc)
{
    struct View final : RegisterView {
        const Cpu* cpu;
        uint32_t pc;
        uint32_t operator()(unsigned n) const override { return n == 15 ? pc + 8 : cpu->reg(reg_r(n)); }
    } view;
    view.cpu = &cpu;
    view.pc = pc;
    Timing timing = cpu.timing();
    return Picos(timing.arm(insn, pc, cpu.cpsr() >> 28, view)) * cpu.quarter_cycle();
}

// The same for the Thumb instruction `insn` at `pc` (r15 reads pc + 4).
inline Picos thumb_cost_of(const Cpu& cpu, uint16_t insn, uint32_t pc)
{
    struct View final : RegisterView {
        const Cpu* cpu;
        uint32_t pc;
        uint32_t operator()(unsigned n) const override { return n == 15 ? pc + 4 : cpu->reg(reg_r(n)); }
    } view;
    view.cpu = &cpu;
    view.pc = pc;
    Timing timing = cpu.timing();
    return Picos(timing.thumb(insn, pc, cpu.cpsr() >> 28, view)) * cpu.quarter_cycle();
}

constexpr uint32_t kRomBase = 0x00000000, kRomSize = 0x1000;
constexpr uint32_t kRamBase = 0x0c000000, kRamSize = 0x10000;
constexpr uint32_t kCode = kRamBase + 0x100;
constexpr uint32_t kData = kRamBase + 0x8000;
constexpr uint32_t kDevice = 0x01d00000;
constexpr uint32_t kUnmapped = 0x08000000;

} // namespace velora::test
