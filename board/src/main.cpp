// velora-board: runs a firmware image on the virtual S3CEV40.
//
// Exit codes: 0 the run reached its end (--until), 2 bad command line or an
// unreadable file, 3 an image or wallpaper the boot code cannot load, 4 a
// CPU state the board cannot go on from, 130 stopped by SIGINT.
#include "board.h"
#include "time_spec.h"
#include "wallpapers.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>

using namespace velora;

namespace {

enum Exit { kOk = 0, kUsage = 2, kBadImage = 3, kCpuFault = 4, kInterrupted = 130 };

// Set by the SIGINT handler and polled by the run loop; volatile sig_atomic_t is the type the
// language lets a handler write.
volatile std::sig_atomic_t g_interrupted = 0;

// An empty string means the option was not given; "-" for an output means stdout.
struct Options {
    std::string image;
    bool headless = false;
    std::string until;
    std::string uart = "-";
    std::string uart_in;
    std::string status;
    std::string events;
    std::string wallpapers;
};

// wallpapers/ next to the board program, as the build leaves it.
std::string default_wallpaper_dir(const char* argv0)
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without a readable link the path falls back to argv0. A bare program name has an empty
    // parent, which gives "wallpapers" relative to the current directory.
    if (ec)
        exe = argv0;
    return (exe.parent_path() / "wallpapers").string();
}

// Callers rely on this not returning and have no code for going on after it. std::exit does not
// unwind the stack, so the locals of main are not destroyed.
[[noreturn]] void fail(int code, const std::string& message)
{
    std::fprintf(stderr, "velora-board: %s\n", message.c_str());
    std::exit(code);
}

// Does not return null: a file that cannot be opened ends the program with kUsage. Since "-"
// yields stdout, callers compare with stdout before closing. An existing file is truncated.
FILE* open_output(const std::string& path, const char* what)
{
    if (path == "-")
        return stdout;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        fail(kUsage, fmt::format("{}: cannot write {} file: {}", path, what, std::strerror(errno)));
    return f;
}

// Opens its file only once the run is over, so an unwritable path shows up late and replaces the
// run's exit code with kUsage.
void write_status(const std::string& path, Board& board, double wall_ms)
{
    FILE* f = open_output(path, "status");
    std::fprintf(f,
                 "{\"simulated_ms\": %.3f, \"instructions\": %llu, \"wall_ms\": %.1f, \"segs\": %u, "
                 "\"leds\": {\"left\": %s, \"right\": %s}, \"halted\": %s}\n",
                 board.clock().now_ms(), (unsigned long long)board.cpu().instructions(), wall_ms,
                 unsigned(board.segs().value()), board.led_left() ? "true" : "false",
                 board.led_right() ? "true" : "false", board.halted() ? "true" : "false");
    if (f != stdout)
        std::fclose(f);
}

} // namespace

int main(int argc, char** argv)
{
    Options opt;
    CLI::App app{"Runs a Velora firmware image on the virtual S3CEV40 board."};
    app.add_option("IMAGE", opt.image, "firmware image: ELF or raw binary loaded at 0x0c100000")->required();
    app.add_flag("--headless", opt.headless, "run without a window");
    app.add_option("--until", opt.until, "stop after this much simulated time (1500ms, 2.5s, 90s, 2h)");
    app.add_option("--uart", opt.uart, "UART0 output file, - for stdout")->capture_default_str();
    app.add_option("--uart-in", opt.uart_in, "file whose bytes arrive on UART0");
    app.add_option("--status", opt.status, "write a JSON status object here at exit");
    app.add_option("--events", opt.events, "write one line per board event here");
    app.add_option("--wallpapers", opt.wallpapers,
                   "directory with foto.bmp, sby.bmp, sbyneg.bmp, fotopeq.bmp (default: wallpapers/ beside "
                   "this program)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        fail(kUsage, e.what());
    }

    std::optional<Picos> until;
    if (!opt.until.empty()) {
        until = parse_time(opt.until);
        if (!until)
            fail(kUsage, fmt::format("--until {}: not a time (a number with ms, s, m or h)", opt.until));
    }

    Board board;
    FILE* uart_out = open_output(opt.uart, "UART");
    board.on_uart_output = [uart_out](char ch) {
        std::fputc(ch, uart_out);
        // Flushing at each newline keeps a terminal or pipe current; a file stays buffered until
        // the flush after the run.
        if (ch == '\n' && uart_out == stdout)
            std::fflush(uart_out);
    };
    FILE* events = nullptr;
    if (!opt.events.empty()) {
        events = open_output(opt.events, "events");
        board.events().open(events);
    }

    try {
        board.load_image(opt.image);
    } catch (const FileError& e) {
        fail(kUsage, e.what());
    } catch (const ImageError& e) {
        fail(kBadImage, e.what());
    }
    try {
        // Loading may come before power_on() because that keeps the contents of RAM.
        load_wallpapers(board, opt.wallpapers.empty() ? default_wallpaper_dir(argv[0]) : opt.wallpapers);
    } catch (const FileError& e) {
        fail(kUsage, e.what());
    } catch (const ImageError& e) {
        fail(kBadImage, e.what());
    }
    std::string uart_input;
    if (!opt.uart_in.empty()) {
        try {
            uart_input = read_file(opt.uart_in);
        } catch (const FileError& e) {
            fail(kUsage, e.what());
        }
    }

    board.power_on();
    // Input is queued after power_on(), which puts the devices into their reset state.
    board.uart().receive(uart_input);
    if (!until)
        std::fprintf(stderr, "velora-board: running without --until; stop with Ctrl-C\n");
    std::signal(SIGINT, [](int) { g_interrupted = 1; });

    const auto wall_start = std::chrono::steady_clock::now();
    int code = kOk;
    try {
        // Without --until the end lies just below kNever, so the loop runs until SIGINT or a CPU
        // fault.
        const Picos end = until.value_or(kNever - 1);
        constexpr Picos kChunk = 10 * kPicosPerMs;
        // SIGINT is noticed only between chunks, so their length bounds how much simulated time
        // still passes after Ctrl-C. With --until 25ms the targets are about 10, 20 and 25 ms.
        while (board.clock().now() < end && !g_interrupted)
            board.run_until(std::min(end, board.clock().now() + kChunk));
        if (g_interrupted)
            code = kInterrupted;
    } catch (const CpuFault& e) {
        // Pushes out the firmware's last output before the fault message, so the two appear in
        // order on a terminal.
        std::fflush(uart_out);
        std::fprintf(stderr, "velora-board: %s (pc 0x%08x, at %.3f ms)\n", e.what(), e.address,
                     board.clock().now_ms());
        code = kCpuFault;
    }
    const double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start).count();
    std::fflush(uart_out);
    // The output callback still holds this pointer, so the board must not run again once the file
    // is closed; write_status() only queries its state.
    if (uart_out != stdout)
        std::fclose(uart_out);
    if (events && events != stdout)
        std::fclose(events);
    // Written after an interrupt or a CPU fault too, so the status shows where the run stopped.
    if (!opt.status.empty())
        write_status(opt.status, board, wall_ms);
    return code;
}
