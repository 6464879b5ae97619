// The ARM7TDMI core translating its code (set_translation(true)) against
// the same core interpreting: two cores on two copies of the same memory
// run whole programs with run() and step(), cut into slices at random
// points by a slice end, an instruction limit or both, the way the board
// cuts its runs at events; between slices the host raises the interrupt
// line, enters the exception, rewrites code through code_changed and sets
// breakpoints and watchpoints. After every slice both must agree on why
// the run ended, every register of the current mode, CPSR and SPSR, the
// instruction count, the simulated time, the whole of RAM and every device
// access with its time. A translator that drops a cycle, takes an
// interrupt an instruction late, misses a device's clock or runs stale code
// after a store differs somewhere in here; each failure names the program,
// the slice and what differs.
#include "cpu/arm7tdmi.h"

#include "cpu_cost.h"
#include "random_code.h"
#include "sim/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace velora::test {
namespace {

constexpr uint32_t kBase = 0x0c000000;
constexpr uint32_t kSize = 0x10000;
constexpr uint32_t kCode = kBase + 0x100;       // the main program
constexpr uint32_t kSub = kBase + 0x800;        // a subroutine it calls
constexpr uint32_t kHandler = kBase + 0x3000;   // the IRQ handler
constexpr uint32_t kIrqCount = kBase + 0x4000;  // interrupts the handler served
constexpr uint32_t kIrqStack = kBase + 0x4800;
constexpr uint32_t kData = kBase + 0x8000;      // the random code's data
constexpr uint32_t kDataSize = 0x4000;
constexpr uint32_t kPatches = kBase + 0xf000;   // instructions the program copies into its code
constexpr uint32_t kDevice = 0x01d00000;        // mov r0, #kDevice is 0xe3a0061d
constexpr uint32_t kMovR0Device = 0xe3a0061d;

// Device registers: 0x00-0x0c read a value that moves with time (a read of
// 0x0c raises the IRQ line when the value is a multiple of 4), 0x10 raises
// the line when written, 0x14 lowers it, 0x20 is a gate that reads 0 until
// `opens_at` and 1 from then on (and promises so).
constexpr uint32_t kRaising = 0x0c, kRaise = 0x10, kLower = 0x14, kGate = 0x20;

// Logs every access but the gate's, with its time: the log of both cores
// must be the same.
struct Recorder final : MmioDevice {
    explicit Recorder(SimClock& clock) : clock(clock) {}
    const char* name() const override { return "recorder"; }
    void reset() override {}
    uint32_t read(uint32_t offset, unsigned size) override
    {
        if (offset == kGate)
            return clock.now() >= opens_at;
        const uint32_t word = uint32_t(clock.now() / 977) * 2654435761u ^ offset;
        const uint32_t v = narrow_read(word, offset, size);
        log.push_back({clock.now(), offset, size, v, false});
        if ((offset & ~3u) == kRaising && word % 4 == 0)
            raise();
        return v;
    }
    void write(uint32_t offset, unsigned size, uint32_t value) override
    {
        log.push_back({clock.now(), offset, size, value, true});
        if (offset == kRaise)
            raise();
        if (offset == kLower)
            set_line(false);
    }
    Picos stable_until(uint32_t offset) const override
    {
        if (offset != kGate)
            return 0;
        return clock.now() < opens_at ? opens_at : kNever;
    }
    // As the board's interrupt controller does: the line to the CPU, and a
    // raised one ends the slice.
    void raise()
    {
        set_line(true);
        clock.end_slice();
    }
    void set_line(bool on)
    {
        line = on;
        cpu->set_interrupt_request(on, false);
    }

    struct Access {
        Picos at;
        uint32_t offset, size, value;
        bool write;
        bool operator==(const Access&) const = default;
    };
    SimClock& clock;
    Cpu* cpu = nullptr;
    std::vector<Access> log;
    bool line = false;
    Picos opens_at = kNever;
};

struct Side {
    explicit Side(bool translate)
    {
        cpu.map_ram(kBase, ram.data(), kSize);
        cpu.map_device(kDevice, 0x1000, device);
        device.cpu = &cpu;
        cpu.set_translation(translate);
    }
    uint32_t word(uint32_t address) const
    {
        uint32_t v;
        std::memcpy(&v, &ram[address - kBase], 4);
        return v;
    }
    std::vector<uint8_t> ram = std::vector<uint8_t>(kSize);
    SimClock clock;
    Arm7tdmiCpu cpu{clock};
    Recorder device{clock};
};

const char* end_name(RunEnd why)
{
    switch (why) {
    case RunEnd::SliceEnd: return "SliceEnd";
    case RunEnd::ReachedExit: return "ReachedExit";
    case RunEnd::Undefined: return "Undefined";
    case RunEnd::Swi: return "Swi";
    case RunEnd::Breakpoint: return "Breakpoint";
    case RunEnd::Watchpoint: return "Watchpoint";
    case RunEnd::StepLimit: return "StepLimit";
    }
    return "?";
}

// How a run is cut: by a slice end `length` after now, by an instruction
// limit `count` instructions on (step()), or by both at once.
struct Cut {
    enum Kind { Time, Steps, Both } kind;
    Picos length;
    uint64_t count;
    std::string name() const
    {
        switch (kind) {
        case Time: return fmt::format("run to a slice end {} ps on", length);
        case Steps: return fmt::format("step({})", count);
        default: return fmt::format("run to a slice end {} ps on or {} instructions", length, count);
        }
    }
};

// Mostly short and middling slices (a few instructions, a few dozen), now
// and then a long one that runs a program to its end.
Cut random_cut(std::mt19937& rng)
{
    static constexpr Picos kLengths[] = {3 * kTimeUnit, 40 * kTimeUnit, 400 * kTimeUnit, 20000 * kTimeUnit};
    static constexpr uint64_t kCounts[] = {3, 40, 400, 20000};
    const unsigned scale = rng() % 8 < 7 ? rng() % 3 : 3;
    const Picos length = 1 + rng() % kLengths[scale];
    const uint64_t count = 1 + rng() % kCounts[scale];
    return {Cut::Kind(rng() % 3), length, count};
}

RunEnd run_cut(Side& s, const Cut& cut, uint32_t exit)
{
    if (cut.kind == Cut::Steps)
        return s.cpu.step(cut.count, exit);
    s.clock.set_slice_end(s.clock.now() + cut.length);
    if (cut.kind == Cut::Both)
        s.cpu.set_instruction_limit(s.cpu.instructions() + cut.count);
    const RunEnd why = s.cpu.run(exit);
    s.cpu.set_instruction_limit(Cpu::kNoLimit);
    s.clock.set_slice_end(kNever);
    return why;
}

// The first thing in which the translating core differs from the
// interpreting one, or "".
std::string difference(const Side& in, const Side& jit, RunEnd in_end, RunEnd jit_end)
{
    const auto differs = [](const char* what, uint64_t a, uint64_t b) {
        return fmt::format("{}: interpreter 0x{:x}, translator 0x{:x}", what, a, b);
    };
    if (in_end != jit_end)
        return fmt::format("run ended: interpreter {}, translator {}", end_name(in_end), end_name(jit_end));
    static const char* const kNames[] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",  "r8",
                                         "r9", "r10", "r11", "r12", "sp", "lr", "pc", "cpsr", "spsr"};
    for (unsigned r = 0; r <= unsigned(Reg::SPSR); ++r)
        if (in.cpu.reg(Reg(r)) != jit.cpu.reg(Reg(r)))
            return differs(kNames[r], in.cpu.reg(Reg(r)), jit.cpu.reg(Reg(r)));
    if (in.cpu.instructions() != jit.cpu.instructions())
        return differs("instruction count", in.cpu.instructions(), jit.cpu.instructions());
    if (in.clock.now() != jit.clock.now())
        return fmt::format("time: interpreter {} ps, translator {} ps", in.clock.now(), jit.clock.now());
    if (in_end == RunEnd::Watchpoint) {
        const WatchHit &a = in.cpu.watch_hit(), &b = jit.cpu.watch_hit();
        if (a.address != b.address || a.size != b.size || a.write != b.write)
            return fmt::format("watchpoint hit: interpreter 0x{:08x}/{}/{}, translator 0x{:08x}/{}/{}", a.address,
                               a.size, a.write ? "write" : "read", b.address, b.size, b.write ? "write" : "read");
    }
    if (in.cpu.exception_returns(ArmMode::IRQ) != jit.cpu.exception_returns(ArmMode::IRQ))
        return differs("returns from IRQ", in.cpu.exception_returns(ArmMode::IRQ),
                       jit.cpu.exception_returns(ArmMode::IRQ));
    if (in.ram != jit.ram) {
        uint32_t at = 0;
        while (in.ram[at] == jit.ram[at])
            ++at;
        at &= ~3u;
        return fmt::format("RAM at 0x{:08x}: interpreter 0x{:08x}, translator 0x{:08x}", kBase + at,
                           in.word(kBase + at), jit.word(kBase + at));
    }
    const auto &a = in.device.log, &b = jit.device.log;
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i < a.size() && i < b.size() && a[i] == b[i])
            continue;
        const auto show = [](const std::vector<Recorder::Access>& log, size_t k) {
            if (k >= log.size())
                return std::string("none");
            const Recorder::Access& x = log[k];
            return fmt::format("{} of {} bytes at +0x{:x}, value 0x{:x}, at {} ps", x.write ? "write" : "read",
                               x.size, x.offset, x.value, x.at);
        };
        return fmt::format("device access {}: interpreter {}; translator {}", i, show(a, i), show(b, i));
    }
    if (in.device.line != jit.device.line)
        return differs("interrupt line", in.device.line, jit.device.line);
    return "";
}

// Two cores, the interpreting one first, given the same host actions.
struct Pair {
    Side sides[2] = {Side(false), Side(true)};
    Side& in() { return sides[0]; }

    void put32(uint32_t address, uint32_t w)
    {
        for (Side& s : sides)
            std::memcpy(&s.ram[address - kBase], &w, 4);
    }
    void put16(uint32_t address, uint16_t h)
    {
        for (Side& s : sides)
            std::memcpy(&s.ram[address - kBase], &h, 2);
    }
    void code_changed(uint32_t address, size_t size)
    {
        for (Side& s : sides)
            s.cpu.code_changed(address, size);
    }
    void set_reg(Reg r, uint32_t v)
    {
        for (Side& s : sides)
            s.cpu.set_reg(r, v);
    }
    void raise()
    {
        for (Side& s : sides)
            s.device.raise();
    }
    // The IRQ exception entered as the board enters it, when the line is up
    // and CPSR lets it in.
    void enter_pending_interrupt()
    {
        for (Side& s : sides)
            if (s.device.line && !(s.cpu.cpsr() & kCpsrI)) {
                s.cpu.take_exception(Exception::Irq, kHandler);
                s.cpu.charge_exception_entry(kHandler);
            }
    }
    // One slice on both; "" or what differs after it.
    std::string slice(const Cut& cut, uint32_t exit, RunEnd& why)
    {
        why = run_cut(sides[0], cut, exit);
        const RunEnd other = run_cut(sides[1], cut, exit);
        return difference(sides[0], sides[1], why, other);
    }
};

// The IRQ handler: saves r0 and r1, acknowledges the device (which lowers
// the line), reads a device register, counts the interrupt in memory and
// returns to the interrupted instruction, in ARM or Thumb state.
void put_handler(Pair& pair)
{
    const auto pc_relative = [](uint32_t insn, uint32_t at, uint32_t target) {
        const uint32_t offset = target - (at + 8);
        EXPECT_LT(offset, 4096u);
        return insn | offset;
    };
    const uint32_t at = kHandler;
    const uint32_t code[] = {
        0xe92d0003,                                         // stmfd sp!, {r0, r1}
        kMovR0Device,                                       // mov   r0, #kDevice
        0xe5800000 | kLower,                                // str   r0, [r0, #kLower]
        0xe5901008,                                         // ldr   r1, [r0, #8]
        pc_relative(0xe59f1000, at + 16, kIrqCount),        // ldr   r1, [pc, #count]
        0xe2811001,                                         // add   r1, r1, #1
        pc_relative(0xe58f1000, at + 24, kIrqCount),        // str   r1, [pc, #count]
        0xe8bd0003,                                         // ldmfd sp!, {r0, r1}
        0xe25ef004,                                         // subs  pc, lr, #4
    };
    for (unsigned i = 0; i < std::size(code); ++i)
        pair.put32(at + 4 * i, code[i]);
    pair.put32(kIrqCount, 0);
    pair.code_changed(at, sizeof code);
    pair.code_changed(kIrqCount, 4);
}

// Supervisor mode with the flags and I bit of `cpsr`, FIQ off, IRQ mode's
// stack set.
void start_state(Pair& pair, uint32_t cpsr)
{
    pair.set_reg(Reg::CPSR, uint32_t(ArmMode::IRQ) | kCpsrI | kCpsrF);
    pair.set_reg(Reg::SP, kIrqStack);
    pair.set_reg(Reg::CPSR, (cpsr & (0xf0000000 | kCpsrI)) | uint32_t(ArmMode::SVC) | kCpsrF);
}

bool is_branch(uint32_t insn) { return (insn & 0x0e000000) == 0x0a000000; }

// A random program: an ARM loop (random code with device accesses, mode
// changes of the I bit, a store of a new instruction into the loop's own
// code, and a call of an ARM subroutine returning with bx lr), then, entered
// by bx, a Thumb loop of random Thumb code, and back by bx to ARM state at
// the exit (b .).
struct Program {
    uint32_t exit = 0;
    std::vector<uint32_t> plain;   // ARM words of random code, which may be replaced
    std::vector<uint32_t> hot;     // the instructions of the two loops
    uint32_t data_base = 0;        // r12 at the start
};

struct Builder {
    Builder(Pair& pair, uint32_t seed) : pair(pair), gen(seed), tgen(seed + 3), patches(seed + 7777), rng(seed + 99)
    {
    }

    void arm(uint32_t w)
    {
        pair.put32(at, w);
        at += 4;
    }
    void thumb(uint16_t h)
    {
        pair.put16(at, h);
        at += 2;
    }
    // A random instruction that is not a branch (position-independent).
    uint32_t straight()
    {
        uint32_t w;
        do
            w = patches.next(0, 16);
        while (is_branch(w));
        return w;
    }
    // `length` words of random code cut at random points by the special
    // instructions; in a subroutine no bl (lr stays the return address).
    void arm_code(unsigned length, bool leaf, bool hot)
    {
        unsigned done = 0;
        while (done < length) {
            const unsigned k = std::min(length - done, 1 + unsigned(rng() % 8));
            for (unsigned i = 0; i < k; ++i) {
                uint32_t w = gen.next(i, k);
                if (leaf && is_branch(w))
                    w &= ~(1u << 24);
                program.plain.push_back(at);
                if (hot)
                    program.hot.push_back(at);
                arm(w);
            }
            done += k;
            const uint32_t start = at;
            switch (rng() % 10) {
            case 0: {   // a device load of each size
                static constexpr uint32_t kLoads[] = {0xe5900000, 0xe5d00000, 0xe1d000b0};
                const uint32_t offset = (rng() % 4) * 4, rd = 1 + rng() % 10;
                const uint32_t load = kLoads[rng() % 3];
                arm(kMovR0Device);
                arm(load | rd << 12 | (load == 0xe1d000b0 ? (offset & 0xf0) << 4 | (offset & 0xf) : offset));
                break;
            }
            case 1: case 2: {   // a device store, now and then raising the IRQ line
                const uint32_t offset = rng() % 4 == 0 ? kRaise : (rng() % 4) * 4;
                arm(kMovR0Device);
                arm((rng() % 2 ? 0xe5800000 : 0xe5c00000) | (rng() % 15) << 12 | offset);
                break;
            }
            case 3: arm(0xe321f053); break;   // msr cpsr_c, #0x53: IRQ enabled
            case 4: arm(0xe321f0d3); break;   // msr cpsr_c, #0xd3: IRQ disabled
            case 5: {
                // Copies patch r11 (the loop's count, 4 per pass) over one of
                // the loop's instructions (chosen once the code is laid out).
                arm(0xe3a0040c);   // mov r0, #0x0c000000
                arm(0xe3800a0f);   // orr r0, r0, #0xf000 (kPatches)
                arm(0xe790100b);   // ldr r1, [r0, r11]
                stores.push_back(at);
                arm(0xe58f1000);   // str r1, [pc, #...]
                break;
            }
            default: break;
            }
            if (hot)
                for (uint32_t a = start; a < at; a += 4)
                    program.hot.push_back(a);
        }
    }

    Program build()
    {
        const unsigned passes = 1 + rng() % 16, thumb_passes = 1 + rng() % 8;
        at = kCode;
        arm(0xe3a0b000 | 4 * passes);   // mov r11, #4 * passes
        const uint32_t loop = at;
        arm_code(8 + rng() % 24, false, true);
        program.hot.push_back(at);
        arm(0xeb000000 | ((kSub - (at + 8)) >> 2 & 0xffffff));   // bl sub
        arm_code(8 + rng() % 24, false, true);
        program.hot.push_back(at);
        arm(0xe25bb004);   // subs r11, r11, #4
        program.hot.push_back(at);
        arm(0x1a000000 | ((loop - (at + 8)) >> 2 & 0xffffff));   // bne loop
        arm(0xe28f0001);   // add r0, pc, #1
        arm(0xe12fff10);   // bx r0
        thumb(uint16_t(0x2600 | 4 * thumb_passes));   // mov r6, #4 * passes
        thumb(0x4667);                                 // mov r7, r12
        const uint32_t tloop = at;
        const std::vector<uint16_t> body = thumb_sequence(tgen, 16 + unsigned(rng() % 80));
        for (uint16_t h : body) {
            program.hot.push_back(at);
            thumb(h);
        }
        program.hot.push_back(at);
        thumb(0x3e04);   // sub r6, #4
        program.hot.push_back(at);
        thumb(uint16_t(0xd100 | (((tloop - (at + 4)) >> 1) & 0xff)));   // bne tloop
        const bool aligned = (at + 4) % 4 == 0;
        thumb(aligned ? 0xa000 : 0xa001);   // add r0, pc, #0 or #4: the word after bx
        thumb(0x4700);                       // bx r0
        if (!aligned)
            thumb(0x46c0);
        program.exit = at;
        arm(0xeafffffe);   // b .
        EXPECT_LT(at, kSub);

        at = kSub;
        arm_code(4 + rng() % 16, true, false);
        arm(0xe12fff1e);   // bx lr
        for (uint32_t store : stores) {
            const uint32_t site = program.plain[rng() % program.plain.size()];
            const uint32_t pc = store + 8;
            pair.put32(store, site >= pc ? 0xe58f1000 | (site - pc) : 0xe50f1000 | (pc - site));
        }
        for (uint32_t i = 0; i < 32; ++i)
            pair.put32(kPatches + 4 * i, straight());
        return program;
    }

    Pair& pair;
    ArmGenerator gen;
    ThumbGenerator tgen;
    ArmGenerator patches;
    std::mt19937 rng;
    uint32_t at = 0;
    std::vector<uint32_t> stores;
    Program program;
};

TEST(CpuJitDifferential, RandomProgramsRunInRandomSlicesAsTheInterpreterRunsThem)
{
    // Each program runs to its exit in slices; between slices the host now
    // and then raises the IRQ line (entered at once when CPSR lets it in,
    // else when the code enables IRQ) and rewrites one of the program's
    // instructions; a third of the programs run with a breakpoint in one of
    // the loops or a watchpoint on the data, a quarter with the cache on.
    constexpr unsigned kPrograms = 3000, kMaxSlices = 3000;
    Pair pair;
    unsigned finished = 0, interrupts = 0, stops = 0;
    uint64_t instructions = 0;
    for (unsigned seq = 0; seq < kPrograms; ++seq) {
        std::mt19937 values(31000 + seq);
        for (Side& s : pair.sides) {
            s.device.log.clear();
            s.device.set_line(false);
        }
        std::vector<uint8_t> fill(kSize);
        for (uint32_t i = 0; i < kSize; i += 4) {
            const uint32_t w = values();
            std::memcpy(&fill[i], &w, 4);
        }
        for (Side& s : pair.sides)
            s.ram = fill;
        Builder builder(pair, seq);
        const Program program = builder.build();
        put_handler(pair);
        pair.code_changed(kBase, kSize);

        MemoryRegisters memory = board_memory();
        if (seq % 4 == 3)
            memory.syscfg = 0x0e;   // 8 KB cache, write buffer
        for (Side& s : pair.sides)
            s.cpu.configure_timing(memory);

        start_state(pair, values());
        for (unsigned r = 0; r < 13; ++r) {
            uint32_t v = values();
            if (values() % 3 == 0)
                v %= 40;
            if (r == ArmGenerator::kDataReg)
                v = kData + kDataSize / 2 + (values() % 64) * 4;
            pair.set_reg(reg_r(r), v);
        }
        pair.set_reg(Reg::SP, kData + kDataSize / 4 + (values() % 64) * 4);
        pair.set_reg(Reg::LR, values());
        pair.set_reg(Reg::PC, kCode);

        std::mt19937 host(17 + seq);
        uint32_t breakpoint = 0, watched = 0, watch_length = 0;
        WatchKind watch_kind = WatchKind::Access;
        if (seq % 3 == 1) {
            breakpoint = program.hot[host() % program.hot.size()];
            for (Side& s : pair.sides)
                s.cpu.set_breakpoint(breakpoint, true);
        } else if (seq % 3 == 2) {
            watched = kData + kDataSize / 2 + (host() % 128) * 4 - 256 + host() % 4;
            watch_length = host() % 9;
            watch_kind = WatchKind(1 + host() % 3);
            for (Side& s : pair.sides)
                s.cpu.set_watchpoint(watched, watch_length, watch_kind, true);
        }

        const uint64_t start = pair.in().cpu.instructions();
        bool reached = false;
        for (unsigned slice = 0; slice < kMaxSlices && !reached; ++slice) {
            if (host() % 10 == 0 && !pair.in().device.line)
                pair.raise();
            if (host() % 25 == 0) {
                const uint32_t site = program.plain[host() % program.plain.size()];
                pair.put32(site, builder.straight());
                pair.code_changed(site, 4);
            }
            interrupts += pair.in().device.line && !(pair.in().cpu.cpsr() & kCpsrI);
            pair.enter_pending_interrupt();
            const Cut cut = random_cut(host);
            RunEnd why;
            const uint32_t pc = pair.in().cpu.pc();
            const std::string diff = pair.slice(cut, program.exit, why);
            ASSERT_TRUE(diff.empty()) << fmt::format("program {}, slice {} from pc 0x{:08x} ({})", seq, slice, pc,
                                                     cut.name())
                                << (breakpoint ? fmt::format(", breakpoint at 0x{:08x}", breakpoint) : "")
                                << (watched ? fmt::format(", watchpoint at 0x{:08x}", watched) : "") << ": " << diff;
            ASSERT_TRUE(why != RunEnd::Undefined && why != RunEnd::Swi)
                << fmt::format("program {}, slice {}: the program left its frame at 0x{:08x}", seq, slice,
                               pair.in().cpu.pc());
            stops += why == RunEnd::Breakpoint || why == RunEnd::Watchpoint;
            reached = why == RunEnd::ReachedExit;
        }
        finished += reached;
        instructions += pair.in().cpu.instructions() - start;
        for (Side& s : pair.sides) {
            if (breakpoint)
                s.cpu.set_breakpoint(breakpoint, false);
            if (watched)
                s.cpu.set_watchpoint(watched, watch_length, watch_kind, false);
        }
    }
    EXPECT_EQ(finished, kPrograms);
    EXPECT_GT(interrupts, kPrograms / 2);
    EXPECT_GT(stops, kPrograms / 2);
    EXPECT_GT(instructions, uint64_t(kPrograms) * 200);
}

} // namespace
} // namespace velora::test
