/*
 * Works out both LEDs anew whenever an output of port B changes, and logs those that differ from
 * the state last shown.
 */
#include "s3cev40/leds.h"

namespace velora {

Leds::Leds(IoPorts& ports, EventLog& events) : ports_(ports), events_(events)
{
    ports_.on_output_change.push_back([this](IoPorts::Port port, uint32_t, uint32_t) { port_changed(port); });
}

bool Leds::lit(Led led) const
{
    const unsigned pin = kPins[led];
    return (ports_.output_mask(IoPorts::B) >> pin & 1) && !(ports_.pin_levels(IoPorts::B) >> pin & 1);
}

void Leds::port_changed(IoPorts::Port port)
{
    if (port != IoPorts::B)
        return;
    static constexpr const char* kNames[kLeds] = {"left", "right"};
    for (unsigned i = 0; i < kLeds; ++i) {
        const bool now = lit(Led(i));
        // Port B has other pins too; a change that leaves this LED as it was logs nothing.
        if (now != shown_[i]) {
            shown_[i] = now;
            events_.log("led %s %s", kNames[i], now ? "on" : "off");
        }
    }
}

} // namespace velora
