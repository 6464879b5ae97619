// A Value Change Dump (1 ns timescale) of what a logic analyser on the board
// would show, plus the interrupt controller's state:
//   TXD0                  UART0's transmit line at bit level (idle high)
//   LED_LEFT, LED_RIGHT   the LEDs, 1 while lit
//   PB_LEFT, PB_RIGHT     the push-button lines (EINT6, EINT7), 0 while pressed
//   KEYPAD                the keypad's interrupt line (EINT1), 0 while a key is down
//   SEGS_a ... SEGS_dp    the 8-segment display's byte, one wire per bit
//                         (bit 0 = segment a ... bit 7 = the point), 1 lit
//   LCD_ENVID             the LCD controller's video output
//   ADC ... EINT0         one wire per interrupt source, named after its INTPND
//                         bit, 1 while in service: from the CPU taking the
//                         request to the handler's clear in I_ISPC
// The recorder watches the models through their observer hooks. UART0
// frames are known when a character is queued, so changes are kept until
// the board's clock has passed them and written in time order.
#pragma once

#include "s3cev40/board.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace velora {

class VcdWriter {
public:
    // Starts recording `board` (powered on) into `out`, which it closes at
    // finish().
    VcdWriter(Board& board, FILE* out);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Writes what is still pending (to the board's time and the UART's last
    // stop bit) and closes the file. Throws FileError when the file could
    // not be written.
    void finish();

private:
    struct Signal {
        std::string name;
        unsigned width;
        std::string id;
        uint32_t value;
    };
    int add(const std::string& name, unsigned width, uint32_t value);
    void change(int signal, uint32_t value, Picos at);
    void change_now(int signal, uint32_t value);
    void flush(Picos upto);
    void write_value(const Signal& s, uint32_t value);

    Board& board_;
    FILE* out_;
    std::vector<Signal> signals_;
    // Changes not yet written, by time, in the order they were made.
    std::multimap<Picos, std::pair<int, uint32_t>> pending_;
    uint64_t written_ns_ = 0;
    bool finished_ = false;
    bool txd_[2] = {true, true};  // TXD0, TXD1 level after the frames queued so far
    Picos txd_until_ = 0;         // end of the last frame queued
    int txd_id_[2] = {-1, -1};
    int led_left_ = -1, led_right_ = -1, pb_left_ = -1, pb_right_ = -1, keypad_ = -1, segs_ = -1,
        envid_ = -1, first_source_ = -1;
};

} // namespace velora
