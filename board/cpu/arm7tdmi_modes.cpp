// Modes and status registers of our ARM7TDMI: CPSR writes, interrupt
// requests, and the registers as the debugger sees them. The mode switch
// with its banked registers and the SPSR, which the handlers use, are in
// arm7tdmi_exec.h.
#include "cpu/arm7tdmi_exec.h"

namespace velora {

void Arm7tdmiCpu::write_cpsr(uint32_t value, uint32_t at)
{
    value &= kPsrBits;
    const uint32_t mode = value & kCpsrModeMask;
    if (!valid_mode(mode))
        throw CpuFault(fmt::format("CPSR written with the invalid mode 0x{:02x}", mode), at);
    switch_mode(mode);
    cpsr_ = value & ~kFlagBits;
    nzcv_ = value >> 28;
    check_interrupts();
}

void Arm7tdmiCpu::interrupt_request_changed() { check_interrupts(); }

// An asserted, enabled interrupt line ends the run before the next
// instruction: the board enters the exception there.
void Arm7tdmiCpu::check_interrupts()
{
    if ((irq_request_ && !(cpsr_ & kCpsrI)) || (fiq_request_ && !(cpsr_ & kCpsrF))) {
        charge_clock();
        clock_.end_slice();
        request_resync();
    }
}

uint32_t Arm7tdmiCpu::reg(Reg r) const
{
    switch (r) {
    case Reg::PC: return pc_;
    case Reg::CPSR: return psr_value();
    case Reg::SPSR: {
        const int bank = bank_of(cpsr_ & kCpsrModeMask);
        return bank ? spsr_[bank] : 0;
    }
    default: return r_[int(r)];
    }
}

void Arm7tdmiCpu::set_reg(Reg r, uint32_t value)
{
    switch (r) {
    case Reg::PC: pc_ = value & ((cpsr_ & kCpsrT) ? ~1u : ~3u); break;
    case Reg::CPSR: write_cpsr(value, pc_); break;
    case Reg::SPSR: set_spsr(value); break;
    default: r_[int(r)] = value; break;
    }
}

} // namespace velora
