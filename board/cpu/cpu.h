// The ARM7TDMI as the board sees it: one interface in front of the CPU
// engines. The board maps memory and devices into it, runs it in slices of
// simulated time, reads and writes its registers, and enters the exceptions
// the engine reports (IRQ, aborts, undefined instructions, SWI) as the
// ARM7TDMI would: SPSR_<mode> <- CPSR, CPSR <- mode with IRQ disabled,
// LR_<mode> <- return address, PC <- vector.
//
// Time: each instruction costs what the timing model (cpu/timing.h) computes
// for it before it runs (its S, N and I cycles, each S and N cycle at the bus
// cost of the memory it addresses, the cache as SYSCFG sets it), in quarter
// MCLK cycles, charged to the board's clock before it runs; a run ends at the
// first instruction that would start at or after its slice end, so that
// where runs are cut never changes which instruction runs at which time, on
// either engine. Both engines charge the same cycles.
#pragma once

#include "cpu/timing.h"
#include "sim/sim_clock.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace velora {

class MmioDevice;

// A state the board cannot go on from (the engine refused something, or the
// CPU ran into a case the board does not model).
struct CpuFault : std::runtime_error {
    CpuFault(const std::string& what, uint32_t address)
        : std::runtime_error(what), address(address) {}
    uint32_t address;
};

enum class ArmMode : uint32_t { USR = 0x10, FIQ = 0x11, IRQ = 0x12, SVC = 0x13, ABT = 0x17, UND = 0x1b, SYS = 0x1f };
constexpr uint32_t kCpsrModeMask = 0x1f;
constexpr uint32_t kCpsrI = 0x80;
constexpr uint32_t kCpsrF = 0x40;
constexpr uint32_t kCpsrT = 0x20;

// The registers as the program sees them in the current mode.
enum class Reg : int { R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, SP, LR, PC, CPSR, SPSR };
inline Reg reg_r(unsigned n) { return Reg(int(n)); }

// Why a run of the CPU ended.
enum class RunEnd {
    SliceEnd,        // the clock reached the slice end (or a device asked for a stop)
    ReachedExit,     // pc reached the exit address
    Undefined,       // undefined instruction at pc
    Swi,             // software interrupt; pc is the instruction after it
    DataAbort,       // a load or store the bus refused; pc is the instruction
    PrefetchAbort,   // a fetch from an unmapped address; pc is that address
    Breakpoint,      // pc reached a breakpoint (the instruction has not run)
    Watchpoint,      // the last instruction touched a watched address (watch_hit())
    StepLimit,       // instructions() reached the instruction limit
};

enum class WatchKind : unsigned { Read = 1, Write = 2, Access = 3 };

// The access that ended a run with RunEnd::Watchpoint.
struct WatchHit {
    uint32_t address = 0;
    unsigned size = 0;
    bool write = false;
};

class Cpu {
public:
    static constexpr uint64_t kNoLimit = UINT64_MAX;

    explicit Cpu(SimClock& clock) : clock_(clock) {}
    virtual ~Cpu() = default;
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    virtual const char* engine_name() const = 0;

    virtual void map_ram(uint32_t base, uint8_t* host, size_t size) = 0;
    virtual void map_rom(uint32_t base, uint8_t* host, size_t size) = 0;
    virtual void map_device(uint32_t base, size_t size, MmioDevice& device) = 0;

    // A quarter MCLK cycle, the unit of the timing model.
    void set_mclk_period(Picos period) { quarter_ = period / 4; }
    Picos quarter_cycle() const { return quarter_; }

    // The bus timing: the memory controller's and SYSCFG's registers as the
    // chip holds them (the board hands them over on every change).
    const Timing& timing() const { return timing_; }
    void configure_timing(const MemoryRegisters& registers)
    {
        timing_.configure(registers);
        timing_changed();
    }

    // Runs from pc until the clock reaches the slice end, pc reaches
    // `exit_address`, an exception the board has to enter, a breakpoint, a
    // watchpoint or the instruction limit.
    virtual RunEnd run(uint32_t exit_address) = 0;

    virtual uint32_t reg(Reg r) const = 0;
    virtual void set_reg(Reg r, uint32_t value) = 0;
    uint32_t pc() const { return reg(Reg::PC); }
    uint32_t cpsr() const { return reg(Reg::CPSR); }
    void enter_exception(ArmMode mode, uint32_t vector, uint32_t return_address);
    // Charges the clock with the entry into an exception at `vector` that no
    // instruction's cost includes (an interrupt, an abort: 2S+1N), between
    // runs.
    void charge_exception_entry(uint32_t vector)
    {
        clock_.advance_by(Picos(timing_.exception_entry(vector)) * quarter_);
    }

    // Instructions run since power-on.
    uint64_t instructions() const { return instructions_; }

    // --- Debugging ---
    // A run ends with Breakpoint before the instruction at a breakpoint
    // address runs, except the first instruction of a run that resumes
    // where a Breakpoint, Watchpoint or StepLimit end left it (so that a run
    // resumed at a breakpoint goes on). Breakpoints and watchpoints are kept
    // as sets: setting one twice, or clearing one not set, changes nothing.
    virtual void set_breakpoint(uint32_t address, bool on) = 0;
    // A run ends with Watchpoint after an instruction that accessed
    // [address, address + length) in the way `kind` names: RAM, ROM and
    // device registers alike.
    virtual void set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on) = 0;
    const WatchHit& watch_hit() const { return watch_hit_; }
    // A run ends with StepLimit once instructions() reaches `total`.
    void set_instruction_limit(uint64_t total) { instruction_limit_ = total; }
    // Runs at most `count` instructions, or until pc reaches `exit_address`
    // (outside the board's event loop: the clock advances, no event runs).
    RunEnd step(uint64_t count, uint32_t exit_address);

    // The address of the access that ended the last run with DataAbort.
    uint32_t fault_address() const { return fault_address_; }

    // The host wrote memory behind the CPU (an image or a blob loaded, a
    // poke): an engine that keeps decoded instructions drops those of
    // [address, address + size).
    virtual void code_changed(uint32_t address, size_t size) = 0;

    // The interrupt request lines as the interrupt controller drives them.
    // An engine that samples them (samples_interrupts()) ends its run before
    // the next instruction once an asserted line is enabled in CPSR, so the
    // board enters the exception at that instruction (both engines do); for
    // one that does not, the board polls while an interrupt waits.
    void set_interrupt_request(bool irq, bool fiq)
    {
        irq_request_ = irq;
        fiq_request_ = fiq;
        interrupt_request_changed();
    }
    virtual bool samples_interrupts() const { return false; }

protected:
    SimClock& clock_;
    Picos quarter_ = 15625 / 4;
    Timing timing_;
    uint64_t instructions_ = 0;      // charged to the clock
    uint64_t instruction_limit_ = kNoLimit;
    uint32_t fault_address_ = 0;
    WatchHit watch_hit_;
    bool irq_request_ = false;
    bool fiq_request_ = false;
    virtual void interrupt_request_changed() {}
    // The costs of the timing model changed (an engine drops what it
    // computed from them).
    virtual void timing_changed() {}
};

// The CPU on Unicorn's ARMv4T model (TI925T).
std::unique_ptr<Cpu> make_unicorn_cpu(SimClock& clock);
// Unicorn timed by translated blocks, for measuring Unicorn's own speed: a
// block hook charges a block's instructions when it starts and the run ends
// at the first block that starts at or after the slice end, so runs overshoot
// by up to a block and devices see the time after the whole block. It does
// not sample the interrupt lines (the board polls), gives a data abort the
// block's start as pc, and has no debugging stops (a run with a breakpoint,
// watchpoint or instruction limit set is a CpuFault). The board never uses
// it but for the benchmark.
std::unique_ptr<Cpu> make_unicorn_block_timed_cpu(SimClock& clock);
// The CPU on our own ARM7TDMI interpreter (arm7tdmi.h).
std::unique_ptr<Cpu> make_arm7tdmi_cpu(SimClock& clock);

} // namespace velora
