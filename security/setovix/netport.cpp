// Port labels, cached: a packet check asks for the SID of its (protocol,
// port) far more often than the policy changes, and the security server's
// answer takes its reader lock and walks the policy's port contexts.
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/netdevice.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>

#include "include/avc.h"
#include "include/hooks_net.h"
#include "include/netport.h"
#include "include/security.h"
#include "include/setovix.h"

namespace {

constexpr unsigned int STX_NETPORT_HASH_SIZE = 256;
constexpr unsigned int STX_NETPORT_HASH_BKT_LIMIT = 16;

struct stx_netport {
    struct netport_security_struct psec;
    struct list_head list;
    struct callback_head rcu;
};

struct stx_netport_bkt {
    unsigned int size;
    struct list_head list;
};

struct stx_netport_bkt stx_netport_hash[STX_NETPORT_HASH_SIZE];
DEFINE_SPINLOCK(stx_netport_lock);

unsigned int stx_netport_hashfn(u16 pnum) { return pnum & (STX_NETPORT_HASH_SIZE - 1); }

// Under RCU or the lock.
struct stx_netport *stx_netport_find(u8 protocol, u16 pnum)
{
    struct stx_netport *port;
    list_for_each_entry_rcu(port, &stx_netport_hash[stx_netport_hashfn(pnum)].list, list)
        if (port->psec.port == pnum && port->psec.protocol == protocol)
            return port;
    return nullptr;
}

int stx_netport_sid_slow(u8 protocol, u16 pnum, u32 *sid)
{
    spin_lock_bh(&stx_netport_lock);
    struct stx_netport *port = stx_netport_find(protocol, pnum);
    if (port) {
        *sid = port->psec.sid;
        spin_unlock_bh(&stx_netport_lock);
        return 0;
    }
    int ret = -ENOMEM;
    struct stx_netport *fresh = static_cast<struct stx_netport *>(kzalloc(sizeof(*fresh), GFP_ATOMIC_CTX));
    if (fresh) {
        ret = security_port_sid(protocol, pnum, sid);
        if (ret == 0) {
            fresh->psec.port = pnum;
            fresh->psec.protocol = protocol;
            fresh->psec.sid = *sid;
            struct stx_netport_bkt *bkt = &stx_netport_hash[stx_netport_hashfn(pnum)];
            struct list_head *old = stx_bucket_insert(&bkt->list, &bkt->size, &fresh->list, STX_NETPORT_HASH_BKT_LIMIT);
            if (old) {
                struct stx_netport *gone = list_entry(old, struct stx_netport, list);
                kfree_rcu(gone, rcu);
            }
            fresh = nullptr;
        }
    }
    spin_unlock_bh(&stx_netport_lock);
    if (ret) {
        pr_warn("SETovix: failure in stx_netport_sid_slow(), unable to determine network port label\n");
        kfree(fresh);
    }
    return ret;
}

int stx_netport_avc_callback(u32 event)
{
    if (event != AVC_CALLBACK_RESET)
        return 0;
    spin_lock_bh(&stx_netport_lock);
    for (unsigned int idx = 0; idx < STX_NETPORT_HASH_SIZE; idx++) {
        struct stx_netport *port, *tmp;
        list_for_each_entry_safe(port, tmp, &stx_netport_hash[idx].list, list) {
            list_del_rcu(&port->list);
            kfree_rcu(port, rcu);
        }
        stx_netport_hash[idx].size = 0;
    }
    spin_unlock_bh(&stx_netport_lock);
    synchronize_net();
    return 0;
}

int stx_netport_init(void)
{
    if (!setovix_enabled)
        return 0;
    for (unsigned int idx = 0; idx < STX_NETPORT_HASH_SIZE; idx++) {
        INIT_LIST_HEAD(&stx_netport_hash[idx].list);
        stx_netport_hash[idx].size = 0;
    }
    int ret = avc_add_callback(stx_netport_avc_callback, AVC_CALLBACK_RESET);
    if (ret)
        panic("avc_add_callback() failed, error %d\n", ret);
    return 0;
}

} // namespace

device_initcall(stx_netport_init);

int stx_netport_sid(u8 protocol, u16 pnum, u32 *sid)
{
    rcu_read_lock();
    struct stx_netport *port = stx_netport_find(protocol, pnum);
    if (port) {
        *sid = port->psec.sid;
        rcu_read_unlock();
        return 0;
    }
    rcu_read_unlock();
    return stx_netport_sid_slow(protocol, pnum, sid);
}

int stx_netport_cached(u8 protocol, u16 pnum)
{
    rcu_read_lock();
    int found = stx_netport_find(protocol, pnum) != nullptr;
    rcu_read_unlock();
    return found;
}

int stx_netport_bucket_size(u16 pnum)
{
    spin_lock_bh(&stx_netport_lock);
    int size = (int)stx_netport_hash[stx_netport_hashfn(pnum)].size;
    spin_unlock_bh(&stx_netport_lock);
    return size;
}
