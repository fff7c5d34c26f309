// Netlink sockets (family 16): the table of 32 protocols with their
// port-id hashes and multicast lists, binding and automatic port ids,
// group membership and listener bitmaps, socket options, kernel sockets,
// unicast with receive-room accounting and overrun reports, broadcast,
// the send and receive calls, release, taps, the capability checks of
// requests and the hooks other subsystems queue notifications through.
//
// The request loop, acknowledgements and dumps are netlink_dump.cpp;
// /proc/net/netlink is netlink_proc.cpp.  Locking: see af_netlink.h.
#include <initializer_list>

#include "af_netlink.h"

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/jhash.h>
#include <tovix/jiffies.h>
#include <tovix/kmod.h>
#include <tovix/mm.h>
#include <tovix/module.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/notifier.h>
#include <tovix/panic.h>
#include <tovix/rtnetlink.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/rculist.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/scm.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <tovix/uio.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/stat.h>

struct netlink_table *nl_table;
DEFINE_RWLOCK(nl_table_lock);

namespace {

atomic_t nl_table_users = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);

ATOMIC_NOTIFIER_HEAD(netlink_chain);

DEFINE_SPINLOCK(netlink_tap_lock);
LIST_HEAD(netlink_tap_all);

struct proto netlink_proto = {};
extern const struct proto_ops netlink_ops;

// The device type of a netlink monitoring device.
constexpr unsigned short ARPHRD_NETLINK_TAP = 824;
// Packet types a tap sees: from a kernel socket, from a user socket.
constexpr u8 PACKET_OUTGOING_TAP = 7;
constexpr u8 PACKET_USER_TAP = 6;
// A device's "sent, but congested" answer.
constexpr int NET_XMIT_CONGESTED = 2;

// A rehash without growth waits this long after the last one.
constexpr unsigned long NL_REHASH_INTERVAL = 10 * 60 * HZ;

void wake_interruptible(wait_queue_head_t *q) { __wake_up(q, TASK_INTERRUPTIBLE, 1, nullptr); }
void wake_interruptible_all(wait_queue_head_t *q) { __wake_up(q, TASK_INTERRUPTIBLE, 0, nullptr); }

bool netlink_compare(struct net *net, struct sock *sk) { return net_eq(sock_net(sk), net); }

// ---- the port-id hash

struct hlist_head *nl_portid_hashfn(struct nl_portid_hash *hash, u32 portid)
{
    return &hash->table[jhash_1word(portid, hash->rnd) & hash->mask];
}

unsigned int size_order(size_t size)
{
    unsigned int order = 0;
    while (((size_t)PAGE_SIZE << order) < size)
        order++;
    return order;
}

// Bucket arrays: whole pages beyond a page, the small-object allocator
// below.  Called under the grab: never sleeps.
struct hlist_head *nl_portid_hash_zalloc(size_t size)
{
    if (size <= PAGE_SIZE)
        return static_cast<struct hlist_head *>(kzalloc(size, GFP_ATOMIC_CTX));
    return reinterpret_cast<struct hlist_head *>(__get_free_pages(GFP_ATOMIC_CTX | GFP_ZEROED, size_order(size)));
}

void nl_portid_hash_free(struct hlist_head *table, size_t size)
{
    if (size <= PAGE_SIZE)
        kfree(table);
    else
        free_pages((unsigned long)table, size_order(size));
}

// Moves every socket into a new bucket array (twice as large when
// growing); 1 when the hash changed.
int nl_portid_hash_rehash(struct nl_portid_hash *hash, int grow)
{
    unsigned int omask = hash->mask, mask = omask, shift = hash->shift;
    size_t osize = (size_t)omask + 1, size = osize;
    if (grow) {
        if (++shift > hash->max_shift)
            return 0;
        mask = mask * 2 + 1;
        size *= 2;
    }
    struct hlist_head *table = nl_portid_hash_zalloc(size * sizeof(*table));
    if (!table)
        return 0;
    struct hlist_head *otable = hash->table;
    hash->table = table;
    hash->mask = mask;
    hash->shift = shift;
    get_random_bytes(&hash->rnd, sizeof(hash->rnd));

    for (size_t i = 0; i < osize; i++) {
        struct netlink_sock *nlk;
        struct hlist_node *tmp;
        hlist_for_each_entry_safe(nlk, tmp, &otable[i], node)
        {
            hlist_del(&nlk->node);
            hlist_add_head(&nlk->node, nl_portid_hashfn(hash, nlk->portid));
        }
    }
    nl_portid_hash_free(otable, osize * sizeof(*otable));
    hash->rehash_time = jiffies + NL_REHASH_INTERVAL;
    return 1;
}

// Spreads a crowded bucket: grow while the table is dense, otherwise a new
// seed once in a while.
int nl_portid_hash_dilute(struct nl_portid_hash *hash, unsigned int len)
{
    unsigned int avg = hash->entries >> hash->shift;
    if (avg > 1 && nl_portid_hash_rehash(hash, 1))
        return 1;
    if (len > avg && time_after(jiffies, hash->rehash_time)) {
        nl_portid_hash_rehash(hash, 0);
        return 1;
    }
    return 0;
}

// Under the table lock (either side).
struct sock *__netlink_lookup(struct netlink_table *table, u32 portid, struct net *net)
{
    struct nl_portid_hash *hash = &table->hash;
    struct netlink_sock *nlk;
    hlist_for_each_entry(nlk, nl_portid_hashfn(hash, portid), node)
    {
        if (table->compare(net, &nlk->sk) && nlk->portid == portid)
            return &nlk->sk;
    }
    return nullptr;
}

int netlink_insert(struct sock *sk, struct net *net, u32 portid)
{
    struct netlink_table *table = &nl_table[sk->sk_protocol];
    struct nl_portid_hash *hash = &table->hash;
    int err;

    netlink_table_grab();
    struct hlist_head *head = nl_portid_hashfn(hash, portid);
    unsigned int len = 0;
    struct netlink_sock *osk;
    err = -EADDRINUSE;
    hlist_for_each_entry(osk, head, node)
    {
        if (table->compare(net, &osk->sk) && osk->portid == portid)
            goto out;
        len++;
    }
    err = -EBUSY;
    if (nlk_sk(sk)->portid)
        goto out;

    if (len && nl_portid_hash_dilute(hash, len))
        head = nl_portid_hashfn(hash, portid);
    hash->entries++;
    nlk_sk(sk)->portid = portid;
    sock_hold(sk);
    hlist_add_head(&nlk_sk(sk)->node, head);
    err = 0;
out:
    netlink_table_ungrab();
    return err;
}

void netlink_remove(struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    netlink_table_grab();
    if (!hlist_unhashed(&nlk->node)) {
        hlist_del_init(&nlk->node);
        nl_table[sk->sk_protocol].hash.entries--;
        __sock_put(sk);
    }
    if (nlk->subscriptions && !hlist_unhashed(&nlk->mc_node))
        hlist_del_init(&nlk->mc_node);
    netlink_table_ungrab();
}

// ---- groups (under the grab)

void netlink_update_listeners(struct sock *sk)
{
    struct netlink_table *tbl = &nl_table[sk->sk_protocol];
    struct listeners *listeners = tbl->listeners; // the grab keeps it
    if (!listeners)
        return;
    for (unsigned int i = 0; i < NLGRPLONGS(tbl->groups); i++) {
        bitmap_word mask = 0;
        struct netlink_sock *nlk;
        hlist_for_each_entry(nlk, &tbl->mc_list, mc_node)
        {
            if (i < NLGRPLONGS(nlk->ngroups))
                mask |= nlk->groups[i];
        }
        listeners->masks[i] = mask;
    }
}

void netlink_update_subscriptions(struct sock *sk, unsigned int subscriptions)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (nlk->subscriptions && !subscriptions)
        hlist_del_init(&nlk->mc_node);
    else if (!nlk->subscriptions && subscriptions)
        hlist_add_head(&nlk->mc_node, &nl_table[sk->sk_protocol].mc_list);
    nlk->subscriptions = subscriptions;
}

void netlink_update_socket_mc(struct netlink_sock *nlk, unsigned int group, bool is_new)
{
    bool old = test_bit(group - 1, nlk->groups);
    unsigned int subscriptions = nlk->subscriptions - (old ? 1 : 0) + (is_new ? 1 : 0);
    if (is_new)
        __set_bit(group - 1, nlk->groups);
    else
        __clear_bit(group - 1, nlk->groups);
    netlink_update_subscriptions(&nlk->sk, subscriptions);
    netlink_update_listeners(&nlk->sk);
}

// Grows the socket's bitmap to the protocol's group count.
int netlink_realloc_groups(struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    int err = 0;
    netlink_table_grab();
    unsigned int groups = nl_table[sk->sk_protocol].groups;
    if (!nl_table[sk->sk_protocol].registered) {
        err = -ENOENT;
    } else if (nlk->ngroups < groups) {
        auto *new_groups = static_cast<bitmap_word *>(krealloc(nlk->groups, NLGRPSZ(groups), GFP_ATOMIC_CTX));
        if (!new_groups) {
            err = -ENOMEM;
        } else {
            memset(reinterpret_cast<char *>(new_groups) + NLGRPSZ(nlk->ngroups), 0,
                   NLGRPSZ(groups) - NLGRPSZ(nlk->ngroups));
            nlk->groups = new_groups;
            nlk->ngroups = groups;
        }
    }
    netlink_table_ungrab();
    return err;
}

bool netlink_allowed(const struct socket *sock, unsigned int flag)
{
    return (nl_table[sock->sk->sk_protocol].flags & flag) ||
           ns_capable(sock_net(sock->sk)->user_ns, CAP_NET_ADMIN);
}

// The unbind callback for every group below `group` among `groups`.
void netlink_undo_bind(unsigned int group, u32 groups, struct netlink_sock *nlk)
{
    if (!nlk->netlink_unbind)
        return;
    for (unsigned int g = 0; g < group && g < 32; g++)
        if (groups & (1U << g))
            nlk->netlink_unbind((int)g + 1);
}

u32 netlink_group_mask(u32 group) { return group ? 1U << (group - 1) : 0; }

// 1-based number of the lowest set bit, 0 when none.
u32 lowest_group(u32 groups) { return groups ? (u32)__builtin_ctz(groups) + 1 : 0; }

// ---- delivery

bool netlink_filter_tap(const struct sk_buff *skb)
{
    switch (skb->sk->sk_protocol) {
    case NETLINK_ROUTE:
    case NETLINK_USERSOCK:
    case NETLINK_SOCK_DIAG:
    case NETLINK_ZKLOG:
    case NETLINK_XFRM:
    case NETLINK_FIB_LOOKUP:
    case NETLINK_ZARKLE:
    case NETLINK_GENERIC:
        return true;
    }
    return false;
}

int __netlink_deliver_tap_skb(struct sk_buff *skb, struct net_device *dev)
{
    struct sock *sk = skb->sk;
    dev_hold(dev);
    // A ring buffer's data is a frame the process shares: the tap gets a
    // copy of its own.
    struct sk_buff *nskb =
        netlink_skb_is_mmaped(skb) ? netlink_ring_copy_skb(skb, GFP_ATOMIC_CTX) : skb_clone(skb, GFP_ATOMIC_CTX);
    int ret = -ENOMEM;
    if (nskb) {
        nskb->dev = dev;
        nskb->protocol = swab16((u16)sk->sk_protocol);
        nskb->pkt_type = netlink_is_kernel(sk) ? PACKET_OUTGOING_TAP : PACKET_USER_TAP;
        skb_reset_network_header(nskb);
        ret = dev_queue_xmit(nskb);
        // Congestion notified still counts as sent.
        if (ret == NET_XMIT_CONGESTED)
            ret = 0;
    }
    dev_put(dev);
    return ret;
}

void netlink_deliver_tap(struct sk_buff *skb)
{
    rcu_read_lock();
    if (!list_empty(&netlink_tap_all) && skb->sk && netlink_filter_tap(skb)) {
        struct netlink_tap *tmp;
        list_for_each_entry_rcu(tmp, &netlink_tap_all, list)
        {
            if (__netlink_deliver_tap_skb(skb, tmp->dev) != 0)
                break;
        }
    }
    rcu_read_unlock();
}

void netlink_deliver_tap_kernel(struct sock *dst, struct sock *src, struct sk_buff *skb)
{
    if (!(netlink_is_kernel(dst) && src && netlink_is_kernel(src)))
        netlink_deliver_tap(skb);
}

// Drops unused tail room beyond half the buffer's true size.
struct sk_buff *netlink_trim(struct sk_buff *skb, gfp_t allocation)
{
    if (netlink_skb_is_mmaped(skb) || skb_is_nonlinear(skb) || skb_shared(skb) || skb_cloned(skb))
        return skb;
    int delta = skb_tailroom(skb);
    if (delta * 2 < (int)skb->truesize)
        return skb;
    struct sk_buff *nskb = alloc_skb(skb->len, allocation);
    if (!nskb)
        return skb;
    memcpy(skb_put(nskb, skb->len), skb->data, skb->len);
    memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
    nskb->sk = nullptr;
    consume_skb(skb);
    return nskb;
}

// The destination of a unicast from ssk, referenced.
struct sock *netlink_getsockbyportid(struct sock *ssk, u32 portid)
{
    struct sock *sock = netlink_lookup(sock_net(ssk), ssk->sk_protocol, portid);
    if (!sock)
        return static_cast<struct sock *>(ERR_PTR(-ECONNREFUSED));
    // A connected socket takes messages only from its peer.
    struct netlink_sock *nlk = nlk_sk(sock);
    if (sock->sk_state == NETLINK_CONNECTED && nlk->dst_portid != nlk_sk(ssk)->portid) {
        sock_put(sock);
        return static_cast<struct sock *>(ERR_PTR(-ECONNREFUSED));
    }
    return sock;
}

int netlink_unicast_kernel(struct sock *sk, struct sk_buff *skb, struct sock *ssk)
{
    int ret = -ECONNREFUSED;
    struct netlink_sock *nlk = nlk_sk(sk);
    if (nlk->netlink_rcv) {
        ret = (int)skb->len;
        netlink_skb_set_owner_r(skb, sk);
        NETLINK_CB(skb).sk = ssk;
        netlink_deliver_tap_kernel(sk, ssk, skb);
        nlk->netlink_rcv(skb);
        consume_skb(skb);
    } else {
        kfree_skb(skb);
    }
    sock_put(sk);
    return ret;
}

// Hands skb (referenced for this socket) to one broadcast receiver:
// 1 when it is now more than half full, 0 when delivered, -1 when full.
int netlink_broadcast_deliver(struct sock *sk, struct sk_buff *skb)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf && !test_bit(NETLINK_CONGESTED, &nlk->state)) {
        netlink_skb_set_owner_r(skb, sk);
        __netlink_sendskb(sk, skb);
        return atomic_read(&sk->sk_rmem_alloc) > (sk->sk_rcvbuf >> 1);
    }
    return -1;
}

struct netlink_broadcast_data {
    struct sock *exclude_sk;
    struct net *net;
    u32 portid;
    u32 group;
    int failure;
    int delivery_failure;
    int congested;
    int delivered;
    gfp_t allocation;
    struct sk_buff *skb, *skb2;
    int (*tx_filter)(struct sock *dsk, struct sk_buff *skb, void *data);
    void *tx_data;
};

// Whether sk is one of the receivers of a broadcast or set_err to group.
bool netlink_group_member(struct sock *sk, struct sock *exclude, u32 portid, u32 group, struct net *net)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (sk == exclude)
        return false;
    if (nlk->portid == portid || group - 1 >= nlk->ngroups || !test_bit(group - 1, nlk->groups))
        return false;
    return net_eq(sock_net(sk), net);
}

void do_one_broadcast(struct sock *sk, struct netlink_broadcast_data *p)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (!netlink_group_member(sk, p->exclude_sk, p->portid, p->group, p->net))
        return;
    if (p->failure) {
        netlink_overrun(sk);
        return;
    }

    sock_hold(sk);
    if (!p->skb2) {
        if (skb_shared(p->skb)) {
            p->skb2 = skb_clone(p->skb, p->allocation);
        } else {
            p->skb2 = skb_get(p->skb);
            // The caller's buffer may still be charged to its sender.
            skb_orphan(p->skb2);
        }
    }
    if (!p->skb2) {
        netlink_overrun(sk);
        p->failure = 1;
        if (nlk->flags & NETLINK_BROADCAST_SEND_ERROR)
            p->delivery_failure = 1;
    } else if (p->tx_filter && p->tx_filter(sk, p->skb2, p->tx_data)) {
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
    } else if (sk_filter(sk, p->skb2)) {
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
    } else {
        int val = netlink_broadcast_deliver(sk, p->skb2);
        if (val < 0) {
            netlink_overrun(sk);
            if (nlk->flags & NETLINK_BROADCAST_SEND_ERROR)
                p->delivery_failure = 1;
        } else {
            p->congested |= val;
            p->delivered = 1;
            p->skb2 = nullptr;
        }
    }
    sock_put(sk);
}

// ---- automatic port ids

s32 rover = -4097;

int netlink_autobind(struct socket *sock)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    struct netlink_table *table = &nl_table[sk->sk_protocol];
    s32 portid = task_tgid_vnr(current);
    int err;

retry:
    cond_resched();
    netlink_table_grab();
    if (__netlink_lookup(table, (u32)portid, net)) {
        // Taken: count down from -4097 instead.
        portid = rover;
        rover = (s32)((u32)rover - 1);
        if (rover > -4097)
            rover = -4097;
        netlink_table_ungrab();
        goto retry;
    }
    netlink_table_ungrab();

    err = netlink_insert(sk, net, (u32)portid);
    if (err == -EADDRINUSE)
        goto retry;
    // Another thread bound the socket meanwhile: that is a success too.
    if (err == -EBUSY)
        err = 0;
    return err;
}

// ---- socket life

void netlink_sock_destruct(struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    netlink_dump_release(nlk);
    skb_queue_purge(&sk->sk_receive_queue);
    for (bool tx : {false, true}) {
        if ((tx ? nlk->tx_ring : nlk->rx_ring).pg_vec) {
            struct nl_mmap_req req = {};
            netlink_set_ring(sk, &req, true, tx);
        }
    }
    if (!sock_flag(sk, SOCK_DEAD)) {
        printk(KERN_ERR "Freeing alive netlink socket %p\n", sk);
        return;
    }
    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    WARN_ON(nlk->groups);
}

int __netlink_create(struct net *net, struct socket *sock, struct mutex *cb_mutex, int protocol)
{
    sock->ops = &netlink_ops;
    struct sock *sk = sk_alloc(net, PF_NETLINK, GFP_KERNEL_CTX, &netlink_proto);
    if (!sk)
        return -ENOMEM;
    sock_init_data(sock, sk);

    struct netlink_sock *nlk = nlk_sk(sk);
    mutex_init(&nlk->cb_def_mutex);
    mutex_init(&nlk->pg_vec_lock);
    nlk->cb_mutex = cb_mutex ? cb_mutex : &nlk->cb_def_mutex;
    init_waitqueue_head(&nlk->wait);
    INIT_HLIST_NODE(&nlk->node);
    INIT_HLIST_NODE(&nlk->mc_node);
    sk->sk_state = NETLINK_UNCONNECTED;
    sk->sk_destruct = netlink_sock_destruct;
    sk->sk_protocol = (unsigned)protocol;
    return 0;
}

int netlink_create(struct net *net, struct socket *sock, int protocol, int)
{
    struct module *module = nullptr;
    struct mutex *cb_mutex;
    int (*bind)(int group);
    void (*unbind)(int group);
    int err = 0;

    sock->state = SS_UNCONNECTED;
    if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    if (protocol < 0 || protocol >= MAX_LINKS)
        return -EPROTONOSUPPORT;

    netlink_lock_table();
    if (!nl_table[protocol].registered) {
        netlink_unlock_table();
        request_module("net-pf-%d-proto-%d", PF_NETLINK, protocol);
        netlink_lock_table();
    }
    if (nl_table[protocol].registered && try_module_get(nl_table[protocol].module))
        module = nl_table[protocol].module;
    else
        err = -EPROTONOSUPPORT;
    cb_mutex = nl_table[protocol].cb_mutex;
    bind = nl_table[protocol].bind;
    unbind = nl_table[protocol].unbind;
    netlink_unlock_table();
    if (err < 0)
        return err;

    err = __netlink_create(net, sock, cb_mutex, protocol);
    if (err < 0) {
        module_put(module);
        return err;
    }
    sock_prot_inuse_add(net, &netlink_proto, 1);
    struct netlink_sock *nlk = nlk_sk(sock->sk);
    nlk->inuse_counted = true;
    nlk->module = module;
    nlk->netlink_bind = bind;
    nlk->netlink_unbind = unbind;
    return 0;
}

int netlink_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    struct netlink_sock *nlk = nlk_sk(sk);

    netlink_remove(sk);
    sock_orphan(sk);
    sock->sk = nullptr;
    wake_interruptible_all(&nlk->wait);
    skb_queue_purge(&sk->sk_write_queue);

    if (nlk->portid) {
        struct netlink_notify n = {sock_net(sk), nlk->portid, (int)sk->sk_protocol};
        atomic_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
    }
    module_put(nlk->module);

    netlink_table_grab();
    struct netlink_table *tbl = &nl_table[sk->sk_protocol];
    if (netlink_is_kernel(sk)) {
        BUG_ON(tbl->registered == 0);
        if (--tbl->registered == 0) {
            struct listeners *old = tbl->listeners;
            RCU_INIT_POINTER(tbl->listeners, nullptr);
            if (old)
                kfree_rcu(old, rcu);
            tbl->module = nullptr;
            tbl->bind = nullptr;
            tbl->unbind = nullptr;
            tbl->flags = 0;
            tbl->registered = 0;
        }
    } else if (nlk->subscriptions) {
        netlink_update_listeners(sk);
    }
    netlink_table_ungrab();

    kfree(nlk->groups);
    nlk->groups = nullptr;
    // Kernel sockets were never counted in.
    if (nlk->inuse_counted)
        sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
    sock_put(sk);
    return 0;
}

int netlink_bind(struct socket *sock, struct sockaddr *addr, int addr_len)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    struct netlink_sock *nlk = nlk_sk(sk);
    auto *nladdr = reinterpret_cast<struct sockaddr_nl *>(addr);
    int err;

    if (addr_len < (int)sizeof(struct sockaddr_nl))
        return -EINVAL;
    if (nladdr->nl_family != AF_NETLINK)
        return -EINVAL;

    u32 groups = nladdr->nl_groups;
    if (groups) {
        if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
            return -EPERM;
        err = netlink_realloc_groups(sk);
        if (err)
            return err;
    }

    if (nlk->portid && nladdr->nl_pid != nlk->portid)
        return -EINVAL;

    if (nlk->netlink_bind && groups) {
        for (unsigned int group = 0; group < nlk->ngroups && group < 32; group++) {
            if (!(groups & (1U << group)))
                continue;
            err = nlk->netlink_bind((int)group + 1);
            if (!err)
                continue;
            netlink_undo_bind(group, groups, nlk);
            return err;
        }
    }

    if (!nlk->portid) {
        err = nladdr->nl_pid ? netlink_insert(sk, net, nladdr->nl_pid) : netlink_autobind(sock);
        if (err) {
            netlink_undo_bind(nlk->ngroups, groups, nlk);
            return err;
        }
    }

    if (!groups && (!nlk->groups || !nlk->groups[0]))
        return 0;

    netlink_table_grab();
    netlink_update_subscriptions(sk, nlk->subscriptions + (unsigned)__builtin_popcount(groups) -
                                         (unsigned)__builtin_popcount(nlk->groups[0]));
    nlk->groups[0] = groups;
    netlink_update_listeners(sk);
    netlink_table_ungrab();
    return 0;
}

int netlink_connect(struct socket *sock, struct sockaddr *addr, int alen, int)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    auto *nladdr = reinterpret_cast<struct sockaddr_nl *>(addr);
    int err = 0;

    if (alen < (int)sizeof(addr->sa_family))
        return -EINVAL;
    if (addr->sa_family == AF_UNSPEC) {
        sk->sk_state = NETLINK_UNCONNECTED;
        nlk->dst_portid = 0;
        nlk->dst_group = 0;
        return 0;
    }
    if (addr->sa_family != AF_NETLINK)
        return -EINVAL;
    // The address is read whole below.
    if (alen < (int)sizeof(struct sockaddr_nl))
        return -EINVAL;

    if ((nladdr->nl_groups || nladdr->nl_pid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
        return -EPERM;

    if (!nlk->portid)
        err = netlink_autobind(sock);
    if (err == 0) {
        sk->sk_state = NETLINK_CONNECTED;
        nlk->dst_portid = nladdr->nl_pid;
        nlk->dst_group = lowest_group(nladdr->nl_groups);
    }
    return err;
}

int netlink_getname(struct socket *sock, struct sockaddr *addr, int *addr_len, int peer)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    auto *nladdr = reinterpret_cast<struct sockaddr_nl *>(addr);

    nladdr->nl_family = AF_NETLINK;
    nladdr->nl_pad = 0;
    *addr_len = sizeof(*nladdr);
    if (peer) {
        nladdr->nl_pid = nlk->dst_portid;
        nladdr->nl_groups = netlink_group_mask(nlk->dst_group);
    } else {
        nladdr->nl_pid = nlk->portid;
        // The bitmap may be reallocated by a join on another thread.
        read_lock(&nl_table_lock);
        nladdr->nl_groups = nlk->groups ? nlk->groups[0] : 0;
        read_unlock(&nl_table_lock);
    }
    return 0;
}

int netlink_setsockopt(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    unsigned int val = 0;
    int err;

    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    if (optname != NETLINK_RX_RING && optname != NETLINK_TX_RING && optlen >= sizeof(int) &&
        get_user(val, reinterpret_cast<unsigned int __user *>(optval)))
        return -EFAULT;

    switch (optname) {
    case NETLINK_PKTINFO:
        if (val)
            nlk->flags |= NETLINK_RECV_PKTINFO;
        else
            nlk->flags &= ~NETLINK_RECV_PKTINFO;
        return 0;
    case NETLINK_ADD_MEMBERSHIP:
    case NETLINK_DROP_MEMBERSHIP: {
        if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
            return -EPERM;
        err = netlink_realloc_groups(sk);
        if (err)
            return err;
        if (!val || val - 1 >= nlk->ngroups)
            return -EINVAL;
        if (optname == NETLINK_ADD_MEMBERSHIP && nlk->netlink_bind) {
            err = nlk->netlink_bind((int)val);
            if (err)
                return err;
        }
        netlink_table_grab();
        netlink_update_socket_mc(nlk, val, optname == NETLINK_ADD_MEMBERSHIP);
        netlink_table_ungrab();
        if (optname == NETLINK_DROP_MEMBERSHIP && nlk->netlink_unbind)
            nlk->netlink_unbind((int)val);
        return 0;
    }
    case NETLINK_BROADCAST_ERROR:
        if (val)
            nlk->flags |= NETLINK_BROADCAST_SEND_ERROR;
        else
            nlk->flags &= ~NETLINK_BROADCAST_SEND_ERROR;
        return 0;
    case NETLINK_NO_ENOBUFS:
        if (val) {
            nlk->flags |= NETLINK_RECV_NO_ENOBUFS;
            clear_bit(NETLINK_CONGESTED, &nlk->state);
            wake_interruptible(&nlk->wait);
        } else {
            nlk->flags &= ~NETLINK_RECV_NO_ENOBUFS;
        }
        return 0;
    case NETLINK_RX_RING:
    case NETLINK_TX_RING: {
        // The rings pin kernel memory for as long as the socket lives.
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        struct nl_mmap_req req;
        if (optlen < sizeof(req))
            return -EINVAL;
        if (copy_from_user(&req, optval, sizeof(req)))
            return -EFAULT;
        return netlink_set_ring(sk, &req, false, optname == NETLINK_TX_RING);
    }
    default:
        return -ENOPROTOOPT;
    }
}

int netlink_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen)
{
    struct netlink_sock *nlk = nlk_sk(sock->sk);
    int len;
    u32 bit;

    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    switch (optname) {
    case NETLINK_PKTINFO:
        bit = NETLINK_RECV_PKTINFO;
        break;
    case NETLINK_BROADCAST_ERROR:
        bit = NETLINK_BROADCAST_SEND_ERROR;
        break;
    case NETLINK_NO_ENOBUFS:
        bit = NETLINK_RECV_NO_ENOBUFS;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (len < (int)sizeof(int))
        return -EINVAL;
    int val = (nlk->flags & bit) ? 1 : 0;
    len = sizeof(int);
    if (put_user(len, optlen) || copy_to_user(optval, &val, (unsigned long)len))
        return -EFAULT;
    return 0;
}

int netlink_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    u32 dst_portid, dst_group, skb_flags = 0;
    struct scm_cookie scm = {};
    struct sk_buff *skb;
    int err;

    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;

    // The sender's own credentials unless it claims others.
    scm.creds.pid = (u32)task_tgid_vnr(current);
    scm.creds.uid = current_uid();
    scm.creds.gid = current_gid();
    if (msg->msg_controllen) {
        err = __scm_send(sock, msg, &scm);
        if (err < 0)
            return err;
    }

    if (msg->msg_namelen) {
        auto *addr = static_cast<struct sockaddr_nl *>(msg->msg_name);
        err = -EINVAL;
        if (msg->msg_namelen < (int)sizeof(struct sockaddr_nl) || addr->nl_family != AF_NETLINK)
            goto out;
        dst_portid = addr->nl_pid;
        dst_group = lowest_group(addr->nl_groups);
        err = -EPERM;
        if ((dst_group || dst_portid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
            goto out;
        skb_flags |= NETLINK_SKB_DST;
    } else {
        dst_portid = nlk->dst_portid;
        dst_group = nlk->dst_group;
    }

    if (!nlk->portid) {
        err = netlink_autobind(sock);
        if (err)
            goto out;
    }

    // A null data pointer sends what the transmit ring's frames hold.
    if (netlink_tx_is_mmaped(sk) && msg->msg_iovlen && !msg->msg_iov[0].iov_base) {
        err = netlink_mmap_sendmsg(sk, msg, dst_portid, dst_group, skb_flags, &scm.creds);
        goto out;
    }

    err = -EMSGSIZE;
    if (len > (size_t)sk->sk_sndbuf - 32)
        goto out;
    err = -ENOBUFS;
    skb = alloc_skb((unsigned int)len, GFP_KERNEL_CTX);
    if (!skb)
        goto out;

    NETLINK_CB(skb).portid = nlk->portid;
    NETLINK_CB(skb).dst_group = dst_group;
    NETLINK_CB(skb).creds = scm.creds;
    NETLINK_CB(skb).flags = skb_flags;
    NETLINK_CB(skb).sk = nullptr;

    err = -EFAULT;
    if (memcpy_fromiovec(skb_put(skb, (unsigned int)len), msg->msg_iov, (int)len)) {
        kfree_skb(skb);
        goto out;
    }
    err = security_netlink_send(sk, skb);
    if (err) {
        kfree_skb(skb);
        goto out;
    }

    if (dst_group) {
        atomic_inc(&skb->users);
        netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL_CTX);
    }
    err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);

out:
    put_pid(scm.pid);
    __scm_destroy(&scm);
    return err;
}

int netlink_recvmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    int noblock = flags & MSG_DONTWAIT;
    int err;

    if (flags & MSG_OOB)
        return -EOPNOTSUPP;

    struct sk_buff *skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
    if (!skb)
        goto out;

    {
        // Later dump parts are sized for the largest buffer offered so far.
        size_t seen = nlk->max_recvmsg_len > len ? nlk->max_recvmsg_len : len;
        nlk->max_recvmsg_len = seen < NETLINK_MAX_RECVMSG_LEN ? seen : NETLINK_MAX_RECVMSG_LEN;
    }

    {
        size_t copied = skb->len;
        if (len < copied) {
            msg->msg_flags |= MSG_TRUNC;
            copied = len;
        }
        skb_reset_transport_header(skb);
        err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);

        if (msg->msg_name) {
            auto *addr = static_cast<struct sockaddr_nl *>(msg->msg_name);
            addr->nl_family = AF_NETLINK;
            addr->nl_pad = 0;
            addr->nl_pid = NETLINK_CB(skb).portid;
            addr->nl_groups = netlink_group_mask(NETLINK_CB(skb).dst_group);
            msg->msg_namelen = sizeof(*addr);
        }
        if (nlk->flags & NETLINK_RECV_PKTINFO) {
            struct nl_pktinfo info = {NETLINK_CB(skb).dst_group};
            put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(info), &info);
        }
        if (test_bit(SOCKF_PASSCRED, &sock->flags)) {
            const struct scm_creds &c = NETLINK_CB(skb).creds;
            struct ucred uc = {c.pid, from_kuid_munged(current_user_ns(), c.uid),
                               from_kgid_munged(current_user_ns(), c.gid)};
            put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(uc), &uc);
        }
        if (flags & MSG_TRUNC)
            copied = skb->len;
        skb_free_datagram(sk, skb);
        if (!err)
            err = (int)copied;
    }

    if (nlk->cb_running && atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf / 2) {
        int ret = netlink_dump(sk);
        if (ret) {
            sk->sk_err = -ret;
            sk->sk_error_report(sk);
        }
    }
out:
    netlink_rcv_wake(sk);
    return err;
}

// The kernel socket's data-ready callback: nothing may ever queue to it.
void netlink_data_ready(struct sock *) { BUG(); }

const struct proto_ops netlink_ops = {
    .family = PF_NETLINK,
    .owner = nullptr,
    .release = netlink_release,
    .bind = netlink_bind,
    .connect = netlink_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = netlink_getname,
    .poll = netlink_poll,
    .ioctl = sock_no_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = netlink_setsockopt,
    .getsockopt = netlink_getsockopt,
    .sendmsg = netlink_sendmsg,
    .recvmsg = netlink_recvmsg,
    .mmap = netlink_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

const struct net_proto_family netlink_family_ops = {
    .family = PF_NETLINK,
    .create = netlink_create,
    .owner = nullptr,
};

int netlink_net_init(struct net *net) { return netlink_proc_init(net); }
void netlink_net_exit(struct net *net) { netlink_proc_exit(net); }

struct pernet_operations netlink_net_ops = {
    .init = netlink_net_init,
    .exit = netlink_net_exit,
};

void netlink_add_usersock_entry(void)
{
    auto *listeners = static_cast<struct listeners *>(kzalloc(sizeof(struct listeners) + NLGRPSZ(32),
                                                               GFP_KERNEL_CTX));
    if (!listeners)
        panic("netlink_add_usersock_entry: Cannot allocate listeners\n");

    netlink_table_grab();
    nl_table[NETLINK_USERSOCK].groups = 32;
    rcu_assign_pointer(nl_table[NETLINK_USERSOCK].listeners, listeners);
    nl_table[NETLINK_USERSOCK].module = nullptr;
    nl_table[NETLINK_USERSOCK].registered = 1;
    nl_table[NETLINK_USERSOCK].flags = NL_CFG_F_NONROOT_SEND;
    netlink_table_ungrab();
}

// The bucket array may grow to a few pages per megabyte class of memory.
unsigned int netlink_max_shift(void)
{
    unsigned long pages = totalram_pages;
    unsigned long limit = pages >= 131072 ? pages >> 9 : pages >> 11;
    unsigned int log = 0;
    while (limit > 1) {
        limit >>= 1;
        log++;
    }
    // log2((2^(log + 12)) / sizeof(hlist_head)) with 4-byte heads.
    return log + 12 - 2;
}

int __init netlink_proto_init(void)
{
    netlink_proto.obj_size = sizeof(struct netlink_sock);
    strcpy(netlink_proto.name, "NETLINK");
    int err = proto_register(&netlink_proto, 0);
    if (err)
        return err;

    nl_table = static_cast<struct netlink_table *>(kzalloc(sizeof(*nl_table) * MAX_LINKS, GFP_KERNEL_CTX));
    if (!nl_table)
        panic("netlink_init: Cannot allocate nl_table\n");

    unsigned int max_shift = netlink_max_shift();
    for (int i = 0; i < MAX_LINKS; i++) {
        struct nl_portid_hash *hash = &nl_table[i].hash;
        hash->table = nl_portid_hash_zalloc(sizeof(*hash->table));
        if (!hash->table)
            panic("netlink_init: Cannot allocate nl_table\n");
        hash->max_shift = max_shift;
        hash->shift = 0;
        hash->mask = 0;
        hash->rehash_time = jiffies;
        INIT_HLIST_HEAD(&nl_table[i].mc_list);
        nl_table[i].compare = netlink_compare;
    }

    netlink_add_usersock_entry();
    sock_register(&netlink_family_ops);
    register_pernet_subsys(&netlink_net_ops);
    // The routing protocol's kernel sockets and handler table need the
    // protocol table above and must exist before any device registers.
    rtnetlink_init();
    return 0;
}

} // namespace

extern "C" {

void netlink_table_grab(void)
{
    write_lock_irq(&nl_table_lock);
    if (atomic_read(&nl_table_users)) {
        wait_queue_t wait = {0, current, default_wake_function, LIST_HEAD_INIT(wait.task_list)};
        add_wait_queue_exclusive(&nl_table_wait, &wait);
        for (;;) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (atomic_read(&nl_table_users) == 0)
                break;
            write_unlock_irq(&nl_table_lock);
            schedule();
            write_lock_irq(&nl_table_lock);
        }
        __set_current_state(TASK_RUNNING);
        remove_wait_queue(&nl_table_wait, &wait);
    }
}

void netlink_table_ungrab(void)
{
    write_unlock_irq(&nl_table_lock);
    wake_up(&nl_table_wait);
}

} // extern "C"

void netlink_skb_destructor(struct sk_buff *skb)
{
    // The charge first: the ring's release may drop the last reference.
    if (skb->sk)
        sock_rfree(skb);
    if (netlink_skb_is_mmaped(skb))
        netlink_ring_skb_release(skb);
}

void netlink_overrun(struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (!(nlk->flags & NETLINK_RECV_NO_ENOBUFS)) {
        if (!test_and_set_bit(NETLINK_CONGESTED, &nlk->state)) {
            sk->sk_err = ENOBUFS;
            sk->sk_error_report(sk);
        }
    }
    atomic_inc(&sk->sk_drops);
}

void netlink_rcv_wake(struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (skb_queue_empty(&sk->sk_receive_queue))
        clear_bit(NETLINK_CONGESTED, &nlk->state);
    if (!test_bit(NETLINK_CONGESTED, &nlk->state))
        wake_interruptible(&nlk->wait);
}

void netlink_lock_table(void)
{
    // Readers in interrupt context never reach here: no _irq needed.
    read_lock(&nl_table_lock);
    atomic_inc(&nl_table_users);
    read_unlock(&nl_table_lock);
}

void netlink_unlock_table(void)
{
    if (atomic_dec_and_test(&nl_table_users))
        wake_up(&nl_table_wait);
}

struct sock *netlink_lookup(struct net *net, int protocol, u32 portid)
{
    read_lock(&nl_table_lock);
    struct sock *sk = __netlink_lookup(&nl_table[protocol], portid, net);
    if (sk)
        sock_hold(sk);
    read_unlock(&nl_table_lock);
    return sk;
}

void netlink_skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
    // A ring buffer carries this destructor from birth (its frame must go
    // back however it ends) and has no owner yet.
    if (!netlink_skb_is_mmaped(skb))
        skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = netlink_skb_destructor;
    (void)atomic_add_return((int)skb->truesize, &sk->sk_rmem_alloc);
    sk_mem_charge(sk, (int)skb->truesize);
}

int __netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
    int len = (int)skb->len;
    netlink_deliver_tap(skb);
    if (netlink_skb_is_mmaped(skb) || netlink_rx_is_mmaped(sk))
        netlink_ring_deliver(sk, skb);
    else
        skb_queue_tail(&sk->sk_receive_queue, skb);
    sk->sk_data_ready(sk);
    return len;
}

extern "C" {

struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
                                     struct netlink_kernel_cfg *cfg)
{
    struct socket *sock;
    struct listeners *listeners = nullptr;
    struct mutex *cb_mutex = cfg ? cfg->cb_mutex : nullptr;
    unsigned int groups;

    BUG_ON(!nl_table);
    if (unit < 0 || unit >= MAX_LINKS)
        return nullptr;
    if (sock_create_lite(PF_NETLINK, SOCK_DGRAM, unit, &sock))
        return nullptr;

    // Created in the initial namespace, then moved without a namespace
    // reference: the socket must not keep its own namespace alive.
    if (__netlink_create(&init_net, sock, cb_mutex, unit) < 0)
        goto out_sock_release_nosk;
    {
        struct sock *sk = sock->sk;
        put_net(sock_net(sk));
        sock_net_set(sk, hold_net(net));

        groups = cfg && cfg->groups > 32 ? cfg->groups : 32;
        listeners = static_cast<struct listeners *>(kzalloc(sizeof(*listeners) + NLGRPSZ(groups), GFP_KERNEL_CTX));
        if (!listeners)
            goto out_sock_release;

        sk->sk_data_ready = netlink_data_ready;
        if (cfg && cfg->input)
            nlk_sk(sk)->netlink_rcv = cfg->input;

        if (netlink_insert(sk, net, 0))
            goto out_sock_release;

        struct netlink_sock *nlk = nlk_sk(sk);
        nlk->flags |= NETLINK_KERNEL_SOCKET;

        netlink_table_grab();
        struct netlink_table *tbl = &nl_table[unit];
        if (!tbl->registered) {
            tbl->groups = groups;
            rcu_assign_pointer(tbl->listeners, listeners);
            tbl->cb_mutex = cb_mutex;
            tbl->module = module;
            if (cfg) {
                tbl->bind = cfg->bind;
                tbl->unbind = cfg->unbind;
                tbl->flags = cfg->flags;
                if (cfg->compare)
                    tbl->compare = cfg->compare;
            }
            tbl->registered = 1;
        } else {
            kfree(listeners);
            tbl->registered++;
        }
        netlink_table_ungrab();
        return sk;
    }

out_sock_release:
    kfree(listeners);
    netlink_kernel_release(sock->sk);
    return nullptr;

out_sock_release_nosk:
    sock_release(sock);
    return nullptr;
}

void netlink_kernel_release(struct sock *sk) { sk_release_kernel(sk); }

int __netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
    struct netlink_table *tbl = &nl_table[sk->sk_protocol];
    if (groups < 32)
        groups = 32;
    if (NLGRPSZ(tbl->groups) < NLGRPSZ(groups)) {
        auto *n = static_cast<struct listeners *>(kzalloc(sizeof(struct listeners) + NLGRPSZ(groups), GFP_ATOMIC_CTX));
        if (!n)
            return -ENOMEM;
        struct listeners *old = tbl->listeners;
        if (old)
            memcpy(n->masks, old->masks, NLGRPSZ(tbl->groups));
        rcu_assign_pointer(tbl->listeners, n);
        if (old)
            kfree_rcu(old, rcu);
    }
    tbl->groups = groups;
    return 0;
}

int netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
    netlink_table_grab();
    int err = __netlink_change_ngroups(sk, groups);
    netlink_table_ungrab();
    return err;
}

void __netlink_clear_multicast_users(struct sock *ksk, unsigned int group)
{
    struct netlink_table *tbl = &nl_table[ksk->sk_protocol];
    struct netlink_sock *nlk;
    struct hlist_node *tmp;
    // Leaving may drop a socket from the list: walk safely.
    hlist_for_each_entry_safe(nlk, tmp, &tbl->mc_list, mc_node)
    {
        if (group - 1 < nlk->ngroups && net_eq(sock_net(&nlk->sk), sock_net(ksk)))
            netlink_update_socket_mc(nlk, group, false);
    }
}

void netlink_clear_multicast_users(struct sock *sk, unsigned int group)
{
    netlink_table_grab();
    __netlink_clear_multicast_users(sk, group);
    netlink_table_ungrab();
}

struct sk_buff *netlink_alloc_skb(struct sock *ssk, unsigned int size, u32 dst_portid, gfp_t gfp_mask)
{
    struct sock *sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, dst_portid);
    if (sk) {
        bool none;
        struct sk_buff *skb = netlink_ring_alloc_skb(sk, size, gfp_mask, &none);
        sock_put(sk);
        if (skb || none)
            return skb;
    }
    return alloc_skb(size, gfp_mask);
}

int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock)
{
    skb = netlink_trim(skb, GFP_KERNEL_CTX);
    long timeo = sock_sndtimeo(ssk, nonblock);
    for (;;) {
        struct sock *sk = netlink_getsockbyportid(ssk, portid);
        if (IS_ERR(sk)) {
            kfree_skb(skb);
            return (int)PTR_ERR(sk);
        }
        if (netlink_is_kernel(sk))
            return netlink_unicast_kernel(sk, skb, ssk);

        if (sk_filter(sk, skb)) {
            int err = (int)skb->len;
            kfree_skb(skb);
            sock_put(sk);
            return err;
        }
        int err = netlink_attachskb(sk, skb, &timeo, ssk);
        if (err == 1)
            continue;
        if (err)
            return err;
        return netlink_sendskb(sk, skb);
    }
}

int netlink_has_listeners(struct sock *sk, unsigned int group)
{
    int res = 0;
    BUG_ON(!netlink_is_kernel(sk));
    rcu_read_lock();
    struct listeners *listeners = rcu_dereference(nl_table[sk->sk_protocol].listeners);
    if (listeners && group - 1 < nl_table[sk->sk_protocol].groups)
        res = test_bit(group - 1, listeners->masks);
    rcu_read_unlock();
    return res;
}

int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data),
                               void *filter_data)
{
    struct netlink_broadcast_data info = {};
    skb = netlink_trim(skb, allocation);

    info.exclude_sk = ssk;
    info.net = sock_net(ssk);
    info.portid = portid;
    info.group = group;
    info.allocation = allocation;
    info.skb = skb;
    info.tx_filter = filter;
    info.tx_data = filter_data;

    netlink_lock_table();
    struct netlink_sock *nlk;
    hlist_for_each_entry(nlk, &nl_table[ssk->sk_protocol].mc_list, mc_node)
        do_one_broadcast(&nlk->sk, &info);
    consume_skb(skb);
    netlink_unlock_table();

    if (info.delivery_failure) {
        kfree_skb(info.skb2);
        return -ENOBUFS;
    }
    consume_skb(info.skb2);
    if (info.delivered) {
        if (info.congested && (allocation & GFP_MAY_WAIT))
            yield();
        return 0;
    }
    return -ESRCH;
}

int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation)
{
    return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}

int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code)
{
    int skipped = 0;
    // Socket errors are stored positive.
    int err = code < 0 ? -code : code;

    read_lock(&nl_table_lock);
    struct netlink_sock *nlk;
    hlist_for_each_entry(nlk, &nl_table[ssk->sk_protocol].mc_list, mc_node)
    {
        struct sock *sk = &nlk->sk;
        if (!netlink_group_member(sk, ssk, portid, group, sock_net(ssk)))
            continue;
        if (err == ENOBUFS && (nlk->flags & NETLINK_RECV_NO_ENOBUFS)) {
            skipped++;
            continue;
        }
        sk->sk_err = err;
        sk->sk_error_report(sk);
    }
    read_unlock(&nl_table_lock);
    return skipped;
}

struct sock *netlink_getsockbyfilp(struct file *filp)
{
    struct inode *inode = file_inode(filp);
    if (!S_ISSOCK(inode->i_mode))
        return static_cast<struct sock *>(ERR_PTR(-ENOTSOCK));
    struct sock *sock = SOCKET_I(inode)->sk;
    if (!sock || sock->sk_family != AF_NETLINK)
        return static_cast<struct sock *>(ERR_PTR(-EINVAL));
    sock_hold(sock);
    return sock;
}

int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    // A frame was taken for a ring buffer: it needs no receive room.
    if ((atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || test_bit(NETLINK_CONGESTED, &nlk->state)) &&
        !netlink_skb_is_mmaped(skb)) {
        if (!*timeo) {
            if (!ssk || netlink_is_kernel(ssk))
                netlink_overrun(sk);
            sock_put(sk);
            kfree_skb(skb);
            return -EAGAIN;
        }
        wait_queue_t wait = {0, current, default_wake_function, LIST_HEAD_INIT(wait.task_list)};
        __set_current_state(TASK_INTERRUPTIBLE);
        add_wait_queue(&nlk->wait, &wait);
        if ((atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || test_bit(NETLINK_CONGESTED, &nlk->state)) &&
            !sock_flag(sk, SOCK_DEAD))
            *timeo = schedule_timeout(*timeo);
        __set_current_state(TASK_RUNNING);
        remove_wait_queue(&nlk->wait, &wait);
        sock_put(sk);

        if (signal_pending(current)) {
            kfree_skb(skb);
            return sock_intr_errno(*timeo);
        }
        return 1;
    }
    netlink_skb_set_owner_r(skb, sk);
    return 0;
}

void netlink_detachskb(struct sock *sk, struct sk_buff *skb)
{
    kfree_skb(skb);
    sock_put(sk);
}

int netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
    int len = __netlink_sendskb(sk, skb);
    sock_put(sk);
    return len;
}

bool __netlink_ns_capable(const struct netlink_skb_parms *nsp, struct user_namespace *user_ns, int cap)
{
    if (!(nsp->flags & NETLINK_SKB_DST)) {
        // The opener of the sending socket's file must have had it too.
        struct sock *ssk = nsp->sk;
        struct socket *sock = ssk ? ssk->sk_socket : nullptr;
        if (!sock || !sock->file || security_capable(sock->file->f_cred, user_ns, cap) != 0)
            return false;
    }
    return ns_capable(user_ns, cap);
}

bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *user_ns, int cap)
{
    return __netlink_ns_capable(&NETLINK_CB(skb), user_ns, cap);
}

bool netlink_capable(const struct sk_buff *skb, int cap) { return netlink_ns_capable(skb, &init_user_ns, cap); }

bool netlink_net_capable(const struct sk_buff *skb, int cap)
{
    return netlink_ns_capable(skb, sock_net(skb->sk)->user_ns, cap);
}

int netlink_add_tap(struct netlink_tap *nt)
{
    if (unlikely(nt->dev->type != ARPHRD_NETLINK_TAP))
        return -EINVAL;
    spin_lock(&netlink_tap_lock);
    list_add_rcu(&nt->list, &netlink_tap_all);
    spin_unlock(&netlink_tap_lock);
    if (nt->module)
        (void)try_module_get(nt->module);
    return 0;
}

int netlink_remove_tap(struct netlink_tap *nt)
{
    bool found = false;
    spin_lock(&netlink_tap_lock);
    struct netlink_tap *tmp;
    list_for_each_entry(tmp, &netlink_tap_all, list)
    {
        if (nt == tmp) {
            list_del_rcu(&nt->list);
            found = true;
            break;
        }
    }
    spin_unlock(&netlink_tap_lock);
    if (!found) {
        pr_warn("__netlink_remove_tap: %p not found\n", nt);
        return -ENODEV;
    }
    if (nt->module)
        module_put(nt->module);
    synchronize_net();
    return 0;
}

int netlink_register_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&netlink_chain, nb);
}

int netlink_unregister_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&netlink_chain, nb);
}

} // extern "C"

// Before any device registers (lo at subsystem level), so that link
// notifications always have their protocol.
core_initcall(netlink_proto_init);
