// The hardware error source table: a bounded walk over its entries for
// the other error parts, the hand-over of corrected-error banks to
// firmware when it asks, and one "GHES" platform device per enabled
// generic error source.
//
// The table stays mapped and is only read once loaded; `hest_disable`
// only ever goes from 0 to 1.  Loading runs once, from the PCI root
// set-up, before any walk.
#include <tovix/acpi.h>
#include <tovix/acpi/apei.h>
#include <tovix/acpi/kit.h>
#include <tovix/acpi/ghes.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/not_built.h>
#include <tovix/platform_device.h>
#include <tovix/printk.h>
#include <tovix/x86/mce.h>
#include <tovix/slab.h>

extern "C" {
bool hest_disable;
int acpi_disable_cmcff;
}

namespace {

acpi_table_hest *hest_tab;

int __init hest_parse_cmc(acpi_hest_header *hest_hdr, void *)
{
    if (hest_hdr->type != ACPI_HEST_TYPE_IA32_CORRECTED_CHECK)
        return 0;
    auto *cmc = reinterpret_cast<acpi_hest_ia_corrected *>(hest_hdr);
    if (!cmc->enabled)
        return 0;
    // The first enabled corrected-check source decides, whatever it says.
    if (!(cmc->flags & ACPI_HEST_FIRMWARE_FIRST) || !cmc->num_hardware_banks)
        return 1;
    pr_info("HEST: Enabling Firmware First mode for corrected errors.\n");
    const auto *bank = reinterpret_cast<const acpi_hest_ia_error_bank *>(cmc + 1);
    for (int i = 0; i < cmc->num_hardware_banks; i++, bank++)
        mce_disable_bank(bank->bank_number);
    return 1;
}

struct ghes_arr {
    platform_device **ghes_devs;
    unsigned int count;
};

int __init hest_parse_ghes_count(acpi_hest_header *hest_hdr, void *data)
{
    if (hest_hdr->type == ACPI_HEST_TYPE_GENERIC_ERROR)
        (*static_cast<int *>(data))++;
    return 0;
}

int __init hest_parse_ghes(acpi_hest_header *hest_hdr, void *data)
{
    if (hest_hdr->type != ACPI_HEST_TYPE_GENERIC_ERROR)
        return 0;
    auto *generic = reinterpret_cast<acpi_hest_generic *>(hest_hdr);
    if (!generic->enabled)
        return 0;
    auto *arr = static_cast<ghes_arr *>(data);
    for (unsigned int i = 0; i < arr->count; i++) {
        platform_device *dev = arr->ghes_devs[i];
        auto *seen = *static_cast<acpi_hest_generic **>(dev_get_platdata(&dev->dev));
        if (seen->header.source_id == hest_hdr->source_id) {
            pr_warn("[Firmware Warn]: HEST: Duplicated hardware error source ID: %d.\n", hest_hdr->source_id);
            return -EIO;
        }
    }
    platform_device *ghes_dev = platform_device_register_data(nullptr, "GHES", hest_hdr->source_id, &generic,
                                                              sizeof(generic));
    if (IS_ERR_OR_NULL(ghes_dev))
        return ghes_dev ? (int)PTR_ERR(ghes_dev) : -ENOMEM;
    arr->ghes_devs[arr->count++] = ghes_dev;
    return 0;
}

int __init hest_ghes_dev_register(unsigned int ghes_count)
{
    ghes_arr arr = {};
    arr.ghes_devs = static_cast<platform_device **>(kmalloc(ghes_count * sizeof(void *), GFP_KERNEL_CTX));
    if (!arr.ghes_devs)
        return -ENOMEM;
    int rc = apei_hest_parse(hest_parse_ghes, &arr);
    if (rc) {
        for (unsigned int i = 0; i < arr.count; i++)
            platform_device_unregister(arr.ghes_devs[i]);
    }
    kfree(arr.ghes_devs);
    return rc;
}

bool hest_loaded;

} // namespace

extern "C" {

bool apei_hest_loaded(void) { return hest_tab != nullptr; }

int apei_hest_parse(apei_hest_func_t func, void *data)
{
    if (hest_disable || !hest_tab)
        return -EINVAL;
    return apei_hest_walk(hest_tab, func, data);
}

void __init acpi_hest_init(void)
{
    // The PCI root set-up calls this once; a repeated call changes nothing.
    if (hest_loaded)
        return;
    hest_loaded = true;
    if (hest_disable) {
        pr_info("HEST: Table parsing disabled.\n");
        return;
    }
    acpi_table_header *table = nullptr;
    acpi_status status = acpi_get_table(ACPI_SIG_HEST, 0, &table);
    if (status == AE_NOT_FOUND) {
        hest_disable = true;
        return;
    }
    if (ACPI_FAILURE(status)) {
        pr_err("HEST: Failed to get table, %s\n", acpi_format_exception(status));
        hest_disable = true;
        return;
    }
    if (table->length < sizeof(acpi_table_hest)) {
        pr_err("HEST: Failed to get table, %s\n", acpi_format_exception(AE_INVALID_TABLE_LENGTH));
        hest_disable = true;
        return;
    }
    hest_tab = reinterpret_cast<acpi_table_hest *>(table);

    if (!acpi_disable_cmcff)
        apei_hest_parse(hest_parse_cmc, nullptr);

    if (!ghes_disable) {
        int ghes_count = 0;
        int rc = apei_hest_parse(hest_parse_ghes_count, &ghes_count);
        if (!rc && ghes_count)
            rc = hest_ghes_dev_register(ghes_count);
        if (rc) {
            hest_disable = true;
            return;
        }
    }
    pr_info("HEST: Table parsing has been initialized.\n");
}

} // extern "C"

namespace {

int __init setup_hest_disable(char *)
{
    hest_disable = true;
    return 1;
}

} // namespace

__setup("hest_disable", setup_hest_disable);
