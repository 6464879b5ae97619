// The CPU on Unicorn's ARMv4T model (TI925T), in ARM and Thumb state: the
// one place of the board that calls Unicorn. A code hook sees every instruction before it
// runs: it ends the run there (the slice end reached, an interrupt line just
// enabled, a debugger's stop) or charges the instruction's time to the
// clock. Time is thus charged per instruction, as on our ARM7TDMI core: both
// engines stop at the same instruction and show devices the same times.
//
// The bus as Cpu describes it: every address range with no memory or device
// is mapped as MMIO that reads 0 and drops stores (reported); a fetch there
// (Unicorn cannot execute MMIO) ends uc_emu_start, and the run goes on past
// the 0 it reads, an `andeq r0, r0, r0`, as the code hook would. A store to
// the ROM passes Unicorn's protection hook, which notes the bytes it
// overwrites; they are put back before the next instruction.
//
// Unicorn runs a Thumb BL pair as one 4-byte instruction: the hook charges
// it as the two instructions it is, as our core counts it.
#include "cpu/cpu.h"

#include "sim/device.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <cstring>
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
    void forget_resume() override { resume_valid_ = false; }
    uint32_t reg(Reg r) const override;
    void set_reg(Reg r, uint32_t value) override;
    uint32_t instruction_pc() const override { return running_ ? last_pc_ : pc(); }
    void watch_exception_returns() override
    {
        returns_watched_ = true;
        update_checks();
    }
    void code_changed(uint32_t address, size_t size) override
    {
        uc_ctl_remove_cache(uc_, address, uint64_t(address) + size);
    }
    bool samples_interrupts() const override { return !block_timed_; }

private:
    struct Memory {
        uint32_t base = 0, size = 0;
        uint8_t* host = nullptr;
    };
    // The `bytes` of code at `address` from the host memory behind RAM or
    // ROM (the board's RAM tried first); 0 elsewhere.
    uint32_t code_at(uint32_t address, unsigned bytes) const
    {
        uint32_t word = 0;
        if (uint64_t(address - ram_.base) + bytes <= ram_.size) [[likely]]
            std::memcpy(&word, ram_.host + (address - ram_.base), bytes);
        else if (uint64_t(address - rom_.base) + bytes <= rom_.size)
            std::memcpy(&word, rom_.host + (address - rom_.base), bytes);
        return word;
    }
    // Instructions in the `size` bytes at `address`: 2 for a Thumb BL pair
    // (in ARM state its word has the NV condition, which never runs).
    unsigned instructions_in(uint32_t address, uint32_t size) const
    {
        if (size != 4) [[unlikely]]
            return 1;
        return (code_at(address, 4) & 0xf800f800) == 0xf800f000 ? 2 : 1;
    }
    // A device mapping as Unicorn's MMIO callbacks see it.
    struct MmioSlot {
        UnicornCpu* cpu;
        MmioDevice* device;
        uint32_t base;
    };
    // An address range with nothing behind it.
    struct EmptySlot {
        UnicornCpu* cpu;
        uint32_t base;
    };
    // ROM bytes a store overwrote, to put back.
    struct RomBytes {
        uint32_t address;
        unsigned size;
        uint32_t old;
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
    static bool on_rom_write(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                             void* self);
    static uint64_t empty_read(uc_engine* uc, uint64_t offset, unsigned size, void* slot);
    static void empty_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* slot);
    void map_empty();
    void restore_rom();
    bool admit(uint32_t address);
    static uint64_t mmio_read(uc_engine* uc, uint64_t offset, unsigned size, void* device);
    static void mmio_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* device);
    void check(uc_err err, const char* what) const;
    Quarters cost_of(uint32_t address, bool thumb);

    uc_engine* uc_ = nullptr;
    const bool block_timed_;
    uc_hook code_hook_ = 0, intr_hook_ = 0, prot_hook_ = 0, memory_hook_ = 0;
    bool memory_hooked_ = false;
    bool swi_ = false;

    std::deque<MmioSlot> mmio_;
    // What is mapped (memory and devices), and the empty ranges between.
    std::vector<std::pair<uint32_t, uint64_t>> mapped_;
    std::deque<EmptySlot> empty_;
    bool empty_mapped_ = false;
    Memory ram_, rom_;   // the first RAM and the ROM, for the hooks' reads
    std::vector<RomBytes> rom_written_;
    bool running_ = false;
    bool returns_watched_ = false;
    struct Memo {
        uint32_t address = 1, insn = 0;   // address 1: empty
        uint64_t generation = 0;
        Quarters cost = 0;
    };
    static constexpr size_t kMemoSize = 4096;
    std::vector<Memo> memo_ = std::vector<Memo>(kMemoSize);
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
    check(uc_hook_add(uc_, &prot_hook_, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&on_rom_write), this, 1,
                      0),
          "protected-access hook");
}

UnicornCpu::~UnicornCpu()
{
    if (uc_)
        uc_close(uc_);
}

void UnicornCpu::map_ram(uint32_t base, uint8_t* host, size_t size)
{
    if (empty_mapped_)
        throw CpuFault("memory mapped after the first run", base);
    check(uc_mem_map_ptr(uc_, base, size, UC_PROT_ALL, host), "map RAM");
    mapped_.emplace_back(base, size);
    if (!ram_.host)
        ram_ = {base, uint32_t(size), host};
}

void UnicornCpu::map_rom(uint32_t base, uint8_t* host, size_t size)
{
    if (empty_mapped_)
        throw CpuFault("memory mapped after the first run", base);
    check(uc_mem_map_ptr(uc_, base, size, UC_PROT_READ | UC_PROT_EXEC, host), "map ROM");
    mapped_.emplace_back(base, size);
    rom_ = {base, uint32_t(size), host};
}

void UnicornCpu::map_device(uint32_t base, size_t size, MmioDevice& device)
{
    if (empty_mapped_)
        throw CpuFault("device mapped after the first run", base);
    MmioSlot& slot = mmio_.emplace_back(MmioSlot{this, &device, base});
    check(uc_mmio_map(uc_, base, size, &mmio_read, &slot, &mmio_write, &slot), "map device");
    mapped_.emplace_back(base, size);
}

// Every range between the mappings, up to the end of the address space,
// becomes MMIO with nothing behind it.
void UnicornCpu::map_empty()
{
    std::sort(mapped_.begin(), mapped_.end());
    uint64_t cursor = 0;
    auto fill = [&](uint64_t end) {
        if (end > cursor) {
            EmptySlot& slot = empty_.emplace_back(EmptySlot{this, uint32_t(cursor)});
            check(uc_mmio_map(uc_, cursor, end - cursor, &empty_read, &slot, &empty_write, &slot), "map empty range");
        }
    };
    for (const auto& [base, size] : mapped_) {
        fill(base);
        cursor = std::max<uint64_t>(cursor, uint64_t(base) + size);
    }
    fill(uint64_t(1) << 32);
    empty_mapped_ = true;
}

uint64_t UnicornCpu::empty_read(uc_engine*, uint64_t offset, unsigned size, void* user)
{
    auto* slot = static_cast<EmptySlot*>(user);
    const uint32_t address = slot->base + uint32_t(offset);
    slot->cpu->bus_error("load from an empty address", address, 0);
    if (!slot->cpu->watches_.empty())
        slot->cpu->check_watch(address, size, false);
    return kEmptyRead;
}

void UnicornCpu::empty_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user)
{
    auto* slot = static_cast<EmptySlot*>(user);
    const uint32_t address = slot->base + uint32_t(offset);
    slot->cpu->bus_error("store to an empty address", address, uint32_t(value));
    if (!slot->cpu->watches_.empty())
        slot->cpu->check_watch(address, size, true);
}

// A store to the ROM: reported, and the bytes it is about to overwrite kept
// for restore_rom().
bool UnicornCpu::on_rom_write(uc_engine* uc, uc_mem_type, uint64_t address, int size, int64_t value, void* user)
{
    auto* self = static_cast<UnicornCpu*>(user);
    const uint32_t a = uint32_t(address);
    if (a - self->rom_.base < self->rom_.size) {
        RomBytes saved{a, std::min<unsigned>(unsigned(size), self->rom_.size - (a - self->rom_.base)), 0};
        std::memcpy(&saved.old, self->rom_.host + (a - self->rom_.base), saved.size);
        self->rom_written_.push_back(saved);
    }
    self->bus_error("store to read-only memory", a, uint32_t(value));
    if (!self->watches_.empty())
        self->check_watch(a, unsigned(size), true);
    (void)uc;
    return true;   // the store goes on, into bytes put back before the next instruction
}

void UnicornCpu::restore_rom()
{
    for (auto it = rom_written_.rbegin(); it != rom_written_.rend(); ++it) {
        std::memcpy(rom_.host + (it->address - rom_.base), &it->old, it->size);
        uc_ctl_remove_cache(uc_, it->address, uint64_t(it->address) + it->size);
    }
    rom_written_.clear();
}

// Device accesses are checked against the watchpoints here, where each one
// is seen with its address, rather than left to Unicorn's memory hooks.
uint64_t UnicornCpu::mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user)
{
    auto* slot = static_cast<MmioSlot*>(user);
    if (!slot->cpu->watches_.empty())
        slot->cpu->check_watch(slot->base + uint32_t(offset), size, false);
    const uint32_t value = slot->device->read(uint32_t(offset), size);
    if (slot->cpu->io_observer_) [[unlikely]]
        slot->cpu->io_observer_->access(slot->base + uint32_t(offset), size, value, false);
    return value;
}

void UnicornCpu::mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user)
{
    auto* slot = static_cast<MmioSlot*>(user);
    if (!slot->cpu->watches_.empty())
        slot->cpu->check_watch(slot->base + uint32_t(offset), size, true);
    slot->device->write(uint32_t(offset), size, uint32_t(value));
    if (slot->cpu->io_observer_) [[unlikely]]
        slot->cpu->io_observer_->access(slot->base + uint32_t(offset), size, uint32_t(value), true);
}

void UnicornCpu::on_memory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user)
{
    static_cast<UnicornCpu*>(user)->check_watch(uint32_t(address), unsigned(size), type == UC_MEM_WRITE);
}

void UnicornCpu::check_watch(uint32_t address, unsigned size, bool write)
{
    // The instruction's first access to a watched byte is the hit.
    if (!watch_pending_ && watch_matches(address, size, write, watch_hit_))
        watch_pending_ = true;
}

// Before each instruction: the stops, then the instruction's time. The run
// ends at the first instruction that would start at or after the slice end
// (a device access or an interrupt line may bring the slice end forward
// during the instruction before), at the first instruction after one that
// enabled an asserted interrupt line, and at the stops a debugger asked for.
// An instruction stopped before neither runs nor counts: the next run
// starts with it.
void UnicornCpu::on_code(uc_engine* uc, uint64_t address, uint32_t size, void* user)
{
    auto* self = static_cast<UnicornCpu*>(user);
    if (!self->rom_written_.empty()) [[unlikely]] {
        // Put back before anything runs on: the run resumes here.
        uc_emu_stop(uc);
        return;
    }
    if (!self->admit(uint32_t(address))) {
        uc_emu_stop(uc);
        return;
    }
    self->last_pc_ = uint32_t(address);
    const unsigned n = self->instructions_in(uint32_t(address), size);
    self->instructions_ += n;
    // Thumb code comes in halfwords, or as a BL pair (n == 2).
    const bool thumb = size == 2 || n == 2;
    Quarters cost = self->cost_of(uint32_t(address), thumb);
    if (n == 2)   // the pair's second half
        cost += self->cost_of(uint32_t(address) + 2, true);
    self->clock_.advance_by(Picos(cost) * self->quarter_);
}

// Whether the instruction at `address` may run now; false when the run ends
// before it (debug_end_ says why, SliceEnd for the slice end or an
// interrupt). A returning exception handler is counted here too.
bool UnicornCpu::admit(uint32_t address)
{
    if (clock_.now() >= clock_.slice_end()) [[unlikely]] {
        if (watch_pending_)
            debug_end_ = RunEnd::Watchpoint;
        return false;
    }
    if (checks_) [[unlikely]] {
        const bool first = first_instruction_;
        first_instruction_ = false;
        RunEnd end = RunEnd::SliceEnd;
        bool stop = false;
        if (watch_pending_) {
            end = RunEnd::Watchpoint;
            stop = true;
        } else if ((irq_request_ || fiq_request_) && interrupt_opened()) {
            clock_.end_slice();
            stop = true;
        } else if (instructions_ >= instruction_limit_) {
            end = RunEnd::StepLimit;
            stop = true;
        } else if (!(first && skip_breakpoint_) && !breakpoints_.empty() && has_breakpoint(address)) {
            end = RunEnd::Breakpoint;
            stop = true;
        }
        if (stop) {
            debug_end_ = end;
            return false;
        }
        if (returns_watched_) {
            uint32_t insn = 0, cpsr = 0;
            if (uc_mem_read(uc_, address, &insn, 4) == UC_ERR_OK) {
                uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
                if (is_exception_return(insn, cpsr))
                    count_exception_return(cpsr);
            }
        }
    }
    return true;
}

namespace {
// The registers as the timing model reads them: r15 is the instruction's
// address + 8 (+ 4 in Thumb state).
struct UnicornRegisters final : RegisterView {
    uc_engine* uc;
    uint32_t r15;
    uint32_t operator()(unsigned n) const override
    {
        if (n == 15)
            return r15;
        uint32_t v = 0;
        uc_reg_read(uc, uc_reg_id(reg_r(n)), &v);
        return v;
    }
};
} // namespace

// The timing model's cost of the instruction at `address`, about to run.
Quarters UnicornCpu::cost_of(uint32_t address, bool thumb)
{
    UnicornRegisters regs;
    regs.uc = uc_;
    uint32_t cpsr = 0;
    if (thumb) [[unlikely]] {
        uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
        regs.r15 = address + 4;
        return timing_.thumb(uint16_t(code_at(address, 2)), address, cpsr >> 28, regs);
    }
    const uint32_t insn = code_at(address, 4);
    // The cost of an instruction that depends on nothing but itself and its
    // address, kept by address (and dropped when the timing changes).
    const bool plain = !timing_.arm_depends_on_state(insn);
    Memo& memo = memo_[(address >> 2) & (kMemoSize - 1)];
    if (plain && memo.address == address && memo.insn == insn && memo.generation == timing_.generation())
        return memo.cost;
    // The flags matter to a condition and to an RRX offset.
    if (insn >> 28 != 0xe || ((insn >> 25) & 7) == 3)
        uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
    regs.r15 = address + 8;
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
    if (self->clock_.now() >= self->clock_.slice_end() || !self->rom_written_.empty()) {
        uc_emu_stop(uc);
        return;
    }
    self->last_pc_ = uint32_t(address);
    self->instructions_ += size / 4;
    Quarters q = 0;
    for (uint32_t a = uint32_t(address); a < address + size; a += 4)
        q += self->cost_of(a, false);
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
              instruction_limit_ != kNoLimit || returns_watched_;
}

void UnicornCpu::on_interrupt(uc_engine* uc, uint32_t intno, void* user)
{
    auto* self = static_cast<UnicornCpu*>(user);
    if (intno == 2)   // EXCP_SWI
        self->swi_ = true;
    self->clock_.end_slice();
    uc_emu_stop(uc);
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
    if (!empty_mapped_)
        map_empty();
    last_pc_ = start;
    running_ = true;
    uc_err err;
    for (uint32_t from = start;;) {
        // Bit 0 of the start address keeps Thumb state.
        const bool thumb = cpsr() & kCpsrT;
        err = uc_emu_start(uc_, from | (thumb ? 1 : 0), exit_address, 0, 0);
        if (!rom_written_.empty()) {
            restore_rom();
            if (err == UC_ERR_OK && debug_end_ == RunEnd::SliceEnd && !swi_ &&
                clock_.now() < clock_.slice_end() && pc() != exit_address) {
                from = pc();   // stopped only to put the ROM back
                continue;
            }
        }
        if (err != UC_ERR_FETCH_PROT && err != UC_ERR_FETCH_UNMAPPED)
            break;
        // Nothing to fetch from: the 0 the bus reads runs as the code hook
        // would run it: in ARM state `andeq r0, r0, r0`, changing nothing; in
        // Thumb state `lsls r0, r0, #0`, setting N and Z from r0.
        from = pc();
        err = UC_ERR_OK;
        if (from == exit_address || !admit(from))
            break;
        last_pc_ = from;
        ++instructions_;
        clock_.advance_by(Picos(cost_of(from, cpsr() & kCpsrT)) * quarter_);
        bus_error("fetch outside memory", from, 0);
        if (cpsr() & kCpsrT) {
            const uint32_t r0 = reg(Reg::R0), psr = cpsr();
            set_reg(Reg::CPSR, (psr & ~0xc0000000u) | (r0 & 0x80000000u) | (r0 == 0 ? 0x40000000u : 0));
            from += 2;
        } else {
            from += 4;
        }
        set_reg(Reg::PC, from);
    }
    running_ = false;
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
    // Unicorn takes bit 0 of a pc written as the state to run in.
    if (r == Reg::PC)
        value = (cpsr() & kCpsrT) ? value | 1 : value & ~1u;
    check(uc_reg_write(uc_, uc_reg_id(r), &value), "register write");
}

} // namespace velora
