// The ARM7TDMI core, on Unicorn's ARMv4T model (TI925T) in ARM state.
//
// All Unicorn calls of the board go through this class. Time: each executed
// instruction costs a fixed 26.25 MCLK cycles; a block hook adds a
// translated block's instructions to the clock when the block starts and ends
// the run once the clock reaches the slice end, so the board can serve due
// events and interrupts between runs.
//
// Exceptions the CPU cannot raise itself under Unicorn (IRQ, aborts,
// undefined instructions, SWI) are entered by hand as the ARM7TDMI would:
// SPSR_<mode> <- CPSR, CPSR <- mode with IRQ disabled, LR_<mode> <- return
// address, PC <- vector.
#pragma once

#include "sim_clock.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unicorn/unicorn.h>
#include <vector>

namespace velora {

class MmioDevice;

// A state the board cannot go on from (Unicorn refused something, or the CPU
// ran into a case the board does not model).
struct CpuFault : std::runtime_error {
    CpuFault(const std::string& what, uint32_t address)
        : std::runtime_error(what), address(address) {}
    uint32_t address;
};

enum class ArmMode : uint32_t { USR = 0x10, FIQ = 0x11, IRQ = 0x12, SVC = 0x13, ABT = 0x17, UND = 0x1b, SYS = 0x1f };
constexpr uint32_t kCpsrI = 0x80;
constexpr uint32_t kCpsrF = 0x40;
constexpr uint32_t kCpsrT = 0x20;

// Why a run of the CPU ended.
enum class RunEnd {
    SliceEnd,        // the clock reached the slice end (or a device asked for a stop)
    ReachedExit,     // pc reached the exit address
    Undefined,       // undefined instruction at pc
    Swi,             // software interrupt; pc is the instruction after it
    DataAbort,       // a load or store to an unmapped address; pc is the instruction
    PrefetchAbort,   // a fetch from an unmapped address; pc is that address
};

class Cpu {
public:
    // MCLK cycles charged per instruction, in quarter cycles: 26.25 cycles,
    // the cost of code running uncached from the board's 16-bit DRAM.
    // Calibrated on the firmware's software delay loop (5 instructions an
    // iteration: load, decrement, compare, store, branch; 487 iterations a
    // millisecond at 64 MHz): 64e6 / (487000 * 5) = 26.28 cycles, so
    // sw_delay_ms(1000) lasts 0.9989 s.
    static constexpr unsigned kQuarterCyclesPerInstruction = 105;

    explicit Cpu(SimClock& clock);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    void map_ram(uint32_t base, uint8_t* host, size_t size);
    void map_rom(uint32_t base, uint8_t* host, size_t size);
    void map_device(uint32_t base, size_t size, MmioDevice& device);

    void set_mclk_period(Picos period) { instruction_cost_ = period * kQuarterCyclesPerInstruction / 4; }

    RunEnd run(uint32_t exit_address);

    uint32_t reg(int uc_reg) const;
    void set_reg(int uc_reg, uint32_t value);
    uint32_t pc() const { return reg(UC_ARM_REG_PC); }
    uint32_t cpsr() const { return reg(UC_ARM_REG_CPSR); }
    void enter_exception(ArmMode mode, uint32_t vector, uint32_t return_address);

    uint64_t instructions() const { return instructions_; }

    // While set, a block that starts at `address` ends the run if the CPU's
    // IRQ bit is clear by then: used to notice the return from a handler
    // while another interrupt is waiting.
    void watch_irq_return(uint32_t address) { watch_address_ = address; watching_ = true; }
    void stop_watching() { watching_ = false; }

    // For tests that step the CPU instruction by instruction.
    uc_engine* engine() { return uc_; }

private:
    static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* self);
    static void on_interrupt(uc_engine* uc, uint32_t intno, void* self);
    static bool on_unmapped(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                            int64_t value, void* self);
    static uint64_t mmio_read(uc_engine* uc, uint64_t offset, unsigned size, void* device);
    static void mmio_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* device);
    void check(uc_err err, const char* what) const;
    uint32_t faulting_instruction(uint32_t block_start) const;

    SimClock& clock_;
    uc_engine* uc_ = nullptr;
    uc_hook block_hook_ = 0, intr_hook_ = 0, unmapped_hook_ = 0;
    Picos instruction_cost_ = 15625 * kQuarterCyclesPerInstruction / 4;
    uint64_t instructions_ = 0;
    bool swi_ = false;
    uint32_t fault_address_ = 0;
    bool watching_ = false;
    uint32_t watch_address_ = 0;
};

} // namespace velora
