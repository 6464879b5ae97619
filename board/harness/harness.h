// Debugger-style access to a Board, for the tests and the benchmark: run
// the boot code to the image's entry, call firmware functions by symbol,
// let time pass with the CPU parked in the boot ROM's idle loop, peek and
// poke RAM and device registers.
#pragma once

#include "s3cev40/board.h"

#include <optional>
#include <string>
#include <vector>

namespace velora {

class Harness {
public:
    // How long idle_for waits past its time for a handler to finish.
    static constexpr Picos kHandlerGrace = 100 * kPicosPerMs;

    explicit Harness(Board& board) : board_(board) {}

    // Powers on and runs the boot code up to the first instruction of the
    // image, with the stacks set up and the CPU in supervisor mode.
    void boot_to_entry();
    // Calls a firmware function with word arguments (the fifth and later on
    // the stack) and runs until it returns (nullopt when it does not return
    // within `limit`). The caller's registers are restored afterwards; the
    // status register keeps what the function left in it (sys_init enables
    // IRQ, for one).
    std::optional<uint32_t> call(const std::string& symbol, const std::vector<uint32_t>& args = {},
                                 Picos limit = 60 * kPicosPerSecond);
    std::optional<uint32_t> call_address(uint32_t address, const std::vector<uint32_t>& args, Picos limit);
    // Lets time pass with the CPU parked in an idle loop: interrupts are
    // still taken as the CPU's IRQ bit and the controller allow. A handler
    // running at the end is let finish (up to kHandlerGrace more); then the
    // CPU returns to where it was.
    void idle_for(Picos d);
    // Board::run_until, after a handler an idle time ended in has finished.
    void run_until(Picos t);
    void run_for(Picos d) { run_until(board_.clock().now() + d); }

    uint32_t symbol(const std::string& name) const { return board_.symbol(name); }

    // RAM, as the CPU sees it; throws CpuFault outside RAM.
    uint32_t read32(uint32_t address) const;
    uint16_t read16(uint32_t address) const;
    uint8_t read8(uint32_t address) const;
    void write32(uint32_t address, uint32_t value);
    void write8(uint32_t address, uint8_t value);
    std::string read_string(uint32_t address, size_t max = 4096) const;
    // A device register as the CPU would see it (reads may have side effects,
    // as URXH0's does). Throws CpuFault for an address with no device.
    uint32_t read_register(uint32_t address);
    void write_register(uint32_t address, uint32_t value);

private:
    void unpark();
    void finish_parked_handler(Picos limit);
    MmioDevice& device_at(uint32_t address, uint32_t& offset) const;

    Board& board_;
    bool parked_ = false;   // idle_for parked the CPU in the idle loop
    uint32_t parked_pc_ = 0, parked_lr_ = 0;
};

} // namespace velora
