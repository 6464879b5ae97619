#include "s3cev40/push_buttons.h"

namespace velora {

PushButtons::PushButtons(SimClock& clock, IoPorts& ports, EventLog& events)
    : clock_(clock), ports_(ports), events_(events),
      left_timer_(clock, "left push-button pin", event_priority::kPushButton + Left, [this] { bounce_step(Left); }),
      right_timer_(clock, "right push-button pin", event_priority::kPushButton + Right, [this] { bounce_step(Right); }),
      timers_{&left_timer_, &right_timer_}
{
}

void PushButtons::reset()
{
    for (unsigned b = 0; b < kButtons; ++b) {
        timers_[b]->cancel();
        down_[b] = false;
        contact_[b] = {};
        ports_.drive(IoPorts::G, kPins[b], true);
    }
}

// `closed` true: the contact is made and the pin reads low.
void PushButtons::drive(Button b, bool closed) { ports_.drive(IoPorts::G, kPins[b], !closed); }

void PushButtons::set(Button b, bool down)
{
    if (down_[b] == down)
        return;
    down_[b] = down;
    events_.log("button %s %s", button_name(b), down ? "down" : "up");
    drive(b, down);
    contact_[b] = {clock_.now(), 0};
    timers_[b]->cancel();
    if (bounce_ > 0)
        timers_[b]->arm(clock_.now() + bounce_ / kBounceSteps);
}

// Odd steps bring back the level from before the edge, even steps the new one.
void PushButtons::bounce_step(Button b)
{
    Contact& c = contact_[b];
    ++c.step;
    drive(b, (c.step % 2 == 0) == down_[b]);
    if (c.step < kBounceSteps)
        timers_[b]->arm(c.edge + bounce_ * (c.step + 1) / kBounceSteps);
}

std::optional<PushButtons::Button> PushButtons::button_from_name(std::string_view name)
{
    if (name == "left")
        return Left;
    if (name == "right")
        return Right;
    return std::nullopt;
}

} // namespace velora
