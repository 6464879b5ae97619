// The board's 8-segment display: a byte latch in memory bank 1. Each bit
// drives one segment (bit 0 = a ... bit 6 = g, bit 7 = the point), a 1 bit
// lighting it; the last byte written stays shown. Every write is logged
// ("segs 0x75").
#pragma once

#include "sim/device.h"
#include "sim/event_log.h"

#include <array>
#include <functional>
#include <vector>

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
        for (auto& f : on_write)
            f(value_);
    }
    void reset() override { value_ = 0; written_ = false; }
    uint8_t value() const { return value_; }

    // Segments in bit order: a (top), b (top right), c (bottom right),
    // d (bottom), e (bottom left), f (top left), g (middle), dp (point).
    enum Segment : unsigned { a, b, c, d, e, f, g, dp };
    static constexpr unsigned kSegments = 8;
    static constexpr const char* kSegmentNames[kSegments] = {"a", "b", "c", "d", "e", "f", "g", "dp"};
    bool lit(Segment s) const { return value_ >> s & 1; }
    // Which segments are lit, indexed by Segment.
    std::array<bool, kSegments> lit_segments() const
    {
        std::array<bool, kSegments> on{};
        for (unsigned s = 0; s < kSegments; ++s)
            on[s] = lit(Segment(s));
        return on;
    }
    bool written() const { return written_; }
    // Each is called with the byte after every write.
    std::vector<std::function<void(uint8_t)>> on_write;

private:
    EventLog& events_;
    uint8_t value_ = 0;
    bool written_ = false;
};

} // namespace velora
