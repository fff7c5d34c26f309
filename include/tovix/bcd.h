// Packed BCD bytes, as the CMOS clock keeps them.
#pragma once

#include <tovix/types.h>

extern "C" {
unsigned _bcd2bin(u8 val);
u8 _bin2bcd(unsigned val);
}
