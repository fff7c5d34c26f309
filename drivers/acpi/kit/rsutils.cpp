// Resource records after decoding: walking a decoded list, widening the
// address descriptors to one form, and the _PRT value to routing records.
//
// None of this reaches the namespace; rsxface.cpp evaluates the methods
// and hands their values here.  A decoded list may come from a driver as
// well as from acpi_rs_decode, so a walk checks every record's length
// against the buffer before it steps.
#include "rsinternal.h"

#include <tovix/string.h>

namespace {

// Longest link path kept from a _PRT source ("\_SB_.PCI0.ISA_.LNKA" and
// deeper bridges fit with room to spare).
constexpr u32 PRT_PATH_MAX = 128;

acpi_size routing_record_size(u32 path_bytes)
{
    acpi_size n = offsetof(struct acpi_pci_routing_table, source) + path_bytes;
    if (n < sizeof(struct acpi_pci_routing_table))
        n = sizeof(struct acpi_pci_routing_table);
    return acpi_rs::align_up(n);
}

// One _PRT entry, checked: address, pin and index integers, the source an
// integer (a GSI entry), a string or a reference.
acpi_status check_prt_entry(union acpi_object *e, acpi_rs_path_resolver resolve, char *path,
                            u32 *path_len)
{
    if (!e || e->type != ACPI_TYPE_PACKAGE)
        return AE_AML_OPERAND_TYPE;
    if (e->package.count != 4 || !e->package.elements)
        return AE_AML_PACKAGE_LIMIT;
    union acpi_object *el = e->package.elements;
    if (el[0].type != ACPI_TYPE_INTEGER || el[1].type != ACPI_TYPE_INTEGER ||
        el[3].type != ACPI_TYPE_INTEGER)
        return AE_AML_OPERAND_TYPE;
    union acpi_object *src = &el[2];
    switch (src->type) {
    case ACPI_TYPE_INTEGER:
        // Zero names no link: source_index is the GSI itself.
        if (src->integer.value != 0)
            return AE_AML_OPERAND_TYPE;
        path[0] = '\0';
        *path_len = 0;
        return AE_OK;
    case ACPI_TYPE_STRING: {
        if (!src->string.pointer || src->string.length == 0 || src->string.length >= PRT_PATH_MAX)
            return AE_AML_OPERAND_TYPE;
        memcpy(path, src->string.pointer, src->string.length);
        path[src->string.length] = '\0';
        *path_len = (u32)strlen(path);
        return AE_OK;
    }
    case ACPI_TYPE_LOCAL_REFERENCE: {
        if (!resolve)
            return AE_AML_OPERAND_TYPE;
        acpi_status st = resolve(src, path, PRT_PATH_MAX);
        if (st != AE_OK)
            return st;
        path[PRT_PATH_MAX - 1] = '\0';
        *path_len = (u32)strlen(path);
        return AE_OK;
    }
    default:
        return AE_AML_OPERAND_TYPE;
    }
}

} // namespace

extern "C" {

acpi_status acpi_walk_resource_buffer(struct acpi_buffer *buffer,
                                      acpi_walk_resource_callback user_function, void *context)
{
    if (!buffer || !buffer->pointer || !user_function || buffer->length < ACPI_RS_SIZE_NO_DATA)
        return AE_BAD_PARAMETER;
    u8 *base = static_cast<u8 *>(buffer->pointer);
    acpi_size off = 0;
    while (buffer->length - off >= ACPI_RS_SIZE_NO_DATA) {
        auto *r = reinterpret_cast<struct acpi_resource *>(base + off);
        if (r->type > ACPI_RESOURCE_TYPE_MAX)
            return AE_AML_INVALID_RESOURCE_TYPE;
        if (r->length < ACPI_RS_SIZE_NO_DATA || r->length > buffer->length - off)
            return AE_AML_BAD_RESOURCE_LENGTH;
        if (r->type == ACPI_RESOURCE_TYPE_END_TAG)
            return AE_OK;
        acpi_status st = user_function(r, context);
        if (st != AE_OK)
            return st == AE_CTRL_TERMINATE ? AE_OK : st;
        off += r->length;
    }
    return AE_AML_NO_RESOURCE_END_TAG;
}

acpi_status acpi_resource_to_address64(struct acpi_resource *resource,
                                       struct acpi_resource_address64 *out)
{
    if (!resource || !out)
        return AE_BAD_PARAMETER;
    const auto &data = resource->data;
    switch (resource->type) {
    case ACPI_RESOURCE_TYPE_ADDRESS16: {
        const auto &a = data.address16;
        memcpy(out, &data.address, sizeof(data.address));
        out->granularity = a.granularity;
        out->minimum = a.minimum;
        out->maximum = a.maximum;
        out->translation_offset = a.translation_offset;
        out->address_length = a.address_length;
        out->resource_source = a.resource_source;
        return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_ADDRESS32: {
        const auto &a = data.address32;
        memcpy(out, &data.address, sizeof(data.address));
        out->granularity = a.granularity;
        out->minimum = a.minimum;
        out->maximum = a.maximum;
        out->translation_offset = a.translation_offset;
        out->address_length = a.address_length;
        out->resource_source = a.resource_source;
        return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_ADDRESS64:
        *out = data.address64;
        return AE_OK;
    default:
        return AE_BAD_PARAMETER;
    }
}

acpi_status acpi_rs_create_pci_routing_table(union acpi_object *package,
                                             acpi_rs_path_resolver resolve,
                                             struct acpi_buffer *ret_buffer)
{
    if (!package || !ret_buffer)
        return AE_BAD_PARAMETER;
    if (package->type != ACPI_TYPE_PACKAGE || (package->package.count && !package->package.elements))
        return AE_AML_OPERAND_TYPE;
    char path[PRT_PATH_MAX];
    u32 path_len;
    // The terminating record: length 0.
    acpi_size total = sizeof(struct acpi_pci_routing_table);
    for (u32 i = 0; i < package->package.count; i++) {
        acpi_status st = check_prt_entry(&package->package.elements[i], resolve, path, &path_len);
        if (st != AE_OK)
            return st;
        total += routing_record_size(path_len + 1);
    }
    bool allocated = ret_buffer->length == ACPI_ALLOCATE_BUFFER ||
                     ret_buffer->length == ACPI_ALLOCATE_LOCAL_BUFFER;
    acpi_status st = acpi_rs::prepare_output(ret_buffer, total);
    if (st != AE_OK)
        return st;
    u8 *p = static_cast<u8 *>(ret_buffer->pointer);
    u8 *end = p + total - sizeof(struct acpi_pci_routing_table);
    for (u32 i = 0; i < package->package.count; i++) {
        union acpi_object *el = package->package.elements[i].package.elements;
        // A reference is resolved again here; should its path have grown
        // since the sizing pass (the namespace changed under us), give up
        // rather than write past what was sized.
        st = check_prt_entry(&package->package.elements[i], resolve, path, &path_len);
        acpi_size rec = routing_record_size(path_len + 1);
        if (st != AE_OK || rec > (acpi_size)(end - p)) {
            if (allocated) {
                ACPI_FREE(ret_buffer->pointer);
                ret_buffer->pointer = nullptr;
            }
            return st != AE_OK ? st : AE_AML_INTERNAL;
        }
        auto *t = reinterpret_cast<struct acpi_pci_routing_table *>(p);
        t->length = (u32)rec;
        t->address = el[0].integer.value;
        t->pin = (u32)el[1].integer.value;
        t->source_index = (u32)el[3].integer.value;
        memcpy(p + offsetof(struct acpi_pci_routing_table, source), path, path_len + 1);
        p += rec;
    }
    // The zeroed buffer already holds the terminating record.
    return AE_OK;
}

} // extern "C"
