// The board program under bad input: every case gets one line on stderr
// naming what is wrong and its documented exit code, and nothing crashes,
// hangs or eats memory. Files that never end (/dev/zero), files that cannot
// be written (/dev/full), directories, images outside the boot code's image
// area and wallpapers beyond their slots.
#include "command_line.h"
#include "host/excerpt.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace velora::test {
namespace {

namespace fs = std::filesystem;

// A minimal ARM executable ELF with one loadable segment at `address`:
// `file_bytes` of branch-to-self instructions, `mem_bytes` in memory.
std::string arm_elf(uint32_t address, uint32_t file_bytes, uint32_t mem_bytes)
{
    std::string e(52 + 32, '\0');
    const auto put16 = [&e](size_t at, uint16_t v) { std::memcpy(&e[at], &v, 2); };
    const auto put32 = [&e](size_t at, uint32_t v) { std::memcpy(&e[at], &v, 4); };
    e.replace(0, 4, "\x7f" "ELF");
    e[4] = 1; e[5] = 1; e[6] = 1;                 // 32-bit, little-endian, version 1
    put16(16, 2); put16(18, 40); put32(20, 1);    // executable, ARM
    put32(24, address); put32(28, 52);            // entry, program headers
    put32(36, 0x05000000);
    put16(40, 52); put16(42, 32); put16(44, 1); put16(46, 40);
    put32(52, 1); put32(56, 84);                  // PT_LOAD from offset 84
    put32(60, address); put32(64, address); put32(68, file_bytes); put32(72, mem_bytes);
    put32(76, 7); put32(80, 4);
    for (uint32_t i = 0; i < file_bytes / 4; ++i)
        e += arm_words({0xeafffffe});
    return e;
}

// A wallpaper directory with copies of the good pictures and `foto` as given.
std::string wallpapers_with_foto(const std::string& name, const std::string& foto)
{
    const std::string dir = temp_path(name);
    fs::create_directories(dir);
    for (const char* w : {"sby", "sbyneg", "fotopeq"})
        fs::copy_file(std::string(VELORA_WALLPAPERS) + "/" + w + ".bmp", dir + "/" + w + ".bmp",
                      fs::copy_options::overwrite_existing);
    std::error_code ec;
    fs::remove(dir + "/foto.bmp", ec);
    if (foto == "/dev/zero")
        fs::create_symlink("/dev/zero", dir + "/foto.bmp");
    else
        write_file(dir + "/foto.bmp", foto);
    return dir;
}

// Runs the board with a shell redirection of its own for stdout.
Result run_board_with_stdout(const std::string& args, const std::string& stdout_redirect)
{
    const std::string err = temp_path("err");
    const std::string cmd = std::string(VELORA_BOARD) + " " + args + " " + stdout_redirect + " 2>" + err +
                            " </dev/null";
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", slurp(err)};
}

TEST(BadInput, EachGetsOneLineAndItsExitCode)
{
    const std::string elf = VELORA_ELF;
    const std::string echo = temp_path("echo.bin"), input = temp_path("input.txt");
    write_file(echo, echo_image());
    const std::string echo1 = temp_path("echo1.bin");
    write_file(echo1, echo_image(0x01d04000));
    write_file(input, std::string(2000, 'x'));
    const std::string text = temp_path("text.bin"), zeros = temp_path("zeros.bin"), erased = temp_path("erased.bin"),
                      huge_raw = temp_path("huge.bin");
    write_file(text, "this is not a firmware image\n");
    write_file(zeros, std::string(4096, '\0'));
    write_file(erased, std::string(64, '\xff'));
    write_file(huge_raw, echo_image() + std::string(0x110000, '\x01'));
    const std::string past = temp_path("past.elf"), below = temp_path("below.elf"), no_entry = temp_path("noentry.elf"),
                      bss_entry = temp_path("bss.elf");
    write_file(past, arm_elf(0x0c100000, 0x100, 0x110004));     // memory runs into the wallpapers
    write_file(below, arm_elf(0x0c0ff000, 0x2000, 0x2000));     // starts below the image area
    write_file(no_entry, arm_elf(0x0c180000, 0x100, 0x100));    // nothing at the entry address
    write_file(bss_entry, arm_elf(0x0c100000, 0, 0x1000));      // only zeros at the entry address
    std::string bmp = slurp(std::string(VELORA_WALLPAPERS) + "/foto.bmp");
    ASSERT_GE(bmp.size(), 118u + 38400u);
    std::string beyond_slot = bmp.substr(0, 118) + std::string(0xc000 + 38400 - 118, '\0');
    beyond_slot[10] = char(0x00); beyond_slot[11] = char(0xc0);  // pixels from 0xc000: past the 64 KiB slot
    const std::string dir = temp_path("a-directory");
    fs::create_directories(dir);
    const std::string same = temp_path("same.txt");
    const std::string junk_script = temp_path("junk.txt");
    write_file(junk_script, "1s key " + std::string(5000, '\x01') + " down\n");

    const std::string echo_args = "--headless --until 100ms --uart-in " + input + " ";
    const struct { std::string args; int code; std::string names; } cases[] = {
        // Files that never end.
        {"--headless --until 1s --uart /dev/null --uart-in /dev/zero " + elf, 2, "/dev/zero"},
        {"--headless --until 1s --uart /dev/null --script /dev/zero " + elf, 2, "/dev/zero"},
        {"--headless --until 1s --uart /dev/null --uart1-in /dev/zero " + elf, 2, "/dev/zero"},
        {"--headless --until 1s --uart /dev/null /dev/zero", 3, "/dev/zero"},
        {"--headless --until 1s --uart /dev/null --wallpapers " + wallpapers_with_foto("wp-zero", "/dev/zero") + " " +
             elf, 3, "foto.bmp"},
        // Outputs that cannot be written.
        {echo_args + "--uart /dev/full " + echo, 2, "/dev/full"},
        {"--headless --until 1s --uart /dev/null --events /dev/full " + elf, 2, "/dev/full"},
        {echo_args + "--uart /dev/null --status /dev/full " + echo, 2, "/dev/full"},
        {"--headless --until 1s --uart " + same + " --events " + same + " " + elf, 2, "same file"},
        {"--headless --until 1s --uart /dev/null --status " + elf + " " + elf, 2, "same file"},
        {"--headless --until 1s --uart /dev/null --screenshot 0s:" + same + " --events " + same + " " + elf, 2,
         "same file"},
        {"--headless --until 1s --uart /dev/null --vcd /dev/full " + elf, 2, "/dev/full"},
        {"--headless --until 1s --uart " + same + " --vcd " + same + " " + elf, 2, "same file"},
        {"--headless --until 1s --uart " + same + " --uart1 " + same + " " + elf, 2, "same file"},
        {"--headless --until 1s --uart /dev/null --uart1 " + elf + " " + elf, 2, "same file"},
        {"--headless --until 100ms --uart1-in " + input + " --uart1 /dev/full " + echo1, 2, "/dev/full"},
        // Line settings a terminal does not have.
        {"--headless --until 1s --uart-line 115200,8Q1 " + elf, 2, "--uart-line 115200,8Q1"},
        {"--headless --until 1s --uart1-line fast " + elf, 2, "--uart1-line fast"},
        {"--headless --until 1s --uart-line 115200 " + elf, 2, "not a line setting"},
        // Directories read as files.
        {"--headless --until 1s --uart /dev/null --script " + dir + " " + elf, 2, dir},
        {"--headless --until 1s --uart /dev/null --uart-in " + dir + " " + elf, 2, dir},
        {"--headless --until 1s --uart /dev/null --uart1-in " + dir + " " + elf, 2, dir},
        {"--headless --until 1s --uart /dev/null " + dir, 2, dir},
        // Images the boot code cannot place or enter.
        {"--headless --until 1ms " + past, 3, "0x0c100000..0x0c20ffff"},
        {"--headless --until 1ms " + below, 3, "0x0c0ff000"},
        {"--headless --until 1ms " + no_entry, 3, "loads nothing at 0x0c100000"},
        {"--headless --until 1ms " + bss_entry, 3, "loads nothing at 0x0c100000"},
        {"--headless --until 1ms " + huge_raw, 3, "0x0c20ffff"},
        {"--headless --until 1ms " + text, 3, "text"},
        {"--headless --until 1ms " + zeros, 3, "zero bytes"},
        {"--headless --until 1ms " + erased, 3, "never executes"},
        // A wallpaper whose pixels would spill into the next slot.
        {"--headless --until 1ms --wallpapers " + wallpapers_with_foto("wp-slot", beyond_slot) + " " + elf, 3,
         "64 KiB slot"},
        // Input quoted in the message only as a short printable excerpt.
        {"--headless --until 1s --script " + junk_script + " " + elf, 2, "\\x01\\x01"},
        {"--headless --until " + std::string(3000, '9') + "\x02 " + elf, 2, "--until 999"},
    };
    for (const auto& c : cases) {
        const Result r = run_board(c.args);
        const std::string shown = excerpt(c.args, 300);
        EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err;
        EXPECT_EQ(lines(r.err), 1u) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find(c.names), std::string::npos) << shown << "\n" << r.err;
        EXPECT_LE(r.err.size(), 500u) << shown;
        EXPECT_TRUE(std::all_of(r.err.begin(), r.err.end() - 1, [](char ch) { return ch >= 0x20 && ch < 0x7f; }))
            << shown << "\n" << r.err;
    }

    // A closed standard output is a write error too, not a silent run.
    const Result closed = run_board_with_stdout("--headless --until 100ms " + elf, ">&-");
    EXPECT_EQ(closed.code, 2) << closed.err;
    EXPECT_EQ(lines(closed.err), 1u) << closed.err;
    EXPECT_NE(closed.err.find("standard output"), std::string::npos) << closed.err;
}

} // namespace
} // namespace velora::test

namespace velora::test {
namespace {

// Ctrl-C and SIGTERM end a run alike: the UART output flushed, the status
// written, each with its own exit code. The signal is sent once the run is
// under way (the firmware's first UART bytes have reached the file).
TEST(BadInput, StopSignalsFlushOutputsAndWriteTheStatus)
{
    const struct { const char* signal; int code; } cases[] = {{"INT", 130}, {"TERM", 143}};
    for (const auto& c : cases) {
        const std::string uart = temp_path(std::string("sig-uart-") + c.signal + ".txt");
        const std::string status = temp_path(std::string("sig-status-") + c.signal + ".json");
        std::remove(uart.c_str());
        std::remove(status.c_str());
        const std::string cmd = std::string(VELORA_BOARD) + " --headless --until 10h --uart " + uart +
                                " --status " + status + " " + VELORA_ELF + " 2>/dev/null </dev/null & pid=$!; " +
                                "while [ ! -s " + uart + " ]; do sleep 0.05; done; kill -" + c.signal +
                                " $pid; wait $pid";
        const int status_code = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status_code));
        EXPECT_EQ(WEXITSTATUS(status_code), c.code) << c.signal;
        EXPECT_NE(slurp(uart).find("Keypad"), std::string::npos) << c.signal << ": " << slurp(uart);
        EXPECT_NE(slurp(status).find("\"simulated_ms\": "), std::string::npos) << c.signal;
    }
}

} // namespace
} // namespace velora::test
