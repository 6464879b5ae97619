// The keypad: the matrix window and key line of the board, and the
// firmware's scanning, debouncing, press timing and interrupt handlers,
// with keys held through scheduled input while the firmware busy-waits.
#include "fixture.h"
#include "host/script.h"

#include <fmt/format.h>

namespace velora::test {
namespace {

constexpr uint32_t kResult = 0x0c500000;   // free RAM for the press length
// The same EINT1 bit serves INTPND, INTMSK and I_ISPC, so one constant reads the request, checks
// the mask and clears the request.
constexpr uint32_t kBitKeypad = irq::bit(irq::EINT1), kBitGlobal = InterruptController::BIT_GLOBAL;
// keypad_scan returns this when no row decodes, and keypad_status returns it for a key number
// above 0xf.
constexpr uint32_t kFailure = 0xff;

// Tests set key states on the board model directly or through a ScriptPlayer, run firmware
// functions with call(), and check the return value, the registers and the board clock. The clock
// advances while the firmware busy-waits, and that is when scripted key events take effect.
class KeypadTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        start_up();
        call("timers_init");
    }
    // Sets the state of all 16 keys, so a key missing from the list is released and hold({}) lets
    // everything go.
    void hold(std::initializer_list<unsigned> keys)
    {
        for (unsigned k = 0; k < 16; ++k)
            board.keypad().set_key(k, std::find(keys.begin(), keys.end(), k) != keys.end());
    }
    // The read returns a whole word; the low byte is the window at exactly this offset.
    uint8_t window(uint32_t offset) { return uint8_t(harness.read_register(Keypad::kBase + offset) & 0xff); }
    // Bit 1 of PDATG is the key line on PG1. The shift binds tighter than the mask, and true means
    // the line is high, with no key down.
    bool key_line() { return harness.read_register(reg::PDATG) >> 1 & 1; }
    bool keypad_pending() { return harness.read_register(reg::INTPND) & kBitKeypad; }
    // Writing a one to I_ISPC clears that request, so writing only the keypad bit leaves other
    // requests alone.
    void clear_keypad_pending() { harness.write_register(reg::I_ISPC, kBitKeypad); }
    double now_ms() { return board.clock().now_ms(); }
};

// A row is selected by a low address bit, rows 1 to 4 by bits 1 to 4, and a pressed key pulls its
// column bit low, column 0 being bit 3. Offset 0x18 is 11000 in binary, so bits 1 and 2 are low
// and rows 1 and 2 are read: 0xf7 AND 0xfb gives 0xf3.
TEST_F(KeypadTest, WindowReadsTheRowsItsAddressSelects)
{
    hold({0, 5, 0xe});
    const struct { uint32_t offset; uint8_t value; const char* what; } cases[] = {
        {0x1c, 0xf7, "row 1: key 0 in column 0 is bit 3"},
        {0xfb, 0xfb, "row 2: key 5 in column 1"},
        {0xf7, 0xff, "row 3: nothing down"},
        {0xef, 0xfd, "row 4: key e in column 2"},
        {0x18, 0xf3, "rows 1 and 2 together: the AND of both"},
        {0xe3, 0xf9, "rows 2, 3 and 4"},
        {0x00, 0xf1, "all four rows"},
        {0x1e, 0xff, "no row selected"},
        {0xf1c, 0xf7, "address bits other than 1..4 do not matter"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(window(c.offset), c.value) << std::hex << c.offset << ": " << c.what;
    // Offsets 0x1c and 0x1d differ only in bit 0, so both read row 1 as 0xf7. In 0x1e and 0x1f bit
    // 1 is high, which selects no row and gives 0xff. The lowest address is the lowest byte.
    EXPECT_EQ(harness.read_register(Keypad::kBase + 0x1c), 0xfffff7f7u) << "a word: bytes 0x1c .. 0x1f";
    hold({});
    EXPECT_EQ(window(0x00), 0xff);
}

TEST_F(KeypadTest, KeyLineIsLowWhileAnyKeyIsDown)
{
    EXPECT_TRUE(key_line());
    board.keypad().set_key(3, true);
    EXPECT_FALSE(key_line());
    // Key 9 goes down before key 3 is let go, so there is no moment without a key and the line has
    // to stay low throughout.
    board.keypad().set_key(9, true);
    board.keypad().set_key(3, false);
    EXPECT_FALSE(key_line()) << "key 9 still down";
    board.keypad().set_key(9, false);
    EXPECT_TRUE(key_line());
}

// Row 1 is decoded by its lowest column, so {1, 3} gives 1. Lower rows match only with exactly one
// key down: {4, 5} fails, while {4, 5, 9} skips the ambiguous second row and gives 9 from the
// third. The first row that decodes wins.
TEST_F(KeypadTest, ScanDecodesRowsInOrderAndSingleKeysBelowTheFirstRow)
{
    const struct { std::initializer_list<unsigned> keys; uint32_t code; } cases[] = {
        {{}, kFailure}, {{5}, 5}, {{0, 1}, 0}, {{1, 3}, 1}, {{2, 0xc}, 2}, {{4, 5}, kFailure},
        {{4, 5, 9}, 9}, {{0xf}, 0xf}, {{8, 0xf}, 8}, {{0xc, 0xd}, kFailure}, {{3, 7, 0xb, 0xf}, 3},
        {{7, 0xb}, 7},
    };
    for (const auto& c : cases) {
        hold(c.keys);
        std::string keys;
        for (unsigned k : c.keys)
            keys += Keypad::key_name(k);
        EXPECT_EQ(call("keypad_scan"), c.code) << "keys {" << keys << "}";
    }
}

// The answer follows what the scan decodes, not whether the key is physically down. With 3 and 0
// held the scan gives 0, so key 3 is reported as up.
TEST_F(KeypadTest, StatusAnswersForOneKey)
{
    hold({3});
    EXPECT_EQ(call("keypad_status", {3}), 1u);
    EXPECT_EQ(call("keypad_status", {2}), 0u);
    EXPECT_EQ(call("keypad_status", {0x10}), kFailure);
    hold({3, 0});
    EXPECT_EQ(call("keypad_status", {3}), 0u) << "key 0 wins the scan";
    hold({});
    EXPECT_EQ(call("keypad_status", {3}), 0u);
}

TEST_F(KeypadTest, GetchartimeMeasuresThePressAndReturnsAfterTheReleaseDelay)
{
    const struct { unsigned key; double held_ms; uint32_t code, lo, hi; } cases[] = {
        {0x0, 3500, 0x0, 3498, 3501},
        {0x7, 250, 0x7, 248, 251},
        {0xb, 10000, 0xb, 6553, 6553},   // the stopwatch saturates at 6.5535 s
        // Let go before the scan, about 60 ms after the press: no key, and
        // the release is only looked for after the scan.
        {0x5, 45, kFailure, 59, 61},
    };
    for (const auto& c : cases) {
        ScriptPlayer input(board);
        const double start = now_ms();
        // The press starts 100 ms after the current time, so the firmware is already waiting when
        // the key goes down.
        input.play(fmt::format("100ms press key {} {}ms", Keypad::key_name(c.key), c.held_ms), board.clock().now());
        // Preset to all ones: if the firmware stored nothing, the length would read as 65535 and
        // break every upper bound below.
        harness.write32(kResult, 0xffffffff);
        EXPECT_EQ(call("keypad_getchartime", {kResult}), c.code) << c.held_ms;
        const uint32_t length = harness.read16(kResult);
        EXPECT_GE(length, c.lo) << c.held_ms;
        EXPECT_LE(length, c.hi) << c.held_ms;
        // The total is the 100 ms lead-in, the press or the 60 ms up to the scan, whichever is
        // longer, and the 100 ms release delay. A 250 ms press returns after 450 ms, and the 45 ms
        // press after 260 ms.
        EXPECT_NEAR(now_ms() - start, 100 + std::max(c.held_ms, 60.0) + 100, 1.5)
            << c.held_ms << ": returns 100 ms after the release is seen";
    }
}

TEST_F(KeypadTest, WaitsDebounceAndGetcharReadsTheKeyWithoutWaitingForTheRelease)
{
    ScriptPlayer input(board);
    double start = now_ms();
    input.play("50ms press key 9 400ms", board.clock().now());
    EXPECT_EQ(call("keypad_getchar"), 9u);
    // The press comes at 50 ms and the debounce takes 30 ms, so getchar is back at 80 ms, long
    // before the release at 450 ms.
    EXPECT_NEAR(now_ms() - start, 50 + 30, 1.0);
    call("keypad_wait_any_keyup");   // the same press: down already, then up and 100 ms
    EXPECT_NEAR(now_ms() - start, 450 + 100, 1.5);

    // A bounce of the wanted key, shorter than the debounce delay, is skipped:
    // keypad_wait_keydown waits for the release, 100 ms, and the next press.
    start = now_ms();
    // The bounce lasts from 10 to 20 ms. The real press starts at 300 ms, and the + makes the last
    // time relative to the line before it, so the release is at 800 ms.
    input.play("10ms press key 2 10ms\n300ms key 2 down\n+500ms key 2 up", board.clock().now());
    call("keypad_wait_keydown", {2});
    EXPECT_NEAR(now_ms() - start, 300 + 30, 1.5);
    call("keypad_wait_keyup", {2});   // down already (debounced again), then the release
    EXPECT_NEAR(now_ms() - start, 800 + 100, 1.5);

    // Key 4 is only decoded once it is alone in its row.
    start = now_ms();
    // Keys 4 and 6 share the second row, so from 30 to 200 ms the scan decodes neither. Key 4 must
    // be recognised after 200 ms and its release at 400 ms waited for.
    input.play("20ms key 6 down\n30ms key 4 down\n200ms key 6 up\n400ms key 4 up", board.clock().now());
    call("keypad_wait_keyup", {4});
    EXPECT_NEAR(now_ms() - start, 400 + 100, 1.5);
}

TEST_F(KeypadTest, Eint1FollowsTheTriggerThatExtintSelects)
{
    // EINT1 is bits 6..4 of EXTINT; port_init made PG1 the EINT1 input.
    const struct { uint32_t trigger; bool at_rest, on_press, while_held, on_release; const char* name; } cases[] = {
        {0x0, false, true, true, false, "low level"},
        {0x1, true, false, false, true, "high level"},
        {0x2, false, true, false, false, "falling edge"},
        {0x4, false, false, false, true, "rising edge"},
        {0x6, false, true, false, true, "both edges"},
    };
    for (const auto& c : cases) {
        // Only bits 7..4 are replaced, which keeps the trigger settings of the other external
        // interrupts.
        harness.write_register(reg::EXTINT, (harness.read_register(reg::EXTINT) & ~0xf0u) | c.trigger << 4);
        clear_keypad_pending();
        // A level trigger raises its request again as soon as it is cleared, so high level is
        // pending at rest despite the clear just before. An edge trigger stays quiet until the
        // line moves.
        EXPECT_EQ(keypad_pending(), c.at_rest) << c.name << ", at rest";
        clear_keypad_pending();
        board.keypad().set_key(5, true);
        EXPECT_EQ(keypad_pending(), c.on_press) << c.name << ", press";
        clear_keypad_pending();
        board.keypad().set_key(6, true);   // a second key: the line stays low
        EXPECT_EQ(keypad_pending(), c.while_held) << c.name << ", held";
        clear_keypad_pending();
        // The line rises only when the second key is let go. The low-level request follows the
        // line and is gone after the release.
        board.keypad().set_key(5, false);
        board.keypad().set_key(6, false);
        EXPECT_EQ(keypad_pending(), c.on_release) << c.name << ", release";
    }
}

TEST_F(KeypadTest, DownAndUpHandlersFollowOnePressBySwitchingTheEdge)
{
    const uint32_t slot = reg::ISR_TABLE + 0x80;
    call("keypad_open", {addr("keypad_down_isr")});
    EXPECT_EQ(harness.read32(slot), addr("keypad_down_isr"));
    // A set INTMSK bit masks its source, so zero here means the keypad and the global mask are
    // both open.
    EXPECT_EQ(harness.read_register(reg::INTMSK) & (kBitGlobal | kBitKeypad), 0u);
    const auto eint1 = [&] { return harness.read_register(reg::EXTINT) >> 4 & 0xf; };
    EXPECT_EQ(eint1(), 0x2u);

    ScriptPlayer input(board);
    input.play("10ms press key 1 200ms", board.clock().now());
    // The press lasts from 10 to 210 ms. This stops at 100 ms with the key still down, when the
    // down handler has installed the up handler and chosen the rising edge.
    idle(ms(100));
    EXPECT_EQ(eint1(), 0x4u) << "after the press: watching for the release";
    EXPECT_EQ(harness.read32(slot), addr("keypad_up_isr"));
    // Now at 400 ms, well past the release at 210 ms, so the up handler has had time to switch
    // everything back.
    idle(ms(300));
    EXPECT_EQ(eint1(), 0x2u) << "after the release: watching for the next press";
    EXPECT_EQ(harness.read32(slot), addr("keypad_down_isr"));
    EXPECT_FALSE(keypad_pending());
    EXPECT_EQ(board.segs().value(), 0u) << "no fatal handler ran";

    call("keypad_close");
    EXPECT_EQ(harness.read32(slot), addr("isr_KEYPAD_dummy"));
    EXPECT_TRUE(harness.read_register(reg::INTMSK) & kBitKeypad);
    EXPECT_FALSE(harness.read_register(reg::INTMSK) & kBitGlobal) << "close leaves the global mask alone";
}

// Both inputs are still held when open runs. The requests stay cleared because open selects the
// falling edge, which needs a new press; a low-level trigger would raise the keypad request again
// at once.
TEST_F(KeypadTest, OpenClearsThePushButtonFlagsAndAStaleKeypadRequest)
{
    board.buttons().set(PushButtons::Left, true);
    board.keypad().set_key(0, true);
    EXPECT_NE(harness.read_register(reg::EXTINTPND), 0u);
    EXPECT_TRUE(keypad_pending());
    call("keypad_open", {Support::kCountIrq});
    EXPECT_EQ(harness.read_register(reg::EXTINTPND), 0u);
    EXPECT_FALSE(keypad_pending());
}

} // namespace
} // namespace velora::test
