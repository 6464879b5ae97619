#include "s3cev40/keypad.h"

namespace velora {

namespace {
constexpr unsigned kRows = 4;
constexpr unsigned kFirstSelectBit = 1;
constexpr uint8_t kUnusedBits = 0xf0;
} // namespace

void Keypad::reset()
{
    down_ = 0;
    ports_.drive(IoPorts::G, kKeyLinePin, true);
}

uint8_t Keypad::matrix_byte(uint32_t offset) const
{
    uint8_t columns = 0xf;
    for (unsigned row = 0; row < kRows; ++row) {
        if (offset >> (kFirstSelectBit + row) & 1)
            continue;
        const unsigned keys = down_ >> (4 * row) & 0xf;   // bit c = column c down
        for (unsigned c = 0; c < 4; ++c)
            if (keys >> c & 1)
                columns &= uint8_t(~(0x8u >> c));
    }
    return kUnusedBits | columns;
}

uint32_t Keypad::read(uint32_t offset, unsigned size)
{
    uint32_t v = 0;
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
    if (key >= kKeys || key_down(key) == down)
        return;
    down_ = uint16_t(down ? down_ | 1u << key : down_ & ~(1u << key));
    events_.log("key %s %s", key_name(key).c_str(), down ? "down" : "up");
    ports_.drive(IoPorts::G, kKeyLinePin, down_ == 0);
}

std::string Keypad::key_name(unsigned key) { return std::string(1, "0123456789abcdef"[key & 0xf]); }

int Keypad::key_from_name(std::string_view name)
{
    if (name.size() != 1)
        return -1;
    const char c = name[0];
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace velora
