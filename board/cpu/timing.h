// How long an ARM7TDMI instruction takes on the S3C44B0X's buses, in
// quarter MCLK cycles, computed before the instruction runs from its
// encoding, its address and the registers.
//
// Each instruction is the ARM7TDMI's sequence of cycles: S (sequential), N
// (non-sequential) and I (internal) cycles per instruction class:
//   data processing        1S (+1I with a register-specified shift, +1S+1N writing pc)
//   mrs, msr               1S
//   ldr                    1S+1N+1I (+1S+1N loading pc)
//   str                    2N
//   ldm of n registers     nS+1N+1I (+1S+1N with pc)
//   stm of n registers     (n-1)S+2N
//   mul, mla               1S+mI, 1S+(m+1)I
//   umull/smull, umlal/smlal  1S+(m+1)I, 1S+(m+2)I
//   b, bl, bx              2S+1N
//   swp                    1S+2N+1I
//   swi, undefined (coprocessor instructions included)  2S+1N
//   an interrupt's or an abort's entry  2S+1N (exception_entry())
//   condition failed       1S
// m is the multiplier operand's significant bytes less one (1 to 4): 1 when
// bits 31:8 are all zero (or, for mul, mla and the signed long multiplies,
// all one), 2 for bits 31:16, 3 for bits 31:24, else 4.
//
// Every S and N cycle costs the bus time of the memory it addresses: the
// instruction's own fetch (S, N for a store) at its address, the data
// accesses at the data address, and the two fetches that refill the
// pipeline after a pc write (N then S) at the writing instruction's own
// bank (a loaded or computed target is not known before the instruction
// runs; branches almost never leave their bank). Thumb instructions are the
// same classes with halfword fetches (thumb()).
//
// Each bank has a cost per non-sequential and per sequential access, from
// the memory controller's registers (MemoryRegisters): its width from
// BWSCON (a word over a 16-bit bus is two accesses, the second sequential),
// for a ROM/SRAM bank Tacs + Tcos + Tacc + Tcoh + Tcah a random access and,
// with page mode (PMC), Tacp a sequential one; for SDRAM in banks 6 and 7
// Trp + Trcd + CAS latency + 1 for every access (the controller reads and
// writes single words, burst length 1, and closes the row each time), made
// longer by the share of the bus the refresh takes (Trp + Trc every refresh
// period of REFRESH's counter); the chip's registers 2 cycles; the internal
// SRAM 1 cycle.
//
// The unified 8 KB cache (4 ways of 128 lines of 16 bytes, least recently
// used replaced) in SYSCFG's modes: off, 4 KB (2 ways) and 8 KB. Cacheable
// are the addresses below 0x10000000 outside the chip's registers and the
// two non-cacheable areas NCACHBE0/1; a read that hits costs one cycle, one
// that misses fills the line (4 words from memory, the first
// non-sequential); writes go through to memory (updating a cached line),
// one cycle each when SYSCFG enables the write buffer. Changing the mode
// empties the cache. The cache changes time only: data always come from
// memory.
#pragma once

#include <cstdint>

namespace velora {

using Quarters = uint32_t;   // quarter MCLK cycles

// The registers the bus timing depends on, with the chip's reset values.
struct MemoryRegisters {
    uint32_t bwscon = 0x00000002;   // DW0 (bits 2:1) from the OM pins: a 16-bit boot ROM
    uint32_t bankcon[8] = {0x0700, 0x0700, 0x0700, 0x0700, 0x0700, 0x0700, 0x18008, 0x18008};
    uint32_t refresh = 0x00ac0000;
    uint32_t mrsrb6 = 0x20, mrsrb7 = 0x20;
    uint32_t syscfg = 0x01;
    uint32_t ncachbe0 = 0, ncachbe1 = 0;
};

// Reads registers for the cost functions (r15 as the instruction reads it).
class RegisterView {
public:
    virtual uint32_t operator()(unsigned n) const = 0;

protected:
    ~RegisterView() = default;
};

class Timing {
public:
    static constexpr uint32_t kSramBase = 0x10000000;
    static constexpr uint32_t kSramSize = 0x2000;

    Timing() { configure(MemoryRegisters{}); }

    void configure(const MemoryRegisters& registers);
    const MemoryRegisters& registers() const { return registers_; }
    // Counts configure() calls: costs computed before it are stale.
    uint64_t generation() const { return generation_; }
    bool cache_on() const { return ways_ != 0; }

    // --- Memory ---
    // One transfer of `bytes` at `address` without the cache (as many bus
    // accesses as the width needs); the first access sequential or not.
    Quarters memory(uint32_t address, unsigned bytes, bool sequential) const;
    // A read (fetch or load) and a write through the cache, if it is on.
    // They change the cache's state.
    Quarters read(uint32_t address, unsigned bytes, bool sequential);
    Quarters write(uint32_t address, unsigned bytes, bool sequential);
    bool cacheable(uint32_t address) const;
    // Whether the line holding `address` is cached.
    bool cached(uint32_t address) const;

    // --- Instructions ---
    // The whole cost of the ARM instruction `insn` at `pc` (nzcv: the flags,
    // N in bit 3); with the cache on, its fetches and reads go through it.
    Quarters arm(uint32_t insn, uint32_t pc, uint32_t nzcv, const RegisterView& regs);
    // The 16-bit Thumb instruction at `pc` (the first or second half of a bl
    // alike); regs(15) reads as pc + 4.
    Quarters thumb(uint16_t insn, uint32_t pc, uint32_t nzcv, const RegisterView& regs);

    // Entering an exception at `vector` (2S+1N) where no instruction's cost
    // holds it: an interrupt, an abort.
    Quarters exception_entry(uint32_t vector);

    // Whether arm()'s result depends on more than the instruction, its
    // address and the configuration: a condition, data, a multiplier, the
    // cache.
    bool arm_depends_on_state(uint32_t insn) const;

    // The parts an engine that decodes once keeps in its decode cache, with
    // the cache off: arm() == arm_static(insn, pc, home) + the dynamic rest,
    // which is multiplier_cycles() for the multiplies, block_data() for
    // LDM/STM, and for the single transfers and SWP data(address) -
    // data(home) per access. arm_skipped(): the instruction with its
    // condition failed.
    Quarters arm_static(uint32_t insn, uint32_t pc, uint32_t home);
    Quarters arm_skipped(uint32_t pc) const { return memory(pc, 4, true); }
    // An N data access (a read, or a write) of `bytes` without the cache.
    Quarters data(uint32_t address, unsigned bytes, bool write) const;
    // The data accesses of an LDM/STM of `count` registers from `lowest`.
    Quarters block_data(uint32_t lowest, unsigned count, bool write) const;
    // The m I cycles of a multiply for its multiplier operand, in quarters
    // (the extra cycle of mla and the long forms is in arm_static()).
    static Quarters multiplier_cycles(uint32_t insn, uint32_t multiplier);

private:
    struct Bank {
        Quarters n, s;       // per bus access
        uint8_t accesses[5]; // bus accesses of a 1-, 2- or 4-byte transfer (index = bytes)
    };
    enum class Area : uint8_t { Bank, Registers, Sram, Other };
    const Bank& bank_of(uint32_t address) const;
    Quarters fetch(uint32_t pc, unsigned bytes, bool sequential);
    Quarters refill(uint32_t pc, unsigned bytes);
    template <bool Static>
    Quarters arm_cost(uint32_t insn, uint32_t pc, uint32_t nzcv, const RegisterView* regs, uint32_t home);
    bool lookup(uint32_t address);   // true on a hit; a miss fills the line

    MemoryRegisters registers_;
    uint64_t generation_ = 0;
    Bank banks_[8] = {};
    Bank registers_bus_ = {}, sram_ = {};
    unsigned ways_ = 0;   // of the cache: 0 (off), 2 or 4
    bool write_buffer_ = false;
    struct Line {
        uint32_t tag = 0;
        uint32_t used = 0;   // when last used (0: empty)
    };
    Line lines_[128][4] = {};
    uint32_t use_clock_ = 0;
};

} // namespace velora
