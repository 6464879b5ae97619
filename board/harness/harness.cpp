#include "harness/harness.h"

#include <fmt/format.h>

#include <cstring>

namespace velora {

void Harness::boot_to_entry()
{
    board_.power_on();
    parked_ = false;
    if (board_.run_to(board_.clock().now() + kPicosPerSecond, Board::kImageBase) != Board::Stop::ReachedExit)
        throw CpuFault("boot code did not reach the image entry", board_.cpu().pc());
}

std::optional<uint32_t> Harness::call_address(uint32_t address, const std::vector<uint32_t>& args, Picos limit)
{
    finish_parked_handler(board_.clock().now() + limit);
    Cpu& cpu = board_.cpu();
    uint32_t regs[16];
    for (unsigned i = 0; i < 16; ++i)
        regs[i] = cpu.reg(reg_r(i));
    // r0-r3, then the stack, as the calling convention passes arguments.
    for (size_t i = 0; i < args.size() && i < 4; ++i)
        cpu.set_reg(reg_r(unsigned(i)), args[i]);
    if (args.size() > 4) {
        const uint32_t sp = (regs[13] - 4 * uint32_t(args.size() - 4)) & ~7u;
        for (size_t i = 4; i < args.size(); ++i)
            write32(sp + 4 * uint32_t(i - 4), args[i]);
        cpu.set_reg(Reg::SP, sp);
    }
    cpu.set_reg(Reg::LR, Board::kCallReturn);
    // A Thumb function's address has bit 0 set: it is entered in Thumb state.
    const uint32_t cpsr = cpu.cpsr();
    cpu.set_reg(Reg::CPSR, (address & 1) ? cpsr | kCpsrT : cpsr & ~kCpsrT);
    cpu.set_reg(Reg::PC, address & ~1u);
    if (board_.run_to(board_.clock().now() + limit, Board::kCallReturn) != Board::Stop::ReachedExit)
        return std::nullopt;   // still inside the function: leave the CPU there
    const uint32_t result = cpu.reg(Reg::R0);
    for (unsigned i = 0; i < 16; ++i)
        cpu.set_reg(reg_r(i), regs[i]);
    return result;
}

std::optional<uint32_t> Harness::call(const std::string& name, const std::vector<uint32_t>& args, Picos limit)
{
    return call_address(symbol(name), args, limit);
}

void Harness::idle_for(Picos d)
{
    Cpu& cpu = board_.cpu();
    if (!parked_) {
        parked_ = true;
        parked_pc_ = cpu.pc();
        parked_lr_ = cpu.reg(Reg::LR);
        cpu.set_reg(Reg::PC, Board::kIdleLoop);
    }
    board_.run_to(board_.clock().now() + d, Board::kCallReturn);
    // A handler running at the end of the idle time is let finish.
    if (cpu.pc() != Board::kIdleLoop)
        board_.run_to(board_.clock().now() + kHandlerGrace, Board::kIdleLoop);
    unpark();
}

// A handler that an idle time ended in finishes before anything else runs.
void Harness::finish_parked_handler(Picos limit)
{
    if (parked_) {
        board_.run_to(limit, Board::kIdleLoop);
        unpark();
    }
}

void Harness::run_until(Picos t)
{
    finish_parked_handler(t);
    board_.run_until(t);
}

// Back from the idle loop to where the CPU was parked. A handler still
// running keeps the CPU until it returns to the loop (the next idle time,
// call or run goes on with it); a handler that never returns (a fatal one)
// keeps it for good.
void Harness::unpark()
{
    Cpu& cpu = board_.cpu();
    if (parked_ && cpu.pc() == Board::kIdleLoop) {
        cpu.set_reg(Reg::PC, parked_pc_);
        cpu.set_reg(Reg::LR, parked_lr_);
        parked_ = false;
    }
}

namespace {
void check_ram(uint32_t address, uint32_t size)
{
    if (address < Board::kRamBase || address - Board::kRamBase > Board::kRamSize - size)
        throw CpuFault(fmt::format("host access outside RAM at 0x{:08x}", address), address);
}
} // namespace

uint32_t Harness::read32(uint32_t address) const
{
    check_ram(address, 4);
    uint32_t v;
    std::memcpy(&v, board_.ram() + (address - Board::kRamBase), 4);
    return v;
}

uint16_t Harness::read16(uint32_t address) const
{
    check_ram(address, 2);
    uint16_t v;
    std::memcpy(&v, board_.ram() + (address - Board::kRamBase), 2);
    return v;
}

uint8_t Harness::read8(uint32_t address) const
{
    check_ram(address, 1);
    return board_.ram()[address - Board::kRamBase];
}

void Harness::write32(uint32_t address, uint32_t value)
{
    check_ram(address, 4);
    std::memcpy(board_.ram() + (address - Board::kRamBase), &value, 4);
    board_.ram_written(address, 4);
}

void Harness::write8(uint32_t address, uint8_t value)
{
    check_ram(address, 1);
    board_.ram()[address - Board::kRamBase] = value;
    board_.ram_written(address, 1);
}

std::string Harness::read_string(uint32_t address, size_t max) const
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

MmioDevice& Harness::device_at(uint32_t address, uint32_t& offset) const
{
    if (MmioDevice* d = board_.device_at(address, offset))
        return *d;
    throw CpuFault(fmt::format("no device register at 0x{:08x}", address), address);
}

uint32_t Harness::read_register(uint32_t address)
{
    uint32_t offset;
    return device_at(address, offset).read(offset, 4);
}

void Harness::write_register(uint32_t address, uint32_t value)
{
    uint32_t offset;
    device_at(address, offset).write(offset, 4, value);
}

} // namespace velora
