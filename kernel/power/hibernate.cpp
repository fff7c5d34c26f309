// Hibernation control: the sequence around the memory image (freeze,
// preallocate, quiesce devices, snapshot, thaw devices, write, power down),
// resume at boot, the restore, the platform hooks, the boot options and the
// hibernation files of /sys/power.
//
// The image is made in create_image with interrupts off on the only online
// processor; control comes back there twice: right after the copy in this
// kernel (in_suspend 1) and, after a later boot has loaded the image and
// jumped into it, in the image kernel (in_suspend 0, which is why in_suspend
// lives in the nosave section: the image must not carry its own 1).
#include <tovix/hibernation.h>
#include <tovix/async.h>
#include <tovix/bug.h>
#include <tovix/console.h>
#include <tovix/cpu.h>
#include <tovix/ctype.h>
#include <tovix/delay.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/freezer.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/kdev_t.h>
#include <tovix/kernel.h>
#include <tovix/kobject.h>
#include <tovix/kstrtox.h>
#include <tovix/ktime.h>
#include <tovix/nmi.h>
#include <tovix/pm.h>
#include <tovix/pm_wakeup.h>
#include <tovix/printk.h>
#include <tovix/reboot.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/suspend.h>
#include <tovix/syscore_ops.h>
#include <tovix/sysfs.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/suspend.h>

#include "power.h"
#include "swap.h"

extern "C" long sys_sync(void);

extern "C" {

int hibernation_mode = HIBERNATION_SHUTDOWN;
int in_suspend __nosavedata;
bool freezer_test_done;
atomic_t snapshot_device_available = ATOMIC_INIT(1);

dev_t swsusp_resume_device;
u64 swsusp_resume_block;
char resume_file[RESUME_FILE_MAX];
int resume_delay;
bool resume_wait;
bool noresume;
bool nohibernate;
bool nocompress;

} // extern "C"

namespace {

const struct platform_hibernation_ops *hibernation_ops;
bool entering_platform_hibernation;

const char *const hibernation_modes[] = {
    nullptr, "platform", "shutdown", "reboot", "suspend",
};

// The platform hooks run only in the platform mode and only while a table
// is installed; otherwise they are skipped and count as success.
int platform_begin(int platform_mode)
{
    return (platform_mode && hibernation_ops) ? hibernation_ops->begin() : 0;
}

void platform_end(int platform_mode)
{
    if (platform_mode && hibernation_ops)
        hibernation_ops->end();
}

int platform_pre_snapshot(int platform_mode)
{
    return (platform_mode && hibernation_ops) ? hibernation_ops->pre_snapshot() : 0;
}

void platform_leave(int platform_mode)
{
    if (platform_mode && hibernation_ops)
        hibernation_ops->leave();
}

void platform_finish(int platform_mode)
{
    if (platform_mode && hibernation_ops)
        hibernation_ops->finish();
}

int platform_pre_restore(int platform_mode)
{
    return (platform_mode && hibernation_ops) ? hibernation_ops->pre_restore() : 0;
}

void platform_restore_cleanup(int platform_mode)
{
    if (platform_mode && hibernation_ops)
        hibernation_ops->restore_cleanup();
}

void platform_recover(int platform_mode)
{
    if (platform_mode && hibernation_ops && hibernation_ops->recover)
        hibernation_ops->recover();
}

// At the given test level: the debug pause, and the caller takes the
// test's way out.
bool hibernation_test(int level)
{
    if (pm_test_level == level) {
        hibernation_debug_sleep();
        return true;
    }
    return false;
}

// The device event that brings devices back after create_image: thaw in
// the hibernating kernel after a good snapshot, recover after a failed one,
// restore in the image kernel (or when no snapshot was taken).
pm_message_t resume_event(int error)
{
    if (!in_suspend)
        return PMSG_RESTORE;
    return error ? PMSG_RECOVER : PMSG_THAW;
}

int create_image(int platform_mode)
{
    int error = dpm_suspend_end(PMSG_FREEZE);
    if (error) {
        pr_err("PM: Some devices failed to power down, aborting hibernation\n");
        return error;
    }

    error = platform_pre_snapshot(platform_mode);
    if (error || hibernation_test(TEST_PLATFORM))
        goto platform_finish;

    error = disable_nonboot_cpus();
    if (error || hibernation_test(TEST_CPUS))
        goto enable_cpus;

    local_irq_disable();
    error = syscore_suspend();
    if (error) {
        pr_err("PM: Some system devices failed to power down, aborting hibernation\n");
        goto enable_irqs;
    }

    if (hibernation_test(TEST_CORE) || pm_wakeup_pending())
        goto power_up;

    in_suspend = 1;
    save_processor_state();
    error = swsusp_arch_suspend();
    if (error)
        pr_err("PM: Error %d creating hibernation image\n", error);
    // Here twice: after the copy (in_suspend 1) and in the restored image.
    restore_processor_state();
    if (!in_suspend)
        events_check_enabled = false;
    platform_leave(platform_mode);

power_up:
    syscore_resume();

enable_irqs:
    local_irq_enable();

enable_cpus:
    enable_nonboot_cpus();

platform_finish:
    platform_finish(platform_mode);
    dpm_resume_start(resume_event(error));
    return error;
}

void power_down(void)
{
    int error;

    if (hibernation_mode == HIBERNATION_SUSPEND) {
        error = suspend_devices_and_enter(PM_SUSPEND_MEM);
        if (error) {
            hibernation_mode = hibernation_ops ? HIBERNATION_PLATFORM : HIBERNATION_SHUTDOWN;
        } else {
            // Back from RAM: the image on disk is stale; the area is a
            // plain swap area again.
            if (swsusp_unmark())
                pr_err("PM: Swap will be unusable! Try swapon -a.\n");
            return;
        }
    }

    switch (hibernation_mode) {
    case HIBERNATION_REBOOT:
        kernel_restart(nullptr);
        break;
    case HIBERNATION_PLATFORM:
        hibernation_platform_enter();
        [[fallthrough]];
    case HIBERNATION_SHUTDOWN:
        if (pm_power_off)
            kernel_power_off();
        break;
    }
    // A valid image is on disk: the system must not go on behind it.  The
    // message comes first, since the halt does not return.
    pr_crit("PM: Please power down manually\n");
    kernel_halt();
}

} // namespace

extern "C" {

bool hibernate_acquire(void) { return atomic_add_unless(&snapshot_device_available, -1, 0); }

void hibernate_release(void) { atomic_inc(&snapshot_device_available); }

bool hibernation_available(void) { return !nohibernate; }

bool system_entering_hibernation(void) { return entering_platform_hibernation; }

void hibernation_debug_sleep(void)
{
    pr_info("hibernation debug: Waiting for 5 seconds.\n");
    mdelay(5000);
}

void hibernation_set_ops(const struct platform_hibernation_ops *ops)
{
    if (ops && !(ops->begin && ops->end && ops->pre_snapshot && ops->prepare && ops->finish && ops->enter &&
                 ops->pre_restore && ops->restore_cleanup && ops->leave)) {
        WARN_ON(1);
        return;
    }
    lock_system_sleep();
    hibernation_ops = ops;
    if (ops)
        hibernation_mode = HIBERNATION_PLATFORM;
    else if (hibernation_mode == HIBERNATION_PLATFORM)
        hibernation_mode = HIBERNATION_SHUTDOWN;
    unlock_system_sleep();
}

void swsusp_show_speed(ktime_t start, ktime_t stop, unsigned int nr_pages, const char *msg)
{
    u64 elapsed_centisecs64 = (u64)ktime_to_ns(stop - start) / 10000000;
    unsigned int centisecs = elapsed_centisecs64 ? (unsigned int)elapsed_centisecs64 : 1;
    unsigned int k = nr_pages * (PAGE_SIZE / 1024);
    unsigned int kps = (unsigned int)((u64)k * 100 / centisecs);
    pr_info("PM: %s %u kbytes in %u.%02u seconds (%u.%02u MB/s)\n", msg, k, centisecs / 100, centisecs % 100,
            kps / 1000, (kps % 1000) / 10);
}

int hibernation_snapshot(int platform_mode)
{
    pm_message_t msg;
    int error = platform_begin(platform_mode);
    if (error)
        goto close;

    error = hibernate_preallocate_memory();
    if (error)
        goto close;

    error = freeze_kernel_threads();
    if (error)
        goto cleanup;

    if (hibernation_test(TEST_FREEZER)) {
        // Nothing has touched the devices: the early way out.
        freezer_test_done = true;
        goto thaw;
    }

    error = dpm_prepare(PMSG_FREEZE);
    if (error) {
        dpm_complete(PMSG_RECOVER);
        goto thaw;
    }

    suspend_console();
    pm_restrict_gfp_mask();

    error = dpm_suspend(PMSG_FREEZE);
    if (error || hibernation_test(TEST_DEVICES))
        platform_recover(platform_mode);
    else
        error = create_image(platform_mode);

    // In the image kernel, or after a failure, the image memory is of no
    // more use.
    if (error || !in_suspend)
        swsusp_free();

    msg = resume_event(error);
    dpm_resume(msg);
    if (error || !in_suspend)
        pm_restore_gfp_mask();
    resume_console();
    dpm_complete(msg);

close:
    platform_end(platform_mode);
    return error;

thaw:
    thaw_kernel_threads();
cleanup:
    swsusp_free();
    goto close;
}

int hibernation_restore(int platform_mode)
{
    int error;

    pm_prepare_console();
    suspend_console();
    pm_restrict_gfp_mask();
    error = dpm_suspend_start(PMSG_QUIESCE);
    if (!error) {
        error = dpm_suspend_end(PMSG_QUIESCE);
        if (error) {
            pr_err("PM: Some devices failed to power down, aborting resume\n");
            goto resume_end;
        }
        error = platform_pre_restore(platform_mode);
        if (error)
            goto cleanup;
        error = disable_nonboot_cpus();
        if (error) {
            enable_nonboot_cpus();
            goto cleanup;
        }
        local_irq_disable();
        error = syscore_suspend();
        if (error) {
            local_irq_enable();
            enable_nonboot_cpus();
            goto cleanup;
        }
        save_processor_state();
        error = restore_highmem();
        if (!error) {
            error = swsusp_arch_resume();
            // Only on failure: undo the exchange of high pages.
            restore_highmem();
        }
        swsusp_free();
        restore_processor_state();
        touch_softlockup_watchdog();
        syscore_resume();
        local_irq_enable();
        enable_nonboot_cpus();
    cleanup:
        platform_restore_cleanup(platform_mode);
        dpm_resume_start(PMSG_RECOVER);
    resume_end:
        dpm_resume_end(PMSG_RECOVER);
    }
    pm_restore_gfp_mask();
    resume_console();
    pm_restore_console();
    return error;
}

int hibernation_platform_enter(void)
{
    int error;

    if (!hibernation_ops)
        return -ENOSYS;

    error = hibernation_ops->begin();
    if (error)
        goto close;

    entering_platform_hibernation = true;
    suspend_console();
    error = dpm_suspend_start(PMSG_HIBERNATE);
    if (error) {
        if (hibernation_ops->recover)
            hibernation_ops->recover();
        goto resume_devices;
    }

    error = dpm_suspend_end(PMSG_HIBERNATE);
    if (error)
        goto resume_devices;

    error = hibernation_ops->prepare();
    if (error)
        goto platform_finish;

    error = disable_nonboot_cpus();
    if (error) {
        enable_nonboot_cpus();
        goto platform_finish;
    }

    local_irq_disable();
    syscore_suspend();
    if (pm_wakeup_pending()) {
        error = -EAGAIN;
        syscore_resume();
        local_irq_enable();
        enable_nonboot_cpus();
        goto platform_finish;
    }
    hibernation_ops->enter();
    // The machine is off; a platform that came back leaves us here.
    for (;;)
        arch_cpu_relax();

platform_finish:
    hibernation_ops->finish();
    dpm_resume_start(PMSG_RESTORE);

resume_devices:
    entering_platform_hibernation = false;
    dpm_resume_end(PMSG_RESTORE);
    resume_console();

close:
    hibernation_ops->end();
    return error;
}

int hibernate(void)
{
    int error;

    if (!hibernation_available()) {
        pr_debug("PM: Hibernation not available.\n");
        return -EPERM;
    }

    lock_system_sleep();
    if (!hibernate_acquire()) {
        error = -EBUSY;
        goto unlock;
    }

    pm_prepare_console();
    error = pm_notifier_call_chain(PM_HIBERNATION_PREPARE);
    if (error)
        goto exit;

    pr_info("PM: Syncing filesystems ... ");
    sys_sync();
    printk(KERN_CONT "done.\n");

    error = freeze_processes();
    if (error)
        goto exit;

    lock_device_hotplug();
    error = create_basic_memory_bitmaps();
    if (error)
        goto thaw;

    error = hibernation_snapshot(hibernation_mode == HIBERNATION_PLATFORM);
    if (error || freezer_test_done)
        goto free_bitmaps;

    if (in_suspend) {
        unsigned int flags = 0;
        if (hibernation_mode == HIBERNATION_PLATFORM)
            flags |= HIB_F_PLATFORM;
        if (nocompress)
            flags |= HIB_F_NOCOMPRESS;
        else
            flags |= HIB_F_CRC32;
        pr_debug("PM: writing image.\n");
        error = swsusp_write(flags);
        swsusp_free();
        if (!error)
            power_down();
        in_suspend = 0;
        pm_restore_gfp_mask();
    } else {
        pr_debug("PM: Image restored successfully.\n");
    }

free_bitmaps:
    free_basic_memory_bitmaps();
thaw:
    unlock_device_hotplug();
    thaw_processes();
    freezer_test_done = false;
exit:
    pm_notifier_call_chain(PM_POST_HIBERNATION);
    pm_restore_console();
    hibernate_release();
unlock:
    unlock_system_sleep();
    return error;
}

int software_resume(void)
{
    int error;
    unsigned int flags;

    if (noresume || !hibernation_available())
        return 0;

    mutex_lock(&pm_mutex);

    if (!swsusp_resume_device) {
        if (!strlen(resume_file)) {
            error = -ENOENT;
            goto unlock;
        }
        pr_debug("PM: Checking hibernation image partition %s\n", resume_file);
        if (resume_delay) {
            pr_info("Waiting %dsec before reading resume device...\n", resume_delay);
            msleep(resume_delay * 1000);
        }
        swsusp_resume_device = name_to_dev_t(resume_file);
        // A number names the device before its disk exists: wait for the
        // disk itself.
        if (isdigit((unsigned char)resume_file[0]) && resume_wait) {
            int partno;
            while (!get_gendisk(swsusp_resume_device, &partno))
                msleep(10);
        }
        if (!swsusp_resume_device) {
            wait_for_device_probe();
            if (resume_wait) {
                while ((swsusp_resume_device = name_to_dev_t(resume_file)) == 0)
                    msleep(10);
                async_synchronize_full();
            }
            swsusp_resume_device = name_to_dev_t(resume_file);
            if (!swsusp_resume_device) {
                error = -ENODEV;
                goto unlock;
            }
        }
    }

    pr_debug("PM: Hibernation image partition %d:%d present\n", MAJOR(swsusp_resume_device),
             MINOR(swsusp_resume_device));
    pr_debug("PM: Looking for hibernation image.\n");
    error = swsusp_check();
    if (error)
        goto unlock;

    if (!hibernate_acquire()) {
        error = -EBUSY;
        swsusp_close(FM_READ);
        goto unlock;
    }

    pm_prepare_console();
    error = pm_notifier_call_chain(PM_RESTORE_PREPARE);
    if (error) {
        swsusp_close(FM_READ);
        goto finish;
    }

    pr_debug("PM: Preparing processes for restore.\n");
    error = freeze_processes();
    if (error) {
        swsusp_close(FM_READ);
        goto finish;
    }

    pr_debug("PM: Loading hibernation image.\n");
    lock_device_hotplug();
    error = create_basic_memory_bitmaps();
    if (error) {
        swsusp_close(FM_READ);
        goto thaw;
    }
    error = swsusp_read(&flags);
    swsusp_close(FM_READ);
    if (!error)
        hibernation_restore(flags & HIB_F_PLATFORM);

    pr_err("PM: Failed to load hibernation image, recovering.\n");
    swsusp_free();
    free_basic_memory_bitmaps();
thaw:
    unlock_device_hotplug();
    thaw_processes();
finish:
    pm_notifier_call_chain(PM_POST_RESTORE);
    pm_restore_console();
    hibernate_release();
unlock:
    mutex_unlock(&pm_mutex);
    pr_debug("PM: Hibernation image not present or could not be loaded.\n");
    return error;
}

} // extern "C"

// Late, after every other initcall has finished: the resume device's
// driver must have probed.
static int __init software_resume_at_boot(void)
{
    software_resume();
    return 0;
}
late_initcall_sync(software_resume_at_boot);

// ---- /sys/power: disk, resume, image_size, reserved_size.
namespace {

ssize_t disk_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    if (!hibernation_available())
        return sprintf(buf, "[disabled]\n");
    char *start = buf;
    for (int i = HIBERNATION_FIRST; i <= HIBERNATION_MAX; i++) {
        if (!hibernation_modes[i])
            continue;
        if (i == HIBERNATION_PLATFORM && !hibernation_ops)
            continue;
        buf += sprintf(buf, i == hibernation_mode ? "[%s] " : "%s ", hibernation_modes[i]);
    }
    buf += sprintf(buf, "\n");
    return buf - start;
}

ssize_t disk_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    if (!hibernation_available())
        return -EPERM;

    const char *nl = static_cast<const char *>(memchr(buf, '\n', n));
    size_t len = nl ? (size_t)(nl - buf) : n;
    int mode = HIBERNATION_INVALID;
    int error = 0;

    lock_system_sleep();
    for (int i = HIBERNATION_FIRST; i <= HIBERNATION_MAX; i++) {
        if (len == strlen(hibernation_modes[i]) && !strncmp(buf, hibernation_modes[i], len)) {
            mode = i;
            break;
        }
    }
    if (mode == HIBERNATION_INVALID || (mode == HIBERNATION_PLATFORM && !hibernation_ops))
        error = -EINVAL;
    else
        hibernation_mode = mode;
    if (!error)
        pr_debug("PM: Hibernation mode set to '%s'\n", hibernation_modes[mode]);
    unlock_system_sleep();
    return error ? error : (ssize_t)n;
}

ssize_t resume_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%d:%d\n", MAJOR(swsusp_resume_device), MINOR(swsusp_resume_device));
}

ssize_t resume_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    size_t len = n;
    if (len && buf[len - 1] == '\n')
        len--;
    char *name = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL_CTX));
    if (!name)
        return -ENOMEM;
    memcpy(name, buf, len);
    name[len] = '\0';
    dev_t res = name_to_dev_t(name);
    kfree(name);
    if (!res)
        return -EINVAL;

    lock_system_sleep();
    swsusp_resume_device = res;
    unlock_system_sleep();
    pr_info("PM: Starting manual resume from disk\n");
    noresume = false;
    software_resume();
    return n;
}

ssize_t image_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%lu\n", image_size);
}

ssize_t image_size_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    unsigned long size;
    if (sscanf(buf, "%lu", &size) == 1) {
        image_size = size;
        return n;
    }
    return -EINVAL;
}

ssize_t reserved_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%lu\n", reserved_size);
}

ssize_t reserved_size_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    unsigned long size;
    if (sscanf(buf, "%lu", &size) == 1) {
        reserved_size = size;
        return n;
    }
    return -EINVAL;
}

struct kobj_attribute disk_attr = {{"disk", 0644}, disk_show, disk_store};
struct kobj_attribute resume_attr = {{"resume", 0644}, resume_show, resume_store};
struct kobj_attribute image_size_attr = {{"image_size", 0644}, image_size_show, image_size_store};
struct kobj_attribute reserved_size_attr = {{"reserved_size", 0644}, reserved_size_show, reserved_size_store};

struct attribute *hibernation_attrs[] = {
    &disk_attr.attr, &resume_attr.attr, &image_size_attr.attr, &reserved_size_attr.attr, nullptr,
};

const struct attribute_group hibernation_attr_group = {nullptr, nullptr, hibernation_attrs, nullptr};

} // namespace

static int __init pm_disk_init(void) { return pm_sysfs_add_group(&hibernation_attr_group); }
// After the core has made /sys/power.
core_initcall_sync(pm_disk_init);

// ---- Boot options.
static int __init resume_setup(char *str)
{
    if (noresume)
        return 1;
    strncpy(resume_file, str, RESUME_FILE_MAX - 1);
    resume_file[RESUME_FILE_MAX - 1] = '\0';
    return 1;
}
__setup("resume=", resume_setup);

static int __init resume_offset_setup(char *str)
{
    unsigned long long offset;
    if (noresume)
        return 1;
    if (sscanf(str, "%llu", &offset) == 1)
        swsusp_resume_block = offset;
    return 1;
}
__setup("resume_offset=", resume_offset_setup);

static int __init resumewait_setup(char *str)
{
    if (*str)
        return 0;
    resume_wait = true;
    return 1;
}
__setup("resumewait", resumewait_setup);

static int __init resumedelay_setup(char *str)
{
    resume_delay = (int)simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("resumedelay=", resumedelay_setup);

static int __init noresume_setup(char *str)
{
    if (*str)
        return 0;
    noresume = true;
    return 1;
}
__setup("noresume", noresume_setup);

static int __init nohibernate_setup(char *str)
{
    if (*str)
        return 0;
    noresume = true;
    nohibernate = true;
    return 1;
}
__setup("nohibernate", nohibernate_setup);

// A randomised kernel base would not match the image's.
static int __init kaslr_nohibernate_setup(char *str) { return nohibernate_setup(str); }
__setup("kaslr", kaslr_nohibernate_setup);

static int __init hibernate_setup(char *str)
{
    if (!strncmp(str, "noresume", 8))
        noresume = true;
    else if (!strncmp(str, "nocompress", 10))
        nocompress = true;
    else if (!strncmp(str, "no", 2)) {
        noresume = true;
        nohibernate = true;
    }
    return 1;
}
__setup("hibernate=", hibernate_setup);
