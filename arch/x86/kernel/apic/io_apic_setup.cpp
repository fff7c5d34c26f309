// Bringing the I/O APICs up at boot, proving that the timer arrives,
// taking them down at shutdown, and keeping their routing across suspend.
//
// Everything here runs on the boot CPU at start-up, shutdown, suspend or
// resume; register access still goes under ioapic_lock, since the pipeline
// masks and acknowledges routed interrupts from any domain meanwhile.
#include <tovix/bootmem.h>
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/ioport.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/kstrtox.h>
#include <tovix/oflux.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/syscore_ops.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/fixmap.h>
#include <tovix/x86/i8259.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/mc146818rtc.h>
#include <tovix/x86/page.h>
#include <tovix/x86/pgtable_types.h>
#include <tovix/x86/processor.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/x86_init.h>
#ifdef CONFIG_KTEST
#include <tovix/ktest.h>
#endif

namespace {

// The 8259's cascade input: never routed through an I/O APIC while a PIC
// exists.
constexpr unsigned long PIC_IRQS = 1ul << 2;

// Each I/O APIC's register window is 1 KiB.
constexpr resource_size_t IOAPIC_RESOURCE_LEN = 1 << 10;
constexpr int IOAPIC_RESOURCE_NAME_LEN = 11;

// CMOS clock registers the ExtINT unlock uses.
constexpr unsigned char RTC_INTR_FLAGS = 0x0c;
constexpr unsigned char RTC_RATE_SELECT = 0x0f;
constexpr unsigned char RTC_PIE = 0x40; // register B: periodic interrupt enable
constexpr unsigned char RTC_PF = 0x40;  // register C: periodic flag

struct resource *ioapic_resources;

bool is_ioapic_irq(unsigned int irq) { return irq >= NR_IRQS_LEGACY || ((1ul << irq) & io_apic_irqs); }

#ifdef CONFIG_KTEST
// Test-only wiring faults for the timer check, each a cut the hardware
// could really have: the I/O APIC's timer pin (pin 2 of the first I/O
// APIC), the virtual wire to LINT0, or LINT0 altogether.  The table's
// timer entry can also be made to look like an ExtINT entry, as on boards
// whose table names no I/O APIC pin for IRQ 0.
bool cut_timer_pin() { return ktest_cmdline_has("ktest.ioapic_hide_timer_pin") || ktest_cmdline_has("ktest.ioapic_timer_dead"); }
bool cut_virtual_wire() { return ktest_cmdline_has("ktest.ioapic_timer_no_vwire") || ktest_cmdline_has("ktest.ioapic_timer_dead"); }
bool cut_extint() { return ktest_cmdline_has("ktest.ioapic_timer_dead"); }
bool timer_entry_as_extint() { return ktest_cmdline_has("ktest.ioapic_timer_extint_entry"); }
#else
constexpr bool cut_timer_pin() { return false; }
constexpr bool cut_virtual_wire() { return false; }
constexpr bool cut_extint() { return false; }
constexpr bool timer_entry_as_extint() { return false; }
#endif

// The table's ISA IRQ 0 entry turned into an ExtINT one (test only).
void __init make_timer_entry_extint()
{
    int pin = find_isa_irq_pin(0, mp_INT);
    int apic_idx = find_isa_irq_apic(0, mp_INT);
    if (pin == -1 || apic_idx == -1)
        return;
    for (int i = 0; i < mp_irq_entries; i++) {
        struct mpc_intsrc *m = &mp_irqs[i];
        if (m->irqtype == mp_INT && m->srcbusirq == 0 && m->dstirq == pin && m->dstapic == mpc_ioapic_id(apic_idx)) {
            m->irqtype = mp_ExtINT;
            return;
        }
    }
}

// Whether IRQ 0 arrives: jiffies must advance by more than 4 in 40 ms,
// where 10 ticks are due.  The root stage is unstalled meanwhile so that
// the tick can be delivered.
bool __init timer_irq_works()
{
    if (no_timer_check)
        return true;
    unsigned long t1 = jiffies;
    unsigned long flags;
    local_save_flags(flags);
    local_irq_enable();
    for (int i = 0; i < 40; i++)
        mdelay(1);
    // An emulated machine on a busy host can hand its ticks over late or
    // not run at all for a while: a route is given up only after a
    // second more without five ticks.
    for (int i = 0; i < 960 && !time_after(jiffies, t1 + 4); i++)
        mdelay(1);
    local_irq_restore(flags);
    return time_after(jiffies, t1 + 4);
}

// timer_irq_works for an I/O APIC wiring: a cut pin stays masked during
// the test, and is unmasked again only if the test says it works anyway
// ("no_timer_check").
bool __init timer_pin_works(int apic_idx, int pin)
{
    if (!(cut_timer_pin() && apic_idx == 0 && pin == 2))
        return timer_irq_works();
    struct IO_APIC_route_entry saved = ioapic_read_entry(apic_idx, pin);
    ioapic_mask_entry(apic_idx, pin);
    if (!timer_irq_works())
        return false;
    ioapic_write_entry(apic_idx, pin, saved);
    return true;
}

// The timer's pin as an unmasked edge, active-high entry to the driver's
// target CPUs, IRQ 0 on the I/O APIC chip.
void __init setup_timer_IRQ0_pin(int apic_idx, int pin, int vector)
{
    struct IO_APIC_route_entry entry;
    memset(&entry, 0, sizeof(entry));
    unsigned int dest;
    if (apic->cpu_mask_to_apicid_and(apic->target_cpus(), apic->target_cpus(), &dest))
        dest = BAD_APICID;
    entry.dest_mode = apic->irq_dest_mode;
    entry.delivery_mode = apic->irq_delivery_mode;
    entry.dest = dest;
    entry.mask = 0;
    entry.polarity = 0;
    entry.trigger = 0;
    entry.vector = (u32)vector;
    irq_set_chip_and_handler_name(0, &ioapic_chip, handle_edge_irq, "edge");
    ioapic_write_entry(apic_idx, pin, entry);
}

// Some chipsets only pass the 8259's ExtINT cycles to the CPU once an
// ExtINT message went through the I/O APIC: route the CMOS clock's pin as
// ExtINT and let the clock's periodic interrupt run for a while.
void __init unlock_ExtINT_logic()
{
    int pin = find_isa_irq_pin(8, mp_INT);
    int apic_idx = find_isa_irq_apic(8, mp_INT);
    if (pin == -1 || apic_idx == -1) {
        WARN_ON_ONCE(1);
        return;
    }

    struct IO_APIC_route_entry entry0 = ioapic_read_entry(apic_idx, pin);
    clear_IO_APIC_pin((unsigned int)apic_idx, (unsigned int)pin);

    struct IO_APIC_route_entry entry1;
    memset(&entry1, 0, sizeof(entry1));
    entry1.dest_mode = 0;
    entry1.mask = 0;
    entry1.dest = hard_smp_processor_id();
    entry1.delivery_mode = dest_ExtINT;
    entry1.polarity = entry0.polarity;
    entry1.trigger = 0;
    entry1.vector = 0;
    ioapic_write_entry(apic_idx, pin, entry1);

    unsigned char save_control = rtc_cmos_read(RTC_CONTROL);
    unsigned char save_freq_select = rtc_cmos_read(RTC_FREQ_SELECT);
    rtc_cmos_write((unsigned char)((save_freq_select & ~RTC_RATE_SELECT) | 0x6), RTC_FREQ_SELECT);
    rtc_cmos_write((unsigned char)(save_control | RTC_PIE), RTC_CONTROL);

    for (int i = 100; i-- > 0;) {
        mdelay(10);
        if ((rtc_cmos_read(RTC_INTR_FLAGS) & RTC_PF) == RTC_PF)
            i -= 10;
    }

    rtc_cmos_write(save_control, RTC_CONTROL);
    rtc_cmos_write(save_freq_select, RTC_FREQ_SELECT);
    clear_IO_APIC_pin((unsigned int)apic_idx, (unsigned int)pin);
    ioapic_write_entry(apic_idx, pin, entry0);
}

// Proves that IRQ 0 arrives, trying in turn: the I/O APIC pin of the
// table (or the ExtINT pin when the table has none), the 8259 through its
// ExtINT pin, the 8259 as a virtual wire to LINT0, and LINT0 in ExtINT
// mode.  None working stops the system.
void __init check_timer()
{
    struct irq_cfg *cfg = irq_cfg(0);
    const int node = 0;
    unsigned long flags;
    local_irq_save(flags);

    // The PIC in auto-EOI mode: in the fallbacks it feeds the I/O APIC or
    // LINT0 and must not wait for an acknowledge that goes to the APIC.
    mask_legacy_irq(0);
    assign_irq_vector(0, cfg, apic->target_cpus());
    apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_EXTINT);
    legacy_pic->init(1);

    int pin1 = find_isa_irq_pin(0, mp_INT);
    int apic1 = find_isa_irq_apic(0, mp_INT);
    int pin2 = ioapic_i8259.pin;
    int apic2 = ioapic_i8259.apic;
    bool no_pin1 = false;

    printk(KERN_INFO "..TIMER: vector=0x%02X apic1=%d pin1=%d apic2=%d pin2=%d\n", cfg->vector, apic1, pin1,
           apic2, pin2);

    if (pin1 == -1) {
        pin1 = pin2;
        apic1 = apic2;
        no_pin1 = true;
    } else if (pin2 == -1) {
        pin2 = pin1;
        apic2 = apic1;
    }

    if (pin1 != -1) {
        if (no_pin1) {
            add_pin_to_irq_node(cfg, node, apic1, pin1);
            setup_timer_IRQ0_pin(apic1, pin1, cfg->vector);
        } else {
            // An edge pin is unmasked already; a level one is left masked
            // by the routing until now.
            int idx = find_irq_entry(apic1, pin1, mp_INT);
            if (idx != -1 && irq_trigger(idx)) {
                struct irq_data *data = irq_get_irq_data(0);
                data->chip->irq_unmask(data);
            }
        }
        if (timer_pin_works(apic1, pin1)) {
            if (disable_timer_pin_1 > 0)
                clear_IO_APIC_pin(0, (unsigned int)pin1);
            goto out;
        }
        clear_IO_APIC_pin((unsigned int)apic1, (unsigned int)pin1);
        if (!no_pin1)
            printk(KERN_ERR "..MP-BIOS bug: 8254 timer not connected to IO-APIC\n");

        printk(KERN_INFO "...trying to set up timer (IRQ0) through the 8259A ...\n");
        printk(KERN_INFO "..... (found apic %d pin %d) ...\n", apic2, pin2);
        replace_pin_at_irq_node(cfg, node, apic1, pin1, apic2, pin2);
        setup_timer_IRQ0_pin(apic2, pin2, cfg->vector);
        legacy_pic->unmask(0);
        if (timer_pin_works(apic2, pin2)) {
            printk(KERN_INFO "....... works.\n");
            timer_through_8259 = 1;
            goto out;
        }
        legacy_pic->mask(0);
        clear_IO_APIC_pin((unsigned int)apic2, (unsigned int)pin2);
        printk(KERN_INFO "....... failed.\n");
    }

    printk(KERN_INFO "...trying to set up timer as Virtual Wire IRQ...\n");
    irq_set_chip_and_handler_name(0, &lapic_chip, handle_edge_irq, "edge");
    apic_write(APIC_LVT0, APIC_DM_FIXED | cfg->vector);
    if (cut_virtual_wire())
        apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_FIXED | cfg->vector);
    legacy_pic->unmask(0);
    if (timer_irq_works()) {
        printk(KERN_INFO "..... works.\n");
        goto out;
    }
    legacy_pic->mask(0);
    apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_FIXED | cfg->vector);
    printk(KERN_INFO "..... failed.\n");

    printk(KERN_INFO "...trying to set up timer as ExtINT IRQ...\n");
    legacy_pic->init(0);
    legacy_pic->make_irq(0);
    apic_write(APIC_LVT0, APIC_DM_EXTINT);
    unlock_ExtINT_logic();
    if (cut_extint())
        apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_EXTINT);
    if (timer_irq_works()) {
        printk(KERN_INFO "..... works.\n");
        goto out;
    }
    printk(KERN_INFO "..... failed :(.\n");
    panic("IO-APIC + timer doesn't work!  Boot with apic=debug and send a report.  Then try booting with the "
          "'noapic' option.\n");
out:
    local_irq_restore(flags);
}

// Every pin with an interrupt-source entry, routed with the entry's trigger
// and polarity.  Beyond the first I/O APIC only the legacy range is set up
// now; the rest waits for its device.
void __init setup_IO_APIC_irqs()
{
    apic_printk(APIC_VERBOSE, KERN_DEBUG "init IO_APIC IRQs\n");
    for (int ioapic_idx = 0; ioapic_idx < nr_ioapics; ioapic_idx++) {
        for (int pin = 0; pin < ioapics[ioapic_idx].nr_registers; pin++) {
            int idx = find_irq_entry(ioapic_idx, pin, mp_INT);
            if (idx == -1) {
                apic_printk(APIC_VERBOSE, KERN_DEBUG " apic %d pin %d not connected\n",
                            mpc_ioapic_id(ioapic_idx), pin);
                continue;
            }
            int irq = pin_2_irq(idx, ioapic_idx, pin, 0);
            if (ioapic_idx && irq > 16)
                continue;
            if (apic->multi_timer_check && apic->multi_timer_check(ioapic_idx, irq))
                continue;
            struct io_apic_irq_attr attr;
            set_io_apic_irq_attr(&attr, ioapic_idx, pin, irq_trigger(idx), irq_polarity(idx));
            io_apic_setup_irq_pin((unsigned int)irq, 0, &attr);
        }
    }
}

// An IRQ meant for the I/O APIC that got no vector (no pin, or its set-up
// failed) goes back to the 8259 if that can serve it, else nowhere.
void __init init_IO_APIC_traps()
{
    for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
        struct irq_cfg *cfg = irq_cfg(irq);
        if (!cfg || !is_ioapic_irq(irq) || cfg->vector)
            continue;
        if ((int)irq < nr_legacy_irqs())
            legacy_pic->make_irq(irq);
        else
            irq_set_chip(irq, &no_irq_chip);
    }
}

int __init ioapic_init_ops()
{
    static struct syscore_ops ioapic_syscore_ops = {
        .node = {},
        .suspend = save_ioapic_entries,
        .resume = ioapic_resume,
        .shutdown = nullptr,
    };
    register_syscore_ops(&ioapic_syscore_ops);
    return 0;
}

// No PCI quirk claimed the SiS work-around by now: it is not needed.
int __init io_apic_bug_finalize()
{
    if (sis_apic_bug == -1)
        sis_apic_bug = 0;
    return 0;
}

int __init parse_noapic(char *)
{
    skip_ioapic_setup = 1;
    noioapicquirk = 1;
    noioapicreroute = -1;
    return 0;
}

int __init notimercheck(char *)
{
    no_timer_check = 1;
    return 0;
}

int __init parse_disable_timer_pin_1(char *)
{
    disable_timer_pin_1 = 1;
    return 0;
}

int __init ioapic_pirq_setup(char *str)
{
    int ints[MAX_PIRQS + 1];
    get_options(str, MAX_PIRQS + 1, ints);
    apic_printk(APIC_VERBOSE, KERN_INFO "PIRQ redirection, working around broken MP-BIOS.\n");
    int max = ints[0] < MAX_PIRQS ? ints[0] : MAX_PIRQS;
    for (int i = 0; i < max; i++) {
        apic_printk(APIC_DEBUG, KERN_DEBUG "... PIRQ%d -> IRQ %d\n", i, ints[i + 1]);
        pirq_entries[MAX_PIRQS - i - 1] = ints[i + 1];
    }
    return 1;
}

int __init setup_show_lapic(char *arg)
{
    if (!strcmp(arg, "all")) {
        show_lapic = NR_CPUS;
    } else {
        int num = -1;
        get_option(&arg, &num);
        if (num >= 0)
            show_lapic = num;
    }
    return 1;
}

} // namespace

early_param("noapic", parse_noapic);
early_param("no_timer_check", notimercheck);
early_param("disable_timer_pin_1", parse_disable_timer_pin_1);
__setup("pirq=", ioapic_pirq_setup);
__setup("show_lapic=", setup_show_lapic);
device_initcall(ioapic_init_ops);
late_initcall(io_apic_bug_finalize);
late_initcall(ioapic_insert_resources);

extern "C" {

struct io_apic_i8259_pin ioapic_i8259 = {-1, -1};
int timer_through_8259;
int no_timer_check;
int disable_timer_pin_1;
int show_lapic = 1;

void __init native_io_apic_init_mappings(void)
{
    if (nr_ioapics) {
        // One block: the records, then their names.
        size_t size = (size_t)nr_ioapics * (sizeof(struct resource) + IOAPIC_RESOURCE_NAME_LEN);
        auto *mem = static_cast<char *>(__alloc_bootmem(size, sizeof(long), 0));
        ioapic_resources = reinterpret_cast<struct resource *>(mem);
        char *names = mem + (size_t)nr_ioapics * sizeof(struct resource);
        for (int i = 0; i < nr_ioapics; i++) {
            struct resource *res = &ioapic_resources[i];
            char *name = names + (size_t)i * IOAPIC_RESOURCE_NAME_LEN;
            snprintf(name, IOAPIC_RESOURCE_NAME_LEN, "IOAPIC %u", (unsigned int)i);
            res->name = name;
            res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
        }
    }

    for (int i = 0; i < nr_ioapics; i++) {
        unsigned long ioapic_phys = 0;
        if (smp_found_config) {
            ioapic_phys = mpc_ioapic_addr(i);
            if (!ioapic_phys) {
                printk(KERN_ERR "WARNING: bogus zero IO-APIC address found in MPTABLE, disabling IO/APIC support!\n");
                smp_found_config = 0;
                skip_ioapic_setup = 1;
            }
        }
        if (!ioapic_phys) {
            // Reads of a missing I/O APIC must not fault: they see zeros.
            ioapic_phys = __pa(__alloc_bootmem(PAGE_SIZE, PAGE_SIZE, 0));
        }
        enum fixed_addresses idx = (enum fixed_addresses)(FIX_IO_APIC_BASE_0 + i);
        native_set_fixmap(idx, ioapic_phys & PAGE_MASK, __pgprot(__PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT));
        apic_printk(APIC_VERBOSE, "mapped IOAPIC to %08lx (%08lx)\n",
                    fix_to_virt(idx) + (ioapic_phys & ~PAGE_MASK), ioapic_phys);
        ioapic_resources[i].start = ioapic_phys;
        ioapic_resources[i].end = ioapic_phys + IOAPIC_RESOURCE_LEN - 1;
    }

    if (nr_irqs_gsi < (int)gsi_top + NR_IRQS_LEGACY)
        nr_irqs_gsi = (int)gsi_top + NR_IRQS_LEGACY;
    printk(KERN_DEBUG "nr_irqs_gsi: %d\n", nr_irqs_gsi);
}

void __init enable_IO_APIC(void)
{
    if (!nr_legacy_irqs())
        return;

    if (timer_entry_as_extint())
        make_timer_entry_extint();

    // The pin the firmware left as the 8259's way in.
    for (int apic_idx = 0; apic_idx < nr_ioapics && ioapic_i8259.pin == -1; apic_idx++) {
        for (int pin = 0; pin < ioapics[apic_idx].nr_registers; pin++) {
            struct IO_APIC_route_entry entry = ioapic_read_entry(apic_idx, pin);
            if (!entry.mask && entry.delivery_mode == dest_ExtINT) {
                ioapic_i8259.apic = apic_idx;
                ioapic_i8259.pin = pin;
                break;
            }
        }
    }

    int i8259_pin = find_isa_irq_pin(0, mp_ExtINT);
    int i8259_apic = find_isa_irq_apic(0, mp_ExtINT);
    if (ioapic_i8259.pin == -1 && i8259_pin >= 0) {
        printk(KERN_WARNING "ExtINT not setup in hardware but reported by MP table\n");
        ioapic_i8259.pin = i8259_pin;
        ioapic_i8259.apic = i8259_apic;
    }
    if (ioapic_i8259.pin != -1 && i8259_pin >= 0 &&
        (ioapic_i8259.pin != i8259_pin || ioapic_i8259.apic != i8259_apic))
        printk(KERN_WARNING "ExtINT in hardware and MP table differ\n");

    clear_IO_APIC();
}

void __init setup_IO_APIC(void)
{
    io_apic_irqs = nr_legacy_irqs() ? ~PIC_IRQS : ~0ul;
    apic_printk(APIC_VERBOSE, "ENABLING IO-APIC IRQs\n");
    x86_init.mpparse.setup_ioapic_ids();
    sync_Arb_IDs();
    setup_IO_APIC_irqs();
    init_IO_APIC_traps();
    if (nr_legacy_irqs())
        check_timer();
    // Devices' GSIs now go through the I/O APIC.
    acpi_set_irq_model_ioapic();
}

void setup_ioapic_dest(void)
{
    if (skip_ioapic_setup == 1)
        return;
    for (int ioapic_idx = 0; ioapic_idx < nr_ioapics; ioapic_idx++) {
        for (int pin = 0; pin < ioapics[ioapic_idx].nr_registers; pin++) {
            int idx = find_irq_entry(ioapic_idx, pin, mp_INT);
            if (idx == -1)
                continue;
            int irq = pin_2_irq(idx, ioapic_idx, pin, 0);
            if (ioapic_idx && irq > 16)
                continue;
            struct irq_data *data = irq_get_irq_data((unsigned int)irq);
            if (!data)
                continue;
            // Honour an affinity the IRQ may not lose or was given at boot.
            const struct cpumask *mask;
            if ((data->state_use_accessors & (IRQD_NO_BALANCING | IRQD_PER_CPU)) ||
                (data->state_use_accessors & IRQD_AFFINITY_SET))
                mask = &data->affinity;
            else
                mask = apic->target_cpus();
            x86_io_apic_ops.set_affinity(data, mask, false);
        }
    }
}

void __init pre_init_apic_IRQ0(void)
{
    printk(KERN_INFO "Early APIC setup for system timer0\n");
    physid_set_mask_of_physid(boot_cpu_physical_apicid, &phys_cpu_present_map);
    setup_local_APIC();
    struct io_apic_irq_attr attr;
    set_io_apic_irq_attr(&attr, 0, 0, 0, 0);
    io_apic_setup_irq_pin(0, 0, &attr);
    irq_set_chip_and_handler_name(0, &ioapic_chip, handle_edge_irq, "edge");
}

int __init ioapic_insert_resources(void)
{
    if (!ioapic_resources) {
        if (nr_ioapics > 0)
            printk(KERN_ERR "IO APIC resources couldn't be allocated.\n");
        return -1;
    }
    for (int i = 0; i < nr_ioapics; i++)
        insert_resource(&iomem_resource, &ioapic_resources[i]);
    return 0;
}

void __init setup_ioapic_ids_from_mpc(void)
{
    if (acpi_ioapic)
        return;
    // Only pre-xAPIC Intel systems share one APIC-ID space between
    // processors and I/O APICs.
    if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || APIC_XAPIC(apic_version[boot_cpu_physical_apicid]))
        return;

    const int broadcast = get_physical_broadcast();
    physid_mask_t taken;
    apic->ioapic_phys_id_map(&phys_cpu_present_map, &taken);

    for (int ioapic_idx = 0; ioapic_idx < nr_ioapics; ioapic_idx++) {
        unsigned long flags = __oflux_spin_lock_irqsave(&ioapic_lock);
        unsigned int reg0 = io_apic_read((unsigned int)ioapic_idx, 0);
        __oflux_spin_unlock_irqrestore(&ioapic_lock, flags);
        int reg_id = (int)((reg0 >> 24) & 0xff);
        int old_id = mpc_ioapic_id(ioapic_idx);
        int id = old_id;

        if (id >= broadcast) {
            printk(KERN_ERR "BIOS bug, IO-APIC#%d ID is %d in the MPC table!...\n", ioapic_idx, id);
            printk(KERN_ERR "... fixing up to %d. (tell your hw vendor)\n", reg_id);
            id = reg_id;
        }

        if (apic->check_apicid_used(&taken, id)) {
            printk(KERN_ERR "BIOS bug, IO-APIC#%d ID %d is already used!...\n", ioapic_idx, id);
            int i = 0;
            while (i < broadcast && physid_isset(i, taken))
                i++;
            if (i >= broadcast)
                panic("Max APIC ID exceeded!\n");
            printk(KERN_ERR "... fixing up to %d. (tell your hw vendor)\n", i);
            physid_set(i, taken);
            id = i;
        } else {
            apic_printk(APIC_VERBOSE, "Setting %d in the phys_id_present_map\n", id);
            physid_mask_t one;
            apic->apicid_to_cpu_present(id, &one);
            for (unsigned int w = 0; w < ARRAY_SIZE(one.mask); w++)
                taken.mask[w] |= one.mask[w];
        }
        ioapics[ioapic_idx].mp_config.apicid = (unsigned char)id;

        // The interrupt sources follow their I/O APIC to its new ID.
        if (id != old_id) {
            for (int i = 0; i < mp_irq_entries; i++) {
                if (mp_irqs[i].dstapic == old_id)
                    mp_irqs[i].dstapic = (unsigned char)id;
            }
        }

        if (reg_id == id)
            continue;

        apic_printk(APIC_VERBOSE, KERN_INFO "...changing IO-APIC physical APIC ID to %d ...", id);
        reg0 = (reg0 & 0x00ffffffu) | ((unsigned int)id << 24);
        flags = __oflux_spin_lock_irqsave(&ioapic_lock);
        io_apic_write((unsigned int)ioapic_idx, 0, reg0);
        unsigned int back = io_apic_read((unsigned int)ioapic_idx, 0);
        __oflux_spin_unlock_irqrestore(&ioapic_lock, flags);
        if ((int)((back >> 24) & 0xff) != id)
            pr_cont("could not set ID!\n");
        else
            apic_printk(APIC_VERBOSE, KERN_CONT " ok.\n");
    }
}

void disable_IO_APIC(void)
{
    clear_IO_APIC();
    if (!nr_legacy_irqs())
        return;
    x86_io_apic_ops.disable();
}

void native_disable_io_apic(void)
{
    // Hand the 8259 its way back in through the ExtINT pin, for whatever
    // runs next (firmware, another kernel).
    if (ioapic_i8259.pin != -1) {
        struct IO_APIC_route_entry entry;
        memset(&entry, 0, sizeof(entry));
        entry.mask = 0;
        entry.trigger = 0;
        entry.polarity = 0;
        entry.dest_mode = 0;
        entry.delivery_mode = dest_ExtINT;
        entry.vector = 0;
        entry.dest = read_apic_id();
        ioapic_write_entry(ioapic_i8259.apic, ioapic_i8259.pin, entry);
    }
    if (boot_cpu_has(X86_FEATURE_APIC) || (smp_found_config && !disable_apic))
        disconnect_bsp_APIC(ioapic_i8259.pin != -1);
}

int save_ioapic_entries(void)
{
    int err = 0;
    for (int apic_idx = 0; apic_idx < nr_ioapics; apic_idx++) {
        struct IO_APIC_route_entry *saved = ioapics[apic_idx].saved_registers;
        if (!saved) {
            err = -ENOMEM;
            continue;
        }
        for (int pin = 0; pin < ioapics[apic_idx].nr_registers; pin++)
            saved[pin] = ioapic_read_entry(apic_idx, pin);
    }
    return err;
}

void mask_ioapic_entries(void)
{
    for (int apic_idx = 0; apic_idx < nr_ioapics; apic_idx++) {
        struct IO_APIC_route_entry *saved = ioapics[apic_idx].saved_registers;
        if (!saved)
            continue;
        for (int pin = 0; pin < ioapics[apic_idx].nr_registers; pin++) {
            struct IO_APIC_route_entry entry = saved[pin];
            if (!entry.mask) {
                entry.mask = 1;
                ioapic_write_entry(apic_idx, pin, entry);
            }
        }
    }
}

int restore_ioapic_entries(void)
{
    for (int apic_idx = 0; apic_idx < nr_ioapics; apic_idx++) {
        struct IO_APIC_route_entry *saved = ioapics[apic_idx].saved_registers;
        if (!saved)
            continue;
        for (int pin = 0; pin < ioapics[apic_idx].nr_registers; pin++)
            ioapic_write_entry(apic_idx, pin, saved[pin]);
    }
    return 0;
}

void ioapic_resume(void)
{
    // Firmware may have renumbered the I/O APICs while we slept.
    for (int apic_idx = nr_ioapics - 1; apic_idx >= 0; apic_idx--) {
        unsigned long flags = __oflux_spin_lock_irqsave(&ioapic_lock);
        unsigned int reg0 = io_apic_read((unsigned int)apic_idx, 0);
        unsigned int id = (unsigned int)mpc_ioapic_id(apic_idx);
        if (((reg0 >> 24) & 0xff) != id)
            io_apic_write((unsigned int)apic_idx, 0, (reg0 & 0x00ffffffu) | (id << 24));
        __oflux_spin_unlock_irqrestore(&ioapic_lock, flags);
    }
    restore_ioapic_entries();
}

} // extern "C"
