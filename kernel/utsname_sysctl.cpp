// kernel.ostype, osrelease, version, hostname and domainname: the UTS
// names of the caller's namespace.  The table entries point into the
// initial namespace; the handler moves that pointer to the same field of
// the caller's and holds uts_sem around the text conversion.  Host and
// domain names can be polled for changes.
#include <tovix/init.h>
#include <tovix/nsproxy.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/utsname.h>

namespace {

char *get_uts(struct ctl_table *table, int write)
{
    char *which = (char *)table->data;
    struct uts_namespace *uts_ns = current->nsproxy->uts_ns;
    which = (which - (char *)&init_uts_ns) + (char *)uts_ns;
    if (write)
        down_write(&uts_sem);
    else
        down_read(&uts_sem);
    return which;
}

void put_uts(int write)
{
    if (write)
        up_write(&uts_sem);
    else
        up_read(&uts_sem);
}

int proc_do_uts_string(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    struct ctl_table uts_table = *table;
    uts_table.data = get_uts(table, write);
    int r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
    put_uts(write);
    if (write)
        proc_sys_poll_notify(table->poll);
    return r;
}

DEFINE_CTL_TABLE_POLL(hostname_poll);
DEFINE_CTL_TABLE_POLL(domainname_poll);

#define UTS_ENTRY(entry, field, m, pollp)                                                                 \
    {.procname = entry, .data = init_uts_ns.name.field, .maxlen = sizeof(init_uts_ns.name.field), .mode = m, \
     .proc_handler = proc_do_uts_string, .poll = pollp}

// In the order of enum uts_proc.
struct ctl_table uts_kern_table[] = {
    UTS_ENTRY("ostype", sysname, 0444, nullptr),
    UTS_ENTRY("osrelease", release, 0444, nullptr),
    UTS_ENTRY("version", version, 0444, nullptr),
    UTS_ENTRY("hostname", nodename, 0644, &hostname_poll),
    UTS_ENTRY("domainname", domainname, 0644, &domainname_poll),
    {},
};

struct ctl_table uts_root_table[] = {
    {.procname = "kernel", .mode = 0555, .child = uts_kern_table},
    {},
};

int __init utsname_sysctl_init(void)
{
    register_sysctl_table(uts_root_table);
    return 0;
}

} // namespace

extern "C" {

// sethostname and setdomainname tell the pollers of their entry.
void uts_proc_notify(enum uts_proc proc) { proc_sys_poll_notify(uts_kern_table[proc].poll); }

} // extern "C"

device_initcall(utsname_sysctl_init);
