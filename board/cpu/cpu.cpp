#include "cpu/cpu.h"

namespace velora {

void Cpu::enter_exception(ArmMode mode, uint32_t vector, uint32_t return_address)
{
    const uint32_t old = cpsr();
    uint32_t next = (old & ~(kCpsrModeMask | kCpsrT)) | uint32_t(mode) | kCpsrI;
    if (mode == ArmMode::FIQ)
        next |= kCpsrF;
    set_reg(Reg::CPSR, next);
    set_reg(Reg::SPSR, old);
    set_reg(Reg::LR, return_address);
    set_reg(Reg::PC, vector);
}

RunEnd Cpu::step(uint64_t count, uint32_t exit_address)
{
    const uint64_t saved = instruction_limit_;
    const Picos saved_end = clock_.slice_end();
    const uint64_t done = instructions();
    instruction_limit_ = count > kNoLimit - done ? kNoLimit : done + count;
    clock_.set_slice_end(kNever);
    const RunEnd why = run(exit_address);
    instruction_limit_ = saved;
    clock_.set_slice_end(saved_end);
    return why;
}

} // namespace velora
