// velora-board: runs a firmware image on the virtual S3CEV40.
//
// The board runs in a window unless --headless is given or no display can
// be opened (then it says so in one line on stderr and runs headless).
// --check-display only says whether the window can be opened: exit 0, or
// 1 with one line saying why (a display whose X server takes the
// connection and never answers counts as none).
//
// --cpu arm7tdmi|jit|unicorn chooses the CPU engine: jit, our own core
// translating to x86-64 (the default on x86-64 hosts), arm7tdmi, the same
// core interpreting (the default elsewhere), or unicorn, the reference; or
// what VELORA_CPU names.
//
// Exit codes: 0 the run reached its end (--until, or the window was
// closed); 2 a bad option, TIME or script line, or a file that cannot be
// read or written (image, script, --uart-in, --uart, --uart1-in, --uart1,
// --events, --status,
// --vcd, a screenshot, the recording), two outputs naming one file, or a
// --gdb port that cannot be listened on; 3 an image or wallpaper the boot
// code cannot load; 4 a CPU state the board cannot go on from; 5 the
// firmware stopped for good: it ended in a fatal handler or halted, or made
// a guest error with --stop-on-guest-error (one line on stderr says what
// happened and where); 6 the debugger killed the run; 7 an expectation failed
// (a script's expect or wait, --expect-text, --fail-text: "FILE:LINE:
// expected ... (at T)"); 128 + the signal's number when a signal stopped it:
// 129 SIGHUP, 130 SIGINT, 131 SIGQUIT, 138 SIGUSR1, 140 SIGUSR2, 143 SIGTERM
// (outputs flushed and the status written either way, also for a signal
// that arrives while the image loads). Every error is one line on
// stderr naming what is wrong, quoting at most a bounded, printable excerpt
// of the input.
//
// The serial ports: --uart FILE (stdout by default) and --uart1 FILE take
// what UART0 and UART1 send as the terminal at the host end reads it;
// --uart-in FILE and --uart1-in FILE are sent to them by that terminal.
// --uart-line and --uart1-line set each terminal's line (BAUD,DPS, default
// 115200,8N1: 5-8 data bits, parity N, O, E, M or S, 1 or 2 stop bits); a
// port programmed otherwise (a rate more than 3 % off or another format)
// reaches it garbled, and the board says so once on stderr.
//
// Debugging: --gdb PORT serves the GDB remote protocol on 127.0.0.1:PORT
// (0: a free port, printed) and holds the CPU before its first instruction
// until a debugger attaches and continues (with --gdb-no-wait the board runs
// at once and a debugger attaches to the run as it goes); --vcd FILE
// records a waveform; --trace exec,int,guest,io writes an execution trace
// (to --trace-file, default stderr; --trace-range FROM-TO limits exec).
// --uart-in - is standard input: in the window as it comes, headless read
// to its end first.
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
//   adc CH VOLTS                       ADC input CH (0-7) at VOLTS (0-2.5)
//   wait DURATION uart TEXT            hold the script until UART0 sent TEXT
//   expect uart TEXT | led left|right on|off | segs 0xNN | lcd on|off
//        | screenshot FILE
//   repeat N every DURATION COMMAND
// (host/script.h has the whole format.) --junit FILE writes a report of
// the expectations.
// A bad line stops the board before it starts: "FILE:LINE: why", exit 2.
// --screenshot TIME:FILE (repeatable) takes the panel at TIME the same way.
// Events after the end of the run are not applied. --bounce TIME gives the
// push buttons contact bounce for TIME after each press and release,
// --key-bounce TIME the keypad's keys (each at most 100 ms).
#include "debug/crash_report.h"
#include "debug/gdb_server.h"
#include "debug/trace.h"
#include "debug/vcd.h"
#include "host/excerpt.h"
#include "host/output_file.h"
#include "host/png_image.h"
#include "host/script.h"
#include "host/time_arg.h"
#include "host/window.h"
#include "s3cev40/board.h"
#include "s3cev40/wallpapers.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <fmt/format.h>

#ifndef VELORA_VERSION
#define VELORA_VERSION "unknown"
#endif
#ifndef VELORA_INSTALLED_WALLPAPERS
#define VELORA_INSTALLED_WALLPAPERS "../share/velora/wallpapers"
#endif

using namespace velora;

namespace {

enum Exit {
    kOk = 0, kUsage = 2, kBadImage = 3, kCpuFault = 4, kFirmwareStopped = 5, kKilled = 6, kExpectation = 7,
    kInterrupted = 130,
};

// Bytes --uart-in may hold: at UART0's 115200 baud, over half an hour of
// input.
constexpr size_t kMaxUartInput = 16u << 20;

// The signal that asked the run to stop, 0 while none.
volatile std::sig_atomic_t g_signal = 0;

// Each ends the run as SIGTERM does: Ctrl-C (SIGINT), a closed terminal
// (SIGHUP), SIGQUIT and the two user signals, whose default actions would
// end the program without its outputs.
constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

struct Options {
    std::string image;
    bool cpu_from_environment = false;   // VELORA_CPU chose the engine
    bool headless = false;
    std::string until;
    std::string cpu = kDefaultCpuName;
    std::string uart = "-";
    std::string uart_in;
    std::string uart1;
    std::string uart1_in;
    std::string uart_line = "115200,8N1";
    std::string uart1_line = "115200,8N1";
    std::string status;
    std::string events;
    std::string wallpapers;
    std::vector<std::string> screenshots;
    std::string script;
    std::string bounce;
    std::string key_bounce;
    std::string record;
    int scale = 2;
    std::string gdb;
    bool gdb_no_wait = false;
    std::string vcd;
    std::string trace;
    std::string trace_file;
    std::string trace_range;
    bool stop_on_guest_error = false;
    std::vector<std::string> expect_texts;
    std::vector<std::string> fail_texts;
    std::string junit;
};

// What the options ask the run to do, checked before the board starts.
struct Plan {
    std::optional<Picos> until;
    Picos bounce = 0;
    Picos key_bounce = 0;
    Script script;
    std::vector<std::pair<Picos, ScriptAction>> screenshots;
    std::optional<uint16_t> gdb_port;
    std::optional<TraceOptions> trace;
    LineSettings uart_line, uart1_line;
    std::vector<std::pair<std::string, std::string>> expect_texts, fail_texts;   // bytes, as written
};

// A stop signal that arrives while the board is being set up: the status
// can be written once the board exists and its outputs are known to name no
// input.
struct Startup {
    const Options* options = nullptr;
    Board* board = nullptr;
};
Startup g_startup;

// The CPU state the run ended in when the board could not go on from it.
std::optional<CrashReport> g_cpu_fault;

int signal_exit_code() { return 128 + g_signal; }
bool write_status(const std::string& path, Board& board, double wall_ms);

// A failure while a stop signal is pending is the signal's doing (a read it
// interrupted): the run ends as stopped by it.
[[noreturn]] void fail(int code, const std::string& message)
{
    std::fprintf(stderr, "velora-board: %s\n", one_line(message).c_str());
    if (g_signal) {
        if (g_startup.board && !g_startup.options->status.empty())
            write_status(g_startup.options->status, *g_startup.board, 0);
        std::exit(signal_exit_code());
    }
    std::exit(code);
}

void warn(const std::string& message) { std::fprintf(stderr, "velora-board: %s\n", one_line(message).c_str()); }

// `--option VALUE` as error messages quote it.
std::string quoted(const char* option, const std::string& value)
{
    return fmt::format("{} {}", option, excerpt(value, 200));
}

const char* const kHelpFooter = R"help(Exit codes:
  0    the run reached its end (--until, or the window was closed)
  1    --check-display: no display the window can open
  2    a bad option, TIME or script line; a file that cannot be read or written
  3    an image or wallpaper the boot code cannot load
  4    a CPU state the board cannot go on from
  5    the firmware stopped for good (a fatal handler, a halt, or a guest
       error with --stop-on-guest-error)
  6    killed from the debugger
  7    an expectation failed (script expect or wait, --expect-text, --fail-text)
  128+N  stopped by signal N: 129 SIGHUP, 130 SIGINT, 131 SIGQUIT,
       138 SIGUSR1, 140 SIGUSR2, 143 SIGTERM

Script lines (--script FILE): TIME COMMAND, TIME from power-on (2.5s, 1500ms)
or +TIME after the previous line's; # starts a comment.
  key K down|up                      K = 0-9, a-f
  press key K DURATION
  button left|right down|up
  press button left|right DURATION
  screenshot FILE                    the panel as a PNG
  uart TEXT                          TEXT arrives on UART0 (\n \r \t \\ \#)
  adc CH VOLTS                       ADC input CH (0-7) at VOLTS (0-2.5)
  wait DURATION uart TEXT            hold the script until UART0 has sent TEXT
                                     (fails after DURATION); later lines move
                                     by as long as it held
  expect uart TEXT                   sent since power-on or the last wait
  expect led left|right on|off
  expect segs 0xNN
  expect lcd on|off
  expect screenshot FILE             the panel equals the PNG pixel for pixel
  repeat N every DURATION COMMAND    COMMAND N times, DURATION apart
A failed expectation stops the run: "FILE:LINE: expected ... (at T)", exit 7.

Window keys: 0-9 and a-f hold the keypad's keys, the left and right arrows the
push buttons; Escape or closing the window ends the run; Space pauses and
resumes, N steps 10 ms while paused, F2/F3/F4 run at 1x, 10x and as fast as
possible, F1 shows the keys. The firmware's holds last more than 3 s: key 0
for standby and back, key 1 for the set-up.
VELORA_CPU names the default engine, VELORA_HEADLESS=1 makes `make run` play
the demo headless.)help";

Options parse_options(int argc, char** argv)
{
    Options opt;
    if (const char* engine = std::getenv("VELORA_CPU"); engine && *engine) {
        opt.cpu = engine;
        opt.cpu_from_environment = true;
    }
    CLI::App app{"Runs a Velora firmware image on the virtual S3CEV40 board."};
    app.set_version_flag("--version", std::string("velora-board ") + VELORA_VERSION);
    app.add_option("IMAGE", opt.image, "firmware image: ELF or raw binary loaded at 0x0c100000")->required();
    app.add_flag("--headless", opt.headless, "run without a window");
    // Runs at once (no IMAGE needed): scripts ask it before they open a window.
    app.add_flag_callback(
        "--check-display",
        [] {
            std::string why;
            if (window_available(&why))
                std::exit(0);
            warn(fmt::format("no display ({})", why));
            std::exit(1);
        },
        "exit 0 when the window can be opened, else 1 with one line saying why");
    CLI::Option* cpu =
        app.add_option("--cpu", opt.cpu, "CPU engine: arm7tdmi (our interpreter), jit (our core translating to x86-64) or unicorn (the reference)")
            ->capture_default_str();
    app.add_option("--until", opt.until, "stop after this much simulated time (1500ms, 2.5s, 90s, 2h)");
    app.add_option("--uart", opt.uart, "UART0 output file, - for stdout")->capture_default_str();
    app.add_option("--uart-in", opt.uart_in, "file whose bytes arrive on UART0");
    app.add_option("--uart1", opt.uart1, "UART1 output file, - for stdout");
    app.add_option("--uart1-in", opt.uart1_in, "file whose bytes arrive on UART1");
    app.add_option("--uart-line", opt.uart_line, "the line of UART0's terminal: BAUD,DPS (9600,7E1)")
        ->capture_default_str();
    app.add_option("--uart1-line", opt.uart1_line, "the line of UART1's terminal: BAUD,DPS")->capture_default_str();
    app.add_option("--status", opt.status, "write a JSON status object here at exit");
    app.add_option("--events", opt.events, "write one line per board event here");
    app.add_option("--wallpapers", opt.wallpapers,
                   "directory with foto.bmp, sby.bmp, sbyneg.bmp, fotopeq.bmp (default: wallpapers/ beside "
                   "this program, or ../share/velora/wallpapers from an installed one)");
    app.add_option("--screenshot", opt.screenshots, "TIME:FILE: the panel as a PNG at simulated TIME (repeatable)");
    app.add_option("--script", opt.script, "timed input: key and button presses, screenshots, UART0 text");
    app.add_option("--bounce", opt.bounce, "contact bounce of the push buttons after each edge (5ms; default 0)");
    app.add_option("--key-bounce", opt.key_bounce,
                   "contact bounce of the keypad's keys after each edge (5ms; default 0)");
    app.add_option("--record", opt.record, "window: write the session's inputs here as a script");
    app.add_option("--gdb", opt.gdb,
                   "GDB remote protocol on 127.0.0.1:PORT (0: any free port); the CPU waits for the debugger");
    app.add_flag("--gdb-no-wait", opt.gdb_no_wait,
                 "with --gdb: the board runs from the start, a debugger attaches to the run as it goes");
    app.add_option("--vcd", opt.vcd, "write a waveform of the board's lines and interrupts here (VCD)");
    app.add_option("--trace", opt.trace,
                   "trace exec (each instruction), int (exceptions, interrupts, returns), guest (guest errors), "
                   "io (device register accesses); a comma-separated list");
    app.add_option("--trace-file", opt.trace_file, "write the trace here (default: standard error)");
    app.add_option("--trace-range", opt.trace_range,
                   "FROM-TO: trace exec only there (addresses or function names)");
    app.add_flag("--stop-on-guest-error", opt.stop_on_guest_error,
                 "stop the run at the firmware's first guest error, as a fault (exit code 5)");
    app.add_option("--expect-text", opt.expect_texts,
                   "exit 7 at the end unless UART0 has sent TEXT (the escapes of the script's uart; repeatable)");
    app.add_option("--fail-text", opt.fail_texts, "exit 7 as soon as UART0 sends TEXT (repeatable)")->type_name("TEXT");
    app.add_option("--junit", opt.junit,
                   "write a JUnit XML report here: a test case per expectation, --expect-text and --fail-text")
        ->type_name("FILE");
    app.footer(kHelpFooter);
    app.add_option("--scale", opt.scale, "window: screen pixels per panel pixel, 1 to 8")
        ->check(CLI::Range(1, 8))
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        std::exit(app.exit(e));
    } catch (const CLI::CallForVersion& e) {
        std::exit(app.exit(e));
    } catch (const CLI::ParseError& e) {
        fail(kUsage, e.what());
    }
    opt.cpu_from_environment = opt.cpu_from_environment && cpu->count() == 0;
    return opt;
}

Picos option_time(const char* option, const std::string& text)
{
    const auto t = parse_time(text);
    if (!t)
        fail(kUsage, fmt::format("{}: not a time (a number with ms, s, m or h)", quoted(option, text)));
    return *t;
}

// --bounce, --key-bounce: at most what a contact can bounce.
Picos bounce_time(const char* option, const std::string& text)
{
    const Picos t = option_time(option, text);
    if (t > Contact::kMaxBounce)
        fail(kUsage, fmt::format("{}: longer than a contact bounces (at most {} ms)", quoted(option, text),
                                 Contact::kMaxBounce / kPicosPerMs));
    return t;
}

// --screenshot TIME:FILE
std::pair<Picos, ScriptAction> screenshot_option(const std::string& arg, const Options& opt,
                                                 std::optional<Picos> until)
{
    const size_t colon = arg.find(':');
    if (colon == std::string::npos || colon + 1 == arg.size())
        fail(kUsage, fmt::format("{}: expected TIME:FILE (2s:panel.png)", quoted("--screenshot", arg)));
    const Picos at = option_time("--screenshot", arg.substr(0, colon));
    ScriptAction a;
    a.kind = ScriptAction::Kind::Screenshot;
    a.text = arg.substr(colon + 1);
    if (until && at > *until)
        fail(kUsage, fmt::format("{}: after the end of the run (--until {})", quoted("--screenshot", arg),
                                 excerpt(opt.until)));
    if (!can_write_file(a.text))
        fail(kUsage, fmt::format("{}: cannot write {}", quoted("--screenshot", arg), excerpt(a.text, 200)));
    return {at, std::move(a)};
}

Plan make_plan(const Options& opt)
{
    Plan plan;
    if (!opt.until.empty())
        plan.until = option_time("--until", opt.until);
    for (const std::string& arg : opt.screenshots)
        plan.screenshots.push_back(screenshot_option(arg, opt, plan.until));
    if (!opt.bounce.empty())
        plan.bounce = bounce_time("--bounce", opt.bounce);
    if (!opt.key_bounce.empty())
        plan.key_bounce = bounce_time("--key-bounce", opt.key_bounce);
    if (!opt.script.empty()) {
        try {
            plan.script = load_script(opt.script);
        } catch (const FileError& e) {
            fail(kUsage, e.what());
        } catch (const ScriptError& e) {
            fail(kUsage, e.what());
        }
    }
    if (!opt.record.empty() && opt.headless)
        fail(kUsage, fmt::format("{}: only a window session can be recorded", quoted("--record", opt.record)));
    // The recording holds the window's inputs only; replayed alone it would
    // miss the script's.
    if (!opt.record.empty() && !opt.script.empty())
        fail(kUsage, fmt::format("{}: cannot be combined with {}", quoted("--record", opt.record),
                                 quoted("--script", opt.script)));
    if (!opt.status.empty() && opt.status != "-" && !can_write_file(opt.status))
        fail(kUsage, fmt::format("{}: cannot write the status file", quoted("--status", opt.status)));
    const auto line = [](const char* option, const std::string& text) {
        const auto s = parse_line_settings(text);
        if (!s)
            fail(kUsage, fmt::format("{}: not a line setting (BAUD,DPS: 115200,8N1; 5-8 data bits, parity N, O, "
                                     "E, M or S, 1 or 2 stop bits)",
                                     quoted(option, text)));
        return *s;
    };
    plan.uart_line = line("--uart-line", opt.uart_line);
    plan.uart1_line = line("--uart1-line", opt.uart1_line);
    for (auto [texts, into, option] :
         {std::tuple{&opt.expect_texts, &plan.expect_texts, "--expect-text"},
          std::tuple{&opt.fail_texts, &plan.fail_texts, "--fail-text"}})
        for (const std::string& t : *texts) {
            std::string bytes, why;
            if (!decode_text(t, bytes, why))
                fail(kUsage, fmt::format("{}: {}", quoted(option, t), why));
            into->push_back({bytes, t});
        }
    if (!opt.junit.empty() && !can_write_file(opt.junit))
        fail(kUsage, fmt::format("{}: cannot write the report", quoted("--junit", opt.junit)));
    if (!opt.gdb.empty()) {
        char* end = nullptr;
        const long port = std::strtol(opt.gdb.c_str(), &end, 10);
        if (*end || port < 0 || port > 65535 || !std::isdigit(uint8_t(opt.gdb[0])))
            fail(kUsage, fmt::format("{}: not a port (0 to 65535)", quoted("--gdb", opt.gdb)));
        plan.gdb_port = uint16_t(port);
    }
    if (opt.gdb_no_wait && !plan.gdb_port)
        fail(kUsage, "--gdb-no-wait: needs --gdb PORT");
    if (!opt.trace.empty()) {
        std::string bad;
        plan.trace = parse_trace_kinds(opt.trace, bad);
        if (!plan.trace)
            fail(kUsage, fmt::format("{}: unknown trace '{}' (exec, int, guest, io)", quoted("--trace", opt.trace),
                                     excerpt(bad, 40)));
    }
    if ((!opt.trace_file.empty() || !opt.trace_range.empty()) && !plan.trace)
        fail(kUsage, fmt::format("{}: needs --trace",
                                 opt.trace_file.empty() ? quoted("--trace-range", opt.trace_range)
                                                        : quoted("--trace-file", opt.trace_file)));
    if (!opt.trace_range.empty() && !plan.trace->exec)
        fail(kUsage, fmt::format("{}: limits --trace exec only", quoted("--trace-range", opt.trace_range)));
    return plan;
}

// The CPU engine --cpu (or VELORA_CPU) names.
CpuKind board_cpu(const Options& opt)
{
    const auto cpu = cpu_kind_named(opt.cpu);
    if (!cpu && opt.cpu_from_environment)
        fail(kUsage, fmt::format("VELORA_CPU={}: unknown CPU engine (arm7tdmi, jit or unicorn)", excerpt(opt.cpu, 200)));
    if (!cpu)
        fail(kUsage, fmt::format("{}: unknown CPU engine (arm7tdmi, jit or unicorn)", quoted("--cpu", opt.cpu)));
    return *cpu;
}

// --- Files named by more than one option ---

// Refuses an output that would overwrite an input or another output (the
// screenshots may reuse one name among themselves: each replaces the last).
// The wallpapers the board loads are inputs too. Standard output counts as
// the file it is redirected to.
void check_distinct_files(const Options& opt, const Plan& plan, const std::string& wallpaper_dir)
{
    struct Named {
        std::string option, name;
        bool output;
        FileIdentity id;
    };
    std::vector<Named> files;
    const auto add = [&files](const std::string& option, const std::string& name, bool output) {
        if (!name.empty())
            files.push_back({option, name, output, file_identity(name)});
    };
    add("IMAGE", opt.image, false);
    add("--script", opt.script, false);
    if (opt.uart_in != "-")   // standard input is no file of the others
        add("--uart-in", opt.uart_in, false);
    for (const Wallpaper& w : kWallpapers)
        add("wallpaper", wallpaper_path(wallpaper_dir, w), false);
    add("--uart", opt.uart, true);
    add("--uart1-in", opt.uart1_in, false);
    add("--uart1", opt.uart1, true);
    add("--events", opt.events, true);
    add("--status", opt.status, true);
    add("--record", opt.record, true);
    add("--vcd", opt.vcd, true);
    add("--trace-file", opt.trace_file, true);
    add("--junit", opt.junit, true);
    // Each screenshot is checked against the files above only, so a script
    // of many screenshots costs a few checks each.
    const size_t named_by_options = files.size();
    for (const auto& [at, shot] : plan.screenshots)
        add("--screenshot", shot.text, true);
    for (const ScriptEvent& e : plan.script.events)
        if (e.action.kind == ScriptAction::Kind::Screenshot)
            add(fmt::format("{}:{}: screenshot", opt.script, e.line), e.action.text, true);
    for (size_t i = 0; i < files.size(); ++i)
        for (size_t j = 0; j < std::min(i, named_by_options); ++j) {
            const Named &a = files[j], &b = files[i];
            if (!a.output && !b.output)
                continue;
            // Outputs given as - share the one stdout stream, in turn.
            if ((a.name == "-" && b.name == "-") || !same_file(a.id, b.id))
                continue;
            fail(kUsage, fmt::format("{} {}: names the same file as {} {}", b.option, excerpt(b.name, 200),
                                     a.option, excerpt(a.name, 200)));
        }
}

// --- Outputs ---

// Refuses to write the board's output to a closed stdout.
void check_standard_streams(const Options& opt)
{
    if (!guard_standard_streams() && (opt.uart == "-" || opt.uart1 == "-" || opt.events == "-" || opt.status == "-"))
        fail(kUsage, "standard output is closed: cannot write the board's output there");
}

struct Outputs {
    OutputFile uart, uart1, events, trace;

    // The first output that failed, or nullptr.
    OutputFile* failed()
    {
        for (OutputFile* o : {&uart, &uart1, &events, &trace})
            if (!o->flush())
                return o;
        return nullptr;
    }
    void close()
    {
        uart.close();
        uart1.close();
        events.close();
        trace.close();
    }
};

Outputs open_outputs(const Options& opt, Board& board)
{
    Outputs out;
    try {
        out.uart = OutputFile::open(opt.uart, "UART output");
        if (!opt.uart1.empty())
            out.uart1 = OutputFile::open(opt.uart1, "UART1 output");
        if (!opt.events.empty()) {
            out.events = OutputFile::open(opt.events, "events");
            board.events().open(out.events.file);
        }
        if (!opt.trace_file.empty())
            out.trace = OutputFile::open(opt.trace_file, "trace");
        else if (!opt.trace.empty())
            out.trace = OutputFile{"standard error", "trace", stderr};
    } catch (const FileError& e) {
        fail(kUsage, e.what());
    }
    return out;
}

// --- The board ---

// wallpapers/ next to the board program, as the build leaves it, or where
// an installed program has them (share/velora/wallpapers beside its bin/).
std::string default_wallpaper_dir(const char* argv0)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        exe = argv0;
    const fs::path beside = exe.parent_path() / "wallpapers";
    const fs::path installed = (exe.parent_path() / VELORA_INSTALLED_WALLPAPERS).lexically_normal();
    if (!fs::is_directory(beside, ec) && fs::is_directory(installed, ec))
        return installed.string();
    return beside.string();
}

struct UartInput {
    std::string uart0, uart1;
};

// Loads the image and the wallpapers, powers the board on and returns the
// bytes --uart-in and --uart1-in give.
UartInput load_board(Board& board, const Options& opt, const std::string& wallpaper_dir)
{
    UartInput uart_input;
    const char* reading = "--uart-in";
    const std::string* read_name = &opt.uart_in;
    try {
        board.load_image(opt.image);
        load_wallpapers(board, wallpaper_dir);
        // Standard input (-) is read once the board knows whether it runs
        // in the window (as it comes) or headless (to its end first).
        if (!opt.uart_in.empty() && opt.uart_in != "-")
            uart_input.uart0 = read_file(opt.uart_in, kMaxUartInput);
        reading = "--uart1-in";
        read_name = &opt.uart1_in;
        if (!opt.uart1_in.empty())
            uart_input.uart1 = read_file(opt.uart1_in, kMaxUartInput);
    } catch (const FileTooLarge&) {
        fail(kUsage, fmt::format("{}: larger than {} MiB, too much UART input",
                                 quoted(reading, *read_name), kMaxUartInput >> 20));
    } catch (const FileError& e) {
        fail(kUsage, e.what());
    } catch (const ImageError& e) {
        fail(kBadImage, e.what());
    }
    board.power_on();
    return uart_input;
}

// Standard input to its end, for --uart-in - headless, as a file would be.
std::string standard_input()
{
    try {
        return read_file("/dev/stdin", kMaxUartInput);
    } catch (const FileTooLarge&) {
        fail(kUsage, fmt::format("--uart-in -: standard input holds more than {} MiB, too much UART input",
                                 kMaxUartInput >> 20));
    } catch (const FileError& e) {
        fail(kUsage, fmt::format("--uart-in -: cannot read standard input: {}", e.what()));
    }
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

// [0, 1.25, ...]: the ADC inputs' voltages, AIN0 first.
std::string adc_inputs(Board& board)
{
    std::string out;
    for (unsigned ch = 0; ch < Adc::kChannels; ++ch)
        out += fmt::format("{}{}", ch ? ", " : "", board.chip().adc().voltage(ch));
    return "[" + out + "]";
}

// Writes the status object; false (with the message printed) when it
// cannot be written.
bool write_status(const std::string& path, Board& board, double wall_ms)
{
    OutputFile out{path, "the status"};
    out.file = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    if (!out.file) {
        warn(fmt::format("{}: cannot write status file: {}", excerpt(path, 200), std::strerror(errno)));
        return false;
    }
    auto fault = crash_report(board);
    if (!fault)
        fault = g_cpu_fault;
    std::fprintf(out.file,
                 "{\"simulated_ms\": %.3f, \"instructions\": %llu, \"cpu\": \"%s\", \"wall_ms\": %.1f, "
                 "\"segs\": %u, "
                 "\"leds\": {\"left\": %s, \"right\": %s}, \"halted\": %s, \"lcd_on\": %s, "
                 "\"keys\": %s, \"buttons\": %s, \"adc\": %s, \"fault\": %s}\n",
                 board.clock().now_ms(), (unsigned long long)board.cpu().instructions(), board.cpu().engine_name(),
                 wall_ms,
                 unsigned(board.segs().value()), json_bool(board.led_left()), json_bool(board.led_right()),
                 json_bool(board.halted()), json_bool(board.lcd_on()), held_keys(board).c_str(),
                 held_buttons(board).c_str(), adc_inputs(board).c_str(), fault ? fault->json().c_str() : "null");
    out.close();
    if (out.error) {
        warn(out.failure());
        return false;
    }
    return true;
}

// The JUnit report; false (with the message printed) when it cannot be
// written.
bool write_junit(const std::string& path, const ScriptPlayer& player, double wall_ms)
{
    OutputFile out{path, "the JUnit report"};
    out.file = std::fopen(path.c_str(), "wb");
    if (!out.file) {
        warn(fmt::format("{}: cannot write the JUnit report: {}", excerpt(path, 200), std::strerror(errno)));
        return false;
    }
    const std::string xml = junit_report(player.expectations(), wall_ms / 1000.0);
    for (const char c : xml)
        out.put(c);
    out.close();
    if (out.error) {
        warn(out.failure());
        return false;
    }
    return true;
}

// --- Running ---

// Installed first of all, so that a signal during the start-up (loading the
// image and the pictures) ends the run with its status too. The first stop
// signal is kept; reads it interrupts give up.
void catch_stop_signals()
{
    struct sigaction sa {};
    sa.sa_handler = [](int sig) {
        if (!g_signal)
            g_signal = sig;
    };
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals)
        sigaddset(&sa.sa_mask, sig);
    for (int sig : kStopSignals)
        sigaction(sig, &sa, nullptr);
    read_interrupted = [] { return g_signal != 0; };
    // A reader that goes away is a write error like any other.
    std::signal(SIGPIPE, SIG_IGN);
}

// Runs headless to the end time, or until a signal or a failed output: in
// pieces, so both are noticed soon. The run ends exactly at --until: the
// first piece runs even for --until 0s, so what is due at 0 happens.
int run_headless(Board& board, const Plan& plan, Outputs& outputs, GdbServer* gdb)
{
    const Picos end = plan.until.value_or(kNever - 1);
    constexpr Picos kPiece = 10 * kPicosPerMs;
    // A signal during the start-up ends the run before its first piece.
    for (bool first = !g_signal; first || (board.clock().now() < end && !g_signal); first = false) {
        if (gdb) {
            gdb->serve(gdb->holding() ? 50 : 0);
            if (gdb->kill_requested())
                return kKilled;
            if (gdb->holding())
                continue;
        }
        const Picos to = std::min(end, board.clock().now() + kPiece);
        const Board::Stop stop = gdb ? gdb->run_to(to) : board.run_to(to, Board::kCallReturn);
        if (OutputFile* o = outputs.failed()) {
            warn(fmt::format("{} (at {:.3f} ms)", o->failure(), board.clock().now_ms()));
            return kUsage;
        }
        if (stop == Board::Stop::Halted || stop == Board::Stop::Requested)
            break;
    }
    return g_signal ? signal_exit_code() : kOk;
}

int run_windowed(Board& board, const Options& opt, const Plan& plan, Outputs& outputs, GdbServer* gdb,
                 const ScriptPlayer& player)
{
    WindowOptions w;
    w.until = plan.until;
    w.record = opt.record;
    w.scale = opt.scale;
    // Polled once a frame: a signal, a failed output or the debugger's kill
    // ends the session.
    w.stop_requested = [&outputs, gdb] {
        return g_signal != 0 || outputs.failed() != nullptr || (gdb && gdb->kill_requested());
    };
    if (gdb)
        w.serve = [gdb] { gdb->serve(0); };
    // A failed expectation holds the board where it failed.
    w.run_to = [gdb, &board, &player](Picos t) {
        if (player.failed())
            return Board::Stop::Requested;
        return gdb ? gdb->run_to(t) : board.run_to(t, Board::kCallReturn);
    };
    w.failure_text = [&player] { return player.failure(); };
    if (gdb)
        w.debugger_holds = [gdb] { return gdb->holding(); };
    if (opt.uart_in == "-")
        w.uart_in_fd = 0;
    w.stop_text = [&board] {
        const auto report = crash_report(board);
        return report ? report->line() : std::string();
    };
    const int code = run_window(board, w);
    if (OutputFile* o = outputs.failed()) {
        warn(fmt::format("{} (at {:.3f} ms)", o->failure(), board.clock().now_ms()));
        return kUsage;
    }
    if (code == kInterrupted)
        return g_signal ? signal_exit_code() : kKilled;
    return code;
}

int run_board(Board& board, const Options& opt, const Plan& plan, Outputs& outputs, GdbServer* gdb,
              bool windowed, ScriptPlayer& player)
{
    try {
        int code = windowed ? run_windowed(board, opt, plan, outputs, gdb, player)
                            : run_headless(board, plan, outputs, gdb);
        if (code == kOk && !board.halted())
            player.finish();
        if (code == kOk && player.failed())
            code = kExpectation;
        if (code == kOk && board.halted()) {
            outputs.uart.flush();
            // The time the exception was taken, as the status has it (the
            // run stops later, once UART0 has sent its last words).
            const CrashReport report = *crash_report(board);
            warn(fmt::format("{} (at {:.3f} ms)", report.line(), report.simulated_ms));
            code = kFirmwareStopped;
        }
        return code;
    } catch (const FileError& e) {
        outputs.uart.flush();
        warn(fmt::format("{} (at {:.3f} ms)", e.what(), board.clock().now_ms()));
        return kUsage;
    } catch (const CpuFault& e) {
        outputs.uart.flush();
        g_cpu_fault = cpu_fault_report(board, e);
        warn(fmt::format("{} (pc 0x{:08x}, at {:.3f} ms)", e.what(), e.address, board.clock().now_ms()));
        return kCpuFault;
    }
}

// The debugging front ends on the powered-on board: the waveform, the trace
// and the GDB server (which holds the CPU until a debugger continues).
struct Debugging {
    std::unique_ptr<VcdWriter> vcd;
    std::unique_ptr<Tracer> tracer;
    std::unique_ptr<GdbServer> gdb;

    // Tells the debugger how the run ended and completes the waveform; a
    // waveform that cannot be written turns the code into 2.
    int finish(int code, const Options& opt)
    {
        if (gdb && code != kKilled)
            gdb->run_ended(code);
        if (vcd) {
            try {
                vcd->finish();
            } catch (const FileError& e) {
                warn(fmt::format("{}: {}", quoted("--vcd", opt.vcd), e.what()));
                code = kUsage;
            }
        }
        return code;
    }
};

Debugging start_debugging(Board& board, const Options& opt, Plan& plan, Outputs& outputs)
{
    Debugging d;
    board.set_stop_on_halt(true);
    if (plan.trace) {
        std::string why;
        if (!opt.trace_range.empty() && !parse_trace_range(opt.trace_range, board.image(), *plan.trace, why))
            fail(kUsage, fmt::format("{}: {}", quoted("--trace-range", opt.trace_range), why));
        d.tracer = std::make_unique<Tracer>(board, *plan.trace, outputs.trace.file);
    }
    board.set_stop_on_guest_error(opt.stop_on_guest_error);
    try {
        if (!opt.vcd.empty())
            d.vcd = std::make_unique<VcdWriter>(board, OutputFile::open(opt.vcd, "VCD").file);
    } catch (const FileError& e) {
        fail(kUsage, e.what());
    }
    if (plan.gdb_port) {
        try {
            d.gdb = std::make_unique<GdbServer>(board, *plan.gdb_port, !opt.gdb_no_wait);
        } catch (const GdbError& e) {
            fail(kUsage, fmt::format("{}: {}", quoted("--gdb", opt.gdb), e.what()));
        }
        d.gdb->screenshot = [&board](const std::string& file) -> std::string {
            try {
                write_png(file, board.panel());
                return {};
            } catch (const FileError& e) {
                return e.what();
            }
        };
        std::fprintf(stderr, "velora-board: gdb server on 127.0.0.1:%u, %s (target remote :%u)\n", d.gdb->port(),
                     opt.gdb_no_wait ? "running; attach at any time" : "waiting for the debugger", d.gdb->port());
    }
    return d;
}

// Window or headless: a window unless --headless, or without a display.
bool choose_window(const Options& opt)
{
    if (opt.headless)
        return false;
    std::string why;
    if (window_available(&why))
        return true;
    if (!opt.record.empty())
        fail(kUsage, fmt::format("{}: no display for the window ({}), and only a window session can be recorded",
                                 quoted("--record", opt.record), why));
    warn(fmt::format("no display ({}); running headless", why));
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    catch_stop_signals();
    const Options opt = parse_options(argc, argv);
    check_standard_streams(opt);
    Plan plan = make_plan(opt);
    const std::string wallpaper_dir = opt.wallpapers.empty() ? default_wallpaper_dir(argv[0]) : opt.wallpapers;
    check_distinct_files(opt, plan, wallpaper_dir);

    Board board(board_cpu(opt));
    g_startup = {&opt, &board};
    // The command line passes UART0 output on as it comes; keeping it too
    // would grow with the run.
    board.keep_uart_output(false);
    Outputs outputs = open_outputs(opt, board);
    ScriptPlayer player(board);
    board.on_uart_output = [&uart = outputs.uart, &player](char ch) {
        uart.put(ch);
        if (player.watches_uart())
            player.uart_sent(ch);
        // A terminal shows each line as it comes.
        if (ch == '\n' && uart.is_stdout())
            uart.flush();
    };
    board.uart1().on_transmit = [&uart1 = outputs.uart1](char ch) {
        uart1.put(ch);
        if (ch == '\n' && uart1.is_stdout())
            uart1.flush();
    };
    board.uart().set_terminal(plan.uart_line);
    board.uart1().set_terminal(plan.uart1_line);
    for (Uart* port : {&board.uart(), &board.uart1()})
        port->on_line_mismatch = [](const std::string& line) { warn(line); };
    const UartInput uart_input = load_board(board, opt, wallpaper_dir);
    Debugging debugging = start_debugging(board, opt, plan, outputs);
    board.buttons().set_bounce(plan.bounce);
    board.keypad().set_bounce(plan.key_bounce);
    board.uart().receive(uart_input.uart0);
    board.uart1().receive(uart_input.uart1);

    if (plan.until)
        player.end_at(*plan.until);
    player.on_failure = [&outputs](const std::string& line) {
        outputs.uart.flush();
        warn(line);
    };
    for (const auto& [bytes, shown] : plan.expect_texts)
        player.expect_text(bytes, shown);
    for (const auto& [bytes, shown] : plan.fail_texts)
        player.fail_text(bytes, shown);
    player.play(plan.script);
    for (auto& [at, action] : plan.screenshots)
        player.at(at, action);

    const bool windowed = !g_signal && choose_window(opt);
    if (!windowed && opt.uart_in == "-" && !g_signal)
        board.uart().receive(standard_input());
    if (!plan.until && !windowed && !g_signal)
        warn("running without --until; stop with Ctrl-C");

    const auto wall_start = std::chrono::steady_clock::now();
    int code = run_board(board, opt, plan, outputs, debugging.gdb.get(), windowed, player);
    code = debugging.finish(code, opt);
    const double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start).count();
    const bool already_failed = code == kUsage;
    outputs.close();
    for (const OutputFile* o : {&outputs.uart, &outputs.uart1, &outputs.events, &outputs.trace})
        if (o->error && !already_failed) {
            warn(o->failure());
            code = kUsage;
            break;
        }
    if (!opt.status.empty() && !write_status(opt.status, board, wall_ms) && code == kOk)
        code = kUsage;
    if (!opt.junit.empty() && !write_junit(opt.junit, player, wall_ms) && (code == kOk || code == kExpectation))
        code = kUsage;
    return code;
}
