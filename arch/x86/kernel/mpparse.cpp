// The MP configuration at start-up: finding the firmware's floating
// pointer (and keeping it and its table away from the boot allocator),
// then registering the processors, buses, I/O APICs and interrupt sources
// it describes, or those of one of the standard default configurations.
// The ACPI tables, when they describe the processors and I/O APICs, take
// precedence; this is the path for machines without them (or "acpi=off").
#include <tovix/bitops.h>
#include <tovix/bootmem.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/memblock.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/e820.h>
#include <tovix/x86/early_ioremap.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/mpspec.h>
#include <tovix/x86/page.h>
#include <tovix/x86/x86_init.h>

extern "C" {

const struct mpf_intel *mpf_found;
unsigned long mpf_base;
int smp_found_config;
int pic_mode;
int mp_bus_id_to_type[MAX_MP_BUSSES];
bitmap_word mp_bus_not_pci[BITS_TO_LONGS(MAX_MP_BUSSES)];
int enable_update_mptable;
struct mpc_intsrc mp_pci_irqs[MAX_IRQ_SOURCES];
int mp_pci_irq_entries;

} // extern "C"

namespace {

// The BIOS data area's words: the EBDA's segment and the KiB of base
// memory.
constexpr unsigned long BDA_EBDA_SEGMENT = 0x40e;
constexpr unsigned long BDA_BASE_MEM_KB = 0x413;

constexpr int MP_ISA_BUS = 0;

// "alloc_mptable": room for a corrected copy, reserved at start-up.
int alloc_mptable;
unsigned long mpc_new_length = 4096;
u64 mpc_new_phys;

// The MADT described the local APICs, resp. the I/O APICs.
bool madt_lapic() { return acpi_lapic; }
bool madt_ioapic() { return acpi_ioapic; }

u16 read_bda_word(unsigned long off) { return *static_cast<const volatile u16 *>(__va(off)); }

// Keeps the table away from the boot allocator: it is read again at the
// end of the architecture set-up.
void __init reserve_mpc(unsigned long phys)
{
    struct mpc_table *hdr = static_cast<struct mpc_table *>(early_memremap(phys, sizeof(*hdr)));
    if (!hdr)
        return;
    unsigned long len = hdr->length;
    bool ok = memcmp(hdr->signature, MPC_SIGNATURE, 4) == 0;
    early_iounmap(hdr, sizeof(*hdr));
    if (!ok || len < sizeof(struct mpc_table))
        return;
    memblock_reserve(phys, len);
}

// The floating pointer lies on a 16-byte boundary somewhere in
// [base, base + length), all of it in the first MiB.
bool __init smp_scan_config(unsigned long base, unsigned long length)
{
    apic_printk(APIC_VERBOSE, "Scan for SMP in [mem %#010lx-%#010lx]\n", base, base + length - 1);
    for (unsigned long p = base; p + sizeof(struct mpf_intel) <= base + length; p += 16) {
        const struct mpf_intel *mpf = static_cast<const struct mpf_intel *>(__va(p));
        if (!mpf_valid(mpf))
            continue;
        smp_found_config = 1;
        mpf_found = mpf;
        mpf_base = p;
        pr_info("found SMP MP-table at [mem %#010lx-%#010lx] mapped at [%p]\n", p,
                p + sizeof(struct mpf_intel) - 1, static_cast<const void *>(mpf));
        memblock_reserve(p, sizeof(struct mpf_intel));
        if (mpf->physptr)
            reserve_mpc(mpf->physptr);
        return true;
    }
    return false;
}

// ---- registration of what the table describes

void __init mp_register_cpu(void *, const struct mpc_cpu *m)
{
    if (!(m->cpuflag & CPU_ENABLED)) {
        disabled_cpus++;
        return;
    }
    struct mpc_cpu copy = *m;
    int apicid = x86_init.mpparse.mpc_apic_id(&copy);
    bool bsp = m->cpuflag & CPU_BOOTPROCESSOR;
    pr_info("Processor #%d%s\n", m->apicid, bsp ? " (Bootup-CPU)" : "");
    if (bsp)
        boot_cpu_physical_apicid = apicid;
    generic_processor_info(apicid, m->apicver);
}

void __init mp_register_bus(void *, const struct mpc_bus *m)
{
    char name[7];
    struct mpc_bus copy = *m;
    x86_init.mpparse.mpc_oem_bus_info(&copy, name);
    if (strcmp(name, "ISA") == 0 || strcmp(name, "EISA") == 0 || strcmp(name, "MCA") == 0) {
        set_bit(m->busid, mp_bus_not_pci);
        mp_bus_id_to_type[m->busid] = strcmp(name, "EISA") == 0 ? MP_BUS_EISA : MP_BUS_ISA;
    } else if (strcmp(name, "PCI") == 0) {
        if (x86_init.mpparse.mpc_oem_pci_bus)
            x86_init.mpparse.mpc_oem_pci_bus(&copy);
        clear_bit(m->busid, mp_bus_not_pci);
        mp_bus_id_to_type[m->busid] = MP_BUS_PCI;
    } else {
        pr_warn("Unknown bustype %s - ignoring\n", name);
    }
}

void __init mp_register_ioapic_entry(void *, const struct mpc_ioapic *m)
{
    if (m->flags & MPC_APIC_USABLE)
        mp_register_ioapic(m->apicid, m->apicaddr, gsi_top);
}

void __init mp_register_intsrc(void *, const struct mpc_intsrc *m)
{
    struct mpc_intsrc copy = *m;
    mp_save_irq(&copy);
}

void __init mp_register_lintsrc(void *, const struct mpc_lintsrc *m)
{
    apic_printk(APIC_VERBOSE, "Lint: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC LINT %02x\n",
                m->irqtype, m->irqflag & 3, (m->irqflag >> 2) & 3, m->srcbusid, m->srcbusirq, m->destapic,
                m->destapiclint);
}

struct mpc_sink register_sink(bool cpus, bool ioapics_too)
{
    struct mpc_sink s = {};
    s.cpu = cpus ? mp_register_cpu : nullptr;
    s.bus = mp_register_bus;
    s.ioapic = ioapics_too ? mp_register_ioapic_entry : nullptr;
    s.intsrc = ioapics_too ? mp_register_intsrc : nullptr;
    s.lintsrc = mp_register_lintsrc;
    return s;
}

// Counts the entries as they go by, for the platform's record hook.
struct counting_ctx {
    const struct mpc_sink *inner;
    unsigned int n;
    unsigned int ints;
};

template <typename T> void count_then(void *ctx, const T *m, void (*mpc_sink::*slot)(void *, const T *))
{
    counting_ctx *c = static_cast<counting_ctx *>(ctx);
    x86_init.mpparse.mpc_record(c->n++);
    if (c->inner->*slot)
        (c->inner->*slot)(c->inner->ctx, m);
}

void c_cpu(void *ctx, const struct mpc_cpu *m) { count_then(ctx, m, &mpc_sink::cpu); }
void c_bus(void *ctx, const struct mpc_bus *m) { count_then(ctx, m, &mpc_sink::bus); }
void c_ioapic(void *ctx, const struct mpc_ioapic *m) { count_then(ctx, m, &mpc_sink::ioapic); }
void c_intsrc(void *ctx, const struct mpc_intsrc *m)
{
    static_cast<counting_ctx *>(ctx)->ints++;
    count_then(ctx, m, &mpc_sink::intsrc);
}
void c_lintsrc(void *ctx, const struct mpc_lintsrc *m) { count_then(ctx, m, &mpc_sink::lintsrc); }

// The ISA interrupts of the default configurations, also used when a
// table lists none: the 8259's output on pin 0, IRQ 0 (the timer) on pin
// 2, IRQ n on pin n otherwise.  Configuration 2's chipset wires neither
// the timer nor IRQ 13 to the I/O APIC.
void default_isa_intsrc(const struct mpc_sink *sink, int mpc_default_type, int ioapic_id, int isa_bus)
{
    struct mpc_intsrc m = {};
    m.type = MP_INTSRC;
    m.irqflag = MP_IRQTRIG_DEFAULT | MP_IRQPOL_DEFAULT;
    m.srcbus = (unsigned char)isa_bus;
    m.dstapic = (unsigned char)ioapic_id;

    m.irqtype = mp_ExtINT;
    m.srcbusirq = 0;
    m.dstirq = 0;
    sink->intsrc(sink->ctx, &m);

    m.irqtype = mp_INT;
    for (int i = 0; i < 16; i++) {
        if (i == 2)
            continue; // the cascade: pin 2 carries the timer
        if (mpc_default_type == 2 && (i == 0 || i == 13))
            continue;
        m.srcbusirq = (unsigned char)i;
        m.dstirq = (unsigned char)(i ? i : 2);
        sink->intsrc(sink->ctx, &m);
    }
}

// The MP standard's default configurations 1-7: two processors (APIC IDs
// 0 and 1), one I/O APIC (ID 2 at 0xfec00000), the ISA interrupts, ExtINT
// on every LINT0 and NMI on every LINT1.  1-4 have external 82489DX
// APICs, 5-7 integrated ones; 5-7 add a PCI bus.
void construct_default_configuration(const struct mpc_sink *sink, int type)
{
    static const char *const bus_names[8] = {"", "ISA   ", "EISA  ", "EISA  ", "MCA   ",
                                             "ISA   ", "EISA  ", "MCA   "};
    if (type < 1 || type > 7) {
        pr_err("???\nUnknown standard configuration %d\n", type);
        return;
    }
    unsigned char ver = type > 4 ? 0x10 : 0x01;

    if (sink->cpu) {
        struct mpc_cpu cpu = {};
        cpu.type = MP_PROCESSOR;
        cpu.apicver = ver;
        cpu.cpuflag = CPU_ENABLED | CPU_BOOTPROCESSOR;
        for (int i = 0; i < 2; i++) {
            cpu.apicid = (unsigned char)i;
            sink->cpu(sink->ctx, &cpu);
            cpu.cpuflag = CPU_ENABLED;
        }
    }

    struct mpc_bus bus = {};
    bus.type = MP_BUS;
    bus.busid = 0;
    memcpy(bus.bustype, bus_names[type], 6);
    if (sink->bus)
        sink->bus(sink->ctx, &bus);
    if (type > 4) {
        bus.busid = 1;
        memcpy(bus.bustype, "PCI   ", 6);
        if (sink->bus)
            sink->bus(sink->ctx, &bus);
    }

    if (sink->ioapic) {
        struct mpc_ioapic io = {};
        io.type = MP_IOAPIC;
        io.apicid = 2;
        io.apicver = ver;
        io.flags = MPC_APIC_USABLE;
        io.apicaddr = 0xfec00000u;
        sink->ioapic(sink->ctx, &io);
    }
    if (sink->intsrc)
        default_isa_intsrc(sink, type, 2, MP_ISA_BUS);

    if (sink->lintsrc) {
        struct mpc_lintsrc l = {};
        l.type = MP_LINTSRC;
        l.srcbusid = MP_ISA_BUS;
        l.destapic = MP_APIC_ALL;
        l.irqtype = mp_ExtINT;
        l.destapiclint = 0;
        sink->lintsrc(sink->ctx, &l);
        l.irqtype = mp_NMI;
        l.destapiclint = 1;
        sink->lintsrc(sink->ctx, &l);
    }
}

const char *mpc_error(int err)
{
    switch (err) {
    case MPC_BAD_SIGNATURE:
        return "bad signature";
    case MPC_BAD_LENGTH:
        return "bad length";
    case MPC_BAD_CHECKSUM:
        return "checksum error";
    case MPC_BAD_VERSION:
        return "bad table version";
    case MPC_NO_LAPIC:
        return "null local APIC address";
    case MPC_BAD_ENTRY:
        return "entry past the table's end";
    case MPC_UNKNOWN_ENTRY:
        return "unknown entry type";
    case MPC_NO_ROOM:
        return "no room";
    default:
        return "error";
    }
}

// Reads the table at phys; answers whether it was usable.
bool __init smp_read_mpc(unsigned long phys, bool early)
{
    struct mpc_table *hdr = static_cast<struct mpc_table *>(early_memremap(phys, sizeof(*hdr)));
    if (!hdr)
        return false;
    unsigned long len = hdr->length;
    early_iounmap(hdr, sizeof(*hdr));
    if (len < sizeof(struct mpc_table))
        len = sizeof(struct mpc_table);

    struct mpc_table *mpc = static_cast<struct mpc_table *>(early_memremap(phys, len));
    if (!mpc)
        return false;

    bool ok = true;
    int err = mpc_parse(mpc, len, nullptr);
    if (err) {
        pr_err("MPTABLE: %s (signature [%.4s], revision %d)\n", mpc_error(err), mpc->signature, mpc->spec);
        ok = false;
    } else if (early) {
        if (!madt_lapic())
            register_lapic_address(mpc->lapic);
    } else {
        pr_info("MPTABLE: OEM ID: %.8s\n", mpc->oem);
        pr_info("MPTABLE: Product ID: %.12s\n", mpc->productid);
        pr_info("MPTABLE: APIC at: 0x%X\n", mpc->lapic);
        if (!madt_lapic() && !mp_lapic_addr)
            register_lapic_address(mpc->lapic);
        x86_init.mpparse.smp_read_mpc_oem(mpc);

        struct mpc_sink inner = register_sink(!madt_lapic(), !madt_ioapic());
        counting_ctx c = {&inner, 0, 0};
        struct mpc_sink outer = {&c, c_cpu, c_bus, c_ioapic, c_intsrc, c_lintsrc};
        err = mpc_parse(mpc, len, &outer);
        if (err) {
            pr_err("MPTABLE: %s after %u entries\n", mpc_error(err), c.n);
            ok = false;
        } else if (!c.ints && !madt_ioapic() && nr_ioapics) {
            // I/O APICs but no word on their inputs: the standard wiring.
            pr_err("BIOS bug, no explicit IRQ entries, using default mptable. (tell your hw vendor)\n");
            int isa = 0;
            while (isa < MAX_MP_BUSSES && !test_bit(isa, mp_bus_not_pci))
                isa++;
            default_isa_intsrc(&inner, 1, mpc_ioapic_id(0), isa < MAX_MP_BUSSES ? isa : MP_ISA_BUS);
        }
    }
    early_iounmap(mpc, len);
    return ok;
}

int __init parse_alloc_mptable(char *arg)
{
    enable_update_mptable = 1;
    alloc_mptable = 1;
    if (!arg)
        return 0;
    unsigned long size;
    if (kstrtoul(arg, 0, &size))
        return -EINVAL;
    mpc_new_length = size;
    return 0;
}

int __init parse_update_mptable(char *)
{
    enable_update_mptable = 1;
    return 0;
}

} // namespace
early_param("alloc_mptable", parse_alloc_mptable);
early_param("update_mptable", parse_update_mptable);

extern "C" {

void __init default_find_smp_config(void)
{
    // The first KiB of the EBDA, the last KiB of base memory, then the
    // BIOS ROM.
    unsigned long ebda = (unsigned long)read_bda_word(BDA_EBDA_SEGMENT) << 4;
    if (ebda && ebda < 0x100000 - 0x400 && smp_scan_config(ebda, 0x400))
        return;
    unsigned long base_kb = read_bda_word(BDA_BASE_MEM_KB);
    if (base_kb >= 1 && base_kb <= 640 && smp_scan_config((base_kb - 1) << 10, 0x400))
        return;
    if (smp_scan_config(0xf0000, 0x10000))
        return;
}

void __init default_get_smp_config(unsigned int early)
{
    const struct mpf_intel *mpf = mpf_found;
    if (!mpf)
        return;
    if (madt_lapic() && early)
        return;
    // The MADT said everything already.
    if (madt_lapic() && madt_ioapic())
        return;

    if (!early) {
        pr_info("Intel MultiProcessor Specification v1.%d\n", mpf->specification);
        if (mpf->feature2 & (1u << 7)) {
            pr_info("    IMCR and PIC compatibility mode.\n");
            pic_mode = 1;
        } else {
            pr_info("    Virtual Wire compatibility mode.\n");
            pic_mode = 0;
        }
    }

    if (mpf->feature1) {
        if (early) {
            // Local APIC at the default place.
            if (!madt_lapic())
                register_lapic_address(APIC_DEFAULT_PHYS_BASE);
            return;
        }
        pr_info("Default MP configuration #%d\n", mpf->feature1);
        if (!madt_lapic() && !mp_lapic_addr)
            register_lapic_address(APIC_DEFAULT_PHYS_BASE);
        struct mpc_sink sink = register_sink(!madt_lapic(), !madt_ioapic());
        construct_default_configuration(&sink, mpf->feature1);
    } else if (mpf->physptr) {
        if (!smp_read_mpc(mpf->physptr, early)) {
            smp_found_config = 0;
            pr_err("BIOS bug, MP table errors detected!...\n");
            pr_err("... disabling SMP support. (tell your hw vendor)\n");
            return;
        }
        if (early)
            return;
    } else {
        pr_err("MP floating pointer names neither a table nor a default configuration\n");
        smp_found_config = 0;
        return;
    }

    if (!early)
        pr_info("Processors: %d\n", num_processors);
}

void mpc_default_configuration(const struct mpc_sink *sink, int type)
{
    construct_default_configuration(sink, type);
}

int default_mpc_apic_id(struct mpc_cpu *m) { return m->apicid; }

// Nothing to read in an OEM table on a PC.
void default_smp_read_mpc_oem(struct mpc_table *) {}

// The bus type without its padding blanks.
void default_mpc_oem_bus_info(struct mpc_bus *m, char *name)
{
    memcpy(name, m->bustype, 6);
    name[6] = 0;
    for (int i = 5; i >= 0 && name[i] == ' '; i--)
        name[i] = 0;
    apic_printk(APIC_VERBOSE, "Bus #%d is %s\n", m->busid, name);
}

void mp_save_pci_irq(const struct mpc_intsrc *m)
{
    for (int i = 0; i < mp_pci_irq_entries; i++)
        if (memcmp(&mp_pci_irqs[i], m, sizeof(*m)) == 0)
            return;
    if (mp_pci_irq_entries < MAX_IRQ_SOURCES)
        mp_pci_irqs[mp_pci_irq_entries++] = *m;
}

void __init early_reserve_e820_mpc_new(void)
{
    if (enable_update_mptable && alloc_mptable)
        mpc_new_phys = early_reserve_e820(mpc_new_length, 4);
}

} // extern "C"

namespace {

// Copies len bytes to dst and reads them back: the firmware's area may be
// write-protected, and such writes vanish without a fault.
bool write_checked(void *dst, const void *src, unsigned long len)
{
    memcpy(dst, src, len);
    return memcmp(dst, src, len) == 0;
}

// The firmware's table, corrected with the interrupt entries of the PCI
// functions as they were routed (a later kernel started without the
// firmware reads it): in place when it fits there, else in the area
// "alloc_mptable" reserved, with the floating pointer moved to it.
int __init update_mp_table(void)
{
    if (!enable_update_mptable || !mpf_found)
        return 0;
    struct mpf_intel *mpf = const_cast<struct mpf_intel *>(mpf_found);
    if (!mpf->physptr) {
        pr_info("MPTABLE: a default configuration has no table to update\n");
        return 0;
    }
    if (mpf->physptr >= (max_low_pfn << PAGE_SHIFT)) {
        pr_err("MPTABLE: table at %#x lies beyond the direct mapping, not updated\n", mpf->physptr);
        return 0;
    }
    auto *mpc = static_cast<unsigned char *>(__va(mpf->physptr));
    const struct mpc_table *hdr = reinterpret_cast<const struct mpc_table *>(mpc);
    unsigned long old_len = (unsigned long)hdr->length + hdr->extended_length;
    unsigned long room = old_len + (unsigned long)mp_pci_irq_entries * sizeof(struct mpc_intsrc);
    auto *buf = static_cast<unsigned char *>(kmalloc(room, GFP_KERNEL_CTX));
    if (!buf)
        return -ENOMEM;

    long len = mpc_update_pci_intsrc(mpc, old_len, buf, room, mp_pci_irqs, mp_pci_irq_entries);
    if (len < 0) {
        pr_err("MPTABLE: %s, not updated\n", mpc_error((int)len));
    } else if ((unsigned long)len <= old_len && write_checked(mpc, buf, (unsigned long)len)) {
        pr_info("MPTABLE: updated in place at %#x: %d PCI interrupt entries\n", mpf->physptr, mp_pci_irq_entries);
    } else if (mpc_new_phys && (unsigned long)len <= mpc_new_length && mpc_new_phys < (max_low_pfn << PAGE_SHIFT)) {
        struct mpf_intel moved = *mpf;
        moved.physptr = (unsigned int)mpc_new_phys;
        moved.checksum = 0;
        moved.checksum = (unsigned char)(0 - mpf_checksum(&moved, sizeof(moved)));
        if (write_checked(__va(mpc_new_phys), buf, (unsigned long)len) && write_checked(mpf, &moved, sizeof(moved)))
            pr_info("MPTABLE: updated copy at %#llx: %d PCI interrupt entries\n", (unsigned long long)mpc_new_phys,
                    mp_pci_irq_entries);
        else
            pr_err("MPTABLE: the floating pointer at %#lx is read-only, not updated\n", mpf_base);
    } else {
        pr_err("MPTABLE: the table at %#x is read-only or too small and no \"alloc_mptable\" room fits, not updated\n",
               mpf->physptr);
    }
    kfree(buf);
    return 0;
}

} // namespace
late_initcall(update_mp_table);
