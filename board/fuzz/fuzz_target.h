// The entry point every fuzz target defines: libFuzzer calls it with each
// input it makes (`make fuzz`), the replay driver with each file of the
// target's corpus (`make test`). An input may be refused with the parser's
// own error; anything else (a crash, a sanitizer report, an uncaught
// exception) is a fault.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
