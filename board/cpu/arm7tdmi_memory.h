// Private to the ARM7TDMI core (arm7tdmi*.cpp, thumb.cpp): the members the
// run loops and the handlers inline, whose slow parts live in
// arm7tdmi_memory.cpp. The lazy clock, the region search, the loads and
// stores with their fast path to the first RAM region, and the register
// views the timing model reads.
#pragma once

#include "cpu/arm7tdmi.h"

#include <cstring>

namespace velora {

inline constexpr uint32_t kPageShift = 12;

// The registers as the timing model reads them: the core's r_, whose r15
// the loops keep as the running instruction reads it.
struct RegisterArray final : RegisterView {
    explicit RegisterArray(const uint32_t* r) : r(r) {}
    const uint32_t* r;
    uint32_t operator()(unsigned n) const override { return r[n]; }
};

// For costs that read no register (the 0 a fetch from nothing runs).
struct NoRegisters final : RegisterView {
    uint32_t operator()(unsigned) const override { return 0; }
};

// The clock is charged lazily: each instruction's quarter cycles count in
// cycles_, and the time of those not yet charged is added whenever
// something outside the CPU may look at the clock (a device access, the end
// of the run, an interrupt request that ends the slice).
inline void Arm7tdmiCpu::charge_clock()
{
    clock_.advance_by((cycles_ - charged_cycles_) * quarter_);
    charged_cycles_ = cycles_;
}

inline Arm7tdmiCpu::Region* Arm7tdmiCpu::region_at(uint32_t address)
{
    for (Region& r : regions_)
        if (address - r.base < r.size)
            return &r;
    return nullptr;
}

inline const Arm7tdmiCpu::Region* Arm7tdmiCpu::region_at(uint32_t address) const
{
    for (const Region& r : regions_)
        if (address - r.base < r.size)
            return &r;
    return nullptr;
}

inline Arm7tdmiCpu::Op* Arm7tdmiCpu::op_at(uint32_t address)
{
    Region* r = region_at(address);
    if (!r)
        return nullptr;
    return &r->ops[(address - r->base) >> 2];
}

// A device access or an interrupt request may have moved the slice end:
// the instruction ends the straight path so that the run loop looks at the
// clock again.
inline void Arm7tdmiCpu::request_resync()
{
    if (stop_ == Stop::None) {
        stop_ = Stop::Resync;
        next_pc_ = r_[15] - ((cpsr_ & kCpsrT) ? 2 : 4);   // unless the instruction goes on to branch
    }
}

// An access nothing answers: reported with the time after the instruction,
// as a device access sees it; the report may end the slice.
inline void Arm7tdmiCpu::empty_access(const char* what, uint32_t address, uint32_t value)
{
    charge_clock();
    bus_error(what, address, value);
    request_resync();
}

inline uint32_t Arm7tdmiCpu::load32(uint32_t address)
{
    address &= ~3u;
    const uint32_t offset = address - fast_.base;
    if (offset < fast_.data_size) [[likely]] {
        uint32_t v;
        std::memcpy(&v, fast_.host + offset, 4);
        return v;
    }
    return load_slow(address, 4);
}

inline uint32_t Arm7tdmiCpu::load16(uint32_t address)
{
    const uint32_t offset = address - fast_.base;
    if (offset < fast_.data_size) [[likely]] {
        uint16_t v;
        std::memcpy(&v, fast_.host + offset, 2);
        return v;
    }
    return load_slow(address, 2);
}

inline uint32_t Arm7tdmiCpu::load8(uint32_t address)
{
    const uint32_t offset = address - fast_.base;
    if (offset < fast_.data_size) [[likely]]
        return fast_.host[offset];
    return load_slow(address, 1);
}

inline bool Arm7tdmiCpu::watched_page(uint32_t address) const
{
    const uint32_t page = address >> kPageShift;
    return any_watch_ && (watch_pages_[page >> 3] >> (page & 7) & 1);
}

[[gnu::always_inline]] inline void Arm7tdmiCpu::store32(uint32_t address, uint32_t value)
{
    address &= ~3u;
    const uint32_t offset = address - fast_.base;
    if (offset < fast_.data_size) [[likely]] {
        std::memcpy(fast_.host + offset, &value, 4);
        if (const uint8_t code = fast_.code[offset >> kPageShift])
            forget_stored(fast_.ops, fast_.thumb_ops, code, offset, 4);
        return;
    }
    store_slow(address, 4, value);
}

[[gnu::always_inline]] inline void Arm7tdmiCpu::store16(uint32_t address, uint32_t value)
{
    const uint32_t offset = address - fast_.base;
    if (offset < fast_.data_size) [[likely]] {
        const uint16_t v = uint16_t(value);
        std::memcpy(fast_.host + offset, &v, 2);
        if (const uint8_t code = fast_.code[offset >> kPageShift])
            forget_stored(fast_.ops, fast_.thumb_ops, code, offset, 2);
        return;
    }
    store_slow(address, 2, value);
}

[[gnu::always_inline]] inline void Arm7tdmiCpu::store8(uint32_t address, uint32_t value)
{
    const uint32_t offset = address - fast_.base;
    if (offset < fast_.data_size) [[likely]] {
        fast_.host[offset] = uint8_t(value);
        if (const uint8_t code = fast_.code[offset >> kPageShift])
            forget_stored(fast_.ops, fast_.thumb_ops, code, offset, 1);
        return;
    }
    store_slow(address, 1, value);
}

} // namespace velora
