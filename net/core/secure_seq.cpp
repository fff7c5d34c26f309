// Keyed sequence numbers and port offsets: one MD5 compression round over
// the connection's addresses and ports with a 64-byte secret as the
// block.  The secret is drawn once, on first use, and never changes or
// leaves this file; everything else is pure.
#include <tovix/atomic.h>
#include <tovix/compiler.h>
#include <tovix/cryptohash.h>
#include <tovix/ktime.h>
#include <tovix/random.h>
#include <tovix/secure_seq.h>
#include <tovix/spinlock.h>
#include <tovix/timekeeping.h>

namespace {

constexpr int NET_SECRET_SIZE = MD5_MESSAGE_BYTES / 4;
u32 net_secret[NET_SECRET_SIZE];
// 0 never drawn, 1 drawn (the secret is then read without locks).
int net_secret_ready;
DEFINE_SPINLOCK(net_secret_lock);

void net_secret_init()
{
    if (likely(__atomic_load_n(&net_secret_ready, __ATOMIC_ACQUIRE)))
        return;
    unsigned long flags;
    spin_lock_irqsave(&net_secret_lock, flags);
    if (!net_secret_ready) {
        get_random_bytes(net_secret, sizeof(net_secret));
        __atomic_store_n(&net_secret_ready, 1, __ATOMIC_RELEASE);
    }
    spin_unlock_irqrestore(&net_secret_lock, flags);
}

// The clock term: real time in units of 64 ns, so that numbers for one
// connection keep advancing.
u32 seq_scale(u32 seq) { return seq + (u32)(ktime_to_ns(ktime_get_real()) >> 6); }

// The IPv6 block: the secret with the destination and the ports mixed
// into its first five words.
void v6_block(u32 *block, const __be32 *daddr, u32 word4)
{
    for (int i = 0; i < 4; i++)
        block[i] = net_secret[i] + (u32)daddr[i];
    block[4] = net_secret[4] + word4;
    for (int i = 5; i < NET_SECRET_SIZE; i++)
        block[i] = net_secret[i];
}

} // namespace

extern "C" {

u32 secure_tcp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport)
{
    net_secret_init();
    u32 hash[MD5_DIGEST_WORDS] = {(u32)saddr, (u32)daddr, ((u32)sport << 16) + (u32)dport, net_secret[15]};
    md5_transform(hash, net_secret);
    return seq_scale(hash[0]);
}

u32 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport)
{
    net_secret_init();
    u32 hash[MD5_DIGEST_WORDS] = {(u32)saddr, (u32)daddr, (u32)dport ^ net_secret[14], net_secret[15]};
    md5_transform(hash, net_secret);
    return hash[0];
}

u32 secure_tcpv6_sequence_number(const __be32 *saddr, const __be32 *daddr, __be16 sport, __be16 dport)
{
    net_secret_init();
    u32 block[NET_SECRET_SIZE];
    v6_block(block, daddr, ((u32)sport << 16) + (u32)dport);
    u32 hash[MD5_DIGEST_WORDS] = {(u32)saddr[0], (u32)saddr[1], (u32)saddr[2], (u32)saddr[3]};
    md5_transform(hash, block);
    return seq_scale(hash[0]);
}

u32 secure_ipv6_port_ephemeral(const __be32 *saddr, const __be32 *daddr, __be16 dport)
{
    net_secret_init();
    u32 block[NET_SECRET_SIZE];
    v6_block(block, daddr, (u32)dport);
    u32 hash[MD5_DIGEST_WORDS] = {(u32)saddr[0], (u32)saddr[1], (u32)saddr[2], (u32)saddr[3]};
    md5_transform(hash, block);
    return hash[0];
}

u64 secure_dccp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport)
{
    net_secret_init();
    u32 hash[MD5_DIGEST_WORDS] = {(u32)saddr, (u32)daddr, ((u32)sport << 16) + (u32)dport, net_secret[15]};
    md5_transform(hash, net_secret);
    u64 seq = hash[0] | ((u64)hash[1] << 32);
    seq += (u64)ktime_to_ns(ktime_get_real());
    return seq & ((1ull << 48) - 1);
}

u64 secure_dccpv6_sequence_number(__be32 *saddr, __be32 *daddr, __be16 sport, __be16 dport)
{
    net_secret_init();
    u32 block[NET_SECRET_SIZE];
    v6_block(block, daddr, ((u32)sport << 16) + (u32)dport);
    u32 hash[MD5_DIGEST_WORDS] = {(u32)saddr[0], (u32)saddr[1], (u32)saddr[2], (u32)saddr[3]};
    md5_transform(hash, block);
    u64 seq = hash[0] | ((u64)hash[1] << 32);
    seq += (u64)ktime_to_ns(ktime_get_real());
    return seq & ((1ull << 48) - 1);
}

} // extern "C"
