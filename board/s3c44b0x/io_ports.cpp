#include "s3c44b0x/io_ports.h"

namespace velora {

namespace {
enum Trigger : unsigned { kLowLevel = 0, kHighLevel = 1 };
bool is_level(unsigned t) { return t <= kHighLevel; }
bool level_active(unsigned t, bool level) { return t == kLowLevel ? !level : level; }
bool edge_fires(unsigned t, bool old_level, bool level)
{
    // Level codes must leave here, since t >> 1 would be 0 for them and reach the default case as
    // if they fired on both edges.
    if (old_level == level || is_level(t))
        return false;
    const bool falling = old_level && !level;
    switch (t >> 1) {
    case 1: return falling;        // 01x
    case 2: return !falling;       // 10x
    default: return true;          // 11x
    }
}
} // namespace

IoPorts::IoPorts(InterruptController& intc, const std::array<irq::Source, 4>& eint, irq::Source eint4567)
    : intc_(intc), eint_(eint), eint4567_(eint4567)
{
    reset();
}

void IoPorts::reset()
{
    regs_ = {};
    for (unsigned p = 0; p < kPorts; ++p) {
        regs_[p].con = kPconReset[p];
        // Undriven pins start high, so port A's ten pins read 0x3ff once they are inputs.
        input_[p] = (1u << kPins[p]) - 1;
    }
    spucr_ = kSpucrReset;
    extint_ = extintpnd_ = 0;
}

uint32_t IoPorts::output_mask(Port port) const
{
    const uint32_t con = regs_[port].con;
    uint32_t mask = 0;
    for (unsigned pin = 0; pin < kPins[port]; ++pin) {
        bool out;
        if (port == A || port == B)
            out = PCON_AB.at(pin, 1).get(con) == 0;
        else if (port == F && pin >= 5)
            out = PCON_F_HIGH.at(pin - 5, 3).get(con) == kOutput;
        else
            out = PCON_PIN.at(pin, 2).get(con) == kOutput;
        if (out)
            mask |= 1u << pin;
    }
    return mask;
}

uint32_t IoPorts::pin_levels(Port port) const
{
    const uint32_t out = output_mask(port);
    // With out = 0x0f, dat = 0x05 and input_ = 0xf0 the result is 0xf5: the low half comes from
    // the latch, the high half from the driven levels.
    return ((regs_[port].dat & out) | (input_[port] & ~out)) & ((1u << kPins[port]) - 1);
}

bool IoPorts::eint_function(unsigned line) const
{
    return PCON_PIN.at(line, 2).get(regs_[G].con) == kFunction2;
}

void IoPorts::set_pending(unsigned line)
{
    if (line < 4) {
        intc_.raise(eint_[line]);
    } else {
        extintpnd_ |= 1u << (line - 4);
        request_shared();
    }
}

// The shared source is requested while any of its lines has its flag set in
// EXTINTPND: a handler must clear the flag before I_ISPC, or it is entered
// again.
void IoPorts::request_shared() { intc_.set_request(eint4567_, extintpnd_ != 0); }

// Level-triggered lines keep their request for as long as the level holds.
void IoPorts::update_levels()
{
    for (unsigned line = 0; line < 8; ++line) {
        // A pin taken out of its EINT function counts as inactive, so a PCONG write alone can
        // release a level request.
        const bool active = eint_function(line) && is_level(trigger(line)) &&
                            level_active(trigger(line), input_level(G, line));
        if (line < 4) {
            intc_.set_line(eint_[line], active);
        } else if (active) {
            extintpnd_ |= 1u << (line - 4);
        }
    }
    request_shared();
}

void IoPorts::line_changed(unsigned line, bool old_level, bool level)
{
    if (eint_function(line) && edge_fires(trigger(line), old_level, level))
        set_pending(line);
    update_levels();
}

void IoPorts::drive(Port port, unsigned pin, bool level)
{
    const bool old = input_level(port, pin);
    if (level)
        input_[port] |= 1u << pin;
    else
        input_[port] &= ~(1u << pin);
    // Watchers run before the interrupt logic sees the change. They also hear about pins
    // configured as outputs, whose shown level does not move.
    if (old != level)
        for (auto& f : on_input_change)
            f(port, pin, level);
    if (port == G && pin < 8 && old != level)
        line_changed(pin, old, level);
}

uint32_t IoPorts::read(uint32_t offset, unsigned size)
{
    const uint32_t reg = offset & ~3u;
    uint32_t v = 0;
    switch (reg) {
    case PCONA: v = regs_[A].con; break;
    case PDATA: v = pin_levels(A); break;
    case PCONB: v = regs_[B].con; break;
    case PDATB: v = pin_levels(B); break;
    case SPUCR: v = spucr_; break;
    case EXTINT: v = extint_; break;
    case EXTINTPND: v = extintpnd_; break;
    default:
        if (reg >= PCONC && reg <= PUPG) {
            // Ports C to G repeat a CON, DAT, UP group every 12 bytes. Offset 0x2c gives (0x2c -
            // 0x10) / 12 = 2, port E, with remainder 4, its data register.
            const Port p = Port(C + (reg - PCONC) / 12);
            switch ((reg - PCONC) % 12) {
            case 0: v = regs_[p].con; break;
            case 4: v = pin_levels(p); break;
            default: v = regs_[p].up; break;
            }
        } else {
            guest_error("read of unknown register", offset);
        }
    }
    return narrow_read(v, offset, size);
}

Picos IoPorts::stable_until(uint32_t offset) const
{
    return (offset & ~3u) <= EXTINTPND ? kNever : 0;   // past it: an unknown register, a guest error
}

void IoPorts::write_port(Port port, uint32_t PortRegs::*field, uint32_t value)
{
    // Both samples are needed because a CON write can move a pin as well as a DAT write: an output
    // latched low that becomes an input driven high goes from 0 to 1. The EINT function is then
    // judged by the new CON value.
    const uint32_t before = pin_levels(port);
    regs_[port].*field = value;
    const uint32_t after = pin_levels(port);
    if (before != after) {
        for (auto& f : on_output_change)
            f(port, before, after);
        if (port == G)
            for (unsigned line = 0; line < 8; ++line)
                if (((before ^ after) >> line) & 1)
                    line_changed(line, (before >> line) & 1, (after >> line) & 1);
    }
    // Needed even when no level moved: giving an already low pin its EINT function with a
    // low-level trigger must start the request.
    if (port == G)
        update_levels();
}

void IoPorts::write(uint32_t offset, unsigned size, uint32_t value)
{
    const uint32_t reg = offset & ~3u;
    switch (reg) {
    case PCONA: write_port(A, &PortRegs::con, merge_write(regs_[A].con, offset, size, value) & kPconaBits); return;
    // Merges into the stored latch, not into the pin levels a read returns, so a narrow write does
    // not copy driven inputs into dat.
    case PDATA: write_port(A, &PortRegs::dat, merge_write(regs_[A].dat, offset, size, value) & bits_below(kPins[A])); return;
    case PCONB: write_port(B, &PortRegs::con, merge_write(regs_[B].con, offset, size, value) & kPconbBits); return;
    case PDATB: write_port(B, &PortRegs::dat, merge_write(regs_[B].dat, offset, size, value) & bits_below(kPins[B])); return;
    case SPUCR: spucr_ = merge_write(spucr_, offset, size, value) & kSpucrBits; return;
    case EXTINT:
        extint_ = merge_write(extint_, offset, size, value) & kExtintBits;
        update_levels();
        return;
    case EXTINTPND:
        // Merging into 0 leaves bytes outside a narrow write as zeros, so their flags survive.
        // Writing 0x2 clears EINT5's flag, but update_levels() sets it again at once if that
        // line's level trigger is still active.
        extintpnd_ &= ~merge_write(0, offset, size, value);
        update_levels();
        return;
    default:
        if (reg >= PCONC && reg <= PUPG) {
            const Port p = Port(C + (reg - PCONC) / 12);
            switch ((reg - PCONC) % 12) {
            case 0: write_port(p, &PortRegs::con, merge_write(regs_[p].con, offset, size, value) & kPconBits[p]); break;
            case 4:
                write_port(p, &PortRegs::dat, merge_write(regs_[p].dat, offset, size, value) & bits_below(kPins[p]));
                break;
            default: regs_[p].up = merge_write(regs_[p].up, offset, size, value) & kPupBits[p]; break;
            }
        } else {
            guest_error("write of unknown register", offset, value);
        }
    }
}

} // namespace velora
