// The serial console on UART0: output formats, line input and pacing.
#include "fixture.h"

#include <climits>

namespace velora::test {
namespace {

constexpr uint32_t kBuffer = 0x0c500000;   // free RAM for the tests' buffers

using UartTest = FirmwareTest;

TEST_F(UartTest, PutintFormats)
{
    start_up();
    const struct { int32_t value; const char* text; } cases[] = {
        {25, " 25"}, {-7, "-7"}, {0, " 0"}, {INT32_MAX, " 2147483647"}, {INT32_MIN, "-2147483648"},
    };
    for (const auto& c : cases) {
        board.clear_uart_output();
        call("uart0_putint", {uint32_t(c.value)});
        EXPECT_EQ(uart(), c.text) << c.value;
    }
}

TEST_F(UartTest, PuthexFormats)
{
    start_up();
    const struct { uint32_t value; const char* text; } cases[] = {
        {0, "0"}, {2748, "abc"}, {0xffffffff, "ffffffff"}, {0x10, "10"}, {0x0badf00d, "badf00d"},
    };
    for (const auto& c : cases) {
        board.clear_uart_output();
        call("uart0_puthex", {c.value});
        EXPECT_EQ(uart(), c.text) << c.value;
    }
}

TEST_F(UartTest, PutsSendsTheStringAsIsAtTheLineRate)
{
    start_up();
    const std::string text(100, 'x');
    for (size_t i = 0; i <= text.size(); ++i)
        harness.write8(kBuffer + uint32_t(i), i < text.size() ? uint8_t(text[i]) : 0);
    const Picos start = board.clock().now();
    call("uart0_puts", {kBuffer});
    const double returned_ms = double(board.clock().now() - start) / double(kPicosPerMs);
    // 10 bits a character at 64 MHz / (16 * 35): 87.5 us. The call returns
    // when the last character has entered the 16-character FIFO.
    EXPECT_NEAR(returned_ms, (100 - 16) * 0.0875, 0.2);
    EXPECT_EQ(uart(), text);
    EXPECT_NEAR(double(board.clock().now() - start) / double(kPicosPerMs), 100 * 0.0875, 1.1);
}

// The character on the line takes no FIFO place: the driver queues 17 at
// once, and the 18th waits for the first to leave; with 16 waiting UFSTAT0
// shows the full bit and a count of 0.
TEST_F(UartTest, PutcharWaitsOnlyOnceSixteenWaitBehindTheOneOnTheLine)
{
    start_up();
    constexpr uint32_t UFSTAT0 = Uart::kBase0 + Uart::UFSTATn;
    const struct { unsigned length, sent_on_return; } cases[] = {{17, 0}, {18, 1}, {20, 3}};
    for (const auto& c : cases) {
        uart();
        board.clear_uart_output();
        for (uint32_t i = 0; i <= c.length; ++i)
            harness.write8(kBuffer + i, i < c.length ? uint8_t('a' + i) : 0);
        call("uart0_puts", {kBuffer});
        EXPECT_EQ(board.uart_output().size(), c.sent_on_return) << c.length << " characters";
        const uint32_t ufstat = harness.read_register(UFSTAT0);
        EXPECT_TRUE(Uart::TX_FULL.test(ufstat)) << c.length;
        EXPECT_EQ(Uart::TX_COUNT.get(ufstat), 0u) << c.length;
        EXPECT_EQ(uart().size(), c.length);
    }
}

TEST_F(UartTest, SecondInitKeepsQueuedCharacters)
{
    start_up();
    harness.write32(kBuffer, 0x44434241);   // "ABCD"
    harness.write32(kBuffer + 4, 0);
    call("uart0_puts", {kBuffer});
    call("uart0_init");
    EXPECT_EQ(uart(), "ABCD");
}

TEST_F(UartTest, GetsReadsOneLineWithinItsBuffer)
{
    start_up();
    const struct { const char* input; uint32_t size; const char* first; const char* second; } cases[] = {
        {"hello\nworld\n", 16, "hello", "world"},
        {"\nnext\n", 16, "", "next"},
        {"with\rcr\nx\n", 16, "with\rcr", "x"},
        // A longer line keeps size - 1 characters; the rest of it is dropped
        // and the next call reads the next line.
        {"abcdefghijklmnopqrstuvwxyz\nnext\n", 8, "abcdefg", "next"},
    };
    for (const auto& c : cases) {
        board.uart().receive(c.input);
        for (uint32_t i = 0; i < 64; ++i)
            harness.write8(kBuffer + i, 0xee);
        call("uart0_gets", {kBuffer, c.size});
        EXPECT_EQ(harness.read_string(kBuffer), c.first) << c.input;
        for (uint32_t i = c.size; i < 64; ++i)
            ASSERT_EQ(harness.read8(kBuffer + i), 0xee) << "write past the buffer for " << c.input;
        call("uart0_gets", {kBuffer, c.size});
        EXPECT_EQ(harness.read_string(kBuffer), c.second) << c.input;
    }
}

TEST_F(UartTest, GetintParsesSignedDecimalLines)
{
    start_up();
    const struct { const char* line; int32_t value; } cases[] = {
        {"-12\n", -12}, {"\n", 0}, {"-\n", 0}, {"42\n", 42}, {"123\r\n", 123},
        {"2147483647\n", INT32_MAX}, {"-2147483648\n", INT32_MIN},
        {"99999999999\n", INT32_MAX}, {"-99999999999\n", INT32_MIN},
        {"1234567890123456789012345678901234567890\n", INT32_MAX},
    };
    for (const auto& c : cases) {
        board.uart().receive(c.line);
        EXPECT_EQ(int32_t(call("uart0_getint")), c.value) << c.line;
    }
    // Nothing of an over-long line is left for the next read.
    board.uart().receive("7\n");
    EXPECT_EQ(int32_t(call("uart0_getint")), 7);
}

TEST_F(UartTest, GethexParsesHexadecimalLines)
{
    start_up();
    const struct { const char* line; uint32_t value; } cases[] = {
        {"1aF\n", 431}, {"\n", 0}, {"ffffffff\n", 0xffffffff}, {"123456789\n", 0x23456789},
        {"DEAD\r\n", 0xdead},
    };
    for (const auto& c : cases) {
        board.uart().receive(c.line);
        EXPECT_EQ(call("uart0_gethex"), c.value) << c.line;
    }
}

TEST_F(UartTest, GetcharWaitsForInput)
{
    start_up();
    EXPECT_FALSE(harness.call("uart0_getchar", {}, ms(50)).has_value());
    board.uart().receive("Z");
    idle(ms(1));
    // The call is still inside uart0_getchar; let it finish.
    harness.run_for(ms(1));
    EXPECT_EQ(board.cpu().reg(Reg::PC), Board::kCallReturn);
    EXPECT_EQ(board.cpu().reg(Reg::R0), uint32_t('Z'));
}

// UART0's interrupts and loop-back on the board, with the handler of
// testsupport.S that notes I_ISPR and clears what it read.
TEST_F(UartTest, InterruptsReachTheirHandlersAndLoopBackReturnsTheByte)
{
    start_up();
    constexpr uint32_t kUart0 = 0x01d00000;
    const uint32_t utxd0 = irq::bit(irq::UTXD0), urxd0 = irq::bit(irq::URXD0), uerr = irq::bit(irq::UERR01);
    for (const irq::Source s : {irq::UTXD0, irq::URXD0, irq::UERR01})
        harness.write32(reg::ISR_TABLE + 0x20 + 4 * s, Support::kIsprLog);
    const auto seen = [&] {
        std::vector<uint32_t> v;
        for (uint32_t i = 1; i <= std::min(harness.read32(Support::kIsprSeen), 8u); ++i)
            v.push_back(harness.read32(Support::kIsprSeen + 4 * i));
        harness.write32(Support::kIsprSeen, 0);
        return v;
    };
    harness.write_register(reg::I_ISPC, utxd0 | urxd0 | uerr);   // what the polled setup left pending
    harness.write_register(reg::INTMSK, 0x07ffffff & ~(utxd0 | urxd0 | uerr | InterruptController::BIT_GLOBAL));
    harness.write32(Support::kIsprSeen, 0);

    // Transmit, FIFO and not: a request as the buffer empties.
    for (const uint32_t fifo : {1u, 0u}) {
        SCOPED_TRACE(fifo ? "FIFO" : "holding register");
        harness.write_register(kUart0 + Uart::UFCONn, fifo);
        harness.write_register(kUart0 + Uart::UCONn, Uart::TX_MODE.of(Uart::kInterruptOrPolled));
        seen();
        // Without the FIFO one waits in the holding register behind the one
        // on the line.
        const std::string text = fifo ? "abc" : "ab";
        for (char c : text)
            harness.write_register(kUart0 + Uart::UTXHn, uint8_t(c));
        idle(ms(1));
        EXPECT_EQ(seen(), (std::vector<uint32_t>{utxd0, utxd0})) << "at the first write, then when the last leaves the buffer";
        EXPECT_EQ(uart(), text);
        board.clear_uart_output();
    }

    // Receive over the trigger level of 4, an overrun with the error
    // interrupt on, loop-back returning what is sent.
    harness.write_register(kUart0 + Uart::UFCONn, Uart::FIFO_ENABLE.of(1));
    harness.write_register(kUart0 + Uart::UCONn, Uart::RX_MODE.of(Uart::kInterruptOrPolled) | Uart::RX_ERROR_INT.of(1));
    seen();
    board.uart().receive(std::string(20, 'r'));
    idle(ms(3));
    EXPECT_EQ(seen(), (std::vector<uint32_t>{urxd0, uerr, uerr, uerr, uerr})) << "four lost: four overruns";
    EXPECT_EQ(harness.read_register(kUart0 + Uart::UERSTATn), Uart::OVERRUN.mask());
    harness.write_register(kUart0 + Uart::UFCONn, Uart::FIFO_ENABLE.of(1) | Uart::RX_FIFO_RESET.of(1));
    harness.write_register(kUart0 + Uart::UCONn, Uart::LOOPBACK.of(1) | Uart::RX_MODE.of(Uart::kInterruptOrPolled) |
                                                   Uart::TX_MODE.of(Uart::kInterruptOrPolled));
    harness.write_register(kUart0 + Uart::UTXHn, 'L');
    idle(ms(1));
    EXPECT_EQ(harness.read_register(kUart0 + Uart::URXHn), uint32_t('L'));
    EXPECT_EQ(uart(), "") << "nothing reaches the terminal in loop-back";
}

} // namespace
} // namespace velora::test
