/*
 * Turns a device model's complaint into counts, a stored last report and at most one console line.
 * A report is dropped if the device is muted or has no log attached. Otherwise the log adds the pc
 * and time when a context provider is set, formats the line and gives it to the trace hook before
 * deciding whether to print it.
 */
#include "sim/device.h"

#include <fmt/format.h>

namespace velora {

std::string GuestErrorLog::format(const Report& r)
{
    std::string s = fmt::format("{}: {}: {} at 0x{:x} (value 0x{:x})",
                                r.kind == Kind::GuestError ? "guest error" : "not modelled", r.device, r.what, r.offset,
                                r.value);
    if (r.has_context) {
        s += fmt::format(", pc 0x{:08x}", r.context.pc);
        if (!r.symbol.empty())
            s += " (" + r.symbol + ")";
        s += fmt::format(", at {:.3f} ms", double(r.context.at) / double(kPicosPerMs));
    }
    return s;
}

void GuestErrorLog::report(Kind kind, const char* device, const char* what, uint32_t offset, uint32_t value)
{
    if (kind == Kind::GuestError)
        ++guest_errors_;
    else
        ++not_modelled_;
    Report& r = last_report_;
    r.kind = kind;
    r.device = device;
    r.what = what;
    r.offset = offset;
    r.value = value;
    r.has_context = bool(context);
    r.context = context ? context() : Context{};
    r.symbol = r.has_context && symbolize ? symbolize(r.context.pc) : std::string();
    last_ = format(r);
    if (on_report)
        on_report(last_);
    // Once per instruction (the value and, with a pc, the offset left out:
    // a loop usually changes them); past the limit nothing is printed.
    if (out_ && printed_ <= kMaxPrinted &&
        seen_.insert(fmt::format("{}:{}:{}:{:x}", int(kind), device, what,
                                 r.has_context ? r.context.pc : offset))
            .second) {
        // The 20th distinct report is the last one printed. The 21st raises the count to 21 and
        // prints the notice instead; from then on the outer test fails and seen_ stops growing.
        if (++printed_ <= kMaxPrinted)
            std::fprintf(out_, "velora-board: %s\n", last_.c_str());
        else
            std::fprintf(out_, "velora-board: further guest errors and gaps not shown\n");
    }
    // Comes last, so the callback finds the counts, last() and last_report() up to date.
    if (kind == Kind::GuestError && on_guest_error)
        on_guest_error();
}

void Device::report(GuestErrorLog::Kind kind, const char* what, uint32_t offset, uint32_t value) const
{
    if (log_ && !muted_)
        log_->report(kind, name(), what, offset, value);
}

} // namespace velora
