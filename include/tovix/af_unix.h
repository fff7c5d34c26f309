// Local (Unix-domain) sockets: the per-socket record, the bound name, the
// control block of queued packets and the passed-file collector's entry
// points.
//
// Locks, outermost first: a socket's `readlock` (sleeping; bind, autobind,
// receivers, the peek offset), `unix_table_lock` (every chain and every
// first setting of `addr`), a socket's state lock `lock` (`peer`,
// `sk_state`, `sk_shutdown`, `path`), then a receive queue's lock.
// `unix_gc_lock` is taken with no queue lock held, and the collector takes
// queue locks inside it.
#pragma once

#include <tovix/atomic.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/net.h>
#include <tovix/fs_struct.h>
#include <tovix/scm.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <tovix/uidgid.h>
#include <uapi/tovix/un.h>

struct file;
struct pid;

// Chains 0-255 hold bound sockets, 256-511 unbound ones.
constexpr unsigned int UNIX_HASH_SIZE = 256;
// The `hash` of a name in the file system.
constexpr unsigned int UNIX_HASH_PATH = UNIX_HASH_SIZE;

struct unix_address {
    atomic_t refcnt;
    int len;       // bytes of `name` that count, family included
    unsigned hash; // chain of an abstract name; UNIX_HASH_PATH for a path
    struct sockaddr_un name[];
};

// The control block of every packet on a local socket's queue.
struct unix_skb_parms {
    struct pid *pid; // the sender's thread-group leader, counted, or none
    kuid_t uid;
    kgid_t gid;
    struct scm_fp_list *fp; // passed files
    u32 secid;
    u32 consumed; // bytes stream readers have taken
};
static_assert(sizeof(struct unix_skb_parms) <= sizeof(((struct sk_buff *)nullptr)->cb));

static inline struct unix_skb_parms *UNIXCB(const struct sk_buff *skb)
{
    return reinterpret_cast<struct unix_skb_parms *>(const_cast<char *>(skb->cb));
}

struct unix_sock {
    struct sock sk; // first: a local socket's sock is its unix_sock
    struct unix_address *addr;
    struct path path;
    struct mutex readlock;
    struct sock *peer;      // counted
    struct list_head link;  // the collector's lists
    atomic_long_t inflight; // references to our file sitting in queues
    spinlock_t lock;        // the state lock
    unsigned char recursion_level;
    bitmap_word gc_flags;
    struct socket_wq peer_wq; // writers waiting for room in our queue
    // Our entry on a datagram peer's peer_wait while poll finds the peer
    // full; it relays the wake-up to our own queue (private_: the peer).
    wait_queue_t peer_wake;
};

static inline struct unix_sock *unix_sk(struct sock *sk) { return reinterpret_cast<struct unix_sock *>(sk); }
static inline wait_queue_head_t *unix_peer_wait(struct sock *sk) { return &unix_sk(sk)->peer_wq.wait; }

// Bits of gc_flags.
constexpr unsigned int UNIX_GC_CANDIDATE = 0;
constexpr unsigned int UNIX_GC_MAYBE_CYCLE = 1;

// The deepest nesting of sockets passed inside sockets.
constexpr unsigned int UNIX_MAX_RECURSION = 4;
// Files in flight above which senders run and wait for the collector.
constexpr unsigned int UNIX_GC_THRESHOLD = 16000;

static inline void unix_state_lock(struct sock *sk) { spin_lock(&unix_sk(sk)->lock); }
static inline void unix_state_unlock(struct sock *sk) { spin_unlock(&unix_sk(sk)->lock); }
// The second of two state locks: a listener's, then the connecting one's.
static inline void unix_state_lock_nested(struct sock *sk) { spin_lock(&unix_sk(sk)->lock); }

// A queue is full when it holds more packets than the limit.
static inline bool unix_recvq_full(const struct sock *sk)
{
    return skb_queue_len(&sk->sk_receive_queue) > sk->sk_max_ack_backlog;
}

extern "C" {

extern struct hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
extern spinlock_t unix_table_lock;
extern unsigned int unix_tot_inflight;
extern spinlock_t unix_gc_lock;
extern bool unix_gc_in_progress;

long unix_inq_len(struct sock *sk);
long unix_outq_len(struct sock *sk);
struct sock *unix_peer_get(struct sock *sk);

// ---- passing files (garbage.cpp)
struct sock *unix_get_socket(struct file *filp);
void unix_inflight(struct file *fp);
void unix_notinflight(struct file *fp);
// Attaches the cookie's sender data (and with `send_fds` its files) to a
// new packet; the deepest nesting of the passed sockets, or an error.
int unix_scm_to_skb(struct scm_cookie *scm, struct sk_buff *skb, bool send_fds);
void unix_detach_fds(struct scm_cookie *scm, struct sk_buff *skb);
// The cookie of a peek gets its own references to the packet's files,
// taken while no collection runs.
int unix_peek_fds(struct scm_cookie *scm, struct sk_buff *skb);
void unix_destruct_scm(struct sk_buff *skb);
// Every send passes here: only a running collection, or too many files
// in flight, leave the inline test.
void __wait_for_unix_gc(void);
static inline void wait_for_unix_gc(void)
{
    if (unlikely(READ_ONCE(unix_tot_inflight) > UNIX_GC_THRESHOLD || READ_ONCE(unix_gc_in_progress)))
        __wait_for_unix_gc();
}
void unix_gc(void);
// True while a collection runs; and, for the tests, a collection that
// neither starts nor ends until released (nothing is collected meanwhile).
bool unix_gc_running(void);
void unix_gc_hold(bool hold);
// Local sockets in existence.
int unix_sock_count(void);

// ---- net.unix sysctls (sysctl_net_unix.cpp)
int unix_sysctl_register(struct net *net);
void unix_sysctl_unregister(struct net *net);

} // extern "C"
