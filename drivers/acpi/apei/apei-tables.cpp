// The layout checks of the APEI tables: the bounded walk over the error
// source table's entries and the consistency of the error record store's
// table.  Portable: they only read the bytes they are given, so host
// tests feed them hostile tables.
#include <tovix/acpi/apei.h>
#include <tovix/errno.h>
#include <tovix/printk.h>

namespace {

// Entry lengths by type; 0 marks a type the walk refuses.  A bank count
// that lies past the `avail` bytes left is not read: the fixed part alone
// already overflows.
int hest_esrc_len(const acpi_hest_header *hest_hdr, u32 avail)
{
    const u8 *bytes = reinterpret_cast<const u8 *>(hest_hdr);
    switch (hest_hdr->type) {
    case ACPI_HEST_TYPE_IA32_CHECK:
        return 40 + (avail > 32 ? 28 * bytes[32] : 0);
    case ACPI_HEST_TYPE_IA32_CORRECTED_CHECK:
        return 48 + (avail > 44 ? 28 * bytes[44] : 0);
    case ACPI_HEST_TYPE_IA32_NMI:
        return 20;
    case ACPI_HEST_TYPE_AER_ROOT_PORT:
        return 48;
    case ACPI_HEST_TYPE_AER_ENDPOINT:
        return 44;
    case ACPI_HEST_TYPE_AER_BRIDGE:
        return 56;
    case ACPI_HEST_TYPE_GENERIC_ERROR:
        return 64;
    default:
        return 0;
    }
}

} // namespace

extern "C" {

int apei_hest_walk(const struct acpi_table_hest *table, apei_hest_func_t func, void *data)
{
    const u8 *base = reinterpret_cast<const u8 *>(table);
    const u32 table_len = table->header.length;
    u32 offset = sizeof(acpi_table_hest);
    for (u32 i = 0; i < table->error_source_count; i++) {
        // A count that promises more entries than the table holds must not
        // walk past it: the entry's own header is checked before use.
        if (offset + sizeof(acpi_hest_header) > table_len) {
            pr_warn("[Firmware Bug]: HEST: Table contents overflow for hardware error source: %d.\n", i);
            return -EINVAL;
        }
        auto *hdr = reinterpret_cast<acpi_hest_header *>(const_cast<u8 *>(base + offset));
        const int len = hest_esrc_len(hdr, table_len - offset);
        if (!len) {
            pr_warn("[Firmware Warn]: HEST: Unknown or unused hardware error source type: %d for hardware error "
                    "source: %d.\n",
                    hdr->type, hdr->source_id);
            return -EINVAL;
        }
        if ((u64)offset + len > table_len) {
            pr_warn("[Firmware Bug]: HEST: Table contents overflow for hardware error source: %d.\n",
                    hdr->source_id);
            return -EINVAL;
        }
        int rc = func(hdr, data);
        if (rc)
            return rc;
        offset += len;
    }
    return 0;
}

int erst_check_table(const struct acpi_table_erst *erst_tab)
{
    const u32 length = erst_tab->header.length;
    if (erst_tab->header_length != sizeof(acpi_table_erst) && erst_tab->header_length != 12)
        return -EINVAL;
    if (length < sizeof(acpi_table_erst))
        return -EINVAL;
    if (erst_tab->entries != (length - sizeof(acpi_table_erst)) / sizeof(acpi_whea_header))
        return -EINVAL;
    return 0;
}

} // extern "C"
