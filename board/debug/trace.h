// An execution trace of the board, one line per thing seen, each starting
// with the simulated time:
//
//   exec   every instruction: pc, function+offset, the word and its
//          disassembly (ARM or Thumb after the CPSR's T bit, by Capstone)
//   int    every exception and interrupt taken (kind, source, mode, the
//          interrupted pc), every return from one, and a watchdog reset
//   guest  the guest-error and not-modelled reports
//   io     every device register access of the CPU: read or write, the
//          register's name, the value
//
// An exec range keeps only the instructions whose pc lies in it.
#pragma once

#include "cpu/cpu.h"
#include "s3cev40/board.h"

#include <cstdio>
#include <optional>
#include <string>

namespace velora {

struct TraceOptions {
    bool exec = false, interrupts = false, guest = false, io = false;
    uint32_t from = 0, to = 0xffffffff;   // exec: pc in [from, to]
};

// "exec,int" into options; nullopt (with `bad` naming the word) for an
// unknown one.
std::optional<TraceOptions> parse_trace_kinds(const std::string& list, std::string& bad);
// "FROM-TO": addresses (0x...) or function names of the image (a name as TO
// takes in the whole function); a lone function name is that function.
// False, with `why`, for a malformed range or an unknown function.
bool parse_trace_range(const std::string& text, const LoadedImage& image, TraceOptions& options, std::string& why);

class Tracer final : public BoardTracer, public IoObserver {
public:
    // Writes to `out` (kept open by the caller) from now on.
    Tracer(Board& board, const TraceOptions& options, FILE* out);
    ~Tracer() override;
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    void instruction(uint32_t pc, uint32_t cpsr, Picos at) override;
    void exception(const ExceptionEntry& entry, ArmMode mode) override;
    void exception_return(ArmMode mode, uint32_t pc, uint32_t to_pc, uint32_t cpsr) override;
    void watchdog_reset(uint32_t pc, uint32_t cpsr) override;
    void access(uint32_t address, unsigned size, uint32_t value, bool write) override;

    // The disassembly of the instruction at `pc` ("push {r4, lr}").
    std::string disassemble(uint32_t pc, bool thumb, unsigned* length = nullptr);

private:
    std::string where(uint32_t pc) const;
    void line(Picos at, const std::string& text);

    Board& board_;
    TraceOptions options_;
    FILE* out_;
    size_t arm_ = 0, thumb_ = 0;   // Capstone handles
    void* insn_ = nullptr;         // Capstone's instruction buffer
    uint32_t last_function_ = 1;   // a cache of the function lookup
    uint32_t last_end_ = 0;
    std::string last_name_;
};

// "usr", "irq", "svc"...
const char* mode_name(ArmMode mode);

} // namespace velora
