// The arithmetic of size and rate tables, kept apart from the tables so
// that it can be checked on its own (it needs nothing but the records).
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/pkt_sched.h>

extern "C" {

// The accounted length of a `len`-byte packet under szopts and its data
// (`szopts->tsize` entries), at least 1.
unsigned int qdisc_stab_pkt_len(const struct tc_sizespec *szopts, const u16 *data, unsigned int len);
// The link layer a rate table was computed for when its ratespec says
// TC_LINKLAYER_UNAWARE: ATM when the two cells around the first 48-byte
// ATM cell boundary above the MPU cost the same, else Ethernet.
u8 qdisc_rtab_linklayer(const struct tc_ratespec *r, const u32 *rtab);

} // extern "C"
