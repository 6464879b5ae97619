/*
 * Builds a report of a halted board and renders it as one text line or as JSON. crash_report()
 * picks between two sources: the recorded exception entry of the CPU's current mode, or the live
 * CPU when that mode's entry does not explain the halt. It fills the struct first and resolves
 * symbols last, since they depend on the chosen pc; line() and json() then just format the stored
 * fields.
 */
#include "debug/crash_report.h"

#include <fmt/format.h>

namespace velora {

namespace {

// The quotes are part of the result, since JSON has no hexadecimal numbers: 0x1f4 becomes the
// string "0x000001f4".
std::string hex(uint32_t v) { return fmt::format("\"0x{:08x}\"", v); }

std::string quoted_or_null(const std::string& s) { return s.empty() ? "null" : "\"" + s + "\""; }

const char* kRegNames[17] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8",
                             "r9", "r10", "r11", "r12", "sp", "lr", "pc", "cpsr"};

} // namespace

std::optional<CrashReport> crash_report(const Board& board)
{
    if (!board.halted())
        return std::nullopt;
    const Cpu& cpu = board.cpu();
    CrashReport r;
    const auto mode = ArmMode(cpu.cpsr() & kCpsrModeMask);
    const ExceptionEntry& e = board.last_entry(mode);
    using Kind = ExceptionEntry::Kind;
    // A halt in svc mode counts as a fault if a swi led there; with another kind of entry it is
    // reported as a plain halt from the live registers.
    const bool fault = e.kind != Kind::None && (mode != ArmMode::SVC || e.kind == Kind::Swi);
    if (fault) {
        switch (e.kind) {
        case Kind::DataAbort: r.kind = "data abort"; r.address = e.address; r.mode = "abt"; break;
        case Kind::PrefetchAbort: r.kind = "prefetch abort"; r.address = e.address; r.mode = "abt"; break;
        case Kind::Undefined: r.kind = "undefined instruction"; r.mode = "und"; break;
        case Kind::Swi: r.kind = "software interrupt"; r.mode = "svc"; break;
        case Kind::Irq:
            r.kind = "unexpected interrupt";
            r.source = InterruptController::source_name(unsigned(e.source));
            r.mode = "irq";
            break;
        case Kind::Fiq: r.kind = "unexpected interrupt"; r.source = "FIQ"; r.mode = "fiq"; break;
        case Kind::None: break;
        }
        r.pc = e.pc;
        r.regs = e.regs;
        r.banked_lr = e.banked_lr;
        r.banked_spsr = e.banked_spsr;
        r.simulated_ms = double(e.at) / double(kPicosPerMs);
    } else {
        r.kind = "halt";
        r.pc = cpu.pc();
        for (unsigned i = 0; i < 16; ++i)
            r.regs[i] = cpu.reg(reg_r(i));
        r.regs[16] = cpu.cpsr();
        r.simulated_ms = board.clock().now_ms();
    }
    r.symbol = board.image().symbolize(r.pc);
    // Here pc is the address that could not be fetched, so lr is the better clue to the culprit. A
    // bl is 4 bytes long: lr 0x0c100105 gives 0x0c100104, minus 4 is the call at 0x0c100100.
    if (r.kind == "prefetch abort")
        r.caller = board.image().symbolize((r.regs[14] & ~1u) - 4);   // the bl (lr has bit 0 set in Thumb)
    return r;
}

std::string CrashReport::line() const
{
    std::string s = kind;
    if (!source.empty())
        s += " " + source;
    s += fmt::format(" at 0x{:08x}", pc);
    if (!symbol.empty())
        s += " (" + symbol + ")";
    if (address)
        s += fmt::format(", address 0x{:08x}", *address);
    if (!caller.empty())
        s += ", called from " + caller;
    return s;
}

std::string CrashReport::json() const
{
    std::string regs_json;
    for (unsigned i = 0; i < 17; ++i)
        regs_json += fmt::format("{}\"{}\": {}", i ? ", " : "", kRegNames[i], hex(regs[i]));
    std::string banked;
    // The mode is part of the key, giving "lr_und" and "spsr_und" for an undefined instruction. A
    // plain halt has no mode and gets neither key.
    if (!mode.empty())
        banked = fmt::format(", \"lr_{0}\": {1}, \"spsr_{0}\": {2}", mode, hex(banked_lr), hex(banked_spsr));
    return fmt::format("{{\"kind\": \"{}\", \"pc\": {}, \"symbol\": {}, \"address\": {}, \"source\": {}, "
                       "\"mode\": {}, \"simulated_ms\": {:.3f}, \"registers\": {{{}{}}}}}",
                       kind, hex(pc), quoted_or_null(symbol), address ? hex(*address) : "null",
                       quoted_or_null(source), quoted_or_null(mode), simulated_ms, regs_json, banked);
}

} // namespace velora
