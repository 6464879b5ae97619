// The UART alone: FIFO and shift register, status bits, line formats, the
// transmit and receive enables, interrupts, errors, loop-back, flow control
// and the terminal at the host end.
#include "model_bench.h"
#include "s3c44b0x/uart.h"

#include <optional>
#include <string>
#include <vector>

namespace velora::test {
namespace {

using U = Uart;

// Each test drives one UART on the bench's simulated clock and collects what leaves it in two
// places. frames gets an entry at the moment a character starts on the line, while sent gets the
// character only once its last stop bit is over, so just after a write frames has grown and sent
// has not.
class UartModelTest : public ::testing::Test, protected ModelBench {
protected:
    UartModelTest()
    {
        uart.attach(errors);
        uart.on_transmit = [this](char ch) { sent.push_back(ch); };
        uart.on_tx_frame.push_back([this](const U::TxFrame& f) { frames.push_back(f); });
    }
    // 8N1 at 64 MHz / (16 x 35), FIFOs as given, receive and transmit polled.
    void init(bool fifo = true)
    {
        uart.write(U::ULCONn, 4, 3);
        uart.write(U::UFCONn, 4, U::FIFO_ENABLE.of(fifo));
        // The divider is the register value plus one: 34 gives 16 x 35 = 560 MCLK periods a bit,
        // 8.75 us at 64 MHz or about 114286 baud. bit() repeats this figure, so the two must
        // change together.
        uart.write(U::UBRDIVn, 4, 34);
        uart.write(U::UCONn, 4, U::RX_MODE.of(U::kInterruptOrPolled) | U::TX_MODE.of(U::kInterruptOrPolled));
    }
    // Simulated time does not advance between the writes, so the whole string arrives at one
    // instant. With the FIFO on and the line idle, 17 characters fit. The cast to uint8_t keeps a
    // char above 0x7f from being sign-extended into the register value.
    void put(const std::string& s)
    {
        for (char c : s)
            uart.write(U::UTXHn, 4, uint8_t(c));
    }
    // Reads have side effects: URXHn takes a character out of the receive buffer and UERSTATn
    // clears the flags it returns. The order and number of these calls are therefore part of each
    // test.
    uint32_t reg(U::Reg r) { return uart.read(r, 4); }
    // Holds only for UBRDIV 34; a test that programs another divider cannot use it. An 8N1
    // character is 10 of these, 87.5 us.
    Picos bit() const { return 16 * 35 * clk.mclk_period(); }

    U uart{clock, clk, intc, 0, {irq::URXD0, irq::UTXD0, irq::UERR01}};
    std::string sent;
    std::vector<U::TxFrame> frames;
};

// The first character moves to the shift register at once, which leaves room for 16 more behind
// it. Each character time then moves one from the FIFO to the line: 15 are left after the first,
// none after the sixteenth, and the seventeenth is still being sent at that point.
TEST_F(UartModelTest, SixteenWaitInTheFifoBehindTheOneOnTheLine)
{
    init();
    put(std::string(17, 'a'));
    EXPECT_EQ(errors.guest_errors(), 0u) << "16 in the FIFO and one in the shift register";
    const uint32_t ufstat = reg(U::UFSTATn);
    EXPECT_TRUE(U::TX_FULL.test(ufstat));
    EXPECT_EQ(U::TX_COUNT.get(ufstat), 0u) << "the 4-bit count cannot show 16";
    put("b");
    EXPECT_EQ(errors.guest_errors(), 1u) << "lost into the full FIFO";

    run_for(10 * bit());
    EXPECT_EQ(sent, "a");
    EXPECT_EQ(U::TX_COUNT.get(reg(U::UFSTATn)), 15u);
    EXPECT_FALSE(U::TX_FULL.test(reg(U::UFSTATn)));

    // The FIFO empties a character before the line does.
    run_for(16 * 10 * bit() - 1);
    // This is one picosecond before the end of the 17th character, 170 bit times from the start.
    // The FIFO has been empty since bit time 160, but the shift register is still busy, so only
    // the first of the two bits may be set.
    EXPECT_EQ(reg(U::UTRSTATn) & (U::TX_BUFFER_EMPTY.mask() | U::TX_EMPTY.mask()), U::TX_BUFFER_EMPTY.mask());
    run_for(1);
    EXPECT_EQ(sent, std::string(17, 'a'));
    EXPECT_TRUE(U::TX_EMPTY.test(reg(U::UTRSTATn)));
    ASSERT_EQ(frames.size(), 17u);
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].start, Picos(i) * 10 * bit()) << "back to back";
}

TEST_F(UartModelTest, TheLineFormatSetsTheBitsSentAndTheCharacterTime)
{
    // The frame length is one start bit, the data bits, the parity bit if there is one, and the
    // stop bits: 8O2 is 1 + 8 + 1 + 2 = 12, 5N1 is 1 + 5 + 1 = 7. The parity bits follow from the
    // ones sent: 0x03 has two, so odd parity adds a 1; 0x07 has three, so even parity adds a 1,
    // while forced 0 stays 0.
    const struct { uint32_t ulcon; uint8_t written; uint32_t bits; bool parity, parity_bit; unsigned stops, frame; } cases[] = {
        {0x03, 0xa5, 0xa5, false, false, 1, 10},                        // 8N1
        {0x00, 0xff, 0x1f, false, false, 1, 7},                         // 5N1: the top bits are not sent
        {0x02, 0xff, 0x7f, false, false, 1, 9},                         // 7N1
        {0x03 | 0x04 | U::PARITY.of(U::kOdd), 0x03, 0x03, true, true, 2, 12},   // 8O2
        {0x03 | U::PARITY.of(U::kEven), 0x07, 0x07, true, true, 1, 11},      // 8E1
        {0x03 | U::PARITY.of(U::kForced0), 0x07, 0x07, true, false, 1, 11},  // 8, parity forced 0
    };
    init();
    for (const auto& c : cases) {
        uart.write(U::ULCONn, 4, c.ulcon);
        // It must follow the ULCON write, because programmed() reports the format now in the
        // registers. With a terminal left in another format, sent would hold what that terminal
        // misreads rather than the bits on the line.
        uart.set_terminal(uart.programmed());   // a terminal set to match
        frames.clear();
        sent.clear();
        put(std::string(1, char(c.written)));
        ASSERT_EQ(frames.size(), 1u);
        const U::TxFrame& f = frames[0];
        EXPECT_EQ(f.bits, c.bits) << c.ulcon;
        EXPECT_EQ(f.parity, c.parity) << c.ulcon;
        EXPECT_EQ(f.parity_bit, c.parity_bit) << c.ulcon;
        EXPECT_EQ(f.stop_bits, c.stops) << c.ulcon;
        EXPECT_EQ(f.start, clock.now());
        EXPECT_EQ(f.bit_time, bit());
        EXPECT_EQ(uart.char_time(), c.frame * bit()) << c.ulcon;
        // Stopping one picosecond short and then adding it pins the end of the character exactly:
        // a frame one bit too short or too long fails one of the two checks.
        run_for(c.frame * bit() - 1);
        EXPECT_TRUE(sent.empty()) << c.ulcon << ": still on the line";
        run_for(1);
        EXPECT_EQ(sent, std::string(1, char(c.bits))) << c.ulcon;
    }
}

TEST_F(UartModelTest, NothingIsSentWhileTransmitIsOffOrTheClockStops)
{
    const uint32_t all_on = ClockPower::kClkconReset;
    const struct { const char* what; uint32_t ucon, clkcon; } cases[] = {
        {"transmit mode off", U::RX_MODE.of(U::kInterruptOrPolled), all_on},
        {"UART0 clock off", U::RX_MODE.of(U::kInterruptOrPolled) | U::TX_MODE.of(U::kInterruptOrPolled),
         all_on & ~ClockPower::CLK_UART0.mask()},
    };
    // init() turns transmit on, so the case's own UCON and CLKCON values must be written before
    // any data. Afterwards both registers are restored whichever one was off, and the waiting
    // characters must go out then, not be dropped.
    for (const auto& c : cases) {
        init();
        uart.write(U::UCONn, 4, c.ucon);
        clk.write(ClockPower::CLKCON, 4, c.clkcon);
        sent.clear();
        put("xy");
        // Two characters need only 175 us, so 5 ms of silence cannot be mistaken for a slow line.
        run_for(ms(5));
        EXPECT_EQ(sent, "") << c.what;
        EXPECT_FALSE(U::TX_BUFFER_EMPTY.test(reg(U::UTRSTATn))) << c.what;
        clk.write(ClockPower::CLKCON, 4, all_on);
        uart.write(U::UCONn, 4, U::RX_MODE.of(U::kInterruptOrPolled) | U::TX_MODE.of(U::kInterruptOrPolled));
        run_for(ms(5));
        EXPECT_EQ(sent, "xy") << c.what << ": sent once enabled";
    }
}

// The two modes lose different characters on an overfull transmit buffer. The FIFO drops the
// newcomer, but the single holding register is overwritten, so of a, b and c the line carries a
// and c. On the receive side the older character survives: x is kept, y and z are lost.
TEST_F(UartModelTest, WithoutTheFifoOneHoldingRegisterEachWay)
{
    init(false);
    put("ab");
    EXPECT_EQ(errors.guest_errors(), 0u) << "one on the line, one in the holding register";
    EXPECT_EQ(reg(U::UFSTATn), 0u) << "no FIFO counts";
    put("c");
    EXPECT_EQ(errors.guest_errors(), 1u);
    run_for(ms(1));
    EXPECT_EQ(sent, "ac") << "the third replaced the second";

    uart.receive("xyz");
    run_for(3 * 10 * bit());
    EXPECT_TRUE(U::RX_READY.test(reg(U::UTRSTATn)));
    EXPECT_EQ(reg(U::URXHn), uint32_t('x'));
    // The overrun flag outlives the read of URXH above; only reading UERSTAT clears it.
    EXPECT_TRUE(U::OVERRUN.test(reg(U::UERSTATn))) << "y and z found the holding register full";
    EXPECT_FALSE(U::RX_READY.test(reg(U::UTRSTATn)));
}

TEST_F(UartModelTest, CharactersArrivingIntoAFullFifoAreLostAndFlagAnOverrun)
{
    init();
    uart.receive("0123456789abcdefXYZ");
    // The terminal sends at 115200 baud, slightly faster than the port's 114286, so its characters
    // take 86.8 us against 87.5. After 15 port character times (1312 us) exactly 15 have arrived,
    // the 16th being due at 1389 us. The small lead also means each later wait is long enough for
    // the characters it expects.
    run_for(15 * 10 * bit());
    EXPECT_EQ(U::RX_COUNT.get(reg(U::UFSTATn)), 15u);
    EXPECT_EQ(reg(U::UERSTATn), 0u);
    run_for(10 * bit());
    EXPECT_EQ(reg(U::UFSTATn) & (U::RX_COUNT.mask() | U::RX_FULL.mask()), U::RX_FULL.mask()) << "16: count 0, full";
    run_for(3 * 10 * bit());
    EXPECT_TRUE(U::OVERRUN.test(reg(U::UERSTATn)));
    EXPECT_EQ(reg(U::UERSTATn), 0u) << "reading UERSTAT0 clears it";
    std::string got;
    // RX_READY is tested before each read because reading an empty buffer counts as a guest error,
    // as the last check shows. Losing characters to an overrun does not count as one.
    while (U::RX_READY.test(reg(U::UTRSTATn)))
        got.push_back(char(reg(U::URXHn)));
    EXPECT_EQ(got, "0123456789abcdef");
    EXPECT_EQ(errors.guest_errors(), 0u);
    reg(U::URXHn);
    EXPECT_EQ(errors.guest_errors(), 1u) << "reading an empty receive buffer";
}

TEST_F(UartModelTest, InputWaitsForTheReceiverAndTheFifoResetEmptiesIt)
{
    // The characters stay with the host while receive mode is off; they are not lost. They start
    // arriving when init() turns the receiver on, so two character times later both are in the
    // FIFO.
    uart.receive("hi");
    run_for(ms(10));
    EXPECT_FALSE(U::RX_READY.test(reg(U::UTRSTATn))) << "receive mode off at reset";
    init();
    run_for(2 * 10 * bit());
    EXPECT_EQ(U::RX_COUNT.get(reg(U::UFSTATn)), 2u);
    uart.write(U::UFCONn, 4, U::FIFO_ENABLE.of(1) | U::RX_FIFO_RESET.of(1));
    EXPECT_EQ(U::RX_COUNT.get(reg(U::UFSTATn)), 0u);
    EXPECT_EQ(reg(U::UFCONn), U::FIFO_ENABLE.of(1)) << "the reset bits clear themselves";
}


// How a receiver reads a character: sampled in the middle of its own bit
// times, in its own format.
TEST(UartLine, AReceiverReadsWhatItsRateAndFormatSample)
{
    const LineSettings n81{115200, 8, 'N', 1};
    // In the 3.17 row the receiver samples every 3.17 sender bits, from the middle of its own
    // first bit. The start sample falls at 1.6, on the low bit 0 of 'H' (0x48). The data samples
    // fall at 4.8 and 7.9, on bits 3 and 6, both 1, and from 11.1 on the idle line is high: 0xff
    // with a good stop bit. At 2.9 % slow the stop sample falls at 9.5 x 1.029 = 9.78, still
    // inside the stop bit.
    const struct {
        const char* what;
        LineSettings sender;
        double rate;   // the receiver's bit time over the sender's
        LineSettings receiver;
        uint8_t byte;
        std::optional<uint8_t> read;
        bool parity_error, frame_error, is_break;
    } cases[] = {
        {"same line", n81, 1.0, n81, 0xa5, 0xa5, false, false, false},
        {"2.9 % slow", n81, 1.029, n81, 0x5a, 0x5a, false, false, false},
        {"sender 3.2 times faster", n81, 3.17, n81, 'H', 0xff, false, false, false},
        {"7E1 read as 8N1: the parity bit as bit 7", {115200, 7, 'E', 1}, 1.0, n81, 'C', 'C' | 0x80, false, false, false},
        {"8E1 read as 8N1: a low parity bit where the stop bit is", {115200, 8, 'E', 1}, 1.0, n81, 0x03, 0x03, false, true, false},
        {"odd parity read as even", {115200, 8, 'O', 1}, 1.0, {115200, 8, 'E', 1}, 0x01, 0x01, true, false, false},
        {"a zero byte with a low stop bit at half the rate", n81, 0.5, n81, 0x00, 0x00, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Uart::TxFrame f{};
        f.data_bits = c.sender.data_bits;
        f.bits = c.byte & bits_below(f.data_bits);
        f.parity = c.sender.parity != 'N';
        // Even parity makes the count of ones, parity bit included, even, so the bit is the
        // count's lowest bit; odd parity is its inverse. For 'N' the value is set too but f.parity
        // is false.
        f.parity_bit = c.sender.parity == 'O' ? !(__builtin_popcount(f.bits) & 1) : (__builtin_popcount(f.bits) & 1);
        f.stop_bits = c.sender.stop_bits;
        f.start = 1000;
        f.bit_time = c.sender.bit_time();
        if (c.rate == 0.5) {
            // The sender at half the receiver's rate: its start bit and
            // first data bits cover the receiver's whole character.
            f.bit_time = 2 * c.sender.bit_time();
        }
        // Both branches give the ratio in c.rate. For 0.5 the sender's bit has already been
        // doubled above, so the receiver keeps the nominal bit time. The zero byte's start and
        // data bits then hold the line low for 18 receiver bits, more than its whole 10-bit
        // character, which reads as a break.
        const Picos receiver_bit = c.rate == 0.5 ? c.sender.bit_time() : Picos(double(f.bit_time) * c.rate);
        const auto r = Uart::read_frame(f, c.receiver, receiver_bit);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->byte, *c.read);
        EXPECT_EQ(r->parity_error, c.parity_error);
        EXPECT_EQ(r->frame_error, c.frame_error);
        EXPECT_EQ(r->is_break, c.is_break);
    }
}

// Parsing and printing use different separators: a comma on input, a space on output, so printed
// text is not valid input. The rejected strings include a missing part, values out of range, a
// rate of zero, stray characters at either end and a rate too large for 32 bits.
TEST(UartLine, LineSettingsAreSpelledAsATerminalsAre)
{
    EXPECT_EQ(parse_line_settings("115200,8N1"), (LineSettings{115200, 8, 'N', 1}));
    EXPECT_EQ(parse_line_settings("9600,7E2"), (LineSettings{9600, 7, 'E', 2}));
    EXPECT_EQ(format_line_settings({9600, 5, 'M', 2}), "9600 5M2");
    for (const char* bad : {"", "115200", "115200,8N", "115200,9N1", "115200,8X1", "115200,8N3", "0,8N1", "x,8N1",
                            "115200,8N1,", " 115200,8N1", "99999999999,8N1"})
        EXPECT_FALSE(parse_line_settings(bad).has_value()) << bad;
}

// Adds the interrupt controller's view to the fixture. The limits given to next_request and the
// times it returns are points on the simulated clock, not durations, so a test that does not begin
// at time 0 takes the current time first and adds to it.
class UartInterruptTest : public UartModelTest {
protected:
    bool pending(irq::Source s) { return intc.pending() >> s & 1; }
    void clear(irq::Source s) { intc.write(InterruptController::I_ISPC, 4, irq::bit(s)); }
    // The terminal's character time at its default settings, not the port's. Arrivals of host
    // characters are measured with this, the port's own transmissions and time-outs with bit() or
    // char_time().
    static Picos host_char() { return 10 * LineSettings{}.bit_time(); }
};

TEST_F(UartInterruptTest, TransmitRequestsWhenTheBufferDrainsToItsTriggerLevel)
{
    // The request comes as the buffer reaches its level: with the FIFO at 0,
    // 4, 8 or 12 characters, without it when the holding register empties.
    const struct { bool fifo; uint32_t trigger; unsigned written, chars_until; } cases[] = {
        {true, 0, 5, 4}, {true, 2, 16, 7}, {true, 3, 16, 3}, {false, 0, 2, 1},
    };
    // One character goes straight to the line, so the FIFO starts one below the number written.
    // With 16 written it holds 15 and reaches 8 after 7 characters and 12 after 3; with 5 written
    // it holds 4 and is empty after 4.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "fifo " << c.fifo << " trigger " << c.trigger);
        uart.reset();
        init(c.fifo);
        uart.write(U::UFCONn, 4, U::FIFO_ENABLE.of(c.fifo) | U::TX_TRIGGER.of(c.trigger));
        EXPECT_TRUE(pending(irq::UTXD0)) << "an empty buffer requests at once";
        put(std::string(c.written, 'x'));
        // Enabling transmit with an empty buffer has already raised a request. It has to be
        // cleared after the buffer is filled, or it would be taken for the one at the trigger
        // level.
        clear(irq::UTXD0);
        const Picos start = clock.now();
        EXPECT_EQ(next_request(irq::UTXD0, start + ms(5)), start + c.chars_until * 10 * bit());
        // Lets the rest of the string leave the line, at most about 1.4 ms, before the next case
        // resets the port.
        run_for(ms(5));
        clear(irq::UTXD0);
    }
    // Level requests: pending while the condition holds, whatever I_ISPC
    // clears; none while the transmit mode is off.
    uart.write(U::UCONn, 4, U::TX_MODE.of(U::kInterruptOrPolled) | U::TX_INT_LEVEL.of(1));
    put("abc");
    EXPECT_FALSE(pending(irq::UTXD0)) << "two still wait";
    run_for(2 * 10 * bit());
    clear(irq::UTXD0);
    EXPECT_TRUE(pending(irq::UTXD0)) << "a level request stays";
    // Writing only the level bit sets the transmit mode field to zero, and that alone withdraws
    // the request; no I_ISPC write is needed.
    uart.write(U::UCONn, 4, U::TX_INT_LEVEL.of(1));
    EXPECT_FALSE(pending(irq::UTXD0));
}

TEST_F(UartInterruptTest, ReceiveRequestsAtTheTriggerLevelOnTimeOutAndErrorsOnOverrun)
{
    init();
    // Replaces the value init() wrote, so transmit is off here and the only requests come from
    // receiving.
    uart.write(U::UCONn, 4, U::RX_MODE.of(U::kInterruptOrPolled) | U::RX_ERROR_INT.of(1));
    uart.write(U::UFCONn, 4, U::FIFO_ENABLE.of(1) | U::RX_TRIGGER.of(1));   // 8
    uart.receive(std::string(20, 'r'));
    EXPECT_EQ(next_request(irq::URXD0, ms(5)), 8 * host_char());
    EXPECT_EQ(next_request(irq::UERR01, ms(5)), 17 * host_char()) << "the 17th finds the FIFO full";
    EXPECT_EQ(reg(U::UERSTATn), U::OVERRUN.mask());
    EXPECT_EQ(next_request(irq::URXD0, ms(5)), kNever) << "a pulse: once as the level is reached";

    // Two characters under the level of 4: the time-out after 3 character
    // times without another.
    uart.reset();
    init();
    uart.write(U::UCONn, 4, U::RX_MODE.of(U::kInterruptOrPolled) | U::RX_TIMEOUT.of(1));
    const Picos start = clock.now();
    uart.receive("ab");
    // Two clocks meet in this sum. The characters arrive at the terminal's rate, 2 x 86.8 us, and
    // the time-out then runs in the port's own character times, 3 x 87.5 us, which puts the
    // request about 436 us after the start.
    EXPECT_EQ(next_request(irq::URXD0, start + ms(5)), start + 2 * host_char() + 3 * uart.char_time());
    EXPECT_EQ(reg(U::URXHn), uint32_t('a'));
    EXPECT_EQ(next_request(irq::URXD0, clock.now() + ms(5)), clock.now() + 3 * uart.char_time())
        << "again after a read leaves one";
    reg(U::URXHn);
    EXPECT_EQ(next_request(irq::URXD0, clock.now() + ms(5)), kNever) << "none once empty";

    // Without the FIFO each character requests.
    init(false);
    uart.receive("xy");
    const Picos from = clock.now();
    EXPECT_EQ(next_request(irq::URXD0, from + ms(1)), from + host_char());
    // x has to be read before y arrives: there is a single holding register, and y would otherwise
    // be lost as an overrun.
    reg(U::URXHn);
    EXPECT_EQ(next_request(irq::URXD0, from + ms(1)), from + 2 * host_char());
}

TEST_F(UartInterruptTest, ParityAndFrameErrorsAndBreakAreFlaggedWithTheErrorInterrupt)
{
    init();
    uart.write(U::UCONn, 4, U::RX_MODE.of(U::kInterruptOrPolled) | U::TX_MODE.of(U::kInterruptOrPolled) |
                               U::RX_ERROR_INT.of(1));
    // 8E1 programmed, the terminal sending 8O1: every parity bit is wrong.
    uart.write(U::ULCONn, 4, 3 | U::PARITY.of(U::kEven));
    // Both ends use an 11-bit frame, so only the parity bit can disagree. 'p' (0x70) has three
    // ones: odd parity sends 0 where even parity expects 1.
    uart.set_terminal({115200, 8, 'O', 1});
    uart.receive("p");
    EXPECT_NE(next_request(irq::UERR01, ms(1)), kNever);
    EXPECT_EQ(reg(U::UERSTATn), U::PARITY_ERROR.mask());
    EXPECT_EQ(reg(U::URXHn), uint32_t('p')) << "the character is kept";

    // 8N1 programmed, the terminal sending 8E1: a low parity bit where the
    // stop bit should be.
    uart.write(U::ULCONn, 4, 3);
    uart.set_terminal({115200, 8, 'E', 1});
    // 0x03 has two ones, so its even parity bit is 0. A byte with an odd count would put a 1 where
    // the stop bit is expected and pass without a frame error.
    uart.receive(std::string(1, '\x03'));
    EXPECT_NE(next_request(irq::UERR01, clock.now() + ms(1)), kNever);
    EXPECT_EQ(reg(U::UERSTATn), U::FRAME_ERROR.mask());
    reg(U::URXHn);

    // A break sent in loop-back comes back as a break; the bit clears itself
    // when it ends.
    uart.write(U::UCONn, 4, reg(U::UCONn) | U::LOOPBACK.of(1) | U::SEND_BREAK.of(1));
    EXPECT_NE(next_request(irq::UERR01, clock.now() + ms(1)), kNever);
    // Only the break flag is set, although read_frame reports such a frame as a frame error as
    // well. The read also clears it, so the same check at the end of the test sees a new flag.
    EXPECT_EQ(reg(U::UERSTATn), U::BREAK.mask());
    EXPECT_FALSE(U::SEND_BREAK.test(reg(U::UCONn)));
    EXPECT_TRUE(sent.empty() && frames.empty()) << "nothing on TXD0 in loop-back";

    // Without UCON bit 6 the flags are set and nothing is raised.
    uart.write(U::UCONn, 4, reg(U::UCONn) & ~U::RX_ERROR_INT.mask());
    // The register is read and written back so that loop-back stays on; the break still comes back
    // to the receiver, this time with the error interrupt disabled.
    uart.write(U::UCONn, 4, reg(U::UCONn) | U::SEND_BREAK.of(1));
    EXPECT_EQ(next_request(irq::UERR01, clock.now() + ms(1)), kNever);
    EXPECT_EQ(reg(U::UERSTATn), U::BREAK.mask());
}

TEST_F(UartInterruptTest, LoopBackReturnsWhatIsSentAndFlowControlHoldsTheHost)
{
    init();
    uart.write(U::UCONn, 4, reg(U::UCONn) | U::LOOPBACK.of(1));
    uart.receive("h");   // the host waits while RXD is not listened to
    put("loop");
    // Looped characters travel at the port's own rate, so four of them take exactly four of its
    // character times.
    run_for(4 * 10 * bit());
    std::string got;
    while (U::RX_READY.test(reg(U::UTRSTATn)))
        got.push_back(char(reg(U::URXHn)));
    EXPECT_EQ(got, "loop");
    EXPECT_TRUE(sent.empty());
    uart.write(U::UCONn, 4, reg(U::UCONn) & ~U::LOOPBACK.mask());
    run_for(ms(1));
    EXPECT_EQ(reg(U::URXHn), uint32_t('h')) << "the host's character once loop-back ends";

    // Auto flow control: the host holds its characters while the FIFO is
    // full, so 20 fill it and none is lost; reading lets the rest in.
    uart.write(U::UMCONn, 4, U::AUTO_FLOW.of(1));
    EXPECT_TRUE(U::CLEAR_TO_SEND.test(reg(U::UMSTATn))) << "the host is always ready";
    uart.receive("0123456789abcdefghij");
    run_for(ms(5));
    EXPECT_EQ(reg(U::UERSTATn), 0u) << "no overrun";
    got.clear();
    // The first pass drains the 16 characters in the FIFO, the host sends the remaining 4 during
    // the next millisecond, and the second pass reads them. The limit of 40 rounds makes a host
    // that never resumes fail the test instead of hanging it.
    for (int i = 0; i < 40 && got.size() < 20; ++i) {
        while (U::RX_READY.test(reg(U::UTRSTATn)))
            got.push_back(char(reg(U::URXHn)));
        run_for(ms(1));
    }
    EXPECT_EQ(got, "0123456789abcdefghij");
}

TEST_F(UartInterruptTest, TheTerminalReadsOnlyWhatItsOwnSettingsDecode)
{
    // The terminal at 115200 8N1; the port as the firmware may set it.
    const struct { const char* what; uint32_t ubrdiv, ulcon; bool intact, told; } cases[] = {
        {"UBRDIV 34 at 64 MHz (114286 baud, 0.8 % off), 8N1", 34, 3, true, false},
        {"UBRDIV 10 (363636 baud), 7E1", 10, 2 | U::PARITY.of(U::kEven), false, true},
        {"the right rate, 7E1", 34, 2 | U::PARITY.of(U::kEven), false, true},
        {"UBRDIV 36 (108108 baud, 6 % off), 8N1", 36, 3, false, true},
    };
    // The terminal's stop sample comes 9.5 of its bits after the start edge. With UBRDIV 34 that
    // is 9.4 port bits, inside the stop bit. With 36 it is 9.5 / 1.066 = 8.9, still in data bit 7,
    // which is 0 for this text, so the stop bit reads low.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uart.reset();
        std::vector<std::string> told;
        // A new port for each case, since the mismatch is reported once per port and not per
        // character; told must hold one message at most.
        Uart port{clock, clk, intc, 0, {irq::URXD0, irq::UTXD0, irq::UERR01}};
        port.attach(errors);
        std::string got;
        port.on_transmit = [&](char ch) { got.push_back(ch); };
        port.on_line_mismatch = [&](const std::string& line) { told.push_back(line); };
        port.write(U::ULCONn, 4, c.ulcon);
        port.write(U::UBRDIVn, 4, c.ubrdiv);
        port.write(U::UFCONn, 4, U::FIFO_ENABLE.of(1));
        port.write(U::UCONn, 4, U::TX_MODE.of(U::kInterruptOrPolled));
        const std::string line = "Velocidad: 25.3 km/h\r\n";
        // The line has 22 characters, more than the FIFO takes at once. It goes in as 16 and 6,
        // with 3 ms between them for the first part to drain, so any damage comes from the line
        // settings and not from lost writes.
        for (char ch : line.substr(0, 16))
            port.write(U::UTXHn, 4, uint8_t(ch));
        run_for(ms(3));
        for (char ch : line.substr(16))
            port.write(U::UTXHn, 4, uint8_t(ch));
        run_for(ms(3));
        EXPECT_EQ(got == line, c.intact) << got;
        ASSERT_EQ(told.size(), c.told ? 1u : 0u) << "said once";
        if (c.told)
            EXPECT_NE(told[0].find("the terminal expects 115200 8N1"), std::string::npos) << told[0];
    }
}

TEST_F(UartInterruptTest, UartOneIsAPortOfItsOwn)
{
    // It shares the clock, the interrupt controller and the error source UERR01 with UART0, but
    // has its own receive and transmit sources.
    Uart uart1{clock, clk, intc, 1, {irq::URXD1, irq::UTXD1, irq::UERR01}};
    uart1.attach(errors);
    EXPECT_STREQ(uart1.name(), "uart1");
    uart1.write(U::ULCONn, 4, 3);
    uart1.write(U::UBRDIVn, 4, 34);
    uart1.write(U::UCONn, 4, U::TX_MODE.of(U::kInterruptOrPolled) | U::RX_MODE.of(U::kInterruptOrPolled));
    EXPECT_TRUE(pending(irq::UTXD1));
    EXPECT_FALSE(pending(irq::UTXD0)) << "UART0 is still off";
    std::string got;
    uart1.on_transmit = [&](char ch) { got.push_back(ch); };
    uart1.write(U::UTXHn, 4, 'k');
    // The clock is cut just after 'k' has started. A character already on the line is finished,
    // but no new one starts, so 'l' waits in the buffer until the clock returns.
    clk.write(ClockPower::CLKCON, 4, ClockPower::kClkconReset & ~ClockPower::CLK_UART1.mask());
    run_for(ms(1));
    EXPECT_EQ(got, "k") << "the character on the line finishes";
    uart1.write(U::UTXHn, 4, 'l');
    run_for(ms(1));
    EXPECT_EQ(got, "k") << "CLKCON's UART1 clock stops it";
    clk.write(ClockPower::CLKCON, 4, ClockPower::kClkconReset);
    run_for(ms(1));
    EXPECT_EQ(got, "kl");
    uart1.receive("z");
    EXPECT_NE(next_request(irq::URXD1, clock.now() + ms(1)), kNever);
}

} // namespace
} // namespace velora::test
