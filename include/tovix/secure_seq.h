// Keyed initial sequence numbers and ephemeral-port offsets: stable for
// one connection's addresses and ports, unpredictable without the key.
// Addresses and ports are taken as carried in packets (network order,
// used as raw words).  Any context, softirq included.
#pragma once

#include <tovix/byteorder.h>
#include <tovix/types.h>

extern "C" {

u32 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport);
u32 secure_ipv6_port_ephemeral(const __be32 *saddr, const __be32 *daddr, __be16 dport);
u32 secure_tcp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport);
u32 secure_tcpv6_sequence_number(const __be32 *saddr, const __be32 *daddr, __be16 sport, __be16 dport);
// 48-bit results.
u64 secure_dccp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport);
u64 secure_dccpv6_sequence_number(__be32 *saddr, __be32 *daddr, __be16 sport, __be16 dport);

} // extern "C"
