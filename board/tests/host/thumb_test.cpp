// A program built for Thumb state on the board support code (thumb.elf:
// ARM main and interrupt handler, a Thumb workload calling ARM code and
// called from it, libgcc's divisions) prints on UART0 exactly the lines the
// same workload computes here on the host, on every engine, with the timer
// interrupts taken in Thumb code; the engines run it to the same halt (a
// branch-to-self in Thumb code) at the same instruction count.
#include "command_line.h"

#include "thumb_workload.h"

#include <gtest/gtest.h>

#include <string>

namespace velora::test {
namespace {

std::string expected_uart()
{
    std::string text = "thumb: start\n";
    char line[48];
    for (unsigned i = 0; i < THUMB_WORKLOAD_CASES; ++i) {
        thumb_workload_line(i, 1, line);
        text += line;
    }
    return text + "interrupts in thumb: yes\n";
}

std::string field(const std::string& json, const std::string& name)
{
    const size_t at = json.find("\"" + name + "\": ");
    if (at == std::string::npos)
        return "";
    const size_t from = at + name.size() + 4;
    return json.substr(from, json.find_first_of(",}", from) - from);
}

TEST(ThumbImage, PrintsWhatTheHostComputesOnEveryEngine)
{
    const std::string expected = expected_uart();
    std::string instructions[3];
    int i = 0;
    for (const char* engine : {"arm7tdmi", "unicorn", "jit"}) {
        SCOPED_TRACE(engine);
        const std::string status = temp_path(std::string("thumb-") + engine + ".json");
        const Result r = run_board(std::string("--headless --until 30s --cpu ") + engine + " --status " + status +
                                   " " + VELORA_BUILD_DIR + "/thumb.elf");
        EXPECT_EQ(r.code, 5) << r.err;
        // The halt is a branch-to-self in Thumb code, named by its function.
        EXPECT_EQ(r.err.rfind("velora-board: halt at 0x", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(" (thumb_halt) (at "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, expected);
        instructions[i++] = field(slurp(status), "instructions");
    }
    EXPECT_FALSE(instructions[0].empty());
    EXPECT_EQ(instructions[0], instructions[1]);
    EXPECT_EQ(instructions[0], instructions[2]);
}

} // namespace
} // namespace velora::test
