// A scenario whose helper waits for a text that never comes fails with a
// message naming the text; it never crashes by reading on past the wait.
#include "scenario.h"

#include <cstdio>
#include <sys/wait.h>

namespace velora::test {
namespace {

class NeverComesTest : public RideTest {};

// Run only by the test below, in a process of its own: no average is
// traced before the trip computer is set up, so next_tick() cannot find
// one. Were the test to go on, last() of the averages would read nothing.
TEST_F(NeverComesTest, DISABLED_WaitsForAnAverageBeforeTheSetUp)
{
    next_tick();
    EXPECT_EQ(avg(), figure(unsigned(last(averages_in(board.uart_output())))));
    std::fputs("went on past the wait\n", stderr);
}

TEST(ScenarioHelpers, AWaitForATextThatNeverComesFailsTheTest)
{
    const std::string cmd = "/proc/" + std::to_string(getpid()) +
                            "/exe --gtest_also_run_disabled_tests "
                            "--gtest_filter=NeverComesTest.DISABLED_WaitsForAnAverageBeforeTheSetUp 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << "the test program died:\n" << out;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find("UART0 did not send \" velMed = \" within 1500 ms"), std::string::npos) << out;
    EXPECT_NE(out.find("[  FAILED  ] NeverComesTest.DISABLED_WaitsForAnAverageBeforeTheSetUp"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("went on past the wait"), std::string::npos) << out;
}

} // namespace
} // namespace velora::test
