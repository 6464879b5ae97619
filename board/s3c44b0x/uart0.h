// S3C44B0X UART0.
//
// Modelled:
// - The line format of ULCON0: 5 to 8 data bits (the bits of a written
//   character above them are not sent), 1 or 2 stop bits, parity none, odd,
//   even, forced 1 or forced 0. A character takes 1 + data + parity + stop
//   bit times on the line, one bit time being 16 x (UBRDIV0 + 1) MCLK
//   periods, as the baud rate is set when it starts.
// - Transmit: with the FIFO on (UFCON0 bit 0) 16 characters wait in the
//   FIFO and one more is shifted out, which takes no FIFO place; with it off
//   one holding register and the shift register. The next character starts
//   when the last one's stop bit ends. UFSTAT0 shows the FIFO's count in
//   bits 7..4 and bit 9 while it is full: with 16 waiting the count field
//   reads 0 (it has 4 bits), as on the chip. UTRSTAT0 bit 1 is set while the
//   FIFO (or holding register) is empty, bit 2 only once the shift register
//   has sent the last stop bit too. A write to a full FIFO is lost (a guest
//   error); a write to a full holding register replaces it (a guest error).
//   Nothing starts while UCON0's transmit mode is 00 (off) or CLKCON's
//   UART0 clock is off; a character already on the line finishes.
// - Receive: the board's input (command line, script) arrives back to back
//   at the programmed rate while the receive mode is not 00 and the clock
//   runs (input waits for that, as a terminal would). With the FIFO on, 16
//   characters wait (count in UFSTAT0 bits 3..0, 0 with bit 8 when 16); with
//   it off, one in the holding register. A character arriving with no room
//   is lost and sets the overrun flag, UERSTAT0 bit 0, which reading
//   UERSTAT0 clears. UTRSTAT0 bit 0 is set while a character waits.
// - The FIFO reset bits of UFCON0 empty the FIFOs and read back 0.
// Not modelled: UART interrupts and DMA (a not-modelled report when UCON0
// selects DMA), parity and frame errors and break (the board's input is
// always well formed), modem lines and auto flow control (UMCON0 stored),
// infrared mode, loop-back, the receive time-out.
#pragma once

#include "s3c44b0x/clkpower.h"
#include "sim/device.h"
#include "sim/field.h"
#include "sim/sim_clock.h"

#include <deque>
#include <functional>
#include <optional>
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
    // ULCON0
    static constexpr Field WORD_LENGTH{0, 2}, STOP_BITS{2}, PARITY{3, 3}, INFRARED{6};
    enum Parity : uint32_t { kOdd = 4, kEven = 5, kForced1 = 6, kForced0 = 7 };
    // UCON0
    static constexpr Field RX_MODE{0, 2}, TX_MODE{2, 2}, SEND_BREAK{4}, LOOPBACK{5};
    enum Mode : uint32_t { kOff = 0, kPolled = 1 };
    // UFCON0
    static constexpr Field FIFO_ENABLE{0}, RX_FIFO_RESET{1}, TX_FIFO_RESET{2};
    // UTRSTAT0, UERSTAT0, UFSTAT0
    static constexpr Field RX_READY{0}, TX_BUFFER_EMPTY{1}, TX_EMPTY{2};
    static constexpr Field OVERRUN{0};
    static constexpr Field RX_COUNT{0, 4}, TX_COUNT{4, 4}, RX_FULL{8}, TX_FULL{9};
    static constexpr unsigned kFifoSize = 16;
    // The bits each register keeps (UFCON0's reset bits read back 0).
    static constexpr uint32_t kUlconBits = 0x7f, kUconBits = 0x3ff, kUfconBits = 0xf1, kUmconBits = 0x11,
                              kUbrdivBits = 0xffff;

    // A character as it goes out on TXD0: the start bit at `start`, then
    // `data_bits` bits of `bits` (least significant first), the parity bit
    // when `parity`, `stop_bits` stop bits, each `bit_time` long.
    struct TxFrame {
        uint32_t bits;
        unsigned data_bits;
        bool parity;
        bool parity_bit;
        unsigned stop_bits;
        Picos start;
        Picos bit_time;
        unsigned frame_bits() const { return 1 + data_bits + (parity ? 1 : 0) + stop_bits; }
        Picos end() const { return start + frame_bits() * bit_time; }
    };

    Uart0(SimClock& clock, ClockPower& clk);
    const char* name() const override { return "uart0"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // As a read, but characters whose time has come stay queued until their
    // event, URXH0 shows the oldest received byte without taking it from
    // the FIFO (0 when empty) and UTXH0 reads 0.
    uint32_t peek(uint32_t offset, unsigned size) override;
    // The control registers never change by themselves; UTRSTAT0 and
    // UFSTAT0 change on their own only when the character on the line ends
    // (a receive comes with its event). UERSTAT0 (cleared by a read), URXH0
    // (a read takes the character) and UTXH0 promise nothing.
    Picos stable_until(uint32_t offset) const override;
    void reset() override;

    // Bytes that arrive on the receive line, in order, from now on.
    void receive(std::string_view bytes);
    // Called with each character once it has left the transmit line.
    std::function<void(char)> on_transmit;
    // Each is called when a character starts on TXD0 (its start bit now).
    std::vector<std::function<void(const TxFrame&)>> on_tx_frame;

    Picos bit_time() const;
    // One character in the current line format.
    Picos char_time() const;
    // Characters written and not yet sent, the one on the line included.
    unsigned tx_waiting() const { return unsigned(tx_fifo_.size()) + (shifting_ ? 1 : 0); }
    bool tx_idle() const { return tx_fifo_.empty() && !shifting_; }

private:
    unsigned capacity() const { return FIFO_ENABLE.test(ufcon_) ? kFifoSize : 1; }
    bool clock_on() const { return clk_.clock_on(ClockPower::CLK_UART0); }
    bool can_send() const { return clock_on() && TX_MODE.get(ucon_) != kOff; }
    bool can_receive() const { return clock_on() && RX_MODE.get(ucon_) != kOff; }
    void catch_up();
    void finish_shift();
    void start_next(Picos at);
    void schedule_rx();
    void arrive();
    void check_modes() const;
    uint32_t status_register(uint32_t reg) const;

    SimClock& clock_;
    ClockPower& clk_;
    uint32_t ulcon_ = 0, ucon_ = 0, ufcon_ = 0, umcon_ = 0, ubrdiv_ = 0, uerstat_ = 0;
    std::deque<uint8_t> tx_fifo_;
    std::optional<TxFrame> shifting_;
    std::deque<uint8_t> rx_fifo_;
    std::deque<uint8_t> rx_line_;
    Picos last_rx_ = 0;
    EventTimer tx_event_;
    EventTimer rx_event_;
};

} // namespace velora
