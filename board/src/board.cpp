#include "board.h"

#include "boot_rom.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <fmt/format.h>

namespace velora {

namespace {
constexpr uint32_t kChipSpaceBase = 0x01c00000;
constexpr uint32_t kChipSpaceEnd = 0x02000000;
constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kLeftLedPin = 9;
constexpr uint32_t kRightLedPin = 10;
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
    : cpu_(cpu == CpuKind::Unicorn ? make_unicorn_cpu(clock_) : make_arm7tdmi_cpu(clock_)),
      ram_(new uint8_t[kRamSize]()), rom_(new uint8_t[kRomSize]())
{
    std::memcpy(rom_.get(), kBootRom, kBootRomSize);
    cpu_->map_rom(kRomBase, rom_.get(), kRomSize);
    cpu_->map_ram(kRamBase, ram_.get(), kRamSize);

    map_device(0x01c00000, kPage, sysregs_);
    map_device(0x01c40000, kPage, sbus_);
    map_device(0x01c80000, kPage, memctl_);
    map_device(Uart0::kBase, kPage, uart_);
    map_device(IoPorts::kBase, kPage, ports_);
    map_device(0x01d30000, kPage, watchdog_);
    map_device(PwmTimers::kBase, kPage, timers_);
    map_device(ClockPower::kBase, kPage, clkpower_);
    map_device(InterruptController::kBase, kPage, intc_);
    map_device(Segs::kBase, kPage, segs_);
    map_device(LcdController::kBase, kPage, lcd_);
    map_device(Rtc::kBase, kPage, rtc_);
    map_device(Keypad::kBase, kPage, keypad_);

    uart_.on_transmit = [this](char ch) {
        uart_output_.push_back(ch);
        if (on_uart_output)
            on_uart_output(ch);
    };
    intc_.on_change = [this] { interrupt_lines_changed(); };
    clkpower_.on_mclk_change.push_back([this] { cpu_->set_mclk_period(clkpower_.mclk_period()); });
    cpu_->set_mclk_period(clkpower_.mclk_period());
    ports_.on_output_change = [this](IoPorts::Port p, uint32_t before, uint32_t after) {
        on_port_change(p, before, after);
    };
}

Board::~Board() = default;

void Board::map_device(uint32_t base, uint32_t size, MmioDevice& device)
{
    if (mapped_)
        throw CpuFault(fmt::format("device {} registered after power-on", device.name()), base);
    mappings_.push_back({base, size, &device});
}

// Maps every registered device and fills the rest of the chip's register
// space with the unassigned model, so a stray access there is reported
// rather than taken as an abort.
void Board::finish_memory_map()
{
    if (mapped_)
        return;
    mapped_ = true;
    std::sort(mappings_.begin(), mappings_.end(),
              [](const Mapping& a, const Mapping& b) { return a.base < b.base; });
    uint32_t cursor = kChipSpaceBase;
    for (const Mapping& m : mappings_) {
        if (m.base >= kChipSpaceBase && m.base < kChipSpaceEnd) {
            if (m.base > cursor)
                cpu_->map_device(cursor, m.base - cursor, unassigned_.emplace_back(cursor));
            cursor = m.base + m.size;
        }
        cpu_->map_device(m.base, m.size, *m.device);
    }
    if (cursor < kChipSpaceEnd)
        cpu_->map_device(cursor, kChipSpaceEnd - cursor, unassigned_.emplace_back(cursor));
}

void Board::load_image(const std::string& path)
{
    image_ = velora::load_image(path, ram_.get(), kRamBase, kRamSize, kImageBase);
    cpu_->code_changed(kRamBase, kRamSize);
}

void Board::load_blob(uint32_t address, const std::string& path)
{
    const std::string bytes = read_file(path);
    if (address < kRamBase || bytes.size() > kRamSize - (address - kRamBase))
        throw ImageError(fmt::format("{}: {} bytes do not fit in RAM at 0x{:08x}", path, bytes.size(), address));
    std::memcpy(ram_.get() + (address - kRamBase), bytes.data(), bytes.size());
    cpu_->code_changed(address, bytes.size());
}

void Board::power_on()
{
    finish_memory_map();
    intc_.reset();
    clkpower_.reset();
    timers_.reset();
    uart_.reset();
    ports_.reset();
    segs_.reset();
    lcd_.reset();
    keypad_.reset();
    buttons_.reset();
    rtc_.reset();
    watchdog_.reset();
    sysregs_.reset();
    sbus_.reset();
    memctl_.reset();
    uart_output_.clear();
    parked_ = false;
    leds_shown_[0] = leds_shown_[1] = false;
    std::memcpy(rom_.get() + kEntryPointWord, &kImageBase, 4);
    cpu_->code_changed(kRomBase + kEntryPointWord, 4);
    cpu_->set_reg(Reg::CPSR, uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF);
    for (unsigned r = 0; r <= 12; ++r)
        cpu_->set_reg(reg_r(r), 0);
    cpu_->set_reg(Reg::PC, kRomBase);
    interrupt_lines_changed();
}

uint32_t Board::word_at(uint32_t address) const
{
    if (address >= kRamBase && address - kRamBase <= kRamSize - 4)
        return read32(address);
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
    const bool irq = intc_.irq_asserted(), fiq = intc_.fiq_asserted();
    cpu_->set_interrupt_request(irq, fiq);
    if (irq || fiq)
        clock_.end_slice();
}

// Enters the FIQ exception when a FIQ source is pending and the CPU's F bit
// allows it, else the IRQ exception for the highest pending source when the
// I bit allows it; otherwise, while a handler runs, watches for its return
// to the interrupted code so the waiting interrupt is taken right after (an
// engine that samples the lines ends its run there by itself).
void Board::take_pending_interrupt()
{
    if (intc_.fiq_asserted() && !(cpu_->cpsr() & kCpsrF)) {
        cpu_->enter_exception(ArmMode::FIQ, kFiqVector, cpu_->pc() + 4);
        return;
    }
    const int source = intc_.highest_irq();
    if (source < 0) {
        cpu_->stop_watching();
        return;
    }
    if (cpu_->cpsr() & kCpsrI) {
        cpu_->watch_irq_return(irq_return_);
        return;
    }
    cpu_->stop_watching();
    const uint32_t pc = cpu_->pc();
    const uint32_t vector = intc_.vectored() ? kIrqVectorBase + 32 * uint32_t(source) : kIrqVector;
    cpu_->enter_exception(ArmMode::IRQ, vector, pc + 4);
    irq_return_ = pc;
}

void Board::take_exception(RunEnd why)
{
    const uint32_t pc = cpu_->pc();
    switch (why) {
    case RunEnd::Undefined: cpu_->enter_exception(ArmMode::UND, 0x04, pc + 4); break;
    case RunEnd::Swi: cpu_->enter_exception(ArmMode::SVC, 0x08, pc); break;
    case RunEnd::PrefetchAbort: cpu_->enter_exception(ArmMode::ABT, 0x0c, pc + 4); break;
    case RunEnd::DataAbort: cpu_->enter_exception(ArmMode::ABT, 0x10, pc + 8); break;
    default: break;
    }
}

Board::Stop Board::run(Picos limit, uint32_t exit_address)
{
    finish_memory_map();
    unsigned faults_in_a_row = 0;
    for (;;) {
        clock_.run_due();
        if (cpu_->pc() == exit_address)
            return Stop::ReachedExit;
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
        // Polls fall on a fixed grid, so they do not depend on where runs
        // were cut.
        if ((intc_.irq_asserted() || intc_.fiq_asserted()) && !cpu_->samples_interrupts())
            end = std::min(end, (clock_.now() / kIrqPoll + 1) * kIrqPoll);
        clock_.set_slice_end(end);
        const RunEnd why = cpu_->run(exit_address);
        clock_.set_slice_end(kNever);
        if (why == RunEnd::SliceEnd || why == RunEnd::ReachedExit || why == RunEnd::Breakpoint ||
            why == RunEnd::Watchpoint || why == RunEnd::StepLimit) {
            faults_in_a_row = 0;
            continue;
        }
        // An exception whose handler faults again at once, over and over,
        // means the vectors or the stacks are gone.
        if (++faults_in_a_row > 64)
            throw CpuFault(fmt::format("exceptions without progress at 0x{:08x}", cpu_->pc()), cpu_->pc());
        take_exception(why);
    }
}

// A handler that an idle time ended in finishes before anything else runs.
void Board::finish_parked_handler(Picos limit)
{
    if (parked_) {
        run(limit, kIdleLoop);
        unpark();
    }
}

void Board::run_until(Picos t)
{
    finish_parked_handler(t);
    run(t, kCallReturn);
}

void Board::boot_to_entry()
{
    power_on();
    if (run(clock_.now() + kPicosPerSecond, kImageBase) != Stop::ReachedExit)
        throw CpuFault("boot code did not reach the image entry", cpu_->pc());
}

std::optional<uint32_t> Board::call_address(uint32_t address, const std::vector<uint32_t>& args, Picos limit)
{
    finish_parked_handler(clock_.now() + limit);
    uint32_t regs[16];
    for (unsigned i = 0; i < 16; ++i)
        regs[i] = cpu_->reg(reg_r(i));
    // r0-r3, then the stack, as the calling convention passes arguments.
    for (size_t i = 0; i < args.size() && i < 4; ++i)
        cpu_->set_reg(reg_r(unsigned(i)), args[i]);
    if (args.size() > 4) {
        const uint32_t sp = (regs[13] - 4 * uint32_t(args.size() - 4)) & ~7u;
        for (size_t i = 4; i < args.size(); ++i)
            write32(sp + 4 * uint32_t(i - 4), args[i]);
        cpu_->set_reg(Reg::SP, sp);
    }
    cpu_->set_reg(Reg::LR, kCallReturn);
    cpu_->set_reg(Reg::PC, address);
    if (run(clock_.now() + limit, kCallReturn) != Stop::ReachedExit)
        return std::nullopt;   // still inside the function: leave the CPU there
    const uint32_t result = cpu_->reg(Reg::R0);
    for (unsigned i = 0; i < 16; ++i)
        cpu_->set_reg(reg_r(i), regs[i]);
    return result;
}

std::optional<uint32_t> Board::call(const std::string& name, const std::vector<uint32_t>& args, Picos limit)
{
    return call_address(symbol(name), args, limit);
}

void Board::idle_for(Picos d)
{
    if (!parked_) {
        parked_ = true;
        parked_pc_ = cpu_->pc();
        parked_lr_ = cpu_->reg(Reg::LR);
        cpu_->set_reg(Reg::PC, kIdleLoop);
    }
    run(clock_.now() + d, kCallReturn);
    // A handler running at the end of the idle time is let finish.
    if (cpu_->pc() != kIdleLoop)
        run(clock_.now() + kHandlerGrace, kIdleLoop);
    unpark();
}

// Back from the idle loop to where the CPU was parked. A handler still
// running keeps the CPU until it returns to the loop (the next idle time,
// call or run goes on with it); a handler that never returns (a fatal one)
// keeps it for good.
void Board::unpark()
{
    if (parked_ && cpu_->pc() == kIdleLoop) {
        cpu_->set_reg(Reg::PC, parked_pc_);
        cpu_->set_reg(Reg::LR, parked_lr_);
        parked_ = false;
    }
}

uint32_t Board::symbol(const std::string& name) const
{
    auto it = image_.symbols.find(name);
    if (it == image_.symbols.end())
        throw ImageError(fmt::format("no symbol '{}' in the image", name));
    return it->second;
}

bool Board::has_symbol(const std::string& name) const { return image_.symbols.count(name) != 0; }

namespace {
void check_ram(uint32_t address, uint32_t size)
{
    if (address < Board::kRamBase || address - Board::kRamBase > Board::kRamSize - size)
        throw CpuFault(fmt::format("host access outside RAM at 0x{:08x}", address), address);
}
} // namespace

uint32_t Board::read32(uint32_t address) const
{
    check_ram(address, 4);
    uint32_t v;
    std::memcpy(&v, ram_.get() + (address - kRamBase), 4);
    return v;
}

uint16_t Board::read16(uint32_t address) const
{
    check_ram(address, 2);
    uint16_t v;
    std::memcpy(&v, ram_.get() + (address - kRamBase), 2);
    return v;
}

uint8_t Board::read8(uint32_t address) const
{
    check_ram(address, 1);
    return ram_[address - kRamBase];
}

void Board::write32(uint32_t address, uint32_t value)
{
    check_ram(address, 4);
    std::memcpy(ram_.get() + (address - kRamBase), &value, 4);
    cpu_->code_changed(address, 4);
}

void Board::write8(uint32_t address, uint8_t value)
{
    check_ram(address, 1);
    ram_[address - kRamBase] = value;
    cpu_->code_changed(address, 1);
}

std::string Board::read_string(uint32_t address, size_t max) const
{
    std::string s;
    while (s.size() < max) {
        const char c = char(read8(address + uint32_t(s.size())));
        if (!c)
            break;
        s.push_back(c);
    }
    return s;
}

MmioDevice& Board::device_at(uint32_t address, uint32_t& offset)
{
    for (const Mapping& m : mappings_)
        if (address - m.base < m.size) {
            offset = address - m.base;
            return *m.device;
        }
    throw CpuFault(fmt::format("no device register at 0x{:08x}", address), address);
}

uint32_t Board::read_register(uint32_t address)
{
    uint32_t offset;
    MmioDevice& d = device_at(address, offset);
    return d.read(offset, 4);
}

void Board::write_register(uint32_t address, uint32_t value)
{
    uint32_t offset;
    MmioDevice& d = device_at(address, offset);
    d.write(offset, 4, value);
}

bool Board::led_lit(uint32_t pin) const
{
    return (ports_.output_mask(IoPorts::B) >> pin & 1) && !(ports_.pin_levels(IoPorts::B) >> pin & 1);
}

bool Board::led_left() const { return led_lit(kLeftLedPin); }
bool Board::led_right() const { return led_lit(kRightLedPin); }

void Board::on_port_change(IoPorts::Port port, uint32_t, uint32_t)
{
    if (port != IoPorts::B)
        return;
    const bool now[2] = {led_left(), led_right()};
    static constexpr const char* kNames[2] = {"left", "right"};
    for (int i = 0; i < 2; ++i)
        if (now[i] != leds_shown_[i]) {
            leds_shown_[i] = now[i];
            events_.log("led %s %s", kNames[i], now[i] ? "on" : "off");
        }
}

} // namespace velora
