// Debugging the firmware on the board: crash reports when it faults or
// halts, a session of the real gdb-multiarch on the --gdb server, and VCD
// waveforms read by sigrok-cli and GTKWave's vcd2fst.
#include "command_line.h"

#include <arpa/inet.h>
#include <cstdio>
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
        const std::string cmd = std::string(window ? "SDL_VIDEODRIVER=dummy " : "") + VELORA_BOARD +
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
        {'d', {"data abort at 0x", "(fault_store+0x", ", address 0x0a000000"}, "data abort", "isr_DABORT_dummy"},
        {'p', {"prefetch abort at 0x0a000000", ", address 0x0a000000", "called from main+"}, "prefetch abort",
         "isr_PABORT_dummy"},
        {'u', {"undefined instruction at 0x", "(fault_undefined)", ""}, "undefined instruction", "isr_UNDEF_dummy"},
        {'s', {"software interrupt at 0x", "(fault_swi)", ""}, "software interrupt", "isr_SWI_dummy"},
        {'i', {"unexpected interrupt TICK at 0x", "(fault_tick+0x", ""}, "unexpected interrupt", "isr_TICK_dummy"},
        {'h', {"halt at 0x", "(fault_halt+0x", ""}, "halt", "faults: ready\n"},
    };
    for (const Fault& f : faults) {
        const std::string in = temp_path("fault.in"), status = temp_path("fault.json");
        write_file(in, std::string(1, f.selector));
        const Result r = run_board("--headless --until 60s --uart-in " + in + " --status " + status + " " +
                                   VELORA_FAULTS_ELF);
        SCOPED_TRACE(f.kind);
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
    }
    const std::string status = temp_path("nofault.json");
    const Result r = run_board(std::string("--headless --until 10ms --status ") + status + " " + VELORA_ELF);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(slurp(status).find("\"fault\": null"), std::string::npos) << slurp(status);
}

TEST(CrashReport, TheWindowStopsTheBoardThereToo)
{
    const std::string in = temp_path("window-fault.in"), status = temp_path("window-fault.json");
    write_file(in, "d");
    const Result r = run_board("--until 500ms --uart-in " + in + " --status " + status + " " + VELORA_FAULTS_ELF,
                               "SDL_VIDEODRIVER=dummy");
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("data abort at 0x"), std::string::npos) << r.err;
    // The board stopped at the fault while the window went on to the end.
    EXPECT_EQ(slurp(status).find("\"simulated_ms\": 500"), std::string::npos) << slurp(status);
}

TEST(CrashReport, StatusHoldsTheRegistersOfTheModeAndTheBankedOnes)
{
    const std::string in = temp_path("dabort.in"), status = temp_path("dabort.json");
    write_file(in, "d");
    const Result r = run_board("--headless --until 1s --uart-in " + in + " --status " + status + " " +
                               VELORA_FAULTS_ELF);
    ASSERT_EQ(r.code, 5) << r.err;
    const std::string json = slurp(status);
    // fault_store(3) stores its argument, r0.
    for (const char* s : {"\"symbol\": \"fault_store+0x", "\"address\": \"0x0a000000\"", "\"mode\": \"abt\"",
                          "\"r0\": \"0x00000003\"", "\"lr_abt\": \"0x", "\"spsr_abt\": \"0x", "\"sp\": \"0x",
                          "\"r12\": "})
        EXPECT_NE(json.find(s), std::string::npos) << s << " in " << json;
    // LR_abt is the faulting instruction + 8.
    std::smatch pc, lr;
    ASSERT_TRUE(std::regex_search(json, pc, std::regex("\"pc\": \"0x([0-9a-f]+)\"")));
    ASSERT_TRUE(std::regex_search(json, lr, std::regex("\"lr_abt\": \"0x([0-9a-f]+)\"")));
    EXPECT_EQ(std::stoul(lr[1], nullptr, 16), std::stoul(pc[1], nullptr, 16) + 8);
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

TEST(Gdb, ThumbCodeBreaksDisassemblesStepsAndUnwindsOnBothEngines)
{
    for (const char* engine : {"arm7tdmi", "unicorn"}) {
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
    const std::string in = temp_path("gdb-fault.in");
    write_file(in, "d");
    BoardUnderGdb board("--until 10s --uart-in " + in + " " + VELORA_FAULTS_ELF, "fault");
    ASSERT_NE(board.port(), 0) << board.err();
    const std::string out = gdb(board.port(),
                                "continue\n"
                                "p/x $cpsr & 0x1f\n"
                                "p/x $lr\n"
                                "continue\n",
                                "fault", VELORA_FAULTS_ELF);
    EXPECT_NE(out.find("Program received signal SIGSEGV"), std::string::npos) << out;
    EXPECT_NE(out.find("$1 = 0x17"), std::string::npos) << "stopped in abort mode\n" << out;
    EXPECT_NE(out.find("exited with code 05"), std::string::npos) << out;
    EXPECT_EQ(board.wait(), 5) << board.err();
    EXPECT_NE(board.err().find("data abort at 0x"), std::string::npos) << board.err();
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
    // The function whose third call aborts becomes a plain return once it
    // has run twice (its code decoded by the engine): the run goes on.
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

TEST(Vcd, AFileThatCannotBeWrittenIsOneLineAndCodeTwo)
{
    const Result r = run_board(std::string("--headless --until 1ms --vcd /nonexistent/dir/w.vcd ") + VELORA_ELF);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("/nonexistent/dir/w.vcd"), std::string::npos) << r.err;
}

} // namespace
} // namespace velora::test
