#include "cpu/cpu.h"

#include "cpu/condition.h"

#include <algorithm>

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

void Cpu::set_breakpoint(uint32_t address, bool on)
{
    auto it = std::find(breakpoints_.begin(), breakpoints_.end(), address);
    if (on == (it != breakpoints_.end()))
        return;
    if (on)
        breakpoints_.push_back(address);
    else
        breakpoints_.erase(it);
    breakpoint_changed(address);
}

bool Cpu::has_breakpoint(uint32_t address) const
{
    return std::find(breakpoints_.begin(), breakpoints_.end(), address) != breakpoints_.end();
}

void Cpu::set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on)
{
    const Watch w{address, length ? length : 1, kind};
    auto it = std::find(watches_.begin(), watches_.end(), w);
    if (on == (it != watches_.end()))
        return;
    if (on)
        watches_.push_back(w);
    else
        watches_.erase(it);
    watchpoints_changed();
}

bool Cpu::watch_matches(uint32_t address, unsigned size, bool write, WatchHit& hit) const
{
    const unsigned want = write ? unsigned(WatchKind::Write) : unsigned(WatchKind::Read);
    bool found = false;
    uint64_t first = 0;
    for (const Watch& w : watches_) {
        const uint64_t begin = std::max<uint64_t>(address, w.address);
        const uint64_t end = std::min<uint64_t>(uint64_t(address) + size, uint64_t(w.address) + w.length);
        if ((unsigned(w.kind) & want) && begin < end && (!found || begin < first)) {
            found = true;
            first = begin;
        }
    }
    if (found)
        hit = {uint32_t(first), size, write};
    return found;
}

void Cpu::bus_error(const char* what, uint32_t address, uint32_t value) const
{
    if (log_)
        log_->report(GuestErrorLog::Kind::GuestError, "bus", what, address, value);
}

unsigned Cpu::mode_slot(uint32_t mode)
{
    switch (ArmMode(mode & kCpsrModeMask)) {
    case ArmMode::FIQ: return 1;
    case ArmMode::IRQ: return 2;
    case ArmMode::SVC: return 3;
    case ArmMode::ABT: return 4;
    case ArmMode::UND: return 5;
    case ArmMode::SYS: return 6;
    default: return 0;
    }
}

bool Cpu::is_exception_return(uint32_t insn, uint32_t cpsr)
{
    // A data-processing instruction with S writing r15 (not a compare), or
    // an LDM with the S bit and r15 in its list.
    const bool data_processing = (insn & 0x0c10f000) == 0x0010f000 && ((insn >> 23) & 3) != 2 &&
                                 !((insn & 0x02000000) == 0 && (insn & 0x90) == 0x90);
    const bool ldm = (insn & 0x0e508000) == 0x08508000;
    if (!data_processing && !ldm)
        return false;
    return condition_passes(insn >> 28, cpsr >> 28);
}

} // namespace velora
