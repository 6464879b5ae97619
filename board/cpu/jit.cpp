// The translator (jit.h): the x86-64 code of each ARM and Thumb
// instruction, emitted with xbyak, and the run loop that enters translated
// code and falls back on the interpreter.
//
// Host registers while translated code runs: rbx the core, rbp its register
// file r_, r12 the instruction count, r13 RAM's host base, r14 the bound
// (quarter cycles), r15 the cycles charged (quarter cycles); r9, r10, r11
// and rdi hold guest registers (Emitter::Cache); rax, rcx, rdx, rsi and r8
// are scratch. The count and the cycles are written back to the core
// before a handler is called and when translated code leaves.
#include "cpu/jit.h"

#include "cpu/arm7tdmi_decode.h"
#include "cpu/condition.h"

#if defined(__x86_64__)
#include <xbyak/xbyak.h>
#endif

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>

namespace velora {

#if defined(__x86_64__)

namespace {

using namespace Xbyak::util;
using Op = Arm7tdmiCpu::Op;

constexpr size_t kCodeBytes = size_t(64) << 20;
constexpr size_t kBlockRoom = size_t(256) << 10;   // translation starts with at least this much free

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

// What the host's flags hold at a point of a block: nothing of the guest's,
// or the guest's NZCV as an addition, a subtraction or a logical result
// left them (for the last, N and Z only).
enum class HostFlags : uint8_t { None, Add, Sub, Logic };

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

template <size_t N>
bool in_table(const std::array<Handler, N>& table, Handler fn)
{
    return std::find(table.begin(), table.end(), fn) != table.end();
}

// A handler called from translated code: an exception (a CpuFault) must not
// unwind through host code that has no unwind tables, so it is kept and
// rethrown once translated code has left.
thread_local std::exception_ptr pending_fault;

bool call_handler(Arm7tdmiCpu& c, const Op& op) noexcept
{
    try {
        return op.fn(c, op);
    } catch (...) {
        pending_fault = std::current_exception();
        return true;
    }
}


} // namespace

class Emitter : public Xbyak::CodeGenerator {
public:
    // A Thumb instruction run as the Thumb loop runs it: counted, charged
    // the timing model's whole cost for the registers and flags as they
    // are, its handler adding nothing. The block has written r15.
    static bool thumb_step(Arm7tdmiCpu& c, const Op& op) noexcept
    {
        try {
            return c.thumb_step(op);
        } catch (...) {
            c.dynamic_costs_ = true;
            pending_fault = std::current_exception();
            return true;
        }
    }

    Emitter(Translator& t, Arm7tdmiCpu& cpu)
        : CodeGenerator(kCodeBytes, Xbyak::DontSetProtectRWE), t_(t), cpu_(cpu)
    {
        setProtectModeRW();
        const auto offset = [&](const void* field) {
            return int(reinterpret_cast<const char*>(field) - reinterpret_cast<const char*>(&cpu));
        };
        o_regs_ = offset(&cpu.r_[0]);
        o_nzcv_ = offset(&cpu.nzcv_);
        o_cycles_ = offset(&cpu.cycles_);
        o_count_ = offset(&cpu.instructions_);
        o_next_pc_ = offset(&cpu.next_pc_);
        o_host_ = offset(&cpu.fast_.host);
        start();
    }

    // Empties the buffer and emits the entry and exit code again.
    void start()
    {
        setProtectModeRW();
        reset();
        // uint64_t enter(Arm7tdmiCpu* rdi, const void* block rsi, uint64_t bound rdx)
        enter_ = getCurr();
        push(rbx);
        push(rbp);
        push(r12);
        push(r13);
        push(r14);
        push(r15);
        sub(rsp, 8);
        mov(rbx, rdi);
        lea(rbp, ptr[rbx + o_regs_]);
        mov(r12, qword[rbx + o_count_]);
        mov(r13, qword[rbx + o_host_]);
        mov(r14, rdx);
        mov(r15, qword[rbx + o_cycles_]);
        jmp(rsi);
        // Leaving: eax the pc, edx how.
        align(16);
        exit_ = getCurr();
        mov(qword[rbx + o_count_], r12);
        mov(qword[rbx + o_cycles_], r15);
        shl(rdx, 32);
        mov(eax, eax);
        or_(rax, rdx);
        add(rsp, 8);
        pop(r15);
        pop(r14);
        pop(r13);
        pop(r12);
        pop(rbp);
        pop(rbx);
        ret();
        setProtectModeRE();
    }

    uint64_t enter(const void* block, uint64_t bound)
    {
        return reinterpret_cast<uint64_t (*)(Arm7tdmiCpu*, const void*, uint64_t)>(enter_)(&cpu_, block, bound);
    }

    bool room() const { return getSize() + kBlockRoom < kCodeBytes; }

    // One block: the decoded instructions from `pc`, in Thumb state or ARM.
    // An op of kind kThumbCall runs through the Thumb loop's step.
    const void* block(uint32_t pc, const std::vector<Op>& ops, bool thumb);
    static constexpr uint8_t kThumbCall = 0xff;

private:
    struct Pending {
        unsigned count = 0;   // instructions run since r12 was last added to
        unsigned cycles = 0;  // quarter cycles not yet added to r15
    };

    Xbyak::Address reg(unsigned r) { return dword[rbp + int(4 * r)]; }
    Xbyak::Address nzcv() { return dword[rbx + o_nzcv_]; }

    // Guest registers also held in host registers within a block, written
    // through (r_ is always up to date), so that an instruction reading
    // what the one before wrote does not wait on memory. A handler's call
    // clobbers them; where two paths meet, only what both hold stays.
    static constexpr int kCached = 4;
    struct Cache {
        int8_t host[16];          // per guest register: its host register, or -1
        int8_t guest[kCached];    // per host register: its guest register, or -1
        uint8_t next;             // the host register taken next
    };
    const Xbyak::Reg32& cache_reg(int k) const
    {
        const Xbyak::Reg32* const regs[kCached] = {&r9d, &r10d, &r11d, &edi};
        return *regs[k];
    }
    void forget_cache()
    {
        std::fill(std::begin(cache_.host), std::end(cache_.host), int8_t(-1));
        std::fill(std::begin(cache_.guest), std::end(cache_.guest), int8_t(-1));
        cache_.next = 0;
    }
    int take_cache(unsigned r)
    {
        int k = cache_.host[r];
        if (k >= 0)
            return k;
        for (int i = 0; i < kCached; ++i)
            if (cache_.guest[i] < 0) {
                k = i;
                break;
            }
        if (k < 0) {
            k = cache_.next;
            cache_.next = uint8_t((cache_.next + 1) % kCached);
            cache_.host[cache_.guest[k]] = -1;
        }
        cache_.guest[k] = int8_t(r);
        cache_.host[r] = int8_t(k);
        return k;
    }
    void get(const Xbyak::Reg32& dst, unsigned r)
    {
        int k = cache_.host[r];
        if (k < 0) {
            k = take_cache(r);
            mov(cache_reg(k), reg(r));
        }
        mov(dst, cache_reg(k));
    }
    void put(unsigned r, const Xbyak::Reg32& value)
    {
        mov(reg(r), value);
        mov(cache_reg(take_cache(r)), value);
    }
    void put(unsigned r, uint32_t value)
    {
        mov(reg(r), value);
        mov(cache_reg(take_cache(r)), value);
    }
    // After a handler: the host registers of `state` loaded again.
    void reload_cache(const Cache& state)
    {
        cache_ = state;
        for (int k = 0; k < kCached; ++k)
            if (state.guest[k] >= 0)
                mov(cache_reg(k), reg(unsigned(state.guest[k])));
    }
    static Cache meet(const Cache& a, const Cache& b)
    {
        Cache c = a;
        for (int k = 0; k < kCached; ++k)
            if (a.guest[k] != b.guest[k] && a.guest[k] >= 0) {
                c.host[a.guest[k]] = -1;
                c.guest[k] = -1;
            }
        return c;
    }

    void flush_cycles()
    {
        if (pend_.cycles)
            lea(r15, ptr[r15 + int(pend_.cycles)]);
        pend_.cycles = 0;
    }
    // Leaves translated code at `pc`, the count and cycles made whole.
    void leave(uint32_t pc, Translator::Leave how, unsigned count, unsigned cycles)
    {
        if (count)
            lea(r12, ptr[r12 + int(count)]);
        if (cycles)
            lea(r15, ptr[r15 + int(cycles)]);
        mov(eax, pc);
        mov(edx, uint32_t(how));
        jmp(exit_, T_NEAR);
    }
    // Goes on at `target`: in the block translated there, if any.
    void chain(uint32_t target, unsigned count, unsigned cycles)
    {
        if (target - t_.base_ < t_.size_ && !(target & (thumb_ ? 1 : 3))) {
            if (count)
                lea(r12, ptr[r12 + int(count)]);
            if (cycles)
                lea(r15, ptr[r15 + int(cycles)]);
            Xbyak::Label out;
            mov(rax, reinterpret_cast<size_t>(entry_of(target)));
            mov(rax, qword[rax]);
            test(rax, rax);
            jz(out, T_NEAR);
            jmp(rax);
            L(out);
            leave(target, Translator::Leave::Continue, 0, 0);
        } else {
            leave(target, Translator::Leave::Continue, count, cycles);
        }
    }
    // Goes on at the address in eax (word aligned).
    void chain_indirect(unsigned count, unsigned cycles)
    {
        if (count)
            lea(r12, ptr[r12 + int(count)]);
        if (cycles)
            lea(r15, ptr[r15 + int(cycles)]);
        Xbyak::Label out;
        mov(ecx, eax);
        sub(ecx, t_.base_);
        cmp(ecx, t_.size_);
        jae(out, T_NEAR);
        mov(rdx, reinterpret_cast<size_t>(t_.entries_));
        mov(rdx, qword[rdx + rcx * 2]);
        test(rdx, rdx);
        jz(out, T_NEAR);
        jmp(rdx);
        L(out);
        mov(edx, uint32_t(Translator::Leave::Continue));
        jmp(exit_, T_NEAR);
    }

    // The handler of instruction i, with the core's state written out as
    // the interpreter writes it; back in translated code, leaves when the
    // handler says so, or when the rest of the block no longer fits.
    // Pending cycles must have been flushed.
    void run_handler(unsigned i)
    {
        const Op& op = *ops_[i];
        const uint32_t a = address(i);
        // Thumb: the step counts the instruction and charges it itself.
        lea(rax, ptr[r12 + int(pend_.count + (thumb_ ? 0 : 1))]);
        mov(qword[rbx + o_count_], rax);
        mov(qword[rbx + o_cycles_], r15);
        mov(reg(15), a + (thumb_ ? 4 : 8));
        mov(dword[rbx + o_next_pc_], a + (thumb_ ? 2 : 4));
        mov(rdi, rbx);
        mov(rsi, reinterpret_cast<size_t>(&op));
        mov(rax, reinterpret_cast<size_t>(thumb_ ? &thumb_step : &call_handler));
        call(rax);
        forget_cache();
        mov(r15, qword[rbx + o_cycles_]);
        // The count as the handler left it (a Thumb BL pair counts two).
        mov(r12, qword[rbx + o_count_]);
        lea(r12, ptr[r12 - int(pend_.count + 1)]);
        Xbyak::Label went_on;
        test(al, al);
        jz(went_on, T_NEAR);
        leave(a, Translator::Leave::Handler, pend_.count + 1, 0);
        L(went_on);
        if (i + 1 < n_) {
            Xbyak::Label fits;
            lea(rax, ptr[r15 + int(rest_[i + 1])]);
            cmp(rax, r14);
            jb(fits, T_NEAR);
            leave(address(i + 1), Translator::Leave::Continue, pend_.count + 1, 0);
            L(fits);
        }
        flags_ = HostFlags::None;
    }

    uint32_t address(unsigned i) const { return pc_ + (thumb_ ? 2 : 4) * i; }
    const void** entry_of(uint32_t target) const
    {
        return thumb_ ? &t_.thumb_entries_[(target - t_.base_) >> 1] : &t_.entries_[(target - t_.base_) >> 2];
    }

    void jump_unless(unsigned cond, Xbyak::Label& skip);
    void instruction(unsigned i);
    bool body(unsigned i);
    bool data_processing(unsigned i);
    bool single_transfer(unsigned i);
    bool half_transfer(unsigned i);
    bool block_transfer(unsigned i);
    // The data cycles a block transfer the host runs adds to its slot's
    // cost (with the data in RAM); 0 for every other instruction.
    unsigned block_data(const Op& op) const;
    void shift_by_immediate(unsigned type, unsigned amount, bool carry);
    void shift_by_register(unsigned type, unsigned rm, unsigned rs, uint32_t pc_value, bool carry);
    void transfer_address(const Op& op, uint32_t a, bool reg_offset, bool shifted, bool up, bool pre);
    void ram_offset(unsigned align_mask, bool store, Xbyak::Label& slow);
    void slow_path(unsigned i, Xbyak::Label& slow, Xbyak::Label& done);

    Translator& t_;
    Arm7tdmiCpu& cpu_;
    const uint8_t* enter_ = nullptr;
    const uint8_t* exit_ = nullptr;
    int o_regs_ = 0, o_nzcv_ = 0, o_cycles_ = 0, o_count_ = 0, o_next_pc_ = 0, o_host_ = 0;

    // The block being translated.
    uint32_t pc_ = 0;
    bool thumb_ = false;
    unsigned n_ = 0;
    std::vector<const Op*> ops_;
    std::vector<unsigned> rest_;   // rest_[i]: the most instructions i .. n-2 may cost
    Pending pend_;
    HostFlags flags_ = HostFlags::None;
    Cache cache_{};
    std::vector<std::function<void()>> cold_;   // out of line, after the block
    std::deque<Xbyak::Label> labels_;
};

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
    if (t_.watching_ && t_.watched_span_) {
        // The watched pages one run of pages (one watchpoint): a range check.
        lea(edx, ptr[rcx - int(t_.watched_from_)]);
        cmp(edx, t_.watched_span_);
        jb(slow, T_NEAR);
    } else if (t_.watching_) {
        mov(edx, ecx);
        shr(edx, kPageShift);
        mov(r8, reinterpret_cast<size_t>(t_.watched_.data()));
        cmp(byte[r8 + rdx], 0);
        jne(slow, T_NEAR);
    }
    if (store) {
        // A page holding code: the store drops what was decoded there.
        mov(edx, ecx);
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
void Emitter::slow_path(unsigned i, Xbyak::Label& slow, Xbyak::Label& done)
{
    const Pending at = pend_;
    const Cache joined = cache_;
    cold_.push_back([this, i, &slow, &done, at, joined] {
        L(slow);
        pend_ = at;
        if (thumb_)   // the step charges the whole cost as it finds it
            lea(r15, ptr[r15 - int(ops_[i]->cost)]);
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
    slow_path(i, slow, done);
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
    slow_path(i, slow, done);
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
    // The pages of the first and the last word: watched, or holding code.
    for (const int at : {0, int(bytes) - 4}) {
        if (t_.watching_ || !load) {
            lea(edx, ptr[rcx + at]);
            shr(edx, kPageShift);
        }
        if (t_.watching_) {
            mov(r8, reinterpret_cast<size_t>(t_.watched_.data()));
            cmp(byte[r8 + rdx], 0);
            jne(slow, T_NEAR);
        }
        if (!load) {
            mov(r8, reinterpret_cast<size_t>(cpu_.fast_.code));
            cmp(byte[r8 + rdx], 0);
            jne(slow, T_NEAR);
        }
    }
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
    // The handler adds the data cycles itself.
    const Pending at = pend_;
    const Cache joined = cache_;
    cold_.push_back([this, i, &slow, &done, at, joined, data] {
        L(slow);
        pend_ = at;
        lea(r15, ptr[r15 - int(data)]);
        run_handler(i);
        reload_cache(joined);
        jmp(done, T_NEAR);
    });
    flags_ = HostFlags::None;
    return true;
}

// --- The translator ---

Translator::Translator(Arm7tdmiCpu& cpu) : cpu_(cpu)
{
    base_ = cpu.fast_.base;
    size_ = cpu.fast_.code_size;
    host_ = cpu.fast_.host;
    if (size_) {
        entries_ = static_cast<const void**>(std::calloc(size_ / 4 + 1, sizeof(void*)));
        thumb_entries_ = static_cast<const void**>(std::calloc(size_ / 2 + 1, sizeof(void*)));
        if (!entries_ || !thumb_entries_) {
            std::free(entries_);
            std::free(thumb_entries_);
            throw CpuFault("no memory for the translator", base_);
        }
        translated_.assign((size_ / 4 + 63) / 64, 0);
        waits_.assign((size_ / 4 + 63) / 64, 0);
        page_blocks_.resize(size_ >> kPageShift);
        watched_.assign(size_ >> kPageShift, 0);
    }
    gen_ = std::make_unique<Emitter>(*this, cpu);
}

Translator::~Translator()
{
    std::free(entries_);
    std::free(thumb_entries_);
}

void Translator::drop_all()
{
    for (Block& b : blocks_)
        if (b.live) {
            b.live = false;
            if (entry(b) == b.code)
                entry(b) = nullptr;
        }
    drop_pending_ = true;
}

void Translator::reset()
{
    drop_pending_ = false;
    for (Block& b : blocks_)
        if (entry(b) == b.code)
            entry(b) = nullptr;
    blocks_.clear();
    ops_.clear();
    for (auto& list : page_blocks_)
        list.clear();
    std::fill(translated_.begin(), translated_.end(), 0);
    std::fill(waits_.begin(), waits_.end(), 0);
    // The watched pages as the blocks translated from now on check them.
    watching_ = cpu_.any_watch_;
    for (uint32_t page = 0; page < watched_.size(); ++page)
        watched_[page] = cpu_.watched_page(base_ + (page << kPageShift));
    // Where the watched pages of RAM are one run, the blocks check that
    // range instead of the map (an empty run: nothing in RAM is watched).
    const auto first = std::find(watched_.begin(), watched_.end(), 1);
    const auto past = std::find(first, watched_.end(), 0);
    const bool one_run = std::find(past, watched_.end(), 1) == watched_.end();
    watched_from_ = uint32_t(first - watched_.begin()) << kPageShift;
    watched_span_ = one_run ? std::max<uint32_t>(uint32_t(past - first) << kPageShift, 1) : 0;
    if (one_run && first == past)
        watched_from_ = size_;   // no RAM page: the check never holds
    gen_->start();
}

bool Translator::wait_head(uint32_t pc)
{
    const uint32_t offset = pc - base_;
    if (offset >= size_ || (pc & 3))
        return false;
    const uint32_t w = offset >> 2;
    if (waits_[w >> 6] >> (w & 63) & 1)
        return true;
    const bool head = (offset + 20 <= size_ && Arm7tdmiCpu::countdown_at(host_ + offset, nullptr)) ||
                      Arm7tdmiCpu::poll_at(host_ + offset, size_ - offset);
    if (head) {
        // Known until the loop's words change (written() forgets it).
        waits_[w >> 6] |= uint64_t(1) << (w & 63);
        const uint32_t end = std::min<uint32_t>(offset + 4 * Arm7tdmiCpu::kMaxPollLength + 4, size_);
        mark_words(offset, end);
        cpu_.fast_.code[offset >> kPageShift] |= Arm7tdmiCpu::kJitCode;
        cpu_.fast_.code[(end - 1) >> kPageShift] |= Arm7tdmiCpu::kJitCode;
    }
    return head;
}

const void* Translator::block_at(uint32_t pc, bool thumb)
{
    const uint32_t offset = pc - base_;
    if (offset >= size_ || (pc & (thumb ? 1 : 3)))
        return nullptr;
    if (drop_pending_)
        reset();
    if (const void* code = thumb ? thumb_entries_[offset >> 1] : entries_[offset >> 2])
        return code;
    if (!thumb && (waits_[offset >> 8] >> ((offset >> 2) & 63) & 1))
        return nullptr;
    return translate(pc, thumb);
}

Translator::Exit Translator::run(const void* block, uint64_t bound)
{
    const uint64_t out = gen_->enter(block, bound);
    if (pending_fault)
        std::rethrow_exception(std::exchange(pending_fault, nullptr));
    return {Leave(out >> 32), uint32_t(out)};
}

// Whether the instruction never lets the block go on past it.
static bool ends_block(const Arm7tdmiCpu::Op& op)
{
    const uint32_t insn = op.insn;
    if (insn >> 28 != 14)
        return false;
    if ((insn >> 25 & 7) == 5 || (insn & 0x0ffffff0) == 0x012fff10 || op.fn == &Exec::swi ||
        op.fn == &Exec::undefined)
        return true;
    if (in_table(kDataProcessing, op.fn))
        return ((insn >> 21) & 15) < 8 || ((insn >> 21) & 15) > 11 ? op.rd == 15 : false;
    if (in_table(kLoadStore, op.fn) || in_table(kHalf, op.fn))
        return (insn & (1u << 20)) && op.rd == 15;
    if (op.fn == &Exec::block_transfer<true>)
        return insn & (1u << 15);
    return false;
}

// Registers as the timing model reads them for a Thumb instruction whose
// data lie in RAM (every RAM address costs the same with the cache off):
// each the RAM's base, so that base register + offset stays in RAM; half
// of it for a register offset, which adds two registers.
struct InRam final : RegisterView {
    InRam(uint32_t base, uint16_t h) : value((h >> 12) == 0x5 ? base / 2 : base) {}
    uint32_t value;
    uint32_t operator()(unsigned) const override { return value; }
};

// A Thumb instruction decoded for the translator: B and Bcc as the ARM
// branch they are (their costs, taken and not, fixed), the instructions with
// an ARM equivalent the host runs (no r15 named) charged their cost with the
// data in RAM, and every other one a step of the Thumb loop. False: the
// block ends after it.
bool Translator::thumb_op(Arm7tdmiCpu::Op& op, uint32_t a)
{
    uint16_t h;
    std::memcpy(&h, host_ + (a - base_), 2);
    cpu_.decode_thumb(op, a);
    const InRam regs(base_, h);
    Timing& timing = cpu_.timing_;
    if ((h & 0xf000) == 0xd000 && ((h >> 8) & 15) < 14) {   // Bcc: the target in imm
        const uint32_t cond = (h >> 8) & 15;
        unsigned passes = 0, fails = 0;
        for (unsigned f = 0; f < 16; ++f)
            (condition_passes(cond, f) ? passes : fails) = f;
        op.insn = cond << 28 | 0x0a000000;
        op.cost = uint16_t(timing.thumb(h, a, passes, regs));
        op.skipped = uint16_t(timing.thumb(h, a, fails, regs));
        op.kind = 0;
        return true;
    }
    if ((h & 0xf800) == 0xe000) {   // B
        op.insn = 0xea000000;
        op.cost = op.skipped = uint16_t(timing.thumb(h, a, 0, regs));
        op.kind = 0;
        return false;
    }
    const bool arm_form = in_table(kDataProcessing, op.fn) || in_table(kLoadStore, op.fn) || in_table(kHalf, op.fn);
    if (arm_form && op.insn >> 28 == 14 && !names_pc(op.insn) && op.rn != 15 && op.rd != 15) {
        op.cost = op.skipped = uint16_t(timing.thumb(h, a, 0, regs));
        op.kind = 0;
        return true;
    }
    op.kind = Emitter::kThumbCall;
    // Steps that may branch end the block; the rest go on after it.
    const bool pc_relative = (h & 0xf800) == 0x4800 || (h & 0xf800) == 0xa000;   // ldr rd, [pc]; add rd, pc
    return arm_form || pc_relative || op.fn == &Exec::multiply ||
           (op.fn == &Exec::block_transfer<true> && !(op.insn & (1u << 15))) || op.fn == &Exec::block_transfer<false>;
}

const void* Translator::translate(uint32_t pc, bool thumb)
{
    if (!gen_->room()) {
        drop_all();
        reset();
    }
    const uint32_t step = thumb ? 2 : 4;
    std::vector<Arm7tdmiCpu::Op> ops;
    for (uint32_t a = pc; a - base_ < size_ && ops.size() < kMaxBlock; a += step) {
        if ((cpu_.exit_marked_ && a == cpu_.exit_address_) || cpu_.has_breakpoint(a) || (!thumb && wait_head(a)))
            break;
        Arm7tdmiCpu::Op op{};
        if (thumb) {
            const bool goes_on = thumb_op(op, a);
            ops.push_back(op);
            if (!goes_on)
                break;
            continue;
        }
        std::memcpy(&op.insn, host_ + (a - base_), 4);
        decode_op(op, a);
        cpu_.set_costs(op, op.insn, a);
        ops.push_back(op);
        if (ends_block(op))
            break;
    }
    if (ops.empty())
        return nullptr;
    const uint32_t start = pc - base_;
    uint32_t end = start + uint32_t(step * ops.size());
    // The literals the block reads as constants are its words as well.
    if (!thumb)
        for (size_t i = 0; i < ops.size(); ++i) {
            const uint32_t insn = ops[i].insn;
            if (in_table(kLoadStore, ops[i].fn) && (insn & 0x0f7f0000) == 0x051f0000) {
                const uint32_t at = literal(insn, pc + 4 * uint32_t(i)) - base_;
                if (at < size_ && at >= end)
                    end = std::min(at + 4, size_);
            }
        }
    const void* code = gen_->block(pc, ops, thumb);
    blocks_.push_back({start, end, code, true, thumb});
    const uint32_t id = uint32_t(blocks_.size() - 1);
    for (uint32_t page = start >> kPageShift; page <= (end - 1) >> kPageShift; ++page) {
        page_blocks_[page].push_back(id);
        cpu_.fast_.code[page] |= Arm7tdmiCpu::kJitCode;
    }
    mark_words(start, end);
    entry(blocks_.back()) = code;
    return code;
}

void Translator::mark_words(uint32_t start, uint32_t end)
{
    for (uint32_t w = start >> 2; w < (end + 3) >> 2; ++w)
        translated_[w >> 6] |= uint64_t(1) << (w & 63);
}

bool Translator::written(uint32_t offset, uint32_t size)
{
    if (offset >= size_ || !size)
        return false;
    const uint32_t last = std::min<uint64_t>(uint64_t(offset) + size, size_) - 1;
    bool any = false;
    const uint32_t first_word = offset >> 2, last_word = last >> 2;
    for (uint32_t chunk = first_word >> 6; chunk <= last_word >> 6 && !any; ++chunk) {
        uint64_t bits = translated_[chunk];
        if (chunk == first_word >> 6)
            bits &= ~uint64_t(0) << (first_word & 63);
        if (chunk == last_word >> 6 && (last_word & 63) != 63)
            bits &= (uint64_t(1) << ((last_word & 63) + 1)) - 1;
        any = bits != 0;
    }
    if (!any)
        return false;
    // A wait loop's head up to 24 bytes before the change may have changed.
    for (uint32_t w = (offset >= 24 ? offset - 24 : 0) >> 2; w <= last_word; ++w)
        waits_[w >> 6] &= ~(uint64_t(1) << (w & 63));
    bool dropped = false;
    for (uint32_t page = offset >> kPageShift; page <= last >> kPageShift; ++page) {
        auto& list = page_blocks_[page];
        std::erase_if(list, [&](uint32_t id) {
            Block& b = blocks_[id];
            if (!b.live)
                return true;
            if (b.end <= (offset & ~3u) || b.start > last)
                return false;
            b.live = false;
            if (entry(b) == b.code)
                entry(b) = nullptr;
            dropped = true;
            return true;
        });
    }
    return dropped;
}

#endif // __x86_64__

// --- The run loop on translated code ---

RunEnd Arm7tdmiCpu::execute_translated(uint32_t exit_address)
{
#if defined(__x86_64__)
    uint64_t bound = cycles_;
    uint32_t here = pc_;
    for (;;) {
        const bool thumb = cpsr_ & kCpsrT;
        if (timing_.cache_on()) {
            pc_ = here;
            switch_engine_ = true;
            return RunEnd::SliceEnd;
        }
        if (cycles_ >= bound) {
            pc_ = here;
            bound = cycles_ + quarters_allowed();
            if (cycles_ >= bound)
                return clock_.now() >= clock_.slice_end() ? RunEnd::SliceEnd : RunEnd::StepLimit;
        }
        if (const void* block = jit_->block_at(here, thumb)) {
            const Translator::Exit out = jit_->run(block, bound);
            if (out.how == Translator::Leave::Continue) {
                here = out.pc;
                continue;
            }
            if (out.how == Translator::Leave::Handler) {
                const Stop why = stop_;
                stop_ = Stop::None;
                switch (why) {
                case Stop::Resync: bound = cycles_; break;
                case Stop::Undefined: pc_ = out.pc; return RunEnd::Undefined;
                case Stop::Swi: pc_ = next_pc_; return RunEnd::Swi;
                case Stop::Watchpoint: pc_ = next_pc_; return RunEnd::Watchpoint;
                default: break;
                }
                // A bx or a return restoring CPSR may have changed the state.
                here = (cpsr_ & kCpsrT) && next_pc_ == kEnterThumb ? thumb_entry_ : next_pc_;
                continue;
            }
            // No room before the bound: the interpreter runs the slice's end.
            pc_ = out.pc;
            return thumb ? execute_thumb(exit_address) : execute(exit_address);
        }
        // The interpreter, for the wait loop until it has fast-forwarded it,
        // else for one instruction (a few outside RAM).
        pc_ = here;
        const uint64_t limit = instruction_limit_;
        const bool wait = !thumb && jit_->wait_head(here);
        if (!wait)
            instruction_limit_ = std::min(limit, instructions_ + (here - fast_.base < fast_.code_size ? 1 : 64));
        hand_back_ = wait;
        RunEnd why;
        try {
            why = thumb ? execute_thumb(exit_address) : execute(exit_address);
        } catch (...) {
            instruction_limit_ = limit;
            hand_back_ = false;
            throw;
        }
        instruction_limit_ = limit;
        hand_back_ = false;
        const bool ours = why == kHandBack || why == kStateChanged ||
                          (why == RunEnd::StepLimit && instructions_ < limit);
        if (!ours)
            return why;
        here = pc_;
        bound = cycles_;
    }
#else
    return execute(exit_address);
#endif
}

} // namespace velora
