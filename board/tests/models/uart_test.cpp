// UART0 alone: FIFO and shift register, status bits, line formats, the
// transmit and receive enables, overrun.
#include "model_bench.h"
#include "s3c44b0x/uart0.h"

#include <string>
#include <vector>

namespace velora::test {
namespace {

using U = Uart0;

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
        uart.write(U::ULCON0, 4, 3);
        uart.write(U::UFCON0, 4, U::FIFO_ENABLE.of(fifo));
        uart.write(U::UBRDIV0, 4, 34);
        uart.write(U::UCON0, 4, U::RX_MODE.of(U::kPolled) | U::TX_MODE.of(U::kPolled));
    }
    void put(const std::string& s)
    {
        for (char c : s)
            uart.write(U::UTXH0, 4, uint8_t(c));
    }
    uint32_t reg(U::Reg r) { return uart.read(r, 4); }
    Picos bit() const { return 16 * 35 * clk.mclk_period(); }

    U uart{clock, clk};
    std::string sent;
    std::vector<U::TxFrame> frames;
};

TEST_F(UartModelTest, SixteenWaitInTheFifoBehindTheOneOnTheLine)
{
    init();
    put(std::string(17, 'a'));
    EXPECT_EQ(errors.guest_errors(), 0u) << "16 in the FIFO and one in the shift register";
    const uint32_t ufstat = reg(U::UFSTAT0);
    EXPECT_TRUE(U::TX_FULL.test(ufstat));
    EXPECT_EQ(U::TX_COUNT.get(ufstat), 0u) << "the 4-bit count cannot show 16";
    put("b");
    EXPECT_EQ(errors.guest_errors(), 1u) << "lost into the full FIFO";

    run_for(10 * bit());
    EXPECT_EQ(sent, "a");
    EXPECT_EQ(U::TX_COUNT.get(reg(U::UFSTAT0)), 15u);
    EXPECT_FALSE(U::TX_FULL.test(reg(U::UFSTAT0)));

    // The FIFO empties a character before the line does.
    run_for(16 * 10 * bit() - 1);
    EXPECT_EQ(reg(U::UTRSTAT0) & (U::TX_BUFFER_EMPTY.mask() | U::TX_EMPTY.mask()), U::TX_BUFFER_EMPTY.mask());
    run_for(1);
    EXPECT_EQ(sent, std::string(17, 'a'));
    EXPECT_TRUE(U::TX_EMPTY.test(reg(U::UTRSTAT0)));
    ASSERT_EQ(frames.size(), 17u);
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].start, Picos(i) * 10 * bit()) << "back to back";
}

TEST_F(UartModelTest, TheLineFormatSetsTheBitsSentAndTheCharacterTime)
{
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
        uart.write(U::ULCON0, 4, c.ulcon);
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
        {"transmit mode off", U::RX_MODE.of(U::kPolled), all_on},
        {"UART0 clock off", U::RX_MODE.of(U::kPolled) | U::TX_MODE.of(U::kPolled),
         all_on & ~ClockPower::CLK_UART0.mask()},
    };
    for (const auto& c : cases) {
        init();
        uart.write(U::UCON0, 4, c.ucon);
        clk.write(ClockPower::CLKCON, 4, c.clkcon);
        sent.clear();
        put("xy");
        run_for(ms(5));
        EXPECT_EQ(sent, "") << c.what;
        EXPECT_FALSE(U::TX_BUFFER_EMPTY.test(reg(U::UTRSTAT0))) << c.what;
        clk.write(ClockPower::CLKCON, 4, all_on);
        uart.write(U::UCON0, 4, U::RX_MODE.of(U::kPolled) | U::TX_MODE.of(U::kPolled));
        run_for(ms(5));
        EXPECT_EQ(sent, "xy") << c.what << ": sent once enabled";
    }
}

TEST_F(UartModelTest, WithoutTheFifoOneHoldingRegisterEachWay)
{
    init(false);
    put("ab");
    EXPECT_EQ(errors.guest_errors(), 0u) << "one on the line, one in the holding register";
    EXPECT_EQ(reg(U::UFSTAT0), 0u) << "no FIFO counts";
    put("c");
    EXPECT_EQ(errors.guest_errors(), 1u);
    run_for(ms(1));
    EXPECT_EQ(sent, "ac") << "the third replaced the second";

    uart.receive("xyz");
    run_for(3 * 10 * bit());
    EXPECT_TRUE(U::RX_READY.test(reg(U::UTRSTAT0)));
    EXPECT_EQ(reg(U::URXH0), uint32_t('x'));
    EXPECT_TRUE(U::OVERRUN.test(reg(U::UERSTAT0))) << "y and z found the holding register full";
    EXPECT_FALSE(U::RX_READY.test(reg(U::UTRSTAT0)));
}

TEST_F(UartModelTest, CharactersArrivingIntoAFullFifoAreLostAndFlagAnOverrun)
{
    init();
    uart.receive("0123456789abcdefXYZ");
    run_for(15 * 10 * bit());
    EXPECT_EQ(U::RX_COUNT.get(reg(U::UFSTAT0)), 15u);
    EXPECT_EQ(reg(U::UERSTAT0), 0u);
    run_for(10 * bit());
    EXPECT_EQ(reg(U::UFSTAT0) & (U::RX_COUNT.mask() | U::RX_FULL.mask()), U::RX_FULL.mask()) << "16: count 0, full";
    run_for(3 * 10 * bit());
    EXPECT_TRUE(U::OVERRUN.test(reg(U::UERSTAT0)));
    EXPECT_EQ(reg(U::UERSTAT0), 0u) << "reading UERSTAT0 clears it";
    std::string got;
    while (U::RX_READY.test(reg(U::UTRSTAT0)))
        got.push_back(char(reg(U::URXH0)));
    EXPECT_EQ(got, "0123456789abcdef");
    EXPECT_EQ(errors.guest_errors(), 0u);
    reg(U::URXH0);
    EXPECT_EQ(errors.guest_errors(), 1u) << "reading an empty receive buffer";
}

TEST_F(UartModelTest, InputWaitsForTheReceiverAndTheFifoResetEmptiesIt)
{
    uart.receive("hi");
    run_for(ms(10));
    EXPECT_FALSE(U::RX_READY.test(reg(U::UTRSTAT0))) << "receive mode off at reset";
    init();
    run_for(2 * 10 * bit());
    EXPECT_EQ(U::RX_COUNT.get(reg(U::UFSTAT0)), 2u);
    uart.write(U::UFCON0, 4, U::FIFO_ENABLE.of(1) | U::RX_FIFO_RESET.of(1));
    EXPECT_EQ(U::RX_COUNT.get(reg(U::UFSTAT0)), 0u);
    EXPECT_EQ(reg(U::UFCON0), U::FIFO_ENABLE.of(1)) << "the reset bits clear themselves";
}

} // namespace
} // namespace velora::test
