// Division by a run-time constant through a precomputed reciprocal: one
// multiplication and two shifts per division, exact for every 32-bit
// dividend.
#pragma once

#include <tovix/types.h>

struct reciprocal_value {
    u32 m;
    u8 sh1, sh2;
};

extern "C" {
// The reciprocal of d (d > 0).
struct reciprocal_value reciprocal_value(u32 d);
}

// a / d for the d whose reciprocal R is.
static inline u32 reciprocal_divide(u32 a, struct reciprocal_value R)
{
    u32 t = u32((u64(a) * R.m) >> 32);
    return (t + ((a - t) >> R.sh1)) >> R.sh2;
}
