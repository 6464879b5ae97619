// The script parser on arbitrary text: events come in time order, and each
// action it reads is written back in a form it reads again.
#include "fuzz_target.h"
#include "host/script.h"

#include <string>
#include <string_view>

using namespace velora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Script script;
    try {
        script = parse_script(text, "input");
    } catch (const ScriptError&) {
        return 0;
    }
    for (size_t i = 1; i < script.events.size(); ++i)
        if (script.events[i].at < script.events[i - 1].at)
            __builtin_trap();
    for (const ScriptEvent& e : script.events) {
        if (e.action.kind == ScriptAction::Kind::Screenshot)
            continue;   // its file name is checked against the file system
        const std::string line = format_time(e.at) + " " + format_action(e.action) + "\n";
        try {
            const Script again = parse_script(line, "written");
            if (again.events.empty() || again.events[0].action.kind != e.action.kind ||
                again.events[0].action.text != e.action.text || again.events[0].action.target != e.action.target)
                __builtin_trap();
        } catch (const ScriptError&) {
            __builtin_trap();
        }
    }
    return 0;
}
