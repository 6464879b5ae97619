/*
 * Simulates one serial port by timed events, a character at a time. Written bytes wait in
 * tx_fifo_, move into shifting_ when the line is free, and leave it when their last stop bit ends;
 * input moves from rx_line_ to rx_fifo_ one character time apart. Guest reads and writes first
 * call catch_up(), because a character may have ended before its timer event has run. The mode
 * bits of UCON0 and the port's clock gate both directions, so a change to either tries to start
 * them again.
 */
#include "s3c44b0x/uart0.h"

#include <algorithm>

namespace velora {

Uart0::Uart0(SimClock& clock, ClockPower& clk)
    : clock_(clock), clk_(clk),
      tx_event_(clock, "UART0 transmit", event_priority::kUartTransmit, [this] { catch_up(); }),
      rx_event_(clock, "UART0 receive", event_priority::kUartReceive, [this] { arrive(); })
{
    // The callback gets the old CLKCON, so changes to other bits are ignored. What has already
    // ended is finished first; a character still on the line is left alone, and its end starts the
    // next one.
    clk_.on_clkcon_change.push_back([this](uint32_t old) {
        if (ClockPower::CLK_UART0.test(old) != clock_on()) {
            catch_up();
            if (!shifting_)
                start_next(clock_.now());
            schedule_rx();
        }
    });
    reset();
}

void Uart0::reset()
{
    // With UCON0 at 0 both modes are off, so nothing starts until the guest writes it again. Input
    // still queued in rx_line_ is dropped too.
    ulcon_ = ucon_ = ufcon_ = umcon_ = ubrdiv_ = uerstat_ = 0;
    tx_fifo_.clear();
    shifting_.reset();
    rx_fifo_.clear();
    rx_line_.clear();
    last_rx_ = 0;
    tx_event_.cancel();
    rx_event_.cancel();
}

Picos Uart0::bit_time() const { return Picos(16) * (ubrdiv_ + 1) * clk_.mclk_period(); }

Picos Uart0::char_time() const
{
    // Parity codes below kOdd mean no parity bit. With WORD_LENGTH 3, no parity and STOP_BITS 0
    // this is 1 + 5 + 3 + 0 + 1 + 0 = 10 bits; even parity and a second stop bit make it 12.
    const unsigned bits = 1 + 5 + WORD_LENGTH.get(ulcon_) + (PARITY.get(ulcon_) >= kOdd ? 1 : 0) +
                          1 + STOP_BITS.get(ulcon_);
    return bits * bit_time();
}

// Sends what has finished on the line by now and starts what follows.
void Uart0::catch_up()
{
    // A loop, because finish_shift() starts the next character at the end of the last, and that
    // one may be over by now as well.
    while (shifting_ && shifting_->end() <= clock_.now())
        finish_shift();
}

void Uart0::finish_shift()
{
    // The copy keeps the end time for start_next(), which does nothing while shifting_ is still
    // set.
    const TxFrame done = *shifting_;
    shifting_.reset();
    if (on_transmit)
        on_transmit(char(done.bits));
    // Starting at the old end and not at the present time keeps characters back to back even when
    // the catching up comes late.
    start_next(done.end());
}

// The next waiting character goes into the shift register at `at`.
void Uart0::start_next(Picos at)
{
    if (shifting_ || tx_fifo_.empty() || !can_send()) {
        // If a register access finished the last character before its event ran, that event is
        // still armed and has to go. While a character is on the line its timer must stay.
        if (!shifting_)
            tx_event_.cancel();
        return;
    }
    const uint32_t byte = tx_fifo_.front();
    tx_fifo_.pop_front();
    TxFrame f{};
    f.data_bits = 5 + WORD_LENGTH.get(ulcon_);
    // Bits that are not sent must go before the parity is counted: with 5 data bits 0x61 becomes
    // 0x01, which has one 1 bit and not three.
    f.bits = byte & bits_below(f.data_bits);
    const uint32_t parity = PARITY.get(ulcon_);
    f.parity = parity >= kOdd;
    const bool odd_ones = __builtin_popcount(f.bits) & 1;
    // The parity bit makes the total of 1 bits odd or even: 0x61 in 8 bits has three, so odd
    // parity sends 0 and even parity sends 1. The last comparison gives 1 for kForced1 and 0 for
    // kForced0 or no parity.
    f.parity_bit = parity == kOdd ? !odd_ones : parity == kEven ? odd_ones : parity == kForced1;
    f.stop_bits = 1 + STOP_BITS.get(ulcon_);
    f.start = at;
    // The frame keeps its own bit time and format, so later writes to UBRDIV0 or ULCON0 leave the
    // character on the line as it is.
    f.bit_time = bit_time();
    shifting_ = f;
    tx_event_.arm(f.end());
    for (auto& observer : on_tx_frame)
        observer(f);
}

void Uart0::receive(std::string_view bytes)
{
    rx_line_.insert(rx_line_.end(), bytes.begin(), bytes.end());
    schedule_rx();
}

// Input characters follow each other on the line without a gap.
void Uart0::schedule_rx()
{
    // Only one character is under way at a time. While its event is armed further calls change
    // nothing, and arrive() calls here again for the next.
    if (rx_line_.empty() || rx_event_.armed() || !can_receive())
        return;
    // The length is fixed here, with the divisor and format of this moment.
    rx_event_.arm(std::max(clock_.now(), last_rx_) + char_time());
}

void Uart0::arrive()
{
    if (rx_line_.empty())
        return;
    const uint8_t byte = rx_line_.front();
    rx_line_.pop_front();
    last_rx_ = clock_.now();
    // A character that was under way when the receiver went off is still taken from rx_line_, but
    // it is not stored.
    if (can_receive()) {
        // Input keeps its pace whether or not the guest reads. The new character is the one lost;
        // those already waiting stay.
        if (rx_fifo_.size() >= capacity())
            uerstat_ = OVERRUN.set(uerstat_, 1);   // the character is lost
        else
            rx_fifo_.push_back(uint8_t(byte & bits_below(5 + WORD_LENGTH.get(ulcon_))));
    }
    schedule_rx();
}

void Uart0::check_modes() const
{
    // Modes 2 and 3 are the ones above kPolled. The register has already been stored, so the guest
    // reads back what it set.
    if (RX_MODE.get(ucon_) > kPolled || TX_MODE.get(ucon_) > kPolled)
        not_modelled("DMA transfer mode", UCON0, ucon_);
    if (LOOPBACK.test(ucon_) || SEND_BREAK.test(ucon_))
        not_modelled("loop-back and break", UCON0, ucon_);
    if (INFRARED.test(ulcon_))
        not_modelled("infrared mode", ULCON0, ulcon_);
}

// The registers whose read has no side effect, as they stand.
uint32_t Uart0::status_register(uint32_t reg) const
{
    switch (reg) {
    case ULCON0: return ulcon_;
    case UCON0: return ucon_;
    case UFCON0: return ufcon_;
    case UMCON0: return umcon_;
    case UBRDIV0: return ubrdiv_;
    case UTRSTAT0:
        return RX_READY.of(!rx_fifo_.empty()) | TX_BUFFER_EMPTY.of(tx_fifo_.empty()) |
               TX_EMPTY.of(tx_fifo_.empty() && !shifting_);
    // Reached from peek() only, since read() handles this register itself in order to clear it.
    case UERSTAT0: return uerstat_;
    case UFSTAT0: {
        if (!FIFO_ENABLE.test(ufcon_))
            return 0;
        const uint32_t rx = uint32_t(rx_fifo_.size()), tx = uint32_t(tx_fifo_.size());
        return RX_COUNT.of(rx) | RX_FULL.of(rx >= kFifoSize) | TX_COUNT.of(tx) | TX_FULL.of(tx >= kFifoSize);
    }
    default: return 0;   // UMSTAT0: no modem lines
    }
}

uint32_t Uart0::read(uint32_t offset, unsigned size)
{
    catch_up();
    uint32_t v = 0;
    const uint32_t reg = offset & ~3u;
    switch (reg) {
    case ULCON0: case UCON0: case UFCON0: case UMCON0: case UBRDIV0:
    case UTRSTAT0: case UMSTAT0: case UFSTAT0:
        v = status_register(reg);
        break;
    case UERSTAT0:
        v = uerstat_;
        uerstat_ = 0;   // reading clears the error flags
        break;
    case URXH0:
        if (rx_fifo_.empty()) {
            guest_error("read of empty receive buffer", offset);
        } else {
            v = rx_fifo_.front();
            // A read of any size at any byte of this word takes the character.
            rx_fifo_.pop_front();
        }
        break;
    case UTXH0: guest_error("read of write-only register", offset); break;
    default: guest_error("read of unknown register", offset); break;
    }
    return narrow_read(v, offset, size);
}

uint32_t Uart0::peek(uint32_t offset, unsigned size)
{
    const uint32_t reg = offset & ~3u;
    uint32_t v = 0;
    // Without catch_up(), clearing or popping, a peek leaves the port unchanged and runs no
    // callbacks.
    if (reg == URXH0)
        v = rx_fifo_.empty() ? 0 : rx_fifo_.front();
    else if (reg <= UBRDIV0 && reg != UTXH0)
        v = status_register(reg);
    return narrow_read(v, offset, size);
}

Picos Uart0::stable_until(uint32_t offset) const
{
    switch (offset & ~3u) {
    case ULCON0: case UCON0: case UFCON0: case UMCON0: case UBRDIV0: case UMSTAT0:
        return kNever;
    case UTRSTAT0: case UFSTAT0:
        // A read catches up with the line: the next change is the end of
        // the character being sent.
        return shifting_ ? shifting_->end() : kNever;
    default: return 0;
    }
}

void Uart0::write(uint32_t offset, unsigned size, uint32_t value)
{
    // Must come before the registers change: characters that started before this write go out with
    // the old rate and format.
    catch_up();
    switch (offset & ~3u) {
    case ULCON0:
        ulcon_ = merge_write(ulcon_, offset, size, value) & kUlconBits;
        check_modes();
        break;
    case UCON0:
        ucon_ = merge_write(ucon_, offset, size, value) & kUconBits;
        check_modes();
        start_next(clock_.now());
        schedule_rx();
        break;
    case UMCON0: umcon_ = merge_write(umcon_, offset, size, value) & kUmconBits; break;
    case UBRDIV0: ubrdiv_ = merge_write(ubrdiv_, offset, size, value) & kUbrdivBits; break;
    case UFCON0: {
        // The reset bits are tested in the merged value, because kUfconBits removes them from
        // ufcon_. Clearing a FIFO does not touch the character in shifting_ or the input in
        // rx_line_.
        const uint32_t v = merge_write(ufcon_, offset, size, value);
        ufcon_ = v & kUfconBits;
        if (RX_FIFO_RESET.test(v))
            rx_fifo_.clear();
        if (TX_FIFO_RESET.test(v))
            tx_fifo_.clear();
        break;
    }
    case UTXH0: {
        const uint8_t byte = uint8_t(value);
        // On an idle, enabled port the byte goes straight on to the shift register below, so with
        // the FIFO off two writes in a row fit and a third replaces the second.
        if (tx_fifo_.size() < capacity()) {
            tx_fifo_.push_back(byte);
        } else if (FIFO_ENABLE.test(ufcon_)) {
            guest_error("write to full transmit FIFO, character lost", offset, value);
        } else {
            guest_error("write to full transmit holding register, character replaced", offset, value);
            tx_fifo_.back() = byte;
        }
        start_next(clock_.now());
        break;
    }
    default: guest_error("write of unknown or read-only register", offset, value); break;
    }
}

} // namespace velora
