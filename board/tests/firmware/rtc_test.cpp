// The real-time clock: the model's calendar, register access and tick, and
// the firmware's driver (BCD conversion, the double read at 0 seconds, the
// tick rates, rtc_close masking every source).
#include "fixture.h"
#include "s3c44b0x/rtc.h"
#include "host/script.h"

#include <array>
#include <fmt/format.h>

namespace velora::test {
namespace {

using Bcd = std::array<uint8_t, 7>;   // sec, min, hour, day of month, day of week, month, year

// The registers at their addresses, from the model's offsets.
constexpr uint32_t RTCCON = Rtc::kBase + Rtc::RTCCON, RTCALM = Rtc::kBase + Rtc::RTCALM,
                   ALMSEC = Rtc::kBase + Rtc::ALMSEC, ALMYEAR = Rtc::kBase + Rtc::ALMYEAR,
                   RTCRST = Rtc::kBase + Rtc::RTCRST, BCDSEC = Rtc::kBase + Rtc::BCDSEC,
                   BCDMIN = Rtc::kBase + Rtc::BCDMIN, BCDDAY = Rtc::kBase + Rtc::BCDDAY,
                   BCDMON = Rtc::kBase + Rtc::BCDMON, BCDYEAR = Rtc::kBase + Rtc::BCDYEAR,
                   TICNT = Rtc::kBase + Rtc::TICNT;
// The global bit belongs to no source: while it is set in INTMSK, no interrupt reaches the CPU.
constexpr uint32_t kBitTick = irq::bit(irq::TICK), kBitKeypad = irq::bit(irq::EINT1), kBitGlobal = InterruptController::BIT_GLOBAL;

// Two hex digits of a BCD byte are its decimal digits, so 0x59 prints as 59. Comparing these
// strings makes a failed check show two readable dates, not lists of raw bytes.
std::string show(const Bcd& b)
{
    return fmt::format("{:02x}:{:02x}:{:02x} day {:02x} weekday {:02x} month {:02x} year {:02x}", b[2], b[1], b[0],
                       b[3], b[4], b[5], b[6]);
}

// Checks rtc_advance() by itself, without a board or simulated time: a date in BCD and a number of
// seconds go in, the later date comes out.
TEST(RtcCalendar, CountsWithRealCarries)
{
    constexpr uint64_t kDay = 86400;
    // The long spans check the weekday as well. 365 days are 52 weeks and 1 day, so weekday 1
    // becomes 2; 366 days leave 2, so 7 becomes 2. A century of two-digit years has 25 leap years,
    // year 00 among them: 36525 days, 5217 weeks and 6 days, which takes 7 to 6. Values out of
    // range, such as month 13 or second 60, are accepted and carry at their next count.
    const struct { Bcd from; uint64_t seconds; Bcd to; const char* what; } cases[] = {
        {{0x58, 0x00, 0x00, 0x01, 0x01, 0x01, 0x13}, 1, {0x59, 0x00, 0x00, 0x01, 0x01, 0x01, 0x13}, "a second"},
        {{0x59, 0x00, 0x00, 0x01, 0x01, 0x01, 0x13}, 1, {0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x13}, "minute"},
        {{0x59, 0x59, 0x09, 0x01, 0x01, 0x01, 0x13}, 1, {0x00, 0x00, 0x10, 0x01, 0x01, 0x01, 0x13}, "hour 09 -> 10"},
        {{0x59, 0x59, 0x23, 0x31, 0x07, 0x12, 0x99}, 1, {0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00}, "year 99 -> 00"},
        {{0x59, 0x59, 0x23, 0x31, 0x03, 0x01, 0x13}, 1, {0x00, 0x00, 0x00, 0x01, 0x04, 0x02, 0x13}, "31 January"},
        {{0x59, 0x59, 0x23, 0x30, 0x03, 0x04, 0x13}, 1, {0x00, 0x00, 0x00, 0x01, 0x04, 0x05, 0x13}, "30 April"},
        {{0x59, 0x59, 0x23, 0x30, 0x03, 0x09, 0x13}, 1, {0x00, 0x00, 0x00, 0x01, 0x04, 0x10, 0x13}, "month 09 -> 10"},
        {{0x59, 0x59, 0x23, 0x28, 0x03, 0x02, 0x23}, 1, {0x00, 0x00, 0x00, 0x01, 0x04, 0x03, 0x23}, "28 Feb 2023"},
        {{0x59, 0x59, 0x23, 0x28, 0x03, 0x02, 0x24}, 1, {0x00, 0x00, 0x00, 0x29, 0x04, 0x02, 0x24}, "leap 2024"},
        {{0x59, 0x59, 0x23, 0x29, 0x03, 0x02, 0x24}, 1, {0x00, 0x00, 0x00, 0x01, 0x04, 0x03, 0x24}, "29 Feb 2024"},
        {{0x59, 0x59, 0x23, 0x28, 0x03, 0x02, 0x00}, 1, {0x00, 0x00, 0x00, 0x29, 0x04, 0x02, 0x00}, "leap 2000"},
        {{0x00, 0x00, 0x00, 0x03, 0x01, 0x01, 0x13}, 365 * kDay, {0x00, 0x00, 0x00, 0x03, 0x02, 0x01, 0x14},
         "a common year"},
        {{0x00, 0x00, 0x00, 0x01, 0x07, 0x01, 0x00}, 366 * kDay, {0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0x01},
         "a leap year"},
        {{0x00, 0x00, 0x00, 0x15, 0x07, 0x06, 0x42}, 36525 * kDay, {0x00, 0x00, 0x00, 0x15, 0x06, 0x06, 0x42},
         "a century of two-digit years"},
        {{0x30, 0x20, 0x10, 0x01, 0x01, 0x01, 0x13}, 3661, {0x31, 0x21, 0x11, 0x01, 0x01, 0x01, 0x13},
         "1 h 1 min 1 s"},
        {{0x59, 0x59, 0x23, 0x03, 0x07, 0x01, 0x13}, 1, {0x00, 0x00, 0x00, 0x04, 0x01, 0x01, 0x13},
         "weekday 7 -> 1"},
        {{0x59, 0x59, 0x23, 0x03, 0x00, 0x01, 0x13}, 1, {0x00, 0x00, 0x00, 0x04, 0x01, 0x01, 0x13},
         "weekday 0, as the application writes it"},
        {{0x59, 0x59, 0x23, 0x31, 0x01, 0x13, 0x13}, 1, {0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0x14},
         "month 13 wraps at its next count"},
        {{0x60, 0x00, 0x00, 0x01, 0x01, 0x01, 0x13}, 1, {0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x13},
         "second 60 wraps at its next count"},
        {{0x10, 0x00, 0x00, 0x01, 0x01, 0x01, 0x13}, 0, {0x10, 0x00, 0x00, 0x01, 0x01, 0x01, 0x13}, "nothing"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(rtc_advance(c.from, c.seconds)), show(c.to)) << c.what;
}

// Tests the clock of the chip through its registers alone, with none of the firmware's driver
// between. The board is declared before the harness because the harness is constructed from it.
class RtcModelTest : public ::testing::Test {
protected:
    // No program runs here to stop the watchdog, so the test does what a
    // start-up would: otherwise the chip resets every 1.06 s.
    void SetUp() override
    {
        board.power_on();
        harness.write_register(Watchdog::kBase + Watchdog::WTCON, 0);
    }
    // Reads the seven registers, which lie 4 bytes apart in the order of Bcd, from seconds to
    // year.
    Bcd time()
    {
        Bcd b;
        for (unsigned i = 0; i < 7; ++i)
            b[i] = uint8_t(harness.read_register(BCDSEC + 4 * i));
        return b;
    }
    // Does not open access itself: unless RTCCON bit 0 is set beforehand, the writes have no
    // effect.
    void write_time(const Bcd& b)
    {
        for (unsigned i = 0; i < 7; ++i)
            harness.write_register(BCDSEC + 4 * i, b[i]);
    }
    void idle(Picos d) { harness.idle_for(d); }
    Board board;
    Harness harness{board};
};

TEST_F(RtcModelTest, StartsAtItsPowerOnDateAndCountsInSimulatedTime)
{
    EXPECT_EQ(show(time()), show(Rtc::kPowerOnTime)) << "Saturday 1 January 2000, 00:00:00";
    // Stopping half a second past a full one keeps the check away from the moment of a count. The
    // hour that follows then changes only the hour, and the second still reads 02.
    idle(seconds(2.5));
    EXPECT_EQ(time()[0], 0x02);
    idle(seconds(3600));
    EXPECT_EQ(show(time()), show({0x02, 0x00, 0x01, 0x01, 0x07, 0x01, 0x00}));
}

TEST_F(RtcModelTest, TimeRegistersAreWrittenOnlyWhileAccessIsEnabled)
{
    write_time({0x30, 0x45, 0x12, 0x24, 0x03, 0x12, 0x13});
    EXPECT_EQ(show(time()), show(Rtc::kPowerOnTime)) << "RTCCON bit 0 clear: writes ignored";
    harness.write_register(RTCCON, 1);
    write_time({0x30, 0x45, 0x12, 0x24, 0x03, 0x12, 0x13});
    // Only the low byte is kept: 0x2013 leaves year 0x13.
    harness.write_register(BCDYEAR, 0x2013);
    harness.write_register(RTCCON, 0);
    EXPECT_EQ(show(time()), show({0x30, 0x45, 0x12, 0x24, 0x03, 0x12, 0x13})) << "8-bit registers; reads always work";
    // Access is closed again at this point, so the second has to stay 0x30.
    harness.write_register(BCDSEC, 0x00);
    EXPECT_EQ(time()[0], 0x30);

    // The other registers are stored as written.
    for (uint32_t r : {RTCALM, ALMSEC, ALMYEAR, RTCRST}) {
        harness.write_register(r, 0x5);
        EXPECT_EQ(harness.read_register(r), 0x5u) << std::hex << r;
    }
    // Bits above the low byte are dropped. Bit 7 is left clear, which keeps the tick off.
    harness.write_register(TICNT, 0xffffff7f);
    EXPECT_EQ(harness.read_register(TICNT), 0x7fu);
}

TEST_F(RtcModelTest, WritesKeepThePhaseOfTheSeconds)
{
    idle(seconds(0.7));
    harness.write_register(RTCCON, 1);
    harness.write_register(BCDSEC, 0x10);
    // The write came 0.7 s after power-on. At 0.99 s the second still reads 10, at 1.01 s it is
    // 11; a write that restarted the second would hold 10 until 1.7 s.
    idle(seconds(0.29));
    EXPECT_EQ(time()[0], 0x10);
    idle(seconds(0.02));
    EXPECT_EQ(time()[0], 0x11) << "the next second comes 1 s after power-on, not 1 s after the write";
}

TEST_F(RtcModelTest, TickComesEveryNPlusOneOver128Seconds)
{
    const auto pending = [&] { return (harness.read_register(reg::INTPND) & kBitTick) != 0; };
    // Bit 7 switches the tick on and the low seven bits are the count: (31 + 1) / 128 = 0.25 s.
    harness.write_register(TICNT, 0x80 | 31);   // a quarter of a second
    const Picos start = board.clock().now();
    // Times are in picoseconds, so this stops 1 ns before the tick is due, and the 2000 that
    // follow end 1 ns after it.
    idle(seconds(0.25) - 1000);
    EXPECT_FALSE(pending());
    idle(2000);
    EXPECT_TRUE(pending()) << "first tick (31 + 1) / 128 s after the write";
    // The pending bit stays set until it is cleared here; without this the second tick could not
    // be told from the first.
    harness.write_register(reg::I_ISPC, kBitTick);
    // The wait is worked out from the start and not from the last step, so time spent on the way
    // does not shift the second window.
    idle(start + seconds(0.5) - board.clock().now() - 1000);
    EXPECT_FALSE(pending());
    idle(2000);
    EXPECT_TRUE(pending()) << "the next a period later";
    harness.write_register(reg::I_ISPC, kBitTick);
    harness.write_register(TICNT, 31);
    idle(seconds(1));
    EXPECT_FALSE(pending()) << "bit 7 clear: no tick";
}

// --- The firmware's driver ---

class RtcTest : public FirmwareTest {
protected:
    // The driver takes the address of a record of seven bytes in plain binary. The tests compare
    // it with the raw BCD registers, which registers() reads past the driver.
    static constexpr uint32_t kRecord = 0x0c500000;   // an rtc_time_t in free RAM
    void SetUp() override
    {
        FirmwareTest::SetUp();
        start_up();
        call("rtc_init");
    }
    // The record fields in register order: sec, min, hour, mday, wday, mon, year.
    std::array<unsigned, 7> gettime()
    {
        call("rtc_gettime", {kRecord});
        std::array<unsigned, 7> f;
        for (unsigned i = 0; i < 7; ++i)
            f[i] = harness.read8(kRecord + i);
        return f;
    }
    // Takes plain decimal numbers; turning them into BCD is the driver's part and is what the
    // tests check.
    void puttime(const std::array<unsigned, 7>& f)
    {
        for (unsigned i = 0; i < 7; ++i)
            harness.write8(kRecord + i, uint8_t(f[i]));
        call("rtc_puttime", {kRecord});
    }
    std::array<uint32_t, 7> registers()
    {
        std::array<uint32_t, 7> r;
        for (unsigned i = 0; i < 7; ++i)
            r[i] = harness.read_register(BCDSEC + 4 * i);
        return r;
    }
    // Counts entries of the counting handler, whichever source it is installed for, during the
    // given time only: the count is zeroed first, so earlier entries do not show.
    unsigned ticks_in(Picos d)
    {
        harness.write32(Support::kIrqCount, 0);
        idle(d);
        return harness.read32(Support::kIrqCount);
    }
};

TEST_F(RtcTest, InitSetsTheStartUpDateAndClosesAccessAlarmAndTick)
{
    EXPECT_EQ(gettime(), (std::array<unsigned, 7>{0, 0, 0, 3, 1, 1, 13}));
    EXPECT_EQ(registers(), (std::array<uint32_t, 7>{0, 0, 0, 0x03, 0x01, 0x01, 0x13}));
    for (uint32_t r : {RTCCON, RTCALM, RTCRST, TICNT, ALMSEC, ALMYEAR})
        EXPECT_EQ(harness.read_register(r), 0u) << std::hex << r;
    // 61 s from 00:00:00 give one minute and one second, so a carry is checked along with the
    // running clock.
    idle(seconds(61));
    EXPECT_EQ(gettime(), (std::array<unsigned, 7>{1, 1, 0, 3, 1, 1, 13})) << "the clock runs";
}

TEST_F(RtcTest, PuttimeWritesBcdAndTheWeekdayUnconverted)
{
    // Weekday 0 goes to the register as it is, although the chip's own count runs from 1 to 7.
    puttime({59, 7, 23, 31, 0, 12, 99});
    EXPECT_EQ(registers(), (std::array<uint32_t, 7>{0x59, 0x07, 0x23, 0x31, 0x00, 0x12, 0x99}));
    EXPECT_EQ(harness.read_register(RTCCON), 0u) << "access closed again";
    puttime({0, 0, 0, 1, 6, 1, 0});
    EXPECT_EQ(registers(), (std::array<uint32_t, 7>{0x00, 0x00, 0x00, 0x01, 0x06, 0x01, 0x00}));
}

TEST_F(RtcTest, GettimeConvertsFromBcd)
{
    // The registers are set past the driver, so a fault in its writing cannot hide one in its
    // reading. Unconverted, 0x12, 0x31 and 0x45 would come back as 18, 49 and 69.
    harness.write_register(RTCCON, 1);
    harness.write_register(BCDMON, 0x12);
    harness.write_register(BCDDAY, 0x31);
    harness.write_register(BCDSEC, 0x45);
    harness.write_register(RTCCON, 0);
    const auto f = gettime();
    EXPECT_EQ(f[5], 12u);
    EXPECT_EQ(f[3], 31u);
    EXPECT_EQ(f[0], 45u);
    EXPECT_EQ(harness.read_register(RTCCON), 0u);
}

TEST_F(RtcTest, ReadingThatSeesZeroSecondsIsDoneAgain)
{
    // The clock shows 23:59:59 on 31 December 99 and changes to the new day
    // at a chosen point of rtc_gettime's reading, right after the read of
    // one register (the field order is year, month, weekday, day, hour,
    // minute, second), as a carry of the chip can fall between two reads.
    const std::array<unsigned, 7> before{59, 59, 23, 31, 5, 12, 99}, after{0, 0, 0, 1, 6, 1, 0};
    // change_after names the register whose read is followed by the change. The 0 of the first
    // case, less the base address, wraps to a value that is no register offset, so there the
    // change never comes.
    const struct { uint32_t change_after; std::array<unsigned, 7> result; unsigned second_reads; const char* what; }
        cases[] = {
            {0, before, 1, "no change during the reading"},
            {BCDMIN, after, 2, "the minute read before the change, the second after: read again"},
            {BCDYEAR, after, 2, "everything but the year read after the change"},
            {BCDSEC, before, 1, "the change after the last read"},
        };
    for (const auto& c : cases) {
        puttime(before);
        unsigned second_reads = 0;
        // Makes the change happen once only. When the driver reads everything again it passes the
        // same register a second time, and the hook must not write then.
        bool changed = false;
        // The seconds are read last, and a 0 there is the driver's sign that a carry may have
        // fallen into the reading. If the change follows the minute, the driver holds 59 minutes
        // and 0 seconds, and only the second pass gives a consistent date. If it follows the
        // seconds, everything was read before it and one pass is enough.
        board.rtc().on_read = [&](uint32_t r) {
            second_reads += r == Rtc::BCDSEC;
            if (!changed && r == c.change_after - Rtc::kBase) {
                changed = true;
                // Packs each value into BCD, tens in the high digit: 31 becomes 0x31.
                for (unsigned i = 0; i < 7; ++i)
                    board.rtc().write(Rtc::BCDSEC + 4 * i, 4, (after[i] / 10) << 4 | after[i] % 10);
            }
        };
        EXPECT_EQ(gettime(), c.result) << c.what;
        EXPECT_EQ(second_reads, c.second_reads) << c.what;
        // The hook refers to local variables of this loop pass, so it has to be removed before
        // they go out of scope.
        board.rtc().on_read = nullptr;
    }
    // Here 0 seconds is the true time and no carry took place. The driver reads twice, not for as
    // long as it sees 0.
    puttime({0, 30, 12, 1, 1, 1, 13});
    unsigned second_reads = 0;
    board.rtc().on_read = [&](uint32_t r) { second_reads += r == Rtc::BCDSEC; };
    EXPECT_EQ(gettime(), (std::array<unsigned, 7>{0, 30, 12, 1, 1, 1, 13})) << "a second reading of 0 s is kept";
    EXPECT_EQ(second_reads, 2u);
    board.rtc().on_read = nullptr;
}

TEST_F(RtcTest, TickRunsAtTheCountOfItsLowSevenBits)
{
    harness.write32(Support::kIrqClear, kBitTick);
    // The rate is 128 / (low seven bits + 1) per second. Count 63 gives 2 per second and so 4 in
    // two seconds; 255 has the same low bits as 127 and gives 1 per second.
    const struct { uint32_t count; unsigned per_two_seconds; } cases[] = {
        {127, 2}, {0, 256}, {255, 2}, {63, 4}, {1, 128},
    };
    for (const auto& c : cases) {
        call("rtc_open", {Support::kCountIrq, c.count});
        EXPECT_EQ(harness.read32(reg::ISR_TABLE + 0x70), Support::kCountIrq);
        // The extra millisecond takes in the tick due at exactly 2 s. It is shorter than the
        // fastest period, 7.8 ms, so it adds none of its own.
        EXPECT_EQ(ticks_in(seconds(2) + ms(1)), c.per_two_seconds) << "count " << c.count;
        call("rtc_close");
        EXPECT_EQ(ticks_in(seconds(2)), 0u) << "closed";
    }
    EXPECT_EQ(harness.read32(reg::ISR_TABLE + 0x70), addr("isr_TICK_dummy"));
    // Left by rtc_close, as the last count opened was 1: the tick's enable bit 7 is clear and the
    // seven count bits are set.
    EXPECT_EQ(harness.read_register(TICNT), 0x7fu);
}

TEST_F(RtcTest, CloseMasksEveryInterruptUntilTheNextOpen)
{
    harness.write32(Support::kIrqClear, kBitKeypad);
    call("keypad_open", {Support::kCountIrq});
    // The tick gets the dummy handler, so entries counted below can only come from the keypad.
    call("rtc_open", {addr("isr_TICK_dummy"), 127});
    call("rtc_close");
    EXPECT_TRUE(harness.read_register(reg::INTMSK) & kBitGlobal);
    ScriptPlayer input(board);
    input.play("10ms press key 4 50ms", board.clock().now());
    EXPECT_EQ(ticks_in(ms(200)), 0u) << "the keypad is masked too";
    // The count is zeroed after this call, inside ticks_in(), so the 1 expected below is the new
    // key press.
    call("keypad_open", {Support::kCountIrq});
    input.play("10ms press key 4 50ms", board.clock().now());
    EXPECT_EQ(ticks_in(ms(200)), 1u) << "open again";
}

} // namespace
} // namespace velora::test
