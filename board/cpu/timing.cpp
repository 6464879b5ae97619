/*
 * Works out what an ARM or Thumb instruction costs on the bus and inside the core, in quarters of
 * an MCLK cycle. configure() turns the memory controller's registers into a first-access (n) and a
 * following-access (s) cost per bank. arm() and thumb() sort the encoding into a Shape, then add
 * up fetch, refill and data through read() and write(). With the cache on, read() also updates the
 * cache lines, so an instruction must be costed once, in execution order and before it changes its
 * registers. arm_static(), data() and block_data() leave the cache untouched.
 */
#include "cpu/timing.h"

#include "cpu/condition.h"

#include <algorithm>

namespace velora {

namespace {

// Half-open range. The tests below subtract the base first, so that one unsigned comparison also
// rejects addresses under it, which wrap to large values.
constexpr uint32_t kRegistersBase = 0x01c00000, kRegistersEnd = 0x02000000;

// BANKCONn's fields of a ROM/SRAM bank, in MCLK cycles.
constexpr unsigned kTacs[4] = {0, 1, 2, 4};      // also Tcos, Tcoh, Tcah
constexpr unsigned kTacc[8] = {1, 2, 3, 4, 6, 8, 10, 14};
constexpr unsigned kTacp[4] = {2, 3, 4, 6};

// The width must stay below 32, or the shift that builds the mask is undefined.
unsigned field(uint32_t value, unsigned shift, unsigned width) { return (value >> shift) & ((1u << width) - 1); }

unsigned registers_in(uint32_t list) { return unsigned(__builtin_popcount(list)); }

// The offset of an LDR/STR with a register shifted by an immediate.
uint32_t shifted_offset(uint32_t insn, uint32_t rm, uint32_t nzcv)
{
    const unsigned n = (insn >> 7) & 31;
    // A right shift or rotate by 0 encodes a special case: LSR and ASR mean 32 (0, or the sign in
    // every bit, which a shift by 31 gives too), and ROR means RRX, where the carry, bit 1 of
    // nzcv, moves to bit 31. C++ leaves a shift by 32 undefined, so none is made.
    switch ((insn >> 5) & 3) {
    case 0: return rm << n;
    case 1: return n ? rm >> n : 0;
    case 2: return uint32_t(int32_t(rm) >> (n ? n : 31));
    default: return n ? (rm >> n) | (rm << (32 - n)) : ((nzcv & 2) << 30) | (rm >> 1);
    }
}

// What an instruction does on the bus and inside, from its encoding.
struct Shape {
    // The kind selects how the data accesses are charged; Plain has none, and branches are Plain
    // with refill set.
    enum Kind : uint8_t { Plain, Load, Store, Swap, LoadBlock, StoreBlock, Multiply } kind = Plain;
    bool refill = false;      // writes pc (or enters an exception)
    unsigned internal = 0;    // I cycles, the multiplier's m apart
    unsigned bytes = 4;
};

Shape arm_shape(uint32_t insn)
{
    Shape s;
    // Clears whatever was set so far: an undefined instruction makes no data access and costs its
    // fetch plus a refill.
    const auto undefined = [&] {
        s = {};
        s.refill = true;
        return s;
    };
    switch ((insn >> 25) & 7) {
    case 0:
    case 1: {
        const bool immediate = insn & (1u << 25);
        if (!immediate) {
            if ((insn & 0x0ffffff0) == 0x012fff10) {
                s.refill = true;
                return s;
            }
            // Bits 4 and 7 both set in the register form mean a multiply, swap or halfword
            // transfer, not data processing, so these are sorted out before the opcode is read.
            if ((insn & 0x90) == 0x90) {
                if ((insn & 0x0fc000f0) == 0x00000090) {
                    s.kind = Shape::Multiply;
                    // Bit 21 is the accumulate bit: MLA takes one internal cycle more than MUL,
                    // and the long forms below take one more than these.
                    s.internal = (insn >> 21) & 1;
                    return s;
                }
                if ((insn & 0x0f8000f0) == 0x00800090) {
                    s.kind = Shape::Multiply;
                    s.internal = 1 + ((insn >> 21) & 1);
                    return s;
                }
                if ((insn & 0x0fb00ff0) == 0x01000090) {
                    s.kind = Shape::Swap;
                    s.internal = 1;
                    s.bytes = (insn & (1u << 22)) ? 1 : 4;
                    return s;
                }
                const unsigned sh = (insn >> 5) & 3;
                const bool load = insn & (1u << 20);
                // Left over here are the halfword and signed transfers. Signed stores do not exist
                // in ARMv4, and the register-offset form needs bits 8 to 11 clear.
                if (sh == 0 || (!load && sh != 1) || (!(insn & (1u << 22)) && (insn & 0xf00)))
                    return undefined();
                // Only form 2, the signed byte, moves one byte; forms 1 and 3 are halfwords.
                s.bytes = sh == 2 ? 1 : 2;
                s.kind = load ? Shape::Load : Shape::Store;
                s.internal = load ? 1 : 0;
                s.refill = load && ((insn >> 12) & 15) == 15;
                return s;
            }
        }
        const unsigned opcode = (insn >> 21) & 15;
        // TST, TEQ, CMP and CMN without the S bit are the space of MRS and MSR. With it they write
        // no register, so an Rd field of 15 causes no refill.
        const bool test = opcode >= 8 && opcode <= 11;
        if (test && !(insn & (1u << 20))) {
            if ((insn & 0x0fbf0fff) == 0x010f0000 || (insn & 0x0fb0fff0) == 0x0120f000 ||
                (insn & 0x0fb0f000) == 0x0320f000)
                return s;   // mrs, msr
            return undefined();
        }
        if (!immediate && (insn & 0x10))
            s.internal = 1;   // register-specified shift
        s.refill = !test && ((insn >> 12) & 15) == 15;
        return s;
    }
    case 2:
    case 3: {
        // A register offset can only be shifted by an immediate, so bit 4 set is undefined.
        if ((insn & (1u << 25)) && (insn & 0x10))
            return undefined();
        const bool load = insn & (1u << 20);
        s.kind = load ? Shape::Load : Shape::Store;
        s.bytes = (insn & (1u << 22)) ? 1 : 4;
        s.internal = load ? 1 : 0;
        s.refill = load && ((insn >> 12) & 15) == 15;
        return s;
    }
    case 4: {
        const bool load = insn & (1u << 20);
        s.kind = load ? Shape::LoadBlock : Shape::StoreBlock;
        s.internal = load ? 1 : 0;
        s.refill = load && ((insn & 0x8000) || !(insn & 0xffff));   // an empty list transfers pc
        return s;
    }
    default:
        return undefined();   // b, bl; coprocessor instructions (undefined); swi
    }
}

// The lowest address and the register count of an LDM/STM.
void block_span(uint32_t insn, uint32_t base, uint32_t& lowest, unsigned& count)
{
    const uint32_t list = insn & 0xffff;
    count = list ? registers_in(list) : 1;
    // An empty list transfers one word but moves the base as if all 16 registers were listed,
    // hence 64 bytes.
    const uint32_t bytes = list ? 4 * count : 64;
    const bool pre = insn & (1u << 24), up = insn & (1u << 23);
    // Words go to ascending addresses in both directions, so only the lowest is needed. With base
    // 0x1000 and three registers, decrement-before starts at 0xff4 and decrement-after at 0xff8,
    // the 4 being added when the pre and up bits are equal.
    lowest = up ? base : base - bytes;
    if (pre == up)
        lowest += 4;
}

} // namespace

void Timing::configure(const MemoryRegisters& r)
{
    registers_ = r;
    // Changes on each call, so costs worked out under earlier settings can be told apart.
    ++generation_;
    const uint32_t refresh = r.refresh;
    // The share of the bus the SDRAM's refresh takes: Trp + Trc cycles every
    // refresh period.
    const unsigned trp = std::min(field(refresh, 20, 2), 2u) + 2, trc = field(refresh, 18, 2) + 4;
    const unsigned period = 2049 - field(refresh, 0, 11);
    // Bit 22 set means self-refresh, which takes no bus time, so the stretch applies only with bit
    // 23 set and bit 22 clear.
    const bool refreshing = (refresh & (1u << 23)) && !(refresh & (1u << 22));
    const auto with_refresh = [&](unsigned cycles) -> Quarters {
        const uint64_t q = 4ull * cycles;
        if (!refreshing)
            return Quarters(q);
        // Keeps the divisor below above zero; the period can be as short as 2 cycles while Trp +
        // Trc is at least 6.
        if (period <= trp + trc)
            return Quarters(q * 64);   // the bus does almost nothing else
        // Stretches the cost by period / (period - Trp - Trc), rounded to nearest. With a period
        // of 49 and 6 cycles lost, 24 quarters become (24 * 49 + 21) / 43 = 27.
        return Quarters((q * period + (period - trp - trc) / 2) / (period - trp - trc));
    };
    for (unsigned b = 0; b < 8; ++b) {
        const uint32_t con = r.bankcon[b];
        // Bank 0 keeps its bus width in bits 1 and 2; the other banks have theirs at bit 4 * b.
        const unsigned dw = b == 0 ? field(r.bwscon, 1, 2) : field(r.bwscon, 4 * b, 2);
        const unsigned width = dw == 0 ? 1 : dw == 1 ? 2 : 4;
        Bank& bank = banks_[b];
        // Only banks 6 and 7 can hold DRAM, so the type bits are ignored for the others.
        const unsigned type = b >= 6 ? field(con, 15, 2) : 0;
        if (type == 3) {   // SDRAM
            const uint32_t mrsr = b == 6 ? r.mrsrb6 : r.mrsrb7;
            const unsigned cl = std::clamp(field(mrsr, 4, 3), 1u, 3u);
            const unsigned trcd = std::min(field(con, 2, 2), 2u) + 2;
            // Each access pays for precharge, row opening and CAS latency, so s equals n. With Trp
            // 2, Trcd 2 and CL 2 that is 7 cycles, or 28 quarters before refresh.
            bank.n = bank.s = with_refresh(trp + trcd + cl + 1);
        } else if (type != 0) {   // fast-page or EDO DRAM
            const unsigned trcd = field(con, 4, 2) + 1, tcas = field(con, 3, 1) + 1, tcp = field(con, 2, 1) + 1;
            // A following access stays in the open row and saves Trcd.
            bank.n = with_refresh(trcd + tcas + tcp);
            bank.s = with_refresh(tcas + tcp);
        } else {   // ROM or SRAM
            const unsigned random = kTacs[field(con, 13, 2)] + kTacs[field(con, 11, 2)] + kTacc[field(con, 8, 3)] +
                                    kTacs[field(con, 6, 2)] + kTacs[field(con, 4, 2)];
            bank.n = 4 * std::max(random, 1u);
            // Page mode, when its field is not zero, makes following accesses cost Tacp only;
            // otherwise each one is a full random access.
            bank.s = field(con, 0, 2) ? 4 * kTacp[field(con, 2, 2)] : bank.n;
        }
        // Indexed by the transfer size in bytes: a word on a 16-bit bus takes two accesses, and a
        // byte on a 32-bit bus still takes one.
        for (unsigned bytes : {1u, 2u, 4u})
            bank.accesses[bytes] = uint8_t(std::max(bytes / width, 1u));
    }
    registers_bus_ = {8, 8, {1, 1, 1, 1, 1}};
    sram_ = {4, 4, {1, 1, 1, 1, 1}};
    const unsigned mode = field(r.syscfg, 1, 2);
    const unsigned ways = mode == 0 ? 0 : mode == 1 ? 2 : 4;
    // The lines are emptied only when the number of ways changes; other register writes keep the
    // cache contents.
    if (ways != ways_) {
        ways_ = ways;
        for (auto& set : lines_)
            for (Line& l : set)
                l = {};
    }
    write_buffer_ = r.syscfg & 8;
}

const Timing::Bank& Timing::bank_of(uint32_t address) const
{
    if (address >= kSramBase)
        return sram_;   // the internal SRAM (and nothing above it)
    // Must come before the bank lookup, since this range lies inside bank 0's 32 MB.
    if (address - kRegistersBase < kRegistersEnd - kRegistersBase)
        return registers_bus_;
    return banks_[(address >> 25) & 7];
}

Quarters Timing::memory(uint32_t address, unsigned bytes, bool sequential) const
{
    const Bank& b = bank_of(address);
    // Only the first bus access can be non-sequential; the rest of a split transfer is sequential.
    // A word on a 16-bit bank with n = 28 and s = 8 costs 28 + 8 = 36.
    return (sequential ? b.s : b.n) + (b.accesses[bytes] - 1) * b.s;
}

bool Timing::cacheable(uint32_t address) const
{
    if (address >= kSramBase || address - kRegistersBase < kRegistersEnd - kRegistersBase)
        return false;
    const uint32_t page = address >> 12;
    for (uint32_t area : {registers_.ncachbe0, registers_.ncachbe1}) {
        // Each area holds its first 4 KB page in the low half and the page after its last in the
        // high half, so equal halves exclude nothing.
        const uint32_t start = area & 0xffff, end = area >> 16;
        if (page >= start && page < end)
            return false;
    }
    return true;
}

bool Timing::cached(uint32_t address) const
{
    // Address bits 4 to 10 pick one of 128 sets of 16-byte lines and the bits above are the tag.
    // Unlike lookup(), this neither fills a line nor refreshes its age.
    const auto& set = lines_[(address >> 4) & 127];
    for (unsigned w = 0; w < ways_; ++w)
        if (set[w].used && set[w].tag == address >> 11)
            return true;
    return false;
}

bool Timing::lookup(uint32_t address)
{
    // Returns whether the line was present, and on a miss puts it in place of the least recently
    // used way.
    auto& set = lines_[(address >> 4) & 127];
    const uint32_t tag = address >> 11;
    ++use_clock_;
    // A used value of 0 marks an empty line, so the clock must never hand it out. After a wrap the
    // valid lines share age 1 and the clock goes on from 2.
    if (!use_clock_) {   // wrapped: start the ages again, keeping the lines
        for (auto& s : lines_)
            for (Line& l : s)
                l.used = l.used ? 1 : 0;
        use_clock_ = 2;
    }
    unsigned victim = 0;
    for (unsigned w = 0; w < ways_; ++w) {
        if (set[w].used && set[w].tag == tag) {
            set[w].used = use_clock_;
            return true;
        }
        // Empty ways have age 0 and so are filled before a valid line is evicted; ties go to the
        // lowest way.
        if (set[w].used < set[victim].used)
            victim = w;
    }
    set[victim] = {tag, use_clock_};
    return false;
}

Quarters Timing::read(uint32_t address, unsigned bytes, bool sequential)
{
    if (!ways_ || !cacheable(address))
        return memory(address, bytes, sequential);
    if (lookup(address))
        return 4;
    // A miss loads the whole line whatever the size asked for: with n = 28 and s = 8 on a 32-bit
    // bank, 28 + 3 * 8 = 52 quarters. A hit is one cycle.
    const uint32_t line = address & ~15u;
    return memory(line, 4, false) + 3 * memory(line, 4, true);
}

Quarters Timing::write(uint32_t address, unsigned bytes, bool sequential)
{
    // A buffered write takes one cycle, except to the registers and the internal SRAM, which
    // bypass the buffer. Writes never consult the cache lines, so a store does not load one.
    if (write_buffer_ && address < kSramBase && address - kRegistersBase >= kRegistersEnd - kRegistersBase)
        return 4;
    return memory(address, bytes, sequential);
}

Quarters Timing::data(uint32_t address, unsigned bytes, bool write) const
{
    // The same buffer rule as in write(), but the access is taken as non-sequential and uncached.
    if (write && write_buffer_ && address < kSramBase && address - kRegistersBase >= kRegistersEnd - kRegistersBase)
        return 4;
    return memory(address, bytes, false);
}

Quarters Timing::block_data(uint32_t lowest, unsigned count, bool write) const
{
    Quarters q = 0;
    for (unsigned i = 0; i < count; ++i) {
        const uint32_t a = lowest + 4 * i;
        q += write && write_buffer_ && a < kSramBase && a - kRegistersBase >= kRegistersEnd - kRegistersBase
                 ? 4
                 : memory(a, 4, i > 0);
    }
    return q;
}

// Instructions and data share the same cache lines, so a fetch can evict data and the reverse.
Quarters Timing::fetch(uint32_t pc, unsigned bytes, bool sequential) { return read(pc, bytes, sequential); }

Quarters Timing::refill(uint32_t pc, unsigned bytes)
{
    // With the cache on, the refill's fetches are counted as hits; the
    // target's own fetch looks its line up.
    if (ways_ && cacheable(pc))
        return 8;
    return memory(pc, bytes, false) + memory(pc, bytes, true);
}

Quarters Timing::multiplier_cycles(uint32_t insn, uint32_t multiplier)
{
    // The Thumb MUL passes 0 as the instruction, which counts as a short form.
    const bool long_form = (insn & 0x0f8000f0) == 0x00800090;
    const bool ones_count = !long_form || (insn & (1u << 22));   // mul, mla and the signed long forms
    unsigned m = 4;
    for (unsigned bytes = 1; bytes < 4; ++bytes) {
        const uint32_t top = bytes == 1 ? multiplier >> 8 : bytes == 2 ? multiplier >> 16 : multiplier >> 24;
        const uint32_t all = 0xffffffffu >> (8 * bytes);
        // The multiplier stops early once the remaining upper bits are all zeros, or all ones
        // where it is signed. 0x1234 gives m = 2, or 8 quarters; 0xffffff80 gives m = 1 for MUL
        // but 4 for UMULL.
        if (top == 0 || (ones_count && top == all)) {
            m = bytes;
            break;
        }
    }
    return 4 * m;
}

template <bool Static>
Quarters Timing::arm_cost(uint32_t insn, uint32_t pc, uint32_t nzcv, const RegisterView* regs, uint32_t home)
{
    // A skipped instruction costs its sequential fetch alone, which still goes through the cache.
    // The static form assumes the condition passes.
    if (!Static && !condition_passes(insn >> 28, nzcv))
        return fetch(pc, 4, true);
    const Shape s = arm_shape(insn);
    // A store breaks the run of sequential fetches, so its fetch is charged as N: STR comes to 2N,
    // LDR to S + N + I.
    const bool store = s.kind == Shape::Store || s.kind == Shape::StoreBlock;
    // The static part is the one without the cache (and leaves it alone).
    Quarters q = (Static ? memory(pc, 4, !store) : fetch(pc, 4, !store)) + 4 * s.internal;
    if (s.refill)
        q += Static ? memory(pc, 4, false) + memory(pc, 4, true) : refill(pc, 4);
    const auto rd = [&](unsigned n) { return (*regs)(n); };
    // The static form has no register values, so home stands for the address of a single transfer.
    uint32_t address = home;
    if (!Static && (s.kind == Shape::Load || s.kind == Shape::Store || s.kind == Shape::Swap)) {
        const uint32_t base = rd((insn >> 16) & 15);
        if (s.kind == Shape::Swap) {
            address = base;
        } else {
            uint32_t offset;
            // Word and byte transfers have a 12-bit immediate or a shifted register; halfword and
            // signed ones have an 8-bit immediate split over two nibbles, or a plain register.
            if (((insn >> 26) & 3) == 1)
                offset = (insn & (1u << 25)) ? shifted_offset(insn, rd(insn & 15), nzcv) : insn & 0xfff;
            else
                offset = (insn & (1u << 22)) ? ((insn >> 4) & 0xf0) | (insn & 0xf) : rd(insn & 15);
            const uint32_t indexed = (insn & (1u << 23)) ? base + offset : base - offset;
            // Post-indexed transfers access the unmodified base.
            address = (insn & (1u << 24)) ? indexed : base;
        }
    }
    switch (s.kind) {
    case Shape::Plain: break;
    case Shape::Multiply:
        // The static result omits the multiplier's m cycles, and below it the data words of a
        // block transfer, since both depend on registers.
        if (!Static)
            q += multiplier_cycles(insn, rd((insn >> 8) & 15));
        break;
    case Shape::Load: q += Static ? data(address, s.bytes, false) : read(address, s.bytes, false); break;
    case Shape::Store: q += Static ? data(address, s.bytes, true) : write(address, s.bytes, false); break;
    case Shape::Swap:
        q += Static ? data(address, s.bytes, false) + data(address, s.bytes, true)
                    : read(address, s.bytes, false) + write(address, s.bytes, false);
        break;
    case Shape::LoadBlock:
    case Shape::StoreBlock:
        if (!Static) {
            uint32_t lowest;
            unsigned count;
            block_span(insn, rd((insn >> 16) & 15), lowest, count);
            // Each word is looked up by itself, lowest address first: four words in one absent
            // line cost a line fill and then three hits.
            for (unsigned i = 0; i < count; ++i)
                q += store ? write(lowest + 4 * i, 4, i > 0) : read(lowest + 4 * i, 4, i > 0);
        }
        break;
    }
    return q;
}

Quarters Timing::exception_entry(uint32_t vector)
{
    // As a branch's refill (the vector's own fetch, which comes next, looks
    // its line up).
    if (ways_ && cacheable(vector))
        return 12;
    // Three fetches, N + 2S, where refill() counts two because the instruction's own fetch is
    // added separately.
    return memory(vector, 4, false) + 2 * memory(vector, 4, true);
}

bool Timing::arm_depends_on_state(uint32_t insn) const
{
    // When this is false, arm() and arm_static() give the same cost, valid until configure() runs
    // again: no cache, condition AL and no data access or multiply.
    return ways_ || insn >> 28 != 0xe || arm_shape(insn).kind != Shape::Plain;
}

Quarters Timing::arm(uint32_t insn, uint32_t pc, uint32_t nzcv, const RegisterView& regs)
{
    return arm_cost<false>(insn, pc, nzcv, &regs, 0);
}

Quarters Timing::arm_static(uint32_t insn, uint32_t pc, uint32_t home)
{
    // The zero flags and the null registers are never read in the static form.
    return arm_cost<true>(insn, pc, 0, nullptr, home);
}

Quarters Timing::thumb(uint16_t h, uint32_t pc, uint32_t nzcv, const RegisterView& regs)
{
    // The ARM class each format is, with its data address.
    Shape s;
    // Set by the transfer and block helpers and used after the switch, so that cache lookups
    // happen in bus order: the instruction's fetch first, then its data.
    uint32_t address = 0, count = 0;
    Quarters m = 0;
    const auto lo = [&](unsigned shift) { return regs((h >> shift) & 7); };
    const auto transfer = [&](bool is_load, unsigned bytes, uint32_t at) {
        s.kind = is_load ? Shape::Load : Shape::Store;
        s.internal = is_load ? 1 : 0;
        s.bytes = bytes;
        address = at;
    };
    const auto block = [&](bool is_load, uint32_t lowest, unsigned n, bool pc_too) {
        s.kind = is_load ? Shape::LoadBlock : Shape::StoreBlock;
        s.internal = is_load ? 1 : 0;
        // Bit 8 means pc only for POP; in PUSH it is lr, which causes no refill.
        s.refill = is_load && pc_too;
        address = lowest;
        count = n;
    };
    switch (h >> 12) {
    case 0x0: case 0x1: case 0x2: case 0x3: break;   // shifts, add/sub, immediates
    case 0x4:
        if ((h & 0xfc00) == 0x4000) {   // ALU operations
            const unsigned op = (h >> 6) & 15;
            if (op == 2 || op == 3 || op == 4 || op == 7)
                s.internal = 1;   // shift by a register
            if (op == 13) {       // mul: the multiplier is Rd
                s.kind = Shape::Multiply;
                m = multiplier_cycles(0, lo(0));
            }
        } else if ((h & 0xfc00) == 0x4400) {   // high registers, bx
            const unsigned op = (h >> 8) & 3, d = (h & 7) | ((h >> 4) & 8);
            // BX always refills; ADD and MOV do when the destination is pc. CMP, op 1, writes
            // nothing.
            s.refill = op == 3 || (op != 1 && d == 15);
        } else {   // ldr rd, [pc, #imm]
            // The pc is rounded down to a word: an instruction at 0x102 reads from 0x104 plus the
            // offset.
            transfer(true, 4, ((pc + 4) & ~3u) + (h & 0xff) * 4);
        }
        break;
    case 0x5: {   // register offset
        // In encoding order STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH, so everything from 3
        // up is a load.
        static constexpr uint8_t kBytes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        const unsigned op = (h >> 9) & 7;
        transfer(op >= 3, kBytes[op], lo(3) + lo(6));
        break;
    }
    case 0x6: transfer(h & 0x800, 4, lo(3) + ((h >> 6) & 31) * 4); break;
    case 0x7: transfer(h & 0x800, 1, lo(3) + ((h >> 6) & 31)); break;
    case 0x8: transfer(h & 0x800, 2, lo(3) + ((h >> 6) & 31) * 2); break;
    case 0x9: transfer(h & 0x800, 4, regs(13) + (h & 0xff) * 4); break;
    case 0xa: break;   // add rd, pc/sp, #imm
    case 0xb:
        if ((h & 0xff00) == 0xb000)
            break;   // add sp, #imm
        if ((h & 0x0600) == 0x0400) {   // push, pop
            // Nine bits, as lr or pc counts with the eight low registers. PUSH {r4, lr} with sp at
            // 0x1000 gives n = 2 and starts at 0xff8.
            const unsigned n = registers_in(h & 0x1ff);
            const bool pop = h & 0x800;
            block(pop, pop ? regs(13) : regs(13) - 4 * n, n, h & 0x100);
            break;
        }
        s.refill = true;   // undefined
        break;
    case 0xc: {   // ldmia, stmia
        const unsigned n = registers_in(h & 0xff);
        // As in block_span(), an empty list transfers one word, and when loading that word goes to
        // pc.
        block(h & 0x800, lo(8), n ? n : 1, !n);
        break;
    }
    case 0xd:
        // A branch not taken costs one sequential fetch. Conditions 14 and 15 are excluded because
        // they encode undefined and SWI here.
        if (((h >> 8) & 15) < 14 && !condition_passes((h >> 8) & 15, nzcv))
            return fetch(pc, 2, true);
        s.refill = true;   // a branch taken, swi, undefined
        break;
    case 0xe: s.refill = true; break;           // b; undefined
    case 0xf: s.refill = h & 0x800; break;      // bl: the first half 1S, the second 2S+1N
    }
    const bool store = s.kind == Shape::Store || s.kind == Shape::StoreBlock;
    // The same charges as arm_cost(), with halfword fetches; m is zero except for MUL.
    Quarters q = fetch(pc, 2, !store) + 4 * s.internal + m;
    if (s.refill)
        q += refill(pc, 2);
    switch (s.kind) {
    case Shape::Load: q += read(address, s.bytes, false); break;
    case Shape::Store: q += write(address, s.bytes, false); break;
    case Shape::LoadBlock:
    case Shape::StoreBlock:
        for (unsigned i = 0; i < count; ++i)
            q += store ? write(address + 4 * i, 4, i > 0) : read(address + 4 * i, 4, i > 0);
        break;
    default: break;
    }
    return q;
}

} // namespace velora
