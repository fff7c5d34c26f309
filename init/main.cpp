// Kernel start-up: the fixed order in which the boot CPU brings the system
// up, the boot-option passes over the command line, and the arguments and
// environment of the first program.
#include <tovix/cgroup.h>
#include <tovix/cpuset.h>
#include <tovix/delayacct.h>
#include <tovix/elevator.h>
#include <tovix/async.h>
#include <tovix/bootmem.h>
#include <tovix/bug.h>
#include <tovix/buffer_head.h>
#include <tovix/cache.h>
#include <tovix/console.h>
#include <tovix/delay.h>
#include <tovix/device.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/extable.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/kstrtox.h>
#include <tovix/idr.h>
#include <tovix/kallsyms.h>
#include <tovix/key.h>
#include <tovix/kernel.h>
#include <tovix/kthread.h>
#include <tovix/completion.h>
#include <tovix/init.h>
#include <tovix/initrd.h>
#include <tovix/interrupt.h>
#include <tovix/irqdesc.h>
#include <tovix/taskstats_kern.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/list.h>
#include <tovix/memblock.h>
#include <tovix/pfn.h>
#include <tovix/radix-tree.h>
#include <tovix/ktest.h>
#include <tovix/jump_label.h>
#include <tovix/mm.h>
#include <tovix/moduleparam.h>
#include <tovix/not_built.h>
#include <tovix/profile.h>
#include <tovix/page_cgroup.h>
#include <tovix/acpi.h>
#include <tovix/oflux.h>
#include <tovix/panic.h>
#include <tovix/sfi.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/irqflags.h>
#include <tovix/binfmts.h>
#include <tovix/namei.h>
#include <tovix/nmi.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/random.h>
#include <tovix/cred.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/rcupdate.h>
#include <tovix/rcutree.h>
#include <tovix/rmap.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/sched_clock.h>
#include <tovix/string.h>
#include <uapi/tovix/fcntl.h>
#include <tovix/tick.h>
#include <tovix/version.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/stackprotector.h>
#include <tovix/x86/time.h>
#include <tovix/x86/smp.h>
#include <tovix/x86/traps.h>
#include <tovix/timekeeping.h>
#include <tovix/hrtimer.h>
#include <tovix/timer.h>
#include <tovix/kmod.h>
#include <tovix/signal.h>
#include <tovix/writeback.h>
#include <tovix/shmem_fs.h>
#include <tovix/perf_event.h>
#include <uapi/tovix/sched.h>
#include <tovix/efi.h>

extern "C" {

char *saved_command_line;
// The whole line again, for the per-level passes of the initcalls.
static char *initcall_command_line;
// The command line after the architecture set-up; parse_args writes into it.
static char *static_command_line;

const char *argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
// HOME and TERM, then room for MAX_INIT_ENVS options and the terminator.
const char *envp_init[MAX_INIT_ENVS + 3] = {"HOME=/", "TERM=tovix", nullptr};
const char *execute_command;
const char *ramdisk_execute_command;
const char *panic_later;
const char *panic_param;
bool early_boot_irqs_disabled;
bool initcall_debug;
// Time set-up that needs interrupts on, installed by time_init.
void (*late_time_init)(void);
int reset_devices;

} // extern "C"

// The platform's timer set-up (arch/x86/kernel/time.cpp).
extern "C" void time_init(void);

core_param(initcall_debug, initcall_debug, bool, 0644);

// ---------------------------------------------------------------- options

namespace {

int set_reset_devices(char *)
{
    reset_devices = 1;
    return 1;
}

int debug_kernel(char *)
{
    console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
    return 0;
}

int quiet_kernel(char *)
{
    console_loglevel = CONSOLE_LOGLEVEL_QUIET;
    return 0;
}

int loglevel(char *str)
{
    int newlevel;
    // Only a number is a level; anything else is a malformed option.
    if (get_option(&str, &newlevel)) {
        console_loglevel = newlevel;
        return 0;
    }
    return -EINVAL;
}

int init_setup(char *str)
{
    execute_command = str;
    // Arguments given before init= belong to nobody: drop them.
    for (unsigned i = 1; i <= MAX_INIT_ARGS; i++)
        argv_init[i] = nullptr;
    return 1;
}

int rdinit_setup(char *str)
{
    ramdisk_execute_command = str;
    for (unsigned i = 1; i <= MAX_INIT_ARGS; i++)
        argv_init[i] = nullptr;
    return 1;
}

// The initcalls not to run, by name ("initcall_blacklist=").
struct blacklist_entry {
    struct list_head next;
    char *buf;
};
LIST_HEAD(blacklisted_initcalls);

int initcall_blacklist(char *str)
{
    // A comma-separated list of function names.
    while (char *name = strsep(&str, ",")) {
        printk(KERN_DEBUG "blacklisting initcall %s\n", name);
        auto *entry = static_cast<blacklist_entry *>(__alloc_bootmem(sizeof(blacklist_entry), SMP_CACHE_BYTES, 0));
        entry->buf = static_cast<char *>(__alloc_bootmem(strlen(name) + 1, SMP_CACHE_BYTES, 0));
        strcpy(entry->buf, name);
        list_add(&entry->next, &blacklisted_initcalls);
    }
    return 0;
}

} // namespace

__setup("reset_devices", set_reset_devices);
early_param("debug", debug_kernel);
early_param("quiet", quiet_kernel);
early_param("loglevel", loglevel);
__setup("init=", init_setup);
__setup("rdinit=", rdinit_setup);
__setup("initcall_blacklist=", initcall_blacklist);

// ---------------------------------------------------------------- parsing

namespace {

// Runs the handler of an old-style option, if any matches.  Early options
// were handled already and only need to be recognised.
bool obsolete_checksetup(char *line)
{
    bool had_early_param = false;
    for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
        size_t n = strlen(p->str);
        if (!parameqn(line, p->str, n))
            continue;
        if (p->early) {
            if (line[n] == '\0' || line[n] == '=')
                had_early_param = true;
        } else if (!p->setup_func) {
            pr_warn("Parameter %s is obsolete, ignored\n", p->str);
            return true;
        } else if (p->setup_func(line + n)) {
            return true;
        }
    }
    return had_early_param;
}

// Parsing wrote terminators where the '=' and an opening quote were; put
// the "name=value" text back together for handlers that want it whole.
void repair_env_string(char *param, char *val, const char *)
{
    if (!val)
        return;
    size_t n = strlen(param);
    if (val == param + n + 1) {
        val[-1] = '=';
    } else if (val == param + n + 2) {
        val[-2] = '=';
        memmove(val - 1, val, strlen(val) + 1);
    }
}

// Slot 0 is the program name; MAX_INIT_ARGS slots follow it.
void add_init_arg(char *param)
{
    unsigned i = 1;
    while (argv_init[i])
        i++;
    if (i > MAX_INIT_ARGS) {
        panic_later = "init";
        panic_param = param;
        return;
    }
    argv_init[i] = param;
}

int set_init_arg(char *param, char *val, const char *doing)
{
    if (panic_later)
        return 0;
    repair_env_string(param, val, doing);
    add_init_arg(param);
    return 0;
}

// Options nobody claimed: an environment string or an argument of the
// first program.
int unknown_bootoption(char *param, char *val, const char *doing)
{
    // The name and its '=', measured while parsing's terminator still
    // ends the name: after the repair a quoted value has moved.
    size_t name_len = val ? strlen(param) + 1 : 0;
    repair_env_string(param, val, doing);
    if (obsolete_checksetup(param))
        return 0;
    // A dotted name is some component's parameter; unknown ones are ignored.
    const char *dot = strchr(param, '.');
    if (dot && (!val || (size_t)(dot - param) < name_len))
        return 0;
    if (panic_later)
        return 0;

    if (val) {
        // A later option replaces an earlier one of the same name, the
        // defaults HOME and TERM included; compare through the '='.
        unsigned i;
        for (i = 0; envp_init[i]; i++) {
            if (!strncmp(param, envp_init[i], name_len))
                break;
        }
        if (!envp_init[i] && i == MAX_INIT_ENVS + 2) {
            panic_later = "env";
            panic_param = param;
            return 0;
        }
        envp_init[i] = param;
    } else {
        add_init_arg(param);
    }
    return 0;
}

} // namespace

extern "C" int do_early_param(char *param, char *val, const char *)
{
    for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
        if ((p->early && parameq(param, p->str)) ||
            (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
            if (p->setup_func(val) != 0)
                pr_warn("Malformed early option '%s'\n", param);
        }
    }
    return 0;
}

extern "C" void parse_early_options(char *cmdline)
{
    parse_args("early options", cmdline, nullptr, 0, 0, 0, do_early_param);
}

// The pass over the whole line: options the kernel knows go to their
// handlers, the rest to the first program; what follows "--" is the first
// program's arguments.
extern "C" void parse_boot_options(char *cmdline)
{
    char *after_dashes = parse_args("Booting kernel", cmdline, __start___param,
                                    __stop___param - __start___param, -1, -1, unknown_bootoption);
    if (!IS_ERR_OR_NULL(after_dashes))
        parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, set_init_arg);
}

extern "C" void parse_early_param(void)
{
    static bool done;
    static char tmp_cmdline[COMMAND_LINE_SIZE];
    if (done)
        return;
    strlcpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
    parse_early_options(tmp_cmdline);
    done = true;
}

// ---------------------------------------------------------------- start-up

namespace {

char *copy_of(const char *line)
{
    char *copy = static_cast<char *>(
        memblock_virt_alloc_try_nid(strlen(line) + 1, 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
    strcpy(copy, line);
    return copy;
}

// The whole line for /proc and the initcall levels, and setup_arch's copy
// for the option passes, which write into it.
void setup_command_line(char *command_line)
{
    saved_command_line = copy_of(boot_command_line);
    initcall_command_line = copy_of(boot_command_line);
    static_command_line = copy_of(command_line);
}

// The boot task's canary: random bytes mixed with the time-stamp counter.

void boot_cpu_init()
{
    int cpu = this_cpu_read(cpu_number);
    set_cpu_online(cpu, true);
    set_cpu_active(cpu, true);
    set_cpu_present(cpu, true);
    set_cpu_possible(cpu, true);
}

// ---------------------------------------------------------------- initcalls

const initcall_t *const initcall_levels[] = {
    __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
    __initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};

// parse_args's label for each level; the level's parameters are applied
// under it.
const char *const initcall_level_names[] = {
    "early", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

int repair_env(char *param, char *val, const char *doing)
{
    repair_env_string(param, val, doing);
    return 0;
}

bool initcall_blacklisted(initcall_t fn)
{
    if (list_empty(&blacklisted_initcalls))
        return false;
    char name[KSYM_SYMBOL_LEN];
    snprintf(name, sizeof(name), "%pf", (void *)fn);
    for (list_head *pos = blacklisted_initcalls.next; pos != &blacklisted_initcalls; pos = pos->next) {
        auto *entry = container_of(pos, blacklist_entry, next);
        if (!strcmp(name, entry->buf)) {
            printk(KERN_DEBUG "initcall %s blacklisted\n", name);
            return true;
        }
    }
    return false;
}

int do_one_initcall_debug(initcall_t fn)
{
    printk(KERN_DEBUG "calling  %pF @ %i\n", (void *)fn, current->pid);
    u64 calltime = local_clock();
    int ret = fn();
    u64 duration = local_clock() - calltime;
    printk(KERN_DEBUG "initcall %pF returned %d after %lld usecs\n", (void *)fn, ret, (long long)(duration >> 10));
    return ret;
}

void do_initcall_level(int level)
{
    strcpy(initcall_command_line, saved_command_line);
    parse_args(initcall_level_names[level], initcall_command_line, __start___param,
               __stop___param - __start___param, (s16)level, (s16)level, repair_env);
    for (const initcall_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
        do_one_initcall(*fn);
}

void do_initcalls()
{
    for (int level = 0; level < (int)(sizeof(initcall_levels) / sizeof(initcall_levels[0])) - 1; level++)
        do_initcall_level(level);
}

void do_pre_smp_initcalls()
{
    for (const initcall_t *fn = __initcall_start; fn < __initcall0_start; fn++)
        do_one_initcall(*fn);
}

struct completion kthreadd_done;

void kernel_init_freeable()
{
    // kthreadd must exist before anything here asks for a kernel thread.
    wait_for_completion(&kthreadd_done);
    set_cpus_allowed_ptr(current, cpu_possible_mask);
    smp_prepare_cpus(setup_max_cpus);
    do_pre_smp_initcalls();
    lockup_detector_init();
    smp_init();
    sched_init_smp();
    // The scheduler runs on every CPU now: allocations may sleep, start
    // I/O and call into filesystems from here on.
    gfp_allowed_mask = GFP_BITS_MASK;
    cpuset_init_smp();
    usermodehelper_init();
    // rootfs may have set tmpfs up already; then this does nothing.
    shmem_init();
    driver_init();
    usermodehelper_enable();
    do_initcalls();
    random_int_secret_init();
    // Descriptors 0, 1 and 2 of the first program.
    if (sys_open("/dev/console", O_RDWR, 0) < 0)
        printk(KERN_ERR "Warning: unable to open an initial console.\n");
    (void)sys_dup(0);
    (void)sys_dup(0);
    if (!ramdisk_execute_command)
        ramdisk_execute_command = "/init";
    if (sys_access(ramdisk_execute_command, 0) != 0) {
        ramdisk_execute_command = nullptr;
        NOT_BUILT("prepare_namespace");
    }
    // Last chance for the chosen I/O scheduler, before user space runs.
    load_default_elevator_module();
}

int run_init_process(const char *init_filename)
{
    argv_init[0] = init_filename;
    int ret = do_execve(getname_kernel(init_filename), argv_init, envp_init);
    // The start-up's end, beside its start (head_32.S): nothing but the
    // return to user space lies between here and the program's first
    // instruction.
    if (!ret)
        boot_tsc_stamps[1] = rdtsc();
    return ret;
}

bool try_to_run_init_process(const char *init_filename)
{
    int ret = run_init_process(init_filename);
    if (ret && ret != -ENOENT)
        printk(KERN_ERR "Starting init: %s exists but couldn't execute it (error %d)\n", init_filename, ret);
    return ret == 0;
}

// PID 1: the rest of the start-up, then the first user program.
int kernel_init(void *)
{
    kernel_init_freeable();
    // Asynchronous start-up code lives in the init sections freed next.
    async_synchronize_full();
#ifdef CONFIG_KTEST
    ktest_run_boot_suites();
#endif
    free_initmem();
    system_state = SYSTEM_RUNNING;
    // Files closed during start-up by this kernel thread are released now.
    flush_delayed_fput();
#ifdef CONFIG_KTEST
    // Suites run where the first program would start; PID 1 then exits
    // with the verdict.
    ktest_run_in_init();
#endif
    if (ramdisk_execute_command) {
        int ret = run_init_process(ramdisk_execute_command);
        if (!ret)
            return 0;
        printk(KERN_ERR "Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
    }
    if (execute_command) {
        int ret = run_init_process(execute_command);
        if (!ret)
            return 0;
        printk(KERN_ERR "Failed to execute %s (error %d).  Attempting defaults...\n", execute_command, ret);
    }
    if (try_to_run_init_process("/sbin/init") || try_to_run_init_process("/etc/init") ||
        try_to_run_init_process("/bin/init") || try_to_run_init_process("/bin/sh"))
        return 0;
    panic("No working init found.  Try passing init= option to kernel. See Tovix Documentation/init.txt for guidance.");
}

// The boot task's last steps: start PID 1 and kthreadd, then become CPU 0's
// idle task.
__noreturn void rest_init()
{
    rcu_scheduler_starting();
    init_completion(&kthreadd_done);
    // PID 1 first: it waits for kthreadd before it needs a kernel thread.
    kernel_thread(kernel_init, nullptr, CLONE_FS);
    int pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
    rcu_read_lock();
    kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);
    rcu_read_unlock();
    complete(&kthreadd_done);
    init_idle_bootup_task(current);
    schedule_preempt_disabled();
    cpu_startup_entry(0);
}

} // namespace

extern "C" int do_one_initcall(initcall_t fn)
{
    int count = preempt_count();
    if (initcall_blacklisted(fn))
        return -1;

    int ret = initcall_debug ? do_one_initcall_debug(fn) : fn();

    char msgbuf[64];
    msgbuf[0] = 0;
    if (preempt_count() != count) {
        strlcat(msgbuf, "preemption imbalance ", sizeof(msgbuf));
        // Put the count back, keeping the pending-reschedule bit.
        int raw = preempt_count_raw();
        this_cpu_write(__preempt_count, (int)(((unsigned int)raw & PREEMPT_NEED_RESCHED) | (unsigned int)count));
    }
    if (irqs_disabled()) {
        strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
        local_irq_enable();
    }
    WARN(msgbuf[0], "initcall %pF returned with %s\n", (void *)fn, msgbuf);
    return ret;
}

extern "C" __no_stack_protector void start_kernel(void)
{
    char *command_line;

    // 1.
    // One CPU only so far: the boot CPU is CPU 0 and nothing needs asking.
    boot_init_stack_canary();
    cgroup_init_early();

    // 2.
    local_irq_disable_hw();
    early_boot_irqs_disabled = true;
    boot_cpu_init();
    page_address_init();

    // 3.
    printk(KERN_NOTICE "%s", tovix_banner);

    // 4.
    setup_arch(&command_line);
    setup_command_line(command_line);
    setup_nr_cpu_ids();
    setup_per_cpu_areas();
    smp_prepare_boot_cpu();
    build_all_zonelists(nullptr, nullptr);
    page_alloc_init();

    // 5.
    pr_notice("Kernel command line: %s\n", boot_command_line);
    vsprintf_report_holes();
    parse_early_param();
    parse_boot_options(static_command_line);

    // 6.
    jump_label_init();
    setup_log_buf(0);
    pidhash_init();
    vfs_caches_init_early();
    sort_main_extable();

    // 7.
    __oflux_init_early();

    // 8.
    trap_init();
    page_cgroup_init_flatmem();
    mem_init();
    kmem_cache_init();
    percpu_init_late();
    vmalloc_init();
    sched_init();

#ifdef CONFIG_KTEST
    ktest_start_kernel_step(9);
#endif
    // 9.
    preempt_count_add(1);
    if (!irqs_disabled()) {
        // Stall first: the report's own printing would otherwise leave the
        // stage unstalled again, and the processor taking interrupts.
        local_irq_disable();
        WARN_ONCE(1, "Interrupts were enabled *very* early, fixing it\n");
    }

    // 10.
    idr_init_cache();
    rcu_init();
    radix_tree_init();
    early_irq_init();
    init_IRQ();
    tick_init();
    init_timers();
    hrtimers_init();
    softirq_init();
    timekeeping_init();
    time_init();

    // 11.
    __oflux_init();

    // 12.
    perf_event_init();
    profile_init();
    call_function_init();

#ifdef CONFIG_KTEST
    ktest_start_kernel_step(13);
#endif
    // 13.
    WARN(!irqs_disabled(), "Interrupts were enabled early\n");
    early_boot_irqs_disabled = false;
    oflux_unstall_root();

    // 14.
    kmem_cache_init_late();
    console_init();
    if (panic_later) {
        panic("Too many boot %s vars at `%s'", panic_later, panic_param);
    }

    // 15. A RAM disk below the first frame the allocator manages has
    // been handed out already, unless it may lie there.
    if (initrd_start && !initrd_below_start_ok && PFN_DOWN(__pa(initrd_start)) < min_low_pfn) {
        pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", PFN_DOWN(__pa(initrd_start)),
                min_low_pfn);
        initrd_start = 0;
    }

    // 16.
    setup_per_cpu_pageset();
    if (late_time_init)
        late_time_init();
    sched_clock_init();
    calibrate_delay();
    pidmap_init();
    anon_vma_init();
    acpi_early_init();
    if (efi_enabled(EFI_RUNTIME_SERVICES))
        efi_enter_virtual_mode();
    // Kernel stacks are whole pages: no cache of thread_info records.
    cred_init();
    fork_init(totalram_pages);
    proc_caches_init();
    buffer_init();
    key_init();
    security_init();
    vfs_caches_init(totalram_pages);
    signals_init();
    page_writeback_init();
    proc_root_init();
    cgroup_init();
    cpuset_init();
    taskstats_init_early();
    delayacct_init();
    check_bugs();
    sfi_init_late();
    if (efi_enabled(EFI_BOOT)) {
        efi_late_init();
        efi_free_boot_services();
    }

    // 17.
    rest_init();
}
