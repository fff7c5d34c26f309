// IPv6 flow labels: the table of leased labels, the per-socket lease
// lists, the manager option and /proc/net/ip6_flowlabel.
//
// Locks: `ip6_fl_lock` (bottom halves off) guards the table, every
// label's times and the decision that a label without users dies; a
// lookup that may revive such a label (a join) therefore takes it too,
// so the collector never frees a label somebody just took.  Lookups
// through a socket's own lease list need only RCU: the lease itself is a
// user.  `ip6_sk_fl_lock` guards the lease lists.  Freed labels and
// leases wait for a grace period.
// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/ip6_flowlabel.h>
#include <tovix/ipv6_exthdr.h> // before ipv6.h: its option constants
#include <tovix/ipv6.h>
#include <tovix/ipv6_sock.h>
#include <tovix/jiffies.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/flow.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/random.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/seq_file.h>
#include <tovix/seq_file_net.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <uapi/tovix/socket.h>
#include <tovix/timer.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>

namespace {

constexpr unsigned long FL_MIN_LINGER_J = FL_MIN_LINGER * HZ;
// The collector's pause when labels remain but none has an expiry due.
constexpr unsigned long FL_GC_IDLE_RETRY = FL_MAX_LINGER;

DEFINE_SPINLOCK(ip6_fl_lock);
DEFINE_SPINLOCK(ip6_sk_fl_lock);

struct ip6_flowlabel *fl_ht[FL_HASH_SIZE];
atomic_t fl_size = ATOMIC_INIT(0);
struct timer_list ip6_fl_gc_timer;

inline __be32 label_bits(__be32 v) { return v & htonl(IPV6_FLOWLABEL_MASK_HOST); }
inline unsigned int FL_HASH(__be32 label) { return ntohl(label) & (FL_HASH_SIZE - 1); }

// ---- the table

// The namespace's label `label`; ip6_fl_lock or RCU held.
struct ip6_flowlabel *__fl_lookup(struct net *net, __be32 label)
{
    for (struct ip6_flowlabel *fl = rcu_dereference(fl_ht[FL_HASH(label)]); fl; fl = rcu_dereference(fl->next))
        if (fl->label == label && fl->fl_net == net)
            return fl;
    return nullptr;
}

// The same with a user taken; may revive a lingering label.
struct ip6_flowlabel *fl_lookup(struct net *net, __be32 label)
{
    spin_lock_bh(&ip6_fl_lock);
    struct ip6_flowlabel *fl = __fl_lookup(net, label);
    if (fl)
        atomic_inc(&fl->users);
    spin_unlock_bh(&ip6_fl_lock);
    return fl;
}

// A label nobody else can see yet (or any more, after a grace period).
void fl_free_now(struct ip6_flowlabel *fl)
{
    if (fl->share == IPV6_FL_S_PROCESS)
        put_pid(fl->owner.pid);
    kfree(fl->opt);
    kfree(fl);
}

void fl_free_rcu(struct callback_head *head) { fl_free_now(container_of(head, struct ip6_flowlabel, rcu)); }

void fl_free(struct ip6_flowlabel *fl) { call_rcu(&fl->rcu, fl_free_rcu); }

// Arms the collector for `when` unless it is due earlier; ip6_fl_lock held.
void fl_gc_arm(unsigned long when)
{
    if (!timer_pending(&ip6_fl_gc_timer) || time_after(ip6_fl_gc_timer.expires, when))
        mod_timer(&ip6_fl_gc_timer, when);
}

void fl_release(struct ip6_flowlabel *fl)
{
    spin_lock_bh(&ip6_fl_lock);
    fl->lastuse = jiffies;
    if (atomic_dec_and_test(&fl->users)) {
        const unsigned long ttd = fl->lastuse + fl->linger;
        if (time_after(ttd, fl->expires))
            fl->expires = ttd;
        // An exclusive label's headers are nobody's once its holder left.
        if (fl->opt && fl->share == IPV6_FL_S_EXCL) {
            kfree(fl->opt);
            fl->opt = nullptr;
        }
        fl_gc_arm(fl->expires);
    }
    spin_unlock_bh(&ip6_fl_lock);
}

void ip6_fl_gc(unsigned long) { ip6_fl_gc_run(jiffies); }

// Linger and expiry requests are seconds; short ones are raised to the
// minimum, long ones need the administrator.
int check_linger(unsigned long ttl, unsigned long *out)
{
    if (ttl < FL_MIN_LINGER)
        *out = FL_MIN_LINGER_J;
    else if (ttl > FL_MAX_LINGER && !capable(CAP_NET_ADMIN))
        return -EPERM;
    else
        *out = ttl * HZ;
    return 0;
}

int fl6_renew(struct ip6_flowlabel *fl, unsigned long linger, unsigned long expires)
{
    if (check_linger(linger, &linger) || check_linger(expires, &expires))
        return -EPERM;
    spin_lock_bh(&ip6_fl_lock);
    fl->lastuse = jiffies;
    if (time_before(fl->linger, linger))
        fl->linger = linger;
    if (time_before(expires, fl->linger))
        expires = fl->linger;
    if (time_before(fl->expires, fl->lastuse + expires))
        fl->expires = fl->lastuse + expires;
    spin_unlock_bh(&ip6_fl_lock);
    return 0;
}

// A candidate lease for `freq`, not yet in the table; NULL with *err_p.
// The extension headers given as control messages after the request:
// 0 with fl->opt set (or left null when they name none).
int fl_parse_options(struct sock *sk, struct ip6_flowlabel *fl, const char __user *bytes, int olen)
{
    const int size = (int)sizeof(struct ipv6_txoptions) + olen;
    auto *opt = static_cast<struct ipv6_txoptions *>(kmalloc((size_t)size, GFP_KERNEL_CTX));
    if (!opt)
        return -ENOMEM;
    memset(opt, 0, sizeof(*opt));
    opt->tot_len = size;
    fl->opt = opt;
    if (copy_from_user(opt + 1, bytes, (unsigned)olen))
        return -EFAULT;

    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_control = opt + 1;
    msg.msg_controllen = (unsigned)olen;
    struct flowi6 flowi6;
    memset(&flowi6, 0, sizeof(flowi6));
    int junk;
    const int err = ip6_datagram_send_ctl(sock_net(sk), sk, &msg, &flowi6, opt, &junk, &junk, &junk);
    if (err)
        return err;
    // A label carries only headers every fragment repeats.
    if (opt->opt_flen)
        return -EINVAL;
    if (!opt->opt_nflen) {
        kfree(opt);
        fl->opt = nullptr;
    }
    return 0;
}

struct ip6_flowlabel *fl_create(struct sock *sk, const struct in6_flowlabel_req *freq, const char __user *optval,
                                int optlen, int *err_p)
{
    struct net *net = sock_net(sk);
    const int olen = optlen - (int)sizeof(*freq);
    int err = -EINVAL;
    struct ip6_flowlabel *fl = nullptr;

    if (olen > 64 * 1024)
        goto fail;
    err = -ENOMEM;
    fl = static_cast<struct ip6_flowlabel *>(kzalloc(sizeof(*fl), GFP_KERNEL_CTX));
    if (!fl)
        goto fail;
    if (olen > 0) {
        err = fl_parse_options(sk, fl, optval + sizeof(*freq), olen);
        if (err)
            goto fail;
    }
    fl->fl_net = net;
    fl->expires = jiffies;
    err = fl6_renew(fl, freq->flr_linger, freq->flr_expires);
    if (err)
        goto fail;
    err = -EINVAL;
    if (ipv6_addr_v4mapped(&freq->flr_dst) || ipv6_addr_any(&freq->flr_dst))
        goto fail;
    fl->dst = freq->flr_dst;
    atomic_set(&fl->users, 1);
    switch (freq->flr_share) {
    case IPV6_FL_S_EXCL:
    case IPV6_FL_S_ANY:
        break;
    case IPV6_FL_S_PROCESS:
        fl->owner.pid = get_pid(task_tgid(current));
        break;
    case IPV6_FL_S_USER:
        fl->owner.uid = current_euid();
        break;
    default:
        goto fail;
    }
    fl->share = freq->flr_share;
    return fl;

fail:
    if (fl)
        fl_free_now(fl);
    *err_p = err;
    return nullptr;
}

// Whether the socket may enter one more label into the table.
int mem_check(struct sock *sk)
{
    const int room = FL_MAX_SIZE - atomic_read(&fl_size);
    if (room > FL_MAX_SIZE - FL_MAX_PER_SOCK)
        return 0;
    int count = 0;
    rcu_read_lock_bh();
    for (struct ipv6_fl_socklist *sfl = rcu_dereference(inet6_sk(sk)->ipv6_fl_list); sfl;
         sfl = rcu_dereference(sfl->next))
        count++;
    rcu_read_unlock_bh();
    if (room <= 0)
        return -ENOBUFS;
    if ((count >= FL_MAX_PER_SOCK || (count > 0 && room < FL_MAX_SIZE / 2) || room < FL_MAX_SIZE / 4) &&
        !capable(CAP_NET_ADMIN))
        return -ENOBUFS;
    return 0;
}

// Enters `fl` as `label` (0: a fresh random one).  When the namespace has
// the label already, that one is returned with a user taken and `fl`
// stays out.
struct ip6_flowlabel *fl_intern(struct net *net, struct ip6_flowlabel *fl, __be32 label)
{
    fl->label = label_bits(label);
    spin_lock_bh(&ip6_fl_lock);
    if (label == 0) {
        for (;;) {
            fl->label = label_bits(htonl(prandom_u32()));
            if (fl->label && !__fl_lookup(net, fl->label))
                break;
        }
    } else {
        struct ip6_flowlabel *lfl = __fl_lookup(net, fl->label);
        if (lfl) {
            atomic_inc(&lfl->users);
            spin_unlock_bh(&ip6_fl_lock);
            return lfl;
        }
    }
    fl->lastuse = jiffies;
    const unsigned int h = FL_HASH(fl->label);
    fl->next = fl_ht[h];
    rcu_assign_pointer(fl_ht[h], fl);
    atomic_inc(&fl_size);
    spin_unlock_bh(&ip6_fl_lock);
    return nullptr;
}

void fl_link(struct ipv6_pinfo *np, struct ipv6_fl_socklist *sfl, struct ip6_flowlabel *fl)
{
    spin_lock_bh(&ip6_sk_fl_lock);
    sfl->fl = fl;
    sfl->next = np->ipv6_fl_list;
    rcu_assign_pointer(np->ipv6_fl_list, sfl);
    spin_unlock_bh(&ip6_sk_fl_lock);
}

// Who may join a label of mode 2 or 3: the same process, the same
// effective user.
bool fl_owner_matches(const struct ip6_flowlabel *have, const struct ip6_flowlabel *want)
{
    switch (have->share) {
    case IPV6_FL_S_PROCESS:
        return have->owner.pid == want->owner.pid;
    case IPV6_FL_S_USER:
        return uid_eq(have->owner.uid, want->owner.uid);
    default:
        return true;
    }
}

// The socket's own lease of `label` with a user taken, or NULL.
struct ip6_flowlabel *sk_fl_find(struct ipv6_pinfo *np, __be32 label)
{
    struct ip6_flowlabel *found = nullptr;
    rcu_read_lock_bh();
    for (struct ipv6_fl_socklist *sfl = rcu_dereference(np->ipv6_fl_list); sfl; sfl = rcu_dereference(sfl->next))
        if (sfl->fl->label == label) {
            found = sfl->fl;
            atomic_inc(&found->users);
            break;
        }
    rcu_read_unlock_bh();
    return found;
}

int flowlabel_put(struct sock *sk, struct ipv6_pinfo *np, const struct in6_flowlabel_req *freq)
{
    if (freq->flr_flags & IPV6_FL_F_REFLECT) {
        if (sk->sk_protocol != IPPROTO_TCP)
            return -ENOPROTOOPT;
        if (!np->repflow)
            return -ESRCH;
        np->flow_label = 0;
        np->repflow = 0;
        return 0;
    }
    spin_lock_bh(&ip6_sk_fl_lock);
    for (struct ipv6_fl_socklist **sflp = &np->ipv6_fl_list, *sfl; (sfl = *sflp) != nullptr; sflp = &sfl->next) {
        if (sfl->fl->label != freq->flr_label)
            continue;
        if (freq->flr_label == label_bits(np->flow_label))
            np->flow_label &= ~htonl(IPV6_FLOWLABEL_MASK_HOST);
        rcu_assign_pointer(*sflp, sfl->next);
        spin_unlock_bh(&ip6_sk_fl_lock);
        fl_release(sfl->fl);
        kfree_rcu(sfl, rcu);
        return 0;
    }
    spin_unlock_bh(&ip6_sk_fl_lock);
    return -ESRCH;
}

int flowlabel_renew(struct sock *sk, struct ipv6_pinfo *np, const struct in6_flowlabel_req *freq)
{
    struct net *net = sock_net(sk);
    struct ip6_flowlabel *fl = sk_fl_find(np, freq->flr_label);
    if (!fl && freq->flr_share == IPV6_FL_S_NONE && ns_capable(net->user_ns, CAP_NET_ADMIN))
        fl = fl_lookup(net, freq->flr_label);
    if (!fl)
        return -ESRCH;
    const int err = fl6_renew(fl, freq->flr_linger, freq->flr_expires);
    fl_release(fl);
    return err;
}

int flowlabel_get(struct sock *sk, struct ipv6_pinfo *np, struct in6_flowlabel_req *freq, char __user *optval,
                  int optlen)
{
    struct net *net = sock_net(sk);
    int err;

    if (freq->flr_flags & IPV6_FL_F_REFLECT) {
        if (net->ipv6.flowlabel_consistency) {
            if (net_ratelimit())
                pr_info("Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable\n");
            return -EPERM;
        }
        if (sk->sk_protocol != IPPROTO_TCP)
            return -ENOPROTOOPT;
        np->repflow = 1;
        return 0;
    }
    if (freq->flr_label & ~htonl(IPV6_FLOWLABEL_MASK_HOST))
        return -EINVAL;

    struct ip6_flowlabel *fl = fl_create(sk, freq, optval, optlen, &err);
    if (!fl)
        return err;
    auto *sfl1 = static_cast<struct ipv6_fl_socklist *>(kmalloc(sizeof(struct ipv6_fl_socklist), GFP_KERNEL_CTX));
    struct ip6_flowlabel *fl1 = nullptr;

    if (freq->flr_label) {
        fl1 = sk_fl_find(np, freq->flr_label);
        if (!fl1)
            fl1 = fl_lookup(net, freq->flr_label);
    }
    for (;;) {
        if (fl1) {
            // Join an existing label, under its sharing rules.
            err = -EEXIST;
            if (freq->flr_flags & IPV6_FL_F_EXCL)
                goto release;
            err = -EPERM;
            if (fl1->share == IPV6_FL_S_EXCL || fl1->share != fl->share || !fl_owner_matches(fl1, fl))
                goto release;
            err = -ENOMEM;
            if (!sfl1)
                goto release;
            spin_lock_bh(&ip6_fl_lock);
            if (fl->linger > fl1->linger)
                fl1->linger = fl->linger;
            if (time_after(fl->expires, fl1->expires))
                fl1->expires = fl->expires;
            spin_unlock_bh(&ip6_fl_lock);
            fl_link(np, sfl1, fl1);
            fl_free_now(fl);
            return 0;
        release:
            fl_release(fl1);
            goto done;
        }
        err = -ENOENT;
        if (!(freq->flr_flags & IPV6_FL_F_CREATE))
            goto done;
        err = -ENOMEM;
        if (!sfl1)
            goto done;
        err = mem_check(sk);
        if (err)
            goto done;
        fl1 = fl_intern(net, fl, freq->flr_label);
        if (!fl1)
            break;
        // Another socket entered the same label meanwhile: join rules.
    }
    if (!freq->flr_label) {
        // A copy fault here loses only the caller's knowledge of the label.
        (void)copy_to_user(optval + __builtin_offsetof(struct in6_flowlabel_req, flr_label), &fl->label,
                           sizeof(fl->label));
    }
    fl_link(np, sfl1, fl);
    return 0;

done:
    fl_free_now(fl);
    kfree(sfl1);
    return err;
}

// ---- /proc/net/ip6_flowlabel

struct ip6fl_iter_state {
    struct seq_net_private p;
    struct pid_namespace *pid_ns;
    int bucket;
};

inline struct ip6fl_iter_state *ip6fl_seq_private(struct seq_file *seq)
{
    return static_cast<struct ip6fl_iter_state *>(seq->private_data);
}

struct ip6_flowlabel *ip6fl_get_first(struct seq_file *seq)
{
    struct ip6fl_iter_state *state = ip6fl_seq_private(seq);
    struct net *net = seq_file_net(seq);
    for (state->bucket = 0; state->bucket < FL_HASH_SIZE; ++state->bucket)
        for (struct ip6_flowlabel *fl = rcu_dereference(fl_ht[state->bucket]); fl; fl = rcu_dereference(fl->next))
            if (fl->fl_net == net)
                return fl;
    return nullptr;
}

struct ip6_flowlabel *ip6fl_get_next(struct seq_file *seq, struct ip6_flowlabel *fl)
{
    struct ip6fl_iter_state *state = ip6fl_seq_private(seq);
    struct net *net = seq_file_net(seq);
    for (fl = rcu_dereference(fl->next);; fl = rcu_dereference(fl_ht[state->bucket])) {
        for (; fl; fl = rcu_dereference(fl->next))
            if (fl->fl_net == net)
                return fl;
        if (++state->bucket >= FL_HASH_SIZE)
            return nullptr;
    }
}

void *ip6fl_seq_start(struct seq_file *seq, loff_t *pos)
{
    rcu_read_lock_bh();
    if (*pos == 0)
        return SEQ_START_TOKEN;
    loff_t n = *pos - 1;
    struct ip6_flowlabel *fl = ip6fl_get_first(seq);
    while (fl && n-- > 0)
        fl = ip6fl_get_next(seq, fl);
    return fl;
}

void *ip6fl_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return ip6fl_get_first(seq);
    return ip6fl_get_next(seq, static_cast<struct ip6_flowlabel *>(v));
}

void ip6fl_seq_stop(struct seq_file *, void *) { rcu_read_unlock_bh(); }

int ip6fl_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "%-5s %-1s %-6s %-6s %-6s %-8s %-32s %s\n", "Label", "S", "Owner", "Users", "Linger",
                   "Expires", "Dst", "Opt");
        return 0;
    }
    const auto *fl = static_cast<const struct ip6_flowlabel *>(v);
    struct ip6fl_iter_state *state = ip6fl_seq_private(seq);
    int owner = 0;
    if (fl->share == IPV6_FL_S_PROCESS)
        owner = pid_nr_ns(fl->owner.pid, state->pid_ns);
    else if (fl->share == IPV6_FL_S_USER)
        owner = (int)from_kuid_munged(seq->user_ns, fl->owner.uid);
    seq_printf(seq, "%05X %-1d %-6d %-6d %-6ld %-8ld %pi6 %-4d\n", (unsigned)ntohl(fl->label), fl->share, owner,
               atomic_read(&fl->users), (long)(fl->linger / HZ), (long)(fl->expires - jiffies) / HZ, &fl->dst,
               fl->opt ? fl->opt->opt_nflen : 0);
    return 0;
}

constexpr struct seq_operations ip6fl_seq_ops = {
    .start = ip6fl_seq_start,
    .stop = ip6fl_seq_stop,
    .next = ip6fl_seq_next,
    .show = ip6fl_seq_show,
};

int ip6fl_seq_open(struct inode *inode, struct file *file)
{
    int err = seq_open_net(inode, file, &ip6fl_seq_ops, sizeof(struct ip6fl_iter_state));
    if (err)
        return err;
    struct seq_file *seq = static_cast<struct seq_file *>(file->private_data);
    ip6fl_seq_private(seq)->pid_ns = get_pid_ns(task_active_pid_ns(current));
    return 0;
}

int ip6fl_seq_release(struct inode *inode, struct file *file)
{
    struct seq_file *seq = static_cast<struct seq_file *>(file->private_data);
    put_pid_ns(ip6fl_seq_private(seq)->pid_ns);
    return seq_release_net(inode, file);
}

constexpr struct file_operations ip6fl_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ip6fl_seq_open,
    .release = ip6fl_seq_release,
};

int ip6_flowlabel_proc_init(struct net *net)
{
    if (!proc_create("ip6_flowlabel", 0444, net->proc_net, &ip6fl_seq_fops))
        return -ENOMEM;
    return 0;
}

// Labels left without users die with the namespace.
void ip6_flowlabel_net_exit(struct net *net)
{
    spin_lock_bh(&ip6_fl_lock);
    for (int i = 0; i < FL_HASH_SIZE; i++) {
        for (struct ip6_flowlabel **flp = &fl_ht[i], *fl; (fl = *flp) != nullptr;) {
            if (fl->fl_net == net && atomic_read(&fl->users) == 0) {
                rcu_assign_pointer(*flp, fl->next);
                fl_free(fl);
                atomic_dec(&fl_size);
                continue;
            }
            flp = &fl->next;
        }
    }
    spin_unlock_bh(&ip6_fl_lock);
    remove_proc_entry("ip6_flowlabel", net->proc_net);
}

struct pernet_operations ip6_flowlabel_net_ops = {
    .init = ip6_flowlabel_proc_init,
    .exit = ip6_flowlabel_net_exit,
};

} // namespace

extern "C" {

void ip6_fl_gc_run(unsigned long now)
{
    unsigned long sched = 0;
    bool due = false;

    spin_lock_bh(&ip6_fl_lock);
    for (int i = 0; i < FL_HASH_SIZE; i++) {
        for (struct ip6_flowlabel **flp = &fl_ht[i], *fl; (fl = *flp) != nullptr;) {
            if (atomic_read(&fl->users) == 0) {
                const unsigned long ttd = fl->lastuse + fl->linger;
                if (time_after(ttd, fl->expires))
                    fl->expires = ttd;
                if (time_after_eq(now, fl->expires)) {
                    rcu_assign_pointer(*flp, fl->next);
                    fl_free(fl);
                    atomic_dec(&fl_size);
                    continue;
                }
                if (!due || time_before(fl->expires, sched)) {
                    sched = fl->expires;
                    due = true;
                }
            }
            flp = &fl->next;
        }
    }
    if (!due && atomic_read(&fl_size)) {
        sched = jiffies + FL_GC_IDLE_RETRY;
        due = true;
    }
    if (due)
        mod_timer(&ip6_fl_gc_timer, sched);
    spin_unlock_bh(&ip6_fl_lock);
}

struct ip6_flowlabel *fl6_sock_lookup(struct sock *sk, __be32 label)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (!np)
        return nullptr;
    label = label_bits(label);
    struct ip6_flowlabel *fl = sk_fl_find(np, label);
    if (fl)
        fl->lastuse = jiffies;
    return fl;
}

void fl6_sock_release(struct ip6_flowlabel *fl)
{
    if (fl)
        fl_release(fl);
}

void fl6_free_socklist(struct sock *sk)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (!np || !rcu_dereference(np->ipv6_fl_list))
        return;
    spin_lock_bh(&ip6_sk_fl_lock);
    struct ipv6_fl_socklist *sfl;
    while ((sfl = np->ipv6_fl_list) != nullptr) {
        rcu_assign_pointer(np->ipv6_fl_list, sfl->next);
        spin_unlock_bh(&ip6_sk_fl_lock);
        fl_release(sfl->fl);
        kfree_rcu(sfl, rcu);
        spin_lock_bh(&ip6_sk_fl_lock);
    }
    spin_unlock_bh(&ip6_sk_fl_lock);
}

struct ipv6_txoptions *fl6_merge_options(struct ipv6_txoptions *opt_space, struct ip6_flowlabel *fl,
                                         struct ipv6_txoptions *fopt)
{
    struct ipv6_txoptions *fl_opt = fl->opt;
    if (!fopt || fopt->opt_flen == 0)
        return fl_opt;
    if (fl_opt) {
        opt_space->hopopt = fl_opt->hopopt;
        opt_space->dst0opt = fl_opt->dst0opt;
        opt_space->srcrt = fl_opt->srcrt;
        opt_space->opt_nflen = fl_opt->opt_nflen;
    } else {
        if (fopt->opt_nflen == 0)
            return fopt;
        opt_space->hopopt = nullptr;
        opt_space->dst0opt = nullptr;
        opt_space->srcrt = nullptr;
        opt_space->opt_nflen = 0;
    }
    opt_space->dst1opt = fopt->dst1opt;
    opt_space->opt_flen = fopt->opt_flen;
    opt_space->tot_len = fopt->tot_len;
    return opt_space;
}

int ipv6_flowlabel_opt(struct sock *sk, char __user *optval, int optlen)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct in6_flowlabel_req freq;
    if (!np)
        return -ENOPROTOOPT;
    if (optlen < (int)sizeof(freq))
        return -EINVAL;
    if (copy_from_user(&freq, optval, sizeof(freq)))
        return -EFAULT;
    switch (freq.flr_action) {
    case IPV6_FL_A_PUT:
        return flowlabel_put(sk, np, &freq);
    case IPV6_FL_A_RENEW:
        return flowlabel_renew(sk, np, &freq);
    case IPV6_FL_A_GET:
        return flowlabel_get(sk, np, &freq, optval, optlen);
    default:
        return -EINVAL;
    }
}

int ipv6_flowlabel_opt_get(struct sock *sk, struct in6_flowlabel_req *freq, int flags)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (flags & IPV6_FL_F_REMOTE) {
        freq->flr_label = label_bits(np->rcv_flowinfo);
        return 0;
    }
    if (np->repflow) {
        freq->flr_label = np->flow_label;
        return 0;
    }
    const __be32 want = label_bits(np->flow_label);
    int err = -ENOENT;
    rcu_read_lock_bh();
    for (struct ipv6_fl_socklist *sfl = rcu_dereference(np->ipv6_fl_list); sfl; sfl = rcu_dereference(sfl->next)) {
        struct ip6_flowlabel *fl = sfl->fl;
        if (fl->label != want)
            continue;
        spin_lock_bh(&ip6_fl_lock);
        freq->flr_label = fl->label;
        freq->flr_dst = fl->dst;
        freq->flr_share = fl->share;
        freq->flr_expires = (u16)((fl->expires - jiffies) / HZ);
        freq->flr_linger = (u16)(fl->linger / HZ);
        spin_unlock_bh(&ip6_fl_lock);
        err = 0;
        break;
    }
    rcu_read_unlock_bh();
    return err;
}

int __init ip6_flowlabel_init(void)
{
    setup_timer(&ip6_fl_gc_timer, ip6_fl_gc, 0);
    return register_pernet_subsys(&ip6_flowlabel_net_ops);
}

void ip6_flowlabel_cleanup(void)
{
    del_timer_sync(&ip6_fl_gc_timer);
    unregister_pernet_subsys(&ip6_flowlabel_net_ops);
}

} // extern "C"
