// The four IPsec settings under net.core of every namespace.  A namespace
// of another user namespace sees none of them.
#include <tovix/errno.h>
#include <tovix/net_namespace.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/user_namespace.h>
#include <tovix/xfrm_policy.h>

namespace {

struct ctl_table xfrm_table[] = {
    {.procname = "xfrm_aevent_etime", .maxlen = sizeof(u32), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "xfrm_aevent_rseqth", .maxlen = sizeof(u32), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "xfrm_larval_drop", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "xfrm_acq_expires", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {},
};

} // namespace

extern "C" {

int xfrm_sysctl_init(struct net *net)
{
    net->xfrm.sysctl_aevent_etime = 10;
    net->xfrm.sysctl_aevent_rseqth = 2;
    net->xfrm.sysctl_larval_drop = 1;
    net->xfrm.sysctl_acq_expires = 30;

    auto *table = static_cast<struct ctl_table *>(kmemdup(xfrm_table, sizeof(xfrm_table), GFP_KERNEL_CTX));
    if (!table)
        return -ENOMEM;
    table[0].data = &net->xfrm.sysctl_aevent_etime;
    table[1].data = &net->xfrm.sysctl_aevent_rseqth;
    table[2].data = &net->xfrm.sysctl_larval_drop;
    table[3].data = &net->xfrm.sysctl_acq_expires;

    if (net->user_ns != &init_user_ns)
        table[0].procname = nullptr;

    net->xfrm.sysctl_hdr = register_net_sysctl(net, "net/core", table);
    if (!net->xfrm.sysctl_hdr) {
        kfree(table);
        return -ENOMEM;
    }
    return 0;
}

void xfrm_sysctl_fini(struct net *net)
{
    struct ctl_table *table = net->xfrm.sysctl_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->xfrm.sysctl_hdr);
    kfree(table);
}

} // extern "C"
