// The --events stream: one line per board event, simulated time in ms first
// ("1234.567 segs 0x75").
#pragma once

#include "sim/sim_clock.h"

#include <cstdarg>
#include <cstdio>

namespace velora {

class EventLog {
public:
    explicit EventLog(const SimClock& clock) : clock_(clock) {}
    void open(FILE* f) { file_ = f; }
    bool enabled() const { return file_ != nullptr; }

    __attribute__((format(printf, 2, 3))) void log(const char* fmt, ...)
    {
        if (!file_)
            return;
        std::fprintf(file_, "%.3f ", clock_.now_ms());
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(file_, fmt, ap);
        va_end(ap);
        std::fputc('\n', file_);
    }

private:
    const SimClock& clock_;
    FILE* file_ = nullptr;
};

} // namespace velora
