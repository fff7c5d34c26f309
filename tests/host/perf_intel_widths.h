// The kernel's spellings of the fixed widths for the Intel PMU host tests:
// the shared ones, and the two signed widths the perf ABI header also uses.
#pragma once

#include "kernel_widths.h"

using __s8 = signed char;
using __s64 = long long;
