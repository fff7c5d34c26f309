// Integer square root.
#pragma once

#include <tovix/types.h>

extern "C" {
// floor(sqrt(x)).
u32 int_sqrt(u32 x);
}
