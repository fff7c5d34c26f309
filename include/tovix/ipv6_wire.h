// What the IPv6 core reads of addresses and headers without any kernel
// state: the address classification, the address hash, and the walk to
// the place of a fragment header.  Kernel and host tests share it.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/in6.h>

struct sk_buff;

// ---- Address classification: type bits in the low 16 bits, scope in 16..19.
constexpr unsigned int IN6T_ANY = 0x0000;
constexpr unsigned int IN6T_UNICAST = 0x0001;
constexpr unsigned int IN6T_MULTICAST = 0x0002;
constexpr unsigned int IN6T_LOOPBACK = 0x0010;
constexpr unsigned int IN6T_LINKLOCAL = 0x0020;
constexpr unsigned int IN6T_SITELOCAL = 0x0040;
constexpr unsigned int IN6T_COMPATV4 = 0x0080;
constexpr unsigned int IN6T_MAPPED = 0x1000;

// Scope numbers, as multicast addresses carry them.
constexpr int IPV6_ADDR_SCOPE_NODELOCAL = 0x01;
constexpr int IPV6_ADDR_SCOPE_LINKLOCAL = 0x02;
constexpr int IPV6_ADDR_SCOPE_SITELOCAL = 0x05;
constexpr int IPV6_ADDR_SCOPE_ORGLOCAL = 0x08;
constexpr int IPV6_ADDR_SCOPE_GLOBAL = 0x0e;

extern "C" {

unsigned int __ipv6_addr_type(const struct in6_addr *addr);
// The hash of an address under `initval` (lookup3 over word0^word1,
// word2, word3), shared by fragment identifiers and flow hashes.
u32 __ipv6_addr_jhash(const struct in6_addr *a, u32 initval);
// The offset where a fragment header goes (the end of the unfragmentable
// headers), `*nexthdr` at the byte that must name it.  -EINVAL when a
// header of the unfragmentable part does not lie whole in the linear data
// or the offset would pass 65535: the caller drops the packet.
int ip6_find_1stfragopt(struct sk_buff *skb, u8 **nexthdr);

} // extern "C"
