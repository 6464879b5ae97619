// S3C44B0X real-time clock.
//
// Modelled:
// - The BCD time registers BCDSEC, BCDMIN, BCDHOUR, BCDDAY (the day of the
//   month in this system), BCDDATE (the day of the week, 1..7), BCDMON and
//   BCDYEAR (two digits, 00..99), counting once a second in simulated time.
//   Nothing ticks: the model keeps the values last written and the instant
//   they were valid, and computes the current values from the clock when
//   they are read. The seconds count from the board's power-on; a write
//   changes a field but not the phase of the seconds.
// - Real calendar carries: 59 s -> next minute, 59 min -> next hour, 23 h ->
//   next day, the month lengths with February of 29 days in every year
//   divisible by 4 (two-digit years of 2000..2099, so 00 is a leap year),
//   12 -> month 1 of the next year, year 99 -> 00, the day of the week
//   7 -> 1. A field holding a value outside its range (a day of the week of
//   0, a month of 13) goes to its first value at its next count, and carries
//   on from there.
// - Writes of the time registers take effect only while RTCCON bit 0
//   (RTCEN) is set; otherwise they are ignored (a guest error). Reads always
//   work. Each register keeps only the chip's bits: BCDSEC and BCDMIN 7,
//   BCDHOUR and BCDDAY (the day of the month) 6, BCDDATE (the weekday) 3,
//   BCDMON 5, BCDYEAR 8 (BCDYEAR <- 0x2013 keeps 0x13); the alarm registers
//   likewise.
// - RTCCON bit 3 (CLKRST) holds the seconds' divider in reset: while it is
//   set the time does not count, and once it is cleared the next second is
//   a full second away.
// - RTCRST: setting SRSTEN (bit 3) rounds the seconds: they go to 0, and
//   when they had reached the boundary SECCR (bits 2..0) selects (3: 30 s,
//   4: 40 s, 5: 50 s; any other value: none) the minute counts one on.
// - The tick interrupt: while TICNT bit 7 is set, its tick source is
//   raised every (n + 1) / 128 s, n = TICNT bits 6..0, the first one
//   (n + 1) / 128 s after the write of TICNT (a write reloads the count).
// - The alarm: while RTCALM's ALMEN (bit 6) and at least one field enable
//   (bits 5..0: year, month, day, hour, minute, second) are set, its alarm
//   source is raised at each second at which every enabled
//   field equals its alarm register.
// - The RTC runs on its own battery: a reset of the chip leaves it alone
//   (only powering the board on resets it).
// Stored only: RTCCON's CLKSEL and CNTSEL (test modes).
//
// Power-on date and time (the battery-backed clock's contents are fixed so
// that every run is the same): year 00, month 01, day 01, day of the week 7,
// 00:00:00, that is Saturday 1 January 2000 counting Sunday as day 1.
#pragma once

#include "s3c44b0x/intc.h"
#include "sim/device.h"
#include "sim/field.h"
#include "sim/sim_clock.h"

#include <array>
#include <functional>

namespace velora {

class Rtc : public MmioDevice {
public:
    static constexpr uint32_t kBase = 0x01d70000;
    enum Reg : uint32_t {
        RTCCON = 0x40, RTCALM = 0x50,
        ALMSEC = 0x54, ALMMIN = 0x58, ALMHOUR = 0x5c, ALMDAY = 0x60, ALMMON = 0x64, ALMYEAR = 0x68,
        RTCRST = 0x6c,
        BCDSEC = 0x70, BCDMIN = 0x74, BCDHOUR = 0x78, BCDDAY = 0x7c, BCDDATE = 0x80,
        BCDMON = 0x84, BCDYEAR = 0x88,
        TICNT = 0x8c,
    };
    static constexpr Field RTCEN{0}, CLKSEL{1}, CNTSEL{2}, CLKRST{3};
    static constexpr Field TICK_ENABLE{7}, TICK_COUNT{0, 7};
    static constexpr Field SRSTEN{3}, SECCR{0, 3};
    static constexpr Field ALMEN{6}, ALARM_FIELDS{0, 6};   // bit n: the alarm register ALMSEC + 4n
    // The bits each of BCDSEC .. BCDYEAR keeps (ALMSEC .. ALMYEAR: the same
    // but the weekday, which has no alarm).
    static constexpr std::array<uint8_t, 7> kTimeBits = {0x7f, 0x7f, 0x3f, 0x3f, 0x07, 0x1f, 0xff};
    static constexpr uint32_t kRtcconBits = 0xf, kRtcrstBits = 0xf, kRtcalmBits = 0x7f, kTicntBits = 0xff;
    static constexpr Picos kTickUnit = kPicosPerSecond / 128;
    // The power-on contents of BCDSEC .. BCDYEAR.
    static constexpr std::array<uint8_t, 7> kPowerOnTime = {0x00, 0x00, 0x00, 0x01, 0x07, 0x01, 0x00};

    // `alarm` and `tick`: the controller's sources of the two interrupts.
    Rtc(SimClock& clock, InterruptController& intc, irq::Source alarm, irq::Source tick);
    const char* name() const override { return "rtc"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    // As a read, without calling on_read.
    uint32_t peek(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // Called after each register read with the register's offset: lets a
    // test change the time at an exact point of a reading, as a carry of
    // the real chip can fall between two reads.
    std::function<void(uint32_t)> on_read;

    // BCDSEC .. BCDYEAR as they read now, in register order.
    std::array<uint8_t, 7> time_registers() const;
    Picos tick_period() const { return Picos(TICK_COUNT.get(ticnt_) + 1) * kTickUnit; }

private:
    enum Slot : unsigned { kSec, kMin, kHour, kDay, kDate, kMon, kYear, kSlots };
    static bool is_time_register(uint32_t r) { return r >= BCDSEC && r <= BCDYEAR; }
    // Whole seconds since the anchor.
    uint64_t elapsed() const;
    void settle();
    void tick();
    void round_seconds();
    void arm_alarm();
    void check_alarm();
    uint32_t* control(uint32_t r);

    SimClock& clock_;
    InterruptController& intc_;
    irq::Source alarm_source_, tick_source_;
    std::array<uint8_t, kSlots> written_{};   // BCD fields valid at anchor_
    Picos anchor_ = 0;
    Picos next_tick_ = 0;
    uint32_t rtccon_ = 0, rtcalm_ = 0, rtcrst_ = 0, ticnt_ = 0;
    std::array<uint32_t, 6> alarm_{};   // ALMSEC .. ALMYEAR
    EventTimer tick_timer_;
    EventTimer alarm_timer_;
};

// Adds `seconds` to the BCD fields sec, min, hour, day of month, day of week,
// month, year (register order) with the carries described above.
std::array<uint8_t, 7> rtc_advance(const std::array<uint8_t, 7>& bcd, uint64_t seconds);

} // namespace velora
