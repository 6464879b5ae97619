// Private to the ARM7TDMI core: the ARM instruction handlers (struct Exec)
// and what they share with the decoder and the run loop. Every handler is
// defined here or in arm7tdmi_transfer.h, so that the run loop
// (arm7tdmi.cpp) compiles the hot ones inline behind its labels; the
// decoder's tables (arm7tdmi_decode.h) take the others' addresses.
// Here: the condition table, the shifter, data processing, multiplies,
// branches, the status register transfers, SWI and the undefined
// instruction, and the mode members the handlers use.
#pragma once

#include "cpu/arm7tdmi_memory.h"

#include <array>
#include <fmt/format.h>

namespace velora {

inline constexpr uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;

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
inline constexpr std::array<uint16_t, 16> kConditions = make_condition_table();

// The registers of an LDM/STM list (a table: the host may lack a popcount
// instruction).
constexpr std::array<uint8_t, 256> make_bit_counts()
{
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i)
        t[i] = uint8_t((i & 1) + t[i >> 1]);
    return t;
}
inline constexpr std::array<uint8_t, 256> kBitCounts = make_bit_counts();

inline uint32_t registers_in(uint32_t list) { return kBitCounts[list & 0xff] + kBitCounts[(list >> 8) & 0xff]; }

// `nzcv`: the flags as the core keeps them, N in bit 3.
inline bool condition_holds(uint32_t insn, uint32_t nzcv)
{
    return (kConditions[insn >> 28] >> nzcv) & 1;
}


inline bool valid_mode(uint32_t mode)
{
    switch (ArmMode(mode)) {
    case ArmMode::USR: case ArmMode::FIQ: case ArmMode::IRQ: case ArmMode::SVC:
    case ArmMode::ABT: case ArmMode::UND: case ArmMode::SYS: return true;
    }
    return false;
}

// Only the flags, I, F, T and the mode exist in a status register.
constexpr uint32_t kPsrBits = 0xf00000ffu;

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

    // Any immediate shift, by the type in bits 6:5. Always inline: left to
    // itself, GCC keeps it a call in the run loop's inline register-offset
    // loads and stores, which are in a file apart from the other users.
    [[gnu::always_inline]] static uint32_t shift_imm_any(const C& c, const Op& op, uint32_t& carry_out)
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


    static bool swap(C& c, const Op& op);
    template <bool L, bool B, bool P, bool U, bool W, bool R>
    static bool load_store(C& c, const Op& op);
    template <bool Writeback>
    static bool finish_load(C& c, unsigned n, uint32_t indexed, unsigned d, uint32_t value);
    template <bool Writeback>
    static bool finish_store(C& c, unsigned n, uint32_t indexed);
    // The value a store writes from register d: pc reads as the address + 12.
    static uint32_t stored(const C& c, unsigned d) { return d == 15 ? c.r_[15] + 4 : c.r_[d]; }

    template <bool L, bool P, bool U, bool W, bool I, unsigned Sh>
    static bool load_store_half(C& c, const Op& op);
    template <bool L>
    static bool block_transfer(C& c, const Op& op);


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

// The mode members the handlers run inline (the rest: arm7tdmi_modes.cpp).

// Banks of r13/r14 and SPSR: 0 usr/sys (no SPSR), 1 fiq, 2 irq, 3 svc,
// 4 abt, 5 und.
inline int Arm7tdmiCpu::bank_of(uint32_t mode)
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

// Never inline (a block transfer of the user bank calls it), but defined
// here: GCC compiles the handlers that call it knowing what it touches.
[[gnu::noinline]] inline void Arm7tdmiCpu::switch_mode(uint32_t new_mode)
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

inline uint32_t Arm7tdmiCpu::spsr() const
{
    const int bank = bank_of(cpsr_ & kCpsrModeMask);
    return bank ? spsr_[bank] : psr_value();
}

inline void Arm7tdmiCpu::set_spsr(uint32_t value)
{
    const int bank = bank_of(cpsr_ & kCpsrModeMask);
    if (bank)
        spsr_[bank] = value & kPsrBits;
}

// The return from an exception: CPSR <- SPSR of the current mode (a mode
// without one keeps its CPSR).
inline void Arm7tdmiCpu::restore_cpsr_from_spsr(uint32_t)
{
    count_exception_return(cpsr_);
    const int bank = bank_of(cpsr_ & kCpsrModeMask);
    if (!bank)
        return;
    write_cpsr(spsr_[bank], r_[15] - ((cpsr_ & kCpsrT) ? 4 : 8));
}

} // namespace velora

// The load and store handlers, declared in Exec above.
#include "cpu/arm7tdmi_transfer.h"
