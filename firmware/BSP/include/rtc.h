// Real-time clock: date and time as plain numbers, and the tick interrupt.
#ifndef RTC_H
#define RTC_H

#include "common_types.h"

typedef struct {
    uint8 sec;
    uint8 min;
    uint8 hour;
    uint8 mday;     // day of the month
    uint8 wday;     // day of the week
    uint8 mon;
    uint8 year;     // two digits
} rtc_time_t;

#ifdef __cplusplus
extern "C" {
#endif

void rtc_init(void);
void rtc_puttime(const rtc_time_t *rtc_time);
void rtc_gettime(rtc_time_t *rtc_time);
// Installs isr on the tick and starts it: one tick every (n + 1) / 128 s,
// n the low seven bits of tick_count.
void rtc_open(void (*isr)(void), uint8 tick_count);
void rtc_close(void);

#ifdef __cplusplus
}
#endif

#endif
