// The translator of our ARM7TDMI core: ARM code in the first RAM region
// translated to x86-64 in blocks that end at a branch, run by
// Arm7tdmiCpu::execute_translated in place of the interpreter's loop.
#pragma once

#include <cstdint>

namespace velora {

class Arm7tdmiCpu;

class Translator {
public:
    explicit Translator(Arm7tdmiCpu& cpu) : cpu_(cpu) {}

private:
    Arm7tdmiCpu& cpu_;
};

} // namespace velora
