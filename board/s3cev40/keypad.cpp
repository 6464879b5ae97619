/*
 * Turns key presses into the matrix bytes and the common key line. set_key logs the edge and
 * passes it to the key's Contact, which calls contact_changed at once and again for each bounce.
 * That updates closed_, from which both the line and matrix_byte are derived, while key_down and
 * keys_down report the held state without bounces.
 */
#include "s3cev40/keypad.h"

#include <charconv>
#include <utility>

namespace velora {

namespace {
constexpr unsigned kRows = 4;
constexpr unsigned kFirstSelectBit = 1;
constexpr uint8_t kUnusedBits = 0xf0;
constexpr const char* kContactNames[Keypad::kKeys] = {
    "key 0 contact", "key 1 contact", "key 2 contact", "key 3 contact", "key 4 contact", "key 5 contact",
    "key 6 contact", "key 7 contact", "key 8 contact", "key 9 contact", "key a contact", "key b contact",
    "key c contact", "key d contact", "key e contact", "key f contact"};

template <size_t... K>
std::array<Contact, sizeof...(K)> make_contacts(SimClock& clock, Keypad* pad, std::index_sequence<K...>,
                                                void (*changed)(Keypad*, unsigned, bool))
{
    // Each Contact is built directly in its array element, because its timer callback holds its
    // own address and a moved one would leave that dangling.
    return {Contact(clock, kContactNames[K], event_priority::kKeypad + int(K),
                    [pad, changed](bool closed) { changed(pad, K, closed); })...};
}
} // namespace

Keypad::Keypad(SimClock& clock, IoPorts& ports, EventLog& events)
    : ports_(ports), events_(events),
      contacts_(make_contacts(clock, this, std::make_index_sequence<kKeys>(),
                              [](Keypad* pad, unsigned key, bool closed) { pad->contact_changed(key, closed); }))
{
}

void Keypad::reset()
{
    for (Contact& c : contacts_)
        c.reset();
    closed_ = 0;
    // Contact::reset makes no call, so the line is released here.
    ports_.drive(IoPorts::G, kKeyLinePin, true);
}

uint16_t Keypad::keys_down() const
{
    uint16_t down = 0;
    for (unsigned k = 0; k < kKeys; ++k)
        if (contacts_[k].pressed())
            down = uint16_t(down | 1u << k);
    return down;
}

void Keypad::set_bounce(Picos n)
{
    for (Contact& c : contacts_)
        c.set_bounce(n);
}

// The key line is low while any contact is made.
void Keypad::contact_changed(unsigned key, bool closed)
{
    closed_ = uint16_t(closed ? closed_ | 1u << key : closed_ & ~(1u << key));
    ports_.drive(IoPorts::G, kKeyLinePin, closed_ == 0);
}

uint8_t Keypad::matrix_byte(uint32_t offset) const
{
    uint8_t columns = 0xf;
    for (unsigned row = 0; row < kRows; ++row) {
        // A select bit of 1 leaves the row undriven. At offset 0x1c only bit 1 is 0, so only keys
        // 0..3 are seen; with key 2 closed, 0x8 >> 2 clears bit 1 and the byte is 0xfd.
        if (offset >> (kFirstSelectBit + row) & 1)
            continue;
        const unsigned keys = closed_ >> (4 * row) & 0xf;   // bit c = column c closed
        for (unsigned c = 0; c < 4; ++c)
            if (keys >> c & 1)
                columns &= uint8_t(~(0x8u >> c));
    }
    return kUnusedBits | columns;
}

uint32_t Keypad::read(uint32_t offset, unsigned size)
{
    uint32_t v = 0;
    // Address bit 0 selects nothing, so a halfword read at an even offset holds the same byte
    // twice.
    for (unsigned i = 0; i < size && i < 4; ++i)
        v |= uint32_t(matrix_byte(offset + i)) << (8 * i);
    return v;
}

void Keypad::write(uint32_t offset, unsigned, uint32_t value)
{
    guest_error("write to the read-only keypad window", offset, value);
}

void Keypad::set_key(unsigned key, bool down)
{
    // Repeating the current state neither logs nor restarts a burst.
    if (key >= kKeys || key_down(key) == down)
        return;
    events_.log("key %s %s", key_name(key).c_str(), down ? "down" : "up");
    contacts_[key].set(down);
}

std::string Keypad::key_name(unsigned key) { return std::string(1, "0123456789abcdef"[key & 0xf]); }

int Keypad::key_from_name(std::string_view name)
{
    if (name.size() != 1)
        return -1;
    unsigned key = 0;
    // Base 16 accepts both cases, so "A" and "a" give 10.
    const auto [end, error] = std::from_chars(name.data(), name.data() + 1, key, 16);
    if (error != std::errc() || end != name.data() + 1)
        return -1;
    return int(key);
}

} // namespace velora
