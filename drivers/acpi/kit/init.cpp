// Start-up of the kit's namespace side: the predefined names, loading the
// DSDT and SSDTs, _REG and _INI; the _OSI interface list; queued Notify
// and its handlers; status names for messages.
#include "internal.h"

#include <tovix/acpi/acpi_tables.h>

extern "C" {
u8 acpi_gbl_create_osi_method = 1;
u8 acpi_gbl_auto_serialize_methods = 1;
u8 acpi_gbl_disable_ssdt_table_install;
u8 acpi_gbl_disable_auto_repair;
u8 acpi_gbl_enable_interpreter_slack;
u8 acpi_gbl_copy_dsdt_locally;
u8 acpi_gbl_reduced_hardware;
u8 acpi_gbl_integer_bit_width = 64;
}

namespace acpi_kit {

bool kit_initialized;
bool tables_loaded;

void kit_log(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    acpi_os_printf("%s", buf);
}

namespace {

// Tables whose AML the namespace points into stay mapped.
constexpr u32 MAX_TABLES = 64;
acpi_table_header *loaded[MAX_TABLES];
bool mapped[MAX_TABLES];
u32 nloaded;

// ---- _OSI -------------------------------------------------------------------------

enum : u8 { OSI_ENABLED = 1, OSI_FEATURE = 2, OSI_DYNAMIC = 4 };
struct osi_entry {
    char name[64];
    u8 flags;
};
constexpr u32 MAX_OSI = 48;
osi_entry osi[MAX_OSI];
u32 nosi;
acpi_interface_handler osi_handler;

struct osi_default {
    const char *name;
    u8 flags;
};
// What firmware asks to learn which Windows it runs under, and the
// optional features; the last four stay off unless the OS layer's
// boot-time list turns them on.
constexpr osi_default osi_defaults[] = {
    {"Windows 2000", OSI_ENABLED},        {"Windows 2001", OSI_ENABLED},
    {"Windows 2001 SP1", OSI_ENABLED},    {"Windows 2001.1", OSI_ENABLED},
    {"Windows 2001 SP2", OSI_ENABLED},    {"Windows 2001.1 SP1", OSI_ENABLED},
    {"Windows 2006", OSI_ENABLED},        {"Windows 2006.1", OSI_ENABLED},
    {"Windows 2006 SP1", OSI_ENABLED},    {"Windows 2006 SP2", OSI_ENABLED},
    {"Windows 2009", OSI_ENABLED},        {"Windows 2012", OSI_ENABLED},
    {"Windows 2013", OSI_ENABLED},        {"Windows 2015", OSI_ENABLED},
    {"Extended Address Space Descriptor", OSI_ENABLED | OSI_FEATURE},
    {"3.0 Thermal Model", OSI_ENABLED | OSI_FEATURE},
    {"Module Device", OSI_FEATURE},
    {"Processor Device", OSI_FEATURE},
    {"3.0 _SCP Extensions", OSI_FEATURE},
    {"Processor Aggregator Device", OSI_FEATURE},
};

osi_entry *osi_find(const char *name)
{
    for (u32 i = 0; i < nosi; i++)
        if (!strcmp(osi[i].name, name))
            return &osi[i];
    return nullptr;
}

} // namespace

void osi_reset()
{
    acpi_cpu_flags f = list_lock();
    nosi = 0;
    for (const auto &d : osi_defaults) {
        snprintf(osi[nosi].name, sizeof(osi[nosi].name), "%s", d.name);
        osi[nosi++].flags = d.flags;
    }
    list_unlock(f);
}

acpi_status osi_method(kobj **args, u32 nargs, kobj **ret)
{
    if (nargs < 1 || !args[0] || args[0]->type != ACPI_TYPE_STRING)
        return AE_AML_OPERAND_TYPE;
    const char *name = (const char *)args[0]->buf.ptr;
    acpi_cpu_flags f = list_lock();
    osi_entry *e = osi_find(name);
    u32 supported = e && (e->flags & OSI_ENABLED) ? ACPI_UINT32_MAX : 0;
    acpi_interface_handler h = osi_handler;
    list_unlock(f);
    if (h)
        supported = h(name, supported);
    *ret = obj_integer(supported ? int_mask() : 0);
    return *ret ? AE_OK : AE_NO_MEMORY;
}

// ---- notify ---------------------------------------------------------------------------

namespace {
struct notify_work {
    ns_node *node;
    u32 value;
};

void notify_dispatch(void *ctx)
{
    auto *w = static_cast<notify_work *>(ctx);
    ns_node *node = w->node;
    if (node->flags & NODE_TEMP) {
        // A method's own object, held for this notification.  A call still
        // running keeps the interpreter (unless it waits), so waiting for
        // the interpreter here tells a call that ended from one that runs.
        interp_lock();
        bool ended = node_ended(node);
        interp_unlock();
        if (ended) {
            char path[96];
            node_path(node, path, sizeof(path));
            kit_log("ACPI: %s: notification 0x%x dropped: a name of a method call that has ended\n", path,
                    w->value);
            node_put(node);
            acpi_os_free(w);
            return;
        }
    }
    u32 type = w->value <= ACPI_MAX_SYS_NOTIFY ? ACPI_SYSTEM_NOTIFY : ACPI_DEVICE_NOTIFY;
    // Handlers are taken under the lock and called outside it; removal
    // waits for queued notifications before freeing.
    notify_entry calls[16];
    u32 n = 0;
    acpi_cpu_flags f = list_lock();
    for (ns_node *on : {&root_node, node})
        for (notify_entry *e = on->notify; e && n < 16; e = e->next)
            if (e->types & type)
                calls[n++] = *e;
    list_unlock(f);
    for (u32 i = 0; i < n; i++)
        calls[i].handler(node_handle(node), w->value, calls[i].context);
    node_put(node);
    acpi_os_free(w);
}
} // namespace

acpi_status queue_notify(ns_node *n, u32 value)
{
    auto *w = static_cast<notify_work *>(acpi_os_allocate_zeroed(sizeof(notify_work)));
    if (!w)
        return AE_NO_MEMORY;
    w->node = n;
    w->value = value;
    node_get(n); // until the notification is delivered
    acpi_status st = acpi_os_execute(OSL_NOTIFY_HANDLER, notify_dispatch, w);
    if (ACPI_FAILURE(st)) {
        node_put(n);
        acpi_os_free(w);
    }
    return st;
}

namespace {

// ---- predefined names ---------------------------------------------------------------

acpi_status predefine(const char *name, u8 type, kobj *value)
{
    name_path p;
    text_to_path(name, &p);
    ns_node *n;
    acpi_status st = ns_create(&root_node, p, type, nullptr, &n);
    if (ACPI_FAILURE(st)) {
        obj_put(value);
        return st;
    }
    n->flags |= NODE_NATIVE;
    n->obj = value;
    return AE_OK;
}

// Objects first, nodes after: an object may hold a per-call node whose
// parent is a table node, and letting go of it looks at that parent.
void put_objects(ns_node *n)
{
    for (ns_node *c = n->child; c; c = c->peer)
        put_objects(c);
    obj_put(n->obj);
    n->obj = nullptr;
}

void free_nodes(ns_node *n)
{
    ns_node *c = n->child;
    while (c) {
        ns_node *next = c->peer;
        free_nodes(c);
        c = next;
    }
    node_release_lists(n);
    if (n != &root_node)
        acpi_os_free(n);
}

acpi_status load_one(acpi_table_header *t, bool keep_mapped)
{
    if (nloaded >= MAX_TABLES)
        return AE_LIMIT;
    if (t->length < sizeof(acpi_table_header))
        return AE_INVALID_TABLE_LENGTH;
    loaded[nloaded] = t;
    mapped[nloaded++] = keep_mapped;
    char sig[5] = {};
    memcpy(sig, t->signature, 4);
    interp_lock();
    acpi_status st = load_aml(reinterpret_cast<const u8 *>(t) + sizeof(acpi_table_header),
                              t->length - (u32)sizeof(acpi_table_header), sig);
    interp_unlock();
    return st;
}

} // namespace
} // namespace acpi_kit

using namespace acpi_kit;

extern "C" {

const char *acpi_format_exception(acpi_status status)
{
    static const struct {
        acpi_status code;
        const char *name;
    } names[] = {
        {AE_OK, "AE_OK"},
        {AE_ERROR, "AE_ERROR"},
        {AE_NO_ACPI_TABLES, "AE_NO_ACPI_TABLES"},
        {AE_NOT_EXIST, "AE_NOT_EXIST"},
        {AE_NO_MEMORY, "AE_NO_MEMORY"},
        {AE_NOT_FOUND, "AE_NOT_FOUND"},
        {AE_NO_HANDLER, "AE_NO_HANDLER"},
        {AE_ALREADY_EXISTS, "AE_ALREADY_EXISTS"},
        {AE_NULL_OBJECT, "AE_NULL_OBJECT"},
        {AE_NULL_ENTRY, "AE_NULL_ENTRY"},
        {AE_STACK_OVERFLOW, "AE_STACK_OVERFLOW"},
        {AE_TYPE, "AE_TYPE"},
        {AE_NOT_IMPLEMENTED, "AE_NOT_IMPLEMENTED"},
        {AE_SUPPORT, "AE_SUPPORT"},
        {AE_LIMIT, "AE_LIMIT"},
        {AE_TIME, "AE_TIME"},
        {AE_NOT_ACQUIRED, "AE_NOT_ACQUIRED"},
        {AE_ALREADY_ACQUIRED, "AE_ALREADY_ACQUIRED"},
        {AE_SAME_HANDLER, "AE_SAME_HANDLER"},
        {AE_BAD_PARAMETER, "AE_BAD_PARAMETER"},
        {AE_BAD_PATHNAME, "AE_BAD_PATHNAME"},
        {AE_BAD_DATA, "AE_BAD_DATA"},
        {AE_BUFFER_OVERFLOW, "AE_BUFFER_OVERFLOW"},
        {AE_INVALID_TABLE_LENGTH, "AE_INVALID_TABLE_LENGTH"},
        {AE_AML_BAD_OPCODE, "AE_AML_BAD_OPCODE"},
        {AE_AML_NO_OPERAND, "AE_AML_NO_OPERAND"},
        {AE_AML_OPERAND_TYPE, "AE_AML_OPERAND_TYPE"},
        {AE_AML_OPERAND_VALUE, "AE_AML_OPERAND_VALUE"},
        {AE_AML_UNINITIALIZED_LOCAL, "AE_AML_UNINITIALIZED_LOCAL"},
        {AE_AML_UNINITIALIZED_ARG, "AE_AML_UNINITIALIZED_ARG"},
        {AE_AML_UNINITIALIZED_ELEMENT, "AE_AML_UNINITIALIZED_ELEMENT"},
        {AE_AML_REGION_LIMIT, "AE_AML_REGION_LIMIT"},
        {AE_AML_BUFFER_LIMIT, "AE_AML_BUFFER_LIMIT"},
        {AE_AML_PACKAGE_LIMIT, "AE_AML_PACKAGE_LIMIT"},
        {AE_AML_DIVIDE_BY_ZERO, "AE_AML_DIVIDE_BY_ZERO"},
        {AE_AML_BAD_NAME, "AE_AML_BAD_NAME"},
        {AE_AML_NAME_NOT_FOUND, "AE_AML_NAME_NOT_FOUND"},
        {AE_AML_INTERNAL, "AE_AML_INTERNAL"},
        {AE_AML_STRING_LIMIT, "AE_AML_STRING_LIMIT"},
        {AE_AML_NO_RETURN_VALUE, "AE_AML_NO_RETURN_VALUE"},
        {AE_AML_NOT_OWNER, "AE_AML_NOT_OWNER"},
        {AE_AML_NO_WHILE, "AE_AML_NO_WHILE"},
        {AE_AML_CIRCULAR_REFERENCE, "AE_AML_CIRCULAR_REFERENCE"},
        {AE_AML_UNINITIALIZED_NODE, "AE_AML_UNINITIALIZED_NODE"},
        {AE_AML_TARGET_TYPE, "AE_AML_TARGET_TYPE"},
    };
    for (const auto &n : names)
        if (n.code == status)
            return n.name;
    return "AE_UNKNOWN_STATUS";
}

acpi_status acpi_initialize_subsystem(void)
{
    if (kit_initialized || root_node.child)
        return AE_OK;
    acpi_status st = acpi_os_initialize();
    if (ACPI_FAILURE(st))
        return st;
    osi_reset();
    install_default_handlers();
    for (const char *scope : {"_GPE", "_PR_", "_SI_"})
        predefine(scope, ACPI_TYPE_ANY, nullptr);
    predefine("_SB_", ACPI_TYPE_DEVICE, nullptr);
    predefine("_TZ_", ACPI_TYPE_DEVICE, nullptr);
    predefine("_REV", ACPI_TYPE_INTEGER, obj_integer(2));
    // \_OS_: the OS layer may name another system.
    const char *os = "Microsoft Windows NT";
    acpi_predefined_names pn = {"_OS_", ACPI_TYPE_STRING, os};
    const char *override = nullptr;
    if (ACPI_SUCCESS(acpi_os_predefined_override(&pn, &override)) && override)
        os = override;
    predefine("_OS_", ACPI_TYPE_STRING, obj_string(os, strlen(os)));
    kobj *gl = obj_new(ACPI_TYPE_MUTEX);
    if (gl && ACPI_FAILURE(acpi_os_create_semaphore(1, 1, &gl->mutex.sem))) {
        obj_put(gl);
        gl = nullptr;
    }
    if (!gl)
        return AE_NO_MEMORY;
    predefine("_GL_", ACPI_TYPE_MUTEX, gl);
    if (acpi_gbl_create_osi_method) {
        kobj *m = obj_new(ACPI_TYPE_METHOD);
        if (!m)
            return AE_NO_MEMORY;
        m->method.arg_count = 1;
        m->method.native = osi_method;
        predefine("_OSI", ACPI_TYPE_METHOD, m);
    }
    return AE_OK;
}

acpi_status acpi_load_tables(void)
{
    acpi_table_header *dsdt = nullptr;
    acpi_status st = acpi_get_table(ACPI_SIG_DSDT, 0, &dsdt);
    if (ACPI_FAILURE(st)) {
        kit_log("ACPI: no DSDT (%s)\n", acpi_format_exception(st));
        return st;
    }
    // Integers are 32 bits wide for a DSDT below revision 2.
    acpi_gbl_integer_bit_width = dsdt->revision < 2 ? 32 : 64;
    load_one(dsdt, true);
    if (!acpi_gbl_disable_ssdt_table_install) {
        for (u32 i = 1;; i++) {
            acpi_table_header *t = nullptr;
            if (ACPI_FAILURE(acpi_get_table("SSDT", i, &t)))
                break;
            // Instance 1 and 0 are both the first: ask once for it.
            load_one(t, true);
        }
    }
    tables_loaded = true;
    return AE_OK;
}

acpi_status acpi_load_table(acpi_table_header *table)
{
    if (!table)
        return AE_BAD_PARAMETER;
    if (!tables_loaded && !nloaded && !memcmp(table->signature, ACPI_SIG_DSDT, 4))
        acpi_gbl_integer_bit_width = table->revision < 2 ? 32 : 64;
    return load_one(table, false);
}

} // extern "C"

namespace {
acpi_status ini_one(acpi_handle h, u32, void *, void **)
{
    ns_node *n = node_from_handle(h);
    if (n->type != ACPI_TYPE_DEVICE && n->type != ACPI_TYPE_PROCESSOR && n->type != ACPI_TYPE_THERMAL)
        return AE_OK;
    u64 sta = ACPI_STA_DEFAULT;
    interp_lock();
    acpi_status st = eval_child_integer(n, "_STA", &sta);
    interp_unlock();
    if (ACPI_FAILURE(st) && st != AE_NOT_FOUND)
        sta = 0;
    if (!(sta & ACPI_STA_DEVICE_PRESENT))
        return (sta & ACPI_STA_DEVICE_FUNCTIONING) ? AE_OK : AE_CTRL_DEPTH;
    name_path p;
    text_to_path("_INI", &p);
    ns_node *m = ns_lookup(n, p, false, nullptr);
    if (m && n != &root_node) {
        kobj *r = nullptr;
        interp_lock();
        eval_node(m, nullptr, 0, &r);
        interp_unlock();
        obj_put(r);
    }
    return AE_OK;
}
} // namespace

extern "C" {

acpi_status acpi_initialize_objects(u32 flags)
{
    if (!(flags & ACPI_NO_ADDRESS_SPACE_INIT)) {
        static const u8 spaces[] = {ACPI_ADR_SPACE_SYSTEM_MEMORY, ACPI_ADR_SPACE_SYSTEM_IO,
                                    ACPI_ADR_SPACE_PCI_CONFIG};
        for (u8 space : spaces)
            run_reg_methods(&root_node, space);
    }
    kit_initialized = true;
    if (!(flags & ACPI_NO_DEVICE_INIT)) {
        // \_SB._INI first, then every present device's.
        name_path p;
        text_to_path("\\_SB_._INI", &p);
        if (ns_node *m = ns_lookup(&root_node, p, false, nullptr)) {
            kobj *r = nullptr;
            interp_lock();
            eval_node(m, nullptr, 0, &r);
            interp_unlock();
            obj_put(r);
        }
        acpi_walk_namespace(ACPI_TYPE_ANY, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, ini_one, nullptr, nullptr,
                            nullptr);
    }
    return AE_OK;
}

// Drops the namespace and gives the tables back (host tests start each
// machine afresh; the kernel keeps its namespace for good).
acpi_status acpi_terminate(void)
{
    acpi_os_wait_events_complete();
    put_objects(&root_node);
    free_nodes(&root_node);
    root_node.child = nullptr;
    root_node.obj = nullptr;
    root_node.data = nullptr;
    root_node.notify = nullptr;
    root_node.handlers = nullptr;
    for (u32 i = 0; i < nloaded; i++)
        if (mapped[i])
            acpi_put_table(loaded[i]);
    nloaded = 0;
    kit_initialized = false;
    tables_loaded = false;
    osi_handler = nullptr;
    acpi_gbl_integer_bit_width = 64;
    return AE_OK;
}

// ---- _OSI interface list ------------------------------------------------------------------

acpi_status acpi_install_interface(const char *interface_name)
{
    if (!interface_name || !*interface_name || strlen(interface_name) >= 64)
        return AE_BAD_PARAMETER;
    acpi_cpu_flags f = list_lock();
    acpi_status st = AE_OK;
    if (osi_entry *e = osi_find(interface_name)) {
        if (e->flags & OSI_ENABLED)
            st = AE_ALREADY_EXISTS;
        else
            e->flags |= OSI_ENABLED;
    } else if (nosi >= MAX_OSI) {
        st = AE_NO_MEMORY;
    } else {
        snprintf(osi[nosi].name, sizeof(osi[nosi].name), "%s", interface_name);
        osi[nosi++].flags = OSI_ENABLED | OSI_DYNAMIC;
    }
    list_unlock(f);
    return st;
}

acpi_status acpi_remove_interface(const char *interface_name)
{
    if (!interface_name || !*interface_name)
        return AE_BAD_PARAMETER;
    acpi_cpu_flags f = list_lock();
    acpi_status st = AE_NOT_EXIST;
    if (osi_entry *e = osi_find(interface_name)) {
        if (e->flags & OSI_DYNAMIC) {
            *e = osi[--nosi];
            st = AE_OK;
        } else if (e->flags & OSI_ENABLED) {
            e->flags &= (u8)~OSI_ENABLED;
            st = AE_OK;
        }
    }
    list_unlock(f);
    return st;
}

acpi_status acpi_update_interfaces(u8 action)
{
    acpi_cpu_flags f = list_lock();
    for (u32 i = 0; i < nosi; i++) {
        bool feature = osi[i].flags & OSI_FEATURE;
        if (!((feature && (action & ACPI_FEATURE_STRINGS)) || (!feature && (action & ACPI_VENDOR_STRINGS))))
            continue;
        if (action & ACPI_DISABLE_INTERFACES)
            osi[i].flags &= (u8)~OSI_ENABLED;
        else
            osi[i].flags |= OSI_ENABLED;
    }
    list_unlock(f);
    return AE_OK;
}

acpi_status acpi_install_interface_handler(acpi_interface_handler handler)
{
    acpi_cpu_flags f = list_lock();
    acpi_status st = AE_OK;
    if (handler && osi_handler)
        st = AE_ALREADY_EXISTS;
    else
        osi_handler = handler;
    list_unlock(f);
    return st;
}

// ---- notify handlers --------------------------------------------------------------------------

acpi_status acpi_install_notify_handler(acpi_handle device, u32 handler_type, acpi_notify_handler handler,
                                        void *context)
{
    if (!device || !handler || !handler_type || (handler_type & ~ACPI_ALL_NOTIFY))
        return AE_BAD_PARAMETER;
    ns_node *n = node_from_handle(device);
    if (n != &root_node && n->type != ACPI_TYPE_DEVICE && n->type != ACPI_TYPE_PROCESSOR &&
        n->type != ACPI_TYPE_THERMAL && n->type != ACPI_TYPE_POWER)
        return AE_TYPE;
    auto *e = static_cast<notify_entry *>(acpi_os_allocate_zeroed(sizeof(notify_entry)));
    if (!e)
        return AE_NO_MEMORY;
    e->types = handler_type;
    e->handler = handler;
    e->context = context;
    acpi_cpu_flags f = list_lock();
    for (notify_entry *x = n->notify; x; x = x->next)
        if (x->handler == handler && (x->types & handler_type)) {
            list_unlock(f);
            acpi_os_free(e);
            return AE_ALREADY_EXISTS;
        }
    e->next = n->notify;
    n->notify = e;
    list_unlock(f);
    return AE_OK;
}

acpi_status acpi_remove_notify_handler(acpi_handle device, u32 handler_type, acpi_notify_handler handler)
{
    if (!device || !handler || !handler_type || (handler_type & ~ACPI_ALL_NOTIFY))
        return AE_BAD_PARAMETER;
    ns_node *n = node_from_handle(device);
    notify_entry *gone = nullptr;
    acpi_cpu_flags f = list_lock();
    for (notify_entry **x = &n->notify; *x;) {
        if ((*x)->handler == handler && ((*x)->types & handler_type)) {
            (*x)->types &= ~handler_type;
            if (!(*x)->types) {
                notify_entry *e = *x;
                *x = e->next;
                e->next = gone;
                gone = e;
                continue;
            }
        }
        x = &(*x)->next;
    }
    list_unlock(f);
    if (!gone)
        return AE_NOT_EXIST;
    // A notification already queued may still be calling it.
    acpi_os_wait_events_complete();
    while (gone) {
        notify_entry *next = gone->next;
        acpi_os_free(gone);
        gone = next;
    }
    return AE_OK;
}

} // extern "C"
