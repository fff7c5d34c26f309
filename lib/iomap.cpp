// I/O cookies (iomap.h): decoding a cookie into a port or memory access on
// every call, the report of an invalid one, cookies made from ports and
// PCI BARs, and two small helpers on I/O memory.
//
// Nothing here sleeps except pci_iomap and pci_iounmap, which map and
// unmap memory BARs.
#include <tovix/atomic.h>
#include <tovix/bug.h>
#include <tovix/byteorder.h>
#include <tovix/export.h>
#include <tovix/iomap.h>
#include <tovix/ioport.h>
#include <tovix/pci.h>
#include <tovix/printk.h>

namespace {

constexpr unsigned long PIO_OFFSET = 0x10000;
constexpr unsigned long PIO_MASK = 0xffff;
// Below this a cookie can be no kernel address: ports and the invalid
// range live here.
constexpr unsigned long PIO_RESERVED = 0x40000;

// Reports left this boot.
atomic_t bad_io_reports = ATOMIC_INIT(10);

// `access` names the port operation the cookie would have taken.
void bad_io_access(unsigned long cookie, const char *access)
{
    if (atomic_add_unless(&bad_io_reports, -1, 0))
        WARN(1, KERN_ERR "Bad IO access at port %#lx (%s)\n", cookie, access);
}

// Runs mem(address) or port(number) for the cookie, or reports it and
// gives `bad`.  One decoding for every accessor.
template <typename T, typename Mem, typename Port>
inline T io_cond(void __iomem *addr, const char *access, T bad, Mem mem, Port port)
{
    unsigned long cookie = (unsigned long)addr;
    if (cookie >= PIO_RESERVED)
        return mem(addr);
    if (cookie > PIO_OFFSET)
        return port((u16)(cookie & PIO_MASK));
    bad_io_access(cookie, access);
    return bad;
}

// The same for operations with no result.
template <typename Mem, typename Port>
inline void io_cond_void(void __iomem *addr, const char *access, Mem mem, Port port)
{
    io_cond<int>(addr, access, 0, [&](void __iomem *a) { mem(a); return 0; },
                 [&](u16 p) { port(p); return 0; });
}

// count loads of one register into consecutive elements, and the reverse.
template <typename T>
void mmio_read_rep(const volatile void __iomem *addr, void *dst, unsigned long count)
{
    T *out = static_cast<T *>(dst);
    while (count--)
        *out++ = *static_cast<const volatile T *>(addr);
}

template <typename T>
void mmio_write_rep(volatile void __iomem *addr, const void *src, unsigned long count)
{
    const T *in = static_cast<const T *>(src);
    while (count--)
        *static_cast<volatile T *>(addr) = *in++;
}

} // namespace

extern "C" {

unsigned int ioread8(void __iomem *addr)
{
    return io_cond<unsigned int>(addr, "return inb(port)", 0xff, [](void __iomem *a) { return readb(a); },
                                 [](u16 p) { return inb(p); });
}
EXPORT_SYMBOL(ioread8);

unsigned int ioread16(void __iomem *addr)
{
    return io_cond<unsigned int>(addr, "return inw(port)", 0xffff, [](void __iomem *a) { return readw(a); },
                                 [](u16 p) { return inw(p); });
}
EXPORT_SYMBOL(ioread16);

unsigned int ioread16be(void __iomem *addr)
{
    return io_cond<unsigned int>(addr, "return pio_read16be(port)", 0xffff,
                                 [](void __iomem *a) { return swab16(readw(a)); },
                                 [](u16 p) { return swab16(inw(p)); });
}
EXPORT_SYMBOL(ioread16be);

unsigned int ioread32(void __iomem *addr)
{
    return io_cond<unsigned int>(addr, "return inl(port)", 0xffffffff, [](void __iomem *a) { return readl(a); },
                                 [](u16 p) { return inl(p); });
}
EXPORT_SYMBOL(ioread32);

unsigned int ioread32be(void __iomem *addr)
{
    return io_cond<unsigned int>(addr, "return pio_read32be(port)", 0xffffffff,
                                 [](void __iomem *a) { return swab32(readl(a)); },
                                 [](u16 p) { return swab32(inl(p)); });
}
EXPORT_SYMBOL(ioread32be);

void iowrite8(u8 val, void __iomem *addr)
{
    io_cond_void(addr, "outb(val,port)", [&](void __iomem *a) { writeb(val, a); }, [&](u16 p) { outb(val, p); });
}
EXPORT_SYMBOL(iowrite8);

void iowrite16(u16 val, void __iomem *addr)
{
    io_cond_void(addr, "outw(val,port)", [&](void __iomem *a) { writew(val, a); }, [&](u16 p) { outw(val, p); });
}
EXPORT_SYMBOL(iowrite16);

void iowrite16be(u16 val, void __iomem *addr)
{
    io_cond_void(addr, "pio_write16be(val,port)", [&](void __iomem *a) { writew(swab16(val), a); },
                 [&](u16 p) { outw(swab16(val), p); });
}
EXPORT_SYMBOL(iowrite16be);

void iowrite32(u32 val, void __iomem *addr)
{
    io_cond_void(addr, "outl(val,port)", [&](void __iomem *a) { writel(val, a); }, [&](u16 p) { outl(val, p); });
}
EXPORT_SYMBOL(iowrite32);

void iowrite32be(u32 val, void __iomem *addr)
{
    io_cond_void(addr, "pio_write32be(val,port)", [&](void __iomem *a) { writel(swab32(val), a); },
                 [&](u16 p) { outl(swab32(val), p); });
}
EXPORT_SYMBOL(iowrite32be);

void ioread8_rep(void __iomem *addr, void *dst, unsigned long count)
{
    io_cond_void(addr, "insb(port,dst,count)", [&](void __iomem *a) { mmio_read_rep<u8>(a, dst, count); },
                 [&](u16 p) { insb(p, dst, count); });
}
EXPORT_SYMBOL(ioread8_rep);

void ioread16_rep(void __iomem *addr, void *dst, unsigned long count)
{
    io_cond_void(addr, "insw(port,dst,count)", [&](void __iomem *a) { mmio_read_rep<u16>(a, dst, count); },
                 [&](u16 p) { insw(p, dst, count); });
}
EXPORT_SYMBOL(ioread16_rep);

void ioread32_rep(void __iomem *addr, void *dst, unsigned long count)
{
    io_cond_void(addr, "insl(port,dst,count)", [&](void __iomem *a) { mmio_read_rep<u32>(a, dst, count); },
                 [&](u16 p) { insl(p, dst, count); });
}
EXPORT_SYMBOL(ioread32_rep);

void iowrite8_rep(void __iomem *addr, const void *src, unsigned long count)
{
    io_cond_void(addr, "outsb(port, src, count)", [&](void __iomem *a) { mmio_write_rep<u8>(a, src, count); },
                 [&](u16 p) { outsb(p, src, count); });
}
EXPORT_SYMBOL(iowrite8_rep);

void iowrite16_rep(void __iomem *addr, const void *src, unsigned long count)
{
    io_cond_void(addr, "outsw(port, src, count)", [&](void __iomem *a) { mmio_write_rep<u16>(a, src, count); },
                 [&](u16 p) { outsw(p, src, count); });
}
EXPORT_SYMBOL(iowrite16_rep);

void iowrite32_rep(void __iomem *addr, const void *src, unsigned long count)
{
    io_cond_void(addr, "outsl(port, src,count)", [&](void __iomem *a) { mmio_write_rep<u32>(a, src, count); },
                 [&](u16 p) { outsl(p, src, count); });
}
EXPORT_SYMBOL(iowrite32_rep);

void __iomem *ioport_map(unsigned long port, unsigned int)
{
    if (port > PIO_MASK)
        return nullptr;
    return (void __iomem *)(port + PIO_OFFSET);
}
EXPORT_SYMBOL(ioport_map);

void ioport_unmap(void __iomem *) {}
EXPORT_SYMBOL(ioport_unmap);

void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen)
{
    resource_size_t start = pci_resource_start(dev, bar);
    resource_size_t len = pci_resource_len(dev, bar);
    unsigned long flags = pci_resource_flags(dev, bar);
    if (!start || !len)
        return nullptr;
    if (maxlen && len > maxlen)
        len = maxlen;
    if (flags & IORESOURCE_IO)
        return ioport_map((unsigned long)start, (unsigned int)len);
    // Cacheable or not, a BAR is mapped uncached: this processor's cached
    // remapping is the same operation.
    if (flags & IORESOURCE_MEM)
        return ioremap_nocache(start, (unsigned long)len);
    return nullptr;
}
EXPORT_SYMBOL(pci_iomap);

void pci_iounmap(struct pci_dev *, void __iomem *addr)
{
    io_cond_void(addr, "", [](void __iomem *a) { iounmap(a); }, [](u16) {});
}
EXPORT_SYMBOL(pci_iounmap);

void __iowrite32_copy(void __iomem *to, const void *from, size_t count)
{
    volatile u32 __iomem *dst = static_cast<volatile u32 __iomem *>(to);
    const u32 *src = static_cast<const u32 *>(from);
    for (size_t i = 0; i < count; i++)
        dst[i] = src[i];
}
EXPORT_SYMBOL(__iowrite32_copy);

void __iowrite64_copy(void __iomem *to, const void *from, size_t count)
{
    // No 64-bit store reaches a device from this processor's integer unit.
    __iowrite32_copy(to, from, count * 2);
}
EXPORT_SYMBOL(__iowrite64_copy);

int check_signature(const volatile void __iomem *io_addr, const unsigned char *signature, int length)
{
    const volatile u8 __iomem *p = static_cast<const volatile u8 __iomem *>(io_addr);
    for (int i = 0; i < length; i++)
        if (p[i] != signature[i])
            return 0;
    return 1;
}
EXPORT_SYMBOL(check_signature);

} // extern "C"
