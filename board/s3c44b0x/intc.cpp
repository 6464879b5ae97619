/*
 * Collects interrupt requests, picks the one to serve and records what is in service. Devices
 * report through raise(), set_line() and set_request(). highest_irq() and highest_fiq() filter the
 * pending sources by mask and mode, then choose() walks the units in master order and each unit's
 * sources in slave order. take() marks an IRQ source in service and may rotate those orders; a
 * write of I_ISPC or F_ISPC ends the service and clears the latch.
 */
#include "s3c44b0x/intc.h"

namespace velora {

namespace {
// The byte of I_PSLV/I_CSLV that orders slave unit `unit` (mGA in [31:24]).
constexpr unsigned slave_shift(unsigned unit) { return 24 - 8 * unit; }
}

void InterruptController::reset()
{
    intcon_ = kIntconReset;
    intmod_ = 0;
    intmsk_ = kIntmskReset;
    i_pslv_ = kIpslvReset;
    i_pmst_ = kIpmstReset;
    // Decodes i_pslv_ and i_pmst_, so it has to follow their assignment.
    restart_orders();
    latched_ = 0;
    lines_ = 0;
    requests_ = 0;
    // Goes through set_service() so that listeners hear of services the reset ends.
    set_service(0, 0);
}

const char* InterruptController::source_name(unsigned bit)
{
    static constexpr const char* kNames[kSources] = {
#define VELORA_SOURCE_NAME(name) #name,
        VELORA_INTERRUPT_SOURCES(VELORA_SOURCE_NAME)
#undef VELORA_SOURCE_NAME
    };
    return bit < kSources ? kNames[bit] : "?";
}

// Reads four 2-bit codes, the first rank in the top bits, and drops repeats; codes not listed
// follow in ascending order. 0x1b gives 0, 1, 2, 3 and 0xf0 gives 3, 0, 1, 2. The result always
// holds each code once, which rotate_past() depends on.
InterruptController::Order InterruptController::decode(uint32_t byte)
{
    Order order{};
    unsigned n = 0;
    bool listed[4] = {};
    for (unsigned rank = 0; rank < 4; ++rank) {
        const unsigned code = byte >> (6 - 2 * rank) & 3;
        if (!listed[code]) {
            listed[code] = true;
            order[n++] = uint8_t(code);
        }
    }
    for (unsigned code = 0; code < 4; ++code)
        if (!listed[code])
            order[n++] = uint8_t(code);
    return order;
}

// The order 1, 2, 3, 0 becomes 0x6c.
uint32_t InterruptController::encode(const Order& order)
{
    uint32_t byte = 0;
    for (unsigned rank = 0; rank < 4; ++rank)
        byte |= uint32_t(order[rank]) << (6 - 2 * rank);
    return byte;
}

// The one served goes last, the one after it leads.
void InterruptController::rotate_past(Order& order, unsigned served)
{
    // The search has no bound of its own: served must be below 4 and present in the order. Serving
    // 1 in 0, 1, 2, 3 leaves 2, 3, 0, 1.
    unsigned at = 0;
    while (order[at] != served)
        ++at;
    Order turned{};
    for (unsigned i = 0; i < 4; ++i)
        turned[i] = order[(at + 1 + i) % 4];
    order = turned;
}

void InterruptController::restart_orders()
{
    for (unsigned unit = 0; unit < kUnits; ++unit)
        slave_order_[unit] = decode(i_pslv_ >> slave_shift(unit) & 0xff);
    master_order_ = decode(PMST_ORDER.get(i_pmst_));
}

int InterruptController::choose(uint32_t candidates) const
{
    if (!candidates)
        return -1;
    for (unsigned rank = 0; rank < 4; ++rank) {
        const auto& unit = kUnitSources[master_order_[rank]];
        for (unsigned slave : slave_order_[master_order_[rank]])
            if (candidates & irq::bit(unit[slave]))
                return int(unit[slave]);
        // Sources from the fifth on have no place in the slave order; they rank below the unit's
        // first four, in table order.
        for (unsigned fixed = 4; fixed < kPerUnit; ++fixed)
            if (candidates & irq::bit(unit[fixed]))
                return int(unit[fixed]);
    }
    if (candidates & irq::bit(irq::RTC))
        return int(irq::RTC);
    // Answered without a test, so callers must pass only bits within kSourceMask.
    return int(irq::ADC);
}

int InterruptController::highest_irq() const
{
    if (INTCON_I.test(intcon_) || (intmsk_ & BIT_GLOBAL))
        return -1;
    // A source's INTMOD bit sends it to one line only: clear for IRQ here, set for FIQ in
    // highest_fiq().
    return choose(pending() & ~intmsk_ & ~intmod_ & kSourceMask);
}

int InterruptController::highest_fiq() const
{
    if (INTCON_F.test(intcon_) || (intmsk_ & BIT_GLOBAL))
        return -1;
    return choose(pending() & ~intmsk_ & intmod_ & kSourceMask);
}

void InterruptController::take(unsigned bit)
{
    set_service(irq_service_ | (1u << bit), fiq_service_);
    for (unsigned unit = 0; unit < kUnits; ++unit)
        for (unsigned slave = 0; slave < kPerUnit; ++slave) {
            if (kUnitSources[unit][slave] != bit)
                continue;
            // Unit 0's mode bit is the highest of the four, and a set bit keeps that unit's order
            // fixed. Slaves from 4 on must not reach rotate_past(), whose search would not find
            // them.
            if (slave < 4 && !(PMST_S.get(i_pmst_) >> (3 - unit) & 1))
                rotate_past(slave_order_[unit], slave);
            if (!PMST_M.test(i_pmst_))
                rotate_past(master_order_, unit);
            return;
        }
}

// Unlike take(), this leaves the priority orders alone.
void InterruptController::take_fiq(unsigned bit) { set_service(irq_service_, fiq_service_ | (1u << bit)); }

void InterruptController::set_service(uint32_t irq_bits, uint32_t fiq_bits)
{
    const uint32_t old = in_service();
    irq_service_ = irq_bits;
    fiq_service_ = fiq_bits;
    if (old != in_service())
        for (auto& f : on_service_change)
            f(old, in_service());
}

void InterruptController::raise(unsigned bit)
{
    // The latch outlasts the event and stays until a write of I_ISPC or F_ISPC, or a reset.
    latched_ |= 1u << bit;
    changed();
}

void InterruptController::set_line(unsigned bit, bool active)
{
    // A line is a level kept apart from the latch: it goes away when the device drops it, without
    // a clear by the program.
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
    // Withdrawing a request does not clear what it latched; it only stops the request from
    // latching again after a clear.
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
    case I_CSLV:
        // Shows the orders as rotated so far, whereas I_PSLV returns the value written.
        for (unsigned unit = 0; unit < kUnits; ++unit)
            v |= encode(slave_order_[unit]) << slave_shift(unit);
        break;
    case I_CMST: v = encode(master_order_); break;
    case I_ISPR: v = irq_service_; break;
    case F_ISPR: v = fiq_service_; break;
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
    case I_PSLV:
        i_pslv_ = merge_write(i_pslv_, offset, size, value);
        // Any write here, even of the same value, discards the rotation of every unit and of the
        // master order.
        restart_orders();
        break;
    case I_PMST:
        i_pmst_ = merge_write(i_pmst_, offset, size, value) & kIpmstBits;
        restart_orders();
        break;
    case I_ISPC:
    case F_ISPC: {
        const uint32_t cleared = merge_write(0, offset, size, value) & kSourceMask;
        // A request still active is latched again at once, so clearing it before the device is
        // satisfied leaves it pending.
        latched_ = (latched_ & ~cleared) | requests_;
        if ((offset & ~3u) == I_ISPC)
            set_service(irq_service_ & ~cleared, fiq_service_);
        else
            set_service(irq_service_, fiq_service_ & ~cleared);
        break;
    }
    default: guest_error("write of unknown or read-only register", offset, value); return;
    }
    changed();
}

} // namespace velora
