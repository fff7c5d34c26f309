// The kernel's efi record and the scan of the firmware's configuration
// tables.  Nothing here maps memory: the caller hands over the table
// array as the kernel can reach it, which is what lets the host tests
// feed the scan a table of their own.
#include <tovix/efi.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/printk.h>
#include <tovix/string.h>

struct efi efi = {
    .systab = nullptr,
    .runtime_version = 0,
    .mps = EFI_INVALID_TABLE_ADDR,
    .acpi = EFI_INVALID_TABLE_ADDR,
    .acpi20 = EFI_INVALID_TABLE_ADDR,
    .smbios = EFI_INVALID_TABLE_ADDR,
    .sal_systab = EFI_INVALID_TABLE_ADDR,
    .boot_info = EFI_INVALID_TABLE_ADDR,
    .hcdp = EFI_INVALID_TABLE_ADDR,
    .uga = EFI_INVALID_TABLE_ADDR,
    .uv_systab = EFI_INVALID_TABLE_ADDR,
    .fw_vendor = EFI_INVALID_TABLE_ADDR,
    .runtime = EFI_INVALID_TABLE_ADDR,
    .config_table = EFI_INVALID_TABLE_ADDR,
    .get_time = nullptr,
    .set_time = nullptr,
    .get_wakeup_time = nullptr,
    .set_wakeup_time = nullptr,
    .get_variable = nullptr,
    .get_next_variable = nullptr,
    .set_variable = nullptr,
    .query_variable_info = nullptr,
    .update_capsule = nullptr,
    .query_capsule_caps = nullptr,
    .get_next_high_mono_count = nullptr,
    .reset_system = nullptr,
    .set_virtual_address_map = nullptr,
    .memmap = nullptr,
    .flags = 0,
};
EXPORT_SYMBOL(efi);

bool efi_enabled(int feature)
{
    return (__atomic_load_n(&efi.flags, __ATOMIC_RELAXED) >> feature) & 1;
}
EXPORT_SYMBOL(efi_enabled);

void efi_set_flag(int feature) { __atomic_fetch_or(&efi.flags, 1ul << feature, __ATOMIC_SEQ_CST); }

void efi_clear_flag(int feature) { __atomic_fetch_and(&efi.flags, ~(1ul << feature), __ATOMIC_SEQ_CST); }

int efi_guidcmp(const efi_guid_t &a, const efi_guid_t &b) { return memcmp(a.b, b.b, sizeof(a.b)); }
EXPORT_SYMBOL(efi_guidcmp);

static const efi_config_table_type_t common_tables[] = {
    {ACPI_20_TABLE_GUID, "ACPI 2.0", &efi.acpi20},
    {ACPI_TABLE_GUID, "ACPI", &efi.acpi},
    {HCDP_TABLE_GUID, "HCDP", &efi.hcdp},
    {MPS_TABLE_GUID, "MPS", &efi.mps},
    {SAL_SYSTEM_TABLE_GUID, "SALsystab", &efi.sal_systab},
    {SMBIOS_TABLE_GUID, "SMBIOS", &efi.smbios},
    {UGA_IO_PROTOCOL_GUID, "UGA", &efi.uga},
    {NULL_GUID, nullptr, nullptr},
};

// Whether `guid` is in `table` (ended by the all-zero GUID); a match
// stores the address and extends the "efi: " line.
static bool match_config_table(const efi_guid_t &guid, unsigned long table,
                               const efi_config_table_type_t *table_types)
{
    if (!table_types)
        return false;
    for (int i = 0; efi_guidcmp(table_types[i].guid, NULL_GUID); i++) {
        if (!efi_guidcmp(guid, table_types[i].guid)) {
            *table_types[i].ptr = table;
            pr_cont(" %s=0x%lx ", table_types[i].name, table);
            return true;
        }
    }
    return false;
}

int efi_config_parse_tables(const void *tables, int count, int sz,
                            const efi_config_table_type_t *arch_tables)
{
    const u8 *p = static_cast<const u8 *>(tables);
    pr_info("efi: ");
    for (int i = 0; i < count; i++, p += sz) {
        efi_guid_t guid;
        unsigned long table;
        memcpy(&guid, p, sizeof(guid));
        if (sz == (int)sizeof(efi_config_table_64_t)) {
            u64 table64;
            memcpy(&table64, p + sizeof(guid), sizeof(table64));
            if (table64 >> 32) {
                pr_cont("\n");
                pr_err("efi: Table located above 4GB, disabling EFI.\n");
                return -EINVAL;
            }
            table = (unsigned long)table64;
        } else {
            u32 table32;
            memcpy(&table32, p + sizeof(guid), sizeof(table32));
            table = table32;
        }
        if (!match_config_table(guid, table, common_tables))
            match_config_table(guid, table, arch_tables);
    }
    pr_cont("\n");
    efi_set_flag(EFI_CONFIG_TABLES);
    return 0;
}
