// The software PCI bus of the test image (interface and contract in
// include/tovix/pci_swbus.h).
//
// What the bus plays of real hardware, and nothing more: empty slots read
// all ones; identification, class, header type, capability pointer and
// interrupt pin are read-only; the status register's error bits clear when
// written with ones and its other bits stay; BARs keep only the address
// bits their size allows.  A suite's hooks can override any of that.
//
// Locking: `swbus_lock` (raw, interrupts off) guards the slot table and
// every array; the config operations take it inside the PCI core's
// `pci_lock`.  `swbus_mutex` orders slot insertion and removal and the
// bus's making; functions are freed only under it, after the slot entry
// was cleared under the spinlock, so no accessor sees a freed array.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/kernel.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/pci.h>
#include <tovix/pci_swbus.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/x86/pci.h>

namespace {

// BAR registers: six of a type-0 header, plus the ROM in slot 6.
constexpr int SWB_NBARS = 7;

struct swfn {
    u8 cfg[PCI_SWBUS_CFG_SIZE];
    // Per BAR register: the address bits that stay writable, and the type
    // bits that read back whatever is written.  A zero mask with zero
    // fixed bits is a register hard-wired to 0.
    u32 bar_mask[SWB_NBARS];
    u32 bar_fixed[SWB_NBARS];
    const struct pci_swbus_hooks *hooks;
    void *hook_data;
    unsigned int nlog;
    struct pci_swbus_write log[PCI_SWBUS_LOG_SIZE];
};

struct swmem {
    struct list_head node;
    struct resource res;
};

DEFINE_RAW_SPINLOCK(swbus_lock);
DEFINE_MUTEX(swbus_mutex);
swfn *swbus_slots[256];
struct pci_bus *swbus_root;
LIST_HEAD(swbus_allocs);

struct pci_sysdata swbus_sysdata = {PCI_SWBUS_DOMAIN, -1, nullptr};

struct resource swbus_mem_window = {
    PCI_SWBUS_MEM_BASE, PCI_SWBUS_MEM_BASE + PCI_SWBUS_MEM_SIZE - 1, "PCI software bus memory", IORESOURCE_MEM,
    nullptr, nullptr, nullptr};
struct resource swbus_io_window = {
    PCI_SWBUS_IO_BASE, PCI_SWBUS_IO_BASE + PCI_SWBUS_IO_SIZE - 1, "PCI software bus I/O", IORESOURCE_IO,
    nullptr, nullptr, nullptr};
struct resource swbus_busn = {0, 0xff, "PCI software bus numbers", IORESOURCE_BUS, nullptr, nullptr, nullptr};

bool is_type1(const swfn *f) { return (f->cfg[PCI_HEADER_TYPE] & 0x7f) == PCI_HEADER_TYPE_BRIDGE; }

// The BAR slot of a dword-aligned register, or -1.
int bar_index(const swfn *f, int reg)
{
    const int nbars = is_type1(f) ? 2 : ((f->cfg[PCI_HEADER_TYPE] & 0x7f) == PCI_HEADER_TYPE_NORMAL ? 6 : 0);
    if (reg >= PCI_BASE_ADDRESS_0 && reg < PCI_BASE_ADDRESS_0 + 4 * nbars)
        return (reg - PCI_BASE_ADDRESS_0) / 4;
    if (reg == (is_type1(f) ? PCI_ROM_ADDRESS1 : PCI_ROM_ADDRESS))
        return 6;
    return -1;
}

// Takes the sizing forms out of the BAR registers and leaves them unplaced.
void setup_bars(swfn *f)
{
    const int rom = is_type1(f) ? PCI_ROM_ADDRESS1 : PCI_ROM_ADDRESS;
    for (int i = 0; i < 6; i++) {
        const int reg = PCI_BASE_ADDRESS_0 + 4 * i;
        if (bar_index(f, reg) != i)
            break;
        const u32 v = pci_swbus_cfg_get(f->cfg, reg, 4);
        if (!v)
            continue;
        if (v & PCI_BASE_ADDRESS_SPACE_IO) {
            f->bar_mask[i] = v & ~3u;
            f->bar_fixed[i] = PCI_BASE_ADDRESS_SPACE_IO;
        } else {
            f->bar_mask[i] = v & ~0xFu;
            f->bar_fixed[i] = v & 0xFu;
            if ((v & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64 && i < 5 &&
                bar_index(f, reg + 4) == i + 1) {
                pci_swbus_cfg_put(f->cfg, reg, 4, f->bar_fixed[i]);
                i++;
                f->bar_mask[i] = pci_swbus_cfg_get(f->cfg, reg + 4, 4);
                f->bar_fixed[i] = 0;
                pci_swbus_cfg_put(f->cfg, reg + 4, 4, 0);
                continue;
            }
        }
        pci_swbus_cfg_put(f->cfg, reg, 4, f->bar_fixed[i]);
    }
    const u32 r = pci_swbus_cfg_get(f->cfg, rom, 4);
    f->bar_mask[6] = (r & PCI_ROM_ADDRESS_MASK) ? ((r & PCI_ROM_ADDRESS_MASK) | PCI_ROM_ADDRESS_ENABLE) : 0;
    f->bar_fixed[6] = 0;
    pci_swbus_cfg_put(f->cfg, rom, 4, 0);
}

// Bits of a byte that writes leave alone (read-only), and that clear on a
// written one, in the common header.
u8 ro_bits(int off)
{
    if (off < 4 || (off >= PCI_REVISION_ID && off < PCI_CACHE_LINE_SIZE) || off == PCI_HEADER_TYPE)
        return 0xff;
    if (off == PCI_STATUS)
        return 0xff; // capability list, 66 MHz, ... : fixed by the hardware
    if (off == PCI_STATUS + 1)
        return 0x06; // the DEVSEL timing field
    if (off == PCI_CAPABILITY_LIST)
        return 0xff;
    if (off == PCI_INTERRUPT_PIN)
        return 0xff;
    return 0;
}

u8 w1c_bits(int off) { return off == PCI_STATUS + 1 ? 0xf9 : 0; }

// The plain store of one write, as the hardware would take it.
void store(swfn *f, int where, int size, u32 val)
{
    const int reg = where & ~3;
    const int bar = where < 0x40 ? bar_index(f, reg) : -1;
    if (bar >= 0) {
        u32 d = pci_swbus_cfg_get(f->cfg, reg, 4);
        for (int i = 0; i < size; i++) {
            const int sh = 8 * ((where - reg) + i);
            d = (d & ~(0xffu << sh)) | (((val >> (8 * i)) & 0xffu) << sh);
        }
        d = (d & f->bar_mask[bar]) | f->bar_fixed[bar];
        pci_swbus_cfg_put(f->cfg, reg, 4, d);
        return;
    }
    for (int i = 0; i < size; i++) {
        const int off = where + i;
        const u8 b = (u8)(val >> (8 * i));
        u8 old = f->cfg[off];
        if (off < 0x40) {
            const u8 ro = ro_bits(off), w1c = w1c_bits(off);
            old = (u8)((old & ro) | (old & w1c & ~b) | (b & ~ro & ~w1c));
        } else {
            old = b;
        }
        f->cfg[off] = old;
    }
}

bool good_access(int where, int size)
{
    if (size != 1 && size != 2 && size != 4)
        return false;
    return where >= 0 && where + size <= (int)PCI_SWBUS_CFG_SIZE && !(where & (size - 1));
}

int swbus_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    if (!good_access(where, size)) {
        *val = ~0u;
        return PCIBIOS_BAD_REGISTER_NUMBER;
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&swbus_lock, flags);
    swfn *f = bus->number == PCI_SWBUS_BUSNR && devfn < 256 ? swbus_slots[devfn] : nullptr;
    if (!f) {
        raw_spin_unlock_irqrestore(&swbus_lock, flags);
        *val = size == 4 ? ~0u : (1u << (8 * size)) - 1;
        return PCIBIOS_SUCCESSFUL;
    }
    u32 v = pci_swbus_cfg_get(f->cfg, where, size);
    if (f->hooks && f->hooks->read)
        f->hooks->read(devfn, f->cfg, where, size, &v, f->hook_data);
    raw_spin_unlock_irqrestore(&swbus_lock, flags);
    *val = v;
    return PCIBIOS_SUCCESSFUL;
}

int swbus_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    if (!good_access(where, size))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    unsigned long flags;
    raw_spin_lock_irqsave(&swbus_lock, flags);
    swfn *f = bus->number == PCI_SWBUS_BUSNR && devfn < 256 ? swbus_slots[devfn] : nullptr;
    if (f) {
        if (size < 4)
            val &= (1u << (8 * size)) - 1;
        if (f->nlog < PCI_SWBUS_LOG_SIZE)
            f->log[f->nlog] = {(u16)where, (u8)size, val};
        if (f->nlog != ~0u)
            f->nlog++;
        if (!(f->hooks && f->hooks->write && f->hooks->write(devfn, f->cfg, where, size, val, f->hook_data)))
            store(f, where, size, val);
    }
    raw_spin_unlock_irqrestore(&swbus_lock, flags);
    return PCIBIOS_SUCCESSFUL;
}

struct pci_ops swbus_ops = {swbus_read, swbus_write};

swfn *slot_locked(unsigned int devfn) { return devfn < 256 ? swbus_slots[devfn] : nullptr; }

// Under swbus_mutex.
struct pci_bus *make_bus(void)
{
    if (swbus_root)
        return swbus_root;
    // Without the memmap= reserve the block is page-allocator RAM, and
    // BARs there would alias live memory.
    if (page_is_ram((unsigned long)(PCI_SWBUS_MEM_BASE >> PAGE_SHIFT)) ||
        page_is_ram((unsigned long)((PCI_SWBUS_MEM_BASE + PCI_SWBUS_MEM_SIZE - 1) >> PAGE_SHIFT))) {
        pr_err("pci_swbus: %#llx-%#llx is RAM: boot with memmap=64M$0x0A000000\n",
               (unsigned long long)swbus_mem_window.start, (unsigned long long)swbus_mem_window.end);
        return nullptr;
    }
    if (!swbus_mem_window.parent && insert_resource(&iomem_resource, &swbus_mem_window)) {
        pr_err("pci_swbus: cannot claim %pR\n", &swbus_mem_window);
        return nullptr;
    }
    if (!swbus_io_window.parent && insert_resource(&ioport_resource, &swbus_io_window)) {
        pr_err("pci_swbus: cannot claim %pR\n", &swbus_io_window);
        return nullptr;
    }
    LIST_HEAD(resources);
    pci_add_resource(&resources, &swbus_mem_window);
    pci_add_resource(&resources, &swbus_io_window);
    pci_add_resource(&resources, &swbus_busn);
    struct pci_bus *b = pci_create_root_bus(nullptr, PCI_SWBUS_BUSNR, &swbus_ops, &swbus_sysdata, &resources);
    if (!b) {
        pci_free_resource_list(&resources);
        return nullptr;
    }
    swbus_root = b;
    return b;
}

void clear_mem(phys_addr_t start, resource_size_t size)
{
    void __iomem *p = ioremap(start, (unsigned long)size);
    if (p) {
        memset_io(p, 0, (size_t)size);
        iounmap(p);
    }
}

void free_fn(unsigned int devfn)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&swbus_lock, flags);
    swfn *f = swbus_slots[devfn];
    swbus_slots[devfn] = nullptr;
    raw_spin_unlock_irqrestore(&swbus_lock, flags);
    kfree(f);
}

} // namespace

extern "C" {

struct pci_bus *pci_swbus_bus(void)
{
    mutex_lock(&swbus_mutex);
    struct pci_bus *b = make_bus();
    mutex_unlock(&swbus_mutex);
    return b;
}
EXPORT_SYMBOL(pci_swbus_bus);

int pci_swbus_insert_function(unsigned int devfn, const u8 *config, size_t size)
{
    if (devfn > 0xff || size > PCI_SWBUS_CFG_SIZE || (size && !config))
        return -EINVAL;
    auto *f = static_cast<swfn *>(kzalloc(sizeof(swfn), GFP_KERNEL_CTX));
    if (!f)
        return -ENOMEM;
    if (size)
        memcpy(f->cfg, config, size);
    setup_bars(f);
    mutex_lock(&swbus_mutex);
    int ret = make_bus() ? 0 : -ENODEV;
    if (!ret) {
        unsigned long flags;
        raw_spin_lock_irqsave(&swbus_lock, flags);
        if (swbus_slots[devfn])
            ret = -EBUSY;
        else
            swbus_slots[devfn] = f;
        raw_spin_unlock_irqrestore(&swbus_lock, flags);
    }
    mutex_unlock(&swbus_mutex);
    if (ret)
        kfree(f);
    return ret;
}
EXPORT_SYMBOL(pci_swbus_insert_function);

struct pci_dev *pci_swbus_scan_function(unsigned int devfn)
{
    struct pci_bus *b = pci_swbus_bus();
    if (!b || devfn > 0xff)
        return static_cast<struct pci_dev *>(ERR_PTR(-ENODEV));
    pci_lock_rescan_remove();
    struct pci_dev *dev = pci_scan_single_device(b, (int)devfn);
    if (!dev) {
        pci_unlock_rescan_remove();
        return static_cast<struct pci_dev *>(ERR_PTR(-ENODEV));
    }
    if (!dev->is_added) {
        for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
            struct resource *r = &dev->resource[i];
            if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)) || r->parent)
                continue;
            if (i == PCI_ROM_RESOURCE)
                r->flags |= IORESOURCE_ROM_ENABLE;
            if (pci_assign_resource(dev, i))
                continue;
            // Fresh memory behind every memory BAR, whatever an earlier
            // function left there.
            if (r->flags & IORESOURCE_MEM)
                clear_mem(r->start, resource_size(r));
        }
        pci_bus_add_device(dev);
    }
    pci_unlock_rescan_remove();
    return dev;
}
EXPORT_SYMBOL(pci_swbus_scan_function);

struct pci_dev *pci_swbus_add_function(unsigned int devfn, const u8 *config, size_t size)
{
    int ret = pci_swbus_insert_function(devfn, config, size);
    if (ret)
        return static_cast<struct pci_dev *>(ERR_PTR(ret));
    struct pci_dev *dev = pci_swbus_scan_function(devfn);
    if (IS_ERR(dev)) {
        mutex_lock(&swbus_mutex);
        free_fn(devfn);
        mutex_unlock(&swbus_mutex);
    }
    return dev;
}
EXPORT_SYMBOL(pci_swbus_add_function);

struct pci_dev *pci_swbus_get_dev(unsigned int devfn)
{
    struct pci_bus *b = pci_swbus_bus();
    if (!b || devfn > 0xff)
        return nullptr;
    return pci_get_slot(b, devfn);
}
EXPORT_SYMBOL(pci_swbus_get_dev);

void pci_swbus_remove_function(unsigned int devfn)
{
    if (devfn > 0xff)
        return;
    struct pci_dev *dev = pci_swbus_get_dev(devfn);
    if (dev) {
        pci_stop_and_remove_bus_device_locked(dev);
        pci_dev_put(dev);
    }
    mutex_lock(&swbus_mutex);
    free_fn(devfn);
    mutex_unlock(&swbus_mutex);
}
EXPORT_SYMBOL(pci_swbus_remove_function);

void pci_swbus_extract_function(unsigned int devfn)
{
    if (devfn > 0xff)
        return;
    mutex_lock(&swbus_mutex);
    free_fn(devfn);
    mutex_unlock(&swbus_mutex);
}
EXPORT_SYMBOL(pci_swbus_extract_function);

bool pci_swbus_owns(const struct pci_dev *dev)
{
    return dev && swbus_root && dev->bus == swbus_root;
}
EXPORT_SYMBOL(pci_swbus_owns);

u8 *pci_swbus_config(unsigned int devfn)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&swbus_lock, flags);
    swfn *f = slot_locked(devfn);
    raw_spin_unlock_irqrestore(&swbus_lock, flags);
    return f ? f->cfg : nullptr;
}
EXPORT_SYMBOL(pci_swbus_config);

void pci_swbus_poke(unsigned int devfn, int where, int size, u32 val)
{
    if (!good_access(where, size))
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&swbus_lock, flags);
    if (swfn *f = slot_locked(devfn))
        pci_swbus_cfg_put(f->cfg, where, size, val);
    raw_spin_unlock_irqrestore(&swbus_lock, flags);
}
EXPORT_SYMBOL(pci_swbus_poke);

u32 pci_swbus_peek(unsigned int devfn, int where, int size)
{
    if (!good_access(where, size))
        return ~0u;
    unsigned long flags;
    u32 v = ~0u;
    raw_spin_lock_irqsave(&swbus_lock, flags);
    if (swfn *f = slot_locked(devfn))
        v = pci_swbus_cfg_get(f->cfg, where, size);
    raw_spin_unlock_irqrestore(&swbus_lock, flags);
    return v;
}
EXPORT_SYMBOL(pci_swbus_peek);

int pci_swbus_set_hooks(unsigned int devfn, const struct pci_swbus_hooks *hooks, void *data)
{
    int ret = -ENODEV;
    unsigned long flags;
    raw_spin_lock_irqsave(&swbus_lock, flags);
    if (swfn *f = slot_locked(devfn)) {
        f->hooks = hooks;
        f->hook_data = hooks ? data : nullptr;
        ret = 0;
    }
    raw_spin_unlock_irqrestore(&swbus_lock, flags);
    return ret;
}
EXPORT_SYMBOL(pci_swbus_set_hooks);

unsigned int pci_swbus_get_writes(unsigned int devfn, struct pci_swbus_write *out, unsigned int max)
{
    unsigned int n = 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&swbus_lock, flags);
    if (swfn *f = slot_locked(devfn)) {
        n = f->nlog;
        const unsigned int kept = n < PCI_SWBUS_LOG_SIZE ? n : PCI_SWBUS_LOG_SIZE;
        for (unsigned int i = 0; out && i < kept && i < max; i++)
            out[i] = f->log[i];
    }
    raw_spin_unlock_irqrestore(&swbus_lock, flags);
    return n;
}
EXPORT_SYMBOL(pci_swbus_get_writes);

void pci_swbus_clear_writes(unsigned int devfn)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&swbus_lock, flags);
    if (swfn *f = slot_locked(devfn))
        f->nlog = 0;
    raw_spin_unlock_irqrestore(&swbus_lock, flags);
}
EXPORT_SYMBOL(pci_swbus_clear_writes);

unsigned int pci_swbus_count_writes(unsigned int devfn, int where, int size, u32 *last)
{
    unsigned int count = 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&swbus_lock, flags);
    if (swfn *f = slot_locked(devfn)) {
        const unsigned int kept = f->nlog < PCI_SWBUS_LOG_SIZE ? f->nlog : PCI_SWBUS_LOG_SIZE;
        for (unsigned int i = 0; i < kept; i++) {
            if (f->log[i].where != where || f->log[i].size != size)
                continue;
            count++;
            if (last)
                *last = f->log[i].val;
        }
    }
    raw_spin_unlock_irqrestore(&swbus_lock, flags);
    return count;
}
EXPORT_SYMBOL(pci_swbus_count_writes);

phys_addr_t pci_swbus_alloc_mem(resource_size_t size, resource_size_t align)
{
    if (!size || (align & (align - 1)))
        return 0;
    if (align < PAGE_SIZE)
        align = PAGE_SIZE;
    size = (size + PAGE_SIZE - 1) & ~(resource_size_t)(PAGE_SIZE - 1);
    if (!pci_swbus_bus())
        return 0;
    auto *m = static_cast<swmem *>(kzalloc(sizeof(swmem), GFP_KERNEL_CTX));
    if (!m)
        return 0;
    m->res.name = "PCI software bus block";
    m->res.flags = IORESOURCE_MEM | IORESOURCE_BUSY;
    mutex_lock(&swbus_mutex);
    int ret = allocate_resource(&swbus_mem_window, &m->res, size, swbus_mem_window.start, swbus_mem_window.end,
                                align, nullptr, nullptr);
    if (!ret)
        list_add(&m->node, &swbus_allocs);
    mutex_unlock(&swbus_mutex);
    if (ret) {
        kfree(m);
        return 0;
    }
    clear_mem(m->res.start, size);
    return m->res.start;
}
EXPORT_SYMBOL(pci_swbus_alloc_mem);

void pci_swbus_free_mem(phys_addr_t addr)
{
    swmem *found = nullptr;
    mutex_lock(&swbus_mutex);
    swmem *m;
    list_for_each_entry(m, &swbus_allocs, node) {
        if (m->res.start == addr) {
            found = m;
            list_del(&m->node);
            release_resource(&m->res);
            break;
        }
    }
    mutex_unlock(&swbus_mutex);
    if (!found)
        pr_warn("pci_swbus: freeing %#llx, which was never handed out\n", (unsigned long long)addr);
    kfree(found);
}
EXPORT_SYMBOL(pci_swbus_free_mem);

} // extern "C"
