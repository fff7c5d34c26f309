// The range registers' core: the chosen family, start-up, the use counts
// of drivers' ranges, and programming every processor together.
//
// Every change takes the CPU hot-plug read lock and mtrr_mutex, then hands
// the register write to the machine-stop rendezvous, so no processor runs
// with a layout the others lack.  mtrr_type_lookup takes no lock: it reads
// the state written once at start-up and by changes made under the mutex.
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/mutex.h>
#include <tovix/pci.h>
#include <tovix/pci_ids.h>
#include <tovix/printk.h>
#include <tovix/percpu.h>
#include <tovix/smp.h>
#include <tovix/stop_machine.h>
#include <tovix/syscore_ops.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/mtrr.h>
#include <tovix/x86/pat.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/smp.h>

#include "mtrr_internal.h"

extern "C" {

const char *const mtrr_strings[MTRR_NUM_TYPES] = {
    "uncachable", "write-combining", "?", "?", "write-through", "write-protect", "write-back",
};

const char *mtrr_attrib_to_str(int x) { return (x >= 0 && x < (int)MTRR_NUM_TYPES) ? mtrr_strings[x] : "?"; }

const struct mtrr_ops *mtrr_if;
unsigned int num_var_ranges;
unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];
u64 size_or_mask, size_and_mask;
bool mtrr_aps_delayed_init;
bool changed_by_mtrr_cleanup;

} // extern "C"

namespace {

DEFINE_MUTEX(mtrr_mutex);
const struct mtrr_ops *mtrr_ops_registry[MTRR_OPS_SLOTS];

struct set_mtrr_data {
    unsigned long base;
    unsigned long size;
    unsigned int reg;
    mtrr_type type;
};

// On every processor of the rendezvous at once.
int mtrr_rendezvous_handler(void *info)
{
    auto *data = static_cast<set_mtrr_data *>(info);
    if (data->reg != ~0u)
        mtrr_if->set(data->reg, data->base, data->size, data->type);
    else if (mtrr_aps_delayed_init || !cpu_online((unsigned)raw_smp_processor_id()))
        mtrr_if->set_all();
    return 0;
}

void set_mtrr_from_inactive_cpu(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
    set_mtrr_data data = {base, size, reg, type};
    stop_machine_from_inactive_cpu(mtrr_rendezvous_handler, &data, &cpu_callout_mask);
}

// Registers' current contents, under mtrr_mutex (static: 2 KiB is too
// much for a kernel stack).
unsigned long cur_base[MTRR_MAX_VAR_RANGES], cur_size[MTRR_MAX_VAR_RANGES];
mtrr_type cur_type[MTRR_MAX_VAR_RANGES];

bool wc_blocked_by_host_bridge()
{
    struct pci_dev *dev = pci_get_class(PCI_CLASS_BRIDGE_HOST << 8, nullptr);
    if (!dev)
        return false;
    bool blocked = false;
    if (dev->vendor == 0x1166 && dev->device == 0x0009 && dev->revision <= 5) {
        pr_info("mtrr: Serverworks LE rev < 6 detected. Write-combining disabled.\n");
        blocked = true;
    } else if (dev->vendor == 0x8086 && dev->device == 0x84CA) {
        pr_info("mtrr: Intel 450NX MMC detected. Write-combining disabled.\n");
        blocked = true;
    }
    pci_dev_put(dev);
    return blocked;
}

bool have_wrcomb()
{
    if (wc_blocked_by_host_bridge())
        return false;
    return mtrr_if->have_wrcomb && mtrr_if->have_wrcomb();
}

} // namespace

extern "C" {

void set_mtrr_ops(const struct mtrr_ops *ops)
{
    if (ops->vendor && ops->vendor <= MTRR_OPS_SLOTS)
        mtrr_ops_registry[ops->vendor - 1] = ops;
}

void set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
    set_mtrr_data data = {base, size, reg, type};
    stop_machine(mtrr_rendezvous_handler, &data, cpu_online_mask);
}

int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
    if (!mtrr_if)
        return -ENXIO;
    int error = mtrr_if->validate_add_page(base, size, type);
    if (error)
        return error;
    if (type >= MTRR_NUM_TYPES) {
        pr_warn("mtrr: type: %u invalid\n", type);
        return -EINVAL;
    }
    if (type == MTRR_TYPE_WRCOMB && !have_wrcomb()) {
        pr_warn("mtrr: your processor doesn't support write-combining\n");
        return -ENOSYS;
    }
    if (!size) {
        pr_warn("mtrr: zero sized request\n");
        return -EINVAL;
    }
    // The last page, not base + size: a size that reaches the top wraps.
    if ((base | (base + size - 1)) >> (mtrr_phys_bits - 12)) {
        pr_warn("mtrr: base or size exceeds the MTRR width\n");
        return -EINVAL;
    }

    get_online_cpus();
    mutex_lock(&mtrr_mutex);
    for (unsigned i = 0; i < num_var_ranges; i++)
        mtrr_if->get(i, &cur_base[i], &cur_size[i], &cur_type[i]);
    int replace, conflict;
    bool mismatch;
    int plan = mtrr_rules::add_plan(cur_base, cur_size, cur_type, num_var_ranges, base, size, type, &replace,
                                    &conflict, &mismatch);
    if (plan == -EINVAL) {
        if (mismatch)
            pr_warn("mtrr: type mismatch for %lx000,%lx000 old: %s new: %s\n", base, size,
                    mtrr_attrib_to_str(cur_type[conflict]), mtrr_attrib_to_str((int)type));
        else
            pr_warn("mtrr: 0x%lx000,0x%lx000 overlaps existing 0x%lx000,0x%lx000\n", base, size,
                    cur_base[conflict], cur_size[conflict]);
        error = -EINVAL;
        goto out;
    }
    if (plan >= 0) {
        if (increment)
            ++mtrr_usage_table[plan];
        error = plan;
        goto out;
    }
    {
        int i = mtrr_if->get_free_region(base, size, replace);
        if (i < 0) {
            pr_info("mtrr: no more MTRRs available\n");
            error = i;
            goto out;
        }
        set_mtrr((unsigned)i, base, size, (mtrr_type)type);
        if (replace < 0) {
            mtrr_usage_table[i] = 1;
        } else {
            mtrr_usage_table[i] = mtrr_usage_table[replace];
            if (increment)
                mtrr_usage_table[i]++;
            if (i != replace) {
                set_mtrr((unsigned)replace, 0, 0, 0);
                mtrr_usage_table[replace] = 0;
            }
        }
        error = i;
    }
out:
    mutex_unlock(&mtrr_mutex);
    put_online_cpus();
    return error;
}

int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
    if ((base | size) & 0xFFF) {
        pr_warn("mtrr: size and base must be multiples of 4 kiB\n");
        pr_debug("mtrr: size: 0x%lx  base: 0x%lx\n", size, base);
        dump_stack();
        return -EINVAL;
    }
    return mtrr_add_page(base >> 12, size >> 12, type, increment);
}

int mtrr_del_page(int reg, unsigned long base, unsigned long size)
{
    if (!mtrr_if)
        return -ENXIO;
    int error = -EINVAL;
    unsigned long lbase, lsize;
    mtrr_type ltype;
    get_online_cpus();
    mutex_lock(&mtrr_mutex);
    if (reg < 0) {
        for (unsigned i = 0; i < num_var_ranges; i++) {
            mtrr_if->get(i, &lbase, &lsize, &ltype);
            if (lsize && lbase == base && lsize == size) {
                reg = (int)i;
                break;
            }
        }
        if (reg < 0) {
            pr_debug("mtrr: no MTRR for %lx000,%lx000 found\n", base, size);
            goto out;
        }
    }
    if ((unsigned)reg >= num_var_ranges) {
        pr_warn("mtrr: register: %d too big\n", reg);
        goto out;
    }
    mtrr_if->get((unsigned)reg, &lbase, &lsize, &ltype);
    if (lsize < 1) {
        pr_warn("mtrr: MTRR %d not used\n", reg);
        goto out;
    }
    if (mtrr_usage_table[reg] < 1) {
        pr_warn("mtrr: reg: %d has count=0\n", reg);
        goto out;
    }
    if (--mtrr_usage_table[reg] < 1)
        set_mtrr((unsigned)reg, 0, 0, 0);
    error = reg;
out:
    mutex_unlock(&mtrr_mutex);
    put_online_cpus();
    return error;
}

int mtrr_del(int reg, unsigned long base, unsigned long size)
{
    if ((base | size) & 0xFFF) {
        pr_warn("mtrr: size and base must be multiples of 4 kiB\n");
        pr_debug("mtrr: size: 0x%lx  base: 0x%lx\n", size, base);
        dump_stack();
        return -EINVAL;
    }
    return mtrr_del_page(reg, base >> 12, size >> 12);
}

int arch_phys_wc_add(unsigned long base, unsigned long size)
{
    if (pat_enabled)
        return 0;
    int ret = mtrr_add(base, size, MTRR_TYPE_WRCOMB, true);
    if (ret < 0) {
        pr_warn("Failed to add WC MTRR for [%p-%p]; performance may suffer.", (void *)base,
                (void *)(base + size - 1));
        return ret;
    }
    return ret + MTRR_TO_PHYS_WC_OFFSET;
}

void arch_phys_wc_del(int handle)
{
    if (handle < 1)
        return;
    WARN_ON(handle < MTRR_TO_PHYS_WC_OFFSET);
    mtrr_del(handle - MTRR_TO_PHYS_WC_OFFSET, 0, 0);
}

int phys_wc_to_mtrr_index(int handle)
{
    return handle < MTRR_TO_PHYS_WC_OFFSET ? -1 : handle - MTRR_TO_PHYS_WC_OFFSET;
}

EXPORT_SYMBOL(mtrr_add);
EXPORT_SYMBOL(mtrr_del);
EXPORT_SYMBOL(arch_phys_wc_add);
EXPORT_SYMBOL(arch_phys_wc_del);
EXPORT_SYMBOL(phys_wc_to_mtrr_index);

void mtrr_bp_init(void)
{
    set_mtrr_ops(&amd_mtrr_ops);
    set_mtrr_ops(&cyrix_mtrr_ops);
    set_mtrr_ops(&centaur_mtrr_ops);

    unsigned phys_addr = 32;
    const struct cpuinfo_x86 &c = boot_cpu_data;
    if (boot_cpu_has(X86_FEATURE_MTRR)) {
        mtrr_if = &generic_mtrr_ops;
        phys_addr = 36;
        if (c.extended_cpuid_level > 0x80000007 &&
            !(c.x86_vendor == X86_VENDOR_INTEL && c.x86 == 15 && c.x86_model == 3 &&
              (c.x86_mask == 3 || c.x86_mask == 4)))
            phys_addr = cpuid_eax(0x80000008) & 0xFF;
        else if (c.x86_vendor == X86_VENDOR_CENTAUR && c.x86 == 6)
            phys_addr = 32;
    } else {
        unsigned slot = 0;
        if (c.x86_vendor == X86_VENDOR_AMD && boot_cpu_has(X86_FEATURE_K6_MTRR))
            slot = X86_VENDOR_AMD;
        else if (c.x86_vendor == X86_VENDOR_CENTAUR && boot_cpu_has(X86_FEATURE_CENTAUR_MCR))
            slot = X86_VENDOR_CENTAUR;
        else if (c.x86_vendor == X86_VENDOR_CYRIX && boot_cpu_has(X86_FEATURE_CYRIX_ARR))
            slot = X86_VENDOR_CYRIX;
        if (slot)
            mtrr_if = mtrr_ops_registry[slot - 1];
    }
    if (!mtrr_if)
        return;
    mtrr_phys_bits = phys_addr;
    size_or_mask = ~((1ull << (phys_addr - 12)) - 1);
    size_and_mask = ~size_or_mask & 0xFFFFF00000ull;

    if (mtrr_if->use_intel_if)
        num_var_ranges = (unsigned)(rdmsrl(MSR_MTRRcap) & 0xFF);
    else if (mtrr_if == &amd_mtrr_ops)
        num_var_ranges = 2;
    else
        num_var_ranges = 8;
    if (num_var_ranges > MTRR_MAX_VAR_RANGES)
        num_var_ranges = MTRR_MAX_VAR_RANGES;
    for (unsigned i = 0; i < num_var_ranges; i++)
        mtrr_usage_table[i] = 1;

    if (mtrr_if->use_intel_if) {
        get_mtrr_state();
        if (mtrr_cleanup(phys_addr)) {
            changed_by_mtrr_cleanup = true;
            mtrr_if->set_all();
        }
    }
}

void mtrr_ap_init(void)
{
    if (!mtrr_if || !mtrr_if->use_intel_if || mtrr_aps_delayed_init)
        return;
    // Programmed from the processor coming up, in step with the ones
    // already running: their caches hold lines of the same ranges.
    set_mtrr_from_inactive_cpu(~0u, 0, 0, 0);
}

void mtrr_save_fixed_ranges(void *)
{
    if (boot_cpu_has(X86_FEATURE_MTRR))
        get_fixed_ranges(mtrr_state.fixed_ranges);
}

void mtrr_save_state(void)
{
    if (!mtrr_if)
        return;
    unsigned int first = cpumask_first(cpu_online_mask);
    smp_call_function_single((int)first, mtrr_save_fixed_ranges, nullptr, 1);
}

void set_mtrr_aps_delayed_init(void)
{
    if (!mtrr_if || !mtrr_if->use_intel_if)
        return;
    mtrr_aps_delayed_init = true;
}

void mtrr_aps_init(void)
{
    if (!mtrr_if || !mtrr_if->use_intel_if || !mtrr_aps_delayed_init)
        return;
    set_mtrr(~0u, 0, 0, 0);
    mtrr_aps_delayed_init = false;
}

void mtrr_bp_restore(void)
{
    if (!mtrr_if || !mtrr_if->use_intel_if)
        return;
    mtrr_if->set_all();
}

} // extern "C"

// ---- Finishing: report what the secondaries' programming found, and for
// the other families keep the registers across suspend.
namespace {

struct mtrr_value {
    unsigned long lbase;
    unsigned long lsize;
    mtrr_type ltype;
};
mtrr_value mtrr_value_saved[MTRR_MAX_VAR_RANGES];

int mtrr_save(void)
{
    for (unsigned i = 0; i < num_var_ranges; i++)
        mtrr_if->get(i, &mtrr_value_saved[i].lbase, &mtrr_value_saved[i].lsize, &mtrr_value_saved[i].ltype);
    return 0;
}

void mtrr_restore(void)
{
    for (unsigned i = 0; i < num_var_ranges; i++)
        if (mtrr_value_saved[i].lsize)
            set_mtrr(i, mtrr_value_saved[i].lbase, mtrr_value_saved[i].lsize, mtrr_value_saved[i].ltype);
}

struct syscore_ops mtrr_syscore_ops = {};

int mtrr_init_finialize(void)
{
    if (!mtrr_if)
        return 0;
    if (mtrr_if->use_intel_if) {
        if (!changed_by_mtrr_cleanup)
            mtrr_state_warn();
        return 0;
    }
    mtrr_syscore_ops.suspend = mtrr_save;
    mtrr_syscore_ops.resume = mtrr_restore;
    register_syscore_ops(&mtrr_syscore_ops);
    return 0;
}

} // namespace

subsys_initcall(mtrr_init_finialize);
