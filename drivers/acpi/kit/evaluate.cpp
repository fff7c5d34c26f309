// Evaluation from outside the interpreter: the caller's arguments in, the
// result out as one self-contained buffer; object information and the
// device search built on it.
#include "internal.h"

namespace acpi_kit {

namespace {

acpi_status from_external(const acpi_object *e, kobj **out, u32 depth)
{
    if (depth > 8)
        return AE_BAD_PARAMETER;
    switch (e->type) {
    case ACPI_TYPE_INTEGER:
        *out = obj_integer(e->integer.value);
        break;
    case ACPI_TYPE_STRING:
        *out = obj_string(e->string.pointer, e->string.length);
        break;
    case ACPI_TYPE_BUFFER:
        *out = obj_buffer(e->buffer.pointer, e->buffer.length);
        break;
    case ACPI_TYPE_PACKAGE: {
        kobj *p = obj_package(e->package.count);
        if (!p)
            return AE_NO_MEMORY;
        for (u32 i = 0; i < e->package.count; i++) {
            acpi_status st = from_external(&e->package.elements[i], &p->pkg.elems[i], depth + 1);
            if (ACPI_FAILURE(st)) {
                obj_put(p);
                return st;
            }
        }
        *out = p;
        break;
    }
    case ACPI_TYPE_LOCAL_REFERENCE:
        *out = obj_node_ref(node_from_handle(e->reference.handle));
        break;
    default:
        return AE_BAD_PARAMETER;
    }
    return *out ? AE_OK : AE_NO_MEMORY;
}

ns_node *nameref_node(kobj *o)
{
    name_path p;
    if (ACPI_FAILURE(text_to_path(o->nameref.path, &p)))
        return nullptr;
    return ns_lookup(o->nameref.scope, p, true, nullptr);
}

// The node a reference in a result names (aliases followed), or null.
ns_node *named_node(kobj *o)
{
    ns_node *n = o->type == OBJ_NAMEREF ? nameref_node(o) : o->ref.kind == REF_NODE ? o->ref.node : nullptr;
    return n ? resolve_alias(n) : nullptr;
}

// Bytes an object needs beyond its own acpi_object, or why it cannot be
// handed out: packages nested past the limit (which also bounds this
// walk and fill's), or a handle to a method call's own object, which the
// caller would keep after the call freed it (*named: that object).
acpi_status extra_size(kobj *o, u32 depth, acpi_size *size, ns_node **named)
{
    if (!o)
        return AE_OK;
    switch (o->type) {
    case ACPI_TYPE_STRING:
        *size += o->buf.len + 1;
        return AE_OK;
    case ACPI_TYPE_BUFFER:
        *size += o->buf.len;
        return AE_OK;
    case ACPI_TYPE_PACKAGE:
        if (depth > ACPI_MAX_PACKAGE_DEPTH)
            return AE_AML_PACKAGE_LIMIT;
        *size += (acpi_size)o->pkg.count * sizeof(acpi_object);
        for (u32 i = 0; i < o->pkg.count; i++) {
            acpi_status st = extra_size(o->pkg.elems[i], depth + 1, size, named);
            if (ACPI_FAILURE(st))
                return st;
        }
        return AE_OK;
    case OBJ_REF:
    case OBJ_NAMEREF:
        *named = named_node(o);
        return *named && ((*named)->flags & NODE_TEMP) ? AE_NOT_EXIST : AE_OK;
    default:
        return AE_OK;
    }
}

noinline void report_unexported(ns_node *evaluated, ns_node *named, acpi_status st)
{
    char path[96];
    if (st == AE_AML_PACKAGE_LIMIT) {
        node_path(evaluated, path, sizeof(path));
        kit_log("ACPI: %s: packages nested deeper than %u (AE_AML_PACKAGE_LIMIT)\n", path, ACPI_MAX_PACKAGE_DEPTH);
    } else {
        node_path(named, path, sizeof(path));
        kit_log("ACPI: %s: a name of a method call %s (AE_NOT_EXIST)\n", path,
                node_ended(named) ? "that has ended" : "still running");
    }
}

void fill(kobj *o, acpi_object *d, u8 **cursor)
{
    memset(d, 0, sizeof(*d));
    if (!o) {
        d->type = ACPI_TYPE_ANY;
        return;
    }
    switch (o->type) {
    case ACPI_TYPE_INTEGER:
        d->integer.type = ACPI_TYPE_INTEGER;
        d->integer.value = o->integer;
        break;
    case ACPI_TYPE_STRING:
        d->string.type = ACPI_TYPE_STRING;
        d->string.length = o->buf.len;
        d->string.pointer = (char *)*cursor;
        memcpy(*cursor, o->buf.ptr, o->buf.len);
        (*cursor)[o->buf.len] = 0;
        *cursor += o->buf.len + 1;
        break;
    case ACPI_TYPE_BUFFER:
        d->buffer.type = ACPI_TYPE_BUFFER;
        d->buffer.length = o->buf.len;
        d->buffer.pointer = *cursor;
        memcpy(*cursor, o->buf.ptr, o->buf.len);
        *cursor += o->buf.len;
        break;
    case ACPI_TYPE_PACKAGE: {
        d->package.type = ACPI_TYPE_PACKAGE;
        d->package.count = o->pkg.count;
        auto *elems = reinterpret_cast<acpi_object *>(*cursor);
        d->package.elements = elems;
        *cursor += (acpi_size)o->pkg.count * sizeof(acpi_object);
        for (u32 i = 0; i < o->pkg.count; i++)
            fill(o->pkg.elems[i], &elems[i], cursor);
        break;
    }
    case OBJ_NAMEREF: {
        ns_node *n = named_node(o);
        d->reference.type = ACPI_TYPE_LOCAL_REFERENCE;
        d->reference.handle = n ? node_handle(n) : nullptr;
        d->reference.actual_type = n ? n->type : ACPI_TYPE_ANY;
        break;
    }
    case OBJ_REF: {
        ns_node *n = named_node(o);
        if (n && n->type == ACPI_TYPE_PROCESSOR && n->obj) {
            d->processor.type = ACPI_TYPE_PROCESSOR;
            d->processor.proc_id = n->obj->processor.proc_id;
            d->processor.pblk_address = n->obj->processor.pblk_address;
            d->processor.pblk_length = n->obj->processor.pblk_length;
        } else if (n && n->type == ACPI_TYPE_POWER && n->obj) {
            d->power_resource.type = ACPI_TYPE_POWER;
            d->power_resource.system_level = n->obj->power.system_level;
            d->power_resource.resource_order = n->obj->power.resource_order;
        } else {
            d->reference.type = ACPI_TYPE_LOCAL_REFERENCE;
            d->reference.handle = n ? node_handle(n) : nullptr;
            d->reference.actual_type = n ? n->type : ACPI_TYPE_ANY;
        }
        break;
    }
    default:
        d->type = o->type;
        break;
    }
}

acpi_status to_external(ns_node *evaluated, kobj *o, acpi_buffer *b)
{
    acpi_size need = sizeof(acpi_object);
    ns_node *named = nullptr;
    acpi_status st = extra_size(o, 1, &need, &named);
    if (ACPI_FAILURE(st)) {
        report_unexported(evaluated, named, st);
        return st;
    }
    if (b->length == ACPI_ALLOCATE_BUFFER || b->length == ACPI_ALLOCATE_LOCAL_BUFFER) {
        b->pointer = acpi_os_allocate_zeroed(need);
        if (!b->pointer)
            return AE_NO_MEMORY;
    } else if (!b->pointer || b->length < need) {
        b->length = need;
        return AE_BUFFER_OVERFLOW;
    }
    b->length = need;
    auto *d = static_cast<acpi_object *>(b->pointer);
    u8 *cursor = reinterpret_cast<u8 *>(d + 1);
    fill(o, d, &cursor);
    return AE_OK;
}

} // namespace

// "PNP0A03" from the compressed EISA form.
void eisa_to_string(u64 v, char out[8])
{
    u32 s = (u32)v;
    s = (s >> 24) | ((s >> 8) & 0xFF00) | ((s << 8) & 0xFF0000) | (s << 24);
    static const char hex[] = "0123456789ABCDEF";
    out[0] = (char)('@' + ((s >> 26) & 0x1F));
    out[1] = (char)('@' + ((s >> 21) & 0x1F));
    out[2] = (char)('@' + ((s >> 16) & 0x1F));
    out[3] = hex[(s >> 12) & 0xF];
    out[4] = hex[(s >> 8) & 0xF];
    out[5] = hex[(s >> 4) & 0xF];
    out[6] = hex[s & 0xF];
    out[7] = 0;
}

} // namespace acpi_kit

using namespace acpi_kit;

static acpi_status find_node(acpi_handle handle, const char *pathname, ns_node **out)
{
    if (!handle && (!pathname || pathname[0] != '\\'))
        return AE_BAD_PARAMETER;
    if (!pathname) {
        *out = node_from_handle(handle);
        return AE_OK;
    }
    name_path p;
    acpi_status st = text_to_path(pathname, &p);
    if (ACPI_FAILURE(st))
        return st;
    ns_node *n = ns_lookup(p.absolute ? &root_node : node_from_handle(handle), p, false, nullptr);
    if (!n)
        return AE_NOT_FOUND;
    *out = n;
    return AE_OK;
}

extern "C" {

acpi_status acpi_evaluate_object(acpi_handle handle, const char *pathname, acpi_object_list *parameter_objects,
                                 acpi_buffer *return_buffer)
{
    ns_node *n;
    acpi_status st = find_node(handle, pathname, &n);
    if (ACPI_FAILURE(st))
        return st;
    kobj *args[7] = {};
    u32 nargs = 0;
    if (parameter_objects && parameter_objects->count) {
        if (parameter_objects->count > 7 || !parameter_objects->pointer)
            return AE_BAD_PARAMETER;
        for (; nargs < parameter_objects->count; nargs++) {
            st = from_external(&parameter_objects->pointer[nargs], &args[nargs], 0);
            if (ACPI_FAILURE(st))
                break;
        }
    }
    kobj *r = nullptr;
    // The result is copied out under the interpreter: it may be an object
    // the namespace shares, which a method running meanwhile could change.
    interp_lock();
    if (ACPI_SUCCESS(st))
        st = eval_node(n, args, nargs, &r);
    if (ACPI_SUCCESS(st) && return_buffer) {
        if (r) {
            st = to_external(n, r, return_buffer);
        } else {
            if (return_buffer->length == ACPI_ALLOCATE_BUFFER ||
                return_buffer->length == ACPI_ALLOCATE_LOCAL_BUFFER)
                return_buffer->pointer = nullptr;
            return_buffer->length = 0;
        }
    }
    obj_put(r);
    interp_unlock();
    for (u32 i = 0; i < nargs; i++)
        obj_put(args[i]);
    return st;
}

acpi_status acpi_evaluate_object_typed(acpi_handle handle, const char *pathname,
                                       acpi_object_list *external_params, acpi_buffer *return_buffer,
                                       acpi_object_type return_type)
{
    if (!return_buffer)
        return AE_BAD_PARAMETER;
    bool allocated = return_buffer->length == ACPI_ALLOCATE_BUFFER ||
                     return_buffer->length == ACPI_ALLOCATE_LOCAL_BUFFER;
    acpi_status st = acpi_evaluate_object(handle, pathname, external_params, return_buffer);
    if (ACPI_FAILURE(st))
        return st;
    if (return_type == ACPI_TYPE_ANY)
        return AE_OK;
    if (!return_buffer->length)
        return AE_NULL_OBJECT;
    auto *o = static_cast<acpi_object *>(return_buffer->pointer);
    if (o->type == return_type)
        return AE_OK;
    if (allocated) {
        acpi_os_free(return_buffer->pointer);
        return_buffer->pointer = nullptr;
    }
    return_buffer->length = 0;
    return AE_TYPE;
}

} // extern "C"

// ---- object information ---------------------------------------------------------------------

namespace {

constexpr u32 MAX_CIDS = 16;

struct ids {
    char hid[16];
    char uid[24];
    char cls[8];
    char cid[MAX_CIDS][16];
    u32 ncid;
};

// _HID / _CID element as text: EISA number or a string (bounded).
bool id_text(kobj *v, char *out, u32 size)
{
    if (!v)
        return false;
    if (v->type == ACPI_TYPE_INTEGER) {
        char t[8];
        eisa_to_string(v->integer, t);
        snprintf(out, size, "%s", t);
        return true;
    }
    if (v->type == ACPI_TYPE_STRING) {
        snprintf(out, size, "%s", (const char *)v->buf.ptr);
        return true;
    }
    return false;
}

kobj *eval_opt(ns_node *dev, const char *name)
{
    name_path p;
    text_to_path(name, &p);
    ns_node *n = ns_lookup(dev, p, false, nullptr);
    if (!n)
        return nullptr;
    kobj *r = nullptr;
    interp_lock();
    acpi_status st = eval_node(n, nullptr, 0, &r);
    interp_unlock();
    if (ACPI_FAILURE(st)) {
        obj_put(r);
        return nullptr;
    }
    return r;
}

void get_ids(ns_node *dev, ids *out, bool *has_hid, bool *has_uid, bool *has_cls)
{
    memset(out, 0, sizeof(*out));
    kobj *v = eval_opt(dev, "_HID");
    *has_hid = id_text(v, out->hid, sizeof(out->hid));
    obj_put(v);
    v = eval_opt(dev, "_UID");
    *has_uid = false;
    if (v && v->type == ACPI_TYPE_INTEGER) {
        snprintf(out->uid, sizeof(out->uid), "%llu", (unsigned long long)v->integer);
        *has_uid = true;
    } else if (v && v->type == ACPI_TYPE_STRING) {
        snprintf(out->uid, sizeof(out->uid), "%s", (const char *)v->buf.ptr);
        *has_uid = true;
    }
    obj_put(v);
    v = eval_opt(dev, "_CID");
    if (v && v->type == ACPI_TYPE_PACKAGE) {
        for (u32 i = 0; i < v->pkg.count && out->ncid < MAX_CIDS; i++)
            if (id_text(v->pkg.elems[i], out->cid[out->ncid], sizeof(out->cid[0])))
                out->ncid++;
    } else if (id_text(v, out->cid[0], sizeof(out->cid[0]))) {
        out->ncid = 1;
    }
    obj_put(v);
    v = eval_opt(dev, "_CLS");
    *has_cls = false;
    if (v && v->type == ACPI_TYPE_PACKAGE && v->pkg.count == 3) {
        u32 c[3] = {};
        for (u32 i = 0; i < 3; i++)
            if (v->pkg.elems[i] && v->pkg.elems[i]->type == ACPI_TYPE_INTEGER)
                c[i] = (u32)v->pkg.elems[i]->integer & 0xFF;
        snprintf(out->cls, sizeof(out->cls), "%02x%02x%02x", c[0], c[1], c[2]);
        *has_cls = true;
    }
    obj_put(v);
}

bool is_root_id(const char *s) { return !strcmp(s, "PNP0A03") || !strcmp(s, "PNP0A08"); }

} // namespace

extern "C" acpi_status acpi_get_object_info(acpi_handle handle, acpi_device_info **return_buffer)
{
    if (!handle || !return_buffer)
        return AE_BAD_PARAMETER;
    ns_node *n = resolve_alias(node_from_handle(handle));
    if (!n)
        return AE_BAD_PARAMETER;
    auto *id = static_cast<ids *>(acpi_os_allocate_zeroed(sizeof(ids)));
    if (!id)
        return AE_NO_MEMORY;
    u16 valid = 0;
    // Scopes count too: firmware names \_GPE's block device with a _HID
    // on its scope.
    bool dev = n->type == ACPI_TYPE_DEVICE || n->type == ACPI_TYPE_PROCESSOR || n->type == ACPI_TYPE_ANY;
    bool has_hid = false, has_uid = false, has_cls = false;
    if (dev) {
        get_ids(n, id, &has_hid, &has_uid, &has_cls);
        if (has_hid)
            valid |= ACPI_VALID_HID;
        if (has_uid)
            valid |= ACPI_VALID_UID;
        if (id->ncid)
            valid |= ACPI_VALID_CID;
        if (has_cls)
            valid |= ACPI_VALID_CLS;
    }
    acpi_size strings = (has_hid ? strlen(id->hid) + 1 : 0) + (has_uid ? strlen(id->uid) + 1 : 0) +
                        (has_cls ? strlen(id->cls) + 1 : 0);
    for (u32 i = 0; i < id->ncid; i++)
        strings += strlen(id->cid[i]) + 1;
    acpi_size head = sizeof(acpi_device_info) + id->ncid * sizeof(acpi_pnp_device_id);
    auto *info = static_cast<acpi_device_info *>(acpi_os_allocate_zeroed(head + strings));
    if (!info) {
        acpi_os_free(id);
        return AE_NO_MEMORY;
    }
    info->info_size = (u32)(head + strings);
    info->name = n->name;
    info->type = n->type;
    if (n->type == ACPI_TYPE_METHOD && n->obj)
        info->param_count = n->obj->method.arg_count;
    memset(info->highest_dstates, 0xFF, sizeof(info->highest_dstates));
    memset(info->lowest_dstates, 0xFF, sizeof(info->lowest_dstates));
    info->current_status = ACPI_STA_DEFAULT;
    char *cursor = reinterpret_cast<char *>(info) + head;
    auto put = [&](acpi_pnp_device_id *d, const char *s) {
        u32 l = strlen(s) + 1;
        memcpy(cursor, s, l);
        d->string = cursor;
        d->length = l;
        cursor += l;
    };
    if (has_hid)
        put(&info->hardware_id, id->hid);
    if (has_uid)
        put(&info->unique_id, id->uid);
    if (has_cls)
        put(&info->class_code, id->cls);
    info->compatible_id_list.count = id->ncid;
    info->compatible_id_list.list_size = (u32)(id->ncid * sizeof(acpi_pnp_device_id));
    for (u32 i = 0; i < id->ncid; i++) {
        info->compatible_id_list.list_size += strlen(id->cid[i]) + 1;
        put(&info->compatible_id_list.ids[i], id->cid[i]);
    }
    if (dev) {
        if ((has_hid && is_root_id(id->hid)))
            info->flags |= ACPI_PCI_ROOT_BRIDGE;
        for (u32 i = 0; i < id->ncid; i++)
            if (is_root_id(id->cid[i]))
                info->flags |= ACPI_PCI_ROOT_BRIDGE;
        kobj *v = eval_opt(n, "_ADR");
        if (v && v->type == ACPI_TYPE_INTEGER) {
            info->address = v->integer;
            valid |= ACPI_VALID_ADR;
        }
        obj_put(v);
        v = eval_opt(n, "_STA");
        if (v && v->type == ACPI_TYPE_INTEGER) {
            info->current_status = (u32)v->integer;
            valid |= ACPI_VALID_STA;
        }
        obj_put(v);
        char nm[5] = "_S1D";
        for (u32 i = 0; i < 4; i++) {
            nm[2] = (char)('1' + i);
            v = eval_opt(n, nm);
            if (v && v->type == ACPI_TYPE_INTEGER) {
                info->highest_dstates[i] = (u8)v->integer;
                valid |= ACPI_VALID_SXDS;
            }
            obj_put(v);
        }
        nm[3] = 'W';
        for (u32 i = 0; i < 5; i++) {
            nm[2] = (char)('0' + i);
            v = eval_opt(n, nm);
            if (v && v->type == ACPI_TYPE_INTEGER) {
                info->lowest_dstates[i] = (u8)v->integer;
                valid |= ACPI_VALID_SXWS;
            }
            obj_put(v);
        }
    }
    info->valid = valid;
    acpi_os_free(id);
    *return_buffer = info;
    return AE_OK;
}

namespace {
struct devices_walk {
    const char *hid;
    acpi_walk_callback fn;
    void *context;
};

acpi_status device_one(acpi_handle h, u32 level, void *ctx, void **rv)
{
    auto *w = static_cast<devices_walk *>(ctx);
    ns_node *n = node_from_handle(h);
    if (w->hid) {
        auto *id = static_cast<ids *>(acpi_os_allocate_zeroed(sizeof(ids)));
        if (!id)
            return AE_NO_MEMORY;
        bool has_hid, has_uid, has_cls;
        get_ids(n, id, &has_hid, &has_uid, &has_cls);
        bool match = has_hid && !strcmp(id->hid, w->hid);
        for (u32 i = 0; !match && i < id->ncid; i++)
            match = !strcmp(id->cid[i], w->hid);
        acpi_os_free(id);
        if (!match)
            return AE_OK;
    }
    u32 sta = ACPI_STA_DEFAULT;
    kobj *v = eval_opt(n, "_STA");
    if (v && v->type == ACPI_TYPE_INTEGER)
        sta = (u32)v->integer;
    obj_put(v);
    // Absent and not functioning: neither it nor its children count.
    if (!(sta & (ACPI_STA_DEVICE_PRESENT | ACPI_STA_DEVICE_FUNCTIONING)))
        return AE_CTRL_DEPTH;
    if (!(sta & ACPI_STA_DEVICE_PRESENT))
        return AE_OK;
    return w->fn(h, level, w->context, rv);
}
} // namespace

extern "C" acpi_status acpi_get_devices(const char *hid, acpi_walk_callback user_function, void *context,
                                        void **return_value)
{
    if (!user_function)
        return AE_BAD_PARAMETER;
    devices_walk w = {hid, user_function, context};
    return acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, device_one, nullptr, &w,
                               return_value);
}
