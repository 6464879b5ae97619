// Real-time clock: BCD time registers to and from plain numbers, and the
// periodic tick interrupt.
#include "rtc.h"
#include "system.h"

static constexpr uint32 RTCCON_ACCESS = 1u << 0;
static constexpr uint32 TICNT_ENABLE = 1u << 7;
static constexpr uint32 TICNT_COUNT = 0x7f;
static constexpr uint32 TICNT_OFF = ~TICNT_ENABLE;   // 0xffffff7f

static constexpr uint32 to_bcd(uint8 v)
{
    return (v / 10u) * 16u + v % 10u;
}

static constexpr uint8 from_bcd(uint32 r)
{
    return static_cast<uint8>(((r & 0xf0) >> 4) * 10 + (r & 0x0f));
}

static_assert(to_bcd(59) == 0x59 && to_bcd(7) == 0x07 && from_bcd(0x31) == 31);

// Time register access off again: RTCCON read, written back as 0.
static void rtc_access_off(void)
{
    RTCCON = RTCCON & 0u;
}

static void rtc_read_fields(rtc_time_t *rtc_time)
{
    rtc_time->year = from_bcd(BCDYEAR);
    rtc_time->mon = from_bcd(BCDMON);
    rtc_time->wday = from_bcd(BCDDATE);
    rtc_time->mday = from_bcd(BCDDAY);
    rtc_time->hour = from_bcd(BCDHOUR);
    rtc_time->min = from_bcd(BCDMIN);
    rtc_time->sec = from_bcd(BCDSEC);
}

extern "C" {

// Start-up date and time: year 13, month 1, day 3, weekday 1, 00:00:00;
// alarm and tick off.
void rtc_init(void)
{
    TICNT = 0;
    RTCALM = 0;
    RTCRST = 0;
    RTCCON = RTCCON_ACCESS;
    BCDYEAR = 0x13;         // the two-digit register of year 2013
    BCDMON = 0x01;
    BCDDAY = 0x03;
    BCDDATE = 0x01;
    BCDHOUR = 0;
    BCDMIN = 0;
    BCDSEC = 0;
    ALMYEAR = 0;
    ALMMON = 0;
    ALMDAY = 0;
    ALMHOUR = 0;
    ALMMIN = 0;
    ALMSEC = 0;
    rtc_access_off();
}

// wday is written unconverted; the caller keeps every field in range.
void rtc_puttime(const rtc_time_t *rtc_time)
{
    RTCCON = RTCCON | RTCCON_ACCESS;
    BCDYEAR = to_bcd(rtc_time->year);
    BCDMON = to_bcd(rtc_time->mon);
    BCDDATE = rtc_time->wday;
    BCDDAY = to_bcd(rtc_time->mday);
    BCDHOUR = to_bcd(rtc_time->hour);
    BCDMIN = to_bcd(rtc_time->min);
    BCDSEC = to_bcd(rtc_time->sec);
    rtc_access_off();
}

// Seconds read as 0 may mean the other fields were read just before a
// carry: then all seven are read once more.
void rtc_gettime(rtc_time_t *rtc_time)
{
    RTCCON = RTCCON | RTCCON_ACCESS;
    rtc_read_fields(rtc_time);
    if (rtc_time->sec == 0) {
        rtc_read_fields(rtc_time);
    }
    rtc_access_off();
}

// Handler in place and source unmasked before the tick starts.
void rtc_open(void (*isr)(void), uint8 tick_count)
{
    SYS_INSTALL_ISR(pISR_TICK, isr);
    I_ISPC = BIT_TICK;
    sys_clear_bits(INTMSK, BIT_GLOBAL | BIT_TICK);
    TICNT = TICNT_ENABLE | (tick_count & TICNT_COUNT);
}

// Also masks every other source (BIT_GLOBAL) until the next _open.
void rtc_close(void)
{
    TICNT = TICNT_OFF;
    sys_set_bits(INTMSK, BIT_GLOBAL | BIT_TICK);
    SYS_INSTALL_ISR(pISR_TICK, isr_TICK_dummy);
}

}
