#include "s3c44b0x/intc.h"

namespace velora {

void InterruptController::reset()
{
    intcon_ = kIntconReset;
    intmod_ = 0;
    intmsk_ = kIntmskReset;
    i_pslv_ = 0;
    i_pmst_ = kIpmstReset;
    latched_ = 0;
    lines_ = 0;
    requests_ = 0;
    set_in_service(0);
}

const char* InterruptController::source_name(unsigned bit)
{
    static constexpr const char* kNames[kSources] = {
        "ADC",   "RTC",    "UTXD1",  "UTXD0",  "SIO",   "IIC",    "URXD1",  "URXD0",    "TIMER5",
        "TIMER4", "TIMER3", "TIMER2", "TIMER1", "TIMER0", "UERR01", "WDT",   "BDMA1",    "BDMA0",
        "ZDMA1", "ZDMA0",  "TICK",   "EINT4567", "EINT3", "EINT2", "EINT1", "EINT0",
    };
    return bit < kSources ? kNames[bit] : "?";
}

void InterruptController::take(unsigned bit) { set_in_service(in_service_ | (1u << bit)); }

void InterruptController::set_in_service(uint32_t bits)
{
    const uint32_t old = in_service_;
    in_service_ = bits;
    if (old != bits)
        for (auto& f : on_service_change)
            f(old, bits);
}

bool InterruptController::irq_asserted() const { return highest_irq() >= 0; }

int InterruptController::highest_irq() const
{
    if (INTCON_I.test(intcon_))   // IRQ disabled in the controller
        return -1;
    if (intmsk_ & BIT_GLOBAL)
        return -1;
    const uint32_t live = pending() & ~intmsk_ & ~intmod_ & kSourceMask;
    if (!live)
        return -1;
    return 31 - __builtin_clz(live);
}

bool InterruptController::fiq_asserted() const
{
    if (INTCON_F.test(intcon_) || (intmsk_ & BIT_GLOBAL))
        return false;
    return (pending() & ~intmsk_ & intmod_ & kSourceMask) != 0;
}

void InterruptController::raise(unsigned bit)
{
    latched_ |= 1u << bit;
    changed();
}

void InterruptController::set_line(unsigned bit, bool active)
{
    const uint32_t old = lines_;
    if (active)
        lines_ |= 1u << bit;
    else
        lines_ &= ~(1u << bit);
    if (old != lines_)
        changed();
}

void InterruptController::set_request(unsigned bit, bool active)
{
    const uint32_t b = 1u << bit;
    requests_ = active ? requests_ | b : requests_ & ~b;
    if (active && !(latched_ & b)) {
        latched_ |= b;
        changed();
    }
}

uint32_t InterruptController::read(uint32_t offset, unsigned size)
{
    uint32_t v = 0;
    switch (offset & ~3u) {
    case INTCON: v = intcon_; break;
    case INTPND: v = pending(); break;
    case INTMOD: v = intmod_; break;
    case INTMSK: v = intmsk_; break;
    case I_PSLV: v = i_pslv_; break;
    case I_PMST: v = i_pmst_; break;
    case I_CSLV: v = i_pslv_; break;
    case I_CMST: v = i_pmst_; break;
    case I_ISPR: v = pending() & ~intmsk_ & ~intmod_; break;
    case F_ISPR: v = pending() & ~intmsk_ & intmod_; break;
    case I_ISPC:
    case F_ISPC: guest_error("read of write-only register", offset); break;
    default: guest_error("read of unknown register", offset); break;
    }
    return narrow_read(v, offset, size);
}

void InterruptController::write(uint32_t offset, unsigned size, uint32_t value)
{
    switch (offset & ~3u) {
    case INTCON: intcon_ = merge_write(intcon_, offset, size, value) & kIntconBits; break;
    case INTMOD: intmod_ = merge_write(intmod_, offset, size, value) & kSourceMask; break;
    case INTMSK: intmsk_ = merge_write(intmsk_, offset, size, value) & (kSourceMask | BIT_GLOBAL); break;
    case I_PSLV: i_pslv_ = merge_write(i_pslv_, offset, size, value); break;
    case I_PMST: i_pmst_ = merge_write(i_pmst_, offset, size, value) & kIpmstBits; break;
    case I_ISPC:
    case F_ISPC: {
        const uint32_t cleared = merge_write(0, offset, size, value);
        latched_ = (latched_ & ~cleared) | requests_;
        set_in_service(in_service_ & ~cleared);
        break;
    }
    default: guest_error("write of unknown or read-only register", offset, value); return;
    }
    changed();
}

} // namespace velora
