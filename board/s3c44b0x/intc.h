// S3C44B0X interrupt controller.
//
// Modelled: a pending bit per source (INTPND), latched when a source pulses
// its request even while masked, or held for as long as a level source keeps
// its line active, or latched again after each clear while a held request
// (the shared EINT4567 line) stays active; INTMSK with BIT_GLOBAL; INTMOD;
// INTCON's vectored/IRQ/FIQ bits; I_ISPC write-1-to-clear. The IRQ line to the CPU is asserted while an
// unmasked IRQ-mode source is pending and INTCON enables IRQ. When several are
// pending the highest bit number is served first.
// A source set to FIQ in INTMOD drives the FIQ line instead (INTCON bit 0
// clear enables it; FIQ is never vectored).
// Not modelled: the priority logic of I_PSLV/I_PMST (stored only), I_ISPR
// in-service tracking beyond mirroring the pending bits.
#pragma once

#include "sim/device.h"
#include "sim/field.h"

#include <functional>
#include <vector>

namespace velora {

class InterruptController : public MmioDevice {
public:
    static constexpr uint32_t kBase = 0x01e00000;
    enum Reg : uint32_t {
        INTCON = 0x00, INTPND = 0x04, INTMOD = 0x08, INTMSK = 0x0c,
        I_PSLV = 0x10, I_PMST = 0x14, I_CSLV = 0x18, I_CMST = 0x1c,
        I_ISPR = 0x20, I_ISPC = 0x24, F_ISPR = 0x38, F_ISPC = 0x3c,
    };
    static constexpr unsigned kSources = 26;
    static constexpr uint32_t kSourceMask = (1u << kSources) - 1;
    static constexpr uint32_t BIT_GLOBAL = 1u << 26;
    // INTCON: FIQ disabled, IRQ disabled, non-vectored mode.
    static constexpr Field INTCON_F{0}, INTCON_I{1}, INTCON_V{2};
    static constexpr uint32_t kIntconBits = 0x7, kIpmstBits = 0x3fff;
    static constexpr uint32_t kIntconReset = 0x7, kIntmskReset = 0x07ffffff, kIpmstReset = 0x1f;

    const char* name() const override { return "intc"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // A source's pulse: latches its pending bit.
    void raise(unsigned bit);
    // A level source: pending for as long as the line is held active.
    void set_line(unsigned bit, bool active);
    // A held request (the shared EINT4567 source while EXTINTPND has a flag
    // set): the pending bit is latched while it is active and latched again
    // at once when I_ISPC clears it; once the request drops, the latched bit
    // stays until I_ISPC clears it.
    void set_request(unsigned bit, bool active);

    uint32_t pending() const { return (latched_ | lines_) & kSourceMask; }
    uint32_t mask() const { return intmsk_; }
    InterruptController() { reset(); }
    bool irq_asserted() const;
    // Highest pending unmasked IRQ source, or -1.
    int highest_irq() const;
    // The FIQ line: a pending unmasked FIQ-mode source with FIQ enabled.
    bool fiq_asserted() const;
    bool vectored() const { return !INTCON_V.test(intcon_); }

    // Called whenever the IRQ line may have changed.
    std::function<void()> on_change;

    // In-service sources: a source is in service from the CPU taking its
    // request (take()) until its handler clears it in I_ISPC.
    void take(unsigned bit);
    uint32_t in_service() const { return in_service_; }
    // Each is called with (old, new) in-service bits when they change (a
    // waveform recorder).
    std::vector<std::function<void(uint32_t, uint32_t)>> on_service_change;

    // The name of a source after its INTPND bit ("TICK", "TIMER4", "EINT1").
    static const char* source_name(unsigned bit);

private:
    void changed() { if (on_change) on_change(); }
    void set_in_service(uint32_t bits);

    uint32_t intcon_ = 0;
    uint32_t intmod_ = 0;
    uint32_t intmsk_ = 0;
    uint32_t i_pslv_ = 0;
    uint32_t i_pmst_ = 0;
    uint32_t latched_ = 0;
    uint32_t lines_ = 0;
    uint32_t requests_ = 0;
    uint32_t in_service_ = 0;
};

} // namespace velora
