/*
 * Logs each press or release once, then lets the button's Contact drive the port G pin, inverted
 * because a closed contact pulls it low; bounces reach the pin through the same callback but not
 * the log.
 */
#include "s3cev40/push_buttons.h"

namespace velora {

PushButtons::PushButtons(SimClock& clock, IoPorts& ports, EventLog& events)
    : ports_(ports), events_(events),
      contacts_{Contact(clock, "left push-button pin", event_priority::kPushButton + Left,
                        [this](bool closed) { ports_.drive(IoPorts::G, kPins[Left], !closed); }),
                Contact(clock, "right push-button pin", event_priority::kPushButton + Right,
                        [this](bool closed) { ports_.drive(IoPorts::G, kPins[Right], !closed); })}
{
}

void PushButtons::reset()
{
    for (unsigned b = 0; b < kButtons; ++b) {
        contacts_[b].reset();
        // Contact::reset leaves the pin alone, so it is driven high here.
        ports_.drive(IoPorts::G, kPins[b], true);
    }
}

void PushButtons::set_bounce(Picos n)
{
    for (Contact& c : contacts_)
        c.set_bounce(n);
}

void PushButtons::set(Button b, bool down)
{
    // Compares the held state, not the bouncing contact, so a repeated call during a burst does
    // not restart it.
    if (contacts_[b].pressed() == down)
        return;
    events_.log("button %s %s", button_name(b), down ? "down" : "up");
    contacts_[b].set(down);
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
