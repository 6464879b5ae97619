// S3C44B0X PWM timers 0 to 5 (16-bit down counters).
//
// Modelled: the three prescalers of TCFG0 (timers 0/1, 2/3, 4/5), the
// dividers of TCFG1 (1/2 .. 1/32), the count buffers TCNTBn, the count
// observation registers TCNTOn read as the live count, and the TCON fields
// start, manual update and auto-reload. A running timer counts down one per
// tick from the loaded value; on reaching 0 it raises its interrupt request
// and either stops at 0 or, with auto-reload, takes the count buffer at the
// next tick: a repeating timer's period is TCNTBn + 1 ticks, its first expiry
// TCNTBn ticks after the start. The count buffer is taken as it stands when
// the counter reaches 0.
// A count of 0 (a start on a zero count, or a reload of a zero buffer) does
// not count: the timer stays at 0 and raises nothing until it is loaded with
// a nonzero count. This is how the firmware stops a timer (timer0_close loads
// and runs a zero count), and a zero entry of a rate table means no events.
// While CLKCON's timer clock is off every timer holds its count and goes on
// from it when the clock comes back.
// Not modelled: compare buffers (stored only), PWM outputs, inverters, the
// dead zone, external clock inputs and DMA requests. A DMA request selected
// in TCFG1, and an inverter or the dead zone switched on in TCON, are
// reported once each as not modelled (they change only the TOUT pins and
// the DMA, which the board leaves out).
#pragma once

#include "s3c44b0x/clkpower.h"
#include "s3c44b0x/intc.h"
#include "sim/device.h"
#include "sim/field.h"
#include "sim/sim_clock.h"

#include <array>
#include <memory>

namespace velora {

class PwmTimers : public MmioDevice {
public:
    static constexpr uint32_t kBase = 0x01d50000;
    enum Reg : uint32_t {
        TCFG0 = 0x00, TCFG1 = 0x04, TCON = 0x08,
        TCNTB0 = 0x0c, TCMPB0 = 0x10, TCNTO0 = 0x14,
        TCNTB1 = 0x18, TCMPB1 = 0x1c, TCNTO1 = 0x20,
        TCNTB2 = 0x24, TCMPB2 = 0x28, TCNTO2 = 0x2c,
        TCNTB3 = 0x30, TCMPB3 = 0x34, TCNTO3 = 0x38,
        TCNTB4 = 0x3c, TCMPB4 = 0x40, TCNTO4 = 0x44,
        TCNTB5 = 0x48, TCNTO5 = 0x4c,
    };
    static constexpr unsigned kTimers = 6;
    static constexpr unsigned kChannelStride = TCNTB1 - TCNTB0;
    // TCFG0: one prescaler per pair of timers; TCFG1: one divider per timer.
    static constexpr Field PRESCALER{0, 8};   // .at(n / 2, 8)
    static constexpr Field MUX{0, 4};         // .at(n, 4)
    static constexpr Field DMA_MODE{24, 4};
    static constexpr uint32_t kTcfg0Bits = 0xffffff, kTcfg1Bits = 0xfffffff;
    // TCON: timer 0 at bits 0..3, timer n > 0 at 4 + 4n; timer 5 has no
    // inverter and its auto-reload at bit 26.
    static constexpr Field START{0}, MANUAL_UPDATE{1}, INVERTER{2}, AUTO_RELOAD{3};
    static constexpr Field DEAD_ZONE{4};
    static constexpr uint32_t kTconBits = 0x07ffff1f;

    // `sources`: the controller's source of each timer, TIMER0 first.
    PwmTimers(SimClock& clock, InterruptController& intc, ClockPower& clk,
              const std::array<irq::Source, kTimers>& sources);
    const char* name() const override { return "timers"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // Live counter of timer n, as TCNTOn reads it.
    uint16_t count(unsigned n) const;
    bool running(unsigned n) const { return ch_[n].running; }
    // One count of timer n in picoseconds, from the current settings.
    Picos tick(unsigned n) const;
    // The TCON field of timer n.
    static Field tcon_field(unsigned n, Field f)
    {
        if (n == 5 && f.shift == AUTO_RELOAD.shift)
            return {26, 1};
        return f.at(n == 0 ? 0 : n + 1, 4);
    }

private:
    struct Channel {
        uint16_t tcntb = 0;
        uint16_t tcmpb = 0;
        uint16_t counter = 0;   // value while stopped, or at `since` while counting
        bool running = false;   // TCON start bit set
        bool counting = false;  // running with its clock on
        bool auto_reload = false;
        Picos since = 0;        // while counting; a reload takes effect here
        Picos tick = 0;
        std::unique_ptr<EventTimer> expiry;
    };

    void write_tcon(uint32_t value);
    void start(unsigned n);
    void freeze(unsigned n);
    void rebase_all();
    void expire(unsigned n);

    SimClock& clock_;
    InterruptController& intc_;
    std::array<irq::Source, kTimers> sources_;
    ClockPower& clk_;
    uint32_t tcfg0_ = 0, tcfg1_ = 0, tcon_ = 0;
    bool told_dma_ = false, told_outputs_ = false;
    std::array<Channel, kTimers> ch_;
};

} // namespace velora
