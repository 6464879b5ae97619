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
    return std::nullopt;
}

CpuKind default_cpu_kind()
{
    const char* name = std::getenv("VELORA_CPU");
    if (!name || !*name)
        return CpuKind::Arm7tdmi;
    if (auto kind = cpu_kind_named(name))
        return *kind;
    throw std::invalid_argument(fmt::format("VELORA_CPU: unknown CPU engine '{}' (arm7tdmi or unicorn)", name));
}

Board::Board(CpuKind cpu)
    : cpu_(cpu == CpuKind::Unicorn             ? make_unicorn_cpu(clock_)
           : cpu == CpuKind::UnicornBlockTimed ? make_unicorn_block_timed_cpu(clock_)
                                               : make_arm7tdmi_cpu(clock_)),
      ram_(new uint8_t[kRamSize]()), rom_(new uint8_t[kRomSize]()),
      chip_(clock_, events_, guest_errors_, ram_.get(), kRamBase, kRamSize)
{
    std::memcpy(rom_.get(), kBootRom, kBootRomSize);
    cpu_->map_rom(kRomBase, rom_.get(), kRomSize);
    cpu_->map_ram(kRamBase, ram_.get(), kRamSize);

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
        reset(false);
        clock_.end_slice();
    };
    intc().on_change = [this] { interrupt_lines_changed(); };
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
    return !(cpu_->cpsr() & kCpsrT) && word_at(cpu_->pc()) == kBranchToSelf;
}

bool Board::halted() const
{
    const uint32_t cpsr = cpu_->cpsr();
    return (cpsr & kCpsrI) && (cpsr & kCpsrF) && at_branch_to_self();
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
// allows it, else the IRQ exception for the highest pending source when the
// I bit allows it. Otherwise the interrupt waits: the CPU ends its run
// right after the instruction that clears the I bit.
void Board::take_pending_interrupt()
{
    if (intc().fiq_asserted() && !(cpu_->cpsr() & kCpsrF)) {
        const uint32_t pc = cpu_->pc();
        const auto before = registers();
        cpu_->enter_exception(ArmMode::FIQ, kFiqVector, pc + 4);
        record_entry(ExceptionEntry::Kind::Fiq, ArmMode::FIQ, pc, 0, -1, before);
        return;
    }
    const int source = intc().highest_irq();
    if (source < 0 || (cpu_->cpsr() & kCpsrI))
        return;
    const uint32_t pc = cpu_->pc();
    const auto before = registers();
    const uint32_t vector = intc().vectored() ? kIrqVectorBase + 32 * uint32_t(source) : kIrqVector;
    cpu_->enter_exception(ArmMode::IRQ, vector, pc + 4);
    intc().take(unsigned(source));
    record_entry(ExceptionEntry::Kind::Irq, ArmMode::IRQ, pc, 0, source, before);
}

std::array<uint32_t, 17> Board::registers() const
{
    std::array<uint32_t, 17> r{};
    for (unsigned i = 0; i < 16; ++i)
        r[i] = cpu_->reg(reg_r(i));
    r[16] = cpu_->cpsr();
    return r;
}

void Board::record_entry(ExceptionEntry::Kind kind, ArmMode mode, uint32_t pc, uint32_t address, int source,
                         const std::array<uint32_t, 17>& before)
{
    ExceptionEntry& e = entries_[entry_slot(mode)];
    e.kind = kind;
    e.pc = pc;
    e.address = address;
    e.source = source;
    e.at = clock_.now();
    e.regs = before;
    e.regs[15] = pc;
    e.banked_lr = cpu_->reg(Reg::LR);
    e.banked_spsr = cpu_->reg(Reg::SPSR);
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
        cpu_->enter_exception(ArmMode::UND, 0x04, pc + 4);
        record_entry(Kind::Undefined, ArmMode::UND, pc, 0, -1, before);
        break;
    case RunEnd::Swi:
        cpu_->enter_exception(ArmMode::SVC, 0x08, pc);
        record_entry(Kind::Swi, ArmMode::SVC, pc - 4, 0, -1, before);
        break;
    case RunEnd::PrefetchAbort:
        cpu_->enter_exception(ArmMode::ABT, 0x0c, pc + 4);
        record_entry(Kind::PrefetchAbort, ArmMode::ABT, pc, pc, -1, before);
        break;
    case RunEnd::DataAbort:
        cpu_->enter_exception(ArmMode::ABT, 0x10, pc + 8);
        record_entry(Kind::DataAbort, ArmMode::ABT, pc, cpu_->fault_address(), -1, before);
        break;
    default: break;
    }
}

Board::Stop Board::run_to(Picos limit, uint32_t exit_address)
{
    unsigned faults_in_a_row = 0;
    for (;;) {
        clock_.run_due();
        if (stop_requested_) {
            stop_requested_ = false;
            return Stop::Requested;
        }
        if (cpu_->pc() == exit_address)
            return Stop::ReachedExit;
        if (stop_on_halt_ && halted() && uart().tx_idle())
            return Stop::Halted;
        if (clock_.now() >= limit)
            return Stop::Deadline;
        take_pending_interrupt();

        Picos end = std::min(limit, clock_.next_deadline());
        // A branch-to-self does nothing until an interrupt comes (or never,
        // with IRQ disabled): skip ahead to the next event.
        if (at_branch_to_self()) {
            clock_.advance_to(end);
            continue;
        }
        // An engine that does not sample the interrupt lines is polled while
        // an interrupt waits, on a fixed grid, so that the polls do not depend
        // on where runs were cut.
        if ((intc().irq_asserted() || intc().fiq_asserted()) && !cpu_->samples_interrupts())
            end = std::min(end, (clock_.now() / kIrqPoll + 1) * kIrqPoll);
        clock_.set_slice_end(end);
        const RunEnd why = cpu_->run(exit_address);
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
