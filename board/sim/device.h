// Common shape of the board's device models. A `Device` has a name and a
// reset state; an `MmioDevice` is also mapped at a base address, and the
// board forwards the CPU's accesses to it as offsets.
//
// What a model cannot make sense of goes to the board's GuestErrorLog, in two
// kinds: a guest error is something the program did wrong (an offset with
// no register, a write to a read-only register); "not modelled" is something
// the chip does that the model does not (a mode it leaves out). A user can
// tell a firmware bug from a board gap.
#pragma once

#include "sim/sim_clock.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <unordered_set>

namespace velora {

class GuestErrorLog {
public:
    enum class Kind { GuestError, NotModelled };
    // Only the first few lines are printed, so a firmware loop cannot flood
    // the console; all reports are counted.
    static constexpr unsigned kMaxPrinted = 20;

    // Where the program was when a report came: the instruction that made
    // the access and the simulated time. The board installs the provider
    // (with the function and offset of a pc from the image's symbols);
    // without one a report names neither.
    struct Context {
        uint32_t pc = 0;
        Picos at = 0;
    };
    struct Report {
        Kind kind = Kind::GuestError;
        std::string device, what;
        uint32_t offset = 0, value = 0;
        bool has_context = false;
        Context context;
        std::string symbol;   // of context.pc: "main+0x10", empty outside the image's functions
    };

    explicit GuestErrorLog(FILE* out = stderr) : out_(out) {}
    // Counts the report and prints its line, once per instruction: the same
    // report from the same pc again (a loop) is counted but not printed.
    void report(Kind kind, const char* device, const char* what, uint32_t offset, uint32_t value);
    unsigned guest_errors() const { return guest_errors_; }
    unsigned not_modelled() const { return not_modelled_; }
    // The last report and its line, for tests and the crash report.
    const std::string& last() const { return last_; }
    const Report& last_report() const { return last_report_; }
    void clear()
    {
        guest_errors_ = not_modelled_ = printed_ = 0;
        last_.clear();
        last_report_ = {};
        seen_.clear();
    }
    void set_output(FILE* out) { out_ = out; }
    // Sees every report's line (none left out), while set: a trace.
    std::function<void(const std::string&)> on_report;

    std::function<Context()> context;
    std::function<std::string(uint32_t)> symbolize;
    // Called after each guest error (not for a gap of the board).
    std::function<void()> on_guest_error;

    // The line of a report: "guest error: uart0: write of read-only register
    // at 0x10 (value 0x1), pc 0x0c1000f4 (main+0x14), at 5.335 ms".
    static std::string format(const Report& r);

private:
    FILE* out_;
    unsigned guest_errors_ = 0, not_modelled_ = 0, printed_ = 0;
    std::string last_;
    Report last_report_;
    std::unordered_set<std::string> seen_;   // reports already printed, with their pc
};

class Device {
public:
    virtual ~Device() = default;
    virtual const char* name() const = 0;
    // Puts the device in its power-on state.
    virtual void reset() = 0;

    void attach(GuestErrorLog& log) { log_ = &log; }

protected:
    void guest_error(const char* what, uint32_t offset, uint32_t value = 0) const
    {
        report(GuestErrorLog::Kind::GuestError, what, offset, value);
    }
    void not_modelled(const char* what, uint32_t offset, uint32_t value = 0) const
    {
        report(GuestErrorLog::Kind::NotModelled, what, offset, value);
    }

    // While muted the device reports nothing (a debugger's look at it).
    bool muted_ = false;

private:
    void report(GuestErrorLog::Kind kind, const char* what, uint32_t offset, uint32_t value) const;
    GuestErrorLog* log_ = nullptr;
};

class MmioDevice : public Device {
public:
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, unsigned size, uint32_t value) = 0;
    // What a read would return now, without its side effects: a debugger's
    // read must not change the run. The default is a read with reports
    // muted, right for every register whose read only returns a value;
    // models whose reads change state (a FIFO pop) override it.
    virtual uint32_t peek(uint32_t offset, unsigned size)
    {
        muted_ = true;
        const uint32_t v = read(offset, size);
        muted_ = false;
        return v;
    }
    // A promise for a CPU that waits on a register: until the returned time,
    // a read of `offset` has no side effect and returns what peek() returns
    // now, as long as no event runs and nothing else accesses a device in
    // between. The CPU then skips the iterations of a loop that only reads
    // it. A register that changes only at the device's events or on an
    // access promises kNever; one that a read brings up to the time (a
    // character leaving a FIFO) promises the time of its next change; a
    // time at or before now promises nothing for now. The default, 0: no
    // promise, for every register whose read changes something or whose
    // value moves with time.
    virtual Picos stable_until(uint32_t offset) const
    {
        (void)offset;
        return 0;
    }
};

// Keeps writes in a byte/halfword-aware way: a narrow write merges into the
// addressed bytes of a 32-bit register.
inline uint32_t merge_write(uint32_t old, uint32_t offset, unsigned size, uint32_t value)
{
    if (size >= 4)
        return value;
    const unsigned shift = (offset & 3) * 8;
    const uint32_t mask = (size == 1 ? 0xffu : 0xffffu) << shift;
    return (old & ~mask) | ((value << shift) & mask);
}

inline uint32_t narrow_read(uint32_t word, uint32_t offset, unsigned size)
{
    if (size >= 4)
        return word;
    const unsigned shift = (offset & 3) * 8;
    return (word >> shift) & (size == 1 ? 0xffu : 0xffffu);
}

} // namespace velora
