#include "cpu/arm7tdmi.h"

#include "sim/device.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <utility>

namespace velora {

namespace {

constexpr uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;
constexpr uint32_t kPageShift = 12;

// For costs that read no register (the 0 a fetch from nothing runs).
struct NoRegisters final : RegisterView {
    uint32_t operator()(unsigned) const override { return 0; }
};

inline uint32_t ror32(uint32_t v, unsigned n)
{
    n &= 31;
    return n ? (v >> n) | (v << (32 - n)) : v;
}

// For each condition code, bit f is set when the condition holds for the
// flags f = NZCV (N the top bit).
constexpr std::array<uint16_t, 16> make_condition_table()
{
    std::array<uint16_t, 16> t{};
    for (unsigned f = 0; f < 16; ++f) {
        const bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
        const bool holds[16] = {z, !z, c, !c, n, !n, v, !v, c && !z, !c || z, n == v, n != v,
                                !z && n == v, z || n != v, true, false};
        for (unsigned cond = 0; cond < 16; ++cond)
            if (holds[cond])
                t[cond] |= uint16_t(1u << f);
    }
    return t;
}
constexpr std::array<uint16_t, 16> kConditions = make_condition_table();

// The registers of an LDM/STM list (a table: the host may lack a popcount
// instruction).
constexpr std::array<uint8_t, 256> make_bit_counts()
{
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i)
        t[i] = uint8_t((i & 1) + t[i >> 1]);
    return t;
}
constexpr std::array<uint8_t, 256> kBitCounts = make_bit_counts();

inline uint32_t registers_in(uint32_t list) { return kBitCounts[list & 0xff] + kBitCounts[(list >> 8) & 0xff]; }

// `nzcv`: the flags as the core keeps them, N in bit 3.
inline bool condition_holds(uint32_t insn, uint32_t nzcv)
{
    return (kConditions[insn >> 28] >> nzcv) & 1;
}


bool valid_mode(uint32_t mode)
{
    switch (ArmMode(mode)) {
    case ArmMode::USR: case ArmMode::FIQ: case ArmMode::IRQ: case ArmMode::SVC:
    case ArmMode::ABT: case ArmMode::UND: case ArmMode::SYS: return true;
    }
    return false;
}

} // namespace

// The instruction handlers. Each runs one decoded instruction whose
// condition has passed; r_[15] reads as the instruction's address + 8 and
// next_pc_ holds the address + 4 until the instruction branches.
struct Exec {
    using C = Arm7tdmiCpu;
    using Op = Arm7tdmiCpu::Op;

    // The registers and flags the inline data-processing labels work on:
    // the core's registers, and the run loop's own copy of the flags, which
    // the host keeps in a register while code runs straight on.
    struct Inline {
        uint32_t* r_;
        uint32_t& nzcv_;
    };
    // The core itself, for a label whose handler needs more than Inline has.
    template <bool Whole>
    static auto& context(C& c, Inline& in)
    {
        if constexpr (Whole)
            return c;
        else
            return in;
    }

    template <class X>
    static uint32_t carry(const X& c) { return (c.nzcv_ >> 1) & 1; }

    template <class X>
    static void set_nz(X& c, uint32_t result, uint32_t carry_out)
    {
        c.nzcv_ = (result >> 31) << 3 | uint32_t(result == 0) << 2 | carry_out << 1 | (c.nzcv_ & 1);
    }

    // The NZCV nibble of a result with its carry and overflow out.
    static uint32_t nzcv_of(uint32_t result, uint32_t carry_out, uint32_t overflow)
    {
        return (result >> 31) << 3 | uint32_t(result == 0) << 2 | carry_out << 1 | overflow;
    }

    template <class X>
    static void set_nzcv(X& c, uint32_t result, uint32_t carry_out, uint32_t overflow)
    {
        c.nzcv_ = nzcv_of(result, carry_out, overflow);
    }

    // a + b + carry_in, with the carry and overflow out.
    static uint32_t add(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t& carry_out, uint32_t& overflow)
    {
        const uint64_t wide = uint64_t(a) + b + carry_in;
        const uint32_t result = uint32_t(wide);
        carry_out = uint32_t(wide >> 32);
        overflow = ((a ^ result) & (b ^ result)) >> 31;
        return result;
    }

    // a - b (a + ~b + 1) and a + b, the common cases of add() in plain
    // 32-bit arithmetic.
    static uint32_t sub(uint32_t a, uint32_t b, uint32_t& carry_out, uint32_t& overflow)
    {
        const uint32_t result = a - b;
        carry_out = a >= b;
        overflow = ((a ^ b) & (a ^ result)) >> 31;
        return result;
    }

    static uint32_t add(uint32_t a, uint32_t b, uint32_t& carry_out, uint32_t& overflow)
    {
        const uint32_t result = a + b;
        carry_out = result < a;
        overflow = (~(a ^ b) & (a ^ result)) >> 31;
        return result;
    }

    // a - b and a + b with the flags they set, as NZCV in bits 3:0. On an
    // x86 host the host's own flags of the same operation are the ARM's
    // (its carry of a subtraction is the ARM's carry inverted), read with
    // one instruction each.
    static uint32_t sub_nzcv(uint32_t a, uint32_t b, uint32_t& nzcv)
    {
#if defined(__x86_64__) || defined(__i386__)
        bool n, z, c, v;
        asm("subl %[b], %[r]" : [r] "+r"(a), "=@ccs"(n), "=@ccz"(z), "=@ccnc"(c), "=@cco"(v) : [b] "ri"(b));
        nzcv = uint32_t(n) << 3 | uint32_t(z) << 2 | uint32_t(c) << 1 | uint32_t(v);
        return a;
#else
        uint32_t carry_out, overflow;
        const uint32_t result = sub(a, b, carry_out, overflow);
        nzcv = nzcv_of(result, carry_out, overflow);
        return result;
#endif
    }

    static uint32_t add_nzcv(uint32_t a, uint32_t b, uint32_t& nzcv)
    {
#if defined(__x86_64__) || defined(__i386__)
        bool n, z, c, v;
        asm("addl %[b], %[r]" : [r] "+r"(a), "=@ccs"(n), "=@ccz"(z), "=@ccc"(c), "=@cco"(v) : [b] "ri"(b));
        nzcv = uint32_t(n) << 3 | uint32_t(z) << 2 | uint32_t(c) << 1 | uint32_t(v);
        return a;
#else
        uint32_t carry_out, overflow;
        const uint32_t result = add(a, b, carry_out, overflow);
        nzcv = nzcv_of(result, carry_out, overflow);
        return result;
#endif
    }

    // A register shifted by an immediate amount (bits 11:7), type `T`.
    template <unsigned T, class X>
    static uint32_t shift_imm(const X& c, const Op& op, uint32_t& carry_out)
    {
        const uint32_t rm = c.r_[op.rm];
        const uint32_t n = op.shift;
        if constexpr (T == 0) {   // LSL
            if (!n) { carry_out = carry(c); return rm; }
            carry_out = (rm >> (32 - n)) & 1;
            return rm << n;
        } else if constexpr (T == 1) {   // LSR, #0 meaning #32
            if (!n) { carry_out = rm >> 31; return 0; }
            carry_out = (rm >> (n - 1)) & 1;
            return rm >> n;
        } else if constexpr (T == 2) {   // ASR, #0 meaning #32
            if (!n) { carry_out = rm >> 31; return uint32_t(int32_t(rm) >> 31); }
            carry_out = (rm >> (n - 1)) & 1;
            return uint32_t(int32_t(rm) >> n);
        } else {   // ROR, #0 meaning RRX
            if (!n) { carry_out = rm & 1; return (carry(c) << 31) | (rm >> 1); }
            carry_out = (rm >> (n - 1)) & 1;
            return ror32(rm, n);
        }
    }

    static uint32_t shift_imm_any(const C& c, const Op& op, uint32_t& carry_out)
    {
        switch ((op.insn >> 5) & 3) {
        case 0: return shift_imm<0>(c, op, carry_out);
        case 1: return shift_imm<1>(c, op, carry_out);
        case 2: return shift_imm<2>(c, op, carry_out);
        default: return shift_imm<3>(c, op, carry_out);
        }
    }

    // A register shifted by the bottom byte of another, type `T`. The
    // ARM7TDMI reads the registers one cycle later here: r15 reads as the
    // address + 12.
    template <unsigned T, bool NoPc = false, class X>
    static uint32_t shift_reg(const X& c, const Op& op, uint32_t& carry_out)
    {
        const unsigned m = op.rm;
        const uint32_t rm = !NoPc && m == 15 ? c.r_[15] + 4 : c.r_[m];
        const uint32_t n = c.r_[op.rs] & 0xff;
        carry_out = carry(c);
        if (!n)
            return rm;
        if constexpr (T == 0) {
            if (n < 32) { carry_out = (rm >> (32 - n)) & 1; return rm << n; }
            carry_out = n == 32 ? rm & 1 : 0;
            return 0;
        } else if constexpr (T == 1) {
            if (n < 32) { carry_out = (rm >> (n - 1)) & 1; return rm >> n; }
            carry_out = n == 32 ? rm >> 31 : 0;
            return 0;
        } else if constexpr (T == 2) {
            if (n < 32) { carry_out = (rm >> (n - 1)) & 1; return uint32_t(int32_t(rm) >> n); }
            carry_out = rm >> 31;
            return uint32_t(int32_t(rm) >> 31);
        } else {
            if (n & 31) { carry_out = (rm >> ((n & 31) - 1)) & 1; return ror32(rm, n); }
            carry_out = rm >> 31;
            return rm;
        }
    }

    // Data processing. Kind: 0 rotated immediate (precomputed in imm),
    // 1-4 register shifted by an immediate (LSL, LSR, ASR, ROR), 5-8
    // register shifted by a register (LSL, LSR, ASR, ROR). NoPc: the form
    // for an instruction that names no r15 (the run loop's inline one).
    template <unsigned Opc, bool S, unsigned Kind, bool NoPc = false, class X = C>
    static bool data_processing(X& c, const Op& op)
    {
        const uint32_t insn = op.insn;
        uint32_t b, shifter_carry;
        if constexpr (Kind == 0) {
            b = op.imm;
            if constexpr (S)
                shifter_carry = (insn & 0xf00) ? b >> 31 : carry(c);
        } else if constexpr (Kind <= 4) {
            b = shift_imm<Kind - 1>(c, op, shifter_carry);
        } else {
            b = shift_reg<Kind - 5, NoPc>(c, op, shifter_carry);
        }
        const unsigned n = op.rn;
        uint32_t a = c.r_[n];
        if constexpr (Kind >= 5 && !NoPc)
            if (n == 15)
                a += 4;
        uint32_t result = 0, carry_out = 0, overflow = 0, nzcv = 0;
        constexpr bool kLogical = Opc <= 1 || (Opc >= 8 && Opc <= 9) || Opc >= 12;
        // SUB, CMP, RSB, ADD and CMN with S: the flags come out whole.
        constexpr bool kWholeFlags = S && (Opc == 0x2 || Opc == 0xa || Opc == 0x3 || Opc == 0x4 || Opc == 0xb);
        switch (Opc) {
        case 0x0: case 0x8: result = a & b; break;               // AND, TST
        case 0x1: case 0x9: result = a ^ b; break;               // EOR, TEQ
        case 0x2: case 0xa:                                       // SUB, CMP
            result = S ? sub_nzcv(a, b, nzcv) : a - b;
            break;
        case 0x3: result = S ? sub_nzcv(b, a, nzcv) : b - a; break;                   // RSB
        case 0x4: case 0xb: result = S ? add_nzcv(a, b, nzcv) : a + b; break;        // ADD, CMN
        case 0x5: result = add(a, b, carry(c), carry_out, overflow); break;       // ADC
        case 0x6: result = add(a, ~b, carry(c), carry_out, overflow); break;      // SBC
        case 0x7: result = add(b, ~a, carry(c), carry_out, overflow); break;      // RSC
        case 0xc: result = a | b; break;                          // ORR
        case 0xd: result = b; break;                              // MOV
        case 0xe: result = a & ~b; break;                         // BIC
        case 0xf: result = ~b; break;                             // MVN
        }
        constexpr bool kTest = Opc >= 8 && Opc <= 11;
        const unsigned d = op.rd;
        if constexpr (S) {
            if constexpr (!NoPc)
                if (d == 15 && !kTest) {
                    // Writing pc with S: return from an exception, CPSR <- SPSR.
                    c.restore_cpsr_from_spsr(result);
                    c.next_pc_ = result & ((c.cpsr_ & kCpsrT) ? ~1u : ~3u);
                    return true;
                }
            if constexpr (kLogical)
                set_nz(c, result, shifter_carry);
            else if constexpr (kWholeFlags)
                c.nzcv_ = nzcv;
            else
                set_nzcv(c, result, carry_out, overflow);
        }
        if constexpr (!kTest) {
            if constexpr (!NoPc)
                if (d == 15) {
                    c.next_pc_ = result & ~3u;
                    return true;
                }
            c.r_[d] = result;
        }
        return false;
    }

    static bool multiply(C& c, const Op& op)
    {
        const uint32_t insn = op.insn;
        if (c.dynamic_costs_)
            c.cycles_ += Timing::multiplier_cycles(insn, c.r_[(insn >> 8) & 15]);
        uint32_t result = c.r_[insn & 15] * c.r_[(insn >> 8) & 15];
        if (insn & (1u << 21))
            result += c.r_[(insn >> 12) & 15];
        const unsigned d = (insn >> 16) & 15;
        if (d != 15)
            c.r_[d] = result;
        if (insn & (1u << 20))
            c.nzcv_ = (c.nzcv_ & 3) | (result >> 31) << 3 | uint32_t(result == 0) << 2;
        return false;
    }

    static bool multiply_long(C& c, const Op& op)
    {
        const uint32_t insn = op.insn;
        if (c.dynamic_costs_)
            c.cycles_ += Timing::multiplier_cycles(insn, c.r_[(insn >> 8) & 15]);
        const uint32_t rm = c.r_[insn & 15], rs = c.r_[(insn >> 8) & 15];
        const unsigned lo = (insn >> 12) & 15, hi = (insn >> 16) & 15;
        uint64_t result = (insn & (1u << 22)) ? uint64_t(int64_t(int32_t(rm)) * int64_t(int32_t(rs)))
                                             : uint64_t(rm) * rs;
        if (insn & (1u << 21))
            result += (uint64_t(c.r_[hi]) << 32) | c.r_[lo];
        if (lo != 15)
            c.r_[lo] = uint32_t(result);
        if (hi != 15)
            c.r_[hi] = uint32_t(result >> 32);
        if (insn & (1u << 20))
            c.nzcv_ = (c.nzcv_ & 3) | uint32_t(result >> 63) << 3 | uint32_t(result == 0) << 2;
        return false;
    }

    static bool swap(C& c, const Op& op)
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
    static bool load_store(C& c, const Op& op)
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
    static bool finish_load(C& c, unsigned n, uint32_t indexed, unsigned d, uint32_t value)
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
    static bool finish_store(C& c, unsigned n, uint32_t indexed)
    {
        if constexpr (Writeback)
            c.r_[n] = indexed;
        return c.stop_ != C::Stop::None;
    }

    // The value a store writes from register d: pc reads as the address + 12.
    static uint32_t stored(const C& c, unsigned d) { return d == 15 ? c.r_[15] + 4 : c.r_[d]; }

    // LDRH/STRH/LDRSB/LDRSH. Sh: 1 unsigned halfword, 2 signed byte,
    // 3 signed halfword. A halfword at an odd address: LDRH reads the
    // aligned halfword rotated by a byte, LDRSH the byte sign-extended,
    // STRH writes the aligned halfword.
    template <bool L, bool P, bool U, bool W, bool I, unsigned Sh>
    static bool load_store_half(C& c, const Op& op)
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
    static bool block_transfer(C& c, const Op& op)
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

    // MOV rd, rm without S, neither being r15 (inline only: decode keeps
    // data_processing as the slot's handler).
    template <class X>
    static bool move_register(X& c, const Op& op)
    {
        c.r_[op.rd] = c.r_[op.rm];
        return false;
    }

    // B/BL: the target is precomputed in imm.
    template <bool Link>
    static bool branch(C& c, const Op& op)
    {
        if constexpr (Link)
            c.r_[14] = c.r_[15] - 4;
        c.next_pc_ = op.imm;
        return true;
    }

    // BX: bit 0 of the target selects Thumb state. The run loop then goes
    // on at kEnterThumb, where it hands the run to the Thumb loop.
    static bool branch_exchange(C& c, const Op& op)
    {
        const uint32_t target = c.r_[op.rm];
        if (target & 1) [[unlikely]] {
            c.cpsr_ |= kCpsrT;
            c.thumb_entry_ = target & ~1u;
            c.next_pc_ = C::kEnterThumb;
            return true;
        }
        c.next_pc_ = target & ~3u;
        return true;
    }

    static bool mrs(C& c, const Op& op)
    {
        const unsigned d = (op.insn >> 12) & 15;
        const uint32_t value = (op.insn & (1u << 22)) ? c.spsr() : c.psr_value();
        if (d != 15)
            c.r_[d] = value;
        return false;
    }

    // MSR: field mask bits 19:16 select the flags (31:24) and control
    // (7:0) bytes; the middle bytes are reserved on the ARMv4T. In user mode
    // only the flags can change, and the T bit never changes this way.
    template <bool Imm>
    static bool msr(C& c, const Op& op)
    {
        const uint32_t insn = op.insn;
        const uint32_t value = Imm ? op.imm : c.r_[insn & 15];
        uint32_t mask = 0;
        if (insn & (1u << 19))
            mask |= 0xf0000000u;   // the flags; bits 27:24 do not exist on the ARMv4T
        if (insn & (1u << 16))
            mask |= 0x000000ffu;
        if (insn & (1u << 22)) {
            c.set_spsr((c.spsr() & ~mask) | (value & mask));
            return false;
        }
        if ((c.cpsr_ & kCpsrModeMask) == uint32_t(ArmMode::USR))
            mask &= 0xf0000000u;
        mask &= ~kCpsrT;
        c.write_cpsr((c.psr_value() & ~mask) | (value & mask), c.r_[15] - 8);
        return c.stop_ != C::Stop::None;
    }

    static bool swi(C& c, const Op&)
    {
        c.next_pc_ = c.r_[15] - 4;
        c.stop_ = C::Stop::Swi;
        return true;
    }

    static bool undefined(C& c, const Op&)
    {
        c.stop_ = C::Stop::Undefined;
        return true;
    }

    // The head of a countdown loop: the run loop fast-forwards it.
    static bool countdown(C& c, const Op&)
    {
        c.stop_ = C::Stop::Countdown;
        return true;
    }

    // The head of a poll loop: the run loop fast-forwards it when it can.
    static bool poll(C& c, const Op&)
    {
        c.stop_ = C::Stop::Poll;
        return true;
    }

    // A breakpoint's slot: ends the run before the instruction, unless it
    // is the first of a run resuming from a debugger's stop there; then
    // runs the instruction as decoded.
    static bool breakpoint(C& c, const Op& op);
    // The run's exit address: ends the run before it.
    static bool exit(C& c, const Op& op);
};

namespace {

using Handler = Arm7tdmiCpu::Handler;

template <size_t... I>
constexpr std::array<Handler, sizeof...(I)> data_processing_table(std::index_sequence<I...>)
{
    // Index: opcode * 18 + S * 9 + kind.
    return {&Exec::template data_processing<unsigned(I / 18), bool((I / 9) & 1), unsigned(I % 9)>...};
}
constexpr auto kDataProcessing = data_processing_table(std::make_index_sequence<16 * 18>());

template <size_t... I>
constexpr std::array<Handler, sizeof...(I)> load_store_table(std::index_sequence<I...>)
{
    // Index: bits 25:20 of the instruction (I P U B W L).
    return {&Exec::template load_store<bool(I & 1), bool(I & 4), bool(I & 16), bool(I & 8), bool(I & 2),
                                       bool(I & 32)>...};
}
constexpr auto kLoadStore = load_store_table(std::make_index_sequence<64>());

template <size_t... I>
constexpr std::array<Handler, sizeof...(I)> half_table(std::index_sequence<I...>)
{
    // Index: P U I W L (bits 24:20) * 4 + sh (bits 6:5).
    return {&Exec::template load_store_half<bool((I >> 2) & 1), bool((I >> 6) & 1), bool((I >> 5) & 1),
                                            bool((I >> 3) & 1), bool((I >> 4) & 1), unsigned(I & 3)>...};
}
constexpr auto kHalf = half_table(std::make_index_sequence<128>());

// Chooses the handler of an instruction and its precomputed operand.
void decode_arm(uint32_t insn, uint32_t address, Handler& fn, uint32_t& imm)
{
    imm = 0;
    fn = &Exec::undefined;
    switch ((insn >> 25) & 7) {
    case 0:
    case 1: {
        const bool immediate = insn & (1u << 25);
        if (!immediate) {
            if ((insn & 0x0ffffff0) == 0x012fff10) { fn = &Exec::branch_exchange; return; }
            if ((insn & 0x90) == 0x90) {
                if ((insn & 0x0fc000f0) == 0x00000090) { fn = &Exec::multiply; return; }
                if ((insn & 0x0f8000f0) == 0x00800090) { fn = &Exec::multiply_long; return; }
                if ((insn & 0x0fb00ff0) == 0x01000090) { fn = &Exec::swap; return; }
                const unsigned sh = (insn >> 5) & 3;
                const bool load = insn & (1u << 20);
                if (sh == 0 || (!load && sh != 1))
                    return;   // undefined on the ARMv4T
                if (!(insn & (1u << 22)) && (insn & 0xf00))
                    return;
                imm = ((insn >> 4) & 0xf0) | (insn & 0xf);
                fn = kHalf[((insn >> 20) & 0x1f) * 4 + sh];
                return;
            }
        }
        const unsigned opcode = (insn >> 21) & 15;
        const bool s = insn & (1u << 20);
        if (opcode >= 8 && opcode <= 11 && !s) {
            // The status register transfers live in the test opcodes without S.
            if ((insn & 0x0fbf0fff) == 0x010f0000) { fn = &Exec::mrs; return; }
            if ((insn & 0x0fb0fff0) == 0x0120f000) { fn = &Exec::msr<false>; return; }
            if ((insn & 0x0fb0f000) == 0x0320f000) {
                imm = ror32(insn & 0xff, ((insn >> 8) & 15) * 2);
                fn = &Exec::msr<true>;
            }
            return;
        }
        unsigned kind;
        if (immediate) {
            kind = 0;
            imm = ror32(insn & 0xff, ((insn >> 8) & 15) * 2);
        } else if (insn & 0x10) {
            kind = 5 + ((insn >> 5) & 3);
        } else {
            kind = 1 + ((insn >> 5) & 3);
        }
        fn = kDataProcessing[opcode * 18 + (s ? 9 : 0) + kind];
        return;
    }
    case 2:
    case 3:
        if ((insn & (1u << 25)) && (insn & 0x10))
            return;   // the undefined instruction space
        imm = insn & 0xfff;
        fn = kLoadStore[(insn >> 20) & 0x3f];
        return;
    case 4:
        fn = (insn & (1u << 20)) ? &Exec::block_transfer<true> : &Exec::block_transfer<false>;
        return;
    case 5:
        imm = address + 8 + uint32_t(int32_t(insn << 8) >> 6);
        fn = (insn & (1u << 24)) ? &Exec::branch<true> : &Exec::branch<false>;
        return;
    case 6:
        return;   // LDC/STC: no coprocessor answers
    default:
        if ((insn & 0x0f000000) == 0x0f000000)
            fn = &Exec::swi;
        return;   // CDP/MRC/MCR: no coprocessor, CP15 included
    }
}

} // namespace

// The handlers the run loop runs inline, each with its own label (the rest
// are called through fn): the ones that riding's drawing code spends its
// time in. Sync: the handler may look at the instruction count or r15 (a
// load or store may reach a device, a watchpoint or an empty address; bl and
// bx read r15), so the loop writes them out first; the others run on registers
// alone (decode sends an instruction that names r15 to the call instead,
// so their inline form is the one that leaves out the r15 cases). Jumps: a
// branch, which never stops the run; taken, its label goes on to the
// target's slot itself. Then the handler decode chooses and the one the
// label runs.
#define VELORA_DP(opc, s, kind) (Exec::data_processing<opc, s, kind>), (Exec::data_processing<opc, s, kind, true>)
#define VELORA_LS(...) (Exec::load_store<__VA_ARGS__>), (Exec::load_store<__VA_ARGS__>)
#define VELORA_SAME(handler) (handler), (handler)
#define VELORA_MOVE_REGISTER (Exec::move_register<Arm7tdmiCpu>), (Exec::move_register)
#define VELORA_INLINE_HANDLERS(X)                                                         \
    X(0, 0, 0, VELORA_DP(10, true, 0))     /* cmp  rn, #imm           */                  \
    X(1, 0, 0, VELORA_DP(10, true, 1))     /* cmp  rn, rm, lsl #n     */                  \
    X(2, 0, 0, VELORA_DP(13, false, 0))    /* mov  rd, #imm           */                  \
    X(3, 0, 0, VELORA_DP(13, false, 1))    /* mov  rd, rm, lsl #n     */                  \
    X(4, 0, 0, VELORA_DP(13, false, 2))    /* mov  rd, rm, lsr #n     */                  \
    X(5, 0, 0, VELORA_DP(15, false, 1))    /* mvn  rd, rm             */                  \
    X(6, 0, 0, VELORA_DP(4, false, 0))     /* add  rd, rn, #imm       */                  \
    X(7, 0, 0, VELORA_DP(4, false, 1))     /* add  rd, rn, rm, lsl #n */                  \
    X(8, 0, 0, VELORA_DP(4, false, 2))     /* add  rd, rn, rm, lsr #n */                  \
    X(9, 0, 0, VELORA_DP(2, false, 0))     /* sub  rd, rn, #imm       */                  \
    X(10, 0, 0, VELORA_DP(0, false, 0))    /* and  rd, rn, #imm       */                  \
    X(11, 0, 0, VELORA_DP(0, true, 7))     /* ands rd, rn, rm, asr rs */                  \
    X(12, 0, 0, VELORA_DP(14, false, 5))   /* bic  rd, rn, rm, lsl rs */                  \
    X(13, 0, 0, VELORA_DP(12, false, 5))   /* orr  rd, rn, rm, lsl rs */                  \
    X(14, 1, 0, VELORA_LS(true, false, true, true, false, false))    /* ldr  rd, [rn, #imm]   */ \
    X(15, 1, 0, VELORA_LS(true, false, false, true, false, false))   /* ldr  rd, [rn], #imm   */ \
    X(16, 1, 0, VELORA_LS(false, false, true, true, false, false))   /* str  rd, [rn, #imm]   */ \
    X(17, 1, 0, VELORA_LS(false, false, true, false, true, false))   /* str  rd, [rn, #-imm]! */ \
    X(18, 1, 0, VELORA_LS(true, true, true, true, false, true))      /* ldrb rd, [rn, rm]     */ \
    X(19, 1, 0, VELORA_LS(false, true, true, true, false, true))     /* strb rd, [rn, rm]     */ \
    X(20, 0, 1, VELORA_SAME(Exec::branch<false>))                    /* b                     */ \
    X(21, 1, 1, VELORA_SAME(Exec::branch<true>))                     /* bl                    */ \
    X(22, 1, 1, VELORA_SAME(Exec::branch_exchange))                  /* bx   rm               */ \
    X(23, 0, 0, VELORA_MOVE_REGISTER)                    /* mov  rd, rm           */
constexpr uint8_t kInlineHandlers = 24;

namespace {

// An inline handler's index is its place in the list.
constexpr bool handlers_in_order()
{
#define VELORA_INDEX(i, ...) i,
    constexpr uint8_t indexes[] = {VELORA_INLINE_HANDLERS(VELORA_INDEX)};
#undef VELORA_INDEX
    for (size_t i = 0; i < sizeof indexes; ++i)
        if (indexes[i] != i)
            return false;
    return sizeof indexes == kInlineHandlers;
}
static_assert(handlers_in_order());

// Whether a data-processing instruction names r15 (as Rd, Rn, Rm or Rs):
// it then needs r15 written out, or it branches and may change modes.
bool names_pc(uint32_t insn)
{
    const auto is_pc = [&](unsigned shift) { return ((insn >> shift) & 15) == 15; };
    if (is_pc(12) || is_pc(16))
        return true;
    if (insn & (1u << 25))
        return false;
    return is_pc(0) || ((insn & 0x10) && is_pc(8));
}

// The kind of a decoded slot: an inline handler's label (apart for
// condition AL, which skips the check) or the call through fn.
uint8_t kind_of(Handler fn, uint32_t insn)
{
    // A move of a plain register (lsl #0, the shifter passing it through)
    // has a label of its own.
    if (fn == &Exec::data_processing<13, false, 1> && !((insn >> 7) & 31))
        fn = &Exec::move_register<Arm7tdmiCpu>;
    const bool always = insn >> 28 == 0xe;
    const bool data_processing = ((insn >> 26) & 3) == 0;
#define VELORA_KIND_OF(i, sync, jumps, forms) VELORA_KIND_OF_FORMS(i, sync, jumps, forms)
#define VELORA_KIND_OF_FORMS(i, sync, jumps, decoded, run)                                               \
    if (fn == &decoded) {                                                              \
        if (!(sync) && data_processing && names_pc(insn))                              \
            return Arm7tdmiCpu::kCall;                                                 \
        return uint8_t(Arm7tdmiCpu::kCall + 1 + (i) + (always ? 0 : kInlineHandlers)); \
    }
    VELORA_INLINE_HANDLERS(VELORA_KIND_OF)
#undef VELORA_KIND_OF
#undef VELORA_KIND_OF_FORMS
    return Arm7tdmiCpu::kCall;
}

// Decodes op.insn into the slot: the handler, its precomputed operand and
// the register fields.
void decode_op(Arm7tdmiCpu::Op& op, uint32_t address)
{
    decode_arm(op.insn, address, op.fn, op.imm);
    op.rm = uint8_t(op.insn & 15);
    op.rs = uint8_t((op.insn >> 8) & 15);
    op.rd = uint8_t((op.insn >> 12) & 15);
    op.rn = uint8_t((op.insn >> 16) & 15);
    op.shift = uint8_t((op.insn >> 7) & 31);
    op.conditions = kConditions[op.insn >> 28];
}

} // namespace

void Arm7tdmiCpu::decode_arm_op(Op& op, uint32_t address) { decode_op(op, address); }

bool Exec::breakpoint(C& c, const Op& op)
{
    if (c.instructions_ != c.run_start_ + 1 || !c.skip_breakpoint_) {
        c.stop_ = C::Stop::Breakpoint;
        return true;
    }
    Op real{};
    real.insn = op.imm;
    decode_op(real, c.r_[15] - 8);
    if (!condition_holds(real.insn, c.nzcv_)) {
        if (c.dynamic_costs_)
            c.cycles_ -= op.cost - op.skipped;   // the slot charged the real instruction's cost
        return false;
    }
    return real.fn(c, real);
}

bool Exec::exit(C& c, const Op&)
{
    c.stop_ = C::Stop::ReachedExit;
    return true;
}

Arm7tdmiCpu::Arm7tdmiCpu(SimClock& clock) : Cpu(clock) {}

Arm7tdmiCpu::~Arm7tdmiCpu()
{
    for (Region& r : regions_) {
        std::free(r.ops);
        std::free(r.thumb_ops);
    }
}

namespace {
void check_mapping(uint32_t base, size_t size)
{
    if ((base & 0xfff) || (size & 0xfff) || !size || uint64_t(base) + size > (uint64_t(1) << 32))
        throw CpuFault(fmt::format("bad mapping of {} bytes at 0x{:08x}", size, base), base);
}
} // namespace

void Arm7tdmiCpu::map_memory(uint32_t base, uint8_t* host, size_t size, bool writable)
{
    check_mapping(base, size);
    // One slot per word (all undecoded: zero) and one past the end, where
    // straight-line code leaves the region.
    // Thumb state's slots likewise, one per halfword (untouched pages of
    // either cost no memory).
    Op* ops = static_cast<Op*>(std::calloc(size / 4 + 1, sizeof(Op)));
    Op* thumb_ops = static_cast<Op*>(std::calloc(size / 2 + 1, sizeof(Op)));
    if (!ops || !thumb_ops) {
        std::free(ops);
        std::free(thumb_ops);
        throw CpuFault("no memory for the decode cache", base);
    }
    ops[size / 4].kind = kRegionEnd;
    thumb_ops[size / 2].kind = kRegionEnd;
    regions_.push_back(
        {base, uint32_t(size), host, writable, ops, thumb_ops, std::vector<uint8_t>(size >> kPageShift)});
    update_fast_path();
}

void Arm7tdmiCpu::map_ram(uint32_t base, uint8_t* host, size_t size) { map_memory(base, host, size, true); }
void Arm7tdmiCpu::map_rom(uint32_t base, uint8_t* host, size_t size) { map_memory(base, host, size, false); }

// The first RAM region is reached without a search: its fields are copied
// here. Data accesses take the slow path while a watchpoint is set.
void Arm7tdmiCpu::update_fast_path()
{
    fast_ = {};
    for (Region& r : regions_)
        if (r.writable) {
            fast_.base = r.base;
            fast_.code_size = r.size;
            fast_.data_size = any_watch_ ? 0 : r.size;
            fast_.host = r.host;
            fast_.code = r.code.data();
            fast_.ops = r.ops;
            fast_.thumb_ops = r.thumb_ops;
            return;
        }
}

void Arm7tdmiCpu::map_device(uint32_t base, size_t size, MmioDevice& device)
{
    check_mapping(base, size);
    devices_.push_back({base, uint32_t(size), &device});
    std::sort(devices_.begin(), devices_.end(),
              [](const DeviceRange& a, const DeviceRange& b) { return a.base < b.base; });
}

// --- Modes and status registers ---

// Banks of r13/r14 and SPSR: 0 usr/sys (no SPSR), 1 fiq, 2 irq, 3 svc,
// 4 abt, 5 und.
int Arm7tdmiCpu::bank_of(uint32_t mode)
{
    switch (ArmMode(mode)) {
    case ArmMode::FIQ: return 1;
    case ArmMode::IRQ: return 2;
    case ArmMode::SVC: return 3;
    case ArmMode::ABT: return 4;
    case ArmMode::UND: return 5;
    default: return 0;
    }
}

void Arm7tdmiCpu::switch_mode(uint32_t new_mode)
{
    const uint32_t old_mode = cpsr_ & kCpsrModeMask;
    cpsr_ = (cpsr_ & ~kCpsrModeMask) | new_mode;
    const int from = bank_of(old_mode), to = bank_of(new_mode);
    if (from == to)
        return;
    bank_r13_r14_[from][0] = r_[13];
    bank_r13_r14_[from][1] = r_[14];
    if (from == 1 || to == 1) {
        uint32_t* save = from == 1 ? fiq_r8_r14_ : usr_r8_r14_;
        const uint32_t* load = to == 1 ? fiq_r8_r14_ : usr_r8_r14_;
        for (int i = 0; i < 5; ++i) {
            save[i] = r_[8 + i];
            r_[8 + i] = load[i];
        }
    }
    r_[13] = bank_r13_r14_[to][0];
    r_[14] = bank_r13_r14_[to][1];
}

// Only the flags, I, F, T and the mode exist in a status register.
constexpr uint32_t kPsrBits = 0xf00000ffu;

void Arm7tdmiCpu::write_cpsr(uint32_t value, uint32_t at)
{
    value &= kPsrBits;
    const uint32_t mode = value & kCpsrModeMask;
    if (!valid_mode(mode))
        throw CpuFault(fmt::format("CPSR written with the invalid mode 0x{:02x}", mode), at);
    switch_mode(mode);
    cpsr_ = value & ~kFlagBits;
    nzcv_ = value >> 28;
    check_interrupts();
}

uint32_t Arm7tdmiCpu::spsr() const
{
    const int bank = bank_of(cpsr_ & kCpsrModeMask);
    return bank ? spsr_[bank] : psr_value();
}

void Arm7tdmiCpu::set_spsr(uint32_t value)
{
    const int bank = bank_of(cpsr_ & kCpsrModeMask);
    if (bank)
        spsr_[bank] = value & kPsrBits;
}

// The return from an exception: CPSR <- SPSR of the current mode (a mode
// without one keeps its CPSR).
void Arm7tdmiCpu::restore_cpsr_from_spsr(uint32_t)
{
    count_exception_return(cpsr_);
    const int bank = bank_of(cpsr_ & kCpsrModeMask);
    if (!bank)
        return;
    write_cpsr(spsr_[bank], r_[15] - ((cpsr_ & kCpsrT) ? 4 : 8));
}

void Arm7tdmiCpu::interrupt_request_changed() { check_interrupts(); }

// An asserted, enabled interrupt line ends the run before the next
// instruction: the board enters the exception there.
void Arm7tdmiCpu::check_interrupts()
{
    if ((irq_request_ && !(cpsr_ & kCpsrI)) || (fiq_request_ && !(cpsr_ & kCpsrF))) {
        charge_clock();
        clock_.end_slice();
        request_resync();
    }
}

uint32_t Arm7tdmiCpu::reg(Reg r) const
{
    switch (r) {
    case Reg::PC: return pc_;
    case Reg::CPSR: return psr_value();
    case Reg::SPSR: {
        const int bank = bank_of(cpsr_ & kCpsrModeMask);
        return bank ? spsr_[bank] : 0;
    }
    default: return r_[int(r)];
    }
}

void Arm7tdmiCpu::set_reg(Reg r, uint32_t value)
{
    switch (r) {
    case Reg::PC: pc_ = value & ((cpsr_ & kCpsrT) ? ~1u : ~3u); break;
    case Reg::CPSR: write_cpsr(value, pc_); break;
    case Reg::SPSR: set_spsr(value); break;
    default: r_[int(r)] = value; break;
    }
}

// --- Memory ---

Arm7tdmiCpu::Region* Arm7tdmiCpu::region_at(uint32_t address)
{
    for (Region& r : regions_)
        if (address - r.base < r.size)
            return &r;
    return nullptr;
}

const Arm7tdmiCpu::Region* Arm7tdmiCpu::region_at(uint32_t address) const
{
    for (const Region& r : regions_)
        if (address - r.base < r.size)
            return &r;
    return nullptr;
}

void Arm7tdmiCpu::invalidate(Region& r, uint32_t offset, uint32_t size)
{
    const uint32_t first = offset & ~3u, last = std::min<uint64_t>(uint64_t(offset) + size, r.size);
    for (uint32_t page = first >> kPageShift; page <= ((last - 1) >> kPageShift); ++page)
        if (r.code[page]) {
            const uint32_t from = std::max(first, page << kPageShift) >> 2;
            const uint32_t to = std::min<uint32_t>(uint32_t(last), (page + 1) << kPageShift);
            for (uint32_t i = from; i < (to + 3) >> 2; ++i)
                forget(r.ops[i]);
            if (r.code[page] & kThumbCode)
                for (uint32_t i = from * 2; i < (to + 1) >> 1; ++i)
                    forget(r.thumb_ops[i]);
        }
}

void Arm7tdmiCpu::code_changed(uint32_t address, size_t size)
{
    while (size) {
        Region* r = region_at(address);
        if (!r)
            return;
        const uint32_t offset = address - r->base;
        const uint32_t chunk = uint32_t(std::min<uint64_t>(size, r->size - offset));
        invalidate(*r, offset, chunk);
        address += chunk;
        size -= chunk;
    }
}

// A device access or an interrupt request may have moved the slice end:
// the instruction ends the straight path so that the run loop looks at the
// clock again.
void Arm7tdmiCpu::request_resync()
{
    if (stop_ == Stop::None) {
        stop_ = Stop::Resync;
        next_pc_ = r_[15] - ((cpsr_ & kCpsrT) ? 2 : 4);   // unless the instruction goes on to branch
    }
}

// An access nothing answers: reported with the time after the instruction,
// as a device access sees it; the report may end the slice.
void Arm7tdmiCpu::empty_access(const char* what, uint32_t address, uint32_t value)
{
    charge_clock();
    bus_error(what, address, value);
    request_resync();
}

void Arm7tdmiCpu::check_watch(uint32_t address, unsigned size, bool write)
{
    const uint32_t page = address >> kPageShift;
    if (!(watch_pages_[page >> 3] >> (page & 7) & 1))
        return;
    // The instruction's first access to a watched byte is the hit.
    if (stop_ == Stop::Watchpoint)
        return;
    WatchHit hit;
    if (!watch_matches(address, size, write, hit))
        return;
    if (stop_ == Stop::None || stop_ == Stop::Resync) {
        stop_ = Stop::Watchpoint;
        next_pc_ = r_[15] - ((cpsr_ & kCpsrT) ? 2 : 4);   // unless the instruction goes on to branch
    }
    watch_hit_ = hit;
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

// A single transfer's data outside RAM: its cost is the slot's (which
// assumed RAM) corrected, before the access reaches a device; the run loop
// takes the corrected count up again.
void Arm7tdmiCpu::add_data_cost(uint32_t address, unsigned size, bool write)
{
    const int64_t delta = int64_t(timing_.data(address, size, write)) - timing_.data(fast_.base, size, write);
    if (delta) {
        cycles_ += uint64_t(delta);
        request_resync();
    }
}

uint32_t Arm7tdmiCpu::load_slow(uint32_t address, unsigned size)
{
    uint32_t value = 0;
    if (correct_single_ && dynamic_costs_)
        add_data_cost(address, size, false);
    if (const Region* r = region_at(address)) {
        std::memcpy(&value, r->host + (address - r->base), size);
    } else {
        auto it = std::upper_bound(devices_.begin(), devices_.end(), address,
                                   [](uint32_t a, const DeviceRange& d) { return a < d.base; });
        if (it == devices_.begin() || address - (it - 1)->base >= (it - 1)->size) {
            empty_access("load from an empty address", address, 0);
            value = kEmptyRead;
            if (any_watch_)
                check_watch(address, size, false);
            return value;
        }
        --it;
        charge_clock();
        value = it->device->read(address - it->base, size);
        request_resync();   // the device may have moved the slice end
        if (io_observer_) [[unlikely]]
            io_observer_->access(address, size, value, false);
    }
    if (any_watch_)
        check_watch(address, size, false);
    return value;
}

void Arm7tdmiCpu::store_slow(uint32_t address, unsigned size, uint32_t value)
{
    if (correct_single_ && dynamic_costs_)
        add_data_cost(address, size, true);
    if (size < 4)
        value &= size == 1 ? 0xffu : 0xffffu;
    if (Region* r = region_at(address)) {
        if (!r->writable) {
            empty_access("store to read-only memory", address, value);
            if (any_watch_)
                check_watch(address, size, true);
            return;
        }
        const uint32_t offset = address - r->base;
        std::memcpy(r->host + offset, &value, size);
        if (const uint8_t code = r->code[offset >> kPageShift])
            forget_stored(r->ops, r->thumb_ops, code, offset, size);
    } else {
        auto it = std::upper_bound(devices_.begin(), devices_.end(), address,
                                   [](uint32_t a, const DeviceRange& d) { return a < d.base; });
        if (it == devices_.begin() || address - (it - 1)->base >= (it - 1)->size) {
            empty_access("store to an empty address", address, value);
            if (any_watch_)
                check_watch(address, size, true);
            return;
        }
        --it;
        charge_clock();
        it->device->write(address - it->base, size, value);
        request_resync();
        if (io_observer_) [[unlikely]]
            io_observer_->access(address, size, value, true);
    }
    if (any_watch_)
        check_watch(address, size, true);
}

// --- Decode cache, breakpoints, watchpoints ---


void Arm7tdmiCpu::decode(Op& op, uint32_t address)
{
    Region* r = region_at(address);
    const uint32_t offset = address - r->base;
    std::memcpy(&op.insn, r->host + offset, 4);
    r->code[offset >> kPageShift] |= kArmCode;
    // The exit and breakpoints are slots that always run (condition AL)
    // and keep the instruction in imm.
    if ((exit_marked_ && address == exit_address_) || has_breakpoint(address)) {
        set_costs(op, op.insn, address);
        op.imm = op.insn;
        op.insn = 0xe0000000;
        op.fn = (exit_marked_ && address == exit_address_) ? &Exec::exit : &Exec::breakpoint;
        op.kind = kCall;
        return;
    }
    decode_op(op, address);
    set_costs(op, op.insn, address);
    if (offset + 20 <= r->size && countdown_at(r->host + offset, nullptr))
        op.fn = &Exec::countdown;
    else if (poll_at(r->host + offset, r->size - offset))
        op.fn = &Exec::poll;
    op.kind = kind_of(op.fn, op.insn);
}

// The slot's costs with the cache off: the instruction with its data in RAM
// (the handlers correct the rest), and with its condition failed.
void Arm7tdmiCpu::set_costs(Op& op, uint32_t insn, uint32_t address)
{
    op.cost = uint16_t(std::min<Quarters>(timing_.arm_static(insn, address, fast_.base), 0xffff));
    op.skipped = uint16_t(std::min<Quarters>(timing_.arm_skipped(address), 0xffff));
}

void Arm7tdmiCpu::timing_changed()
{
    for (Region& r : regions_)
        invalidate(r, 0, r.size);
}

// The software delay's loop, five instructions that only count a word in
// RAM down to zero:
//     ldr  rT, [rB, #off]
//     sub  rT, rT, #1
//     cmp  rT, #0
//     str  rT, [rB, #off]
//     bne  <the ldr>
// True when `code` holds it; `loop` then gets its registers.
bool Arm7tdmiCpu::countdown_at(const uint8_t* code, CountdownLoop* loop)
{
    uint32_t w[5];
    std::memcpy(w, code, sizeof w);
    if ((w[0] & 0xfff00000) != 0xe5900000)
        return false;
    const uint32_t b = (w[0] >> 16) & 15, rt = (w[0] >> 12) & 15, off = w[0] & 0xfff;
    if (b == 15 || rt == 15 || b == rt)
        return false;
    if (w[1] != (0xe2400001 | rt << 16 | rt << 12) || w[2] != (0xe3500000 | rt << 16) ||
        w[3] != (0xe5800000 | b << 16 | rt << 12 | off) || w[4] != 0x1afffffa)
        return false;
    if (loop)
        *loop = {b, rt, off};
    return true;
}

// Runs whole iterations of a countdown loop at once, as many as `budget`
// instructions and `quarters` of time allow (and no more than it takes to
// reach zero), with the state after them exactly as if each had run: the
// word and rT hold the count, the flags those of the last cmp, the
// instruction count five instructions an iteration and `charged` the time
// the timing model gives them (every iteration the same, its data in RAM,
// the last one's branch not taken). Returns the instructions skipped; 0
// when it cannot (less than one iteration left, the word not in plain RAM,
// a breakpoint in the loop, or the code no longer the loop).
uint64_t Arm7tdmiCpu::fast_forward_countdown(uint32_t here, uint64_t budget, uint64_t quarters, uint64_t& charged)
{
    const uint32_t offset = here - fast_.base;
    CountdownLoop loop;
    if (!fast_forward_ || budget < 5 || offset + 20 > fast_.code_size || !countdown_at(fast_.host + offset, &loop) ||
        stops_inside(here, 5))
        return 0;
    const uint32_t address = r_[loop.base] + loop.offset;
    const uint32_t word = address - fast_.base;
    if ((address & 3) || word >= fast_.data_size)
        return 0;
    uint32_t w[5];
    std::memcpy(w, fast_.host + offset, sizeof w);
    uint64_t iteration = 0;
    for (unsigned i = 0; i < 5; ++i)
        iteration += timing_.arm_static(w[i], here + 4 * i, fast_.base);
    const uint64_t branch_not_taken = timing_.arm_static(w[4], here + 16, fast_.base) - timing_.arm_skipped(here + 16);
    if (quarters < iteration)
        return 0;
    uint32_t count;
    std::memcpy(&count, fast_.host + word, 4);
    const uint64_t to_zero = count ? count : uint64_t(1) << 32;
    const uint64_t iterations = std::min<uint64_t>({to_zero, budget / 5, quarters / iteration});
    charged = iterations * iteration - (iterations == to_zero ? branch_not_taken : 0);
    count -= uint32_t(iterations);
    std::memcpy(fast_.host + word, &count, 4);
    if (const uint8_t code = fast_.code[word >> kPageShift])
        forget_stored(fast_.ops, fast_.thumb_ops, code, word, 4);
    r_[loop.reg] = count;
    nzcv_ = (count >> 31) << 3 | uint32_t(count == 0) << 2 | 2;   // cmp rT, #0
    ++fast_forwards_;
    return 5 * iterations;
}

// Whether a run must stop inside the loop of `length` instructions at
// `head`: a breakpoint or the run's exit there.
bool Arm7tdmiCpu::stops_inside(uint32_t head, unsigned length) const
{
    for (uint32_t a = head; a < head + 4 * length; a += 4)
        if (has_breakpoint(a) || (exit_marked_ && a == exit_address_))
            return true;
    return false;
}

// A loop that waits on one value read from a device or memory:
//     ldr, ldrb or ldrh  rT, [rB, #+/-off]
//     one to three data-processing instructions
//     b<cond>  <the load>
// The instructions in between have condition AL, name no r15, take an
// immediate or a plain register as the second operand and are none of
// adc, sbc, rsc: they read no flag (a logical one with S and no shift
// keeps the carry it finds, the same in every iteration) and write only
// registers and flags. Every register the loop reads is, in every
// iteration, either written earlier in that iteration or never written by
// the loop. So, as long as the load returns the same value, each
// iteration leaves the state the one before it left and takes the branch
// the same way. `code` holds `bytes` bytes; returns the loop's length in
// instructions, the branch included, or 0.
unsigned Arm7tdmiCpu::poll_at(const uint8_t* code, uint32_t bytes)
{
    if (bytes < 12)
        return 0;
    uint32_t w[kMaxPollLength];
    std::memcpy(&w[0], code, 4);
    const uint32_t load = w[0];
    const bool word_or_byte = (load & 0xfe300000) == 0xe4100000 && (load & (1u << 24));   // P, no W, L
    const bool half = (load & 0xfe7000f0) == 0xe05000b0 && (load & (1u << 24));           // P, #imm, no W, L, H
    if (!word_or_byte && !half)
        return 0;
    const unsigned b = (load >> 16) & 15, t = (load >> 12) & 15;
    if (b == 15 || t == 15)
        return 0;
    const unsigned words = std::min<uint32_t>(kMaxPollLength, bytes / 4);
    std::memcpy(&w[1], code + 4, (words - 1) * 4);
    uint32_t writers[16] = {};   // bit i: instruction i writes the register
    struct Read {
        unsigned reg, at;
    };
    Read reads[1 + 2 * (kMaxPollLength - 2)];
    unsigned nreads = 0;
    writers[t] |= 1;
    reads[nreads++] = {b, 0};
    for (unsigned i = 1; i < words; ++i) {
        const uint32_t insn = w[i];
        if ((insn & 0x0f000000) == 0x0a000000 && (insn >> 28) < 0xe) {
            // The conditional branch: back to the load, after at least one
            // instruction that can look at the value.
            if (i < 2 || (insn & 0xffffff) != (uint32_t(-int32_t(i + 2)) & 0xffffff))
                return 0;
            for (unsigned k = 0; k < nreads; ++k) {
                const uint32_t before = writers[reads[k].reg] & ((1u << reads[k].at) - 1);
                if (!before && writers[reads[k].reg])
                    return 0;   // carried from one iteration to the next
            }
            return i + 1;
        }
        if (i == words - 1 || insn >> 28 != 0xe || ((insn >> 26) & 3) != 0)
            return 0;
        const bool immediate = insn & (1u << 25), s = insn & (1u << 20);
        const unsigned opcode = (insn >> 21) & 15;
        const bool test = opcode >= 8 && opcode <= 11;
        if ((opcode >= 5 && opcode <= 7) || (test && !s) || (!immediate && (insn & 0xff0)))
            return 0;
        const unsigned d = (insn >> 12) & 15, n = (insn >> 16) & 15, m = insn & 15;
        if (d == 15 || n == 15 || (!immediate && m == 15))
            return 0;
        if (opcode != 13 && opcode != 15)   // mov and mvn have no first operand
            reads[nreads++] = {n, i};
        if (!immediate)
            reads[nreads++] = {m, i};
        if (!test)
            writers[d] |= 1u << i;
    }
    return 0;
}

// Runs the iterations of a poll loop at once when the value it waits on
// is sure to stay as it is: memory (nothing but the CPU writes it during a
// run, and the loop stores nothing) or a device register the device
// promises (stable_until) for the reads in question. Read without side
// effects (peek), the value goes through one iteration on the real
// handlers. The branch taken, every following iteration would repeat it
// to the same state: as many whole iterations as `budget` instructions and
// the promise allow count at once, and the loop goes on at its head. Not
// taken, that one iteration counts and the code goes on after the loop.
// `ran` gets the instructions counted. Cannot: not now (no watchpoint may
// be missed, no breakpoint or exit inside, a whole iteration within the
// budget and the promise); Never: the register promises nothing.
Arm7tdmiCpu::PollResult Arm7tdmiCpu::fast_forward_poll(uint32_t here, uint64_t budget, uint64_t quarters,
                                                       uint64_t& ran, uint64_t& charged)
{
    const Region* code = region_at(here);
    if (!fast_forward_ || !code || any_watch_ || !quarter_)
        return PollResult::Cannot;
    const uint32_t offset = here - code->base;
    const unsigned length = poll_at(code->host + offset, code->size - offset);
    if (!length || budget < length || stops_inside(here, length))
        return PollResult::Cannot;
    uint32_t w[kMaxPollLength];
    std::memcpy(w, code->host + offset, 4 * length);
    const uint32_t load = w[0];
    const bool half = !(load & (1u << 26));
    const unsigned size = half ? 2 : (load & (1u << 22)) ? 1 : 4;
    const uint32_t off = half ? ((load >> 4) & 0xf0) | (load & 0xf) : load & 0xfff;
    const uint32_t base = r_[(load >> 16) & 15];
    const uint32_t address = (load & (1u << 23)) ? base + off : base - off;
    const uint32_t aligned = address & ~(size - 1);
    // An iteration's time: every instruction's slot cost, the load's data
    // where it is; the branch taken, or not (the last one).
    const Quarters load_cost = timing_.arm_static(load, here, fast_.base) + timing_.data(aligned, size, false) -
                               timing_.data(fast_.base, size, false);
    uint64_t iteration = load_cost;
    for (unsigned i = 1; i < length; ++i)
        iteration += timing_.arm_static(w[i], here + 4 * i, fast_.base);
    const uint64_t branch_not_taken =
        timing_.arm_static(w[length - 1], here + 4 * (length - 1), fast_.base) - timing_.arm_skipped(here + 4 * (length - 1));
    if (quarters < iteration)
        return PollResult::Cannot;
    uint32_t value = 0;
    uint64_t iterations = kNoLimit;   // whose loads the promise covers
    if (const Region* r = region_at(aligned)) {
        std::memcpy(&value, r->host + (aligned - r->base), size);
    } else {
        auto it = std::upper_bound(devices_.begin(), devices_.end(), aligned,
                                   [](uint32_t a, const DeviceRange& d) { return a < d.base; });
        if (it == devices_.begin() || aligned - (it - 1)->base >= (it - 1)->size)
            return PollResult::Cannot;   // an empty address: each load reports
        --it;
        // A trace of device accesses sees every read of the loop.
        if (io_observer_)
            return PollResult::Cannot;
        const uint32_t at = aligned - it->base;
        const Picos until = it->device->stable_until(at);
        if (!until)
            return PollResult::Never;
        // Iteration i's load reads with the clock at now + i iterations and
        // the load's own time.
        charge_clock();
        const Picos first = clock_.now() + Picos(load_cost) * quarter_;
        if (until <= first)
            return PollResult::Cannot;
        iterations = (until - first - 1) / (Picos(iteration) * quarter_) + 1;
        value = it->device->peek(at, size);
    }
    r_[(load >> 12) & 15] = size == 1 ? value : ror32(value, (address & (size - 1)) * 8);
    for (unsigned i = 1; i + 1 < length; ++i) {
        Op body{};
        body.insn = w[i];
        decode_op(body, here + 4 * i);
        body.fn(*this, body);
    }
    if (condition_holds(w[length - 1], nzcv_)) {
        // At most 2^32 iterations at once, so that a wait without an end
        // (no slice end, no limit) moves the count and the clock on in
        // steps and never wraps them in one.
        const uint64_t whole = std::min({iterations, budget / length, quarters / iteration, uint64_t(1) << 32});
        ran = length * whole;
        charged = whole * iteration;
        next_pc_ = here;
        ++fast_forwards_;
        ++poll_fast_forwards_;
    } else {
        ran = length;
        charged = iteration - branch_not_taken;
        next_pc_ = here + 4 * length;
    }
    return PollResult::Ran;
}

// The instruction of a loop head's slot run as the plain instruction it is
// (its condition is AL); returns the stop it asked for, and clears it.
Arm7tdmiCpu::Stop Arm7tdmiCpu::run_plain(const Op& slot, uint32_t here)
{
    Op plain{};
    plain.insn = slot.insn;
    decode_op(plain, here);
    next_pc_ = here + 4;
    plain.fn(*this, plain);
    const Stop after = stop_;
    stop_ = Stop::None;
    return after;
}

Arm7tdmiCpu::Op* Arm7tdmiCpu::op_at(uint32_t address)
{
    Region* r = region_at(address);
    if (!r)
        return nullptr;
    return &r->ops[(address - r->base) >> 2];
}

void Arm7tdmiCpu::breakpoint_changed(uint32_t address)
{
    address &= ~1u;
    // The slot itself, and a wait loop's head that may hold it.
    for (uint32_t back = 0; back <= 16 && back <= address; back += 4)
        if (Op* op = op_at(address - back))
            forget(*op);
    if (Op* op = thumb_op_at(address))
        forget(*op);
}

void Arm7tdmiCpu::watchpoints_changed()
{
    watch_pages_.assign((1u << (32 - kPageShift)) / 8, 0);
    for (const Watch& w : watches_) {
        const uint64_t last = std::min<uint64_t>(uint64_t(w.address) + w.length - 1, 0xffffffffu);
        // An access up to 4 bytes below the range may reach into it.
        for (uint64_t page = (w.address >= 3 ? w.address - 3 : 0) >> kPageShift; page <= last >> kPageShift; ++page)
            watch_pages_[page >> 3] |= uint8_t(1u << (page & 7));
    }
    any_watch_ = !watches_.empty();
    update_fast_path();
}

// --- The run loop ---

// The clock is charged lazily: each instruction's quarter cycles count in
// cycles_, and the time of those not yet charged is added whenever
// something outside the CPU may look at the clock (a device access, the end
// of the run, an interrupt request that ends the slice).
void Arm7tdmiCpu::charge_clock()
{
    clock_.advance_by((cycles_ - charged_cycles_) * quarter_);
    charged_cycles_ = cycles_;
}

uint64_t Arm7tdmiCpu::instructions_left() const
{
    if (instruction_limit_ == kNoLimit)
        return kNoLimit;
    return instruction_limit_ > instructions_ ? instruction_limit_ - instructions_ : 0;
}

// How many quarter cycles may pass before the run must look at the clock or
// the instruction limit again; 0 when it must stop now. An instruction
// starts while the count is below the bound. Every instruction costs at
// least a cycle, so the instruction limit bounds them too.
uint64_t Arm7tdmiCpu::quarters_allowed()
{
    charge_clock();
    const Picos now = clock_.now(), end = clock_.slice_end();
    if (now >= end)
        return 0;
    uint64_t n = end == kNever ? kNoLimit : (end - now + quarter_ - 1) / quarter_;
    const uint64_t left = instructions_left();
    if (left != kNoLimit)
        n = std::min(n, left * 4);
    return std::min(n, kNoLimit - cycles_);   // cycles_ + n never wraps
}

void Arm7tdmiCpu::mark_exit(uint32_t address)
{
    exit_address_ = address;
    exit_marked_ = true;
    if (Op* op = op_at(address))
        forget(*op);   // decoded again, as the exit
    if (Op* op = thumb_op_at(address))
        forget(*op);
}

void Arm7tdmiCpu::unmark_exit()
{
    exit_marked_ = false;
    if (Op* op = op_at(exit_address_))
        forget(*op);
    if (Op* op = thumb_op_at(exit_address_))
        forget(*op);
}

RunEnd Arm7tdmiCpu::run(uint32_t exit_address)
{
    if (!fast_.ops)
        throw CpuFault("no RAM mapped", pc_);
    charged_cycles_ = cycles_;
    run_start_ = instructions_;
    in_run_ = true;
    dynamic_costs_ = true;
    correct_single_ = true;
    skip_breakpoint_ = resume_valid_ && pc_ == resume_pc_;
    resume_valid_ = false;
    stop_ = Stop::None;   // a resync asked for between runs
    mark_exit(exit_address);
    try {
        RunEnd why;
        do {
            switch_engine_ = false;
            why = (cpsr_ & kCpsrT)       ? execute_thumb(exit_address)
                  : timing_.cache_on() ? execute_cached(exit_address)
                                       : execute(exit_address);
        } while (switch_engine_ || why == kStateChanged);
        in_run_ = false;
        charge_clock();
        unmark_exit();
        if (why == RunEnd::Breakpoint || why == RunEnd::Watchpoint || why == RunEnd::StepLimit) {
            resume_valid_ = true;
            resume_pc_ = pc_;
        }
        return why;
    } catch (...) {
        // pc stays at the instruction that could not go on.
        pc_ = r_[15] - ((cpsr_ & kCpsrT) ? 4 : 8);
        stop_ = Stop::None;
        in_run_ = false;
        charge_clock();
        unmark_exit();
        throw;
    }
}

// The slot of the instruction at `address`, decoded; nullptr when nothing
// is mapped there.
inline Arm7tdmiCpu::Op* Arm7tdmiCpu::fetch(uint32_t address)
{
    Op* op;
    const uint32_t offset = address - fast_.base;
    if (offset < fast_.code_size) [[likely]] {
        op = &fast_.ops[offset >> 2];
    } else {
        op = op_at(address);
        if (!op)
            return nullptr;
    }
    if (op->kind == kUndecoded) [[unlikely]]
        decode(*op, address);
    return op;
}

RunEnd Arm7tdmiCpu::execute(uint32_t exit_address)
{
    // Kept in registers while code runs straight on: the address and slot of
    // the instruction, the instruction count and the count at which the run
    // must look at the clock again. instructions_ and r15 are written out
    // only for the handlers that may look at them (sync). Every slot has a
    // kind, undecoded ones and the slot past a region's end included, so the
    // straight path checks nothing but the limit.
    const uint32_t base = fast_.base, code_size = fast_.code_size;
    Op* const ops = fast_.ops;
    uint64_t count = instructions_;
    uint64_t cyc = cycles_, climit = cyc;   // quarter cycles; the run looks again at climit
    uint32_t here = pc_;
    Op* op = nullptr;
    // The flags too stay in a host register: the inline data-processing
    // labels and the conditions work on `flags`; nzcv_ is brought up to date
    // wherever anything else may look at it (sync, a call, the top of the
    // loop, leaving) and read back where something else may have set it.
    uint32_t flags = nzcv_;
    Exec::Inline in{r_, flags};
    // Threaded dispatch: every handler's end jumps to the next slot's label
    // itself, so the host predicts each jump from where it comes.
#define VELORA_LABEL_AL(i, ...) &&always_##i,
#define VELORA_LABEL_CC(i, ...) &&conditional_##i,
    static constexpr void* kDispatch[] = {&&undecoded, &&region_end, &&call,
                                          VELORA_INLINE_HANDLERS(VELORA_LABEL_AL)
                                          VELORA_INLINE_HANDLERS(VELORA_LABEL_CC)};
#undef VELORA_LABEL_AL
#undef VELORA_LABEL_CC
    static_assert(std::size(kDispatch) == kCall + 1 + 2 * kInlineHandlers);
#define VELORA_SYNC()             \
    do {                          \
        instructions_ = count;    \
        cycles_ = cyc;            \
        r_[15] = here + 8;        \
        nzcv_ = flags;            \
    } while (0)
#define VELORA_DISPATCH()          \
    do {                           \
        ++count;                   \
        goto* kDispatch[op->kind]; \
    } while (0)
    // A handler returns true when the code does not simply go on: it
    // branched (next_pc_) or stopped (stop_).
#define VELORA_NEXT_UNLESS(leaves)      \
    do {                                \
        if (leaves) [[unlikely]]        \
            goto leave;                 \
        here += 4;                      \
        ++op;                           \
        if (cyc >= climit) [[unlikely]] \
            goto top;                   \
        VELORA_DISPATCH();              \
    } while (0)
    // A branch taken goes on to its target's slot, from its own label.
#define VELORA_JUMP_UNLESS(straight)                                 \
    do {                                                             \
        if (straight) {                                              \
            here += 4;                                               \
            ++op;                                                    \
        } else {                                                     \
            here = next_pc_;                                         \
            if (here - base >= code_size) [[unlikely]] {             \
                op = nullptr;                                        \
                goto top;                                            \
            }                                                        \
            op = &ops[(here - base) >> 2];                           \
        }                                                            \
        if (cyc >= climit) [[unlikely]]                              \
            goto top;                                                \
        VELORA_DISPATCH();                                           \
    } while (0)
    for (;;) {
    top:
        nzcv_ = flags;
        if (timing_.cache_on()) [[unlikely]] {
            // SYSCFG switched the cache on: every instruction's cost from now
            // on comes from the cache.
            instructions_ = count;
            cycles_ = cyc;
            if (cpsr_ & kCpsrT)
                goto state_changed;
            pc_ = here;
            switch_engine_ = true;
            return RunEnd::SliceEnd;
        }
        if (cyc >= climit) [[unlikely]] {
            instructions_ = count;
            cycles_ = cyc;
            if (cpsr_ & kCpsrT)
                goto state_changed;
            pc_ = here;
            climit = cyc + quarters_allowed();
            if (cyc >= climit) {
                if (clock_.now() >= clock_.slice_end())
                    return RunEnd::SliceEnd;
                return RunEnd::StepLimit;
            }
        }
        if (!op) [[unlikely]] {
            if (cpsr_ & kCpsrT) {
            state_changed:
                // A bx or a return restoring CPSR entered Thumb state.
                instructions_ = count;
                cycles_ = cyc;
                pc_ = here == kEnterThumb ? thumb_entry_ : here;
                return kStateChanged;
            }
            if (here == exit_address && here - base >= code_size) {
                instructions_ = count;
                pc_ = here;
                return RunEnd::ReachedExit;
            }
            op = fetch(here);
            if (!op) {
                // Nothing to fetch from: the bus reads 0, `andeq r0, r0,
                // r0`, which changes nothing whatever the flags. It runs as
                // one instruction (and a breakpoint there stops before it);
                // the report may end the slice, so the loop looks again.
                if (has_breakpoint(here) && !(count == run_start_ && skip_breakpoint_)) {
                    instructions_ = count;
                    pc_ = here;
                    return RunEnd::Breakpoint;
                }
                instructions_ = ++count;
                r_[15] = here + 8;
                cyc += timing_.arm(0, here, flags, NoRegisters{});
                cycles_ = cyc;
                empty_access("fetch outside memory", here, 0);
                stop_ = Stop::None;
                here += 4;
                climit = cyc;
                continue;
            }
        }
        VELORA_DISPATCH();
    undecoded:
        decode(*op, here);
        goto* kDispatch[op->kind];
    region_end:
        // Not an instruction: fetched again at the same address.
        --count;
        op = nullptr;
        continue;
    call: {
        const bool holds = condition_holds(op->insn, flags);
        cyc += holds ? op->cost : op->skipped;
        VELORA_SYNC();
        const bool leaves = holds && op->fn(*this, *op);
        flags = nzcv_;
        cyc = cycles_;   // what the handler added
        VELORA_NEXT_UNLESS(leaves);
    }
#define VELORA_INLINE(i, sync, jumps, forms) VELORA_INLINE_FORMS(i, sync, jumps, forms)
#define VELORA_INLINE_FORMS(i, sync, jumps, decoded, run)                                                \
    always_##i:                                                                             \
        cyc += op->cost;                                                                    \
        if (sync)                                                                           \
            VELORA_SYNC();                                                                  \
        if (jumps)                                                                          \
            VELORA_JUMP_UNLESS(!run(Exec::context<(sync) || (jumps)>(*this, in), *op));      \
        VELORA_NEXT_UNLESS(run(Exec::context<(sync) || (jumps)>(*this, in), *op));            \
    conditional_##i:                                                                        \
        cyc += ((op->conditions >> flags) & 1) ? op->cost : op->skipped;                    \
        if (sync)                                                                           \
            VELORA_SYNC();                                                                  \
        if (jumps)                                                                          \
            VELORA_JUMP_UNLESS(!(((op->conditions >> flags) & 1) &&                            \
                                 run(Exec::context<(sync) || (jumps)>(*this, in), *op)));     \
        VELORA_NEXT_UNLESS(((op->conditions >> flags) & 1) &&                                \
                           run(Exec::context<(sync) || (jumps)>(*this, in), *op));
        VELORA_INLINE_HANDLERS(VELORA_INLINE)
#undef VELORA_INLINE
#undef VELORA_INLINE_FORMS
#undef VELORA_JUMP_UNLESS
#undef VELORA_NEXT_UNLESS
#undef VELORA_DISPATCH
#undef VELORA_SYNC
    leave:
        instructions_ = count;
        cyc = cycles_;   // set before the (synced) handler, and what it added
        nzcv_ = flags;
        if (stop_ != Stop::None) [[unlikely]] {
            const Stop why = stop_;
            stop_ = Stop::None;
            switch (why) {
            case Stop::Resync: climit = cyc; break;
            case Stop::Countdown: {
                // Whole iterations at once; else the ldr as it is.
                --count;
                cyc -= op->cost;
                instructions_ = count;
                cycles_ = cyc;
                uint64_t charged = 0;
                const uint64_t skipped = fast_forward_countdown(here, instructions_left(), climit - cyc, charged);
                if (skipped) {
                    count += skipped;
                    cyc += charged;
                    instructions_ = count;
                    cycles_ = cyc;
                    next_pc_ = r_[(op->insn >> 12) & 15] ? here : here + 20;
                    break;
                }
                goto plain_head;
            }
            case Stop::Poll: {
                // Iterations at once; else the load as it is (and for good
                // when the register promises nothing).
                --count;
                cyc -= op->cost;
                instructions_ = count;
                cycles_ = cyc;
                uint64_t ran = 0, charged = 0;
                const PollResult result = fast_forward_poll(here, instructions_left(), climit - cyc, ran, charged);
                if (result == PollResult::Ran) {
                    count += ran;
                    cyc += charged;
                    instructions_ = count;
                    cycles_ = cyc;
                    break;
                }
                if (result == PollResult::Never) {
                    decode_op(*op, here);
                    op->kind = kind_of(op->fn, op->insn);
                }
                goto plain_head;
            }
            plain_head: {
                instructions_ = ++count;
                cyc += op->cost;
                cycles_ = cyc;
                const Stop after = run_plain(*op, here);
                cyc = cycles_;
                if (after == Stop::Watchpoint) {
                    pc_ = next_pc_;
                    return RunEnd::Watchpoint;
                }
                if (after != Stop::None)   // a device access: look at the clock again
                    climit = cyc;
                break;
            }
            case Stop::Undefined: pc_ = here; return RunEnd::Undefined;
            case Stop::Swi: pc_ = next_pc_; return RunEnd::Swi;
            case Stop::Watchpoint: pc_ = next_pc_; return RunEnd::Watchpoint;
            case Stop::ReachedExit:
            case Stop::Breakpoint:
                // Stopped before the instruction: it neither ran nor counts.
                pc_ = here;
                --instructions_;
                cycles_ -= op->cost;
                return why == Stop::ReachedExit ? RunEnd::ReachedExit : RunEnd::Breakpoint;
            case Stop::None: break;
            }
        }
        flags = nzcv_;   // a fast-forward or a plain head may have set them
        here = next_pc_;
        op = nullptr;
    }
}

// With the cache on: each instruction's whole cost from the timing model
// before it runs (its fetch and its reads through the cache, as the other
// engine asks for it), then its handler, one instruction at a time. The
// wait loops are not fast-forwarded here: their iterations need not cost
// the same.
RunEnd Arm7tdmiCpu::execute_cached(uint32_t exit_address)
{
    struct Restore {
        Arm7tdmiCpu& c;
        ~Restore() { c.dynamic_costs_ = true; }
    } restore{*this};
    dynamic_costs_ = false;
    struct View final : RegisterView {
        const uint32_t* r;
        uint32_t operator()(unsigned n) const override { return r[n]; }
    } view;
    view.r = r_;
    uint32_t here = pc_;
    uint64_t climit = cycles_;
    for (;;) {
        if (!timing_.cache_on()) {
            pc_ = here;
            switch_engine_ = true;
            return RunEnd::SliceEnd;
        }
        if (cycles_ >= climit) {
            pc_ = here;
            climit = cycles_ + quarters_allowed();
            if (cycles_ >= climit)
                return clock_.now() >= clock_.slice_end() ? RunEnd::SliceEnd : RunEnd::StepLimit;
        }
        Op* op = fetch(here);
        if (!op) {
            pc_ = here;
            if (here == exit_address)
                return RunEnd::ReachedExit;
            if (has_breakpoint(here) && !(instructions_ == run_start_ && skip_breakpoint_))
                return RunEnd::Breakpoint;
            // Nothing to fetch from: the bus's 0, `andeq r0, r0, r0`, runs
            // as one instruction that changes nothing (as in execute()).
            ++instructions_;
            r_[15] = here + 8;
            cycles_ += timing_.arm(0, here, nzcv_, view);
            empty_access("fetch outside memory", here, 0);
            stop_ = Stop::None;
            here += 4;
            climit = cycles_;
            continue;
        }
        if (op->fn == &Exec::exit) {
            pc_ = here;
            return RunEnd::ReachedExit;
        }
        const Op* run = op;
        Op plain{};
        if (op->fn == &Exec::breakpoint || op->fn == &Exec::countdown || op->fn == &Exec::poll) {
            if (op->fn == &Exec::breakpoint && !(instructions_ == run_start_ && skip_breakpoint_)) {
                pc_ = here;
                return RunEnd::Breakpoint;
            }
            plain.insn = op->fn == &Exec::breakpoint ? op->imm : op->insn;
            decode_op(plain, here);
            run = &plain;
        }
        r_[15] = here + 8;
        next_pc_ = here + 4;
        cycles_ += timing_.arm(run->insn, here, nzcv_, view);
        ++instructions_;
        if (condition_holds(run->insn, nzcv_) && run->fn(*this, *run)) {
            const Stop why = stop_;
            stop_ = Stop::None;
            switch (why) {
            case Stop::Resync: climit = cycles_; break;
            case Stop::Undefined: pc_ = here; return RunEnd::Undefined;
            case Stop::Swi: pc_ = next_pc_; return RunEnd::Swi;
            case Stop::Watchpoint: pc_ = next_pc_; return RunEnd::Watchpoint;
            default: break;
            }
        }
        here = next_pc_;
        if (cpsr_ & kCpsrT) {
            // A bx or a return restoring CPSR entered Thumb state.
            pc_ = here == kEnterThumb ? thumb_entry_ : here;
            return kStateChanged;
        }
    }
}

std::unique_ptr<Cpu> make_arm7tdmi_cpu(SimClock& clock) { return std::make_unique<Arm7tdmiCpu>(clock); }

} // namespace velora
