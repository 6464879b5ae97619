// The translator of our ARM7TDMI core: ARM and Thumb code in the first RAM
// region translated to x86-64 in blocks, run by
// Arm7tdmiCpu::execute_translated in place of the interpreter's loops, with
// the same results instruction for instruction and cycle for cycle.
//
// - A block is straight-line ARM code from an address to its first
//   unconditional branch (at most kMaxBlock instructions); conditional
//   instructions and branches stay inside it. It is translated the first
//   time the run reaches its address and found again through a table with
//   one entry per word of RAM, which the blocks' ends also use to jump from
//   block to block without leaving translated code.
// - Guest registers and the flags live in the core (r_, nzcv_), always up
//   to date: a block writes them through, holding the registers it uses in
//   four host registers as well; the flags a comparison sets are used
//   straight from the host's flags by the conditions that follow it. RAM is reached through a host pointer; an
//   access outside RAM, a store to a page holding code and, while a
//   watchpoint is set, an access to a watched page run the interpreter's
//   handler of the instruction. So does every instruction translated
//   without a host form of its own (multiplies, block transfers with pc, status
//   registers, SWI...): the block calls its handler with the core's state
//   written out, as the interpreter would. A literal read from the code's
//   own pool becomes a constant (the block holds the literal's word).
// - Time: each instruction's cost (the timing model's, as the interpreter's
//   decode slots hold it) is added before the instruction's successor runs;
//   a block runs only when all its instructions start before the run must
//   look at the clock again (its entry compares the cycles it may take with
//   the bound), else the interpreter runs the rest of the slice. After a
//   handler that added cycles of its own (a multiplier, a device access)
//   the block checks the bound again; after a handler that stopped (a
//   device access that may have moved the slice end, an exception, a
//   watchpoint) it leaves.
// - Thumb code: B and Bcc are branches as in ARM code, the instructions with
//   an ARM equivalent (the decode slot's ARM word) get that one's host code,
//   every other one is a step of the Thumb loop, charged as it runs.
// - Not translated: code at a breakpoint or the run's exit, the heads of the
//   wait loops the interpreter fast-forwards, code outside the first RAM
//   region and the cache on; the interpreter runs those.
// - A store into a translated word (by the code, the host or the debugger)
//   drops the blocks that hold it; a change of the memory timing or of the
//   watchpoints drops all of them.
#pragma once

#include "cpu/arm7tdmi.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace velora {

class Emitter;

class Translator {
public:
    explicit Translator(Arm7tdmiCpu& cpu);
    ~Translator();
    Translator(const Translator&) = delete;
    Translator& operator=(const Translator&) = delete;

    // How translated code left: at `pc` to go on there; at a block that
    // had no room before the run's bound (pc its start); or after the
    // handler of the instruction at pc returned true (a branch or a stop,
    // as in the interpreter: next_pc_ and stop_ say which).
    enum class Leave : uint32_t { Continue, NoRoom, Handler };
    struct Exit {
        Leave how;
        uint32_t pc;
    };

    // The translation of the block at pc (Thumb code or ARM), made now if
    // need be; nullptr where the interpreter must run the instruction at pc.
    const void* block_at(uint32_t pc, bool thumb);
    // Runs translated code from `block` while every instruction starts
    // before `bound` quarter cycles.
    Exit run(const void* block, uint64_t bound);

    // Bytes of the first RAM region changed: the blocks holding them are
    // dropped. True when one was.
    bool written(uint32_t offset, uint32_t size);
    // Every block dropped (before the next one is looked up).
    void drop_all();
    // Whether the interpreter's wait-loop fast-forward starts at pc.
    bool wait_head(uint32_t pc);

    static constexpr unsigned kMaxBlock = 64;
    // The address `ldr rd, [pc, #+-imm]` at `address` reads.
    static uint32_t literal(uint32_t insn, uint32_t address)
    {
        const uint32_t imm = insn & 0xfff;
        return address + 8 + ((insn & (1u << 23)) ? imm : -imm);
    }

private:
    struct Block {
        uint32_t start, end;   // RAM offsets, end exclusive
        const void* code;
        bool live;
        bool thumb;
    };
    const void*& entry(const Block& b) { return b.thumb ? thumb_entries_[b.start >> 1] : entries_[b.start >> 2]; }
    void reset();
    void mark_words(uint32_t start, uint32_t end);
    const void* translate(uint32_t pc, bool thumb);
    bool thumb_op(Arm7tdmiCpu::Op& op, uint32_t address);

    Arm7tdmiCpu& cpu_;
    std::unique_ptr<Emitter> gen_;
    uint32_t base_ = 0, size_ = 0;        // the first RAM region
    uint8_t* host_ = nullptr;
    const void** entries_ = nullptr;      // per word of RAM: its ARM block's code
    const void** thumb_entries_ = nullptr;   // per halfword: its Thumb block's code
    std::vector<uint64_t> translated_;    // per word: a bit, set while any block held it
    std::vector<uint64_t> waits_;         // per word: a wait loop's head (the interpreter's)
    std::vector<std::vector<uint32_t>> page_blocks_;   // per 4 KiB page: blocks touching it
    std::vector<Block> blocks_;
    std::deque<Arm7tdmiCpu::Op> ops_;     // the handlers' decoded instructions
    bool drop_pending_ = false;
    bool watching_ = false;               // the blocks check watched pages
    std::vector<uint8_t> watched_;        // per 4 KiB page of RAM: a watchpoint may hit it
    uint32_t watched_from_ = 0, watched_span_ = 0;   // those pages as one run of bytes, or span 0
    friend class Emitter;
};

} // namespace velora
