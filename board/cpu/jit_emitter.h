// Private to the translator (jit.cpp, jit_emitter.cpp), on x86-64 hosts:
// the code emitter, which turns one block of decoded ARM or Thumb
// instructions into host code.
//
// Host registers while translated code runs: rbx the core, rbp its register
// file r_, r12 the instruction count, r13 RAM's host base, r14 the bound
// (quarter cycles), r15 the cycles charged (quarter cycles); r9, r10, r11
// and rdi hold guest registers (Emitter::Cache); rax, rcx, rdx, rsi and r8
// are scratch. The count and the cycles are written back to the core
// before a handler is called and when translated code leaves.
#pragma once

#include "cpu/arm7tdmi_decode.h"
#include "cpu/jit.h"

#include <xbyak/xbyak.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <vector>

namespace velora {

// The exception a handler threw inside translated code, until it has left.
inline thread_local std::exception_ptr translated_code_fault;

// What the host's flags hold at a point of a block: nothing of the guest's,
// or the guest's NZCV as an addition, a subtraction or a logical result
// left them (for the last, N and Z only).
enum class HostFlags : uint8_t { None, Add, Sub, Logic };

namespace {

using namespace Xbyak::util;
using Op = Arm7tdmiCpu::Op;

inline constexpr size_t kCodeBytes = size_t(64) << 20;
inline constexpr size_t kBlockRoom = size_t(256) << 10;   // translation starts with at least this much free

// Whether fn is one of the decoder table's handlers.
template <size_t N>
bool in_table(const std::array<Handler, N>& table, Handler fn)
{
    return std::find(table.begin(), table.end(), fn) != table.end();
}

} // namespace

class Emitter : public Xbyak::CodeGenerator {
public:
    // A handler called from translated code: an exception (a CpuFault) must
    // not unwind through host code that has no unwind tables, so it is kept
    // in translated_code_fault and thrown again once translated code has
    // left.
    static bool call_handler(Arm7tdmiCpu& c, const Op& op) noexcept
    {
        try {
            return op.fn(c, op);
        } catch (...) {
            translated_code_fault = std::current_exception();
            return true;
        }
    }
    // A Thumb instruction run as the Thumb loop runs it: counted, charged
    // the timing model's whole cost for the registers and flags as they
    // are, its handler adding nothing. The block has written r15.
    static bool thumb_step(Arm7tdmiCpu& c, const Op& op) noexcept
    {
        try {
            return c.thumb_step(op);
        } catch (...) {
            c.dynamic_costs_ = true;
            translated_code_fault = std::current_exception();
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
    void plain_page(int at, bool store, Xbyak::Label& slow);
    void slow_path(unsigned i, Xbyak::Label& slow, Xbyak::Label& done, unsigned taken_back);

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

} // namespace velora
