#include "s3cev40/board.h"

#include "s3cev40/boot_rom.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

namespace velora {

namespace {
constexpr uint32_t kPage = 0x1000;

size_t entry_slot(ArmMode mode)
{
    switch (mode) {
    case ArmMode::UND: return 0;
    case ArmMode::SVC: return 1;
    case ArmMode::ABT: return 2;
    case ArmMode::FIQ: return 4;
    default: return 3;
    }
}
} // namespace

std::optional<CpuKind> cpu_kind_named(const std::string& name)
{
    if (name == "arm7tdmi")
        return CpuKind::Arm7tdmi;
    if (name == "unicorn")
        return CpuKind::Unicorn;
    if (name == "jit")
        return CpuKind::Jit;
    return std::nullopt;
}

CpuKind default_cpu_kind()
{
    const char* name = std::getenv("VELORA_CPU");
    if (!name || !*name)
        return kDefaultCpu;
    if (auto kind = cpu_kind_named(name))
        return *kind;
    throw std::invalid_argument(fmt::format("VELORA_CPU: unknown CPU engine '{}' (arm7tdmi, jit or unicorn)", name));
}

Board::Board(CpuKind cpu)
    : cpu_(cpu == CpuKind::Unicorn             ? make_unicorn_cpu(clock_)
           : cpu == CpuKind::UnicornBlockTimed ? make_unicorn_block_timed_cpu(clock_)
           : cpu == CpuKind::Jit               ? make_jit_cpu(clock_)
                                               : make_arm7tdmi_cpu(clock_)),
      ram_(new uint8_t[kRamSize]()), rom_(new uint8_t[kRomSize]()), sram_(new uint8_t[kSramSize]()),
      chip_(clock_, events_, guest_errors_, ram_.get(), kRamBase, kRamSize)
{
    std::memcpy(rom_.get(), kBootRom, kBootRomSize);
    cpu_->map_rom(kRomBase, rom_.get(), kRomSize);
    cpu_->map_ram(kRamBase, ram_.get(), kRamSize);
    cpu_->map_ram(kSramBase, sram_.get(), kSramSize);

    mappings_ = chip_.mappings();
    mappings_.push_back({Segs::kBase, kPage, &segs_});
    mappings_.push_back({Keypad::kBase, kPage, &keypad_});
    for (const Mapping& m : mappings_) {
        m.device->attach(guest_errors_);
        cpu_->map_device(m.base, m.size, *m.device);
    }
    devices_ = {&segs_, &leds_, &keypad_, &buttons_};
    for (Device* d : devices_)
        d->attach(guest_errors_);

    uart().on_transmit = [this](char ch) {
        if (keep_uart_output_)
            uart_output_.push_back(ch);
        if (on_uart_output)
            on_uart_output(ch);
    };
    chip_.watchdog().on_reset = [this] {
        ++watchdog_resets_;
        events_.log("reset watchdog");
        if (tracer_)
            tracer_->watchdog_reset(cpu_->pc(), cpu_->cpsr());
        reset(false);
        clock_.end_slice();
    };
    intc().on_change = [this] { interrupt_lines_changed(); };
    // A power-down mode stops the CPU after the CLKCON write: the run ends
    // there, and run_to lets time pass until the wake-up.
    clkpower().on_power_down = [this] { clock_.end_slice(); };

    cpu_->set_guest_error_log(&guest_errors_);
    guest_errors_.context = [this] { return GuestErrorLog::Context{cpu_->instruction_pc(), clock_.now()}; };
    guest_errors_.symbolize = [this](uint32_t pc) { return image_.symbolize(pc); };
    guest_errors_.on_guest_error = [this] {
        if (stop_on_guest_error_ && !guest_error_stop_) {
            guest_error_stop_ = guest_errors_.last_report();
            clock_.end_slice();
        }
    };

    // The bus timing follows the memory controller and SYSCFG.
    const auto timing = [this] {
        const MemoryController& m = chip_.memctl();
        MemoryRegisters r;
        r.bwscon = m.bwscon();
        for (unsigned b = 0; b < 8; ++b)
            r.bankcon[b] = m.bankcon(b);
        r.refresh = m.refresh();
        r.mrsrb6 = m.mrsrb6();
        r.mrsrb7 = m.mrsrb7();
        r.syscfg = chip_.syscfg().syscfg();
        r.ncachbe0 = chip_.syscfg().ncachbe(0);
        r.ncachbe1 = chip_.syscfg().ncachbe(1);
        cpu_->configure_timing(r);
    };
    chip_.memctl().on_change = timing;
    chip_.syscfg().on_change = timing;
    timing();
    clkpower().on_mclk_change.push_back([this] { cpu_->set_mclk_period(clkpower().mclk_period()); });
    cpu_->set_mclk_period(clkpower().mclk_period());
}

Board::~Board() = default;

void Board::load_image(const std::string& path)
{
    image_ = velora::load_image(path, ram_.get(), kRamBase, kRamSize, kImageBase, kImageEnd);
    cpu_->code_changed(kRamBase, kRamSize);
}

void Board::load_blob(uint32_t address, const std::string& path)
{
    try {
        load_bytes(address, read_file(path, kRamSize), path);
    } catch (const FileTooLarge&) {
        throw ImageError(fmt::format("{}: larger than the RAM", path));
    }
}

void Board::load_bytes(uint32_t address, std::string_view bytes, const std::string& name)
{
    if (address < kRamBase || address - kRamBase >= kRamSize || bytes.size() > kRamSize - (address - kRamBase))
        throw ImageError(fmt::format("{}: {} bytes do not fit in RAM at 0x{:08x}", name, bytes.size(), address));
    std::memcpy(ram_.get() + (address - kRamBase), bytes.data(), bytes.size());
    cpu_->code_changed(address, bytes.size());
}

void Board::power_on()
{
    uart_output_.clear();
    watchdog_resets_ = 0;
    entries_ = {};
    guest_error_stop_.reset();
    std::memcpy(rom_.get() + kEntryPointWord, &kImageBase, 4);
    cpu_->code_changed(kRomBase + kEntryPointWord, 4);
    reset(true);
}

// The chip's reset line: every block (at power-on the RTC too, which keeps
// its time through a reset otherwise) and board device to its reset state,
// the CPU to the reset vector in supervisor mode with IRQ and FIQ off. RAM
// is not touched, so the boot code enters the image loaded before.
void Board::reset(bool power_on)
{
    if (power_on)
        chip_.reset();
    else
        chip_.system_reset();
    for (Device* d : devices_)
        d->reset();
    for (unsigned r = 0; r <= 12; ++r)
        cpu_->set_reg(reg_r(r), 0);
    cpu_->set_reg(Reg::CPSR, uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF);
    cpu_->set_reg(Reg::PC, kRomBase);
    open_handlers_ = 0;
    interrupt_lines_changed();
}

uint32_t Board::word_at(uint32_t address) const
{
    if (address >= kRamBase && address - kRamBase <= kRamSize - 4) {
        uint32_t w;
        std::memcpy(&w, ram_.get() + (address - kRamBase), 4);
        return w;
    }
    if (address <= kRomSize - 4) {
        uint32_t w;
        std::memcpy(&w, rom_.get() + address, 4);
        return w;
    }
    return 0;
}

bool Board::at_branch_to_self() const
{
    if (cpu_->cpsr() & kCpsrT)
        return (word_at(cpu_->pc()) & 0xffff) == kThumbBranchToSelf;
    return word_at(cpu_->pc()) == kBranchToSelf;
}

bool Board::halted() const
{
    if (guest_error_stop_)
        return true;
    const uint32_t cpsr = cpu_->cpsr();
    return (cpsr & kCpsrI) && (cpsr & kCpsrF) && at_branch_to_self() && !cpu_sleeping() &&
           !chip_.watchdog().counting_to_reset();
}

// Ends a power-down mode when its wake-up has come: in idle an interrupt
// request on the IRQ or FIQ line, in slow idle and stop an external
// interrupt or the RTC's alarm pending (masked or not).
void Board::wake_if_due()
{
    ClockPower& clk = clkpower();
    switch (clk.power_mode()) {
    case ClockPower::PowerMode::Normal: return;
    case ClockPower::PowerMode::Idle:
        if (intc().irq_asserted() || intc().fiq_asserted())
            clk.wake_up();
        return;
    case ClockPower::PowerMode::SlowIdle:
    case ClockPower::PowerMode::Stop:
        if (intc().pending() & ClockPower::kStopWakeSources)
            clk.wake_up();
        return;
    }
}

// The controller's lines go to the CPU; an asserted one ends the slice so
// the run loop looks at it.
void Board::interrupt_lines_changed()
{
    const bool irq = intc().irq_asserted(), fiq = intc().fiq_asserted();
    cpu_->set_interrupt_request(irq, fiq);
    if (irq || fiq)
        clock_.end_slice();
}

// Enters the FIQ exception when a FIQ source is pending and the CPU's F bit
// allows it, else the IRQ exception for the source the priority logic picks
// when the I bit allows it; the one taken is in service from then on.
// Otherwise the interrupt waits: the CPU ends its run right after the
// instruction that clears the I bit.
void Board::take_pending_interrupt()
{
    if (intc().fiq_asserted() && !(cpu_->cpsr() & kCpsrF)) {
        const uint32_t pc = cpu_->pc();
        const auto before = registers();
        cpu_->take_exception(Exception::Fiq, kFiqVector);
        cpu_->charge_exception_entry(kFiqVector);
        intc().take_fiq(unsigned(intc().highest_fiq()));
        record_entry(ExceptionEntry::Kind::Fiq, ArmMode::FIQ, pc, -1, before);
        return;
    }
    const int source = intc().highest_irq();
    if (source < 0 || (cpu_->cpsr() & kCpsrI))
        return;
    const uint32_t pc = cpu_->pc();
    const auto before = registers();
    const uint32_t vector = intc().vectored() ? kIrqVectorBase + 32 * uint32_t(source) : kIrqVector;
    cpu_->take_exception(Exception::Irq, vector);
    cpu_->charge_exception_entry(vector);
    intc().take(unsigned(source));
    record_entry(ExceptionEntry::Kind::Irq, ArmMode::IRQ, pc, source, before);
}

std::array<uint32_t, 17> Board::registers() const
{
    std::array<uint32_t, 17> r{};
    for (unsigned i = 0; i < 16; ++i)
        r[i] = cpu_->reg(reg_r(i));
    r[16] = cpu_->cpsr();
    return r;
}

void Board::record_entry(ExceptionEntry::Kind kind, ArmMode mode, uint32_t pc, int source,
                         const std::array<uint32_t, 17>& before)
{
    ExceptionEntry& e = entries_[entry_slot(mode)];
    e.kind = kind;
    e.pc = pc;
    e.source = source;
    e.returns = cpu_->exception_returns(mode);
    e.at = clock_.now();
    e.regs = before;
    e.regs[15] = pc;
    e.banked_lr = cpu_->reg(Reg::LR);
    e.banked_spsr = cpu_->reg(Reg::SPSR);
    if (tracer_) {
        ++open_handlers_;
        tracer_->exception(e, mode);
    }
}

const ExceptionEntry& Board::last_entry(ArmMode mode) const
{
    static const ExceptionEntry none;
    if (mode != ArmMode::UND && mode != ArmMode::SVC && mode != ArmMode::ABT && mode != ArmMode::IRQ &&
        mode != ArmMode::FIQ)
        return none;
    return entries_[entry_slot(mode)];
}

void Board::take_exception(RunEnd why)
{
    using Kind = ExceptionEntry::Kind;
    const uint32_t pc = cpu_->pc();
    const auto before = registers();
    switch (why) {
    case RunEnd::Undefined:
        cpu_->watch_exception_returns();
        cpu_->take_exception(Exception::Undefined, 0x04);
        record_entry(Kind::Undefined, ArmMode::UND, pc, -1, before);
        break;
    case RunEnd::Swi: {
        const uint32_t swi = cpu_->exception_pc(Exception::Swi);
        cpu_->watch_exception_returns();
        cpu_->take_exception(Exception::Swi, 0x08);
        record_entry(Kind::Swi, ArmMode::SVC, swi, -1, before);
        break;
    }
    default: break;
    }
}

Board::Stop Board::run_to(Picos limit, uint32_t exit_address)
{
    unsigned faults_in_a_row = 0;
    for (;;) {
        clock_.run_due();
        wake_if_due();
        if (guest_error_stop_) {
            // Stopped for good: time passes only for UART0 to send its FIFO.
            if (uart().tx_idle())
                return Stop::Halted;
            if (clock_.now() >= limit)
                return Stop::Deadline;
            clock_.advance_to(std::min(limit, clock_.next_deadline()));
            continue;
        }
        if (stop_requested_) {
            stop_requested_ = false;
            return Stop::Requested;
        }
        if (cpu_->pc() == exit_address && !cpu_sleeping())
            return Stop::ReachedExit;
        if (stop_on_halt_ && halted() && uart().tx_idle())
            return Stop::Halted;
        if (clock_.now() >= limit)
            return Stop::Deadline;
        if (!cpu_sleeping())
            take_pending_interrupt();

        Picos end = std::min(limit, clock_.next_deadline());
        // A branch-to-self does nothing until an interrupt comes (or, with
        // IRQ and FIQ disabled, until the watchdog resets the chip, or
        // never): skip ahead to the next event. So does a CPU whose clock
        // is stopped.
        if (cpu_sleeping() || at_branch_to_self()) {
            clock_.advance_to(end);
            continue;
        }
        // An engine that does not sample the interrupt lines is polled while
        // an interrupt waits, on a fixed grid, so that the polls do not depend
        // on where runs were cut.
        if ((intc().irq_asserted() || intc().fiq_asserted()) && !cpu_->samples_interrupts())
            end = std::min(end, (clock_.now() / kIrqPoll + 1) * kIrqPoll);
        clock_.set_slice_end(end);
        const RunEnd why = tracer_ ? traced_run(exit_address) : cpu_->run(exit_address);
        clock_.set_slice_end(kNever);
        if (why == RunEnd::SliceEnd || why == RunEnd::ReachedExit) {
            faults_in_a_row = 0;
            continue;
        }
        if (why == RunEnd::Breakpoint || why == RunEnd::Watchpoint || why == RunEnd::StepLimit) {
            debug_end_ = why;
            return Stop::Debug;
        }
        // An exception whose handler faults again at once, over and over,
        // means the vectors or the stacks are gone.
        if (++faults_in_a_row > 64)
            throw CpuFault(fmt::format("exceptions without progress at 0x{:08x}", cpu_->pc()), cpu_->pc());
        take_exception(why);
    }
}

namespace {
// An ARM instruction that can return from an exception: data processing with
// S into r15, or a load multiple with r15 and the S bit (which restores CPSR
// from the SPSR).
bool may_return_from_exception(uint32_t w)
{
    const bool data_processing_s_pc = (w & 0x0c100000) == 0x00100000 && (w >> 12 & 15) == 15 &&
                                      !((w & 0x02000090) == 0x90);   // not a multiply, swap or halfword
    const bool ldm_s_pc = (w & 0x0e508000) == 0x08508000;
    return data_processing_s_pc || ldm_s_pc;
}

bool exception_mode(uint32_t cpsr)
{
    const auto mode = ArmMode(cpsr & kCpsrModeMask);
    return mode != ArmMode::USR && mode != ArmMode::SYS;
}
} // namespace

// One instruction under the tracer: the run loop around it serves the events
// and interrupts between instructions as it would between any two runs.
RunEnd Board::traced_run(uint32_t exit_address)
{
    // With no handler running nothing can return: full speed.
    if (!trace_each_ && open_handlers_ == 0)
        return cpu_->run(exit_address);
    const uint32_t pc = cpu_->pc(), cpsr = cpu_->cpsr();
    const Picos at = clock_.now();
    const uint64_t before = cpu_->instructions(), limit = cpu_->instruction_limit();
    const bool own_limit = before + 1 < limit;
    const bool returning = exception_mode(cpsr) && !(cpsr & kCpsrT) && may_return_from_exception(word_at(pc));
    const uint32_t spsr = returning ? cpu_->reg(Reg::SPSR) : 0;
    if (own_limit)
        cpu_->set_instruction_limit(before + 1);
    RunEnd why;
    try {
        why = cpu_->run(exit_address);
    } catch (...) {
        if (own_limit)
            cpu_->set_instruction_limit(limit);
        throw;
    }
    if (own_limit)
        cpu_->set_instruction_limit(limit);
    if (cpu_->instructions() != before) {
        if (trace_each_)
            tracer_->instruction(pc, cpsr, at);
        if (returning && cpu_->cpsr() == spsr && (spsr != cpsr || cpu_->pc() != pc + 4)) {
            open_handlers_ -= open_handlers_ != 0;
            tracer_->exception_return(ArmMode(cpsr & kCpsrModeMask), pc, cpu_->pc(), spsr);
        }
    }
    if (why == RunEnd::StepLimit && own_limit) {
        cpu_->forget_resume();
        return RunEnd::SliceEnd;
    }
    return why;
}

void Board::run_until(Picos t)
{
    run_to(t, kCallReturn);
}

uint32_t Board::symbol(const std::string& name) const
{
    auto it = image_.symbols.find(name);
    if (it == image_.symbols.end())
        throw ImageError(fmt::format("no symbol '{}' in the image", name));
    return it->second;
}

bool Board::has_symbol(const std::string& name) const { return image_.symbols.count(name) != 0; }

MmioDevice* Board::device_at(uint32_t address, uint32_t& offset) const
{
    for (const Mapping& m : mappings_)
        if (address - m.base < m.size) {
            offset = address - m.base;
            return m.device;
        }
    return nullptr;
}

} // namespace velora
