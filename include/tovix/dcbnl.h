// DCB configuration over route Netlink, for drivers: the operations a
// driver offers (`dcbnl_ops` of its device), the system-wide application
// priority table a driver may keep its entries in, and the notifications.
//
// Every operation is optional: a request that needs a missing one answers
// -EOPNOTSUPP.  Operations are called under the RTNL; the table under
// `dcb_lock` (a plain spin lock), never held across a driver call except
// `getdcbx`, which must not sleep.
#pragma once

#include <tovix/netdevice.h>
#include <tovix/notifier.h>
#include <tovix/types.h>
#include <uapi/tovix/dcbnl.h>

struct dcbnl_rtnl_ops {
    // IEEE 802.1Qaz objects.
    int (*ieee_getets)(struct net_device *, struct ieee_ets *);
    int (*ieee_setets)(struct net_device *, struct ieee_ets *);
    int (*ieee_getmaxrate)(struct net_device *, struct ieee_maxrate *);
    int (*ieee_setmaxrate)(struct net_device *, struct ieee_maxrate *);
    int (*ieee_getpfc)(struct net_device *, struct ieee_pfc *);
    int (*ieee_setpfc)(struct net_device *, struct ieee_pfc *);
    int (*ieee_getapp)(struct net_device *, struct dcb_app *);
    int (*ieee_setapp)(struct net_device *, struct dcb_app *);
    int (*ieee_delapp)(struct net_device *, struct dcb_app *);
    int (*ieee_peer_getets)(struct net_device *, struct ieee_ets *);
    int (*ieee_peer_getpfc)(struct net_device *, struct ieee_pfc *);

    // The older CEE form.
    u8 (*getstate)(struct net_device *);
    u8 (*setstate)(struct net_device *, u8);
    void (*getpermhwaddr)(struct net_device *, u8 *);
    void (*setpgtccfgtx)(struct net_device *, int tc, u8 prio, u8 pgid, u8 bw_pct, u8 up_map);
    void (*setpgbwgcfgtx)(struct net_device *, int id, u8 pct);
    void (*setpgtccfgrx)(struct net_device *, int tc, u8 prio, u8 pgid, u8 bw_pct, u8 up_map);
    void (*setpgbwgcfgrx)(struct net_device *, int id, u8 pct);
    void (*getpgtccfgtx)(struct net_device *, int tc, u8 *prio, u8 *pgid, u8 *bw_pct, u8 *up_map);
    void (*getpgbwgcfgtx)(struct net_device *, int id, u8 *pct);
    void (*getpgtccfgrx)(struct net_device *, int tc, u8 *prio, u8 *pgid, u8 *bw_pct, u8 *up_map);
    void (*getpgbwgcfgrx)(struct net_device *, int id, u8 *pct);
    void (*setpfccfg)(struct net_device *, int prio, u8 value);
    void (*getpfccfg)(struct net_device *, int prio, u8 *value);
    u8 (*setall)(struct net_device *);
    u8 (*getcap)(struct net_device *, int cap, u8 *value);       // non-zero: no such capability
    int (*getnumtcs)(struct net_device *, int kind, u8 *value);
    int (*setnumtcs)(struct net_device *, int kind, u8 value);
    u8 (*getpfcstate)(struct net_device *);
    void (*setpfcstate)(struct net_device *, u8);
    void (*getbcncfg)(struct net_device *, int attr, u32 *value);
    void (*setbcncfg)(struct net_device *, int attr, u32 value);
    void (*getbcnrp)(struct net_device *, int prio, u8 *value);
    void (*setbcnrp)(struct net_device *, int prio, u8 value);
    int (*setapp)(struct net_device *, u8 idtype, u16 id, u8 priority);
    int (*getapp)(struct net_device *, u8 idtype, u16 id);       // the priority, or a negative error
    u8 (*getfeatcfg)(struct net_device *, int feature, u8 *value); // non-zero: failure
    u8 (*setfeatcfg)(struct net_device *, int feature, u8 value);
    u8 (*getdcbx)(struct net_device *);
    u8 (*setdcbx)(struct net_device *, u8);
    int (*peer_getappinfo)(struct net_device *, struct dcb_peer_app_info *, u16 *count);
    int (*peer_getapptable)(struct net_device *, struct dcb_app *);
    int (*cee_peer_getpg)(struct net_device *, struct cee_pg *);
    int (*cee_peer_getpfc)(struct net_device *, struct cee_pfc *);
};

// An entry of the application table.
struct dcb_app_type {
    int ifindex;
    struct dcb_app app;
    struct list_head list;
    u8 dcbx;
};

// The application table's notifier event; `v` is the `dcb_app_type` of
// the change.
constexpr unsigned long DCB_APP_EVENT = 1;

extern "C" {

u8 dcb_getapp(struct net_device *dev, struct dcb_app *app);
int dcb_setapp(struct net_device *dev, struct dcb_app *new_app);
u8 dcb_ieee_getapp_mask(struct net_device *dev, struct dcb_app *app);
int dcb_ieee_setapp(struct net_device *dev, struct dcb_app *new_app);
int dcb_ieee_delapp(struct net_device *dev, struct dcb_app *del);
int dcbnl_ieee_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid);
int dcbnl_cee_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid);
int register_dcbevent_notifier(struct notifier_block *nb);
int unregister_dcbevent_notifier(struct notifier_block *nb);
int call_dcbevent_notifiers(unsigned long val, void *v);

} // extern "C"
