// The CPU on Unicorn's ARMv4T model (TI925T) in ARM state: the one place of
// the board that calls Unicorn. A block hook charges a translated block's
// instructions to the clock when the block starts and ends the run once the
// clock reaches the slice end; while an instruction limit is set, a code hook
// charges and counts instruction by instruction instead.
#include "cpu/cpu.h"

#include "sim/device.h"

#include <fmt/format.h>
#include <unicorn/unicorn.h>

namespace velora {

namespace {

class UnicornCpu final : public Cpu {
public:
    explicit UnicornCpu(SimClock& clock);
    ~UnicornCpu() override;

    const char* engine_name() const override { return "unicorn"; }
    void map_ram(uint32_t base, uint8_t* host, size_t size) override;
    void map_rom(uint32_t base, uint8_t* host, size_t size) override;
    void map_device(uint32_t base, size_t size, MmioDevice& device) override;
    RunEnd run(uint32_t exit_address) override;
    uint32_t reg(Reg r) const override;
    void set_reg(Reg r, uint32_t value) override;
    void set_breakpoint(uint32_t address, bool on) override;
    void set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on) override;
    void code_changed(uint32_t address, size_t size) override
    {
        uc_ctl_remove_cache(uc_, address, uint64_t(address) + size);
    }

private:
    static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* self);
    static void on_code(uc_engine* uc, uint64_t address, uint32_t size, void* self);
    static void on_interrupt(uc_engine* uc, uint32_t intno, void* self);
    static bool on_unmapped(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                            int64_t value, void* self);
    static uint64_t mmio_read(uc_engine* uc, uint64_t offset, unsigned size, void* device);
    static void mmio_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* device);
    void check(uc_err err, const char* what) const;
    uint32_t faulting_instruction(uint32_t block_start) const;
    bool stop_at(uint64_t address);

    uc_engine* uc_ = nullptr;
    uc_hook block_hook_ = 0, code_hook_ = 0, intr_hook_ = 0, unmapped_hook_ = 0, prot_hook_ = 0;
    bool per_instruction_ = false;
    bool swi_ = false;
};

int uc_reg_id(Reg r)
{
    switch (r) {
    case Reg::SP: return UC_ARM_REG_SP;
    case Reg::LR: return UC_ARM_REG_LR;
    case Reg::PC: return UC_ARM_REG_PC;
    case Reg::CPSR: return UC_ARM_REG_CPSR;
    case Reg::SPSR: return UC_ARM_REG_SPSR;
    default: return UC_ARM_REG_R0 + int(r);
    }
}

} // namespace

std::unique_ptr<Cpu> make_unicorn_cpu(SimClock& clock) { return std::make_unique<UnicornCpu>(clock); }

void UnicornCpu::check(uc_err err, const char* what) const
{
    if (err != UC_ERR_OK)
        throw CpuFault(fmt::format("{}: {}", what, uc_strerror(err)), pc());
}

UnicornCpu::UnicornCpu(SimClock& clock) : Cpu(clock)
{
    uc_err err = uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_);
    if (err != UC_ERR_OK)
        throw CpuFault(fmt::format("cannot start the CPU model: {}", uc_strerror(err)), 0);
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_TI925T), "select ARMv4T core");
    check(uc_hook_add(uc_, &block_hook_, UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), this, 1, 0),
          "block hook");
    check(uc_hook_add(uc_, &intr_hook_, UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_, &unmapped_hook_, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&on_unmapped),
                      this, 1, 0),
          "unmapped-access hook");
    // A store to the read-only ROM fails the same way: its address is
    // recorded too, so the faulting instruction is found again.
    check(uc_hook_add(uc_, &prot_hook_, UC_HOOK_MEM_PROT, reinterpret_cast<void*>(&on_unmapped), this, 1, 0),
          "protected-access hook");
}

UnicornCpu::~UnicornCpu()
{
    if (uc_)
        uc_close(uc_);
}

void UnicornCpu::map_ram(uint32_t base, uint8_t* host, size_t size)
{
    check(uc_mem_map_ptr(uc_, base, size, UC_PROT_ALL, host), "map RAM");
}

void UnicornCpu::map_rom(uint32_t base, uint8_t* host, size_t size)
{
    check(uc_mem_map_ptr(uc_, base, size, UC_PROT_READ | UC_PROT_EXEC, host), "map ROM");
}

void UnicornCpu::map_device(uint32_t base, size_t size, MmioDevice& device)
{
    check(uc_mmio_map(uc_, base, size, &mmio_read, &device, &mmio_write, &device), "map device");
}

uint64_t UnicornCpu::mmio_read(uc_engine*, uint64_t offset, unsigned size, void* device)
{
    return static_cast<MmioDevice*>(device)->read(uint32_t(offset), size);
}

void UnicornCpu::mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* device)
{
    static_cast<MmioDevice*>(device)->write(uint32_t(offset), size, uint32_t(value));
}

// A block is charged when it starts; the run stops at the first block that
// starts at or after the slice end. A block whose hook stops the run is not
// executed (Unicorn re-executes it on the next run), so it is not charged:
// where runs are cut never changes which instruction runs at which time.
void UnicornCpu::on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user)
{
    auto* self = static_cast<UnicornCpu*>(user);
    if (self->per_instruction_)
        return;
    if (self->stop_at(address)) {
        uc_emu_stop(uc);
        return;
    }
    const uint32_t count = size / 4;
    self->instructions_ += count;
    self->clock_.advance_by(count * self->instruction_cost_);
}

// While an instruction limit is set: the same rule, one instruction at a
// time. Unicorn's own count ends the run at the limit.
void UnicornCpu::on_code(uc_engine* uc, uint64_t address, uint32_t, void* user)
{
    auto* self = static_cast<UnicornCpu*>(user);
    if (self->stop_at(address)) {
        uc_emu_stop(uc);
        return;
    }
    ++self->instructions_;
    self->clock_.advance_by(self->instruction_cost_);
}

bool UnicornCpu::stop_at(uint64_t address)
{
    if (clock_.now() >= clock_.slice_end())
        return true;
    if (watching_ && address == watch_address_) {
        uint32_t cpsr = 0;
        uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
        if (!(cpsr & kCpsrI))
            return true;
    }
    return false;
}

void UnicornCpu::on_interrupt(uc_engine* uc, uint32_t intno, void* user)
{
    auto* self = static_cast<UnicornCpu*>(user);
    if (intno == 2)   // EXCP_SWI
        self->swi_ = true;
    self->clock_.end_slice();
    uc_emu_stop(uc);
}

bool UnicornCpu::on_unmapped(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user)
{
    static_cast<UnicornCpu*>(user)->fault_address_ = uint32_t(address);
    return false;   // let the access fail: the board turns it into an abort
}

namespace {

uint32_t shifted_register(uint32_t insn, const uint32_t* r)
{
    const uint32_t rm = r[insn & 0xf];
    const uint32_t amount = (insn >> 7) & 0x1f;
    switch ((insn >> 5) & 3) {
    case 0: return rm << amount;
    case 1: return amount ? rm >> amount : 0;
    case 2: return amount ? uint32_t(int32_t(rm) >> amount) : uint32_t(int32_t(rm) >> 31);
    default: return amount ? (rm >> amount) | (rm << (32 - amount)) : rm;
    }
}

// The address range [first, last] a load or store instruction accesses with
// the registers `r`, or false for any other instruction.
bool access_range(uint32_t insn, const uint32_t* r, uint32_t& first, uint32_t& last)
{
    const uint32_t base = r[(insn >> 16) & 0xf];
    const bool pre = insn & (1u << 24);
    const bool up = insn & (1u << 23);
    if ((insn & 0x0c000000) == 0x04000000) {                  // LDR/STR(B)
        const uint32_t offset = (insn & (1u << 25)) ? shifted_register(insn, r) : insn & 0xfff;
        first = pre ? (up ? base + offset : base - offset) : base;
        last = first + ((insn & (1u << 22)) ? 0 : 3);
        return true;
    }
    if ((insn & 0x0e000090) == 0x00000090 && (insn & 0x60)) { // LDRH/STRH/LDRSB/LDRSH
        const uint32_t offset = (insn & (1u << 22)) ? ((insn >> 4) & 0xf0) | (insn & 0xf) : r[insn & 0xf];
        first = pre ? (up ? base + offset : base - offset) : base;
        last = first + 1;
        return true;
    }
    if ((insn & 0x0fb00ff0) == 0x01000090) {                  // SWP(B)
        first = base;
        last = base + 3;
        return true;
    }
    if ((insn & 0x0e000000) == 0x08000000) {                  // LDM/STM
        const uint32_t n = __builtin_popcount(insn & 0xffff);
        if (up) {
            first = pre ? base + 4 : base;
        } else {
            first = pre ? base - 4 * n : base - 4 * n + 4;
        }
        last = first + 4 * n - 1;
        return true;
    }
    return false;
}

} // namespace

// Unicorn reports an unmapped data access with pc at the start of the
// translated block, with the registers as they were just before the faulting
// instruction. The instruction is found again by decoding forward from the
// block start for the first load or store that reaches the fault address.
uint32_t UnicornCpu::faulting_instruction(uint32_t block_start) const
{
    uint32_t r[16];
    for (int i = 0; i < 13; ++i)
        r[i] = reg(reg_r(unsigned(i)));
    r[13] = reg(Reg::SP);
    r[14] = reg(Reg::LR);
    for (uint32_t pc = block_start, k = 0; k < 512; ++k, pc += 4) {
        uint32_t insn = 0;
        if (uc_mem_read(uc_, pc, &insn, 4) != UC_ERR_OK)
            break;
        r[15] = pc + 8;
        uint32_t first = 0, last = 0;
        if (access_range(insn, r, first, last) && fault_address_ - first <= last - first)
            return pc;
    }
    return block_start;
}

RunEnd UnicornCpu::run(uint32_t exit_address)
{
    swi_ = false;
    const uint32_t start = pc();
    size_t count = 0;
    if (instruction_limit_ != kNoLimit) {
        if (instructions_ >= instruction_limit_)
            return RunEnd::StepLimit;
        count = size_t(instruction_limit_ - instructions_);
        per_instruction_ = true;
        check(uc_hook_add(uc_, &code_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), this, 1, 0),
              "code hook");
    }
    const uc_err err = uc_emu_start(uc_, start, exit_address, 0, count);
    if (per_instruction_) {
        per_instruction_ = false;
        uc_hook_del(uc_, code_hook_);
    }
    switch (err) {
    case UC_ERR_OK:
        if (swi_)
            return RunEnd::Swi;
        if (pc() == exit_address)
            return RunEnd::ReachedExit;
        return instructions_ >= instruction_limit_ ? RunEnd::StepLimit : RunEnd::SliceEnd;
    case UC_ERR_INSN_INVALID:
        return RunEnd::Undefined;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT:
        set_reg(Reg::PC, faulting_instruction(pc()));
        return RunEnd::DataAbort;
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
        return RunEnd::PrefetchAbort;
    default:
        throw CpuFault(fmt::format("CPU stopped: {}", uc_strerror(err)), pc());
    }
}

uint32_t UnicornCpu::reg(Reg r) const
{
    uint32_t v = 0;
    uc_reg_read(uc_, uc_reg_id(r), &v);
    return v;
}

void UnicornCpu::set_reg(Reg r, uint32_t value)
{
    check(uc_reg_write(uc_, uc_reg_id(r), &value), "register write");
}

void UnicornCpu::set_breakpoint(uint32_t address, bool)
{
    throw CpuFault("breakpoints are not supported by the unicorn engine yet", address);
}

void UnicornCpu::set_watchpoint(uint32_t address, uint32_t, WatchKind, bool)
{
    throw CpuFault("watchpoints are not supported by the unicorn engine yet", address);
}

} // namespace velora
