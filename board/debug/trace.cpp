/*
 * Turns board events into text lines on a stream, each stamped with simulated time. Two parsers
 * fill a TraceOptions from text; a Tracer built from it hooks itself into the board, the CPU's I/O
 * observer and the guest-error report as the options ask, and its methods then run as callbacks.
 * Each callback formats at most one line, with names from the loaded image or the register table,
 * and line() writes it. The board must outlive the Tracer, whose destructor unhooks it.
 */
#include "debug/trace.h"

#include "s3c44b0x/intc.h"
#include "s3c44b0x/register_names.h"

#include <algorithm>
#include <capstone/capstone.h>
#include <charconv>
#include <fmt/format.h>

namespace velora {

const char* mode_name(ArmMode mode)
{
    switch (mode) {
    case ArmMode::USR: return "usr";
    case ArmMode::FIQ: return "fiq";
    case ArmMode::IRQ: return "irq";
    case ArmMode::SVC: return "svc";
    case ArmMode::ABT: return "abt";
    case ArmMode::UND: return "und";
    case ArmMode::SYS: return "sys";
    }
    // Callers cast raw CPSR mode bits to ArmMode, so a value matching no enumerator can arrive
    // here.
    return "?";
}

// Stops at the first unknown word. An empty list or a trailing comma yields an empty word, which
// is refused too, with bad left empty.
std::optional<TraceOptions> parse_trace_kinds(const std::string& list, std::string& bad)
{
    TraceOptions o;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string word = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (word == "exec")
            o.exec = true;
        else if (word == "int")
            o.interrupts = true;
        else if (word == "guest")
            o.guest = true;
        else if (word == "io")
            o.io = true;
        else {
            bad = word;
            return std::nullopt;
        }
        if (comma == std::string::npos)
            return o;
        start = comma + 1;
    }
}

namespace {

// An address or a function: its first address, or with `end` its last byte.
bool range_end(const std::string& text, const LoadedImage& image, bool end, uint32_t& out, std::string& why)
{
    if (text.empty()) {
        why = "expected FROM-TO (addresses or function names)";
        return false;
    }
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const char* first = text.data() + 2;
        const char* last = text.data() + text.size();
        const auto r = std::from_chars(first, last, out, 16);
        // The pointer check refuses trailing characters, as in 0x10g, and the error code refuses a
        // value wider than 32 bits.
        if (r.ec != std::errc() || r.ptr != last) {
            why = fmt::format("'{}' is not an address", text);
            return false;
        }
        return true;
    }
    const auto f = std::find_if(image.functions.begin(), image.functions.end(),
                                [&](const FunctionSymbol& s) { return s.name == text; });
    if (f == image.functions.end()) {
        why = fmt::format("no function '{}' in the image", text);
        return false;
    }
    // The end is inclusive: a function at 0x1000 of size 0x20 ends at 0x101f. Size 0 counts as 1,
    // so the end does not fall before the start.
    out = end ? f->address + std::max<uint32_t>(f->size, 1) - 1 : f->address;
    return true;
}

} // namespace

// Splits at the first dash; without one the same text gives both ends, so a lone address selects
// just that address. On failure options.from may already be changed, so the options are usable
// only after true.
bool parse_trace_range(const std::string& text, const LoadedImage& image, TraceOptions& options, std::string& why)
{
    const size_t dash = text.find('-');
    if (dash == std::string::npos)
        return range_end(text, image, false, options.from, why) && range_end(text, image, true, options.to, why);
    if (!range_end(text.substr(0, dash), image, false, options.from, why) ||
        !range_end(text.substr(dash + 1), image, true, options.to, why))
        return false;
    if (options.to < options.from) {
        why = "the range ends before it starts";
        return false;
    }
    return true;
}

Tracer::Tracer(Board& board, const TraceOptions& options, FILE* out) : board_(board), options_(options), out_(out)
{
    csh arm = 0, thumb = 0;
    if (cs_open(CS_ARCH_ARM, CS_MODE_ARM, &arm) != CS_ERR_OK ||
        cs_open(CS_ARCH_ARM, CS_MODE_THUMB, &thumb) != CS_ERR_OK)
        throw std::runtime_error("the disassembler cannot be opened");
    arm_ = arm;
    thumb_ = thumb;
    insn_ = cs_malloc(arm);
    if (options_.exec || options_.interrupts)
        board_.set_tracer(this, options_.exec);
    if (options_.io)
        board_.cpu().set_io_observer(this);
    if (options_.guest)
        board_.guest_errors().on_report = [this](const std::string& text) { line(board_.clock().now(), text); };
}

Tracer::~Tracer()
{
    // Unhook before freeing, so that no callback reaches a closed handle.
    board_.set_tracer(nullptr, false);
    board_.cpu().set_io_observer(nullptr);
    if (options_.guest)
        board_.guest_errors().on_report = nullptr;
    cs_free(static_cast<cs_insn*>(insn_), 1);
    csh arm = arm_, thumb = thumb_;
    cs_close(&arm);
    cs_close(&thumb);
}

void Tracer::line(Picos at, const std::string& text)
{
    // Six decimals of a millisecond resolve one nanosecond: 1500000000 ps prints as 1.500000 ms.
    std::fprintf(out_, "%12.6f ms  %s\n", double(at) / double(kPicosPerMs), text.c_str());
}

std::string Tracer::where(uint32_t pc) const { return board_.image().symbolize(pc); }

// Decodes from four bytes gathered out of aligned words, low byte first. A Thumb pc of 0x1002
// takes the upper half of the word at 0x1000, then the lower half of the one at 0x1004, so a
// four-byte BL decodes whole.
std::string Tracer::disassemble(uint32_t pc, bool thumb, unsigned* length)
{
    uint8_t bytes[4];
    const uint32_t aligned = pc & ~1u;
    for (unsigned i = 0; i < 4; ++i)
        bytes[i] = uint8_t(board_.word_at((aligned + i) & ~3u) >> 8 * ((aligned + i) & 3));
    const uint8_t* code = bytes;
    size_t size = 4;
    uint64_t address = aligned;
    auto* insn = static_cast<cs_insn*>(insn_);
    // The call advances code, size and address, hence the locals. If nothing decodes, the length
    // falls back to 2 or 4 by state.
    if (!cs_disasm_iter(thumb ? thumb_ : arm_, &code, &size, &address, insn)) {
        if (length)
            *length = thumb ? 2 : 4;
        return "(undefined)";
    }
    if (length)
        *length = insn->size;
    return insn->op_str[0] ? fmt::format("{} {}", insn->mnemonic, insn->op_str) : std::string(insn->mnemonic);
}

void Tracer::instruction(uint32_t pc, uint32_t cpsr, Picos at)
{
    if (pc < options_.from || pc > options_.to)
        return;
    const bool thumb = cpsr & kCpsrT;
    unsigned length = 0;
    const std::string text = disassemble(pc, thumb, &length);
    // The function of the last instruction usually holds this one too.
    if (pc < last_function_ || pc >= last_end_) {
        // On a miss, assume no function and cover only this pc, so that a different pc is looked
        // up again. The initial bounds of 1 and 0 form an empty range, which makes the first call
        // miss.
        last_name_.clear();
        last_function_ = pc;
        last_end_ = pc + 1;
        const auto& fs = board_.image().functions;
        // Finds the last function starting at or before pc, which needs the functions sorted by
        // address. A sized function must contain pc; one of size 0 is taken to reach to the next
        // function.
        auto it = std::upper_bound(fs.begin(), fs.end(), pc,
                                   [](uint32_t a, const FunctionSymbol& f) { return a < f.address; });
        if (it != fs.begin() && ((it - 1)->size == 0 || pc - (it - 1)->address < (it - 1)->size)) {
            --it;
            last_name_ = it->name;
            last_function_ = it->address;
            last_end_ = it->size ? it->address + it->size : (it + 1 != fs.end() ? (it + 1)->address : pc + 1);
        }
    }
    const std::string name =
        last_name_.empty() ? std::string() : fmt::format("{}+0x{:x}", last_name_, pc - last_function_);
    const uint32_t word = board_.word_at(pc & ~3u);
    // Each form fills nine columns so that the disassembly lines up. In Thumb state bit 1 of pc
    // picks the halfword: at 0x1002 it is the word's upper half.
    const std::string code = thumb ? length == 4 ? fmt::format("{:04x} {:04x}", (pc & 2 ? word >> 16 : word) & 0xffff,
                                                               board_.word_at((pc + 2) & ~3u) >> ((pc + 2) & 2) * 8 & 0xffff)
                                                 : fmt::format("{:04x}     ", (pc & 2 ? word >> 16 : word) & 0xffff)
                                     : fmt::format("{:08x} ", word);
    line(at, fmt::format("exec 0x{:08x} {:<24} {} {}", pc, name.empty() ? "-" : name, code, text));
}

// The mode argument is the one entered; the interrupted mode comes from the low bits of regs[16].
// The line carries the entry's own time, not the clock's.
void Tracer::exception(const ExceptionEntry& e, ArmMode mode)
{
    using Kind = ExceptionEntry::Kind;
    std::string what;
    switch (e.kind) {
    case Kind::Irq: what = fmt::format("irq {}", InterruptController::source_name(unsigned(e.source))); break;
    case Kind::Fiq: what = "fiq"; break;
    case Kind::Undefined: what = "undefined instruction"; break;
    case Kind::Swi: what = "software interrupt"; break;
    case Kind::None: return;
    }
    const std::string name = where(e.pc);
    line(e.at, fmt::format("int {} in {}, from 0x{:08x}{} in {}", what, mode_name(mode), e.pc,
                           name.empty() ? "" : " (" + name + ")", mode_name(ArmMode(e.regs[16] & kCpsrModeMask))));
}

void Tracer::exception_return(ArmMode mode, uint32_t pc, uint32_t to_pc, uint32_t cpsr)
{
    const std::string from = where(pc), to = where(to_pc);
    line(board_.clock().now(),
         fmt::format("int return from {} at 0x{:08x}{} to 0x{:08x}{} in {}", mode_name(mode), pc,
                     from.empty() ? "" : " (" + from + ")", to_pc, to.empty() ? "" : " (" + to + ")",
                     mode_name(ArmMode(cpsr & kCpsrModeMask))));
}

void Tracer::watchdog_reset(uint32_t pc, uint32_t cpsr)
{
    const std::string name = where(pc);
    line(board_.clock().now(), fmt::format("int reset by the watchdog, from 0x{:08x}{} in {}", pc,
                                           name.empty() ? "" : " (" + name + ")",
                                           mode_name(ArmMode(cpsr & kCpsrModeMask))));
}

// Prefers the register's name, then the device and offset, then a question mark. An access inside
// a register's word adds its byte offset, as in NAME+2.
void Tracer::access(uint32_t address, unsigned size, uint32_t value, bool write)
{
    const RegisterName* r = register_at(address);
    std::string name;
    if (r) {
        name = (address & 3) ? fmt::format("{}+{}", r->name, address & 3) : r->name;
    } else {
        uint32_t offset = 0;
        const MmioDevice* d = board_.device_at(address, offset);
        name = d ? fmt::format("{}+0x{:x}", d->name(), offset) : "?";
    }
    const unsigned digits = size * 2;
    // Digits follow the access size, so a byte of 5 prints as 0x05. The nested field takes its
    // width from the argument after value, so those two must stay in this order.
    line(board_.clock().now(), fmt::format("io {} {} 0x{:0{}x} (0x{:08x}, {} bytes)", write ? "write" : "read ",
                                           name, value, digits, address, size));
}

} // namespace velora
