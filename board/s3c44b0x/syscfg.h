// S3C44B0X system configuration: the cache and write buffer.
//
// Modelled: SYSCFG (SE, CM: cache off, 4 KB cache with 4 KB internal SRAM,
// 8 KB cache; WE, the write buffer; RSE, DA stored), NCACHBE0 and NCACHBE1
// (the two non-cacheable areas, start and end in 4 KiB pages), with the
// chip's reset values (SYSCFG 0x01: cache and write buffer off). What they do
// to the time of an access is the CPU's timing model (cpu/timing.h); the
// board hands them to it after every write (on_change).
// Not modelled: the stall options' effect; the cache's contents are never
// stale (the model changes time, not data).
#pragma once

#include "sim/device.h"
#include "sim/field.h"

#include <functional>

namespace velora {

class SystemConfig : public MmioDevice {
public:
    static constexpr uint32_t kBase = 0x01c00000;
    enum Reg : uint32_t { SYSCFG = 0x0, NCACHBE0 = 0x4, NCACHBE1 = 0x8 };
    static constexpr Field SE{0};
    static constexpr Field CM{1, 2};   // 0 off, 1 half cache, 3 (and 2) whole cache
    static constexpr Field WE{3};
    static constexpr uint32_t kSyscfgBits = 0x3f, kResetSyscfg = 0x01;

    SystemConfig() { reset(); }
    const char* name() const override { return "syscfg"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    uint32_t syscfg() const { return syscfg_; }
    uint32_t ncachbe(unsigned area) const { return ncachbe_[area]; }

    std::function<void()> on_change;

private:
    uint32_t syscfg_ = kResetSyscfg;
    uint32_t ncachbe_[2] = {};
};

} // namespace velora
