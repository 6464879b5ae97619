// Private to the ARM7TDMI core: the ARM decoder, which chooses each
// instruction's handler and operand, and the list of the handlers the run
// loop runs inline with the slot kinds that name them. Inline, so that the
// run loop decodes without a call as well.
#pragma once

#include "cpu/arm7tdmi_exec.h"

#include <array>
#include <utility>

namespace velora {

// Internal to each file that includes it, as the functions of a single
// file are: GCC then inlines those called in one place.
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
[[maybe_unused]] uint8_t kind_of(Handler fn, uint32_t insn)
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
[[maybe_unused]] void decode_op(Arm7tdmiCpu::Op& op, uint32_t address)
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

} // namespace velora
