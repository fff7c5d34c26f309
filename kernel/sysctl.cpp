// The base sysctl tables ("kernel", "vm", "fs", "debug", "dev") that
// start-up registers, and the obsolete numeric-name sysctl call.
//
// An entry appears here once its owner holds the variable (and, where the
// entry needs one, the handler); the entries of owners that are not built
// yet are named by one marker at registration.  Subsystems that register
// tables of their own (the UTS names, Kesh, pipes' sizes ...) do so from
// their own start-up code, except the sub-directories that hang into these
// tables.
#include <tovix/acct.h>
#include <tovix/kexec.h>
#include <tovix/module.h>
#include <tovix/hugetlb.h>
#include <tovix/capability.h>
#include <tovix/console.h>
#include <tovix/dcache.h>
#include <tovix/dnotify.h>
#include <tovix/eventpoll.h>
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/aio.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kmod.h>
#include <tovix/kobject.h>
#include <tovix/mm.h>
#include <tovix/namei.h>
#include <tovix/nmi.h>
#include <tovix/not_built.h>
#include <tovix/panic.h>
#include <tovix/pid.h>
#include <tovix/pipe_fs_i.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/sched.h>
#include <tovix/reboot.h>
#include <tovix/sched_task.h>
#include <tovix/rtmutex.h>
#include <tovix/file_lock.h>
#include <tovix/security.h>
#include <tovix/signal.h>
#include <tovix/swap.h>
#include <tovix/sysctl.h>
#include <tovix/sysrq.h>
#include <tovix/syslog.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/setup.h>
#include <tovix/x86/stacktrace.h>
#include <tovix/x86/timer.h>
#include <tovix/x86/traps.h>
#include <tovix/x86/vdso.h>
#include <tovix/coredump.h>
#include <uapi/tovix/limits.h>
#include <uapi/tovix/sysctl.h>

// Variables of owners whose headers keep them private.
extern "C" {
extern unsigned int sysctl_sched_shares_window;
extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int sysctl_sched_migration_cost;
extern unsigned int sysctl_sched_nr_migrate;
extern unsigned int sysctl_timer_migration;
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_tunable_scaling;
extern unsigned int sysctl_sched_time_avg;
extern unsigned int sysctl_sched_autogroup_enabled;
extern int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sched_rr_timeslice;
int sched_proc_update_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int sched_rt_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int sched_rr_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
extern int unprivileged_userns_clone;
extern int printk_delay_msec;
extern int sysctl_stat_interval;
extern int suid_dumpable;
// Sub-tables that hang into kernel/: their owners fill them.
extern struct ctl_table random_table[];
extern struct ctl_table inotify_table[];
extern struct ctl_table usermodehelper_table[];
extern struct ctl_table key_sysctls[];
// The vm.mmap_min_addr handler, with the setting (security/min_addr.cpp).
int mmap_min_addr_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
// The performance-event limits and the handlers that rederive what hangs
// on them (kernel/events/overflow.cpp).
extern int sysctl_perf_event_paranoid;
extern int sysctl_perf_event_mlock;
extern int sysctl_perf_event_sample_rate;
extern int sysctl_perf_cpu_time_max_percent;
int perf_proc_update_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int perf_cpu_time_max_percent_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                      loff_t *ppos);
}
extern struct ratelimit_state printk_ratelimit_state;

extern "C" {
// What a core dump is named; the dumper reads it.
char core_pattern[CORENAME_MAX_SIZE] = "core";
}

namespace {

int zero = 0;
int one = 1;
int two = 2;
int four = 4;
int neg_one = -1;
int one_hundred = 100;
int ten_thousand = 10000;
int sixty = 60;
unsigned long hung_task_timeout_max = 0x7fffffff / HZ;
int max_uid_gid = 65535;
int min_pid_max = 301;
int min_sched_granularity_ns = 100000;  // 100 µs
int max_sched_granularity_ns = 1000000000; // 1 s
int min_wakeup_granularity_ns = 0;
int max_wakeup_granularity_ns = 1000000000;
int max_sched_tunable_scaling = 2;
int max_pid_max = 32768;
int nr_open_min = 32;
int nr_open_max = 1073741792;

// Read-only figures shown as they are.
int ngroups_max = NGROUPS_MAX;
int cap_last_cap = CAP_LAST_CAP;

// Entries whose owners are not built yet: they join these tables with
// their owners.
constexpr const char unbuilt_entries[] =
    "kernel.{real-root-dev,"
    "cad_pid,acpi_video_flags} "
    "vm.{lowmem_reserve_ratio,min_free_kbytes,percpu_pagelist_fraction} "
    "fs.{overflowuid,overflowgid,binfmt_misc}";

#define INT_ENTRY(name, var, m, handler) \
    {.procname = name, .data = &(var), .maxlen = sizeof(int), .mode = m, .proc_handler = handler}
#define MINMAX_ENTRY(name, var, m, handler, lo, hi)                                                         \
    {.procname = name, .data = &(var), .maxlen = sizeof(int), .mode = m, .proc_handler = handler,         \
     .extra1 = lo, .extra2 = hi}
#define ULONG_ENTRY(name, var, m, handler) \
    {.procname = name, .data = &(var), .maxlen = sizeof(unsigned long), .mode = m, .proc_handler = handler}
#define DIR_ENTRY(name, table) {.procname = name, .mode = 0555, .child = table}

struct ctl_table kern_table[] = {
    MINMAX_ENTRY("sched_min_granularity_ns", sysctl_sched_min_granularity, 0644, sched_proc_update_handler,
                 &min_sched_granularity_ns, &max_sched_granularity_ns),
    MINMAX_ENTRY("sched_latency_ns", sysctl_sched_latency, 0644, sched_proc_update_handler,
                 &min_sched_granularity_ns, &max_sched_granularity_ns),
    MINMAX_ENTRY("sched_wakeup_granularity_ns", sysctl_sched_wakeup_granularity, 0644, sched_proc_update_handler,
                 &min_wakeup_granularity_ns, &max_wakeup_granularity_ns),
    MINMAX_ENTRY("sched_tunable_scaling", sysctl_sched_tunable_scaling, 0644, sched_proc_update_handler, &zero,
                 &max_sched_tunable_scaling),
    INT_ENTRY("sched_time_avg_ms", sysctl_sched_time_avg, 0644, proc_dointvec),
    INT_ENTRY("sched_rt_period_us", sysctl_sched_rt_period, 0644, sched_rt_handler),
    INT_ENTRY("sched_rt_runtime_us", sysctl_sched_rt_runtime, 0644, sched_rt_handler),
    INT_ENTRY("sched_rr_timeslice_ms", sched_rr_timeslice, 0644, sched_rr_handler),
    MINMAX_ENTRY("sched_autogroup_enabled", sysctl_sched_autogroup_enabled, 0644, proc_dointvec_minmax, &zero, &one),
    INT_ENTRY("sched_child_runs_first", sysctl_sched_child_runs_first, 0644, proc_dointvec),
    INT_ENTRY("sched_migration_cost_ns", sysctl_sched_migration_cost, 0644, proc_dointvec),
    INT_ENTRY("sched_nr_migrate", sysctl_sched_nr_migrate, 0644, proc_dointvec),
    INT_ENTRY("sched_shares_window_ns", sysctl_sched_shares_window, 0644, proc_dointvec),
    MINMAX_ENTRY("timer_migration", sysctl_timer_migration, 0644, proc_dointvec_minmax, &zero, &one),
    INT_ENTRY("panic", panic_timeout, 0644, proc_dointvec),
    INT_ENTRY("perf_event_paranoid", sysctl_perf_event_paranoid, 0644, proc_dointvec),
    INT_ENTRY("perf_event_mlock_kb", sysctl_perf_event_mlock, 0644, proc_dointvec),
    INT_ENTRY("perf_event_max_sample_rate", sysctl_perf_event_sample_rate, 0644, perf_proc_update_handler),
    INT_ENTRY("perf_cpu_time_max_percent", sysctl_perf_cpu_time_max_percent, 0644,
              perf_cpu_time_max_percent_handler),
    {.procname = "core_pattern", .data = core_pattern, .maxlen = CORENAME_MAX_SIZE, .mode = 0644,
     .proc_handler = proc_dostring_coredump},
    INT_ENTRY("core_uses_pid", core_uses_pid, 0644, proc_dointvec),
    INT_ENTRY("core_pipe_limit", core_pipe_limit, 0644, proc_dointvec),
    INT_ENTRY("unprivileged_userns_clone", unprivileged_userns_clone, 0644, proc_dointvec),
    {.procname = "tainted", .maxlen = sizeof(long), .mode = 0644, .proc_handler = proc_taint},
    MINMAX_ENTRY("sysctl_writes_strict", sysctl_writes_strict, 0644, proc_dointvec_minmax, &neg_one, &one),
    INT_ENTRY("print-fatal-signals", print_fatal_signals, 0644, proc_dointvec),
    INT_ENTRY("ctrl-alt-del", C_A_D, 0644, proc_dointvec),
    MINMAX_ENTRY("kexec_load_disabled", kexec_load_disabled, 0644, proc_dointvec_minmax, &one, &one),
    INT_ENTRY("sysrq", sysrq_enabled, 0644, sysrq_sysctl_handler),
    {.procname = "poweroff_cmd", .data = poweroff_cmd, .maxlen = POWEROFF_CMD_LEN, .mode = 0644,
     .proc_handler = proc_dostring},
    {.procname = "modprobe", .data = modprobe_path, .maxlen = KMOD_PATH_LEN, .mode = 0644,
     .proc_handler = proc_dostring},
    // Only 0 -> 1: once module loading is off it stays off.
    MINMAX_ENTRY("modules_disabled", modules_disabled, 0644, proc_dointvec_minmax, &one, &one),
    {.procname = "hotplug", .data = uevent_helper, .maxlen = UEVENT_HELPER_PATH_LEN, .mode = 0644,
     .proc_handler = proc_dostring},
    INT_ENTRY("threads-max", max_threads, 0644, proc_dointvec),
    {.procname = "acct", .data = acct_parm, .maxlen = 3 * sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    DIR_ENTRY("random", random_table),
    DIR_ENTRY("usermodehelper", usermodehelper_table),
    DIR_ENTRY("keys", key_sysctls),
    MINMAX_ENTRY("overflowuid", overflowuid, 0644, proc_dointvec_minmax, &zero, &max_uid_gid),
    MINMAX_ENTRY("overflowgid", overflowgid, 0644, proc_dointvec_minmax, &zero, &max_uid_gid),
    MINMAX_ENTRY("pid_max", pid_max, 0644, proc_dointvec_minmax, &min_pid_max, &max_pid_max),
    INT_ENTRY("panic_on_oops", panic_on_oops, 0644, proc_dointvec),
    {.procname = "printk", .data = console_printk, .maxlen = 4 * sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    INT_ENTRY("printk_ratelimit", printk_ratelimit_state.interval, 0644, proc_dointvec_jiffies),
    INT_ENTRY("printk_ratelimit_burst", printk_ratelimit_state.burst, 0644, proc_dointvec),
    MINMAX_ENTRY("printk_delay", printk_delay_msec, 0644, proc_dointvec_minmax, &zero, &ten_thousand),
    MINMAX_ENTRY("dmesg_restrict", dmesg_restrict, 0644, proc_dointvec_minmax_sysadmin, &zero, &one),
    MINMAX_ENTRY("kptr_restrict", kptr_restrict, 0644, proc_dointvec_minmax_sysadmin, &zero, &two),
    INT_ENTRY("ngroups_max", ngroups_max, 0444, proc_dointvec),
    INT_ENTRY("cap_last_cap", cap_last_cap, 0444, proc_dointvec),
    INT_ENTRY("bootloader_type", bootloader_type, 0444, proc_dointvec),
    INT_ENTRY("bootloader_version", bootloader_version, 0444, proc_dointvec),
    INT_ENTRY("kstack_depth_to_print", kstack_depth_to_print, 0644, proc_dointvec),
    INT_ENTRY("io_delay_type", io_delay_type, 0644, proc_dointvec),
    INT_ENTRY("randomize_va_space", randomize_va_space, 0644, proc_dointvec),
    INT_ENTRY("max_lock_depth", max_lock_depth, 0644, proc_dointvec),
    MINMAX_ENTRY("watchdog", watchdog_user_enabled, 0644, proc_dowatchdog, &zero, &one),
    MINMAX_ENTRY("watchdog_thresh", watchdog_thresh, 0644, proc_dowatchdog, &zero, &sixty),
    MINMAX_ENTRY("nmi_watchdog", watchdog_user_enabled, 0644, proc_dowatchdog, &zero, &one),
    INT_ENTRY("unknown_nmi_panic", unknown_nmi_panic, 0644, proc_dointvec),
    INT_ENTRY("panic_on_unrecovered_nmi", panic_on_unrecovered_nmi, 0644, proc_dointvec),
    INT_ENTRY("panic_on_io_nmi", panic_on_io_nmi, 0644, proc_dointvec),
    MINMAX_ENTRY("softlockup_panic", softlockup_panic, 0644, proc_dointvec_minmax, &zero, &one),
    MINMAX_ENTRY("softlockup_all_cpu_backtrace", sysctl_softlockup_all_cpu_backtrace, 0644, proc_dointvec_minmax,
                 &zero, &one),
    MINMAX_ENTRY("hung_task_panic", sysctl_hung_task_panic, 0644, proc_dointvec_minmax, &zero, &one),
    MINMAX_ENTRY("hung_task_check_count", sysctl_hung_task_check_count, 0644, proc_dointvec_minmax, &zero,
                 nullptr),
    {.procname = "hung_task_timeout_secs", .data = &sysctl_hung_task_timeout_secs, .maxlen = sizeof(unsigned long),
     .mode = 0644, .proc_handler = proc_dohung_task_timeout_secs, .extra2 = &hung_task_timeout_max},
    MINMAX_ENTRY("hung_task_warnings", sysctl_hung_task_warnings, 0644, proc_dointvec_minmax, &neg_one, nullptr),
    {},
};

struct ctl_table vm_table[] = {
    MINMAX_ENTRY("overcommit_memory", sysctl_overcommit_memory, 0644, proc_dointvec_minmax, &zero, &two),
    INT_ENTRY("overcommit_ratio", sysctl_overcommit_ratio, 0644, overcommit_ratio_handler),
    ULONG_ENTRY("overcommit_kbytes", sysctl_overcommit_kbytes, 0644, overcommit_kbytes_handler),
    MINMAX_ENTRY("page-cluster", page_cluster, 0644, proc_dointvec_minmax, &zero, nullptr),
    MINMAX_ENTRY("swappiness", vm_swappiness, 0644, proc_dointvec_minmax, &zero, &one_hundred),
    MINMAX_ENTRY("drop_caches", sysctl_drop_caches, 0644, drop_caches_sysctl_handler, &one, &four),
    MINMAX_ENTRY("max_map_count", sysctl_max_map_count, 0644, proc_dointvec_minmax, &zero, nullptr),
    INT_ENTRY("vfs_cache_pressure", sysctl_vfs_cache_pressure, 0644, proc_dointvec),
    INT_ENTRY("legacy_va_layout", sysctl_legacy_va_layout, 0644, proc_dointvec),
    INT_ENTRY("stat_interval", sysctl_stat_interval, 0644, proc_dointvec_jiffies),
    ULONG_ENTRY("mmap_min_addr", dac_mmap_min_addr, 0644, mmap_min_addr_handler),
    INT_ENTRY("vdso_enabled", vdso32_enabled, 0644, proc_dointvec),
    ULONG_ENTRY("scan_unevictable_pages", scan_unevictable_pages, 0644, scan_unevictable_handler),
    ULONG_ENTRY("user_reserve_kbytes", sysctl_user_reserve_kbytes, 0644, proc_doulongvec_minmax),
    ULONG_ENTRY("admin_reserve_kbytes", sysctl_admin_reserve_kbytes, 0644, proc_doulongvec_minmax),
    {.procname = "nr_hugepages", .data = nullptr, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = hugetlb_sysctl_handler},
    {.procname = "nr_overcommit_hugepages", .data = nullptr, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = hugetlb_overcommit_handler},
    INT_ENTRY("hugetlb_shm_group", sysctl_hugetlb_shm_group, 0644, proc_dointvec),
    INT_ENTRY("hugepages_treat_as_movable", hugepages_treat_as_movable, 0644, proc_dointvec),
    {},
};

struct ctl_table fs_table[] = {
    {.procname = "inode-nr", .data = &inodes_stat, .maxlen = 2 * sizeof(long), .mode = 0444,
     .proc_handler = proc_nr_inodes},
    {.procname = "inode-state", .data = &inodes_stat, .maxlen = 7 * sizeof(long), .mode = 0444,
     .proc_handler = proc_nr_inodes},
    {.procname = "file-nr", .data = &files_stat, .maxlen = sizeof(files_stat), .mode = 0444,
     .proc_handler = proc_nr_files},
    ULONG_ENTRY("file-max", files_stat.max_files, 0644, proc_doulongvec_minmax),
    MINMAX_ENTRY("nr_open", sysctl_nr_open, 0644, proc_dointvec_minmax, &nr_open_min, &nr_open_max),
    {.procname = "dentry-state", .data = &dentry_stat, .maxlen = 6 * sizeof(long), .mode = 0444,
     .proc_handler = proc_nr_dentry},
    MINMAX_ENTRY("protected_symlinks", sysctl_protected_symlinks, 0600, proc_dointvec_minmax, &zero, &one),
    MINMAX_ENTRY("protected_hardlinks", sysctl_protected_hardlinks, 0600, proc_dointvec_minmax, &zero, &one),
    MINMAX_ENTRY("suid_dumpable", suid_dumpable, 0644, proc_dointvec_minmax_coredump, &zero, &two),
    MINMAX_ENTRY("pipe-max-size", pipe_max_size, 0644, pipe_proc_fn, &pipe_min_size, nullptr),
    DIR_ENTRY("inotify", inotify_table),
    INT_ENTRY("dir-notify-enable", dir_notify_enable, 0644, proc_dointvec),
    DIR_ENTRY("epoll", epoll_table),
    INT_ENTRY("leases-enable", leases_enable, 0644, proc_dointvec),
    INT_ENTRY("lease-break-time", lease_break_time, 0644, proc_dointvec),
    ULONG_ENTRY("aio-nr", aio_nr, 0444, proc_doulongvec_minmax),
    ULONG_ENTRY("aio-max-nr", aio_max_nr, 0644, proc_doulongvec_minmax),
    {},
};

struct ctl_table debug_table[] = {
    INT_ENTRY("exception-trace", show_unhandled_signals, 0644, proc_dointvec),
    {},
};

struct ctl_table dev_table[] = {
    {},
};

struct ctl_table sysctl_base_table[] = {
    DIR_ENTRY("kernel", kern_table),
    DIR_ENTRY("vm", vm_table),
    DIR_ENTRY("fs", fs_table),
    DIR_ENTRY("debug", debug_table),
    DIR_ENTRY("dev", dev_table),
    {},
};

// ---- The numeric-name call

// Bit per low byte of a name's hash: the names already warned about.
DECLARE_BITMAP(warn_once_bitset, 256);

// 32-bit FNV-1a, applied to whole ints.
constexpr u32 FNV32_OFFSET = 2166136261u;
constexpr u32 FNV32_PRIME = 16777619u;

void warn_on_bintable(const int *name, int nlen)
{
    u32 hash = FNV32_OFFSET;
    for (int i = 0; i < nlen; i++) {
        hash ^= (u32)name[i];
        hash *= FNV32_PRIME;
    }
    hash %= 256;
    if (test_bit(hash, warn_once_bitset))
        return;
    __set_bit(hash, warn_once_bitset);

    // The kernel's version is asked for by too many old programs to name.
    if (nlen == 2 && name[0] == 1 && name[1] == 4)
        return;
    if (!printk_ratelimit())
        return;
    char buf[256];
    size_t len = (size_t)scnprintf(buf, sizeof(buf), "warning: process `%s' used the deprecated sysctl system call with ",
                                   current->comm);
    for (int i = 0; i < nlen; i++)
        len += (size_t)scnprintf(buf + len, sizeof(buf) - len, "%d.", name[i]);
    printk(KERN_INFO "%s\n", buf);
}

} // namespace

extern "C" {

int __init sysctl_init(void)
{
    NOT_BUILT(unbuilt_entries);
    // The base tables stay for good: their header is never unregistered.
    if (!register_sysctl_table(sysctl_base_table))
        return -ENOMEM;
    return 0;
}

// Numeric names went away with the binary interface; the call only says
// who still uses it.
long sys_sysctl(struct __sysctl_args __user *args)
{
    struct __sysctl_args tmp;
    if (copy_from_user(&tmp, args, sizeof(tmp)))
        return -EFAULT;

    unsigned int oldlen = 0;
    if (tmp.oldval && !tmp.oldlenp)
        return -EFAULT;
    if (tmp.oldlenp && get_user(oldlen, tmp.oldlenp))
        return -EFAULT;

    if (tmp.nlen < 0 || tmp.nlen > CTL_MAXNAME)
        return -ENOTDIR;
    int name[CTL_MAXNAME];
    if (copy_from_user(name, tmp.name, sizeof(int) * (size_t)tmp.nlen))
        return -EFAULT;
    warn_on_bintable(name, tmp.nlen);

    if (tmp.oldlenp && put_user(oldlen, tmp.oldlenp))
        return -EFAULT;
    return -ENOSYS;
}

} // extern "C"
