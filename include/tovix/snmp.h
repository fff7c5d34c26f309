// The network statistics counters of a namespace (`net->mib`): per-CPU
// blocks of the MIB items numbered in <uapi/tovix/snmp.h>, and the
// IP_/ICMP_/NET_/TCP_/UDP_ INC/ADD families that update them.
//
// Updates touch only this CPU's block and run with local interrupts off
// for the few instructions of the update, so any context may count and
// no update is lost to an interrupting one.  The 64-bit IP counters carry
// an update sequence so that a 32-bit reader folding them sees whole
// values.  The _BH spellings exist for the callers that already run in
// packet context; they cost the same.  Readers fold without locks.
//
// The blocks are allocated per namespace by the socket family's start-up;
// this header only defines them and their accessors.
#pragma once

#include <tovix/atomic.h>
#include <tovix/compiler.h>
#include <tovix/cpumask.h>
#include <tovix/irqflags.h>
#include <tovix/net_namespace.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/types.h>
#include <uapi/tovix/snmp.h>

// Writer side of a 64-bit counter block on a 32-bit machine: odd while
// an update is under way.
struct u64_stats_sync {
    unsigned int seq;
};

struct ipstats_mib {
    u64 mibs[__IPSTATS_MIB_MAX];
    struct u64_stats_sync syncp;
};
struct icmp_mib {
    unsigned long mibs[__ICMP_MIB_MAX];
};
// Shared by all CPUs; updated atomically.
struct icmpmsg_mib {
    atomic_long_t mibs[__ICMPMSG_MIB_MAX];
};
struct tcp_mib {
    unsigned long mibs[__TCP_MIB_MAX];
};
struct udp_mib {
    unsigned long mibs[__UDP_MIB_MAX];
};
struct tovix_mib {
    unsigned long mibs[__TOVIX_MIB_MAX];
};

namespace snmp_detail {

template <typename M> static inline void add(M *mib, int field, unsigned long val)
{
    unsigned long flags;
    local_irq_save(flags);
    this_cpu_ptr(mib)->mibs[field] += val;
    local_irq_restore(flags);
}

static inline void add64(struct ipstats_mib *mib, int field, u64 val)
{
    unsigned long flags;
    local_irq_save(flags);
    struct ipstats_mib *m = this_cpu_ptr(mib);
    WRITE_ONCE(m->syncp.seq, m->syncp.seq + 1);
    barrier();
    m->mibs[field] += val;
    barrier();
    WRITE_ONCE(m->syncp.seq, m->syncp.seq + 1);
    local_irq_restore(flags);
}

// Count one packet in `field` and its bytes in the octet item after it.
static inline void upd_po64(struct ipstats_mib *mib, int field, u64 bytes)
{
    unsigned long flags;
    local_irq_save(flags);
    struct ipstats_mib *m = this_cpu_ptr(mib);
    WRITE_ONCE(m->syncp.seq, m->syncp.seq + 1);
    barrier();
    m->mibs[field] += 1;
    m->mibs[field + 1] += bytes;
    barrier();
    WRITE_ONCE(m->syncp.seq, m->syncp.seq + 1);
    local_irq_restore(flags);
}

} // namespace snmp_detail

// ---- IP statistics (64-bit).
static inline void IP_ADD_STATS(struct net *net, int field, u64 val) { snmp_detail::add64(net->mib.ip_statistics, field, val); }
static inline void IP_INC_STATS(struct net *net, int field) { IP_ADD_STATS(net, field, 1); }
static inline void IP_ADD_STATS_BH(struct net *net, int field, u64 val) { IP_ADD_STATS(net, field, val); }
static inline void IP_INC_STATS_BH(struct net *net, int field) { IP_ADD_STATS(net, field, 1); }
// Packets and octets: `field` is a packet item whose octet item follows it
// (IPSTATS_MIB_INMCASTPKTS/INMCASTOCTETS are not adjacent: use the pair form).
static inline void IP_UPD_PO_STATS(struct net *net, int pkts, int octets, u64 bytes)
{
    snmp_detail::add64(net->mib.ip_statistics, pkts, 1);
    snmp_detail::add64(net->mib.ip_statistics, octets, bytes);
}
static inline void IP_UPD_PO_STATS_BH(struct net *net, int pkts, int octets, u64 bytes)
{
    IP_UPD_PO_STATS(net, pkts, octets, bytes);
}

// ---- ICMP statistics.
static inline void ICMP_INC_STATS(struct net *net, int field) { snmp_detail::add(net->mib.icmp_statistics, field, 1); }
static inline void ICMP_INC_STATS_BH(struct net *net, int field) { ICMP_INC_STATS(net, field); }
static inline void ICMPMSGOUT_INC_STATS(struct net *net, int type)
{
    atomic_long_inc(&net->mib.icmpmsg_statistics->mibs[(type & 0xFF) + 256]);
}
static inline void ICMPMSGIN_INC_STATS_BH(struct net *net, int type)
{
    atomic_long_inc(&net->mib.icmpmsg_statistics->mibs[type & 0xFF]);
}
static inline void ICMPMSGIN_INC_STATS(struct net *net, int type) { ICMPMSGIN_INC_STATS_BH(net, type); }

// ---- Extended counters.
static inline void NET_ADD_STATS(struct net *net, int field, unsigned long val) { snmp_detail::add(net->mib.net_statistics, field, val); }
static inline void NET_INC_STATS(struct net *net, int field) { NET_ADD_STATS(net, field, 1); }
static inline void NET_INC_STATS_BH(struct net *net, int field) { NET_ADD_STATS(net, field, 1); }
static inline void NET_INC_STATS_USER(struct net *net, int field) { NET_ADD_STATS(net, field, 1); }
static inline void NET_ADD_STATS_BH(struct net *net, int field, unsigned long val) { NET_ADD_STATS(net, field, val); }
static inline void NET_ADD_STATS_USER(struct net *net, int field, unsigned long val) { NET_ADD_STATS(net, field, val); }

// ---- TCP, UDP and UDP-Lite.
static inline void TCP_ADD_STATS(struct net *net, int field, unsigned long val) { snmp_detail::add(net->mib.tcp_statistics, field, val); }
static inline void TCP_INC_STATS(struct net *net, int field) { TCP_ADD_STATS(net, field, 1); }
static inline void TCP_INC_STATS_BH(struct net *net, int field) { TCP_ADD_STATS(net, field, 1); }
static inline void TCP_DEC_STATS(struct net *net, int field) { TCP_ADD_STATS(net, field, (unsigned long)-1); }
static inline void UDP_INC_STATS(struct net *net, int field, int is_udplite)
{
    snmp_detail::add(is_udplite ? net->mib.udplite_statistics : net->mib.udp_statistics, field, 1);
}
static inline void UDP_INC_STATS_BH(struct net *net, int field, int is_udplite) { UDP_INC_STATS(net, field, is_udplite); }
static inline void UDP_INC_STATS_USER(struct net *net, int field, int is_udplite) { UDP_INC_STATS(net, field, is_udplite); }

// ---- Readers: one item summed over every possible CPU.
// `mib` is a per-CPU block, `offt` the item number.
static inline unsigned long snmp_fold_field(void *mib, int offt)
{
    unsigned long res = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu) res += READ_ONCE(((unsigned long *)per_cpu_ptr(mib, cpu))[offt]);
    return res;
}

// The 64-bit form: a CPU's value is read again while its update sequence
// is odd or moved.  `syncp_offset` is the byte offset of the sequence.
static inline u64 snmp_fold_field64(void *mib, int offt, size_t syncp_offset)
{
    u64 res = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        char *base = (char *)per_cpu_ptr(mib, cpu);
        const struct u64_stats_sync *s = (const struct u64_stats_sync *)(base + syncp_offset);
        u64 v;
        unsigned int start;
        do {
            start = READ_ONCE(s->seq);
            barrier();
            v = ((u64 *)base)[offt];
            barrier();
        } while ((start & 1) || READ_ONCE(s->seq) != start);
        res += v;
    }
    return res;
}

// One IP statistics item of a namespace, folded.
static inline u64 ip_stats_fold(struct net *net, int field)
{
    return snmp_fold_field64(net->mib.ip_statistics, field, __builtin_offsetof(struct ipstats_mib, syncp));
}
