// A switch contact of the board (a push button, a key), with optional bounce
// (a board setting, 0 = clean contacts): for N > 0 each press and each
// release is followed by four bounces within N, a deterministic burst: the
// contact takes its new state at once, the old one again at N/8, 3N/8, 5N/8
// and 7N/8 and the new one at 2N/8, 4N/8, 6N/8 and N, from where it stays.
// A new edge during a burst starts a new burst.
#pragma once

#include "sim/sim_clock.h"

#include <functional>

namespace velora {

class Contact {
public:
    static constexpr unsigned kBounceSteps = 8;
    // The longest bounce the board models. A mechanical contact settles in a
    // few milliseconds, a worn or dirty one in some tens; 100 ms is past any
    // real switch and past the firmware's 30 ms debounce, so a test can still
    // bounce a contact longer than the firmware waits.
    static constexpr Picos kMaxBounce = 100 * kPicosPerMs;

    // `closed_changed` is called with the contact's state at every change,
    // bounces included.
    Contact(SimClock& clock, const char* name, int priority, std::function<void(bool closed)> closed_changed)
        : clock_(clock), timer_(clock, name, priority, [this] { step(); }), changed_(std::move(closed_changed))
    {
    }
    // Open and at rest, without a call (the owner drives its line itself).
    void reset()
    {
        timer_.cancel();
        pressed_ = closed_ = false;
        steps_ = 0;
    }
    // The switch is pressed (or released) now.
    void set(bool pressed)
    {
        if (pressed_ == pressed)
            return;
        pressed_ = pressed;
        edge_ = clock_.now();
        steps_ = 0;
        timer_.cancel();
        change(pressed);
        if (bounce_ > 0)
            timer_.arm(edge_ + bounce_ / kBounceSteps);
    }
    bool pressed() const { return pressed_; }
    // Whether the contact is made at this moment (it differs from pressed()
    // during a burst).
    bool closed() const { return closed_; }
    void set_bounce(Picos n) { bounce_ = n; }
    Picos bounce() const { return bounce_; }

private:
    // Odd steps bring back the state from before the edge, even steps the new one.
    void step()
    {
        ++steps_;
        change((steps_ % 2 == 0) == pressed_);
        if (steps_ < kBounceSteps)
            timer_.arm(edge_ + at_step(steps_ + 1));
    }
    // bounce * step / 8, exactly, without forming the product.
    Picos at_step(unsigned step) const
    {
        return bounce_ / kBounceSteps * step + bounce_ % kBounceSteps * step / kBounceSteps;
    }
    void change(bool closed)
    {
        closed_ = closed;
        changed_(closed);
    }

    SimClock& clock_;
    EventTimer timer_;
    std::function<void(bool)> changed_;
    Picos bounce_ = 0;
    Picos edge_ = 0;
    unsigned steps_ = 0;
    bool pressed_ = false, closed_ = false;
};

} // namespace velora
