// The table services the architecture's boot code reads the firmware's
// description tables through: set-up of the table manager, the choice
// among several MADTs, subtable walks with their limits, one log line
// per MADT entry, and the list of firmware whose tables are known to be
// broken.
//
// Everything here but the walks runs at start-up on the boot CPU; the
// walks map the table for themselves and share nothing.
#include "internal.h"

#include <tovix/acpi.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/printk.h>
#include <tovix/string.h>

extern "C" {
int acpi_apic_instance;
bool acpi_verify_table_checksum;
}

namespace {

acpi_table_desc initial_tables[ACPI_MAX_TABLES] __initdata;

const char *const polarity_names[] = {"dfl", "high", "res", "low"};
const char *const trigger_names[] = {"dfl", "edge", "res", "level"};

const char *polarity(u16 flags) { return polarity_names[flags & ACPI_MADT_POLARITY_MASK]; }
const char *trigger(u16 flags) { return trigger_names[(flags & ACPI_MADT_TRIGGER_MASK) >> 2]; }
const char *enabled(u32 flags) { return flags & ACPI_MADT_ENABLED ? "enabled" : "disabled"; }

u32 table_instance(const char *id) { return strncmp(id, ACPI_SIG_MADT, 4) ? 0 : (u32)acpi_apic_instance; }

void __init check_multiple_madt(void)
{
    acpi_table_header *table = nullptr;
    if (ACPI_SUCCESS(acpi_get_table(ACPI_SIG_MADT, 2, &table))) {
        pr_warn("ACPI: BIOS bug: multiple APIC/MADT found, using %d\n", acpi_apic_instance);
        pr_warn("ACPI: If \"acpi_apic_instance=%d\" works better, please report it to the ACPI "
                "maintainers' list\n",
                acpi_apic_instance ? 0 : 2);
        acpi_put_table(table);
    } else {
        acpi_apic_instance = 0;
    }
}

enum revision_predicate { all_versions, less_than_or_equal, equal, greater_than_or_equal };

struct blacklist_row {
    char oem_id[ACPI_OEM_ID_SIZE + 1];
    char oem_table_id[ACPI_OEM_TABLE_ID_SIZE + 1];
    u32 oem_revision;
    const char *table;
    revision_predicate predicate;
    const char *reason;
    bool critical;
};

const blacklist_row blacklist[] = {
    {"PTLTD ", "  DSDT  ", 0x06040000, ACPI_SIG_DSDT, less_than_or_equal, "Multiple problems", true},
    {"SONY  ", "U0      ", 0x20010313, ACPI_SIG_DSDT, less_than_or_equal, "ACPI driver problem", true},
    {"INT440", "SYSFexxx", 0x00001001, ACPI_SIG_DSDT, less_than_or_equal,
     "Does not use _REG to protect EC OpRegions", true},
    {"IBM   ", "TP600E  ", 0x00000105, ACPI_SIG_DSDT, less_than_or_equal, "Incorrect _ADR", true},
};

bool revision_matches(const blacklist_row &row, u32 revision)
{
    switch (row.predicate) {
    case all_versions:
        return true;
    case less_than_or_equal:
        return revision <= row.oem_revision;
    case equal:
        return revision == row.oem_revision;
    case greater_than_or_equal:
        return revision >= row.oem_revision;
    }
    return false;
}

} // namespace

extern "C" {

int __init acpi_table_init(void)
{
    if (acpi_verify_table_checksum) {
        pr_info("ACPI: Early table checksum verification enabled\n");
        acpi_gbl_verify_table_checksum = 1;
    } else {
        pr_info("ACPI: Early table checksum verification disabled\n");
        acpi_gbl_verify_table_checksum = 0;
    }
    acpi_tables_set_mem_ops(&acpi_os_table_ops);
    acpi_tables_set_override(acpi_os_physical_table_override);
    if (ACPI_FAILURE(acpi_initialize_tables(initial_tables, ACPI_MAX_TABLES, 0)))
        return -EINVAL;
    check_multiple_madt();
    return 0;
}

int acpi_table_parse(const char *id, acpi_tbl_table_handler handler)
{
    if (acpi_disabled)
        return -ENODEV;
    if (!id || !handler)
        return -EINVAL;
    acpi_table_header *table = nullptr;
    if (ACPI_FAILURE(acpi_get_table(id, table_instance(id), &table)))
        return -ENODEV;
    handler(table);
    acpi_put_table(table);
    return 0;
}

int acpi_parse_entries(const char *id, unsigned long table_size, acpi_tbl_entry_handler handler,
                       acpi_table_header *table, int entry_id, unsigned int max_entries)
{
    if (!handler || !table)
        return -EINVAL;
    unsigned long table_end = (unsigned long)table + table->length;
    auto at = (unsigned long)table + table_size;
    unsigned int count = 0;
    // Only a whole subtable header is ever read: a walk stops where the
    // next one would not fit, and a handler gets the table's end to check
    // the rest of its entry against.
    while (at + sizeof(acpi_subtable_header) <= table_end) {
        auto *entry = reinterpret_cast<acpi_subtable_header *>(at);
        if (entry->type == entry_id && (!max_entries || count++ < max_entries))
            if (handler(entry, table_end))
                return -EINVAL;
        if (!entry->length) {
            pr_err("ACPI: [%4.4s:0x%02x] Invalid zero length\n", id, entry_id);
            return -EINVAL;
        }
        at += entry->length;
    }
    if (max_entries && count > max_entries)
        pr_warn("ACPI: [%4.4s:0x%02x] ignored %i entries of %i found\n", id, entry_id,
                count - max_entries, count);
    return (int)count;
}

int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
                             acpi_tbl_entry_handler handler, unsigned int max_entries)
{
    if (acpi_disabled)
        return -ENODEV;
    if (!id || !handler)
        return -EINVAL;
    acpi_table_header *table = nullptr;
    if (ACPI_FAILURE(acpi_get_table(id, table_instance(id), &table))) {
        pr_warn("ACPI: %4.4s not present\n", id);
        return -ENODEV;
    }
    int ret = acpi_parse_entries(id, table_size, handler, table, entry_id, max_entries);
    acpi_put_table(table);
    return ret;
}

int acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler, unsigned int max_entries)
{
    return acpi_table_parse_entries(ACPI_SIG_MADT, sizeof(acpi_table_madt), id, handler, max_entries);
}

void acpi_table_print_madt_entry(acpi_subtable_header *header)
{
    if (!header)
        return;
    switch (header->type) {
    case ACPI_MADT_TYPE_LOCAL_APIC: {
        auto *p = reinterpret_cast<acpi_madt_local_apic *>(header);
        pr_info("ACPI: LAPIC (acpi_id[0x%02x] lapic_id[0x%02x] %s)\n", p->processor_id, p->id,
                enabled(p->lapic_flags));
        break;
    }
    case ACPI_MADT_TYPE_IO_APIC: {
        auto *p = reinterpret_cast<acpi_madt_io_apic *>(header);
        pr_info("ACPI: IOAPIC (id[0x%02x] address[0x%08x] gsi_base[%d])\n", p->id, p->address,
                (int)p->global_irq_base);
        break;
    }
    case ACPI_MADT_TYPE_INTERRUPT_OVERRIDE: {
        auto *p = reinterpret_cast<acpi_madt_interrupt_override *>(header);
        pr_info("ACPI: INT_SRC_OVR (bus %d bus_irq %d global_irq %d %s %s)\n", p->bus, p->source_irq,
                (int)p->global_irq, polarity(p->inti_flags), trigger(p->inti_flags));
        if (p->inti_flags & ~(ACPI_MADT_POLARITY_MASK | ACPI_MADT_TRIGGER_MASK))
            pr_info("ACPI: INT_SRC_OVR unexpected reserved flags: 0x%x\n",
                    p->inti_flags & ~(ACPI_MADT_POLARITY_MASK | ACPI_MADT_TRIGGER_MASK));
        break;
    }
    case ACPI_MADT_TYPE_NMI_SOURCE: {
        auto *p = reinterpret_cast<acpi_madt_nmi_source *>(header);
        pr_info("ACPI: NMI_SRC (%s %s global_irq %d)\n", polarity(p->inti_flags), trigger(p->inti_flags),
                (int)p->global_irq);
        break;
    }
    case ACPI_MADT_TYPE_LOCAL_APIC_NMI: {
        auto *p = reinterpret_cast<acpi_madt_local_apic_nmi *>(header);
        pr_info("ACPI: LAPIC_NMI (acpi_id[0x%02x] %s %s lint[0x%x])\n", p->processor_id,
                polarity(p->inti_flags), trigger(p->inti_flags), p->lint);
        break;
    }
    case ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE: {
        auto *p = reinterpret_cast<acpi_madt_local_apic_override *>(header);
        pr_info("ACPI: LAPIC_ADDR_OVR (address[%p])\n", (void *)(unsigned long)p->address);
        break;
    }
    case ACPI_MADT_TYPE_IO_SAPIC: {
        auto *p = reinterpret_cast<acpi_madt_io_sapic *>(header);
        pr_info("ACPI: IOSAPIC (id[0x%x] address[%p] gsi_base[%d])\n", p->id,
                (void *)(unsigned long)p->address, (int)p->global_irq_base);
        break;
    }
    case ACPI_MADT_TYPE_LOCAL_SAPIC: {
        auto *p = reinterpret_cast<acpi_madt_local_sapic *>(header);
        pr_info("ACPI: LSAPIC (acpi_id[0x%02x] lsapic_id[0x%02x] lsapic_eid[0x%02x] %s)\n",
                p->processor_id, p->id, p->eid, enabled(p->lapic_flags));
        break;
    }
    case ACPI_MADT_TYPE_INTERRUPT_SOURCE: {
        auto *p = reinterpret_cast<acpi_madt_interrupt_source *>(header);
        pr_info("ACPI: PLAT_INT_SRC (%s %s type[0x%x] id[0x%04x] eid[0x%x] iosapic_vector[0x%x] "
                "global_irq[0x%x]\n",
                polarity(p->inti_flags), trigger(p->inti_flags), p->type, p->id, p->eid,
                p->io_sapic_vector, p->global_irq);
        break;
    }
    case ACPI_MADT_TYPE_LOCAL_X2APIC: {
        auto *p = reinterpret_cast<acpi_madt_local_x2apic *>(header);
        pr_info("ACPI: X2APIC (apic_id[0x%02x] uid[0x%02x] %s)\n", p->local_apic_id, p->uid,
                enabled(p->lapic_flags));
        break;
    }
    case ACPI_MADT_TYPE_LOCAL_X2APIC_NMI: {
        auto *p = reinterpret_cast<acpi_madt_local_x2apic_nmi *>(header);
        pr_info("ACPI: X2APIC_NMI (uid[0x%02x] %s %s lint[0x%x])\n", p->uid, polarity(p->inti_flags),
                trigger(p->inti_flags), p->lint);
        break;
    }
    default:
        pr_warn("ACPI: Found unsupported MADT entry (type = 0x%x)\n", header->type);
        break;
    }
}

int acpi_blacklist_match(const acpi_table_header *table)
{
    for (const blacklist_row &row : blacklist) {
        if (memcmp(table->signature, row.table, ACPI_NAME_SIZE) ||
            memcmp(table->oem_id, row.oem_id, ACPI_OEM_ID_SIZE) ||
            memcmp(table->oem_table_id, row.oem_table_id, ACPI_OEM_TABLE_ID_SIZE) ||
            !revision_matches(row, table->oem_revision))
            continue;
        pr_err("ACPI: Vendor \"%6.6s\" System \"%8.8s\" Revision 0x%x has a known ACPI BIOS problem.\n",
               table->oem_id, table->oem_table_id, table->oem_revision);
        pr_err("ACPI: Reason: %s. This is a %s error\n", row.reason,
               row.critical ? "non-recoverable" : "recoverable");
        return row.critical;
    }
    return 0;
}

int __init acpi_blacklisted(void)
{
    // Every row names the DSDT.
    acpi_table_header dsdt;
    int blacklisted = 0;
    if (ACPI_SUCCESS(acpi_get_table_header(ACPI_SIG_DSDT, 0, &dsdt)))
        blacklisted = acpi_blacklist_match(&dsdt);
    // Machines whose firmware misbehaves for some _OSI strings: what the
    // OS layer will tell the kit, decided before the interpreter starts.
    acpi_osi_dmi_quirks();
    return blacklisted;
}

} // extern "C"

namespace {

int __init acpi_parse_apic_instance(char *str)
{
    int v;
    if (!str || kstrtoint(str, 0, &v) || v < 0)
        return -EINVAL;
    acpi_apic_instance = v;
    pr_info("ACPI: Shall use APIC/MADT table %d\n", acpi_apic_instance);
    return 0;
}
early_param("acpi_apic_instance", acpi_parse_apic_instance);

int __init acpi_force_table_verification_setup(char *)
{
    acpi_verify_table_checksum = true;
    return 0;
}
early_param("acpi_force_table_verification", acpi_force_table_verification_setup);

} // namespace
