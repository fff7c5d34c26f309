// Network namespaces: the run order of pernet records, the undo of a
// failed creation or registration, per-namespace state (private blocks,
// somaxconn, the namespace file number) and destruction by the "netns"
// work.  Each case registers its own records and unregisters them, and
// every namespace it makes is destroyed before it returns.
#include <tovix/binfmts.h>
#include <tovix/cred.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kernfs.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/nsproxy.h>
#include <tovix/pid_namespace.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/sched.h>

#include "../../../drivers/base/base.h"
#include "testeth.h"

namespace {

// What the test records did to the namespace under test, in order.
struct call_log {
    struct net *target;
    char text[128];
    int fail_init_of; // record number whose init fails, 0 for none
    int exit_batch_calls;
    int batch_len; // namespaces in the last exit_batch
};
call_log lg;

void log_add(const char *what)
{
    size_t len = strlen(lg.text);
    if (len + strlen(what) + 2 < sizeof(lg.text)) {
        if (len)
            strcat(lg.text, ",");
        strcat(lg.text, what);
    }
}

template <int N> int rec_init(struct net *net)
{
    if (net != lg.target)
        return 0;
    char what[8] = {'i', (char)('0' + N), 0};
    log_add(what);
    return lg.fail_init_of == N ? -ENOSPC : 0;
}

template <int N> void rec_exit(struct net *net)
{
    if (net != lg.target)
        return;
    char what[8] = {'x', (char)('0' + N), 0};
    log_add(what);
}

template <int N> void rec_exit_batch(struct list_head *list)
{
    struct net *net;
    int n = 0;
    bool mine = false;
    list_for_each_entry(net, list, exit_list)
    {
        n++;
        mine |= net == lg.target;
    }
    if (!mine)
        return;
    lg.exit_batch_calls++;
    lg.batch_len = n;
    char what[8] = {'b', (char)('0' + N), 0};
    log_add(what);
}

template <int N> struct pernet_operations make_rec()
{
    struct pernet_operations ops;
    ops.init = rec_init<N>;
    ops.exit = rec_exit<N>;
    ops.exit_batch = N == 1 ? rec_exit_batch<N> : nullptr;
    return ops;
}

void log_reset(struct net *target, int fail_of)
{
    memset(&lg, 0, sizeof(lg));
    lg.target = target;
    lg.fail_init_of = fail_of;
}

int count_nets()
{
    int n = 0;
    struct net *net;
    rtnl_lock();
    for_each_net(net) n++;
    rtnl_unlock();
    return n;
}

bool net_listed(struct net *target)
{
    bool found = false;
    struct net *net;
    rtnl_lock();
    for_each_net(net) found |= net == target;
    rtnl_unlock();
    return found;
}

// Creation runs the records with the new namespace as target: the target
// is only known once it exists, so the records look at "the newest".
struct net *new_net()
{
    return copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
}

// A target the records recognise before copy_net_ns returns it: the
// first namespace they see that is not the initial one.
int probe_init(struct net *net)
{
    if (net != &init_net && !lg.target)
        lg.target = net;
    return 0;
}

void records_run_subsystems_first(ktest *t)
{
    struct pernet_operations probe;
    probe.init = probe_init;
    struct pernet_operations s1 = make_rec<1>(), d1 = make_rec<2>(), s2 = make_rec<3>(), d2 = make_rec<4>();
    log_reset(nullptr, 0);
    KT_EXPECT_EQ(t, register_pernet_subsys(&probe), 0);
    KT_EXPECT_EQ(t, register_pernet_subsys(&s1), 0);
    KT_EXPECT_EQ(t, register_pernet_device(&d1), 0);
    KT_EXPECT_EQ(t, register_pernet_subsys(&s2), 0);
    KT_EXPECT_EQ(t, register_pernet_device(&d2), 0);
    int before = count_nets();

    // The probe is the last subsystem record before s1, so it names the
    // new namespace before s1 runs.
    struct net *net = new_net();
    KT_EXPECT(t, !IS_ERR(net));
    if (!IS_ERR(net)) {
        KT_EXPECT(t, lg.target == net);
        KT_EXPECT_STREQ(t, lg.text, "i1,i3,i2,i4");
        KT_EXPECT(t, net_listed(net));
        KT_EXPECT_EQ(t, count_nets(), before + 1);
        KT_EXPECT_EQ(t, atomic_read(&net->count), 1);
        // 1 at set-up, advanced once by its loopback device's registration.
        KT_EXPECT_EQ(t, net->dev_base_seq, 2u);
        KT_EXPECT(t, net->proc_inum != 0 && net->proc_inum != init_net.proc_inum);
        lg.text[0] = 0;
        put_net(net);
        net_ns_barrier();
        KT_EXPECT_STREQ(t, lg.text, "x4,x2,x3,x1,b1");
        KT_EXPECT_EQ(t, lg.batch_len, 1);
        KT_EXPECT_EQ(t, count_nets(), before);
    }
    lg.target = nullptr;
    unregister_pernet_device(&d2);
    unregister_pernet_subsys(&s2);
    unregister_pernet_device(&d1);
    unregister_pernet_subsys(&s1);
    unregister_pernet_subsys(&probe);
}

void failing_init_undoes_earlier_records(ktest *t)
{
    struct pernet_operations probe;
    probe.init = probe_init;
    struct pernet_operations s1 = make_rec<1>(), s2 = make_rec<3>(), d1 = make_rec<2>();
    log_reset(nullptr, 3);
    register_pernet_subsys(&probe);
    register_pernet_subsys(&s1);
    register_pernet_subsys(&s2);
    register_pernet_device(&d1);
    int before = count_nets();

    struct net *net = new_net();
    KT_EXPECT(t, IS_ERR(net));
    KT_EXPECT_EQ(t, PTR_ERR(net), -ENOSPC);
    // s2 failed: only s1 is undone, d1 never ran.
    KT_EXPECT_STREQ(t, lg.text, "i1,i3,x1,b1");
    KT_EXPECT_EQ(t, lg.batch_len, 1);
    KT_EXPECT_EQ(t, count_nets(), before);
    lg.target = nullptr;
    unregister_pernet_device(&d1);
    unregister_pernet_subsys(&s2);
    unregister_pernet_subsys(&s1);
    unregister_pernet_subsys(&probe);
}

// A record registered while namespaces exist runs on each; failing on
// the third, it is undone on the first two and its id is released.
struct net *late_fail_on;
int late_inits;
int late_exits;
int late_batches;
int late_init(struct net *net)
{
    if (net == late_fail_on)
        return -EDOM;
    late_inits++;
    return 0;
}
void late_exit(struct net *) { late_exits++; }
void late_exit_batch(struct list_head *) { late_batches++; }

struct blk {
    int value;
};
int late_id;

void late_registration_is_undone(ktest *t)
{
    struct net *a = new_net();
    struct net *b = new_net();
    KT_EXPECT(t, !IS_ERR(a) && !IS_ERR(b));
    if (IS_ERR(a) || IS_ERR(b))
        return;
    // List order: init_net first, then older namespaces before newer ones.
    late_fail_on = b;
    late_inits = late_exits = late_batches = 0;
    struct pernet_operations late;
    late.init = late_init;
    late.exit = late_exit;
    late.exit_batch = late_exit_batch;
    late.id = &late_id;
    late.size = sizeof(struct blk);
    int nets = count_nets();
    KT_EXPECT_EQ(t, register_pernet_subsys(&late), -EDOM);
    KT_EXPECT_EQ(t, late_inits, nets - 1);
    KT_EXPECT_EQ(t, late_exits, nets - 1);
    KT_EXPECT_EQ(t, late_batches, 1);
    int failed_id = late_id;

    // Now it succeeds everywhere, with the released id and zeroed,
    // separate blocks.
    late_fail_on = nullptr;
    KT_EXPECT_EQ(t, register_pernet_subsys(&late), 0);
    KT_EXPECT_EQ(t, late_id, failed_id);
    auto *ba = static_cast<struct blk *>(net_generic(a, late_id));
    auto *bb = static_cast<struct blk *>(net_generic(b, late_id));
    auto *bi = static_cast<struct blk *>(net_generic(&init_net, late_id));
    KT_EXPECT(t, ba && bb && bi && ba != bb && bb != bi);
    if (ba && bb) {
        KT_EXPECT_EQ(t, ba->value + bb->value, 0);
        ba->value = 7;
        KT_EXPECT_EQ(t, bb->value, 0);
    }
    // A namespace made now gets its block at creation.
    struct net *c = new_net();
    KT_EXPECT(t, !IS_ERR(c) && net_generic(c, late_id) != nullptr);

    late_exits = 0;
    put_net(a);
    put_net(b);
    if (!IS_ERR(c))
        put_net(c);
    net_ns_barrier();
    KT_EXPECT_EQ(t, late_exits, IS_ERR(c) ? 2 : 3);
    unregister_pernet_subsys(&late);
}

void second_namespace_has_own_somaxconn(ktest *t)
{
    int saved = init_net.core.sysctl_somaxconn;
    KT_EXPECT_EQ(t, saved, 128);
    init_net.core.sysctl_somaxconn = 300;
    struct net *net = new_net();
    KT_EXPECT(t, !IS_ERR(net));
    if (!IS_ERR(net)) {
        KT_EXPECT_EQ(t, net->core.sysctl_somaxconn, 128);
        KT_EXPECT(t, net->core.sysctl_hdr && net->core.sysctl_hdr != init_net.core.sysctl_hdr);
        KT_EXPECT(t, net->proc_net && net->proc_net != init_net.proc_net && net->proc_net_stat);
        // A reference taken while it lives keeps it listed.
        struct net *held = maybe_get_net(net);
        KT_EXPECT(t, held == net);
        put_net(net);
        net_ns_barrier();
        KT_EXPECT(t, net_listed(net));
        put_net(held);
        net_ns_barrier();
        KT_EXPECT(t, !net_listed(net));
    }
    init_net.core.sysctl_somaxconn = saved;
}

// /proc/net/dev as the current task sees it from its namespace.  The
// text, NUL-terminated, in a buffer the caller frees; none on failure.
struct file *open_proc_net_dev()
{
    struct vfsmount *proc = init_pid_ns.proc_mnt;
    if (!proc)
        return static_cast<struct file *>(ERR_PTR(-ENOENT));
    return file_open_root(proc->mnt_root, proc, "net/dev", O_RDONLY);
}

char *read_proc_net_dev()
{
    struct file *f = open_proc_net_dev();
    if (IS_ERR(f))
        return nullptr;
    char *text = static_cast<char *>(kzalloc(4096, GFP_KERNEL_CTX));
    if (text && kernel_read(f, 0, text, 4095) < 0) {
        kfree(text);
        text = nullptr;
    }
    fput(f);
    return text;
}

// Whether directory `dir` of sysfs has `name` tagged with namespace `ns`,
// and which node it is (reference dropped: only compared).
struct kernfs_node *sysfs_node(struct kernfs_node *dir, const char *name, const void *ns)
{
    struct kernfs_node *kn = kernfs_find_and_get_ns(dir, name, ns);
    if (kn)
        kernfs_put(kn);
    return kn;
}

void second_namespace_has_own_lo(ktest *t)
{
    // A device of the initial namespace that the new one must not show.
    struct net_device *eth = testeth_create();
    KT_EXPECT(t, eth != nullptr);
    char *outside = read_proc_net_dev();
    KT_EXPECT(t, outside != nullptr);
    if (outside) {
        KT_EXPECT(t, strstr(outside, "    lo:") != nullptr);
        KT_EXPECT(t, !eth || strstr(outside, eth->name) != nullptr);
        kfree(outside);
    }

    // The initial namespace's file stays open across the move: the name
    // it was opened by must not stand for the new namespace's file.
    struct file *held = open_proc_net_dev();
    KT_EXPECT(t, !IS_ERR(held));

    // The task enters a namespace of its own, as unshare(CLONE_NEWNET).
    struct nsproxy *old = current->nsproxy, *inside = nullptr;
    KT_EXPECT_EQ(t, unshare_nsproxy_namespaces(CLONE_NEWNET, &inside, nullptr, nullptr), 0);
    if (!inside) {
        if (!IS_ERR(held))
            fput(held);
        if (eth)
            testeth_destroy(eth);
        return;
    }
    struct net *net = get_net(inside->net_ns);
    KT_EXPECT(t, net != &init_net);
    get_nsproxy(old);
    switch_task_namespaces(current, inside);

    struct net_device *lo = net->loopback_dev, *init_lo = init_net.loopback_dev;
    KT_EXPECT(t, lo && lo != init_lo);
    if (lo) {
        KT_EXPECT_EQ(t, lo->ifindex, 1);
        KT_EXPECT_STREQ(t, lo->name, "lo");
        KT_EXPECT(t, __dev_get_by_index(net, 1) == lo);
        KT_EXPECT(t, __dev_get_by_name(net, "lo") == lo);
        KT_EXPECT(t, !eth || __dev_get_by_name(net, eth->name) == nullptr);

        // Each lo is its namespace's in /sys/devices/virtual/net and
        // /sys/class/net: same name, a node per namespace.
        struct kernfs_node *devices = lo->dev.kobj.sd ? lo->dev.kobj.sd->parent : nullptr;
        KT_EXPECT(t, devices != nullptr);
        if (devices) {
            KT_EXPECT(t, sysfs_node(devices, "lo", net) == lo->dev.kobj.sd);
            KT_EXPECT(t, sysfs_node(devices, "lo", &init_net) == init_lo->dev.kobj.sd);
        }
        struct kernfs_node *cls = lo->dev.class_->p->subsys.kobj.sd;
        struct kernfs_node *mine = sysfs_node(cls, "lo", net), *theirs = sysfs_node(cls, "lo", &init_net);
        KT_EXPECT(t, mine && theirs && mine != theirs);
        KT_EXPECT(t, !eth || sysfs_node(cls, eth->name, net) == nullptr);
        KT_EXPECT(t, !eth || sysfs_node(cls, eth->name, &init_net) != nullptr);
    }

    // Its /proc/net/dev lists its lo alone, with zero counters.
    char *text = read_proc_net_dev();
    KT_EXPECT(t, text != nullptr);
    if (text) {
        KT_EXPECT(t, strncmp(text, "Inter-|   Receive", 17) == 0);
        KT_EXPECT(t, strstr(text, "    lo:       0       0    0    0    0     0          0     "
                                  "    0        0       0    0    0    0     0       0          0\n") != nullptr);
        KT_EXPECT(t, !eth || strstr(text, eth->name) == nullptr);
        kfree(text);
    }

    // Back out; the last reference hands the namespace to the "netns"
    // work, which frees it.
    switch_task_namespaces(current, old);
    if (!IS_ERR(held))
        fput(held);
    KT_EXPECT(t, net_listed(net));
    put_net(net);
    net_ns_barrier();
    KT_EXPECT(t, !net_listed(net));
    if (eth)
        testeth_destroy(eth);
}

void clone_flag_decides(ktest *t)
{
    int count = atomic_read(&init_net.count);
    struct net *same = copy_net_ns(CLONE_NEWUTS, &init_user_ns, &init_net);
    KT_EXPECT(t, same == &init_net);
    KT_EXPECT_EQ(t, atomic_read(&init_net.count), count + 1);
    put_net(same);
    KT_EXPECT_EQ(t, atomic_read(&init_net.count), count);
}

void rtnl_lock_states(ktest *t)
{
    KT_EXPECT(t, !rtnl_is_locked());
    rtnl_lock();
    KT_EXPECT(t, rtnl_is_locked());
    KT_EXPECT_EQ(t, rtnl_trylock(), 0);
    ASSERT_RTNL();
    __rtnl_unlock();
    KT_EXPECT_EQ(t, rtnl_trylock(), 1);
    rtnl_unlock();
    KT_EXPECT(t, !rtnl_is_locked());
    ktest_capture_begin();
    ASSERT_RTNL();
    const char *out = ktest_capture_end();
    KT_EXPECT(t, out && strstr(out, "RTNL: assertion failed at ") && strstr(out, "netns_ktest.cpp ("));
}

} // namespace

KTEST_SUITE(netns, KTEST_CASE(records_run_subsystems_first), KTEST_CASE(failing_init_undoes_earlier_records),
            KTEST_CASE(late_registration_is_undone), KTEST_CASE(second_namespace_has_own_somaxconn),
            KTEST_CASE(second_namespace_has_own_lo),
            KTEST_CASE(clone_flag_decides), KTEST_CASE(rtnl_lock_states));
