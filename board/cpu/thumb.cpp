// Thumb state of our ARM7TDMI: the decoder of the ARMv4T Thumb instruction
// set, the handlers Thumb needs beyond the ARM ones, and the run loop.
//
// Most Thumb instructions are the short form of an ARM one with the same
// effect on registers, flags and memory: the decoder builds that ARM word
// and lets the ARM decoder choose its handler and operand (r15, which these
// handlers read as the Thumb instruction's address + 4, then means what it
// means in Thumb). The slot keeps the ARM word, so a Thumb instruction is
// classified exactly as its ARM equivalent. Where Thumb differs, the slot
// gets a Thumb handler: B and Bcc (their targets precomputed), the two
// halves of BL, BX, SWI, the high-register ADD and MOV that write pc (bit 0
// ignored, Thumb state kept), and the pc-relative forms (LDR and ADD from
// the word-aligned pc, their offsets precomputed).
#include "cpu/arm7tdmi_memory.h"

#include <cstring>

namespace velora {

struct ThumbExec {
    using C = Arm7tdmiCpu;
    using Op = Arm7tdmiCpu::Op;

    // B, and Bcc (the slot's condition): the target is in imm.
    static bool branch(C& c, const Op& op)
    {
        c.next_pc_ = op.imm;
        return true;
    }

    // BL's first half: lr <- pc + (offset << 12), precomputed in imm. The
    // second half right behind it runs in the same step (the pair is one
    // 4-byte instruction to gdb and to Unicorn); it counts as the second
    // instruction it is.
    static bool branch_link_high(C& c, const Op& op)
    {
        c.r_[14] = op.imm;
        const uint32_t here = c.r_[15] - 4;
        const Arm7tdmiCpu::Region* r = c.region_at(here + 2);
        if (!r)
            return false;
        uint16_t next;
        std::memcpy(&next, r->host + (here + 2 - r->base), 2);
        if ((next & 0xf800) != 0xf800)
            return false;
        c.next_pc_ = (c.r_[14] + ((next & 0x7ffu) << 1)) & ~1u;
        c.r_[14] = (here + 4) | 1;
        ++c.instructions_;
        c.cycles_ += c.timing_.thumb(next, here + 2, c.nzcv_, RegisterArray{c.r_});
        return true;
    }

    // BL's second half alone: pc <- lr + (offset << 1), lr <- the next
    // instruction with bit 0 set.
    static bool branch_link_low(C& c, const Op& op)
    {
        const uint32_t next = c.r_[15] - 2;
        c.next_pc_ = (c.r_[14] + op.imm) & ~1u;
        c.r_[14] = next | 1;
        return true;
    }

    // BX: bit 0 of the target selects Thumb state; clear, the code goes on
    // in ARM state.
    static bool branch_exchange(C& c, const Op& op)
    {
        const uint32_t target = c.r_[op.rm];
        if (target & 1) {
            c.next_pc_ = target & ~1u;
        } else {
            c.cpsr_ &= ~kCpsrT;
            c.next_pc_ = target & ~3u;
        }
        return true;
    }

    // ADD pc, Hs and MOV pc, Hs: a branch to the result without its bit 0.
    template <bool Add>
    static bool write_pc(C& c, const Op& op)
    {
        const uint32_t value = c.r_[op.rm] + (Add ? c.r_[15] : 0);
        c.next_pc_ = value & ~1u;
        return true;
    }

    static bool swi(C& c, const Op&)
    {
        c.next_pc_ = c.r_[15] - 2;
        c.stop_ = C::Stop::Swi;
        return true;
    }

    static bool exit(C& c, const Op&)
    {
        c.stop_ = C::Stop::ReachedExit;
        return true;
    }

    // As the ARM breakpoint slot: stops before the instruction unless the
    // run resumes there from a debugger's stop; imm keeps the halfword.
    static bool breakpoint(C& c, const Op& op);

    // Decodes the Thumb instruction `t` at `address` into the slot.
    static void decode(Op& op, uint32_t t, uint32_t address);
};

namespace {

using Handler = Arm7tdmiCpu::Handler;

constexpr uint32_t kArmUndefined = 0xe7f000f0;   // in the ARM undefined instruction space

inline uint32_t low(uint32_t t, unsigned shift) { return (t >> shift) & 7; }

} // namespace

void ThumbExec::decode(Op& op, uint32_t t, uint32_t address)
{
    const uint32_t pc = address + 4;
    uint32_t arm = kArmUndefined;
    Handler fn = nullptr;       // a Thumb handler instead of the ARM one
    bool has_imm = false;       // an operand instead of the ARM decoder's
    uint32_t imm = 0;
    const uint32_t rd = low(t, 0), rs = low(t, 3);
    switch (t >> 13) {
    case 0:
        if (((t >> 11) & 3) != 3) {
            // Move shifted register: LSL, LSR, ASR #imm5 (0 meaning 32 for
            // the right shifts, as in ARM).
            arm = 0xe1b00000 | rd << 12 | ((t >> 6) & 31) << 7 | ((t >> 11) & 3) << 5 | rs;
        } else {
            // ADD/SUB Rd, Rs, Rn or #imm3.
            const uint32_t operand = low(t, 6);
            arm = ((t & 0x400) ? 0xe2000000 : 0xe0000000) | ((t & 0x200) ? 0x00500000 : 0x00900000) | rs << 16 |
                  rd << 12 | operand;
        }
        break;
    case 1: {
        // MOV, CMP, ADD, SUB Rd, #imm8.
        const uint32_t r = low(t, 8), imm8 = t & 0xff;
        switch ((t >> 11) & 3) {
        case 0: arm = 0xe3b00000 | r << 12 | imm8; break;
        case 1: arm = 0xe3500000 | r << 16 | imm8; break;
        case 2: arm = 0xe2900000 | r << 16 | r << 12 | imm8; break;
        default: arm = 0xe2500000 | r << 16 | r << 12 | imm8; break;
        }
        break;
    }
    case 2:
        if ((t & 0xfc00) == 0x4000) {
            // ALU operations on two low registers.
            static constexpr uint32_t kAlu[16] = {
                0xe0100000,   // AND  -> ANDS Rd, Rd, Rs
                0xe0300000,   // EOR
                0xe1b00010,   // LSL  -> MOVS Rd, Rd, LSL Rs
                0xe1b00030,   // LSR
                0xe1b00050,   // ASR
                0xe0b00000,   // ADC
                0xe0d00000,   // SBC
                0xe1b00070,   // ROR
                0xe1100000,   // TST  -> TST Rd, Rs
                0xe2700000,   // NEG  -> RSBS Rd, Rs, #0
                0xe1500000,   // CMP
                0xe1700000,   // CMN
                0xe1900000,   // ORR
                0xe0100090,   // MUL  -> MULS Rd, Rs, Rd
                0xe1d00000,   // BIC
                0xe1f00000,   // MVN  -> MVNS Rd, Rs
            };
            const unsigned opcode = (t >> 6) & 15;
            arm = kAlu[opcode];
            switch (opcode) {
            case 2: case 3: case 4: case 7: arm |= rd << 12 | rs << 8 | rd; break;
            case 8: case 10: case 11: arm |= rd << 16 | rs; break;
            case 9: arm |= rs << 16 | rd << 12; break;
            case 13: arm |= rd << 16 | rd << 8 | rs; break;
            case 15: arm |= rd << 12 | rs; break;
            default: arm |= rd << 16 | rd << 12 | rs; break;
            }
        } else if ((t & 0xfc00) == 0x4400) {
            // ADD, CMP, MOV with a high register; BX.
            const uint32_t d = rd | ((t >> 4) & 8), m = rs | ((t >> 3) & 8);
            switch ((t >> 8) & 3) {
            case 0:
                arm = 0xe0800000 | d << 16 | d << 12 | m;
                if (d == 15)
                    fn = &ThumbExec::write_pc<true>;
                break;
            case 1: arm = 0xe1500000 | d << 16 | m; break;
            case 2:
                arm = 0xe1a00000 | d << 12 | m;
                if (d == 15)
                    fn = &ThumbExec::write_pc<false>;
                break;
            default:
                if (t & 0x80)
                    break;   // BLX is ARMv5: undefined here
                arm = 0xe12fff10 | m;
                fn = &ThumbExec::branch_exchange;
                break;
            }
        } else if ((t & 0xf800) == 0x4800) {
            // LDR Rd, [pc, #imm8 * 4] from the word-aligned pc.
            arm = 0xe59f0000 | low(t, 8) << 12;
            has_imm = true;
            imm = (pc & ~3u) + (t & 0xff) * 4 - pc;
        } else {
            const uint32_t ro = low(t, 6);
            if (t & 0x200) {
                // STRH, LDRH, LDRSB, LDRSH Rd, [Rb, Ro].
                static constexpr uint32_t kForms[4] = {0xe18000b0, 0xe19000d0, 0xe19000b0, 0xe19000f0};
                arm = kForms[(t >> 10) & 3] | rs << 16 | rd << 12 | ro;
            } else {
                // STR, STRB, LDR, LDRB Rd, [Rb, Ro].
                arm = 0xe7800000 | ((t >> 10) & 1) << 22 | ((t >> 11) & 1) << 20 | rs << 16 | rd << 12 | ro;
            }
        }
        break;
    case 3: {
        // STR, LDR, STRB, LDRB Rd, [Rb, #imm5 (x 4 for words)].
        const uint32_t byte = (t >> 12) & 1, offset = (t >> 6) & 31;
        arm = 0xe5800000 | byte << 22 | ((t >> 11) & 1) << 20 | rs << 16 | rd << 12 | (byte ? offset : offset * 4);
        break;
    }
    case 4:
        if (!(t & 0x1000)) {
            // STRH, LDRH Rd, [Rb, #imm5 * 2].
            const uint32_t offset = ((t >> 6) & 31) * 2;
            arm = 0xe1c000b0 | ((t >> 11) & 1) << 20 | rs << 16 | rd << 12 | (offset >> 4) << 8 | (offset & 15);
        } else {
            // STR, LDR Rd, [sp, #imm8 * 4].
            arm = 0xe58d0000 | ((t >> 11) & 1) << 20 | low(t, 8) << 12 | (t & 0xff) * 4;
        }
        break;
    case 5:
        if (!(t & 0x1000)) {
            // ADD Rd, pc or sp, #imm8 * 4 (pc word-aligned).
            has_imm = true;
            if (t & 0x800) {
                arm = 0xe28d0000 | low(t, 8) << 12;
                imm = (t & 0xff) * 4;
            } else {
                arm = 0xe28f0000 | low(t, 8) << 12;
                imm = (pc & ~3u) + (t & 0xff) * 4 - pc;
            }
        } else if ((t & 0xff00) == 0xb000) {
            // ADD sp, #+/-imm7 * 4.
            arm = (t & 0x80) ? 0xe24dd000 : 0xe28dd000;
            has_imm = true;
            imm = (t & 0x7f) * 4;
        } else if ((t & 0xf600) == 0xb400) {
            // PUSH {list, lr} and POP {list, pc}.
            const uint32_t list = t & 0xff, extra = (t >> 8) & 1;
            arm = (t & 0x800) ? 0xe8bd0000 | list | extra << 15 : 0xe92d0000 | list | extra << 14;
        }
        break;
    case 6:
        if (!(t & 0x1000)) {
            // STMIA, LDMIA Rb!, {list}.
            arm = 0xe8a00000 | ((t >> 11) & 1) << 20 | low(t, 8) << 16 | (t & 0xff);
        } else {
            const uint32_t cond = (t >> 8) & 15;
            if (cond == 15) {
                arm = 0xef000000 | (t & 0xff);
                fn = &ThumbExec::swi;
            } else if (cond != 14) {
                // B<cond>, the condition kept as the ARM branch's.
                arm = cond << 28 | 0x0a000000;
                fn = &ThumbExec::branch;
                has_imm = true;
                imm = pc + uint32_t(int32_t(int8_t(t & 0xff)) * 2);
            }
        }
        break;
    default: {
        const uint32_t offset = t & 0x7ff;
        switch ((t >> 11) & 3) {
        case 0:
            arm = 0xea000000;
            fn = &ThumbExec::branch;
            has_imm = true;
            imm = pc + uint32_t(int32_t(offset << 21) >> 20);
            break;
        case 1: break;   // BLX's second half is ARMv5: undefined here
        case 2:
            arm = 0xeb000000;
            fn = &ThumbExec::branch_link_high;
            has_imm = true;
            imm = pc + uint32_t(int32_t(offset << 21) >> 9);
            break;
        default:
            arm = 0xeb000000;
            fn = &ThumbExec::branch_link_low;
            has_imm = true;
            imm = offset << 1;
            break;
        }
        break;
    }
    }
    op.insn = arm;
    Arm7tdmiCpu::decode_arm_op(op, address);
    if (fn)
        op.fn = fn;
    if (has_imm)
        op.imm = imm;
    op.kind = Arm7tdmiCpu::kCall;
}

bool ThumbExec::breakpoint(C& c, const Op& op)
{
    if (c.instructions_ != c.run_start_ + 1 || !c.skip_breakpoint_) {
        c.stop_ = C::Stop::Breakpoint;
        return true;
    }
    Op real{};
    decode(real, op.imm, c.r_[15] - 4);
    return ((real.conditions >> c.nzcv_) & 1) && real.fn(c, real);
}

void Arm7tdmiCpu::forget_thumb(Op* thumb_ops, uint32_t offset, unsigned size)
{
    forget(thumb_ops[offset >> 1]);
    if (size == 4)
        forget(thumb_ops[(offset >> 1) + 1]);
}

Arm7tdmiCpu::Op* Arm7tdmiCpu::thumb_op_at(uint32_t address)
{
    Region* r = region_at(address);
    if (!r)
        return nullptr;
    return &r->thumb_ops[(address - r->base) >> 1];
}

void Arm7tdmiCpu::decode_thumb(Op& op, uint32_t address)
{
    Region* r = region_at(address);
    const uint32_t offset = address - r->base;
    uint16_t t;
    std::memcpy(&t, r->host + offset, 2);
    r->code[offset >> 12] |= kThumbCode;
    const bool exit = exit_marked_ && address == exit_address_;
    if (exit || has_breakpoint(address)) {
        op.insn = 0xe0000000;
        op.imm = t;
        op.fn = exit ? &ThumbExec::exit : &ThumbExec::breakpoint;
        op.conditions = 0xffff;
        op.kind = kCall;
        return;
    }
    ThumbExec::decode(op, t, address);
}

// The Thumb run loop: slot after slot through fn, with the instruction
// count, the limit and the clock kept as in the ARM loop. r15 reads as the
// instruction's address + 4; next_pc_ holds the address + 2 until the
// instruction branches.
uint16_t Arm7tdmiCpu::thumb_halfword(uint32_t address) const
{
    uint16_t h = 0;
    if (address - fast_.base < fast_.code_size) [[likely]]
        std::memcpy(&h, fast_.host + (address - fast_.base), 2);
    else if (const Region* r = region_at(address))
        std::memcpy(&h, r->host + (address - r->base), 2);
    return h;
}

bool Arm7tdmiCpu::thumb_step(const Op& op)
{
    const uint32_t here = r_[15] - 4;
    dynamic_costs_ = false;
    ++instructions_;
    next_pc_ = here + 2;
    cycles_ += timing_.thumb(thumb_halfword(here), here, nzcv_, RegisterArray{r_});
    const bool leaves = ((op.conditions >> nzcv_) & 1) && op.fn(*this, op);
    dynamic_costs_ = true;
    return leaves;
}

RunEnd Arm7tdmiCpu::execute_thumb(uint32_t exit_address)
{
    // Each instruction's whole cost comes from the timing model before it
    // runs, as on the other engine; the handlers add nothing.
    struct Restore {
        Arm7tdmiCpu& c;
        ~Restore() { c.dynamic_costs_ = true; }
    } restore{*this};
    dynamic_costs_ = false;
    const RegisterArray view{r_};
    const uint32_t base = fast_.base, code_size = fast_.code_size;
    Op* const ops = fast_.thumb_ops;
    uint64_t climit = cycles_;
    uint32_t here = pc_;
    Op* op = nullptr;
    for (;;) {
        if (cycles_ >= climit) {
            pc_ = here;
            climit = cycles_ + quarters_allowed();
            if (cycles_ >= climit)
                return clock_.now() >= clock_.slice_end() ? RunEnd::SliceEnd : RunEnd::StepLimit;
        }
        if (!op) {
            if (here - base < code_size) {
                op = &ops[(here - base) >> 1];
            } else if (!(op = thumb_op_at(here))) {
                pc_ = here;
                if (here == exit_address)
                    return RunEnd::ReachedExit;
                if (has_breakpoint(here) && !(instructions_ == run_start_ && skip_breakpoint_))
                    return RunEnd::Breakpoint;
                // Nothing to fetch from: the bus's 0 runs as one
                // instruction; its report may end the slice, so the loop
                // looks again.
                here = run_empty_fetch(here);
                climit = cycles_;
                continue;
            }
        }
        bool leaves = false;
        Quarters cost = 0;
        for (;;) {
            if (op->kind != kCall) [[unlikely]] {
                if (op->kind == kRegionEnd) {
                    op = nullptr;   // fetched again at the same address
                    break;
                }
                decode_thumb(*op, here);
            }
            ++instructions_;
            r_[15] = here + 4;
            next_pc_ = here + 2;
            cost = timing_.thumb(thumb_halfword(here), here, nzcv_, view);
            cycles_ += cost;
            if (((op->conditions >> nzcv_) & 1) && op->fn(*this, *op)) [[unlikely]] {
                leaves = true;
                break;
            }
            here += 2;
            ++op;
            if (cycles_ >= climit) [[unlikely]]
                break;
        }
        if (!leaves)
            continue;
        if (stop_ != Stop::None) [[unlikely]] {
            const Stop why = stop_;
            stop_ = Stop::None;
            switch (why) {
            case Stop::Resync: climit = cycles_; break;
            case Stop::Undefined: pc_ = here; return RunEnd::Undefined;
            case Stop::Swi: pc_ = next_pc_; return RunEnd::Swi;
            case Stop::Watchpoint: pc_ = next_pc_; return RunEnd::Watchpoint;
            case Stop::ReachedExit:
            case Stop::Breakpoint:
                // Stopped before the instruction: it neither ran nor counts.
                pc_ = here;
                --instructions_;
                cycles_ -= cost;
                return why == Stop::ReachedExit ? RunEnd::ReachedExit : RunEnd::Breakpoint;
            default: break;
            }
        }
        here = next_pc_;
        op = nullptr;
        if (!(cpsr_ & kCpsrT)) {
            pc_ = here;
            return kStateChanged;
        }
    }
}

} // namespace velora
