// Execution domains: a task's personality picks the domain that serves it.
// Only the built-in domain exists until a module registers another, so a
// personality it does not serve still runs in it, keeping its full value.
#include <tovix/kmod.h>
#include <tovix/personality.h>
#include <tovix/rwlock.h>
#include <tovix/sched.h>
#include <tovix/x86/thread_info.h>

extern "C" {
exec_domain default_exec_domain = {
    .name = "Tovix",
    .pers_low = 0,
    .pers_high = 0,
    .next = nullptr,
};
}

namespace {

DEFINE_RWLOCK(exec_domains_lock);
exec_domain *exec_domains = &default_exec_domain;

exec_domain *find_domain(unsigned int pers)
{
    exec_domain *found = nullptr;
    read_lock(&exec_domains_lock);
    for (exec_domain *ep = exec_domains; ep; ep = ep->next)
        if (pers >= ep->pers_low && pers <= ep->pers_high) {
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
    request_module("personality-%u", pers);
    ep = find_domain(pers);
    return ep ? ep : &default_exec_domain;
}

} // namespace

extern "C" {

int __set_personality(unsigned int personality)
{
    task_thread_info(current)->exec_domain = lookup_exec_domain(personality);
    current->personality = personality;
    return 0;
}

long sys_personality(unsigned int personality)
{
    unsigned int old = current->personality;
    if (personality != 0xffffffff && personality != old)
        __set_personality(personality);
    return (long)old;
}

} // extern "C"
