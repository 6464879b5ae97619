/*
 * Simulates a serial port one whole frame at a time: a character becomes a TxFrame whose line
 * level can be asked at any instant, and the receiving end samples it with its own rate and
 * format, so wrong settings give wrong bytes or errors. Written characters go from tx_fifo_
 * through shifting_ to the host or, in loop-back, to take_in(); the host's go from rx_line_
 * through host_frame_ to rx_fifo_. read() and write() first call catch_up() to finish frames that
 * have ended, and update_interrupts() derives both request lines from the FIFOs.
 */
#include "s3c44b0x/uart.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <fmt/format.h>

namespace velora {

namespace {

constexpr const char* kParityLetters = "NOEMS";

// ULCONn's parity field for a parity letter.
uint32_t parity_code(char p)
{
    // 0 means no parity bit; frame_of() and read_frame() test for it.
    switch (p) {
    case 'O': return Uart::kOdd;
    case 'E': return Uart::kEven;
    case 'M': return Uart::kForced1;
    case 'S': return Uart::kForced0;
    default: return 0;
    }
}

char parity_letter(uint32_t code)
{
    switch (code) {
    case Uart::kOdd: return 'O';
    case Uart::kEven: return 'E';
    case Uart::kForced1: return 'M';
    case Uart::kForced0: return 'S';
    default: return 'N';
    }
}

// 0x03 has two ones, so odd parity gives 1 and even parity 0. The forced codes ignore the data.
bool parity_bit(uint32_t code, uint32_t bits)
{
    const bool odd_ones = __builtin_popcount(bits) & 1;
    return code == Uart::kOdd ? !odd_ones : code == Uart::kEven ? odd_ones : code == Uart::kForced1;
}

} // namespace

std::optional<LineSettings> parse_line_settings(std::string_view text)
{
    // "115200,8N1" has its comma at 6 and a size of 10: exactly three characters must follow the
    // comma, which keeps the indexing below inside the text.
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos || text.size() != comma + 4)
        return std::nullopt;
    LineSettings s;
    const char* first = text.data();
    const auto [end, ec] = std::from_chars(first, first + comma, s.baud);
    // The number must end right at the comma, so "9600x,8N1" and an empty rate both fail.
    if (ec != std::errc() || end != first + comma || s.baud < 50 || s.baud > 4000000)
        return std::nullopt;
    const char d = text[comma + 1], p = text[comma + 2], st = text[comma + 3];
    // strchr also finds the terminating zero, so a zero parity letter has to be refused
    // separately.
    if (d < '5' || d > '8' || !std::strchr(kParityLetters, p) || p == '\0' || (st != '1' && st != '2'))
        return std::nullopt;
    s.data_bits = unsigned(d - '0');
    s.parity = p;
    s.stop_bits = unsigned(st - '0');
    return s;
}

std::string format_line_settings(const LineSettings& s)
{
    return fmt::format("{} {}{}{}", s.baud, s.data_bits, s.parity, s.stop_bits);
}

// The line idles high outside the frame. Inside it, cell 0 is the low start bit and cells 1 to
// data_bits carry the data lowest bit first, so cell 3 gives bit 2.
bool Uart::TxFrame::level_at(Picos t) const
{
    if (t < start || t >= end())
        return true;
    if (is_break)
        return false;
    const uint64_t i = uint64_t((t - start) / bit_time);
    if (i == 0)
        return false;
    if (i <= data_bits)
        return bits >> (i - 1) & 1;
    if (parity && i == data_bits + 1)
        return parity_bit;
    return true;
}

// Samples the middle of each bit cell as the reader counts them from the start of the frame. A
// reader whose bits are twice as long as the sender's takes sample 0 at the start of cell 1 and
// sample 1 at the start of cell 3, so it sees the wrong bits.
std::optional<Uart::Received> Uart::read_frame(const TxFrame& f, const LineSettings& s, Picos bit_time)
{
    auto sample = [&](unsigned n) { return f.level_at(f.start + n * bit_time + bit_time / 2); };
    if (sample(0))
        return std::nullopt;   // a glitch, not a start bit
    Received r;
    bool all_low = true;
    unsigned n = 1;
    for (unsigned i = 0; i < s.data_bits; ++i, ++n) {
        const bool b = sample(n);
        r.byte |= uint8_t(b) << i;
        all_low &= !b;
    }
    const uint32_t code = parity_code(s.parity);
    if (code) {
        const bool b = sample(n++);
        all_low &= !b;
        r.parity_error = b != parity_bit(code, r.byte);
    }
    // Only the first stop bit is sampled. A 0x00 character with a high stop is no break; a break
    // has frame_error set too.
    const bool stop = sample(n);
    r.frame_error = !stop;
    r.is_break = all_low && !stop;
    return r;
}

Uart::Uart(SimClock& clock, ClockPower& clk, InterruptController& intc, unsigned index, Sources sources)
    : clock_(clock), clk_(clk), intc_(intc), index_(index), sources_(sources),
      tx_event_(clock, index ? "UART1 transmit" : "UART0 transmit", event_priority::kUartTransmit + int(index),
                [this] { catch_up(); }),
      rx_event_(clock, index ? "UART1 receive" : "UART0 receive", event_priority::kUartReceive + int(index),
                [this] { arrive(); }),
      timeout_event_(clock, index ? "UART1 time-out" : "UART0 time-out", event_priority::kUartTimeout + int(index),
                     [this] { time_out(); })
{
    clk_.on_clkcon_change.push_back([this](uint32_t old) {
        const Field gate = index_ ? ClockPower::CLK_UART1 : ClockPower::CLK_UART0;
        // Only a flip of this port's own clock gate matters. start_next() and schedule_rx() check
        // can_send() and can_receive() themselves, so the same calls serve both directions of the
        // flip.
        if (gate.test(old) != clock_on()) {
            catch_up();
            if (!shifting_)
                start_next(clock_.now());
            schedule_rx();
        }
    });
    reset();
}

// Characters the host still had queued are dropped too. The terminal's settings and mismatch_told_
// stay, so a mismatch already reported is not reported again after a reset.
void Uart::reset()
{
    ulcon_ = ucon_ = ufcon_ = umcon_ = ubrdiv_ = uerstat_ = 0;
    tx_fifo_.clear();
    shifting_.reset();
    rx_fifo_.clear();
    rx_line_.clear();
    host_frame_.reset();
    last_rx_ = 0;
    timed_out_ = false;
    tx_event_.cancel();
    rx_event_.cancel();
    timeout_event_.cancel();
    tx_request_ = rx_request_ = false;
    intc_.set_line(sources_.tx, false);
    intc_.set_line(sources_.rx, false);
}

// With an MCLK period of 25000 ps and a divisor of 20, a bit takes 16 * 21 * 25000 = 8400000 ps,
// which programmed() rounds to 119048 baud.
Picos Uart::bit_time() const { return Picos(16) * (ubrdiv_ + 1) * clk_.mclk_period(); }

Picos Uart::char_time() const
{
    // 8 data bits, no parity and 1 stop bit make 1 + 5 + 3 + 0 + 1 + 0 = 10 bits.
    const unsigned bits = 1 + 5 + WORD_LENGTH.get(ulcon_) + (PARITY.get(ulcon_) >= kOdd ? 1 : 0) +
                          1 + STOP_BITS.get(ulcon_);
    return bits * bit_time();
}

LineSettings Uart::programmed() const
{
    LineSettings s;
    s.baud = uint32_t(std::llround(double(kPicosPerSecond) / double(bit_time())));
    s.data_bits = 5 + WORD_LENGTH.get(ulcon_);
    s.parity = PARITY.get(ulcon_) >= kOdd ? parity_letter(PARITY.get(ulcon_)) : 'N';
    s.stop_bits = 1 + STOP_BITS.get(ulcon_);
    return s;
}

Uart::TxFrame Uart::frame_of(uint32_t byte, const LineSettings& s, Picos bit_time, Picos at) const
{
    TxFrame f{};
    f.data_bits = s.data_bits;
    // Masked before the parity is counted: with 7 data bits 0xC1 becomes 0x41, which has two ones
    // and not three.
    f.bits = byte & bits_below(f.data_bits);
    const uint32_t code = parity_code(s.parity);
    f.parity = code != 0;
    f.parity_bit = parity_bit(code, f.bits);
    f.stop_bits = s.stop_bits;
    f.start = at;
    f.bit_time = bit_time;
    return f;
}

// Says once what the port and the terminal are set to when they disagree.
void Uart::check_line()
{
    if (mismatch_told_ || !on_line_mismatch)
        return;
    const LineSettings p = programmed();
    // Compares bit times: 8400000 ps against a 115200 baud terminal is about 3.3 % off and gets
    // reported, 8800000 ps is about 1.4 % off and does not.
    const double off = std::abs(double(terminal_.bit_time()) / double(bit_time()) - 1.0);
    const bool same_format =
        p.data_bits == terminal_.data_bits && p.parity == terminal_.parity && p.stop_bits == terminal_.stop_bits;
    if (same_format && off <= 0.03)
        return;
    mismatch_told_ = true;
    on_line_mismatch(fmt::format("UART{}: the firmware programmed {} (a rate {:.1f} % off), the terminal expects {}", index_,
                                 format_line_settings(p), off * 100.0, format_line_settings(terminal_)));
}

// Sends what has finished on the line by now and starts what follows.
void Uart::catch_up()
{
    // A loop, because finish_shift() starts the next character at the end of the last one, and
    // that may have ended by now as well.
    while (shifting_ && shifting_->end() <= clock_.now())
        finish_shift();
}

void Uart::finish_shift()
{
    const TxFrame done = *shifting_;
    shifting_.reset();
    // The bit must be cleared before start_next(), which would otherwise send another break.
    if (done.is_break)
        ucon_ = SEND_BREAK.set(ucon_, 0);
    if (LOOPBACK.test(ucon_)) {
        take_in(read_frame(done, programmed(), bit_time()));
    } else {
        check_line();
        const auto r = read_frame(done, terminal_, terminal_.bit_time());
        if (r && !r->frame_error && on_transmit)
            on_transmit(char(r->byte));
    }
    // Starts from the end of the finished frame and not from now, so characters stay back to back
    // even when this is served late.
    start_next(done.end());
    update_interrupts();
}

// The next waiting character (or a break) goes into the shift register at
// `at`.
void Uart::start_next(Picos at)
{
    const bool send_break = SEND_BREAK.test(ucon_);
    // When sending is not possible the characters stay in tx_fifo_ until a later call. A pending
    // break goes ahead of them.
    if (shifting_ || (tx_fifo_.empty() && !send_break) || !can_send()) {
        if (!shifting_)
            tx_event_.cancel();
        return;
    }
    TxFrame f;
    if (send_break) {
        f = frame_of(0, programmed(), bit_time(), at);
        f.is_break = true;
    } else {
        f = frame_of(tx_fifo_.front(), programmed(), bit_time(), at);
        tx_fifo_.pop_front();
    }
    shifting_ = f;
    tx_event_.arm(f.end());
    // Observers get the frame when it starts, not when it ends; in loop-back nothing reaches the
    // outside line.
    if (!LOOPBACK.test(ucon_))
        for (auto& observer : on_tx_frame)
            observer(f);
}

void Uart::receive(std::string_view bytes)
{
    rx_line_.insert(rx_line_.end(), bytes.begin(), bytes.end());
    schedule_rx();
}

// The host's characters follow each other on the line without a gap, at
// the terminal's rate and format; it waits while the receiver is off, in
// loop-back, or (auto flow control) while the receive FIFO is full.
void Uart::schedule_rx()
{
    if (rx_line_.empty() || rx_event_.armed() || !can_receive() || LOOPBACK.test(ucon_))
        return;
    // Tested before a frame starts; one already on the line still arrives.
    if (AUTO_FLOW.test(umcon_) && rx_fifo_.size() >= capacity())
        return;
    const Picos start = std::max(clock_.now(), last_rx_);
    host_frame_ = frame_of(rx_line_.front(), terminal_, terminal_.bit_time(), start);
    rx_event_.arm(host_frame_->end());
}

void Uart::arrive()
{
    if (rx_line_.empty() || !host_frame_)
        return;
    rx_line_.pop_front();
    last_rx_ = clock_.now();
    const TxFrame f = *host_frame_;
    host_frame_.reset();
    check_line();
    // Decoded with the settings in force at arrival. If the receiver was switched off in the
    // meantime, take_in() drops the character, which has already left rx_line_.
    take_in(read_frame(f, programmed(), bit_time()));
    schedule_rx();
}

// A character read off RXD (or the loop-back) goes into the FIFO.
void Uart::take_in(const std::optional<Received>& r)
{
    if (!r || !can_receive())
        return;
    uint32_t errors = 0;
    // A break also shows up as a frame error and perhaps a parity error, but only BREAK is
    // flagged. Its byte 0 still goes into the FIFO.
    if (r->is_break)
        errors |= BREAK.of(1);
    else if (r->frame_error)
        errors |= FRAME_ERROR.of(1);
    if (r->parity_error && !r->is_break)
        errors |= PARITY_ERROR.of(1);
    if (rx_fifo_.size() >= capacity())
        errors |= OVERRUN.of(1);   // the character is lost
    else
        rx_fifo_.push_back(r->byte);
    flag_errors(errors);
    note_activity();
    update_interrupts();
}

void Uart::flag_errors(uint32_t errors)
{
    if (!errors)
        return;
    // Flags pile up until UERSTATn is read, while the interrupt is raised for each bad character,
    // even if its flag was already set.
    uerstat_ |= errors;
    if (RX_ERROR_INT.test(ucon_))
        intc_.raise(sources_.error);
}

// A character came or went on the receive side: the time-out starts again.
void Uart::note_activity()
{
    // Callers run update_interrupts() afterwards, so a receive request held only by the time-out
    // falls here.
    timed_out_ = false;
    if (RX_TIMEOUT.test(ucon_) && FIFO_ENABLE.test(ufcon_) && !rx_fifo_.empty())
        timeout_event_.arm(clock_.now() + kTimeoutChars * char_time());
    else
        timeout_event_.cancel();
}

void Uart::time_out()
{
    if (rx_fifo_.empty())
        return;
    timed_out_ = true;
    update_interrupts();
}

void Uart::drive(irq::Source source, bool condition, bool level, bool& was)
{
    // In level mode the line follows the condition. Otherwise the line is kept low, which also
    // ends a level left from the other mode, and one request is raised when the condition goes
    // from false to true. `was` is kept in both modes, so changing mode under a standing condition
    // raises nothing.
    if (level) {
        intc_.set_line(source, condition);
    } else {
        intc_.set_line(source, false);
        if (condition && !was)
            intc_.raise(source);
    }
    was = condition;
}

void Uart::update_interrupts()
{
    const bool fifo = FIFO_ENABLE.test(ufcon_);
    // Modes other than kInterruptOrPolled never request. timed_out_ lets a few characters below
    // the receive trigger still ask for service.
    const bool tx = TX_MODE.get(ucon_) == kInterruptOrPolled &&
                    (fifo ? tx_fifo_.size() <= kTxTrigger[TX_TRIGGER.get(ufcon_)] : tx_fifo_.empty());
    const bool rx = RX_MODE.get(ucon_) == kInterruptOrPolled &&
                    (fifo ? rx_fifo_.size() >= kRxTrigger[RX_TRIGGER.get(ufcon_)] || timed_out_ : !rx_fifo_.empty());
    drive(sources_.tx, tx, TX_INT_LEVEL.test(ucon_), tx_request_);
    drive(sources_.rx, rx, RX_INT_LEVEL.test(ucon_), rx_request_);
}

void Uart::check_modes() const
{
    if (RX_MODE.get(ucon_) > kInterruptOrPolled || TX_MODE.get(ucon_) > kInterruptOrPolled)
        not_modelled("DMA transfer mode", UCONn, ucon_);
    if (INFRARED.test(ulcon_))
        not_modelled("infrared mode", ULCONn, ulcon_);
}

// The registers whose read has no side effect, as they stand.
uint32_t Uart::status_register(uint32_t reg) const
{
    switch (reg) {
    case ULCONn: return ulcon_;
    case UCONn: return ucon_;
    case UFCONn: return ufcon_;
    case UMCONn: return umcon_;
    case UBRDIVn: return ubrdiv_;
    case UTRSTATn:
        // Once a lone character has moved to the shift register, TX_BUFFER_EMPTY is set while
        // TX_EMPTY waits for the end of its frame.
        return RX_READY.of(!rx_fifo_.empty()) | TX_BUFFER_EMPTY.of(tx_fifo_.empty()) |
               TX_EMPTY.of(tx_fifo_.empty() && !shifting_);
    case UERSTATn: return uerstat_;
    case UFSTATn: {
        if (!FIFO_ENABLE.test(ufcon_))
            return 0;
        const uint32_t rx = uint32_t(rx_fifo_.size()), tx = uint32_t(tx_fifo_.size());
        return RX_COUNT.of(rx) | RX_FULL.of(rx >= kFifoSize) | TX_COUNT.of(tx) | TX_FULL.of(tx >= kFifoSize);
    }
    case UMSTATn: return CLEAR_TO_SEND.of(1);   // the host is always ready
    default: return 0;
    }
}

uint32_t Uart::read(uint32_t offset, unsigned size)
{
    catch_up();
    uint32_t v = 0;
    const uint32_t reg = offset & ~3u;
    switch (reg) {
    case ULCONn: case UCONn: case UFCONn: case UMCONn: case UBRDIVn:
    case UTRSTATn: case UMSTATn: case UFSTATn:
        v = status_register(reg);
        break;
    case UERSTATn:
        v = uerstat_;
        uerstat_ = 0;   // reading clears the error flags
        break;
    case URXHn:
        if (rx_fifo_.empty()) {
            guest_error("read of empty receive buffer", offset);
        } else {
            v = rx_fifo_.front();
            rx_fifo_.pop_front();
            // The order matters: note_activity() clears timed_out_ before the request is worked
            // out again. The freed place may then let in a host character held back by auto flow
            // control.
            note_activity();
            update_interrupts();
            schedule_rx();
        }
        break;
    case UTXHn: guest_error("read of write-only register", offset); break;
    default: guest_error("read of unknown register", offset); break;
    }
    return narrow_read(v, offset, size);
}

// Unlike read(), this neither catches up, clears the error flags nor takes a character out of the
// FIFO.
uint32_t Uart::peek(uint32_t offset, unsigned size)
{
    const uint32_t reg = offset & ~3u;
    uint32_t v = 0;
    if (reg == URXHn)
        v = rx_fifo_.empty() ? 0 : rx_fifo_.front();
    else if (reg <= UBRDIVn && reg != UTXHn)
        v = status_register(reg);
    return narrow_read(v, offset, size);
}

Picos Uart::stable_until(uint32_t offset) const
{
    switch (offset & ~3u) {
    case ULCONn: case UFCONn: case UMCONn: case UBRDIVn: case UMSTATn:
        return kNever;
    case UCONn:
        // The break bit clears itself when the break ends.
        return SEND_BREAK.test(ucon_) && shifting_ ? shifting_->end() : kNever;
    case UTRSTATn: case UFSTATn:
        // A read catches up with the line: the next change is the end of
        // the character being sent.
        return shifting_ ? shifting_->end() : kNever;
    // UERSTATn and URXHn end up here because reading them changes them.
    default: return 0;
    }
}

void Uart::write(uint32_t offset, unsigned size, uint32_t value)
{
    // Frames that ended before this write are finished under the old settings. One still being
    // sent carries its own copy of format and bit time, so a new ULCONn or UBRDIVn applies from
    // the next frame.
    catch_up();
    switch (offset & ~3u) {
    case ULCONn:
        ulcon_ = merge_write(ulcon_, offset, size, value) & kUlconBits;
        check_modes();
        break;
    case UCONn:
        ucon_ = merge_write(ucon_, offset, size, value) & kUconBits;
        check_modes();
        start_next(clock_.now());
        note_activity();
        schedule_rx();
        break;
    case UMCONn:
        umcon_ = merge_write(umcon_, offset, size, value) & kUmconBits;
        schedule_rx();
        break;
    case UBRDIVn: ubrdiv_ = merge_write(ubrdiv_, offset, size, value) & kUbrdivBits; break;
    case UFCONn: {
        const uint32_t v = merge_write(ufcon_, offset, size, value);
        ufcon_ = v & kUfconBits;
        // The reset bits are tested in the unmasked value. Clearing the transmit FIFO does not
        // stop the character already in the shift register.
        if (RX_FIFO_RESET.test(v))
            rx_fifo_.clear();
        if (TX_FIFO_RESET.test(v))
            tx_fifo_.clear();
        note_activity();
        schedule_rx();
        break;
    }
    case UTXHn: {
        const uint8_t byte = uint8_t(value);
        if (tx_fifo_.size() < capacity()) {
            tx_fifo_.push_back(byte);
        } else if (FIFO_ENABLE.test(ufcon_)) {
            guest_error("write to full transmit FIFO, character lost", offset, value);
        } else {
            guest_error("write to full transmit holding register, character replaced", offset, value);
            tx_fifo_.back() = byte;
        }
        // The buffer is not empty for a moment even when the character goes
        // straight to the shift register: its emptying is a new request.
        update_interrupts();
        // With the FIFO off and the line idle this empties the buffer again, so the update at the
        // end sees the condition turn true and, in edge mode, raises a request.
        start_next(clock_.now());
        break;
    }
    default: guest_error("write of unknown or read-only register", offset, value); return;
    }
    update_interrupts();
}

} // namespace velora
