// The CPU on Unicorn's ARMv4T model (TI925T) in ARM state: the one place of
// the board that calls Unicorn. A code hook sees every instruction before it
// runs: it ends the run there (the slice end reached, an interrupt line just
// enabled, a debugger's stop) or charges the instruction's time to the
// clock. Time is thus charged per instruction, as on our ARM7TDMI core: both
// engines stop at the same instruction and show devices the same times.
#include "cpu/cpu.h"

#include "sim/device.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <set>
#include <unicorn/unicorn.h>
#include <vector>

namespace velora {

namespace {

class UnicornCpu final : public Cpu {
public:
    UnicornCpu(SimClock& clock, bool block_timed);
    ~UnicornCpu() override;

    const char* engine_name() const override { return block_timed_ ? "unicorn-block-timed" : "unicorn"; }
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
    bool samples_interrupts() const override { return !block_timed_; }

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
    void update_hooks();
    void update_checks();
    bool interrupt_opened();
    void interrupt_request_changed() override;

    static void on_code(uc_engine* uc, uint64_t address, uint32_t size, void* self);
    static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* self);
    static void on_interrupt(uc_engine* uc, uint32_t intno, void* self);
    static bool on_unmapped(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                            int64_t value, void* self);
    static uint64_t mmio_read(uc_engine* uc, uint64_t offset, unsigned size, void* device);
    static void mmio_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* device);
    void check(uc_err err, const char* what) const;
    Quarters cost_of(uint32_t address);

    uc_engine* uc_ = nullptr;
    const bool block_timed_;
    uc_hook code_hook_ = 0, intr_hook_ = 0, unmapped_hook_ = 0, prot_hook_ = 0, memory_hook_ = 0;
    bool memory_hooked_ = false;
    bool swi_ = false;

    std::deque<MmioSlot> mmio_;
    struct CodeRegion {
        uint32_t base, size;
        const uint8_t* host;
    };
    std::vector<CodeRegion> code_;   // RAM and ROM, for the instructions the timing model reads
    struct Memo {
        uint32_t address = 1, insn = 0;   // address 1: empty
        uint64_t generation = 0;
        Quarters cost = 0;
    };
    static constexpr size_t kMemoSize = 4096;
    std::vector<Memo> memo_ = std::vector<Memo>(kMemoSize);
    std::set<uint32_t> breakpoints_;
    std::vector<Watch> watches_;
    // Something beyond the slice end to look at before each instruction: an
    // asserted interrupt line, a breakpoint, a watchpoint, a limit.
    bool checks_ = false;
    bool interrupt_open_ = false;  // an asserted line was enabled before the last instruction
    uint32_t last_pc_ = 0;         // the instruction that runs (or ran last)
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

std::unique_ptr<Cpu> make_unicorn_cpu(SimClock& clock) { return std::make_unique<UnicornCpu>(clock, false); }

std::unique_ptr<Cpu> make_unicorn_block_timed_cpu(SimClock& clock)
{
    return std::make_unique<UnicornCpu>(clock, true);
}

void UnicornCpu::check(uc_err err, const char* what) const
{
    if (err != UC_ERR_OK)
        throw CpuFault(fmt::format("{}: {}", what, uc_strerror(err)), pc());
}

UnicornCpu::UnicornCpu(SimClock& clock, bool block_timed) : Cpu(clock), block_timed_(block_timed)
{
    uc_err err = uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_);
    if (err != UC_ERR_OK)
        throw CpuFault(fmt::format("cannot start the CPU model: {}", uc_strerror(err)), 0);
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_TI925T), "select ARMv4T core");
    if (block_timed_)
        check(uc_hook_add(uc_, &code_hook_, UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), this, 1, 0),
              "block hook");
    else
        check(uc_hook_add(uc_, &code_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), this, 1, 0),
              "code hook");
    check(uc_hook_add(uc_, &intr_hook_, UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_, &unmapped_hook_, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&on_unmapped),
                      this, 1, 0),
          "unmapped-access hook");
    // A store to the read-only ROM fails the same way: its address is
    // recorded too.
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
    code_.push_back({base, uint32_t(size), host});
}

void UnicornCpu::map_rom(uint32_t base, uint8_t* host, size_t size)
{
    check(uc_mem_map_ptr(uc_, base, size, UC_PROT_READ | UC_PROT_EXEC, host), "map ROM");
    code_.push_back({base, uint32_t(size), host});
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

// Before each instruction: the stops, then the instruction's time. The run
// ends at the first instruction that would start at or after the slice end
// (a device access or an interrupt line may bring the slice end forward
// during the instruction before), at the first instruction after one that
// enabled an asserted interrupt line, and at the stops a debugger asked for.
// An instruction stopped before neither runs nor counts: the next run
// starts with it.
void UnicornCpu::on_code(uc_engine* uc, uint64_t address, uint32_t, void* user)
{
    auto* self = static_cast<UnicornCpu*>(user);
    if (self->clock_.now() >= self->clock_.slice_end()) [[unlikely]] {
        if (self->watch_pending_)
            self->debug_end_ = RunEnd::Watchpoint;
        uc_emu_stop(uc);
        return;
    }
    if (self->checks_) [[unlikely]] {
        const bool first = self->first_instruction_;
        self->first_instruction_ = false;
        RunEnd end = RunEnd::SliceEnd;
        bool stop = false;
        if (self->watch_pending_) {
            end = RunEnd::Watchpoint;
            stop = true;
        } else if ((self->irq_request_ || self->fiq_request_) && self->interrupt_opened()) {
            self->clock_.end_slice();
            stop = true;
        } else if (self->instructions_ >= self->instruction_limit_) {
            end = RunEnd::StepLimit;
            stop = true;
        } else if (!(first && self->skip_breakpoint_) && !self->breakpoints_.empty() &&
                   self->breakpoints_.count(uint32_t(address))) {
            end = RunEnd::Breakpoint;
            stop = true;
        }
        if (stop) {
            self->debug_end_ = end;
            uc_emu_stop(uc);
            return;
        }
    }
    self->last_pc_ = uint32_t(address);
    ++self->instructions_;
    self->clock_.advance_by(Picos(self->cost_of(uint32_t(address))) * self->quarter_);
}

namespace {
// The registers as the timing model reads them: r15 is the instruction's
// address + 8.
struct UnicornRegisters final : RegisterView {
    uc_engine* uc;
    uint32_t pc;
    uint32_t operator()(unsigned n) const override
    {
        if (n == 15)
            return pc + 8;
        uint32_t v = 0;
        uc_reg_read(uc, uc_reg_id(reg_r(n)), &v);
        return v;
    }
};
} // namespace

// The timing model's cost of the instruction at `address`, about to run.
Quarters UnicornCpu::cost_of(uint32_t address)
{
    // The instruction from the host memory behind RAM or ROM (the first
    // region, the board's RAM, tried first).
    uint32_t insn = 0;
    for (const CodeRegion& r : code_)
        if (address - r.base < r.size) {
            std::memcpy(&insn, r.host + (address - r.base), 4);
            break;
        }
    // The cost of an instruction that depends on nothing but itself and its
    // address, kept by address (and dropped when the timing changes).
    const bool plain = !timing_.arm_depends_on_state(insn);
    Memo& memo = memo_[(address >> 2) & (kMemoSize - 1)];
    if (plain && memo.address == address && memo.insn == insn && memo.generation == timing_.generation())
        return memo.cost;
    uint32_t cpsr = 0;
    // The flags matter to a condition and to an RRX offset.
    if (insn >> 28 != 0xe || ((insn >> 25) & 7) == 3)
        uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
    UnicornRegisters regs;
    regs.uc = uc_;
    regs.pc = address;
    const Quarters cost = timing_.arm(insn, address, cpsr >> 28, regs);
    if (plain)
        memo = {address, insn, timing_.generation(), cost};
    return cost;
}

// Block-timed: a block is charged when it starts; the run stops at the
// first block that starts at or after the slice end (not run, so not
// charged).
void UnicornCpu::on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user)
{
    auto* self = static_cast<UnicornCpu*>(user);
    if (self->clock_.now() >= self->clock_.slice_end()) {
        uc_emu_stop(uc);
        return;
    }
    self->last_pc_ = uint32_t(address);
    self->instructions_ += size / 4;
    Quarters q = 0;
    for (uint32_t a = uint32_t(address); a < address + size; a += 4)
        q += self->cost_of(a);
    self->clock_.advance_by(Picos(q) * self->quarter_);
}

// True once an asserted interrupt line has become enabled in CPSR since the
// instruction before: the instruction that ran last cleared the I or F bit
// (an msr, a return restoring CPSR).
bool UnicornCpu::interrupt_opened()
{
    uint32_t cpsr = 0;
    uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
    const bool open = (irq_request_ && !(cpsr & kCpsrI)) || (fiq_request_ && !(cpsr & kCpsrF));
    const bool opened = open && !interrupt_open_;
    interrupt_open_ = open;
    return opened;
}

// A line that becomes asserted while it is enabled ends the slice: the
// board enters the exception before the next instruction.
void UnicornCpu::interrupt_request_changed()
{
    if (block_timed_)
        return;
    update_checks();
    interrupt_open_ = false;
    if ((irq_request_ || fiq_request_) && interrupt_opened())
        clock_.end_slice();
}

void UnicornCpu::update_checks()
{
    checks_ = irq_request_ || fiq_request_ || !breakpoints_.empty() || !watches_.empty() ||
              instruction_limit_ != kNoLimit;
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

void UnicornCpu::update_hooks()
{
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
    if (block_timed_ && (!breakpoints_.empty() || !watches_.empty() || instruction_limit_ != kNoLimit))
        throw CpuFault("the block-timed Unicorn engine has no debugging stops", start);
    update_hooks();
    update_checks();
    // A line enabled already when the run starts does not stop it: the
    // board takes an interrupt it can between runs.
    interrupt_open_ = false;
    if (irq_request_ || fiq_request_)
        interrupt_opened();
    last_pc_ = start;
    const uc_err err = uc_emu_start(uc_, start, exit_address, 0, 0);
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
        // Unicorn stops at the exit address before its code hook: the slice
        // end and the limit come first there too.
        if (clock_.now() >= clock_.slice_end())
            return RunEnd::SliceEnd;
        if (instructions() >= instruction_limit_)
            return RunEnd::StepLimit;
        return pc() == exit_address ? RunEnd::ReachedExit : RunEnd::SliceEnd;
    case UC_ERR_INSN_INVALID:
        return RunEnd::Undefined;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT:
        // Unicorn leaves pc at the start of the translated block; the code
        // hook saw the faulting instruction last.
        set_reg(Reg::PC, last_pc_);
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
