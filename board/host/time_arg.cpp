/*
 * Turns a decimal number with a unit into picoseconds, in integer arithmetic throughout, so 0.1s
 * comes out exact.
 */
#include "host/time_arg.h"

#include <cctype>

namespace velora {

std::optional<Picos> parse_time(std::string_view text)
{
    size_t i = 0;
    unsigned __int128 whole = 0, fraction = 0, scale = 1;
    const auto digit = [&](size_t k) { return k < text.size() && std::isdigit(static_cast<unsigned char>(text[k])); };
    if (!digit(0))
        return std::nullopt;
    for (; digit(i); ++i) {
        whole = whole * 10 + unsigned(text[i] - '0');
        // Tested after each digit, so a long number cannot wrap the 128 bits here or in the
        // product with the unit.
        if (whole > (unsigned __int128)1 << 64)
            return std::nullopt;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digit(i))
            return std::nullopt;
        for (; digit(i); ++i) {
            // Digits past the eighteenth are read but dropped, which keeps fraction * per within
            // 128 bits.
            if (scale < (unsigned __int128)1000000000000000000ull) {
                fraction = fraction * 10 + unsigned(text[i] - '0');
                scale *= 10;
            }
        }
    }
    // The unit must be all that is left: "5", "5 s" and "5sx" are refused.
    const std::string_view unit = text.substr(i);
    unsigned __int128 per;
    if (unit == "ms")
        per = kPicosPerMs;
    else if (unit == "s")
        per = kPicosPerSecond;
    else if (unit == "m")
        per = 60 * (unsigned __int128)kPicosPerSecond;
    else if (unit == "h")
        per = 3600 * (unsigned __int128)kPicosPerSecond;
    else
        return std::nullopt;
    // For "2.5s": whole 2, fraction 5, scale 10. Anything below a picosecond is cut off.
    const unsigned __int128 total = whole * per + fraction * per / scale;
    if (total >= kNever)
        return std::nullopt;
    return Picos(total);
}

} // namespace velora
