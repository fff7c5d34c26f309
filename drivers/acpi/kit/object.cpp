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

kobj *obj_node_ref(ns_node *n)
{
    kobj *r = obj_new(OBJ_REF);
    if (r) {
        r->ref.kind = REF_NODE;
        r->ref.node = n;
        node_get(n);
    }
    return r;
}

void obj_put(kobj *o)
{
    // Objects whose last reference goes are freed from a list, not by
    // recursion: AML can chain packages and references as long as its
    // loops run, and one stack frame per link would overrun the stack.
    kobj *work = nullptr;
    auto drop = [&work](kobj *x) {
        if (x && !__atomic_sub_fetch(&x->refs, 1, __ATOMIC_ACQ_REL)) {
            x->next_free = work;
            work = x;
        }
    };
    drop(o);
    while (work) {
        kobj *x = work;
        work = x->next_free;
        switch (x->type) {
        case ACPI_TYPE_STRING:
        case ACPI_TYPE_BUFFER:
            acpi_os_free(x->buf.ptr);
            break;
        case ACPI_TYPE_PACKAGE:
            for (u32 i = 0; i < x->pkg.count; i++)
                drop(x->pkg.elems[i]);
            acpi_os_free(x->pkg.elems);
            break;
        case ACPI_TYPE_BUFFER_FIELD:
            drop(x->field.buffer);
            break;
        case ACPI_TYPE_FIELD_UNIT:
            drop(x->field.connection);
            break;
        case OBJ_REF:
            drop(x->ref.target);
            if (x->ref.kind == REF_NODE)
                node_put(x->ref.node);
            break;
        case OBJ_NAMEREF:
            acpi_os_free(x->nameref.path);
            node_put(x->nameref.scope);
            break;
        case ACPI_TYPE_REGION:
            if (x->region.ready && x->region.setup)
                x->region.setup(nullptr, ACPI_REGION_DEACTIVATE, x->region.handler_context,
                                &x->region.region_context);
            break;
        case ACPI_TYPE_MUTEX:
            if (x->mutex.sem)
                acpi_os_delete_semaphore(x->mutex.sem);
            break;
        case ACPI_TYPE_METHOD:
            if (x->method.sem)
                acpi_os_delete_semaphore(x->method.sem);
            break;
        default:
            break;
        }
        acpi_os_free(x);
    }
}

namespace {

noinline kobj *copy_nameref(kobj *o)
{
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
    node_get(n->nameref.scope);
    return n;
}

noinline kobj *copy_leaf(kobj *o)
{
    switch (o->type) {
    case ACPI_TYPE_INTEGER:
        return obj_integer(o->integer);
    case ACPI_TYPE_STRING:
    case ACPI_TYPE_BUFFER:
        return bytes_obj(o->type, o->buf.ptr, o->buf.len);
    case OBJ_NAMEREF:
        return copy_nameref(o);
    default:
        // References, fields and the like are shared: they stand for
        // something else rather than hold a value.
        return obj_get(o);
    }
}

// A package copied level by level with its own short stack, not by
// recursion: a Store may copy from deep inside the interpreter, where
// little of the task's stack is left.
noinline acpi_status copy_package(kobj *top, kobj **out)
{
    struct level {
        kobj *src, *dst;
        u32 next; // element to copy next
    } lv[ACPI_MAX_PACKAGE_DEPTH];
    kobj *p = obj_package(top->pkg.count);
    if (!p)
        return AE_NO_MEMORY;
    lv[0] = {top, p, 0};
    u32 d = 0; // lv[d] is a package at nesting d + 1
    acpi_status st = AE_OK;
    for (;;) {
        level &l = lv[d];
        if (l.next == l.src->pkg.count) {
            if (!d)
                break;
            d--;
            continue;
        }
        kobj *e = l.src->pkg.elems[l.next];
        kobj **slot = &l.dst->pkg.elems[l.next];
        l.next++;
        if (!e)
            continue;
        if (e->type != ACPI_TYPE_PACKAGE) {
            *slot = copy_leaf(e);
            if (!*slot) {
                st = AE_NO_MEMORY;
                break;
            }
            continue;
        }
        if (d + 1 >= ACPI_MAX_PACKAGE_DEPTH) {
            st = AE_AML_PACKAGE_LIMIT;
            break;
        }
        // Linked in at once, so that a failure frees it with the rest.
        *slot = obj_package(e->pkg.count);
        if (!*slot) {
            st = AE_NO_MEMORY;
            break;
        }
        lv[++d] = {e, *slot, 0};
    }
    if (ACPI_FAILURE(st)) {
        obj_put(p);
        return st;
    }
    *out = p;
    return AE_OK;
}

} // namespace

acpi_status obj_copy(kobj *o, kobj **out)
{
    *out = nullptr;
    if (!o)
        return AE_OK;
    if (o->type == ACPI_TYPE_PACKAGE)
        return copy_package(o, out);
    *out = copy_leaf(o);
    return *out ? AE_OK : AE_NO_MEMORY;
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
