// Loggers: the registry per family, the binding per namespace and family,
// zk_log_packet, and the selection files /proc/net/zarkle/zk_log and
// net.zarkle.zk_log.<family>.
//
// The registry and every binding change under one logger mutex; packet
// paths read a binding under RCU only.  Unregistering a logger also
// clears every namespace's binding to it, so no packet path can reach a
// logger its module is about to free.
#include <tovix/zarkle.h>

#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/mutex.h>
#include <tovix/net_namespace.h>
#include <tovix/nsproxy.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/seq_file_net.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/stdarg.h>
#include <tovix/sysctl.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

#include "zarkle_internal.h"

namespace {

DEFINE_MUTEX(zk_log_mutex);
struct list_head zk_loggers_l[ZKPROTO_NUMPROTO];

// The logger whose pf-th link is `link`.
const struct zk_logger *logger_of(const struct list_head *link, int pf)
{
    return reinterpret_cast<const struct zk_logger *>(
        reinterpret_cast<const char *>(link - pf) - __builtin_offsetof(struct zk_logger, list));
}

// The first registered logger of pf whose whole name starts `name`,
// compared without case: a trailing newline or suffix still matches.
const struct zk_logger *__find_logger(int pf, const char *name)
{
    for (const struct list_head *p = zk_loggers_l[pf].next; p != &zk_loggers_l[pf]; p = p->next) {
        const struct zk_logger *log = logger_of(p, pf);
        if (!strncasecmp(name, log->name, strlen(log->name)))
            return log;
    }
    return nullptr;
}

const struct zk_logger *bound_logger(struct net *net, int pf)
{
    return rcu_dereference_raw(net->zk.zk_loggers[pf]);
}

} // namespace

extern "C" {

int zk_log_register(u8 pf, struct zk_logger *logger)
{
    if (pf >= ZKPROTO_NUMPROTO)
        return -EINVAL;
    for (auto &link : logger->list)
        INIT_LIST_HEAD(&link);
    mutex_lock(&zk_log_mutex);
    if (pf == ZKPROTO_UNSPEC) {
        for (int i = 0; i < ZKPROTO_NUMPROTO; i++)
            list_add_tail(&logger->list[i], &zk_loggers_l[i]);
    } else {
        list_add_tail(&logger->list[pf], &zk_loggers_l[pf]);
    }
    mutex_unlock(&zk_log_mutex);
    return 0;
}
EXPORT_SYMBOL(zk_log_register);

void zk_log_unregister(struct zk_logger *logger)
{
    mutex_lock(&zk_log_mutex);
    for (auto &link : logger->list)
        list_del_init(&link);
    rcu_read_lock();
    struct net *net;
    for_each_net_rcu(net)
        for (auto &bound : net->zk.zk_loggers)
            if (bound == logger)
                RCU_INIT_POINTER(bound, nullptr);
    rcu_read_unlock();
    mutex_unlock(&zk_log_mutex);
    synchronize_rcu();
}
EXPORT_SYMBOL(zk_log_unregister);

void zk_log_set(struct net *net, u8 pf, const struct zk_logger *logger)
{
    if (pf == ZKPROTO_UNSPEC || pf >= ZKPROTO_NUMPROTO)
        return;
    mutex_lock(&zk_log_mutex);
    if (!bound_logger(net, pf))
        rcu_assign_pointer(net->zk.zk_loggers[pf], logger);
    mutex_unlock(&zk_log_mutex);
}
EXPORT_SYMBOL(zk_log_set);

void zk_log_unset(struct net *net, const struct zk_logger *logger)
{
    mutex_lock(&zk_log_mutex);
    for (auto &bound : net->zk.zk_loggers)
        if (bound == logger)
            RCU_INIT_POINTER(bound, nullptr);
    mutex_unlock(&zk_log_mutex);
    synchronize_rcu();
}
EXPORT_SYMBOL(zk_log_unset);

int zk_log_bind_pf(struct net *net, u8 pf, const struct zk_logger *logger)
{
    if (pf >= ZKPROTO_NUMPROTO)
        return -EINVAL;
    mutex_lock(&zk_log_mutex);
    if (!__find_logger(pf, logger->name)) {
        mutex_unlock(&zk_log_mutex);
        return -ENOENT;
    }
    rcu_assign_pointer(net->zk.zk_loggers[pf], logger);
    mutex_unlock(&zk_log_mutex);
    return 0;
}
EXPORT_SYMBOL(zk_log_bind_pf);

void zk_log_unbind_pf(struct net *net, u8 pf)
{
    if (pf >= ZKPROTO_NUMPROTO)
        return;
    mutex_lock(&zk_log_mutex);
    RCU_INIT_POINTER(net->zk.zk_loggers[pf], nullptr);
    mutex_unlock(&zk_log_mutex);
}
EXPORT_SYMBOL(zk_log_unbind_pf);

void zk_log_packet(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
                   const struct net_device *in, const struct net_device *out,
                   const struct zk_loginfo *li, const char *fmt, ...)
{
    if (pf >= ZKPROTO_NUMPROTO)
        return;
    rcu_read_lock();
    const struct zk_logger *logger = rcu_dereference(net->zk.zk_loggers[pf]);
    if (logger) {
        char prefix[ZK_LOG_PREFIXLEN];
        va_list args;
        va_start(args, fmt);
        vsnprintf(prefix, sizeof(prefix), fmt, args);
        va_end(args);
        logger->logfn(net, pf, hooknum, skb, in, out, li, prefix);
    }
    rcu_read_unlock();
}
EXPORT_SYMBOL(zk_log_packet);

} // extern "C"

namespace {

int zk_log_show(struct seq_file *s, void *)
{
    struct net *net = seq_file_single_net(s);
    mutex_lock(&zk_log_mutex);
    for (long long pf = 0; pf < ZKPROTO_NUMPROTO; pf++) {
        const struct zk_logger *logger = bound_logger(net, (int)pf);
        if (logger)
            seq_printf(s, "%2lld %s (", pf, logger->name);
        else
            seq_printf(s, "%2lld NONE (", pf);
        bool first = true;
        for (const struct list_head *p = zk_loggers_l[pf].next; p != &zk_loggers_l[pf];
             p = p->next) {
            seq_printf(s, first ? "%s" : ",%s", logger_of(p, (int)pf)->name);
            first = false;
        }
        seq_printf(s, ")\n");
    }
    mutex_unlock(&zk_log_mutex);
    return 0;
}

int zk_log_proc_dostring(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                         loff_t *ppos)
{
    int pf = (int)(unsigned long)table->extra1;
    struct net *net = current->nsproxy->net_ns;
    char buf[ZK_LOGGER_NAME_LEN];
    if (write) {
        // A full 64-byte write keeps its last byte for the terminator.
        size_t size = *lenp < sizeof(buf) ? *lenp : sizeof(buf) - 1;
        if (copy_from_user(buf, buffer, size))
            return -EFAULT;
        buf[size] = '\0';
        if (!strcmp(buf, "NONE")) {
            zk_log_unbind_pf(net, (u8)pf);
            return 0;
        }
        mutex_lock(&zk_log_mutex);
        const struct zk_logger *logger = __find_logger(pf, buf);
        if (!logger) {
            mutex_unlock(&zk_log_mutex);
            return -ENOENT;
        }
        rcu_assign_pointer(net->zk.zk_loggers[pf], logger);
        mutex_unlock(&zk_log_mutex);
        return 0;
    }
    mutex_lock(&zk_log_mutex);
    const struct zk_logger *logger = bound_logger(net, pf);
    snprintf(buf, sizeof(buf), "%s", logger ? logger->name : "NONE");
    mutex_unlock(&zk_log_mutex);
    struct ctl_table tmp = *table;
    tmp.data = buf;
    tmp.maxlen = sizeof(buf);
    return proc_dostring(&tmp, write, buffer, lenp, ppos);
}

constexpr const char *family_names[ZKPROTO_NUMPROTO] = {"0", "1", "2", "3", "4", "5", "6",
                                                        "7", "8", "9", "10", "11", "12"};

// The initial namespace's table; others register a copy.
struct ctl_table zk_log_sysctl_table[ZKPROTO_NUMPROTO + 1];

void fill_log_table(void)
{
    for (int i = 0; i < ZKPROTO_NUMPROTO; i++) {
        auto &e = zk_log_sysctl_table[i];
        e.procname = family_names[i];
        e.data = nullptr;
        e.maxlen = ZK_LOGGER_NAME_LEN;
        e.mode = 0644;
        e.proc_handler = zk_log_proc_dostring;
        e.extra1 = (void *)(unsigned long)i;
    }
}

int zk_log_net_init(struct net *net)
{
    if (!proc_create("zk_log", 0444, net->zk.proc_zarkle, &net_single_fops<zk_log_show>))
        return -ENOMEM;
    struct ctl_table *table = zk_log_sysctl_table;
    if (net != &init_net) {
        table = static_cast<struct ctl_table *>(
            kmemdup(zk_log_sysctl_table, sizeof(zk_log_sysctl_table), GFP_KERNEL_CTX));
        if (!table)
            goto out_proc;
    }
    net->zk.zk_log_dir_header = register_net_sysctl(net, "net/zarkle/zk_log", table);
    if (!net->zk.zk_log_dir_header)
        goto out_table;
    return 0;
out_table:
    if (table != zk_log_sysctl_table)
        kfree(table);
out_proc:
    remove_proc_entry("zk_log", net->zk.proc_zarkle);
    return -ENOMEM;
}

void zk_log_net_exit(struct net *net)
{
    struct ctl_table *table = net->zk.zk_log_dir_header->ctl_table_arg;
    unregister_net_sysctl_table(net->zk.zk_log_dir_header);
    if (table != zk_log_sysctl_table)
        kfree(table);
    remove_proc_entry("zk_log", net->zk.proc_zarkle);
}

struct pernet_operations zk_log_net_ops = {
    .init = zk_log_net_init,
    .exit = zk_log_net_exit,
};

} // namespace

int zarkle_log_init(void)
{
    for (auto &head : zk_loggers_l)
        INIT_LIST_HEAD(&head);
    fill_log_table();
    return register_pernet_subsys(&zk_log_net_ops);
}
