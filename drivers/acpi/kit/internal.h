// The kit's own records: interpreter objects, namespace nodes, and the
// helpers its files share.  Nothing here is seen outside drivers/acpi/kit.
#pragma once

#include <tovix/acpi/kit.h>
#include <tovix/acpi/kit_os.h>
#include <initializer_list>

#include <tovix/compiler.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace acpi_kit {

// ---- interpreter objects -------------------------------------------------
//
// Reference counted; a named object's value is held by its node.  Values
// that AML stores are copied, so only packages (and what Index and RefOf
// point at) are shared between holders.  A reference to a node (RefOf,
// a name in a package) holds that node, see node_get.
enum : u8 {
    OBJ_UNINIT = 0, // an uninitialised Local, Arg or package element
    // 1..0x10 are the ObjectType numbering (ACPI_TYPE_*)
    OBJ_REF = 0x20,     // RefOf / Index / CondRefOf result
    OBJ_NAMEREF = 0x21, // an unresolved name inside a package
};

enum ref_kind : u8 {
    REF_NODE,      // a namespace object
    REF_PKG_ELEM,  // element `index` of package `target`
    REF_BUF_BYTE,  // byte `index` of buffer (or string) `target`
};

struct ns_node;
struct kobj;
using native_method = acpi_status (*)(kobj **args, u32 nargs, kobj **ret);

struct kobj {
    u32 refs;
    u8 type;
    kobj *next_free; // obj_put's list of objects to free
    union {
        u64 integer;
        struct {
            u32 len; // bytes, strings without their NUL
            u8 *ptr; // strings keep a NUL after len
        } buf;
        struct {
            u32 count;
            kobj **elems; // null entries are uninitialised
        } pkg;
        struct {
            const u8 *aml;
            u32 len;
            u8 arg_count;
            bool serialized;
            u8 sync_level;
            native_method native;
            acpi_semaphore sem; // serialized methods
            acpi_thread_id owner;
            u32 depth;
        } method;
        struct {
            u8 space;
            u64 address;
            u64 length;
            bool ready; // handler's setup done
            void *region_context;
            acpi_adr_space_setup setup; // told when the region goes
            void *handler_context;
            acpi_pci_id pci;
        } region;
        struct {
            ns_node *region; // for buffer fields: unused
            kobj *buffer;    // buffer fields: the buffer
            u32 bit_offset;
            u32 bit_length;
            u8 access_bytes; // 1, 2, 4, 8
            u8 update;       // 0 preserve, 1 ones, 2 zeros
            // The last Connection term before the field in its list (a
            // buffer, held), nullptr when none; for GPIO regions the
            // field's bit offset counts from that term, and is the index
            // of its first pin in the connection's pin table.
            kobj *connection;
            u8 access_length; // of an extended AccessAs, 0 otherwise
        } field;
        struct {
            ref_kind kind;
            ns_node *node;
            kobj *target;
            u32 index;
        } ref;
        struct {
            char *path;       // the name as written
            ns_node *scope;   // where it was written
        } nameref;
        struct {
            acpi_semaphore sem;
            acpi_thread_id owner;
            u32 depth;
            u8 sync_level;
        } mutex;
        struct {
            u32 proc_id;
            u32 pblk_address;
            u32 pblk_length;
        } processor;
        struct {
            u32 system_level;
            u32 resource_order;
        } power;
    };
};

kobj *obj_new(u8 type);
kobj *obj_integer(u64 v);
kobj *obj_string(const char *s, u32 len);
kobj *obj_buffer(const u8 *data, u32 len); // data nullptr: zeroes
kobj *obj_package(u32 count);
// A reference to the node (REF_NODE), holding it.
kobj *obj_node_ref(ns_node *n);
inline kobj *obj_get(kobj *o)
{
    if (o)
        __atomic_add_fetch(&o->refs, 1, __ATOMIC_RELAXED);
    return o;
}
void obj_put(kobj *o);
// A copy that shares nothing mutable with `o` (packages copied deeply):
// AE_AML_PACKAGE_LIMIT when packages nest deeper than
// ACPI_MAX_PACKAGE_DEPTH, AE_NO_MEMORY.  A null `o` copies to null.
acpi_status obj_copy(kobj *o, kobj **out);

// Integer width of the loaded DSDT.
inline u64 int_mask() { return acpi_gbl_integer_bit_width == 32 ? 0xFFFFFFFFull : ~0ull; }
inline u32 int_bytes() { return acpi_gbl_integer_bit_width == 32 ? 4 : 8; }

// Implicit conversions; each returns a new object or nullptr with *st set.
kobj *to_integer(kobj *o, acpi_status *st);
kobj *to_buffer(kobj *o, acpi_status *st);
kobj *to_string(kobj *o, acpi_status *st, bool hex_prefix);

// ---- namespace -------------------------------------------------------------
enum : u8 {
    NODE_TEMP = 0x01,    // created by a running method, gone at its end
    NODE_NATIVE = 0x02,  // predefined by the kit
    NODE_ENDED = 0x04,   // a NODE_TEMP whose call has ended (object gone)
};

struct data_entry {
    data_entry *next;
    acpi_object_handler handler;
    void *data;
};
struct notify_entry {
    notify_entry *next;
    u32 types;
    acpi_notify_handler handler;
    void *context;
};
struct space_handler {
    space_handler *next;
    u8 space;
    acpi_adr_space_handler handler;
    acpi_adr_space_setup setup;
    void *context;
    bool is_default;
};

struct ns_node {
    u32 name;
    u8 type; // ACPI_TYPE_*, ACPI_TYPE_LOCAL_ALIAS
    u8 flags;
    ns_node *parent;
    ns_node *child; // first child; new children go to the end
    ns_node *peer;
    kobj *obj;
    ns_node *alias; // the object an Alias names
    data_entry *data;
    notify_entry *notify;
    space_handler *handlers;
    u32 refs; // NODE_TEMP: the call's own, and each reference's
};

extern ns_node root_node;
ns_node *node_from_handle(acpi_handle h);
inline acpi_handle node_handle(ns_node *n) { return n; }
// Follows Alias nodes to the object they name.
ns_node *resolve_alias(ns_node *n);

// Lookup of an AML NameString (already decoded into segments).
struct name_path {
    bool absolute;
    u32 parents; // '^' prefixes
    u32 count;
    u32 segs[16]; // longer names are refused
};
// Decodes the NameString at *p (bounded by end); AE_AML_BAD_NAME.
acpi_status parse_name(const u8 **p, const u8 *end, name_path *out);
// Decodes "\_SB.PCI0" / "^FOO" / "_STA" text.
acpi_status text_to_path(const char *s, name_path *out);

// One running method.  Its per-call names are kept in `temps`, outside
// the tree, so walks never meet them and they go when the call ends.
struct frame {
    frame *caller;
    ns_node *method; // null at table level
    ns_node *scope;  // where names are created and searched from
    ns_node *temps;
    kobj *locals[8];
    kobj *args[7];
    kobj *held[8]; // AML mutexes acquired and not yet released
    u32 nheld;
};
// upsearch: a single segment is searched in each enclosing scope.
ns_node *ns_lookup(ns_node *scope, const name_path &p, bool upsearch, frame *f);
// Creates the node (the scope part must exist); existing node: *exists.
acpi_status ns_create(ns_node *scope, const name_path &p, u8 type, frame *f, ns_node **out);
void node_path(ns_node *n, char *buf, u32 size); // "\_SB_.PCI0"
// Ends a call's names: each loses its object at once, and the node goes
// when nothing refers to it any longer.
void ns_free_temp(ns_node *list);
// Per-call nodes are held by whatever refers to them (references, names
// in packages, queued notifications, their own children and aliases);
// table nodes live as long as the namespace and are not counted.
void node_get(ns_node *n);
void node_put(ns_node *n);
inline bool node_ended(const ns_node *n) { return __atomic_load_n(&n->flags, __ATOMIC_ACQUIRE) & NODE_ENDED; }
// Attached data (its handler told), notify handlers and space handlers.
void node_release_lists(ns_node *n);

// The namespace walk under the namespace lock.
using walk_fn = acpi_status (*)(ns_node *n, u32 level, void *ctx);

// ---- locking -----------------------------------------------------------------
// One evaluation at a time; the thread holding it may re-enter.
void interp_lock();
void interp_unlock();
// Drops the interpreter while the thread waits (Sleep, Acquire).
u32 interp_release_all();
void interp_reacquire(u32 depth);
// Guards handler lists and attached data.
acpi_cpu_flags list_lock();
void list_unlock(acpi_cpu_flags f);

// ---- the interpreter ------------------------------------------------------------

// Runs a definition block's term list at the root (table load).
acpi_status load_aml(const u8 *aml, u32 len, const char *sig);
// Evaluates `n` with `args`: methods run, data objects are returned
// (a new reference), fields are read.
acpi_status eval_node(ns_node *n, kobj **args, u32 nargs, kobj **ret);
// Inside a running evaluation (region set-up).
acpi_status eval_child_integer(ns_node *scope, const char *name, u64 *out);

// ---- regions and fields -------------------------------------------------------
acpi_status field_read(kobj *field, kobj **out);
acpi_status field_write(kobj *field, kobj *value);
acpi_status bfield_read(kobj *field, kobj **out);
acpi_status bfield_write(kobj *field, kobj *value);
void install_default_handlers();
acpi_status run_reg_methods(ns_node *device, u8 space);

// ---- notify ----------------------------------------------------------------------
acpi_status queue_notify(ns_node *n, u32 value);

// ---- _OSI --------------------------------------------------------------------------
acpi_status osi_method(kobj **args, u32 nargs, kobj **ret);
void osi_reset();

// ---- small helpers ------------------------------------------------------------------
void kit_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
constexpr u32 make_name(const char *s)
{
    return (u32)(u8)s[0] | (u32)(u8)s[1] << 8 | (u32)(u8)s[2] << 16 | (u32)(u8)s[3] << 24;
}

// Objects and the namespace were set up.
extern bool kit_initialized;
extern bool tables_loaded;

} // namespace acpi_kit
