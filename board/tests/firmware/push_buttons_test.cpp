// The push buttons: pins, EINT6/EINT7 and their pending flags, contact
// bounce, and the firmware's polled driver with its debouncing delays,
// press timing and time limits.
#include "fixture.h"
#include "host/script.h"

namespace velora::test {
namespace {

// Presses simulated buttons and checks what follows at three levels: the pins and interrupt flags,
// the handlers entered, and the results and durations of the firmware's polled driver. Input comes
// either from set(), which acts at once, or from a script that plays while simulated time passes
// in idle() or in a firmware call. The interrupt tests count entries in a word of RAM, which has
// to be zeroed before each measurement. The flag in EXTINTPND must be cleared before the source in
// I_ISPC, an order the tests keep in their own clean-up too.
constexpr uint32_t kResult = 0x0c500000;
// The pin masks in PDATG double as the codes by which the driver names the buttons. kFailure is
// its answer when no button is down or the code is unknown, kTimeout when a time limit ran out.
constexpr uint32_t kLeft = 1u << 6, kRight = 1u << 7, kFailure = 0xff, kTimeout = 0xfe;
constexpr uint32_t kBitLeftPb = 1u << 2, kBitRightPb = 1u << 3;
// Both buttons share the one source EINT4567; only the flags in EXTINTPND tell them apart.
constexpr uint32_t kBitPb = irq::bit(irq::EINT4567), kBitTimer4 = irq::bit(irq::TIMER4), kBitGlobal = InterruptController::BIT_GLOBAL;
constexpr uint32_t TCNTB4 = 0x01d5003c;

class PushButtonsTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        start_up();
        call("timers_init");
    }
    void set(PushButtons::Button b, bool down) { board.buttons().set(b, down); }
    // A set bit means released, so 0 is both buttons down.
    uint32_t pins() { return harness.read_register(reg::PDATG) & (kLeft | kRight); }
    double now_ms() { return board.clock().now_ms(); }
    // Calls `fn` with the script's input applied from now on; returns the
    // result and how long the call took in ms.
    // The counting handler's two stores, made in this order before it
    // returns.
    void count_with_stores(std::initializer_list<std::pair<uint32_t, uint32_t>> stores)
    {
        // The handler's list is two address and value pairs, four words in all. They are zeroed
        // first so that a list of one pair does not keep the second pair of the case before. More
        // than two pairs would run past the cleared words.
        uint32_t at = Support::kIrqStores;
        for (int i = 0; i < 4; ++i)
            harness.write32(Support::kIrqStores + 4 * uint32_t(i), 0);
        for (const auto& [address, value] : stores) {
            harness.write32(at, address);
            harness.write32(at + 4, value);
            at += 8;
        }
    }
    // Runs one driver call against scripted input. The script's times count from the moment of the
    // call, so an expected duration can be added up directly from the script and the driver's
    // delays. The times are simulated and do not depend on the host's speed.
    std::pair<uint32_t, double> timed(const std::string& script, const std::string& fn,
                                      std::initializer_list<uint32_t> args = {})
    {
        ScriptPlayer input(board);
        input.play(script, board.clock().now());
        const double start = now_ms();
        const uint32_t r = call(fn, args);
        return {r, now_ms() - start};
    }
};

TEST_F(PushButtonsTest, PinsReadLowWhilePressedAndRaiseTheirOwnFlag)
{
    EXPECT_EQ(pins(), kLeft | kRight);
    set(PushButtons::Left, true);
    EXPECT_EQ(pins(), kRight);
    EXPECT_EQ(harness.read_register(reg::EXTINTPND), kBitLeftPb);
    EXPECT_TRUE(harness.read_register(reg::INTPND) & kBitPb) << "EINT6 raises the shared EINT4567 source";
    set(PushButtons::Right, true);
    EXPECT_EQ(pins(), 0u);
    EXPECT_EQ(harness.read_register(reg::EXTINTPND), kBitLeftPb | kBitRightPb);

    harness.write_register(reg::EXTINTPND, 0);
    EXPECT_EQ(harness.read_register(reg::EXTINTPND), kBitLeftPb | kBitRightPb) << "writing 0 clears nothing";
    harness.write_register(reg::EXTINTPND, kBitLeftPb);
    EXPECT_EQ(harness.read_register(reg::EXTINTPND), kBitRightPb) << "each 1 bit clears its flag";
    harness.write_register(reg::EXTINTPND, kBitRightPb);
    // The flags are already clear here, so the shared source stays clear as well.
    harness.write_register(reg::I_ISPC, kBitPb);

    set(PushButtons::Left, false);
    set(PushButtons::Right, false);
    EXPECT_EQ(harness.read_register(reg::EXTINTPND), 0u) << "the falling-edge trigger of port_init ignores releases";
    harness.write_register(reg::EXTINT, (harness.read_register(reg::EXTINT) & 0x00ffffff) | 0x44000000);
    set(PushButtons::Right, true);
    set(PushButtons::Right, false);
    EXPECT_EQ(harness.read_register(reg::EXTINTPND), kBitRightPb) << "rising edge: the release";
}

TEST_F(PushButtonsTest, BounceTogglesThePinFourTimesWithinItsTime)
{
    board.buttons().set_bounce(ms(8));
    for (bool down : {true, false}) {
        set(PushButtons::Left, down);
        std::string levels;
        // Samples fall in the middle of each millisecond, at 0.5, 1.5 and so on to 9.5 ms, away
        // from the edges. With 8 ms of bounce the level changes every millisecond: a press reads
        // low at 0.5, high at 1.5, and is steadily low from 8 ms on.
        for (int i = 0; i < 10; ++i) {
            idle(ms(0.5));
            levels += (pins() & kLeft) ? 'H' : 'L';
            idle(ms(0.5));
        }
        EXPECT_EQ(levels, down ? "LHLHLHLHLL" : "HLHLHLHLHH") << (down ? "press" : "release");
    }
}

TEST_F(PushButtonsTest, EveryBounceEdgeReachesTheInterruptAndDebouncingHidesThem)
{
    harness.write32(Support::kIrqCount, 0);
    // The handler clears both flags and then the source, so that one falling edge gives one entry.
    count_with_stores({{reg::EXTINTPND, kBitLeftPb | kBitRightPb}, {reg::I_ISPC, kBitPb}});
    call("pbs_open", {Support::kCountIrqStores});
    ScriptPlayer input(board);
    input.play("10ms press button right 200ms", board.clock().now());
    idle(ms(400));
    EXPECT_EQ(harness.read32(Support::kIrqCount), 1u) << "clean contacts: one falling edge";

    board.buttons().set_bounce(ms(5));
    harness.write32(Support::kIrqCount, 0);
    input.play("10ms press button right 200ms", board.clock().now());
    idle(ms(400));
    // A press falls at once and again after each of its four bounces, 1 + 4 = 5. A release first
    // rises and then falls once in each bounce, 4, which makes 9.
    EXPECT_EQ(harness.read32(Support::kIrqCount), 9u) << "5 falling edges on the press, 4 on the release";

    // The driver's delays outlast the bounces: one press, its code and length.
    const auto [code, took] = timed("10ms press button left 250ms", "pb_getchartime", {kResult});
    EXPECT_EQ(code, kLeft);
    EXPECT_NEAR(harness.read16(kResult), 250, 1);
    // The call ends 100 ms after the release at 260 ms. The 30 ms delay after the press passes
    // while the button is still held and adds nothing, and the recorded length leaves the final
    // 100 ms out.
    EXPECT_NEAR(took, 10 + 250 + 100, 1.5);
}

// EINT4567 is requested while a flag is set in EXTINTPND: clearing I_ISPC
// alone does not end the request, and clearing it before the flag lets the
// request latch it once more.
TEST_F(PushButtonsTest, TheSharedSourceStaysPendingUntilItsFlagIsClearedFirst)
{
    // In the second form the flag is still set when I_ISPC is written, so the source latches
    // again; the second entry finds the flag clear and ends it. In the third the flag is never
    // cleared, and the handler is entered over and over for the whole 20 ms, hence only a lower
    // bound.
    const struct {
        std::initializer_list<std::pair<uint32_t, uint32_t>> stores;
        uint32_t min_entries, max_entries;
        const char* form;
    } cases[] = {
        {{{reg::EXTINTPND, kBitRightPb}, {reg::I_ISPC, kBitPb}}, 1, 1, "flag, then I_ISPC: once"},
        {{{reg::I_ISPC, kBitPb}, {reg::EXTINTPND, kBitRightPb}}, 2, 2, "I_ISPC, then flag: once more"},
        {{{reg::I_ISPC, kBitPb}}, 1000, UINT32_MAX, "I_ISPC alone: entered again at once, for ever"},
    };
    for (const auto& c : cases) {
        harness.write32(Support::kIrqCount, 0);
        count_with_stores(c.stores);
        call("pbs_open", {Support::kCountIrqStores});
        set(PushButtons::Right, true);
        idle(ms(20));
        const uint32_t entries = harness.read32(Support::kIrqCount);
        EXPECT_GE(entries, c.min_entries) << c.form;
        EXPECT_LE(entries, c.max_entries) << c.form;
        set(PushButtons::Right, false);
        // The third form leaves its flag set. Clearing flag and source, in this order, lets the
        // next case start with no request.
        harness.write_register(reg::EXTINTPND, kBitLeftPb | kBitRightPb);
        harness.write_register(reg::I_ISPC, kBitPb);
        call("pbs_close");
    }
}

// The wheel emulator's own button handler, counted at its first
// instruction: entered once per press, bouncing or not (it clears the line's
// flag before I_ISPC and masks the source meanwhile).
TEST_F(PushButtonsTest, TheRealButtonHandlerIsEnteredOncePerPress)
{
    // The counting handler is installed for the emulator's timer here, so it has to acknowledge
    // TIMER4 and not the button source.
    harness.write32(Support::kIrqClear, kBitTimer4);
    call("startWheelEmulator", {Support::kCountIrq, 10});
    const uint32_t handler = addr("pbs_down_isr");
    // Not every CPU engine supports breakpoints; one that does not throws here, and the test is
    // skipped instead of failing.
    try {
        board.cpu().set_breakpoint(handler, true);
    } catch (const CpuFault&) {
        GTEST_SKIP() << board.cpu().engine_name() << " has no breakpoints";
    }
    for (Picos bounce : {Picos(0), ms(5)}) {
        board.buttons().set_bounce(bounce);
        ScriptPlayer input(board);
        input.play("10ms press button right 300ms\n600ms press button left 300ms\n1200ms press button right 50ms",
                   board.clock().now());
        // The CPU is moved to the idle loop so that it has something to run while interrupts
        // arrive. Its old program counter is put back before the next firmware call.
        const uint32_t parked = board.cpu().pc();
        board.cpu().set_reg(Reg::PC, Board::kIdleLoop);
        const Picos end = board.clock().now() + ms(1600);
        unsigned entries = 0;
        // run_to() stops with Debug at the breakpoint and is called again until the end time is
        // reached. Comparing the program counter makes sure that only stops at the handler's first
        // instruction count.
        while (board.run_to(end, Board::kCallReturn) == Board::Stop::Debug)
            entries += board.cpu().pc() == handler;
        board.cpu().set_reg(Reg::PC, parked);
        EXPECT_EQ(entries, 3u) << "bounce " << bounce / kPicosPerMs << " ms";
    }
    board.cpu().set_breakpoint(handler, false);
}

TEST_F(PushButtonsTest, WheelEmulatorStepsOncePerBouncingPress)
{
    board.buttons().set_bounce(ms(5));
    harness.write32(Support::kIrqClear, kBitTimer4);
    call("startWheelEmulator", {Support::kCountIrq, 10});
    // The count is 112500 divided by the index: the start index 10 gives 11250.
    EXPECT_EQ(harness.read_register(TCNTB4), 11250u);
    ScriptPlayer input(board);
    input.play("10ms press button right 300ms\n600ms press button right 300ms", board.clock().now());
    idle(ms(1200));
    // Each press of the right button raises the index by one, 10 to 11 to 12. A bounce taken for a
    // press would leave a smaller count.
    EXPECT_EQ(harness.read_register(TCNTB4), 9375u) << "two steps, index 12: 112500 / 12";
}

TEST_F(PushButtonsTest, ScanAndStatusPreferTheLeftButton)
{
    // With both buttons down the left one hides the right: pb_status answers 0 for the right
    // button although its pin is low.
    const struct { bool left, right; uint32_t scan, left_status, right_status; } cases[] = {
        {false, false, kFailure, 0, 0},
        {true, false, kLeft, 1, 0},
        {false, true, kRight, 0, 1},
        {true, true, kLeft, 1, 0},
    };
    for (const auto& c : cases) {
        set(PushButtons::Left, c.left);
        set(PushButtons::Right, c.right);
        EXPECT_EQ(call("pb_scan"), c.scan) << c.left << c.right;
        EXPECT_EQ(call("pb_status", {kLeft}), c.left_status) << c.left << c.right;
        EXPECT_EQ(call("pb_status", {kRight}), c.right_status) << c.left << c.right;
        EXPECT_EQ(call("pb_status", {0x20}), kFailure);
    }
}

TEST_F(PushButtonsTest, WaitsTakeTheirDelays)
{
    EXPECT_NEAR(timed("", "pb_wait_keydown", {0x20}).second, 30, 0.5) << "another code only waits the delay";
    EXPECT_LT(timed("", "pb_wait_keyup", {0x20}).second, 0.1) << "another code returns at once";
    // Waiting for a press costs 30 ms after the edge, waiting for a release 100 ms. The release in
    // this script comes at 50 + 200 = 250 ms.
    EXPECT_NEAR(timed("50ms press button right 200ms", "pb_wait_keydown", {kRight}).second, 50 + 30, 0.5);
    idle(ms(300));
    EXPECT_NEAR(timed("50ms press button right 200ms", "pb_wait_keyup", {kRight}).second, 250 + 100, 1);
    EXPECT_NEAR(timed("50ms press button left 200ms", "pb_wait_any_keyup").second, 250 + 100, 1);
    EXPECT_NEAR(timed("50ms press button left 200ms", "pb_wait_any_keydown").second, 50 + 30, 0.5);
}

TEST_F(PushButtonsTest, GetcharReadsTheCodeAfterTheDebounceDelay)
{
    // The code is scanned 30 ms after the press. In the second case the button is up again by
    // then, so the code is kFailure and the length is the delay itself, 30 ms. In the third, right
    // is alone at the scan and gives the code, but the call goes on until left is released too, at
    // 310 ms, 300 ms after the first press.
    const struct { const char* script; uint32_t code; double took, length; } cases[] = {
        {"10ms press button right 250ms", kRight, 10 + 250 + 100, 250},
        {"10ms press button left 20ms", kFailure, 10 + 30 + 100, 30},   // gone at the scan
        {"10ms button right down\n+100ms button left down\n+100ms button right up\n+100ms button left up",
         kRight, 310 + 100, 300},
    };
    for (const auto& c : cases) {
        const auto [code, took] = timed(c.script, "pb_getchar");
        EXPECT_EQ(code, c.code) << c.script;
        EXPECT_NEAR(took, c.took, 1.5) << c.script;
        idle(ms(50));
        const auto [code2, took2] = timed(c.script, "pb_getchartime", {kResult});
        EXPECT_EQ(code2, c.code) << c.script;
        EXPECT_NEAR(took2, c.took, 1.5) << c.script;
        EXPECT_NEAR(harness.read16(kResult), c.length, 1) << c.script;
        idle(ms(50));
    }
    // A hold of 8 s would be 8000 ms, more than the stopwatch can show; the result stays at its
    // top value and does not wrap to a small one.
    timed("10ms press button right 8s", "pb_getchartime", {kResult});
    EXPECT_EQ(harness.read16(kResult), 6553) << "the stopwatch saturates";
}

TEST_F(PushButtonsTest, TimeoutGetcharLimitsThePressAndTheRelease)
{
    // The limit starts anew for the release, after the 30 ms delay. In the last case that wait
    // begins at 40 ms and ends at 410 ms, 370 ms and so within 500, although the whole call takes
    // 510 ms.
    const struct { const char* script; uint32_t limit, code; double took; } cases[] = {
        {"", 2000, kTimeout, 2000},
        {"1s press button right 300ms", 2000, kRight, 1300 + 100},
        {"100ms press button left 1s", 500, kTimeout, 100 + 30 + 500},   // held longer than the limit
        {"10ms press button left 400ms", 500, kLeft, 410 + 100},         // each wait has its own limit
    };
    for (const auto& c : cases) {
        const auto [code, took] = timed(c.script, "pb_timeout_getchar", {c.limit});
        EXPECT_EQ(code, c.code) << c.script;
        EXPECT_NEAR(took, c.took, 1.5) << c.script;
        idle(ms(1000));
    }
}

TEST_F(PushButtonsTest, CloseMasksEverySource)
{
    call("pbs_open", {Support::kCountIrq});
    EXPECT_EQ(harness.read_register(reg::INTMSK) & (kBitGlobal | kBitPb), 0u);
    // The handler's slot lies at 0x20 + 4 * 21 = 0x74, as EINT4567 is source 21.
    EXPECT_EQ(harness.read32(reg::ISR_TABLE + 0x74), Support::kCountIrq);
    call("pbs_close");
    // A set bit in INTMSK masks. Closing sets the global bit as well, which shuts off the other
    // sources too until some open clears it.
    EXPECT_EQ(harness.read_register(reg::INTMSK) & (kBitGlobal | kBitPb), kBitGlobal | kBitPb);
}

} // namespace
} // namespace velora::test
