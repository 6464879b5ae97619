// The S3CEV40's two push buttons: left on port G pin 6 (EINT6), right on
// pin 7 (EINT7), each pin low while its button is pressed. The ports model
// turns the pin edges into EXTINTPND bits and the shared EINT4567 source as
// EXTINT selects.
//
// Optional contact bounce (a board setting, 0 = clean contacts): for N > 0,
// each press and each release is followed by four bounces within N, a
// deterministic burst: the pin takes the new level at once, the old level
// again at N/8, 3N/8, 5N/8 and 7N/8 and the new level at 2N/8, 4N/8, 6N/8
// and N, from where it stays. A new edge during a burst starts a new burst.
// Every press and release is logged once ("button left down"), bounces are
// not.
#pragma once

#include "sim/device.h"
#include "sim/event_log.h"
#include "s3c44b0x/io_ports.h"
#include "sim/sim_clock.h"

#include <array>
#include <optional>
#include <string_view>

namespace velora {

class PushButtons : public Device {
public:
    enum Button : unsigned { Left = 0, Right = 1 };
    static constexpr unsigned kButtons = 2;
    static constexpr unsigned kPins[kButtons] = {6, 7};   // port G
    static constexpr unsigned kBounceSteps = 8;

    PushButtons(SimClock& clock, IoPorts& ports, EventLog& events);
    const char* name() const override { return "push buttons"; }
    // Both buttons up, no burst running (a power-on reset; nothing logged).
    // The bounce setting is kept.
    void reset() override;

    void set(Button b, bool down);
    bool down(Button b) const { return down_[b]; }
    void set_bounce(Picos n) { bounce_ = n; }
    Picos bounce() const { return bounce_; }

    static const char* button_name(Button b) { return b == Left ? "left" : "right"; }
    static std::optional<Button> button_from_name(std::string_view name);

private:
    struct Contact {
        Picos edge = 0;       // time of the last press or release
        unsigned step = 0;    // bounce steps done since then
    };
    void bounce_step(Button b);
    void drive(Button b, bool pressed_level);

    SimClock& clock_;
    IoPorts& ports_;
    EventLog& events_;
    Picos bounce_ = 0;
    std::array<bool, kButtons> down_{};
    std::array<Contact, kButtons> contact_{};
    EventTimer left_timer_, right_timer_;
    EventTimer* timers_[kButtons];
};

} // namespace velora
