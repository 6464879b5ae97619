// The board's 8-segment display: a byte latch in memory bank 1. Each bit
// drives one segment (bit 0 = a ... bit 6 = g, bit 7 = the point); the last
// byte written stays shown.
#pragma once

#include "device.h"
#include "event_log.h"

namespace velora {

class Segs : public MmioDevice {
public:
    static constexpr uint32_t kBase = 0x02140000;
    explicit Segs(EventLog& events) : events_(events) {}
    const char* name() const override { return "segs"; }
    uint32_t read(uint32_t, unsigned) override { return value_; }
    void write(uint32_t, unsigned, uint32_t value) override
    {
        value_ = uint8_t(value);
        written_ = true;
        events_.log("segs 0x%02x", value_);
    }
    void reset() { value_ = 0; written_ = false; }
    uint8_t value() const { return value_; }
    bool written() const { return written_; }

private:
    EventLog& events_;
    uint8_t value_ = 0;
    bool written_ = false;
};

} // namespace velora
