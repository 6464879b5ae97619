// The wheel emulator on its own: timer 4 raising one interrupt per
// revolution at the rate of the speed index, and the push buttons stepping
// the index with their debouncing and auto-repeat, all in simulated time.
// The revolution handler is the counting routine of the test support code.
#include "scenario.h"

#include <cmath>
#include <functional>

namespace velora::test {
namespace {

// Timer-4/5 counts of 64 us, and the times they make.
constexpr double kCountMs = 0.064;
constexpr double kDebounceMs = 469 * kCountMs;       // 30.016
constexpr double kFirstRepeatMs = 15625 * kCountMs;  // 1000
constexpr double kRepeatMs = 1563 * kCountMs;        // 100.032
constexpr double kSampleMs = 0.25;
constexpr unsigned kCountsPerSample = 2 * unsigned(kSampleMs / kCountMs + 1);
// Each handler of the repeat chain loads timer 5 again some 40 us after the
// timer ran out, so the n-th repeat comes that much later per repeat.
constexpr double kChainLagMs = 0.06;

// An expected moment: its nominal time and how many timer-5 handlers of a
// repeat chain precede it, each adding its lag.
struct When {
    double at_ms;
    unsigned hops = 0;
    double tolerance() const { return kSampleMs + 0.05 + kChainLagMs * hops; }
};

struct Edge {
    double at_ms;   // from the start of the trace
    Button button;
    bool down;
};

// What a trace saw, times from its start: the index after each change, the
// revolutions, and the restarts of timer 4 (its counter jumping up before
// it ran out).
struct Trace {
    std::vector<std::pair<double, unsigned>> steps;
    std::vector<double> revolutions;
    std::vector<double> restarts;
};

class WheelEmulatorTest : public ScenarioTest {
protected:
    void SetUp() override
    {
        ScenarioTest::SetUp();
        start_up();
        call("timers_init");
    }
    void start(unsigned index)
    {
        harness.write32(Support::kIrqCount, 0);
        harness.write32(Support::kIrqClear, kBitTimer4);
        call("startWheelEmulator", {Support::kCountIrq, index});
    }
    unsigned revolutions() { return harness.read32(Support::kIrqCount); }

    Trace trace(std::vector<Edge> edges, double length_ms)
    {
        Trace t;
        const double t0 = now_ms();
        unsigned ci = u8("ci"), revs = revolutions(), count = board.timers().count(4);
        std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at_ms < b.at_ms; });
        size_t next = 0;
        park();
        for (double at = 0; at <= length_ms; at += kSampleMs) {
            while (next < edges.size() && edges[next].at_ms <= at) {
                run_to_ms(t0 + edges[next].at_ms);
                button(edges[next].button, edges[next].down);
                ++next;
            }
            run_to_ms(t0 + at);
            const unsigned ci_now = u8("ci"), revs_now = revolutions(), count_now = board.timers().count(4);
            if (ci_now != ci)
                t.steps.emplace_back(at, ci_now);
            if (revs_now != revs)
                t.revolutions.push_back(at);
            // The counter jumps up at each expiry too, but only from the
            // few counts a sample lasts.
            if (count_now > count && count > kCountsPerSample)
                t.restarts.push_back(at);
            ci = ci_now, revs = revs_now, count = count_now;
        }
        unpark();
        return t;
    }
};

// The k-th repeat (from 0) after a press edge.
double repeat_time(double press_ms, unsigned k) { return press_ms + kDebounceMs + kFirstRepeatMs + k * kRepeatMs; }

// Times of the steps of a press at `press_ms` held until `release_ms`:
// the end of the debounce, then the repeats while the button is down.
std::vector<When> step_times(double press_ms, double release_ms)
{
    std::vector<When> t{{press_ms + kDebounceMs}};
    for (unsigned k = 0; repeat_time(press_ms, k) < release_ms; ++k)
        t.push_back({repeat_time(press_ms, k), k + 1});
    return t;
}

void expect_times(const std::vector<double>& seen, const std::vector<When>& expected, const std::string& what)
{
    ASSERT_EQ(seen.size(), expected.size()) << what << ": " << ::testing::PrintToString(seen);
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_NEAR(seen[i], expected[i].at_ms, expected[i].tolerance()) << what << " #" << i;
}

TEST_F(WheelEmulatorTest, CountTableFollowsTheRateRule)
{
    EXPECT_EQ(count_table(0), 0);
    EXPECT_EQ(count_table(1), 65535);
    for (unsigned i = 2; i < 100; ++i)
        EXPECT_EQ(count_table(i), unsigned(std::floor(112500.0 / i + 0.5))) << "c[" << i << "]";
    // The entries that fall on a half are rounded up.
    EXPECT_EQ(count_table(8), 14063);
    EXPECT_EQ(count_table(40), 2813);
    EXPECT_EQ(count_table(72), 1563);
    EXPECT_EQ(count_table(99), 1136);
}

TEST_F(WheelEmulatorTest, StartRunsOneRevolutionPerPeriodOfTheIndex)
{
    start(10);
    EXPECT_EQ(u8("ci"), 10);
    EXPECT_EQ(harness.read_register(reg::TCFG0) >> 16 & 0xff, 255u);
    EXPECT_EQ(harness.read_register(reg::TCFG1) >> 16 & 0xff, 0x33u) << "1/16 for timers 4 and 5";
    EXPECT_EQ(harness.read_register(reg::TCNTB0 + 0x30), 11250u) << "TCNTB4";
    EXPECT_EQ(harness.read_register(reg::TCON) >> 20 & 0xf, 0x9u) << "timer 4 running, auto-reload";
    EXPECT_EQ(harness.read_register(reg::EXTINT) >> 24, 0x22u) << "presses: falling edges";
    const uint32_t mask = harness.read_register(reg::INTMSK);
    EXPECT_EQ(mask & (kBitGlobal | kBitTimer4 | kBitPb | kBitTimer5), kBitTimer5);
    EXPECT_EQ(harness.read32(reg::ISR_TABLE + 0x20 + 4 * 9), Support::kCountIrq) << "pISR_TIMER4";
    EXPECT_EQ(harness.read32(reg::ISR_TABLE + 0x20 + 4 * 21), addr("pbs_down_isr")) << "pISR_PB";

    const Trace t = trace({}, 3000);
    expect_times(t.revolutions, {{720}, {1440}, {2160}, {2880}}, "every 11250 counts, 0.72 s");
    EXPECT_TRUE(t.steps.empty());
}

// The timers stop while CLKCON's timer clock is off: the emulator switches
// it on itself, so it runs whatever the clock was before.
TEST_F(WheelEmulatorTest, StartSwitchesTheTimerClockOn)
{
    const uint32_t timer_clock = ClockPower::CLK_TIMER.mask();
    harness.write_register(reg::CLKCON, harness.read_register(reg::CLKCON) & ~timer_clock);
    start(10);
    EXPECT_TRUE(harness.read_register(reg::CLKCON) & timer_clock);
    expect_times(trace({}, 1500).revolutions, {{720}, {1440}}, "every 11250 counts, 0.72 s");

    // Off again, the revolution in progress holds.
    harness.write_register(reg::CLKCON, harness.read_register(reg::CLKCON) & ~timer_clock);
    const unsigned held = board.timers().count(4);
    EXPECT_TRUE(trace({}, 2000).revolutions.empty());
    EXPECT_EQ(board.timers().count(4), held);
}

TEST_F(WheelEmulatorTest, IndexZeroHasNoRevolutionsAndIndexOneTheLongestPeriod)
{
    start(0);
    EXPECT_TRUE(trace({}, 5000).revolutions.empty());
    call("timers_init");
    start(1);
    expect_times(trace({}, 9000).revolutions, {{65535 * kCountMs}, {(2 * 65535 + 1) * kCountMs}}, "4.194 s");
}

struct PressCase {
    const char* name;
    unsigned start_index;
    std::vector<Edge> edges;
    double length_ms;
    std::vector<std::pair<When, unsigned>> steps;   // when, index after
};

std::ostream& operator<<(std::ostream& os, const PressCase& c) { return os << c.name; }

std::vector<std::pair<When, unsigned>> steps_from(unsigned index, int dir, const std::vector<When>& times)
{
    std::vector<std::pair<When, unsigned>> s;
    for (const When& t : times) {
        index = unsigned(int(index) + dir);
        s.emplace_back(t, index);
    }
    return s;
}

const Button R = Button::Right, L = Button::Left;

std::vector<PressCase> press_cases()
{
    // A right tap shorter than the debounce is ignored: no step, no
    // repeats; the presses after it step the index as any press does.
    return {
        {"RightTapStepsOnceAfterTheDebounce", 10, {{0, R, true}, {300, R, false}}, 2500,
         steps_from(10, +1, {{kDebounceMs}})},
        {"RightHeldRepeatsAfterOneSecondThenEvery100ms", 10, {{0, R, true}, {1500, R, false}}, 2500,
         steps_from(10, +1, step_times(0, 1500))},
        {"LeftHeldStepsDown", 10, {{0, L, true}, {1250, L, false}}, 2000,
         steps_from(10, -1, step_times(0, 1250))},
        {"BothDownStepsDown", 10, {{0, L, true}, {0, R, true}, {1100, L, false}, {1100, R, false}}, 2000,
         steps_from(10, -1, step_times(0, 1100))},
        {"StaysAt99", 99, {{0, R, true}, {1200, R, false}}, 1500, {}},
        {"StaysAt0", 0, {{0, L, true}, {1200, L, false}}, 1500, {}},
        {"TapShorterThanTheDebounceIsIgnored", 10,
         {{0, R, true}, {10, R, false}, {1980, R, true}, {2180, R, false}, {2500, R, true}, {2800, R, false}},
         3200, steps_from(10, +1, {{1980 + kDebounceMs}, {2500 + kDebounceMs}})},
        {"SecondPressWithin100msOfTheReleaseIsNotSeen", 10,
         {{0, R, true}, {300, R, false}, {350, R, true}, {650, R, false}, {800, R, true}, {1000, R, false}},
         1500, steps_from(10, +1, {{kDebounceMs}, {800 + kDebounceMs}})},
        {"ReleaseOfTheOtherButtonEndsTheHold", 10,
         {{0, R, true}, {200, L, true}, {400, L, false}, {2500, R, false}, {3000, R, true}, {3300, R, false}},
         3500, steps_from(10, +1, {{kDebounceMs}, {3000 + kDebounceMs}})},
    };
}

class WheelEmulatorPressTest : public WheelEmulatorTest, public ::testing::WithParamInterface<PressCase> {};

TEST_P(WheelEmulatorPressTest, IndexSteps)
{
    const PressCase& c = GetParam();
    start(c.start_index);
    const Trace t = trace(c.edges, c.length_ms);
    ASSERT_EQ(t.steps.size(), c.steps.size()) << ::testing::PrintToString(t.steps);
    for (size_t i = 0; i < t.steps.size(); ++i) {
        EXPECT_NEAR(t.steps[i].first, c.steps[i].first.at_ms, c.steps[i].first.tolerance()) << "step #" << i;
        EXPECT_EQ(t.steps[i].second, c.steps[i].second) << "step #" << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Presses, WheelEmulatorPressTest, ::testing::ValuesIn(press_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WheelEmulatorTest, EveryStepRestartsTimer4EvenAtTheBound)
{
    start(99);
    const Trace t = trace({{0, R, true}, {1250, R, false}}, 1500);
    EXPECT_TRUE(t.steps.empty());
    expect_times(t.restarts, step_times(0, 1250), "a restart at each step");
    EXPECT_EQ(harness.read_register(reg::TCNTB0 + 0x30), 1136u);
}

TEST_F(WheelEmulatorTest, RepeatsHoldOffRevolutionsLongerThanTheirInterval)
{
    // Index 30 (240 ms) and up: once the repeats run every 100 ms, no
    // revolution completes until the release; the first one after the
    // last step is a full period of the new index.
    start(30);
    const Trace t = trace({{0, R, true}, {2000, R, false}}, 3000);
    const std::vector<When> steps = step_times(0, 2000);
    ASSERT_EQ(t.steps.size(), steps.size());
    const unsigned index = t.steps.back().second;
    EXPECT_EQ(index, 30 + steps.size());
    std::vector<double> before, after;
    // A restart expires after the count, then every count + 1 (the reload
    // takes a tick).
    for (double at = kDebounceMs + count_table(31) * kCountMs; at < steps[1].at_ms; at += (count_table(31) + 1) * kCountMs)
        before.push_back(at);
    const double last_step = t.steps.back().first;
    for (double at = last_step + count_table(index) * kCountMs; at <= 3000; at += (count_table(index) + 1) * kCountMs)
        after.push_back(at);
    ASSERT_EQ(t.revolutions.size(), before.size() + after.size()) << ::testing::PrintToString(t.revolutions);
    for (size_t i = 0; i < t.revolutions.size(); ++i)
        EXPECT_NEAR(t.revolutions[i], i < before.size() ? before[i] : after[i - before.size()], 2 * kSampleMs)
            << "revolution #" << i;
}

TEST_F(WheelEmulatorTest, SpeedOfTheCurrentIndex)
{
    start(10);
    const struct { unsigned ci, wsize, kmh_tenths; } cases[] = {
        {2, 10, 25400}, {10, 26, 2520},   // 330200 keeps its low 16 bits
        {0, 81, 0},                       // no revolutions, no speed
        {99, 200, 37568},                 // 50000 x 200 x 254 needs more than 32 bits
        {72, 81, 1072},                   // 7406640 keeps its low 16 bits
    };
    for (const auto& c : cases) {
        set_u8("ci", uint8_t(c.ci));
        EXPECT_EQ(call("speed", {c.wsize}), c.kmh_tenths) << "ci " << c.ci << ", WSize " << c.wsize;
    }
}

} // namespace
} // namespace velora::test
