// The basic and extended fields of a task statistics record, and the
// memory integrals behind `coremem` and `virtmem`.  CPU times are ticks
// (HZ per second) here and microseconds or nanoseconds in the record;
// every 64-bit division goes through do_div (none in hardware here).
#include <tovix/tsacct_kern.h>

#include <tovix/cred.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/math64.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/uidgid.h>
#include <uapi/tovix/taskstats.h>

namespace {

constexpr u64 kUsecPerTick = USEC_PER_SEC / HZ;

// Pages to KiB and page-microseconds to MiB-microseconds.
constexpr unsigned int kPageToKib = PAGE_SIZE / 1024;
constexpr unsigned int kPageUsecToMib = 20 - PAGE_SHIFT;

// The I/O counters are reported in whole KiB.
constexpr u64 kib_floor(u64 v) { return v & ~(u64)1023; }

void update_integrals(struct task_struct *tsk, unsigned long utime, unsigned long stime)
{
    struct mm_struct *mm = tsk->mm;
    if (!mm)
        return;
    unsigned long flags;
    local_irq_save(flags);
    unsigned long time = utime + stime;
    u64 delta = (u64)(time - tsk->acct_timexpd) * kUsecPerTick;
    if (delta) {
        tsk->acct_timexpd = time;
        tsk->acct_rss_mem1 += delta * get_mm_rss(mm);
        tsk->acct_vm_mem1 += delta * mm->total_vm;
    }
    local_irq_restore(flags);
}

} // namespace

extern "C" {

void bacct_add_tsk(struct user_namespace *user_ns, struct pid_namespace *pid_ns, struct taskstats *stats,
                   struct task_struct *tsk)
{
    u64 elapsed = (u64)(ktime_to_ns(ktime_get()) - (s64)tsk->start_time);
    u64 secs = elapsed;
    do_div(secs, NSEC_PER_SEC);
    u64 usecs = elapsed;
    do_div(usecs, NSEC_PER_USEC);
    stats->ac_etime = usecs;
    stats->ac_btime = (u32)(get_seconds() - (unsigned long)secs);

    if (thread_group_leader(tsk)) {
        stats->ac_exitcode = (u32)tsk->exit_code;
        if (tsk->flags & PF_FORKNOEXEC)
            stats->ac_flag |= AFORK;
    }
    if (tsk->flags & PF_SUPERPRIV)
        stats->ac_flag |= ASU;
    if (tsk->flags & PF_DUMPCORE)
        stats->ac_flag |= ACORE;
    if (tsk->flags & PF_SIGNALED)
        stats->ac_flag |= AXSIG;
    stats->ac_nice = (u8)(tsk->static_prio - 120);
    stats->ac_sched = (u8)tsk->policy;
    stats->ac_pid = (u32)__task_pid_nr_ns(tsk, PIDTYPE_PID, pid_ns);

    rcu_read_lock();
    const struct cred *tcred = __task_cred(tsk);
    stats->ac_uid = from_kuid_munged(user_ns, tcred->uid);
    stats->ac_gid = from_kgid_munged(user_ns, tcred->gid);
    stats->ac_ppid = task_pid(tsk) ? (u32)task_tgid_nr_ns(rcu_dereference(tsk->real_parent), pid_ns) : 0;
    rcu_read_unlock();

    stats->ac_utime = (u64)tsk->utime * kUsecPerTick;
    stats->ac_stime = (u64)tsk->stime * kUsecPerTick;
    stats->ac_utimescaled = (u64)tsk->utimescaled * kUsecPerTick;
    stats->ac_stimescaled = (u64)tsk->stimescaled * kUsecPerTick;
    stats->ac_minflt = tsk->min_flt;
    stats->ac_majflt = tsk->maj_flt;

    static_assert(sizeof(stats->ac_comm) >= sizeof(tsk->comm));
    memset(stats->ac_comm, 0, sizeof(stats->ac_comm));
    memcpy(stats->ac_comm, tsk->comm, sizeof(tsk->comm));
    stats->ac_comm[sizeof(tsk->comm) - 1] = 0;
}

void xacct_add_tsk(struct taskstats *stats, struct task_struct *tsk)
{
    stats->coremem = tsk->acct_rss_mem1 >> kPageUsecToMib;
    stats->virtmem = tsk->acct_vm_mem1 >> kPageUsecToMib;
    if (struct mm_struct *mm = get_task_mm(tsk)) {
        unsigned long rss = get_mm_rss(mm);
        unsigned long hiwater_rss = mm->hiwater_rss > rss ? mm->hiwater_rss : rss;
        unsigned long hiwater_vm = mm->hiwater_vm > mm->total_vm ? mm->hiwater_vm : mm->total_vm;
        stats->hiwater_rss = (u64)hiwater_rss * kPageToKib;
        stats->hiwater_vm = (u64)hiwater_vm * kPageToKib;
        mmput(mm);
    }
    stats->read_char = kib_floor(tsk->ioac.rchar);
    stats->write_char = kib_floor(tsk->ioac.wchar);
    stats->read_syscalls = kib_floor(tsk->ioac.syscr);
    stats->write_syscalls = kib_floor(tsk->ioac.syscw);
    stats->read_bytes = kib_floor(tsk->ioac.read_bytes);
    stats->write_bytes = kib_floor(tsk->ioac.write_bytes);
    stats->cancelled_write_bytes = kib_floor(tsk->ioac.cancelled_write_bytes);
}

void acct_update_integrals(struct task_struct *tsk) { update_integrals(tsk, tsk->utime, tsk->stime); }

void acct_account_cputime(struct task_struct *tsk) { update_integrals(tsk, tsk->utime, tsk->stime); }

void acct_clear_integrals(struct task_struct *tsk)
{
    tsk->acct_timexpd = 0;
    tsk->acct_rss_mem1 = 0;
    tsk->acct_vm_mem1 = 0;
}

} // extern "C"
