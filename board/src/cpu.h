// The CPU interface lives in cpu/cpu.h; this header keeps the old include
// working.
#pragma once

#include "cpu/cpu.h"
