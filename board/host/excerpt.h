// What error messages quote of the user's input: a bounded, printable
// excerpt, so a binary file given as a script or a megabyte-long word still
// gives one readable line on stderr.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velora {

// At most `max` characters of `text` (then "..."), printable ASCII as it
// is, tab and line ends as \t \r \n, any other byte as \xNN.
std::string excerpt(std::string_view text, size_t max = 40);

// A whole message made one printable line of bounded length.
inline std::string one_line(std::string_view message) { return excerpt(message, 400); }

} // namespace velora
