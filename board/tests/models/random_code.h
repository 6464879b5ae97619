// Random instruction sequences for the CPU engine tests: ARM and Thumb code
// of every class the two engines run alike (see cpu_differential_test.cpp
// and cpu_thumb_differential_test.cpp for what is left out), inside a frame
// of registers the code keeps to: memory is only accessed through the data
// register (moved only by block transfers' writeback) plus small offsets or
// the index register, and, in Thumb state, sp and pc; branches only go
// forward and stay inside the sequence (one at index i of a sequence of n
// lands in (i, n]). In ARM state no instruction writes sp, pc or the index
// register, and only a bl writes lr; in Thumb state none writes pc, r6 or r7
// (but for r7's writeback), and only push, pop and add sp move sp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

namespace velora::test {

class ArmGenerator {
public:
    static constexpr unsigned kDataReg = 12;    // base of every memory access
    static constexpr unsigned kIndexReg = 11;   // small aligned register offset (0-124), only read

    explicit ArmGenerator(uint32_t seed) : rng_(seed) {}

    // One instruction at position `index` of a sequence of `length`.
    uint32_t next(unsigned index, unsigned length)
    {
        const uint32_t cond = (rng_() % 4 == 0) ? rng_() % 15 : 14;
        switch (rng_() % 12) {
        case 0: case 1: case 2: case 3: return cond << 28 | data_processing();
        case 4: return cond << 28 | multiply();
        case 5: case 6: return cond << 28 | load_store();
        case 7: return cond << 28 | halfword();
        case 8: return cond << 28 | block();
        case 9: return cond << 28 | status();
        case 10: return cond << 28 | swap();
        default: {
            // A forward branch that stays inside the sequence.
            const unsigned room = length - index - 1;
            const uint32_t skip = room ? rng_() % room : 0;
            const uint32_t link = (rng_() % 4 == 0) ? 1u << 24 : 0;
            return cond << 28 | 0x0a000000 | link | ((skip - 1) & 0xffffff);
        }
        }
    }

private:
    // Registers an ordinary instruction may write: all but the two address
    // registers, sp, lr and pc.
    static unsigned random_dest(std::mt19937& rng)
    {
        static constexpr unsigned kDest[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        return kDest[rng() % std::size(kDest)];
    }
    static unsigned random_source(std::mt19937& rng) { return rng() % 15; }   // r0-r14

    uint32_t data_processing()
    {
        const uint32_t opcode = rng_() % 16, s = rng_() % 2;
        const bool test = opcode >= 8 && opcode <= 11;
        // The unused register fields are zero (TST's Rd, MOV's Rn).
        const uint32_t rn = opcode == 13 || opcode == 15 ? 0 : random_source(rng_);
        const uint32_t rd = test ? 0 : random_dest(rng_);
        uint32_t insn = opcode << 21 | (test ? 1 : s) << 20 | rn << 16 | rd << 12;
        switch (rng_() % 3) {
        case 0: return insn | 1u << 25 | (rng_() & 0xfff);                             // immediate
        case 1: return insn | (rng_() & 0xff0 & ~0x10u) | random_source(rng_);          // shift by immediate
        default: {
            // Shift by a register; amounts past 32 matter, so the register
            // is often a small one.
            const uint32_t rs = random_source(rng_);
            return insn | rs << 8 | ((rng_() % 4) << 5) | 0x10 | random_source(rng_);
        }
        }
    }

    uint32_t multiply()
    {
        const uint32_t rm = random_source(rng_), rs = random_source(rng_);
        if (rng_() % 2) {
            const uint32_t accumulate = rng_() % 2, s = rng_() % 2;
            const uint32_t rn = accumulate ? random_source(rng_) : 0;
            return accumulate << 21 | s << 20 | random_dest(rng_) << 16 | rn << 12 | rs << 8 | 0x90 | rm;
        }
        uint32_t lo = random_dest(rng_), hi = random_dest(rng_);
        while (hi == lo)
            hi = random_dest(rng_);
        return 0x00800090 | (rng_() % 4) << 21 | (rng_() % 2) << 20 | hi << 16 | lo << 12 | rs << 8 | rm;
    }

    uint32_t load_store()
    {
        const uint32_t load = rng_() % 2, byte = rng_() % 2, up = rng_() % 2;
        uint32_t rd = load ? random_dest(rng_) : random_source(rng_);
        uint32_t insn = 0x05000000 | up << 23 | byte << 22 | load << 20 | kDataReg << 16 | rd << 12;
        if (rng_() % 2)
            return insn | 1u << 25 | (rng_() % 4) << 7 | kIndexReg;   // [r12, +/-r11, lsl #0-3]
        const uint32_t offset = rng_() % 256;
        return insn | (byte ? offset : offset & ~3u);
    }

    uint32_t halfword()
    {
        static constexpr uint32_t kForms[] = {0xb0, 0xd0, 0xf0};   // LDRH/STRH, LDRSB, LDRSH
        const uint32_t form = kForms[rng_() % 3];
        const uint32_t load = form == 0xb0 ? rng_() % 2 : 1;
        const uint32_t up = rng_() % 2;
        const uint32_t rd = load ? random_dest(rng_) : random_source(rng_);
        const uint32_t offset = form == 0xd0 ? rng_() % 256 : (rng_() % 128) * 2;
        return 0x01400000 | up << 23 | load << 20 | kDataReg << 16 | rd << 12 | (offset & 0xf0) << 4 | form |
               (offset & 0xf);
    }

    uint32_t block()
    {
        const uint32_t load = rng_() % 2;
        uint32_t list = rng_() & (load ? 0x07ff : 0x47ff);   // never r11-r13 or pc; stores may take lr
        if (!list)
            list = 1;
        const uint32_t pre = rng_() % 2, up = rng_() % 2, writeback = rng_() % 2;
        return 0x08000000 | pre << 24 | up << 23 | writeback << 21 | load << 20 | kDataReg << 16 | list;
    }

    uint32_t status()
    {
        if (rng_() % 2)
            return 0x010f0000 | random_dest(rng_) << 12;                     // mrs rd, cpsr
        if (rng_() % 2)
            return 0x0328f000 | (rng_() % 16) << 8 | (rng_() & 0xff);        // msr cpsr_f, #imm
        return 0x0128f000 | random_source(rng_);                              // msr cpsr_f, rm
    }

    uint32_t swap()
    {
        return 0x01000090 | (rng_() % 2) << 22 | kDataReg << 16 | random_dest(rng_) << 12 | random_source(rng_);
    }

    std::mt19937 rng_;
};

class ThumbGenerator {
public:
    static constexpr unsigned kDataReg = 7;    // base of the register-based accesses
    static constexpr unsigned kIndexReg = 6;   // small aligned register offset (0-124), only read

    explicit ThumbGenerator(uint32_t seed) : rng_(seed) {}

    // The halfwords of one instruction (two for a BL pair) at `index` of a
    // sequence of `length` halfwords.
    std::vector<uint16_t> next(unsigned index, unsigned length)
    {
        const unsigned room = length - index - 1;   // halfwords after this one
        switch (rng_() % 16) {
        case 0: return {uint16_t(((rng_() % 3) << 11) | (rng_() % 32) << 6 | low() << 3 | dest())};   // shift #imm
        case 1: {   // add/sub register or #imm3
            return {uint16_t(0x1800 | (rng_() % 4) << 9 | low() << 6 | low() << 3 | dest())};
        }
        case 2: {   // mov/cmp/add/sub #imm8
            const uint32_t op = rng_() % 4;
            const uint32_t r = op == 1 ? low() : dest();
            return {uint16_t(0x2000 | op << 11 | r << 8 | (rng_() & 0xff))};
        }
        case 3: case 4: {   // ALU
            const uint32_t op = rng_() % 16;
            const bool writes = !(op == 8 || op == 10 || op == 11);
            return {uint16_t(0x4000 | op << 6 | low() << 3 | (writes ? dest() : low()))};
        }
        case 5: return {high_register()};
        case 6: return {uint16_t(0x4800 | dest() << 8 | (rng_() & 0xff))};   // ldr rd, [pc, #imm]
        case 7: {   // [rB, rO]: str, strb, ldr, ldrb, strh, ldrsb, ldrh, ldrsh
            const uint32_t form = rng_() % 8;
            const bool load = form >= 3;
            return {uint16_t(0x5000 | form << 9 | kIndexReg << 6 | kDataReg << 3 | (load ? dest() : low()))};
        }
        case 8: {   // [rB, #imm5]: word, byte; halfword
            const uint32_t load = rng_() % 2;
            const uint32_t rd = load ? dest() : low();
            switch (rng_() % 3) {
            case 0: return {uint16_t(0x6000 | load << 11 | (rng_() % 32) << 6 | kDataReg << 3 | rd)};
            case 1: return {uint16_t(0x7000 | load << 11 | (rng_() % 32) << 6 | kDataReg << 3 | rd)};
            default: return {uint16_t(0x8000 | load << 11 | (rng_() % 32) << 6 | kDataReg << 3 | rd)};
            }
        }
        case 9: {   // sp-relative, add rd, pc/sp, add sp
            const uint32_t load = rng_() % 2;
            switch (rng_() % 3) {
            case 0: return {uint16_t(0x9000 | load << 11 | (load ? dest() : low()) << 8 | (rng_() & 0xff))};
            case 1: return {uint16_t(0xa000 | (rng_() % 2) << 11 | dest() << 8 | (rng_() & 0xff))};
            default: return {uint16_t(0xb000 | (rng_() % 2) << 7 | (rng_() % 16))};
            }
        }
        case 10: {   // push {list, lr}, pop {list}
            const uint32_t pop = rng_() % 2;
            const uint32_t list = (rng_() & 0x3f) | 1;   // r0-r5
            return {uint16_t(0xb400 | pop << 11 | (pop ? 0 : (rng_() % 2)) << 8 | list)};
        }
        case 11: {   // ldmia/stmia r7!, {r0-r5}
            const uint32_t list = (rng_() & 0x3f) | (1u << (rng_() % 6));
            return {uint16_t(0xc000 | (rng_() % 2) << 11 | kDataReg << 8 | list)};
        }
        case 12: case 13: {   // b<cond> forward inside the sequence
            const uint32_t skip = room ? rng_() % std::min(room, 200u) : 0;
            return {uint16_t(0xd000 | (rng_() % 14) << 8 | ((skip - 1) & 0xff))};
        }
        case 14: {   // b forward
            const uint32_t skip = room ? rng_() % room : 0;
            return {uint16_t(0xe000 | ((skip - 1) & 0x7ff))};
        }
        default: {   // bl forward over the pair
            if (room < 2)
                return {0x46c0};   // mov r8, r8
            const uint32_t skip = rng_() % (room - 1);
            const uint32_t offset = skip;   // from the pair's end, in halfwords
            return {uint16_t(0xf000 | ((offset >> 11) & 0x7ff)), uint16_t(0xf800 | (offset & 0x7ff))};
        }
        }
    }

private:
    uint32_t low() { return rng_() % 8; }
    uint32_t dest() { return rng_() % 6; }   // r0-r5: never the address registers

    // add/cmp/mov with at least one high register; never writing sp or pc.
    uint16_t high_register()
    {
        const uint32_t op = rng_() % 3;
        uint32_t d, m;
        do {
            d = op == 1 ? rng_() % 16 : (rng_() % 2 ? dest() : 8 + rng_() % 5);
            m = rng_() % 16;
        } while (d < 8 && m < 8);
        return uint16_t(0x4400 | op << 8 | (d & 8) << 4 | (m & 8) << 3 | (m & 7) << 3 | (d & 7));
    }

    std::mt19937 rng_;
};

// A start value for register r of a random sequence: random, a third of
// them small (shift amounts), `Generator`'s data register in the middle of
// [data, data + size) and its index register a small aligned offset.
template <class Generator>
uint32_t start_value(std::mt19937& values, unsigned r, uint32_t data, uint32_t size)
{
    uint32_t v = values();
    if (values() % 3 == 0)
        v %= 40;
    if (r == Generator::kDataReg)
        v = data + size / 2 + (values() % 64) * 4;
    if (r == Generator::kIndexReg)
        v = (values() % 32) * 4;
    return v;
}

// A Thumb sequence of `length` halfwords from `gen` (a BL pair never split
// at the end), with every branch that would land on the second half of a
// BL pair moved one halfword back: alone, that half branches from whatever
// lr holds.
inline std::vector<uint16_t> thumb_sequence(ThumbGenerator& gen, unsigned length)
{
    std::vector<uint16_t> code;
    while (code.size() < length) {
        std::vector<uint16_t> insn = gen.next(unsigned(code.size()), length);
        if (code.size() + insn.size() > length)
            insn = {0x46c0};   // mov r8, r8
        code.insert(code.end(), insn.begin(), insn.end());
    }
    for (unsigned i = 0; i + 1 < length; ++i) {
        const uint16_t h = code[i];
        if ((h & 0xf800) == 0xf000 && (code[i + 1] & 0xf800) == 0xf800) {
            const uint32_t offset = (h & 0x7ffu) << 11 | (code[i + 1] & 0x7ffu);
            const unsigned target = i + 2 + offset;
            if (offset && target < length && (code[target] & 0xf800) == 0xf800)
                code[i + 1] = uint16_t(0xf800 | ((offset - 1) & 0x7ff));
            ++i;
            continue;
        }
        const bool conditional = (h & 0xf000) == 0xd000, always = (h & 0xf800) == 0xe000;
        if (!conditional && !always)
            continue;
        const int32_t offset = conditional ? int8_t(h & 0xff) : int32_t(uint32_t(h) << 21) >> 21;
        const unsigned target = unsigned(int32_t(i) + 2 + offset);
        if (target < length && target > i + 1 && (code[target] & 0xf800) == 0xf800)
            code[i] = uint16_t((h & (conditional ? 0xff00 : 0xf800)) |
                               (uint32_t(offset - 1) & (conditional ? 0xff : 0x7ff)));
    }
    return code;
}

} // namespace velora::test
