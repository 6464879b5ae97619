#include "s3c44b0x/rtc.h"

namespace velora {

namespace {

constexpr unsigned kDaysPerCentury = 36525;   // 100 two-digit years, 25 of them leap

unsigned from_bcd(uint8_t r) { return (r >> 4) * 10 + (r & 0xf); }
uint8_t to_bcd(unsigned v) { return uint8_t((v / 10) << 4 | v % 10); }

unsigned month_length(unsigned mon, unsigned year)
{
    static constexpr unsigned kDays[13] = {31, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mon == 2 && year % 4 == 0)
        return 29;
    return mon <= 12 ? kDays[mon] : 31;
}

// Counts `n` steps of a field that runs lo..hi and wraps; returns how many
// times it wrapped. A value outside lo..hi becomes lo at its first step,
// with a carry.
uint64_t count(unsigned& v, uint64_t n, unsigned lo, unsigned hi)
{
    if (n == 0)
        return 0;
    uint64_t carries = 0;
    if (v < lo || v > hi) {
        v = lo;
        carries = 1;
        --n;
    }
    const uint64_t span = hi - lo + 1;
    const uint64_t t = uint64_t(v - lo) + n;
    v = unsigned(lo + t % span);
    return carries + t / span;
}

void next_month(unsigned& mon, unsigned& year)
{
    if (count(mon, 1, 1, 12))
        count(year, 1, 0, 99);
}

bool real_date(unsigned mday, unsigned mon, unsigned year)
{
    return mon >= 1 && mon <= 12 && year <= 99 && mday >= 1 && mday <= month_length(mon, year);
}

void count_days(unsigned& mday, unsigned& mon, unsigned& year, uint64_t days)
{
    while (days > 0) {
        // A real date comes back to itself after a century of days.
        if (real_date(mday, mon, year))
            days %= kDaysPerCentury;
        const unsigned length = month_length(mon, year);
        if (mday < 1 || mday > length) {
            mday = 1;
            next_month(mon, year);
            --days;
            continue;
        }
        if (days <= length - mday) {
            mday += unsigned(days);
            return;
        }
        days -= length - mday + 1;
        mday = 1;
        next_month(mon, year);
    }
}

} // namespace

std::array<uint8_t, 7> rtc_advance(const std::array<uint8_t, 7>& bcd, uint64_t seconds)
{
    unsigned v[7];
    for (unsigned i = 0; i < 7; ++i)
        v[i] = from_bcd(bcd[i]);
    enum { sec, min, hour, mday, wday, mon, year };
    const uint64_t days = count(v[hour], count(v[min], count(v[sec], seconds, 0, 59), 0, 59), 0, 23);
    count(v[wday], days, 1, 7);
    count_days(v[mday], v[mon], v[year], days);
    std::array<uint8_t, 7> out = bcd;
    for (unsigned i = 0; i < 7; ++i)
        if (v[i] != from_bcd(bcd[i]))
            out[i] = to_bcd(v[i]);
    return out;
}

namespace {
// Where the time register of each alarm register is (the weekday has none).
constexpr unsigned kAlarmSlot[6] = {0, 1, 2, 3, 5, 6};
} // namespace

Rtc::Rtc(SimClock& clock, InterruptController& intc, irq::Source alarm, irq::Source tick_source)
    : clock_(clock), intc_(intc), alarm_source_(alarm), tick_source_(tick_source),
      tick_timer_(clock, "RTC tick", event_priority::kRtcTick, [this] { tick(); }),
      alarm_timer_(clock, "RTC alarm", event_priority::kRtcAlarm, [this] { check_alarm(); })
{
    reset();
}

void Rtc::reset()
{
    written_ = kPowerOnTime;
    anchor_ = clock_.now();
    rtccon_ = rtcalm_ = rtcrst_ = ticnt_ = 0;
    alarm_ = {};
    next_tick_ = 0;
    tick_timer_.cancel();
    alarm_timer_.cancel();
}

// While CLKRST holds the divider in reset no second is counted.
uint64_t Rtc::elapsed() const
{
    return CLKRST.test(rtccon_) ? 0 : (clock_.now() - anchor_) / kPicosPerSecond;
}

std::array<uint8_t, 7> Rtc::time_registers() const { return rtc_advance(written_, elapsed()); }

// Folds the whole seconds counted so far into the stored fields, keeping
// the phase of the seconds.
void Rtc::settle()
{
    const uint64_t n = elapsed();
    written_ = rtc_advance(written_, n);
    anchor_ += n * kPicosPerSecond;
}

// Each tick is due one period after the last, whenever it was served.
void Rtc::tick()
{
    intc_.raise(tick_source_);
    next_tick_ += tick_period();
    tick_timer_.arm(next_tick_);
}

// SRSTEN: the seconds go to 0, and the minute counts on when they had
// reached the boundary SECCR selects.
void Rtc::round_seconds()
{
    settle();
    const unsigned seccr = SECCR.get(rtcrst_);
    const unsigned boundary = seccr >= 3 && seccr <= 5 ? 10 * seccr : 0;
    const bool carry = boundary && from_bcd(written_[kSec]) >= boundary;
    written_[kSec] = 0;
    if (carry)
        written_ = rtc_advance(written_, 60);
}

// The alarm is looked at every second, when the time registers change.
void Rtc::arm_alarm()
{
    if (ALMEN.test(rtcalm_) && ALARM_FIELDS.get(rtcalm_) != 0 && !CLKRST.test(rtccon_))
        alarm_timer_.arm(anchor_ + (elapsed() + 1) * kPicosPerSecond);
    else
        alarm_timer_.cancel();
}

void Rtc::check_alarm()
{
    const auto now = time_registers();
    bool match = true;
    for (unsigned i = 0; i < alarm_.size(); ++i)
        if ((ALARM_FIELDS.get(rtcalm_) >> i & 1) && alarm_[i] != now[kAlarmSlot[i]])
            match = false;
    if (match)
        intc_.raise(alarm_source_);
    arm_alarm();
}

// The stored register at `r` other than the time registers, or nullptr.
uint32_t* Rtc::control(uint32_t r)
{
    switch (r) {
    case RTCCON: return &rtccon_;
    case RTCALM: return &rtcalm_;
    case RTCRST: return &rtcrst_;
    case TICNT: return &ticnt_;
    default:
        if (r >= ALMSEC && r <= ALMYEAR && (r - ALMSEC) % 4 == 0)
            return &alarm_[(r - ALMSEC) / 4];
        return nullptr;
    }
}

uint32_t Rtc::read(uint32_t offset, unsigned size)
{
    const uint32_t r = offset & ~3u;
    uint32_t v = 0;
    if (is_time_register(r)) {
        v = narrow_read(time_registers()[(r - BCDSEC) / 4], offset, size);
    } else if (const uint32_t* reg = control(r)) {
        v = narrow_read(*reg, offset, size);
    } else {
        guest_error("read of unknown register", offset);
        return 0;
    }
    if (on_read)
        on_read(r);
    return v;
}

uint32_t Rtc::peek(uint32_t offset, unsigned size)
{
    const uint32_t r = offset & ~3u;
    if (is_time_register(r))
        return narrow_read(time_registers()[(r - BCDSEC) / 4], offset, size);
    if (const uint32_t* reg = control(r))
        return narrow_read(*reg, offset, size);
    return 0;
}

void Rtc::write(uint32_t offset, unsigned size, uint32_t value)
{
    const uint32_t r = offset & ~3u;
    if (is_time_register(r)) {
        if (!RTCEN.test(rtccon_)) {
            guest_error("time register written while RTCCON.RTCEN is 0 (ignored)", offset, value);
            return;
        }
        settle();
        const unsigned slot = (r - BCDSEC) / 4;
        written_[slot] = uint8_t(merge_write(written_[slot], offset, size, value) & kTimeBits[slot]);
        return;
    }
    switch (r) {
    case RTCCON: {
        settle();
        const bool was_held = CLKRST.test(rtccon_);
        rtccon_ = merge_write(rtccon_, offset, size, value) & kRtcconBits;
        if (was_held != CLKRST.test(rtccon_))
            anchor_ = clock_.now();   // the divider starts from 0 again
        arm_alarm();
        return;
    }
    case RTCRST: {
        const bool was_on = SRSTEN.test(rtcrst_);
        rtcrst_ = merge_write(rtcrst_, offset, size, value) & kRtcrstBits;
        if (!was_on && SRSTEN.test(rtcrst_))
            round_seconds();
        return;
    }
    case RTCALM:
        rtcalm_ = merge_write(rtcalm_, offset, size, value) & kRtcalmBits;
        arm_alarm();
        return;
    case TICNT:
        ticnt_ = merge_write(ticnt_, offset, size, value) & kTicntBits;
        if (TICK_ENABLE.test(ticnt_)) {
            next_tick_ = clock_.now() + tick_period();
            tick_timer_.arm(next_tick_);
        } else {
            tick_timer_.cancel();
        }
        return;
    default:
        if (uint32_t* alarm = control(r)) {
            *alarm = merge_write(*alarm, offset, size, value) & kTimeBits[kAlarmSlot[(r - ALMSEC) / 4]];
            return;
        }
        guest_error("write of unknown register", offset, value);
    }
}

} // namespace velora
