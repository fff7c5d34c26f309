// net.unix: the datagram queue limit that new local sockets of a
// namespace copy.  Each namespace registers its own copy of the table;
// one owned by another user namespace registers it empty.
#include <tovix/af_unix.h>
#include <tovix/errno.h>
#include <tovix/net_namespace.h>
#include <tovix/slab.h>
#include <tovix/sysctl.h>
#include <tovix/user_namespace.h>

namespace {

const struct ctl_table unix_table[] = {
    {.procname = "max_dgram_qlen", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

} // namespace

extern "C" {

int unix_sysctl_register(struct net *net)
{
    auto *table = static_cast<struct ctl_table *>(kmemdup(unix_table, sizeof(unix_table), GFP_KERNEL_CTX));
    if (!table)
        return -ENOMEM;
    table[0].data = &net->unx.sysctl_max_dgram_qlen;
    if (net->user_ns != &init_user_ns)
        table[0].procname = nullptr;
    net->unx.ctl = register_net_sysctl(net, "net/unix", table);
    if (!net->unx.ctl) {
        kfree(table);
        return -ENOMEM;
    }
    return 0;
}

void unix_sysctl_unregister(struct net *net)
{
    struct ctl_table *table = net->unx.ctl->ctl_table_arg;
    unregister_net_sysctl_table(net->unx.ctl);
    kfree(table);
}

} // extern "C"
