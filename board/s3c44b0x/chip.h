// The S3C44B0X: the on-chip blocks the board models, at their places in the
// chip's register space 0x01c00000-0x01ffffff. The chip owns its blocks,
// lists where each is mapped (the unassigned remainder of the space
// included, so a stray access there is reported rather than taken as an
// abort) and resets them all.
#pragma once

#include "s3c44b0x/adc.h"
#include "s3c44b0x/clkpower.h"
#include "s3c44b0x/intc.h"
#include "s3c44b0x/io_ports.h"
#include "s3c44b0x/lcd_controller.h"
#include "s3c44b0x/memctl.h"
#include "s3c44b0x/pwm_timers.h"
#include "s3c44b0x/rtc.h"
#include "s3c44b0x/syscfg.h"
#include "s3c44b0x/uart.h"
#include "s3c44b0x/unmodelled.h"
#include "s3c44b0x/watchdog.h"
#include "sim/device.h"
#include "sim/event_log.h"
#include "sim/register_file.h"
#include "sim/sim_clock.h"

#include <deque>
#include <vector>

namespace velora {

struct Mapping {
    uint32_t base, size;
    MmioDevice* device;
};

class Chip {
public:
    static constexpr uint32_t kRegistersBase = 0x01c00000;
    static constexpr uint32_t kRegistersEnd = 0x02000000;
    static constexpr uint32_t kBlockSize = 0x1000;
    static constexpr uint32_t kSyscfgBase = 0x01c00000;
    static constexpr uint32_t kSbusconBase = 0x01c40000;
    static constexpr uint32_t kMemoryControllerBase = 0x01c80000;

    // The LCD controller reads its frame from the board's RAM.
    Chip(SimClock& clock, EventLog& events, GuestErrorLog& errors, const uint8_t* ram, uint32_t ram_base,
         uint32_t ram_size);
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // Every block to its power-on state.
    void reset();
    // The chip's reset pin (or the watchdog): every block but the RTC, which
    // runs on its own battery and keeps its time, alarm and tick.
    void system_reset();
    // Where the blocks are, in ascending address order, covering the whole
    // register space.
    const std::vector<Mapping>& mappings() const { return mappings_; }

    InterruptController& intc() { return intc_; }
    ClockPower& clkpower() { return clkpower_; }
    const ClockPower& clkpower() const { return clkpower_; }
    PwmTimers& timers() { return timers_; }
    Uart& uart() { return uart0_; }
    Uart& uart1() { return uart1_; }
    IoPorts& ports() { return ports_; }
    const IoPorts& ports() const { return ports_; }
    LcdController& lcd() { return lcd_; }
    const LcdController& lcd() const { return lcd_; }
    Rtc& rtc() { return rtc_; }
    Watchdog& watchdog() { return watchdog_; }
    const Watchdog& watchdog() const { return watchdog_; }
    Adc& adc() { return adc_; }
    const Adc& adc() const { return adc_; }
    SystemConfig& syscfg() { return syscfg_; }
    MemoryController& memctl() { return memctl_; }

private:
    InterruptController intc_;
    ClockPower clkpower_;
    PwmTimers timers_;
    Uart uart0_;
    Uart uart1_;
    IoPorts ports_;
    LcdController lcd_;
    Rtc rtc_;
    // The boot code leaves the watchdog as the chip resets it, running.
    Watchdog watchdog_;
    Adc adc_;
    UnmodelledBlock zdma_ = UnmodelledBlock::zdma(), bdma_ = UnmodelledBlock::bdma(), iic_ = UnmodelledBlock::iic(),
                    iis_ = UnmodelledBlock::iis(), sio_ = UnmodelledBlock::sio();
    SystemConfig syscfg_;
    RegisterFile sbus_{"sbuscon"};
    MemoryController memctl_;
    std::deque<Unassigned> unassigned_;
    std::vector<Mapping> mappings_;
};

} // namespace velora
