// The made-up machine of the Intel AGP and GTT host tests (see intelgtt_fake.h).
#include "intelgtt_fake.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ioport.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/scatterlist.h>
#include <tovix/x86/cacheflush.h>
#include <tovix/x86/e820.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace igtt {

machine m;

namespace {

constexpr unsigned long FRAMES = 4096;
struct page frames[FRAMES];
bool frame_used[FRAMES];
bool frame_uc[FRAMES];
struct pci_bus bus0;
std::vector<void *> blocks; // __get_free_pages blocks

function *find(const struct pci_bus *bus, unsigned int devfn)
{
    for (function *f : m.fns)
        if (f->dev.bus == bus && f->dev.devfn == devfn)
            return f;
    return nullptr;
}

int fake_cfg_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    function *f = find(bus, devfn);
    if (!f) {
        *val = ~0u;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    *val = f->get(where, size);
    return 0;
}

int fake_cfg_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    function *f = find(bus, devfn);
    if (!f)
        return PCIBIOS_DEVICE_NOT_FOUND;
    f->writes.push_back({where, size, val});
    auto s = f->stuck_clear.find(where);
    if (s != f->stuck_clear.end())
        val &= ~s->second;
    f->put(where, size, val);
    return 0;
}

void vlog(const char *fmt, va_list ap)
{
    char buf[512];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    m.log += buf;
    if (!m.log.empty() && m.log.back() != '\n')
        m.log += '\n';
}

u8 *region(u64 phys, u64 size)
{
    for (auto &[start, bytes] : m.memory)
        if (phys >= start && phys + size <= start + bytes.size())
            return bytes.data() + (phys - start);
    return nullptr;
}

unsigned long take_frames(unsigned int order)
{
    unsigned long n = 1ul << order;
    for (unsigned long p = 16; p + n <= FRAMES; p += n) {
        bool free = true;
        for (unsigned long i = 0; i < n; i++)
            free = free && !frame_used[p + i];
        if (!free)
            continue;
        for (unsigned long i = 0; i < n; i++) {
            frame_used[p + i] = true;
            frames[p + i]._count.counter = 1;
        }
        m.live_pages += static_cast<int>(n);
        return p;
    }
    return 0;
}

} // namespace

u32 function::get(int where, int size) const
{
    u32 v = 0;
    for (int i = size - 1; i >= 0; i--)
        v = v << 8 | cfg[where + i];
    return v;
}

void function::put(int where, int size, u32 val)
{
    for (int i = 0; i < size; i++)
        cfg[where + i] = static_cast<u8>(val >> (8 * i));
}

void reset()
{
    for (function *f : m.fns)
        delete f;
    for (void *b : blocks)
        free(b);
    blocks.clear();
    m = machine{};
    memset(frames, 0, sizeof(frames));
    memset(frame_used, 0, sizeof(frame_used));
    memset(frame_uc, 0, sizeof(frame_uc));
    bus0 = pci_bus{};
    agp_bridge = nullptr;
}

function *add_function(unsigned int devfn, u16 vendor, u16 device, u32 class_rev)
{
    auto *f = new function;
    f->dev.bus = &bus0;
    f->dev.devfn = devfn;
    f->dev.vendor = vendor;
    f->dev.device = device;
    f->dev.class_ = class_rev >> 8;
    f->put(PCI_VENDOR_ID, 2, vendor);
    f->put(PCI_DEVICE_ID, 2, device);
    f->put(PCI_CLASS_REVISION, 4, class_rev);
    m.fns.push_back(f);
    return f;
}

void set_bar(function *f, int bar, u64 start, u64 size)
{
    f->dev.resource[bar].start = start;
    f->dev.resource[bar].end = size ? start + size - 1 : start;
    f->dev.resource[bar].flags = IORESOURCE_MEM;
}

u8 *add_memory(u64 start, size_t size)
{
    auto &bytes = m.memory[start];
    bytes.assign(size, 0);
    return bytes.data();
}

u32 mem32(u64 phys)
{
    u32 v;
    memcpy(&v, region(phys, 4), 4);
    return v;
}

void set_mem32(u64 phys, u32 v) { memcpy(region(phys, 4), &v, 4); }

struct page *frame(unsigned long pfn) { return &frames[pfn]; }

} // namespace igtt

using namespace igtt;

extern "C" {

struct page *mem_map = igtt::frame(0);
struct pglist_data contig_page_data;
unsigned long pci_mem_start = 0x10000000;
struct resource iomem_resource = {0, ~0ull, "PCI mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};

struct page *__alloc_pages_nodemask(gfp_t, unsigned int order, struct zonelist *, nodemask_t *)
{
    unsigned long p = take_frames(order);
    return p ? frame(p) : nullptr;
}

void __free_pages(struct page *page, unsigned int order)
{
    unsigned long p = page_to_pfn(page);
    for (unsigned long i = 0; i < (1ul << order); i++)
        frame_used[p + i] = false;
    m.live_pages -= static_cast<int>(1ul << order);
}

unsigned long __get_free_pages(gfp_t, unsigned int order)
{
    void *b = aligned_alloc(4096, 4096ul << order);
    memset(b, 0, 4096ul << order);
    blocks.push_back(b);
    m.live_pages += 1 << order;
    return reinterpret_cast<unsigned long>(b);
}

void free_pages(unsigned long addr, unsigned int order)
{
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        if (reinterpret_cast<unsigned long>(*it) == addr) {
            free(*it);
            blocks.erase(it);
            m.live_pages -= 1 << order;
            return;
        }
    }
    ADD_FAILURE() << "free_pages of a block never taken";
}

void put_page(struct page *page) { page->_count.counter--; }

int set_pages_uc(struct page *page, int numpages)
{
    if (m.fail_uc)
        return -ENOMEM;
    for (int i = 0; i < numpages; i++)
        frame_uc[page_to_pfn(page) + i] = true;
    m.uc_pages += numpages;
    return 0;
}

int set_pages_wb(struct page *page, int numpages)
{
    for (int i = 0; i < numpages; i++)
        if (frame_uc[page_to_pfn(page) + i]) {
            frame_uc[page_to_pfn(page) + i] = false;
            m.uc_pages--;
        }
    return 0;
}

void __iomem *ioremap_nocache(resource_size_t phys, unsigned long size)
{
    int n = m.ioremaps++;
    if (m.fail_ioremap_at >= 0 && n >= m.fail_ioremap_at && n < m.fail_ioremap_at + m.fail_ioremaps)
        return nullptr;
    void *p = region(phys, size);
    if (p)
        m.live_maps++;
    return p;
}

void __iomem *ioremap_wc(resource_size_t phys, unsigned long size) { return ioremap_nocache(phys, size); }

void iounmap(volatile void __iomem *) { m.live_maps--; }

void __udelay(unsigned long)
{
    if (++m.delays == m.hic_clears_after && m.hic_reg)
        m.hic_reg[3] &= 0x7F;
}

int wbinvd_on_all_cpus(void)
{
    m.wbinvds++;
    return 0;
}

int dma_set_mask(struct device *dev, u64 mask)
{
    if (m.fail_dma_mask)
        return -EIO;
    dev->coherent_dma_mask = 0;
    static u64 masks[8];
    static int n;
    masks[n & 7] = mask;
    dev->dma_mask = &masks[n++ & 7];
    return 0;
}

int request_resource(struct resource *, struct resource *res)
{
    m.requested.push_back(res);
    return m.fail_request_resource ? -EBUSY : 0;
}

int release_resource(struct resource *res)
{
    m.released.push_back(res);
    return 0;
}

struct scatterlist *sg_next(struct scatterlist *sg) { return sg_is_last(sg) ? nullptr : sg + 1; }

int _dev_info(const struct device *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
    return 0;
}
int dev_err(const struct device *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
    return 0;
}
int dev_warn(const struct device *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
    return 0;
}
int dev_emerg(const struct device *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
    return 0;
}

int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 *val)
{
    u32 v;
    int r = fake_cfg_read(bus, devfn, where, 1, &v);
    *val = static_cast<u8>(v);
    return r;
}
int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 *val)
{
    u32 v;
    int r = fake_cfg_read(bus, devfn, where, 2, &v);
    *val = static_cast<u16>(v);
    return r;
}
int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 *val)
{
    return fake_cfg_read(bus, devfn, where, 4, val);
}
int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 val)
{
    return fake_cfg_write(bus, devfn, where, 1, val);
}
int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 val)
{
    return fake_cfg_write(bus, devfn, where, 2, val);
}
int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 val)
{
    return fake_cfg_write(bus, devfn, where, 4, val);
}

int pci_find_capability(struct pci_dev *dev, int cap)
{
    function *f = find(dev->bus, dev->devfn);
    if (!f || !(f->cfg[PCI_STATUS] & PCI_STATUS_CAP_LIST))
        return 0;
    for (u8 pos = f->cfg[PCI_CAPABILITY_LIST]; pos >= 0x40; pos = f->cfg[pos + 1])
        if (f->cfg[pos] == cap)
            return pos;
    return 0;
}

int pci_assign_resource(struct pci_dev *dev, int resno)
{
    if (m.fail_assign)
        return -EBUSY;
    dev->resource[resno].end -= dev->resource[resno].start;
    dev->resource[resno].start = 0xE0000000;
    dev->resource[resno].end += 0xE0000000;
    return 0;
}

int pci_enable_device(struct pci_dev *) { return m.fail_enable ? -EIO : 0; }

void pcibios_resource_to_bus(struct pci_bus *, struct pci_bus_region *region, struct resource *res)
{
    region->start = res->start;
    region->end = res->end;
}

int pci_bus_alloc_resource(struct pci_bus *, struct resource *res, resource_size_t size, resource_size_t,
                           resource_size_t min, unsigned long,
                           resource_size_t (*)(void *, const struct resource *, resource_size_t, resource_size_t),
                           void *)
{
    if (m.fail_alloc_resource || m.alloc_resource_at < min)
        return -EBUSY;
    res->start = m.alloc_resource_at;
    res->end = m.alloc_resource_at + size - 1;
    m.requested.push_back(res);
    return 0;
}

resource_size_t pcibios_align_resource(void *, const struct resource *res, resource_size_t, resource_size_t)
{
    return res->start;
}

struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
    bool past = from == nullptr;
    for (function *f : m.fns) {
        if (!past) {
            past = &f->dev == from;
            continue;
        }
        if (f->dev.vendor == vendor && f->dev.device == device) {
            f->refs++;
            if (from)
                pci_dev_put(from);
            return &f->dev;
        }
    }
    if (from)
        pci_dev_put(from);
    return nullptr;
}

struct pci_dev *pci_dev_get(struct pci_dev *dev)
{
    if (function *f = find(dev->bus, dev->devfn))
        f->refs++;
    return dev;
}

void pci_dev_put(struct pci_dev *dev)
{
    if (!dev)
        return;
    if (function *f = find(dev->bus, dev->devfn))
        f->refs--;
}

int __pci_register_driver(struct pci_driver *drv, struct module *, const char *)
{
    m.registered = drv;
    return 0;
}

// ---- the AGP core as the units see it

struct agp_bridge_data *agp_bridge;
int agp_off;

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
    free(bridge);
}

// The core's registration steps that reach the driver's table, in order.
int agp_add_bridge(struct agp_bridge_data *bridge)
{
    m.agp_adds++;
    int err = -EINVAL;
    if (!bridge->driver->fetch_size())
        goto fail;
    if (bridge->driver->create_gatt_table(bridge)) {
        err = -ENOMEM;
        goto fail;
    }
    if (bridge->driver->configure()) {
        bridge->driver->free_gatt_table(bridge);
        goto fail;
    }
    return 0;
fail:
    agp_put_bridge(bridge);
    return err;
}

void agp_remove_bridge(struct agp_bridge_data *bridge)
{
    if (bridge->driver->cleanup)
        bridge->driver->cleanup();
    if (bridge->driver->free_gatt_table)
        bridge->driver->free_gatt_table(bridge);
}

int agp_check_insert_range(off_t pg_start, size_t page_count, int num_entries)
{
    if (pg_start < 0 || num_entries < 0)
        return -EINVAL;
    return static_cast<u64>(pg_start) + page_count > static_cast<u64>(num_entries) ? -EINVAL : 0;
}

struct agp_memory *agp_create_memory(int scratch_pages)
{
    auto *mem = static_cast<struct agp_memory *>(calloc(1, sizeof(struct agp_memory)));
    mem->key = agp_get_key();
    mem->pages = static_cast<struct page **>(calloc(static_cast<size_t>(scratch_pages) * 1024, sizeof(struct page *)));
    mem->num_scratch_pages = scratch_pages;
    return mem;
}

void agp_free_page_array(struct agp_memory *mem)
{
    free(mem->pages);
    mem->pages = nullptr;
}

int agp_get_key(void)
{
    m.live_keys++;
    return m.live_keys;
}

void agp_free_key(int key)
{
    if (key >= 0)
        m.live_keys--;
}

void global_cache_flush(void) { m.cache_flushes++; }

void agp_generic_enable(struct agp_bridge_data *, u32) {}
struct agp_memory *agp_generic_alloc_by_type(size_t, int) { return nullptr; }

struct page *agp_generic_alloc_page(struct agp_bridge_data *bridge)
{
    struct page *page = alloc_page(GFP_KERNEL_CTX);
    if (!page)
        return nullptr;
    set_pages_uc(page, 1);
    page->_count.counter++;
    atomic_inc(&bridge->current_memory_agp);
    return page;
}

int agp_generic_alloc_pages(struct agp_bridge_data *, struct agp_memory *, size_t) { return -ENOMEM; }

void agp_generic_destroy_page(struct page *page, int flags)
{
    if (!page)
        return;
    if (flags & AGP_PAGE_DESTROY_UNMAP)
        set_pages_wb(page, 1);
    if (flags & AGP_PAGE_DESTROY_FREE) {
        put_page(page);
        __free_pages(page, 0);
        atomic_dec(&agp_bridge->current_memory_agp);
    }
}

void agp_generic_destroy_pages(struct agp_memory *) {}

int agp_generic_create_gatt_table(struct agp_bridge_data *bridge)
{
    bridge->gatt_bus_addr = m.gatt_bus_addr;
    return 0;
}

void agp_generic_free_by_type(struct agp_memory *) {}
int agp_generic_free_gatt_table(struct agp_bridge_data *) { return 0; }
int agp_generic_insert_memory(struct agp_memory *, off_t, int) { return -ENOSYS; }
unsigned long agp_generic_mask_memory(struct agp_bridge_data *, dma_addr_t addr, int)
{
    return static_cast<unsigned long>(addr);
}
int agp_generic_remove_memory(struct agp_memory *, off_t, int) { return -ENOSYS; }
int agp_generic_type_to_mask_type(struct agp_bridge_data *, int type) { return type; }

} // extern "C"
