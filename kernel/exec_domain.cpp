// Execution domains: a task's personality picks the domain that serves it.
// Only the built-in domain exists until a module registers another, so a
// personality nothing serves still runs in the built-in one, keeping its
// full value.  A domain's module stays pinned while a task runs in it.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kmod.h>
#include <tovix/module.h>
#include <tovix/personality.h>
#include <tovix/proc_fs.h>
#include <tovix/rwlock.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/signal.h>
#include <tovix/x86/thread_info.h>

namespace {

void default_handler(int segment, struct pt_regs *regs);

} // namespace

extern "C" {
exec_domain default_exec_domain = {
    .name = "Tovix",
    .handler = default_handler,
    .pers_low = 0,
    .pers_high = 0,
    .signal_map = nullptr,
    .signal_invmap = nullptr,
    .err_map = nullptr,
    .socktype_map = nullptr,
    .sockopt_map = nullptr,
    .af_map = nullptr,
    .module = nullptr,
    .next = nullptr,
};
EXPORT_SYMBOL(default_exec_domain);
}

namespace {

DEFINE_RWLOCK(exec_domains_lock);
exec_domain *exec_domains = &default_exec_domain;

// The first domain in list order serving `pers` whose module could be
// pinned (a module on its way out serves nobody).
exec_domain *find_domain(unsigned int pers)
{
    exec_domain *found = nullptr;
    read_lock(&exec_domains_lock);
    for (exec_domain *ep = exec_domains; ep; ep = ep->next)
        if (pers >= ep->pers_low && pers <= ep->pers_high && try_module_get(ep->module)) {
            found = ep;
            break;
        }
    read_unlock(&exec_domains_lock);
    return found;
}

exec_domain *lookup_exec_domain(unsigned int personality)
{
    unsigned int pers = personality & 0xff;
    exec_domain *ep = find_domain(pers);
    if (ep)
        return ep;
    // The request waits for the module's start-up, which registers its
    // domain; the search then finds it.
    request_module("personality-%u", pers);
    ep = find_domain(pers);
    return ep ? ep : &default_exec_domain;
}

void default_handler(int segment, struct pt_regs *regs)
{
    if (current->personality != 0)
        __set_personality(0);
    exec_domain *ep = task_thread_info(current)->exec_domain;
    if (ep->handler != default_handler) {
        ep->handler(segment, regs);
        return;
    }
    send_sig(SIGSEGV, current, 1);
}

int execdomains_proc_show(struct seq_file *m, void *)
{
    read_lock(&exec_domains_lock);
    for (exec_domain *ep = exec_domains; ep; ep = ep->next)
        seq_printf(m, "%d-%d\t%-16s\t[%s]\n", ep->pers_low, ep->pers_high, ep->name,
                   ep->module ? ep->module->name : "kernel");
    read_unlock(&exec_domains_lock);
    return 0;
}

int execdomains_proc_open(struct inode *, struct file *file)
{
    return single_open(file, execdomains_proc_show, nullptr);
}

constinit const struct file_operations execdomains_proc_fops = [] {
    struct file_operations f = {};
    f.llseek = seq_lseek;
    f.read = seq_read;
    f.open = execdomains_proc_open;
    f.release = single_release;
    return f;
}();

int __init proc_execdomains_init(void)
{
    proc_create("execdomains", 0, nullptr, &execdomains_proc_fops);
    return 0;
}

} // namespace

fs_initcall(proc_execdomains_init);

extern "C" {

int register_exec_domain(struct exec_domain *ep)
{
    if (!ep)
        return -EINVAL;
    if (ep->next)
        return -EBUSY;
    int err = 0;
    write_lock(&exec_domains_lock);
    for (exec_domain *tmp = exec_domains; tmp; tmp = tmp->next)
        if (tmp == ep) {
            err = -EBUSY;
            break;
        }
    if (!err) {
        ep->next = exec_domains;
        exec_domains = ep;
    }
    write_unlock(&exec_domains_lock);
    return err;
}
EXPORT_SYMBOL(register_exec_domain);

int unregister_exec_domain(struct exec_domain *ep)
{
    int err = -EINVAL;
    write_lock(&exec_domains_lock);
    for (exec_domain **epp = &exec_domains; *epp; epp = &(*epp)->next)
        if (*epp == ep) {
            *epp = ep->next;
            ep->next = nullptr;
            err = 0;
            break;
        }
    write_unlock(&exec_domains_lock);
    return err;
}
EXPORT_SYMBOL(unregister_exec_domain);

int __set_personality(unsigned int personality)
{
    exec_domain *ep = lookup_exec_domain(personality);
    struct thread_info *ti = task_thread_info(current);
    exec_domain *old = ti->exec_domain;
    ti->exec_domain = ep;
    current->personality = personality;
    module_put(old->module);
    return 0;
}
EXPORT_SYMBOL(__set_personality);

long sys_personality(unsigned int personality)
{
    unsigned int old = current->personality;
    if (personality != 0xffffffff && personality != old)
        __set_personality(personality);
    return (long)old;
}

} // extern "C"
