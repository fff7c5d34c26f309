// The ethtool command interface over the test Ethernet device with a test
// operation table: the privilege rule and the begin/complete bracket,
// driver information, EEPROM chunking, features and the old flags word,
// string sets, identify, dumps, indirection tables, the permanent address
// and faults on the caller's records.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/ethtool.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/wait_opts.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/wait.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/if.h>

#include "testeth.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr netdev_features_t F(int bit) { return netif_f(bit); }

// What the test driver saw and what it answers.
struct test_driver {
    int begins, completes;
    int begin_result;
    bool settings_zeroed;
    // EEPROM reads: each chunk's offset and length.
    u32 ee_offset[8], ee_len[8];
    int ee_calls;
    int ee_fail_at; // the read (1-based) that fails with -EIO, 0: none
    // Identify.
    int phys_id_active_result;
    int phys_id_step_result;
    int phys_states[16];
    int nr_states;
    volatile bool active_seen;
    // Indirection.
    u32 indir[8];
    u32 dump_len;
};
test_driver drv;

constexpr int EEPROM_LEN = 20000;
constexpr int REGS_LEN = 10;

int t_begin(struct net_device *)
{
    drv.begins++;
    return drv.begin_result;
}
void t_complete(struct net_device *) { drv.completes++; }

int t_get_settings(struct net_device *, struct ethtool_cmd *cmd)
{
    const u8 *p = (const u8 *)cmd;
    bool zero = cmd->cmd == ETHTOOL_GSET;
    for (size_t i = sizeof(cmd->cmd); i < sizeof(*cmd); i++)
        zero = zero && p[i] == 0;
    drv.settings_zeroed = zero;
    cmd->speed = 1000;
    cmd->duplex = 1;
    return 0;
}

void t_get_drvinfo(struct net_device *, struct ethtool_drvinfo *info)
{
    strlcpy(info->driver, "testeth", sizeof(info->driver));
    strlcpy(info->version, "1.0", sizeof(info->version));
}

int t_get_sset_count(struct net_device *, int sset)
{
    switch (sset) {
    case ETH_SS_TEST:
        return 3;
    case ETH_SS_STATS:
        return 2;
    default:
        return -EOPNOTSUPP;
    }
}

void t_get_strings(struct net_device *, u32 sset, u8 *data)
{
    if (sset == ETH_SS_STATS) {
        strlcpy((char *)data, "rx_frames", ETH_GSTRING_LEN);
        strlcpy((char *)data + ETH_GSTRING_LEN, "tx_frames", ETH_GSTRING_LEN);
    }
}

void t_get_stats(struct net_device *, struct ethtool_stats *, u64 *data)
{
    data[0] = 11;
    data[1] = 22;
}

int t_get_regs_len(struct net_device *) { return REGS_LEN; }
void t_get_regs(struct net_device *, struct ethtool_regs *regs, void *buf)
{
    regs->version = 7;
    for (int i = 0; i < REGS_LEN; i++)
        ((u8 *)buf)[i] = (u8)(0xa0 + i);
}

void t_get_wol(struct net_device *, struct ethtool_wolinfo *wol) { wol->supported = 1; }

int t_get_eeprom_len(struct net_device *) { return EEPROM_LEN; }
int t_get_eeprom(struct net_device *, struct ethtool_eeprom *ee, u8 *data)
{
    int n = drv.ee_calls++;
    if (n < 8) {
        drv.ee_offset[n] = ee->offset;
        drv.ee_len[n] = ee->len;
    }
    if (drv.ee_fail_at == n + 1)
        return -EIO;
    for (u32 i = 0; i < ee->len; i++)
        data[i] = (u8)(ee->offset + i);
    return 0;
}

int t_set_phys_id(struct net_device *, enum ethtool_phys_id_state state)
{
    if (drv.nr_states < 16)
        drv.phys_states[drv.nr_states++] = state;
    if (state == ETHTOOL_ID_ACTIVE) {
        __atomic_store_n(&drv.active_seen, true, __ATOMIC_RELEASE);
        return drv.phys_id_active_result;
    }
    if (state == ETHTOOL_ID_ON || state == ETHTOOL_ID_OFF)
        return drv.phys_id_step_result;
    return 0;
}

int t_get_rxnfc(struct net_device *, struct ethtool_rxnfc *info, u32 *)
{
    if (info->cmd != ETHTOOL_GRXRINGS)
        return -EOPNOTSUPP;
    info->data = 4;
    return 0;
}
u32 t_get_rxfh_indir_size(struct net_device *) { return 8; }
int t_get_rxfh(struct net_device *, u32 *indir, u8 *)
{
    if (indir)
        memcpy(indir, drv.indir, sizeof(drv.indir));
    return 0;
}
int t_set_rxfh(struct net_device *, const u32 *indir, const u8 *)
{
    if (indir)
        memcpy(drv.indir, indir, sizeof(drv.indir));
    return 0;
}

int t_get_dump_flag(struct net_device *, struct ethtool_dump *dump)
{
    dump->len = drv.dump_len;
    dump->flag = 1;
    return 0;
}
int t_get_dump_data(struct net_device *, struct ethtool_dump *, void *buf)
{
    for (u32 i = 0; i < drv.dump_len; i++)
        ((u8 *)buf)[i] = (u8)i;
    return 0;
}

const struct ethtool_ops test_ops = {
    .get_settings = t_get_settings,
    .get_drvinfo = t_get_drvinfo,
    .get_regs_len = t_get_regs_len,
    .get_regs = t_get_regs,
    .get_wol = t_get_wol,
    .get_link = ethtool_op_get_link,
    .get_eeprom_len = t_get_eeprom_len,
    .get_eeprom = t_get_eeprom,
    .get_strings = t_get_strings,
    .set_phys_id = t_set_phys_id,
    .get_ethtool_stats = t_get_stats,
    .begin = t_begin,
    .complete = t_complete,
    .get_sset_count = t_get_sset_count,
    .get_rxnfc = t_get_rxnfc,
    .get_rxfh_indir_size = t_get_rxfh_indir_size,
    .get_rxfh = t_get_rxfh,
    .set_rxfh = t_set_rxfh,
    .get_dump_flag = t_get_dump_flag,
    .get_dump_data = t_get_dump_data,
};

// A test device carrying `test_ops`, destroyed at scope end.
class test_dev {
public:
    explicit test_dev(ktest *t, const struct ethtool_ops *ops = &test_ops)
    {
        memset(&drv, 0, sizeof(drv));
        dev_ = testeth_create();
        KT_EXPECT(t, dev_ != nullptr);
        if (dev_ && ops)
            dev_->ethtool_ops = ops;
    }
    ~test_dev()
    {
        if (dev_)
            testeth_destroy(dev_);
    }
    test_dev(const test_dev &) = delete;
    test_dev &operator=(const test_dev &) = delete;
    struct net_device *get() const { return dev_; }
    explicit operator bool() const { return dev_ != nullptr; }

private:
    struct net_device *dev_ = nullptr;
};

// One SIOCETHTOOL request for `name` on the record `rec`, as the ioctl
// layer makes it (RTNL held).  The record is kernel memory: the address
// limit is raised around the call, unless `user_limit` asks for a user
// task's limit.
int ethtool_on(const char *name, void *rec, bool user_limit = false)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strlcpy(ifr.ifr_name, name, IFNAMSIZ);
    ifr.ifr_data = rec;
    mm_segment_t old = get_fs();
    set_fs(user_limit ? USER_DS : KERNEL_DS);
    rtnl_lock();
    int ret = dev_ethtool(&init_net, &ifr);
    rtnl_unlock();
    set_fs(old);
    return ret;
}
int ethtool(struct net_device *dev, void *rec) { return ethtool_on(dev->name, rec); }

// The same without CAP_NET_ADMIN.
int ethtool_unprivileged(struct net_device *dev, void *rec)
{
    struct cred *weak = prepare_creds();
    if (!weak)
        return -ENOMEM;
    cap_lower(weak->cap_effective, CAP_NET_ADMIN);
    const struct cred *old = override_creds(weak);
    int ret = ethtool(dev, rec);
    revert_creds(old);
    put_cred(weak);
    return ret;
}

// A record with room for `Tail` bytes of variable part after it.
template <typename Rec, size_t Tail>
struct rec_buf {
    alignas(8) u8 raw[sizeof(Rec) + Tail];
    Rec *operator->() { return (Rec *)raw; }
    Rec *get() { return (Rec *)raw; }
    u8 *tail() { return raw + sizeof(Rec); }
};

// ---- Cases.

// Reading link settings, driver information and statistics is open to
// anybody; registers, the EEPROM, wake-on-LAN and every number without a
// command need CAP_NET_ADMIN, refused before the driver's bracket.
void privilege_rule_and_bracket(ktest *t)
{
    test_dev d(t);
    if (!d)
        return;
    struct ethtool_cmd cmd = {ETHTOOL_GSET};
    KT_EXPECT_EQ(t, ethtool_unprivileged(d.get(), &cmd), 0);
    KT_EXPECT_EQ(t, cmd.speed, 1000);
    KT_EXPECT(t, drv.settings_zeroed);
    struct ethtool_drvinfo info = {ETHTOOL_GDRVINFO};
    KT_EXPECT_EQ(t, ethtool_unprivileged(d.get(), &info), 0);
    rec_buf<struct ethtool_stats, 2 * sizeof(u64)> stats = {};
    stats->cmd = ETHTOOL_GSTATS;
    KT_EXPECT_EQ(t, ethtool_unprivileged(d.get(), stats.get()), 0);
    KT_EXPECT_EQ(t, stats->n_stats, 2);
    KT_EXPECT_EQ(t, ((u64 *)stats.tail())[1], 22);
    KT_EXPECT_EQ(t, drv.begins, 3);
    KT_EXPECT_EQ(t, drv.completes, 3);

    const u32 admin_only[] = {ETHTOOL_GREGS, ETHTOOL_GEEPROM, ETHTOOL_GWOL, ETHTOOL_SSET, 0x00, 0x0d,
                              ETHTOOL_SRXNTUPLE, ETHTOOL_GRXNTUPLE, 0x48, 0xffffffff};
    for (u32 c : admin_only) {
        u32 rec[64] = {c};
        KT_EXPECT_EQ(t, ethtool_unprivileged(d.get(), rec), -EPERM);
    }
    KT_EXPECT_EQ(t, drv.begins, 3);

    // Privileged, the numbers without a command still pass the bracket.
    const u32 none[] = {0x00, 0x0d, ETHTOOL_SRXNTUPLE, ETHTOOL_GRXNTUPLE, 0x48};
    for (u32 c : none) {
        u32 rec[4] = {c};
        KT_EXPECT_EQ(t, ethtool(d.get(), rec), -EOPNOTSUPP);
    }
    KT_EXPECT_EQ(t, drv.begins, 8);
    KT_EXPECT_EQ(t, drv.completes, 8);

    // A failing begin ends the request before the command and complete.
    drv.begin_result = -EBUSY;
    struct ethtool_cmd again = {ETHTOOL_GSET};
    drv.settings_zeroed = false;
    KT_EXPECT_EQ(t, ethtool(d.get(), &again), -EBUSY);
    KT_EXPECT(t, !drv.settings_zeroed);
    KT_EXPECT_EQ(t, drv.completes, 8);
}

void lookup_and_faults(ktest *t)
{
    test_dev d(t);
    if (!d)
        return;
    struct ethtool_value v = {ETHTOOL_GLINK};
    KT_EXPECT_EQ(t, ethtool_on("nosuch0", &v), -ENODEV);
    // Kernel memory under the user limit: the command word cannot be read.
    KT_EXPECT_EQ(t, ethtool_on(d.get()->name, &v, true), -EFAULT);
    KT_EXPECT_EQ(t, drv.begins, 0);

    // A record whose variable part runs off the end of a mapping: the
    // fixed part is read and written, the strings fault.
    u8 *page = (u8 *)vmalloc(PAGE_SIZE);
    KT_EXPECT(t, page != nullptr);
    if (!page)
        return;
    struct ethtool_gstrings *gs = (struct ethtool_gstrings *)(page + PAGE_SIZE - sizeof(struct ethtool_gstrings));
    gs->cmd = ETHTOOL_GSTRINGS;
    gs->string_set = ETH_SS_FEATURES;
    KT_EXPECT_EQ(t, ethtool(d.get(), gs), -EFAULT);
    KT_EXPECT_EQ(t, gs->len, NETDEV_FEATURE_COUNT);
    vfree(page);
}

void drvinfo_counts_and_fallback(ktest *t)
{
    {
        test_dev d(t);
        if (!d)
            return;
        struct ethtool_drvinfo info;
        memset(&info, 0x5a, sizeof(info));
        info.cmd = ETHTOOL_GDRVINFO;
        KT_EXPECT_EQ(t, ethtool(d.get(), &info), 0);
        KT_EXPECT_STREQ(t, info.driver, "testeth");
        KT_EXPECT_EQ(t, info.testinfo_len, 3);
        KT_EXPECT_EQ(t, info.n_stats, 2);
        KT_EXPECT_EQ(t, info.n_priv_flags, 0); // the driver has no such set
        KT_EXPECT_EQ(t, info.regdump_len, REGS_LEN);
        KT_EXPECT_EQ(t, info.eedump_len, EEPROM_LEN);
        KT_EXPECT_EQ(t, info.reserved2[0], 0);
    }
    // No get_drvinfo and no parent device bound to a driver.
    test_dev plain(t, nullptr);
    if (!plain)
        return;
    struct ethtool_drvinfo info = {ETHTOOL_GDRVINFO};
    KT_EXPECT_EQ(t, ethtool(plain.get(), &info), -EOPNOTSUPP);
    // Without get_settings the link settings are not there either.
    struct ethtool_cmd cmd = {ETHTOOL_GSET};
    KT_EXPECT_EQ(t, ethtool(plain.get(), &cmd), -EOPNOTSUPP);
}

struct eeprom_req {
    rec_buf<struct ethtool_eeprom, 10000 + 16> b;
    struct ethtool_eeprom &ee() { return *b.get(); }
    u8 *data() { return b.tail(); }
};

void eeprom_reads_in_page_chunks(ktest *t)
{
    test_dev d(t);
    if (!d)
        return;
    eeprom_req *r = (eeprom_req *)kzalloc(sizeof(eeprom_req), GFP_KERNEL_CTX);
    KT_EXPECT(t, r != nullptr);
    if (!r)
        return;
    r->ee() = {ETHTOOL_GEEPROM, 0, 100, 10000};
    r->data()[10000] = 0xee;
    KT_EXPECT_EQ(t, ethtool(d.get(), r->b.get()), 0);
    KT_EXPECT_EQ(t, drv.ee_calls, 3);
    KT_EXPECT_EQ(t, drv.ee_offset[0], 100);
    KT_EXPECT_EQ(t, drv.ee_len[0], 4096);
    KT_EXPECT_EQ(t, drv.ee_offset[1], 4196);
    KT_EXPECT_EQ(t, drv.ee_len[1], 4096);
    KT_EXPECT_EQ(t, drv.ee_offset[2], 8292);
    KT_EXPECT_EQ(t, drv.ee_len[2], 1808);
    KT_EXPECT_EQ(t, r->ee().offset, 100);
    KT_EXPECT_EQ(t, r->ee().len, 10000);
    KT_EXPECT_EQ(t, r->data()[0], (u8)100);
    KT_EXPECT_EQ(t, r->data()[9999], (u8)(100 + 9999));
    KT_EXPECT_EQ(t, r->data()[10000], 0xee);

    // The second read fails: its error, and what arrived before it.
    drv.ee_calls = 0;
    drv.ee_fail_at = 2;
    r->ee() = {ETHTOOL_GEEPROM, 0, 100, 10000};
    KT_EXPECT_EQ(t, ethtool(d.get(), r->b.get()), -EIO);
    KT_EXPECT_EQ(t, drv.ee_calls, 2);
    KT_EXPECT_EQ(t, r->ee().len, 4096);
    KT_EXPECT_EQ(t, r->ee().offset, 100);

    // Empty, wrapping and past-the-end ranges read nothing.
    drv.ee_calls = 0;
    drv.ee_fail_at = 0;
    const struct {
        u32 offset, len;
    } bad[] = {{0, 0}, {100, 0xffffffff - 50}, {EEPROM_LEN - 10, 11}, {EEPROM_LEN, 1}};
    for (auto b : bad) {
        r->ee() = {ETHTOOL_GEEPROM, 0, b.offset, b.len};
        KT_EXPECT_EQ(t, ethtool(d.get(), r->b.get()), -EINVAL);
    }
    KT_EXPECT_EQ(t, drv.ee_calls, 0);
    kfree(r);
}

// Counts feature-change announcements for one device.
struct feat_watch {
    struct notifier_block nb;
    struct net_device *dev;
    int changes;
};
feat_watch watch;

int feat_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    if (event == NETDEV_EVT_FEAT_CHANGE && dev == watch.dev)
        watch.changes++;
    return 0;
}

struct features_req {
    u32 cmd, size;
    u32 words[8];
};

void features_words_and_results(ktest *t)
{
    test_dev d(t);
    if (!d)
        return;
    struct net_device *dev = d.get();
    memset(&watch, 0, sizeof(watch));
    watch.nb.notifier_call = feat_event;
    watch.dev = dev;
    register_netdevice_notifier(&watch.nb);

    rtnl_lock();
    dev->hw_features = F(NETIF_F_SG_BIT) | F(NETIF_F_TSO_BIT) | F(NETIF_F_RXHASH_BIT) | F(NETIF_F_LRO_BIT);
    // Hardware checksums stay on (not changeable), so TSO may be.
    dev->wanted_features = dev->features =
        F(NETIF_F_SG_BIT) | F(NETIF_F_TSO_BIT) | F(NETIF_F_LLTX_BIT) | F(NETIF_F_HW_CSUM_BIT);
    rtnl_unlock();

    // Two blocks; the caller's size limits how many are copied.
    features_req g = {ETHTOOL_GFEATURES, 2};
    KT_EXPECT_EQ(t, ethtool(dev, &g), 0);
    KT_EXPECT_EQ(t, g.size, 2);
    KT_EXPECT_EQ(t, g.words[0], (u32)dev->hw_features);        // available
    KT_EXPECT_EQ(t, g.words[4], (u32)(dev->hw_features >> 32)); // bit 33 is in block 1
    KT_EXPECT_EQ(t, g.words[2], (u32)dev->features);
    KT_EXPECT_EQ(t, g.words[3], 0x3400);
    KT_EXPECT_EQ(t, g.words[7], 0);
    features_req g1 = {ETHTOOL_GFEATURES, 1};
    memset(g1.words, 0x77, sizeof(g1.words));
    KT_EXPECT_EQ(t, ethtool(dev, &g1), 0);
    KT_EXPECT_EQ(t, g1.words[0], (u32)dev->hw_features);
    KT_EXPECT_EQ(t, g1.words[4], 0x77777777);

    // Setting: size must be 2; never-changeable and unnamed bits refused.
    features_req s = {ETHTOOL_SFEATURES, 1, {1, 0}};
    KT_EXPECT_EQ(t, ethtool(dev, &s), -EINVAL);
    s = {ETHTOOL_SFEATURES, 2, {1u << NETIF_F_VLAN_CHALLENGED_BIT, 0, 0, 0}};
    KT_EXPECT_EQ(t, ethtool(dev, &s), -EINVAL);
    s = {ETHTOOL_SFEATURES, 2, {0, 0, 1u << (44 - 32), 0}};
    KT_EXPECT_EQ(t, ethtool(dev, &s), -EINVAL);
    KT_EXPECT_EQ(t, watch.changes, 0);

    // TSO off (changeable) and highdma on (not): "unsupported", and only
    // the changeable bit moves.
    s = {ETHTOOL_SFEATURES, 2, {F(NETIF_F_TSO_BIT) | F(NETIF_F_HIGHDMA_BIT), F(NETIF_F_HIGHDMA_BIT), 0, 0}};
    KT_EXPECT_EQ(t, ethtool(dev, &s), ETHTOOL_F_UNSUPPORTED);
    KT_EXPECT(t, !(dev->features & F(NETIF_F_TSO_BIT)));
    KT_EXPECT(t, !(dev->features & F(NETIF_F_HIGHDMA_BIT)));
    KT_EXPECT(t, !(dev->wanted_features & F(NETIF_F_TSO_BIT)));
    KT_EXPECT_EQ(t, watch.changes, 1);

    // One-feature commands: only hardware-changeable bits.
    struct ethtool_value v = {ETHTOOL_GTSO, 7};
    KT_EXPECT_EQ(t, ethtool(dev, &v), 0);
    KT_EXPECT_EQ(t, v.data, 0);
    v = {ETHTOOL_STSO, 1};
    KT_EXPECT_EQ(t, ethtool(dev, &v), 0);
    KT_EXPECT(t, dev->features & F(NETIF_F_TSO_BIT));
    KT_EXPECT_EQ(t, watch.changes, 2);
    v = {ETHTOOL_SRXCSUM, 1};
    KT_EXPECT_EQ(t, ethtool(dev, &v), -EOPNOTSUPP);
    v = {ETHTOOL_GSG, 0};
    KT_EXPECT_EQ(t, ethtool(dev, &v), 0);
    KT_EXPECT_EQ(t, v.data, 1);

    // The old flags word.
    v = {ETHTOOL_SFLAGS, 0x1};
    KT_EXPECT_EQ(t, ethtool(dev, &v), -EINVAL);
    v = {ETHTOOL_SFLAGS, ETH_FLAG_TXVLAN};
    KT_EXPECT_EQ(t, ethtool(dev, &v), -EOPNOTSUPP); // none of it changeable
    v = {ETHTOOL_SFLAGS, ETH_FLAG_LRO | ETH_FLAG_NTUPLE};
    KT_EXPECT_EQ(t, ethtool(dev, &v), -EINVAL); // some of it changeable
    KT_EXPECT(t, !(dev->features & F(NETIF_F_LRO_BIT)));
    v = {ETHTOOL_SFLAGS, ETH_FLAG_LRO | ETH_FLAG_RXHASH};
    KT_EXPECT_EQ(t, ethtool(dev, &v), 0);
    v = {ETHTOOL_GFLAGS, 0};
    KT_EXPECT_EQ(t, ethtool(dev, &v), 0);
    KT_EXPECT_EQ(t, v.data, ETH_FLAG_LRO | ETH_FLAG_RXHASH);
    KT_EXPECT_EQ(t, watch.changes, 3);

    // Without LRO among the changeable bits, asking for it is refused.
    rtnl_lock();
    dev->hw_features &= ~F(NETIF_F_LRO_BIT);
    dev->wanted_features = dev->features = F(NETIF_F_SG_BIT);
    rtnl_unlock();
    v = {ETHTOOL_SFLAGS, ETH_FLAG_LRO};
    KT_EXPECT_EQ(t, ethtool(dev, &v), -EOPNOTSUPP);

    unregister_netdevice_notifier(&watch.nb);
}


void string_sets(ktest *t)
{
    test_dev d(t);
    if (!d)
        return;
    struct ethtool_gstrings *gs =
        (struct ethtool_gstrings *)kzalloc(sizeof(*gs) + 50 * ETH_GSTRING_LEN, GFP_KERNEL_CTX);
    KT_EXPECT(t, gs != nullptr);
    if (!gs)
        return;
    gs->cmd = ETHTOOL_GSTRINGS;
    gs->string_set = ETH_SS_FEATURES;
    KT_EXPECT_EQ(t, ethtool(d.get(), gs), 0);
    KT_EXPECT_EQ(t, gs->len, 44);
    const char *names = (const char *)gs->data;
    KT_EXPECT_STREQ(t, names, "tx-scatter-gather");
    KT_EXPECT_STREQ(t, names + 2 * ETH_GSTRING_LEN, "");
    KT_EXPECT_STREQ(t, names + 26 * ETH_GSTRING_LEN, "tx-udp_tnl-segmentation");
    KT_EXPECT_STREQ(t, names + 43 * ETH_GSTRING_LEN, "busy-poll");

    gs->string_set = ETH_SS_STATS;
    KT_EXPECT_EQ(t, ethtool(d.get(), gs), 0);
    KT_EXPECT_EQ(t, gs->len, 2);
    KT_EXPECT_STREQ(t, names + ETH_GSTRING_LEN, "tx_frames");
    gs->string_set = ETH_SS_PRIV_FLAGS;
    KT_EXPECT_EQ(t, ethtool(d.get(), gs), -EOPNOTSUPP);
    kfree(gs);

    // Sizes in bit order; sets without an answer leave the mask.
    rec_buf<struct ethtool_sset_info, 4 * sizeof(u32)> r = {};
    *r.get() = {ETHTOOL_GSSET_INFO, 99,
                (1ull << ETH_SS_FEATURES) | (1ull << ETH_SS_PRIV_FLAGS) | (1ull << ETH_SS_STATS) | (1ull << 40)};
    KT_EXPECT_EQ(t, ethtool(d.get(), r.get()), 0);
    KT_EXPECT_EQ(t, r->sset_mask, (1ull << ETH_SS_STATS) | (1ull << ETH_SS_FEATURES));
    KT_EXPECT_EQ(t, r->reserved, 0);
    const u32 *counts = (const u32 *)r.tail();
    KT_EXPECT_EQ(t, counts[0], 2);
    KT_EXPECT_EQ(t, counts[1], 44);
    // An empty mask answers nothing at all.
    rec_buf<struct ethtool_sset_info, 4 * sizeof(u32)> z = {};
    *z.get() = {ETHTOOL_GSSET_INFO, 99, 0};
    KT_EXPECT_EQ(t, ethtool(d.get(), z.get()), 0);
    KT_EXPECT_EQ(t, z->reserved, 99);
}

struct identify_run {
    struct net_device *dev;
    u32 seconds;
    int result;
};

int identify_task(void *arg)
{
    identify_run *r = (identify_run *)arg;
    struct ethtool_value id = {ETHTOOL_PHYS_ID, r->seconds};
    r->result = ethtool(r->dev, &id);
    return 0;
}

void identify_steps_and_exclusion(ktest *t)
{
    test_dev d(t);
    if (!d)
        return;
    // ON/OFF steps at 2 Hz for one second: four steps counting down.
    drv.phys_id_active_result = 2;
    struct ethtool_value id = {ETHTOOL_PHYS_ID, 1};
    KT_EXPECT_EQ(t, ethtool(d.get(), &id), 0);
    const int steps[] = {ETHTOOL_ID_ACTIVE, ETHTOOL_ID_ON, ETHTOOL_ID_OFF, ETHTOOL_ID_ON, ETHTOOL_ID_OFF,
                         ETHTOOL_ID_INACTIVE};
    KT_EXPECT_EQ(t, drv.nr_states, 6);
    for (int i = 0; i < 6 && i < drv.nr_states; i++)
        KT_EXPECT_EQ(t, drv.phys_states[i], steps[i]);

    // A failing step ends that second without sleeping; the seconds go on.
    drv.nr_states = 0;
    drv.phys_id_step_result = -EIO;
    id = {ETHTOOL_PHYS_ID, 3};
    KT_EXPECT_EQ(t, ethtool(d.get(), &id), -EIO);
    KT_EXPECT_EQ(t, drv.nr_states, 5); // ACTIVE, three failed ONs, INACTIVE

    // A failing ACTIVE is returned at once.
    drv.nr_states = 0;
    drv.phys_id_active_result = -ENODEV;
    KT_EXPECT_EQ(t, ethtool(d.get(), &id), -ENODEV);
    KT_EXPECT_EQ(t, drv.nr_states, 1);

    // The hardware blinks by itself until a signal; meanwhile a second
    // identification anywhere is refused.
    drv.nr_states = 0;
    drv.phys_id_active_result = 0;
    drv.phys_id_step_result = 0;
    __atomic_store_n(&drv.active_seen, false, __ATOMIC_RELEASE);
    // The waiter is a thread of its own, ended by a signal (so not a
    // ktask, whose end must be a clean exit).
    identify_run run = {d.get(), 0, 1};
    int pid = kernel_thread(identify_task, &run, CLONE_FS | CLONE_FILES | SIGCHLD);
    KT_EXPECT(t, pid > 0);
    if (pid <= 0)
        return;
    for (int i = 0; i < 20000 && !__atomic_load_n(&drv.active_seen, __ATOMIC_ACQUIRE); i++)
        msleep(1);
    KT_EXPECT(t, __atomic_load_n(&drv.active_seen, __ATOMIC_ACQUIRE));
    // The busy mark is set before the first request lets go of the RTNL,
    // which this one needs.
    struct ethtool_value second = {ETHTOOL_PHYS_ID, 1};
    KT_EXPECT_EQ(t, ethtool(d.get(), &second), -EBUSY);
    rcu_read_lock();
    struct task_struct *task = find_task_by_vpid(pid);
    if (task)
        do_send_sig_info(SIGKILL, SIGINFO_KERNEL, task, true);
    rcu_read_unlock();
    int status = 0;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, __WALL, nullptr), pid);
    KT_EXPECT_EQ(t, run.result, 0);
    KT_EXPECT_EQ(t, drv.nr_states, 2);
    KT_EXPECT_EQ(t, drv.phys_states[1], ETHTOOL_ID_INACTIVE);
    // And free again afterwards.
    drv.phys_id_active_result = -EAGAIN;
    KT_EXPECT_EQ(t, ethtool(d.get(), &second), -EAGAIN);
}


void dumps_and_registers(ktest *t)
{
    test_dev d(t);
    if (!d)
        return;
    drv.dump_len = 100;
    rec_buf<struct ethtool_dump, 128> r = {};
    r->cmd = ETHTOOL_GET_DUMP_DATA;
    KT_EXPECT_EQ(t, ethtool(d.get(), r.get()), -EFAULT); // len 0
    r->len = 40;
    r.tail()[40] = 0xdd;
    KT_EXPECT_EQ(t, ethtool(d.get(), r.get()), 0);
    KT_EXPECT_EQ(t, r->len, 40);
    KT_EXPECT_EQ(t, r.tail()[39], 39);
    KT_EXPECT_EQ(t, r.tail()[40], 0xdd);
    struct ethtool_dump f = {ETHTOOL_GET_DUMP_FLAG, 0, 0, 0};
    KT_EXPECT_EQ(t, ethtool(d.get(), &f), 0);
    KT_EXPECT_EQ(t, f.len, 100);
    KT_EXPECT_EQ(t, f.flag, 1);

    // Registers: the length is cut to the driver's.
    rec_buf<struct ethtool_regs, 32> regs = {};
    *regs.get() = {ETHTOOL_GREGS, 0, 32};
    regs.tail()[REGS_LEN] = 0x11;
    KT_EXPECT_EQ(t, ethtool(d.get(), regs.get()), 0);
    KT_EXPECT_EQ(t, regs->len, REGS_LEN);
    KT_EXPECT_EQ(t, regs->version, 7);
    KT_EXPECT_EQ(t, regs.tail()[REGS_LEN - 1], 0xa0 + REGS_LEN - 1);
    KT_EXPECT_EQ(t, regs.tail()[REGS_LEN], 0x11);
}

struct indir_req {
    u32 cmd, size;
    u32 table[8];
};

void indirection_tables(ktest *t)
{
    test_dev d(t);
    if (!d)
        return;
    indir_req r = {ETHTOOL_GRXFHINDIR, 0};
    KT_EXPECT_EQ(t, ethtool(d.get(), &r), 0);
    KT_EXPECT_EQ(t, r.size, 8);
    r = {ETHTOOL_GRXFHINDIR, 5};
    KT_EXPECT_EQ(t, ethtool(d.get(), &r), -EINVAL);
    KT_EXPECT_EQ(t, r.size, 8);

    // Size 0 resets to the spread over the four rings.
    memset(drv.indir, 0xff, sizeof(drv.indir));
    r = {ETHTOOL_SRXFHINDIR, 0};
    KT_EXPECT_EQ(t, ethtool(d.get(), &r), 0);
    for (u32 i = 0; i < 8; i++)
        KT_EXPECT_EQ(t, drv.indir[i], i % 4);
    // A ring that does not exist.
    r = {ETHTOOL_SRXFHINDIR, 8, {0, 1, 2, 3, 4, 0, 0, 0}};
    KT_EXPECT_EQ(t, ethtool(d.get(), &r), -EINVAL);
    KT_EXPECT_EQ(t, drv.indir[4], 0);
    r = {ETHTOOL_SRXFHINDIR, 8, {3, 3, 2, 2, 1, 1, 0, 0}};
    KT_EXPECT_EQ(t, ethtool(d.get(), &r), 0);
    indir_req g = {ETHTOOL_GRXFHINDIR, 8};
    KT_EXPECT_EQ(t, ethtool(d.get(), &g), 0);
    KT_EXPECT_EQ(t, g.table[0], 3);
    KT_EXPECT_EQ(t, g.table[7], 0);
}

// The combined record laid out with room for the device's table.
struct rxfh_req {
    u32 cmd, rss_context, indir_size, key_size, rsvd[2];
    u32 table[8];
};
static_assert(__builtin_offsetof(rxfh_req, table) == sizeof(ethtool_rxfh));

// Sizes first, then the table (the device has no key).
void hash_table_through_rss_record(ktest *t)
{
    test_dev d(t);
    if (!d)
        return;
    rxfh_req r = {ETHTOOL_GRSSH, 0, 0, 0, {0, 0}, {}};
    KT_EXPECT_EQ(t, ethtool(d.get(), &r), 0);
    KT_EXPECT_EQ(t, r.indir_size, 8);
    KT_EXPECT_EQ(t, r.key_size, 0);

    // Only the default context, no reserved bits, and the device's own sizes.
    const rxfh_req bad[] = {{ETHTOOL_GRSSH, 1, 0, 0, {0, 0}, {}},
                            {ETHTOOL_GRSSH, 0, 0, 0, {0, 1}, {}},
                            {ETHTOOL_SRSSH, 0, 8, 0, {1, 0}, {}},
                            {ETHTOOL_SRSSH, 0, 5, 0, {0, 0}, {}},
                            {ETHTOOL_SRSSH, 0, 8, 4, {0, 0}, {}}};
    for (const rxfh_req &b : bad) {
        r = b;
        KT_EXPECT_EQ(t, ethtool(d.get(), &r), -EINVAL);
    }

    r = {ETHTOOL_SRSSH, 0, 8, 0, {0, 0}, {1, 0, 3, 2, 1, 0, 3, 2}};
    KT_EXPECT_EQ(t, ethtool(d.get(), &r), 0);
    rxfh_req g = {ETHTOOL_GRSSH, 0, 8, 0, {0, 0}, {}};
    KT_EXPECT_EQ(t, ethtool(d.get(), &g), 0);
    for (u32 i = 0; i < 8; i++)
        KT_EXPECT_EQ(t, g.table[i], r.table[i]);
}

void address_link_and_time_stamping(ktest *t)
{
    test_dev d(t);
    if (!d)
        return;
    struct net_device *dev = d.get();
    memcpy(dev->perm_addr, dev->dev_addr, ETH_ALEN);
    rec_buf<struct ethtool_perm_addr, 32> pa = {};
    *pa.get() = {ETHTOOL_GPERMADDR, 5};
    KT_EXPECT_EQ(t, ethtool(dev, pa.get()), -ETOOSMALL);
    pa->size = 32;
    KT_EXPECT_EQ(t, ethtool(dev, pa.get()), 0);
    KT_EXPECT_EQ(t, pa->size, ETH_ALEN);
    KT_EXPECT_EQ(t, memcmp(pa.tail(), dev->dev_addr, ETH_ALEN), 0);

    // The link reads 1 only while the device runs and has carrier.
    struct ethtool_value v = {ETHTOOL_GLINK, 7};
    KT_EXPECT_EQ(t, ethtool(dev, &v), 0);
    KT_EXPECT_EQ(t, v.data, 0);
    rtnl_lock();
    int err = dev_open(dev);
    rtnl_unlock();
    KT_EXPECT_EQ(t, err, 0);
    v = {ETHTOOL_GLINK, 7};
    KT_EXPECT_EQ(t, ethtool(dev, &v), 0);
    KT_EXPECT_EQ(t, v.data, 1);

    // No driver answer: software receive stamps only.
    struct ethtool_ts_info ts = {ETHTOOL_GET_TS_INFO};
    KT_EXPECT_EQ(t, ethtool(dev, &ts), 0);
    KT_EXPECT_EQ(t, ts.so_timestamping, 0x18);
    KT_EXPECT_EQ(t, ts.phc_index, -1);
    // The helper drivers may install says transmit too.
    struct ethtool_ts_info helper = {};
    KT_EXPECT_EQ(t, ethtool_op_get_ts_info(dev, &helper), 0);
    KT_EXPECT_EQ(t, helper.so_timestamping, 0x1a);
}

} // namespace

KTEST_SUITE(ethtool, KTEST_CASE(privilege_rule_and_bracket), KTEST_CASE(lookup_and_faults),
            KTEST_CASE(drvinfo_counts_and_fallback), KTEST_CASE(eeprom_reads_in_page_chunks),
            KTEST_CASE(features_words_and_results), KTEST_CASE(string_sets),
            KTEST_CASE(identify_steps_and_exclusion), KTEST_CASE(dumps_and_registers),
            KTEST_CASE(indirection_tables), KTEST_CASE(hash_table_through_rss_record),
            KTEST_CASE(address_link_and_time_stamping));
