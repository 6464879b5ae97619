/*
 * Provides no window: availability is false and run_window() just returns 2.
 */
#include "window.h"

namespace velora {

bool window_available() { return false; }

int run_window(Board&, const WindowOptions&) { return 2; }

} // namespace velora
