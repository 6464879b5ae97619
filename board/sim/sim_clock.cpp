/*
 * Keeps one-shot timers in an unsorted list, scanned for the next deadline and for due events;
 * timers join and leave it themselves, so the clock must outlive them.
 */
#include "sim/sim_clock.h"

#include <algorithm>

namespace velora {

EventTimer::EventTimer(SimClock& clock, const char* name, int priority, std::function<void()> callback)
    : clock_(clock), name_(name), priority_(priority), callback_(std::move(callback))
{
    clock_.timers_.push_back(this);
}

EventTimer::~EventTimer()
{
    auto& v = clock_.timers_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

void EventTimer::arm(Picos deadline)
{
    deadline_ = deadline;
    // Only ever shortens the slice, so the CPU stops in time for this event.
    if (deadline < clock_.slice_end_)
        clock_.slice_end_ = deadline;
}

Picos SimClock::next_deadline() const
{
    Picos next = kNever;
    for (const EventTimer* t : timers_)
        next = std::min(next, t->deadline_);
    return next;
}

void SimClock::run_due()
{
    for (;;) {
        EventTimer* due = nullptr;
        for (EventTimer* t : timers_)
            if (t->deadline_ <= now_ &&
                (!due || t->deadline_ < due->deadline_ ||
                 (t->deadline_ == due->deadline_ && t->priority_ < due->priority_)))
                due = t;
        if (!due)
            return;
        // Disarmed before the call, so a deadline the callback arms survives; the rescan also runs
        // events it made due.
        due->deadline_ = kNever;
        due->callback_();
    }
}

} // namespace velora
