/*
 * Walks the text once, escaping unprintable bytes one by one, and stops early at the limit.
 */
#include "host/excerpt.h"

#include <fmt/format.h>

namespace velora {

std::string excerpt(std::string_view text, size_t max)
{
    std::string out;
    size_t shown = 0;
    for (const char c : text) {
        // Counts input bytes, not output: 40 NULs give 160 characters, and text of exactly max
        // gets no dots.
        if (shown == max)
            return out + "...";
        ++shown;
        // Where char is signed, byte 0xff would otherwise format as a negative number.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (u < 0x20 || u >= 0x7f)
            out += fmt::format("\\x{:02x}", u);
        else
            out.push_back(c);
    }
    return out;
}

} // namespace velora
