// Debugging the firmware on the board: crash reports when it faults or
// halts, a session of the real gdb-multiarch on the --gdb server, and VCD
// waveforms read by sigrok-cli and GTKWave's vcd2fst.
#include "command_line.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velora::test {
namespace {

// To the riding display: the date and the wheel size confirmed as they
// come, then revolutions at the wheel emulator's start rate.
const char kRideScript[] =
    "3s press key 1 80ms\n"
    "+250ms press key 1 80ms\n"
    "+250ms press key 1 80ms\n"
    "+250ms press key 1 80ms\n"
    "+250ms press key 1 80ms\n"
    "+250ms press key 1 80ms\n"
    "+1s press key 1 80ms\n";

std::string ride_script()
{
    const std::string path = temp_path("ride.script");
    write_file(path, kRideScript);
    return path;
}

std::string fmt_hex(const std::string& prefix, unsigned long v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lx", v);
    return prefix + buf;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The output of a shell command (stdout and stderr).
std::string shell(const std::string& command)
{
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// velora-board started in the background with --gdb 0: the port it took
// is read from its stderr.
class BoardUnderGdb {
public:
    // `window`: in the window (SDL's dummy video driver), else headless.
    BoardUnderGdb(const std::string& args, const std::string& name, bool window = false)
        : err_(temp_path(name + ".err"))
    {
        // A file left by an earlier process of the same pid would give its
        // port before the board has written its own.
        std::remove(err_.c_str());
        const std::string cmd = std::string(window ? "SDL_VIDEODRIVER=dummy " : "") + "exec " + VELORA_BOARD +
                                (window ? "" : " --headless") + " --gdb 0 " + args + " 2>" + err_ + " >" + err_ +
                                ".out </dev/null";
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const std::regex listening("127\\.0\\.0\\.1:([0-9]+)");
        for (int i = 0; i < 200 && port_ == 0; ++i) {
            std::smatch m;
            const std::string err = slurp(err_);
            if (std::regex_search(err, m, listening))
                port_ = std::stoi(m[1]);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~BoardUnderGdb()
    {
        if (pid_ > 0 && code_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string err() const { return slurp(err_); }
    // The board's exit code once it has ended.
    int wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return code_;
    }

private:
    std::string err_;
    pid_t pid_ = -1;
    int port_ = 0;
    int code_ = -1;
};

// gdb-multiarch in batch mode on the firmware image, attached to `port`,
// running `commands` one a line; its whole output.
std::string gdb(int port, const std::string& commands, const std::string& name,
                const std::string& elf = VELORA_ELF)
{
    const std::string script = temp_path(name + ".gdb");
    write_file(script, "set pagination off\nset confirm off\ntarget remote :" + std::to_string(port) + "\n" + commands);
    return shell("timeout 300 gdb-multiarch -batch -nx -x " + script + " " + elf);
}

struct Fault {
    char selector;
    const char* says[3];
    const char* kind;
    const char* uart;   // the firmware's own last words
};

TEST(CrashReport, AFatalEndStopsTheRunAtOnceWithCodeFiveAndOneLine)
{
    const Fault faults[] = {
        {'u', {"undefined instruction at 0x", "(fault_undefined)", ""}, "undefined instruction", "isr_UNDEF_dummy"},
        {'s', {"software interrupt at 0x", "(fault_swi)", ""}, "software interrupt", "isr_SWI_dummy"},
        {'i', {"unexpected interrupt TICK at 0x", "(fault_tick+0x", ""}, "unexpected interrupt", "isr_TICK_dummy"},
        {'h', {"halt at 0x", "(fault_halt+0x", ""}, "halt", "faults: ready\n"},
        // A SWI whose handler returned is not the fault: the halt after it is.
        {'r', {"halt at 0x", "(fault_halt+0x", ""}, "halt", "faults: ready\n"},
    };
    for (const Fault& f : faults) {
        const std::string in = temp_path("fault.in"), status = temp_path("fault.json");
        write_file(in, std::string(1, f.selector));
        const Result r = run_board("--headless --until 60s --uart-in " + in + " --status " + status + " " +
                                   VELORA_FAULTS_ELF);
        SCOPED_TRACE(f.selector);
        EXPECT_EQ(r.code, 5) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_EQ(r.err.rfind(std::string("velora-board: ") + f.kind, 0), 0u) << r.err;
        for (const char* s : f.says)
            EXPECT_NE(r.err.find(s), std::string::npos) << s << " in " << r.err;
        // The fatal message is whole on UART0: the board waits for the UART
        // to send its FIFO before it stops.
        EXPECT_TRUE(r.out.size() >= strlen(f.uart) &&
                    r.out.compare(r.out.size() - strlen(f.uart), strlen(f.uart), f.uart) == 0)
            << r.out;
        const std::string json = slurp(status);
        EXPECT_NE(json.find(std::string("\"fault\": {\"kind\": \"") + f.kind + "\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"halted\": true"), std::string::npos) << json;
        EXPECT_NE(json.find("\"cpsr\": \"0x"), std::string::npos) << json;
        // Stopped at once, not at --until.
        EXPECT_EQ(json.find("\"simulated_ms\": 60000"), std::string::npos) << json;
        // The line and the status give the one time the exception was taken.
        std::smatch line_at, fault_at;
        ASSERT_TRUE(std::regex_search(r.err, line_at, std::regex("\\(at ([0-9.]+) ms\\)\n$"))) << r.err;
        ASSERT_TRUE(std::regex_search(json, fault_at, std::regex("\"mode\": [^,]+, \"detail\": [^,]+, \"simulated_ms\": ([0-9.]+)")))
            << json;
        EXPECT_EQ(line_at[1].str(), fault_at[1].str()) << r.err << json;
    }
    const std::string status = temp_path("nofault.json");
    const Result r = run_board(std::string("--headless --until 10ms --status ") + status + " " + VELORA_ELF);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(slurp(status).find("\"fault\": null"), std::string::npos) << slurp(status);
}

// No access aborts: a store to the boot ROM or a call into an empty bank is
// one guest-error line and the run goes on; with --stop-on-guest-error it
// stops there as a fault, code 5, the report and the status naming it.
TEST(CrashReport, AGuestErrorIsOneLineAndWithStopOnGuestErrorAFault)
{
    const std::string in = temp_path("guest.in"), status = temp_path("guest.json");
    write_file(in, "d");
    const Result on = run_board("--headless --until 200ms --uart-in " + in + " --status " + status + " " +
                                VELORA_FAULTS_ELF);
    EXPECT_EQ(on.code, 0) << on.err;
    EXPECT_EQ(lines(on.err), 1u) << on.err;
    EXPECT_TRUE(std::regex_search(on.err, std::regex("^velora-board: guest error: bus: store to read-only memory at "
                                                     "0x10000 \\(value 0x3\\), pc 0x0c1[0-9a-f]{5} "
                                                     "\\(fault_store\\+0x[0-9a-f]+\\), at 0\\.[0-9]{3} ms\n$")))
        << on.err;
    EXPECT_NE(slurp(status).find("\"fault\": null"), std::string::npos) << slurp(status);

    struct Stop {
        char selector;
        const char* line;
        const char* address;
    };
    const Stop stops[] = {
        {'d', "guest error at 0x0c1", "\"address\": \"0x00010000\""},
        {'p', "guest error at 0x0a000000: bus: fetch outside memory at 0xa000000", "\"address\": \"0x0a000000\""},
    };
    for (const Stop& s : stops) {
        SCOPED_TRACE(s.selector);
        write_file(in, std::string(1, s.selector));
        const Result r = run_board("--headless --until 60s --stop-on-guest-error --uart-in " + in + " --status " +
                                   status + " " + VELORA_FAULTS_ELF);
        EXPECT_EQ(r.code, 5) << r.err;
        // The guest error's own line, then the fault's.
        EXPECT_EQ(lines(r.err), 2u) << r.err;
        EXPECT_NE(r.err.find(std::string("\nvelora-board: ") + s.line), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "faults: ready\n");
        const std::string json = slurp(status);
        for (const char* want : {"\"fault\": {\"kind\": \"guest error\"", "\"halted\": true", s.address,
                                 "\"detail\": \"bus: "})
            EXPECT_NE(json.find(want), std::string::npos) << want << " in " << json;
        EXPECT_EQ(json.find("\"simulated_ms\": 60000"), std::string::npos) << "stopped at once\n" << json;
    }
}

// An MSR that writes a mode the ARM7TDMI does not have: code 4, the line
// and the status name the MSR's own address.
TEST(CrashReport, ACpsrWithAnInvalidModeNamesTheWritingInstruction)
{
    const std::string bin = temp_path("badmode.bin"), status = temp_path("badmode.json");
    write_file(bin, arm_words({
                        0xe3a00000,   // mov r0, #0
                        0xe3a01005,   // mov r1, #5
                        0xe121f000,   // msr cpsr_c, r0      mode 0x00
                        0xeafffffe,   // b .
                    }));
    const Result r = run_board("--headless --cpu arm7tdmi --until 10ms --status " + status + " " + bin);
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("invalid mode 0x00 (pc 0x0c100008"), std::string::npos) << r.err;
    const std::string json = slurp(status);
    for (const char* s : {"\"fault\": {\"kind\": \"cpu state\", \"pc\": \"0x0c100008\"", "\"r1\": \"0x00000005\"",
                          "\"message\": \"CPSR written with the invalid mode 0x00\""})
        EXPECT_NE(json.find(s), std::string::npos) << s << " in " << json;
}

TEST(CrashReport, TheWindowStopsTheBoardThereToo)
{
    const std::string in = temp_path("window-fault.in"), status = temp_path("window-fault.json");
    write_file(in, "u");
    const Result r = run_board("--until 500ms --uart-in " + in + " --status " + status + " " + VELORA_FAULTS_ELF,
                               "SDL_VIDEODRIVER=dummy");
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("undefined instruction at 0x"), std::string::npos) << r.err;
    // The board stopped at the fault while the window went on to the end.
    EXPECT_EQ(slurp(status).find("\"simulated_ms\": 500"), std::string::npos) << slurp(status);
}

TEST(CrashReport, StatusHoldsTheRegistersOfTheModeAndTheBankedOnes)
{
    const std::string in = temp_path("undef.in"), status = temp_path("undef.json");
    write_file(in, "u");
    const Result r = run_board("--headless --until 1s --uart-in " + in + " --status " + status + " " +
                               VELORA_FAULTS_ELF);
    ASSERT_EQ(r.code, 5) << r.err;
    const std::string json = slurp(status);
    // fault_undefined(3) holds its argument in r0.
    for (const char* s : {"\"symbol\": \"fault_undefined\"", "\"address\": null", "\"mode\": \"und\"",
                          "\"r0\": \"0x00000003\"", "\"lr_und\": \"0x", "\"spsr_und\": \"0x", "\"sp\": \"0x",
                          "\"r12\": "})
        EXPECT_NE(json.find(s), std::string::npos) << s << " in " << json;
    // LR_und is the faulting instruction + 4.
    std::smatch pc, lr;
    ASSERT_TRUE(std::regex_search(json, pc, std::regex("\"pc\": \"0x([0-9a-f]+)\"")));
    ASSERT_TRUE(std::regex_search(json, lr, std::regex("\"lr_und\": \"0x([0-9a-f]+)\"")));
    EXPECT_EQ(std::stoul(lr[1], nullptr, 16), std::stoul(pc[1], nullptr, 16) + 4);
}

// The plain run's UART0 bytes and events, to compare a debugged run with.
struct Plain {
    std::string uart, events, cpu, screenshot;
};
const Plain& plain_ride()
{
    static const Plain plain = [] {
        const std::string uart = temp_path("plain.uart"), events = temp_path("plain.events");
        const std::string status = temp_path("plain.json");
        const std::string shot = temp_path("plain.png");
        const Result r = run_board("--headless --until 9s --script " + ride_script() + " --uart " + uart +
                                   " --events " + events + " --status " + status + " --screenshot 8500ms:" + shot +
                                   " " + VELORA_ELF);
        EXPECT_EQ(r.code, 0) << r.err;
        std::smatch cpu;
        const std::string json = slurp(status);
        std::regex_search(json, cpu, std::regex("\"cpu\": \"([a-z0-9]+)\""));
        return Plain{slurp(uart), slurp(events), cpu.size() > 1 ? cpu[1].str() : "", slurp(shot)};
    }();
    return plain;
}

// A debugger's stops leave the run as it was: both engines charge each
// instruction, so the same bytes, events and panel come out as without them.
void expect_same_run(const std::string& uart, const std::string& events, const std::string& screenshot = "")
{
    EXPECT_EQ(uart, plain_ride().uart);
    if (!events.empty())
        EXPECT_EQ(events, plain_ride().events);
    if (!screenshot.empty())
        EXPECT_TRUE(screenshot == plain_ride().screenshot) << "the panel at 8.5 s";
}

TEST(Gdb, ASessionOnTheRideStopsWatchesStepsAndSeesTheEndWithTheSameRun)
{
    const std::string uart = temp_path("gdb.uart"), events = temp_path("gdb.events"), shot = temp_path("gdb.png");
    BoardUnderGdb board("--until 9s --script " + ride_script() + " --uart " + uart + " --events " + events +
                            " --screenshot 8500ms:" + shot + " " + VELORA_ELF,
                        "session");
    ASSERT_NE(board.port(), 0) << board.err();
    EXPECT_NE(board.err().find("waiting for the debugger"), std::string::npos) << board.err();
    const std::string out = gdb(board.port(),
                                "info registers\n"
                                "break isr_tick\n"
                                "continue\n"
                                "p/x $cpsr & 0x1f\n"
                                "delete\n"
                                "watch dst\n"
                                "continue\n"
                                "stepi\n"
                                "x/wx 0x01e00004\n"
                                "monitor time\n"
                                "monitor interrupts\n"
                                "monitor help\n"
                                "delete\n"
                                "continue\n",
                                "session");
    // Before the first instruction: the boot ROM's reset vector.
    EXPECT_TRUE(std::regex_search(out, std::regex("pc +0x0 +0x0"))) << out;
    for (const char* reg : {"r0 ", "r12 ", "sp ", "lr ", "cpsr "})
        EXPECT_NE(out.find(std::string("\n") + reg), std::string::npos) << reg << " in " << out;
    EXPECT_NE(out.find("Breakpoint 1, isr_tick ()"), std::string::npos) << out;
    EXPECT_NE(out.find("$1 = 0x12"), std::string::npos) << "the tick handler runs in IRQ mode\n" << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Old value = [0-9]+\nNew value = [0-9]+\n"))) << out;
    EXPECT_NE(out.find("wheelTickHandler () at "), std::string::npos) << out;
    // INTPND while the revolution handler runs: timer 4 pending (bit 9).
    std::smatch intpnd;
    ASSERT_TRUE(std::regex_search(out, intpnd, std::regex("0x1e00004:\\s+0x([0-9a-f]{8})"))) << out;
    EXPECT_TRUE(std::stoul(intpnd[1], nullptr, 16) & (1u << 9)) << intpnd[0];
    EXPECT_TRUE(std::regex_search(out, std::regex("simulated time [0-9]+\\.[0-9]+ ms"))) << out;
    EXPECT_NE(out.find("in service: TIMER4"), std::string::npos) << out;
    EXPECT_NE(out.find("monitor commands:"), std::string::npos) << out;
    EXPECT_NE(out.find("exited normally"), std::string::npos) << out;
    EXPECT_EQ(board.wait(), 0) << board.err();
    ASSERT_FALSE(slurp(shot).empty());
    expect_same_run(slurp(uart), slurp(events), slurp(shot));
    EXPECT_NE(slurp(uart).find(" dst = "), std::string::npos) << "the ride got to its revolutions";
}

TEST(Gdb, InAHandlerShowsTheSpsrBankedRegistersDeviceRegistersAndMacros)
{
    const std::string shot = temp_path("monitor.png");
    BoardUnderGdb board("--until 9s --script " + ride_script() + " --uart /dev/null " + VELORA_ELF, "monitor");
    ASSERT_NE(board.port(), 0) << board.err();
    const std::string out = gdb(board.port(),
                                "break isr_tick\n"
                                "continue\n"
                                "info registers\n"
                                "p/x $lr\n"
                                "monitor banked\n"
                                "p/x INTMSK\n"
                                "p/x I_ISPR\n"
                                "monitor regs intc\n"
                                "monitor regs uart0\n"
                                "monitor devices\n"
                                "monitor regs nosuch\n"
                                "monitor screenshot " + shot + "\n"
                                "monitor reset\n"
                                "maintenance flush register-cache\n"
                                "p/x $pc\n"
                                "p/x $cpsr\n"
                                "delete\n"
                                "stepi\n"
                                "p/x $pc\n"
                                "kill\n",
                                "monitor");
    ASSERT_NE(out.find("Breakpoint 1, isr_tick ()"), std::string::npos) << out;
    // In IRQ mode: the SPSR is the interrupted program's CPSR (the main
    // loop, in supervisor mode with IRQ enabled); the banked lr_irq is the
    // lr gdb shows.
    std::smatch spsr, lr, banked;
    ASSERT_TRUE(std::regex_search(out, spsr, std::regex("\nspsr +0x([0-9a-f]+)"))) << out;
    EXPECT_EQ(std::stoul(spsr[1], nullptr, 16) & 0x9f, 0x13u) << spsr[0];
    ASSERT_TRUE(std::regex_search(out, lr, std::regex("\\$1 = 0x([0-9a-f]+)"))) << out;
    ASSERT_TRUE(std::regex_search(out, banked, std::regex("\nirq +r13 0x[0-9a-f]{8}  r14 0x([0-9a-f]{8})  spsr 0x([0-9a-f]{8})")))
        << out;
    EXPECT_EQ(std::stoul(banked[1], nullptr, 16), std::stoul(lr[1], nullptr, 16)) << banked[0];
    EXPECT_EQ(std::stoul(banked[2], nullptr, 16), std::stoul(spsr[1], nullptr, 16)) << banked[0];
    for (const char* mode : {"\nusr/sys  r13 0x", "\nfiq      r8 0x", "\nsvc      r13 0x", "\nabt      r13 0x",
                             "\nund      r13 0x"})
        EXPECT_NE(out.find(mode), std::string::npos) << mode << " in " << out;
    // The register macros of the firmware's headers, and the same value by
    // name and field in the monitor: TICK unmasked and in service.
    std::smatch intmsk, ispr;
    ASSERT_TRUE(std::regex_search(out, intmsk, std::regex("\\$2 = 0x([0-9a-f]+)"))) << out;
    ASSERT_TRUE(std::regex_search(out, ispr, std::regex("\\$3 = 0x([0-9a-f]+)"))) << out;
    EXPECT_FALSE(std::stoul(intmsk[1], nullptr, 16) & (1u << 20)) << intmsk[0];
    EXPECT_NE(out.find(fmt_hex("INTMSK     0x01e0000c = 0x", std::stoul(intmsk[1], nullptr, 16))), std::string::npos)
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("INTMSK .* TICK=0 .* GLOBAL=0"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("I_ISPR .* TICK=1 "))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("ULCON0 +0x01d00000 = 0x00000003 WORD_LENGTH=0x3 STOP_BITS=0")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("intc +0x01e00000-0x01e00fff"))) << out;
    EXPECT_NE(out.find("DEVICE is one of syscfg, uart0, ports"), std::string::npos) << out;
    EXPECT_NE(out.find("panel written to " + shot), std::string::npos) << out;
    EXPECT_NE(slurp(shot).find("PNG"), std::string::npos);
    // After the reset: the reset vector in supervisor mode with IRQ and FIQ
    // off, and the boot code's first instruction steps to its start.
    EXPECT_NE(out.find("$4 = 0x0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("$5 = 0xd3\n"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\\$6 = 0x[1-9a-f][0-9a-f]*\n"))) << out;
    EXPECT_EQ(board.wait(), 6) << board.err();
}

// The trace runs the CPU an instruction at a time: a debugger's
// breakpoints, continues and steps stop at the same instructions as
// without it.
TEST(Gdb, BreakpointsAndStepsStopWhereTheyDoWithoutATrace)
{
    std::string times[2];
    const char* traces[2] = {"", "--trace exec,int --trace-file /dev/null "};
    for (int i = 0; i < 2; ++i) {
        BoardUnderGdb board(std::string("--until 2s --uart /dev/null ") + traces[i] + VELORA_ELF,
                            "traced-" + std::to_string(i));
        ASSERT_NE(board.port(), 0) << board.err();
        const std::string out = gdb(board.port(),
                                    "break lcd_plot\ncontinue\nmonitor time\ncontinue\nmonitor time\n"
                                    "stepi\nmonitor time\ndelete\ncontinue\n",
                                    "traced-" + std::to_string(i));
        for (size_t at = out.find("simulated time"); at != std::string::npos; at = out.find("simulated time", at + 1))
            times[i] += out.substr(at, out.find('\n', at) - at) + "\n";
        EXPECT_EQ(count(times[i], "simulated time"), 3u) << out;
        EXPECT_EQ(board.wait(), 0) << board.err();
    }
    EXPECT_EQ(times[0], times[1]);
}

TEST(Gdb, AttachesToARunAlreadyGoingWithoutHoldingIt)
{
    const std::string uart = temp_path("nowait.uart");
    BoardUnderGdb board("--gdb-no-wait --until 2h --uart " + uart + " " + VELORA_ELF, "nowait");
    ASSERT_NE(board.port(), 0) << board.err();
    EXPECT_NE(board.err().find("running; attach at any time"), std::string::npos) << board.err();
    // The board runs before any debugger comes: the start-up trace is out.
    for (int i = 0; i < 100 && slurp(uart).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(slurp(uart).empty());
    const std::string first = gdb(board.port(), "monitor time\ninfo symbol $pc\ndetach\n", "nowait-1");
    std::smatch t1, t2;
    ASSERT_TRUE(std::regex_search(first, t1, std::regex("simulated time ([0-9]+)\\.[0-9]+ ms"))) << first;
    EXPECT_GT(std::stoul(t1[1]), 0u) << "attached to the run where it was";
    EXPECT_NE(first.find("Remote target) detached"), std::string::npos) << first;
    // Detached, it went on; a second debugger finds it further on.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string second = gdb(board.port(), "monitor time\nkill\n", "nowait-2");
    ASSERT_TRUE(std::regex_search(second, t2, std::regex("simulated time ([0-9]+)\\.[0-9]+ ms"))) << second;
    EXPECT_GT(std::stoul(t2[1]), std::stoul(t1[1]));
    EXPECT_EQ(board.wait(), 6) << board.err();
    EXPECT_EQ(run_board("--headless --gdb-no-wait " + std::string(VELORA_ELF)).code, 2) << "needs --gdb";
}

TEST(Gdb, LoadThenContinueRunsTheNewImageThroughTheBootCode)
{
    // The board holds the trip computer at reset; gdb loads the crash
    // report test program in its place and runs it from the boot code.
    const std::string uart = temp_path("load.uart");
    BoardUnderGdb board("--until 2s --uart " + uart + " " + VELORA_ELF, "load");
    ASSERT_NE(board.port(), 0) << board.err();
    const std::string out = gdb(board.port(),
                                "load\n"
                                "break main\n"
                                "continue\n"
                                "monitor time\n"
                                "p/x $sp\n"
                                "delete\n"
                                "continue\n",
                                "load", VELORA_FAULTS_ELF);
    EXPECT_NE(out.find("Start address 0x0c100000"), std::string::npos) << out;
    EXPECT_NE(out.find("Breakpoint 1, main ()"), std::string::npos) << out;
    EXPECT_NE(out.find("faults.cpp"), std::string::npos) << out;
    // main is reached through the boot code: instructions ran before it and
    // it runs on the boot code's supervisor stack.
    std::smatch n;
    ASSERT_TRUE(std::regex_search(out, n, std::regex("ms, ([0-9]+) instructions"))) << out;
    EXPECT_GT(std::stoul(n[1]), 5u);
    EXPECT_TRUE(std::regex_search(out, std::regex("\\$1 = 0xc7[0-9a-f]{5}\n"))) << out;
    EXPECT_NE(out.find("exited normally"), std::string::npos) << out;
    EXPECT_EQ(board.wait(), 0) << board.err();
    EXPECT_EQ(slurp(uart), "faults: ready\n");
}

TEST(Gdb, ThumbCodeBreaksDisassemblesStepsAndUnwindsOnEveryEngine)
{
    for (const char* engine : {"arm7tdmi", "unicorn", "jit"}) {
        SCOPED_TRACE(engine);
        BoardUnderGdb board(std::string("--cpu ") + engine + " --until 30s " + VELORA_BUILD_DIR + "/thumb.elf",
                            std::string("thumb-") + engine);
        ASSERT_NE(board.port(), 0) << board.err();
        const std::string out = gdb(board.port(),
                                    "break classify\n"
                                    "continue\n"
                                    "x/2i $pc\n"
                                    "p/x $cpsr & 0x20\n"
                                    "stepi\n"
                                    "stepi\n"
                                    "p/x $pc - classify\n"
                                    "bt\n"
                                    "delete\n"
                                    "continue\n",
                                    std::string("thumb-") + engine, std::string(VELORA_BUILD_DIR) + "/thumb.elf");
        EXPECT_NE(out.find("Breakpoint 1, (anonymous namespace)::classify"), std::string::npos) << out;
        // Thumb instructions, from the image's mapping symbols and the T bit.
        EXPECT_TRUE(std::regex_search(out, std::regex("=> 0xc[0-9a-f]+ <[^>]*classify[^>]*>:\\s+movs\\s+r3, #15\n"
                                                      "\\s+0xc[0-9a-f]+ <[^>]*classify[^>]*\\+2>:\\s+push\\s+\\{r4, lr\\}")))
            << out;
        EXPECT_NE(out.find("$1 = 0x20"), std::string::npos) << out;
        EXPECT_NE(out.find("$2 = 0x4"), std::string::npos) << "two steps of two bytes\n" << out;
        EXPECT_TRUE(std::regex_search(out, std::regex("#1 +0x[0-9a-f]+ in [^\n]*case_switch"))) << out;
        EXPECT_TRUE(std::regex_search(out, std::regex("#3 +0x[0-9a-f]+ in main \\(\\)"))) << "through Thumb and ARM frames\n"
                                                                                      << out;
        EXPECT_EQ(board.wait(), 5) << board.err();
    }
}

TEST(Gdb, BreakpointKindsDeviceWatchFinishAndDetachLeaveTheRunAsItWas)
{
    const std::string uart = temp_path("detach.uart");
    BoardUnderGdb board("--until 9s --script " + ride_script() + " --uart " + uart + " " + VELORA_ELF, "detach");
    ASSERT_NE(board.port(), 0) << board.err();
    const std::string out = gdb(board.port(),
                                "tbreak main\n"
                                "continue\n"
                                "break *0x500\n"
                                "continue\n"
                                "p/x $pc\n"
                                "p/x $cpsr & 0x1f\n"
                                "delete\n"
                                "hbreak wheelTickHandler\n"
                                "continue\n"
                                "delete\n"
                                "rwatch *(unsigned int *)0x01d00018\n"
                                "continue\n"
                                "delete\n"
                                "awatch *(unsigned int *)0x01e00024\n"
                                "continue\n"
                                "x/i $pc - 4\n"
                                "delete\n"
                                "break uart0_putint\n"
                                "continue\n"
                                "finish\n"
                                "next\n"
                                "step\n"
                                "delete\n"
                                "detach\n",
                                "detach");
    EXPECT_NE(out.find("Temporary breakpoint 1, main ()"), std::string::npos) << out;
    // The boot ROM's stub of EINT1 (the keypad), where the board enters the
    // interrupt between two runs of the CPU.
    EXPECT_NE(out.find("$1 = 0x500"), std::string::npos) << out;
    EXPECT_NE(out.find("$2 = 0x12"), std::string::npos) << out;
    EXPECT_NE(out.find("Breakpoint 3, wheelTickHandler ()"), std::string::npos) << out;
    // UFSTAT0, read by the UART output; I_ISPC, written by the handler at
    // its end (a debugger's read of the write-only register shows 0).
    EXPECT_TRUE(std::regex_search(out, std::regex("read watchpoint 4: \\*\\(unsigned int \\*\\)0x01d00018\n\n"
                                                  "Value = [0-9]+\n0x[0-9a-f]+ in uart0_putchar")))
        << out;
    // The CPU stops right after the store: the instruction before pc.
    EXPECT_TRUE(std::regex_search(out, std::regex("access \\(read/write\\) watchpoint 5: \\*\\(unsigned int "
                                                  "\\*\\)0x01e00024\n\nValue = 0\n")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\\s+str\\s+r[0-9]+, \\[r[0-9]+, #36\\]"))) << out;
    // finish returns to the caller of uart0_putint, next and step go on in it.
    EXPECT_NE(out.find("Breakpoint 6, uart0_putint (num="), std::string::npos) << out;
    EXPECT_NE(out.find("trazaValor ("), std::string::npos) << out;
    EXPECT_NE(out.find("[Inferior 1 (Remote target) detached]"), std::string::npos) << out;
    EXPECT_EQ(board.wait(), 0) << board.err();
    expect_same_run(slurp(uart), "");
}

TEST(Gdb, MemoryWritesAndKillEndTheBoardWithCodeSix)
{
    BoardUnderGdb board(std::string("--until 9s ") + VELORA_ELF, "kill");
    ASSERT_NE(board.port(), 0) << board.err();
    const std::string out = gdb(board.port(),
                                "set var *(unsigned char *)0x0c7f0000 = 0x5a\n"
                                "x/bx 0x0c7f0000\n"
                                "set var $r3 = 0x1234\n"
                                "p/x $r3\n"
                                "kill\n",
                                "kill");
    EXPECT_TRUE(std::regex_search(out, std::regex("0xc7f0000:\\s+0x5a"))) << out;
    EXPECT_NE(out.find("= 0x1234"), std::string::npos) << out;
    EXPECT_EQ(board.wait(), 6) << board.err();
}

TEST(Gdb, AFatalStopIsASignalThenTheProgramsExitWithCodeFive)
{
    // An undefined instruction is SIGILL, in its mode; a guest error that
    // stops the run SIGSEGV, right after the store.
    struct Case {
        char selector;
        const char* options;
        const char* signal;
        const char* shows;
        const char* says;
    };
    const Case cases[] = {
        {'u', "", "SIGILL", "$1 = 0x1b", "undefined instruction at 0x"},
        {'d', "--stop-on-guest-error ", "SIGSEGV", "$2 = 0x3", "guest error at 0x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        const std::string name = std::string("fault-") + c.selector;   // each its own files
        const std::string in = temp_path(name + ".in");
        write_file(in, std::string(1, c.selector));
        BoardUnderGdb board(std::string("--until 10s ") + c.options + "--uart-in " + in + " " + VELORA_FAULTS_ELF,
                            name);
        ASSERT_NE(board.port(), 0) << board.err();
        const std::string out = gdb(board.port(),
                                    "continue\n"
                                    "p/x $cpsr & 0x1f\n"
                                    "p/x $r0\n"
                                    "continue\n",
                                    name, VELORA_FAULTS_ELF);
        EXPECT_NE(out.find(std::string("Program received signal ") + c.signal), std::string::npos) << out;
        EXPECT_NE(out.find(c.shows), std::string::npos) << out;
        EXPECT_NE(out.find("exited with code 05"), std::string::npos) << out;
        EXPECT_EQ(board.wait(), 5) << board.err();
        EXPECT_NE(board.err().find(c.says), std::string::npos) << board.err();
    }
}

// A word store over a watched byte: the hit is the watched byte, so gdb
// sees its access watchpoint as such.
TEST(Gdb, AnAccessWatchpointOnAByteOfAStoredWordIsReportedAsAnAccessWatchpoint)
{
    const std::string in = temp_path("awatch.in");
    write_file(in, "d");
    BoardUnderGdb board("--until 1s --uart-in " + in + " " + VELORA_FAULTS_ELF, "awatch");
    ASSERT_NE(board.port(), 0) << board.err();
    const std::string out = gdb(board.port(),
                                "awatch *((char *)&fault_stored + 1)\n"
                                "continue\n"
                                "p fault_stored\n"
                                "kill\n",
                                "awatch", VELORA_FAULTS_ELF);
    EXPECT_TRUE(std::regex_search(out, std::regex("access \\(read/write\\) watchpoint 1: \\*\\(\\(char \\*\\)"
                                                  "&fault_stored \\+ 1\\)\n\n(Old value|Value) = ")))
        << out;
    EXPECT_NE(out.find("$1 = 1"), std::string::npos) << "stopped after the first store\n" << out;
    EXPECT_EQ(board.wait(), 6) << board.err();
}

TEST(Gdb, WorksWithTheWindowToo)
{
    const std::string status = temp_path("window-gdb.json");
    BoardUnderGdb board("--until 2s --status " + status + " " + VELORA_ELF, "window", true);
    ASSERT_NE(board.port(), 0) << board.err();
    const std::string out = gdb(board.port(),
                                "break lcd_clear\n"
                                "continue\n"
                                "monitor time\n"
                                "delete\n"
                                "continue\n",
                                "window");
    EXPECT_NE(out.find("Breakpoint 1, lcd_clear ()"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("simulated time [0-9]+\\.[0-9]+ ms"))) << out;
    EXPECT_NE(out.find("exited normally"), std::string::npos) << out;
    EXPECT_EQ(board.wait(), 0) << board.err();
    EXPECT_EQ(board.err().find("no display"), std::string::npos) << "ran in the window\n" << board.err();
    EXPECT_NE(slurp(status).find("\"simulated_ms\": 2000"), std::string::npos) << slurp(status);
}

TEST(Gdb, APatchedInstructionRunsAsPatched)
{
    // The function whose third call stores to the ROM becomes a plain
    // return once it has run twice (its code decoded by the engine): the
    // store never happens.
    const std::string in = temp_path("patch.in");
    write_file(in, "d");
    BoardUnderGdb board("--until 1s --uart-in " + in + " " + VELORA_FAULTS_ELF, "patch");
    ASSERT_NE(board.port(), 0) << board.err();
    const std::string out = gdb(board.port(),
                                "break fault_store\n"
                                "ignore 1 2\n"
                                "continue\n"
                                "p value\n"
                                "set var *(unsigned int *)$pc = 0xe12fff1e\n"
                                "x/i $pc\n"
                                "delete\n"
                                "continue\n",
                                "patch", VELORA_FAULTS_ELF);
    EXPECT_NE(out.find("Breakpoint 1, fault_store"), std::string::npos) << out;
    EXPECT_NE(out.find("$1 = 3"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\\s+bx\\s+lr"))) << out;
    EXPECT_NE(out.find("exited normally"), std::string::npos) << out;
    EXPECT_EQ(board.wait(), 0) << board.err();
    EXPECT_EQ(board.err().find("guest error"), std::string::npos) << board.err();
}

// A client speaking the protocol by hand, for what gdb's batch mode cannot
// do: Ctrl-C while the board runs, packets past the size limit.
class RawClient {
public:
    explicit RawClient(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { close(fd_); }
    bool connected() const { return connected_; }
    void send_raw(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    void packet(const std::string& body)
    {
        unsigned sum = 0;
        for (unsigned char c : body)
            sum += c;
        char tail[4];
        std::snprintf(tail, sizeof tail, "#%02x", sum & 0xff);
        send_raw("$" + body + tail);
    }
    // The next reply packet's body (acks skipped), or "" after 60 s.
    std::string reply()
    {
        for (int i = 0; i < 600; ++i) {
            const size_t start = in_.find('$');
            const size_t hash = start == std::string::npos ? start : in_.find('#', start);
            if (hash != std::string::npos && in_.size() >= hash + 3) {
                const std::string body = in_.substr(start + 1, hash - start - 1);
                in_.erase(0, hash + 3);
                return body;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[8192];
                const ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 0)
                    return "";
                in_.append(buf, size_t(n));
            }
        }
        return "";
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string in_;
};

TEST(GdbProtocol, CtrlCStopsARunningBoardAndOverlongPacketsAreRefused)
{
    BoardUnderGdb board(std::string("--until 1h ") + VELORA_ELF, "raw");
    ASSERT_NE(board.port(), 0) << board.err();
    RawClient gdb(board.port());
    ASSERT_TRUE(gdb.connected());
    gdb.packet("qSupported:swbreak+");
    EXPECT_NE(gdb.reply().find("qXfer:features:read+"), std::string::npos);
    gdb.packet("qXfer:features:read:target.xml:0,fff");
    EXPECT_NE(gdb.reply().find("org.gnu.gdb.arm.core"), std::string::npos);
    gdb.packet("m" + std::string(8000, '0'));
    EXPECT_EQ(gdb.reply(), "E01");
    gdb.packet("m20000000,4");
    EXPECT_EQ(gdb.reply(), "E14") << "nothing at that address";
    gdb.packet("m0c100000,4");
    EXPECT_EQ(gdb.reply().size(), 8u) << "the first word of main";
    // Malformed requests get an error or the empty reply, and the server
    // goes on answering.
    const struct { const char* packet; const char* reply; } bad[] = {
        {"m", "E01"}, {"mzz,4", "E01"}, {"m0c000000", "E01"}, {"M0c000000,4:zz", "E01"},
        {"M0c000000,4:00", "E01"}, {"X0c000000,2:a", "E01"}, {"G00", "E01"}, {"p99", "E01"},
        {"pzz", "E01"}, {"P0=1", "E01"}, {"P99=00000000", "E01"}, {"Z9,0,4", ""}, {"Z0,zz,4", "E01"},
        {"qXfer:features:read:target.xml:zz", "E01"}, {"qRcmd,z", "E01"}, {"qWhatever", ""},
        {"vFrobnicate", ""}, {"", ""}, {"M00000000,4:00000000", "E14"},
    };
    for (const auto& b : bad) {
        gdb.packet(b.packet);
        EXPECT_EQ(gdb.reply(), b.reply) << b.packet;
    }
    gdb.packet("?");
    EXPECT_EQ(gdb.reply(), "S05");
    gdb.packet("c");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gdb.send_raw("\x03");
    EXPECT_EQ(gdb.reply(), "T02");
    gdb.packet("qRcmd," + std::string("74696d65"));   // "time"
    const std::string hex = gdb.reply();
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        text.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(text.rfind("simulated time ", 0), 0u) << text;
    gdb.packet("k");
    EXPECT_EQ(board.wait(), 6) << board.err();
}

TEST(Gdb, BadPortsGetOneLineAndCodeTwo)
{
    // A port another program holds.
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(held, 1), 0);
    socklen_t len = sizeof a;
    getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string busy = std::to_string(ntohs(a.sin_port));
    for (const std::string& port : {std::string("abc"), std::string("70000"), std::string("-1"), busy}) {
        const Result r = run_board("--headless --until 1ms --gdb " + port + " " + VELORA_ELF);
        EXPECT_EQ(r.code, 2) << port << "\n" << r.err;
        EXPECT_EQ(lines(r.err), 1u) << port << "\n" << r.err;
        EXPECT_NE(r.err.find("--gdb " + port), std::string::npos) << r.err;
    }
    close(held);
}

TEST(Vcd, ARideDecodesWithSigrokToTheUartBytesAndConvertsWithVcd2fst)
{
    const std::string vcd = temp_path("ride.vcd"), uart = temp_path("ride.uart"), fst = temp_path("ride.fst");
    const Result r = run_board("--headless --until 9s --script " + ride_script() + " --uart " + uart + " --vcd " +
                               vcd + " " + VELORA_ELF);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string sent = slurp(uart);
    ASSERT_NE(sent.find(" dst = "), std::string::npos);
    // Idle stretches compressed, so that sigrok does not fill seconds of
    // idle line at 1 GHz.
    const std::string decoded = shell("sigrok-cli -I vcd:compress=100000 -i " + vcd +
                                      " -P uart:rx=TXD0:baudrate=115200 -B uart=rx");
    EXPECT_EQ(decoded, sent);
    const std::string text = slurp(vcd);
    EXPECT_NE(text.find("$timescale 1ns $end"), std::string::npos);
    // One TIMER4 in-service pulse per revolution traced, and the second ticks.
    const auto id_of = [&](const std::string& name) {
        std::smatch m;
        std::regex_search(text, m, std::regex("\\$var wire 1 (\\S+) " + name + " \\$end"));
        return m.size() > 1 ? m[1].str() : std::string("?");
    };
    EXPECT_EQ(count(text, "\n1" + id_of("TIMER4") + "\n"), count(sent, " dst = "));
    EXPECT_GE(count(text, "\n1" + id_of("TICK") + "\n"), 3u);
    EXPECT_EQ(count(text, "\n1" + id_of("LCD_ENVID") + "\n"), 1u);
    EXPECT_GE(count(text, "\n0" + id_of("KEYPAD") + "\n"), 7u) << "seven key presses";
    const std::string converted = shell("vcd2fst " + vcd + " " + fst + " && fst2vcd " + fst);
    for (const char* name : {"TXD0", "LED_LEFT", "PB_RIGHT", "SEGS_dp", "TICK", "EINT1"})
        EXPECT_NE(converted.find(std::string(" ") + name + " $end"), std::string::npos) << name << "\n"
                                                                                        << converted.substr(0, 2000);
}

TEST(Vcd, AShortRunDecodesWithThePlainSigrokCommand)
{
    const std::string vcd = temp_path("halt.vcd"), in = temp_path("halt.in");
    write_file(in, "h");
    const Result r = run_board("--headless --until 1s --uart-in " + in + " --vcd " + vcd + " " + VELORA_FAULTS_ELF);
    ASSERT_EQ(r.code, 5) << r.err;
    EXPECT_EQ(shell("sigrok-cli -I vcd -i " + vcd + " -P uart:rx=TXD0:baudrate=115200 -B uart=rx"), r.out);
    EXPECT_EQ(r.out, "faults: ready\n");
}

TEST(Vcd, UartOnesLineIsItsOwnWire)
{
    const std::string vcd = temp_path("uart1.vcd"), in = temp_path("uart1.in"), bin = temp_path("echo1.bin"),
                      out = temp_path("uart1.out");
    write_file(in, "on the second port\n");
    write_file(bin, echo_image(0x01d04000));
    const Result r = run_board("--headless --until 20ms --uart1-in " + in + " --uart1 " + out + " --vcd " + vcd + " " + bin);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(out), "on the second port\n");
    EXPECT_EQ(shell("sigrok-cli -I vcd -i " + vcd + " -P uart:rx=TXD1:baudrate=115200 -B uart=rx"), slurp(out));
    EXPECT_EQ(shell("sigrok-cli -I vcd -i " + vcd + " -P uart:rx=TXD0:baudrate=115200 -B uart=rx"), "");
}

TEST(Vcd, AFileThatCannotBeWrittenIsOneLineAndCodeTwo)
{
    const Result r = run_board(std::string("--headless --until 1ms --vcd /nonexistent/dir/w.vcd ") + VELORA_ELF);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("/nonexistent/dir/w.vcd"), std::string::npos) << r.err;
}

} // namespace
} // namespace velora::test

namespace velora::test {
namespace {

// The board's status file as text once the board has ended.
std::string status_after(BoardUnderGdb& board, const std::string& status, int& code)
{
    code = board.wait();
    return slurp(status);
}

// A client that sends requests and never reads a reply: the server drops it
// (one line) and the run goes on to its end; a SIGTERM during such a flood
// still ends the board with its code and status. The flood is bounded and
// on the loopback interface only.
TEST(GdbProtocol, AClientThatSendsWithoutReadingCannotHoldTheBoard)
{
    for (const bool terminate : {false, true}) {
        const std::string status = temp_path(terminate ? "flood-term.json" : "flood.json");
        std::remove(status.c_str());
        BoardUnderGdb board(std::string("--until ") + (terminate ? "1h" : "3s") + " --uart /dev/null --status " +
                                status + " " + VELORA_ELF,
                            terminate ? "flood-term" : "flood");
        ASSERT_NE(board.port(), 0) << board.err();
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(board.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // 20 000 reads of 2032 bytes each, sent as fast as the board takes
        // them, for at most five seconds.
        std::string requests;
        for (int i = 0; i < 20000; ++i)
            requests += "$m0c100000,7f0#1a";
        size_t sent = 0;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (sent < requests.size() && std::chrono::steady_clock::now() < give_up) {
            const ssize_t n = ::send(fd, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (terminate && sent > 100000) {
                kill(board.pid(), SIGTERM);
                break;
            }
        }
        int code = -1;
        const std::string json = status_after(board, status, code);
        close(fd);
        EXPECT_EQ(code, terminate ? 143 : 0) << board.err();
        EXPECT_NE(json.find(terminate ? "\"simulated_ms\": " : "\"simulated_ms\": 3000.000"), std::string::npos)
            << json;
        if (!terminate) {
            EXPECT_EQ(count(board.err(), "does not read its replies"), 1u) << board.err();
            EXPECT_EQ(lines(board.err()), 2u) << board.err();
        }
    }
}

// A Ctrl-C that arrives while the CPU is held between two requests (gdb
// sends it as it steps past a breakpoint) stops the next resume before a
// single instruction runs; a Ctrl-C while the CPU runs stops it at once.
TEST(GdbProtocol, CtrlCBetweenTwoRequestsStopsTheNextResumeAtOnce)
{
    BoardUnderGdb board(std::string("--until 1h --uart /dev/null ") + VELORA_ELF, "pending-ctrl-c");
    ASSERT_NE(board.port(), 0) << board.err();
    RawClient gdb(board.port());
    ASSERT_TRUE(gdb.connected());
    const auto monitor_time = [&gdb] {
        gdb.packet("qRcmd,74696d65");   // "time"
        const std::string hex = gdb.reply();
        std::string text;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            text.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return text;
    };
    gdb.packet("?");
    EXPECT_EQ(gdb.reply(), "S05");
    gdb.send_raw("\x03");
    gdb.packet("vCont;s:1");
    EXPECT_EQ(gdb.reply(), "T02");
    EXPECT_NE(monitor_time().find(", 0 instructions"), std::string::npos);
    gdb.send_raw("\x03");
    gdb.packet("c");
    EXPECT_EQ(gdb.reply(), "T02");
    EXPECT_NE(monitor_time().find(", 0 instructions"), std::string::npos);
    // Taken once: the next resume runs.
    gdb.packet("s");
    EXPECT_EQ(gdb.reply(), "T05");
    EXPECT_NE(monitor_time().find(", 1 instructions"), std::string::npos);
    gdb.packet("c");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gdb.send_raw("\x03");
    EXPECT_EQ(gdb.reply(), "T02");
    gdb.packet("k");
    EXPECT_EQ(board.wait(), 6) << board.err();
}

// `finish` in an interrupt handler never finds the frame it waits for (the
// handler was entered by the interrupt, not called), so gdb steps past its
// breakpoint in the interrupted code over and over; Ctrl-C stops it there.
TEST(Gdb, CtrlCStopsAFinishOutOfAnInterruptHandler)
{
    BoardUnderGdb board("--until 1h --uart /dev/null --script " + ride_script() + " " + VELORA_ELF, "finish-irq");
    ASSERT_NE(board.port(), 0) << board.err();
    const std::string script = temp_path("finish-irq.gdb"), out = temp_path("finish-irq.out");
    write_file(script, "set pagination off\nset confirm off\ntarget remote :" + std::to_string(board.port()) +
                           "\nbreak wheelTickHandler\ncontinue\ndelete\necho finishing\\n\nfinish\np $cpsr & 0x1f\nkill\n");
    const pid_t gdb = fork();
    if (gdb == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(o, 2);
        execlp("timeout", "timeout", "30", "stdbuf", "-oL", "gdb-multiarch", "-batch", "-nx", "-x", script.c_str(), VELORA_ELF,
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // Until gdb is in the finish, then a few seconds of its stepping.
    for (int i = 0; i < 600 && slurp(out).find("finishing") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    kill(gdb, SIGINT);
    int st = 0;
    waitpid(gdb, &st, 0);
    const std::string text = slurp(out);
    EXPECT_NE(text.find("Breakpoint 1, wheelTickHandler ()"), std::string::npos) << text;
    EXPECT_NE(text.find("Program received signal SIGINT"), std::string::npos) << text;
    // Stopped in the interrupted code, out of IRQ mode.
    EXPECT_TRUE(std::regex_search(text, std::regex("\\$1 = (16|19|31)\n"))) << text;
    EXPECT_EQ(board.wait(), 6) << board.err();
}

} // namespace
} // namespace velora::test
