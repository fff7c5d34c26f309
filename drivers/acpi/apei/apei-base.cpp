// The APEI serialization-instruction interpreter, the checks of the
// generic addresses its tables name, and the range lists that record
// which register ranges the APEI users hold.
//
// Portable: registers are reached only through apei_read and apei_write
// (apei-io.cpp in the kernel), so the host tests run whole actions
// against fake registers.  Nothing here takes a lock: a context belongs
// to its caller, and the range lists change only during start-up.
#include <tovix/acpi/apei.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/gfp.h>
#include <tovix/slab.h>

namespace {

// Validates an entry's instruction the same way for a run and a walk.
int check_instruction(const apei_exec_context *ctx, const acpi_whea_header *entry)
{
    if (entry->instruction >= ctx->instructions || !ctx->ins_table[entry->instruction].run) {
        pr_warn("[Firmware Warn]: APEI: Invalid action table, unknown instruction type: %d\n",
                entry->instruction);
        return -EINVAL;
    }
    return 0;
}

void gar_warn(const char *what, const acpi_generic_address *reg)
{
    pr_warn("[Firmware Bug]: APEI: Invalid %s in GAR [0x%llx/%u/%u/%u/%u]\n", what,
            (unsigned long long)reg->address, reg->bit_width, reg->bit_offset, reg->access_width,
            reg->space_id);
}

// The register's value field: `bit_width` bits from `bit_offset`, within
// the mask the entry gives.
u64 field_mask(const acpi_whea_header *entry) { return entry->mask; }

int res_add(list_head *res_list, unsigned long start, unsigned long size)
{
    unsigned long end = start + size;
    if (end <= start)
        return 0;
    apei_res *carrier = nullptr;
repeat:
    for (list_head *pos = res_list->next; pos != res_list; pos = pos->next) {
        apei_res *r = list_entry(pos, apei_res, list);
        if (r->start > end || r->end < start)
            continue;
        if (r->start <= start && r->end >= end) {
            // Already covered: the carrier of an earlier merge is not needed.
            if (carrier) {
                kfree(carrier);
            }
            return 0;
        }
        list_del(&r->list);
        if (r->start < start)
            start = r->start;
        if (r->end > end)
            end = r->end;
        if (carrier)
            kfree(carrier);
        carrier = r;
        goto repeat;
    }
    if (!carrier) {
        carrier = static_cast<apei_res *>(kmalloc(sizeof(*carrier), GFP_KERNEL_CTX));
        if (!carrier)
            return -ENOMEM;
    }
    carrier->start = start;
    carrier->end = end;
    list_add(&carrier->list, res_list);
    return 0;
}

int res_sub(list_head *res_list1, list_head *res_list2)
{
    for (list_head *p1 = res_list1->next, *n1 = p1->next; p1 != res_list1; p1 = n1, n1 = p1->next) {
        apei_res *r1 = list_entry(p1, apei_res, list);
        for (list_head *p2 = res_list2->next; p2 != res_list2; p2 = p2->next) {
            const apei_res *r2 = list_entry(p2, apei_res, list);
            if (r1->start >= r2->end || r1->end <= r2->start)
                continue;
            if (r1->start >= r2->start && r1->end <= r2->end) {
                list_del(&r1->list);
                kfree(r1);
                break;
            }
            if (r1->start < r2->start && r1->end > r2->end) {
                apei_res *tail = static_cast<apei_res *>(kmalloc(sizeof(*tail), GFP_KERNEL_CTX));
                if (!tail)
                    return -ENOMEM;
                tail->start = r2->end;
                tail->end = r1->end;
                list_add(&tail->list, &r1->list);
                r1->end = r2->start;
                // The tail is visited next, against every r2 again.
                n1 = r1->list.next;
            } else if (r1->end > r2->start && r1->end <= r2->end) {
                r1->end = r2->start;
            } else {
                r1->start = r2->end;
            }
        }
    }
    return 0;
}

void res_fini(list_head *res_list)
{
    while (!list_empty(res_list)) {
        apei_res *r = list_entry(res_list->next, apei_res, list);
        list_del(&r->list);
        kfree(r);
    }
}

int collect_res_callback(apei_exec_context *ctx, acpi_whea_header *entry, void *data)
{
    auto *resources = static_cast<apei_resources *>(data);
    if (!(ctx->ins_table[entry->instruction].flags & APEI_EXEC_INS_ACCESS_REGISTER))
        return 0;
    acpi_generic_address *reg = &entry->register_region;
    u64 paddr;
    u32 access_bit_width;
    int rc = apei_check_gar(reg, &paddr, &access_bit_width);
    if (rc)
        return rc;
    switch (reg->space_id) {
    case ACPI_ADR_SPACE_SYSTEM_MEMORY:
        return apei_resources_add(resources, paddr, access_bit_width / 8, true);
    case ACPI_ADR_SPACE_SYSTEM_IO:
        return apei_resources_add(resources, paddr, access_bit_width / 8, false);
    default:
        return -EINVAL;
    }
}

} // namespace

extern "C" {

void apei_exec_ctx_init(struct apei_exec_context *ctx, struct apei_exec_ins_type *ins_table, u32 instructions,
                        struct acpi_whea_header *action_table, u32 entries)
{
    ctx->ins_table = ins_table;
    ctx->instructions = instructions;
    ctx->action_table = action_table;
    ctx->entries = entries;
}

int __apei_exec_read_register(struct acpi_whea_header *entry, u64 *val)
{
    int rc = apei_read(val, &entry->register_region);
    if (rc)
        return rc;
    *val >>= entry->register_region.bit_offset;
    *val &= field_mask(entry);
    return 0;
}

int apei_exec_read_register(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    u64 val = 0;
    int rc = __apei_exec_read_register(entry, &val);
    if (rc)
        return rc;
    ctx->value = val;
    return 0;
}

int apei_exec_read_register_value(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    int rc = apei_exec_read_register(ctx, entry);
    if (rc)
        return rc;
    ctx->value = ctx->value == entry->value;
    return 0;
}

int __apei_exec_write_register(struct acpi_whea_header *entry, u64 val)
{
    const u8 shift = entry->register_region.bit_offset;
    val &= entry->mask;
    val <<= shift;
    if (entry->flags & APEI_EXEC_PRESERVE_REGISTER) {
        u64 valr = 0;
        int rc = apei_read(&valr, &entry->register_region);
        if (rc)
            return rc;
        valr &= ~(entry->mask << shift);
        val |= valr;
    }
    return apei_write(val, &entry->register_region);
}

int apei_exec_write_register(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    return __apei_exec_write_register(entry, ctx->value);
}

int apei_exec_write_register_value(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
    ctx->value = entry->value;
    return apei_exec_write_register(ctx, entry);
}

int apei_exec_noop(struct apei_exec_context *, struct acpi_whea_header *) { return 0; }

int __apei_exec_run(struct apei_exec_context *ctx, u8 action, bool optional)
{
    int rc = -ENOENT;
    ctx->ip = 0;
    // ip counts only this action's entries; a jump backwards restarts the
    // scan from the top of the table.
rewind:
    u32 ip = 0;
    for (u32 i = 0; i < ctx->entries; i++) {
        acpi_whea_header *entry = &ctx->action_table[i];
        if (entry->action != action)
            continue;
        if (ip == ctx->ip) {
            if (check_instruction(ctx, entry))
                return -EINVAL;
            rc = ctx->ins_table[entry->instruction].run(ctx, entry);
            if (rc < 0)
                return rc;
            if (rc != APEI_EXEC_SET_IP)
                ctx->ip++;
        }
        ip++;
        if (ctx->ip < ip)
            goto rewind;
    }
    return !optional && rc < 0 ? rc : 0;
}

int apei_check_gar(struct acpi_generic_address *reg, u64 *paddr, u32 *access_bit_width)
{
    const u64 address = reg->address;
    *paddr = address;
    if (!address) {
        gar_warn("physical address", reg);
        return -EINVAL;
    }
    if (reg->access_width < 1 || reg->access_width > 4) {
        gar_warn("access size code", reg);
        return -EINVAL;
    }
    u32 width = 8u << (reg->access_width - 1);
    // Firmware that names a whole aligned register by its width but asks
    // for narrower accesses means the register's own width.
    if (reg->bit_width == 32 && reg->bit_offset == 0 && (address & 0x03) == 0 && width < 32)
        width = 32;
    else if (reg->bit_width == 64 && reg->bit_offset == 0 && (address & 0x07) == 0 && width < 64)
        width = 64;
    *access_bit_width = width;
    if ((u32)reg->bit_width + reg->bit_offset > width) {
        gar_warn("bit width + offset", reg);
        return -EINVAL;
    }
    if (reg->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY && reg->space_id != ACPI_ADR_SPACE_SYSTEM_IO) {
        gar_warn("address space type", reg);
        return -EINVAL;
    }
    return 0;
}

int apei_exec_for_each_entry(struct apei_exec_context *ctx, apei_exec_entry_func_t func, void *data, int *end)
{
    u32 i;
    int rc = 0;
    for (i = 0; i < ctx->entries; i++) {
        acpi_whea_header *entry = &ctx->action_table[i];
        rc = check_instruction(ctx, entry);
        if (!rc)
            rc = func(ctx, entry, data);
        if (rc)
            break;
    }
    if (end)
        *end = (int)i;
    return rc;
}

int apei_exec_collect_resources(struct apei_exec_context *ctx, struct apei_resources *resources)
{
    return apei_exec_for_each_entry(ctx, collect_res_callback, resources, nullptr);
}

int apei_resources_add(struct apei_resources *resources, unsigned long start, unsigned long size, bool iomem)
{
    return res_add(iomem ? &resources->iomem : &resources->ioport, start, size);
}

int apei_resources_sub(struct apei_resources *resources1, struct apei_resources *resources2)
{
    int rc = res_sub(&resources1->iomem, &resources2->iomem);
    if (rc)
        return rc;
    return res_sub(&resources1->ioport, &resources2->ioport);
}

void apei_resources_fini(struct apei_resources *resources)
{
    res_fini(&resources->iomem);
    res_fini(&resources->ioport);
}

} // extern "C"
