// The two number forms of the accounting record.  Integer-only: the
// kernel never touches the FPU, so the float is assembled from the bits.
#include <tovix/acct.h>

namespace {
constexpr unsigned int MANTSIZE = 13; // bits of a comp_t's mantissa
constexpr unsigned int EXPSIZE = 3;
constexpr unsigned long MAXFRACT = (1UL << MANTSIZE) - 1;
constexpr unsigned int FLOAT_EXP_START = 190; // 127 + 63: the exponent of bit 63
} // namespace

extern "C" {

comp_t encode_comp_t(unsigned long value)
{
    unsigned int exp = 0;
    unsigned long rnd = 0;
    while (value > MAXFRACT) {
        rnd = value & (1UL << (EXPSIZE - 1)); // the highest bit shifted out
        value >>= EXPSIZE;
        exp++;
    }
    // Rounding up can carry the mantissa past its width.
    if (rnd && ++value > MAXFRACT) {
        value >>= EXPSIZE;
        exp++;
    }
    return (comp_t)((exp << MANTSIZE) + value);
}

u32 encode_float(u64 value)
{
    if (value == 0)
        return 0;
    u32 exp = FLOAT_EXP_START;
    while (!(value & (1ULL << 63))) {
        value <<= 1;
        exp--;
    }
    // Bit 63 is the implicit one; the next 23 are the fraction.
    return (exp << 23) | (u32)((value >> 40) & 0x7fffff);
}

} // extern "C"
