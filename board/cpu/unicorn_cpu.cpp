// The CPU on Unicorn's ARMv4T model (TI925T) in ARM state: the one place of
// the board that calls Unicorn. A block hook charges a translated block's
// instructions to the clock when the block starts and ends the run once the
// clock reaches the slice end. While breakpoints, watchpoints or an
// instruction limit are set, a code hook looks at every instruction before
// it runs and ends the run there; time is still charged by blocks, so the
// run keeps its timing, and the part of a block a stop left unrun is run
// first when the CPU goes on, without being charged again.
#include "cpu/cpu.h"

#include "sim/device.h"

#include <algorithm>
#include <deque>
#include <fmt/format.h>
#include <set>
#include <unicorn/unicorn.h>
#include <vector>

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
    // A device mapping as Unicorn's MMIO callbacks see it.
    struct MmioSlot {
        UnicornCpu* cpu;
        MmioDevice* device;
        uint32_t base;
    };
    struct Watch {
        uint32_t address, length;
        WatchKind kind;
        bool operator==(const Watch&) const = default;
    };
    static void on_memory(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                          void* self);
    void check_watch(uint32_t address, unsigned size, bool write);
    bool debugging() const { return !breakpoints_.empty() || !watches_.empty() || instruction_limit_ != kNoLimit; }
    void update_hooks();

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
    uc_hook block_hook_ = 0, code_hook_ = 0, intr_hook_ = 0, unmapped_hook_ = 0, prot_hook_ = 0, memory_hook_ = 0;
    bool code_hooked_ = false, memory_hooked_ = false;
    bool swi_ = false;

    std::deque<MmioSlot> mmio_;
    std::set<uint32_t> breakpoints_;
    std::vector<Watch> watches_;
    uint64_t block_left_ = 0;      // instructions of the current block charged and not started
    bool first_instruction_ = false;
    bool skip_breakpoint_ = false; // at the first instruction of this run
    bool resume_valid_ = false;    // the last run ended with a debug stop at resume_pc_
    uint32_t resume_pc_ = 0;
    bool watch_pending_ = false;   // the instruction that just ran touched a watched address
    RunEnd debug_end_ = RunEnd::SliceEnd;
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
    MmioSlot& slot = mmio_.emplace_back(MmioSlot{this, &device, base});
    check(uc_mmio_map(uc_, base, size, &mmio_read, &slot, &mmio_write, &slot), "map device");
}

// Device accesses are checked against the watchpoints here, where each one
// is seen with its address, rather than left to Unicorn's memory hooks.
uint64_t UnicornCpu::mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user)
{
    auto* slot = static_cast<MmioSlot*>(user);
    if (!slot->cpu->watches_.empty())
        slot->cpu->check_watch(slot->base + uint32_t(offset), size, false);
    return slot->device->read(uint32_t(offset), size);
}

void UnicornCpu::mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user)
{
    auto* slot = static_cast<MmioSlot*>(user);
    if (!slot->cpu->watches_.empty())
        slot->cpu->check_watch(slot->base + uint32_t(offset), size, true);
    slot->device->write(uint32_t(offset), size, uint32_t(value));
}

void UnicornCpu::on_memory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user)
{
    static_cast<UnicornCpu*>(user)->check_watch(uint32_t(address), unsigned(size), type == UC_MEM_WRITE);
}

void UnicornCpu::check_watch(uint32_t address, unsigned size, bool write)
{
    if (watch_pending_)
        return;
    const WatchKind kind = write ? WatchKind::Write : WatchKind::Read;
    for (const Watch& w : watches_) {
        if (!(unsigned(w.kind) & unsigned(kind)))
            continue;
        // [address, address + size) meets [w.address, w.address + w.length)
        if (address - w.address < w.length || w.address - address < size) {
            watch_pending_ = true;
            watch_hit_ = {w.address, size, write};
            return;
        }
    }
}

// A block is charged when it starts; the run stops at the first block that
// starts at or after the slice end. A block whose hook stops the run is not
// executed (Unicorn re-executes it on the next run), so it is not charged:
// where runs are cut never changes which instruction runs at which time.
// After a debug stop inside a block, the blocks that run its rest are not
// charged (it was) and do not stop for the slice end (the block would not
// have).
void UnicornCpu::on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user)
{
    auto* self = static_cast<UnicornCpu*>(user);
    const uint32_t count = size / 4;
    self->block_left_ = count;
    if (self->precharged_) {
        if (count <= self->precharged_) {
            self->precharged_ -= count;
            return;
        }
        const uint64_t extra = count - self->precharged_;
        self->precharged_ = 0;
        self->instructions_ += extra;
        self->clock_.advance_by(extra * self->instruction_cost_);
        return;
    }
    if (self->stop_at(address)) {
        self->block_left_ = 0;
        uc_emu_stop(uc);
        return;
    }
    self->instructions_ += count;
    self->clock_.advance_by(count * self->instruction_cost_);
}

// While debugging: before each instruction, the stops a debugger asked for.
// A stop leaves the rest of the block charged (precharged_).
void UnicornCpu::on_code(uc_engine* uc, uint64_t address, uint32_t, void* user)
{
    auto* self = static_cast<UnicornCpu*>(user);
    const bool first = self->first_instruction_;
    self->first_instruction_ = false;
    const uint64_t done = self->instructions_ - self->precharged_ - self->block_left_;
    RunEnd end = RunEnd::SliceEnd;
    if (self->watch_pending_)
        end = RunEnd::Watchpoint;
    else if (done >= self->instruction_limit_)
        end = RunEnd::StepLimit;
    else if (!(first && self->skip_breakpoint_) && self->breakpoints_.count(uint32_t(address)))
        end = RunEnd::Breakpoint;
    if (end != RunEnd::SliceEnd) {
        self->debug_end_ = end;
        self->precharged_ += self->block_left_;
        self->block_left_ = 0;
        uc_emu_stop(uc);
        return;
    }
    if (self->block_left_)
        --self->block_left_;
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

void UnicornCpu::update_hooks()
{
    const bool code = debugging();
    if (code && !code_hooked_)
        check(uc_hook_add(uc_, &code_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), this, 1, 0),
              "code hook");
    else if (!code && code_hooked_)
        uc_hook_del(uc_, code_hook_);
    code_hooked_ = code;
    const bool memory = !watches_.empty();
    if (memory && !memory_hooked_)
        check(uc_hook_add(uc_, &memory_hook_, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                          reinterpret_cast<void*>(&on_memory), this, 1, 0),
              "memory hook");
    else if (!memory && memory_hooked_)
        uc_hook_del(uc_, memory_hook_);
    memory_hooked_ = memory;
}

RunEnd UnicornCpu::run(uint32_t exit_address)
{
    swi_ = false;
    watch_pending_ = false;
    debug_end_ = RunEnd::SliceEnd;
    const uint32_t start = pc();
    skip_breakpoint_ = resume_valid_ && start == resume_pc_;
    resume_valid_ = false;
    first_instruction_ = true;
    if (instruction_limit_ != kNoLimit && instructions() >= instruction_limit_)
        return RunEnd::StepLimit;
    update_hooks();
    const uc_err err = uc_emu_start(uc_, start, exit_address, 0, 0);
    block_left_ = 0;
    switch (err) {
    case UC_ERR_OK:
        if (debug_end_ != RunEnd::SliceEnd || watch_pending_) {
            const RunEnd end = debug_end_ != RunEnd::SliceEnd ? debug_end_ : RunEnd::Watchpoint;
            resume_valid_ = true;
            resume_pc_ = pc();
            return end;
        }
        if (swi_)
            return RunEnd::Swi;
        if (pc() == exit_address)
            return RunEnd::ReachedExit;
        return instructions() >= instruction_limit_ ? RunEnd::StepLimit : RunEnd::SliceEnd;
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
    // A jump elsewhere leaves the rest of a stopped block unrun.
    if (r == Reg::PC && value != pc())
        precharged_ = 0;
    check(uc_reg_write(uc_, uc_reg_id(r), &value), "register write");
}

void UnicornCpu::set_breakpoint(uint32_t address, bool on)
{
    if (on)
        breakpoints_.insert(address);
    else
        breakpoints_.erase(address);
}

void UnicornCpu::set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on)
{
    const Watch w{address, length ? length : 1, kind};
    auto it = std::find(watches_.begin(), watches_.end(), w);
    if (on && it == watches_.end())
        watches_.push_back(w);
    else if (!on && it != watches_.end())
        watches_.erase(it);
}

} // namespace velora
