// ACPI start-up after the boot code has read the tables: the table steps
// of acpi_early_init (checksums on, permanent mappings on, the table
// array moved into dynamic memory, the SCI's trigger or GSI taken from
// the MADT).  The interpreter's steps, and acpi_init's bus set-up, come
// with the AML interpreter.
#include <tovix/acpi.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>

namespace {

constexpr u32 ACPI_CA_VERSION = 0x20140424;

void __init disable_acpi(void)
{
    acpi_disabled = 1;
    acpi_pci_disabled = 1;
    acpi_noirq = 1;
}

// The SCI is level-triggered unless the MADT says otherwise; without an
// I/O APIC the 8259's edge/level register must say so too.  With one, the
// SCI arrives on the GSI its interrupt source override names.
void __init sci_route(void)
{
    if (!acpi_ioapic) {
        if (!(acpi_sci_flags & ACPI_MADT_TRIGGER_MASK)) {
            acpi_sci_flags &= (u16)~ACPI_MADT_TRIGGER_MASK;
            acpi_sci_flags |= ACPI_MADT_TRIGGER_LEVEL;
        }
        acpi_pic_sci_set_trigger(acpi_gbl_FADT.sci_interrupt,
                                 (u16)((acpi_sci_flags & ACPI_MADT_TRIGGER_MASK) >> 2));
    } else {
        acpi_gbl_FADT.sci_interrupt = (u16)acpi_sci_override_gsi;
    }
}

} // namespace

extern "C" {

void __init acpi_early_init(void)
{
    if (acpi_disabled)
        return;
    pr_info("ACPI: Core revision %08x\n", ACPI_CA_VERSION);
    // From here on every table is checked before anyone is handed it, and
    // mappings outlive the boot windows.
    acpi_gbl_verify_table_checksum = 1;
    acpi_gbl_permanent_mmap = 1;
    if (ACPI_FAILURE(acpi_reallocate_root_table())) {
        pr_err("ACPI: Unable to reallocate ACPI tables\n");
        disable_acpi();
        return;
    }
    // Nothing is loaded, and that is no failure: ACPI stays enabled for
    // the table users.
    NOT_BUILT("ACPI interpreter start-up (interpreter slack, DSDT DMI quirk, "
              "acpi_initialize_subsystem, acpi_load_tables, acpi_enable_subsystem)");
    sci_route();
}

} // extern "C"

namespace {

int __init acpi_init(void)
{
    if (acpi_disabled) {
        pr_info("ACPI: Interpreter disabled.\n");
        return -ENODEV;
    }
    NOT_BUILT("acpi_init (ACPI bus, namespace scan, events)");
    return 0;
}
subsys_initcall(acpi_init);

} // namespace
