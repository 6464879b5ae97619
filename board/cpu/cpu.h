// The ARM7TDMI as the board sees it: one interface in front of the CPU
// engines. The board maps memory and devices into it, runs it in slices of
// simulated time, reads and writes its registers, and has it take the
// exceptions the engine reports (IRQ, FIQ, undefined instructions, SWI; the
// S3C44B0X raises no aborts): the CPU enters them as the ARM7TDMI does, from
// ARM or Thumb state (SPSR_<mode> <- CPSR, CPSR <- the mode in ARM state
// with IRQ disabled, LR_<mode> <- the return address, PC <- the vector the
// board chose).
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
#include "sim/device.h"
#include "sim/sim_clock.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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
    Breakpoint,      // pc reached a breakpoint (the instruction has not run)
    Watchpoint,      // the last instruction touched a watched address (watch_hit())
    StepLimit,       // instructions() reached the instruction limit
};

enum class WatchKind : unsigned { Read = 1, Write = 2, Access = 3 };

// Sees every access of the CPU to a device register, after it (a trace).
class IoObserver {
public:
    virtual ~IoObserver() = default;
    virtual void access(uint32_t address, unsigned size, uint32_t value, bool write) = 0;
};

// The exceptions the board has the CPU take.
enum class Exception { Undefined, Swi, PrefetchAbort, DataAbort, Irq, Fiq };

// The access that ended a run with RunEnd::Watchpoint: `address` is the
// first watched byte the access touched, `size` the access's.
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
    // Takes `kind` where the last run left the CPU (pc as RunEnd says: the
    // undefined or aborting instruction, the one after a SWI, the next one
    // to run for an interrupt), going to `vector`. LR gets what the
    // architecture defines for ARM and Thumb state alike, so one handler
    // returns to either: an interrupt the next instruction + 4, SWI and an
    // undefined instruction the next instruction, a prefetch abort the
    // instruction + 4, a data abort the instruction + 8.
    void take_exception(Exception kind, uint32_t vector);
    // The address of the instruction an exception of `kind` taken now is
    // about (the SWI itself; for the others pc).
    uint32_t exception_pc(Exception kind) const;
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
    void set_breakpoint(uint32_t address, bool on);
    bool has_breakpoint(uint32_t address) const;
    // A run ends with Watchpoint after an instruction that accessed
    // [address, address + length) in the way `kind` names: RAM, ROM, device
    // registers and empty addresses alike. A length of 0 watches one byte.
    // The hit reported is the instruction's first access to a watched byte.
    void set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on);
    const WatchHit& watch_hit() const { return watch_hit_; }
    // A run ends with StepLimit once instructions() reaches `total`.
    void set_instruction_limit(uint64_t total) { instruction_limit_ = total; }
    uint64_t instruction_limit() const { return instruction_limit_; }
    // The next run starts as a fresh one: a breakpoint at pc stops it even
    // when the last run ended there with a debug stop (for a front end that
    // cut that run itself with an instruction limit).
    virtual void forget_resume() = 0;
    // Runs at most `count` instructions, or until pc reaches `exit_address`
    // (outside the board's event loop: the clock advances, no event runs).
    RunEnd step(uint64_t count, uint32_t exit_address);

    // Every device access is reported to `observer` while set (nullptr: none).
    void set_io_observer(IoObserver* observer) { io_observer_ = observer; }

    // --- What the bus does with what nothing answers ---
    // The S3C44B0X has no abort logic: a load from an address with no memory
    // or device behind it reads 0, a store there or to the ROM changes
    // nothing, and a fetch there reads 0 too, which is `andeq r0, r0, r0`
    // (it never writes anything) and runs on to the next word. Each such
    // access is reported to the log as a guest error of the "bus".
    static constexpr uint32_t kEmptyRead = 0;
    void set_guest_error_log(GuestErrorLog* log) { log_ = log; }
    // The instruction that runs now: during a run the one whose access is
    // being served, between runs pc().
    virtual uint32_t instruction_pc() const { return pc(); }

    // Exception returns (an instruction that copies the SPSR into CPSR while
    // writing pc: `movs pc, lr`, `subs pc, lr, #4`, `ldm ... {.., pc}^`)
    // made in `mode` since the CPU was built. An engine that does not see
    // every instruction counts them only after watch_exception_returns().
    uint64_t exception_returns(ArmMode mode) const { return returns_[mode_slot(uint32_t(mode))]; }
    virtual void watch_exception_returns() {}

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
    struct Watch {
        uint32_t address, length;
        WatchKind kind;
        bool operator==(const Watch&) const = default;
    };
    SimClock& clock_;
    Picos quarter_ = 15625 / 4;
    Timing timing_;
    uint64_t instructions_ = 0;      // charged to the clock
    uint64_t instruction_limit_ = kNoLimit;
    WatchHit watch_hit_;
    IoObserver* io_observer_ = nullptr;
    std::vector<uint32_t> breakpoints_;
    std::vector<Watch> watches_;
    bool irq_request_ = false;
    bool fiq_request_ = false;
    virtual void interrupt_request_changed() {}
    // After a breakpoint at `address` was set or cleared, or the
    // watchpoints changed: engines that keep them in fast structures update them.
    virtual void breakpoint_changed(uint32_t address) { (void)address; }
    virtual void watchpoints_changed() {}
    // Whether an access of [address, address + size) meets a watchpoint of
    // its kind; if so `hit` gets the first watched byte it touched.
    bool watch_matches(uint32_t address, unsigned size, bool write, WatchHit& hit) const;
    // Reports an access nothing answers ("load from an empty address", ...).
    void bus_error(const char* what, uint32_t address, uint32_t value) const;
    // An instruction in `mode` (CPSR's mode bits) restored CPSR from its SPSR.
    void count_exception_return(uint32_t mode) { ++returns_[mode_slot(mode)]; }
    // Whether `insn`, run with `cpsr`, is an exception return (its condition
    // holds, it writes pc and restores CPSR from the SPSR).
    static bool is_exception_return(uint32_t insn, uint32_t cpsr);
    // The costs of the timing model changed (an engine drops what it
    // computed from them).
    virtual void timing_changed() {}

private:
    static unsigned mode_slot(uint32_t mode);
    GuestErrorLog* log_ = nullptr;
    uint64_t returns_[7] = {};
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
// The same core translating ARM code to x86-64 (cpu/jit.h) where the host
// is x86-64; elsewhere the interpreter alone.
std::unique_ptr<Cpu> make_jit_cpu(SimClock& clock);

} // namespace velora
