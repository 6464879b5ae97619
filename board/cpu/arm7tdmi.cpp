// The run loops of our ARM7TDMI in ARM state: run(), the threaded loop with
// the hot handlers inline (execute) and the plain loop for the cache on
// (execute_cached), with the budget of time and instructions they run in;
// and the decode cache's fill (decode), which the loops call for a slot
// that has not run yet, with the run's exit and breakpoint slots.
#include "cpu/arm7tdmi_decode.h"
#include "cpu/jit.h"

#include <algorithm>
#include <cstdlib>

namespace velora {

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

// --- The decode cache: a slot filled when it first runs ---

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

Arm7tdmiCpu::Arm7tdmiCpu(SimClock& clock) : Cpu(clock) {}

Arm7tdmiCpu::~Arm7tdmiCpu()
{
    for (Region& r : regions_) {
        std::free(r.ops);
        std::free(r.thumb_ops);
    }
}

// --- The run loop ---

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
    if (jit_)
        jit_->written(address - fast_.base, 4);   // a block holding it: translated again, ending before it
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
    if (translate_ && !jit_)
        jit_ = std::make_unique<Translator>(*this);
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
            why = jit_ && !timing_.cache_on() ? execute_translated(exit_address)
                  : (cpsr_ & kCpsrT)            ? execute_thumb(exit_address)
                  : timing_.cache_on()          ? execute_cached(exit_address)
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
                // Nothing to fetch from: the bus's 0 runs as one instruction
                // (a breakpoint there stops before it); its report may end
                // the slice, so the loop looks again.
                if (has_breakpoint(here) && !(count == run_start_ && skip_breakpoint_)) {
                    instructions_ = count;
                    pc_ = here;
                    return RunEnd::Breakpoint;
                }
                instructions_ = count;
                cycles_ = cyc;
                here = run_empty_fetch(here);
                count = instructions_;
                cyc = climit = cycles_;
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
        bool waited = false;
        if (stop_ != Stop::None) [[unlikely]] {
            const Stop why = stop_;
            stop_ = Stop::None;
            waited = why == Stop::Countdown || why == Stop::Poll;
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
        if (waited && hand_back_) [[unlikely]] {
            // The translated code's loop goes on after the wait loop's head.
            pc_ = next_pc_;
            return kHandBack;
        }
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
    const RegisterArray view{r_};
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
            // Nothing to fetch from: the bus's 0 runs as one instruction.
            here = run_empty_fetch(here);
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

void Arm7tdmiCpu::set_translation(bool on)
{
#if defined(__x86_64__)
    translate_ = on;
#endif
    if (!on)
        jit_.reset();
}

std::unique_ptr<Cpu> make_arm7tdmi_cpu(SimClock& clock) { return std::make_unique<Arm7tdmiCpu>(clock); }

std::unique_ptr<Cpu> make_jit_cpu(SimClock& clock)
{
    auto cpu = std::make_unique<Arm7tdmiCpu>(clock);
    cpu->set_translation(true);
    return cpu;
}

} // namespace velora
