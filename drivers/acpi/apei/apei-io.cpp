// What the APEI users need from the running system: register access
// through the ACPI OS layer, the mapping of registers before a firmware
// operation runs, the claiming of register ranges from the resource trees
// (so that two APEI users never claim the same bytes twice and firmware
// NVS memory is left alone), the shared "apei" debugfs directory and the
// announcement of APEI support to firmware.
//
// Register reads and writes never sleep once the register is mapped: the
// error store runs them under its spinlock.  `apei_resources_all` changes
// only while the APEI users start up, one initcall after another.
#include <tovix/acpi.h>
#include <tovix/acpi/apei.h>
#include <tovix/acpi_bus.h>
#include <tovix/acpi/kit_os.h>
#include <tovix/debugfs.h>
#include <tovix/errno.h>
#include <tovix/ioport.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

namespace {

apei_resources apei_resources_all = {
    .iomem = LIST_HEAD_INIT(apei_resources_all.iomem),
    .ioport = LIST_HEAD_INIT(apei_resources_all.ioport),
};

dentry *apei_debugfs_dir;

// Firmware NVS regions would clash with the claims.
int apei_get_nvs_callback(u64 start, u64 size, void *data)
{
    return apei_resources_add(static_cast<apei_resources *>(data), (unsigned long)start, (unsigned long)size, true);
}

int collect_nvs_regions(apei_resources *resources)
{
    return acpi_nvs_for_each_region(apei_get_nvs_callback, resources);
}

int pre_map_gar_callback(apei_exec_context *ctx, acpi_whea_header *entry, void *)
{
    if (ctx->ins_table[entry->instruction].flags & APEI_EXEC_INS_ACCESS_REGISTER)
        return apei_map_generic_address(&entry->register_region);
    return 0;
}

int post_unmap_gar_callback(apei_exec_context *ctx, acpi_whea_header *entry, void *)
{
    if (ctx->ins_table[entry->instruction].flags & APEI_EXEC_INS_ACCESS_REGISTER)
        apei_unmap_generic_address(&entry->register_region);
    return 0;
}

void release_list(list_head *head, bool iomem, apei_res *stop)
{
    for (list_head *pos = head->next; pos != head; pos = pos->next) {
        apei_res *r = list_entry(pos, apei_res, list);
        if (r == stop)
            break;
        if (iomem)
            release_mem_region(r->start, r->end - r->start);
        else
            release_region(r->start, r->end - r->start);
    }
}

// Claims each range of one list for `desc`: the first that cannot be
// claimed (those before it stay claimed), or nullptr.
apei_res *request_list(list_head *head, bool iomem, const char *desc)
{
    for (list_head *pos = head->next; pos != head; pos = pos->next) {
        apei_res *r = list_entry(pos, apei_res, list);
        u64 len = r->end - r->start;
        if (iomem ? request_mem_region(r->start, len, desc) != nullptr : request_region(r->start, len, desc) != nullptr)
            continue;
        if (iomem)
            pr_err("APEI: Can not request [mem %#010llx-%#010llx] for %s registers\n", (unsigned long long)r->start,
                   (unsigned long long)r->end - 1, desc);
        else
            pr_err("APEI: Can not request [io  %#06llx-%#06llx] for %s registers\n", (unsigned long long)r->start,
                   (unsigned long long)r->end - 1, desc);
        return r;
    }
    return nullptr;
}

// Adds each range of one list to the set every APEI table has claimed.
int merge_list(list_head *head, bool iomem)
{
    for (list_head *pos = head->next; pos != head; pos = pos->next) {
        apei_res *r = list_entry(pos, apei_res, list);
        int rc = apei_resources_add(&apei_resources_all, r->start, r->end - r->start, iomem);
        if (rc)
            return rc;
    }
    return 0;
}

// A checked address the OS layer can reach: its physical addresses are
// 32 bits wide here.
int reachable_gar(acpi_generic_address *reg, u64 *address, u32 *access_bit_width)
{
    int rc = apei_check_gar(reg, address, access_bit_width);
    if (rc)
        return rc;
    return *address > 0xFFFFFFFFull ? -EIO : 0;
}

} // namespace

extern "C" {

int apei_read(u64 *val, struct acpi_generic_address *reg)
{
    u64 address;
    u32 access_bit_width;
    *val = 0;
    int rc = reachable_gar(reg, &address, &access_bit_width);
    if (rc)
        return rc;
    switch (reg->space_id) {
    case ACPI_ADR_SPACE_SYSTEM_MEMORY:
        return ACPI_FAILURE(acpi_os_read_memory((acpi_physical_address)address, val, access_bit_width)) ? -EIO
                                                                                                          : 0;
    case ACPI_ADR_SPACE_SYSTEM_IO: {
        u32 v = 0;
        if (ACPI_FAILURE(acpi_os_read_port((unsigned long)address, &v, access_bit_width)))
            return -EIO;
        *val = v;
        return 0;
    }
    default:
        return -EINVAL;
    }
}

int apei_write(u64 val, struct acpi_generic_address *reg)
{
    u64 address;
    u32 access_bit_width;
    int rc = reachable_gar(reg, &address, &access_bit_width);
    if (rc)
        return rc;
    switch (reg->space_id) {
    case ACPI_ADR_SPACE_SYSTEM_MEMORY:
        return ACPI_FAILURE(acpi_os_write_memory((acpi_physical_address)address, val, access_bit_width)) ? -EIO
                                                                                                           : 0;
    case ACPI_ADR_SPACE_SYSTEM_IO:
        return ACPI_FAILURE(acpi_os_write_port((unsigned long)address, (u32)val, access_bit_width)) ? -EIO : 0;
    default:
        return -EINVAL;
    }
}

int apei_map_generic_address(struct acpi_generic_address *reg)
{
    u64 address;
    u32 access_bit_width;
    int rc = apei_check_gar(reg, &address, &access_bit_width);
    if (rc)
        return rc;
    return acpi_os_map_generic_address(reg);
}

void apei_unmap_generic_address(struct acpi_generic_address *reg)
{
    u64 address;
    u32 access_bit_width;
    if (apei_check_gar(reg, &address, &access_bit_width))
        return;
    acpi_os_unmap_generic_address(reg);
}

int apei_exec_pre_map_gars(struct apei_exec_context *ctx)
{
    int end;
    int rc = apei_exec_for_each_entry(ctx, pre_map_gar_callback, nullptr, &end);
    if (rc) {
        apei_exec_context undo = *ctx;
        undo.entries = (u32)end;
        apei_exec_post_unmap_gars(&undo);
    }
    return rc;
}

int apei_exec_post_unmap_gars(struct apei_exec_context *ctx)
{
    return apei_exec_for_each_entry(ctx, post_unmap_gar_callback, nullptr, nullptr);
}

int apei_resources_request(struct apei_resources *resources, const char *desc)
{
    apei_resources nvs_resources;
    apei_resources_init(&nvs_resources);
    apei_res *res_bak = nullptr;
    int rc = apei_resources_sub(resources, &apei_resources_all);
    if (rc)
        goto nvs_res_fini;
    rc = collect_nvs_regions(&nvs_resources);
    if (rc)
        goto nvs_res_fini;
    rc = apei_resources_sub(resources, &nvs_resources);
    if (rc)
        goto nvs_res_fini;

    rc = -EINVAL;
    res_bak = request_list(&resources->iomem, true, desc);
    if (res_bak)
        goto err_unmap_iomem;
    res_bak = request_list(&resources->ioport, false, desc);
    if (res_bak)
        goto err_unmap_ioport;

    rc = merge_list(&resources->iomem, true);
    if (!rc)
        rc = merge_list(&resources->ioport, false);
    if (rc)
        goto err_merge;
    goto nvs_res_fini;

err_merge:
    pr_err("APEI: Fail to merge resources!\n");
    res_bak = nullptr;
err_unmap_ioport:
    release_list(&resources->ioport, false, res_bak);
    res_bak = nullptr;
err_unmap_iomem:
    release_list(&resources->iomem, true, res_bak);
nvs_res_fini:
    apei_resources_fini(&nvs_resources);
    return rc;
}

int apei_resources_release(struct apei_resources *resources)
{
    release_list(&resources->iomem, true, nullptr);
    release_list(&resources->ioport, false, nullptr);
    int rc = apei_resources_sub(&apei_resources_all, resources);
    if (rc)
        pr_err("APEI: Fail to sub resources!\n");
    return rc;
}

struct dentry *apei_get_debugfs_dir(void)
{
    if (!apei_debugfs_dir)
        apei_debugfs_dir = debugfs_create_dir("apei", nullptr);
    return apei_debugfs_dir;
}

int apei_osc_setup(void)
{
    static char whea_uuid_str[] = "ed855e0c-6c90-47bf-a62a-26de0fc5ad5c";
    u32 capbuf[3] = {OSC_QUERY_ENABLE, 1, 0}; // query, support, no control
    acpi_osc_context context = {whea_uuid_str, 1, {sizeof(capbuf), capbuf}, {0, nullptr}};
    acpi_handle handle;
    if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB", &handle)) || ACPI_FAILURE(acpi_run_osc(handle, &context)))
        return -EIO;
    kfree(context.ret.pointer);
    return 0;
}

} // extern "C"
