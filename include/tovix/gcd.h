// Greatest common divisor.
#pragma once

#include <tovix/types.h>

extern "C" {
// gcd(a, 0) = a; gcd(0, 0) = 0.
u32 gcd(u32 a, u32 b);
}
