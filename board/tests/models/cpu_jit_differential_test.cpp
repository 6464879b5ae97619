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
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace velora::test {
namespace {

constexpr uint32_t kRomSize = 0x1000;          // a ROM at 0, as the board's boot ROM
constexpr uint32_t kRomSub = 0x100;             // a subroutine there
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
        cpu.map_rom(0, rom.data(), kRomSize);
        cpu.map_ram(kBase, ram.data(), kSize);
        cpu.map_device(kDevice, 0x1000, device);
        device.cpu = &cpu;
        cpu.set_translation(translate);
    }
    uint8_t* host(uint32_t address) { return address < kRomSize ? &rom[address] : &ram[address - kBase]; }
    uint32_t word(uint32_t address) const
    {
        uint32_t v;
        std::memcpy(&v, address < kRomSize ? &rom[address] : &ram[address - kBase], 4);
        return v;
    }
    std::vector<uint8_t> ram = std::vector<uint8_t>(kSize), rom = std::vector<uint8_t>(kRomSize);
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

// Mostly short and middling slices (a few instructions, a few dozen, a few
// hundred), now and then a long one that runs a program to its end; only
// the first `scales` of these sizes when given.
Cut random_cut(std::mt19937& rng, unsigned scales = 4)
{
    static constexpr Picos kLengths[] = {3 * kTimeUnit, 40 * kTimeUnit, 400 * kTimeUnit, 20000 * kTimeUnit};
    static constexpr uint64_t kCounts[] = {3, 40, 400, 20000};
    const unsigned scale = std::min(rng() % 8 < 7 ? unsigned(rng() % 3) : 3u, scales - 1);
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
    for (const auto& [a, b, base] : {std::tuple{&in.ram, &jit.ram, kBase}, std::tuple{&in.rom, &jit.rom, 0u}}) {
        if (*a == *b)
            continue;
        uint32_t at = 0;
        while ((*a)[at] == (*b)[at])
            ++at;
        at &= ~3u;
        return fmt::format("memory at 0x{:08x}: interpreter 0x{:08x}, translator 0x{:08x}", base + at,
                           in.word(base + at), jit.word(base + at));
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
            std::memcpy(s.host(address), &w, 4);
    }
    void put16(uint32_t address, uint16_t h)
    {
        for (Side& s : sides)
            std::memcpy(s.host(address), &h, 2);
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
// code, and a call of an ARM subroutine in RAM or in the ROM returning with
// bx lr), then, entered
// by bx, a Thumb loop of random Thumb code, and back by bx to ARM state at
// the exit (b .).
struct Program {
    uint32_t exit = 0;
    std::vector<uint32_t> plain;   // ARM words of random code, which may be replaced
    std::vector<uint32_t> rom_plain;   // the same in the ROM
    std::vector<uint32_t> hot;         // the instructions of the two loops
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
    // instructions; in a subroutine no bl (lr stays the return address);
    // in the ROM no store into the code (it would not reach RAM's).
    void arm_code(unsigned length, bool leaf, bool hot, bool rom = false)
    {
        unsigned done = 0;
        while (done < length) {
            const unsigned k = std::min(length - done, 1 + unsigned(rng() % 8));
            for (unsigned i = 0; i < k; ++i) {
                uint32_t w = gen.next(i, k);
                if (leaf && is_branch(w))
                    w &= ~(1u << 24);
                (rom ? program.rom_plain : program.plain).push_back(at);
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
                if (rom)
                    break;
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

    Program build(bool rom_sub)
    {
        const unsigned passes = 1 + rng() % 16, thumb_passes = 1 + rng() % 8;
        at = kCode;
        arm(0xe3a0b000 | 4 * passes);   // mov r11, #4 * passes
        const uint32_t loop = at;
        arm_code(8 + rng() % 24, false, true);
        program.hot.push_back(at);
        if (rom_sub) {
            arm(0xe1a0e00f);   // mov lr, pc
            program.hot.push_back(at);
            arm(0xe3a0fc01);   // mov pc, #0x100 (kRomSub)
        } else {
            arm(0xeb000000 | ((kSub - (at + 8)) >> 2 & 0xffffff));   // bl sub
        }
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

        at = rom_sub ? kRomSub : kSub;
        arm_code(4 + rng() % 16, true, false, rom_sub);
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

// Runs both cores from where they are to `exit` in random slices drawn from
// `seed` (of every kind, or only step()), of the first `scales` sizes, with `between(slice)` run between slices and the pending interrupt
// entered; fails at the first slice after which the cores differ. Counts
// the debugging stops.
struct Sliced {
    unsigned slices = 0, breakpoints = 0, watchpoints = 0;
    bool reached = false;
};
testing::AssertionResult run_in_slices(Pair& pair, uint32_t seed, uint32_t exit, Sliced& out,
                                       unsigned scales, const std::function<void(unsigned)>& between = {},
                                       bool steps_only = false)
{
    std::mt19937 rng(seed);
    for (unsigned slice = 0; slice < 100000; ++slice) {
        if (between)
            between(slice);
        pair.enter_pending_interrupt();
        Cut cut = random_cut(rng, scales);
        if (steps_only)
            cut.kind = Cut::Steps;
        const uint32_t pc = pair.in().cpu.pc();
        RunEnd why;
        const std::string diff = pair.slice(cut, exit, why);
        if (!diff.empty())
            return testing::AssertionFailure()
                   << fmt::format("slice {} from pc 0x{:08x} ({}): {}", slice, pc, cut.name(), diff);
        out.slices = slice + 1;
        out.breakpoints += why == RunEnd::Breakpoint;
        out.watchpoints += why == RunEnd::Watchpoint;
        if (why == RunEnd::ReachedExit) {
            out.reached = true;
            return testing::AssertionSuccess();
        }
        if (why != RunEnd::SliceEnd && why != RunEnd::StepLimit && why != RunEnd::Breakpoint &&
            why != RunEnd::Watchpoint)
            return testing::AssertionFailure() << fmt::format("slice {}: the run ended with {} at 0x{:08x}", slice,
                                                              end_name(why), pair.in().cpu.pc());
    }
    return testing::AssertionFailure() << "the program never reached its exit";
}

// Puts `code` at `at` on both cores, dropping what they decoded there.
void put_code(Pair& pair, uint32_t at, const std::vector<uint32_t>& code)
{
    for (size_t i = 0; i < code.size(); ++i)
        pair.put32(at + 4 * uint32_t(i), code[i]);
    pair.code_changed(at, 4 * code.size());
}

void put_thumb(Pair& pair, uint32_t at, const std::vector<uint16_t>& code)
{
    for (size_t i = 0; i < code.size(); ++i)
        pair.put16(at + 2 * uint32_t(i), code[i]);
    pair.code_changed(at, 2 * code.size());
}

// Both cores in supervisor mode with IRQ enabled, the handler in place, the
// memory controller as the boot code sets it (with the cache on, or off).
void start(Pair& pair, bool cache)
{
    put_handler(pair);
    MemoryRegisters memory = board_memory();
    if (cache)
        memory.syscfg = 0x0e;
    for (Side& s : pair.sides) {
        s.cpu.configure_timing(memory);
        s.device.set_line(false);
    }
    start_state(pair, 0);
    pair.set_reg(Reg::SP, kData);
    pair.set_reg(Reg::PC, kCode);
}

TEST(CpuJitDifferential, RandomProgramsRunInRandomSlicesAsTheInterpreterRunsThem)
{
    // Each program runs to its exit in slices; between slices the host now
    // and then raises the IRQ line (entered at once when CPSR lets it in,
    // else when the code enables IRQ) and rewrites one of the program's
    // instructions (as the loader and the debugger do); a third of the
    // programs run with a breakpoint in one of the loops, a third with a
    // watchpoint on the data, a quarter with the cache on, a fifth call
    // their subroutine in the ROM.
    constexpr unsigned kPrograms = 6000, kMaxSlices = 3000;
    Pair pair;
#if defined(__x86_64__)
    ASSERT_TRUE(pair.sides[1].cpu.translating());
    ASSERT_STREQ(pair.sides[1].cpu.engine_name(), "jit");
#endif
    unsigned finished = 0, interrupts = 0, stops = 0;
    uint64_t instructions = 0;
    for (unsigned seq = 0; seq < kPrograms; ++seq) {
        std::mt19937 values(31000 + seq);
        for (Side& s : pair.sides) {
            s.device.log.clear();
            s.device.set_line(false);
        }
        // Memory random (the cores' memory stays where it was mapped).
        std::vector<uint8_t> fill(kSize + kRomSize);
        for (uint32_t i = 0; i < fill.size(); i += 4) {
            const uint32_t w = values();
            std::memcpy(&fill[i], &w, 4);
        }
        for (Side& s : pair.sides) {
            std::memcpy(s.ram.data(), fill.data(), kSize);
            std::memcpy(s.rom.data(), fill.data() + kSize, kRomSize);
        }
        Builder builder(pair, seq);
        const Program program = builder.build(seq % 5 == 4);
        put_handler(pair);
        pair.code_changed(kBase, kSize);
        pair.code_changed(0, kRomSize);
        std::vector<uint32_t> sites = program.plain;
        sites.insert(sites.end(), program.rom_plain.begin(), program.rom_plain.end());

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
                const uint32_t site = sites[host() % sites.size()];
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

TEST(CpuJitDifferential, CodeRewrittenByTheProgramOrTheHostRunsAsWritten)
{
    // Ten passes of a loop counting in r0 whose add #1 is overwritten by
    // add #100 (r3): by the loop itself (str, stm, Thumb strh) behind it, so
    // the next pass runs it, ahead of it in the same straight run, or over
    // the very next instruction; and by the host between two runs, through
    // code_changed as the loader and the debugger do. Each with the cache
    // off and on, in random slices.
    struct Case {
        const char* what;
        std::vector<uint32_t> arm;
        std::vector<uint16_t> thumb;   // after the ARM code's bx, when any
        uint32_t site;                 // the add #1 (r4 points at it)
        uint32_t expected_r0;          // 0: only the same on both
        bool host_rewrites = false;
    };
    const std::vector<uint32_t> to_thumb = {0xe28f0001, 0xe12fff10};   // add r0, pc, #1; bx r0
    const Case cases[] = {
        {"str behind it: the next pass runs the new add",
         {0xe3a00000, 0xe3a0200a, 0xe2800001, 0xe50f300c, 0xe2522001, 0x1afffffb, 0xeafffffe}, {}, kCode + 8, 901},
        {"stm behind it",
         {0xe3a00000, 0xe3a0200a, 0xe2800001, 0xe8840008, 0xe2522001, 0x1afffffb, 0xeafffffe}, {}, kCode + 8, 901},
        {"str three instructions ahead: this pass runs the new add",
         {0xe3a00000, 0xe3a0200a, 0xe58f3004, 0xe1a01001, 0xe1a01001, 0xe2800001, 0xe2522001, 0x1afffff9,
          0xeafffffe},
         {}, kCode + 20, 1000},
        {"str over the next instruction",
         {0xe3a00000, 0xe3a0200a, 0xe50f3004, 0xe2800001, 0xe2522001, 0x1afffffb, 0xeafffffe}, {}, kCode + 12, 0},
        {"Thumb strh behind it", to_thumb, {0x2000, 0x220a, 0x3001, 0x8023, 0x3a01, 0xd1fb, 0xe7fe}, kCode + 12, 901},
        {"Thumb strh ahead of it", to_thumb, {0x2000, 0x220a, 0x8023, 0x46c0, 0x46c0, 0x3001, 0x3a01, 0xd1f9, 0xe7fe},
         kCode + 18, 1000},
        {"the host, between runs (4096 passes)",
         {0xe3a00000, 0xe3a02a01, 0xe2800001, 0xe2522001, 0x1afffffc, 0xeafffffe}, {}, kCode + 8, 0, true},
    };
    unsigned seed = 0;
    for (const Case& c : cases) {
        for (bool cache : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, cache {}", c.what, cache ? "on" : "off"));
            Pair pair;
            start(pair, cache);
            put_code(pair, kCode, c.arm);
            uint32_t exit = kCode + 4 * uint32_t(c.arm.size() - 1);
            if (!c.thumb.empty()) {
                put_thumb(pair, kCode + 8, c.thumb);
                exit = kCode + 8 + 2 * uint32_t(c.thumb.size() - 1);
            }
            const bool thumb = !c.thumb.empty();
            pair.set_reg(Reg::R3, thumb ? 0x3064 : 0xe2800064);   // add r0, #100
            pair.set_reg(Reg::R4, c.site);
            const uint32_t patched = thumb ? 0x3064 : 0xe2800064;
            Sliced run;
            const auto host = [&](unsigned slice) {
                if (c.host_rewrites && slice == 3) {
                    pair.put32(c.site, patched);
                    pair.code_changed(c.site, 4);
                }
            };
            ASSERT_TRUE(run_in_slices(pair, 100 + seed++, exit, run, 1, host));
            EXPECT_GT(run.slices, 3u);
            const uint32_t r0 = pair.in().cpu.reg(Reg::R0);
            if (c.expected_r0)
                EXPECT_EQ(r0, c.expected_r0);
            if (c.host_rewrites)
                EXPECT_GT(r0, 4096u) << "the new add ran";
            EXPECT_EQ(pair.in().word(c.site) & (thumb ? 0xffff : 0xffffffff), patched);
        }
    }
}

TEST(CpuJitDifferential, DebuggingStopsFallOnTheSameInstructionInAHotLoop)
{
    // 200 passes of a loop that stores, calls a subroutine (a multiply with
    // its data-dependent cycles) and loads: the first 20 run with no stop
    // (the loop is hot by then), then a breakpoint or a watchpoint is set
    // and every pass stops at it; or the whole loop is single-stepped in
    // random counts.
    const std::vector<uint32_t> loop = {
        0xe3a020c8,                                               // mov  r2, #200
        0xe0800002,                                               // add  r0, r0, r2
        0xe5810000,                                               // str  r0, [r1]
        0xeb000000 | ((kSub - (kCode + 12 + 8)) >> 2 & 0xffffff),   // bl   sub
        0xe5915004,                                               // ldr  r5, [r1, #4]
        0xe2522001,                                               // subs r2, r2, #1
        0x1afffff9,                                               // bne  .-24
        0xeafffffe,                                               // b    .
    };
    const std::vector<uint32_t> sub = {0xe0030290, 0xe12fff1e};   // mul r3, r0, r2; bx lr
    constexpr unsigned kPassLength = 8, kWarmPasses = 20, kStopPasses = 200 - kWarmPasses;
    struct Case {
        const char* what;
        uint32_t breakpoint;
        uint32_t watch, watch_length;
        WatchKind kind;
        unsigned stops_per_pass;
        bool steps_only = false;
    };
    const Case cases[] = {
        {"a breakpoint on the store", kCode + 8, 0, 0, WatchKind::Access, 1},
        {"a breakpoint on the subroutine", kSub, 0, 0, WatchKind::Access, 1},
        {"a breakpoint on its return", kSub + 4, 0, 0, WatchKind::Access, 1},
        {"a breakpoint on the loop's branch", kCode + 24, 0, 0, WatchKind::Access, 1},
        {"a write watchpoint on the stored word", 0, kData, 4, WatchKind::Write, 1},
        {"a read watchpoint on the loaded word", 0, kData + 4, 4, WatchKind::Read, 1},
        {"an access watchpoint over both words", 0, kData + 2, 4, WatchKind::Access, 2},
        {"single steps of random counts", 0, 0, 0, WatchKind::Access, 0, true},
    };
    unsigned seed = 0;
    for (const Case& c : cases) {
        for (bool cache : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, cache {}", c.what, cache ? "on" : "off"));
            Pair pair;
            start(pair, cache);
            put_code(pair, kCode, loop);
            put_code(pair, kSub, sub);
            pair.set_reg(Reg::R0, 0x1234);
            pair.set_reg(Reg::R1, kData);
            const uint32_t exit = kCode + 4 * uint32_t(loop.size() - 1);
            for (Side& s : pair.sides)
                ASSERT_EQ(s.cpu.step(1 + kPassLength * kWarmPasses, exit), RunEnd::StepLimit);
            ASSERT_EQ(pair.in().cpu.pc(), kCode + 4);
            for (Side& s : pair.sides) {
                if (c.breakpoint)
                    s.cpu.set_breakpoint(c.breakpoint, true);
                if (c.watch)
                    s.cpu.set_watchpoint(c.watch, c.watch_length, c.kind, true);
            }
            Sliced run;
            ASSERT_TRUE(run_in_slices(pair, 200 + seed++, exit, run, 2, {}, c.steps_only));
            // A run resumed where an instruction limit stopped it right at
            // the stop goes past it: a few passes may not stop.
            EXPECT_LE(run.breakpoints + run.watchpoints, c.stops_per_pass * kStopPasses);
            EXPECT_GE(run.breakpoints + run.watchpoints, c.stops_per_pass * kStopPasses * 9 / 10);
            EXPECT_EQ(pair.in().cpu.instructions(), 1 + kPassLength * 200);
            if (c.steps_only)
                EXPECT_GT(run.slices, 10u);
        }
    }
}

TEST(CpuJitDifferential, WaitLoopsSkipAheadToTheSameStateTimeAndCount)
{
    // The software delay's countdown in memory, a poll of a device register
    // that opens at a set time, and a poll of a word in memory the host
    // clears between runs: run in random slices with the IRQ line raised
    // now and then (the handler interrupts the wait), both cores end each
    // slice in the same state at the same time and count; the interpreter
    // skips ahead with the cache off (the figures of the two are not compared).
    struct Case {
        const char* what;
        std::vector<uint32_t> loop;
        uint32_t r2;
    };
    const Case cases[] = {
        {"the delay loop", {0xe59d3004, 0xe2433001, 0xe3530000, 0xe58d3004, 0x1afffffa, 0xeafffffe}, 0},
        {"a poll of the device's gate", {0xe5923000, 0xe3130001, 0x0afffffc, 0xeafffffe}, kDevice + kGate},
        {"a poll of a word in memory", {0xe5923000, 0xe3530000, 0x1afffffc, 0xeafffffe}, kData + 0x100},
    };
    unsigned seed = 0;
    for (const Case& c : cases) {
        for (bool cache : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, cache {}", c.what, cache ? "on" : "off"));
            Pair pair;
            start(pair, cache);
            put_code(pair, kCode, c.loop);
            pair.put32(kData + 4, 20000);    // the delay's count
            pair.put32(kData + 0x100, 1);    // the polled word
            pair.set_reg(Reg::R2, c.r2);
            for (Side& s : pair.sides)
                s.device.opens_at = s.clock.now() + 50000 * kTimeUnit + 3;
            const uint32_t exit = kCode + 4 * uint32_t(c.loop.size() - 1);
            std::mt19937 host(300 + seed);
            Sliced run;
            const auto between = [&](unsigned slice) {
                if (host() % 16 == 0 && !pair.in().device.line)
                    pair.raise();
                if (slice == 40)
                    pair.put32(kData + 0x100, 0);
            };
            ASSERT_TRUE(run_in_slices(pair, 400 + seed++, exit, run, 3, between));
            if (!cache)   // with the cache on every iteration runs
                EXPECT_GT(pair.in().cpu.fast_forwards(), 0u);
            EXPECT_GT(pair.in().word(kIrqCount), 0u) << "interrupted while waiting";
        }
    }
}

TEST(CpuJitDifferential, EveryWritebackFormOfALoadOrStoreLeavesTheSameRegistersAndMemory)
{
    // Each form in a counted loop, so that the translated block runs it
    // again and again, cut into random slices: the base written back (before
    // or after the access, up or down, by an immediate or a shifted
    // register), the loaded value winning over a written-back base.
    struct Case {
        const char* what;
        uint32_t insn;
    };
    const Case cases[] = {
        {"ldr r0, [r1], #4", 0xe4910004},       {"ldr r0, [r1, #4]!", 0xe5b10004},
        {"str r2, [r1], #-4", 0xe4012004},      {"str r2, [r1, #-8]!", 0xe5212008},
        {"ldrb r0, [r1], r3", 0xe6d10003},      {"strb r2, [r1, r3, lsl #1]!", 0xe7e12083},
        {"ldr r0, [r1], -r3, lsl #2", 0xe6110103}, {"ldrh r0, [r1], #2", 0xe0d100b2},
        {"strh r2, [r1, #-2]!", 0xe16120b2},    {"ldrsb r0, [r1, #1]!", 0xe1f100d1},
        {"ldrsh r0, [r1], r3", 0xe09100f3},     {"ldr r1, [r1], #4", 0xe4911004},
        {"str r1, [r1, #4]!", 0xe5a11004},
    };
    unsigned seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair pair;
        start(pair, false);
        // insn; subs r4, r4, #1; bne insn; b .
        put_code(pair, kCode, {c.insn, 0xe2544001, 0x1afffffc, 0xeafffffe});
        for (uint32_t i = 0; i < 0x200; i += 4)
            pair.put32(kData + 0x400 + i, kData + 0x400 + 0x10 * i);   // words that are addresses in range
        pair.set_reg(Reg::R1, kData + 0x400);
        pair.set_reg(Reg::R2, 0x8badf00d);
        pair.set_reg(Reg::R3, 3);
        pair.set_reg(Reg::R4, 12);
        Sliced run;
        ASSERT_TRUE(run_in_slices(pair, 900 + seed++, kCode + 12, run, 3));
        EXPECT_EQ(pair.in().cpu.reg(Reg::R4), 0u);
    }
}

TEST(CpuJitDifferential, ALiteralTheLoopStoresIntoIsReadAgain)
{
    // ldr r0, [pc, #24] reads the literal after the loop; halfway the loop
    // stores a new value there (streq r4, [pc, #8]): the iterations after it
    // add the new value, on both cores, whichever way the run is cut.
    const std::vector<uint32_t> loop = {
        0xe59f0018,   // ldr   r0, [pc, #24]
        0xe0855000,   // add   r5, r5, r0
        0xe2566001,   // subs  r6, r6, #1
        0xe3560005,   // cmp   r6, #5
        0x058f4008,   // streq r4, [pc, #8]
        0xe3560000,   // cmp   r6, #0
        0x1afffff8,   // bne   the ldr
        0xeafffffe,   // b     .
        0x00000011,   // the literal
    };
    for (unsigned seed = 0; seed < 20; ++seed) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        Pair pair;
        start(pair, false);
        put_code(pair, kCode, loop);
        pair.set_reg(Reg::R4, 0x1000);
        pair.set_reg(Reg::R5, 0);
        pair.set_reg(Reg::R6, 10);
        Sliced run;
        ASSERT_TRUE(run_in_slices(pair, 1200 + seed, kCode + 0x1c, run, 3));
        EXPECT_EQ(pair.in().cpu.reg(Reg::R5), 5 * 0x11u + 5 * 0x1000u);
    }
}

TEST(CpuJitDifferential, AFastInterruptsBankedRegistersLeaveTheInterruptedOnes)
{
    // A loop summing in r8-r12 in supervisor mode, entered by FIQ at random
    // slice ends; the FIQ handler works in its own r8-r12 (counting in
    // r8_fiq, storing it) and returns. Both cores agree after every slice,
    // and the loop's registers come out as if it had never been interrupted.
    constexpr uint32_t kFiqHandler = kBase + 0x3800, kFiqCount = kBase + 0x4100;
    const std::vector<uint32_t> handler = {
        0xe2888001,   // add   r8, r8, #1         (r8_fiq)
        0xe59f9008,   // ldr   r9, [pc, #8]       (the count's address)
        0xe5898000,   // str   r8, [r9]
        0xe3a0a0ff,   // mov   r10, #255
        0xe25ef004,   // subs  pc, lr, #4
        kFiqCount,
    };
    const std::vector<uint32_t> loop = {
        0xe2888001,   // add   r8, r8, #1
        0xe0899008,   // add   r9, r9, r8
        0xe08aa009,   // add   r10, r10, r9
        0xe28bb003,   // add   r11, r11, #3
        0xe04cc008,   // sub   r12, r12, r8
        0xe2544001,   // subs  r4, r4, #1
        0x1afffff8,   // bne   the loop
        0xeafffffe,   // b     .
    };
    uint32_t expected[5] = {};
    for (uint32_t n = 0; n < 3000; ++n) {
        expected[0] += 1;
        expected[1] += expected[0];
        expected[2] += expected[1];
        expected[3] += 3;
        expected[4] -= expected[0];
    }
    for (unsigned seed = 0; seed < 20; ++seed) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        Pair pair;
        start(pair, false);
        put_code(pair, kFiqHandler, handler);
        put_code(pair, kCode, loop);
        pair.put32(kFiqCount, 0);
        for (unsigned r = 8; r <= 12; ++r)
            pair.set_reg(reg_r(r), 0);
        pair.set_reg(Reg::R4, 3000);
        // FIQ enabled (start() leaves it off), FIQ mode's r8 zero.
        pair.set_reg(Reg::CPSR, uint32_t(ArmMode::FIQ) | kCpsrI | kCpsrF);
        pair.set_reg(Reg::R8, 0);
        pair.set_reg(Reg::CPSR, uint32_t(ArmMode::SVC) | kCpsrI);
        std::mt19937 host(1300 + seed);
        unsigned entered = 0;
        const auto between = [&](unsigned) {
            if (host() % 3)
                return;
            for (Side& s : pair.sides)
                if (!(s.cpu.cpsr() & kCpsrF)) {
                    s.cpu.take_exception(Exception::Fiq, kFiqHandler);
                    s.cpu.charge_exception_entry(kFiqHandler);
                }
            ++entered;
        };
        Sliced run;
        ASSERT_TRUE(run_in_slices(pair, 1400 + seed, kCode + 0x1c, run, 3, between));
        for (unsigned r = 8; r <= 12; ++r)
            EXPECT_EQ(pair.in().cpu.reg(reg_r(r)), expected[r - 8]) << "r" << r;
        EXPECT_GT(pair.in().word(kFiqCount), 0u) << entered << " entries tried";
    }
}

} // namespace
} // namespace velora::test
