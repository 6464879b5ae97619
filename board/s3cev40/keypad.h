// The S3CEV40's 16-key matrix keypad.
//
// Modelled: the matrix read window in memory bank 3 at 0x06000000. A byte
// read drives the rows whose select bit is 0 among address bits 1..4 (bit 1
// row 1 with keys 0..3, bit 2 row 2 with keys 4..7, bit 3 row 3 with keys
// 8..b, bit 4 row 4 with keys c..f); every other address bit is ignored.
// Bits 3..0 of the byte are the four columns, 0 where a key of a driven row
// is down, bit 3 the first key of a row (column 0); with several rows driven
// a column reads 0 when a key of any of them is down (the AND of the rows),
// with no row driven it reads 1. Bits 7..4 read 1. Wider reads return the
// bytes of consecutive addresses. Writes are ignored (a guest error).
// The common key line on port G pin 1 (EINT1) is low while any key is down;
// the ports model turns its edges into the keypad interrupt as EXTINT selects.
// Every key edge is logged ("key 5 down", "key a up"), bounces are not.
// Optional contact bounce (a board setting, 0 = clean contacts, see
// Contact): the matrix and the key line follow each key's contact through
// its burst. Not modelled: ghosting in the matrix.
#pragma once

#include "s3cev40/contact.h"
#include "sim/device.h"
#include "sim/event_log.h"
#include "s3c44b0x/io_ports.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velora {

class Keypad : public MmioDevice {
public:
    static constexpr uint32_t kBase = 0x06000000;
    static constexpr unsigned kKeys = 16;
    static constexpr unsigned kKeyLinePin = 1;   // port G

    Keypad(SimClock& clock, IoPorts& ports, EventLog& events);
    const char* name() const override { return "keypad"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // All keys up (a power-on reset of the board; nothing is logged).
    void reset() override;

    // Presses (down) or releases key 0..15.
    void set_key(unsigned key, bool down);
    bool key_down(unsigned key) const { return key < kKeys && contacts_[key].pressed(); }
    // Keys held, bit k for key k.
    uint16_t keys_down() const;
    void set_bounce(Picos n);
    Picos bounce() const { return contacts_[0].bounce(); }
    // The byte the window returns at `offset`.
    uint8_t matrix_byte(uint32_t offset) const;

    // "0".."9", "a".."f": how keys are named in scripts and logs.
    static std::string key_name(unsigned key);
    // The key of a name (either case), or -1.
    static int key_from_name(std::string_view name);

private:
    void contact_changed(unsigned key, bool closed);

    IoPorts& ports_;
    EventLog& events_;
    std::array<Contact, kKeys> contacts_;
    uint16_t closed_ = 0;   // contacts made at this moment, bit k for key k
};

} // namespace velora
