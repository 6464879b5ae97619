// Board speed, printed as figures (nothing here asserts a speed). Each
// figure is the median of several runs (VELORA_BENCH_RUNS, default 5), the
// engines' runs interleaved so that a noisy moment of the host spreads over
// all of them, printed with its range:
//
//   name: MEDIAN (range MIN-MAX, N runs)
//
// Riding: the real image boots, the set-up screens are confirmed on the
// keypad, and the trip computer rides 60 simulated seconds at each of the
// wheel emulator's indexes 0, 50 and 99, reached as a rider reaches them:
// holding a push button while the emulator steps the index (the UART0
// trace on; riding never idles: the main loop redraws the clock, so the
// board's speed is the CPU engine's speed).
//   riding_realtime_index<N>        simulated seconds per wall second at
//                                   index N on our ARM7TDMI interpreter (the
//                                   default engine);
//   riding_instructions_per_s_index<N>, riding_revolutions_per_s_index<N>
//                                   per simulated second at index N: that
//                                   the rides differ by index shows they
//                                   ride at the index they name;
//   engine_mips                     the interpreter's instructions per wall
//                                   second;
//   jit_realtime_index<N>, jit_mips the same on our core translating to
//                                   x86-64 (`--cpu jit`);
//   unicorn_exact_…, unicorn_exact_mips
//                                   the same on the Unicorn engine the board
//                                   runs with `--cpu unicorn` (each
//                                   instruction charged);
//   speedup_vs_unicorn_exact        the translator's index-99 figure over
//                                   exact Unicorn's, and
//   interpreter_speedup_vs_unicorn_exact  the interpreter's;
//   unicorn_…, unicorn_mips         the same on Unicorn timed by translated
//                                   blocks (Unicorn's own speed; its slices
//                                   overshoot, so it is not compared);
//   speedup_vs_unicorn, interpreter_speedup_vs_unicorn
//                                   the translator's and the interpreter's
//                                   index-99 figure over that one;
//   instructions_match              the interpreter, the translator and the
//                                   board's Unicorn ran the same instructions
//                                   and sent the same UART0 bytes;
//   watchpoint_slowdown             wall time of the index-99 ride on the
//                                   translator with one watchpoint set (on a
//                                   RAM word nothing touches) over the same
//                                   ride without, and
//   interpreter_watchpoint_slowdown the same on the interpreter.
// Hot path: the LCD driver's glyph and pixel drawing (build/hotpath.elf's
// hotpath_run, the riding display's hottest code):
//   hotpath_mips, jit_hotpath_mips, unicorn_exact_hotpath_mips, unicorn_hotpath_mips
//                                   instructions per wall second on each
//                                   engine (the interpreter's first);
//   qemu_mips, qemu_icount_mips     the same loop built for QEMU's versatilepb
//                                   machine, timed in qemu-system-arm (its
//                                   translator, and with -icount shift=0), when
//                                   it is installed: a long and a short run, the
//                                   difference over the instructions between them;
//   speedup_vs_qemu                 jit_hotpath_mips over qemu_mips, and
//   interpreter_speedup_vs_qemu     hotpath_mips over qemu_mips.
#include "harness/harness.h"
#include "s3cev40/board.h"
#include "s3cev40/wallpapers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace velora;
using WallClock = std::chrono::steady_clock;

namespace {

constexpr unsigned kIndexes[] = {0, 50, 99};
constexpr unsigned kTopIndex = 2;
constexpr Picos kRideTime = 60 * kPicosPerSecond;
// A RAM word the trip computer never reads or writes (between its image and
// the stacks), for the watchpoint figure.
constexpr uint32_t kUntouchedWord = 0x0c600000;
// Strings the hot-path loop draws per timed call on our engines.
constexpr uint32_t kHotpathStrings = 4000;
// The QEMU images' string counts (firmware/CMakeLists.txt).
constexpr uint32_t kQemuShortStrings = 10, kQemuLongStrings = 20000;

double seconds_since(WallClock::time_point t0)
{
    return std::chrono::duration<double>(WallClock::now() - t0).count();
}

// A figure's samples, printed as their median and range.
struct Figure {
    std::vector<double> samples;
    void add(double v) { samples.push_back(v); }
    double median() const
    {
        std::vector<double> s = samples;
        std::sort(s.begin(), s.end());
        const size_t n = s.size();
        return n == 0 ? 0 : n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
    void print(const std::string& name, int decimals = 1) const
    {
        if (samples.empty())
            return;
        const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
        std::printf("%s: %.*f (range %.*f-%.*f, %zu runs)\n", name.c_str(), decimals, median(), decimals, *lo,
                    decimals, *hi, samples.size());
    }
};

struct RideFigures {
    Figure realtime[3], instructions_per_s[3], revolutions_per_s[3], mips;
    uint64_t instructions = 0;
    std::string uart;
};

void run_until_uart(Board& board, const std::string& text)
{
    for (int i = 0; i < 2000 && board.uart_output().find(text) == std::string::npos; ++i)
        board.run_for(10 * kPicosPerMs);
    if (board.uart_output().find(text) == std::string::npos)
        throw CpuFault("the firmware never sent \"" + text + "\"", board.cpu().pc());
}

void tap(Board& board, unsigned key)
{
    board.keypad().set_key(key, true);
    board.run_for(80 * kPicosPerMs);
    board.keypad().set_key(key, false);
    board.run_for(120 * kPicosPerMs);
}

// Holds the push button that steps the wheel emulator's index towards
// `target` until the index gets there (a step a second after the press,
// then ten a second), then lets the ride settle for a second.
void step_to_index(Board& board, Harness& harness, unsigned target)
{
    const uint32_t ci = board.symbol("ci");
    const unsigned now = harness.read8(ci);
    if (now != target) {
        const auto button = target < now ? PushButtons::Left : PushButtons::Right;
        board.buttons().set(button, true);
        for (int i = 0; i < 3000 && harness.read8(ci) != target; ++i)
            board.run_for(5 * kPicosPerMs);
        board.buttons().set(button, false);
        if (harness.read8(ci) != target)
            throw CpuFault("the wheel emulator never reached index " + std::to_string(target), board.cpu().pc());
    }
    board.run_for(kPicosPerSecond);
}

size_t count(const std::string& text, const std::string& what, size_t from)
{
    size_t n = 0;
    for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A board with the trip computer riding at its start index, set-up done.
struct RidingBoard {
    Board board;
    Harness harness{board};
    explicit RidingBoard(CpuKind kind) : board(kind)
    {
        board.load_image(VELORA_ELF);
        load_wallpapers(board, VELORA_WALLPAPERS);
        board.power_on();
        // The set-up screens, confirmed as they open: six date and time
        // fields, then the wheel size.
        run_until_uart(board, " Keypad => fecha \n");
        for (int field = 0; field < 6; ++field)
            tap(board, 1);
        run_until_uart(board, " Keypad => Rueda \n");
        tap(board, 1);
        run_until_uart(board, " Keypad => Down \n");
    }
};

// One run of the three rides, added to `f`.
void ride(CpuKind kind, RideFigures& f)
{
    RidingBoard rb(kind);
    Board& board = rb.board;
    uint64_t instructions = 0;
    double wall_total = 0;
    for (int i = 0; i < 3; ++i) {
        step_to_index(board, rb.harness, kIndexes[i]);
        const size_t uart0 = board.uart_output().size();
        const uint64_t insns0 = board.cpu().instructions();
        const auto wall0 = WallClock::now();
        board.run_for(kRideTime);
        const double wall = seconds_since(wall0);
        const uint64_t insns = board.cpu().instructions() - insns0;
        const double sim_s = double(kRideTime) / double(kPicosPerSecond);
        f.realtime[i].add(sim_s / wall);
        f.instructions_per_s[i].add(double(insns) / sim_s);
        f.revolutions_per_s[i].add(double(count(board.uart_output(), " tiempo de ciclo = ", uart0)) / sim_s);
        instructions += insns;
        wall_total += wall;
    }
    f.mips.add(double(instructions) / wall_total / 1e6);
    f.instructions = board.cpu().instructions();
    f.uart = board.uart_output();
}

// Wall time of a 60 s ride at the top index on one of our engines, with or
// without a watchpoint on a word nothing touches.
double top_ride_wall(CpuKind kind, bool watch)
{
    RidingBoard rb(kind);
    step_to_index(rb.board, rb.harness, kIndexes[kTopIndex]);
    if (watch)
        rb.board.cpu().set_watchpoint(kUntouchedWord, 4, WatchKind::Access, true);
    const auto wall0 = WallClock::now();
    rb.board.run_for(kRideTime);
    return seconds_since(wall0);
}

// Instructions and wall seconds of hotpath_run(strings) on an engine.
struct HotpathRun {
    uint64_t instructions;
    double wall;
};

HotpathRun hotpath(CpuKind kind, uint32_t strings)
{
    Board board(kind);
    Harness harness{board};
    board.load_image(VELORA_HOTPATH_ELF);
    harness.boot_to_entry();
    harness.call("sys_init");           // the watchdog off, every source masked
    harness.call("hotpath_run", {8});   // decode the loop once
    const uint64_t insns0 = board.cpu().instructions();
    const auto wall0 = WallClock::now();
    if (!harness.call("hotpath_run", {strings}, 3600 * kPicosPerSecond))
        throw CpuFault("hotpath_run did not return", board.cpu().pc());
    return {board.cpu().instructions() - insns0, seconds_since(wall0)};
}

// Wall seconds of one qemu-system-arm run of `image` (nullopt when QEMU is
// missing or the run fails).
std::optional<double> qemu_run(const std::string& image, bool icount)
{
    std::vector<std::string> args = {"qemu-system-arm", "-M", "versatilepb", "-cpu", "ti925t", "-nographic",
                                     "-nodefaults", "-monitor", "none", "-serial", "none", "-semihosting",
                                     "-kernel", image};
    if (icount) {
        args.push_back("-icount");
        args.push_back("shift=0");
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_strings = {"QEMU_AUDIO_DRV=none"};
    for (char** e = environ; *e; ++e)
        env_strings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    const auto wall0 = WallClock::now();
    const int rc = posix_spawnp(&pid, "qemu-system-arm", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return std::nullopt;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return seconds_since(wall0);
}

unsigned runs_from_environment()
{
    const char* s = std::getenv("VELORA_BENCH_RUNS");
    const long n = s ? std::strtol(s, nullptr, 10) : 5;
    return n >= 1 && n <= 100 ? unsigned(n) : 5;
}

void print_ride(const std::string& prefix, const RideFigures& f, bool per_second)
{
    for (int i = 0; i < 3; ++i)
        f.realtime[i].print(prefix + "realtime_index" + std::to_string(kIndexes[i]));
    if (per_second) {
        for (int i = 0; i < 3; ++i) {
            f.instructions_per_s[i].print("riding_instructions_per_s_index" + std::to_string(kIndexes[i]), 0);
            f.revolutions_per_s[i].print("riding_revolutions_per_s_index" + std::to_string(kIndexes[i]), 2);
        }
    }
}

Figure ratio(const Figure& a, const Figure& b)
{
    Figure r;
    for (size_t i = 0; i < std::min(a.samples.size(), b.samples.size()); ++i)
        r.add(a.samples[i] / b.samples[i]);
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    const unsigned runs = runs_from_environment();
    // `velora-bench arm7tdmi` (or jit, unicorn, unicorn-block-timed) rides
    // on that engine only, for a profiler.
    if (argc > 1) {
        auto kind = cpu_kind_named(argv[1]);
        if (std::string(argv[1]) == "unicorn-block-timed")
            kind = CpuKind::UnicornBlockTimed;
        if (!kind) {
            std::fprintf(stderr,
                         "velora-bench: unknown CPU engine '%s' (arm7tdmi, jit, unicorn or unicorn-block-timed)\n",
                         argv[1]);
            return 2;
        }
        RideFigures f;
        for (unsigned r = 0; r < runs; ++r)
            ride(*kind, f);
        print_ride("riding_", f, true);
        f.mips.print("engine_mips");
        return 0;
    }

    RideFigures ours, jit, exact, blocks;
    Figure wall_plain, wall_watched, jit_wall_plain, jit_wall_watched;
    Figure hot_ours, hot_jit, hot_exact, hot_blocks;
    for (unsigned r = 0; r < runs; ++r) {
        ride(CpuKind::Arm7tdmi, ours);
        ride(CpuKind::Jit, jit);
        ride(CpuKind::Unicorn, exact);
        ride(CpuKind::UnicornBlockTimed, blocks);
        wall_plain.add(top_ride_wall(CpuKind::Arm7tdmi, false));
        wall_watched.add(top_ride_wall(CpuKind::Arm7tdmi, true));
        jit_wall_plain.add(top_ride_wall(CpuKind::Jit, false));
        jit_wall_watched.add(top_ride_wall(CpuKind::Jit, true));
        for (auto [kind, fig] : {std::pair{CpuKind::Arm7tdmi, &hot_ours}, std::pair{CpuKind::Jit, &hot_jit},
                                 std::pair{CpuKind::Unicorn, &hot_exact},
                                 std::pair{CpuKind::UnicornBlockTimed, &hot_blocks}}) {
            const bool own = kind == CpuKind::Arm7tdmi || kind == CpuKind::Jit;
            const HotpathRun h = hotpath(kind, own ? kHotpathStrings : kHotpathStrings / 8);
            fig->add(double(h.instructions) / h.wall / 1e6);
        }
        std::fprintf(stderr, "run %u of %u done\n", r + 1, runs);
    }

    print_ride("riding_", ours, true);
    ours.mips.print("engine_mips");
    print_ride("jit_", jit, false);
    jit.mips.print("jit_mips");
    print_ride("unicorn_exact_", exact, false);
    exact.mips.print("unicorn_exact_mips");
    ratio(jit.realtime[kTopIndex], exact.realtime[kTopIndex]).print("speedup_vs_unicorn_exact", 2);
    ratio(ours.realtime[kTopIndex], exact.realtime[kTopIndex]).print("interpreter_speedup_vs_unicorn_exact", 2);
    print_ride("unicorn_", blocks, false);
    blocks.mips.print("unicorn_mips");
    ratio(jit.realtime[kTopIndex], blocks.realtime[kTopIndex]).print("speedup_vs_unicorn", 2);
    ratio(ours.realtime[kTopIndex], blocks.realtime[kTopIndex]).print("interpreter_speedup_vs_unicorn", 2);
    const bool match = ours.instructions == exact.instructions && ours.uart == exact.uart &&
                       jit.instructions == exact.instructions && jit.uart == exact.uart;
    std::printf("instructions_match: %s\n", match ? "yes" : "no");
    ratio(jit_wall_watched, jit_wall_plain).print("watchpoint_slowdown", 2);
    ratio(wall_watched, wall_plain).print("interpreter_watchpoint_slowdown", 2);

    hot_ours.print("hotpath_mips");
    hot_jit.print("jit_hotpath_mips");
    hot_exact.print("unicorn_exact_hotpath_mips");
    hot_blocks.print("unicorn_hotpath_mips");

    // QEMU: the loop's instructions between the short and the long image,
    // counted on our engine (the same code), over the wall time between them.
    const HotpathRun shorter = hotpath(CpuKind::Arm7tdmi, kQemuShortStrings);
    const HotpathRun longer = hotpath(CpuKind::Arm7tdmi, kQemuLongStrings);
    const double loop_instructions = double(longer.instructions - shorter.instructions);
    Figure qemu, qemu_icount;
    for (unsigned r = 0; r < runs; ++r) {
        for (auto [icount, fig] : {std::pair{false, &qemu}, std::pair{true, &qemu_icount}}) {
            const auto t_short = qemu_run(VELORA_HOTPATH_QEMU_SHORT, icount);
            const auto t_long = qemu_run(VELORA_HOTPATH_QEMU_LONG, icount);
            if (t_short && t_long && *t_long > *t_short)
                fig->add(loop_instructions / (*t_long - *t_short) / 1e6);
        }
    }
    if (qemu.samples.empty()) {
        std::printf("qemu_mips: not measured (qemu-system-arm is not installed or failed)\n");
        return 0;
    }
    qemu.print("qemu_mips");
    qemu_icount.print("qemu_icount_mips");
    std::printf("speedup_vs_qemu: %.2f\n", hot_jit.median() / qemu.median());
    std::printf("interpreter_speedup_vs_qemu: %.2f\n", hot_ours.median() / qemu.median());
    return 0;
}
