// The AMD northbridges: one miscellaneous function (3) and one link
// function (4) per node, found on the PCI bus, with what this family of
// processor lets us do through them: flush the GART's translation caches,
// disable L3 indices, partition the L3 among compute units.  Also the
// MMCONFIG window the processor itself decodes.
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/ioport.h>
#include <tovix/percpu-alloc.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/x86/chipset_quirks.h>
#include <tovix/x86/processor.h>

extern "C" {

struct amd_northbridge_info amd_northbridges;

} // extern "C"

namespace {

constexpr u16 AMD_VENDOR = 0x1022;
const u16 misc_ids[] = {0x1103, 0x1203, 0x1603, 0x1403, 0x141d, 0x1533, 0x1583};
const u16 link_ids[] = {0x1604, 0x141e, 0x1534, 0x1584};

constexpr unsigned int GART_CACHE_CTL = 0x9c;
constexpr u32 L3_BAN_BITS = 0x180000;

u32 *flush_words;
DEFINE_SPINLOCK(gart_lock);

template <size_t N> bool matches(struct pci_dev *dev, const u16 (&ids)[N])
{
    if (dev->vendor != AMD_VENDOR)
        return false;
    for (u16 id : ids)
        if (dev->device == id)
            return true;
    return false;
}

// The next function after `from` (reference dropped) matching the table,
// with a reference held.
template <size_t N> struct pci_dev *next_northbridge(struct pci_dev *from, const u16 (&ids)[N])
{
    struct pci_dev *dev = from;
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
        if (matches(dev, ids))
            return dev;
    return nullptr;
}

struct amd_northbridge *nb_of_cpu(int cpu)
{
    unsigned int node = amd_get_nb_id(cpu);
    return node < amd_northbridges.num ? &amd_northbridges.nb[node] : nullptr;
}

unsigned int compute_unit(int cpu) { return per_cpu(cpu_info, cpu).compute_unit_id; }

} // namespace

extern "C" {

int amd_cache_northbridges(void)
{
    if (amd_northbridges.num)
        return 0;
    u16 n = 0;
    struct pci_dev *misc = nullptr;
    while ((misc = next_northbridge(misc, misc_ids)) != nullptr)
        n++;
    if (!n)
        return 0;
    auto *nb = static_cast<struct amd_northbridge *>(kzalloc(n * sizeof(struct amd_northbridge), GFP_KERNEL_CTX));
    if (!nb)
        return -ENOMEM;
    amd_northbridges.nb = nb;
    amd_northbridges.num = n;

    // Node i: the i-th misc function and the i-th link function, if any.
    struct pci_dev *link = nullptr;
    bool links_left = true;
    misc = nullptr;
    for (u16 i = 0; i < n; i++) {
        misc = next_northbridge(misc, misc_ids);
        nb[i].misc = pci_dev_get(misc);
        if (links_left) {
            link = next_northbridge(link, link_ids);
            links_left = link != nullptr;
        }
        nb[i].link = links_left ? pci_dev_get(link) : nullptr;
    }
    // The walks' own references.
    if (misc)
        pci_dev_put(misc);
    if (link)
        pci_dev_put(link);

    const struct cpuinfo_x86 &c = boot_cpu_data;
    if (c.x86 == 0x0f || c.x86 == 0x10 || (c.x86 == 0x15 && c.x86_model <= 0x0f))
        amd_northbridges.flags |= AMD_NB_GART;
    // An L3 cache: its size field, bits 31-18.
    if (cpuid_edx(0x80000006) >> 18) {
        if (c.x86 == 0x10 && (c.x86_model > 9 || ((c.x86_model == 8 || c.x86_model == 9) && c.x86_mask >= 1)))
            amd_northbridges.flags |= AMD_NB_L3_INDEX_DISABLE;
        if (c.x86 == 0x15)
            amd_northbridges.flags |= AMD_NB_L3_INDEX_DISABLE | AMD_NB_L3_PARTITIONING;
    }
    return 0;
}

void amd_flush_garts(void)
{
    if (!amd_nb_has_feature(AMD_NB_GART))
        return;
    unsigned long flags;
    spin_lock_irqsave(&gart_lock, flags);
    unsigned int flushed = 0;
    for (unsigned int i = 0; i < amd_northbridges.num; i++) {
        pci_write_config_dword(amd_northbridges.nb[i].misc, GART_CACHE_CTL, flush_words[i] | 1);
        flushed++;
    }
    for (unsigned int i = 0; i < amd_northbridges.num; i++) {
        u32 w;
        for (;;) {
            pci_read_config_dword(amd_northbridges.nb[i].misc, GART_CACHE_CTL, &w);
            if (!(w & 1))
                break;
            cpu_relax();
        }
    }
    spin_unlock_irqrestore(&gart_lock, flags);
    if (!flushed)
        pr_notice("amd_nb: nothing to flush?\n");
}

struct resource *amd_get_mmconfig_range(struct resource *res)
{
    if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_data.x86 < 0x10)
        return nullptr;
    return amd_mmconfig_msr_range(rdmsrl(0xc0010058), res);
}

int amd_get_subcaches(int cpu)
{
    if (!amd_nb_has_feature(AMD_NB_L3_PARTITIONING))
        return 0;
    struct amd_northbridge *nb = nb_of_cpu(cpu);
    if (!nb || !nb->link)
        return 0;
    u32 mask = 0;
    pci_read_config_dword(nb->link, 0x1d4, &mask);
    return (int)((mask >> (4 * compute_unit(cpu))) & 0xf);
}

int amd_set_subcaches(int cpu, unsigned long mask)
{
    static bool recorded;
    static u32 reset, ban;
    if (!amd_nb_has_feature(AMD_NB_L3_PARTITIONING) || mask > 0xf)
        return -EINVAL;
    struct amd_northbridge *nb = nb_of_cpu(cpu);
    if (!nb || !nb->link || !nb->misc)
        return -EINVAL;
    if (!recorded) {
        recorded = true;
        pci_read_config_dword(nb->link, 0x1d4, &reset);
        pci_read_config_dword(nb->misc, 0x1b8, &ban);
        ban &= L3_BAN_BITS;
    }
    u32 reg;
    if (mask != 0xf) {
        pci_read_config_dword(nb->misc, 0x1b8, &reg);
        pci_write_config_dword(nb->misc, 0x1b8, reg & ~L3_BAN_BITS);
    }
    unsigned int unit = compute_unit(cpu);
    reg = (u32)(mask << (4 * unit)) | ((0xfu ^ (1u << unit)) << 26);
    pci_write_config_dword(nb->link, 0x1d4, reg);
    // Back at the reset value: the BAN bits as they were.
    pci_read_config_dword(nb->link, 0x1d4, &reg);
    if (reg == reset) {
        pci_read_config_dword(nb->misc, 0x1b8, &reg);
        pci_write_config_dword(nb->misc, 0x1b8, (reg & ~L3_BAN_BITS) | ban);
    }
    return 0;
}

} // extern "C"

namespace {

int init_amd_nbs()
{
    if (amd_cache_northbridges() < 0)
        pr_notice("amd_nb: Cannot enumerate AMD northbridges\n");
    if (!amd_northbridges.num)
        return 0;
    flush_words = static_cast<u32 *>(kmalloc(amd_northbridges.num * sizeof(u32), GFP_KERNEL_CTX));
    if (!flush_words) {
        amd_northbridges.flags &= ~(u64)AMD_NB_GART;
        pr_notice("amd_nb: Cannot initialize GART flush words, GART support disabled\n");
        return 0;
    }
    for (unsigned int i = 0; i < amd_northbridges.num; i++)
        pci_read_config_dword(amd_northbridges.nb[i].misc, GART_CACHE_CTL, &flush_words[i]);
    return 0;
}
fs_initcall(init_amd_nbs);

} // namespace
