// Raw IPv4 sockets: the table of raw sockets by protocol, the input hook
// IPv4 local delivery calls before the protocol handler, the ICMP error
// hook, and the listing helper /proc/net/raw (and IPv6's twin) share.
//
// The table's chains are read under the read side of `lock` in softirq
// context and by the listing; hashing and unhashing take the write side
// with bottom halves off.
#pragma once

#include <tovix/list.h>
#include <tovix/rwlock.h>
#include <tovix/seq_file_net.h>
#include <tovix/skbuff.h>
#include <tovix/types.h>

struct file;
struct inode;
struct net;
struct proto;
struct sock;

constexpr int RAW_HTABLE_SIZE = 256; // chain = protocol & 255

struct raw_hashinfo {
    rwlock_t lock;
    struct hlist_head ht[RAW_HTABLE_SIZE];
};

// Iterator state of a listing over one raw_hashinfo.
struct raw_iter_state {
    struct seq_net_private p;
    int bucket;
    struct raw_hashinfo *h;
};

extern "C" {

extern struct proto raw_prot;
extern struct raw_hashinfo raw_v4_hashinfo;

void raw_hash_sk(struct sock *sk);
void raw_unhash_sk(struct sock *sk);

// Next socket of `net` from `sk` on (inclusive) that takes `num` from
// `raddr` to `laddr` on interface `dif`.
struct sock *__raw_v4_lookup(struct net *net, struct sock *sk, unsigned short num, __be32 raddr, __be32 laddr,
                             int dif);
// Offers an incoming packet (data at the transport header) to the raw
// sockets of `protocol`; true when one matched.  The packet stays the
// caller's.
bool raw_local_deliver(struct sk_buff *skb, int protocol);
// Hands an ICMP error (data at the quoted IPv4 header) to the raw sockets
// of the quoted `protocol`.
void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info);
// Queues a packet on a raw socket (also its backlog handler).
int raw_rcv_skb(struct sock *sk, struct sk_buff *skb);

// A listing over `h` with `ops`; the iterator is a raw_iter_state.
int raw_seq_open(struct inode *ino, struct file *file, struct raw_hashinfo *h, const struct seq_operations *ops);
void *raw_seq_start(struct seq_file *seq, loff_t *pos);
void *raw_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void raw_seq_stop(struct seq_file *seq, void *v);

// /proc/net/raw of every namespace.
int raw_proc_init(void);

} // extern "C"
