// The demo ride that `make run` plays without a display: the shipped script
// run headless by the board program, each stage's screenshot read as the
// rider would read the panel, and the mode changes on UART0; the same ride
// on every CPU engine.
#include "fixture.h"
#include "panel_text.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace velora::test {
namespace {

class DemoRideTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        dir_ = testing::TempDir() + "/demo-ride-" + std::to_string(getpid());
        std::filesystem::create_directories(dir_ + "/build/demo");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs the board in the demo's directory layout: the script's
    // screenshots go to build/demo below `dir` (the test's own by default).
    int play(std::string& uart, const std::string& options = "", std::string dir = "")
    {
        if (dir.empty())
            dir = dir_;
        const std::string out = dir + "/uart.txt";
        const std::string cmd = "cd " + dir + " && " + VELORA_BOARD + " --headless --until 175s " + options +
                                " --script " + VELORA_SOURCE_DIR + "/scripts/demo-ride.script " + VELORA_ELF +
                                " >" + out + " 2>" + dir + "/stderr.txt </dev/null";
        const int status = std::system(cmd.c_str());
        std::ifstream in(out, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        uart = s.str();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    PanelText shot(const std::string& name) { return PanelText::from_png(board, dir_ + "/build/demo/" + name); }
    std::string dir_;
};

TEST_F(DemoRideTest, EveryStageLooksAsTheScriptSays)
{
    std::string uart;
    ASSERT_EQ(play(uart), 0);

    size_t at = 0;
    for (const char* text : {" Keypad => fecha \n", " Keypad => Rueda \n", " Keypad => Down \n",
                             " Keypad => Up \n", " Keypad => Up \n", " Lee interrupci\xF3n \n",
                             " cuenta 3 segundos \n", " Keypad => Down \n"}) {
        const size_t found = uart.find(text, at);
        ASSERT_NE(found, std::string::npos) << "after " << at << ": " << text;
        at = found + 1;
    }

    EXPECT_GT(shot("01-startup.png").ink_count(0, 0, 320, 240), 5000u) << "the start-up picture";

    PanelText p = shot("02-setup-date.png");
    EXPECT_EQ(p.text_at(64, 30, 11, kDouble), "  Set time:");
    EXPECT_EQ(p.text_at(96, 80, 8, kDouble), "12/05/26");
    EXPECT_EQ(p.text_at(96, 150, 8, kDouble), "09:15:00");

    p = shot("03-setup-wheel.png");
    EXPECT_EQ(p.text_at(22, 80, 17), "Wheel size (inch)");
    EXPECT_EQ(p.text_at(40, 100, 2, kDouble), "26");

    // Riding: labels, a computed average, about 10 km/h, the clock running
    // from the entered time.
    p = shot("04-riding.png");
    EXPECT_EQ(p.text_at(15, 30, 3, kDouble), "AVG");
    EXPECT_EQ(p.text_at(143, 30, 2, kDouble), "Km");
    EXPECT_EQ(p.text_at(70, 105, 2, kDouble), "10");
    EXPECT_EQ(p.text_at(102, 30, 1, kDouble), ".");
    EXPECT_EQ(p.text_at(195, 28, 5, kDouble), "09:15");
    EXPECT_EQ(p.text_at(234, 197, 6), "00:00:");

    // Faster after the right button, slower after the left taps.
    const std::string fast = shot("05-riding-fast.png").text_at(70, 105, 4, kDouble);
    const std::string slower = shot("06-riding-slower.png").text_at(70, 105, 4, kDouble);
    EXPECT_EQ(fast.substr(0, 1), "4") << fast;
    EXPECT_EQ(slower.substr(0, 1), "3") << slower;

    p = shot("07-standby-picture.png");
    EXPECT_NE(p.text_at(15, 30, 3, kDouble), "AVG") << "the riding display is gone";
    EXPECT_GT(p.ink_count(0, 0, 320, 240), 1000u);

    p = shot("08-standby.png");
    EXPECT_EQ(p.text_at(120, 112, 5, kDouble), "09:16");
    EXPECT_EQ(p.ink_count(0, 0, 320, 240), p.ink_count(120, 112, 80, 32)) << "only the clock";

    p = shot("09-riding-new-trip.png");
    EXPECT_EQ(p.text_at(70, 30, 4, kDouble), "--.-");
    EXPECT_EQ(p.text_at(234, 197, 8), "00:00:01");
    p = shot("10-riding-new-trip-average.png");
    EXPECT_NE(p.text_at(70, 30, 4, kDouble), "--.-");
    EXPECT_EQ(p.text_at(234, 197, 6), "00:00:");
}

TEST_F(DemoRideTest, EveryCpuEnginePlaysTheSameRide)
{
    // The engines (our interpreter, Unicorn, our translator) charge each
    // instruction and stop at the same one: the whole ride (set-up, riding
    // with the trace, the push buttons, standby and back) gives the same
    // bytes on UART0, the same events at the same instants, the same panels
    // and the same instruction count.
    struct Played {
        std::string uart, events, status;
        std::vector<std::string> shots;
    };
    const auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const char* engines[] = {"arm7tdmi", "unicorn", "jit"};
    Played played[std::size(engines)];
    for (size_t i = 0; i < std::size(engines); ++i) {
        SCOPED_TRACE(engines[i]);
        const std::string dir = dir_ + "/" + engines[i];
        std::filesystem::create_directories(dir + "/build/demo");
        ASSERT_EQ(play(played[i].uart, std::string("--cpu ") + engines[i] + " --events " + dir +
                                           "/events.txt --status " + dir + "/status.json",
                       dir),
                  0)
            << slurp(dir + "/stderr.txt");
        played[i].events = slurp(dir + "/events.txt");
        // The status without the engine's name and the wall time.
        played[i].status = std::regex_replace(slurp(dir + "/status.json"),
                                              std::regex("\"(cpu|wall_ms)\": [^,]*, "), "");
        std::vector<std::filesystem::path> names;
        for (const auto& e : std::filesystem::directory_iterator(dir + "/build/demo"))
            names.push_back(e.path());
        std::sort(names.begin(), names.end());
        for (const auto& name : names)
            played[i].shots.push_back(name.filename().string() + "\n" + slurp(name.string()));
    }
    EXPECT_NE(played[0].uart.find(" dst = "), std::string::npos) << "the ride got to its revolutions";
    EXPECT_NE(played[0].events.find("key 0 down"), std::string::npos) << played[0].events;
    EXPECT_NE(played[0].status.find("\"instructions\": "), std::string::npos) << played[0].status;
    EXPECT_EQ(played[0].shots.size(), 10u);
    for (size_t i = 1; i < std::size(engines); ++i) {
        SCOPED_TRACE(engines[i]);
        EXPECT_TRUE(played[0].uart == played[i].uart) << "UART0";
        EXPECT_EQ(played[0].events, played[i].events);
        EXPECT_EQ(played[0].status, played[i].status);
        ASSERT_EQ(played[0].shots.size(), played[i].shots.size());
        for (size_t k = 0; k < played[0].shots.size(); ++k)
            EXPECT_TRUE(played[0].shots[k] == played[i].shots[k]) << played[0].shots[k].substr(0, 30);
    }
}

} // namespace
} // namespace velora::test
