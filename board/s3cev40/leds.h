// The board's two LEDs, on port B: pin 9 the left one, pin 10 the right
// one, each lit while its pin is an output driven low. Every change of what
// they show is logged ("led left on").
#pragma once

#include "s3c44b0x/io_ports.h"
#include "sim/device.h"
#include "sim/event_log.h"

#include <array>

namespace velora {

class Leds : public Device {
public:
    enum Led : unsigned { Left = 0, Right = 1 };
    static constexpr unsigned kLeds = 2;
    static constexpr unsigned kPins[kLeds] = {9, 10};   // port B

    Leds(IoPorts& ports, EventLog& events);
    const char* name() const override { return "leds"; }
    // Both shown dark, as at power-on (nothing logged).
    void reset() override { shown_ = {}; }

    bool lit(Led led) const;

private:
    void port_changed(IoPorts::Port port);

    IoPorts& ports_;
    EventLog& events_;
    std::array<bool, kLeds> shown_{};
};

} // namespace velora
