// The security server's ties to the rest of the kernel, kept out of the
// portable server: superblock records, route caches of every namespace,
// the caller's audit identity and the audit rules' rebuild.
#include <tovix/atomic.h>
#include <tovix/audit.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/ip6_fib.h>
#include <tovix/net_namespace.h>
#include <tovix/panic.h>
#include <tovix/route.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/user_namespace.h>

#include "../include/avc.h"
#include "../include/objsec.h"
#include "services.h"

int security_fs_use(struct super_block *sb)
{
    auto *sbsec = static_cast<struct superblock_security_struct *>(sb->s_security);
    return security_fs_use_type(sb->s_type->name, &sbsec->behavior, &sbsec->sid);
}

void ss_bump_route_generations(void)
{
    rtnl_lock();
    struct net *net;
    for_each_net(net) {
        rt_genid_bump_all(net);
        fnhe_genid_bump(net);
        if (__fib6_flush_trees)
            __fib6_flush_trees(net);
        // Cached policy lookups and their bundles carry the old labels.
        atomic_inc(&net->xfrm.flow_cache_genid);
    }
    rtnl_unlock();
}

void ss_caller_audit_ids(u32 *auid, u32 *ses)
{
    *auid = from_kuid(&init_user_ns, audit_get_loginuid(current));
    *ses = audit_get_sessionid(current);
}

int aurule_avc_callback(u32 event)
{
    if (event == AVC_CALLBACK_RESET)
        return audit_update_tsm_rules();
    return 0;
}

static int __init aurule_init(void)
{
    int err = avc_add_callback(aurule_avc_callback, AVC_CALLBACK_RESET);
    if (err)
        panic("avc_add_callback() failed, error %d\n", err);
    return err;
}
device_initcall(aurule_init);
