// /proc/sys/net: every network namespace has its own set of tables, seen
// only by the tasks living in it.  The global table holds the empty "net"
// directory; each namespace's set hangs its tables below it.
//
// Permissions follow the namespace's owner: its root user (and holders of
// CAP_NET_ADMIN over it) get the owner's bits for everybody, its root
// group the group's bits.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/group_info.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/net_namespace.h>
#include <tovix/nsproxy.h>
#include <tovix/sched.h>
#include <tovix/sysctl.h>
#include <tovix/uidgid.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct ctl_table_set *net_ctl_header_lookup(struct ctl_table_root *, struct nsproxy *namespaces)
{
    return &namespaces->net_ns->sysctls;
}

int is_seen(struct ctl_table_set *set) { return &current->nsproxy->net_ns->sysctls == set; }

int net_ctl_permissions(struct ctl_table_header *head, struct ctl_table *table)
{
    struct net *net = container_of(head->set, struct net, sysctls);
    int mode = table->mode;
    kuid_t root_uid = make_kuid(net->user_ns, 0);
    kgid_t root_gid = make_kgid(net->user_ns, 0);

    if (ns_capable(net->user_ns, CAP_NET_ADMIN) || uid_eq(root_uid, current_euid())) {
        int mode_owner = (mode >> 6) & 7;
        return (mode_owner << 6) | (mode_owner << 3) | mode_owner;
    }
    if (in_egroup_p(root_gid)) {
        int mode_group = (mode >> 3) & 7;
        return (mode_group << 3) | mode_group;
    }
    return mode;
}

struct ctl_table_root net_sysctl_root = {
    .lookup = net_ctl_header_lookup,
    .permissions = net_ctl_permissions,
};

int sysctl_net_init(struct net *net)
{
    setup_sysctl_set(&net->sysctls, &net_sysctl_root, is_seen);
    return 0;
}

void sysctl_net_exit(struct net *net) { retire_sysctl_set(&net->sysctls); }

struct pernet_operations sysctl_pernet_ops = {
    .init = sysctl_net_init,
    .exit = sysctl_net_exit,
};

struct ctl_table empty[1];

} // namespace

extern "C" {

struct ctl_table_header *register_net_sysctl(struct net *net, const char *path, struct ctl_table *table)
{
    return __register_sysctl_table(&net->sysctls, path, table);
}

void unregister_net_sysctl_table(struct ctl_table_header *header) { unregister_sysctl_table(header); }

// Before the socket layer: its tables need the directory and the sets.
int __init net_sysctl_init(void)
{
    // The directory stays for good.
    struct ctl_table_header *net_header = register_sysctl("net", empty);
    if (!net_header)
        return -ENOMEM;
    int ret = register_pernet_subsys(&sysctl_pernet_ops);
    if (ret)
        return ret;
    register_sysctl_root(&net_sysctl_root);
    return 0;
}

} // extern "C"
