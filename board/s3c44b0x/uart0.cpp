#include "s3c44b0x/uart0.h"

#include <algorithm>

namespace velora {

Uart0::Uart0(SimClock& clock, ClockPower& clk)
    : clock_(clock), clk_(clk),
      tx_event_(clock, "UART0 transmit", event_priority::kUartTransmit, [this] { drain_tx(); }),
      rx_event_(clock, "UART0 receive", event_priority::kUartReceive, [this] { arrive(); })
{
}

void Uart0::reset()
{
    ulcon_ = ucon_ = ufcon_ = umcon_ = ubrdiv_ = 0;
    tx_.clear();
    rx_fifo_.clear();
    rx_line_.clear();
    tx_event_.cancel();
    rx_event_.cancel();
}

Picos Uart0::char_time() const
{
    return Picos(kBitsPerChar) * 16 * (ubrdiv_ + 1) * clk_.mclk_period();
}

unsigned Uart0::tx_waiting() const
{
    const Picos now = clock_.now();
    return unsigned(std::count_if(tx_.begin(), tx_.end(),
                                  [now](const Outgoing& o) { return o.done > now; }));
}

void Uart0::drain_tx()
{
    const Picos now = clock_.now();
    while (!tx_.empty() && tx_.front().done <= now) {
        const char ch = tx_.front().ch;
        tx_.pop_front();
        if (on_transmit)
            on_transmit(ch);
    }
    if (!tx_.empty())
        tx_event_.arm(tx_.front().done);
}

void Uart0::receive(std::string_view bytes)
{
    rx_line_.insert(rx_line_.end(), bytes.begin(), bytes.end());
    schedule_rx();
}

void Uart0::schedule_rx()
{
    if (rx_line_.empty() || rx_event_.armed() || rx_fifo_.size() >= kFifoSize)
        return;
    rx_event_.arm(std::max(clock_.now(), last_rx_) + char_time());
}

void Uart0::arrive()
{
    if (!rx_line_.empty() && rx_fifo_.size() < kFifoSize) {
        rx_fifo_.push_back(rx_line_.front());
        rx_line_.pop_front();
        last_rx_ = clock_.now();
    }
    schedule_rx();
}

// ULCON0: word length in bits 1..0 (5 to 8 bits), two stop bits with bit 2,
// parity in bits 5..3 (0xx none, 100 odd, 101 even, 110 forced 1, 111
// forced 0).
Uart0::TxFrame Uart0::frame(uint8_t ch, Picos start) const
{
    TxFrame f{};
    f.data_bits = 5 + (ulcon_ & 3);
    f.bits = ch & ((1u << f.data_bits) - 1);
    f.stop_bits = (ulcon_ & 4) ? 2 : 1;
    const unsigned parity = (ulcon_ >> 3) & 7;
    f.parity = parity & 4;
    const bool odd_ones = __builtin_popcount(f.bits) & 1;
    switch (parity) {
    case 4: f.parity_bit = !odd_ones; break;
    case 5: f.parity_bit = odd_ones; break;
    case 6: f.parity_bit = true; break;
    default: f.parity_bit = false; break;
    }
    f.start = start;
    f.bit_time = char_time() / kBitsPerChar;
    return f;
}

// The registers whose read has no side effect.
uint32_t Uart0::status_register(uint32_t reg) const
{
    switch (reg) {
    case ULCON0: return ulcon_;
    case UCON0: return ucon_;
    case UFCON0: return ufcon_;
    case UMCON0: return umcon_;
    case UBRDIV0: return ubrdiv_;
    case UTRSTAT0: {
        const unsigned waiting = tx_waiting();
        return (rx_fifo_.empty() ? 0 : 1) | (waiting == 0 ? 2 : 0) | (tx_.empty() ? 4 : 0);
    }
    case UFSTAT0: {
        const unsigned waiting = tx_waiting();
        const unsigned rx = unsigned(rx_fifo_.size());
        return std::min(rx, 15u) | (rx >= kFifoSize ? 1u << 8 : 0) | (std::min(waiting, 15u) << 4) |
               (waiting >= kFifoSize ? 1u << 9 : 0);
    }
    default: return 0;   // UERSTAT0, UMSTAT0: no errors, no modem lines
    }
}

uint32_t Uart0::read(uint32_t offset, unsigned size)
{
    drain_tx();
    uint32_t v = 0;
    const uint32_t reg = offset & ~3u;
    switch (reg) {
    case ULCON0: case UCON0: case UFCON0: case UMCON0: case UBRDIV0:
    case UTRSTAT0: case UERSTAT0: case UMSTAT0: case UFSTAT0:
        v = status_register(reg);
        break;
    case URXH0:
        if (rx_fifo_.empty()) {
            guest_error("read of empty receive FIFO", offset);
        } else {
            v = uint8_t(rx_fifo_.front());
            rx_fifo_.pop_front();
            schedule_rx();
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
    if (reg == URXH0)
        v = rx_fifo_.empty() ? 0 : uint8_t(rx_fifo_.front());
    else if (reg <= UBRDIV0 && reg != UTXH0)
        v = status_register(reg);
    return narrow_read(v, offset, size);
}

void Uart0::write(uint32_t offset, unsigned size, uint32_t value)
{
    switch (offset & ~3u) {
    case ULCON0: ulcon_ = merge_write(ulcon_, offset, size, value) & 0x7f; break;
    case UCON0: ucon_ = merge_write(ucon_, offset, size, value) & 0x3ff; break;
    case UMCON0: umcon_ = merge_write(umcon_, offset, size, value) & 0x11; break;
    case UBRDIV0: ubrdiv_ = merge_write(ubrdiv_, offset, size, value) & 0xffff; break;
    case UFCON0:
        ufcon_ = merge_write(ufcon_, offset, size, value) & 0xf1;
        if (value & 2)
            rx_fifo_.clear();
        if (value & 4) {
            tx_.clear();
            tx_event_.cancel();
        }
        schedule_rx();
        break;
    case UTXH0: {
        drain_tx();
        if (tx_waiting() >= kFifoSize) {
            guest_error("write to full transmit FIFO, character lost", offset, value);
            break;
        }
        const Picos start = tx_.empty() ? clock_.now() : std::max(clock_.now(), tx_.back().done);
        tx_.push_back({char(value & 0xff), start + char_time()});
        for (auto& f : on_tx_frame)
            f(frame(uint8_t(value), start));
        if (!tx_event_.armed())
            tx_event_.arm(tx_.front().done);
        break;
    }
    default: guest_error("write of unknown or read-only register", offset, value); break;
    }
}

} // namespace velora
