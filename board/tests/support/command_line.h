// Helpers for the tests that run the velora-board program itself.
#pragma once

#include <algorithm>
#include <cstdlib>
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
