// Node labels, cached: the SID of an IPv4 or IPv6 address as the policy's
// node contexts give it, looked up for every checked packet.
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/netdevice.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/slab.h>
#include <uapi/tovix/socket.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>

#include "include/avc.h"
#include "include/hooks_net.h"
#include "include/netnode.h"
#include "include/security.h"
#include "include/setovix.h"

namespace {

constexpr unsigned int STX_NETNODE_HASH_SIZE = 256;
constexpr unsigned int STX_NETNODE_HASH_BKT_LIMIT = 16;

struct stx_netnode {
    struct netnode_security_struct nsec;
    struct list_head list;
    struct callback_head rcu;
};

struct stx_netnode_bkt {
    unsigned int size;
    struct list_head list;
};

struct stx_netnode_bkt stx_netnode_hash[STX_NETNODE_HASH_SIZE];
DEFINE_SPINLOCK(stx_netnode_lock);

unsigned int addr_len(u16 family) { return family == AF_INET ? 4 : 16; }

// IPv4: the first octet; IPv6: the first octet of the last 32-bit word
// (the low byte of the word in network order, read as this machine reads
// it).
unsigned int stx_netnode_hashfn(const void *addr, u16 family)
{
    const u8 *bytes = static_cast<const u8 *>(addr);
    return family == AF_INET ? bytes[0] : bytes[12];
}

struct stx_netnode *stx_netnode_find(const void *addr, u16 family)
{
    if (family != AF_INET && family != AF_INET6)
        return nullptr;
    struct stx_netnode *node;
    list_for_each_entry_rcu(node, &stx_netnode_hash[stx_netnode_hashfn(addr, family)].list, list)
        if (node->nsec.family == family && memcmp(&node->nsec.addr, addr, addr_len(family)) == 0)
            return node;
    return nullptr;
}

int stx_netnode_sid_slow(const void *addr, u16 family, u32 *sid)
{
    spin_lock_bh(&stx_netnode_lock);
    struct stx_netnode *node = stx_netnode_find(addr, family);
    if (node) {
        *sid = node->nsec.sid;
        spin_unlock_bh(&stx_netnode_lock);
        return 0;
    }
    int ret = -ENOMEM;
    struct stx_netnode *fresh = static_cast<struct stx_netnode *>(kzalloc(sizeof(*fresh), GFP_ATOMIC_CTX));
    if (fresh) {
        ret = family == AF_INET || family == AF_INET6 ? security_node_sid(family, addr, addr_len(family), sid)
                                                      : -EINVAL;
        if (ret == 0) {
            memcpy(&fresh->nsec.addr, addr, addr_len(family));
            fresh->nsec.family = family;
            fresh->nsec.sid = *sid;
            struct stx_netnode_bkt *bkt = &stx_netnode_hash[stx_netnode_hashfn(addr, family)];
            struct list_head *old = stx_bucket_insert(&bkt->list, &bkt->size, &fresh->list, STX_NETNODE_HASH_BKT_LIMIT);
            if (old) {
                struct stx_netnode *gone = list_entry(old, struct stx_netnode, list);
                kfree_rcu(gone, rcu);
            }
            fresh = nullptr;
        }
    }
    spin_unlock_bh(&stx_netnode_lock);
    if (ret) {
        pr_warn("SETovix: failure in stx_netnode_sid_slow(), unable to determine network node label\n");
        kfree(fresh);
    }
    return ret;
}

int stx_netnode_avc_callback(u32 event)
{
    if (event != AVC_CALLBACK_RESET)
        return 0;
    spin_lock_bh(&stx_netnode_lock);
    for (unsigned int idx = 0; idx < STX_NETNODE_HASH_SIZE; idx++) {
        struct stx_netnode *node, *tmp;
        list_for_each_entry_safe(node, tmp, &stx_netnode_hash[idx].list, list) {
            list_del_rcu(&node->list);
            kfree_rcu(node, rcu);
        }
        stx_netnode_hash[idx].size = 0;
    }
    spin_unlock_bh(&stx_netnode_lock);
    synchronize_net();
    return 0;
}

int stx_netnode_init(void)
{
    if (!setovix_enabled)
        return 0;
    for (unsigned int idx = 0; idx < STX_NETNODE_HASH_SIZE; idx++) {
        INIT_LIST_HEAD(&stx_netnode_hash[idx].list);
        stx_netnode_hash[idx].size = 0;
    }
    int ret = avc_add_callback(stx_netnode_avc_callback, AVC_CALLBACK_RESET);
    if (ret)
        panic("avc_add_callback() failed, error %d\n", ret);
    return 0;
}

} // namespace

device_initcall(stx_netnode_init);

int stx_netnode_sid(const void *addr, u16 family, u32 *sid)
{
    rcu_read_lock();
    struct stx_netnode *node = stx_netnode_find(addr, family);
    if (node) {
        *sid = node->nsec.sid;
        rcu_read_unlock();
        return 0;
    }
    rcu_read_unlock();
    return stx_netnode_sid_slow(addr, family, sid);
}

int stx_netnode_cached(const void *addr, u16 family)
{
    rcu_read_lock();
    int found = stx_netnode_find(addr, family) != nullptr;
    rcu_read_unlock();
    return found;
}

unsigned int stx_netnode_bucket_size(const void *addr, u16 family)
{
    spin_lock_bh(&stx_netnode_lock);
    unsigned int size = stx_netnode_hash[stx_netnode_hashfn(addr, family)].size;
    spin_unlock_bh(&stx_netnode_lock);
    return size;
}
