// Pending connections of a listening socket: half-open requests in a
// hashed table and completed ones in the accept FIFO.  The request
// objects and the handshake belong to the transport; this header owns
// their container, its sizing and its destruction.
#pragma once

#include <tovix/gfp.h>
#include <tovix/jiffies.h>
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

// ---- request objects and the two queues of a listener
//
// SYN-table links change under the write side of syn_wait_lock (taken
// after the listener's lock); the accept queue changes only with the
// listener locked.

static inline struct request_sock *reqsk_alloc(const struct request_sock_ops *ops)
{
    struct request_sock *req = (struct request_sock *)kmem_cache_alloc(ops->slab, GFP_ATOMIC_CTX);
    if (req != nullptr)
        req->rsk_ops = ops;
    return req;
}

static inline struct sock *req_to_sk(struct request_sock *req) { return sk_from_common(&req->__req_common); }

// Detaches the whole accept queue, oldest first.
static inline struct request_sock *reqsk_queue_yank_acceptq(struct request_sock_queue *queue)
{
    struct request_sock *req = queue->rskq_accept_head;
    queue->rskq_accept_head = nullptr;
    return req;
}

// Unlinks req from the SYN table through the link that points at it.
static inline void reqsk_queue_unlink(struct request_sock_queue *queue, struct request_sock *req,
                                      struct request_sock **prev_req)
{
    write_lock(&queue->syn_wait_lock);
    *prev_req = req->dl_next;
    write_unlock(&queue->syn_wait_lock);
}

static inline void reqsk_queue_add(struct request_sock_queue *queue, struct request_sock *req, struct sock *parent,
                                   struct sock *child)
{
    req->sk = child;
    parent->sk_ack_backlog++;
    req->dl_next = nullptr;
    if (queue->rskq_accept_head == nullptr)
        queue->rskq_accept_head = req;
    else
        queue->rskq_accept_tail->dl_next = req;
    queue->rskq_accept_tail = req;
}

static inline struct request_sock *reqsk_queue_remove(struct request_sock_queue *queue, struct sock *parent)
{
    struct request_sock *req = queue->rskq_accept_head;
    queue->rskq_accept_head = req->dl_next;
    if (queue->rskq_accept_head == nullptr)
        queue->rskq_accept_tail = nullptr;
    parent->sk_ack_backlog--;
    return req;
}

// A request left the SYN table; returns the remaining count.
static inline int reqsk_queue_removed(struct request_sock_queue *queue, struct request_sock *req)
{
    struct listen_sock *lopt = queue->listen_opt;
    if (req->num_timeout == 0)
        --lopt->qlen_young;
    return --lopt->qlen;
}

// A request entered the SYN table; returns the count before it.
static inline int reqsk_queue_added(struct request_sock_queue *queue)
{
    struct listen_sock *lopt = queue->listen_opt;
    const int prev_qlen = lopt->qlen;
    lopt->qlen_young++;
    lopt->qlen++;
    return prev_qlen;
}

static inline int reqsk_queue_len(const struct request_sock_queue *queue)
{
    return queue->listen_opt != nullptr ? queue->listen_opt->qlen : 0;
}

static inline int reqsk_queue_len_young(const struct request_sock_queue *queue)
{
    return queue->listen_opt->qlen_young;
}

// Full when it holds nr_table_entries requests.
static inline int reqsk_queue_is_full(const struct request_sock_queue *queue)
{
    return queue->listen_opt->qlen >> queue->listen_opt->max_qlen_log;
}

static inline void reqsk_queue_hash_req(struct request_sock_queue *queue, u32 hash, struct request_sock *req,
                                        unsigned long timeout)
{
    struct listen_sock *lopt = queue->listen_opt;
    req->expires = jiffies + timeout;
    req->num_retrans = 0;
    req->num_timeout = 0;
    req->sk = nullptr;
    write_lock(&queue->syn_wait_lock);
    req->dl_next = lopt->syn_table[hash];
    lopt->syn_table[hash] = req;
    write_unlock(&queue->syn_wait_lock);
}
