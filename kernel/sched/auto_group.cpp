// Autogroups: a task group per session, so that the fair class shares the
// CPU between sessions before sharing it between a session's tasks.  The
// records always exist; "sched_autogroup_enabled" decides whether tasks
// are placed in them.
#include "sched.h"

#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kref.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/rwsem.h>
#include <tovix/security.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/vsprintf.h>

struct autogroup {
    struct kref kref;
    struct task_group *tg;
    struct rw_semaphore lock;
    unsigned long id;
    int nice;
};

extern "C" {
unsigned int sysctl_sched_autogroup_enabled = 0;
}

namespace {

struct autogroup autogroup_default;
atomic_t autogroup_seq_nr;
unsigned long next_nice_change;

void autogroup_destroy(struct kref *kref)
{
    struct autogroup *ag = container_of(kref, struct autogroup, kref);
    sched_offline_group(ag->tg);
    sched_destroy_group(ag->tg);
}

void autogroup_kref_put(struct autogroup *ag) { kref_put(&ag->kref, autogroup_destroy); }

struct autogroup *autogroup_kref_get(struct autogroup *ag)
{
    kref_get(&ag->kref);
    return ag;
}

struct autogroup *autogroup_task_get(struct task_struct *p)
{
    unsigned long flags;
    if (!lock_task_sighand(p, &flags))
        return autogroup_kref_get(&autogroup_default);
    struct autogroup *ag = autogroup_kref_get(p->signal->autogroup);
    unlock_task_sighand(p, &flags);
    return ag;
}

struct autogroup *autogroup_create()
{
    static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
    auto *ag = (struct autogroup *)kzalloc(sizeof(struct autogroup), GFP_KERNEL_CTX);
    const char *what = "kmalloc()";
    if (ag) {
        struct task_group *tg = sched_create_group(&root_task_group);
        if (!IS_ERR(tg)) {
            kref_init(&ag->kref);
            init_rwsem(&ag->lock);
            ag->id = (unsigned long)atomic_add_return(1, &autogroup_seq_nr);
            ag->tg = tg;
            tg->autogroup = ag;
            sched_online_group(tg, &root_task_group);
            return ag;
        }
        kfree(ag);
        what = "sched_create_group()";
    }
    if (__ratelimit(&rs))
        printk(KERN_WARNING "autogroup_create: %s failure.\n", what);
    return autogroup_kref_get(&autogroup_default);
}

bool task_wants_autogroup(struct task_struct *p, struct task_group *tg)
{
    if (tg != &root_task_group)
        return false;
    if (p->sched_class != &fair_sched_class)
        return false;
    // An exiting task may already have no signal record to look at.
    return !(p->flags & PF_EXITING);
}

void autogroup_move_group(struct task_struct *p, struct autogroup *ag)
{
    unsigned long flags;
    BUG_ON(!lock_task_sighand(p, &flags));
    struct autogroup *prev = p->signal->autogroup;
    if (prev == ag) {
        unlock_task_sighand(p, &flags);
        return;
    }
    p->signal->autogroup = autogroup_kref_get(ag);
    if (READ_ONCE(sysctl_sched_autogroup_enabled)) {
        struct task_struct *t;
        for_each_thread(p->signal, t)
            sched_move_task(t);
    }
    unlock_task_sighand(p, &flags);
    autogroup_kref_put(prev);
}

int __init setup_autogroup(char *)
{
    sysctl_sched_autogroup_enabled = 0;
    return 1;
}

} // namespace

__setup("noautogroup", setup_autogroup);

extern "C" {

void autogroup_init(struct task_struct *init_task_p)
{
    autogroup_default.tg = &root_task_group;
    kref_init(&autogroup_default.kref);
    init_rwsem(&autogroup_default.lock);
    init_task_p->signal->autogroup = &autogroup_default;
}

void autogroup_free(struct task_group *tg) { kfree(tg->autogroup); }

struct task_group *autogroup_task_group(struct task_struct *p, struct task_group *tg)
{
    if (READ_ONCE(sysctl_sched_autogroup_enabled) && task_wants_autogroup(p, tg))
        return p->signal->autogroup->tg;
    return tg;
}

void sched_autogroup_create_attach(struct task_struct *p)
{
    struct autogroup *ag = autogroup_create();
    autogroup_move_group(p, ag);
    // The signal record holds its own reference now.
    autogroup_kref_put(ag);
}

void sched_autogroup_detach(struct task_struct *p) { autogroup_move_group(p, &autogroup_default); }

void sched_autogroup_fork(struct signal_struct *sig) { sig->autogroup = autogroup_task_get(current); }

void sched_autogroup_exit(struct signal_struct *sig)
{
    if (sig->autogroup)
        autogroup_kref_put(sig->autogroup);
}

int proc_sched_autogroup_set_nice(struct task_struct *p, int nice)
{
    if (nice < -20 || nice > 19)
        return -EINVAL;
    int err = security_task_setnice(current, nice);
    if (err)
        return err;
    if (nice < 0 && !can_nice(current, nice))
        return -EPERM;
    // One change per 100 ms for everyone but the administrator.
    if (!capable(CAP_SYS_ADMIN) && time_before(jiffies, READ_ONCE(next_nice_change)))
        return -EAGAIN;
    WRITE_ONCE(next_nice_change, jiffies + HZ / 10);

    struct autogroup *ag = autogroup_task_get(p);
    down_write(&ag->lock);
    err = sched_group_set_shares(ag->tg, (unsigned long)prio_to_weight[nice + 20]);
    if (!err)
        ag->nice = nice;
    up_write(&ag->lock);
    autogroup_kref_put(ag);
    return err;
}

void proc_sched_autogroup_show_task(struct task_struct *p, struct seq_file *m)
{
    struct autogroup *ag = autogroup_task_get(p);
    if (ag->tg->autogroup) {
        down_read(&ag->lock);
        seq_printf(m, "/autogroup-%ld nice %d\n", (long)ag->id, ag->nice);
        up_read(&ag->lock);
    }
    autogroup_kref_put(ag);
}

int autogroup_path(struct task_group *tg, char *buf, int buflen)
{
    if (!tg->autogroup)
        return 0;
    return snprintf(buf, (size_t)buflen, "%s-%ld", "/autogroup", (long)tg->autogroup->id);
}

} // extern "C"
