// The namespace: nodes, name decoding and lookup, paths, walks, and data
// attached to nodes.
//
// Nodes a table load creates are never freed and are appended with
// release ordering, so readers (walks, lookups) need no lock: they see a
// child fully built or not at all.  Loads run under the interpreter lock,
// which keeps writers apart.  Names a running method creates live in its
// frame, outside the tree (see frame in internal.h); when the call ends
// they lose their objects, and each node is freed once the last thing
// that refers to it lets go.
#include "internal.h"

namespace acpi_kit {

ns_node root_node = {make_name("\\___"), ACPI_TYPE_DEVICE, NODE_NATIVE, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, 0};

ns_node *node_from_handle(acpi_handle h)
{
    if (h == ACPI_ROOT_OBJECT)
        return &root_node;
    return static_cast<ns_node *>(h);
}

ns_node *resolve_alias(ns_node *n)
{
    // An alias of an alias is followed a bounded number of times, so a
    // cycle cannot hang a lookup.
    for (int i = 0; n && n->type == ACPI_TYPE_LOCAL_ALIAS && i < 8; i++)
        n = n->alias;
    if (n && n->type == ACPI_TYPE_LOCAL_ALIAS)
        return nullptr;
    return n;
}

static bool lead_char(u8 c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
static bool name_char(u8 c) { return lead_char(c) || (c >= '0' && c <= '9'); }

acpi_status parse_name(const u8 **pp, const u8 *end, name_path *out)
{
    const u8 *p = *pp;
    out->absolute = false;
    out->parents = 0;
    out->count = 0;
    if (p < end && *p == '\\') {
        out->absolute = true;
        p++;
    } else {
        while (p < end && *p == '^') {
            out->parents++;
            p++;
        }
    }
    if (p >= end)
        return AE_AML_BAD_NAME;
    u32 n;
    if (*p == 0x00) { // NullName
        p++;
        n = 0;
    } else if (*p == 0x2E) { // DualNamePrefix
        p++;
        n = 2;
    } else if (*p == 0x2F) { // MultiNamePrefix
        if (p + 1 >= end)
            return AE_AML_BAD_NAME;
        n = p[1];
        p += 2;
    } else if (lead_char(*p)) {
        n = 1;
    } else {
        return AE_AML_BAD_NAME;
    }
    if ((u32)(end - p) < n * 4 || n > 16)
        return AE_AML_BAD_NAME;
    for (u32 i = 0; i < n; i++, p += 4) {
        if (!lead_char(p[0]) || !name_char(p[1]) || !name_char(p[2]) || !name_char(p[3]))
            return AE_AML_BAD_NAME;
        out->segs[i] = (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
    }
    out->count = n;
    *pp = p;
    return AE_OK;
}

acpi_status text_to_path(const char *s, name_path *out)
{
    out->absolute = false;
    out->parents = 0;
    out->count = 0;
    if (!s)
        return AE_BAD_PARAMETER;
    if (*s == '\\') {
        out->absolute = true;
        s++;
    } else {
        while (*s == '^') {
            out->parents++;
            s++;
        }
    }
    while (*s) {
        if (out->count >= 16)
            return AE_BAD_PATHNAME;
        char seg[4] = {'_', '_', '_', '_'};
        u32 i = 0;
        for (; *s && *s != '.'; s++, i++) {
            u8 c = (u8)*s;
            if (i >= 4 || !(i == 0 ? lead_char(c) : name_char(c)))
                return AE_BAD_PATHNAME;
            seg[i] = (char)c;
        }
        if (i == 0)
            return AE_BAD_PATHNAME;
        out->segs[out->count++] = make_name(seg);
        if (*s == '.') {
            s++;
            if (!*s)
                return AE_BAD_PATHNAME;
        }
    }
    return AE_OK;
}

static ns_node *find_child(ns_node *parent, u32 seg, frame *f)
{
    for (ns_node *c = __atomic_load_n(&parent->child, __ATOMIC_ACQUIRE); c;
         c = __atomic_load_n(&c->peer, __ATOMIC_ACQUIRE))
        if (c->name == seg)
            return c;
    for (; f; f = f->caller)
        for (ns_node *t = f->temps; t; t = t->peer)
            if (t->parent == parent && t->name == seg)
                return t;
    return nullptr;
}

static ns_node *start_of(ns_node *scope, const name_path &p)
{
    ns_node *n = p.absolute ? &root_node : scope;
    for (u32 i = 0; n && i < p.parents; i++)
        n = n->parent;
    return n;
}

ns_node *ns_lookup(ns_node *scope, const name_path &p, bool upsearch, frame *f)
{
    ns_node *n = start_of(scope, p);
    if (!n)
        return nullptr;
    if (!p.count)
        return n;
    if (upsearch && !p.absolute && !p.parents && p.count == 1) {
        for (; n; n = n->parent) {
            ns_node *c = find_child(n, p.segs[0], f);
            if (c)
                return c;
        }
        return nullptr;
    }
    for (u32 i = 0; n && i < p.count; i++) {
        n = find_child(n, p.segs[i], f);
        if (n && i + 1 < p.count)
            n = resolve_alias(n);
    }
    return n;
}

acpi_status ns_create(ns_node *scope, const name_path &p, u8 type, frame *f, ns_node **out)
{
    *out = nullptr;
    if (!p.count)
        return AE_AML_BAD_NAME;
    name_path parent_path = p;
    parent_path.count--;
    ns_node *parent = ns_lookup(scope, parent_path, false, f);
    if (parent)
        parent = resolve_alias(parent);
    if (!parent)
        return AE_NOT_FOUND;
    u32 seg = p.segs[p.count - 1];
    if (ns_node *e = find_child(parent, seg, f)) {
        *out = e;
        return AE_ALREADY_EXISTS;
    }
    auto *n = static_cast<ns_node *>(acpi_os_allocate_zeroed(sizeof(ns_node)));
    if (!n)
        return AE_NO_MEMORY;
    n->name = seg;
    n->type = type;
    n->parent = parent;
    // Inside a method call the name belongs to the call; so does any name
    // created below one of the call's own names.
    bool temp = f && f->method;
    if (temp) {
        n->flags = NODE_TEMP;
        n->refs = 1; // the call's
        node_get(parent);
        n->peer = f->temps;
        f->temps = n;
    } else {
        ns_node **link = &parent->child;
        while (*link)
            link = &(*link)->peer;
        __atomic_store_n(link, n, __ATOMIC_RELEASE);
    }
    *out = n;
    return AE_OK;
}

void node_get(ns_node *n)
{
    if (n && (n->flags & NODE_TEMP))
        __atomic_add_fetch(&n->refs, 1, __ATOMIC_RELAXED);
}

void node_put(ns_node *n)
{
    // A freed node lets go of its parent and of what it is an alias of;
    // those chains are followed here rather than by recursion.
    ns_node *work = nullptr;
    auto drop = [&work](ns_node *x) {
        if (x && (x->flags & NODE_TEMP) && !__atomic_sub_fetch(&x->refs, 1, __ATOMIC_ACQ_REL)) {
            x->peer = work; // off its call's list since the call ended
            work = x;
        }
    };
    drop(n);
    while (work) {
        ns_node *x = work;
        work = x->peer;
        drop(x->parent);
        drop(x->alias);
        node_release_lists(x);
        acpi_os_free(x);
    }
}

void ns_free_temp(ns_node *list)
{
    // A name's object goes with its call even while the node is still
    // referred to: a reference held on past the call reads nothing, and
    // an object referring to its own node cannot keep it for ever.
    while (list) {
        ns_node *next = list->peer;
        kobj *o = list->obj;
        list->obj = nullptr;
        __atomic_or_fetch(&list->flags, NODE_ENDED, __ATOMIC_RELEASE);
        obj_put(o);
        node_put(list);
        list = next;
    }
}

void node_release_lists(ns_node *n)
{
    for (data_entry *d = n->data; d;) {
        data_entry *next = d->next;
        d->handler(node_handle(n), d->data);
        acpi_os_free(d);
        d = next;
    }
    n->data = nullptr;
    for (notify_entry *e = n->notify; e;) {
        notify_entry *next = e->next;
        acpi_os_free(e);
        e = next;
    }
    n->notify = nullptr;
    for (space_handler *h = n->handlers; h;) {
        space_handler *next = h->next;
        acpi_os_free(h);
        h = next;
    }
    n->handlers = nullptr;
}

void node_path(ns_node *n, char *buf, u32 size)
{
    if (!size)
        return;
    if (n == &root_node || !n) {
        snprintf(buf, size, "\\");
        return;
    }
    // Segments from the node up, written backwards into place.
    ns_node *chain[64];
    u32 depth = 0;
    for (ns_node *m = n; m && m != &root_node && depth < 64; m = m->parent)
        chain[depth++] = m;
    u32 pos = 0;
    for (u32 i = depth; i-- > 0;) {
        char seg[6];
        u32 v = chain[i]->name;
        seg[0] = (i == depth - 1) ? '\\' : '.';
        for (u32 k = 0; k < 4; k++)
            seg[k + 1] = (char)(v >> (8 * k));
        for (u32 k = 0; k < 5 && pos + 1 < size; k++)
            buf[pos++] = seg[k];
    }
    buf[pos] = 0;
}

// ---- locks --------------------------------------------------------------------

static acpi_semaphore interp_sem;
// Pointer-sized, so the owner check is one atomic load on this system.
static uintptr_t interp_owner;
static u32 interp_depth;
static acpi_spinlock data_lock;

void interp_lock()
{
    if (!interp_sem)
        acpi_os_create_semaphore(1, 1, &interp_sem);
    uintptr_t me = (uintptr_t)acpi_os_get_thread_id();
    if (interp_depth && __atomic_load_n(&interp_owner, __ATOMIC_RELAXED) == me) {
        interp_depth++;
        return;
    }
    acpi_os_wait_semaphore(interp_sem, 1, 0xFFFF);
    __atomic_store_n(&interp_owner, me, __ATOMIC_RELAXED);
    interp_depth = 1;
}

void interp_unlock()
{
    if (--interp_depth)
        return;
    __atomic_store_n(&interp_owner, (uintptr_t)0, __ATOMIC_RELAXED);
    acpi_os_signal_semaphore(interp_sem, 1);
}

u32 interp_release_all()
{
    u32 d = interp_depth;
    interp_depth = 1;
    interp_unlock();
    return d;
}

void interp_reacquire(u32 depth)
{
    interp_lock();
    interp_depth = depth;
}

acpi_cpu_flags list_lock()
{
    if (!data_lock)
        acpi_os_create_lock(&data_lock);
    return acpi_os_acquire_lock(data_lock);
}

void list_unlock(acpi_cpu_flags f) { acpi_os_release_lock(data_lock, f); }

} // namespace acpi_kit

using namespace acpi_kit;

// ---- the public namespace interface ---------------------------------------------

static acpi_status fill_buffer(acpi_buffer *b, const void *data, acpi_size len)
{
    if (!b)
        return AE_BAD_PARAMETER;
    if (b->length == ACPI_ALLOCATE_BUFFER || b->length == ACPI_ALLOCATE_LOCAL_BUFFER) {
        b->pointer = acpi_os_allocate(len);
        if (!b->pointer)
            return AE_NO_MEMORY;
        b->length = len;
    } else {
        if (!b->pointer || b->length < len) {
            b->length = len;
            return AE_BUFFER_OVERFLOW;
        }
        b->length = len;
    }
    memcpy(b->pointer, data, len);
    return AE_OK;
}

extern "C" {

acpi_status acpi_get_handle(acpi_handle parent, const char *pathname, acpi_handle *ret_handle)
{
    if (!ret_handle || !pathname)
        return AE_BAD_PARAMETER;
    name_path p;
    acpi_status st = text_to_path(pathname, &p);
    if (ACPI_FAILURE(st))
        return st;
    if (!p.absolute && !parent)
        return AE_BAD_PARAMETER;
    // A relative name is looked up below `parent` only: a caller asking
    // whether a device has a method must not be told of an ancestor's.
    ns_node *n = ns_lookup(p.absolute ? &root_node : node_from_handle(parent), p, false, nullptr);
    if (!n)
        return AE_NOT_FOUND;
    *ret_handle = node_handle(n);
    return AE_OK;
}

acpi_status acpi_get_name(acpi_handle handle, u32 name_type, acpi_buffer *ret_path_ptr)
{
    if (!handle || !ret_path_ptr)
        return AE_BAD_PARAMETER;
    ns_node *n = node_from_handle(handle);
    char path[64 * 5 + 2];
    if (name_type == ACPI_SINGLE_NAME) {
        for (u32 k = 0; k < 4; k++)
            path[k] = (char)(n->name >> (8 * k));
        path[4] = 0;
        if (n == &root_node) {
            path[0] = '\\';
            path[1] = 0;
        }
    } else if (name_type == ACPI_FULL_PATHNAME || name_type == ACPI_FULL_PATHNAME_NO_TRAILING) {
        node_path(n, path, sizeof(path));
        if (name_type == ACPI_FULL_PATHNAME_NO_TRAILING) {
            // "\_SB_.PCI0" → "\_SB.PCI0": trailing '_' of each segment dropped.
            char out[sizeof(path)];
            u32 o = 0;
            for (u32 i = 0; path[i];) {
                if (path[i] == '\\' || path[i] == '.') {
                    out[o++] = path[i++];
                    continue;
                }
                u32 j = i;
                while (path[j] && path[j] != '.')
                    j++;
                u32 e = j;
                while (e > i + 1 && path[e - 1] == '_')
                    e--;
                for (u32 k = i; k < e; k++)
                    out[o++] = path[k];
                i = j;
            }
            out[o] = 0;
            memcpy(path, out, o + 1);
        }
    } else {
        return AE_BAD_PARAMETER;
    }
    return fill_buffer(ret_path_ptr, path, strlen(path) + 1);
}

acpi_status acpi_get_type(acpi_handle handle, acpi_object_type *ret_type)
{
    if (!handle || !ret_type)
        return AE_BAD_PARAMETER;
    ns_node *n = node_from_handle(handle);
    *ret_type = n == &root_node ? ACPI_TYPE_ANY : n->type;
    return AE_OK;
}

acpi_status acpi_get_parent(acpi_handle handle, acpi_handle *ret_handle)
{
    if (!handle || !ret_handle)
        return AE_BAD_PARAMETER;
    ns_node *n = node_from_handle(handle);
    if (n == &root_node || !n->parent)
        return AE_NULL_ENTRY;
    *ret_handle = node_handle(n->parent);
    return AE_OK;
}

acpi_status acpi_get_next_object(acpi_object_type type, acpi_handle parent, acpi_handle child,
                                 acpi_handle *ret_handle)
{
    if (type > ACPI_TYPE_LOCAL_ALIAS)
        return AE_BAD_PARAMETER;
    ns_node *c;
    if (child) {
        c = __atomic_load_n(&node_from_handle(child)->peer, __ATOMIC_ACQUIRE);
    } else {
        ns_node *p = parent ? node_from_handle(parent) : &root_node;
        c = __atomic_load_n(&p->child, __ATOMIC_ACQUIRE);
    }
    for (; c; c = __atomic_load_n(&c->peer, __ATOMIC_ACQUIRE))
        if (type == ACPI_TYPE_ANY || c->type == type)
            break;
    if (!c)
        return AE_NOT_FOUND;
    if (ret_handle)
        *ret_handle = node_handle(c);
    return AE_OK;
}

acpi_status acpi_walk_namespace(acpi_object_type type, acpi_handle start_object, u32 max_depth,
                                acpi_walk_callback descending_callback,
                                acpi_walk_callback ascending_callback, void *context,
                                void **return_value)
{
    if (type > ACPI_TYPE_LOCAL_ALIAS || !max_depth || (!descending_callback && !ascending_callback))
        return AE_BAD_PARAMETER;
    ns_node *start = start_object ? node_from_handle(start_object) : &root_node;
    ns_node *n = __atomic_load_n(&start->child, __ATOMIC_ACQUIRE);
    u32 level = 1;
    bool skip_children = false;
    // Iterative depth-first walk: the callbacks may evaluate AML, which
    // needs the stack more than we do.
    while (n && n != start) {
        bool match = type == ACPI_TYPE_ANY || n->type == type;
        skip_children = false;
        if (match && descending_callback) {
            acpi_status st = descending_callback(node_handle(n), level, context, return_value);
            if (st == AE_CTRL_DEPTH)
                skip_children = true;
            else if (st == AE_CTRL_TERMINATE)
                return AE_OK;
            else if (ACPI_FAILURE(st))
                return st;
        }
        ns_node *down = __atomic_load_n(&n->child, __ATOMIC_ACQUIRE);
        if (!skip_children && down && level < max_depth) {
            n = down;
            level++;
            continue;
        }
        // Leaving n: its ascending call, then the next peer or go up.
        for (;;) {
            if ((type == ACPI_TYPE_ANY || n->type == type) && ascending_callback) {
                acpi_status st = ascending_callback(node_handle(n), level, context, return_value);
                if (st == AE_CTRL_TERMINATE)
                    return AE_OK;
                if (ACPI_FAILURE(st) && st != AE_CTRL_DEPTH)
                    return st;
            }
            ns_node *next = __atomic_load_n(&n->peer, __ATOMIC_ACQUIRE);
            if (next) {
                n = next;
                break;
            }
            n = n->parent;
            level--;
            if (n == start || !n)
                return AE_OK;
        }
    }
    return AE_OK;
}

// ---- attached data -------------------------------------------------------------

acpi_status acpi_attach_data(acpi_handle object, acpi_object_handler handler, void *data)
{
    if (!object || !handler || !data)
        return AE_BAD_PARAMETER;
    ns_node *n = node_from_handle(object);
    auto *e = static_cast<data_entry *>(acpi_os_allocate_zeroed(sizeof(data_entry)));
    if (!e)
        return AE_NO_MEMORY;
    e->handler = handler;
    e->data = data;
    acpi_cpu_flags f = list_lock();
    for (data_entry *d = n->data; d; d = d->next)
        if (d->handler == handler) {
            list_unlock(f);
            acpi_os_free(e);
            return AE_ALREADY_EXISTS;
        }
    e->next = n->data;
    n->data = e;
    list_unlock(f);
    return AE_OK;
}

acpi_status acpi_detach_data(acpi_handle object, acpi_object_handler handler)
{
    if (!object || !handler)
        return AE_BAD_PARAMETER;
    ns_node *n = node_from_handle(object);
    acpi_cpu_flags f = list_lock();
    for (data_entry **d = &n->data; *d; d = &(*d)->next)
        if ((*d)->handler == handler) {
            data_entry *e = *d;
            *d = e->next;
            list_unlock(f);
            acpi_os_free(e);
            return AE_OK;
        }
    list_unlock(f);
    return AE_NOT_FOUND;
}

acpi_status acpi_get_data_full(acpi_handle object, acpi_object_handler handler, void **data,
                               void (*callback)(void *))
{
    if (!object || !handler || !data)
        return AE_BAD_PARAMETER;
    ns_node *n = node_from_handle(object);
    acpi_cpu_flags f = list_lock();
    for (data_entry *d = n->data; d; d = d->next)
        if (d->handler == handler) {
            *data = d->data;
            if (callback)
                callback(d->data);
            list_unlock(f);
            return AE_OK;
        }
    list_unlock(f);
    return AE_NOT_FOUND;
}

acpi_status acpi_get_data(acpi_handle object, acpi_object_handler handler, void **data)
{
    return acpi_get_data_full(object, handler, data, nullptr);
}

} // extern "C"
