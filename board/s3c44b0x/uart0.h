// S3C44B0X UART0 with its 16-byte FIFOs.
//
// Modelled: ULCON0/UCON0/UFCON0/UMCON0/UBRDIV0 stored; the transmit FIFO,
// whose characters leave the line one after another at 10 bit times each
// (bit time = 16 * (UBRDIV0 + 1) MCLK periods), UFSTAT0's transmit count and
// bit 9 while 16 characters are waiting; the receive FIFO, fed from the
// board's input (command line, script) at the same character rate and
// bits 3..0 of UFSTAT0; UTRSTAT0's ready/empty bits; FIFO reset bits.
// The input side is flow-controlled: characters wait outside the FIFO while
// it is full, so nothing is lost. Not modelled: UART interrupts, errors,
// modem lines, infrared mode, line formats other than 8N1 (stored only).
#pragma once

#include "s3c44b0x/clkpower.h"
#include "sim/device.h"
#include "sim/sim_clock.h"

#include <deque>
#include <functional>
#include <string_view>
#include <vector>

namespace velora {

class Uart0 : public MmioDevice {
public:
    static constexpr uint32_t kBase = 0x01d00000;
    enum Reg : uint32_t {
        ULCON0 = 0x00, UCON0 = 0x04, UFCON0 = 0x08, UMCON0 = 0x0c,
        UTRSTAT0 = 0x10, UERSTAT0 = 0x14, UFSTAT0 = 0x18, UMSTAT0 = 0x1c,
        UTXH0 = 0x20, URXH0 = 0x24, UBRDIV0 = 0x28,
    };
    static constexpr unsigned kFifoSize = 16;
    static constexpr unsigned kBitsPerChar = 10;

    // A character as it goes out on TXD0, framed as ULCON0 says: the start
    // bit at `start`, then `data_bits` bits of `bits` (least significant
    // first), the parity bit when `parity`, `stop_bits` stop bits, each
    // `bit_time` long.
    struct TxFrame {
        uint32_t bits;
        unsigned data_bits;
        bool parity;
        bool parity_bit;
        unsigned stop_bits;
        Picos start;
        Picos bit_time;
    };

    Uart0(SimClock& clock, ClockPower& clk);
    const char* name() const override { return "uart0"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // As a read, but characters whose time has come stay queued until their
    // event, URXH0 shows the oldest received byte without taking it from
    // the FIFO (0 when empty) and UTXH0 reads 0.
    uint32_t peek(uint32_t offset, unsigned size) override;
    void reset() override;

    // Bytes that arrive on the receive line, in order, from now on.
    void receive(std::string_view bytes);
    // Called with each character as it leaves the transmit line.
    std::function<void(char)> on_transmit;
    // Called with each character's frame when it is queued to shift out
    // (its start bit at `start`, now or after the characters before it).
    std::vector<std::function<void(const TxFrame&)>> on_tx_frame;

    Picos char_time() const;
    unsigned tx_waiting() const;
    bool tx_idle() const { return tx_.empty(); }

private:
    struct Outgoing { char ch; Picos done; };
    void drain_tx();
    void schedule_rx();
    void arrive();
    TxFrame frame(uint8_t ch, Picos start) const;
    uint32_t status_register(uint32_t reg) const;

    SimClock& clock_;
    ClockPower& clk_;
    uint32_t ulcon_ = 0, ucon_ = 0, ufcon_ = 0, umcon_ = 0, ubrdiv_ = 0;
    std::deque<Outgoing> tx_;
    std::deque<char> rx_fifo_;
    std::deque<char> rx_line_;
    Picos last_rx_ = 0;
    EventTimer tx_event_;
    EventTimer rx_event_;
};

} // namespace velora
