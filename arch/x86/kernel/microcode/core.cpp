// The microcode loader's vendor-neutral core: which vendor half serves this
// machine, the per-CPU state, the late paths (a firmware file when a CPU
// device appears or comes online, "reload", /dev/cpu/microcode) and the
// hot-plug and resume hooks.  The update MSRs act on the executing CPU, so
// every collect and apply runs on its target through a synchronous
// cross-CPU call.
#define MODULE_PARAM_PREFIX "microcode."

#include <tovix/capability.h>
#include <tovix/cpu.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/kstrtox.h>
#include <tovix/miscdevice.h>
#include <tovix/mm.h>
#include <tovix/moduleparam.h>
#include <tovix/mutex.h>
#include <tovix/module.h>
#include <tovix/notifier.h>
#include <tovix/percpu.h>
#include <tovix/platform_device.h>
#include <tovix/printk.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/syscore_ops.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/microcode.h>
#include <tovix/x86/perf_event.h>
#include <tovix/x86/processor.h>

static_assert(UCODE_MAX_CPUS >= NR_CPUS);

extern "C" {
struct ucode_cpu_info ucode_cpu_info[UCODE_MAX_CPUS];
DEFINE_MUTEX(microcode_mutex);
struct platform_device *microcode_pdev;
bool dis_ucode_ldr;
}

module_param(dis_ucode_ldr, bool, 0444);

namespace {
// The flag itself was read before paging (load_ucode_bsp); it is claimed
// here only so that it does not reach the first program as an argument.
int dis_ucode_ldr_setup(char *str)
{
    if (*str)
        return 0;
    dis_ucode_ldr = true;
    return 1;
}
} // namespace
__setup("dis_ucode_ldr", dis_ucode_ldr_setup);

namespace {

const struct microcode_ops *microcode_ops;

struct cpu_info_ctx {
    struct cpu_signature *cpu_sig;
    int err;
};

void collect_cpu_info_local(void *arg)
{
    auto *ctx = static_cast<cpu_info_ctx *>(arg);
    ctx->err = microcode_ops->collect_cpu_info(raw_smp_processor_id(), ctx->cpu_sig);
}

int collect_cpu_info_on_target(int cpu, struct cpu_signature *cpu_sig)
{
    cpu_info_ctx ctx = {cpu_sig, 0};
    int ret = smp_call_function_single(cpu, collect_cpu_info_local, &ctx, 1);
    return ret ? ret : ctx.err;
}

int collect_cpu_info(int cpu)
{
    struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
    memset(uci, 0, sizeof(*uci));
    int ret = collect_cpu_info_on_target(cpu, &uci->cpu_sig);
    if (!ret)
        uci->valid = 1;
    return ret;
}

struct apply_ctx {
    int cpu;
    int err;
};

void apply_microcode_local(void *arg)
{
    auto *ctx = static_cast<apply_ctx *>(arg);
    ctx->err = microcode_ops->apply_microcode(ctx->cpu);
}

// ---- /dev/cpu/microcode

ssize_t do_microcode_update(const void __user *buf, size_t size)
{
    int cpu;
    for_each_online_cpu(cpu) {
        struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
        if (!uci->valid)
            continue;
        enum ucode_state ustate = microcode_ops->request_microcode_user(cpu, buf, size);
        // A bad image is bad for every CPU: no point asking the others.
        if (ustate == UCODE_ERROR)
            return -EINVAL;
        if (ustate == UCODE_OK)
            apply_microcode_on_target(cpu);
    }
    return (ssize_t)size;
}

int microcode_open(struct inode *inode, struct file *file)
{
    return capable(CAP_SYS_RAWIO) ? nonseekable_open(inode, file) : -EPERM;
}

ssize_t microcode_write(struct file *, const char __user *buf, size_t len, loff_t *)
{
    // Compared in pages so that no length can overflow the comparison.
    if ((len >> PAGE_SHIFT) > totalram_pages) {
        pr_err("microcode: too much data (max %ld pages)\n", (long)totalram_pages);
        return -EINVAL;
    }
    get_online_cpus();
    mutex_lock(&microcode_mutex);
    ssize_t ret = do_microcode_update(buf, len);
    if (ret > 0)
        perf_check_microcode();
    mutex_unlock(&microcode_mutex);
    put_online_cpus();
    return ret;
}

const struct file_operations microcode_fops = [] {
    struct file_operations f = {};
    f.owner = THIS_MODULE;
    f.write = microcode_write;
    f.open = microcode_open;
    f.llseek = no_llseek;
    return f;
}();

struct miscdevice microcode_dev = {MICROCODE_MINOR, "microcode", &microcode_fops, {}, nullptr, nullptr,
                                   "cpu/microcode", 0};

// ---- sysfs

ssize_t reload_store(struct device *, struct device_attribute *, const char *buf, size_t size)
{
    unsigned long long val;
    ssize_t ret = kstrtoull(buf, 0, &val);
    if (ret)
        return ret;
    if (val != 1)
        return (ssize_t)size;

    get_online_cpus();
    mutex_lock(&microcode_mutex);
    int cpu;
    for_each_online_cpu(cpu) {
        struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
        if (!uci->valid)
            continue;
        enum ucode_state ustate = microcode_ops->request_microcode_fw(cpu, &microcode_pdev->dev, true);
        if (ustate == UCODE_OK) {
            apply_microcode_on_target(cpu);
        } else if (ustate == UCODE_ERROR) {
            pr_warn("microcode: Error reloading microcode on CPU %d\n", cpu);
            // The first error is the answer; the rest are still tried.
            if (!ret)
                ret = -EINVAL;
        }
    }
    if (!ret)
        perf_check_microcode();
    mutex_unlock(&microcode_mutex);
    put_online_cpus();
    return ret ? ret : (ssize_t)size;
}

ssize_t version_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "0x%x\n", ucode_cpu_info[dev->id].cpu_sig.rev);
}

ssize_t pf_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "0x%x\n", ucode_cpu_info[dev->id].cpu_sig.pf);
}

struct device_attribute dev_attr_reload = {{"reload", 0200}, nullptr, reload_store};
struct device_attribute dev_attr_version = {{"version", 0400}, version_show, nullptr};
struct device_attribute dev_attr_processor_flags = {{"processor_flags", 0400}, pf_show, nullptr};

struct attribute *mc_default_attrs[] = {&dev_attr_version.attr, &dev_attr_processor_flags.attr, nullptr};
const struct attribute_group mc_attr_group = {"microcode", nullptr, mc_default_attrs, nullptr};

struct attribute *cpu_root_microcode_attrs[] = {&dev_attr_reload.attr, nullptr};
const struct attribute_group cpu_root_microcode_group = {"microcode", nullptr, cpu_root_microcode_attrs, nullptr};

// ---- per-CPU life

enum ucode_state microcode_init_cpu(int cpu, bool refresh_fw)
{
    struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
    if (uci->valid)
        return UCODE_OK;
    if (collect_cpu_info(cpu))
        return UCODE_ERROR;
    // No firmware file is asked for while the system still starts: the
    // file system that holds it may not be there yet.
    if (system_state != SYSTEM_RUNNING)
        return UCODE_NFOUND;
    enum ucode_state ustate = microcode_ops->request_microcode_fw(cpu, &microcode_pdev->dev, refresh_fw);
    if (ustate == UCODE_OK) {
        pr_debug("microcode: CPU%d updated upon init\n", cpu);
        apply_microcode_on_target(cpu);
    }
    return ustate;
}

enum ucode_state microcode_resume_cpu(int cpu)
{
    pr_debug("microcode: CPU%d updated upon resume\n", cpu);
    if (apply_microcode_on_target(cpu))
        return UCODE_ERROR;
    return UCODE_OK;
}

enum ucode_state microcode_update_cpu(int cpu)
{
    if (ucode_cpu_info[cpu].valid)
        return microcode_resume_cpu(cpu);
    return microcode_init_cpu(cpu, false);
}

int mc_device_add(struct device *dev, struct subsys_interface *)
{
    int cpu = (int)dev->id;
    if (!cpu_online(cpu))
        return 0;
    pr_debug("microcode: CPU%d added\n", cpu);
    int err = sysfs_create_group(&dev->kobj, &mc_attr_group);
    if (err)
        return err;
    if (microcode_init_cpu(cpu, true) == UCODE_ERROR)
        return -EINVAL;
    return 0;
}

int mc_device_remove(struct device *dev, struct subsys_interface *)
{
    int cpu = (int)dev->id;
    if (!cpu_online(cpu))
        return 0;
    pr_debug("microcode: CPU%d removed\n", cpu);
    microcode_ops->microcode_fini_cpu(cpu);
    sysfs_remove_group(&dev->kobj, &mc_attr_group);
    return 0;
}

struct subsys_interface mc_cpu_interface = {"microcode", &cpu_subsys, {}, mc_device_add, mc_device_remove};

// Runs on the boot CPU with interrupts off: the kept update goes back in
// without asking for a file.
void mc_bp_resume(void)
{
    int cpu = raw_smp_processor_id();
    struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
    if (uci->valid && uci->mc)
        microcode_ops->apply_microcode(cpu);
}

struct syscore_ops mc_syscore_ops = {{}, nullptr, mc_bp_resume, nullptr};

int mc_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    unsigned int cpu = (unsigned int)(unsigned long)hcpu;
    struct device *dev = get_cpu_device(cpu);

    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
        microcode_update_cpu((int)cpu);
        pr_debug("microcode: CPU%d added\n", cpu);
        [[fallthrough]];
    case CPU_DOWN_FAILED:
        if (dev && sysfs_create_group(&dev->kobj, &mc_attr_group))
            pr_err("microcode: Failed to create group for CPU%d\n", cpu);
        break;
    case CPU_DOWN_PREPARE:
        if (dev)
            sysfs_remove_group(&dev->kobj, &mc_attr_group);
        pr_debug("microcode: CPU%d removed\n", cpu);
        break;
    }
    // Only an aborted bring-up during resume drops the kept update; in
    // every other case a CPU that comes back reuses it without a file.
    if (action == CPU_UP_CANCELED_FROZEN)
        microcode_ops->microcode_fini_cpu((int)cpu);
    return NOTIFY_OK;
}

struct notifier_block mc_cpu_notifier = {mc_cpu_callback, nullptr, 0};

const struct microcode_ops *choose_ops(const struct cpuinfo_x86 *c)
{
    if (c->x86_vendor == X86_VENDOR_INTEL) {
        if (c->x86 > 5 && !cpu_has(c, X86_FEATURE_IA64))
            return &microcode_intel_ops;
        pr_err("microcode: Intel CPU family 0x%x not supported\n", c->x86);
        return nullptr;
    }
    if (c->x86_vendor == X86_VENDOR_AMD) {
        if (c->x86 > 15)
            return &microcode_amd_ops;
        pr_warn("microcode: AMD CPU family 0x%x not supported\n", c->x86);
        return nullptr;
    }
    pr_err("microcode: no support for this CPU vendor\n");
    return nullptr;
}

int microcode_init(void)
{
    if (dis_ucode_ldr)
        return 0;
    microcode_ops = choose_ops(&boot_cpu_data);
    if (!microcode_ops)
        return -ENODEV;

    struct platform_device *pdev = platform_device_register_simple("microcode", -1, nullptr, 0);
    if (IS_ERR(pdev)) {
        microcode_ops = nullptr;
        return (int)PTR_ERR(pdev);
    }
    microcode_pdev = pdev;

    get_online_cpus();
    mutex_lock(&microcode_mutex);
    int error = subsys_interface_register(&mc_cpu_interface);
    if (!error)
        perf_check_microcode();
    mutex_unlock(&microcode_mutex);
    put_online_cpus();
    if (error)
        goto out_pdev;

    error = sysfs_create_group(&cpu_subsys.dev_root->kobj, &cpu_root_microcode_group);
    if (error) {
        pr_err("microcode: Error creating microcode group!\n");
        goto out_driver;
    }

    error = misc_register(&microcode_dev);
    if (error) {
        pr_err("microcode: can't misc_register on minor=%d\n", MICROCODE_MINOR);
        goto out_group;
    }

    register_syscore_ops(&mc_syscore_ops);
    register_cpu_notifier(&mc_cpu_notifier);
    pr_info("microcode: Microcode Update Driver: v2.00 by the Tovix CPU-features developers\n");
    return 0;

out_group:
    sysfs_remove_group(&cpu_subsys.dev_root->kobj, &cpu_root_microcode_group);
out_driver:
    get_online_cpus();
    mutex_lock(&microcode_mutex);
    subsys_interface_unregister(&mc_cpu_interface);
    mutex_unlock(&microcode_mutex);
    put_online_cpus();
out_pdev:
    platform_device_unregister(microcode_pdev);
    microcode_pdev = nullptr;
    microcode_ops = nullptr;
    return error;
}

} // namespace

extern "C" int apply_microcode_on_target(int cpu)
{
    apply_ctx ctx = {cpu, 0};
    int ret = smp_call_function_single(cpu, apply_microcode_local, &ctx, 1);
    return ret ? ret : ctx.err;
}

device_initcall(microcode_init);
