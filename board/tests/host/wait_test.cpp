// Waits the board program must not take for a halt: a loop with IRQ and FIQ
// off while the watchdog counts towards a reset ends in that reset, with or
// without a nop in the loop; the same loop with the watchdog off is a halt.
#include "command_line.h"
#include "fixture.h"

#include <regex>
#include <vector>

namespace velora::test {
namespace {

// A raw image, entered by the boot code with IRQ and FIQ off: WTCNT <- 4096,
// WTCON <- 0x8021 (prescaler 128, 1/16, reset on: 4096 x 2064 MCLK, 132 ms),
// then the wait loop.
std::string watchdog_image(bool nop)
{
    std::vector<uint32_t> words = {
        nop ? 0xe59f0014 : 0xe59f0010,   // ldr r0, =WTCON
        0xe3a01a01,                      // mov r1, #4096
        0xe5801008,                      // str r1, [r0, #8]   WTCNT
        nop ? 0xe59f100c : 0xe59f1008,   // ldr r1, =0x8021
        0xe5801000,                      // str r1, [r0]       WTCON
    };
    if (nop) {
        words.push_back(0xe1a00000);   // loop: nop
        words.push_back(0xeafffffd);   // b loop
    } else {
        words.push_back(0xeafffffe);   // b .
    }
    words.push_back(0x01d30000);
    words.push_back(0x8021);
    return std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4);
}

std::vector<double> reset_times(const std::string& events)
{
    std::vector<double> times;
    const std::regex line("([0-9]+\\.[0-9]+) reset watchdog");
    for (auto it = std::sregex_iterator(events.begin(), events.end(), line); it != std::sregex_iterator(); ++it)
        times.push_back(std::stod((*it)[1]));
    return times;
}

TEST(Waits, ALoopWithInterruptsOffEndsInTheWatchdogsResetWithOrWithoutANop)
{
    std::vector<double> first;
    for (bool nop : {false, true}) {
        SCOPED_TRACE(nop ? "nop; b loop" : "b .");
        const std::string bin = temp_path("wdt.bin"), events = temp_path("wdt.events");
        write_file(bin, watchdog_image(nop));
        const Result r = run_board("--headless --until 300ms --events " + events + " " + bin);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::vector<double> times = reset_times(slurp(events));
        ASSERT_EQ(times.size(), 2u) << slurp(events);   // entered again after each reset
        EXPECT_NEAR(times[0], 132.1, 0.5);
        first.push_back(times[0]);
    }
    EXPECT_NEAR(first[0], first[1], 0.01) << "the reset comes when it would with a nop in the loop";
}

} // namespace
} // namespace velora::test
