// Our own ARM7TDMI: an interpreter of the ARMv4T instruction set in ARM
// and Thumb state, as the ARM7TDMI implements it.
//
// Organisation (the files: arm7tdmi.cpp the ARM run loops and the decode
// cache's fill; the private arm7tdmi_exec.h, arm7tdmi_transfer.h and
// arm7tdmi_decode.h the ARM handlers and decoder, arm7tdmi_memory.h what
// the loops inline from the memory map; arm7tdmi_memory.cpp the memory map,
// arm7tdmi_wait.cpp the wait-loop fast-forwards, arm7tdmi_modes.cpp modes
// and status registers; thumb.cpp Thumb state; timing.* the cycle timing):
// - Every word of RAM and ROM has a slot in a decode cache: the handler that
//   executes the instruction (chosen once, by the instruction's class and
//   its fixed fields) and a precomputed operand (a rotated immediate, a
//   branch target, a load offset). A slot is filled the first time the
//   instruction runs and cleared when the word is written (by the CPU or by
//   the host through code_changed), so execution never decodes twice. A
//   zeroed slot is undecoded and decodes itself; the slot past a region's
//   end sends the loop to fetch again.
// - Loads and stores to RAM and ROM go straight to host memory; the rest of
//   the address space is a sorted table of device ranges; what none of them
//   answers reads 0 and drops stores, and a fetch there runs the 0 it reads
//   (Cpu's bus, reported). A store checks a per-page "holds decoded code"
//   flag before clearing a slot.
// - Time is charged per instruction (the timing model's cost, cpu/timing.h)
//   before it runs; a run ends at the first instruction that starts at or
//   after the slice end, so where runs are cut never changes what runs when.
//   With the cache off a slot holds the instruction's cost as far as its
//   encoding and address fix it (condition passed, data in RAM, and with
//   its condition failed); the handlers add the rest (a multiplier's
//   cycles, a block transfer's data, a single transfer's data outside RAM).
//   The loop counts the quarter cycles left in the slice and brings the
//   clock up to date only where someone may look at it (a device access,
//   the end of the run, an interrupt request that ends the slice). With the
//   cache on, a plain loop asks the timing model for each instruction's
//   cost before running it, as the other engine does.
// - While code runs straight on, the loop steps to the next slot; a handler
//   returns true only when the code branched or stopped. The hot handlers
//   run inline in the loop, each behind its own label that jumps to the
//   next slot's label (threaded dispatch, chosen by the slot's kind; a kind
//   of its own for condition AL skips the check). The instruction count and
//   r15 stay in host registers and are written out only for the handlers
//   that may look at them (loads, stores, bl, bx, the called ones).
// - The run's exit address and breakpoints live in the decode cache (their
//   slots end the run before the instruction); watchpoints in a bitmap of
//   4 KiB pages: while one is set, RAM's loads and stores take a short slow
//   path that looks at the bitmap, and only a watched page's accesses are
//   matched against the watchpoints (the wait-loop fast-forwards stay on
//   for loops whose data lies on other pages).
// - An enabled interrupt request ends the run before the next instruction.
// - The software delay's loop (a word in RAM counted down to zero) is
//   fast-forwarded by whole iterations, as many as the slice allows, with
//   the same instruction count, time and final state as if each had run.
// - So is a loop that only waits on one value (a load, one to three data-
//   processing instructions that carry nothing from one iteration to the
//   next, a conditional branch back): when the value is memory, or a
//   device register whose device promises it unchanged and free of side
//   effects until a known time (MmioDevice::stable_until), one iteration
//   runs on the peeked value and as many as the slice, the instruction
//   limit and the promise allow count at once.
//
// - Thumb state (thumb.cpp) has a decode cache of its own, one slot per
//   halfword, filled and cleared as the ARM one. Each Thumb instruction is
//   decoded into the ARM instruction it stands for wherever there is one
//   (the slot keeps that ARM word, so it is classified as its ARM
//   equivalent) and runs on the same handlers; branches, the BL pair, BX,
//   SWI, pc-relative operands and writes to pc have Thumb handlers of
//   their own. The Thumb loop steps slot by slot through fn; the state
//   changes at BX and at returns that restore CPSR, where one loop hands
//   the run to the other.
//
// Not modelled: coprocessors (every coprocessor instruction is undefined, CP15
// included, as on the ARM7TDMI).
#pragma once

#include "cpu/cpu.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velora {

class Arm7tdmiCpu final : public Cpu {
public:
    explicit Arm7tdmiCpu(SimClock& clock);
    ~Arm7tdmiCpu() override;

    const char* engine_name() const override { return translate_ ? "jit" : "arm7tdmi"; }

    // Translates ARM code to host code and runs the translations where it
    // can (x86-64 hosts); off, every instruction is interpreted. Runs are
    // the same either way, instruction for instruction and cycle for cycle.
    void set_translation(bool on);
    bool translating() const { return translate_; }

    void map_ram(uint32_t base, uint8_t* host, size_t size) override;
    void map_rom(uint32_t base, uint8_t* host, size_t size) override;
    void map_device(uint32_t base, size_t size, MmioDevice& device) override;

    RunEnd run(uint32_t exit_address) override;
    void forget_resume() override { resume_valid_ = false; }

    uint32_t reg(Reg r) const override;
    void set_reg(Reg r, uint32_t value) override;

    uint32_t instruction_pc() const override { return in_run_ ? r_[15] - 8 : pc_; }

    void code_changed(uint32_t address, size_t size) override;
    bool samples_interrupts() const override { return true; }

    // Wait loops fast-forwarded since construction, countdowns and polls
    // together, and polls alone (for tests and the benchmark).
    uint64_t fast_forwards() const { return fast_forwards_; }
    uint64_t poll_fast_forwards() const { return poll_fast_forwards_; }
    // On by default; off, every wait loop runs instruction by instruction
    // (the reference the fast-forward is tested against).
    void set_fast_forward(bool on) { fast_forward_ = on; }

    struct Op;
    // Runs one instruction; true when the code does not go straight on (a
    // branch, or a stop).
    using Handler = bool (*)(Arm7tdmiCpu&, const Op&);
    struct Op {
        Handler fn;
        uint32_t insn;
        uint32_t imm;      // precomputed operand, per handler
        uint8_t kind;      // how the run loop dispatches it (kUndecoded, ...)
        uint8_t rd, rn, rm, rs, shift;   // the fields of insn, for the handlers
        uint16_t conditions;             // bit f: the condition holds for flags f = NZCV
        uint16_t cost, skipped;          // quarter cycles (condition passed, failed)
    };
    // Op kinds: not decoded yet (a zeroed slot), the slot past a region's
    // end, a call of fn, then the handlers the run loop runs inline.
    static constexpr uint8_t kUndecoded = 0, kRegionEnd = 1, kCall = 2;

private:
    struct Region {
        uint32_t base;
        uint32_t size;
        uint8_t* host;
        bool writable;
        Op* ops;                    // one slot per word
        Op* thumb_ops;              // one slot per halfword, for Thumb state
        std::vector<uint8_t> code;  // per 4 KiB page: kArmCode, kThumbCode decoded there
    };
    struct DeviceRange {
        uint32_t base;
        uint32_t size;
        MmioDevice* device;
    };
    enum class Stop : uint8_t { None, Resync, Countdown, Poll, Undefined, Swi, Watchpoint, ReachedExit, Breakpoint };
    // The first RAM region's fields, for the fast path.
    struct FastRam {
        uint32_t base = 0;
        uint32_t code_size = 0;   // for fetches
        uint32_t data_size = 0;   // for loads and stores: 0 while a watchpoint is set
        uint8_t* host = nullptr;
        uint8_t* code = nullptr;
        Op* ops = nullptr;
        Op* thumb_ops = nullptr;
    };
    // kJitCode: translated code lies on the page (cpu/jit.h).
    static constexpr uint8_t kArmCode = 1, kThumbCode = 2, kJitCode = 4;

    friend struct Exec;
    friend struct ThumbExec;
    friend class Translator;
    friend class Emitter;

    // Registers: r_ is the current mode's view; the other modes' banked
    // registers live in the banks until a mode change swaps them in.
    uint32_t r_[16] = {};
    // The CPSR without its flags (bits 31:28 always clear), and the flags
    // apart as NZCV in bits 3:0: a flag-setting instruction writes them
    // without merging, and a condition indexes its table with them as they
    // are.
    static constexpr uint32_t kFlagBits = 0xf0000000u;
    uint32_t cpsr_ = uint32_t(ArmMode::SVC) | kCpsrI | kCpsrF;
    uint32_t nzcv_ = 0;
    uint32_t psr_value() const { return cpsr_ | nzcv_ << 28; }
    uint32_t pc_ = 0;          // address of the next instruction
    uint32_t next_pc_ = 0;     // while an instruction runs: where the next one is
    uint32_t usr_r8_r14_[7] = {};
    uint32_t fiq_r8_r14_[7] = {};
    uint32_t bank_r13_r14_[6][2] = {};   // indexed by bank_of(mode)
    uint32_t spsr_[6] = {};

    std::vector<Region> regions_;
    FastRam fast_;
    std::vector<DeviceRange> devices_;

    Stop stop_ = Stop::None;
    uint64_t cycles_ = 0;          // quarter cycles charged by the instructions run
    uint64_t charged_cycles_ = 0;  // of cycles_, those on the clock
    // The run loop charges the slots' costs and the handlers the rest (off
    // while the cache is on: the whole cost comes first); single transfers
    // outside RAM correct theirs unless a block transfer is under way.
    bool dynamic_costs_ = true;
    bool switch_engine_ = false;   // the cache went on or off: the run goes on in the other loop
    bool correct_single_ = true;
    uint64_t run_start_ = 0;   // instructions_ when the run started
    // A run that resumes where a debugger's stop (breakpoint, watchpoint,
    // step) left it runs its first instruction even at a breakpoint; any
    // other run (the board's next slice, an exception entered between runs)
    // stops there.
    bool skip_breakpoint_ = false;
    bool in_run_ = false;
    bool resume_valid_ = false;
    uint32_t resume_pc_ = 0;
    uint32_t exit_address_ = 0;
    bool exit_marked_ = false;
    uint32_t thumb_entry_ = 0;   // where an ARM bx into Thumb state goes
    bool any_watch_ = false;
    std::vector<uint8_t> watch_pages_;   // 1 bit per 4 KiB page
    uint64_t fast_forwards_ = 0;
    uint64_t poll_fast_forwards_ = 0;
    bool fast_forward_ = true;
    bool translate_ = false;
    std::unique_ptr<class Translator> jit_;   // made by the first run that translates
    // The interpreter hands the run back to the translated code's loop once
    // it has fast-forwarded a wait loop.
    bool hand_back_ = false;

    static int bank_of(uint32_t mode);
    void switch_mode(uint32_t new_mode);
    // `at`: the writing instruction's address, named when the mode is invalid.
    void write_cpsr(uint32_t value, uint32_t at);
    uint32_t spsr() const;
    void set_spsr(uint32_t value);
    void restore_cpsr_from_spsr(uint32_t target);
    void interrupt_request_changed() override;
    void timing_changed() override;
    void add_data_cost(uint32_t address, unsigned size, bool write);
    void set_costs(Op& op, uint32_t insn, uint32_t address);
    void check_interrupts();

    Region* region_at(uint32_t address);
    const Region* region_at(uint32_t address) const;
    Op* op_at(uint32_t address);
    static void forget(Op& op) { op.kind = kUndecoded; }
    // The slots a store of `size` bytes at `offset` of a code page clears:
    // the word's ARM slot, and its Thumb slots (out of line, so that the
    // stores' fast paths stay as small as they were) on a page that has
    // Thumb code decoded.
    void forget_stored(Op* ops, Op* thumb_ops, uint8_t code, uint32_t offset, unsigned size)
    {
        forget(ops[offset >> 2]);
        if (code & kThumbCode) [[unlikely]]
            forget_thumb(thumb_ops, offset, size);
        if (code & kJitCode) [[unlikely]]
            forget_translated(ops, offset, size);
    }
    [[gnu::noinline]] void forget_translated(const Op* ops, uint32_t offset, unsigned size);
    [[gnu::noinline]] static void forget_thumb(Op* thumb_ops, uint32_t offset, unsigned size);
    // The ARM handler of an ARM instruction word (arm7tdmi.cpp), for Thumb
    // instructions decoded into their ARM equivalent.
    static void decode_arm_op(Op& op, uint32_t address);
    void decode(Op& op, uint32_t address);
    void breakpoint_changed(uint32_t address) override;
    void watchpoints_changed() override;
    void invalidate(Region& r, uint32_t offset, uint32_t size);

    // Data accesses. An address nothing answers reads kEmptyRead and drops
    // a store (so does the ROM), each reported as a guest error.
    uint32_t load32(uint32_t address);   // aligned word (address & ~3)
    uint32_t load16(uint32_t address);   // aligned halfword
    uint32_t load8(uint32_t address);
    void store32(uint32_t address, uint32_t value);
    void store16(uint32_t address, uint32_t value);
    void store8(uint32_t address, uint32_t value);
    uint32_t load_slow(uint32_t address, unsigned size);
    void store_slow(uint32_t address, unsigned size, uint32_t value);
    void empty_access(const char* what, uint32_t address, uint32_t value);
    // Runs the instruction fetched from nothing at `here` (the bus's 0) and
    // returns the address of the next one.
    uint32_t run_empty_fetch(uint32_t here);
    void check_watch(uint32_t address, unsigned size, bool write);
    // Whether a watchpoint covers any byte of the 4 KiB page of `address`
    // (no access outside such pages can hit one).
    bool watched_page(uint32_t address) const;

    struct CountdownLoop {
        uint32_t base, reg, offset;
    };
    static bool countdown_at(const uint8_t* code, CountdownLoop* loop);
    uint64_t fast_forward_countdown(uint32_t here, uint64_t budget, uint64_t quarters, uint64_t& charged);
    static constexpr unsigned kMaxPollLength = 5;
    static unsigned poll_at(const uint8_t* code, uint32_t bytes);
    enum class PollResult : uint8_t { Ran, Cannot, Never };
    PollResult fast_forward_poll(uint32_t here, uint64_t budget, uint64_t quarters, uint64_t& ran,
                                 uint64_t& charged);
    bool stops_inside(uint32_t head, unsigned length) const;
    Stop run_plain(const Op& slot, uint32_t here);
    void map_memory(uint32_t base, uint8_t* host, size_t size, bool writable);
    void update_fast_path();
    void charge_clock();
    void request_resync();
    uint64_t quarters_allowed();
    uint64_t instructions_left() const;
    void mark_exit(uint32_t address);
    void unmark_exit();
    RunEnd execute(uint32_t exit_address);
    RunEnd execute_cached(uint32_t exit_address);
    RunEnd execute_translated(uint32_t exit_address);   // cpu/jit.cpp
    // One Thumb instruction as the Thumb loop runs it (r15 already the
    // address + 4): counted, charged, run; true when it branched or stopped.
    bool thumb_step(const Op& op);
    Op* fetch(uint32_t address);
    // Thumb state (thumb.cpp).
    RunEnd execute_thumb(uint32_t exit_address);
    Op* thumb_op_at(uint32_t address);
    // The Thumb instruction at `address` as memory holds it (0 where nothing is).
    uint16_t thumb_halfword(uint32_t address) const;
    void decode_thumb(Op& op, uint32_t address);
    // What execute() and execute_thumb() return when the code changed state.
    static constexpr RunEnd kStateChanged = RunEnd(0xff);
    // What execute() returns to execute_translated() after a fast-forward
    // while hand_back_ is set.
    static constexpr RunEnd kHandBack = RunEnd(0xfe);
    // The address an ARM bx into Thumb state hands its loop instead of its
    // target: outside any fast region, so that the loop looks at the state.
    static constexpr uint32_t kEnterThumb = 0xfffffffc;
};

} // namespace velora
