// Interpreter objects: allocation, reference counts, copies and the
// implicit conversions between Integer, String and Buffer.
#include "internal.h"

namespace acpi_kit {

kobj *obj_new(u8 type)
{
    auto *o = static_cast<kobj *>(acpi_os_allocate_zeroed(sizeof(kobj)));
    if (!o)
        return nullptr;
    o->refs = 1;
    o->type = type;
    return o;
}

kobj *obj_integer(u64 v)
{
    kobj *o = obj_new(ACPI_TYPE_INTEGER);
    if (o)
        o->integer = v;
    return o;
}

static kobj *bytes_obj(u8 type, const u8 *data, u32 len)
{
    kobj *o = obj_new(type);
    if (!o)
        return nullptr;
    // Strings carry a NUL past their length; buffers get one too, so a
    // buffer turned into a string never reads past its allocation.
    o->buf.ptr = static_cast<u8 *>(acpi_os_allocate_zeroed((acpi_size)len + 1));
    if (!o->buf.ptr) {
        acpi_os_free(o);
        return nullptr;
    }
    o->buf.len = len;
    if (data && len)
        memcpy(o->buf.ptr, data, len);
    return o;
}

kobj *obj_string(const char *s, u32 len) { return bytes_obj(ACPI_TYPE_STRING, (const u8 *)s, len); }
kobj *obj_buffer(const u8 *data, u32 len) { return bytes_obj(ACPI_TYPE_BUFFER, data, len); }

kobj *obj_package(u32 count)
{
    kobj *o = obj_new(ACPI_TYPE_PACKAGE);
    if (!o)
        return nullptr;
    if (count) {
        o->pkg.elems = static_cast<kobj **>(acpi_os_allocate_zeroed((acpi_size)count * sizeof(kobj *)));
        if (!o->pkg.elems) {
            acpi_os_free(o);
            return nullptr;
        }
    }
    o->pkg.count = count;
    return o;
}

void obj_put(kobj *o)
{
    if (!o || __atomic_sub_fetch(&o->refs, 1, __ATOMIC_ACQ_REL))
        return;
    switch (o->type) {
    case ACPI_TYPE_STRING:
    case ACPI_TYPE_BUFFER:
        acpi_os_free(o->buf.ptr);
        break;
    case ACPI_TYPE_PACKAGE:
        for (u32 i = 0; i < o->pkg.count; i++)
            obj_put(o->pkg.elems[i]);
        acpi_os_free(o->pkg.elems);
        break;
    case ACPI_TYPE_BUFFER_FIELD:
        obj_put(o->field.buffer);
        break;
    case OBJ_REF:
        obj_put(o->ref.target);
        break;
    case OBJ_NAMEREF:
        acpi_os_free(o->nameref.path);
        break;
    case ACPI_TYPE_REGION:
        if (o->region.ready && o->region.setup)
            o->region.setup(nullptr, ACPI_REGION_DEACTIVATE, o->region.handler_context,
                            &o->region.region_context);
        break;
    case ACPI_TYPE_MUTEX:
        if (o->mutex.sem)
            acpi_os_delete_semaphore(o->mutex.sem);
        break;
    case ACPI_TYPE_METHOD:
        if (o->method.sem)
            acpi_os_delete_semaphore(o->method.sem);
        break;
    default:
        break;
    }
    acpi_os_free(o);
}

kobj *obj_copy(kobj *o)
{
    if (!o)
        return nullptr;
    switch (o->type) {
    case ACPI_TYPE_INTEGER:
        return obj_integer(o->integer);
    case ACPI_TYPE_STRING:
    case ACPI_TYPE_BUFFER:
        return bytes_obj(o->type, o->buf.ptr, o->buf.len);
    case ACPI_TYPE_PACKAGE: {
        kobj *p = obj_package(o->pkg.count);
        if (!p)
            return nullptr;
        for (u32 i = 0; i < o->pkg.count; i++) {
            if (!o->pkg.elems[i])
                continue;
            p->pkg.elems[i] = obj_copy(o->pkg.elems[i]);
            if (!p->pkg.elems[i]) {
                obj_put(p);
                return nullptr;
            }
        }
        return p;
    }
    case OBJ_NAMEREF: {
        kobj *n = obj_new(OBJ_NAMEREF);
        if (!n)
            return nullptr;
        u32 l = strlen(o->nameref.path);
        n->nameref.path = static_cast<char *>(acpi_os_allocate(l + 1));
        if (!n->nameref.path) {
            acpi_os_free(n);
            return nullptr;
        }
        memcpy(n->nameref.path, o->nameref.path, l + 1);
        n->nameref.scope = o->nameref.scope;
        return n;
    }
    default:
        // References, fields and the like are shared: they stand for
        // something else rather than hold a value.
        return obj_get(o);
    }
}

// ---- conversions ------------------------------------------------------------

static int hex_digit(u8 c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

kobj *to_integer(kobj *o, acpi_status *st)
{
    *st = AE_OK;
    if (!o) {
        *st = AE_AML_UNINITIALIZED_ELEMENT;
        return nullptr;
    }
    u64 v = 0;
    switch (o->type) {
    case ACPI_TYPE_INTEGER:
        return obj_get(o);
    case ACPI_TYPE_BUFFER: {
        // The first bytes, little-endian, as many as an integer holds.
        u32 n = o->buf.len < int_bytes() ? o->buf.len : int_bytes();
        for (u32 i = 0; i < n; i++)
            v |= (u64)o->buf.ptr[i] << (8 * i);
        break;
    }
    case ACPI_TYPE_STRING: {
        // Hexadecimal digits up to the first that is not one; an
        // optional "0x" is skipped.
        const u8 *s = o->buf.ptr;
        u32 i = 0;
        while (i < o->buf.len && (s[i] == ' ' || s[i] == '\t'))
            i++;
        if (i + 1 < o->buf.len && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X'))
            i += 2;
        for (; i < o->buf.len; i++) {
            int d = hex_digit(s[i]);
            if (d < 0)
                break;
            v = (v << 4) | (u64)d;
        }
        break;
    }
    default:
        *st = AE_AML_OPERAND_TYPE;
        return nullptr;
    }
    kobj *r = obj_integer(v & int_mask());
    if (!r)
        *st = AE_NO_MEMORY;
    return r;
}

kobj *to_buffer(kobj *o, acpi_status *st)
{
    *st = AE_OK;
    if (!o) {
        *st = AE_AML_UNINITIALIZED_ELEMENT;
        return nullptr;
    }
    kobj *r = nullptr;
    switch (o->type) {
    case ACPI_TYPE_BUFFER:
        return obj_get(o);
    case ACPI_TYPE_INTEGER: {
        u8 b[8];
        for (u32 i = 0; i < 8; i++)
            b[i] = (u8)(o->integer >> (8 * i));
        r = obj_buffer(b, int_bytes());
        break;
    }
    case ACPI_TYPE_STRING:
        // The characters and their NUL; an empty string gives an empty buffer.
        r = obj_buffer(o->buf.ptr, o->buf.len ? o->buf.len + 1 : 0);
        break;
    default:
        *st = AE_AML_OPERAND_TYPE;
        return nullptr;
    }
    if (!r)
        *st = AE_NO_MEMORY;
    return r;
}

kobj *to_string(kobj *o, acpi_status *st, bool hex_prefix)
{
    *st = AE_OK;
    if (!o) {
        *st = AE_AML_UNINITIALIZED_ELEMENT;
        return nullptr;
    }
    kobj *r = nullptr;
    switch (o->type) {
    case ACPI_TYPE_STRING:
        return obj_get(o);
    case ACPI_TYPE_INTEGER: {
        char t[24];
        int n = snprintf(t, sizeof(t), int_bytes() == 4 ? "%08llX" : "%016llX",
                         (unsigned long long)o->integer);
        r = obj_string(t, (u32)n);
        break;
    }
    case ACPI_TYPE_BUFFER: {
        // "0x12,0x34" (explicit) or "12 34" (implicit).
        u32 each = hex_prefix ? 5 : 3;
        u32 len = o->buf.len ? o->buf.len * each - 1 : 0;
        r = obj_string(nullptr, len);
        if (!r)
            break;
        char *d = (char *)r->buf.ptr;
        for (u32 i = 0; i < o->buf.len; i++) {
            char t[8];
            snprintf(t, sizeof(t), hex_prefix ? "0x%02X" : "%02X", o->buf.ptr[i]);
            memcpy(d, t, each - 1);
            d += each - 1;
            if (i + 1 < o->buf.len)
                *d++ = hex_prefix ? ',' : ' ';
        }
        break;
    }
    default:
        *st = AE_AML_OPERAND_TYPE;
        return nullptr;
    }
    if (!r)
        *st = AE_NO_MEMORY;
    return r;
}

} // namespace acpi_kit
