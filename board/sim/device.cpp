#include "device.h"

namespace velora {

namespace {
unsigned g_reports = 0;
constexpr unsigned kMaxPrinted = 20;
} // namespace

void guest_error(const char* device, const char* what, uint32_t offset, uint32_t value)
{
    if (++g_reports <= kMaxPrinted)
        std::fprintf(stderr, "velora-board: guest error: %s: %s at 0x%x (value 0x%x)\n",
                     device, what, offset, value);
    if (g_reports == kMaxPrinted + 1)
        std::fprintf(stderr, "velora-board: further guest errors not shown\n");
}

unsigned guest_error_count() { return g_reports; }

} // namespace velora
