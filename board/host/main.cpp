// velora-board: runs a firmware image on the virtual S3CEV40.
//
// The board runs in a window unless --headless is given or no display can
// be opened (then it says so in one line on stderr and runs headless).
//
// --cpu arm7tdmi|unicorn chooses the CPU engine (default arm7tdmi, our own
// interpreter, or what VELORA_CPU names; unicorn is the reference engine).
//
// Exit codes: 0 the run reached its end (--until, or the window was
// closed); 2 a bad option, TIME or script line, or a file that cannot be
// read or written (image, script, --uart-in, --uart, --events, --status,
// --vcd, a screenshot), or a --gdb port that cannot be listened on; 3 an
// image or wallpaper the boot code cannot load; 4 a CPU state the board
// cannot go on from; 5 the firmware stopped for good: it ended in a fatal
// handler or halted (one line on stderr says what happened, where, and for
// an abort the address); 6 the debugger killed the run; 130 stopped by
// SIGINT. Every error is one line on stderr naming what is wrong.
//
// Debugging: --gdb PORT serves the GDB remote protocol on 127.0.0.1:PORT
// (0: a free port, printed) and holds the CPU before its first instruction
// until a debugger attaches and continues; --vcd FILE records a waveform.
//
// Timed input, --script FILE: one event a line, `#` starts a comment (whole
// line or trailing), blank lines are skipped. A line is TIME COMMAND ARGS;
// TIME is absolute from power-on in the units of --until (500ms, 2.5s), or
// +TIME after the previous line's TIME; a TIME before the previous line's is
// an error. Commands:
//   key K down | key K up              K = 0-9, a-f
//   press key K DURATION               down at TIME, up DURATION later
//   button left|right down|up
//   press button left|right DURATION
//   screenshot FILE                    the panel as a 320 x 240 PNG
//   uart TEXT                          TEXT (rest of the line) arrives on
//                                      UART0; \n line feed, \r, \t, \\, \#
// A bad line stops the board before it starts: "FILE:LINE: why", exit 2.
// --screenshot TIME:FILE (repeatable) takes the panel at TIME the same way.
// Events after the end of the run are not applied. --bounce TIME gives the
// push buttons contact bounce for TIME after each press and release.
#include "s3cev40/board.h"
#include "debug/crash_report.h"
#include "debug/gdb_server.h"
#include "debug/vcd.h"
#include "host/png_image.h"
#include "host/script.h"
#include "host/time_arg.h"
#include "s3cev40/wallpapers.h"
#include "host/window.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

using namespace velora;

namespace {

enum Exit { kOk = 0, kUsage = 2, kBadImage = 3, kCpuFault = 4, kFirmwareStopped = 5, kKilled = 6,
            kInterrupted = 130 };

volatile std::sig_atomic_t g_interrupted = 0;

struct Options {
    std::string image;
    bool headless = false;
    std::string until;
    std::string cpu = "arm7tdmi";
    std::string uart = "-";
    std::string uart_in;
    std::string status;
    std::string events;
    std::string wallpapers;
    std::vector<std::string> screenshots;
    std::string script;
    std::string bounce;
    std::string record;
    int scale = 2;
    std::string gdb;
    std::string vcd;
};

// wallpapers/ next to the board program, as the build leaves it.
std::string default_wallpaper_dir(const char* argv0)
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        exe = argv0;
    return (exe.parent_path() / "wallpapers").string();
}

[[noreturn]] void fail(int code, const std::string& message)
{
    std::fprintf(stderr, "velora-board: %s\n", message.c_str());
    std::exit(code);
}

FILE* open_output(const std::string& path, const char* what)
{
    if (path == "-")
        return stdout;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        fail(kUsage, fmt::format("{}: cannot write {} file: {}", path, what, std::strerror(errno)));
    return f;
}

const char* json_bool(bool b) { return b ? "true" : "false"; }

// ["5", "a"]: the keys held, in code order.
std::string held_keys(const Board& board)
{
    std::string out;
    for (unsigned k = 0; k < Keypad::kKeys; ++k)
        if (board.keypad().key_down(k))
            out += fmt::format("{}\"{}\"", out.empty() ? "" : ", ", Keypad::key_name(k));
    return "[" + out + "]";
}

std::string held_buttons(const Board& board)
{
    std::string out;
    for (PushButtons::Button b : {PushButtons::Left, PushButtons::Right})
        if (board.buttons().down(b))
            out += fmt::format("{}\"{}\"", out.empty() ? "" : ", ", PushButtons::button_name(b));
    return "[" + out + "]";
}

void write_status(const std::string& path, Board& board, double wall_ms)
{
    FILE* f = open_output(path, "status");
    const auto fault = crash_report(board);
    std::fprintf(f,
                 "{\"simulated_ms\": %.3f, \"instructions\": %llu, \"cpu\": \"%s\", \"wall_ms\": %.1f, \"segs\": %u, "
                 "\"leds\": {\"left\": %s, \"right\": %s}, \"halted\": %s, \"lcd_on\": %s, "
                 "\"keys\": %s, \"buttons\": %s, \"fault\": %s}\n",
                 board.clock().now_ms(), (unsigned long long)board.cpu().instructions(), board.cpu().engine_name(), wall_ms,
                 unsigned(board.segs().value()), json_bool(board.led_left()), json_bool(board.led_right()),
                 json_bool(board.halted()), json_bool(board.lcd_on()), held_keys(board).c_str(),
                 held_buttons(board).c_str(), fault ? fault->json().c_str() : "null");
    if (f != stdout)
        std::fclose(f);
}

Picos option_time(const std::string& option, const std::string& text)
{
    const auto t = parse_time(text);
    if (!t)
        fail(kUsage, fmt::format("{} {}: not a time (a number with ms, s, m or h)", option, text));
    return *t;
}

// --screenshot TIME:FILE
ScriptAction screenshot_option(const std::string& arg, std::optional<Picos> until, const std::string& until_text,
                               Picos& at)
{
    const size_t colon = arg.find(':');
    if (colon == std::string::npos || colon + 1 == arg.size())
        fail(kUsage, fmt::format("--screenshot {}: expected TIME:FILE (2s:panel.png)", arg));
    at = option_time("--screenshot", arg.substr(0, colon));
    ScriptAction a;
    a.kind = ScriptAction::Kind::Screenshot;
    a.text = arg.substr(colon + 1);
    if (until && at > *until)
        fail(kUsage, fmt::format("--screenshot {}: after the end of the run (--until {})", arg, until_text));
    if (!can_write_file(a.text))
        fail(kUsage, fmt::format("--screenshot {}: cannot write {}", arg, a.text));
    return a;
}

} // namespace

int main(int argc, char** argv)
{
    Options opt;
    if (const char* engine = std::getenv("VELORA_CPU"); engine && *engine)
        opt.cpu = engine;
    CLI::App app{"Runs a Velora firmware image on the virtual S3CEV40 board."};
    app.add_option("IMAGE", opt.image, "firmware image: ELF or raw binary loaded at 0x0c100000")->required();
    app.add_flag("--headless", opt.headless, "run without a window");
    app.add_option("--cpu", opt.cpu, "CPU engine: arm7tdmi (our interpreter) or unicorn (the reference)")
        ->capture_default_str();
    app.add_option("--until", opt.until, "stop after this much simulated time (1500ms, 2.5s, 90s, 2h)");
    app.add_option("--uart", opt.uart, "UART0 output file, - for stdout")->capture_default_str();
    app.add_option("--uart-in", opt.uart_in, "file whose bytes arrive on UART0");
    app.add_option("--status", opt.status, "write a JSON status object here at exit");
    app.add_option("--events", opt.events, "write one line per board event here");
    app.add_option("--wallpapers", opt.wallpapers,
                   "directory with foto.bmp, sby.bmp, sbyneg.bmp, fotopeq.bmp (default: wallpapers/ beside "
                   "this program)");
    app.add_option("--screenshot", opt.screenshots, "TIME:FILE: the panel as a PNG at simulated TIME (repeatable)");
    app.add_option("--script", opt.script, "timed input: key and button presses, screenshots, UART0 text");
    app.add_option("--bounce", opt.bounce, "contact bounce of the push buttons after each edge (5ms; default 0)");
    app.add_option("--record", opt.record, "window: write the session's inputs here as a script");
    app.add_option("--gdb", opt.gdb,
                   "GDB remote protocol on 127.0.0.1:PORT (0: any free port); the CPU waits for the debugger");
    app.add_option("--vcd", opt.vcd, "write a waveform of the board's lines and interrupts here (VCD)");
    app.add_option("--scale", opt.scale, "window: screen pixels per panel pixel, 1 to 8")
        ->check(CLI::Range(1, 8))
        ->capture_default_str();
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
    std::vector<std::pair<Picos, ScriptAction>> screenshots;
    for (const std::string& arg : opt.screenshots) {
        Picos at = 0;
        ScriptAction a = screenshot_option(arg, until, opt.until, at);
        screenshots.emplace_back(at, std::move(a));
    }
    const Picos bounce = opt.bounce.empty() ? 0 : option_time("--bounce", opt.bounce);
    Script script;
    if (!opt.script.empty()) {
        try {
            script = load_script(opt.script);
        } catch (const FileError& e) {
            fail(kUsage, e.what());
        } catch (const ScriptError& e) {
            fail(kUsage, e.what());
        }
    }
    if (!opt.record.empty() && opt.headless)
        fail(kUsage, fmt::format("--record {}: only a window session can be recorded", opt.record));
    // The recording holds the window's inputs only; replayed alone it would
    // miss the script's.
    if (!opt.record.empty() && !opt.script.empty())
        fail(kUsage, fmt::format("--record {}: cannot be combined with --script {}", opt.record, opt.script));

    const auto cpu = cpu_kind_named(opt.cpu);
    if (!cpu)
        fail(kUsage, fmt::format("--cpu {}: unknown CPU engine (arm7tdmi or unicorn)", opt.cpu));
    Board board(*cpu);
    FILE* uart_out = open_output(opt.uart, "UART");
    board.on_uart_output = [uart_out](char ch) {
        std::fputc(ch, uart_out);
        if (ch == '\n' && uart_out == stdout)
            std::fflush(uart_out);
    };
    FILE* events = nullptr;
    if (!opt.events.empty()) {
        events = open_output(opt.events, "events");
        board.events().open(events);
    }

    std::string uart_input;
    try {
        board.load_image(opt.image);
        load_wallpapers(board, opt.wallpapers.empty() ? default_wallpaper_dir(argv[0]) : opt.wallpapers);
        if (!opt.uart_in.empty())
            uart_input = read_file(opt.uart_in);
    } catch (const FileError& e) {
        fail(kUsage, e.what());
    } catch (const ImageError& e) {
        fail(kBadImage, e.what());
    }

    board.power_on();
    board.set_stop_on_halt(true);
    std::unique_ptr<VcdWriter> vcd;
    if (!opt.vcd.empty())
        vcd = std::make_unique<VcdWriter>(board, open_output(opt.vcd, "VCD"));
    std::unique_ptr<GdbServer> gdb;
    if (!opt.gdb.empty()) {
        char* end = nullptr;
        const long port = std::strtol(opt.gdb.c_str(), &end, 10);
        if (opt.gdb.empty() || *end || port < 0 || port > 65535 || !std::isdigit(uint8_t(opt.gdb[0])))
            fail(kUsage, fmt::format("--gdb {}: not a port (0 to 65535)", opt.gdb));
        try {
            gdb = std::make_unique<GdbServer>(board, uint16_t(port));
        } catch (const GdbError& e) {
            fail(kUsage, fmt::format("--gdb {}: {}", opt.gdb, e.what()));
        }
        std::fprintf(stderr, "velora-board: gdb server on 127.0.0.1:%u, waiting for the debugger (target remote :%u)\n",
                     gdb->port(), gdb->port());
    }
    board.buttons().set_bounce(bounce);
    board.uart().receive(uart_input);
    ScriptPlayer player(board);
    player.play(script);
    for (auto& [at, action] : screenshots)
        player.at(at, action);

    bool windowed = false;
    if (!opt.headless) {
        windowed = window_available();
        if (!windowed) {
            if (!opt.record.empty())
                fail(kUsage, fmt::format("--record {}: no display for the window, and only a window session "
                                         "can be recorded", opt.record));
            std::fprintf(stderr, "velora-board: no display; running headless\n");
        }
    }
    if (!until && !windowed)
        std::fprintf(stderr, "velora-board: running without --until; stop with Ctrl-C\n");
    std::signal(SIGINT, [](int) { g_interrupted = 1; });

    const auto wall_start = std::chrono::steady_clock::now();
    int code = kOk;
    try {
        if (windowed) {
            WindowOptions w;
            w.until = until;
            w.record = opt.record;
            w.scale = opt.scale;
            w.stop_requested = [&gdb] { return g_interrupted != 0 || (gdb && gdb->kill_requested()); };
            if (gdb) {
                w.serve = [&gdb] { gdb->serve(0); };
                w.run_to = [&gdb](Picos t) { return gdb->run_to(t); };
            }
            w.stop_text = [&board] {
                const auto report = crash_report(board);
                return report ? report->line() : std::string();
            };
            code = run_window(board, w);
            if (code == kInterrupted && !g_interrupted)
                code = kKilled;
        } else {
            const Picos end = until.value_or(kNever - 1);
            constexpr Picos kChunk = 10 * kPicosPerMs;
            while (board.clock().now() < end && !g_interrupted) {
                if (gdb) {
                    gdb->serve(gdb->holding() ? 50 : 0);
                    if (gdb->kill_requested())
                        break;
                    if (gdb->holding())
                        continue;
                }
                const Picos to = std::min(end, board.clock().now() + kChunk);
                if ((gdb ? gdb->run_to(to) : board.run_to(to, Board::kCallReturn)) == Board::Stop::Halted)
                    break;
            }
            if (g_interrupted)
                code = kInterrupted;
            else if (gdb && gdb->kill_requested())
                code = kKilled;
        }
        if (code == kOk && board.halted()) {
            std::fflush(uart_out);
            std::fprintf(stderr, "velora-board: %s (at %.3f ms)\n", crash_report(board)->line().c_str(),
                         board.clock().now_ms());
            code = kFirmwareStopped;
        }
    } catch (const FileError& e) {
        std::fflush(uart_out);
        std::fprintf(stderr, "velora-board: %s (at %.3f ms)\n", e.what(), board.clock().now_ms());
        code = kUsage;
    } catch (const CpuFault& e) {
        std::fflush(uart_out);
        std::fprintf(stderr, "velora-board: %s (pc 0x%08x, at %.3f ms)\n", e.what(), e.address,
                     board.clock().now_ms());
        code = kCpuFault;
    }
    if (gdb && code != kKilled)
        gdb->run_ended(code);
    if (vcd) {
        try {
            vcd->finish();
        } catch (const FileError& e) {
            std::fprintf(stderr, "velora-board: --vcd %s: %s\n", opt.vcd.c_str(), e.what());
            code = kUsage;
        }
    }
    const double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start).count();
    std::fflush(uart_out);
    if (uart_out != stdout)
        std::fclose(uart_out);
    if (events && events != stdout)
        std::fclose(events);
    if (!opt.status.empty())
        write_status(opt.status, board, wall_ms);
    return code;
}
