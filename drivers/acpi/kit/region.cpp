// Operation regions and fields: address-space handlers (the default
// SystemMemory, SystemIO and PCI_Config ones reach the machine through the
// OS layer), field reads and writes in access-width units, buffer fields,
// _REG, and the overlap check drivers ask before claiming a range.
#include "internal.h"

#include <tovix/acpi/kit_rs.h>

namespace acpi_kit {

namespace {

acpi_status memory_handler(u32 fn, acpi_physical_address addr, u32 width, u64 *value, void *, void *)
{
    return fn == ACPI_READ ? acpi_os_read_memory(addr, value, width)
                           : acpi_os_write_memory(addr, *value, width);
}

acpi_status io_handler(u32 fn, acpi_physical_address addr, u32 width, u64 *value, void *, void *)
{
    if (width > 32) {
        // Ports go at most 32 bits at a time: low half first.
        u32 lo = 0, hi = 0;
        acpi_status st;
        if (fn == ACPI_READ) {
            st = acpi_os_read_port(addr, &lo, 32);
            if (ACPI_SUCCESS(st))
                st = acpi_os_read_port(addr + 4, &hi, 32);
            *value = (u64)hi << 32 | lo;
            return st;
        }
        st = acpi_os_write_port(addr, (u32)*value, 32);
        return ACPI_SUCCESS(st) ? acpi_os_write_port(addr + 4, (u32)(*value >> 32), 32) : st;
    }
    if (fn == ACPI_READ) {
        u32 v = 0;
        acpi_status st = acpi_os_read_port(addr, &v, width);
        *value = v;
        return st;
    }
    return acpi_os_write_port(addr, (u32)*value, width);
}

acpi_status pci_handler(u32 fn, acpi_physical_address addr, u32 width, u64 *value, void *, void *rctx)
{
    auto *id = static_cast<acpi_pci_id *>(rctx);
    if (!id)
        return AE_NOT_EXIST;
    return fn == ACPI_READ ? acpi_os_read_pci_configuration(id, addr, value, width)
                           : acpi_os_write_pci_configuration(id, addr, *value, width);
}

bool is_pci_root(ns_node *dev)
{
    // _HID or _CID PNP0A03 / PNP0A08, as EISA numbers or strings.
    for (const char *m : {"_HID", "_CID"}) {
        name_path p;
        text_to_path(m, &p);
        ns_node *n = ns_lookup(dev, p, false, nullptr);
        if (!n)
            continue;
        kobj *v = nullptr;
        if (ACPI_FAILURE(eval_node(n, nullptr, 0, &v)) || !v)
            continue;
        bool yes = false;
        if (v->type == ACPI_TYPE_INTEGER)
            yes = v->integer == 0x030AD041 || v->integer == 0x080AD041;
        else if (v->type == ACPI_TYPE_STRING)
            yes = !strcmp((const char *)v->buf.ptr, "PNP0A03") || !strcmp((const char *)v->buf.ptr, "PNP0A08");
        else if (v->type == ACPI_TYPE_PACKAGE)
            for (u32 i = 0; i < v->pkg.count; i++) {
                kobj *e = v->pkg.elems[i];
                if (e && e->type == ACPI_TYPE_INTEGER && (e->integer == 0x030AD041 || e->integer == 0x080AD041))
                    yes = true;
            }
        obj_put(v);
        if (yes)
            return true;
    }
    return false;
}

// The configuration address of a PCI_Config region: device and function
// from the enclosing device's _ADR, bus and segment from the PCI root's
// _BBN and _SEG (0 when absent).
acpi_status pci_setup(acpi_handle region, u32 fn, void *, void **rctx)
{
    if (fn == ACPI_REGION_DEACTIVATE) {
        acpi_os_free(*rctx);
        *rctx = nullptr;
        return AE_OK;
    }
    auto *id = static_cast<acpi_pci_id *>(acpi_os_allocate_zeroed(sizeof(acpi_pci_id)));
    if (!id)
        return AE_NO_MEMORY;
    ns_node *n = node_from_handle(region)->parent;
    while (n && n != &root_node && n->type != ACPI_TYPE_DEVICE)
        n = n->parent;
    u64 adr = 0;
    if (n && n != &root_node && !is_pci_root(n))
        eval_child_integer(n, "_ADR", &adr);
    id->device = (u16)(adr >> 16);
    id->function = (u16)(adr & 0xFFFF);
    for (ns_node *r = n; r && r != &root_node; r = r->parent) {
        if (r->type == ACPI_TYPE_DEVICE && is_pci_root(r)) {
            u64 v;
            if (ACPI_SUCCESS(eval_child_integer(r, "_BBN", &v)))
                id->bus = (u16)v;
            if (ACPI_SUCCESS(eval_child_integer(r, "_SEG", &v)))
                id->segment = (u16)v;
            break;
        }
    }
    *rctx = id;
    return AE_OK;
}

space_handler *find_handler(ns_node *n, u8 space)
{
    for (; n; n = n->parent)
        for (space_handler *h = n->handlers; h; h = h->next)
            if (h->space == space)
                return h;
    return nullptr;
}

ns_node *region_node(kobj *field) { return field->field.region; }

// Spaces whose handlers are told the connection of each access.
bool takes_connection(u8 space) { return space == ACPI_ADR_SPACE_GPIO || space == ACPI_ADR_SPACE_GSBUS; }

// The handler of a region's space, its setup run on first use.
acpi_status region_handler(ns_node *rn, space_handler **out)
{
    kobj *r = rn->obj;
    space_handler *h = find_handler(rn->parent, r->region.space);
    if (!h) {
        kit_log("ACPI: no handler for region space %u\n", r->region.space);
        return AE_NOT_EXIST;
    }
    if (!r->region.ready) {
        if (h->setup) {
            acpi_status st = h->setup(node_handle(rn), ACPI_REGION_ACTIVATE, h->context, &r->region.region_context);
            if (ACPI_FAILURE(st))
                return st;
        }
        r->region.setup = h->setup;
        r->region.handler_context = h->context;
        r->region.ready = true;
    }
    *out = h;
    return AE_OK;
}

// Calls the handler, first telling it the field's connection when its
// space takes one.  The record lives in the handler's context and is
// filled and used under the interpreter's lock, so accesses of other
// threads cannot mix their connections.
acpi_status call_handler(ns_node *rn, space_handler *h, kobj *f, u32 fn, acpi_physical_address address,
                         u32 bit_width, u64 *value)
{
    kobj *r = rn->obj;
    if (takes_connection(r->region.space) && h->context) {
        auto *info = static_cast<acpi_connection_info *>(h->context);
        kobj *c = f->field.connection;
        info->connection = c ? c->buf.ptr : nullptr;
        info->length = c ? (u16)c->buf.len : 0;
        info->access_length = f->field.access_length;
    }
    return h->handler(fn, address, bit_width, value, h->context, r->region.region_context);
}

// One access of `bytes` at byte offset `at` of the region.
acpi_status region_access(ns_node *rn, kobj *f, u32 fn, u64 at, u32 bytes, u64 *value)
{
    space_handler *h;
    acpi_status st = region_handler(rn, &h);
    if (ACPI_FAILURE(st))
        return st;
    return call_handler(rn, h, f, fn, (acpi_physical_address)(rn->obj->region.address + at), bytes * 8, value);
}

// A GPIO field is one access of the whole field: the address is the index
// of its first pin in the connection's pin table, the width its length in
// bits, and the value goes to and from the handler as it stands (the
// handler places pin i of the table at bit i).  The region's own length
// plays no part: pins are named by the connection, not by the region.
acpi_status gpio_access(ns_node *rn, kobj *f, u32 fn, u64 *value)
{
    if (f->field.bit_length > 64)
        return AE_AML_REGION_LIMIT;
    space_handler *h;
    acpi_status st = region_handler(rn, &h);
    if (ACPI_FAILURE(st))
        return st;
    return call_handler(rn, h, f, fn, f->field.bit_offset, f->field.bit_length, value);
}

u64 low_bits(u32 n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

void put_bits(u8 *dst, u32 pos, u64 v, u32 n)
{
    for (u32 i = 0; i < n; i++, pos++) {
        u8 m = (u8)(1u << (pos & 7));
        if (v >> i & 1)
            dst[pos >> 3] |= m;
        else
            dst[pos >> 3] &= (u8)~m;
    }
}

u64 get_bits(const u8 *src, u32 pos, u32 n)
{
    u64 v = 0;
    for (u32 i = 0; i < n; i++, pos++)
        v |= (u64)(src[pos >> 3] >> (pos & 7) & 1) << i;
    return v;
}

// The result of reading `bits` bits: an integer if it fits, else a buffer.
kobj *value_for(const u8 *bytes, u32 bits)
{
    if (bits <= (u32)int_bytes() * 8) {
        u64 v = 0;
        for (u32 i = 0; i < (bits + 7) / 8; i++)
            v |= (u64)bytes[i] << (8 * i);
        return obj_integer(v & low_bits(bits));
    }
    return obj_buffer(bytes, (bits + 7) / 8);
}

// The bits of a value being written: integer or buffer, as bytes.
acpi_status bits_of(kobj *v, u8 **out, u32 *len)
{
    acpi_status st;
    kobj *b = to_buffer(v, &st);
    if (ACPI_FAILURE(st))
        return st;
    *len = b->buf.len;
    *out = static_cast<u8 *>(acpi_os_allocate_zeroed(b->buf.len + 8));
    if (!*out) {
        obj_put(b);
        return AE_NO_MEMORY;
    }
    memcpy(*out, b->buf.ptr, b->buf.len);
    obj_put(b);
    return AE_OK;
}

} // namespace

acpi_status field_read(kobj *f, kobj **out)
{
    ns_node *rn = region_node(f);
    u32 off = f->field.bit_offset, bits = f->field.bit_length;
    if (!bits)
        return (*out = obj_integer(0)) ? AE_OK : AE_NO_MEMORY;
    if (rn->obj->region.space == ACPI_ADR_SPACE_GPIO) {
        u64 v = 0;
        acpi_status st = gpio_access(rn, f, ACPI_READ, &v);
        if (ACPI_FAILURE(st))
            return st;
        return (*out = obj_integer(v & int_mask())) ? AE_OK : AE_NO_MEMORY;
    }
    if ((u64)off + bits > rn->obj->region.length * 8)
        return AE_AML_REGION_LIMIT;
    u8 *tmp = static_cast<u8 *>(acpi_os_allocate_zeroed((bits + 7) / 8 + 8));
    if (!tmp)
        return AE_NO_MEMORY;
    u32 w = f->field.access_bytes * 8u;
    acpi_status st = AE_OK;
    for (u32 u = off / w; u <= (off + bits - 1) / w; u++) {
        u64 v = 0;
        st = region_access(rn, f, ACPI_READ, (u64)u * (w / 8), w / 8, &v);
        if (ACPI_FAILURE(st))
            break; // the first failing access ends the read
        u32 lo = u * w > off ? u * w : off;
        u32 hi = (u + 1) * w < off + bits ? (u + 1) * w : off + bits;
        put_bits(tmp, lo - off, (v >> (lo - u * w)) & low_bits(hi - lo), hi - lo);
    }
    if (ACPI_SUCCESS(st)) {
        *out = value_for(tmp, bits);
        if (!*out)
            st = AE_NO_MEMORY;
    }
    acpi_os_free(tmp);
    return st;
}

acpi_status field_write(kobj *f, kobj *value)
{
    ns_node *rn = region_node(f);
    u32 off = f->field.bit_offset, bits = f->field.bit_length;
    if (rn->obj->region.space == ACPI_ADR_SPACE_GPIO) {
        acpi_status st;
        kobj *i = to_integer(value, &st);
        if (!i)
            return st;
        u64 v = i->integer;
        obj_put(i);
        return gpio_access(rn, f, ACPI_WRITE, &v);
    }
    if ((u64)off + bits > rn->obj->region.length * 8)
        return AE_AML_REGION_LIMIT;
    u8 *src;
    u32 len;
    acpi_status st = bits_of(value, &src, &len);
    if (ACPI_FAILURE(st))
        return st;
    // A shorter value is zero-extended to the field.
    u8 *full = static_cast<u8 *>(acpi_os_allocate_zeroed((bits + 7) / 8 + 8));
    if (!full) {
        acpi_os_free(src);
        return AE_NO_MEMORY;
    }
    memcpy(full, src, len < (bits + 7) / 8 ? len : (bits + 7) / 8);
    acpi_os_free(src);
    u32 w = f->field.access_bytes * 8u;
    for (u32 u = off / w; bits && u <= (off + bits - 1) / w; u++) {
        u32 lo = u * w > off ? u * w : off;
        u32 hi = (u + 1) * w < off + bits ? (u + 1) * w : off + bits;
        u64 v = 0;
        bool whole = lo == u * w && hi == (u + 1) * w;
        if (!whole) {
            if (f->field.update == 0)
                st = region_access(rn, f, ACPI_READ, (u64)u * (w / 8), w / 8, &v);
            else if (f->field.update == 1)
                v = low_bits(w);
            if (ACPI_FAILURE(st))
                break;
        }
        u64 m = low_bits(hi - lo) << (lo - u * w);
        v = (v & ~m) | ((get_bits(full, lo - off, hi - lo) << (lo - u * w)) & m);
        st = region_access(rn, f, ACPI_WRITE, (u64)u * (w / 8), w / 8, &v);
        if (ACPI_FAILURE(st))
            break; // stop at the first failing access and say so
    }
    acpi_os_free(full);
    return st;
}

acpi_status bfield_read(kobj *f, kobj **out)
{
    kobj *b = f->field.buffer;
    u32 off = f->field.bit_offset, bits = f->field.bit_length;
    if ((u64)off + bits > (u64)b->buf.len * 8)
        return AE_AML_BUFFER_LIMIT;
    u8 *tmp = static_cast<u8 *>(acpi_os_allocate_zeroed((bits + 7) / 8 + 8));
    if (!tmp)
        return AE_NO_MEMORY;
    for (u32 i = 0; i < bits; i += 64) {
        u32 n = bits - i < 64 ? bits - i : 64;
        put_bits(tmp, i, get_bits(b->buf.ptr, off + i, n), n);
    }
    *out = value_for(tmp, bits);
    acpi_os_free(tmp);
    return *out ? AE_OK : AE_NO_MEMORY;
}

acpi_status bfield_write(kobj *f, kobj *value)
{
    kobj *b = f->field.buffer;
    u32 off = f->field.bit_offset, bits = f->field.bit_length;
    if ((u64)off + bits > (u64)b->buf.len * 8)
        return AE_AML_BUFFER_LIMIT;
    u8 *src;
    u32 len;
    acpi_status st = bits_of(value, &src, &len);
    if (ACPI_FAILURE(st))
        return st;
    for (u32 i = 0; i < bits; i += 64) {
        u32 n = bits - i < 64 ? bits - i : 64;
        u64 v = i / 8 < len ? get_bits(src, i, n) : 0;
        // Bits past the value's own length are zero.
        if (i + n > len * 8)
            v &= low_bits(len * 8 > i ? len * 8 - i : 0);
        put_bits(b->buf.ptr, off + i, v, n);
    }
    acpi_os_free(src);
    return AE_OK;
}

static acpi_status add_handler(ns_node *n, u8 space, acpi_adr_space_handler handler,
                               acpi_adr_space_setup setup, void *context, bool is_default)
{
    auto *h = static_cast<space_handler *>(acpi_os_allocate_zeroed(sizeof(space_handler)));
    if (!h)
        return AE_NO_MEMORY;
    h->space = space;
    h->handler = handler;
    h->setup = setup;
    h->context = context;
    h->is_default = is_default;
    acpi_cpu_flags fl = list_lock();
    for (space_handler *e = n->handlers; e; e = e->next)
        if (e->space == space) {
            bool same = e->handler == handler;
            list_unlock(fl);
            acpi_os_free(h);
            return same ? AE_SAME_HANDLER : AE_ALREADY_EXISTS;
        }
    h->next = n->handlers;
    n->handlers = h;
    list_unlock(fl);
    return AE_OK;
}

void install_default_handlers()
{
    add_handler(&root_node, ACPI_ADR_SPACE_SYSTEM_MEMORY, memory_handler, nullptr, nullptr, true);
    add_handler(&root_node, ACPI_ADR_SPACE_SYSTEM_IO, io_handler, nullptr, nullptr, true);
    add_handler(&root_node, ACPI_ADR_SPACE_PCI_CONFIG, pci_handler, pci_setup, nullptr, true);
}

namespace {
struct reg_walk {
    u8 space;
    u32 value;
};

acpi_status reg_one(acpi_handle h, u32, void *ctx, void **)
{
    auto *w = static_cast<reg_walk *>(ctx);
    ns_node *n = node_from_handle(h);
    if (!n->obj || n->obj->region.space != w->space)
        return AE_OK;
    // One _REG per scope and space: only the first region of the space
    // in its scope runs it.
    for (ns_node *c = n->parent->child; c && c != n; c = c->peer)
        if (c->type == ACPI_TYPE_REGION && c->obj && c->obj->region.space == w->space)
            return AE_OK;
    name_path p;
    text_to_path("_REG", &p);
    ns_node *m = ns_lookup(n->parent, p, false, nullptr);
    if (!m)
        return AE_OK;
    kobj *args[2] = {obj_integer(w->space), obj_integer(w->value)};
    kobj *r = nullptr;
    if (args[0] && args[1]) {
        interp_lock();
        eval_node(m, args, 2, &r);
        interp_unlock();
    }
    obj_put(r);
    obj_put(args[0]);
    obj_put(args[1]);
    return AE_OK;
}
} // namespace

acpi_status run_reg_methods(ns_node *device, u8 space)
{
    reg_walk w = {space, 1};
    return acpi_walk_namespace(ACPI_TYPE_REGION, node_handle(device), ACPI_UINT32_MAX, reg_one, nullptr, &w,
                               nullptr);
}

} // namespace acpi_kit

using namespace acpi_kit;

namespace {
struct deactivate {
    u8 space;
};

acpi_status deactivate_one(acpi_handle h, u32, void *ctx, void **)
{
    kobj *r = node_from_handle(h)->obj;
    if (!r || r->region.space != static_cast<deactivate *>(ctx)->space || !r->region.ready)
        return AE_OK;
    if (r->region.setup)
        r->region.setup(h, ACPI_REGION_DEACTIVATE, r->region.handler_context, &r->region.region_context);
    r->region.ready = false;
    r->region.setup = nullptr;
    return AE_OK;
}
} // namespace

extern "C" {

acpi_status acpi_install_address_space_handler(acpi_handle device, acpi_adr_space_type space_id,
                                               acpi_adr_space_handler handler, acpi_adr_space_setup setup,
                                               void *context)
{
    if (!device)
        return AE_BAD_PARAMETER;
    ns_node *n = node_from_handle(device);
    if (n != &root_node && n->type != ACPI_TYPE_DEVICE && n->type != ACPI_TYPE_PROCESSOR &&
        n->type != ACPI_TYPE_THERMAL)
        return AE_BAD_PARAMETER;
    if (handler == ACPI_ADR_SPACE_DEFAULT_HANDLER) {
        switch (space_id) {
        case ACPI_ADR_SPACE_SYSTEM_MEMORY:
            handler = memory_handler;
            break;
        case ACPI_ADR_SPACE_SYSTEM_IO:
            handler = io_handler;
            break;
        case ACPI_ADR_SPACE_PCI_CONFIG:
            handler = pci_handler;
            setup = pci_setup;
            break;
        default:
            return AE_BAD_PARAMETER;
        }
    }
    acpi_status st = add_handler(n, space_id, handler, setup, context, false);
    if (ACPI_SUCCESS(st) && kit_initialized)
        run_reg_methods(n, space_id);
    return st;
}

acpi_status acpi_remove_address_space_handler(acpi_handle device, acpi_adr_space_type space_id,
                                              acpi_adr_space_handler handler)
{
    if (!device)
        return AE_BAD_PARAMETER;
    ns_node *n = node_from_handle(device);
    // AML runs under the interpreter lock: holding it, no access is
    // inside the handler while it goes.
    interp_lock();
    acpi_cpu_flags fl = list_lock();
    for (space_handler **e = &n->handlers; *e; e = &(*e)->next)
        if ((*e)->space == space_id && ((*e)->handler == handler || !handler)) {
            space_handler *h = *e;
            *e = h->next;
            list_unlock(fl);
            // Regions set up through it are told, and set up again
            // (through whatever handler then serves them) on next use.
            deactivate w = {space_id};
            acpi_walk_namespace(ACPI_TYPE_REGION, device, ACPI_UINT32_MAX, deactivate_one, nullptr, &w,
                                nullptr);
            interp_unlock();
            acpi_os_free(h);
            return AE_OK;
        }
    list_unlock(fl);
    interp_unlock();
    return AE_NOT_EXIST;
}

} // extern "C"

namespace {
struct range_check {
    u8 space;
    u64 start, end; // [start, end)
    u8 warn;
    u32 count;
};

acpi_status check_one(acpi_handle h, u32, void *ctx, void **)
{
    auto *c = static_cast<range_check *>(ctx);
    ns_node *n = node_from_handle(h);
    kobj *r = n->obj;
    if (!r || r->region.space != c->space || !r->region.length)
        return AE_OK;
    u64 rs = r->region.address, re = r->region.address + r->region.length;
    if (rs >= c->end || re <= c->start)
        return AE_OK;
    c->count++;
    if (c->warn) {
        char path[96];
        node_path(n, path, sizeof(path));
        kit_log("ACPI: %s resource %s [0x%llx-0x%llx] overlaps [0x%llx-0x%llx]\n",
                c->space == ACPI_ADR_SPACE_SYSTEM_IO ? "SystemIO" : "SystemMemory", path,
                (unsigned long long)rs, (unsigned long long)re - 1, (unsigned long long)c->start,
                (unsigned long long)c->end - 1);
    }
    return AE_OK;
}
} // namespace

extern "C" u32 acpi_check_address_range(acpi_adr_space_type space_id, acpi_physical_address address,
                                        acpi_size length, u8 warn)
{
    if (space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY && space_id != ACPI_ADR_SPACE_SYSTEM_IO)
        return 0;
    if (!length)
        return 0;
    range_check c = {space_id, address, (u64)address + length, warn, 0};
    acpi_walk_namespace(ACPI_TYPE_REGION, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, check_one, nullptr, &c, nullptr);
    return c.count;
}
