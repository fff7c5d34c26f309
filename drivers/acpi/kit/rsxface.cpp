// The kit's resource interface on namespace objects: _CRS, _PRS and _AEI
// decoded for the caller, _SRS from records, _PRT to routing records.
//
// Each call evaluates one method through the interpreter and converts its
// value; the evaluation result is freed on every path.  Callers may run on
// several CPUs at once: nothing here keeps state between calls.
#include "rsinternal.h"

#include <tovix/string.h>

namespace {

// Evaluates `name` below `device` as a Buffer and decodes it.
acpi_status get_method_resources(acpi_handle device, const char *name, struct acpi_buffer *ret)
{
    if (!device || !ret)
        return AE_BAD_PARAMETER;
    struct acpi_buffer value = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status st = acpi_evaluate_object_typed(device, name, nullptr, &value, ACPI_TYPE_BUFFER);
    if (st != AE_OK)
        return st;
    auto *obj = static_cast<union acpi_object *>(value.pointer);
    st = acpi_rs_decode(obj->buffer.pointer, obj->buffer.length, ret);
    ACPI_FREE(value.pointer);
    return st;
}

acpi_status reference_path(union acpi_object *reference, char *path, u32 path_size)
{
    if (!reference->reference.handle)
        return AE_AML_OPERAND_TYPE;
    struct acpi_buffer buf = {path_size, path};
    return acpi_get_name(reference->reference.handle, ACPI_FULL_PATHNAME, &buf);
}

} // namespace

extern "C" {

acpi_status acpi_get_current_resources(acpi_handle device, struct acpi_buffer *ret_buffer)
{
    return get_method_resources(device, "_CRS", ret_buffer);
}

acpi_status acpi_get_possible_resources(acpi_handle device, struct acpi_buffer *ret_buffer)
{
    return get_method_resources(device, "_PRS", ret_buffer);
}

acpi_status acpi_walk_resources(acpi_handle device, const char *name,
                                acpi_walk_resource_callback user_function, void *context)
{
    if (!device || !user_function || !name ||
        (strcmp(name, "_CRS") && strcmp(name, "_PRS") && strcmp(name, "_AEI")))
        return AE_BAD_PARAMETER;
    struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status st = get_method_resources(device, name, &buf);
    if (st != AE_OK)
        return st;
    st = acpi_walk_resource_buffer(&buf, user_function, context);
    ACPI_FREE(buf.pointer);
    return st;
}

acpi_status acpi_set_current_resources(acpi_handle device, struct acpi_buffer *in_buffer)
{
    if (!device || !in_buffer || !in_buffer->pointer || !in_buffer->length)
        return AE_BAD_PARAMETER;
    struct acpi_buffer aml = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status st = acpi_rs_encode_bounded(static_cast<struct acpi_resource *>(in_buffer->pointer),
                                            in_buffer->length, &aml);
    if (st != AE_OK)
        return st;
    union acpi_object arg;
    arg.buffer.type = ACPI_TYPE_BUFFER;
    arg.buffer.length = (u32)aml.length;
    arg.buffer.pointer = static_cast<u8 *>(aml.pointer);
    struct acpi_object_list args = {1, &arg};
    st = acpi_evaluate_object(device, "_SRS", &args, nullptr);
    ACPI_FREE(aml.pointer);
    return st;
}

acpi_status acpi_get_irq_routing_table(acpi_handle device, struct acpi_buffer *ret_buffer)
{
    if (!device || !ret_buffer)
        return AE_BAD_PARAMETER;
    struct acpi_buffer value = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status st = acpi_evaluate_object_typed(device, "_PRT", nullptr, &value, ACPI_TYPE_PACKAGE);
    if (st != AE_OK)
        return st;
    st = acpi_rs_create_pci_routing_table(static_cast<union acpi_object *>(value.pointer),
                                          reference_path, ret_buffer);
    ACPI_FREE(value.pointer);
    return st;
}

} // extern "C"
