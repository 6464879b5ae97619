// Board speed on the riding workload, from one run. The real image boots,
// the set-up screens are confirmed on the keypad, and the trip computer
// rides 60 simulated seconds at each of the wheel emulator's indexes 0, 50
// and 99 with the UART0 trace on (riding never idles: the main loop redraws
// the clock, so the board's speed is the CPU engine's speed). The same ride
// runs on our engine and on Unicorn timed two ways:
//   riding_realtime_index<N>  simulated seconds per wall second at index N,
//                             on the default engine (our ARM7TDMI);
//   engine_mips               its instructions per wall second over the three;
//   unicorn_realtime_index<N> and unicorn_mips: the same on Unicorn timed by
//                             translated blocks (a block hook charging each
//                             block: Unicorn's own speed, the way the board
//                             ran it before it charged each instruction);
//   speedup_vs_unicorn        riding_realtime_index99 over that Unicorn's;
//   unicorn_exact_realtime_index<N> and unicorn_exact_mips: the same on the
//                             Unicorn engine the board uses (`--cpu unicorn`),
//                             a code hook charging each instruction;
//   speedup_vs_unicorn_exact  riding_realtime_index99 over that one's;
//   instructions_match        whether our engine and the board's Unicorn ran
//                             the same number of instructions and sent the
//                             same UART0 bytes (the block-timed one overshoots
//                             its slices and is not compared).
// Figures only: nothing here asserts a speed.
#include "harness/harness.h"
#include "s3cev40/board.h"
#include "s3cev40/wallpapers.h"

#include <chrono>
#include <cstdio>
#include <string>

using namespace velora;
using WallClock = std::chrono::steady_clock;

namespace {

constexpr unsigned kIndexes[] = {0, 50, 99};
constexpr Picos kRideTime = 60 * kPicosPerSecond;

struct Ride {
    double realtime[3] = {};
    double mips = 0;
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

Ride ride(CpuKind kind)
{
    Board board(kind);
    Harness harness{board};
    board.load_image(VELORA_ELF);
    load_wallpapers(board, VELORA_WALLPAPERS);
    board.power_on();
    // The set-up screens, confirmed as they open: six date and time fields,
    // then the wheel size.
    run_until_uart(board, " Keypad => fecha \n");
    for (int field = 0; field < 6; ++field)
        tap(board, 1);
    run_until_uart(board, " Keypad => Rueda \n");
    tap(board, 1);
    run_until_uart(board, " Keypad => Down \n");

    Ride r;
    const uint64_t insns0 = board.cpu().instructions();
    double wall_total = 0;
    for (int i = 0; i < 3; ++i) {
        harness.write8(board.symbol("ci"), uint8_t(kIndexes[i]));
        const auto wall0 = WallClock::now();
        board.run_for(kRideTime);
        const double wall = std::chrono::duration<double>(WallClock::now() - wall0).count();
        wall_total += wall;
        r.realtime[i] = double(kRideTime) / double(kPicosPerSecond) / wall;
    }
    r.instructions = board.cpu().instructions() - insns0;
    r.mips = double(r.instructions) / wall_total / 1e6;
    r.uart = board.uart_output();
    std::fprintf(stderr, "%s: %.1f s simulated riding, %llu instructions, %zu bytes of UART0 trace\n",
                 board.cpu().engine_name(), 3 * double(kRideTime) / double(kPicosPerSecond),
                 (unsigned long long)r.instructions, r.uart.size());
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    // `velora-bench arm7tdmi` (or unicorn, or unicorn-block-timed) rides on
    // that engine only, for a profiler.
    if (argc > 1) {
        auto kind = cpu_kind_named(argv[1]);
        if (std::string(argv[1]) == "unicorn-block-timed")
            kind = CpuKind::UnicornBlockTimed;
        if (!kind) {
            std::fprintf(stderr,
                         "velora-bench: unknown CPU engine '%s' (arm7tdmi, unicorn or unicorn-block-timed)\n",
                         argv[1]);
            return 2;
        }
        const Ride r = ride(*kind);
        for (int i = 0; i < 3; ++i)
            std::printf("riding_realtime_index%u: %.1f\n", kIndexes[i], r.realtime[i]);
        std::printf("engine_mips: %.1f\n", r.mips);
        return 0;
    }
    const Ride ours = ride(CpuKind::Arm7tdmi);
    const Ride unicorn = ride(CpuKind::UnicornBlockTimed);
    const Ride exact = ride(CpuKind::Unicorn);
    for (int i = 0; i < 3; ++i)
        std::printf("riding_realtime_index%u: %.1f\n", kIndexes[i], ours.realtime[i]);
    std::printf("engine_mips: %.1f\n", ours.mips);
    for (int i = 0; i < 3; ++i)
        std::printf("unicorn_realtime_index%u: %.1f\n", kIndexes[i], unicorn.realtime[i]);
    std::printf("unicorn_mips: %.1f\n", unicorn.mips);
    std::printf("speedup_vs_unicorn: %.2f\n", ours.realtime[2] / unicorn.realtime[2]);
    for (int i = 0; i < 3; ++i)
        std::printf("unicorn_exact_realtime_index%u: %.1f\n", kIndexes[i], exact.realtime[i]);
    std::printf("unicorn_exact_mips: %.1f\n", exact.mips);
    std::printf("speedup_vs_unicorn_exact: %.2f\n", ours.realtime[2] / exact.realtime[2]);
    std::printf("instructions_match: %s\n",
                ours.instructions == exact.instructions && ours.uart == exact.uart ? "yes" : "no");
    return 0;
}
