// The arithmetic behind size and rate tables, with no table, lock or
// packet of its own: what length a size table accounts a packet at, and
// which link layer a user's rate table was computed for.  The host tests
// compile it into themselves.
#include <tovix/pkt_sched_calc.h>

namespace {

// Shifts by the logarithms a request gives, which may be any byte value.
long long shr(long long v, unsigned int n) { return n >= 63 ? 0 : v >> n; }
// Lengths saturate at 32 bits rather than wrap.
long long shl(long long v, unsigned int n)
{
    if (v <= 0)
        return v;
    if (n >= 32 || v > (0xFFFFFFFFll >> n))
        return 0xFFFFFFFFll;
    return v << n;
}

} // namespace

extern "C" {

unsigned int qdisc_stab_pkt_len(const struct tc_sizespec *szopts, const u16 *data, unsigned int len)
{
    long long pkt_len = (long long)len + szopts->overhead;
    if (szopts->tsize) {
        long long slot = pkt_len + szopts->cell_align;
        if (slot < 0)
            slot = 0;
        slot = shr(slot, szopts->cell_log);
        // Beyond the table the last entry repeats once per whole table, so
        // a short table still describes any length.
        if (slot < szopts->tsize)
            pkt_len = data[slot];
        else
            pkt_len = (long long)data[szopts->tsize - 1] * (slot / szopts->tsize) + data[slot % szopts->tsize];
        pkt_len = shl(pkt_len, szopts->size_log);
    }
    if (pkt_len < 1)
        pkt_len = 1;
    if (pkt_len > 0xFFFFFFFFll)
        pkt_len = 0xFFFFFFFFll;
    return (unsigned int)pkt_len;
}

u8 qdisc_rtab_linklayer(const struct tc_ratespec *r, const u32 *rtab)
{
    // The table is too coarse above 100 Mbit/s to tell, and an empty first
    // cell says nothing either.
    if (r->rate > 100000000u / 8 || rtab[0] == 0)
        return TC_LINKLAYER_ETHERNET;
    constexpr unsigned int ATM_CELL = 48;
    unsigned int low = (r->mpu + ATM_CELL - 1) / ATM_CELL * ATM_CELL;
    unsigned int high = (low + 1 + ATM_CELL - 1) / ATM_CELL * ATM_CELL;
    int cell_low = (int)shr(low, r->cell_log);
    int cell_high = (int)shr(high, r->cell_log) - 1;
    // On ATM every size inside one 48-byte cell costs the same.
    if (cell_high > cell_low && cell_high < 256 && rtab[cell_low] == rtab[cell_high])
        return TC_LINKLAYER_ATM;
    return TC_LINKLAYER_ETHERNET;
}

} // extern "C"
