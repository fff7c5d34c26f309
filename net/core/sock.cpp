// The generic socket object: the transport registry and its per-namespace
// usage counters with /proc/net/protocols, allocation, cloning, reference
// counting and freeing of `sock`, the owner lock with its backlog, the
// default wake-up callbacks, queueing of received packets, the error
// queue read, the route cache, socket memory accounting and the
// socket-level (SOL_SOCKET) options.
//
// Lock order: the owner lock, then sk_dst_lock or a queue lock.  The
// receive path takes only sk_lock.slock (bottom halves off) and queues to
// the backlog while a process owns the socket.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <climits>

#include <tovix/bitmap.h>
#include <tovix/capability.h>
#include <tovix/cls_cgroup.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/inet_hashtables.h>
#include <tovix/inet_timewait_sock.h>
#include <tovix/init.h>
#include <tovix/highmem.h>
#include <tovix/mm.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netprio_cgroup.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/pid.h>
#include <tovix/poll.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/rcupdate.h>
#include <tovix/scm.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/seq_file_net.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/slab_def.h>
#include <tovix/sock.h>
#include <tovix/request_sock.h>
#include <tovix/string.h>
#include <tovix/uio.h>
#include <tovix/user_namespace.h>
#include <tovix/vsprintf.h>
#include <tovix/filter.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/errno.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/signal.h>
#include <uapi/tovix/time.h>

extern "C" int net_ratelimit(void);

// ---- The socket buffer limits and defaults (net.core.*): 160 KiB of
// packet memory each way, 10 KiB of option memory per socket, no busy
// polling.
extern "C" {
u32 sysctl_wmem_max = 163840;
u32 sysctl_rmem_max = 163840;
u32 sysctl_wmem_default = 163840;
u32 sysctl_rmem_default = 163840;
int sysctl_optmem_max = 10240;
unsigned int sysctl_net_busy_read;
unsigned int sysctl_net_busy_poll;
}

namespace {

// Sockets serving memory reclaim are counted by the allocator's key
// (memalloc_socks, tovix/slab_def.h): while any exists, slab objects carry
// reserve tags and receive buffers may come from the reserves
// (memalloc_socks_enabled).  The lock keeps the key's count and the
// buffers' flag in step.
DEFINE_MUTEX(memalloc_socks_lock);


constexpr unsigned long SK_FLAGS_TIMESTAMP = (1UL << SOCK_TIMESTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE);

// A queued packet outlives the RCU section that lent it its route: it
// takes a reference of its own.
void sock_skb_dst_force(struct sk_buff *skb) { skb_dst_force(skb); }

// Builds an on-stack wait entry for the current task.
#define SOCK_WAIT(name) wait_queue_t name = {0, current, autoremove_wake_function, LIST_HEAD_INIT(name.task_list)}

// ---- the protocol registry

DEFINE_MUTEX(proto_list_mutex);
LIST_HEAD(proto_list);
DECLARE_BITMAP(proto_inuse_idx, PROTO_INUSE_NR);

unsigned int assign_proto_idx(struct proto *prot)
{
    unsigned int idx = (unsigned int)find_first_zero_bit(proto_inuse_idx, PROTO_INUSE_NR);
    if (unlikely(idx >= PROTO_INUSE_NR - 1)) {
        pr_err("sock: PROTO_INUSE_NR exhausted\n");
        return PROTO_INUSE_NR - 1;
    }
    (void)prot;
    set_bit(idx, proto_inuse_idx);
    return idx;
}

void release_proto_idx(struct proto *prot)
{
    if (prot->inuse_idx != PROTO_INUSE_NR - 1)
        clear_bit(prot->inuse_idx, proto_inuse_idx);
}

} // namespace

extern "C" {

int proto_register(struct proto *prot, int alloc_slab)
{
    char *request_sock_slab_name = nullptr;
    char *timewait_sock_slab_name = nullptr;

    if (alloc_slab) {
        prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0,
                                       SLAB_ALIGN_CACHELINE | (unsigned long)prot->slab_flags, nullptr);
        if (prot->slab == nullptr) {
            pr_crit("sock: %s: Can't create sock SLAB cache!\n", prot->name);
            goto out;
        }
        if (prot->rsk_prot != nullptr) {
            request_sock_slab_name = kasprintf(GFP_KERNEL_CTX, "request_sock_%s", prot->name);
            if (request_sock_slab_name == nullptr)
                goto out_free_sock_slab;
            prot->rsk_prot->slab_name = request_sock_slab_name;
            prot->rsk_prot->slab = kmem_cache_create(request_sock_slab_name, (size_t)prot->rsk_prot->obj_size, 0,
                                                     SLAB_ALIGN_CACHELINE, nullptr);
            if (prot->rsk_prot->slab == nullptr) {
                pr_crit("sock: %s: Can't create request sock SLAB cache!\n", prot->name);
                goto out_free_request_sock_slab_name;
            }
        }
        if (prot->twsk_prot != nullptr) {
            timewait_sock_slab_name = kasprintf(GFP_KERNEL_CTX, "tw_sock_%s", prot->name);
            if (timewait_sock_slab_name == nullptr)
                goto out_free_request_sock_slab;
            prot->twsk_prot->twsk_slab_name = timewait_sock_slab_name;
            // Lockless lookups may read a freed TIME-WAIT sock: its memory
            // stays a TIME-WAIT sock until a grace period has passed.
            prot->twsk_prot->twsk_slab =
                kmem_cache_create(timewait_sock_slab_name, prot->twsk_prot->twsk_obj_size, 0,
                                  SLAB_ALIGN_CACHELINE | SLAB_RCU_FREE_PAGES | (unsigned long)prot->slab_flags,
                                  nullptr);
            if (prot->twsk_prot->twsk_slab == nullptr)
                goto out_free_timewait_sock_slab_name;
        }
    }

    mutex_lock(&proto_list_mutex);
    list_add(&prot->node, &proto_list);
    prot->inuse_idx = assign_proto_idx(prot);
    mutex_unlock(&proto_list_mutex);
    return 0;

out_free_timewait_sock_slab_name:
    kfree(timewait_sock_slab_name);
    prot->twsk_prot->twsk_slab_name = nullptr;
out_free_request_sock_slab:
    if (prot->rsk_prot && prot->rsk_prot->slab) {
        kmem_cache_destroy(prot->rsk_prot->slab);
        prot->rsk_prot->slab = nullptr;
    }
out_free_request_sock_slab_name:
    if (prot->rsk_prot) {
        kfree(prot->rsk_prot->slab_name);
        prot->rsk_prot->slab_name = nullptr;
    }
out_free_sock_slab:
    kmem_cache_destroy(prot->slab);
    prot->slab = nullptr;
out:
    return -ENOBUFS;
}

void proto_unregister(struct proto *prot)
{
    mutex_lock(&proto_list_mutex);
    release_proto_idx(prot);
    list_del(&prot->node);
    mutex_unlock(&proto_list_mutex);

    if (prot->slab != nullptr) {
        kmem_cache_destroy(prot->slab);
        prot->slab = nullptr;
    }
    if (prot->rsk_prot != nullptr && prot->rsk_prot->slab != nullptr) {
        kmem_cache_destroy(prot->rsk_prot->slab);
        kfree(prot->rsk_prot->slab_name);
        prot->rsk_prot->slab = nullptr;
        prot->rsk_prot->slab_name = nullptr;
    }
    if (prot->twsk_prot != nullptr && prot->twsk_prot->twsk_slab != nullptr) {
        kmem_cache_destroy(prot->twsk_prot->twsk_slab);
        kfree(prot->twsk_prot->twsk_slab_name);
        prot->twsk_prot->twsk_slab = nullptr;
        prot->twsk_prot->twsk_slab_name = nullptr;
    }
}

void sock_prot_inuse_add(struct net *net, struct proto *prot, int val)
{
    preempt_disable();
    this_cpu_ptr(net->core.inuse)->val[prot->inuse_idx] += val;
    preempt_enable();
}

int sock_prot_inuse_get(struct net *net, struct proto *prot)
{
    int idx = (int)prot->inuse_idx;
    int res = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        res += per_cpu_ptr(net->core.inuse, (unsigned)cpu)->val[idx];
    return res >= 0 ? res : 0;
}

} // extern "C"

namespace {

// ---- /proc/net/protocols

void *proto_seq_start(struct seq_file *seq, loff_t *pos)
{
    (void)seq;
    mutex_lock(&proto_list_mutex);
    return seq_list_start_head(&proto_list, *pos);
}

void *proto_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    (void)seq;
    return seq_list_next(v, &proto_list, pos);
}

void proto_seq_stop(struct seq_file *, void *) { mutex_unlock(&proto_list_mutex); }

char proto_method_implemented(const void *method) { return method == nullptr ? 'n' : 'y'; }

long sock_prot_memory_allocated(struct proto *proto)
{
    return proto->memory_allocated != nullptr ? atomic_long_read(proto->memory_allocated) : -1L;
}

const char *sock_prot_memory_pressure(struct proto *proto)
{
    return proto->memory_pressure != nullptr ? (*proto->memory_pressure ? "yes" : "no") : "NI";
}

void proto_seq_printf(struct seq_file *seq, struct proto *proto)
{
    seq_printf(seq,
               "%-9s %4u %6d  %6ld   %-3s %6u   %-3s  %-10s "
               "%2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c\n",
               proto->name, proto->obj_size, sock_prot_inuse_get(seq_file_net(seq), proto),
               sock_prot_memory_allocated(proto), sock_prot_memory_pressure(proto), (unsigned)proto->max_header,
               proto->slab == nullptr ? "no" : "yes", "kernel", proto_method_implemented((void *)proto->close),
               proto_method_implemented((void *)proto->connect), proto_method_implemented((void *)proto->disconnect),
               proto_method_implemented((void *)proto->accept), proto_method_implemented((void *)proto->ioctl),
               proto_method_implemented((void *)proto->init), proto_method_implemented((void *)proto->destroy),
               proto_method_implemented((void *)proto->shutdown),
               proto_method_implemented((void *)proto->setsockopt),
               proto_method_implemented((void *)proto->getsockopt), proto_method_implemented((void *)proto->sendmsg),
               proto_method_implemented((void *)proto->recvmsg), proto_method_implemented((void *)proto->sendpage),
               proto_method_implemented((void *)proto->bind), proto_method_implemented((void *)proto->backlog_rcv),
               proto_method_implemented((void *)proto->hash), proto_method_implemented((void *)proto->unhash),
               proto_method_implemented((void *)proto->get_port),
               proto_method_implemented((void *)proto->enter_memory_pressure));
}

int proto_seq_show(struct seq_file *seq, void *v)
{
    if (v == &proto_list)
        seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory",
                   "press", "maxhdr", "slab", "module", "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
    else
        proto_seq_printf(seq, list_entry(static_cast<struct list_head *>(v), struct proto, node));
    return 0;
}

const struct seq_operations proto_seq_ops = {
    .start = proto_seq_start,
    .stop = proto_seq_stop,
    .next = proto_seq_next,
    .show = proto_seq_show,
};

int proto_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &proto_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations proto_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proto_seq_open,
    .release = seq_release_net,
};

int sock_inuse_init_net(struct net *net)
{
    net->core.inuse = alloc_percpu(struct prot_inuse);
    return net->core.inuse ? 0 : -ENOMEM;
}

void sock_inuse_exit_net(struct net *net)
{
    free_percpu(net->core.inuse);
    net->core.inuse = nullptr;
}

struct pernet_operations net_inuse_ops = {
    .init = sock_inuse_init_net,
    .exit = sock_inuse_exit_net,
};

int proto_init_net(struct net *net)
{
    if (!proc_create("protocols", 0444, net->proc_net, &proto_seq_fops))
        return -ENOMEM;
    return 0;
}

void proto_exit_net(struct net *net) { remove_proc_entry("protocols", net->proc_net); }

struct pernet_operations proto_net_ops = {
    .init = proto_init_net,
    .exit = proto_exit_net,
};

int __init net_inuse_init(void)
{
    if (register_pernet_subsys(&net_inuse_ops))
        panic("Cannot initialize net inuse counters");
    return 0;
}
core_initcall(net_inuse_init);

int __init proto_init(void) { return register_pernet_subsys(&proto_net_ops); }
subsys_initcall(proto_init);

// ---- object life

struct sock *sk_prot_alloc(struct proto *prot, gfp_t priority, int family)
{
    struct sock *sk;
    struct kmem_cache *slab = prot->slab;
    if (slab != nullptr) {
        sk = static_cast<struct sock *>(kmem_cache_alloc(slab, priority & ~GFP_ZEROED));
        if (!sk)
            return sk;
        if (priority & GFP_ZEROED) {
            if (prot->clear_sk)
                prot->clear_sk(sk, (int)prot->obj_size);
            else {
                // A lockless reader of a nulls chain must never see the
                // link pointer cleared.
                memset(sk, 0, __builtin_offsetof(struct sock, sk_node.next));
                memset(&sk->sk_node.pprev, 0,
                       prot->obj_size - __builtin_offsetof(struct sock, sk_node.pprev));
            }
        }
    } else
        sk = static_cast<struct sock *>(kmalloc(prot->obj_size, priority));

    if (sk != nullptr) {
        if (security_sk_alloc(sk, family, priority))
            goto out_free;
        if (!try_module_get(prot->owner))
            goto out_free_sec;
        sk->sk_tx_queue_mapping = -1;
    }
    return sk;

out_free_sec:
    security_sk_free(sk);
out_free:
    if (slab != nullptr)
        kmem_cache_free(slab, sk);
    else
        kfree(sk);
    return nullptr;
}

void sk_prot_free(struct proto *prot, struct sock *sk)
{
    struct kmem_cache *slab = prot->slab;
    struct module *owner = prot->owner;
    security_sk_free(sk);
    if (slab != nullptr)
        kmem_cache_free(slab, sk);
    else
        kfree(sk);
    module_put(owner);
}

// The page the socket's writers' bytes were last copied into.  A packet
// that still carries some of them holds a reference of its own.
void sk_frag_release(struct sock *sk)
{
    if (sk->sk_frag.page) {
        put_page(sk->sk_frag.page);
        sk->sk_frag.page = nullptr;
    }
}

void sock_lock_init(struct sock *sk)
{
    spin_lock_init(&sk->sk_lock.slock);
    sk->sk_lock.owned = 0;
    init_waitqueue_head(&sk->sk_lock.wq);
}

void __sk_free(struct sock *sk)
{
    if (sk->sk_destruct)
        sk->sk_destruct(sk);

    xfrm_sk_free_policy(sk);

    struct sk_filter *filter = rcu_dereference_raw(sk->sk_filter);
    if (filter) {
        sk_filter_uncharge(sk, filter);
        RCU_INIT_POINTER(sk->sk_filter, nullptr);
    }
    sock_disable_timestamp(sk, SK_FLAGS_TIMESTAMP);

    // A stream socket copies into its own fragment to its end; only
    // datagram sockets gave theirs back at close (sk_common_release).
    sk_frag_release(sk);

    if (atomic_read(&sk->sk_omem_alloc))
        pr_debug("sock: %s: optmem leakage (%d bytes) detected\n", __func__, atomic_read(&sk->sk_omem_alloc));

    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    put_pid(sk->sk_peer_pid);
    put_net(sock_net(sk));
    sk_prot_free(sk->sk_prot_creator, sk);
}

// ---- default callbacks

void sock_def_wakeup(struct sock *sk)
{
    rcu_read_lock();
    struct socket_wq *wq = rcu_dereference(sk->sk_wq);
    if (wq && waitqueue_active(&wq->wait))
        __wake_up(&wq->wait, TASK_INTERRUPTIBLE, 0, nullptr);
    rcu_read_unlock();
}

void sock_def_error_report(struct sock *sk)
{
    rcu_read_lock();
    struct socket_wq *wq = rcu_dereference(sk->sk_wq);
    if (wq && waitqueue_active(&wq->wait))
        __wake_up(&wq->wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)POLLERR);
    sk_wake_async(sk, SOCK_WAKE_IO, POLL_ERR);
    rcu_read_unlock();
}

void sock_def_write_space(struct sock *sk)
{
    rcu_read_lock();
    // Writers are woken once half the send buffer is free again.
    if ((atomic_read(&sk->sk_wmem_alloc) << 1) <= sk->sk_sndbuf) {
        struct socket_wq *wq = rcu_dereference(sk->sk_wq);
        if (wq && waitqueue_active(&wq->wait))
            __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, 1,
                               (void *)(unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));
        if (sock_writeable(sk))
            sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
    }
    rcu_read_unlock();
}

void sock_def_destruct(struct sock *sk) { kfree(sk->sk_protinfo); }

} // namespace

extern "C" {

void sock_def_readable(struct sock *sk)
{
    // The reader we wake usually preempts us.  Let it do so after the
    // read-side section, not inside it: a reader preempted inside must be
    // queued as blocking the grace period and taken off again at its
    // unlock, two trips through the RCU node's lock on every wake-up.
    preempt_disable();
    rcu_read_lock();
    struct socket_wq *wq = rcu_dereference(sk->sk_wq);
    if (wq && waitqueue_active(&wq->wait))
        __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, 1,
                           (void *)(unsigned long)(POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND));
    sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
    rcu_read_unlock();
    preempt_enable();
}

struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot)
{
    struct sock *sk = sk_prot_alloc(prot, priority | GFP_ZEROED, family);
    if (sk) {
        sk->sk_family = (unsigned short)family;
        sk->sk_prot = sk->sk_prot_creator = prot;
        sock_lock_init(sk);
        sock_net_set(sk, get_net(net));
        atomic_set(&sk->sk_wmem_alloc, 1);
        sock_update_classid(sk);
        sock_update_netprio(sk);
    }
    return sk;
}

void sk_free(struct sock *sk)
{
    // Packets still in flight keep the object; the last sock_wfree frees.
    if (atomic_dec_and_test(&sk->sk_wmem_alloc))
        __sk_free(sk);
}

void sk_release_kernel(struct sock *sk)
{
    if (sk == nullptr || sk->sk_socket == nullptr)
        return;
    sock_hold(sk);
    sock_release(sk->sk_socket);
    release_net(sock_net(sk));
    sock_net_set(sk, get_net(&init_net));
    sock_put(sk);
}

void sk_prot_clear_portaddr_nulls(struct sock *sk, int size)
{
    unsigned long nulls1 = __builtin_offsetof(struct sock, __sk_common.skc_node.next);
    unsigned long nulls2 = __builtin_offsetof(struct sock, __sk_common.skc_portaddr_node.next);
    if (nulls1 > nulls2) {
        unsigned long t = nulls1;
        nulls1 = nulls2;
        nulls2 = t;
    }
    char *p = reinterpret_cast<char *>(sk);
    if (nulls1 != 0)
        memset(p, 0, nulls1);
    memset(p + nulls1 + sizeof(void *), 0, nulls2 - nulls1 - sizeof(void *));
    memset(p + nulls2 + sizeof(void *), 0, (size_t)size - nulls2 - sizeof(void *));
}

struct sock *sk_clone_lock(const struct sock *sk, gfp_t priority)
{
    struct sock *newsk = sk_prot_alloc(sk->sk_prot, priority, sk->sk_family);
    if (newsk == nullptr)
        return nullptr;

    // Everything but the hash link, queue mapping and reference count;
    // the child keeps its own security blob pointer.
    void *sptr = newsk->sk_security;
    memcpy(newsk, sk, __builtin_offsetof(struct sock, sk_dontcopy_begin));
    memcpy(&newsk->sk_dontcopy_end, &sk->sk_dontcopy_end,
           sk->sk_prot->obj_size - __builtin_offsetof(struct sock, sk_dontcopy_end));
    newsk->sk_security = sptr;
    security_sk_clone(sk, newsk);

    get_net(sock_net(newsk));
    newsk->sk_node.next = nullptr;
    newsk->sk_node.pprev = nullptr;

    sock_lock_init(newsk);
    spin_lock(&newsk->sk_lock.slock); // the caller unlocks
    newsk->sk_backlog.head = newsk->sk_backlog.tail = nullptr;
    newsk->sk_backlog.len = 0;

    atomic_set(&newsk->sk_rmem_alloc, 0);
    atomic_set(&newsk->sk_wmem_alloc, 1);
    atomic_set(&newsk->sk_omem_alloc, 0);
    skb_queue_head_init(&newsk->sk_receive_queue);
    skb_queue_head_init(&newsk->sk_write_queue);
    spin_lock_init(&newsk->sk_dst_lock);
    rwlock_init(&newsk->sk_callback_lock);
    newsk->sk_dst_cache = nullptr;
    newsk->sk_wmem_queued = 0;
    newsk->sk_forward_alloc = 0;
    newsk->sk_send_head = nullptr;
    // A listener that wrote before it listened holds a fragment page; the
    // child holds no reference to it and starts a page of its own.
    newsk->sk_frag.page = nullptr;
    newsk->sk_frag.offset = 0;
    newsk->sk_userlocks = sk->sk_userlocks & ~SOCK_BINDPORT_LOCK;
    sock_reset_flag(newsk, SOCK_DONE);
    skb_queue_head_init(&newsk->sk_error_queue);

    // The clone shares the parent's filter and is charged for it.
    struct sk_filter *filter = rcu_dereference_raw(newsk->sk_filter);
    if (filter)
        sk_filter_charge(newsk, filter);

    // A child without its parent's IPsec policies would bypass them: no child.
    if (unlikely(xfrm_sk_clone_policy(newsk))) {
        newsk->sk_destruct = nullptr;
        spin_unlock(&newsk->sk_lock.slock);
        sk_free(newsk);
        return nullptr;
    }

    newsk->sk_err = 0;
    newsk->sk_priority = 0;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    atomic_set(&newsk->sk_refcnt, 2);
    newsk->sk_socket = nullptr;
    newsk->sk_wq = nullptr;
    newsk->sk_tx_queue_mapping = -1;
    if (newsk->sk_prot->sockets_allocated)
        percpu_counter_inc(newsk->sk_prot->sockets_allocated);
    if (sock_flag(newsk, SOCK_TIMESTAMP) || sock_flag(newsk, SOCK_TIMESTAMPING_RX_SOFTWARE))
        net_enable_timestamp();
    return newsk;
}

void sock_init_data(struct socket *sock, struct sock *sk)
{
    skb_queue_head_init(&sk->sk_receive_queue);
    skb_queue_head_init(&sk->sk_write_queue);
    skb_queue_head_init(&sk->sk_error_queue);
    sk->sk_send_head = nullptr;
    init_timer(&sk->sk_timer);

    sk->sk_allocation = GFP_KERNEL_CTX;
    sk->sk_rcvbuf = (int)sysctl_rmem_default;
    sk->sk_sndbuf = (int)sysctl_wmem_default;
    sk->sk_state = 7; // closed
    sk->sk_tx_queue_mapping = -1;
    sk->sk_socket = sock;
    sock_set_flag(sk, SOCK_ZAPPED);

    if (sock) {
        sk->sk_type = (unsigned)sock->type;
        sk->sk_wq = sock->wq;
        sock->sk = sk;
    } else
        sk->sk_wq = nullptr;

    spin_lock_init(&sk->sk_dst_lock);
    rwlock_init(&sk->sk_callback_lock);

    sk->sk_state_change = sock_def_wakeup;
    sk->sk_data_ready = sock_def_readable;
    sk->sk_write_space = sock_def_write_space;
    sk->sk_error_report = sock_def_error_report;
    sk->sk_destruct = sock_def_destruct;

    sk->sk_frag.page = nullptr;
    sk->sk_frag.offset = 0;
    sk->sk_peek_off = -1;
    sk->sk_peer_pid = nullptr;
    sk->sk_peer_cred = nullptr;
    sk->sk_write_pending = 0;
    sk->sk_rcvlowat = 1;
    sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
    sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
    sk->sk_stamp = ktime_set(-1L, 0);
    sk->sk_napi_id = 0;
    sk->sk_ll_usec = sysctl_net_busy_read;
    sk->sk_max_pacing_rate = ~0U;
    sk->sk_pacing_rate = ~0U;

    // Readers that find the object through a lockless lookup see every
    // field above before the reference count.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    atomic_set(&sk->sk_refcnt, 1);
    atomic_set(&sk->sk_drops, 0);
}

void sk_common_release(struct sock *sk)
{
    if (sk->sk_prot->destroy)
        sk->sk_prot->destroy(sk);
    // The socket leaves the lookup tables first, so no new packet can
    // reach it; its queues are then purged by the last reference.
    if (sk->sk_prot->unhash)
        sk->sk_prot->unhash(sk);
    sock_orphan(sk);
    sk_frag_release(sk);
    sock_put(sk);
}

void sock_edemux(struct sk_buff *skb)
{
    // The socket may be a TIME-WAIT sock.
    sock_gen_put(skb->sk);
}

kuid_t sock_i_uid(struct sock *sk)
{
    read_lock_bh(&sk->sk_callback_lock);
    kuid_t uid = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_uid : GLOBAL_ROOT_UID;
    read_unlock_bh(&sk->sk_callback_lock);
    return uid;
}

unsigned long sock_i_ino(struct sock *sk)
{
    read_lock_bh(&sk->sk_callback_lock);
    unsigned long ino = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
    read_unlock_bh(&sk->sk_callback_lock);
    return ino;
}

bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap)
{
    // The opener's credentials and the caller's both need it.
    return sk->sk_socket && sk->sk_socket->file &&
           security_capable(sk->sk_socket->file->f_cred, user_ns, cap) == 0 && ns_capable(user_ns, cap);
}

bool sk_capable(const struct sock *sk, int cap) { return sk_ns_capable(sk, &init_user_ns, cap); }

bool sk_net_capable(const struct sock *sk, int cap) { return sk_ns_capable(sk, sock_net(sk)->user_ns, cap); }

void sk_send_sigurg(struct sock *sk)
{
    if (sk->sk_socket && sk->sk_socket->file)
        if (send_sigurg(&sk->sk_socket->file->f_owner))
            sk_wake_async(sk, SOCK_WAKE_URG, POLL_PRI);
}

void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires)
{
    if (!mod_timer(timer, expires))
        sock_hold(sk);
}

void sk_stop_timer(struct sock *sk, struct timer_list *timer)
{
    if (del_timer(timer))
        __sock_put(sk);
}

// ---- the owner lock

} // extern "C"

static inline int sk_backlog_rcv(struct sock *sk, struct sk_buff *skb);

namespace {

void __lock_sock(struct sock *sk)
{
    SOCK_WAIT(wait);
    for (;;) {
        prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_bh(&sk->sk_lock.slock);
        schedule();
        spin_lock_bh(&sk->sk_lock.slock);
        if (!sock_owned_by_user(sk))
            break;
    }
    finish_wait(&sk->sk_lock.wq, &wait);
}

void __release_sock(struct sock *sk)
{
    struct sk_buff *skb = sk->sk_backlog.head;
    do {
        sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
        // Bottom halves stay off: the protocol's backlog handler runs as
        // it would from the receive softirq.
        spin_unlock(&sk->sk_lock.slock);
        do {
            struct sk_buff *next = skb->next;
            skb->next = nullptr;
            sk_backlog_rcv(sk, skb);
            // A long backlog must not keep the processor from others.
            cond_resched_softirq();
            skb = next;
        } while (skb != nullptr);
        spin_lock(&sk->sk_lock.slock);
    } while ((skb = sk->sk_backlog.head) != nullptr);
    // Only now: a flood while draining cannot keep the owner looping.
    sk->sk_backlog.len = 0;
}

} // namespace

extern "C" {

// Queues a packet that arrived while a process owns the socket.
int sk_add_backlog(struct sock *sk, struct sk_buff *skb, unsigned int limit)
{
    unsigned int qsize = (unsigned)sk->sk_backlog.len + (unsigned)atomic_read(&sk->sk_rmem_alloc);
    if (qsize > limit)
        return -ENOBUFS;
    sock_skb_dst_force(skb);
    if (!sk->sk_backlog.tail)
        sk->sk_backlog.head = skb;
    else
        sk->sk_backlog.tail->next = skb;
    sk->sk_backlog.tail = skb;
    skb->next = nullptr;
    sk->sk_backlog.len += (int)skb->truesize;
    return 0;
}

bool sk_rcvqueues_full(const struct sock *sk, unsigned int limit)
{
    unsigned int qsize = (unsigned)sk->sk_backlog.len + (unsigned)atomic_read(&sk->sk_rmem_alloc);
    return qsize > limit;
}

void lock_sock_nested(struct sock *sk, int)
{
    spin_lock_bh(&sk->sk_lock.slock);
    if (sk->sk_lock.owned)
        __lock_sock(sk);
    sk->sk_lock.owned = 1;
    spin_unlock_bh(&sk->sk_lock.slock);
}

void release_sock(struct sock *sk)
{
    spin_lock_bh(&sk->sk_lock.slock);
    if (sk->sk_backlog.tail)
        __release_sock(sk);
    if (sk->sk_prot->release_cb)
        sk->sk_prot->release_cb(sk);
    sk->sk_lock.owned = 0;
    if (waitqueue_active(&sk->sk_lock.wq))
        wake_up(&sk->sk_lock.wq);
    spin_unlock_bh(&sk->sk_lock.slock);
}

bool lock_sock_fast(struct sock *sk)
{
    spin_lock_bh(&sk->sk_lock.slock);
    if (!sk->sk_lock.owned)
        return false; // slock and bottom halves stay held
    __lock_sock(sk);
    sk->sk_lock.owned = 1;
    spin_unlock_bh(&sk->sk_lock.slock);
    return true;
}

int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
    // The allocator has no task flag that opens its reserves: packets
    // from the reserve are handled like any other once accepted.
    return sk->sk_backlog_rcv(sk, skb);
}

} // extern "C"

// The backlog handler, through the emergency-reserve form for packets
// from the reserve.
static inline int sk_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
    if (skb->pfmemalloc)
        return __sk_backlog_rcv(sk, skb);
    return sk->sk_backlog_rcv(sk, skb);
}

extern "C" {

int sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested)
{
    int rc = 0; // NET_RX_SUCCESS
    (void)nested;
    if (sk_filter(sk, skb))
        goto discard_and_relse;
    skb->dev = nullptr;
    if (sk_rcvqueues_full(sk, (unsigned)sk->sk_rcvbuf)) {
        atomic_inc(&sk->sk_drops);
        goto discard_and_relse;
    }
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        rc = sk_backlog_rcv(sk, skb);
    } else if (sk_add_backlog(sk, skb, (unsigned)sk->sk_rcvbuf)) {
        bh_unlock_sock(sk);
        atomic_inc(&sk->sk_drops);
        goto discard_and_relse;
    }
    bh_unlock_sock(sk);
out:
    sock_put(sk);
    return rc;
discard_and_relse:
    kfree_skb(skb);
    goto out;
}

int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    int err;
    unsigned long flags;
    struct sk_buff_head *list = &sk->sk_receive_queue;

    // The limit is tested before charging: a datagram may take the
    // charge past sk_rcvbuf once.
    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
        atomic_inc(&sk->sk_drops);
        return -ENOMEM;
    }
    err = sk_filter(sk, skb);
    if (err)
        return err;
    if (!sk_rmem_schedule(sk, skb, (int)skb->truesize)) {
        atomic_inc(&sk->sk_drops);
        return -ENOBUFS;
    }
    skb->dev = nullptr;
    skb_set_owner_r(skb, sk);
    // The packet outlives the RCU section it arrived in.
    sock_skb_dst_force(skb);

    spin_lock_irqsave(&list->lock, flags);
    skb->dropcount = (u32)atomic_read(&sk->sk_drops);
    __skb_queue_tail(list, skb);
    spin_unlock_irqrestore(&list->lock, flags);

    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk);
    return 0;
}

int sk_wait_data(struct sock *sk, long *timeo)
{
    SOCK_WAIT(wait);
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    set_bit(SOCKF_ASYNC_WAITDATA, &sk->sk_socket->flags);
    release_sock(sk);
    if (skb_queue_empty(&sk->sk_receive_queue))
        *timeo = schedule_timeout(*timeo);
    lock_sock(sk);
    int rc = !skb_queue_empty(&sk->sk_receive_queue);
    clear_bit(SOCKF_ASYNC_WAITDATA, &sk->sk_socket->flags);
    finish_wait(sk_sleep(sk), &wait);
    return rc;
}

int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type)
{
    struct sock_exterr_skb *serr;
    struct sk_buff *skb, *skb2;
    int copied, err;

    err = -EAGAIN;
    skb = skb_dequeue(&sk->sk_error_queue);
    if (skb == nullptr)
        goto out;
    copied = (int)skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (err)
        goto out_free_skb;
    sock_recv_timestamp(msg, sk, skb);

    serr = SKB_EXT_ERR(skb);
    put_cmsg(msg, level, type, sizeof(serr->ee), &serr->ee);
    msg->msg_flags |= MSG_ERRQUEUE;
    err = copied;

    // The socket's error becomes the next queued one's.
    spin_lock_bh(&sk->sk_error_queue.lock);
    sk->sk_err = 0;
    if ((skb2 = skb_peek(&sk->sk_error_queue)) != nullptr) {
        sk->sk_err = (int)SKB_EXT_ERR(skb2)->ee.ee_errno;
        spin_unlock_bh(&sk->sk_error_queue.lock);
        sk->sk_error_report(sk);
    } else
        spin_unlock_bh(&sk->sk_error_queue.lock);
out_free_skb:
    kfree_skb(skb);
out:
    return err;
}

// The route cache (__sk_dst_check, sk_dst_check, sk_setup_caps) is in
// sock_dst.cpp, beside the destination cache entries it holds.

} // extern "C"

// ---- socket memory accounting

extern "C" {

void sock_wfree(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    unsigned int len = skb->truesize;
    if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
        // The unit held across the callback keeps the socket alive.
        atomic_sub_return((int)len - 1, &sk->sk_wmem_alloc);
        sk->sk_write_space(sk);
        len = 1;
    }
    if (atomic_sub_and_test((int)len, &sk->sk_wmem_alloc))
        __sk_free(sk);
}

void skb_orphan_partial(struct sk_buff *skb)
{
    // One byte of the charge stays while the packet lives, so the
    // socket's write-memory count cannot reach zero under it.  The TCP
    // write destructor comes with TCP.
    if (skb->destructor == sock_wfree) {
        struct sock *sk = skb->sk;
        atomic_sub_return((int)skb->truesize - 1, &sk->sk_wmem_alloc);
        skb->truesize = 1;
    } else {
        skb_orphan(skb);
    }
}

void sock_rfree(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    unsigned int len = skb->truesize;
    atomic_sub_return((int)len, &sk->sk_rmem_alloc);
    sk_mem_uncharge(sk, (int)len);
}

struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority)
{
    if (force || atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf) {
        struct sk_buff *skb = alloc_skb((unsigned)size, priority);
        if (skb) {
            skb_set_owner_w(skb, sk);
            return skb;
        }
    }
    return nullptr;
}

void *sock_kmalloc(struct sock *sk, int size, gfp_t priority)
{
    if ((unsigned)size <= (unsigned)sysctl_optmem_max && atomic_read(&sk->sk_omem_alloc) + size < sysctl_optmem_max) {
        // Charged first: a sleeping allocation cannot let concurrent
        // callers overshoot the limit.
        atomic_add_return(size, &sk->sk_omem_alloc);
        void *mem = kmalloc((size_t)size, priority);
        if (mem)
            return mem;
        atomic_sub_return(size, &sk->sk_omem_alloc);
    }
    return nullptr;
}

void sock_kfree_s(struct sock *sk, void *mem, int size)
{
    kfree(mem);
    atomic_sub_return(size, &sk->sk_omem_alloc);
}

} // extern "C"

namespace {

// Waits for send-buffer space; the time left.
long sock_wait_for_wmem(struct sock *sk, long timeo)
{
    SOCK_WAIT(wait);
    clear_bit(SOCKF_ASYNC_NOSPACE, &sk->sk_socket->flags);
    for (;;) {
        if (!timeo)
            break;
        if (signal_pending(current))
            break;
        set_bit(SOCKF_NOSPACE, &sk->sk_socket->flags);
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        if (atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf)
            break;
        if (sk->sk_shutdown & SEND_SHUTDOWN)
            break;
        if (sk->sk_err)
            break;
        timeo = schedule_timeout(timeo);
    }
    finish_wait(sk_sleep(sk), &wait);
    return timeo;
}

constexpr int MAX_SKB_FRAGS_SOCK = 17;

} // namespace

extern "C" {

struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
                                     int *errcode, int max_page_order)
{
    struct sk_buff *skb = nullptr;
    gfp_t gfp_mask;
    long timeo;
    int err;
    int npages = (int)((data_len + (PAGE_SIZE - 1)) >> PAGE_SHIFT);

    err = -EMSGSIZE;
    if (npages > MAX_SKB_FRAGS_SOCK)
        goto failure;

    timeo = sock_sndtimeo(sk, noblock);
    while (!skb) {
        err = sock_error(sk);
        if (err != 0)
            goto failure;
        err = -EPIPE;
        if (sk->sk_shutdown & SEND_SHUTDOWN)
            goto failure;

        if (atomic_read(&sk->sk_wmem_alloc) >= sk->sk_sndbuf) {
            set_bit(SOCKF_ASYNC_NOSPACE, &sk->sk_socket->flags);
            set_bit(SOCKF_NOSPACE, &sk->sk_socket->flags);
            err = -EAGAIN;
            if (!timeo)
                goto failure;
            if (signal_pending(current))
                goto interrupted;
            timeo = sock_wait_for_wmem(sk, timeo);
            continue;
        }

        err = -ENOBUFS;
        gfp_mask = sk->sk_allocation;
        if (gfp_mask & GFP_MAY_WAIT)
            gfp_mask |= GFP_RETRY_HARD;
        skb = alloc_skb((unsigned)header_len, gfp_mask);
        if (!skb)
            goto failure;
        skb->truesize += (unsigned)data_len;

        for (int i = 0; npages > 0; i++) {
            int order = max_page_order;
            struct page *page = nullptr;
            while (order) {
                if (npages >= 1 << order) {
                    page = alloc_pages(sk->sk_allocation | GFP_COMPOUND | GFP_QUIET | GFP_FAIL_FAST,
                                       (unsigned)order);
                    if (page)
                        goto fill_page;
                }
                order--;
            }
            page = alloc_page(sk->sk_allocation);
            if (!page)
                goto failure;
        fill_page : {
            unsigned long span = (unsigned long)PAGE_SIZE << order;
            unsigned long chunk = data_len < span ? data_len : span;
            skb_fill_page_desc(skb, i, page, 0, (int)chunk);
            data_len -= chunk;
            npages -= 1 << order;
        }
        }
    }
    skb_set_owner_w(skb, sk);
    return skb;

interrupted:
    err = sock_intr_errno(timeo);
failure:
    kfree_skb(skb);
    *errcode = err;
    return nullptr;
}

struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode)
{
    return sock_alloc_send_pskb(sk, size, 0, noblock, errcode, 0);
}

bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t prio)
{
    constexpr int SKB_FRAG_PAGE_ORDER = 3; // 32 KiB
    if (pfrag->page) {
        if (page_count(pfrag->page) == 1) {
            pfrag->offset = 0;
            return true;
        }
        if (pfrag->offset + sz <= pfrag->size)
            return true;
        put_page(pfrag->page);
    }
    for (int order = SKB_FRAG_PAGE_ORDER; order >= 0; order--) {
        gfp_t gfp = prio;
        if (order)
            gfp |= GFP_COMPOUND | GFP_QUIET | GFP_FAIL_FAST;
        pfrag->page = alloc_pages(gfp, (unsigned)order);
        if (likely(pfrag->page)) {
            pfrag->offset = 0;
            pfrag->size = (u16)(PAGE_SIZE << order);
            return true;
        }
    }
    return false;
}

} // extern "C"

namespace {

// Stream send-buffer moderation: never below the minimum.
void sk_stream_moderate_sndbuf(struct sock *sk)
{
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
        int v = sk->sk_sndbuf < (sk->sk_wmem_queued >> 1) ? sk->sk_sndbuf : (sk->sk_wmem_queued >> 1);
        sk->sk_sndbuf = (unsigned)v > (unsigned)SOCK_MIN_SNDBUF ? v : SOCK_MIN_SNDBUF;
    }
}

void sk_enter_memory_pressure(struct sock *sk)
{
    if (sk->sk_prot->enter_memory_pressure)
        sk->sk_prot->enter_memory_pressure(sk);
}

void sk_leave_memory_pressure(struct sock *sk)
{
    int *memory_pressure = sk->sk_prot->memory_pressure;
    if (memory_pressure && *memory_pressure)
        *memory_pressure = 0;
}

} // namespace

extern "C" {

bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag)
{
    if (likely(skb_page_frag_refill(32U, pfrag, sk->sk_allocation)))
        return true;
    sk_enter_memory_pressure(sk);
    sk_stream_moderate_sndbuf(sk);
    return false;
}

void sk_set_memalloc(struct sock *sk)
{
    sock_set_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation |= GFP_USE_RESERVES;
    mutex_lock(&memalloc_socks_lock);
    static_key_slow_inc(&memalloc_socks);
    memalloc_socks_enabled = true;
    mutex_unlock(&memalloc_socks_lock);
}

void sk_clear_memalloc(struct sock *sk)
{
    sock_reset_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation &= ~GFP_USE_RESERVES;
    mutex_lock(&memalloc_socks_lock);
    static_key_slow_dec(&memalloc_socks);
    memalloc_socks_enabled = static_key_enabled(&memalloc_socks);
    mutex_unlock(&memalloc_socks_lock);
    // Memory still reserved would stay charged to the pool for good.
    if (WARN_ON(sk->sk_forward_alloc))
        sk_mem_reclaim(sk);
}

int __sk_mem_schedule(struct sock *sk, int size, int kind)
{
    struct proto *prot = sk->sk_prot;
    int amt = sk_mem_pages(size);
    long allocated;

    sk->sk_forward_alloc += amt * SK_MEM_QUANTUM;
    allocated = atomic_long_add_return(amt, prot->memory_allocated);

    // Under the limits.
    if (allocated <= prot->sysctl_mem[0]) {
        sk_leave_memory_pressure(sk);
        return 1;
    }
    // Under pressure.
    if (allocated > prot->sysctl_mem[1])
        sk_enter_memory_pressure(sk);
    // Over the hard limit.
    if (allocated > prot->sysctl_mem[2])
        goto suppress_allocation;

    // The minimum every socket is guaranteed.
    if (kind == SK_MEM_RECV) {
        if (atomic_read(&sk->sk_rmem_alloc) < prot->sysctl_rmem[0])
            return 1;
    } else {
        if (sk->sk_type == SOCK_STREAM) {
            if (sk->sk_wmem_queued < prot->sysctl_wmem[0])
                return 1;
        } else if (atomic_read(&sk->sk_wmem_alloc) < prot->sysctl_wmem[0])
            return 1;
    }

    if (prot->memory_pressure) {
        if (!*prot->memory_pressure)
            return 1;
        long alloc = prot->sockets_allocated ? percpu_counter_read_positive(prot->sockets_allocated) : 0;
        if (prot->sysctl_mem[2] >
            alloc * sk_mem_pages(sk->sk_wmem_queued + atomic_read(&sk->sk_rmem_alloc) + sk->sk_forward_alloc))
            return 1;
    }

suppress_allocation:
    if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
        sk_stream_moderate_sndbuf(sk);
        // Over its own buffer: the caller waits for it to drain.
        if (sk->sk_wmem_queued + size >= sk->sk_sndbuf)
            return 1;
    }

    // Undo.
    sk->sk_forward_alloc -= amt * SK_MEM_QUANTUM;
    atomic_long_sub(amt, prot->memory_allocated);
    return 0;
}

void __sk_mem_reclaim(struct sock *sk)
{
    atomic_long_sub(sk->sk_forward_alloc >> SK_MEM_QUANTUM_SHIFT, sk->sk_prot->memory_allocated);
    sk->sk_forward_alloc &= SK_MEM_QUANTUM - 1;
    int *pressure = sk->sk_prot->memory_pressure;
    if (pressure && *pressure && atomic_long_read(sk->sk_prot->memory_allocated) < sk->sk_prot->sysctl_mem[0])
        *pressure = 0;
}

// ---- the refusing proto_ops stubs

int sock_no_bind(struct socket *, struct sockaddr *, int) { return -EOPNOTSUPP; }
int sock_no_connect(struct socket *, struct sockaddr *, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(struct socket *, struct socket *) { return -EOPNOTSUPP; }
int sock_no_accept(struct socket *, struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_getname(struct socket *, struct sockaddr *, int *, int) { return -EOPNOTSUPP; }
unsigned int sock_no_poll(struct file *, struct socket *, struct poll_table_struct *) { return 0; }
int sock_no_ioctl(struct socket *, unsigned int, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_setsockopt(struct socket *, int, int, char __user *, unsigned int) { return -EOPNOTSUPP; }
int sock_no_getsockopt(struct socket *, int, int, char __user *, int __user *) { return -EOPNOTSUPP; }
int sock_no_sendmsg(struct kiocb *, struct socket *, struct msghdr *, size_t) { return -EOPNOTSUPP; }
int sock_no_recvmsg(struct kiocb *, struct socket *, struct msghdr *, size_t, int) { return -EOPNOTSUPP; }
int sock_no_mmap(struct file *, struct socket *, struct vm_area_struct *) { return -ENODEV; }

ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
    struct msghdr msg = {};
    struct kvec iov;
    char *kaddr = static_cast<char *>(kmap(page));
    iov.iov_base = kaddr + offset;
    iov.iov_len = size;
    msg.msg_flags = (unsigned)flags;
    ssize_t res = kernel_sendmsg(sock, &msg, &iov, 1, size);
    kunmap(page);
    return res;
}

// ---- adapters for families whose sockets go straight to a proto

int sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen)
{
    struct sock *sk = sock->sk;
    return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}

int sock_common_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    int addr_len = 0;
    int err = sk->sk_prot->recvmsg(iocb, sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
    if (err >= 0)
        msg->msg_namelen = addr_len;
    return err;
}

int sock_common_setsockopt(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen)
{
    struct sock *sk = sock->sk;
    return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}

} // extern "C"

// ---- socket-level options

namespace {

constexpr unsigned long HZ_TICKS = 250;
constexpr unsigned long USEC_PER_TICK = 1000000 / HZ_TICKS;

// Obsolete-option warnings: at most five, one per new command name.
int bsd_warned;
char bsd_warncomm[TASK_COMM_LEN];

void sock_disable_timestamp_flags(struct sock *sk, unsigned long flags)
{
    if (sk->sk_flags & flags) {
        sk->sk_flags &= (bitmap_word)~flags;
        if (!(sk->sk_flags & SK_FLAGS_TIMESTAMP))
            net_disable_timestamp();
    }
}

int sock_setbindtodevice(struct sock *sk, char __user *optval, int optlen)
{
    struct net *net = sock_net(sk);
    char devname[IFNAMSIZ];
    int index;

    if (!ns_capable(net->user_ns, CAP_NET_RAW))
        return -EPERM;
    if (optlen < 0)
        return -EINVAL;
    if (optlen > IFNAMSIZ - 1)
        optlen = IFNAMSIZ - 1;
    memset(devname, 0, sizeof(devname));
    if (copy_from_user(devname, optval, (unsigned long)optlen))
        return -EFAULT;

    index = 0;
    if (devname[0] != '\0') {
        rcu_read_lock();
        struct net_device *dev = dev_get_by_name_rcu(net, devname);
        if (dev)
            index = dev->ifindex;
        rcu_read_unlock();
        if (!dev)
            return -ENODEV;
    }
    lock_sock(sk);
    sk->sk_bound_dev_if = index;
    sk->sk_tx_queue_mapping = -1;
    // The route cache holds none in this system; nothing to drop.
    release_sock(sk);
    return 0;
}

int sock_getbindtodevice(struct sock *sk, char __user *optval, int __user *optlen, int len)
{
    struct net *net = sock_net(sk);
    char devname[IFNAMSIZ];

    if (sk->sk_bound_dev_if == 0) {
        len = 0;
        goto zero;
    }
    if (len < IFNAMSIZ)
        return -EINVAL;
    {
        int ret = netdev_get_name(net, devname, sk->sk_bound_dev_if);
        if (ret)
            return ret;
    }
    len = (int)strlen(devname) + 1;
    if (copy_to_user(optval, devname, (unsigned long)len))
        return -EFAULT;
zero:
    if (put_user(len, optlen))
        return -EFAULT;
    return 0;
}

// Both buffer options: val limited (unsigned) to INT_MAX / 2 before the
// doubling, so the result stays a positive int whatever the limit.
int sock_buf_size(int val, unsigned int limit, int floor)
{
    unsigned int v = (unsigned int)val;
    if (v > limit)
        v = limit;
    if (v > INT_MAX / 2)
        v = INT_MAX / 2;
    int doubled = (int)(v * 2);
    return doubled > floor ? doubled : floor;
}

// SO_SNDBUF, SO_RCVBUF and their FORCE forms: a size the user set stays
// (the lock bit); the FORCE forms need CAP_NET_ADMIN and pass the limit.
int sock_set_buf(struct sock *sk, int optname, int val)
{
    bool force = optname == SO_SNDBUFFORCE || optname == SO_RCVBUFFORCE;
    if (force && !capable(CAP_NET_ADMIN))
        return -EPERM;
    if (optname == SO_SNDBUF || optname == SO_SNDBUFFORCE) {
        sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
        sk->sk_sndbuf = sock_buf_size(val, force ? UINT_MAX : sysctl_wmem_max, SOCK_MIN_SNDBUF);
        // Writers may have room now.
        sk->sk_write_space(sk);
    } else {
        sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
        sk->sk_rcvbuf = sock_buf_size(val, force ? UINT_MAX : sysctl_rmem_max, SOCK_MIN_RCVBUF);
    }
    return 0;
}

// Options that are one flag of the socket, set and read alike (the
// keepalive timer itself comes with TCP).
struct flag_option {
    int optname;
    enum sock_flags flag;
};
constexpr flag_option FLAG_OPTIONS[] = {
    {SO_DONTROUTE, SOCK_LOCALROUTE}, {SO_BROADCAST, SOCK_BROADCAST},   {SO_KEEPALIVE, SOCK_KEEPOPEN},
    {SO_OOBINLINE, SOCK_URGINLINE},  {SO_RXQ_OVFL, SOCK_RXQ_OVFL},     {SO_WIFI_STATUS, SOCK_WIFI_STATUS},
    {SO_NOFCS, SOCK_NOFCS},          {SO_SELECT_ERR_QUEUE, SOCK_SELECT_ERR_QUEUE},
    // Set only through its own case: once locked, for good.
    {SO_LOCK_FILTER, SOCK_FILTER_LOCKED},
};

const flag_option *find_flag_option(int optname)
{
    for (const auto &o : FLAG_OPTIONS)
        if (o.optname == optname)
            return &o;
    return nullptr;
}

// SO_TIMESTAMPING's bits and the flags that keep them.
struct timestamping_bit {
    int sof;
    enum sock_flags flag;
};
constexpr timestamping_bit TIMESTAMPING_BITS[] = {
    {SOF_TIMESTAMPING_TX_HARDWARE, SOCK_TIMESTAMPING_TX_HARDWARE},
    {SOF_TIMESTAMPING_TX_SOFTWARE, SOCK_TIMESTAMPING_TX_SOFTWARE},
    {SOF_TIMESTAMPING_RX_HARDWARE, SOCK_TIMESTAMPING_RX_HARDWARE},
    {SOF_TIMESTAMPING_RX_SOFTWARE, SOCK_TIMESTAMPING_RX_SOFTWARE},
    {SOF_TIMESTAMPING_SOFTWARE, SOCK_TIMESTAMPING_SOFTWARE},
    {SOF_TIMESTAMPING_SYS_HARDWARE, SOCK_TIMESTAMPING_SYS_HARDWARE},
    {SOF_TIMESTAMPING_RAW_HARDWARE, SOCK_TIMESTAMPING_RAW_HARDWARE},
};

void sock_valbool_bit(bitmap_word *flags, int bit, int valbool)
{
    if (valbool)
        set_bit(bit, flags);
    else
        clear_bit(bit, flags);
}

} // namespace

extern "C" {

void sock_warn_obsolete_bsdism(const char *name)
{
    if (strcmp(bsd_warncomm, current->comm) && bsd_warned < 5) {
        bsd_warned++;
        pr_warn("sock: process `%s' is using obsolete %s SO_BSDCOMPAT\n", current->comm, name);
        strncpy(bsd_warncomm, current->comm, sizeof(bsd_warncomm) - 1);
    }
}

// The negative-timeout notice of sock_set_timeout.
void sock_warn_negative_timeout(void)
{
    static int warned;
    if (warned < 10 && net_ratelimit()) {
        warned++;
        pr_info("sock: %s: `%s' (pid %d) tries to set negative timeout\n", "sock_set_timeout", current->comm,
                task_pid_vnr(current));
    }
}

void sock_enable_timestamp(struct sock *sk, int flag)
{
    if (!sock_flag(sk, (enum sock_flags)flag)) {
        unsigned long previous_flags = sk->sk_flags;
        sock_set_flag(sk, (enum sock_flags)flag);
        // The first user makes the receive path stamp every packet.
        if (!(previous_flags & SK_FLAGS_TIMESTAMP))
            net_enable_timestamp();
    }
}

void sock_disable_timestamp(struct sock *sk, unsigned long flags) { sock_disable_timestamp_flags(sk, flags); }

// The last packet's stamp for SIOCGSTAMP and SIOCGSTAMPNS: -ENOENT while
// no packet has been stamped (second -1), the current time when none
// has been received yet (second 0); stamping starts with the first ask.
static int sock_read_stamp(struct sock *sk, s64 *ns)
{
    if (!sock_flag(sk, SOCK_TIMESTAMP))
        sock_enable_timestamp(sk, SOCK_TIMESTAMP);
    s64 stamp = sk->sk_stamp;
    long sec = (long)(stamp >= 0 ? stamp / 1000000000 : -((-stamp + 999999999) / 1000000000));
    if (sec == -1)
        return -ENOENT;
    if (sec == 0) {
        sk->sk_stamp = ktime_get_real();
        stamp = sk->sk_stamp;
    }
    *ns = stamp;
    return 0;
}

int sock_get_timestamp(struct sock *sk, struct timeval __user *userstamp)
{
    s64 ns;
    int err = sock_read_stamp(sk, &ns);
    if (err)
        return err;
    struct timeval tv;
    tv.tv_sec = (long)(ns / 1000000000);
    tv.tv_usec = (long)((ns % 1000000000) / 1000);
    return copy_to_user(userstamp, &tv, sizeof(tv)) ? -EFAULT : 0;
}

int sock_get_timestampns(struct sock *sk, struct timespec __user *userstamp)
{
    s64 ns;
    int err = sock_read_stamp(sk, &ns);
    if (err)
        return err;
    struct timespec ts;
    ts.tv_sec = (long)(ns / 1000000000);
    ts.tv_nsec = (long)(ns % 1000000000);
    return copy_to_user(userstamp, &ts, sizeof(ts)) ? -EFAULT : 0;
}

int sock_setsockopt(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen)
{
    struct sock *sk = sock->sk;
    int val;
    int valbool;
    struct linger ling;
    int ret = 0;
    (void)level;

    // Looked up without the owner lock.
    if (optname == SO_BINDTODEVICE)
        return sock_setbindtodevice(sk, optval, (int)optlen);

    if (optlen < sizeof(int))
        return -EINVAL;
    if (get_user(val, reinterpret_cast<int __user *>(optval)))
        return -EFAULT;
    valbool = val ? 1 : 0;

    lock_sock(sk);
    switch (optname) {
    case SO_DEBUG:
        if (val && !capable(CAP_NET_ADMIN))
            ret = -EACCES;
        else
            sock_valbool_flag(sk, SOCK_DBG, valbool);
        break;
    case SO_REUSEADDR:
        sk->sk_reuse = (unsigned char)valbool;
        break;
    case SO_REUSEPORT:
        sk->sk_reuseport = (unsigned char)valbool;
        break;
    case SO_TYPE:
    case SO_PROTOCOL:
    case SO_DOMAIN:
    case SO_ERROR:
        ret = -ENOPROTOOPT;
        break;
    case SO_SNDBUF:
    case SO_SNDBUFFORCE:
    case SO_RCVBUF:
    case SO_RCVBUFFORCE:
        ret = sock_set_buf(sk, optname, val);
        break;
    case SO_NO_CHECK:
        sk->sk_no_check_tx = (unsigned)valbool;
        break;
    case SO_PRIORITY:
        if ((val >= 0 && val <= 6) || ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
            sk->sk_priority = (u32)val;
        else
            ret = -EPERM;
        break;
    case SO_LINGER:
        if (optlen < sizeof(ling)) {
            ret = -EINVAL;
            break;
        }
        if (copy_from_user(&ling, optval, sizeof(ling))) {
            ret = -EFAULT;
            break;
        }
        if (!ling.l_onoff)
            sock_reset_flag(sk, SOCK_LINGER);
        else {
            if ((unsigned int)ling.l_linger >= MAX_SCHEDULE_TIMEOUT / HZ_TICKS)
                sk->sk_lingertime = MAX_SCHEDULE_TIMEOUT;
            else
                sk->sk_lingertime = (unsigned int)ling.l_linger * HZ_TICKS;
            sock_set_flag(sk, SOCK_LINGER);
        }
        break;
    case SO_BSDCOMPAT:
        sock_warn_obsolete_bsdism("setsockopt");
        break;
    case SO_PASSCRED:
        sock_valbool_bit(&sock->flags, SOCKF_PASSCRED, valbool);
        break;
    case SO_TIMESTAMP:
    case SO_TIMESTAMPNS:
        if (valbool) {
            if (optname == SO_TIMESTAMP)
                sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
            else
                sock_set_flag(sk, SOCK_RCVTSTAMPNS);
            sock_set_flag(sk, SOCK_RCVTSTAMP);
            sock_enable_timestamp(sk, SOCK_TIMESTAMP);
        } else {
            sock_reset_flag(sk, SOCK_RCVTSTAMP);
            sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
        }
        break;
    case SO_TIMESTAMPING:
        if (val & ~SOF_TIMESTAMPING_MASK) {
            ret = -EINVAL;
            break;
        }
        for (const auto &b : TIMESTAMPING_BITS) {
            // Software receive stamps switch the receive path's stamping.
            if (b.flag != SOCK_TIMESTAMPING_RX_SOFTWARE)
                sock_valbool_flag(sk, b.flag, val & b.sof);
            else if (val & b.sof)
                sock_enable_timestamp(sk, b.flag);
            else
                sock_disable_timestamp(sk, 1UL << b.flag);
        }
        break;
    case SO_RCVLOWAT:
        if (val < 0)
            val = INT_MAX;
        sk->sk_rcvlowat = val ? val : 1;
        break;
    case SO_RCVTIMEO:
        ret = sock_set_timeout(&sk->sk_rcvtimeo, optval, (int)optlen);
        break;
    case SO_SNDTIMEO:
        ret = sock_set_timeout(&sk->sk_sndtimeo, optval, (int)optlen);
        break;
    case SO_ATTACH_FILTER:
        ret = -EINVAL;
        if (optlen == sizeof(struct sock_fprog)) {
            struct sock_fprog fprog;
            ret = -EFAULT;
            if (copy_from_user(&fprog, optval, sizeof(fprog)))
                break;
            ret = sk_attach_filter(&fprog, sk);
        }
        break;
    case SO_DETACH_FILTER:
        ret = sk_detach_filter(sk);
        break;
    case SO_LOCK_FILTER:
        // Once locked, for good.
        if (sock_flag(sk, SOCK_FILTER_LOCKED) && !valbool)
            ret = -EPERM;
        else
            sock_valbool_flag(sk, SOCK_FILTER_LOCKED, valbool);
        break;
    case SO_PASSSEC:
        sock_valbool_bit(&sock->flags, SOCKF_PASSSEC, valbool);
        break;
    case SO_MARK:
        if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
            ret = -EPERM;
        else
            sk->sk_mark = (u32)val;
        break;
    case SO_PEEK_OFF:
        if (sock->ops->set_peek_off)
            ret = sock->ops->set_peek_off(sk, val);
        else
            ret = -EOPNOTSUPP;
        break;
    case SO_BUSY_POLL:
        // Raising the busy-poll time needs privilege.
        if ((unsigned int)val > sk->sk_ll_usec && !capable(CAP_NET_ADMIN))
            ret = -EPERM;
        else if (val < 0)
            ret = -EINVAL;
        else
            sk->sk_ll_usec = (unsigned int)val;
        break;
    case SO_MAX_PACING_RATE:
        sk->sk_max_pacing_rate = (u32)val;
        sk->sk_pacing_rate = sk->sk_pacing_rate < sk->sk_max_pacing_rate ? sk->sk_pacing_rate : sk->sk_max_pacing_rate;
        break;
    default:
        if (const flag_option *o = find_flag_option(optname))
            sock_valbool_flag(sk, o->flag, valbool);
        else
            ret = -ENOPROTOOPT;
        break;
    }
    release_sock(sk);
    return ret;
}

int sock_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen)
{
    struct sock *sk = sock->sk;
    union {
        int val;
        struct linger ling;
        struct timeval tm;
    } v;
    int lv = sizeof(int);
    int len;
    (void)level;

    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    memset(&v, 0, sizeof(v));
    switch (optname) {
    case SO_DEBUG:
        v.val = sock_flag(sk, SOCK_DBG);
        break;
    case SO_SNDBUF:
        v.val = sk->sk_sndbuf;
        break;
    case SO_RCVBUF:
        v.val = sk->sk_rcvbuf;
        break;
    case SO_REUSEADDR:
        v.val = sk->sk_reuse;
        break;
    case SO_REUSEPORT:
        v.val = sk->sk_reuseport;
        break;
    case SO_TYPE:
        v.val = (int)sk->sk_type;
        break;
    case SO_PROTOCOL:
        v.val = (int)sk->sk_protocol;
        break;
    case SO_DOMAIN:
        v.val = sk->sk_family;
        break;
    case SO_ERROR:
        v.val = -sock_error(sk);
        if (v.val == 0)
            v.val = __atomic_exchange_n(&sk->sk_err_soft, 0, __ATOMIC_SEQ_CST);
        break;
    case SO_NO_CHECK:
        v.val = (int)sk->sk_no_check_tx;
        break;
    case SO_PRIORITY:
        v.val = (int)sk->sk_priority;
        break;
    case SO_LINGER:
        lv = sizeof(v.ling);
        v.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
        v.ling.l_linger = (int)(sk->sk_lingertime / HZ_TICKS);
        break;
    case SO_BSDCOMPAT:
        sock_warn_obsolete_bsdism("getsockopt");
        break;
    case SO_TIMESTAMP:
        v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_RCVTSTAMPNS);
        break;
    case SO_TIMESTAMPNS:
        v.val = sock_flag(sk, SOCK_RCVTSTAMPNS);
        break;
    case SO_TIMESTAMPING:
        v.val = 0;
        for (const auto &b : TIMESTAMPING_BITS)
            if (sock_flag(sk, b.flag))
                v.val |= b.sof;
        break;
    case SO_RCVTIMEO:
    case SO_SNDTIMEO: {
        long t = optname == SO_RCVTIMEO ? sk->sk_rcvtimeo : sk->sk_sndtimeo;
        lv = sizeof(struct timeval);
        if (t == MAX_SCHEDULE_TIMEOUT) {
            v.tm.tv_sec = 0;
            v.tm.tv_usec = 0;
        } else {
            v.tm.tv_sec = t / (long)HZ_TICKS;
            v.tm.tv_usec = (long)(((unsigned long)t % HZ_TICKS) * 1000000 / HZ_TICKS);
        }
        break;
    }
    case SO_RCVLOWAT:
        v.val = sk->sk_rcvlowat;
        break;
    case SO_SNDLOWAT:
        v.val = 1;
        break;
    case SO_PASSCRED:
        v.val = test_bit(SOCKF_PASSCRED, &sock->flags);
        break;
    case SO_PEERCRED: {
        struct ucred peercred;
        if (len > (int)sizeof(peercred))
            len = sizeof(peercred);
        peercred.pid = (unsigned)pid_vnr(sk->sk_peer_pid);
        if (sk->sk_peer_cred) {
            peercred.uid = from_kuid_munged(current_user_ns(), sk->sk_peer_cred->euid);
            peercred.gid = from_kgid_munged(current_user_ns(), sk->sk_peer_cred->egid);
        } else {
            peercred.uid = (unsigned)-1;
            peercred.gid = (unsigned)-1;
        }
        if (copy_to_user(optval, &peercred, (unsigned long)len))
            return -EFAULT;
        goto lenout;
    }
    case SO_PEERNAME: {
        char address[128];
        if (sock->ops->getname(sock, reinterpret_cast<struct sockaddr *>(address), &lv, 2))
            return -ENOTCONN;
        if (lv < len)
            return -EINVAL;
        if (copy_to_user(optval, address, (unsigned long)len))
            return -EFAULT;
        goto lenout;
    }
    case SO_ACCEPTCONN:
        v.val = sk->sk_state == 10; // listening
        break;
    case SO_PASSSEC:
        v.val = test_bit(SOCKF_PASSSEC, &sock->flags);
        break;
    case SO_PEERSEC:
        return security_socket_getpeersec_stream(sock, optval, optlen, (unsigned)len);
    case SO_MARK:
        v.val = (int)sk->sk_mark;
        break;
    case SO_PEEK_OFF:
        if (!sock->ops->set_peek_off)
            return -EOPNOTSUPP;
        v.val = sk->sk_peek_off;
        break;
    case SO_BINDTODEVICE:
        return sock_getbindtodevice(sk, optval, optlen, len);
    case SO_GET_FILTER:
        len = sk_get_filter(sk, reinterpret_cast<struct sock_filter __user *>(optval), (unsigned)len);
        if (len < 0)
            return len;
        goto lenout;

    case SO_BPF_EXTENSIONS:
        v.val = SKF_AD_MAX; // the next free ancillary-load offset
        break;
    case SO_BUSY_POLL:
        v.val = (int)sk->sk_ll_usec;
        break;
    case SO_MAX_PACING_RATE:
        v.val = (int)sk->sk_max_pacing_rate;
        break;
    default: {
        const flag_option *o = find_flag_option(optname);
        if (!o)
            return -ENOPROTOOPT;
        v.val = sock_flag(sk, o->flag);
        break;
    }
    }

    if (len > lv)
        len = lv;
    if (copy_to_user(optval, &v, (unsigned long)len))
        return -EFAULT;
lenout:
    if (put_user(len, optlen))
        return -EFAULT;
    return 0;
}

} // extern "C"
