#include "sim/device.h"

#include <fmt/format.h>

namespace velora {

void GuestErrorLog::report(Kind kind, const char* device, const char* what, uint32_t offset, uint32_t value)
{
    if (kind == Kind::GuestError)
        ++guest_errors_;
    else
        ++not_modelled_;
    last_ = fmt::format("{}: {}: {} at 0x{:x} (value 0x{:x})", kind == Kind::GuestError ? "guest error" : "not modelled",
                        device, what, offset, value);
    if (on_report)
        on_report(last_);
    if (!out_)
        return;
    if (++printed_ <= kMaxPrinted)
        std::fprintf(out_, "velora-board: %s\n", last_.c_str());
    if (printed_ == kMaxPrinted + 1)
        std::fprintf(out_, "velora-board: further guest errors and gaps not shown\n");
}

void Device::report(GuestErrorLog::Kind kind, const char* what, uint32_t offset, uint32_t value) const
{
    if (log_ && !muted_)
        log_->report(kind, name(), what, offset, value);
}

} // namespace velora
