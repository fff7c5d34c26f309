// A test network device with DCB operations (test builds only): one
// Ethernet-like device "dcbt%d" whose `dcbnl_ops` keep a small state table,
// as a driver's firmware would: DCB and PFC state, DCBX mode, per-priority
// PFC, both directions' priority groups, numbers of classes, the IEEE
// ETS, PFC and maximum-rate records.  Application priorities are left to
// the system table (no application operations).  The capability getter
// knows PG and PFC only; the class-number setter refuses more than 8
// classes; the ETS setter refuses a `willing` above 1; the DCBX setter
// refuses a mode without a version bit (result 1) — the requests' error
// paths through a driver.
//
// Every operation runs under the RTNL, so the table needs no lock of its
// own.
#include <tovix/dcbnl.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/module.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct tc_cfg {
    u8 prio, pgid, bw_pct, up_map;
};

struct dcbt_table {
    u8 state, pfc_state, dcbx;
    u8 pfc_cfg[8];
    struct tc_cfg tc[2][8]; // transmit, receive
    u8 bw[2][8];
    u8 numtcs[2]; // PG, PFC
    struct ieee_ets ets;
    struct ieee_pfc pfc;
    struct ieee_maxrate maxrate;
};

constinit dcbt_table table = {.dcbx = DCB_CAP_DCBX_HOST | DCB_CAP_DCBX_VER_IEEE, .numtcs = {8, 8}};
constexpr u8 PERM_ADDR[6] = {0x02, 0xDC, 0xB0, 0x00, 0x00, 0x01};
struct net_device *dcbt_dev;

int getets(struct net_device *, struct ieee_ets *e)
{
    *e = table.ets;
    return 0;
}
int setets(struct net_device *, struct ieee_ets *e)
{
    if (e->willing > 1)
        return -EINVAL;
    table.ets = *e;
    return 0;
}
int getmaxrate(struct net_device *, struct ieee_maxrate *m)
{
    *m = table.maxrate;
    return 0;
}
int setmaxrate(struct net_device *, struct ieee_maxrate *m)
{
    table.maxrate = *m;
    return 0;
}
int getpfc(struct net_device *, struct ieee_pfc *p)
{
    *p = table.pfc;
    return 0;
}
int setpfc(struct net_device *, struct ieee_pfc *p)
{
    table.pfc = *p;
    return 0;
}
u8 getstate(struct net_device *) { return table.state; }
u8 setstate(struct net_device *, u8 s)
{
    table.state = s;
    return 0;
}
void getpermhwaddr(struct net_device *, u8 *addr) { memcpy(addr, PERM_ADDR, sizeof(PERM_ADDR)); }

template <int DIR> void settc(struct net_device *, int tc, u8 prio, u8 pgid, u8 bw_pct, u8 up_map)
{
    table.tc[DIR][tc] = {prio, pgid, bw_pct, up_map};
}
template <int DIR> void setbw(struct net_device *, int id, u8 pct) { table.bw[DIR][id] = pct; }
template <int DIR> void gettc(struct net_device *, int tc, u8 *prio, u8 *pgid, u8 *bw_pct, u8 *up_map)
{
    const struct tc_cfg &c = table.tc[DIR][tc];
    *prio = c.prio;
    *pgid = c.pgid;
    *bw_pct = c.bw_pct;
    *up_map = c.up_map;
}
template <int DIR> void getbw(struct net_device *, int id, u8 *pct) { *pct = table.bw[DIR][id]; }

void setpfccfg(struct net_device *, int prio, u8 v) { table.pfc_cfg[prio] = v; }
void getpfccfg(struct net_device *, int prio, u8 *v) { *v = table.pfc_cfg[prio]; }

u8 getcap(struct net_device *, int cap, u8 *v)
{
    if (cap == DCB_CAP_ATTR_PG || cap == DCB_CAP_ATTR_PFC) {
        *v = 1;
        return 0;
    }
    return 1;
}

int getnumtcs(struct net_device *, int kind, u8 *v)
{
    *v = table.numtcs[kind - DCB_NUMTCS_ATTR_PG];
    return 0;
}
int setnumtcs(struct net_device *, int kind, u8 v)
{
    if (v > 8)
        return -EINVAL;
    table.numtcs[kind - DCB_NUMTCS_ATTR_PG] = v;
    return 0;
}
u8 getpfcstate(struct net_device *) { return table.pfc_state; }
void setpfcstate(struct net_device *, u8 s) { table.pfc_state = s; }
u8 getdcbx(struct net_device *) { return table.dcbx; }
u8 setdcbx(struct net_device *, u8 mode)
{
    if (!(mode & (DCB_CAP_DCBX_VER_CEE | DCB_CAP_DCBX_VER_IEEE)))
        return 1;
    table.dcbx = mode;
    return 0;
}

constinit const struct dcbnl_rtnl_ops dcbt_ops = {
    .ieee_getets = getets,
    .ieee_setets = setets,
    .ieee_getmaxrate = getmaxrate,
    .ieee_setmaxrate = setmaxrate,
    .ieee_getpfc = getpfc,
    .ieee_setpfc = setpfc,
    .getstate = getstate,
    .setstate = setstate,
    .getpermhwaddr = getpermhwaddr,
    .setpgtccfgtx = settc<0>,
    .setpgbwgcfgtx = setbw<0>,
    .setpgtccfgrx = settc<1>,
    .setpgbwgcfgrx = setbw<1>,
    .getpgtccfgtx = gettc<0>,
    .getpgbwgcfgtx = getbw<0>,
    .getpgtccfgrx = gettc<1>,
    .getpgbwgcfgrx = getbw<1>,
    .setpfccfg = setpfccfg,
    .getpfccfg = getpfccfg,
    .getcap = getcap,
    .getnumtcs = getnumtcs,
    .setnumtcs = setnumtcs,
    .getpfcstate = getpfcstate,
    .setpfcstate = setpfcstate,
    .getdcbx = getdcbx,
    .setdcbx = setdcbx,
};

netdev_tx_t dcbt_xmit(struct sk_buff *skb, struct net_device *)
{
    consume_skb(skb);
    return NETDEV_TX_OK;
}

constinit const struct net_device_ops dcbt_netdev_ops = {.ndo_start_xmit = dcbt_xmit};

void dcbt_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &dcbt_netdev_ops;
    dev->dcbnl_ops = &dcbt_ops;
    memcpy(dev->dev_addr, PERM_ADDR, sizeof(PERM_ADDR));
}

int dcbt_init(void)
{
    struct net_device *dev = alloc_netdev(0, "dcbt%d", dcbt_setup);
    if (!dev)
        return -ENOMEM;
    int err = register_netdev(dev);
    if (err) {
        free_netdev(dev);
        return err;
    }
    dcbt_dev = dev;
    return 0;
}

void dcbt_exit(void)
{
    unregister_netdev(dcbt_dev);
    free_netdev(dcbt_dev);
}

} // namespace

module_init(dcbt_init);
module_exit(dcbt_exit);
