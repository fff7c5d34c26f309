// Configuration access and interrupt routing through the PCI BIOS, reached
// by 32-bit far calls found through the BIOS32 Service Directory.
//
// Firmware code must not see an interrupt: the root domain's masking is
// only virtual, so every far call runs with the processor's interrupts
// hard-disabled around it, not merely with the root stage stalled.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/mm.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/x86/cacheflush.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/page.h>
#include <tovix/x86/pci.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/segment.h>

#include "raw_args.h"

extern "C" {
int pci_bios_present;
}

// The routing table as the BIOS returns it: a header the caller zeroes and
// fills, then the slot entries (Part of the routing code's own header).
struct irq_routing_table_bios_header {
    u32 signature;
    u16 version;
    u16 size;
    u8 rtr_bus, rtr_devfn;
    u16 exclusive_irqs;
    u16 rtr_vendor, rtr_device;
    u32 miniport_data;
    u8 rfu[11];
    u8 checksum;
};
static_assert(sizeof(irq_routing_table_bios_header) == 32);

namespace {

constexpr u32 PCI_SERVICE = ('$' << 0) + ('P' << 8) + ('C' << 16) + ('I' << 24);
constexpr u32 PCI_SIGNATURE = ('P' << 0) + ('C' << 8) + ('I' << 16) + (' ' << 24);

constexpr u16 PCIBIOS_PCI_BIOS_PRESENT = 0xb101;
constexpr u16 PCIBIOS_READ_CONFIG_BYTE = 0xb108;
constexpr u16 PCIBIOS_READ_CONFIG_WORD = 0xb109;
constexpr u16 PCIBIOS_READ_CONFIG_DWORD = 0xb10a;
constexpr u16 PCIBIOS_WRITE_CONFIG_BYTE = 0xb10b;
constexpr u16 PCIBIOS_WRITE_CONFIG_WORD = 0xb10c;
constexpr u16 PCIBIOS_WRITE_CONFIG_DWORD = 0xb10d;
constexpr u16 PCIBIOS_GET_ROUTING_OPTIONS = 0xb10e;
constexpr u16 PCIBIOS_SET_PCI_HW_INT = 0xb10f;

struct bios32_header {
    u32 signature;
    u32 entry;
    u8 revision;
    u8 length;
    u8 checksum;
    u8 reserved[5];
} __attribute__((packed));
static_assert(sizeof(bios32_header) == 16);

// A far pointer for lcall: offset, then the (flat) kernel code selector.
struct far_pointer {
    unsigned long address;
    unsigned short segment;
} __attribute__((packed));

far_pointer bios32_indirect = {0, __KERNEL_CS};
far_pointer pci_indirect = {0, __KERNEL_CS};
unsigned long bios32_entry;

unsigned long bios32_service(unsigned long service)
{
    unsigned char return_code;
    unsigned long address, length, entry;
    unsigned long flags = hard_local_irq_save();
    __asm__ __volatile__("lcall *(%%edi); cld"
                         : "=a"(return_code), "=b"(address), "=c"(length), "=d"(entry)
                         : "0"(service), "1"(0), "D"(&bios32_indirect)
                         : "memory");
    hard_local_irq_restore(flags);
    switch (return_code) {
    case 0:
        return address + entry;
    case 0x80:
        pr_warn("bios32_service(0x%lx): not present\n", service);
        return 0;
    default:
        pr_warn("bios32_service(0x%lx): returned 0x%x -- BIOS bug!\n", service, return_code);
        return 0;
    }
}

int check_pcibios(void)
{
    unsigned long pcibios_entry = bios32_service(PCI_SERVICE);
    if (!pcibios_entry)
        return 0;
    pci_indirect.address = pcibios_entry + PAGE_OFFSET;
    u32 signature, eax, ebx, ecx;
    unsigned long flags = hard_local_irq_save();
    __asm__ __volatile__("lcall *(%%edi); cld\n\t"
                         "jc 1f\n\t"
                         "xor %%ah, %%ah\n"
                         "1:"
                         : "=d"(signature), "=a"(eax), "=b"(ebx), "=c"(ecx)
                         : "1"(PCIBIOS_PCI_BIOS_PRESENT), "D"(&pci_indirect)
                         : "memory", "cc");
    hard_local_irq_restore(flags);
    unsigned int status = (eax >> 8) & 0xff;
    unsigned int hw_mech = eax & 0xff;
    unsigned int major_ver = (ebx >> 8) & 0xff;
    unsigned int minor_ver = ebx & 0xff;
    if (pcibios_last_bus < 0)
        pcibios_last_bus = (int)(ecx & 0xff);
    if (!status && signature == PCI_SIGNATURE) {
        pr_info("PCI: PCI BIOS revision %x.%02x entry at 0x%lx, last bus=%d\n", major_ver, minor_ver, pcibios_entry,
                pcibios_last_bus);
        if (!(hw_mech & 1))
            pci_probe &= ~PCI_PROBE_CONF1;
        if (!(hw_mech & 2))
            pci_probe &= ~PCI_PROBE_CONF2;
        return 1;
    }
    pr_err("PCI: BIOS BUG #%x[%08x] found\n", status, signature);
    return 0;
}

int pci_bios_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
    WARN_ON(seg);
    if (!value || !pci_raw_reaches(bus, devfn, reg, 255))
        return -EINVAL;
    u32 result = 0;
    unsigned long status = 0;
    u16 number;
    switch (len) {
    case 1:
        number = PCIBIOS_READ_CONFIG_BYTE;
        break;
    case 2:
        number = PCIBIOS_READ_CONFIG_WORD;
        break;
    case 4:
        number = PCIBIOS_READ_CONFIG_DWORD;
        break;
    default:
        return 0;
    }
    unsigned long bx = (bus << 8) | devfn;
    unsigned long flags;
    raw_spin_lock_irqsave(&pci_config_lock, flags);
    unsigned long hard = hard_local_irq_save();
    __asm__ __volatile__("lcall *(%%esi); cld\n\t"
                         "jc 1f\n\t"
                         "xor %%ah, %%ah\n"
                         "1:"
                         : "=c"(result), "=a"(status)
                         : "1"(number), "b"(bx), "D"((long)reg), "S"(&pci_indirect)
                         : "memory", "cc");
    hard_local_irq_restore(hard);
    raw_spin_unlock_irqrestore(&pci_config_lock, flags);
    switch (len) {
    case 1:
        *value = result & 0xff;
        break;
    case 2:
        *value = result & 0xffff;
        break;
    default:
        *value = result;
    }
    return (int)((status >> 8) & 0xff);
}

int pci_bios_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
    WARN_ON(seg);
    if (!pci_raw_reaches(bus, devfn, reg, 255))
        return -EINVAL;
    unsigned long status = 0;
    u16 number;
    switch (len) {
    case 1:
        number = PCIBIOS_WRITE_CONFIG_BYTE;
        value &= 0xff;
        break;
    case 2:
        number = PCIBIOS_WRITE_CONFIG_WORD;
        value &= 0xffff;
        break;
    case 4:
        number = PCIBIOS_WRITE_CONFIG_DWORD;
        break;
    default:
        return 0;
    }
    unsigned long bx = (bus << 8) | devfn;
    unsigned long flags;
    raw_spin_lock_irqsave(&pci_config_lock, flags);
    unsigned long hard = hard_local_irq_save();
    __asm__ __volatile__("lcall *(%%esi); cld\n\t"
                         "jc 1f\n\t"
                         "xor %%ah, %%ah\n"
                         "1:"
                         : "=a"(status)
                         : "0"(number), "c"(value), "b"(bx), "D"((long)reg), "S"(&pci_indirect)
                         : "memory", "cc");
    hard_local_irq_restore(hard);
    raw_spin_unlock_irqrestore(&pci_config_lock, flags);
    return (int)((status >> 8) & 0xff);
}

const struct pci_raw_ops *pci_find_bios(void)
{
    // The BIOS32 Service Directory sits on a paragraph boundary in the BIOS area.
    for (unsigned long phys = 0xe0000; phys <= 0xffff0; phys += 16) {
        auto *check = static_cast<const bios32_header *>(__va(phys));
        if (check->signature != ('_' + ('3' << 8) + ('2' << 16) + ('_' << 24)))
            continue;
        unsigned int length = check->length * 16u;
        if (!length)
            continue;
        u8 sum = 0;
        const u8 *bytes = reinterpret_cast<const u8 *>(check);
        for (unsigned int i = 0; i < length; i++)
            sum = (u8)(sum + bytes[i]);
        if (sum != 0)
            continue;
        if (check->revision != 0) {
            pr_warn("PCI: unsupported BIOS32 revision %d at 0x%p\n", check->revision, check);
            continue;
        }
        if (check->entry >= 0x100000) {
            pr_warn("PCI: BIOS32 entry (0x%p) in high memory, cannot use.\n", (void *)(unsigned long)check->entry);
            return nullptr;
        }
        bios32_entry = check->entry;
        bios32_indirect.address = bios32_entry + PAGE_OFFSET;
        pcibios_enabled = 1;
        set_memory_x(PAGE_OFFSET + 0xa0000, (0x100000 - 0xa0000) >> PAGE_SHIFT);
        if (boot_cpu_has(X86_FEATURE_NX))
            pr_info("PCI : PCI BIOS area is rw and x. Use pci=nobios if you want it NX.\n");
        if (check_pcibios())
            return &pci_bios_access;
        return nullptr;
    }
    return nullptr;
}

} // namespace

extern "C" {

#ifdef CONFIG_KTEST
// A kernel case points the PCI BIOS's entry at a stub of its own, which
// sees the processor's flags inside the far call; answers the entry it
// replaces.
unsigned long ktest_swap_pcibios_entry(unsigned long entry)
{
    unsigned long old = pci_indirect.address;
    pci_indirect.address = entry;
    return old;
}
#endif

const struct pci_raw_ops pci_bios_access = {
    .read = pci_bios_read,
    .write = pci_bios_write,
};

void pci_pcbios_init(void)
{
    if ((pci_probe & PCI_PROBE_BIOS) && ((raw_pci_ops = pci_find_bios()))) {
        pci_bios_present = 1;
    }
}

struct irq_routing_table *pcibios_get_irq_routing_table(void)
{
    struct irq_routing_options {
        u16 size;
        u32 buffer; // offset, then the data segment
        u16 segment;
    } __attribute__((packed)) opt;
    if (!pci_bios_present)
        return nullptr;
    unsigned long page = __get_free_page(GFP_KERNEL_CTX);
    if (!page)
        return nullptr;
    opt.buffer = (u32)page;
    opt.size = PAGE_SIZE;
    opt.segment = __KERNEL_DS;
    unsigned long ret, map;
    unsigned long flags = hard_local_irq_save();
    __asm__ __volatile__("push %%es\n\t"
                         "push %%ds\n\t"
                         "pop  %%es\n\t"
                         "lcall *(%%esi); cld\n\t"
                         "pop %%es\n\t"
                         "jc 1f\n\t"
                         "xor %%ah, %%ah\n"
                         "1:"
                         : "=a"(ret), "=b"(map), "=m"(opt)
                         : "0"(PCIBIOS_GET_ROUTING_OPTIONS), "1"(0), "D"((long)&opt), "S"(&pci_indirect), "m"(opt)
                         : "memory", "cc");
    hard_local_irq_restore(flags);
    struct irq_routing_table *rt = nullptr;
    if (ret & 0xff00) {
        pr_err("PCI: Error %02x when fetching IRQ routing table.\n", (unsigned int)((ret >> 8) & 0xff));
    } else if (opt.size) {
        auto *hdr = static_cast<irq_routing_table_bios_header *>(kmalloc(sizeof(irq_routing_table_bios_header) + opt.size,
                                                                         GFP_KERNEL_CTX));
        if (hdr) {
            memset(hdr, 0, sizeof(*hdr));
            hdr->size = (u16)(opt.size + sizeof(*hdr));
            hdr->exclusive_irqs = (u16)map;
            memcpy(hdr + 1, reinterpret_cast<void *>(page), opt.size);
            pr_info("PCI: Using BIOS Interrupt Routing Table\n");
            rt = reinterpret_cast<struct irq_routing_table *>(hdr);
        }
    }
    free_page(page);
    return rt;
}

int pcibios_set_irq_routing(struct pci_dev *dev, int pin, int irq)
{
    unsigned long ret;
    unsigned long flags = hard_local_irq_save();
    __asm__ __volatile__("lcall *(%%esi); cld\n\t"
                         "jc 1f\n\t"
                         "xor %%ah, %%ah\n"
                         "1:"
                         : "=a"(ret)
                         : "0"(PCIBIOS_SET_PCI_HW_INT), "b"((dev->bus->number << 8) | dev->devfn),
                           "c"((irq << 8) | (pin + 10)), "S"(&pci_indirect)
                         : "memory", "cc");
    hard_local_irq_restore(flags);
    return !(ret & 0xff00);
}

} // extern "C"
