// S3C44B0X interrupt controller.
//
// Modelled, all of it:
// - A pending bit per source (INTPND), latched when a source pulses its
//   request even while masked, or held for as long as a level source keeps
//   its line active, or latched again after each clear while a held request
//   (the shared EINT4567 line) stays active; INTMSK with BIT_GLOBAL; INTMOD;
//   INTCON's vectored/IRQ/FIQ bits; I_ISPC/F_ISPC write-1-to-clear.
// - The IRQ line to the CPU is asserted while an unmasked IRQ-mode source is
//   pending and INTCON enables IRQ; a source set to FIQ in INTMOD drives the
//   FIQ line instead (INTCON bit 0 clear enables it; FIQ is never vectored).
// - The priority generator picks the source the CPU is given, in vectored and
//   non-vectored mode alike. Four slave units (mGA..mGD) of six sources
//   each: four with programmable priority (sGA..sGD, ordered by the unit's
//   byte of I_PSLV) and two fixed ones below them (kA above kB). The master
//   unit orders the four slave units by I_PMST[7:0], then RTC, then ADC.
//   Each byte lists the four in priority order, two bits each, first in
//   [7:6]: 0x1b is A, B, C, D (the reset order, EINT0 first of all), 0xe4
//   D, C, B, A. A code a byte repeats takes the first place it is listed
//   at; one it leaves out comes after the listed ones.
// - I_PMST's mode bits, M [12] for the master and S [11:8] for mGA..mGD: 1
//   keeps the programmed order (fixed), 0 rotates it: each time the CPU takes
//   a source, the one served moves to the last place of its unit and the one
//   after it leads. I_CSLV/I_CMST read the order in force; writing
//   I_PSLV/I_PMST restarts from the programmed one.
// - I_ISPR/F_ISPR: the sources in service, each set when the CPU takes its
//   request and cleared when its handler writes its bit to I_ISPC/F_ISPC
//   (which clears the pending bit too).
#pragma once

#include "sim/device.h"
#include "sim/field.h"

#include <array>
#include <functional>
#include <vector>

// The chip's interrupt sources, each at its bit of INTPND (the first is bit 0).
#define VELORA_INTERRUPT_SOURCES(X)                                                                         \
    X(ADC) X(RTC) X(UTXD1) X(UTXD0) X(SIO) X(IIC) X(URXD1) X(URXD0) X(TIMER5) X(TIMER4) X(TIMER3) X(TIMER2) \
    X(TIMER1) X(TIMER0) X(UERR01) X(WDT) X(BDMA1) X(BDMA0) X(ZDMA1) X(ZDMA0) X(TICK) X(EINT4567) X(EINT3)  \
    X(EINT2) X(EINT1) X(EINT0)

namespace velora {

namespace irq {
enum Source : unsigned {
#define VELORA_SOURCE_ENUM(name) name,
    VELORA_INTERRUPT_SOURCES(VELORA_SOURCE_ENUM)
#undef VELORA_SOURCE_ENUM
    kCount
};
// The source's bit in INTPND, INTMSK, INTMOD, I_ISPR and I_ISPC.
constexpr uint32_t bit(Source s) { return 1u << unsigned(s); }
} // namespace irq

class InterruptController : public MmioDevice {
public:
    static constexpr uint32_t kBase = 0x01e00000;
    enum Reg : uint32_t {
        INTCON = 0x00, INTPND = 0x04, INTMOD = 0x08, INTMSK = 0x0c,
        I_PSLV = 0x10, I_PMST = 0x14, I_CSLV = 0x18, I_CMST = 0x1c,
        I_ISPR = 0x20, I_ISPC = 0x24, F_ISPR = 0x38, F_ISPC = 0x3c,
    };
    static constexpr unsigned kSources = irq::kCount;
    static_assert(kSources == 26);
    static constexpr uint32_t kSourceMask = (1u << kSources) - 1;
    static constexpr uint32_t BIT_GLOBAL = 1u << 26;
    // INTCON: FIQ disabled, IRQ disabled, non-vectored mode.
    static constexpr Field INTCON_F{0}, INTCON_I{1}, INTCON_V{2};
    // I_PMST: the master's order, the slave units' modes (mGD at bit 8, mGA
    // at bit 11) and the master's mode.
    static constexpr Field PMST_ORDER{0, 8}, PMST_S{8, 4}, PMST_M{12};
    static constexpr uint32_t kIntconBits = 0x7, kIpmstBits = 0x1fff;
    static constexpr uint32_t kIntconReset = 0x7, kIntmskReset = 0x07ffffff;
    static constexpr uint32_t kIpslvReset = 0x1b1b1b1b, kIpmstReset = 0x1f1b;
    // The slave units' sources: sGA..sGD, then the fixed kA and kB.
    static constexpr unsigned kUnits = 4, kPerUnit = 6;
    static constexpr irq::Source kUnitSources[kUnits][kPerUnit] = {
        {irq::EINT0, irq::EINT1, irq::EINT2, irq::EINT3, irq::EINT4567, irq::TICK},
        {irq::ZDMA0, irq::ZDMA1, irq::BDMA0, irq::BDMA1, irq::WDT, irq::UERR01},
        {irq::TIMER0, irq::TIMER1, irq::TIMER2, irq::TIMER3, irq::TIMER4, irq::TIMER5},
        {irq::URXD0, irq::URXD1, irq::IIC, irq::SIO, irq::UTXD0, irq::UTXD1},
    };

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
    bool irq_asserted() const { return highest_irq() >= 0; }
    // The pending unmasked IRQ source the priority logic gives the CPU, or -1.
    int highest_irq() const;
    // The FIQ line: a pending unmasked FIQ-mode source with FIQ enabled.
    bool fiq_asserted() const { return highest_fiq() >= 0; }
    // The pending unmasked FIQ-mode source of highest priority, or -1.
    int highest_fiq() const;
    bool vectored() const { return !INTCON_V.test(intcon_); }

    // Called whenever the IRQ line may have changed.
    std::function<void()> on_change;

    // In-service sources: a source is in service from the CPU taking its
    // request (take() for IRQ, take_fiq() for FIQ) until its handler clears
    // it in I_ISPC (F_ISPC). Taking an IRQ moves the priorities on in
    // rotating mode.
    void take(unsigned bit);
    void take_fiq(unsigned bit);
    uint32_t in_service() const { return irq_service_ | fiq_service_; }
    // Each is called with (old, new) in-service bits when they change (a
    // waveform recorder).
    std::vector<std::function<void(uint32_t, uint32_t)>> on_service_change;

    // The name of a source after its INTPND bit ("TICK", "TIMER4", "EINT1").
    static const char* source_name(unsigned bit);

private:
    using Order = std::array<uint8_t, 4>;
    static Order decode(uint32_t byte);
    static uint32_t encode(const Order& order);
    static void rotate_past(Order& order, unsigned served);
    int choose(uint32_t candidates) const;
    void restart_orders();
    void changed() { if (on_change) on_change(); }
    void set_service(uint32_t irq_bits, uint32_t fiq_bits);

    uint32_t intcon_ = 0;
    uint32_t intmod_ = 0;
    uint32_t intmsk_ = 0;
    uint32_t i_pslv_ = 0;
    uint32_t i_pmst_ = 0;
    std::array<Order, kUnits> slave_order_{};   // I_CSLV, mGA first
    Order master_order_{};                      // I_CMST
    uint32_t latched_ = 0;
    uint32_t lines_ = 0;
    uint32_t requests_ = 0;
    uint32_t irq_service_ = 0;
    uint32_t fiq_service_ = 0;
};

} // namespace velora
