/*
 * Runs ARM code on a Unicorn engine in slices of simulated time. While run() is inside the engine,
 * the block hook charges time to the shared clock and stops at the slice's end, and the other
 * hooks record a software interrupt or a faulting address. run() then turns the engine's result
 * into a RunEnd, and enter_exception() rewrites the registers so that the next run() starts at the
 * vector.
 */
#include "cpu.h"

#include "device.h"

#include <fmt/format.h>

namespace velora {

void Cpu::check(uc_err err, const char* what) const
{
    if (err != UC_ERR_OK)
        throw CpuFault(fmt::format("{}: {}", what, uc_strerror(err)), pc());
}

Cpu::Cpu(SimClock& clock) : clock_(clock)
{
    uc_err err = uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_);
    // check() reads the PC for its report, which needs an open engine, so this failure throws
    // directly with address 0.
    if (err != UC_ERR_OK)
        throw CpuFault(fmt::format("cannot start the CPU model: {}", uc_strerror(err)), 0);
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_TI925T), "select ARMv4T core");
    // A begin of 1 above an end of 0 makes Unicorn call the hook for every address.
    check(uc_hook_add(uc_, &block_hook_, UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), this, 1, 0),
          "block hook");
    check(uc_hook_add(uc_, &intr_hook_, UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_, &unmapped_hook_, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&on_unmapped),
                      this, 1, 0),
          "unmapped-access hook");
}

Cpu::~Cpu()
{
    if (uc_)
        uc_close(uc_);
}

void Cpu::map_ram(uint32_t base, uint8_t* host, size_t size)
{
    // The engine works directly on the host buffer, so it must outlive the mapping.
    check(uc_mem_map_ptr(uc_, base, size, UC_PROT_ALL, host), "map RAM");
}

void Cpu::map_rom(uint32_t base, uint8_t* host, size_t size)
{
    // Without write permission a guest store ends as UC_ERR_WRITE_PROT, which run() reports as a
    // data abort.
    check(uc_mem_map_ptr(uc_, base, size, UC_PROT_READ | UC_PROT_EXEC, host), "map ROM");
}

void Cpu::map_device(uint32_t base, size_t size, MmioDevice& device)
{
    check(uc_mmio_map(uc_, base, size, &mmio_read, &device, &mmio_write, &device), "map device");
}

uint64_t Cpu::mmio_read(uc_engine*, uint64_t offset, unsigned size, void* device)
{
    return static_cast<MmioDevice*>(device)->read(uint32_t(offset), size);
}

void Cpu::mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* device)
{
    static_cast<MmioDevice*>(device)->write(uint32_t(offset), size, uint32_t(value));
}

void Cpu::on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user)
{
    auto* self = static_cast<Cpu*>(user);
    // The whole block is charged on entry, so the clock can pass the slice's end: 24 bytes count
    // as 6 instructions.
    const uint32_t count = size / 4;
    self->instructions_ += count;
    self->clock_.advance_by(count * self->instruction_cost_);
    if (self->clock_.now() >= self->clock_.slice_end()) {
        uc_emu_stop(uc);
    } else if (self->watching_ && address == self->watch_address_) {
        uint32_t cpsr = 0;
        uc_reg_read(uc, UC_ARM_REG_CPSR, &cpsr);
        if (!(cpsr & kCpsrI))
            uc_emu_stop(uc);
    }
}

void Cpu::on_interrupt(uc_engine* uc, uint32_t intno, void* user)
{
    auto* self = static_cast<Cpu*>(user);
    if (intno == 2)   // EXCP_SWI
        self->swi_ = true;
    self->clock_.end_slice();
    uc_emu_stop(uc);
}

bool Cpu::on_unmapped(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user)
{
    static_cast<Cpu*>(user)->fault_address_ = uint32_t(address);
    return false;   // let the access fail: the board turns it into an abort
}

RunEnd Cpu::run(uint32_t exit_address)
{
    swi_ = false;
    const uint32_t start = pc();
    const uc_err err = uc_emu_start(uc_, start, exit_address, 0, 0);
    switch (err) {
    case UC_ERR_OK:
        // A software interrupt also ends with UC_ERR_OK, so the flag is tested before the PC.
        if (swi_)
            return RunEnd::Swi;
        return pc() == exit_address ? RunEnd::ReachedExit : RunEnd::SliceEnd;
    case UC_ERR_INSN_INVALID:
        return RunEnd::Undefined;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT:
        return RunEnd::DataAbort;
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
        return RunEnd::PrefetchAbort;
    default:
        throw CpuFault(fmt::format("CPU stopped: {}", uc_strerror(err)), pc());
    }
}

uint32_t Cpu::reg(int uc_reg) const
{
    uint32_t v = 0;
    uc_reg_read(uc_, uc_reg, &v);
    return v;
}

void Cpu::set_reg(int uc_reg, uint32_t value)
{
    check(uc_reg_write(uc_, uc_reg, &value), "register write");
}

void Cpu::enter_exception(ArmMode mode, uint32_t vector, uint32_t return_address)
{
    const uint32_t old = cpsr();
    // Clears the mode and Thumb bits, keeping the condition flags: 0x60000010 entering IRQ mode
    // becomes 0x60000092.
    uint32_t next = (old & ~0x3fu) | uint32_t(mode) | kCpsrI;
    if (mode == ArmMode::FIQ)
        next |= kCpsrF;
    // The mode changes first because SPSR and LR are banked; written earlier, they would land in
    // the interrupted mode's registers.
    set_reg(UC_ARM_REG_CPSR, next);
    set_reg(UC_ARM_REG_SPSR, old);
    set_reg(UC_ARM_REG_LR, return_address);
    set_reg(UC_ARM_REG_PC, vector);
}

} // namespace velora
