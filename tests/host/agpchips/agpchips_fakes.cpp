// The stand-ins declared in agpchips_fakes.h: the PCI core's lookups and
// configuration accessors over made-up functions, the AGP core's
// registration and generic operations as far as the chipset tables reach
// them, register windows, model-specific registers and the AMD
// northbridge list.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "agpchips_fakes.h"

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/ioport.h>
#include <tovix/mm.h>
#include <tovix/pci_regs.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/cacheflush.h>
#include <tovix/x86/chipset_quirks.h>
#include <tovix/x86/msr.h>

#include "pci_cfg_bytes.h"

namespace fake {

std::vector<struct agp_bridge_data *> added;
int add_result = 0;
int cache_flushes = 0;
int gart_flushes = 0;
std::vector<std::pair<u32, bool>> device_commands;
std::map<u32, u64> msrs;
std::vector<std::pair<u32, u64>> msr_writes;

namespace {

std::vector<fake_fn *> fns;
std::map<unsigned int, struct pci_bus> buses; // nodes stay put
struct window {
    u64 phys;
    void *buf;
    size_t size;
};
std::vector<window> windows;
std::vector<struct page> pages(1 << 16);

struct pci_bus *bus(unsigned int nr)
{
    auto [it, fresh] = buses.try_emplace(nr);
    if (fresh)
        it->second.number = (unsigned char)nr;
    return &it->second;
}

fake_fn *find(const struct pci_bus *b, unsigned int devfn)
{
    for (fake_fn *f : fns)
        if (f->dev.bus == b && f->dev.devfn == devfn)
            return f;
    return nullptr;
}

} // namespace

fake_fn *add(unsigned int busnr, unsigned int devfn, u16 vendor, u16 device, u32 class_code, u8 revision)
{
    auto *f = new fake_fn{};
    f->dev.bus = bus(busnr);
    f->dev.devfn = devfn;
    f->dev.vendor = vendor;
    f->dev.device = device;
    f->dev.class_ = class_code;
    f->dev.revision = revision;
    cfg_bytes_write(f->cfg, PCI_VENDOR_ID, 2, vendor);
    cfg_bytes_write(f->cfg, PCI_DEVICE_ID, 2, device);
    cfg_bytes_write(f->cfg, PCI_CLASS_REVISION, 4, class_code << 8 | revision);
    fns.push_back(f);
    return f;
}

void agp_cap(fake_fn *f, int pos, u8 rev, u32 status)
{
    cfg_bytes_write(f->cfg, PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
    cfg_bytes_write(f->cfg, pos, 1, PCI_CAP_ID_AGP);
    cfg_bytes_write(f->cfg, pos + 1, 1, f->cfg[PCI_CAPABILITY_LIST]);
    cfg_bytes_write(f->cfg, pos + 2, 1, rev);
    cfg_bytes_write(f->cfg, pos + 4, 4, status);
    f->cfg[PCI_CAPABILITY_LIST] = (u8)pos;
}

u32 get(const fake_fn *f, int where, int size)
{
    u32 v;
    cfg_bytes_read(f->cfg, where, size, &v);
    return v;
}

void set(fake_fn *f, int where, int size, u32 val) { cfg_bytes_write(f->cfg, where, size, val); }

std::vector<u32> writes_to(const fake_fn *f, int where, int size)
{
    std::vector<u32> out;
    for (const cfg_write &w : f->writes)
        if (w.where == where && w.size == size)
            out.push_back(w.val);
    return out;
}

void reset()
{
    for (fake_fn *f : fns)
        delete f;
    fns.clear();
    for (struct agp_bridge_data *b : added)
        free(b);
    added.clear();
    add_result = 0;
    cache_flushes = gart_flushes = 0;
    device_commands.clear();
    msrs.clear();
    msr_writes.clear();
    windows.clear();
    agp_bridge = nullptr;
    agp_memory_reserved = 0;
    amd_northbridges.num = 0;
    amd_northbridges.flags = 0;
    delete[] amd_northbridges.nb;
    amd_northbridges.nb = nullptr;
    mem_map = pages.data();
    host_printk_log().clear();
}

void ioremap_window(u64 phys, void *buf, size_t size) { windows.push_back({phys, buf, size}); }

struct page *page(unsigned long pfn)
{
    mem_map = pages.data();
    return &pages[pfn];
}

std::string log() { return host_printk_text(); }

} // namespace fake

// ---- configuration space
int cfg_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    fake_fn *f = fake::find(bus, devfn);
    if (!f) {
        *val = ~0u;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    int r = cfg_bytes_read(f->cfg, where, size, val);
    if (f->on_read)
        f->on_read(where, size, val);
    return r;
}

int cfg_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    fake_fn *f = fake::find(bus, devfn);
    if (!f)
        return PCIBIOS_DEVICE_NOT_FOUND;
    f->writes.push_back({where, size, val});
    if (f->on_write && f->on_write(where, size, val))
        return 0;
    return cfg_bytes_write(f->cfg, where, size, val);
}

#include "pci_bus_accessors.h"

extern "C" {

// ---- the PCI core's lookups
int pci_find_capability(struct pci_dev *dev, int cap)
{
    u8 pos;
    pci_read_config_byte(dev, PCI_CAPABILITY_LIST, &pos);
    for (int ttl = 48; pos && ttl; ttl--) {
        u8 id, next;
        pci_read_config_byte(dev, pos, &id);
        if (id == cap)
            return pos;
        pci_read_config_byte(dev, pos + 1, &next);
        pos = next;
    }
    return 0;
}

struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn)
{
    fake_fn *f = fake::find(bus, devfn);
    return f ? &f->dev : nullptr;
}

struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int busnr, unsigned int devfn)
{
    if (domain != 0)
        return nullptr;
    for (fake_fn *f : fake::fns)
        if (f->dev.bus->number == busnr && f->dev.devfn == devfn)
            return &f->dev;
    return nullptr;
}

// Walks the functions in the order they were added.
static struct pci_dev *next_after(struct pci_dev *from, const std::function<bool(const fake_fn *)> &match)
{
    bool past = from == nullptr;
    for (fake_fn *f : fake::fns) {
        if (!past) {
            past = &f->dev == from;
            continue;
        }
        if (match(f))
            return &f->dev;
    }
    return nullptr;
}

struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from)
{
    return next_after(from, [class_](const fake_fn *f) { return f->dev.class_ == class_; });
}

struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
    return next_after(from, [vendor, device](const fake_fn *f) {
        return (vendor == PCI_ANY_ID || f->dev.vendor == vendor) && (device == PCI_ANY_ID || f->dev.device == device);
    });
}

struct pci_dev *pci_dev_get(struct pci_dev *dev) { return dev; }
void pci_dev_put(struct pci_dev *) {}

void pcibios_resource_to_bus(struct pci_bus *, struct pci_bus_region *region, struct resource *res)
{
    region->start = res->start;
    region->end = res->end;
}

int pci_save_state(struct pci_dev *) { return 0; }
void pci_restore_state(struct pci_dev *) {}
int pci_set_power_state(struct pci_dev *, pci_power_t) { return 0; }
pci_power_t pci_choose_state(struct pci_dev *, pm_message_t) { return PCI_D3hot; }
int pci_enable_device(struct pci_dev *) { return 0; }
int pci_assign_resource(struct pci_dev *, int) { return -EBUSY; }
int __pci_register_driver(struct pci_driver *, struct module *, const char *) { return 0; }
void pci_unregister_driver(struct pci_driver *) {}

// ---- the AGP core
struct agp_bridge_data *agp_bridge;
int agp_memory_reserved;
int agp_off;
int agp_try_unsupported_boot;

const struct aper_size_info_16 agp3_generic_sizes[11] = {
    {4096, 1048576, 10, 0x000}, {2048, 524288, 9, 0x800}, {1024, 262144, 8, 0xc00}, {512, 131072, 7, 0xe00},
    {256, 65536, 6, 0xf00},     {128, 32768, 5, 0xf20},   {64, 16384, 4, 0xf30},    {32, 8192, 3, 0xf38},
    {16, 4096, 2, 0xf3c},       {8, 2048, 1, 0xf3e},      {4, 1024, 0, 0xf3f},
};

struct agp_bridge_data *agp_alloc_bridge(void)
{
    auto *b = static_cast<struct agp_bridge_data *>(calloc(1, sizeof(struct agp_bridge_data)));
    if (!agp_bridge)
        agp_bridge = b;
    return b;
}

void agp_put_bridge(struct agp_bridge_data *bridge)
{
    if (agp_bridge == bridge)
        agp_bridge = nullptr;
    for (auto it = fake::added.begin(); it != fake::added.end(); ++it)
        if (*it == bridge) {
            fake::added.erase(it);
            break;
        }
    free(bridge);
}

int agp_add_bridge(struct agp_bridge_data *bridge)
{
    if (fake::add_result) {
        agp_put_bridge(bridge);
        return fake::add_result;
    }
    fake::added.push_back(bridge);
    return 0;
}

void agp_remove_bridge(struct agp_bridge_data *) {}

int agp_num_entries(void)
{
    int n = agp_current_num_entries(agp_bridge) - agp_memory_reserved / 4096;
    return n < 0 ? 0 : n;
}

int agp_check_insert_range(off_t pg_start, size_t page_count, int num_entries)
{
    if (pg_start < 0 || num_entries < 0)
        return -EINVAL;
    if ((size_t)pg_start > (size_t)num_entries || page_count > (size_t)num_entries - (size_t)pg_start)
        return -EINVAL;
    return 0;
}

unsigned long agp_generic_mask_memory(struct agp_bridge_data *bridge, dma_addr_t addr, int)
{
    if (bridge->driver->masks)
        return (unsigned long)addr | bridge->driver->masks[0].mask;
    return (unsigned long)addr;
}

int agp_generic_type_to_mask_type(struct agp_bridge_data *, int type) { return type >= (int)AGP_USER_TYPES ? 0 : type; }

void global_cache_flush(void) { fake::cache_flushes++; }

void get_agp_version(struct agp_bridge_data *bridge)
{
    if (bridge->major_version)
        return;
    u32 ncapid;
    pci_read_config_dword(bridge->dev, bridge->capndx, &ncapid);
    bridge->major_version = (char)((ncapid >> 20) & 0xf);
    bridge->minor_version = (char)((ncapid >> 16) & 0xf);
}

u32 agp_collect_device_status(struct agp_bridge_data *, u32, u32 bridge_agpstat) { return bridge_agpstat; }
void agp_device_command(u32 command, bool agp_v3) { fake::device_commands.push_back({command, agp_v3}); }
void agp_generic_enable(struct agp_bridge_data *, u32) {}

// The generic table operations the chipset tables name; their own
// behaviour is the core's to test.
int agp_generic_create_gatt_table(struct agp_bridge_data *) { return 0; }
int agp_generic_free_gatt_table(struct agp_bridge_data *) { return 0; }
int agp_generic_insert_memory(struct agp_memory *, off_t, int) { return 0; }
int agp_generic_remove_memory(struct agp_memory *, off_t, int) { return 0; }
struct agp_memory *agp_generic_alloc_by_type(size_t, int) { return nullptr; }
void agp_generic_free_by_type(struct agp_memory *) {}
struct page *agp_generic_alloc_page(struct agp_bridge_data *) { return nullptr; }
int agp_generic_alloc_pages(struct agp_bridge_data *, struct agp_memory *, size_t) { return -ENOMEM; }
void agp_generic_destroy_page(struct page *, int) {}
void agp_generic_destroy_pages(struct agp_memory *) {}
int agp3_generic_fetch_size(void) { return 0; }
int agp3_generic_configure(void) { return 0; }
void agp3_generic_tlbflush(struct agp_memory *) {}
void agp3_generic_cleanup(void) {}

// ---- memory, windows, registers
unsigned long __wrap_get_zeroed_page(gfp_t)
{
    void *p = aligned_alloc(4096, 4096);
    memset(p, 0, 4096);
    return (unsigned long)p;
}

void __wrap_free_pages(unsigned long addr, unsigned int) { free((void *)addr); }

int set_memory_uc(unsigned long, int) { return 0; }
int set_memory_wb(unsigned long, int) { return 0; }
void clflush_cache_range(void *, unsigned int) {}

void __iomem *ioremap_nocache(resource_size_t phys, unsigned long size)
{
    for (const auto &w : fake::windows)
        if (phys >= w.phys && phys + size <= w.phys + w.size)
            return static_cast<u8 *>(w.buf) + (phys - w.phys);
    return nullptr;
}

void iounmap(volatile void __iomem *) {}

int msr_read(u32 msr, struct msr *m)
{
    m->q = fake::msrs[msr];
    return 0;
}

int msr_write(u32 msr, struct msr *m)
{
    fake::msrs[msr] = m->q;
    fake::msr_writes.push_back({msr, m->q});
    return 0;
}

void msleep(unsigned int) {}

struct amd_northbridge_info amd_northbridges;
int amd_cache_northbridges(void) { return amd_northbridges.num ? 0 : -ENODEV; }
void amd_flush_garts(void) { fake::gart_flushes++; }

// Device messages go to the log with the function's address in front.
static int dev_log(const struct device *dev, const char *level, const char *fmt, va_list ap)
{
    char buf[512];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    const struct pci_dev *pdev = container_of(dev, const struct pci_dev, dev);
    return printk("%s%02x:%02x.%x: %s", level, pdev->bus->number, PCI_SLOT(pdev->devfn), PCI_FUNC(pdev->devfn), buf);
}

int __wrap__dev_info(const struct device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = dev_log(dev, KERN_INFO, fmt, ap);
    va_end(ap);
    return r;
}

int __wrap_dev_err(const struct device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = dev_log(dev, KERN_ERR, fmt, ap);
    va_end(ap);
    return r;
}

} // extern "C"
