#include "cpu/cpu.h"

namespace velora {

void Cpu::take_exception(Exception kind, uint32_t vector)
{
    const uint32_t pc = this->pc();
    const bool thumb = cpsr() & kCpsrT;
    ArmMode mode = ArmMode::ABT;
    uint32_t return_address = pc + 4;
    switch (kind) {
    case Exception::Undefined:
        mode = ArmMode::UND;
        return_address = pc + (thumb ? 2 : 4);
        break;
    case Exception::Swi:
        mode = ArmMode::SVC;
        return_address = pc;
        break;
    case Exception::PrefetchAbort: break;
    case Exception::DataAbort: return_address = pc + 8; break;
    case Exception::Irq: mode = ArmMode::IRQ; break;
    case Exception::Fiq: mode = ArmMode::FIQ; break;
    }
    const uint32_t old = cpsr();
    uint32_t next = (old & ~(kCpsrModeMask | kCpsrT)) | uint32_t(mode) | kCpsrI;
    if (mode == ArmMode::FIQ)
        next |= kCpsrF;
    set_reg(Reg::CPSR, next);
    set_reg(Reg::SPSR, old);
    set_reg(Reg::LR, return_address);
    set_reg(Reg::PC, vector);
}

uint32_t Cpu::exception_pc(Exception kind) const
{
    if (kind == Exception::Swi)
        return pc() - ((cpsr() & kCpsrT) ? 2 : 4);
    return pc();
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
