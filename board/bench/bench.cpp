// Board speed, from one run:
//   board_mips       emulated instructions per wall second on a firmware
//                    workload that keeps the timers, the interrupts and
//                    UART0 busy (the board with all its hooks and devices);
//   raw_mips         Unicorn alone on the same firmware code (the software
//                    delay loop the workload spends its time in), with no
//                    hooks and no devices;
//   realtime_factor  simulated seconds per wall second on the workload.
// Figures only: nothing here asserts a speed.
#include "harness/harness.h"
#include "s3cev40/board.h"
#include "s3cev40/wallpapers.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unicorn/unicorn.h>

using namespace velora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kDelayMs = 20000;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The workload: wheel revolutions at the highest emulated rate (each traced
// on UART0), the one-second clock tick drawing the ride figures, and the
// main program busy in the calibrated delay loop meanwhile.
void board_run(double& mips, double& realtime)
{
    Board board;
    Harness harness{board};
    board.load_image(VELORA_ELF);
    load_wallpapers(board, VELORA_WALLPAPERS);
    harness.boot_to_entry();
    harness.call("sys_init");
    harness.call("lcd_init");
    harness.call("lcd_on");
    harness.call("rtc_init");
    harness.call("timers_init");
    harness.write8(board.symbol("WSize"), 81);
    harness.write8(board.symbol("standby"), 0);
    harness.call("dibujarCuadros");
    harness.call("rtc_open", {board.symbol("isr_tick"), 127});
    harness.call("startWheelEmulator", {board.symbol("wheelTickHandler"), 99});

    const uint64_t insns0 = board.cpu().instructions();
    const Picos sim0 = board.clock().now();
    const auto wall0 = Clock::now();
    harness.call("sw_delay_ms", {kDelayMs}, 2 * kDelayMs * kPicosPerMs);
    const double wall = seconds_since(wall0);
    mips = double(board.cpu().instructions() - insns0) / wall / 1e6;
    realtime = double(board.clock().now() - sim0) / double(kPicosPerSecond) / wall;
    std::fprintf(stderr, "workload: %.1f s simulated, %zu bytes of UART0 trace\n",
                 double(board.clock().now() - sim0) / double(kPicosPerSecond), board.uart_output().size());
}

// The same delay loop in bare Unicorn: image in RAM, a stack, no hooks.
double raw_run()
{
    constexpr uint32_t kRamBase = 0x0c000000, kRamSize = 0x00800000, kTrap = 0x1000;
    std::unique_ptr<uint8_t[]> ram(new uint8_t[kRamSize]());
    const LoadedImage image = load_image(VELORA_ELF, ram.get(), kRamBase, kRamSize, 0x0c100000);
    uc_engine* uc = nullptr;
    uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc);
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T);
    uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_ALL, ram.get());
    uc_mem_map(uc, 0, 0x10000, UC_PROT_ALL);
    const uint32_t trap_insn = 0xeafffffe;
    uc_mem_write(uc, kTrap, &trap_insn, 4);
    uint32_t sp = 0x0c7f0000, lr = kTrap, r0 = kDelayMs, pc = image.symbols.at("sw_delay_ms");
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    uc_reg_write(uc, UC_ARM_REG_LR, &lr);
    uc_reg_write(uc, UC_ARM_REG_R0, &r0);
    const auto wall0 = Clock::now();
    uc_emu_start(uc, pc, kTrap, 0, 0);
    const double wall = seconds_since(wall0);
    uc_close(uc);
    const double instructions = 5.0 * 487.0 * kDelayMs;
    return instructions / wall / 1e6;
}

} // namespace

int main()
{
    double board_mips = 0, realtime = 0;
    board_run(board_mips, realtime);
    const double raw_mips = raw_run();
    std::printf("board_mips: %.1f\n", board_mips);
    std::printf("raw_mips: %.1f\n", raw_mips);
    std::printf("realtime_factor: %.1f\n", realtime);
    return 0;
}
