// S3C44B0X UART: one model, instantiated for UART0 and UART1.
//
// Modelled:
// - The line format of ULCONn: 5 to 8 data bits (the bits of a written
//   character above them are not sent), 1 or 2 stop bits, parity none, odd,
//   even, forced 1 or forced 0. A character takes 1 + data + parity + stop
//   bit times on the line, one bit time being 16 x (UBRDIVn + 1) MCLK
//   periods, as the baud rate is set when it starts.
// - Transmit: with the FIFO on (UFCONn bit 0) 16 characters wait in the
//   FIFO and one more is shifted out, which takes no FIFO place; with it off
//   one holding register and the shift register. The next character starts
//   when the last one's stop bit ends. UFSTATn shows the FIFO's count in
//   bits 7..4 and bit 9 while it is full: with 16 waiting the count field
//   reads 0 (it has 4 bits), as on the chip. UTRSTATn bit 1 is set while the
//   FIFO (or holding register) is empty, bit 2 only once the shift register
//   has sent the last stop bit too. A write to a full FIFO is lost (a guest
//   error); a write to a full holding register replaces it (a guest error).
//   Nothing starts while UCONn's transmit mode is 00 (off) or CLKCON's
//   clock of the port is off; a character already on the line finishes.
//   UCONn bit 4 sends a break (the line low for one character) after the
//   character on the line and clears itself when it ends.
// - Receive: each character on RXD is read by sampling the line in the
//   middle of each of this port's bit times from the start bit's edge, in
//   its own format, so a sender at another rate or format gives other bytes
//   and errors, as on the chip. Each character sent is read as one
//   character: the receiver finds its start at the sender's start bit. With the FIFO on, 16 characters wait (count
//   in UFSTATn bits 3..0, 0 with bit 8 when 16); with it off, one in the
//   holding register. UTRSTATn bit 0 is set while a character waits.
// - Errors in UERSTATn, cleared by reading it: overrun (a character with no
//   room is lost), parity, frame (the stop bit read low) and break (the
//   whole character low); each raises the error interrupt (the UERR01
//   source both ports share) while UCONn bit 6 is set.
// - Interrupts, in transmit and receive mode 01 (interrupt or polling): the
//   transmit request while the FIFO holds no more than UFCONn's trigger
//   level (0, 4, 8, 12) or, without FIFO, while the holding register is
//   empty; the receive request while the FIFO holds at least its trigger
//   level (4, 8, 12, 16) or, without FIFO, while a character waits, and on a
//   receive time-out (UCONn bit 7, FIFO on): characters left under the
//   trigger level and none arriving or read for 3 character times. UCONn
//   bits 8 and 9 choose per request a level (the source is pending while the
//   condition holds) or a pulse (latched when it starts to hold).
// - Loop-back (UCONn bit 5): what is sent comes back on the receiver and
//   nothing reaches TXD or the host; the host's characters wait.
// - Modem lines: the host end is always ready, so UMSTATn reads CTS active;
//   with auto flow control (UMCONn bit 4) the host holds its next character
//   while the receive FIFO is full instead of overrunning it.
// - The host end of the line is a terminal with its own settings (115200
//   8N1 unless set): what is sent is read there by the same sampling (a
//   character the terminal reads with a frame error or a break is dropped,
//   as a terminal drops it), and characters from the host are sent at the
//   terminal's rate and format, back to back.
// - The FIFO reset bits of UFCONn empty the FIFOs and read back 0.
// Not modelled: DMA (a not-modelled report when UCONn selects it), infrared
// mode (reported likewise).
#pragma once

#include "s3c44b0x/clkpower.h"
#include "s3c44b0x/intc.h"
#include "sim/device.h"
#include "sim/field.h"
#include "sim/sim_clock.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

// A serial line's rate and character format, as a terminal is set
// ("115200,8N1"; parity N, O, E, M for forced 1, S for forced 0).
struct LineSettings {
    uint32_t baud = 115200;
    unsigned data_bits = 8;
    char parity = 'N';
    unsigned stop_bits = 1;
    bool operator==(const LineSettings&) const = default;
    Picos bit_time() const { return kPicosPerSecond / baud; }
};
// "BAUD,DPS" (e.g. "9600,7E2"); nullopt when it is not one.
std::optional<LineSettings> parse_line_settings(std::string_view text);
// "115200 8N1".
std::string format_line_settings(const LineSettings& s);

class Uart : public MmioDevice {
public:
    static constexpr uint32_t kBase0 = 0x01d00000, kBase1 = 0x01d04000;
    enum Reg : uint32_t {
        ULCONn = 0x00, UCONn = 0x04, UFCONn = 0x08, UMCONn = 0x0c,
        UTRSTATn = 0x10, UERSTATn = 0x14, UFSTATn = 0x18, UMSTATn = 0x1c,
        UTXHn = 0x20, URXHn = 0x24, UBRDIVn = 0x28,
    };
    // ULCONn
    static constexpr Field WORD_LENGTH{0, 2}, STOP_BITS{2}, PARITY{3, 3}, INFRARED{6};
    enum Parity : uint32_t { kOdd = 4, kEven = 5, kForced1 = 6, kForced0 = 7 };
    // UCONn
    static constexpr Field RX_MODE{0, 2}, TX_MODE{2, 2}, SEND_BREAK{4}, LOOPBACK{5}, RX_ERROR_INT{6},
        RX_TIMEOUT{7}, RX_INT_LEVEL{8}, TX_INT_LEVEL{9};
    enum Mode : uint32_t { kOff = 0, kInterruptOrPolled = 1 };
    // UFCONn
    static constexpr Field FIFO_ENABLE{0}, RX_FIFO_RESET{1}, TX_FIFO_RESET{2}, RX_TRIGGER{4, 2}, TX_TRIGGER{6, 2};
    // UMCONn, UMSTATn
    static constexpr Field REQUEST_TO_SEND{0}, AUTO_FLOW{4};
    static constexpr Field CLEAR_TO_SEND{0};
    // UTRSTATn, UERSTATn, UFSTATn
    static constexpr Field RX_READY{0}, TX_BUFFER_EMPTY{1}, TX_EMPTY{2};
    static constexpr Field OVERRUN{0}, PARITY_ERROR{1}, FRAME_ERROR{2}, BREAK{3};
    static constexpr Field RX_COUNT{0, 4}, TX_COUNT{4, 4}, RX_FULL{8}, TX_FULL{9};
    static constexpr unsigned kFifoSize = 16;
    static constexpr unsigned kRxTrigger[4] = {4, 8, 12, 16}, kTxTrigger[4] = {0, 4, 8, 12};
    // Character times without a character before the receive time-out.
    static constexpr unsigned kTimeoutChars = 3;
    // The bits each register keeps (UFCONn's reset bits read back 0).
    static constexpr uint32_t kUlconBits = 0x7f, kUconBits = 0x3ff, kUfconBits = 0xf1, kUmconBits = 0x11,
                              kUbrdivBits = 0xffff;

    // A character as it goes out on the line: the start bit at `start`, then
    // `data_bits` bits of `bits` (least significant first), the parity bit
    // when `parity`, `stop_bits` stop bits, each `bit_time` long. A break
    // holds the line low for the whole of it.
    struct TxFrame {
        uint32_t bits;
        unsigned data_bits;
        bool parity;
        bool parity_bit;
        unsigned stop_bits;
        Picos start;
        Picos bit_time;
        bool is_break = false;
        unsigned frame_bits() const { return 1 + data_bits + (parity ? 1 : 0) + stop_bits; }
        Picos end() const { return start + frame_bits() * bit_time; }
        // The line's level at `t` (high outside the character).
        bool level_at(Picos t) const;
    };
    // What a receiver reads of a character.
    struct Received {
        uint8_t byte = 0;
        bool parity_error = false, frame_error = false, is_break = false;
    };
    // Reads `f` as a receiver in `s`'s format sampling at `bit_time`;
    // nullopt when the start bit's middle finds the line high again.
    static std::optional<Received> read_frame(const TxFrame& f, const LineSettings& s, Picos bit_time);

    // The port's interrupt sources, handed by the chip.
    struct Sources {
        irq::Source rx, tx, error;
    };
    Uart(SimClock& clock, ClockPower& clk, InterruptController& intc, unsigned index, Sources sources);
    const char* name() const override { return index_ ? "uart1" : "uart0"; }
    unsigned index() const { return index_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // As a read, but characters whose time has come stay queued until their
    // event, URXHn shows the oldest received byte without taking it from
    // the FIFO (0 when empty) and UTXHn reads 0.
    uint32_t peek(uint32_t offset, unsigned size) override;
    // The control registers never change by themselves; UTRSTATn and
    // UFSTATn change on their own only when the character on the line ends
    // (a receive comes with its event). UERSTATn (cleared by a read), URXHn
    // (a read takes the character) and UTXHn promise nothing.
    Picos stable_until(uint32_t offset) const override;
    void reset() override;

    // The terminal at the host end of the line.
    void set_terminal(const LineSettings& s) { terminal_ = s; }
    const LineSettings& terminal() const { return terminal_; }
    // What the registers program: the rate from UBRDIVn and MCLK, the format
    // from ULCONn.
    LineSettings programmed() const;
    // Called once, the first time a character goes between the port and the
    // terminal while the two disagree (a rate more than 3 % off or another
    // format), with a line saying what each is set to.
    std::function<void(const std::string&)> on_line_mismatch;

    // Bytes the host sends, in order, from now on.
    void receive(std::string_view bytes);
    // Called with each character the terminal reads.
    std::function<void(char)> on_transmit;
    // Each is called when a character starts on TXDn (its start bit now).
    std::vector<std::function<void(const TxFrame&)>> on_tx_frame;

    Picos bit_time() const;
    // One character in the current line format.
    Picos char_time() const;
    // Characters written and not yet sent, the one on the line included.
    unsigned tx_waiting() const { return unsigned(tx_fifo_.size()) + (shifting_ ? 1 : 0); }
    bool tx_idle() const { return tx_fifo_.empty() && !shifting_; }

private:
    unsigned capacity() const { return FIFO_ENABLE.test(ufcon_) ? kFifoSize : 1; }
    bool clock_on() const { return clk_.clock_on(index_ ? ClockPower::CLK_UART1 : ClockPower::CLK_UART0); }
    bool can_send() const { return clock_on() && TX_MODE.get(ucon_) != kOff; }
    bool can_receive() const { return clock_on() && RX_MODE.get(ucon_) != kOff; }
    TxFrame frame_of(uint32_t byte, const LineSettings& s, Picos bit_time, Picos at) const;
    void catch_up();
    void finish_shift();
    void start_next(Picos at);
    void schedule_rx();
    void arrive();
    void take_in(const std::optional<Received>& r);
    void flag_errors(uint32_t errors);
    void note_activity();
    void time_out();
    void check_line();
    void update_interrupts();
    void drive(irq::Source source, bool condition, bool level, bool& was);
    void check_modes() const;
    uint32_t status_register(uint32_t reg) const;

    SimClock& clock_;
    ClockPower& clk_;
    InterruptController& intc_;
    unsigned index_;
    Sources sources_;
    LineSettings terminal_;
    bool mismatch_told_ = false;
    uint32_t ulcon_ = 0, ucon_ = 0, ufcon_ = 0, umcon_ = 0, ubrdiv_ = 0, uerstat_ = 0;
    std::deque<uint8_t> tx_fifo_;
    std::optional<TxFrame> shifting_;
    std::deque<uint8_t> rx_fifo_;
    std::deque<uint8_t> rx_line_;
    std::optional<TxFrame> host_frame_;   // the host's character on RXD
    Picos last_rx_ = 0;
    bool timed_out_ = false;
    bool tx_request_ = false, rx_request_ = false;
    EventTimer tx_event_;
    EventTimer rx_event_;
    EventTimer timeout_event_;
};

} // namespace velora
