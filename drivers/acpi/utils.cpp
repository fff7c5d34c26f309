// Evaluation helpers over the kit: results of the common shapes (an
// integer, a package of references, a package unpacked into a C record),
// the status, eject, lock, location and device-specific methods, and
// messages that name an object by its path.  Every result object the kit
// allocates is freed here on every path.
#include <tovix/acpi_bus.h>
#include <tovix/errno.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/stdarg.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "internal.h"

namespace {

// The size a format letter claims for one element, or a failure status.
acpi_status element_size(const union acpi_object *e, char fmt, u32 index, size_t *head,
                         size_t *tail)
{
    switch (e->type) {
    case ACPI_TYPE_INTEGER:
        if (fmt == 'N') {
            *head += sizeof(u64);
        } else if (fmt == 'S') {
            *head += sizeof(char *);
            *tail += sizeof(u64) + 1;
        } else {
            pr_warn("ACPI: Invalid package element [%d]: got number, expecting [%c]\n", index,
                    fmt);
            return AE_BAD_DATA;
        }
        return AE_OK;
    case ACPI_TYPE_STRING:
    case ACPI_TYPE_BUFFER:
        if (fmt == 'S') {
            *head += sizeof(char *);
            *tail += e->string.length + 1; // string and buffer share the layout
        } else if (fmt == 'B') {
            *head += sizeof(u8 *);
            *tail += e->buffer.length;
        } else {
            pr_warn("ACPI: Invalid package element [%d] got string/buffer, expecting [%c]\n",
                    index, fmt);
            return AE_BAD_DATA;
        }
        return AE_OK;
    default:
        return AE_SUPPORT;
    }
}

} // namespace

extern "C" {

acpi_status acpi_extract_package(union acpi_object *package, struct acpi_buffer *format,
                                 struct acpi_buffer *buffer)
{
    if (!package || package->type != ACPI_TYPE_PACKAGE || package->package.count < 1) {
        pr_warn("ACPI: Invalid package argument\n");
        return AE_BAD_PARAMETER;
    }
    if (!format || !format->pointer || format->length < 1) {
        pr_warn("ACPI: Invalid format argument\n");
        return AE_BAD_PARAMETER;
    }
    if (!buffer) {
        pr_warn("ACPI: Invalid buffer argument\n");
        return AE_BAD_PARAMETER;
    }
    const char *fmt = static_cast<const char *>(format->pointer);
    u32 count = (u32)format->length - 1;
    if (count > package->package.count) {
        pr_warn("ACPI: Format specifies more objects [%d] than exist in package [%d].\n", count,
                package->package.count);
        return AE_BAD_DATA;
    }

    size_t head = 0, tail = 0;
    for (u32 i = 0; i < count; i++) {
        acpi_status st = element_size(&package->package.elements[i], fmt[i], i, &head, &tail);
        if (ACPI_FAILURE(st))
            return st;
    }
    size_t need = head + tail;
    if (buffer->length == ACPI_ALLOCATE_BUFFER) {
        buffer->pointer = acpi_os_allocate_zeroed(need);
        if (!buffer->pointer)
            return AE_NO_MEMORY;
        buffer->length = need;
    } else {
        if (buffer->length < need) {
            buffer->length = need;
            return AE_BUFFER_OVERFLOW;
        }
        // A larger buffer than the record is a caller that sized it for
        // something else: refuse rather than leave bytes undefined.
        if (buffer->length != need || !buffer->pointer)
            return AE_BAD_PARAMETER;
    }

    u8 *h = static_cast<u8 *>(buffer->pointer);
    u8 *t = h + head;
    for (u32 i = 0; i < count; i++) {
        const union acpi_object *e = &package->package.elements[i];
        switch (e->type) {
        case ACPI_TYPE_INTEGER:
            if (fmt[i] == 'N') {
                memcpy(h, &e->integer.value, sizeof(u64));
                h += sizeof(u64);
            } else {
                char *p = reinterpret_cast<char *>(t);
                memcpy(h, &p, sizeof(p));
                h += sizeof(p);
                memcpy(t, &e->integer.value, sizeof(u64));
                t[sizeof(u64)] = 0;
                t += sizeof(u64) + 1;
            }
            break;
        case ACPI_TYPE_STRING:
        case ACPI_TYPE_BUFFER: {
            u8 *p = t;
            memcpy(h, &p, sizeof(p));
            h += sizeof(p);
            if (fmt[i] == 'S') {
                if (e->string.length)
                    memcpy(t, e->string.pointer, e->string.length);
                t[e->string.length] = 0;
                t += e->string.length + 1;
            } else {
                if (e->buffer.length)
                    memcpy(t, e->buffer.pointer, e->buffer.length);
                t += e->buffer.length;
            }
            break;
        }
        default:
            break;
        }
    }
    return AE_OK;
}

acpi_status acpi_evaluate_integer(acpi_handle handle, const char *pathname,
                                  struct acpi_object_list *arguments, unsigned long long *data)
{
    if (!data)
        return AE_BAD_PARAMETER;
    union acpi_object element;
    struct acpi_buffer buffer = {sizeof(element), &element};
    acpi_status status = acpi_evaluate_object(handle, pathname, arguments, &buffer);
    // An integer always fits one object: a result too big for it (a
    // string, buffer or package) is the wrong type, not a failure.
    if (status == AE_BUFFER_OVERFLOW)
        return AE_BAD_DATA;
    if (ACPI_FAILURE(status))
        return status;
    if (element.type != ACPI_TYPE_INTEGER)
        return AE_BAD_DATA;
    *data = element.integer.value;
    return AE_OK;
}

acpi_status acpi_evaluate_reference(acpi_handle handle, const char *pathname,
                                    struct acpi_object_list *arguments,
                                    struct acpi_handle_list *list)
{
    if (!list)
        return AE_BAD_PARAMETER;
    struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status status = acpi_evaluate_object(handle, pathname, arguments, &buffer);
    if (ACPI_FAILURE(status))
        goto end;

    {
        auto *package = static_cast<union acpi_object *>(buffer.pointer);
        if (buffer.length == 0 || !package) {
            pr_err("ACPI: No return object (len %X ptr %p)\n", (unsigned)buffer.length, package);
            status = AE_BAD_DATA;
            goto end;
        }
        if (package->type != ACPI_TYPE_PACKAGE) {
            pr_err("ACPI: Expecting a [Package], found type %X\n", package->type);
            status = AE_BAD_DATA;
            goto end;
        }
        if (!package->package.count) {
            pr_err("ACPI: [Package] has zero elements (%p)\n", package);
            status = AE_BAD_DATA;
            goto end;
        }
        if (package->package.count > ACPI_MAX_HANDLES) {
            status = AE_NO_MEMORY;
            goto end;
        }
        list->count = package->package.count;
        for (u32 i = 0; i < list->count; i++) {
            union acpi_object *e = &package->package.elements[i];
            if (e->type != ACPI_TYPE_LOCAL_REFERENCE) {
                status = AE_BAD_DATA;
                pr_err("ACPI: Expecting a [Reference] package element, found type %X\n", e->type);
                break;
            }
            if (!e->reference.handle) {
                status = AE_NULL_ENTRY;
                pr_err("ACPI: Invalid reference in package %s\n", pathname ? pathname : "");
                break;
            }
            list->handles[i] = e->reference.handle;
        }
    }
end:
    if (ACPI_FAILURE(status))
        list->count = 0;
    if (buffer.pointer)
        ACPI_FREE(buffer.pointer);
    return status;
}

acpi_status acpi_evaluate_ost(acpi_handle handle, u32 source_event, u32 status_code,
                              struct acpi_buffer *status_buf)
{
    union acpi_object params[3];
    params[0].integer = {ACPI_TYPE_INTEGER, source_event};
    params[1].integer = {ACPI_TYPE_INTEGER, status_code};
    params[2].buffer.type = ACPI_TYPE_BUFFER;
    if (status_buf) {
        params[2].buffer.length = (u32)status_buf->length;
        params[2].buffer.pointer = static_cast<u8 *>(status_buf->pointer);
    } else {
        params[2].buffer.length = 0;
        params[2].buffer.pointer = nullptr;
    }
    struct acpi_object_list args = {3, params};
    return acpi_evaluate_object(handle, "_OST", &args, nullptr);
}

acpi_status acpi_execute_simple_method(acpi_handle handle, const char *method, u64 arg)
{
    union acpi_object obj;
    obj.integer = {ACPI_TYPE_INTEGER, arg};
    struct acpi_object_list args = {1, &obj};
    return acpi_evaluate_object(handle, method, &args, nullptr);
}

bool acpi_has_method(acpi_handle handle, const char *name)
{
    acpi_handle tmp;
    return ACPI_SUCCESS(acpi_get_handle(handle, name, &tmp));
}

acpi_status acpi_evaluate_ej0(acpi_handle handle)
{
    acpi_status status = acpi_execute_simple_method(handle, "_EJ0", 1);
    if (status == AE_NOT_FOUND)
        acpi_handle_printk(KERN_WARNING, handle, "No _EJ0 support for device\n");
    else if (ACPI_FAILURE(status))
        acpi_handle_printk(KERN_WARNING, handle, "Eject failed (0x%x)\n", status);
    return status;
}

acpi_status acpi_evaluate_lck(acpi_handle handle, int lock)
{
    acpi_status status = acpi_execute_simple_method(handle, "_LCK", !!lock);
    if (ACPI_FAILURE(status) && status != AE_NOT_FOUND) {
        if (lock)
            acpi_handle_printk(KERN_WARNING, handle, "Locking device failed (0x%x)\n", status);
        else
            acpi_handle_printk(KERN_WARNING, handle, "Unlocking device failed (0x%x)\n", status);
    }
    return status;
}

acpi_status acpi_get_physical_device_location(acpi_handle handle, struct acpi_pld_info **pld)
{
    struct acpi_buffer output = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status status = acpi_evaluate_object(handle, "_PLD", nullptr, &output);
    if (ACPI_FAILURE(status))
        return status;
    auto *obj = static_cast<union acpi_object *>(output.pointer);
    if (!obj || obj->type != ACPI_TYPE_PACKAGE || !obj->package.count ||
        obj->package.elements[0].type != ACPI_TYPE_BUFFER ||
        obj->package.elements[0].buffer.length < ACPI_PLD_REV1_BUFFER_SIZE) {
        status = AE_TYPE;
    } else {
        status = acpi_decode_pld_buffer(obj->package.elements[0].buffer.pointer,
                                        obj->package.elements[0].buffer.length, pld);
    }
    if (obj)
        ACPI_FREE(obj);
    return status;
}

// The location record's bit fields (first four 32-bit words; later
// revisions only append).
acpi_status acpi_decode_pld_buffer(const u8 *in, acpi_size length, struct acpi_pld_info **out)
{
    if (!in || !out || length < ACPI_PLD_REV1_BUFFER_SIZE)
        return AE_BAD_PARAMETER;
    auto *p = static_cast<struct acpi_pld_info *>(acpi_os_allocate_zeroed(sizeof(struct acpi_pld_info)));
    if (!p)
        return AE_NO_MEMORY;
    u32 w[4];
    memcpy(w, in, sizeof(w));
    auto bits = [](u32 v, unsigned pos, unsigned len) -> u32 {
        return (v >> pos) & ((len == 32) ? 0xFFFFFFFFu : ((1u << len) - 1));
    };
    p->revision = (u8)bits(w[0], 0, 7);
    p->ignore_color = (u8)bits(w[0], 7, 1);
    p->color = bits(w[0], 8, 24);
    p->width = (u16)bits(w[1], 0, 16);
    p->height = (u16)bits(w[1], 16, 16);
    p->user_visible = (u8)bits(w[2], 0, 1);
    p->dock = (u8)bits(w[2], 1, 1);
    p->lid = (u8)bits(w[2], 2, 1);
    p->panel = (u8)bits(w[2], 3, 3);
    p->vertical_position = (u8)bits(w[2], 6, 2);
    p->horizontal_position = (u8)bits(w[2], 8, 2);
    p->shape = (u8)bits(w[2], 10, 4);
    p->group_orientation = (u8)bits(w[2], 14, 1);
    p->group_token = (u8)bits(w[2], 15, 8);
    p->group_position = (u8)bits(w[2], 23, 8);
    p->bay = (u8)bits(w[2], 31, 1);
    p->ejectable = (u8)bits(w[3], 0, 1);
    p->ospm_eject_required = (u8)bits(w[3], 1, 1);
    p->cabinet_number = (u8)bits(w[3], 2, 8);
    p->card_cage_number = (u8)bits(w[3], 10, 8);
    p->reference = (u8)bits(w[3], 18, 1);
    p->rotation = (u8)bits(w[3], 19, 4);
    p->order = (u8)bits(w[3], 23, 5);
    *out = p;
    return AE_OK;
}

union acpi_object *acpi_evaluate_dsm(acpi_handle handle, const u8 *uuid, int rev, int func,
                                     union acpi_object *argv4)
{
    union acpi_object params[4];
    union acpi_object empty;
    params[0].buffer = {ACPI_TYPE_BUFFER, 16, const_cast<u8 *>(uuid)};
    params[1].integer = {ACPI_TYPE_INTEGER, (u64)rev};
    params[2].integer = {ACPI_TYPE_INTEGER, (u64)func};
    if (argv4) {
        params[3] = *argv4;
    } else {
        empty.package = {ACPI_TYPE_PACKAGE, 0, nullptr};
        params[3] = empty;
    }
    struct acpi_object_list input = {4, params};
    struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status ret = acpi_evaluate_object(handle, "_DSM", &input, &buf);
    if (ACPI_SUCCESS(ret))
        return static_cast<union acpi_object *>(buf.pointer);
    if (ret != AE_NOT_FOUND)
        acpi_handle_printk(KERN_WARNING, handle, "failed to evaluate _DSM (0x%x)\n", ret);
    return nullptr;
}

u64 acpi_dsm_mask(const union acpi_object *obj)
{
    if (!obj)
        return 0;
    if (obj->type == ACPI_TYPE_INTEGER)
        return obj->integer.value;
    if (obj->type == ACPI_TYPE_BUFFER) {
        u64 mask = 0;
        for (u32 i = 0; i < obj->buffer.length && i < sizeof(mask); i++)
            mask |= (u64)obj->buffer.pointer[i] << (i * 8);
        return mask;
    }
    return 0;
}

bool acpi_check_dsm(acpi_handle handle, const u8 *uuid, int rev, u64 funcs)
{
    if (funcs == 0)
        return false;
    union acpi_object *obj = acpi_evaluate_dsm(handle, uuid, rev, 0, nullptr);
    if (!obj)
        return false;
    u64 mask = acpi_dsm_mask(obj);
    ACPI_FREE(obj);
    return (mask & 1) && (mask & funcs) == funcs;
}

void acpi_handle_printk(const char *level, acpi_handle handle, const char *fmt, ...)
{
    struct va_format vaf;
    va_list args;
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;

    struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
    const char *path = "<n/a>";
    // No path lookup from interrupt context: the kit takes its namespace
    // lock for it.
    if (!in_interrupt() && handle &&
        ACPI_SUCCESS(acpi_get_name(handle, ACPI_FULL_PATHNAME, &buffer)) && buffer.pointer)
        path = static_cast<const char *>(buffer.pointer);
    printk("%sACPI: %s: %pV", level, path, &vaf);
    if (buffer.pointer)
        ACPI_FREE(buffer.pointer);
    va_end(args);
}

} // extern "C"
