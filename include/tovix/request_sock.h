// Pending connections of a listening socket: half-open requests in a
// hashed table and completed ones in the accept FIFO.  The request
// objects and the handshake belong to the transport; this header owns
// their container, its sizing and its destruction.
#pragma once

#include <tovix/rwlock.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

struct request_sock;
struct kmem_cache;

struct request_sock_ops {
    int family;
    int obj_size;
    struct kmem_cache *slab;
    char *slab_name;
    int (*rtx_syn_ack)(struct sock *sk, struct request_sock *req);
    void (*send_ack)(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
    void (*send_reset)(struct sock *sk, struct sk_buff *skb);
    void (*destructor)(struct request_sock *req);
    void (*syn_ack_timeout)(struct sock *sk, struct request_sock *req);
};

// A mini socket for one connection attempt.
struct request_sock {
    struct sock_common __req_common;
    struct request_sock *dl_next; // chain link (table or FIFO)
    u16 mss;
    u8 num_retrans;
    u8 cookie_ts : 1;
    u8 num_timeout : 7;
    u32 window_clamp;
    u32 rcv_wnd;
    u32 ts_recent;
    unsigned long expires; // ticks
    const struct request_sock_ops *rsk_ops;
    struct sock *sk; // the child once created
    u32 secid;
    u32 peer_secid;
};

// Table of half-open requests.
struct listen_sock {
    u8 max_qlen_log;
    u8 synflood_warned;
    int qlen;
    int qlen_young;
    int clock_hand;
    u32 hash_rnd;
    u32 nr_table_entries; // a power of two
    struct request_sock *syn_table[0];
};

// Fast Open state of a listener.
struct fastopen_queue {
    struct request_sock *rskq_rst_head; // reset requests held back
    struct request_sock *rskq_rst_tail;
    spinlock_t lock;
    int qlen;
    int max_qlen;
};

struct request_sock_queue {
    struct request_sock *rskq_accept_head;
    struct request_sock *rskq_accept_tail;
    rwlock_t syn_wait_lock;
    u8 rskq_defer_accept;
    struct listen_sock *listen_opt;
    struct fastopen_queue *fastopenq;
};

extern "C" {

// net.ipv4.tcp_max_syn_backlog, the bound of a listener's table.
extern int sysctl_max_syn_backlog;

int reqsk_queue_alloc(struct request_sock_queue *queue, unsigned int nr_table_entries);
void __reqsk_queue_destroy(struct request_sock_queue *queue);
void reqsk_queue_destroy(struct request_sock_queue *queue);
void reqsk_fastopen_remove(struct sock *sk, struct request_sock *req, bool reset);

} // extern "C"

static inline void __reqsk_free(struct request_sock *req) { kmem_cache_free(req->rsk_ops->slab, req); }

static inline void reqsk_free(struct request_sock *req)
{
    if (req->rsk_ops->destructor)
        req->rsk_ops->destructor(req);
    __reqsk_free(req);
}

static inline bool reqsk_queue_empty(const struct request_sock_queue *queue)
{
    return queue->rskq_accept_head == nullptr;
}
