// Restart, halt and power-off: the reboot call, the orderly sequences that
// tell drivers and shut devices down before the platform stops the
// machine, the emergency restart, Ctrl-Alt-Del and the orderly power-off
// that asks user space first, and the "reboot=" option.
#include <tovix/reboot.h>

#include <tovix/argv_split.h>
#include <tovix/capability.h>
#include <tovix/cpumask.h>
#include <tovix/ctype.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/hibernation.h>
#include <tovix/init.h>
#include <tovix/kexec.h>
#include <tovix/kernel.h>
#include <tovix/kmod.h>
#include <tovix/kmsg_dump.h>
#include <tovix/kstrtox.h>
#include <tovix/mutex.h>
#include <tovix/not_built.h>
#include <tovix/notifier.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/string.h>
#include <tovix/syscore_ops.h>
#include <tovix/uaccess.h>
#include <tovix/user_namespace.h>
#include <tovix/workqueue.h>

extern "C" {

enum reboot_mode reboot_mode = REBOOT_COLD;
enum reboot_type reboot_type = BOOT_ACPI;
// Cleared by "reboot=": the platform's own per-board choices then stay
// out of the way of the user's.
int reboot_default = 1;
int reboot_cpu;
int reboot_force;

int C_A_D = 1;
struct pid *cad_pid;
char poweroff_cmd[POWEROFF_CMD_LEN] = "/sbin/poweroff";

void (*pm_power_off_prepare)(void);

} // extern "C"

namespace {

BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
// One command at a time; halt and power-off never give it back.
DEFINE_MUTEX(reboot_mutex);

// Ctrl-Alt-Del signals the first program: this runs in it, before it
// executes anything.
int cad_pid_init(void)
{
    cad_pid = get_pid(task_pid(current));
    return 0;
}
late_initcall(cad_pid_init);

// Leaves no way back to running: helpers stop, devices shut down.
void kernel_shutdown_prepare(unsigned long event, enum system_states state)
{
    blocking_notifier_call_chain(&reboot_notifier_list, event, nullptr);
    system_state = state;
    usermodehelper_disable();
    device_shutdown();
}

// Inside a PID namespace other than the first, reboot ends that namespace:
// its init dies by SIGKILL and reports the command's signal to its parent.
int reboot_pid_ns(struct pid_namespace *ns, unsigned int cmd)
{
    if (ns == &init_pid_ns)
        return 0;
    switch (cmd) {
    case LINUX_REBOOT_CMD_RESTART2:
    case LINUX_REBOOT_CMD_RESTART:
        ns->reboot = SIGHUP;
        break;
    case LINUX_REBOOT_CMD_POWER_OFF:
    case LINUX_REBOOT_CMD_HALT:
        ns->reboot = SIGINT;
        break;
    default:
        return -EINVAL;
    }
    read_lock(&tasklist_lock);
    force_sig(SIGKILL, ns->child_reaper);
    read_unlock(&tasklist_lock);
    do_exit(0);
}

// The sync of every filesystem that a forced power-off starts
// (emergency_sync, with the sync calls in fs/sync.cpp, not built here).
void sync_before_forced_poweroff(void) { emergency_sync(); }

// The command split into words, run as a helper; only its start is
// waited for.
int run_poweroff_cmd(void)
{
    static char *envp[] = {const_cast<char *>("HOME=/"),
                           const_cast<char *>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"), nullptr};
    int argc;
    char **argv = argv_split(GFP_KERNEL_CTX, poweroff_cmd, &argc);
    if (!argv)
        return -ENOMEM;
    int ret = call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
    argv_free(argv);
    return ret;
}

// Once forced, stays forced: a later polite request must not undo an
// earlier urgent one.
bool poweroff_force;

void poweroff_work_func(struct work_struct *)
{
    bool force = poweroff_force;
    if (run_poweroff_cmd() < 0 && force) {
        pr_warn("reboot: Failed to start orderly shutdown: forcing the issue\n");
        sync_before_forced_poweroff();
        kernel_power_off();
    }
}
DECLARE_WORK(poweroff_work, poweroff_work_func);

void deferred_cad(struct work_struct *) { kernel_restart(nullptr); }
DECLARE_WORK(cad_work, deferred_cad);


} // namespace

extern "C" {

// "reboot=": a comma-separated list whose items each start with the letter
// that decides what they set.
int reboot_setup(char *str)
{
    for (;;) {
        reboot_default = 0;
        switch (*str) {
        case 'w':
            reboot_mode = REBOOT_WARM;
            break;
        case 'c':
            reboot_mode = REBOOT_COLD;
            break;
        case 'h':
            reboot_mode = REBOOT_HARD;
            break;
        case 'g':
            reboot_mode = REBOOT_GPIO;
            break;
        case 's': {
            // "s<n>" or "smp<n>" picks the CPU; a bare "s" is soft mode.
            const char *digits = nullptr;
            if (isdigit(str[1]))
                digits = str + 1;
            else if (!strncmp(str, "smp", 3) && isdigit(str[3]))
                digits = str + 3;
            if (!digits) {
                reboot_mode = REBOOT_SOFT;
                break;
            }
            char *end;
            unsigned long cpu = simple_strtoul(digits, &end, 10);
            if (*end && *end != ',')
                return 0;
            reboot_cpu = (int)cpu;
            break;
        }
        case 'a':
        case 'b':
        case 'e':
        case 'k':
        case 'p':
        case 't':
            reboot_type = (enum reboot_type)*str;
            break;
        case 'f':
            reboot_force = 1;
            break;
        default:
            break;
        }
        str = strchr(str, ',');
        if (!str)
            break;
        str++;
    }
    return 1;
}
__setup("reboot=", reboot_setup);

int register_reboot_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

void kernel_restart_prepare(char *cmd)
{
    blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, cmd);
    system_state = SYSTEM_RESTART;
    usermodehelper_disable();
    device_shutdown();
}

// CPU hotplug is not built, so no CPU can go offline under us and there
// is nothing to disable: the restart runs on `reboot_cpu` when it is
// online, else on the first online CPU.
void migrate_to_reboot_cpu(void)
{
    int cpu = reboot_cpu;
    if (cpu < 0 || cpu >= (int)nr_cpu_ids || !cpumask_test_cpu((unsigned)cpu, cpu_online_mask))
        cpu = (int)cpumask_first(cpu_online_mask);
    struct cpumask only;
    cpumask_clear(&only);
    cpumask_set_cpu((unsigned)cpu, &only);
    current->flags |= PF_NO_SETAFFINITY;
    set_cpus_allowed_ptr(current, &only);
}

void kernel_restart(char *cmd)
{
    kernel_restart_prepare(cmd);
    migrate_to_reboot_cpu();
    syscore_shutdown();
    if (!cmd)
        pr_emerg("reboot: Restarting system\n");
    else
        pr_emerg("reboot: Restarting system with command '%s'\n", cmd);
    kmsg_dump(KMSG_DUMP_RESTART);
    machine_restart(cmd);
    // A platform that could not restart leaves nothing to go back to.
    for (;;)
        machine_halt();
}

void kernel_halt(void)
{
    kernel_shutdown_prepare(SYS_HALT, SYSTEM_HALT);
    migrate_to_reboot_cpu();
    syscore_shutdown();
    pr_emerg("reboot: System halted\n");
    kmsg_dump(KMSG_DUMP_HALT);
    for (;;)
        machine_halt();
}

void kernel_power_off(void)
{
    kernel_shutdown_prepare(SYS_POWER_OFF, SYSTEM_POWER_OFF);
    if (pm_power_off_prepare)
        pm_power_off_prepare();
    migrate_to_reboot_cpu();
    syscore_shutdown();
    pr_emerg("reboot: Power down\n");
    kmsg_dump(KMSG_DUMP_POWEROFF);
    machine_power_off();
    // Without a power-off hook the machine stays on, stopped.
    for (;;)
        machine_halt();
}

void emergency_restart(void)
{
    kmsg_dump(KMSG_DUMP_EMERG);
    machine_emergency_restart();
}

int orderly_poweroff(bool force)
{
    if (force)
        poweroff_force = true;
    schedule_work(&poweroff_work);
    return 0;
}

void ctrl_alt_del(void)
{
    if (C_A_D)
        schedule_work(&cad_work);
    else
        kill_pid(cad_pid, SIGINT, 1);
}

long sys_reboot(int magic1, int magic2, unsigned int cmd, void __user *arg)
{
    struct pid_namespace *pid_ns = task_active_pid_ns(current);
    if (!ns_capable(pid_ns->user_ns, CAP_SYS_BOOT))
        return -EPERM;
    if ((unsigned)magic1 != LINUX_REBOOT_MAGIC1 ||
        ((unsigned)magic2 != LINUX_REBOOT_MAGIC2 && (unsigned)magic2 != LINUX_REBOOT_MAGIC2A &&
         (unsigned)magic2 != LINUX_REBOOT_MAGIC2B && (unsigned)magic2 != LINUX_REBOOT_MAGIC2C))
        return -EINVAL;

    int ret = reboot_pid_ns(pid_ns, cmd);
    if (ret)
        return ret;

    if (cmd == LINUX_REBOOT_CMD_POWER_OFF && !pm_power_off)
        cmd = LINUX_REBOOT_CMD_HALT;

    mutex_lock(&reboot_mutex);
    switch (cmd) {
    case LINUX_REBOOT_CMD_RESTART:
        kernel_restart(nullptr);
    case LINUX_REBOOT_CMD_CAD_ON:
        C_A_D = 1;
        break;
    case LINUX_REBOOT_CMD_CAD_OFF:
        C_A_D = 0;
        break;
    case LINUX_REBOOT_CMD_HALT:
        kernel_halt();
    case LINUX_REBOOT_CMD_POWER_OFF:
        kernel_power_off();
    case LINUX_REBOOT_CMD_RESTART2: {
        char buffer[256];
        long n = strncpy_from_user(buffer, static_cast<const char __user *>(arg), sizeof(buffer) - 1);
        if (n < 0) {
            ret = -EFAULT;
            break;
        }
        buffer[n] = '\0';
        kernel_restart(buffer);
    }
    case LINUX_REBOOT_CMD_KEXEC:
        ret = kernel_kexec();
        break;
    case LINUX_REBOOT_CMD_SW_SUSPEND:
        ret = hibernate();
        break;
    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock(&reboot_mutex);
    return ret;
}

} // extern "C"
