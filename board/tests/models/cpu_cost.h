// What the timing model charges an instruction, for the CPU engine tests.
#pragma once

#include "cpu/cpu.h"

namespace velora::test {

// The memory controller as the board's boot code sets it: RAM in 16-bit
// SDRAM, Trp + Trcd + CL + 1 = 7 cycles an access, the refresh taking 6 of
// every 174 cycles (about 26 MCLK cycles an instruction on average, as the
// firmware's loops expect).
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

// The CPU's registers as the timing model reads them, r15 as `r15`.
struct CpuRegisters final : RegisterView {
    CpuRegisters(const Cpu& cpu, uint32_t r15) : cpu(cpu), r15(r15) {}
    const Cpu& cpu;
    uint32_t r15;
    uint32_t operator()(unsigned n) const override { return n == 15 ? r15 : cpu.reg(reg_r(n)); }
};

// What the timing model charges for `insn` at `pc` with the CPU's registers
// and flags as they are (the cache off).
inline Picos cost_of(const Cpu& cpu, uint32_t insn, uint32_t pc)
{
    Timing timing = cpu.timing();
    return Picos(timing.arm(insn, pc, cpu.cpsr() >> 28, CpuRegisters(cpu, pc + 8))) * cpu.quarter_cycle();
}

// The same for the Thumb instruction `insn` at `pc` (r15 reads pc + 4).
inline Picos thumb_cost_of(const Cpu& cpu, uint16_t insn, uint32_t pc)
{
    Timing timing = cpu.timing();
    return Picos(timing.thumb(insn, pc, cpu.cpsr() >> 28, CpuRegisters(cpu, pc + 4))) * cpu.quarter_cycle();
}

constexpr uint32_t kRomBase = 0x00000000, kRomSize = 0x1000;
constexpr uint32_t kRamBase = 0x0c000000, kRamSize = 0x10000;
constexpr uint32_t kCode = kRamBase + 0x100;
constexpr uint32_t kData = kRamBase + 0x8000;
constexpr uint32_t kDevice = 0x01d00000;
constexpr uint32_t kUnmapped = 0x08000000;

} // namespace velora::test
