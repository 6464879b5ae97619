// The translator's code emitter (jit_emitter.h): the host code of each
// instruction form, emitted with xbyak.
#if defined(__x86_64__)
#include "cpu/jit_emitter.h"

namespace velora {

namespace {

// NZCV from the host's flags: index (flags byte of lahf) * 2 + overflow,
// after an addition (the host's carry is the ARM's) or a subtraction (the
// ARM's carry is the host's inverted); after a logical result only N and Z,
// indexed by the flags byte.
struct FlagTables {
    uint8_t add[512], sub[512], logic[256];
};
constexpr FlagTables make_flag_tables()
{
    FlagTables t{};
    for (unsigned i = 0; i < 512; ++i) {
        const unsigned f = i >> 1, n = (f >> 7) & 1, z = (f >> 6) & 1, c = f & 1, v = i & 1;
        t.add[i] = uint8_t(n << 3 | z << 2 | c << 1 | v);
        t.sub[i] = uint8_t(n << 3 | z << 2 | (c ^ 1) << 1 | v);
        if (i < 256)
            t.logic[i] = uint8_t(((i >> 7) & 1) << 3 | ((i >> 6) & 1) << 2);
    }
    return t;
}
alignas(64) constexpr FlagTables kFlagTables = make_flag_tables();

// The x86 condition (its encoding 0-15) under which an ARM condition holds
// with the host's flags in `state`; -1 when the host's flags cannot tell.
int host_condition(unsigned cond, HostFlags state)
{
    constexpr int O = 0, NO = 1, B = 2, AE = 3, E = 4, NE = 5, BE = 6, A = 7, S = 8, NS = 9, L = 12, GE = 13,
                  LE = 14, G = 15;
    if (state == HostFlags::None)
        return -1;
    switch (cond) {
    case 0: return E;
    case 1: return NE;
    case 4: return S;
    case 5: return NS;
    default: break;
    }
    if (state == HostFlags::Logic)
        return -1;
    const bool add = state == HostFlags::Add;
    switch (cond) {
    case 2: return add ? B : AE;
    case 3: return add ? AE : B;
    case 6: return O;
    case 7: return NO;
    case 8: return add ? -1 : A;
    case 9: return add ? -1 : BE;
    case 10: return GE;
    case 11: return L;
    case 12: return G;
    case 13: return LE;
    default: return -1;
    }
}

} // namespace

void Emitter::jump_unless(unsigned cond, Xbyak::Label& skip)
{
    const int x86 = host_condition(cond, flags_);
    if (x86 < 0) {
        mov(eax, nzcv());
        mov(ecx, uint32_t(kConditions[cond]));
        bt(ecx, eax);
        jnc(skip, T_NEAR);
        flags_ = HostFlags::None;
        return;
    }
    switch (x86 ^ 1) {   // the inverse condition
    case 0: jo(skip, T_NEAR); break;
    case 1: jno(skip, T_NEAR); break;
    case 2: jb(skip, T_NEAR); break;
    case 3: jae(skip, T_NEAR); break;
    case 4: je(skip, T_NEAR); break;
    case 5: jne(skip, T_NEAR); break;
    case 6: jbe(skip, T_NEAR); break;
    case 7: ja(skip, T_NEAR); break;
    case 8: js(skip, T_NEAR); break;
    case 9: jns(skip, T_NEAR); break;
    case 12: jl(skip, T_NEAR); break;
    case 13: jge(skip, T_NEAR); break;
    case 14: jle(skip, T_NEAR); break;
    case 15: jg(skip, T_NEAR); break;
    default: break;
    }
}

const void* Emitter::block(uint32_t pc, const std::vector<Op>& ops, bool thumb)
{
    // Only the pages a block may fill are made writable while it is
    // written (the rest of the buffer stays executable and read-only).
    const size_t page = 4096;
    uint8_t* const open_from = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(getCurr()) & ~(page - 1));
    const size_t open_bytes = std::min<size_t>(kBlockRoom + page, getCode() + kCodeBytes - open_from);
    Xbyak::CodeArray::protect(open_from, open_bytes, Xbyak::CodeArray::PROTECT_RW);
    pc_ = pc;
    thumb_ = thumb;
    n_ = unsigned(ops.size());
    ops_.clear();
    for (const Op& op : ops) {
        t_.ops_.push_back(op);
        ops_.push_back(&t_.ops_.back());
    }
    // rest_[i]: what instructions i.. may cost before the last one the
    // bound must let start: the block's last, or in Thumb state the next
    // step, which is charged as it runs (the check after it covers the rest).
    rest_.assign(n_ + 1, 0);
    for (unsigned i = n_ - 1; i-- > 0;)
        rest_[i] = ops[i].kind == kThumbCall
                       ? 0
                       : rest_[i + 1] + std::max<unsigned>(ops[i].cost + block_data(ops[i]), ops[i].skipped);
    pend_ = {};
    flags_ = HostFlags::None;
    forget_cache();
    cold_.clear();
    labels_.clear();

    align(16);
    const void* entry = getCurr();
    Xbyak::Label no_room;
    if (rest_[0]) {
        lea(rax, ptr[r15 + int(rest_[0])]);
        cmp(rax, r14);
    } else {
        cmp(r15, r14);
    }
    jae(no_room, T_NEAR);
    for (unsigned i = 0; i < n_; ++i)
        instruction(i);
    // On past the block (not reached after an unconditional branch).
    flush_cycles();
    chain(address(n_), pend_.count, 0);
    L(no_room);
    leave(pc, Translator::Leave::NoRoom, 0, 0);
    for (auto& cold : cold_)
        cold();
    cold_.clear();
    Xbyak::CodeArray::protect(open_from, open_bytes, Xbyak::CodeArray::PROTECT_RE);
    return entry;
}

void Emitter::instruction(unsigned i)
{
    const Op& op = *ops_[i];
    if (op.kind == kThumbCall) {   // its condition is the step's to test
        flush_cycles();
        run_handler(i);
        ++pend_.count;
        return;
    }
    const unsigned cond = op.insn >> 28;
    if (cond == 14) {
        pend_.cycles += op.cost;
        body(i);
        ++pend_.count;
        return;
    }
    // Conditional: charged as skipped, then the rest of the cost where the
    // condition holds.
    Xbyak::Label skip;
    flush_cycles();
    if (op.skipped)
        lea(r15, ptr[r15 + int(op.skipped)]);
    jump_unless(cond, skip);
    const HostFlags on_skip = flags_;
    const Cache cache_on_skip = cache_;
    if (op.cost != op.skipped)
        lea(r15, ptr[r15 + (int(op.cost) - int(op.skipped))]);
    if (body(i)) {
        // Only the skip path goes on.
        flags_ = on_skip;
        cache_ = cache_on_skip;
    } else {
        // Both paths meet here: the host's flags and registers hold the
        // guest's only where both left them alike.
        if (flags_ != on_skip)
            flags_ = HostFlags::None;
        cache_ = meet(cache_on_skip, cache_);
    }
    L(skip);
    ++pend_.count;
}

// The instruction's work, its cost added or pending; true when it always
// leaves the block (a branch).
bool Emitter::body(unsigned i)
{
    const Op& op = *ops_[i];
    const uint32_t insn = op.insn;
    if ((insn >> 25 & 7) == 5) {   // b, bl
        if (insn & (1u << 24))
            put(14, address(i) + 4);
        chain(op.imm, pend_.count + 1, pend_.cycles);
        pend_.cycles = 0;
        return true;
    }
    if ((insn & 0x0ffffff0) == 0x012fff10 && op.rm != 15) {   // bx: into Thumb state through the handler
        flush_cycles();
        Xbyak::Label& thumb = labels_.emplace_back();
        get(eax, op.rm);
        test(al, 1);
        jnz(thumb, T_NEAR);
        and_(eax, ~3u);
        chain_indirect(pend_.count + 1, 0);
        const Pending at = pend_;
        cold_.push_back([this, i, &thumb, at] {
            L(thumb);
            pend_ = at;
            run_handler(i);   // always leaves
        });
        return true;
    }
    if (!data_processing(i) && !single_transfer(i) && !half_transfer(i) && !block_transfer(i)) {
        flush_cycles();
        run_handler(i);
    }
    return false;
}

// --- Data processing ---

// ecx = rm shifted by an immediate amount of the given type, as the ARM
// shifter does (#0 meaning LSL #0, LSR #32, ASR #32, RRX); with `carry`,
// the shifter's carry out in edx (0 or 1), or edx = -1 when it is the C
// flag unchanged.
void Emitter::shift_by_immediate(unsigned type, unsigned amount, bool carry)
{
    switch (type) {
    case 0:
        if (!amount) {
            if (carry)
                mov(edx, -1);
            return;
        }
        shl(ecx, amount);
        break;
    case 1:
        if (!amount) {
            if (carry) {
                mov(edx, ecx);
                shr(edx, 31);
            }
            xor_(ecx, ecx);
            return;
        }
        shr(ecx, amount);
        break;
    case 2:
        if (!amount) {
            sar(ecx, 31);
            if (carry) {
                mov(edx, ecx);
                and_(edx, 1);
            }
            return;
        }
        sar(ecx, amount);
        break;
    default:
        if (!amount) {
            mov(edx, nzcv());
            bt(edx, 1);
            rcr(ecx, 1);
            break;
        }
        ror(ecx, amount);
        break;
    }
    if (carry) {
        setc(dl);
        movzx(edx, dl);
    }
}

// ecx = rm (pc_value when it is r15) shifted by the bottom byte of rs; with
// `carry`, the carry out in edx (0 or 1, or -1 for the C flag unchanged).
void Emitter::shift_by_register(unsigned type, unsigned rm, unsigned rs, uint32_t pc_value, bool carry)
{
    get(ecx, rs);
    and_(ecx, 0xff);
    if (rm == 15)
        mov(eax, pc_value);
    else
        get(eax, rm);
    // The amounts the host's shifts take (they count modulo 64): a left or
    // logical right shift by 63 and an arithmetic one by 32 leave what the
    // ARM's larger amounts leave.
    if (type != 3) {
        mov(edx, type == 2 ? 32 : 63);
        cmp(ecx, edx);
        cmova(ecx, edx);
    }
    switch (type) {
    case 0:
        shl(rax, cl);   // the carry out is bit 32
        if (carry) {
            mov(rdx, rax);
            shr(rdx, 32);
            and_(edx, 1);
        }
        break;
    case 1:
    case 2:
        // The value in the top half: the result comes out there, the carry
        // out as bit 31.
        shl(rax, 32);
        if (type == 1)
            shr(rax, cl);
        else
            sar(rax, cl);
        if (carry) {
            mov(edx, eax);
            shr(edx, 31);
        }
        shr(rax, 32);
        break;
    default:
        ror(eax, cl);
        if (carry) {
            mov(edx, eax);
            shr(edx, 31);
        }
        break;
    }
    if (carry) {
        // By 0: the carry flag unchanged.
        mov(esi, -1);
        test(ecx, ecx);
        cmovz(edx, esi);
    }
    mov(ecx, eax);
}

bool Emitter::data_processing(unsigned i)
{
    const Op& op = *ops_[i];
    if (!in_table(kDataProcessing, op.fn))
        return false;
    const uint32_t insn = op.insn, a = address(i);
    const unsigned opc = (insn >> 21) & 15;
    const bool s = insn & (1u << 20);
    const bool test_only = opc >= 8 && opc <= 11;
    const bool immediate = insn & (1u << 25);
    const bool by_register = !immediate && (insn & 0x10);
    if (!test_only && op.rd == 15)
        return false;   // a branch, or a return from an exception
    if (by_register && op.rs == 15)
        return false;
    const bool logical = opc <= 1 || opc == 8 || opc == 9 || opc >= 12;
    const bool carry = s && logical;
    const uint32_t pc_value = a + (by_register ? 12 : 8);

    // A plain move changes no host flag.
    if (opc == 13 && !s && (immediate || (!by_register && !((insn >> 5) & 3) && !op.shift))) {
        if (immediate) {
            put(op.rd, op.imm);
        } else if (op.rm == 15) {
            put(op.rd, pc_value);
        } else {
            get(eax, op.rm);
            put(op.rd, eax);
        }
        return true;
    }

    // Operand 2 in ecx; with `carry`, the shifter's carry out in edx.
    bool carry_known = false, carry_value = false;
    // An immediate goes into the operation itself where it can.
    const bool imm_direct = immediate && opc != 0x3 && opc != 0x7 && opc < 0xd;
    if (immediate) {
        if (!imm_direct)
            mov(ecx, op.imm);
        if (carry && (insn & 0xf00)) {
            carry_known = true;
            carry_value = op.imm >> 31;
        } else if (carry) {
            mov(edx, -1);
        }
    } else if (by_register) {
        shift_by_register((insn >> 5) & 3, op.rm, op.rs, pc_value, carry);
    } else {
        if (op.rm == 15)
            mov(ecx, pc_value);
        else
            get(ecx, op.rm);
        shift_by_immediate((insn >> 5) & 3, op.shift, carry);
    }
    if (carry) {
        // edx = C << 1 | V, V kept.
        mov(esi, nzcv());
        if (carry_known) {
            and_(esi, 1);
            if (carry_value)
                or_(esi, 2);
            mov(edx, esi);
        } else {
            Xbyak::Label changed, ready;
            cmp(edx, -1);
            jne(changed, T_NEAR);
            and_(esi, 3);
            mov(edx, esi);
            jmp(ready, T_NEAR);
            L(changed);
            and_(esi, 1);
            lea(edx, ptr[rsi + rdx * 2]);
            L(ready);
        }
    }
    const bool reads_rn = opc != 13 && opc != 15;
    if (reads_rn) {
        if (op.rn == 15)
            mov(eax, pc_value);
        else
            get(eax, op.rn);
    }
    HostFlags set = HostFlags::Logic;
#define VELORA_OPERAND2(op) (imm_direct ? op(eax, op_imm) : op(eax, ecx))
    const uint32_t op_imm = op.imm;
    switch (opc) {
    case 0x0: case 0x8: VELORA_OPERAND2(and_); break;
    case 0x1: case 0x9: VELORA_OPERAND2(xor_); break;
    case 0x2: case 0xa: VELORA_OPERAND2(sub); set = HostFlags::Sub; break;
    case 0x3: sub(ecx, eax); mov(eax, ecx); set = HostFlags::Sub; break;
    case 0x4: case 0xb: VELORA_OPERAND2(add); set = HostFlags::Add; break;
    case 0x5:
        mov(esi, nzcv());
        bt(esi, 1);
        VELORA_OPERAND2(adc);
        set = HostFlags::Add;
        break;
    case 0x6:
        mov(esi, nzcv());
        bt(esi, 1);
        cmc();
        VELORA_OPERAND2(sbb);
        set = HostFlags::Sub;
        break;
    case 0x7:
        mov(esi, nzcv());
        bt(esi, 1);
        cmc();
        sbb(ecx, eax);
        mov(eax, ecx);
        set = HostFlags::Sub;
        break;
    case 0xc: VELORA_OPERAND2(or_); break;
    case 0xd: mov(eax, ecx); break;
    case 0xe: not_(ecx); and_(eax, ecx); break;
    default: not_(ecx); mov(eax, ecx); break;
    }
#undef VELORA_OPERAND2
    if (!test_only)
        put(op.rd, eax);
    if (!s) {
        flags_ = HostFlags::None;
        return true;
    }
    // The flags into nzcv_ with moves and table reads, which leave the
    // host's flags as the operation set them.
    if (set == HostFlags::Logic) {
        test(eax, eax);
        lahf();
        movzx(eax, ah);
        mov(rsi, reinterpret_cast<size_t>(kFlagTables.logic));
        movzx(eax, byte[rsi + rax]);
        lea(eax, ptr[rax + rdx]);
    } else {
        lahf();
        seto(cl);
        movzx(ecx, cl);
        movzx(eax, ah);
        lea(eax, ptr[rcx + rax * 2]);
        mov(rsi, reinterpret_cast<size_t>(set == HostFlags::Add ? kFlagTables.add : kFlagTables.sub));
        movzx(eax, byte[rsi + rax]);
    }
    mov(nzcv(), eax);
    flags_ = set;
    return true;
}

// --- Loads and stores ---

// From the address in eax: ecx its offset in RAM (aligned by align_mask);
// to `slow` unless the access may go straight to host memory.
void Emitter::ram_offset(unsigned align_mask, bool store, Xbyak::Label& slow)
{
    mov(ecx, eax);
    sub(ecx, t_.base_);
    if (align_mask)
        and_(ecx, ~align_mask);
    cmp(ecx, t_.size_);
    jae(slow, T_NEAR);
    plain_page(0, store, slow);
}

// To `slow` unless the page of RAM offset ecx + at is plain for the access:
// not watched (while a watchpoint is set) and, for a store, holding no
// decoded code (the store drops what was decoded there).
void Emitter::plain_page(int at, bool store, Xbyak::Label& slow)
{
    if (t_.watching_ && t_.watched_span_) {
        // The watched pages one run of pages (one watchpoint): a range check.
        lea(edx, ptr[rcx + at - int(t_.watched_from_)]);
        cmp(edx, t_.watched_span_);
        jb(slow, T_NEAR);
    } else if (t_.watching_) {
        lea(edx, ptr[rcx + at]);
        shr(edx, kPageShift);
        mov(r8, reinterpret_cast<size_t>(t_.watched_.data()));
        cmp(byte[r8 + rdx], 0);
        jne(slow, T_NEAR);
    }
    if (store) {
        lea(edx, ptr[rcx + at]);
        shr(edx, kPageShift);
        mov(r8, reinterpret_cast<size_t>(cpu_.fast_.code));
        cmp(byte[r8 + rdx], 0);
        jne(slow, T_NEAR);
    }
}

// eax = the address a single transfer accesses, esi = its base indexed
// (what a writeback writes): the base plus or minus the immediate in imm
// or the register (shifted by an immediate when `shifted`).
void Emitter::transfer_address(const Op& op, uint32_t a, bool reg_offset, bool shifted, bool up, bool pre)
{
    if (op.rn == 15)
        mov(eax, a + 8);
    else
        get(eax, op.rn);
    if (reg_offset) {
        get(ecx, op.rm);
        if (shifted)
            shift_by_immediate((op.insn >> 5) & 3, op.shift, false);
        if (up) {
            lea(esi, ptr[rax + rcx]);
        } else {
            mov(esi, eax);
            sub(esi, ecx);
        }
    } else {
        lea(esi, ptr[rax + (up ? int(op.imm) : -int(op.imm))]);
    }
    if (pre)
        mov(eax, esi);
}

// Out of line: the instruction's handler, then back to `done` (or out).
// `taken_back`: what the host path charged that the handler charges itself.
void Emitter::slow_path(unsigned i, Xbyak::Label& slow, Xbyak::Label& done, unsigned taken_back)
{
    const Pending at = pend_;
    const Cache joined = cache_;
    cold_.push_back([this, i, &slow, &done, at, joined, taken_back] {
        L(slow);
        pend_ = at;
        if (taken_back)
            lea(r15, ptr[r15 - int(taken_back)]);
        run_handler(i);
        reload_cache(joined);
        jmp(done, T_NEAR);
    });
}

bool Emitter::single_transfer(unsigned i)
{
    const Op& op = *ops_[i];
    if (!in_table(kLoadStore, op.fn))
        return false;
    const uint32_t insn = op.insn, a = address(i);
    const bool load = insn & (1u << 20), byte_access = insn & (1u << 22), pre = insn & (1u << 24),
               up = insn & (1u << 23), writeback = !pre || (insn & (1u << 21)), reg_offset = insn & (1u << 25);
    if (op.rd == 15 || (writeback && op.rn == 15) || (reg_offset && op.rm == 15))
        return false;
    if (load && !byte_access && !reg_offset && op.rn == 15) {
        // A literal from the code's own pool, read now: the block holds its
        // word too (translate), so that a store into it drops the block.
        const uint32_t at = Translator::literal(insn, a);
        if (at >= pc_ && at - t_.base_ < t_.size_ && !(at & 3) &&
            !(t_.watching_ && t_.watched_[(at - t_.base_) >> kPageShift])) {
            uint32_t value;
            std::memcpy(&value, t_.host_ + (at - t_.base_), 4);
            put(op.rd, value);   // moves only: the host's flags stay
            return true;
        }
    }
    flush_cycles();
    transfer_address(op, a, reg_offset, reg_offset && (insn & 0xff0), up, pre);
    Xbyak::Label& slow = labels_.emplace_back();
    Xbyak::Label& done = labels_.emplace_back();
    ram_offset(byte_access ? 0 : 3, !load, slow);
    if (load) {
        if (byte_access) {
            movzx(edx, byte[r13 + rcx]);
        } else {
            mov(edx, dword[r13 + rcx]);
            // An unaligned word reads rotated (out of line).
            Xbyak::Label& unaligned = labels_.emplace_back();
            Xbyak::Label& rotated = labels_.emplace_back();
            test(al, 3);
            jnz(unaligned, T_NEAR);
            L(rotated);
            cold_.push_back([this, &unaligned, &rotated] {
                L(unaligned);
                mov(ecx, eax);
                and_(ecx, 3);
                shl(ecx, 3);
                ror(edx, cl);
                jmp(rotated, T_NEAR);
            });
        }
        if (writeback)
            put(op.rn, esi);
        put(op.rd, edx);
    } else {
        get(edx, op.rd);
        if (byte_access)
            mov(byte[r13 + rcx], dl);
        else
            mov(dword[r13 + rcx], edx);
        if (writeback)
            put(op.rn, esi);
    }
    L(done);
    slow_path(i, slow, done, thumb_ ? op.cost : 0);   // a Thumb step charges the whole cost
    flags_ = HostFlags::None;
    return true;
}

bool Emitter::half_transfer(unsigned i)
{
    const Op& op = *ops_[i];
    if (!in_table(kHalf, op.fn))
        return false;
    const uint32_t insn = op.insn, a = address(i);
    const bool load = insn & (1u << 20), pre = insn & (1u << 24), up = insn & (1u << 23),
               writeback = !pre || (insn & (1u << 21)), immediate = insn & (1u << 22);
    const unsigned sh = (insn >> 5) & 3;
    if (op.rd == 15 || (writeback && op.rn == 15) || (!immediate && op.rm == 15))
        return false;
    flush_cycles();
    transfer_address(op, a, !immediate, false, up, pre);
    Xbyak::Label& slow = labels_.emplace_back();
    Xbyak::Label& done = labels_.emplace_back();
    ram_offset(load && sh != 1 ? 0 : 1, !load, slow);
    if (load) {
        if (sh == 1) {
            // An odd address reads the halfword rotated by a byte.
            Xbyak::Label even;
            movzx(edx, word[r13 + rcx]);
            test(al, 1);
            jz(even, T_NEAR);
            ror(edx, 8);
            L(even);
        } else if (sh == 2) {
            movsx(edx, byte[r13 + rcx]);
        } else {
            Xbyak::Label odd, read;
            test(al, 1);
            jnz(odd, T_NEAR);
            movsx(edx, word[r13 + rcx]);
            jmp(read, T_NEAR);
            L(odd);
            movsx(edx, byte[r13 + rcx]);
            L(read);
        }
        if (writeback)
            put(op.rn, esi);
        put(op.rd, edx);
    } else {
        get(edx, op.rd);
        mov(word[r13 + rcx], dx);
        if (writeback)
            put(op.rn, esi);
    }
    L(done);
    slow_path(i, slow, done, thumb_ ? op.cost : 0);   // a Thumb step charges the whole cost
    flags_ = HostFlags::None;
    return true;
}

unsigned Emitter::block_data(const Op& op) const
{
    const uint32_t insn = op.insn, list = insn & 0xffff;
    if (thumb_ || (op.fn != &Exec::block_transfer<true> && op.fn != &Exec::block_transfer<false>) || !list ||
        (list & 0x8000) || (insn & (1u << 22)) || op.rn == 15)
        return 0;
    return unsigned(cpu_.timing_.block_data(t_.base_, registers_in(list), !(insn & (1u << 20))));
}

// LDM/STM of a list without pc, not the user-bank forms, its words all in
// RAM: each register straight from or to host memory, in the handler's
// order (a loaded base wins over the written-back one; a stored base that is
// not the lowest register is the written-back value).
bool Emitter::block_transfer(unsigned i)
{
    const Op& op = *ops_[i];
    const unsigned data = block_data(op);
    if (!data)
        return false;
    const uint32_t insn = op.insn, list = insn & 0xffff;
    const bool load = insn & (1u << 20), pre = insn & (1u << 24), up = insn & (1u << 23),
               writeback = insn & (1u << 21);
    const unsigned n = op.rn, count = registers_in(list), bytes = 4 * count;
    flush_cycles();
    lea(r15, ptr[r15 + int(data)]);
    // eax = the lowest address, esi = the written-back base.
    get(esi, n);
    if (up) {
        lea(eax, ptr[rsi + (pre ? 4 : 0)]);
        lea(esi, ptr[rsi + int(bytes)]);
    } else {
        lea(eax, ptr[rsi - int(bytes) + (pre ? 0 : 4)]);
        lea(esi, ptr[rsi - int(bytes)]);
    }
    Xbyak::Label& slow = labels_.emplace_back();
    Xbyak::Label& done = labels_.emplace_back();
    mov(ecx, eax);
    sub(ecx, t_.base_);
    and_(ecx, ~3u);
    cmp(ecx, t_.size_ - bytes);
    ja(slow, T_NEAR);
    // The pages of the first and the last word (at most 64 bytes apart).
    plain_page(0, !load, slow);
    plain_page(int(bytes) - 4, !load, slow);
    if (load) {
        if (writeback)
            put(n, esi);
        int at = 0;
        for (unsigned r = 0; r < 15; ++r)
            if (list & (1u << r)) {
                mov(edx, dword[r13 + rcx + at]);
                put(r, edx);
                at += 4;
            }
    } else {
        const unsigned lowest = unsigned(__builtin_ctz(list));
        int at = 0;
        for (unsigned r = 0; r < 15; ++r)
            if (list & (1u << r)) {
                if (r == n && r != lowest && writeback)
                    mov(dword[r13 + rcx + at], esi);
                else {
                    get(edx, r);
                    mov(dword[r13 + rcx + at], edx);
                }
                at += 4;
            }
        if (writeback)
            put(n, esi);
    }
    L(done);
    slow_path(i, slow, done, data);   // the handler adds the data cycles itself
    flags_ = HostFlags::None;
    return true;
}

} // namespace velora

#endif // __x86_64__
