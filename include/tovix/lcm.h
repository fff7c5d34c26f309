// Least common multiple.
#pragma once

#include <tovix/types.h>

extern "C" {
// With one argument 0, the other one; exact whenever the result fits in
// 32 bits (callers pass small sizes and alignments).
u32 lcm(u32 a, u32 b);
}
