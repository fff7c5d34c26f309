// AMD threshold blocks: finding each CPU's usable blocks in its banks' MISC
// registers (and the blocks chained from them), arming them with the
// threshold interrupt, logging the block that overflowed, and the sysfs
// tree under machinecheck<N> where limits and interrupts are changed and
// counts read.  Bank 4 (the northbridge) exists once per node and is shared
// by the node's cores.
//
// Block registers are read and written only on their own CPU: sysfs goes
// through cross-CPU calls that wait.  The counter arithmetic is in
// mce-hw-logic.h, shared with the host tests.
#include <tovix/atomic.h>
#include <tovix/bug.h>
#include <tovix/compiler.h>
#include <tovix/cpu.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/kstrtox.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/chipset_quirks.h>
#include <tovix/x86/mce.h>
#include <tovix/x86/msr.h>
#include <tovix/x86/processor.h>

#include "mce-hw-logic.h"

// The per-CPU machine-check device bring-up creates (machinecheck<N>).
DECLARE_PER_CPU(struct device *, mce_device);

namespace {

using mce_hw::u16;
using mce_hw::u32;

constexpr u8 THRESHOLD_APIC_VECTOR_NR = 0xF9;
constexpr int NR_THRESHOLD_BANKS = 8;

struct threshold_block {
    unsigned int block;
    unsigned int bank;
    unsigned int cpu;
    u32 address;
    u16 interrupt_enable;
    bool interrupt_capable;
    u16 threshold_limit;
    struct kobject kobj;
    threshold_block *next; // the other blocks of the bank
};

struct threshold_bank {
    struct kobject *kobj;
    threshold_block *blocks;
    atomic_t cpus; // cores sharing it (bank 4 only)
};

struct thresh_restart {
    threshold_block *b;
    int reset;
    int set_lvt_off;
    int lvt_off;
    u16 old_limit;
};

const char *const th_names[] = {
    "load_store", "insn_fetch", "combined_unit", "", "northbridge", "execution_unit",
};

DEFINE_PER_CPU(u8, bank_map);
DEFINE_PER_CPU(threshold_bank **, threshold_banks);

// A node's shared bank 4, by node id.  The northbridge records carry no
// room for it, so it is kept here beside them.
threshold_bank *nb_bank4[64];

threshold_bank **node_bank4(unsigned int cpu)
{
    u16 node = amd_get_nb_id((int)cpu);
    if (node >= sizeof(nb_bank4) / sizeof(nb_bank4[0]))
        return nullptr;
    return &nb_bank4[node];
}

bool block_interrupt_capable(unsigned int bank, u32 high)
{
    return bank == 4 || (high & mce_hw::MASK_INT_CAP_HI);
}

const char *bank_name(unsigned int bank)
{
    return bank < sizeof(th_names) / sizeof(th_names[0]) ? th_names[bank] : nullptr;
}

const char *bank4_names(u32 address)
{
    switch (address) {
    case 0x413:
        return "dram";
    case 0xC0000408:
        return "ht_links";
    case 0xC0000409:
        return "l3_cache";
    }
    WARN(1, "Funny MSR: 0x%08x\n", address);
    return "";
}

bool lvt_interrupt_supported(unsigned int bank, u32 high)
{
    return block_interrupt_capable(bank, high);
}

bool lvt_off_valid(threshold_block *b, int apic, u32 lo, u32 hi)
{
    int msr = (int)((hi & mce_hw::MASK_LVTOFF_HI) >> 20);
    if (apic < 0) {
        pr_err("[Firmware Bug]: cpu %d, failed to setup threshold interrupt for bank %d, block %d "
               "(MSR%08X=0x%x%08x)\n",
               b->cpu, b->bank, b->block, b->address, hi, lo);
        return false;
    }
    if (apic != msr) {
        pr_err("[Firmware Bug]: cpu %d, invalid threshold interrupt offset %d for bank %d, block %d "
               "(MSR%08X=0x%x%08x)\n",
               b->cpu, apic, b->bank, b->block, b->address, hi, lo);
        return false;
    }
    return true;
}

// Runs on the block's CPU.
void threshold_restart_bank(void *info)
{
    auto *tr = static_cast<thresh_restart *>(info);
    u64 v = rdmsrl(tr->b->address);
    u32 lo = (u32)v, hi = (u32)(v >> 32);

    mce_hw::restart_request r{};
    r.limit = tr->b->threshold_limit;
    r.reset = tr->reset;
    r.old_limit = tr->old_limit;
    r.interrupt_capable = tr->b->interrupt_capable;
    r.interrupt_enable = tr->b->interrupt_enable;
    // Checking the offset is the kernel's part: it prints what it found.
    if (tr->set_lvt_off && tr->b->interrupt_capable && lvt_off_valid(tr->b, tr->lvt_off, lo, hi)) {
        r.set_lvt_off = true;
        r.lvt_off = tr->lvt_off;
    }
    mce_hw::restart_result out = mce_hw::threshold_restart_high(hi, r);
    wrmsrl(tr->b->address, ((u64)out.high << 32) | lo);
}

int setup_apic(int reserved, int new_off)
{
    if (reserved < 0 && !setup_APIC_eilvt((u8)new_off, THRESHOLD_APIC_VECTOR_NR, APIC_EILVT_MSG_FIX, 0))
        return new_off;
    return reserved;
}

// Walks the blocks of `bank` on this CPU; fn(block, address, lo, hi)
// returns false to stop.  A fault or a missing pointer ends the bank.
template <class Fn> void for_each_block_here(unsigned int bank, Fn fn)
{
    u32 address = 0, low0 = 0;
    for (int block = 0; block < mce_hw::NR_BLOCKS; block++) {
        address = mce_hw::threshold_block_address(MSR_IA32_MCx_MISC(bank), low0, address, block);
        if (!address)
            return;
        u64 v;
        if (rdmsrl_safe(address, &v))
            return;
        u32 lo = (u32)v, hi = (u32)(v >> 32);
        if (block == 0)
            low0 = lo;
        if (!fn(block, address, lo, hi))
            return;
    }
}

int threshold_interrupt_offset = -1;

// ---- sysfs

threshold_block *to_block(struct kobject *k) { return container_of(k, threshold_block, kobj); }

struct threshold_attr {
    struct attribute attr;
    ssize_t (*show)(threshold_block *, char *);
    ssize_t (*store)(threshold_block *, const char *, size_t);
};

ssize_t show_threshold_limit(threshold_block *b, char *buf)
{
    return sprintf(buf, "%lu\n", (unsigned long)b->threshold_limit);
}

ssize_t store_threshold_limit(threshold_block *b, const char *buf, size_t size)
{
    unsigned long v;
    if (kstrtoul(buf, 0, &v) < 0)
        return -EINVAL;
    thresh_restart tr{};
    tr.old_limit = b->threshold_limit;
    b->threshold_limit = mce_hw::threshold_clamp_limit(v);
    tr.b = b;
    smp_call_function_single((int)b->cpu, threshold_restart_bank, &tr, 1);
    return (ssize_t)size;
}

ssize_t show_interrupt_enable(threshold_block *b, char *buf)
{
    return sprintf(buf, "%lu\n", (unsigned long)b->interrupt_enable);
}

ssize_t store_interrupt_enable(threshold_block *b, const char *buf, size_t size)
{
    if (!b->interrupt_capable)
        return -EINVAL;
    unsigned long v;
    if (kstrtoul(buf, 0, &v) < 0)
        return -EINVAL;
    b->interrupt_enable = !!v;
    thresh_restart tr{};
    tr.b = b;
    smp_call_function_single((int)b->cpu, threshold_restart_bank, &tr, 1);
    return (ssize_t)size;
}

struct count_read {
    threshold_block *b;
    u32 hi;
};

void read_block_high(void *info)
{
    auto *c = static_cast<count_read *>(info);
    c->hi = (u32)(rdmsrl(c->b->address) >> 32);
}

ssize_t show_error_count(threshold_block *b, char *buf)
{
    count_read c{b, 0};
    smp_call_function_single((int)b->cpu, read_block_high, &c, 1);
    return sprintf(buf, "%u\n", mce_hw::threshold_error_count(c.hi, b->threshold_limit));
}

threshold_attr attr_threshold_limit = {{"threshold_limit", 0644}, show_threshold_limit, store_threshold_limit};
threshold_attr attr_error_count = {{"error_count", 0444}, show_error_count, nullptr};
threshold_attr attr_interrupt_enable = {{"interrupt_enable", 0644}, show_interrupt_enable, store_interrupt_enable};

struct attribute *capable_attrs[] = {&attr_interrupt_enable.attr, &attr_threshold_limit.attr, &attr_error_count.attr,
                                     nullptr};
// A block that cannot interrupt offers no interrupt switch.
struct attribute *plain_attrs[] = {&attr_threshold_limit.attr, &attr_error_count.attr, nullptr};

ssize_t block_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    auto *a = container_of(attr, threshold_attr, attr);
    return a->show ? a->show(to_block(kobj), buf) : -EIO;
}

ssize_t block_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    auto *a = container_of(attr, threshold_attr, attr);
    return a->store ? a->store(to_block(kobj), buf, count) : -EIO;
}

const struct sysfs_ops threshold_ops = {block_show, block_store};

void block_release(struct kobject *kobj) { kfree(to_block(kobj)); }

struct kobj_type threshold_ktype_capable = {block_release, &threshold_ops, capable_attrs, nullptr, nullptr};
struct kobj_type threshold_ktype_plain = {block_release, &threshold_ops, plain_attrs, nullptr, nullptr};

struct block_walk {
    unsigned int cpu;
    unsigned int bank;
    threshold_bank *tb;
    threshold_block *b;
    int err;
};

// Reads the bank's usable blocks on their CPU.
void read_blocks(void *info)
{
    auto *w = static_cast<block_walk *>(info);
    threshold_block **tail = &w->tb->blocks;
    for_each_block_here(w->bank, [&](int block, u32 address, u32, u32 hi) {
        if (!mce_hw::threshold_block_usable(hi))
            return block != 0 || (hi & mce_hw::MASK_VALID_HI);
        auto *b = static_cast<threshold_block *>(kzalloc(sizeof(threshold_block), GFP_ATOMIC_CTX));
        if (!b) {
            w->err = -ENOMEM;
            return false;
        }
        b->block = (unsigned int)block;
        b->bank = w->bank;
        b->cpu = w->cpu;
        b->address = address;
        b->interrupt_enable = 0;
        b->interrupt_capable = block_interrupt_capable(w->bank, hi);
        b->threshold_limit = mce_hw::THRESHOLD_MAX;
        *tail = b;
        tail = &b->next;
        return true;
    });
}

void free_blocks(threshold_bank *tb)
{
    threshold_block *b = tb->blocks;
    tb->blocks = nullptr;
    while (b) {
        threshold_block *next = b->next;
        if (b->kobj.name) {
            kobject_del(&b->kobj);
            kobject_put(&b->kobj);
        } else {
            kfree(b);
        }
        b = next;
    }
}

int allocate_threshold_blocks(unsigned int cpu, unsigned int bank, threshold_bank *tb)
{
    block_walk w{cpu, bank, tb, nullptr, 0};
    smp_call_function_single((int)cpu, read_blocks, &w, 1);
    int err = w.err;
    for (threshold_block *b = tb->blocks; b && !err; b = b->next) {
        const char *name = bank == 4 ? bank4_names(b->address) : bank_name(bank);
        struct kobj_type *kt = b->interrupt_capable ? &threshold_ktype_capable : &threshold_ktype_plain;
        err = kobject_init_and_add(&b->kobj, kt, tb->kobj, "%s", name ? name : "");
        if (err)
            b->kobj.name = nullptr;
    }
    if (err) {
        free_blocks(tb);
        return err;
    }
    for (threshold_block *b = tb->blocks; b; b = b->next)
        kobject_uevent(&b->kobj, KOBJ_ADD);
    return 0;
}

int threshold_create_bank(unsigned int cpu, unsigned int bank)
{
    struct device *dev = per_cpu(mce_device, cpu);
    const char *name = bank_name(bank);
    if (!dev || !name)
        return -ENODEV;
    threshold_bank **banks = per_cpu(threshold_banks, cpu);

    threshold_bank **shared = bank == 4 ? node_bank4(cpu) : nullptr;
    if (shared && *shared) {
        // The node's northbridge bank, seen from one more core.
        threshold_bank *b = *shared;
        int err = sysfs_create_link(&dev->kobj, b->kobj, name);
        if (err)
            return err;
        banks[bank] = b;
        atomic_inc(&b->cpus);
        return 0;
    }

    auto *b = static_cast<threshold_bank *>(kzalloc(sizeof(threshold_bank), GFP_KERNEL_CTX));
    if (!b)
        return -ENOMEM;
    b->kobj = kobject_create_and_add(name, &dev->kobj);
    if (!b->kobj) {
        kfree(b);
        return -EINVAL;
    }
    banks[bank] = b;
    if (shared) {
        atomic_set(&b->cpus, 1);
        WARN_ON(*shared);
        *shared = b;
    }
    int err = allocate_threshold_blocks(cpu, bank, b);
    if (err) {
        if (shared)
            *shared = nullptr;
        kobject_put(b->kobj);
        banks[bank] = nullptr;
        kfree(b);
        return err;
    }
    return 0;
}

void threshold_remove_bank(unsigned int cpu, unsigned int bank)
{
    threshold_bank **banks = per_cpu(threshold_banks, cpu);
    threshold_bank *b = banks[bank];
    if (!b)
        return;
    banks[bank] = nullptr;
    if (bank == 4) {
        threshold_bank **shared = node_bank4(cpu);
        if (!atomic_dec_and_test(&b->cpus)) {
            // Other cores still show it: only this core's view goes.
            struct device *dev = per_cpu(mce_device, cpu);
            if (dev && b->kobj->parent != &dev->kobj)
                sysfs_remove_link(&dev->kobj, bank_name(bank));
            return;
        }
        if (shared)
            *shared = nullptr;
    }
    free_blocks(b);
    kobject_del(b->kobj);
    kobject_put(b->kobj);
    kfree(b);
}

void threshold_remove_device(unsigned int cpu)
{
    threshold_bank **banks = per_cpu(threshold_banks, cpu);
    if (!banks)
        return;
    for (unsigned int bank = 0; bank < mca_cfg.banks && bank < NR_THRESHOLD_BANKS; bank++)
        if (per_cpu(bank_map, cpu) & (1u << bank))
            threshold_remove_bank(cpu, bank);
    kfree(banks);
    per_cpu(threshold_banks, cpu) = nullptr;
}

} // namespace

void mce_amd_feature_init(struct cpuinfo_x86 *)
{
    const unsigned int cpu = (unsigned int)raw_smp_processor_id();
    int offset = -1;
    for (unsigned int bank = 0; bank < mca_cfg.banks && bank < NR_THRESHOLD_BANKS; bank++) {
        for_each_block_here(bank, [&](int block, u32 address, u32, u32 hi) {
            if (!mce_hw::threshold_block_usable(hi))
                return true;
            if (block == 0)
                per_cpu(bank_map, cpu) |= (u8)(1u << bank);
            threshold_block b{};
            b.cpu = cpu;
            b.bank = bank;
            b.block = (unsigned int)block;
            b.address = address;
            b.interrupt_capable = lvt_interrupt_supported(bank, hi);
            b.threshold_limit = mce_hw::THRESHOLD_MAX;
            if (b.interrupt_capable) {
                int new_off = (int)((hi & mce_hw::MASK_LVTOFF_HI) >> 20);
                offset = setup_apic(offset, new_off);
            }
            thresh_restart tr{};
            tr.b = &b;
            tr.reset = 1;
            tr.set_lvt_off = 1;
            tr.lvt_off = offset;
            threshold_restart_bank(&tr);
            mce_threshold_vector = amd_threshold_interrupt;
            return true;
        });
    }
    if (offset >= 0)
        threshold_interrupt_offset = offset;
}

void amd_threshold_interrupt(void)
{
    struct mce m;
    mce_setup(&m);
    const unsigned int cpu = (unsigned int)raw_smp_processor_id();
    for (unsigned int bank = 0; bank < mca_cfg.banks && bank < NR_THRESHOLD_BANKS; bank++) {
        if (!(per_cpu(bank_map, cpu) & (1u << bank)))
            continue;
        bool logged = false;
        for_each_block_here(bank, [&](int block, u32 address, u32 lo, u32 hi) {
            if (!(hi & mce_hw::MASK_VALID_HI))
                return block != 0;
            if (!(hi & mce_hw::MASK_CNTP_HI) || (hi & mce_hw::MASK_LOCKED_HI))
                return true;
            // Log the error that caused the event.
            machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_poll_banks));
            if (!(hi & mce_hw::MASK_OVERFLOW_HI))
                return true;
            (void)address;
            m.misc = ((u64)hi << 32) | lo;
            m.status = rdmsrl(MSR_IA32_MCx_STATUS(bank));
            m.bank = mce_hw::threshold_record_bank(bank, (unsigned int)block);
            mce_log(&m);
            logged = true;
            return false;
        });
        if (logged)
            return;
    }
}

int threshold_create_device(unsigned int cpu)
{
    auto **banks = static_cast<threshold_bank **>(kzalloc(sizeof(threshold_bank *) * NR_THRESHOLD_BANKS, GFP_KERNEL_CTX));
    if (!banks)
        return -ENOMEM;
    per_cpu(threshold_banks, cpu) = banks;
    for (unsigned int bank = 0; bank < mca_cfg.banks && bank < NR_THRESHOLD_BANKS; bank++) {
        if (!(per_cpu(bank_map, cpu) & (1u << bank)))
            continue;
        int err = threshold_create_bank(cpu, bank);
        if (err)
            return err;
    }
    return 0;
}

void amd_64_threshold_cpu_callback(unsigned long action, unsigned int cpu)
{
    switch (action) {
    case CPU_ONLINE:
    case CPU_ONLINE_FROZEN:
        threshold_create_device(cpu);
        break;
    case CPU_DEAD:
    case CPU_DEAD_FROZEN:
        threshold_remove_device(cpu);
        break;
    }
}

namespace {

int threshold_init_device()
{
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        int err = threshold_create_device(cpu);
        if (err)
            return err;
    }
    threshold_cpu_callback = amd_64_threshold_cpu_callback;
    return 0;
}
late_initcall(threshold_init_device);

} // namespace
