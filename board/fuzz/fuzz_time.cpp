// TIME arguments (--until, --bounce, script times) on arbitrary text: a
// time read is a whole number of picoseconds that the shortest written
// form gives back.
#include "fuzz_target.h"
#include "host/script.h"
#include "host/time_arg.h"

#include <string_view>

using namespace velora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto t = parse_time(text);
    if (!t)
        return 0;
    // Whole microseconds write exactly; finer times in a double's digits.
    if (*t % kPicosPerUs == 0 && *t < (Picos(1) << 52)) {
        const auto again = parse_time(format_time(*t));
        if (!again || *again != *t)
            __builtin_trap();
    }
    return 0;
}
