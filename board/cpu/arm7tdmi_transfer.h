// Private to the ARM7TDMI core: the ARM load and store handlers of struct
// Exec (arm7tdmi_exec.h), single, halfword and signed, block transfers and
// the swap.
#pragma once

#include "cpu/arm7tdmi_exec.h"

namespace velora {

inline bool Exec::swap(C& c, const Op& op)
{
    const uint32_t insn = op.insn;
    const uint32_t address = c.r_[(insn >> 16) & 15];
    const uint32_t source = c.r_[insn & 15];
    const bool byte = insn & (1u << 22);
    uint32_t old = byte ? c.load8(address) : ror32(c.load32(address), (address & 3) * 8);
    if (byte)
        c.store8(address, source);
    else
        c.store32(address, source);
    const unsigned d = (insn >> 12) & 15;
    if (d != 15)
        c.r_[d] = old;
    return c.stop_ != C::Stop::None;
}

// LDR/STR(B). Offset: the immediate (in imm) or a shifted register.
template <bool L, bool B, bool P, bool U, bool W, bool R>
inline bool Exec::load_store(C& c, const Op& op)
{
    const uint32_t insn = op.insn;
    const unsigned n = op.rn, d = op.rd;
    const uint32_t base = c.r_[n];
    uint32_t offset;
    if constexpr (R) {
        uint32_t unused;
        offset = (insn & 0xff0) ? shift_imm_any(c, op, unused) : c.r_[op.rm];
    } else {
        offset = op.imm;
    }
    const uint32_t indexed = U ? base + offset : base - offset;
    const uint32_t address = P ? indexed : base;
    constexpr bool kWriteback = !P || W;
    if constexpr (L) {
        const uint32_t value = B ? c.load8(address) : ror32(c.load32(address), (address & 3) * 8);
        return finish_load<kWriteback>(c, n, indexed, d, value);
    } else {
        if constexpr (B)
            c.store8(address, stored(c, d));
        else
            c.store32(address, stored(c, d));
        return finish_store<kWriteback>(c, n, indexed);
    }
}

// The end of a single load: the base written back, then the loaded
// register, a load into pc being a branch.
template <bool Writeback>
inline bool Exec::finish_load(C& c, unsigned n, uint32_t indexed, unsigned d, uint32_t value)
{
    if constexpr (Writeback)
        c.r_[n] = indexed;
    if (c.stop_ == C::Stop::None && d != 15) [[likely]] {
        c.r_[d] = value;   // the common case: one test of stop_
        return false;
    }
    if (d == 15) {
        c.next_pc_ = value & ~3u;
        return true;
    }
    c.r_[d] = value;
    return true;
}

template <bool Writeback>
inline bool Exec::finish_store(C& c, unsigned n, uint32_t indexed)
{
    if constexpr (Writeback)
        c.r_[n] = indexed;
    return c.stop_ != C::Stop::None;
}

// LDRH/STRH/LDRSB/LDRSH. Sh: 1 unsigned halfword, 2 signed byte,
// 3 signed halfword. A halfword at an odd address: LDRH reads the
// aligned halfword rotated by a byte, LDRSH the byte sign-extended,
// STRH writes the aligned halfword.
template <bool L, bool P, bool U, bool W, bool I, unsigned Sh>
inline bool Exec::load_store_half(C& c, const Op& op)
{
    const unsigned n = op.rn, d = op.rd;
    const uint32_t base = c.r_[n];
    const uint32_t offset = I ? op.imm : c.r_[op.rm];
    const uint32_t indexed = U ? base + offset : base - offset;
    const uint32_t address = P ? indexed : base;
    constexpr bool kWriteback = !P || W;
    if constexpr (L) {
        uint32_t value;
        if constexpr (Sh == 1) {
            value = ror32(c.load16(address & ~1u), (address & 1) * 8);
        } else if constexpr (Sh == 2) {
            value = uint32_t(int32_t(int8_t(c.load8(address))));
        } else {
            value = (address & 1) ? uint32_t(int32_t(int8_t(c.load8(address))))
                                  : uint32_t(int32_t(int16_t(c.load16(address))));
        }
        return finish_load<kWriteback>(c, n, indexed, d, value);
    } else {
        c.store16(address & ~1u, stored(c, d));
        return finish_store<kWriteback>(c, n, indexed);
    }
}

// LDM/STM. The lowest register goes to the lowest address. An empty
// list transfers r15 and moves the base by 64 bytes, as on the
// ARM7TDMI. STM of the base with writeback stores the original base when
// it is the lowest register, the written-back one otherwise.
template <bool L>
inline bool Exec::block_transfer(C& c, const Op& op)
{
    const uint32_t insn = op.insn;
    const unsigned n = (insn >> 16) & 15;
    uint32_t list = insn & 0xffff;
    const bool pre = insn & (1u << 24), up = insn & (1u << 23), user = insn & (1u << 22),
               writeback = insn & (1u << 21);
    const uint32_t base = c.r_[n];
    const uint32_t bytes = list ? 4 * registers_in(list) : 64;
    if (!list)
        list = 1u << 15;
    uint32_t address = up ? base : base - bytes;
    if (pre == up)
        address += 4;
    const uint32_t written_back = up ? base + bytes : base - bytes;
    // Its data accesses' time, before any of them reaches a device; the
    // single-access corrections stay off meanwhile.
    if (c.dynamic_costs_)
        c.cycles_ += c.timing_.block_data(address, list ? registers_in(list) : 1, !L);
    struct Corrections {
        C& c;
        bool saved;
        ~Corrections() { c.correct_single_ = saved; }
    } corrections{c, c.correct_single_};
    c.correct_single_ = false;
    // User-bank transfer: STM^ always, LDM^ without pc.
    const bool user_bank = user && !(L && (list & (1u << 15)));
    const uint32_t mode = c.cpsr_ & kCpsrModeMask;
    const bool swap_bank = user_bank && mode != uint32_t(ArmMode::USR) && mode != uint32_t(ArmMode::SYS);
    if (swap_bank)
        c.switch_mode(uint32_t(ArmMode::USR));
    if constexpr (L) {
        if (writeback)
            c.r_[n] = written_back;
        uint32_t pc_value = 0;
        bool loads_pc = false;
        for (unsigned i = 0; list; ++i, list >>= 1) {
            if (!(list & 1))
                continue;
            const uint32_t value = c.load32(address);
            address += 4;
            if (i == 15) {
                pc_value = value;
                loads_pc = true;
            } else {
                c.r_[i] = value;
            }
        }
        if (swap_bank)
            c.switch_mode(mode);
        if (loads_pc) {
            if (user)
                c.restore_cpsr_from_spsr(pc_value);
            // Not an interworking load on the ARMv4T: bit 0 is ignored
            // (Thumb's pop {pc} stays in Thumb state).
            c.next_pc_ = pc_value & ((c.cpsr_ & kCpsrT) ? ~1u : ~3u);
            return true;
        }
    } else {
        const unsigned lowest = unsigned(__builtin_ctz(list));
        for (unsigned i = 0; list; ++i, list >>= 1) {
            if (!(list & 1))
                continue;
            uint32_t value = i == 15 ? c.r_[15] + 4 : c.r_[i];
            if (i == n && i != lowest && writeback)
                value = written_back;
            c.store32(address, value);
            address += 4;
        }
        if (swap_bank)
            c.switch_mode(mode);
        if (writeback)
            c.r_[n] = written_back;
    }
    return c.stop_ != C::Stop::None;
}

} // namespace velora
