// The wait loops our ARM7TDMI fast-forwards: the software delay's countdown
// and loops that poll one value, recognised at decode and run by whole
// iterations with the same state, count and time as if each had run.
#include "cpu/arm7tdmi_decode.h"

#include "sim/device.h"

#include <algorithm>
#include <cstring>

namespace velora {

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
    if ((address & 3) || word >= fast_.code_size || watched_page(address))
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
    if (!fast_forward_ || !code || !quarter_)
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
    if (watched_page(aligned))
        return PollResult::Cannot;   // no watchpoint may be missed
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

} // namespace velora
