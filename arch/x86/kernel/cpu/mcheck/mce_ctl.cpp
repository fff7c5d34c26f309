// Machine-check bring-up on each processor, the corrected-error poll timer
// with its adaptive interval, and the controls: the "mce" and "nomce" boot
// options, the machinecheck devices in sysfs, the /dev/mcelog registration,
// the trigger program, the fake-panic knob, CPU hot-plug and suspend.
//
// The records, the log, the handler and the device operations live in the
// machine-check core; this file only switches them on and tunes them.
// Each CPU's poll timer runs pinned on that CPU and touches only that CPU's
// data; settings that change polling stop every timer first and restart
// them through a cross-CPU call.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/ctype.h>
#include <tovix/debugfs.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kmod.h>
#include <tovix/kstrtox.h>
#include <tovix/miscdevice.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/syscore_ops.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/mce.h>
#include <tovix/x86/entry.h>
#include <tovix/x86/msr.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>

#include "mce_ctl_internal.h"

// The per-CPU machine-check device (machinecheck<N>); the AMD threshold
// banks hang their directories on it.
DEFINE_PER_CPU(struct device *, mce_device);

int check_interval = 5 * 60; // seconds
char mce_helper[128];
struct work_struct mce_trigger_work = {};
DEFINE_PER_CPU(unsigned long, mce_next_interval);
unsigned long mce_adjust_timer_default(unsigned long interval) { return interval; }
unsigned long (*mce_adjust_timer)(unsigned long interval) = mce_adjust_timer_default;
void (*threshold_cpu_callback)(unsigned long action, unsigned int cpu);

namespace {

constexpr u32 MSR_AMD64_MC4_MISC0 = 0x413;
constexpr u32 MSR_AMD64_MC4_MISC1 = 0xc0000408;
constexpr u32 MSR_K7_HWCR = 0xc0010015;
constexpr unsigned long X86_CR4_MCE = 0x40;

DEFINE_PER_CPU(struct timer_list, mce_timer);
DECLARE_BITMAP(mce_device_initialized, NR_CPUS);

char *mce_helper_argv[2] = {mce_helper, nullptr};

struct bus_type mce_subsys; // named in mcheck_init_device

bool mce_supported_here() { return mce_available(&per_cpu(cpu_info, raw_smp_processor_id())); }

void mce_do_trigger(struct work_struct *)
{
    call_usermodehelper(mce_helper, mce_helper_argv, nullptr, UMH_NO_WAIT);
}

// ---- bring-up ------------------------------------------------------------

int __mcheck_cpu_cap_init()
{
    u64 cap = rdmsrl(MSR_IA32_MCG_CAP);
    unsigned int b = cap & MCG_BANKCNT_MASK;
    if (!mca_cfg.banks)
        pr_info("mce: CPU supports %d MCE banks\n", b);
    if (b > MAX_NR_BANKS) {
        pr_warn("mce: Using only %u machine check banks out of %u\n", MAX_NR_BANKS, b);
        b = MAX_NR_BANKS;
    }
    // The bank array and its sysfs files are sized by the first
    // processor: a later one with another count keeps using that count,
    // so no bank beyond the array is ever touched.
    if (mca_cfg.banks && mca_cfg.banks != b)
        WARN_ON(1);
    else
        mca_cfg.banks = (u8)b;
    if (!mce_banks) {
        auto *banks = static_cast<mce_bank *>(kzalloc(mca_cfg.banks * sizeof(mce_bank), GFP_KERNEL_CTX));
        if (!banks)
            return -ENOMEM;
        for (int i = 0; i < mca_cfg.banks; i++) {
            banks[i].ctl = ~0ULL;
            banks[i].init = 1;
        }
        mce_banks = banks;
    }
    if ((cap & MCG_EXT_P) && ((cap >> 16) & 0xff) >= 9)
        mca_cfg.rip_msr = MSR_IA32_MCG_EIP;
    if (cap & MCG_SER_P)
        mca_cfg.ser = true;
    return 0;
}

} // namespace

void quirk_sandybridge_ifu(int bank, struct mce *m, struct pt_regs *regs)
{
    if (bank != 0)
        return;
    if (m->mcgstatus & (MCG_STATUS_RIPV | MCG_STATUS_EIPV))
        return;
    constexpr u64 mask = MCI_STATUS_OVER | MCI_STATUS_UC | MCI_STATUS_EN | MCI_STATUS_MISCV |
                         MCI_STATUS_ADDRV | MCI_STATUS_PCC | MCI_STATUS_S | MCI_STATUS_AR | 0xEFFF;
    constexpr u64 want = MCI_STATUS_UC | MCI_STATUS_EN | MCI_STATUS_MISCV | MCI_STATUS_ADDRV |
                         MCI_STATUS_S | MCI_STATUS_AR | 0x150;
    if ((m->status & mask) != want)
        return;
    m->mcgstatus |= MCG_STATUS_EIPV;
    m->ip = regs->ip;
    m->cs = (u8)regs->cs;
}

namespace {

int __mcheck_cpu_apply_quirks(struct cpuinfo_x86 *c)
{
    if (c->x86_vendor == X86_VENDOR_UNKNOWN) {
        pr_info("mce: unknown CPU type - not enabling MCE support\n");
        return -EOPNOTSUPP;
    }
    if (c->x86_vendor == X86_VENDOR_AMD) {
        if (c->x86 == 15 && mca_cfg.banks > 4)
            mce_banks[4].ctl &= ~(1ULL << 10); // GART table-walk errors
        if (c->x86 <= 17 && mca_cfg.bootlog < 0)
            mca_cfg.bootlog = 0;
        if (c->x86 == 6 && mca_cfg.banks > 0)
            mce_banks[0].ctl = 0;
        if (c->x86 == 0x15 && c->x86_model >= 0x10 && c->x86_model <= 0x1f) {
            const u32 msrs[] = {MSR_AMD64_MC4_MISC0, MSR_AMD64_MC4_MISC1};
            u64 hwcr = rdmsrl(MSR_K7_HWCR);
            bool hwcr_set = hwcr & (1ULL << 18);
            if (!hwcr_set)
                wrmsrl(MSR_K7_HWCR, hwcr | (1ULL << 18));
            for (u32 msr : msrs) {
                u64 v = rdmsrl(msr);
                if (v & (1ULL << 62))
                    wrmsrl(msr, v & ~(1ULL << 62));
            }
            if (!hwcr_set)
                wrmsrl(MSR_K7_HWCR, hwcr);
        }
    }
    if (c->x86_vendor == X86_VENDOR_INTEL) {
        if (c->x86 == 6 && c->x86_model < 0x1a && mca_cfg.banks > 0)
            mce_banks[0].init = 0;
        if ((c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xe)) && mca_cfg.monarch_timeout < 0)
            mca_cfg.monarch_timeout = USEC_PER_SEC;
        if (c->x86 == 6 && c->x86_model <= 0xd && mca_cfg.bootlog < 0)
            mca_cfg.bootlog = 0;
        if (c->x86 == 6 && c->x86_model == 45)
            quirk_no_way_out = quirk_sandybridge_ifu;
    }
    if (mca_cfg.monarch_timeout < 0)
        mca_cfg.monarch_timeout = 0;
    if (mca_cfg.bootlog != 0)
        mca_cfg.panic_timeout = 30;
    return 0;
}

int __mcheck_cpu_ancient_init(struct cpuinfo_x86 *c)
{
    return c->x86 == 5 && (c->x86_vendor == X86_VENDOR_INTEL || c->x86_vendor == X86_VENDOR_CENTAUR);
}

void __mcheck_cpu_init_generic()
{
    enum mcp_flags m_fl = MCP_UC;
    if (!mca_cfg.bootlog)
        m_fl = (enum mcp_flags)(MCP_UC | MCP_DONTLOG);
    mce_banks_t all_banks;
    bitmap_fill(all_banks, MAX_NR_BANKS);
    machine_check_poll(m_fl, &all_banks);

    mmu_cr4_features |= X86_CR4_MCE;
    write_cr4(read_cr4() | X86_CR4_MCE);

    if (rdmsrl(MSR_IA32_MCG_CAP) & MCG_CTL_P)
        wrmsrl(MSR_IA32_MCG_CTL, ~0ULL);
    for (int i = 0; i < mca_cfg.banks; i++) {
        if (!mce_banks[i].init)
            continue;
        wrmsrl(MSR_IA32_MCx_CTL(i), mce_banks[i].ctl);
        wrmsrl(MSR_IA32_MCx_STATUS(i), 0);
    }
}

void __mcheck_cpu_init_vendor(struct cpuinfo_x86 *c)
{
    switch (c->x86_vendor) {
    case X86_VENDOR_INTEL:
        mce_intel_feature_init(c);
        mce_adjust_timer = mce_intel_adjust_timer;
        break;
    case X86_VENDOR_AMD: mce_amd_feature_init(c); break;
    default: break;
    }
}

// ---- the poll timer ------------------------------------------------------

void mce_start_timer(unsigned int cpu, struct timer_list *t)
{
    unsigned long iv = (unsigned long)check_interval * HZ;
    if (mca_cfg.ignore_ce || !iv)
        return;
    per_cpu(mce_next_interval, cpu) = iv;
    t->expires = round_jiffies(jiffies + iv);
    add_timer_on(t, (int)cpu);
}

void mce_timer_fn(unsigned long data)
{
    unsigned int cpu = raw_smp_processor_id();
    struct timer_list *t = &per_cpu(mce_timer, cpu);
    WARN_ON(cpu != data);

    if (mce_supported_here()) {
        machine_check_poll(MCP_TIMESTAMP, &per_cpu(mce_poll_banks, cpu));
        mce_intel_cmci_poll();
    }
    // Both always run: the notification must not be skipped because the
    // poll flag was already set, nor the flag left set.
    bool notified = mce_notify_irq();
    bool polled = __atomic_exchange_n(&per_cpu(mce_polled_error, cpu), 0, __ATOMIC_SEQ_CST) != 0;
    unsigned long iv = mce_next_poll_interval(per_cpu(mce_next_interval, cpu), notified || polled,
                                              round_jiffies_relative((unsigned long)check_interval * HZ));
    if (!(notified || polled))
        iv = mce_adjust_timer(iv);
    per_cpu(mce_next_interval, cpu) = iv;
    if (iv) {
        t->expires = jiffies + iv;
        add_timer_on(t, (int)cpu);
    }
}

void __mcheck_cpu_init_timer()
{
    unsigned int cpu = raw_smp_processor_id();
    struct timer_list *t = &per_cpu(mce_timer, cpu);
    setup_timer(t, mce_timer_fn, cpu);
    mce_start_timer(cpu, t);
}

void mce_cpu_restart(void *)
{
    if (!mce_supported_here())
        return;
    __mcheck_cpu_init_generic();
    __mcheck_cpu_init_timer();
}

void mce_restart()
{
    mce_timer_delete_all();
    on_each_cpu(mce_cpu_restart, nullptr, 1);
}

void mce_disable_cmci(void *)
{
    if (!mce_supported_here())
        return;
    cmci_clear();
}

void mce_enable_ce(void *all)
{
    if (!mce_supported_here())
        return;
    cmci_reenable();
    cmci_recheck();
    if (all)
        __mcheck_cpu_init_timer();
}

// ---- sysfs ---------------------------------------------------------------

mce_bank *attr_to_bank(struct device_attribute *attr) { return container_of(attr, mce_bank, attr); }

ssize_t show_bank(struct device *, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%llx\n", (unsigned long long)attr_to_bank(attr)->ctl);
}

ssize_t set_bank(struct device *, struct device_attribute *attr, const char *buf, size_t size)
{
    unsigned long long new_val;
    if (kstrtoull(buf, 0, &new_val) < 0)
        return -EINVAL;
    attr_to_bank(attr)->ctl = new_val;
    mce_restart();
    return (ssize_t)size;
}

ssize_t show_trigger(struct device *, struct device_attribute *, char *buf)
{
    strcpy(buf, mce_helper);
    strcat(buf, "\n");
    return (ssize_t)strlen(mce_helper) + 1;
}

ssize_t set_trigger(struct device *, struct device_attribute *, const char *buf, size_t siz)
{
    return mce_set_trigger(buf, siz);
}

ssize_t set_ignore_ce(struct device *, struct device_attribute *, const char *buf, size_t size)
{
    unsigned long long new_val;
    if (kstrtoull(buf, 0, &new_val) < 0)
        return -EINVAL;
    if (mca_cfg.ignore_ce ^ !!new_val) {
        if (new_val) {
            mce_timer_delete_all();
            on_each_cpu(mce_disable_cmci, nullptr, 1);
            mca_cfg.ignore_ce = true;
        } else {
            mca_cfg.ignore_ce = false;
            on_each_cpu(mce_enable_ce, (void *)1, 1);
        }
    }
    return (ssize_t)size;
}

ssize_t set_cmci_disabled(struct device *, struct device_attribute *, const char *buf, size_t size)
{
    unsigned long long new_val;
    if (kstrtoull(buf, 0, &new_val) < 0)
        return -EINVAL;
    if (mca_cfg.cmci_disabled ^ !!new_val) {
        if (new_val) {
            on_each_cpu(mce_disable_cmci, nullptr, 1);
            mca_cfg.cmci_disabled = true;
        } else {
            mca_cfg.cmci_disabled = false;
            on_each_cpu(mce_enable_ce, nullptr, 1);
        }
    }
    return (ssize_t)size;
}

ssize_t show_int(int *v, char *buf) { return sprintf(buf, "%d\n", *v); }

int store_int(int *v, const char *buf)
{
    int n;
    if (kstrtoint(buf, 0, &n) < 0)
        return -EINVAL;
    *v = n;
    return 0;
}

ssize_t show_tolerant(struct device *, struct device_attribute *, char *buf) { return show_int(&mca_cfg.tolerant, buf); }
ssize_t set_tolerant(struct device *, struct device_attribute *, const char *buf, size_t size)
{
    int rc = store_int(&mca_cfg.tolerant, buf);
    return rc ? rc : (ssize_t)size;
}

ssize_t show_check_interval(struct device *, struct device_attribute *, char *buf) { return show_int(&check_interval, buf); }
ssize_t set_check_interval(struct device *, struct device_attribute *, const char *buf, size_t size)
{
    int rc = store_int(&check_interval, buf);
    if (rc)
        return rc;
    mce_restart();
    return (ssize_t)size;
}

ssize_t show_monarch_timeout(struct device *, struct device_attribute *, char *buf)
{
    return show_int(&mca_cfg.monarch_timeout, buf);
}
ssize_t set_monarch_timeout(struct device *, struct device_attribute *, const char *buf, size_t size)
{
    int rc = store_int(&mca_cfg.monarch_timeout, buf);
    return rc ? rc : (ssize_t)size;
}

ssize_t show_bool(bool v, char *buf) { return sprintf(buf, "%d\n", v ? 1 : 0); }

ssize_t show_dont_log_ce(struct device *, struct device_attribute *, char *buf) { return show_bool(mca_cfg.dont_log_ce, buf); }
ssize_t set_dont_log_ce(struct device *, struct device_attribute *, const char *buf, size_t size)
{
    bool v;
    if (strtobool(buf, &v) < 0)
        return -EINVAL;
    mca_cfg.dont_log_ce = v;
    return (ssize_t)size;
}

ssize_t show_ignore_ce(struct device *, struct device_attribute *, char *buf) { return show_bool(mca_cfg.ignore_ce, buf); }
ssize_t show_cmci_disabled(struct device *, struct device_attribute *, char *buf)
{
    return show_bool(mca_cfg.cmci_disabled, buf);
}

struct device_attribute dev_attr_tolerant = {{"tolerant", 0644}, show_tolerant, set_tolerant};
struct device_attribute dev_attr_check_interval = {{"check_interval", 0644}, show_check_interval, set_check_interval};
struct device_attribute dev_attr_trigger = {{"trigger", 0644}, show_trigger, set_trigger};
struct device_attribute dev_attr_monarch_timeout = {{"monarch_timeout", 0644}, show_monarch_timeout, set_monarch_timeout};
struct device_attribute dev_attr_dont_log_ce = {{"dont_log_ce", 0644}, show_dont_log_ce, set_dont_log_ce};
struct device_attribute dev_attr_ignore_ce = {{"ignore_ce", 0644}, show_ignore_ce, set_ignore_ce};
struct device_attribute dev_attr_cmci_disabled = {{"cmci_disabled", 0644}, show_cmci_disabled, set_cmci_disabled};

struct device_attribute *mce_device_attrs[] = {
    &dev_attr_tolerant,        &dev_attr_check_interval, &dev_attr_trigger,       &dev_attr_monarch_timeout,
    &dev_attr_dont_log_ce,     &dev_attr_ignore_ce,      &dev_attr_cmci_disabled,
};
constexpr int NR_MCE_DEVICE_ATTRS = sizeof(mce_device_attrs) / sizeof(mce_device_attrs[0]);

void mce_device_release(struct device *dev) { kfree(dev); }

int mce_device_create(unsigned int cpu)
{
    if (!mce_available(&boot_cpu_data))
        return -EIO;
    auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL_CTX));
    if (!dev)
        return -ENOMEM;
    dev->id = cpu;
    dev->bus = &mce_subsys;
    dev->release = &mce_device_release;
    int err = device_register(dev);
    if (err) {
        put_device(dev);
        return err;
    }
    int i = 0, j = 0;
    for (; i < NR_MCE_DEVICE_ATTRS; i++) {
        err = device_create_file(dev, mce_device_attrs[i]);
        if (err)
            goto error;
    }
    for (; j < mca_cfg.banks; j++) {
        err = device_create_file(dev, &mce_banks[j].attr);
        if (err)
            goto error2;
    }
    __set_bit(cpu, mce_device_initialized);
    per_cpu(mce_device, cpu) = dev;
    return 0;
error2:
    while (--j >= 0)
        device_remove_file(dev, &mce_banks[j].attr);
error:
    while (--i >= 0)
        device_remove_file(dev, mce_device_attrs[i]);
    device_unregister(dev);
    return err;
}

void mce_device_remove(unsigned int cpu)
{
    struct device *dev = per_cpu(mce_device, cpu);
    if (!test_bit(cpu, mce_device_initialized))
        return;
    for (int i = 0; i < NR_MCE_DEVICE_ATTRS; i++)
        device_remove_file(dev, mce_device_attrs[i]);
    for (int i = 0; i < mca_cfg.banks; i++)
        device_remove_file(dev, &mce_banks[i].attr);
    device_unregister(dev);
    __clear_bit(cpu, mce_device_initialized);
    per_cpu(mce_device, cpu) = nullptr;
}

// ---- hot-plug, suspend ---------------------------------------------------

void mce_disable_cpu(void *h)
{
    unsigned long action = *(unsigned long *)h;
    if (!mce_supported_here())
        return;
    if (!(action & CPU_TASKS_FROZEN))
        cmci_clear();
    for (int i = 0; i < mca_cfg.banks; i++)
        if (mce_banks[i].init)
            wrmsrl(MSR_IA32_MCx_CTL(i), 0);
}

void mce_reenable_cpu(void *h)
{
    unsigned long action = *(unsigned long *)h;
    if (!mce_supported_here())
        return;
    if (!(action & CPU_TASKS_FROZEN))
        cmci_reenable();
    for (int i = 0; i < mca_cfg.banks; i++)
        if (mce_banks[i].init)
            wrmsrl(MSR_IA32_MCx_CTL(i), mce_banks[i].ctl);
}

int mce_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    unsigned int cpu = (unsigned long)hcpu;
    struct timer_list *t = &per_cpu(mce_timer, cpu);
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
        mce_device_create(cpu);
        if (threshold_cpu_callback)
            threshold_cpu_callback(action, cpu);
        break;
    case CPU_DEAD:
        if (threshold_cpu_callback)
            threshold_cpu_callback(action, cpu);
        mce_device_remove(cpu);
        mce_intel_hcpu_update(cpu);
        break;
    case CPU_DOWN_PREPARE:
        smp_call_function_single((int)cpu, mce_disable_cpu, &action, 1);
        del_timer_sync(t);
        break;
    case CPU_DOWN_FAILED:
        smp_call_function_single((int)cpu, mce_reenable_cpu, &action, 1);
        mce_start_timer(cpu, t);
        break;
    }
    if (action == CPU_POST_DEAD)
        cmci_rediscover();
    return NOTIFY_OK;
}

struct notifier_block mce_cpu_notifier = {
    .notifier_call = mce_cpu_callback,
    .next = nullptr,
    .priority = 0,
};

void mce_disable_error_reporting()
{
    for (int i = 0; i < mca_cfg.banks; i++)
        if (mce_banks[i].init)
            wrmsrl(MSR_IA32_MCx_CTL(i), 0);
}

int mce_syscore_suspend()
{
    mce_disable_error_reporting();
    return 0;
}

void mce_syscore_shutdown() { mce_disable_error_reporting(); }

// Runs on the resuming processor.
void mce_syscore_resume()
{
    __mcheck_cpu_init_generic();
    __mcheck_cpu_init_vendor(&per_cpu(cpu_info, raw_smp_processor_id()));
}

struct syscore_ops mce_syscore_ops = {
    .suspend = mce_syscore_suspend,
    .resume = mce_syscore_resume,
    .shutdown = mce_syscore_shutdown,
};

struct miscdevice mce_chrdev_device = {
    .minor = MCELOG_MINOR,
    .name = "mcelog",
    .fops = &mce_chrdev_ops,
};

// ---- debugfs -------------------------------------------------------------

int fake_panic_get(void *, u64 *val)
{
    *val = (u64)fake_panic;
    return 0;
}

int fake_panic_set(void *, u64 val)
{
    cpu_missing = 0;
    atomic_set(&mce_fake_paniced, 0);
    atomic_set(&mce_executing, 0);
    atomic_set(&mce_callin, 0);
    atomic_set(&global_nwo, 0);
    fake_panic = (int)val;
    return 0;
}

int fake_panic_open(struct inode *inode, struct file *file)
{
    return simple_attr_open(inode, file, fake_panic_get, fake_panic_set, "%llu\n");
}

const struct file_operations fake_panic_fops = {
    .read = simple_attr_read,
    .write = simple_attr_write,
    .open = fake_panic_open,
    .release = simple_attr_release,
};

// ---- boot options ----------------------------------------------------------

int mcheck_disable(char *)
{
    mca_cfg.disabled = true;
    return 1;
}
__setup("nomce", mcheck_disable);

int mcheck_enable(char *str) { return mce_parse_option(str); }
__setup("mce", mcheck_enable);

} // namespace

extern "C" {

int mcheck_init_device(void)
{
    if (!mce_available(&boot_cpu_data))
        return -EIO;
    mce_subsys.name = "machinecheck";
    mce_subsys.dev_name = "machinecheck";
    bitmap_zero(mce_device_initialized, NR_CPUS);
    for (int i = 0; i < mca_cfg.banks; i++) {
        mce_bank *b = &mce_banks[i];
        snprintf(b->attrname, sizeof(b->attrname), "bank%d", i);
        b->attr.attr.name = b->attrname;
        b->attr.attr.mode = 0644;
        b->attr.show = show_bank;
        b->attr.store = set_bank;
    }
    int err = subsys_system_register(&mce_subsys, nullptr);
    if (err)
        goto fail;

    get_online_cpus();
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpu_online(cpu))
            continue;
        err = mce_device_create(cpu);
        if (err) {
            // The notifier goes in anyway, as the set-up it undoes expects.
            __register_cpu_notifier(&mce_cpu_notifier);
            put_online_cpus();
            goto err_device_create;
        }
    }
    __register_cpu_notifier(&mce_cpu_notifier);
    put_online_cpus();

    register_syscore_ops(&mce_syscore_ops);
    err = misc_register(&mce_chrdev_device);
    if (err)
        goto err_register;
    return 0;

err_register:
    unregister_syscore_ops(&mce_syscore_ops);
err_device_create:
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpu_possible(cpu))
            mce_device_remove(cpu);
fail:
    pr_err("mce: Unable to init device /dev/mcelog (rc: %d)\n", err);
    return err;
}
device_initcall_sync(mcheck_init_device);

int mcheck_debugfs_init(void)
{
    struct dentry *dmce = mce_get_debugfs_dir();
    if (!dmce)
        return -ENOMEM;
    if (!debugfs_create_file("fake_panic", 0444, dmce, nullptr, &fake_panic_fops))
        return -ENOMEM;
    return 0;
}
late_initcall(mcheck_debugfs_init);



int mce_parse_option(char *str)
{
    if (*str == 0)
        return 1;
    if (*str == '=')
        str++;
    if (*str == 0)
        return 1;
    if (!strcmp(str, "off"))
        mca_cfg.disabled = true;
    else if (!strcmp(str, "no_cmci"))
        mca_cfg.cmci_disabled = true;
    else if (!strcmp(str, "dont_log_ce"))
        mca_cfg.dont_log_ce = true;
    else if (!strcmp(str, "ignore_ce"))
        mca_cfg.ignore_ce = true;
    else if (!strcmp(str, "bootlog") || !strcmp(str, "nobootlog"))
        mca_cfg.bootlog = (str[0] == 'b');
    else if (!strcmp(str, "bios_cmci_threshold"))
        mca_cfg.bios_cmci_threshold = true;
    else if (isdigit((unsigned char)str[0])) {
        int v;
        // get_option answers 2 when a comma (consumed) follows the number.
        int more = get_option(&str, &v);
        mca_cfg.tolerant = v;
        if (more == 2 && get_option(&str, &v))
            mca_cfg.monarch_timeout = v;
    } else {
        pr_info("mce: mce argument %s ignored. Please use /sys\n", str);
        return 0;
    }
    return 1;
}

unsigned long mce_next_poll_interval(unsigned long iv, bool error_seen, unsigned long max_iv)
{
    if (error_seen)
        return iv / 2 > 2 ? iv / 2 : 2;
    return iv * 2 < max_iv ? iv * 2 : max_iv;
}

ssize_t mce_set_trigger(const char *buf, size_t siz)
{
    size_t n = siz < sizeof(mce_helper) - 1 ? siz : sizeof(mce_helper) - 1;
    memset(mce_helper, 0, sizeof(mce_helper));
    strncpy(mce_helper, buf, n);
    char *p = strchr(mce_helper, '\n');
    if (p)
        *p = 0;
    return (ssize_t)strlen(mce_helper) + !!p;
}

void mcheck_cpu_init(struct cpuinfo_x86 *c)
{
    if (mca_cfg.disabled)
        return;
    if (__mcheck_cpu_ancient_init(c))
        return;
    if (!mce_available(c))
        return;
    if (__mcheck_cpu_cap_init() < 0 || __mcheck_cpu_apply_quirks(c) < 0) {
        mca_cfg.disabled = true;
        return;
    }
    machine_check_vector = mce_trampoline;

    __mcheck_cpu_init_generic();
    __mcheck_cpu_init_vendor(c);
    __mcheck_cpu_init_timer();
    unsigned int cpu = raw_smp_processor_id();
    INIT_WORK(&per_cpu(mce_work, cpu), mce_process_work);
    init_irq_work(&per_cpu(mce_irq_work, cpu), mce_irq_work_cb);
}

int mcheck_init(void)
{
    INIT_WORK(&mce_trigger_work, mce_do_trigger);
    mcheck_intel_therm_init();
    return 0;
}

void mce_timer_kick(unsigned long interval)
{
    unsigned int cpu = raw_smp_processor_id();
    struct timer_list *t = &per_cpu(mce_timer, cpu);
    unsigned long when = jiffies + interval;
    if (timer_pending(t)) {
        if (time_before(when, (unsigned long)t->expires))
            mod_timer_pinned(t, when);
    } else {
        t->expires = round_jiffies(when);
        add_timer_on(t, (int)cpu);
    }
    if (interval < per_cpu(mce_next_interval, cpu))
        per_cpu(mce_next_interval, cpu) = interval;
}

void mce_timer_delete_all(void)
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpu_online(cpu))
            del_timer_sync(&per_cpu(mce_timer, cpu));
}

} // extern "C"
