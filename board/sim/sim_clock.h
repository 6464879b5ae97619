// The board's single time base. Simulated time is kept in picoseconds: the
// CPU advances it by a fixed number of MCLK cycles per instruction, and every
// device model derives its state from `now()` and arms EventTimers for the
// moments where something must happen on its own (a timer reaching zero, a
// character leaving the UART, an RTC tick, a scripted key press).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace velora {

using Picos = uint64_t;
constexpr Picos kNever = std::numeric_limits<Picos>::max();
constexpr Picos kPicosPerNs = 1000;
constexpr Picos kPicosPerUs = 1000 * kPicosPerNs;
constexpr Picos kPicosPerMs = 1000 * kPicosPerUs;
constexpr Picos kPicosPerSecond = 1000 * kPicosPerMs;

class SimClock;

// Events due at the same instant run in ascending priority, so the order
// is written down here rather than left to the order devices were built in.
// Devices first (the chip's timers, then UART0, the board's push-button
// pins, the RTC's tick and alarm, the watchdog, the keypad's contacts), the
// scripted inputs last: an input applied
// at t sees every device as it stands at t.
namespace event_priority {
constexpr int kPwmTimer = 100;       // + channel
constexpr int kUartTransmit = 200;
constexpr int kUartReceive = 210;
constexpr int kUartTimeout = 220;
constexpr int kPushButton = 300;     // + button
constexpr int kRtcTick = 400;
constexpr int kRtcAlarm = 410;
constexpr int kWatchdog = 500;
constexpr int kAdc = 550;
constexpr int kKeypad = 600;         // + key
constexpr int kScript = 900;
} // namespace event_priority

// A one-shot event: armed for an absolute time, runs its callback once when
// the clock reaches it. Re-arm it from the callback for periodic behaviour.
class EventTimer {
public:
    EventTimer(SimClock& clock, const char* name, int priority, std::function<void()> callback);
    ~EventTimer();
    EventTimer(const EventTimer&) = delete;
    EventTimer& operator=(const EventTimer&) = delete;

    void arm(Picos deadline);
    void cancel() { deadline_ = kNever; }
    bool armed() const { return deadline_ != kNever; }
    Picos deadline() const { return deadline_; }
    const char* name() const { return name_; }
    int priority() const { return priority_; }

private:
    friend class SimClock;
    SimClock& clock_;
    const char* name_;
    int priority_;
    std::function<void()> callback_;
    Picos deadline_ = kNever;
};

class SimClock {
public:
    Picos now() const { return now_; }
    double now_ms() const { return double(now_) / double(kPicosPerMs); }

    // Moves time forward (never backward).
    void advance_to(Picos t) { if (t > now_) now_ = t; }
    void advance_by(Picos d) { now_ += d; }

    // The CPU runs in slices; a slice ends once now reaches slice_end. Arming
    // an earlier event, or asking for the slice to end, brings it forward.
    Picos slice_end() const { return slice_end_; }
    void set_slice_end(Picos t) { slice_end_ = t; }
    void end_slice() { slice_end_ = now_; }

    // Earliest armed deadline, kNever when nothing is armed.
    Picos next_deadline() const;
    // Runs every event whose deadline is at or before now, earliest first,
    // those due at the same instant by priority.
    void run_due();

private:
    friend class EventTimer;
    Picos now_ = 0;
    Picos slice_end_ = kNever;
    std::vector<EventTimer*> timers_;
};

} // namespace velora
