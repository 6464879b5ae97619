// S3C44B0X watchdog timer.
//
// Modelled: WTCNT counts down from the value it holds, one count every
// (PRESCALER + 1) x DIVISION MCLK periods (DIVISION 16, 32, 64 or 128 from
// WTCON bits 4..3), while WTCON's ENABLE bit is set; it is computed from the
// clock when read, frozen while the watchdog is off and rebased when MCLK
// changes. When it reaches 0 it takes WTDAT again (the reload; WTDAT is not
// copied into WTCNT at any other time, so a new period is set by writing
// WTCNT), raises its source when INT_ENABLE is set and asks the board for a
// reset when RESET_ENABLE is set. The chip leaves reset with the watchdog
// running: WTCON 0x8021 (prescaler 128, 1/16, reset on), WTCNT and WTDAT
// 0x8000, about 1.06 s at 64 MHz. The count holds while MCLK is stopped
// (slow idle, stop).
// Not modelled: nothing else; the block has no other registers.
#pragma once

#include "s3c44b0x/clkpower.h"
#include "s3c44b0x/intc.h"
#include "sim/device.h"
#include "sim/field.h"
#include "sim/sim_clock.h"

#include <functional>

namespace velora {

class Watchdog : public MmioDevice {
public:
    static constexpr uint32_t kBase = 0x01d30000;
    enum Reg : uint32_t { WTCON = 0x0, WTDAT = 0x4, WTCNT = 0x8 };
    static constexpr Field PRESCALER{8, 8};
    static constexpr Field ENABLE{5};
    static constexpr Field CLOCK_SELECT{3, 2};   // 16 << n
    static constexpr Field INT_ENABLE{2};
    static constexpr Field RESET_ENABLE{0};
    static constexpr uint32_t kWtconBits = 0xff3d;
    static constexpr uint32_t kResetWtcon = 0x8021;
    static constexpr uint16_t kResetCount = 0x8000;

    // `source`: the controller's source of its interrupt.
    Watchdog(SimClock& clock, InterruptController& intc, ClockPower& clk, irq::Source source);
    const char* name() const override { return "watchdog"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    bool enabled() const { return ENABLE.test(wtcon_); }
    // Whether it is counting towards a reset of the chip.
    bool counting_to_reset() const { return enabled() && RESET_ENABLE.test(wtcon_) && expiry_.armed(); }
    uint16_t count() const;
    // One count in picoseconds, from the current settings.
    Picos tick() const;
    // When the count next reaches 0 (kNever while off).
    Picos expiry() const { return expiry_.deadline(); }

    // Called when the watchdog resets the chip; the board restarts the CPU.
    std::function<void()> on_reset;

private:
    void freeze();
    void start();
    void expire();

    SimClock& clock_;
    InterruptController& intc_;
    irq::Source source_;
    ClockPower& clk_;
    uint32_t wtcon_ = 0;
    uint16_t wtdat_ = 0;
    uint16_t counter_ = 0;   // the count at since_ (while running) or the held count
    Picos since_ = 0;
    Picos tick_ = 0;
    EventTimer expiry_;
};

} // namespace velora
