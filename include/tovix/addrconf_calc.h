// Address configuration's arithmetic that needs no kernel state: interface
// identifiers from hardware addresses, the random identifier and the
// values it must never take, and the lifetime sums of the verify work and
// of prefix refreshes.  Built into the kernel and into the host tests.
//
// Ticks are 250 a second; lifetimes are 32-bit second counts with all ones
// meaning infinite.  Tick values wrap: comparisons go through the
// difference as a signed number, never through `<` on the raw values.
#pragma once

#include <tovix/types.h>

// The tick rate every stored time of address configuration uses.
constexpr unsigned long ADDRCONF_HZ = 250;
constexpr u32 ADDRCONF_INFINITE_LIFE = 0xffffffffu;
// The largest second count whose tick value still fits a signed 32-bit
// long: every finite lifetime is clamped to it before becoming ticks.
constexpr u32 ADDRCONF_LIFETIME_MAX = 0x7fffffffu / ADDRCONF_HZ; // 8589934
// A refreshed autoconfigured address keeps at least two hours of what it
// has left, whatever the advertisement says.
constexpr u32 ADDRCONF_MIN_VALID_LFT = 7200;
// The verify work: a scan every 120 s at the latest, on a whole second when
// that delays it by less than 62 ticks, never closer than a second ahead.
constexpr unsigned long ADDR_CHECK_FREQUENCY = 120 * ADDRCONF_HZ;
constexpr unsigned long ADDRCONF_TIMER_FUZZ = 62;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MAX = ADDRCONF_HZ;

// What an interface identifier is made from: the device's hardware type,
// its current and permanent addresses, `dev_id` and the ISATAP flag.
struct ipv6_ifid_hw {
    unsigned short type;
    const u8 *addr;
    unsigned int addr_len;
    const u8 *perm_addr;
    unsigned short dev_id;
    bool isatap;
};

extern "C" {

// 0 and the 8-byte identifier of the hardware described, or -1 when the
// type has none or the address has the wrong length.
int ipv6_ifid_of(u8 *eui, const struct ipv6_ifid_hw *hw);
// 0 and the ISATAP identifier of an IPv4 address (network order), or -1
// for 0.0.0.0.
int __ipv6_isatap_ifid(u8 *eui, u32 addr);
// Identifiers a random one must not be: the reserved subnet anycast ones,
// ISATAP ones and all zero.
bool ipv6_rndid_reserved(const u8 *id);
// A fresh random identifier into `id`: `draw` fills 8 bytes, bit 0x02 of
// byte 0 is cleared, and the draw repeats while the result is reserved.
void ipv6_rndid_draw(u8 *id, void (*draw)(void *buf, int nbytes));

} // extern "C"

// A finite lifetime clamped below the timer range; infinite stays
// infinite.
constexpr u32 addrconf_lifetime_fixup(u32 lft)
{
    return lft == ADDRCONF_INFINITE_LIFE ? lft : (lft > ADDRCONF_LIFETIME_MAX ? ADDRCONF_LIFETIME_MAX : lft);
}

// Whole seconds since `tstamp`, with 5 ticks of slack so that events due
// within 20 ms are handled in one scan.
constexpr unsigned long addrconf_age(unsigned long now, unsigned long tstamp)
{
    return (now - tstamp + 5) / ADDRCONF_HZ;
}

// Whether tick `a` comes before tick `b` (wrapping).
constexpr bool addrconf_before(unsigned long a, unsigned long b) { return (long)(a - b) < 0; }

// The valid lifetime a refresh of an autoconfigured address stores:
// `stored` is what it has left (0 when none), `advertised` what the
// router says.  Nothing left: the caller keeps the address as it is.
constexpr u32 addrconf_refresh_valid(u32 advertised, u32 stored)
{
    u32 floor = stored < ADDRCONF_MIN_VALID_LFT ? stored : ADDRCONF_MIN_VALID_LFT;
    return advertised > floor ? advertised : floor;
}

// The verify work's next run for the earliest due tick `next`: a whole
// second when that costs less than the fuzz, never less than a second
// after `now`.
constexpr unsigned long addrconf_verify_due(unsigned long now, unsigned long next)
{
    unsigned long next_sec = next + (ADDRCONF_HZ - 1) - (next + ADDRCONF_HZ - 1) % ADDRCONF_HZ;
    unsigned long due = addrconf_before(next_sec, next + ADDRCONF_TIMER_FUZZ) ? next_sec : next;
    if (addrconf_before(due, now + ADDRCONF_TIMER_FUZZ_MAX))
        due = now + ADDRCONF_TIMER_FUZZ_MAX;
    return due;
}
