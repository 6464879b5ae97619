// Helpers for the tests that run the velora-board program itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace velora::test {

struct Result {
    int code;
    std::string out, err;
};

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A file name of this test process in the test temporary directory.
inline std::string temp_path(const std::string& name)
{
    return testing::TempDir() + "/" + std::to_string(getpid()) + "-" + name;
}

inline void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// ARM words as the bytes of a raw image (little-endian).
inline std::string arm_words(std::initializer_list<uint32_t> words)
{
    std::string bytes;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(char(w >> (8 * i)));
    return bytes;
}

// A raw image that sets UART0 (or the UART at `base`) up (8N1, FIFOs on,
// 115200 baud, receive and transmit on, as the chip leaves both off) and
// echoes every byte.
inline std::string echo_image(uint32_t base = 0x01d00000)
{
    return arm_words({
        0xe59f0034,   // ldr r0, [pc, #0x34]    -> UART0 base
        0xe3a01003,   // mov r1, #3
        0xe5801000,   // str r1, [r0]           ULCON0: 8 bits
        0xe3a01001,   // mov r1, #1
        0xe5801008,   // str r1, [r0, #8]       UFCON0: FIFOs on
        0xe3a01022,   // mov r1, #34
        0xe5801028,   // str r1, [r0, #0x28]    UBRDIV0
        0xe3a01005,   // mov r1, #5
        0xe5801004,   // str r1, [r0, #4]       UCON0: receive and transmit polled
        0xe5901018,   // 1: ldr r1, [r0, #0x18] UFSTAT0
        0xe311000f,   // tst r1, #0xf           receive count
        0x0afffffc,   // beq 1b
        0xe5902024,   // ldr r2, [r0, #0x24]    URXH0
        0xe5802020,   // str r2, [r0, #0x20]    UTXH0
        0xeafffff9,   // b 1b
        base,
    });
}

inline size_t lines(const std::string& s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

// Runs velora-board with `args` (and environment assignments `env` before
// it), no standard input, and returns its exit code and output.
inline Result run_board(const std::string& args, const std::string& env = "")
{
    const std::string out = temp_path("out"), err = temp_path("err");
    const std::string cmd =
        env + " " + std::string(VELORA_BOARD) + " " + args + " >" + out + " 2>" + err + " </dev/null";
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

} // namespace velora::test
