// S3C44B0X PWM timers 0 to 5 (16-bit down counters).
//
// Modelled: the three prescalers of TCFG0 (timers 0/1, 2/3, 4/5), the
// dividers of TCFG1 (1/2 .. 1/32), the count buffers TCNTBn, the count
// observation registers TCNTOn read as the live count, and the TCON fields
// start, manual update and auto-reload. A running timer counts down one per
// tick from the loaded value; on reaching 0 it raises its interrupt request
// and either takes the count buffer again (auto-reload) or stops at 0.
// A timer started on a zero count never expires: it stays at 0 and raises
// nothing (so a zero entry in a rate table means "no events").
// Not modelled: compare buffers (stored only), PWM outputs, inverters, the
// dead zone, external clock inputs and DMA requests.
#pragma once

#include "s3c44b0x/clkpower.h"
#include "sim/device.h"
#include "s3c44b0x/intc.h"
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

    PwmTimers(SimClock& clock, InterruptController& intc, ClockPower& clk);
    const char* name() const override { return "timers"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // Live counter of timer n, as TCNTOn reads it.
    uint16_t count(unsigned n) const;
    bool running(unsigned n) const { return ch_[n].running; }
    // One count of timer n in picoseconds, from the current settings.
    Picos tick(unsigned n) const;

private:
    struct Channel {
        uint16_t tcntb = 0;
        uint16_t tcmpb = 0;
        uint16_t counter = 0;   // value while stopped, or at `since` while running
        bool running = false;
        bool auto_reload = false;
        Picos since = 0;
        Picos tick = 0;
        std::unique_ptr<EventTimer> expiry;
    };

    static unsigned tcon_shift(unsigned n) { return n == 0 ? 0 : 4 + 4 * n; }
    static unsigned irq_bit(unsigned n) { return 13 - n; }
    void write_tcon(uint32_t value);
    void start(unsigned n);
    void freeze(unsigned n);
    void rebase_all();
    void expire(unsigned n);

    SimClock& clock_;
    InterruptController& intc_;
    ClockPower& clk_;
    uint32_t tcfg0_ = 0, tcfg1_ = 0, tcon_ = 0;
    std::array<Channel, kTimers> ch_;
};

} // namespace velora
