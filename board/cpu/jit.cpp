// The translator (jit.h): its blocks, what invalidates them, and the run
// loop that enters translated code and falls back on the interpreter. The
// host code itself comes from the emitter (jit_emitter.cpp).
#include "cpu/jit.h"

#include "cpu/arm7tdmi_decode.h"
#include "cpu/condition.h"

#if defined(__x86_64__)
#include "cpu/jit_emitter.h"
#endif

#include <algorithm>
#include <cstring>

namespace velora {

#if defined(__x86_64__)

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
    drop_pending_ = false;   // drop_all() has cleared the blocks' entries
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
    if (translated_code_fault)
        std::rethrow_exception(std::exchange(translated_code_fault, nullptr));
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

