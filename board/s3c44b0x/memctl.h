// S3C44B0X memory controller: the bus width and timing of the eight banks.
//
// Modelled: BWSCON (the width of each bank; DW0, bits 2:1, reads the OM pins,
// which the S3CEV40 ties for its 16-bit boot flash, and cannot be written),
// BANKCON0-7 (ROM/SRAM access times; banks 6 and 7 also DRAM or SDRAM, the
// chip's reset value making them SDRAM), REFRESH, BANKSIZE, MRSRB6/MRSRB7
// (the SDRAM's CAS latency), with the chip's reset values (MRSRBn, undefined
// on the chip, reads CAS latency 2). What they mean for the time of an
// access is the CPU's timing model (cpu/timing.h); the board hands the
// registers to it after every write (on_change).
// Not modelled: the wait pin (WSn, no device of the board drives it), UB/LB
// (STn), BANKSIZE's effect on where bank 7 starts, the SDRAM's self-refresh.
#pragma once

#include "sim/device.h"
#include "sim/field.h"

#include <functional>

namespace velora {

class MemoryController : public MmioDevice {
public:
    static constexpr uint32_t kBase = 0x01c80000;
    enum Reg : uint32_t {
        BWSCON = 0x00,
        BANKCON0 = 0x04,   // BANKCON1-7 follow, 4 bytes apart
        REFRESH = 0x24,
        BANKSIZE = 0x28,
        MRSRB6 = 0x2c,
        MRSRB7 = 0x30,
    };
    static constexpr Field DW0{1, 2};
    static constexpr uint32_t kOmPins = 0x2;   // DW0 = 01: 16-bit boot ROM
    static constexpr uint32_t kResetBankcon = 0x0700, kResetBankcon67 = 0x18008;
    static constexpr uint32_t kResetRefresh = 0xac0000, kResetMrsr = 0x20;

    MemoryController() { reset(); }
    const char* name() const override { return "memory controller"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    uint32_t bwscon() const { return bwscon_; }
    uint32_t bankcon(unsigned bank) const { return bankcon_[bank]; }
    uint32_t refresh() const { return refresh_; }
    uint32_t banksize() const { return banksize_; }
    uint32_t mrsrb6() const { return mrsrb6_; }
    uint32_t mrsrb7() const { return mrsrb7_; }

    std::function<void()> on_change;

private:
    uint32_t bwscon_ = 0;
    uint32_t bankcon_[8] = {};
    uint32_t refresh_ = 0, banksize_ = 0, mrsrb6_ = 0, mrsrb7_ = 0;
};

} // namespace velora
