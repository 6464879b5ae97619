// S3C44B0X I/O ports A to G and the external interrupt lines EINT0..EINT7.
//
// Modelled: PCONx/PDATx/PUPx/SPUCR stored; PDATx reads the written latch on
// output pins and the pin level that a board device drives on every other
// pin (1 when nothing drives it: pulled up or idle); EXTINT's trigger per
// line (low level, high level, falling, rising, both edges) on port G pins
// 0..7 configured to their EINT function; EINT0..3 raise their own sources,
// EINT4..7 set their EXTINTPND bit, and the shared EINT4567 source is
// requested for as long as any EXTINTPND bit is set (so its pending bit comes
// back after an I_ISPC clear until the flags are cleared); EXTINTPND
// write-1-to-clear. Each register keeps only the bits it has (PCONE 18,
// PDATE 9, ...) and resets as the chip does. Devices watch output pins through
// on_output_change. Not modelled: pull-up strength, alternate functions other
// than the EINT inputs, open-drain behaviour.
#pragma once

#include "s3c44b0x/intc.h"
#include "sim/device.h"
#include "sim/field.h"

#include <array>
#include <functional>
#include <vector>

namespace velora {

class IoPorts : public MmioDevice {
public:
    static constexpr uint32_t kBase = 0x01d20000;
    enum Port : unsigned { A, B, C, D, E, F, G, kPorts };
    enum Reg : uint32_t {
        PCONA = 0x00, PDATA = 0x04, PCONB = 0x08, PDATB = 0x0c,
        PCONC = 0x10, PDATC = 0x14, PUPC = 0x18,
        PCOND = 0x1c, PDATD = 0x20, PUPD = 0x24,
        PCONE = 0x28, PDATE = 0x2c, PUPE = 0x30,
        PCONF = 0x34, PDATF = 0x38, PUPF = 0x3c,
        PCONG = 0x40, PDATG = 0x44, PUPG = 0x48,
        SPUCR = 0x4c, EXTINT = 0x50, EXTINTPND = 0x54,
    };
    static constexpr unsigned kPins[kPorts] = {10, 11, 16, 8, 9, 9, 8};
    // Pin functions: ports A and B one bit a pin (0 output), ports C to G
    // two bits (00 input, 01 output, 10 and 11 functions), port F's pins 5..8
    // three bits from bit 10 (001 output).
    static constexpr Field PCON_AB{0, 1}, PCON_PIN{0, 2}, PCON_F_HIGH{10, 3};
    enum PinFunction : uint32_t { kInput = 0, kOutput = 1, kFunction2 = 3 };
    // EXTINT: the trigger of line n in bits 4n + 2 .. 4n.
    static constexpr Field TRIGGER{0, 3};
    // The bits each port's PCON and PUP keep (PDAT keeps one a pin; ports A
    // and B have no PUP), SPUCR's and EXTINT's, and the reset values: port A
    // and B pins in their functions, port C's in function 10, the others
    // inputs with their pull-ups on; SPUCR's HZ@STOP set.
    static constexpr uint32_t kPconBits[kPorts] = {0x3ff, 0x7ff, 0xffffffff, 0xffff, 0x3ffff, 0x3fffff, 0xffff};
    static constexpr uint32_t kPupBits[kPorts] = {0, 0, 0xffff, 0xff, 0x1ff, 0x1ff, 0xff};
    static constexpr uint32_t kPconReset[kPorts] = {0x3ff, 0x7ff, 0xaaaaaaaa, 0, 0, 0, 0};
    static constexpr uint32_t kPconaBits = kPconBits[A], kPconbBits = kPconBits[B], kSpucrBits = 0x7,
                              kSpucrReset = 0x4, kExtintBits = 0x77777777, kExtintpndBits = 0xf;

    // `eint`: the controller's sources of EINT0..EINT3; `eint4567` the one
    // EINT4..EINT7 share.
    IoPorts(InterruptController& intc, const std::array<irq::Source, 4>& eint, irq::Source eint4567);
    const char* name() const override { return "ports"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // Every register changes only on a write or when a board device drives
    // a pin (at its own events or between runs): each one read promises its
    // value for good.
    Picos stable_until(uint32_t offset) const override;
    void reset() override;

    // A board device drives an input pin.
    void drive(Port port, unsigned pin, bool level);
    bool input_level(Port port, unsigned pin) const { return (input_[port] >> pin) & 1; }
    // Pins configured as outputs, as a mask.
    uint32_t output_mask(Port port) const;
    // What the port shows on its pins: the latch on outputs, inputs otherwise.
    uint32_t pin_levels(Port port) const;
    uint32_t pcon(Port port) const { return regs_[port].con; }
    uint32_t extint() const { return extint_; }
    uint32_t extintpnd() const { return extintpnd_; }

    // Each is called with (port, old levels, new levels) when an output pin
    // changes (the board's LEDs, a waveform recorder).
    std::vector<std::function<void(Port, uint32_t, uint32_t)>> on_output_change;
    // Each is called with (port, pin, level) when a board device changes the
    // level it drives on a pin (keypad line, push buttons).
    std::vector<std::function<void(Port, unsigned, bool)>> on_input_change;

private:
    struct PortRegs { uint32_t con = 0, dat = 0, up = 0; };
    bool eint_function(unsigned line) const;
    unsigned trigger(unsigned line) const { return TRIGGER.at(line, 4).get(extint_); }
    void line_changed(unsigned line, bool old_level, bool level);
    void update_levels();
    void set_pending(unsigned line);
    void request_shared();
    void write_port(Port port, uint32_t PortRegs::*field, uint32_t value);

    InterruptController& intc_;
    std::array<irq::Source, 4> eint_;
    irq::Source eint4567_;
    std::array<PortRegs, kPorts> regs_{};
    std::array<uint32_t, kPorts> input_{};
    uint32_t spucr_ = 0, extint_ = 0, extintpnd_ = 0;
};

} // namespace velora
