// The S3CEV40's two push buttons: left on port G pin 6 (EINT6), right on
// pin 7 (EINT7), each pin low while its button is pressed. The ports model
// turns the pin edges into EXTINTPND bits and the shared EINT4567 source as
// EXTINT selects.
//
// Optional contact bounce (a board setting, 0 = clean contacts, see
// Contact): the pin follows the contact through each burst. Every press and
// release is logged once ("button left down"), bounces are not.
#pragma once

#include "s3cev40/contact.h"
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

    PushButtons(SimClock& clock, IoPorts& ports, EventLog& events);
    const char* name() const override { return "push buttons"; }
    // Both buttons up, no burst running (a power-on reset; nothing logged).
    // The bounce setting is kept.
    void reset() override;

    void set(Button b, bool down);
    bool down(Button b) const { return contacts_[b].pressed(); }
    void set_bounce(Picos n);
    Picos bounce() const { return contacts_[Left].bounce(); }

    static const char* button_name(Button b) { return b == Left ? "left" : "right"; }
    static std::optional<Button> button_from_name(std::string_view name);

private:
    IoPorts& ports_;
    EventLog& events_;
    std::array<Contact, kButtons> contacts_;
};

} // namespace velora
