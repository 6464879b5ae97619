// The execution trace (--trace exec,int,guest,io): what each kind shows, on
// the real firmware and small raw images, that a trace leaves the run as it
// was, and its bad inputs.
#include "command_line.h"
#include "debug/trace.h"

#include <map>
#include <regex>
#include <sstream>
#include <vector>

namespace velora::test {
namespace {

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The demo ride's inputs, its screenshots sent to the temporary directory.
std::string ride_script()
{
    const std::string path = temp_path("ride.script");
    std::string text = slurp(std::string(VELORA_SOURCE_DIR) + "/scripts/demo-ride.script");
    for (size_t at; (at = text.find("build/demo/")) != std::string::npos;)
        text.replace(at, 11, temp_path("shot-"));
    write_file(path, text);
    return path;
}

TEST(Trace, ExecShowsEveryInstructionWithItsFunctionAndDisassembly)
{
    const std::string trace = temp_path("exec.txt"), uart = temp_path("exec-uart.txt");
    const Result r = run_board("--headless --until 1ms --uart " + uart + " --trace exec --trace-file " + trace + " " +
                               VELORA_ELF);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto lines = split_lines(slurp(trace));
    ASSERT_GT(lines.size(), 100u);
    // The boot code's reset vector first, at time 0; the next instruction
    // when the branch has taken its 2S+1N cycles, each a word fetched from
    // the 16-bit boot ROM at the chip's reset access time (84 cycles at
    // 64 MHz).
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"( +0\.000000 ms  exec 0x00000000 - +[0-9a-f]{8} +b #0x[0-9a-f]+)")))
        << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(^ +0\.001312 ms  exec 0x00000[0-9a-f]{3} )"))) << lines[1];
    // main's first instruction by name, with its word and its disassembly.
    const std::regex main_first(R"( +[0-9.]+ ms  exec 0x0c100000 main\+0x0 +e92d[0-9a-f]{4} +push \{.*lr\})");
    const auto at = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return std::regex_match(l, main_first); });
    ASSERT_NE(at, lines.end()) << "main's first instruction";
    EXPECT_NE(at[1].find("exec 0x0c100004 main+0x4 "), std::string::npos) << at[1];
    // The traced run is the run: one line per instruction the status counts.
    const std::string status = temp_path("exec-status.json");
    const Result plain = run_board("--headless --until 1ms --uart /dev/null --status " + status + " " + VELORA_ELF);
    ASSERT_EQ(plain.code, 0);
    const std::string json = slurp(status);
    const size_t key = json.find("\"instructions\": ");
    EXPECT_EQ(std::to_string(lines.size()), json.substr(key + 16, json.find(',', key) - key - 16));
}

TEST(Trace, ExecIsTheSameOnEveryEngineAndARangeKeepsOnlyItsPart)
{
    std::string traces[3];
    const char* engines[3] = {"arm7tdmi", "unicorn", "jit"};
    for (int i = 0; i < 3; ++i) {
        const std::string trace = temp_path(std::string("range-") + engines[i] + ".txt");
        const Result r = run_board(std::string("--headless --cpu ") + engines[i] +
                                   " --until 30ms --uart /dev/null --trace exec --trace-range main-0x0c100fff "
                                   "--trace-file " + trace + " " + VELORA_ELF);
        ASSERT_EQ(r.code, 0) << r.err;
        traces[i] = slurp(trace);
    }
    EXPECT_EQ(traces[0], traces[1]);
    EXPECT_EQ(traces[0], traces[2]);
    const auto lines = split_lines(traces[0]);
    ASSERT_FALSE(lines.empty());
    for (const std::string& l : lines) {
        const size_t pc = l.find("exec 0x") + 7;
        ASSERT_GE(l.substr(pc, 8), "0c100000") << l;
        ASSERT_LE(l.substr(pc, 8), "0c100fff") << l;
    }
    EXPECT_NE(lines[0].find("main+0x0"), std::string::npos) << lines[0];
    // A lone function name is that function.
    const Result r = run_board(std::string("--headless --until 30ms --uart /dev/null --trace exec --trace-range main ") +
                               VELORA_ELF);
    ASSERT_EQ(r.code, 0);
    for (const std::string& l : split_lines(r.err))
        ASSERT_NE(l.find(" main+0x"), std::string::npos) << l;
}

TEST(Trace, IntShowsARidesTimerInterruptsAndTheirReturns)
{
    const std::string script = ride_script(), trace = temp_path("int.txt");
    const std::string traced_uart = temp_path("int-uart.txt"), plain_uart = temp_path("plain-uart.txt");
    const std::string args = "--headless --until 26s --script " + script + " ";
    const Result r = run_board(args + "--uart " + traced_uart + " --trace int --trace-file " + trace + " " + VELORA_ELF);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(run_board(args + "--uart " + plain_uart + " " + VELORA_ELF).code, 0);
    EXPECT_EQ(slurp(traced_uart), slurp(plain_uart)) << "the trace leaves the run as it was";

    const std::regex entry(R"( *([0-9.]+) ms  int irq (\w+) in irq, from 0x([0-9a-f]{8})( \(\S+\))? in (\w+))");
    const std::regex ret(R"( *([0-9.]+) ms  int return from irq at 0x[0-9a-f]{8} \((\w+)\+0x[0-9a-f]+\) to 0x([0-9a-f]{8})( \(\S+\))? in (\w+))");
    std::map<std::string, int> taken;
    std::vector<std::string> open;   // interrupted pcs, innermost last
    int returns = 0;
    for (const std::string& l : split_lines(slurp(trace))) {
        std::smatch m;
        if (std::regex_match(l, m, entry)) {
            ++taken[m[2]];
            open.push_back(m[3]);
        } else if (std::regex_match(l, m, ret)) {
            ASSERT_FALSE(open.empty()) << "a return without an entry: " << l;
            EXPECT_EQ(m[3], open.back()) << "returns where it was interrupted: " << l;
            open.pop_back();
            ++returns;
        } else {
            ADD_FAILURE() << "not an interrupt line: " << l;
        }
    }
    // Riding: the wheel's revolutions (timer 4) and the clock's tick, the
    // keypad's line during the set-up.
    EXPECT_GE(taken["TIMER4"], 5);
    EXPECT_GE(taken["TICK"], 3);
    EXPECT_GE(taken["EINT1"], 20);
    EXPECT_LE(open.size(), 1u);
    EXPECT_GE(returns, taken["TIMER4"] + taken["TICK"] + taken["EINT1"] - 1);
}

TEST(Trace, IoNamesEachRegisterAndGuestShowsTheReports)
{
    // Sets UART0 up and echoes what it receives; then a store to IICCON, a
    // register of a block the board does not model.
    const std::string image = temp_path("io.bin"), in = temp_path("io-in.txt");
    std::string bytes = echo_image();
    write_file(image, bytes);
    write_file(in, "A");
    const Result r = run_board("--headless --until 2ms --uart /dev/null --uart-in " + in + " --trace io " + image);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* line : {"io write ULCON0 0x00000003 (0x01d00000, 4 bytes)",
                             "io write UBRDIV0 0x00000022 (0x01d00028, 4 bytes)",
                             "io read  UFSTAT0 0x00000000 (0x01d00018, 4 bytes)",
                             "io read  URXH0 0x00000041 (0x01d00024, 4 bytes)",
                             "io write UTXH0 0x00000041 (0x01d00020, 4 bytes)"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << " in\n" << r.err.substr(0, 2000);
    // Every poll of the receive count shows, a read a loop iteration.
    EXPECT_GT(std::count(r.err.begin(), r.err.end(), 'F'), 10);

    const std::string guest = temp_path("guest.bin"), trace = temp_path("guest.txt");
    write_file(guest, arm_words({
                          0xe59f000c,   // ldr r0, [pc, #12]  -> IICCON
                          0xe3a01007,   // mov r1, #7
                          0xe5801000,   // str r1, [r0]
                          0xe1a00000,   // 1: mov r0, r0
                          0xeafffffd,   // b 1b
                          0x01d60000,
                      }));
    const Result g = run_board("--headless --until 1ms --uart /dev/null --trace guest --trace-file " + trace + " " + guest);
    ASSERT_EQ(g.code, 0) << g.err;
    const std::string t = slurp(trace);
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(^ +0\.0[0-9]+ ms  not modelled: .*0x7)"))) << t;
    EXPECT_NE(g.err.find("not modelled"), std::string::npos) << "stderr keeps its line: " << g.err;
}

// A program that never feeds the watchdog: the reset it causes is in the
// interrupt trace, where the CPU was.
TEST(Trace, IntShowsAWatchdogReset)
{
    const std::string image = temp_path("spin.bin");
    write_file(image, arm_words({0xe1a00000, 0xeafffffd}));   // 1: mov r0, r0; b 1b
    const Result r = run_board("--headless --until 1200ms --uart /dev/null --trace int " + image);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"( *10[0-9]{2}\.[0-9]+ ms  int reset by the watchdog, from 0x0c10000[04] in svc\n)")))
        << r.err;
}

// The CPSR's T bit picks the instruction set: the same bytes read as ARM
// and as Thumb (a 16-bit instruction, then a 32-bit BL pair).
TEST(Trace, ExecDisassemblesThumbCodeInThumbState)
{
    Board board;
    const uint32_t at = Board::kImageBase + 0x1000;
    board.load_bytes(at, arm_words({0xe3a00001, 0x21052001, 0xf800f000}), "code");
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        TraceOptions options;
        options.exec = true;
        Tracer tracer(board, options, out);
        tracer.instruction(at, uint32_t(ArmMode::SVC), 0);
        tracer.instruction(at + 4, uint32_t(ArmMode::SVC) | kCpsrT, 0);
        tracer.instruction(at + 6, uint32_t(ArmMode::SVC) | kCpsrT, 0);
        tracer.instruction(at + 8, uint32_t(ArmMode::SVC) | kCpsrT, 0);
    }
    std::rewind(out);
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;)
        text.push_back(char(c));
    std::fclose(out);
    const auto lines = split_lines(text);
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(exec 0x0c101000 - +e3a00001 +mov r0, #1$)"))) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(exec 0x0c101004 - +2001 +movs r0, #1$)"))) << lines[1];
    EXPECT_TRUE(std::regex_search(lines[2], std::regex(R"(exec 0x0c101006 - +2105 +movs r1, #5$)"))) << lines[2];
    EXPECT_TRUE(std::regex_search(lines[3], std::regex(R"(exec 0x0c101008 - +f000 f800 +bl #0xc10100c$)"))) << lines[3];
}

TEST(Trace, BadInputGetsOneLineAndExitCode2)
{
    const std::string elf = VELORA_ELF, uart = temp_path("bad-uart.txt");
    const struct {
        std::string args, quoted;
    } cases[] = {
        {"--trace exec,bogus " + elf, "bogus"},
        {"--trace-range main " + elf, "needs --trace"},
        {"--trace int --trace-range main " + elf, "exec only"},
        {"--trace exec --trace-range nosuch " + elf, "no function 'nosuch'"},
        {"--trace exec --trace-range 0x20-0x10 " + elf, "ends before"},
        {"--trace exec --trace-range 0xzz-main " + elf, "not an address"},
        {"--trace exec --events " + uart + " --trace-file " + uart + " " + elf, "same file"},
        {"--trace exec --trace-file /nonexistent/t.txt " + elf, "/nonexistent/t.txt"},
        {"--trace exec --trace-file /dev/full " + elf, "/dev/full"},
    };
    for (const auto& c : cases) {
        const Result r = run_board("--headless --until 20ms --uart /dev/null " + c.args);
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.err;
        EXPECT_EQ(lines(r.err), 1u) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.quoted), std::string::npos) << c.args << "\n" << r.err;
    }
}

} // namespace
} // namespace velora::test
