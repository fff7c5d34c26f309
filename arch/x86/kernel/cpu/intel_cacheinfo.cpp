// The processors' caches: sizes for identification and the scheduler's
// last-level-cache ID, and /sys/devices/system/cpu/cpuN/cache/indexM.
// CPUID describes the processor that executes it, so every leaf is read
// on the processor it belongs to.
#include <tovix/capability.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/kstrtox.h>
#include <tovix/notifier.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/cacheinfo.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/msr.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/topology.h>

unsigned short num_cache_leaves;

namespace {

cpuid4_regs read_leaf(unsigned int index)
{
    u32 eax, ebx, ecx, edx;
    if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD) {
        if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
            cpuid_count(0x8000001d, index, &eax, &ebx, &ecx, &edx);
            return {eax, ebx, ecx};
        }
        const cpuinfo_x86 &c = per_cpu(cpu_info, (unsigned int)raw_smp_processor_id());
        amd_cache_leaves in{};
        cpuid(0x80000005, &eax, &ebx, &in.l1d, &in.l1i);
        cpuid(0x80000006, &eax, &ebx, &in.l2, &in.l3);
        in.x86_cache_size = c.x86_cache_size;
        in.x86_max_cores = c.x86_max_cores;
        in.amd_dcm = boot_cpu_has(X86_FEATURE_AMD_DCM);
        return amd_cpuid4_emulate(index, in);
    }
    cpuid_count(4, index, &eax, &ebx, &ecx, &edx);
    return {eax, ebx, ecx};
}

u32 nb_read(void *ctx, int where)
{
    u32 v = 0;
    pci_read_config_dword(static_cast<amd_northbridge *>(ctx)->misc, where, &v);
    return v;
}
void nb_write(void *ctx, int where, u32 val)
{
    pci_write_config_dword(static_cast<amd_northbridge *>(ctx)->misc, where, val);
}

void amd_init_l3_cache(_cpuid4_info_regs *leaf, int index)
{
    if (index < 3)
        return;
    const u16 node = amd_get_nb_id((unsigned int)raw_smp_processor_id());
    if (node >= amd_northbridges.num || !amd_northbridges.nb) {
        leaf->nb = nullptr;
        return;
    }
    amd_northbridge *nb = &amd_northbridges.nb[node];
    leaf->nb = nb;
    if (nb->misc && !nb->l3_cache.indices)
        amd_l3_from_config(nb_read(nb, AMD_L3_SUBCACHE_REG), boot_cpu_data.x86, nb->l3_cache);
}

// Counts the leaves of the executing processor up to the first null one.
unsigned short count_leaves(u32 leaf_fn)
{
    unsigned short i = 0;
    for (;; i++) {
        u32 eax, ebx, ecx, edx;
        cpuid_count(leaf_fn, i, &eax, &ebx, &ecx, &edx);
        if ((eax & 0x1f) == CACHE_TYPE_NULL || i == 64)
            break;
    }
    return i;
}

} // namespace

int cpuid4_cache_lookup_regs(int index, _cpuid4_info_regs *leaf)
{
    const cpuid4_regs r = read_leaf((unsigned int)index);
    leaf->nb = nullptr;
    if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
        amd_init_l3_cache(leaf, index);
    if ((r.eax & 0x1f) == CACHE_TYPE_NULL)
        return -EIO;
    leaf->eax.raw = r.eax;
    leaf->ebx.raw = r.ebx;
    leaf->ecx = r.ecx;
    leaf->size = cpuid4_leaf_size(r);
    return 0;
}

void init_amd_cacheinfo(cpuinfo_x86 *c)
{
    if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
        num_cache_leaves = count_leaves(0x8000001d);
    } else if (c->extended_cpuid_level >= 0x80000006) {
        num_cache_leaves = (cpuid_edx(0x80000006) & 0xf000) ? 4 : 3;
    }
}

unsigned int init_intel_cacheinfo(cpuinfo_x86 *c)
{
    unsigned int new_l1d = 0, new_l1i = 0, new_l2 = 0, new_l3 = 0;
    unsigned int l2_id = 0, l3_id = 0;
    const unsigned int cpu = c->cpu_index;

    if (c->cpuid_level > 3) {
        static bool counted;
        if (!counted) {
            counted = true;
            num_cache_leaves = count_leaves(c->x86_vendor == X86_VENDOR_AMD ? 0x8000001d : 4);
        }
        for (unsigned int i = 0; i < num_cache_leaves; i++) {
            _cpuid4_info_regs leaf{};
            if (cpuid4_cache_lookup_regs((int)i, &leaf))
                continue;
            const unsigned int sharers = leaf.eax.num_threads_sharing() + 1;
            switch (leaf.eax.level()) {
            case 1:
                if (leaf.eax.type() == CACHE_TYPE_DATA)
                    new_l1d = (unsigned int)(leaf.size / 1024);
                else if (leaf.eax.type() == CACHE_TYPE_INST)
                    new_l1i = (unsigned int)(leaf.size / 1024);
                break;
            case 2:
                new_l2 = (unsigned int)(leaf.size / 1024);
                l2_id = cache_leaf_id(c->apicid, sharers);
                break;
            case 3:
                new_l3 = (unsigned int)(leaf.size / 1024);
                l3_id = cache_leaf_id(c->apicid, sharers);
                break;
            }
        }
    }

    cache_sizes s{};
    // Leaf 2 only where leaf 4 gave nothing; a processor with both (the
    // family-15 parts) still walks it for the TLB code, not here.
    if (!num_cache_leaves && c->cpuid_level > 1) {
        u32 regs[4];
        cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
        const unsigned int rounds = regs[0] & 0xff;
        for (unsigned int n = 0; n < rounds; n++) {
            if (n)
                cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
            cache_leaf2_add(regs, s);
        }
    }

    if (new_l1d)
        s.l1d = new_l1d;
    if (new_l1i)
        s.l1i = new_l1i;
    if (new_l2) {
        s.l2 = new_l2;
        per_cpu(cpu_llc_id, cpu) = (u16)l2_id;
    }
    if (new_l3) {
        s.l3 = new_l3;
        per_cpu(cpu_llc_id, cpu) = (u16)l3_id;
    }
    if (per_cpu(cpu_llc_id, cpu) == CPU_LLC_ID_NONE)
        per_cpu(cpu_llc_id, cpu) = c->phys_proc_id;

    c->x86_cache_size = (int)(s.l3 ? s.l3 : (s.l2 ? s.l2 : s.l1i + s.l1d));
    return s.l2;
}

// ---- sysfs

namespace {

struct _cpuid4_info {
    _cpuid4_info_regs base;
    cpumask shared_cpu_map;
};

struct _index_kobject {
    kobject kobj;
    unsigned int cpu;
    u16 index;
};

DEFINE_PER_CPU(_cpuid4_info *, ici_cpuid4_info);
DEFINE_PER_CPU(kobject *, ici_cache_kobject);
DEFINE_PER_CPU(_index_kobject *, ici_index_kobject);
cpumask cache_dev_map;

_cpuid4_info *cpuid4_info(unsigned int cpu, unsigned int index) { return &per_cpu(ici_cpuid4_info, cpu)[index]; }

bool cache_shared_amd_cpu_map_setup(unsigned int cpu, unsigned int index)
{
    if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
        const unsigned int n = cpuid4_info(cpu, index)->base.eax.num_threads_sharing() + 1;
        const unsigned int first = cache_topoext_first(per_cpu(cpu_info, cpu).apicid, n);
        unsigned int i, j;
        for_each_online_cpu(i) {
            const unsigned int a = per_cpu(cpu_info, i).apicid;
            if (a < first || a >= first + n || !per_cpu(ici_cpuid4_info, i))
                continue;
            for_each_online_cpu(j) {
                const unsigned int b = per_cpu(cpu_info, j).apicid;
                if (b >= first && b < first + n)
                    cpumask_set_cpu(j, &cpuid4_info(i, index)->shared_cpu_map);
            }
        }
        return true;
    }
    if (index == 3) {
        unsigned int i, j;
        for_each_cpu(i, &per_cpu(cpu_llc_shared_map, cpu)) {
            if (!per_cpu(ici_cpuid4_info, i))
                continue;
            for_each_cpu(j, &per_cpu(cpu_llc_shared_map, cpu)) {
                if (cpu_online(j))
                    cpumask_set_cpu(j, &cpuid4_info(i, index)->shared_cpu_map);
            }
        }
        return true;
    }
    return false;
}

void cache_shared_cpu_map_setup(unsigned int cpu, unsigned int index)
{
    if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && cache_shared_amd_cpu_map_setup(cpu, index))
        return;
    _cpuid4_info *me = cpuid4_info(cpu, index);
    const unsigned int sharers = me->base.eax.num_threads_sharing() + 1;
    if (sharers == 1) {
        cpumask_set_cpu(cpu, &me->shared_cpu_map);
        return;
    }
    const unsigned int mine = per_cpu(cpu_info, cpu).apicid;
    unsigned int i;
    for_each_online_cpu(i) {
        if (!cache_apicids_share(per_cpu(cpu_info, i).apicid, mine, sharers))
            continue;
        cpumask_set_cpu(i, &me->shared_cpu_map);
        if (i != cpu && per_cpu(ici_cpuid4_info, i))
            cpumask_set_cpu(cpu, &cpuid4_info(i, index)->shared_cpu_map);
    }
}

void cache_remove_shared_cpu_map(unsigned int cpu, unsigned int index)
{
    unsigned int sibling;
    for_each_cpu(sibling, &cpuid4_info(cpu, index)->shared_cpu_map) {
        if (sibling == cpu || !per_cpu(ici_cpuid4_info, sibling))
            continue;
        cpumask_clear_cpu(cpu, &cpuid4_info(sibling, index)->shared_cpu_map);
    }
}

void get_cpu_leaves(void *arg)
{
    int *retval = static_cast<int *>(arg);
    const unsigned int cpu = (unsigned int)raw_smp_processor_id();
    for (unsigned int j = 0; j < num_cache_leaves; j++) {
        _cpuid4_info *leaf = cpuid4_info(cpu, j);
        *retval = cpuid4_cache_lookup_regs((int)j, &leaf->base);
        if (*retval < 0) {
            for (unsigned int i = 0; i < j; i++)
                cache_remove_shared_cpu_map(cpu, i);
            break;
        }
        cache_shared_cpu_map_setup(cpu, j);
    }
}

void free_cache_attributes(unsigned int cpu)
{
    for (unsigned int i = 0; i < num_cache_leaves; i++)
        cache_remove_shared_cpu_map(cpu, i);
    kfree(per_cpu(ici_cpuid4_info, cpu));
    per_cpu(ici_cpuid4_info, cpu) = nullptr;
}

int detect_cache_attributes(unsigned int cpu)
{
    if (!num_cache_leaves)
        return -ENOENT;
    per_cpu(ici_cpuid4_info, cpu) =
        static_cast<_cpuid4_info *>(kzalloc(sizeof(_cpuid4_info) * num_cache_leaves, GFP_KERNEL_CTX));
    if (!per_cpu(ici_cpuid4_info, cpu))
        return -ENOMEM;
    int retval = 0;
    smp_call_function_single((int)cpu, get_cpu_leaves, &retval, true);
    if (retval) {
        kfree(per_cpu(ici_cpuid4_info, cpu));
        per_cpu(ici_cpuid4_info, cpu) = nullptr;
    }
    return retval;
}

struct cache_attr {
    attribute attr;
    ssize_t (*show)(_cpuid4_info *, char *, unsigned int cpu);
    ssize_t (*store)(_cpuid4_info *, const char *, size_t count, unsigned int cpu);
};

ssize_t show_type(_cpuid4_info *l, char *buf, unsigned int)
{
    switch (l->base.eax.type()) {
    case CACHE_TYPE_DATA: return sprintf(buf, "Data\n");
    case CACHE_TYPE_INST: return sprintf(buf, "Instruction\n");
    case CACHE_TYPE_UNIFIED: return sprintf(buf, "Unified\n");
    default: return sprintf(buf, "Unknown\n");
    }
}
ssize_t show_level(_cpuid4_info *l, char *buf, unsigned int)
{
    return sprintf(buf, "%lu\n", (unsigned long)l->base.eax.level());
}
ssize_t show_coherency_line_size(_cpuid4_info *l, char *buf, unsigned int)
{
    return sprintf(buf, "%lu\n", (unsigned long)l->base.ebx.coherency_line_size() + 1);
}
ssize_t show_physical_line_partition(_cpuid4_info *l, char *buf, unsigned int)
{
    return sprintf(buf, "%lu\n", (unsigned long)l->base.ebx.physical_line_partition() + 1);
}
ssize_t show_ways_of_associativity(_cpuid4_info *l, char *buf, unsigned int)
{
    return sprintf(buf, "%lu\n", (unsigned long)l->base.ebx.ways_of_associativity() + 1);
}
ssize_t show_number_of_sets(_cpuid4_info *l, char *buf, unsigned int)
{
    return sprintf(buf, "%lu\n", (unsigned long)l->base.ecx + 1);
}
ssize_t show_size(_cpuid4_info *l, char *buf, unsigned int)
{
    return sprintf(buf, "%luK\n", l->base.size / 1024);
}

ssize_t show_shared_cpu_map_func(_cpuid4_info *l, bool list, char *buf)
{
    // The page minus room for the newline and the terminator.
    const int len = (int)(PAGE_SIZE - ((unsigned long)buf & (PAGE_SIZE - 1)) - 2);
    if (len < 1)
        return 0;
    int n = list ? cpulist_scnprintf(buf, len, &l->shared_cpu_map) : cpumask_scnprintf(buf, len, &l->shared_cpu_map);
    buf[n++] = '\n';
    buf[n] = '\0';
    return n;
}
ssize_t show_shared_cpu_map(_cpuid4_info *l, char *buf, unsigned int) { return show_shared_cpu_map_func(l, false, buf); }
ssize_t show_shared_cpu_list(_cpuid4_info *l, char *buf, unsigned int) { return show_shared_cpu_map_func(l, true, buf); }

// The northbridge and the processor whose caches a disable writes back.
struct nb_target {
    amd_northbridge *nb;
    unsigned int cpu;
};

u32 target_read(void *ctx, int where) { return nb_read(static_cast<nb_target *>(ctx)->nb, where); }
void target_write(void *ctx, int where, u32 val) { nb_write(static_cast<nb_target *>(ctx)->nb, where, val); }
void target_wbinvd(void *ctx) { wbinvd_on_cpu((int)static_cast<nb_target *>(ctx)->cpu); }

amd_nb_config_ops nb_ops(nb_target *target)
{
    amd_nb_config_ops ops{};
    ops.read = target_read;
    ops.write = target_write;
    ops.wbinvd = target_wbinvd;
    ops.ctx = target;
    return ops;
}

ssize_t show_cache_disable(_cpuid4_info *l, char *buf, unsigned int slot)
{
    if (!l->base.nb || !amd_nb_has_feature(AMD_NB_L3_INDEX_DISABLE))
        return -EINVAL;
    nb_target target{l->base.nb, 0};
    const int idx = amd_get_l3_disable_slot(nb_ops(&target), slot);
    if (idx < 0)
        return sprintf(buf, "FREE\n");
    return sprintf(buf, "%d\n", idx);
}

ssize_t store_cache_disable(_cpuid4_info *l, const char *buf, size_t count, unsigned int slot)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!l->base.nb || !amd_nb_has_feature(AMD_NB_L3_INDEX_DISABLE))
        return -EINVAL;
    unsigned long val;
    if (kstrtoul(buf, 10, &val) < 0)
        return -EINVAL;
    nb_target target{l->base.nb, cpumask_first(&l->shared_cpu_map)};
    const int err = amd_set_l3_disable_slot(nb_ops(&target), l->base.nb->l3_cache, slot, val);
    if (err) {
        if (err == -EEXIST)
            pr_warn("L3 slot %d in use/index already disabled!\n", slot);
        return err;
    }
    return (ssize_t)count;
}

ssize_t show_subcaches(_cpuid4_info *, char *buf, unsigned int cpu)
{
    return sprintf(buf, "%x\n", amd_get_subcaches((int)cpu));
}
ssize_t store_subcaches(_cpuid4_info *, const char *buf, size_t count, unsigned int cpu)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    unsigned long val;
    if (kstrtoul(buf, 16, &val) < 0)
        return -EINVAL;
    if (amd_set_subcaches((int)cpu, val))
        return -EINVAL;
    return (ssize_t)count;
}

#define CACHE_ATTR_RO(_name) cache_attr _name = {{#_name, 0444}, show_##_name, nullptr}

CACHE_ATTR_RO(type);
CACHE_ATTR_RO(level);
CACHE_ATTR_RO(coherency_line_size);
CACHE_ATTR_RO(physical_line_partition);
CACHE_ATTR_RO(ways_of_associativity);
CACHE_ATTR_RO(number_of_sets);
CACHE_ATTR_RO(size);
CACHE_ATTR_RO(shared_cpu_map);
CACHE_ATTR_RO(shared_cpu_list);
cache_attr cache_disable_0 = {{"cache_disable_0", 0644}, nullptr, nullptr};
cache_attr cache_disable_1 = {{"cache_disable_1", 0644}, nullptr, nullptr};
cache_attr subcaches = {{"subcaches", 0644}, show_subcaches, store_subcaches};

attribute *default_attrs[] = {
    &type.attr, &level.attr, &coherency_line_size.attr, &physical_line_partition.attr,
    &ways_of_associativity.attr, &number_of_sets.attr, &size.attr, &shared_cpu_map.attr,
    &shared_cpu_list.attr, nullptr,
};
// The default files and, where the northbridges offer them, the AMD L3
// controls; built once at registration.
attribute *amd_l3_attrs[16];

attribute **amd_l3_index_attrs()
{
    if (amd_l3_attrs[0])
        return amd_l3_attrs;
    int n = 0;
    for (; default_attrs[n]; n++)
        amd_l3_attrs[n] = default_attrs[n];
    if (amd_nb_has_feature(AMD_NB_L3_INDEX_DISABLE)) {
        amd_l3_attrs[n++] = &cache_disable_0.attr;
        amd_l3_attrs[n++] = &cache_disable_1.attr;
    }
    if (amd_nb_has_feature(AMD_NB_L3_PARTITIONING))
        amd_l3_attrs[n++] = &subcaches.attr;
    amd_l3_attrs[n] = nullptr;
    return amd_l3_attrs;
}

ssize_t index_show(kobject *kobj, attribute *attr, char *buf)
{
    auto *ik = container_of(kobj, _index_kobject, kobj);
    auto *fattr = container_of(attr, cache_attr, attr);
    _cpuid4_info *l = cpuid4_info(ik->cpu, ik->index);
    if (fattr == &cache_disable_0)
        return show_cache_disable(l, buf, 0);
    if (fattr == &cache_disable_1)
        return show_cache_disable(l, buf, 1);
    return fattr->show ? fattr->show(l, buf, ik->cpu) : -EIO;
}

ssize_t index_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    auto *ik = container_of(kobj, _index_kobject, kobj);
    auto *fattr = container_of(attr, cache_attr, attr);
    _cpuid4_info *l = cpuid4_info(ik->cpu, ik->index);
    if (fattr == &cache_disable_0)
        return store_cache_disable(l, buf, count, 0);
    if (fattr == &cache_disable_1)
        return store_cache_disable(l, buf, count, 1);
    return fattr->store ? fattr->store(l, buf, count, ik->cpu) : -EIO;
}

const sysfs_ops index_sysfs_ops = {index_show, index_store};

// The objects live in the per-processor arrays freed by cache_remove_dev.
void ktype_release(kobject *) {}

kobj_type ktype_cache = {ktype_release, &index_sysfs_ops, default_attrs, nullptr, nullptr};
// A leaf with a northbridge (the AMD L3) also gets its controls.
kobj_type ktype_cache_nb = {ktype_release, &index_sysfs_ops, nullptr, nullptr, nullptr};
kobj_type ktype_percpu_entry = {ktype_release, &index_sysfs_ops, nullptr, nullptr, nullptr};

void cpuid4_cache_sysfs_exit(unsigned int cpu)
{
    kfree(per_cpu(ici_cache_kobject, cpu));
    kfree(per_cpu(ici_index_kobject, cpu));
    per_cpu(ici_cache_kobject, cpu) = nullptr;
    per_cpu(ici_index_kobject, cpu) = nullptr;
    free_cache_attributes(cpu);
}

int cpuid4_cache_sysfs_init(unsigned int cpu)
{
    if (!num_cache_leaves)
        return -ENOENT;
    int err = detect_cache_attributes(cpu);
    if (err)
        return err;
    per_cpu(ici_cache_kobject, cpu) = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL_CTX));
    per_cpu(ici_index_kobject, cpu) =
        static_cast<_index_kobject *>(kzalloc(sizeof(_index_kobject) * num_cache_leaves, GFP_KERNEL_CTX));
    if (!per_cpu(ici_cache_kobject, cpu) || !per_cpu(ici_index_kobject, cpu)) {
        cpuid4_cache_sysfs_exit(cpu);
        return -ENOMEM;
    }
    return 0;
}

int cache_add_dev(device *dev)
{
    const unsigned int cpu = dev->id;
    int retval = cpuid4_cache_sysfs_init(cpu);
    if (retval < 0)
        return retval;
    kobject *cache = per_cpu(ici_cache_kobject, cpu);
    retval = kobject_init_and_add(cache, &ktype_percpu_entry, &dev->kobj, "%s", "cache");
    if (retval < 0) {
        kobject_put(cache);
        cpuid4_cache_sysfs_exit(cpu);
        return retval;
    }
    ktype_cache_nb.default_attrs = amd_l3_index_attrs();
    for (unsigned int i = 0; i < num_cache_leaves; i++) {
        _index_kobject *ik = &per_cpu(ici_index_kobject, cpu)[i];
        ik->cpu = cpu;
        ik->index = (u16)i;
        kobj_type *kt = cpuid4_info(cpu, i)->base.nb ? &ktype_cache_nb : &ktype_cache;
        retval = kobject_init_and_add(&ik->kobj, kt, cache, "index%1lu", (unsigned long)i);
        if (retval < 0) {
            for (unsigned int j = 0; j <= i; j++)
                kobject_put(&per_cpu(ici_index_kobject, cpu)[j].kobj);
            kobject_put(cache);
            cpuid4_cache_sysfs_exit(cpu);
            return retval;
        }
        kobject_uevent(&ik->kobj, KOBJ_ADD);
    }
    cpumask_set_cpu(cpu, &cache_dev_map);
    kobject_uevent(cache, KOBJ_ADD);
    return 0;
}

void cache_remove_dev(device *dev)
{
    const unsigned int cpu = dev->id;
    if (!per_cpu(ici_cpuid4_info, cpu) || !cpumask_test_cpu(cpu, &cache_dev_map))
        return;
    cpumask_clear_cpu(cpu, &cache_dev_map);
    for (unsigned int i = 0; i < num_cache_leaves; i++)
        kobject_put(&per_cpu(ici_index_kobject, cpu)[i].kobj);
    kobject_put(per_cpu(ici_cache_kobject, cpu));
    cpuid4_cache_sysfs_exit(cpu);
}

int cacheinfo_cpu_callback(notifier_block *, unsigned long action, void *hcpu)
{
    const unsigned int cpu = (unsigned int)(unsigned long)hcpu;
    device *dev = get_cpu_device(cpu);
    if (!dev)
        return NOTIFY_OK;
    switch (action) {
    case CPU_ONLINE:
    case CPU_ONLINE_FROZEN:
        cache_add_dev(dev);
        break;
    case CPU_DEAD:
    case CPU_DEAD_FROZEN:
        cache_remove_dev(dev);
        break;
    }
    return NOTIFY_OK;
}

notifier_block cacheinfo_cpu_notifier = {cacheinfo_cpu_callback, nullptr, 0};

int cache_sysfs_init()
{
    if (!num_cache_leaves)
        return 0;
    cpu_maps_update_begin();
    int err = 0;
    unsigned int i;
    for_each_online_cpu(i) {
        device *dev = get_cpu_device(i);
        if (!dev)
            continue;
        err = cache_add_dev(dev);
        if (err)
            break;
    }
    if (!err)
        __register_cpu_notifier(&cacheinfo_cpu_notifier);
    cpu_maps_update_done();
    return err;
}

} // namespace

device_initcall(cache_sysfs_init);
