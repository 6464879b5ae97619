// The velora-board command line: a contract that users' scripts rely on.
#include "command_line.h"
#include "fixture.h"
#include "host/png_image.h"
#include "host/time_arg.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace velora::test {
namespace {

TEST(TimeArgument, ParsesNumbersWithUnits)
{
    const struct { const char* text; std::optional<Picos> value; } cases[] = {
        {"1500ms", 1500 * kPicosPerMs}, {"2.5s", 2500 * kPicosPerMs}, {"90s", 90 * kPicosPerSecond},
        {"2h", 7200 * kPicosPerSecond}, {"1m", 60 * kPicosPerSecond}, {"0s", 0},
        {"0.001ms", kPicosPerUs},
        {"", std::nullopt}, {"5", std::nullopt}, {"s", std::nullopt}, {"1.s", std::nullopt},
        {".5s", std::nullopt}, {"-1s", std::nullopt}, {"1 s", std::nullopt}, {"1sec", std::nullopt},
        {"1e3ms", std::nullopt}, {"99999999999999999999h", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_time(c.text), c.value) << c.text;
}

TEST(Cli, RunsTheImageUntilTheGivenTime)
{
    const std::string status = temp_path("status.json"), uart = temp_path("uart.txt");
    const Result r = run_board(std::string("--headless --until 4s --uart ") + uart + " --status " + status +
                               " " + VELORA_ELF);
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string json = slurp(status);
    for (const char* key : {"\"simulated_ms\": 4000.0", "\"instructions\": ", "\"wall_ms\": ", "\"segs\": ",
                            "\"leds\": {\"left\": "})
        EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
    EXPECT_FALSE(slurp(uart).empty()) << "the firmware talks on UART0";
}

TEST(Cli, EveryCpuEngineRunsTheSameBoot)
{
    // The same four seconds on each engine: the status names the engine,
    // UART0 sends the same bytes and the same instructions run: each charges
    // each instruction and stops at the first one at or after the end.
    std::string uarts[3];
    uint64_t counts[3] = {};
    const char* engines[3] = {"arm7tdmi", "unicorn", "jit"};
    for (int i = 0; i < 3; ++i) {
        const std::string status = temp_path(std::string("status-") + engines[i] + ".json");
        const std::string uart = temp_path(std::string("uart-") + engines[i] + ".txt");
        const Result r = run_board(std::string("--headless --cpu ") + engines[i] + " --until 4s --uart " + uart +
                                   " --status " + status + " " + VELORA_ELF);
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string json = slurp(status);
        EXPECT_NE(json.find(std::string("\"cpu\": \"") + engines[i] + "\""), std::string::npos) << json;
        const size_t at = json.find("\"instructions\": ");
        ASSERT_NE(at, std::string::npos) << json;
        counts[i] = std::stoull(json.substr(at + std::strlen("\"instructions\": ")));
        uarts[i] = slurp(uart);
    }
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(uarts[0], uarts[i]) << engines[i];
        EXPECT_EQ(counts[0], counts[i]) << engines[i];
    }
}

TEST(Cli, BadInputsGetOneLineAndTheirExitCode)
{
    const std::string text = temp_path("not-an-image.txt");
    write_file(text, "this is not a firmware image\n");
    const std::string arm_obj = temp_path("wrong.elf");
    // An ELF header for another machine (x86-64).
    std::string elf(64, '\0');
    elf.replace(0, 4, "\x7f" "ELF");
    elf[4] = 2; elf[5] = 1; elf[6] = 1; elf[16] = 2; elf[18] = 62;
    write_file(arm_obj, elf);
    const struct { std::string args; int code; const char* names; } cases[] = {
        {"--frobnicate " VELORA_ELF, 2, "--frobnicate"},
        {"--until soon " VELORA_ELF, 2, "soon"},
        {"--until 10 " VELORA_ELF, 2, "10"},
        {"--key-bounce lots " VELORA_ELF, 2, "--key-bounce"},
        {"--headless", 2, "IMAGE"},
        {"--headless /nonexistent/velora.elf", 2, "/nonexistent/velora.elf"},
        {"--uart-in /nonexistent/in.txt " VELORA_ELF, 2, "/nonexistent/in.txt"},
        {"--uart /nonexistent/dir/out " VELORA_ELF, 2, "/nonexistent/dir/out"},
        {"--headless --until 1ms " + arm_obj, 3, "ARM"},
        {"--cpu z80 " VELORA_ELF, 2, "z80"},
    };
    for (const auto& c : cases) {
        const Result r = run_board(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.err;
        EXPECT_EQ(lines(r.err), 1u) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.names), std::string::npos) << c.args << "\n" << r.err;
    }
}

TEST(Cli, WallpapersTheBootCodeCannotShowAreRefused)
{
    // A directory with copies of the good pictures, one of them spoilt.
    const std::string good = slurp(std::string(VELORA_WALLPAPERS) + "/foto.bmp");
    ASSERT_GE(good.size(), 118u + 38400u);
    const auto with_foto = [&](const std::string& name, const std::string& foto) {
        const std::string dir = temp_path(name);
        std::filesystem::create_directories(dir);
        for (const char* w : {"sby", "sbyneg", "fotopeq"})
            std::filesystem::copy_file(std::string(VELORA_WALLPAPERS) + "/" + w + ".bmp", dir + "/" + w + ".bmp",
                                       std::filesystem::copy_options::overwrite_existing);
        if (!foto.empty())
            write_file(dir + "/foto.bmp", foto);
        return dir;
    };
    std::string eight_bits = good;
    eight_bits[28] = 8;
    std::string too_small = good;
    too_small[18] = char(160);
    // Headers that lie: the pixels "at" offset 0 (the headers themselves),
    // no info header, seven colour planes.
    std::string offset_zero = good;
    offset_zero.replace(10, 4, std::string(4, '\0'));
    std::string no_info = good;
    no_info.replace(14, 4, std::string(4, '\0'));
    std::string seven_planes = good;
    seven_planes[26] = 7;
    std::string in_headers = good;
    in_headers[10] = 40;   // inside the 40-byte info header
    const struct { std::string dir; int code; const char* says; } cases[] = {
        {with_foto("wp-missing", ""), 2, "foto.bmp: cannot open"},
        {with_foto("wp-text", "not a picture"), 3, "not a BMP file"},
        {with_foto("wp-8bit", eight_bits), 3, "not 4 bits per pixel"},
        {with_foto("wp-small", too_small), 3, "not a 320 x 240"},
        {with_foto("wp-short", good.substr(0, 20000)), 3, "past the end of the file"},
        {with_foto("wp-offset0", offset_zero), 3, "offset 0 lies inside the headers"},
        {with_foto("wp-inside", in_headers), 3, "offset 40 lies inside the headers (54 bytes)"},
        {with_foto("wp-noinfo", no_info), 3, "unknown info header size 0"},
        {with_foto("wp-planes", seven_planes), 3, "7 colour planes"},
        {"/nonexistent/wallpapers", 2, "/nonexistent/wallpapers/"},
    };
    for (const auto& c : cases) {
        const Result r = run_board("--headless --until 1ms --wallpapers " + c.dir + " " + VELORA_ELF);
        EXPECT_EQ(r.code, c.code) << c.dir << "\n" << r.err;
        EXPECT_EQ(lines(r.err), 1u) << c.dir << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.dir << "\n" << r.err;
    }
}

TEST(Cli, AnImageThatIsNoImageStopsWithCodeThree)
{
    // A raw binary is loaded as it is; an empty file is no image at all.
    const std::string empty = temp_path("empty.bin");
    write_file(empty, "");
    const Result r = run_board("--headless --until 1ms " + empty);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("empty"), std::string::npos) << r.err;
}

TEST(Cli, UnrecoverableCpuStateNamesTheAddress)
{
    // A raw image that points the undefined-instruction slot at an
    // undefined instruction, then runs it: every exception entry faults
    // again at once.
    const uint32_t words[] = {
        0xe59f0008,   // ldr r0, [pc, #8]    -> slot address 0x0c7fff04
        0xe59f1008,   // ldr r1, [pc, #8]    -> 0x0c10000c
        0xe5801000,   // str r1, [r0]        pISR_UNDEF
        0xe7f000f0,   // 0x0c10000c: undefined
        0x0c7fff04,
        0x0c10000c,
    };
    const std::string bin = temp_path("loop.bin");
    write_file(bin, std::string(reinterpret_cast<const char*>(words), sizeof words));
    const Result r = run_board("--headless --until 100ms " + bin);
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("0x0c10000c"), std::string::npos) << r.err;
}

TEST(Cli, UartInputArrivesAndOutputIsByteForByte)
{
    const std::string bin = temp_path("echo.bin"), in = temp_path("in.bin"), out = temp_path("out.bin");
    write_file(bin, echo_image());
    std::string bytes = "hello\r\nw\xf3rld\n";
    bytes.push_back('\0');
    bytes += "\xff end";
    write_file(in, bytes);
    const Result r = run_board("--headless --until 100ms --uart-in " + in + " --uart " + out + " " + bin);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(out), bytes);
}

TEST(Cli, EachPortHasItsFilesAndItsTerminalsLine)
{
    const std::string echo0 = temp_path("echo0.bin"), echo1 = temp_path("echo1.bin"), in = temp_path("in1.bin"),
                      out = temp_path("out1.bin");
    write_file(echo0, echo_image());
    write_file(echo1, echo_image(0x01d04000));
    const std::string bytes = "second port\r\n";
    write_file(in, bytes);
    const Result one = run_board("--headless --until 50ms --uart1-in " + in + " --uart1 " + out + " " + echo1);
    EXPECT_EQ(one.code, 0) << one.err;
    EXPECT_EQ(slurp(out), bytes) << "UART1 echoes through its own files";
    EXPECT_EQ(one.out, "") << "nothing on UART0";
    EXPECT_EQ(one.err, "");

    // The firmware sets 114286 8N1 (0.8 % off 115200): a terminal set
    // otherwise reads garbage, and the board says so once.
    // (7E1 both ways comes back whole: the port takes the parity bit as
    // bit 7 and sends it back there.)
    const struct { const char* line; const char* told; bool garbled; } cases[] = {
        {"9600,8N1", "expects 9600 8N1", true}, {"115200,7E1", "expects 115200 7E1", false},
        {"57600,8N1", "expects 57600 8N1", true}, {"230400,8N1", "expects 230400 8N1", true},
    };
    for (const auto& c : cases) {
        const Result r = run_board("--headless --until 50ms --uart-line " + std::string(c.line) + " --uart-in " + in +
                                   " " + echo0);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out != bytes, c.garbled) << c.line << ": " << r.out;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("UART0: the firmware programmed 114286 8N1"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
    }
    const Result fine = run_board("--headless --until 50ms --uart-line 115200,8N1 --uart-in " + in + " " + echo0);
    EXPECT_EQ(fine.out, bytes);
    EXPECT_EQ(fine.err, "");
}

TEST(Cli, EventsAndStatusShowTheSegmentDisplay)
{
    const uint32_t words[] = {
        0xe59f0014,   // ldr r0, [pc, #20] -> SEGS
        0xe3a01075,   // mov r1, #0x75
        0xe5c01000,   // strb r1, [r0]
        0xe59f000c,   // ldr r0, [pc, #12] -> WTCON
        0xe3a01000,   // mov r1, #0
        0xe5801000,   // str r1, [r0]: the watchdog off
        0xeafffffe,   // b .
        0x02140000,
        0x01d30000,
    };
    const std::string bin = temp_path("segs.bin"), events = temp_path("events.txt"),
                      status = temp_path("st.json");
    write_file(bin, std::string(reinterpret_cast<const char*>(words), sizeof words));
    const Result r = run_board("--headless --until 10ms --events " + events + " --status " + status + " " + bin);
    // The image halts (b . with IRQ and FIQ off, as the boot code enters
    // it, and the watchdog off): the run stops there with its own code.
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_NE(r.err.find("halt at 0x0c100018"), std::string::npos) << r.err;
    const std::string ev = slurp(events);
    EXPECT_NE(ev.find(" segs 0x75\n"), std::string::npos) << ev;
    EXPECT_NE(slurp(status).find("\"segs\": 117"), std::string::npos) << slurp(status);
}

TEST(Cli, VersionIsOneLine)
{
    const Result r = run_board("--version");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lines(r.out), 1u) << r.out;
    EXPECT_EQ(r.out.rfind("velora-board ", 0), 0u) << r.out;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(r.out[13]))) << r.out;
}

// The run ends exactly at --until: what is due then happens (a screenshot
// at 0s with --until 0s is written), what is due a microsecond later does
// not (the key stays up).
TEST(Cli, TheRunEndsExactlyAtItsEndTime)
{
    const std::string shot = temp_path("at-zero.png");
    std::remove(shot.c_str());
    const Result zero = run_board("--headless --until 0s --uart /dev/null --screenshot 0s:" + shot + " " + VELORA_ELF);
    EXPECT_EQ(zero.code, 0) << zero.err;
    EXPECT_EQ(read_png(shot).grey.size(), 320u * 240u);

    const std::string script = temp_path("edge.txt"), status = temp_path("edge.json");
    write_file(script, "1s key 5 down\n1000.001ms key 6 down\n");
    for (const char* until : {"1s", "1000.001ms"}) {
        const Result r = run_board(std::string("--headless --until ") + until + " --uart /dev/null --script " +
                                   script + " --status " + status + " " + VELORA_ELF);
        EXPECT_EQ(r.code, 0) << r.err;
        const char* keys = until == std::string("1s") ? "\"keys\": [\"5\"]" : "\"keys\": [\"5\", \"6\"]";
        EXPECT_NE(slurp(status).find(keys), std::string::npos) << until << ": " << slurp(status);
    }
}

// An installed board program finds its wallpapers and runs the installed
// image.
TEST(Cli, InstalledProgramRunsWithItsWallpapers)
{
    const std::string prefix = temp_path("install");
    std::filesystem::remove_all(prefix);
    const std::string install = "cmake --install " + std::string(VELORA_BUILD_DIR) + " --prefix " + prefix +
                                " >/dev/null 2>&1";
    ASSERT_EQ(std::system(install.c_str()), 0) << install;
    for (const char* file : {"/bin/velora-board", "/share/velora/velora.elf", "/share/velora/wallpapers/foto.bmp"})
        EXPECT_TRUE(std::filesystem::exists(prefix + file)) << file;
    const std::string status = temp_path("installed.json"), out = temp_path("installed.out");
    const std::string run = prefix + "/bin/velora-board --headless --until 1500ms --uart /dev/null --status " +
                            status + " " + prefix + "/share/velora/velora.elf >" + out + " 2>&1 </dev/null";
    const int rc = std::system(run.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0) << slurp(out);
    // The start-up picture (a wallpaper) is on the panel by then.
    EXPECT_NE(slurp(status).find("\"lcd_on\": true"), std::string::npos) << slurp(status);
    std::filesystem::remove_all(prefix);
}

} // namespace
} // namespace velora::test
