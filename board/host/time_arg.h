// Simulated-time arguments: a decimal number with a unit ms, s, m or h
// ("1500ms", "2.5s", "90s", "2h"), as the command line and scripts use them.
#pragma once

#include "sim/sim_clock.h"

#include <optional>
#include <string_view>

namespace velora {

// The time in picoseconds, or nullopt when `text` is not such a time (or is
// too large to represent).
std::optional<Picos> parse_time(std::string_view text);

} // namespace velora
