// The SFI core: finding SYST in the BIOS area, verifying the tables it
// lists, and mapping a table for the duration of a handler call.  Physical
// memory is reached only through sfi_map_memory/sfi_unmap_memory, so the
// host tests run this file over a fabricated BIOS area.  Runs in the init
// thread only: no lock.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/sfi.h>
#include <tovix/string.h>

#include <tovix/acpi/actbl.h>

extern "C" int acpi_disabled;

int sfi_disabled;
u64 syst_pa;
int sfi_use_ioremap;

namespace {

constexpr u64 kPageSize = 4096;
constexpr u32 kMaxTableLength = 0x100000;

sfi_table_simple *syst_va;
acpi_table_header *xsdt_va;

bool on_same_page(u64 page1, u64 page2) { return (page1 & ~(kPageSize - 1)) == (page2 & ~(kPageSize - 1)); }

// A table whose header lies on SYST's page is reached through SYST's
// mapping.
bool table_on_syst_page(u64 pa) { return syst_va && on_same_page(pa, syst_pa) && on_same_page(pa + 24, syst_pa); }

void sfi_print_table_header(u64 pa, sfi_table_header *header)
{
    pr_info("SFI: %4.4s %llX, %04X (v%d %6.6s %8.8s)\n", header->sig, (unsigned long long)pa, header->len,
            header->rev, header->oem_id, header->oem_table_id);
}

int sfi_find_syst(void)
{
    auto *start = static_cast<u8 *>(sfi_map_memory(SFI_SYST_SEARCH_BEGIN, 0x1ffff));
    if (!start)
        return -1;

    for (u32 offset = 0; offset < SFI_SYST_SEARCH_END - SFI_SYST_SEARCH_BEGIN; offset += 16) {
        auto *syst_hdr = reinterpret_cast<sfi_table_header *>(start + offset);
        if (memcmp(syst_hdr->sig, SFI_SIG_SYST, SFI_SIG_SIZE) != 0)
            continue;
        if (syst_hdr->len > kPageSize)
            continue;
        sfi_print_table_header(SFI_SYST_SEARCH_BEGIN + offset, syst_hdr);
        if (sfi_verify_table(syst_hdr))
            continue;

        // SYST must fit on one page: every table header it lists is read
        // through its mapping.
        u64 pa = SFI_SYST_SEARCH_BEGIN + offset;
        if (!on_same_page(pa, pa + syst_hdr->len)) {
            pr_info("SFI: SYST 0x%llx + 0x%x crosses page\n", (unsigned long long)pa, syst_hdr->len);
            continue;
        }
        syst_pa = pa;
        sfi_unmap_memory(start, 0x1ffff);
        return 0;
    }
    sfi_unmap_memory(start, 0x1ffff);
    return -1;
}

int sfi_parse_syst(void)
{
    syst_va = static_cast<sfi_table_simple *>(sfi_map_memory(syst_pa, sizeof(sfi_table_header)));
    if (!syst_va)
        return -ENOMEM;
    // The whole SYST, now that its length is known.
    u32 len = syst_va->header.len;
    sfi_unmap_memory(syst_va, sizeof(sfi_table_header));
    syst_va = static_cast<sfi_table_simple *>(sfi_map_memory(syst_pa, len));
    if (!syst_va)
        return -ENOMEM;

    int tbl_cnt = (int)SFI_GET_NUM_ENTRIES(syst_va, u64);
    for (int i = 0; i < tbl_cnt; i++) {
        struct sfi_table_header *ret = sfi_check_table(syst_va->pentry[i], nullptr);
        if (IS_ERR_VALUE((long)ret))
            return (int)(long)ret;
    }
    return 0;
}

// ---- ACPI tables inside SFI

// XSDT entries follow a 36-byte header: not naturally aligned.
u64 xsdt_entry(const acpi_table_header *xsdt, int i)
{
    u64 pa;
    memcpy(&pa, reinterpret_cast<const u8 *>(xsdt) + sizeof(acpi_table_header) + i * sizeof(u64), sizeof(pa));
    return pa;
}

acpi_table_header *sfi_check_acpi_entry(u64 pa, sfi_table_key *key)
{
    return reinterpret_cast<acpi_table_header *>(sfi_check_table(pa, key));
}

int sfi_acpi_parse_xsdt(struct sfi_table_header *th)
{
    auto *xsdt = reinterpret_cast<acpi_table_header *>(th);
    int tbl_cnt = (int)((xsdt->length - sizeof(acpi_table_header)) / sizeof(u64));
    for (int i = 0; i < tbl_cnt; i++) {
        struct sfi_table_header *ret = sfi_check_table(xsdt_entry(xsdt, i), nullptr);
        if (IS_ERR_VALUE((long)ret)) {
            sfi_disabled = 1;
            return -1;
        }
    }
    return 0;
}

int sfi_acpi_init(void)
{
    sfi_table_parse(SFI_SIG_XSDT, nullptr, nullptr, sfi_acpi_parse_xsdt);
    sfi_table_key xsdt_key = {SFI_SIG_XSDT, nullptr, nullptr};
    xsdt_va = reinterpret_cast<acpi_table_header *>(sfi_get_table(&xsdt_key));
    return 0;
}

acpi_table_header *sfi_acpi_get_table(sfi_table_key *key)
{
    if (!xsdt_va)
        return nullptr;
    int tbl_cnt = (int)((xsdt_va->length - sizeof(acpi_table_header)) / sizeof(u64));
    for (int i = 0; i < tbl_cnt; i++) {
        acpi_table_header *th = sfi_check_acpi_entry(xsdt_entry(xsdt_va, i), key);
        if (th && !IS_ERR(th))
            return th;
    }
    return nullptr;
}

} // namespace

int sfi_verify_table(struct sfi_table_header *table)
{
    if (table->len > kMaxTableLength) {
        pr_err("SFI: Invalid table length 0x%x\n", table->len);
        return -1;
    }
    u8 checksum = 0;
    const u8 *puchar = reinterpret_cast<const u8 *>(table);
    for (u32 i = 0; i < table->len; i++)
        checksum += puchar[i];
    if (checksum) {
        pr_err("SFI: Checksum %2.2X should be %2.2X\n", table->csum, (u8)(table->csum - checksum));
        return -1;
    }
    return 0;
}

struct sfi_table_header *sfi_map_table(u64 pa)
{
    struct sfi_table_header *th;
    if (!table_on_syst_page(pa))
        th = static_cast<sfi_table_header *>(sfi_map_memory(pa, sizeof(sfi_table_header)));
    else
        th = reinterpret_cast<sfi_table_header *>(reinterpret_cast<u8 *>(syst_va) + (pa - syst_pa));
    if (!th)
        return nullptr;

    // The whole table on the header's page: the header mapping serves.
    if (on_same_page(pa, pa + th->len))
        return th;

    u32 length = th->len;
    if (!table_on_syst_page(pa))
        sfi_unmap_memory(th, sizeof(sfi_table_header));
    return static_cast<sfi_table_header *>(sfi_map_memory(pa, length));
}

void sfi_unmap_table(struct sfi_table_header *th)
{
    if (!th)
        return;
    // Mirror of sfi_map_table's choice, told apart by the address.
    if (syst_va && reinterpret_cast<u8 *>(th) >= reinterpret_cast<u8 *>(syst_va) &&
        reinterpret_cast<u8 *>(th) < reinterpret_cast<u8 *>(syst_va) + syst_va->header.len)
        return;
    sfi_unmap_memory(th, th->len);
}

struct sfi_table_header *sfi_check_table(u64 pa, struct sfi_table_key *key)
{
    struct sfi_table_header *th = sfi_map_table(pa);
    if (!th)
        return reinterpret_cast<sfi_table_header *>(ERR_PTR(-ENOMEM));

    if (!key || !key->sig) {
        sfi_print_table_header(pa, th);
        if (sfi_verify_table(th)) {
            sfi_unmap_table(th);
            return reinterpret_cast<sfi_table_header *>(ERR_PTR(-EINVAL));
        }
        sfi_unmap_table(th);
        return nullptr;
    }

    if (!strncmp(th->sig, key->sig, SFI_SIG_SIZE) &&
        (!key->oem_id || !strncmp(th->oem_id, key->oem_id, SFI_OEM_ID_SIZE)) &&
        (!key->oem_table_id || !strncmp(th->oem_table_id, key->oem_table_id, SFI_OEM_TABLE_ID_SIZE)))
        return th;

    sfi_unmap_table(th);
    return nullptr;
}

struct sfi_table_header *sfi_get_table(struct sfi_table_key *key)
{
    if (!syst_va)
        return nullptr;
    int tbl_cnt = (int)SFI_GET_NUM_ENTRIES(syst_va, u64);
    for (int i = 0; i < tbl_cnt; i++) {
        struct sfi_table_header *th = sfi_check_table(syst_va->pentry[i], key);
        if (th && !IS_ERR(th))
            return th;
    }
    return nullptr;
}

void sfi_put_table(struct sfi_table_header *th) { sfi_unmap_table(th); }

int sfi_table_parse(const char *signature, const char *oem_id, const char *oem_table_id,
                    sfi_table_handler handler)
{
    if (sfi_disabled || !handler || !signature)
        return -EINVAL;
    sfi_table_key key = {signature, oem_id, oem_table_id};
    struct sfi_table_header *table = sfi_get_table(&key);
    if (!table)
        return -EINVAL;
    int ret = handler(table);
    sfi_put_table(table);
    return ret;
}

int sfi_acpi_table_parse(const char *signature, const char *oem_id, const char *oem_table_id,
                         sfi_table_handler handler)
{
    if (sfi_disabled)
        return -1;
    sfi_table_key key = {signature, oem_id, oem_table_id};
    acpi_table_header *table = sfi_acpi_get_table(&key);
    if (!table)
        return -EINVAL;
    int ret = handler(reinterpret_cast<sfi_table_header *>(table));
    sfi_put_table(reinterpret_cast<sfi_table_header *>(table));
    return ret;
}

void sfi_init(void)
{
    syst_va = nullptr;
    xsdt_va = nullptr;
    sfi_use_ioremap = 0;
    if (!acpi_disabled)
        sfi_disabled = 1;
    if (sfi_disabled)
        return;

    pr_info("SFI: Simple Firmware Interface v0.81 http://simplefirmware.org\n");
    if (sfi_find_syst() || sfi_parse_syst() || sfi_platform_init())
        sfi_disabled = 1;
}

void sfi_init_late(void)
{
    if (sfi_disabled)
        return;
    u32 length = syst_va->header.len;
    sfi_unmap_memory(syst_va, length);
    // From here on ordinary cached mappings.
    sfi_use_ioremap = 1;
    syst_va = static_cast<sfi_table_simple *>(sfi_map_memory(syst_pa, length));
    sfi_acpi_init();
}
