// What a board whose firmware has stopped for good was doing: the exception
// or unexpected interrupt that led into a fatal handler, the halt itself
// (a branch-to-self with IRQ and FIQ disabled), or the guest error that
// stopped the run, with the faulting pc named by the image's symbols and the
// registers at the fault.
#pragma once

#include "s3cev40/board.h"

#include <array>
#include <optional>
#include <string>

namespace velora {

struct CrashReport {
    std::string kind;        // "undefined instruction", "software interrupt", "unexpected interrupt",
                             // "halt", "guest error" (with --stop-on-guest-error)
    uint32_t pc = 0;         // the faulting instruction (the interrupted one, the halt loop)
    std::string symbol;      // "setWheelSize+0x1c", empty outside the image's functions
    std::optional<uint32_t> address;   // a guest error's address accessed (one of the bus)
    std::string source;      // an unexpected interrupt's source ("TIMER0")
    std::string mode;        // the exception's mode: "und", "svc", "irq", "fiq"; empty otherwise
    std::string detail;      // a guest error's report: "bus: store to read-only memory at 0x100 (value 0x3)"
    std::array<uint32_t, 17> regs{};   // r0..r12, sp, lr, pc, cpsr at the fault
    uint32_t banked_lr = 0, banked_spsr = 0;   // of `mode`
    double simulated_ms = 0;  // when the fault was taken (the halt: when it was seen)

    // One line: "undefined instruction at 0x0c1001f4 (setWheelSize+0x1c)",
    // "guest error at 0x0c1000f4 (main+0x14): bus: store to read-only memory
    // at 0x100 (value 0x3)".
    std::string line() const;
    // A JSON object with every field.
    std::string json() const;
};

// The report of a halted board; nothing while the board has not halted.
std::optional<CrashReport> crash_report(const Board& board);

} // namespace velora
