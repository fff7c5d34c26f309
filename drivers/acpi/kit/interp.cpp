// The AML interpreter: one pass that executes as it decodes, used both to
// load a definition block (its term list run at the root, method bodies
// kept for later) and to run methods.
//
// Every read is bounded by the end of the enclosing package, so a table
// that lies about a length fails the term it lies in and nothing else.
// Limits of our own keep firmware from holding the machine: a While loop
// stops after ACPI_MAX_LOOP_ITERATIONS or when the evaluation has run
// ACPI_MAX_EVALUATION_MS (AE_TIME), calls nest at most ACPI_MAX_CALL_DEPTH
// deep (AE_NO_MEMORY), expressions at most MAX_EXPR_DEPTH.  The interpreter
// recurses on the C stack, so each level's frame is kept small: per-call
// state lives in an allocated frame.
#include "internal.h"

#ifndef TOVIX_HOST
#include <tovix/x86/page.h>
#include <tovix/x86/thread_info.h>
#endif

namespace acpi_kit {

namespace {

constexpr u32 MAX_EXPR_DEPTH = 24;
constexpr u32 MAX_BUFFER_SIZE = 1u << 20;

// One top-level evaluation or table load.
struct eval_ctx {
    u64 start; // acpi_os_get_timer
    u32 depth; // method calls
    bool reported; // the one line about a failure was logged
    const char *table; // signature while loading
    uintptr_t stack_top; // where the evaluation's stack use began
};

// The interpreter recurses on the caller's stack, so nesting is bounded by
// the stack as well as by the call count.  Calls stop earlier than
// expressions, so that a recursion is reported as one.
inline uintptr_t stack_here() { return (uintptr_t)__builtin_frame_address(0); }
#ifdef TOVIX_HOST
constexpr uintptr_t STACK_BUDGET = 256 * 1024;
inline bool stack_exhausted(const eval_ctx &ec) { return ec.stack_top - stack_here() > STACK_BUDGET; }
inline bool stack_low_for_call(const eval_ctx &ec)
{
    return ec.stack_top - stack_here() > STACK_BUDGET - STACK_BUDGET / 4;
}
#else
// An 8 KiB task stack, the task's record at its bottom.  What the
// interpreter leaves free is for what it calls at its deepest: a region
// handler, the OS layer, an allocation, printk.  A fixed budget from the
// entry would either refuse stock tables loaded from a shallow start-up
// stack or overrun a stack that a deep caller had already used.
constexpr uintptr_t STACK_RESERVE = 2560;
constexpr uintptr_t STACK_CALL_RESERVE = STACK_RESERVE + 768;
inline uintptr_t stack_left()
{
    uintptr_t sp = stack_here();
    uintptr_t bottom = (sp & ~(uintptr_t)(THREAD_SIZE - 1)) + sizeof(struct thread_info);
    return sp > bottom ? sp - bottom : 0;
}
inline bool stack_exhausted(const eval_ctx &) { return stack_left() < STACK_RESERVE; }
inline bool stack_low_for_call(const eval_ctx &) { return stack_left() < STACK_CALL_RESERVE; }
#endif

struct state {
    eval_ctx *ec;
    frame *f;
    kobj *ret;
    const u8 *base;   // start of the table or method body (offsets in logs)
    const u8 *resume; // table level: where to go on after a failed term
    u32 expr;
    const u8 *term;   // the innermost term being run (offsets in logs)
};

enum tkind : u8 { T_NONE, T_LOCAL, T_ARG, T_DEBUG, T_NODE, T_REF };
struct target {
    tkind kind;
    u8 index;
    ns_node *node;
    kobj *ref; // held
};

acpi_status exec_list(state &s, const u8 *p, const u8 *end);
acpi_status exec_term(state &s, const u8 **pp, const u8 *end, kobj **out);
acpi_status eval_arg(state &s, const u8 **pp, const u8 *end, kobj **out);
// Stores `v` (a new reference, null when it could not be made) into the
// target that follows and gives it as the result.
acpi_status store_result(state &s, const u8 **pp, const u8 *end, kobj *v, kobj **out);

bool table_level(const state &s) { return !s.f->method; }

// ---- decoding helpers ----------------------------------------------------------

acpi_status pkg_length(const u8 **pp, const u8 *end, const u8 **pkg_end)
{
    const u8 *start = *pp;
    if (start >= end)
        return AE_AML_PACKAGE_LIMIT;
    u8 lead = *start;
    u32 extra = lead >> 6;
    if ((u32)(end - start) < 1 + extra)
        return AE_AML_PACKAGE_LIMIT;
    u32 len = extra ? (lead & 0x0F) : (lead & 0x3F);
    for (u32 i = 0; i < extra; i++)
        len |= (u32)start[1 + i] << (4 + 8 * i);
    if (len < 1 + extra || len > (u32)(end - start))
        return AE_AML_PACKAGE_LIMIT;
    *pp = start + 1 + extra;
    *pkg_end = start + len;
    return AE_OK;
}

// The field-list form: the same encoding, the value is a bit count.
acpi_status field_length(const u8 **pp, const u8 *end, u32 *bits)
{
    const u8 *p = *pp;
    if (p >= end)
        return AE_AML_PACKAGE_LIMIT;
    u32 extra = *p >> 6;
    if ((u32)(end - p) < 1 + extra)
        return AE_AML_PACKAGE_LIMIT;
    u32 v = extra ? (*p & 0x0F) : (*p & 0x3F);
    for (u32 i = 0; i < extra; i++)
        v |= (u32)p[1 + i] << (4 + 8 * i);
    *pp = p + 1 + extra;
    *bits = v;
    return AE_OK;
}

bool name_start(u8 c) { return (c >= 'A' && c <= 'Z') || c == '_' || c == '\\' || c == '^' || c == 0x2E || c == 0x2F; }

const char *opname(state &s, char *buf, u32 size)
{
    if (s.f->method)
        node_path(s.f->method, buf, size);
    else
        snprintf(buf, size, "[%.4s]", s.ec->table ? s.ec->table : "AML");
    return buf;
}

// The one line about a method or table that failed.  Out of line, so
// its buffers never sit in the recursing frames.
noinline void report(state &s, const u8 *at, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
noinline void report(state &s, const u8 *at, const char *fmt, ...)
{
    if (s.ec->reported)
        return;
    s.ec->reported = true;
    char who[96], what[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof(what), fmt, ap);
    va_end(ap);
    kit_log("ACPI: %s: %s (at 0x%x)\n", opname(s, who, sizeof(who)), what,
            at && at >= s.base ? (u32)(at - s.base) : 0);
}

// Reads a PkgLength; one that runs past its container is reported as
// `what`'s.
acpi_status open_package(state &s, const u8 *at, const u8 **pp, const u8 *end, const u8 **pend,
                         const char *what)
{
    acpi_status st = pkg_length(pp, end, pend);
    if (ACPI_FAILURE(st))
        report(s, at, "%s runs past its container (AE_AML_PACKAGE_LIMIT)", what);
    return st;
}

u64 ones() { return int_mask(); }

acpi_status get_integer(state &s, const u8 **pp, const u8 *end, u64 *v)
{
    kobj *o = nullptr;
    acpi_status st = eval_arg(s, pp, end, &o);
    if (ACPI_FAILURE(st))
        return st;
    kobj *i = to_integer(o, &st);
    obj_put(o);
    if (ACPI_FAILURE(st))
        return st;
    *v = i->integer;
    obj_put(i);
    return AE_OK;
}

noinline void report_deadline(state &s)
{
    char who[96];
    if (!s.ec->reported) {
        s.ec->reported = true;
        kit_log("ACPI: %s: evaluation stopped after %u ms (AE_TIME)\n", opname(s, who, sizeof(who)),
                ACPI_MAX_EVALUATION_MS);
    }
}

constexpr u64 DEADLINE = (u64)ACPI_MAX_EVALUATION_MS * 10000; // timer units (100 ns)

acpi_status check_deadline(state &s)
{
    u64 now = acpi_os_get_timer();
    if (now - s.ec->start > DEADLINE) {
        report_deadline(s);
        return AE_TIME;
    }
    return AE_OK;
}

// Sleep (ms) and Stall (us) wait no later than the evaluation's deadline,
// which then ends the evaluation: asking for 49 days gets what is left of
// the five seconds.  A wait that is cut lasts just past the deadline, so
// that the check after it sees the deadline passed.
noinline acpi_status wait_within_deadline(state &s, u64 amount, bool sleep)
{
    u64 used = acpi_os_get_timer() - s.ec->start;
    u64 unit = sleep ? 10000 : 10;
    u64 left = used < DEADLINE ? (DEADLINE - used) / unit + 1 : 0;
    if (amount > left)
        amount = left;
    if (sleep) {
        u32 held = interp_release_all();
        acpi_os_sleep(amount);
        interp_reacquire(held);
    } else {
        acpi_os_stall((u32)amount);
    }
    return check_deadline(s);
}

// ---- values of names -------------------------------------------------------------

// A reference held on past the call whose name it refers to: the node is
// still there (the reference holds it), its object went with the call.
noinline acpi_status ended_name(state &s, ns_node *n)
{
    char path[96];
    node_path(n, path, sizeof(path));
    report(s, s.term, "reference to %s, a name of a method call that has ended (AE_NOT_EXIST)", path);
    return AE_NOT_EXIST;
}

// The value a name stands for, without calling it.
noinline acpi_status node_value(ns_node *n, kobj **out)
{
    n = resolve_alias(n);
    if (!n)
        return AE_AML_CIRCULAR_REFERENCE;
    if (node_ended(n))
        return AE_NOT_EXIST;
    switch (n->type) {
    case ACPI_TYPE_FIELD_UNIT:
        return field_read(n->obj, out);
    case ACPI_TYPE_BUFFER_FIELD:
        return bfield_read(n->obj, out);
    case ACPI_TYPE_INTEGER:
    case ACPI_TYPE_STRING:
    case ACPI_TYPE_BUFFER:
    case ACPI_TYPE_PACKAGE:
    case ACPI_TYPE_ANY:
        if (!n->obj)
            return AE_AML_UNINITIALIZED_NODE;
        *out = obj_get(n->obj);
        return AE_OK;
    default:
        *out = obj_node_ref(n);
        return *out ? AE_OK : AE_NO_MEMORY;
    }
}

acpi_status call_method(state &s, ns_node *m, kobj **args, u32 nargs, kobj **ret);

// Decodes a NameString and finds what it names (aliases followed).  Out
// of line: the decoded path does not stay on the recursing frames.
noinline acpi_status resolve_name(state &s, const u8 **pp, const u8 *end, ns_node **out)
{
    const u8 *at = *pp;
    name_path path;
    acpi_status st = parse_name(pp, end, &path);
    if (ACPI_FAILURE(st))
        return st;
    ns_node *n = ns_lookup(s.f->scope, path, true, s.f);
    if (!n) {
        char t[8] = {};
        if (path.count)
            memcpy(t, &path.segs[path.count - 1], 4);
        report(s, at, "%s not found (AE_AML_NAME_NOT_FOUND)", t);
        return AE_AML_NAME_NOT_FOUND;
    }
    *out = resolve_alias(n);
    return *out ? AE_OK : AE_AML_CIRCULAR_REFERENCE;
}

// A name as a TermArg: methods are called with their arguments.
acpi_status eval_name(state &s, const u8 **pp, const u8 *end, kobj **out)
{
    ns_node *n;
    acpi_status st = resolve_name(s, pp, end, &n);
    if (ACPI_FAILURE(st))
        return st;
    if (n->type != ACPI_TYPE_METHOD)
        return node_value(n, out);
    kobj *args[7] = {};
    u32 nargs = n->obj ? n->obj->method.arg_count : 0;
    for (u32 i = 0; i < nargs && ACPI_SUCCESS(st); i++)
        st = eval_arg(s, pp, end, &args[i]);
    if (ACPI_SUCCESS(st))
        st = call_method(s, n, args, nargs, out);
    for (u32 i = 0; i < nargs; i++)
        obj_put(args[i]);
    return st;
}

// ---- targets -----------------------------------------------------------------------

acpi_status parse_target(state &s, const u8 **pp, const u8 *end, target *t)
{
    t->kind = T_NONE;
    t->ref = nullptr;
    t->node = nullptr;
    const u8 *p = *pp;
    if (p >= end)
        return AE_AML_NO_OPERAND;
    u8 op = *p;
    if (op == 0x00) {
        *pp = p + 1;
        return AE_OK;
    }
    if (op >= 0x60 && op <= 0x67) {
        t->kind = T_LOCAL;
        t->index = (u8)(op - 0x60);
        *pp = p + 1;
        return AE_OK;
    }
    if (op >= 0x68 && op <= 0x6E) {
        t->kind = T_ARG;
        t->index = (u8)(op - 0x68);
        *pp = p + 1;
        return AE_OK;
    }
    if (op == 0x5B && p + 1 < end && p[1] == 0x31) {
        t->kind = T_DEBUG;
        *pp = p + 2;
        return AE_OK;
    }
    if (name_start(op)) {
        const u8 *at = p;
        name_path path;
        acpi_status st = parse_name(pp, end, &path);
        if (ACPI_FAILURE(st))
            return st;
        ns_node *n = ns_lookup(s.f->scope, path, true, s.f);
        if (n)
            n = resolve_alias(n);
        if (!n) {
            report(s, at, "target not found (AE_AML_NAME_NOT_FOUND)");
            return AE_AML_NAME_NOT_FOUND;
        }
        if (n->type == ACPI_TYPE_METHOD) {
            // A method call giving a reference.
            *pp = at;
            kobj *r = nullptr;
            st = eval_name(s, pp, end, &r);
            if (ACPI_FAILURE(st))
                return st;
            if (!r || r->type != OBJ_REF) {
                obj_put(r);
                return AE_AML_OPERAND_TYPE;
            }
            t->kind = T_REF;
            t->ref = r;
            return AE_OK;
        }
        t->kind = T_NODE;
        t->node = n;
        return AE_OK;
    }
    // RefOf, DerefOf, Index: each yields a reference.
    kobj *r = nullptr;
    acpi_status st;
    if (op == 0x83) { // DerefOf(x): x holds the reference
        *pp = p + 1;
        st = eval_arg(s, pp, end, &r);
    } else {
        st = exec_term(s, pp, end, &r);
    }
    if (ACPI_FAILURE(st))
        return st;
    if (!r || r->type != OBJ_REF) {
        obj_put(r);
        return AE_AML_OPERAND_TYPE;
    }
    t->kind = T_REF;
    t->ref = r;
    return AE_OK;
}

void target_done(target &t) { obj_put(t.ref); }

// The copy a Store makes; one nested too deeply is reported.
acpi_status copy_for_store(state &s, kobj *v, kobj **out)
{
    acpi_status st = obj_copy(v, out);
    if (st == AE_AML_PACKAGE_LIMIT)
        report(s, s.term, "packages nested deeper than %u (AE_AML_PACKAGE_LIMIT)", ACPI_MAX_PACKAGE_DEPTH);
    return st;
}

// Store into a named object: the object keeps its type, the value is
// converted to it.
acpi_status store_node(state &s, ns_node *n, kobj *v, bool copy_object)
{
    if (node_ended(n))
        return ended_name(s, n);
    n = resolve_alias(n);
    if (!n)
        return AE_AML_CIRCULAR_REFERENCE;
    if (node_ended(n))
        return ended_name(s, n);
    acpi_status st = AE_OK;
    switch (n->type) {
    case ACPI_TYPE_FIELD_UNIT:
        return field_write(n->obj, v);
    case ACPI_TYPE_BUFFER_FIELD:
        return bfield_write(n->obj, v);
    case ACPI_TYPE_INTEGER:
        if (!copy_object) {
            kobj *i = to_integer(v, &st);
            if (ACPI_FAILURE(st))
                return st;
            n->obj->integer = i->integer & int_mask();
            obj_put(i);
            return AE_OK;
        }
        break;
    case ACPI_TYPE_STRING:
    case ACPI_TYPE_BUFFER:
        if (!copy_object) {
            kobj *c = n->type == ACPI_TYPE_STRING ? to_string(v, &st, false) : to_buffer(v, &st);
            if (ACPI_FAILURE(st))
                return st;
            kobj *o = n->obj;
            if (n->type == ACPI_TYPE_BUFFER) {
                // A buffer keeps its length: the value is truncated or
                // zero-filled into it.
                u32 k = c->buf.len < o->buf.len ? c->buf.len : o->buf.len;
                memset(o->buf.ptr, 0, o->buf.len);
                memcpy(o->buf.ptr, c->buf.ptr, k);
                obj_put(c);
            } else {
                n->obj = c;
                obj_put(o);
            }
            return AE_OK;
        }
        break;
    case ACPI_TYPE_PACKAGE:
    case ACPI_TYPE_ANY:
        break;
    default:
        return AE_AML_TARGET_TYPE;
    }
    kobj *c;
    st = copy_for_store(s, v, &c);
    if (ACPI_FAILURE(st))
        return st;
    if (!c)
        return AE_AML_NO_OPERAND;
    if (c->type >= ACPI_TYPE_INTEGER && c->type <= ACPI_TYPE_PACKAGE) {
        kobj *o = n->obj;
        n->obj = c;
        n->type = c->type;
        obj_put(o);
        return AE_OK;
    }
    obj_put(c);
    return AE_AML_OPERAND_TYPE;
}

acpi_status store_ref(state &s, kobj *r, kobj *v)
{
    switch (r->ref.kind) {
    case REF_NODE:
        return store_node(s, r->ref.node, v, false);
    case REF_PKG_ELEM: {
        kobj *pkg = r->ref.target;
        if (r->ref.index >= pkg->pkg.count)
            return AE_AML_PACKAGE_LIMIT;
        kobj *c;
        acpi_status st = copy_for_store(s, v, &c);
        if (ACPI_FAILURE(st))
            return st;
        kobj *old = pkg->pkg.elems[r->ref.index];
        pkg->pkg.elems[r->ref.index] = c;
        obj_put(old);
        return AE_OK;
    }
    case REF_BUF_BYTE: {
        kobj *b = r->ref.target;
        if (r->ref.index >= b->buf.len)
            return AE_AML_BUFFER_LIMIT;
        acpi_status st;
        kobj *i = to_integer(v, &st);
        if (ACPI_FAILURE(st))
            return st;
        b->buf.ptr[r->ref.index] = (u8)i->integer;
        obj_put(i);
        return AE_OK;
    }
    }
    return AE_AML_INTERNAL;
}

void debug_print(kobj *v)
{
    if (!v) {
        kit_log("ACPI Debug: <uninitialised>\n");
        return;
    }
    switch (v->type) {
    case ACPI_TYPE_INTEGER:
        kit_log("ACPI Debug: 0x%llX\n", (unsigned long long)v->integer);
        break;
    case ACPI_TYPE_STRING:
        kit_log("ACPI Debug: \"%s\"\n", (const char *)v->buf.ptr);
        break;
    case ACPI_TYPE_BUFFER:
        kit_log("ACPI Debug: Buffer (%u bytes)\n", v->buf.len);
        break;
    case ACPI_TYPE_PACKAGE:
        kit_log("ACPI Debug: Package (%u elements)\n", v->pkg.count);
        break;
    default:
        kit_log("ACPI Debug: object of type 0x%x\n", v->type);
        break;
    }
}

acpi_status store(state &s, target &t, kobj *v, bool copy_object = false)
{
    kobj **slot = nullptr;
    switch (t.kind) {
    case T_NONE:
        return AE_OK;
    case T_DEBUG:
        debug_print(v);
        return AE_OK;
    case T_NODE:
        return store_node(s, t.node, v, copy_object);
    case T_REF:
        return store_ref(s, t.ref, v);
    case T_LOCAL:
        slot = &s.f->locals[t.index];
        break;
    case T_ARG:
        slot = &s.f->args[t.index];
        // An argument holding a reference is stored through.
        if (*slot && (*slot)->type == OBJ_REF && !copy_object)
            return store_ref(s, *slot, v);
        break;
    }
    kobj *c;
    acpi_status st = copy_for_store(s, v, &c);
    if (ACPI_FAILURE(st))
        return st;
    kobj *old = *slot;
    *slot = c;
    obj_put(old);
    return AE_OK;
}

acpi_status deref(state &s, kobj *r, kobj **out);

// The current value of a SuperName target (Increment, SizeOf...).
acpi_status target_value(state &s, target &t, kobj **out)
{
    switch (t.kind) {
    case T_LOCAL:
    case T_ARG: {
        kobj *v = t.kind == T_LOCAL ? s.f->locals[t.index] : s.f->args[t.index];
        if (!v)
            return t.kind == T_LOCAL ? AE_AML_UNINITIALIZED_LOCAL : AE_AML_UNINITIALIZED_ARG;
        if (t.kind == T_ARG && v->type == OBJ_REF)
            return deref(s, v, out);
        *out = obj_get(v);
        return AE_OK;
    }
    case T_NODE:
        return node_value(t.node, out);
    case T_REF:
        return deref(s, t.ref, out);
    default:
        return AE_AML_OPERAND_TYPE;
    }
}

acpi_status deref(state &s, kobj *r, kobj **out)
{
    switch (r->ref.kind) {
    case REF_NODE:
        if (node_ended(r->ref.node))
            return ended_name(s, r->ref.node);
        return node_value(r->ref.node, out);
    case REF_PKG_ELEM: {
        kobj *pkg = r->ref.target;
        if (r->ref.index >= pkg->pkg.count)
            return AE_AML_PACKAGE_LIMIT;
        kobj *e = pkg->pkg.elems[r->ref.index];
        if (!e)
            return AE_AML_UNINITIALIZED_ELEMENT;
        if (e->type == OBJ_NAMEREF) {
            name_path p;
            if (ACPI_FAILURE(text_to_path(e->nameref.path, &p)))
                return AE_AML_BAD_NAME;
            // From the scope it was written in outwards; that scope may be
            // a method call's own, ended since, and then only what lies
            // outside the call is found.
            ns_node *n = ns_lookup(e->nameref.scope, p, true, nullptr);
            if (!n)
                return AE_AML_NAME_NOT_FOUND;
            if (node_ended(n))
                return ended_name(s, n);
            return node_value(n, out);
        }
        *out = obj_get(e);
        return AE_OK;
    }
    case REF_BUF_BYTE: {
        kobj *b = r->ref.target;
        if (r->ref.index >= b->buf.len)
            return AE_AML_BUFFER_LIMIT;
        *out = obj_integer(b->buf.ptr[r->ref.index]);
        return *out ? AE_OK : AE_NO_MEMORY;
    }
    }
    return AE_AML_INTERNAL;
}

// ---- data objects ---------------------------------------------------------------------

// A name inside a package stays a name until someone looks at it.
kobj *name_ref(state &s, const u8 *from, const u8 *to)
{
    kobj *o = obj_new(OBJ_NAMEREF);
    if (!o)
        return nullptr;
    name_path p;
    const u8 *q = from;
    if (ACPI_FAILURE(parse_name(&q, to, &p))) {
        acpi_os_free(o);
        return nullptr;
    }
    // Text form: "\", "^"... then the segments joined by '.'.
    u32 len = (p.absolute ? 1 : 0) + p.parents + p.count * 5 + 1;
    o->nameref.path = static_cast<char *>(acpi_os_allocate_zeroed(len));
    if (!o->nameref.path) {
        acpi_os_free(o);
        return nullptr;
    }
    char *d = o->nameref.path;
    if (p.absolute)
        *d++ = '\\';
    for (u32 i = 0; i < p.parents; i++)
        *d++ = '^';
    for (u32 i = 0; i < p.count; i++) {
        if (i)
            *d++ = '.';
        memcpy(d, &p.segs[i], 4);
        d += 4;
    }
    o->nameref.scope = s.f->scope;
    node_get(o->nameref.scope);
    return o;
}

noinline acpi_status parse_package(state &s, const u8 **pp, const u8 *end, bool var, kobj **out)
{
    const u8 *at = *pp - 1;
    const u8 *pend;
    acpi_status st = open_package(s, at, pp, end, &pend, "package length");
    if (ACPI_FAILURE(st))
        return st;
    u64 count;
    if (var) {
        st = get_integer(s, pp, pend, &count);
        if (ACPI_FAILURE(st)) {
            s.resume = pend;
            return st;
        }
    } else {
        if (*pp >= pend) {
            report(s, at, "package without an element count (AE_AML_PACKAGE_LIMIT)");
            s.resume = pend;
            return AE_AML_PACKAGE_LIMIT;
        }
        count = *(*pp)++;
    }
    // Our limit: a count that the package's own bytes could not hold is
    // refused when the package also lists elements, and above 255 (what
    // a fixed Package can ask for) in any case.  An empty Package(N) {}
    // is the usual way to make room and stays allowed.
    u64 left = (u64)(pend - *pp);
    if ((count > left && left > 0) || (count > 255 && count > left)) {
        report(s, at, "package claims %llu elements in %u bytes (AE_AML_PACKAGE_LIMIT)",
               (unsigned long long)count, (u32)(pend - at - 1));
        s.resume = pend;
        return AE_AML_PACKAGE_LIMIT;
    }
    kobj *pkg = obj_package((u32)count);
    if (!pkg)
        return AE_NO_MEMORY;
    u32 i = 0;
    const u8 *p = *pp;
    while (p < pend && ACPI_SUCCESS(st)) {
        if (i >= count) {
            report(s, p, "package lists more than its %u elements (AE_AML_PACKAGE_LIMIT)", (u32)count);
            st = AE_AML_PACKAGE_LIMIT;
            break;
        }
        kobj *e = nullptr;
        if (name_start(*p)) {
            const u8 *from = p;
            name_path tmp;
            st = parse_name(&p, pend, &tmp);
            if (ACPI_SUCCESS(st)) {
                e = name_ref(s, from, p);
                if (!e)
                    st = AE_NO_MEMORY;
            }
        } else {
            st = eval_arg(s, &p, pend, &e);
        }
        if (ACPI_SUCCESS(st))
            pkg->pkg.elems[i++] = e;
    }
    if (ACPI_FAILURE(st)) {
        obj_put(pkg);
        s.resume = pend;
        return st;
    }
    *pp = pend;
    *out = pkg;
    return AE_OK;
}

noinline acpi_status parse_buffer(state &s, const u8 **pp, const u8 *end, kobj **out)
{
    const u8 *at = *pp - 1;
    const u8 *pend;
    acpi_status st = open_package(s, at, pp, end, &pend, "buffer length");
    if (ACPI_FAILURE(st))
        return st;
    u64 size;
    st = get_integer(s, pp, pend, &size);
    if (ACPI_FAILURE(st)) {
        s.resume = pend;
        return st;
    }
    u32 init = (u32)(pend - *pp);
    if (size > MAX_BUFFER_SIZE) {
        report(s, at, "buffer of %llu bytes refused (AE_AML_BUFFER_LIMIT)", (unsigned long long)size);
        s.resume = pend;
        return AE_AML_BUFFER_LIMIT;
    }
    u32 len = (u32)size > init ? (u32)size : init;
    kobj *b = obj_buffer(nullptr, len);
    if (!b)
        return AE_NO_MEMORY;
    memcpy(b->buf.ptr, *pp, init);
    *pp = pend;
    *out = b;
    return AE_OK;
}

// ---- method calls --------------------------------------------------------------------------

void release_held(frame *f)
{
    // Mutexes a method leaves acquired are released when it ends.
    while (f->nheld) {
        kobj *m = f->held[--f->nheld];
        if (m->mutex.depth && --m->mutex.depth == 0) {
            m->mutex.owner = 0;
            acpi_os_signal_semaphore(m->mutex.sem, 1);
        }
        obj_put(m);
    }
}

acpi_status serialize(kobj *m, bool enter)
{
    acpi_thread_id me = acpi_os_get_thread_id();
    if (!enter) {
        if (--m->method.depth == 0) {
            m->method.owner = 0;
            acpi_os_signal_semaphore(m->method.sem, 1);
        }
        return AE_OK;
    }
    if (!m->method.sem && ACPI_FAILURE(acpi_os_create_semaphore(1, 1, &m->method.sem)))
        return AE_NO_MEMORY;
    if (m->method.depth && m->method.owner == me) {
        m->method.depth++;
        return AE_OK;
    }
    if (ACPI_FAILURE(acpi_os_wait_semaphore(m->method.sem, 1, 0))) {
        u32 held = interp_release_all();
        acpi_status st = acpi_os_wait_semaphore(m->method.sem, 1, 0xFFFF);
        interp_reacquire(held);
        if (ACPI_FAILURE(st))
            return st;
    }
    m->method.owner = me;
    m->method.depth = 1;
    return AE_OK;
}

noinline acpi_status run_method(eval_ctx &ec, ns_node *m, kobj **args, u32 nargs, kobj **ret)
{
    kobj *mo = m->obj;
    if (mo->method.native)
        return mo->method.native(args, nargs, ret);
    auto *f = static_cast<frame *>(acpi_os_allocate_zeroed(sizeof(frame)));
    if (!f)
        return AE_NO_MEMORY;
    f->method = m;
    f->scope = m;
    for (u32 i = 0; i < nargs && i < 7; i++)
        f->args[i] = obj_get(args[i]);
    acpi_status st = AE_OK;
    if (mo->method.serialized)
        st = serialize(mo, true);
    state s = {&ec, f, nullptr, mo->method.aml, nullptr, 0, nullptr};
    if (ACPI_SUCCESS(st)) {
        ec.depth++;
        st = exec_list(s, mo->method.aml, mo->method.aml + mo->method.len);
        ec.depth--;
        if (mo->method.serialized)
            serialize(mo, false);
    }
    if (st == AE_CTRL_RETURN_VALUE || st == AE_OK) {
        st = AE_OK;
        if (ret)
            *ret = s.ret;
        else
            obj_put(s.ret);
    } else {
        if (st == AE_CTRL_BREAK || st == AE_CTRL_CONTINUE)
            st = AE_AML_NO_WHILE;
        obj_put(s.ret);
    }
    release_held(f);
    for (auto *&l : f->locals)
        obj_put(l);
    for (auto *&a : f->args)
        obj_put(a);
    ns_free_temp(f->temps);
    acpi_os_free(f);
    return st;
}

noinline void report_depth(state &s, ns_node *m)
{
    if (s.ec->reported)
        return;
    s.ec->reported = true;
    char who[96];
    node_path(m, who, sizeof(who));
    kit_log("ACPI: %s: method calls nested too deeply (%u calls, AE_NO_MEMORY)\n", who, s.ec->depth);
}

acpi_status call_method(state &s, ns_node *m, kobj **args, u32 nargs, kobj **ret)
{
    if (s.ec->depth >= ACPI_MAX_CALL_DEPTH || stack_low_for_call(*s.ec)) {
        report_depth(s, m);
        return AE_NO_MEMORY;
    }
    acpi_status st = check_deadline(s);
    if (ACPI_FAILURE(st))
        return st;
    kobj *r = nullptr;
    st = run_method(*s.ec, m, args, nargs, &r);
    if (ACPI_FAILURE(st)) {
        obj_put(r);
        return st;
    }
    // A method used as a value without a Return gives Zero.
    if (!r)
        r = obj_integer(0);
    if (ret)
        *ret = r;
    else
        obj_put(r);
    return AE_OK;
}


acpi_status give(kobj **out, kobj *o)
{
    if (!o)
        return AE_NO_MEMORY;
    if (out)
        *out = o;
    else
        obj_put(o);
    return AE_OK;
}

#define NOINLINE noinline

// ---- named objects ------------------------------------------------------------------

// Creates a node and reports a clash; on success *n is the new node.
acpi_status create(state &s, const u8 *at, const name_path &path, u8 type, ns_node **n)
{
    acpi_status st = ns_create(s.f->scope, path, type, s.f, n);
    if (st == AE_ALREADY_EXISTS) {
        char t[8] = {};
        memcpy(t, &path.segs[path.count - 1], 4);
        report(s, at, "%s already exists (AE_ALREADY_EXISTS)", t);
    } else if (st == AE_NOT_FOUND) {
        report(s, at, "name outside any existing scope (AE_NOT_FOUND)");
    }
    return st;
}

// Names a new object: the node for `path` gets `o`, which is dropped
// when the node cannot be made.
acpi_status attach(state &s, const u8 *at, const name_path &path, u8 type, kobj *o, ns_node **out = nullptr)
{
    ns_node *n;
    acpi_status st = create(s, at, path, type, &n);
    if (ACPI_FAILURE(st)) {
        obj_put(o);
        return st;
    }
    n->obj = o;
    if (out)
        *out = n;
    return AE_OK;
}

NOINLINE acpi_status op_name(state &s, const u8 **pp, const u8 *end)
{
    const u8 *at = *pp - 1;
    name_path path;
    acpi_status st = parse_name(pp, end, &path);
    if (ACPI_FAILURE(st))
        return st;
    kobj *v = nullptr;
    st = eval_arg(s, pp, end, &v);
    if (ACPI_FAILURE(st))
        return st;
    s.resume = *pp;
    return attach(s, at, path, v->type <= ACPI_TYPE_PACKAGE ? v->type : ACPI_TYPE_ANY, v);
}

// Scope, Device, Processor, PowerResource, ThermalZone: a name with a
// term list run inside it.
NOINLINE acpi_status op_scope(state &s, const u8 **pp, const u8 *end, u8 type)
{
    const u8 *at = *pp - (type == ACPI_TYPE_ANY ? 1 : 2);
    const u8 *pend;
    acpi_status st = open_package(s, at, pp, end, &pend, "length");
    if (ACPI_FAILURE(st))
        return st;
    name_path path;
    st = parse_name(pp, pend, &path);
    ns_node *n = nullptr;
    if (ACPI_SUCCESS(st)) {
        if (type == ACPI_TYPE_ANY) {
            n = ns_lookup(s.f->scope, path, false, s.f);
            if (n)
                n = resolve_alias(n);
            if (!n) {
                report(s, at, "Scope names no existing object (AE_NOT_FOUND)");
                st = AE_NOT_FOUND;
            }
        } else {
            u32 need = type == ACPI_TYPE_PROCESSOR ? 6 : type == ACPI_TYPE_POWER ? 3 : 0;
            if ((u32)(pend - *pp) < need) {
                st = AE_AML_PACKAGE_LIMIT;
            } else {
                kobj *o = nullptr;
                if (need) {
                    o = obj_new(type);
                    if (!o) {
                        st = AE_NO_MEMORY;
                    } else if (type == ACPI_TYPE_PROCESSOR) {
                        const u8 *q = *pp;
                        o->processor.proc_id = q[0];
                        o->processor.pblk_address = (u32)q[1] | (u32)q[2] << 8 | (u32)q[3] << 16 |
                                                    (u32)q[4] << 24;
                        o->processor.pblk_length = q[5];
                    } else {
                        const u8 *q = *pp;
                        o->power.system_level = q[0];
                        o->power.resource_order = (u32)q[1] | (u32)q[2] << 8;
                    }
                    *pp += need;
                }
                if (ACPI_SUCCESS(st))
                    st = attach(s, at, path, type, o, &n);
                else
                    obj_put(o);
            }
        }
    }
    if (ACPI_FAILURE(st)) {
        s.resume = pend;
        return st;
    }
    ns_node *saved = s.f->scope;
    s.f->scope = n;
    st = exec_list(s, *pp, pend);
    s.f->scope = saved;
    *pp = pend;
    if (ACPI_FAILURE(st))
        s.resume = pend;
    return st;
}

NOINLINE acpi_status op_method(state &s, const u8 **pp, const u8 *end)
{
    const u8 *at = *pp - 1;
    const u8 *pend;
    acpi_status st = open_package(s, at, pp, end, &pend, "method length");
    if (ACPI_FAILURE(st))
        return st;
    s.resume = pend;
    name_path path;
    st = parse_name(pp, pend, &path);
    if (ACPI_FAILURE(st) || *pp >= pend)
        return ACPI_FAILURE(st) ? st : AE_AML_PACKAGE_LIMIT;
    u8 flags = *(*pp)++;
    kobj *m = obj_new(ACPI_TYPE_METHOD);
    if (!m)
        return AE_NO_MEMORY;
    m->method.aml = *pp;
    m->method.len = (u32)(pend - *pp);
    m->method.arg_count = flags & 7;
    m->method.serialized = flags & 8;
    m->method.sync_level = flags >> 4;
    st = attach(s, at, path, ACPI_TYPE_METHOD, m);
    if (ACPI_SUCCESS(st))
        *pp = pend;
    return st;
}

NOINLINE acpi_status op_alias(state &s, const u8 **pp, const u8 *end)
{
    const u8 *at = *pp - 1;
    name_path src, alias;
    acpi_status st = parse_name(pp, end, &src);
    if (ACPI_SUCCESS(st))
        st = parse_name(pp, end, &alias);
    if (ACPI_FAILURE(st))
        return st;
    s.resume = *pp;
    ns_node *target = ns_lookup(s.f->scope, src, true, s.f);
    if (!target) {
        report(s, at, "Alias of an unknown object (AE_NOT_FOUND)");
        return AE_NOT_FOUND;
    }
    ns_node *n;
    st = create(s, at, alias, ACPI_TYPE_LOCAL_ALIAS, &n);
    if (ACPI_SUCCESS(st)) {
        n->alias = target;
        node_get(target);
    }
    return st;
}

NOINLINE acpi_status op_mutex(state &s, const u8 **pp, const u8 *end)
{
    const u8 *at = *pp - 2;
    name_path path;
    acpi_status st = parse_name(pp, end, &path);
    if (ACPI_FAILURE(st))
        return st;
    if (*pp >= end)
        return AE_AML_PACKAGE_LIMIT;
    u8 sync = *(*pp)++;
    s.resume = *pp;
    kobj *m = obj_new(ACPI_TYPE_MUTEX);
    if (!m)
        return AE_NO_MEMORY;
    m->mutex.sync_level = sync & 0x0F;
    if (ACPI_FAILURE(acpi_os_create_semaphore(1, 1, &m->mutex.sem))) {
        obj_put(m);
        return AE_NO_MEMORY;
    }
    return attach(s, at, path, ACPI_TYPE_MUTEX, m);
}

NOINLINE acpi_status op_region(state &s, const u8 **pp, const u8 *end)
{
    const u8 *at = *pp - 2;
    name_path path;
    acpi_status st = parse_name(pp, end, &path);
    if (ACPI_FAILURE(st))
        return st;
    if (*pp >= end)
        return AE_AML_PACKAGE_LIMIT;
    u8 space = *(*pp)++;
    u64 offset = 0, length = 0;
    st = get_integer(s, pp, end, &offset);
    if (ACPI_SUCCESS(st))
        st = get_integer(s, pp, end, &length);
    if (ACPI_FAILURE(st))
        return st;
    s.resume = *pp;
    kobj *r = obj_new(ACPI_TYPE_REGION);
    if (!r)
        return AE_NO_MEMORY;
    r->region.space = space;
    r->region.address = offset;
    r->region.length = length;
    return attach(s, at, path, ACPI_TYPE_REGION, r);
}

// The operand of a Connection term at *pp: a Buffer (evaluated here) or
// the name of a buffer object.  The bytes are the connection's resource
// descriptor; they are checked when an access converts them.
acpi_status connection_term(state &s, const u8 **pp, const u8 *end, const u8 *at, kobj **out)
{
    if (*pp >= end)
        return AE_AML_PACKAGE_LIMIT;
    kobj *b = nullptr;
    if (**pp == 0x11) {
        acpi_status st = eval_arg(s, pp, end, &b);
        if (ACPI_FAILURE(st))
            return st;
    } else {
        name_path np;
        acpi_status st = parse_name(pp, end, &np);
        if (ACPI_FAILURE(st))
            return st;
        ns_node *n = ns_lookup(s.f->scope, np, true, s.f);
        if (n)
            n = resolve_alias(n);
        if (!n || !n->obj) {
            report(s, at, "Connection to an unknown name (AE_NOT_FOUND)");
            return AE_NOT_FOUND;
        }
        b = obj_get(n->obj);
    }
    if (b->type != ACPI_TYPE_BUFFER || !b->buf.len || b->buf.len > 0xFFFF) {
        obj_put(b);
        report(s, at, "Connection is not a resource buffer (AE_AML_OPERAND_TYPE)");
        return AE_AML_OPERAND_TYPE;
    }
    *out = b;
    return AE_OK;
}

NOINLINE acpi_status op_field(state &s, const u8 **pp, const u8 *end)
{
    const u8 *at = *pp - 2;
    const u8 *pend;
    acpi_status st = open_package(s, at, pp, end, &pend, "field list");
    if (ACPI_FAILURE(st))
        return st;
    s.resume = pend;
    name_path rp;
    st = parse_name(pp, pend, &rp);
    if (ACPI_FAILURE(st))
        return st;
    ns_node *region = ns_lookup(s.f->scope, rp, true, s.f);
    if (region)
        region = resolve_alias(region);
    if (!region || region->type != ACPI_TYPE_REGION) {
        report(s, at, "Field of an unknown region (AE_NOT_FOUND)");
        return AE_NOT_FOUND;
    }
    const u8 *p = *pp;
    if (p >= pend)
        return AE_AML_PACKAGE_LIMIT;
    u8 flags = *p++;
    static const u8 widths[] = {1, 1, 2, 4, 8, 1, 1, 1};
    u8 access = widths[flags & 7];
    bool any = (flags & 0x0F) == 0;
    u8 update = (flags >> 5) & 3;
    u32 bit = 0;
    u8 access_length = 0;
    // The connection in force for the fields that follow, held until the
    // list ends; each field takes its own reference.
    kobj *conn = nullptr;
    struct conn_guard {
        kobj *&c;
        ~conn_guard() { obj_put(c); }
    } hold{conn};
    while (p < pend) {
        u8 c = *p;
        if (c == 0x00) { // reserved bits
            p++;
            u32 bits;
            st = field_length(&p, pend, &bits);
            if (ACPI_FAILURE(st))
                return st;
            bit += bits;
        } else if (c == 0x01) { // access type change
            if (pend - p < 3)
                return AE_AML_PACKAGE_LIMIT;
            access = widths[p[1] & 7];
            any = (p[1] & 0x0F) == 0;
            access_length = 0;
            p += 3;
        } else if (c == 0x03) { // extended access
            if (pend - p < 4)
                return AE_AML_PACKAGE_LIMIT;
            access = widths[p[1] & 7];
            any = (p[1] & 0x0F) == 0;
            access_length = p[3];
            p += 4;
        } else if (c == 0x02) { // Connection: a buffer, inline or named
            const u8 *cat_ = p++;
            kobj *b = nullptr;
            st = connection_term(s, &p, pend, cat_, &b);
            if (ACPI_FAILURE(st))
                return st;
            obj_put(conn);
            conn = b;
            // A GPIO field's offset is its first pin's index in this
            // connection's table: it counts afresh from each connection.
            if (region->obj->region.space == ACPI_ADR_SPACE_GPIO)
                bit = 0;
        } else {
            name_path np;
            np.absolute = false;
            np.parents = 0;
            np.count = 1;
            if (pend - p < 4)
                return AE_AML_PACKAGE_LIMIT;
            const u8 *q = p;
            st = parse_name(&q, p + 4, &np);
            if (ACPI_FAILURE(st))
                return st;
            p = q;
            u32 bits;
            st = field_length(&p, pend, &bits);
            if (ACPI_FAILURE(st))
                return st;
            kobj *fo = obj_new(ACPI_TYPE_FIELD_UNIT);
            if (!fo)
                return AE_NO_MEMORY;
            fo->field.region = region;
            fo->field.bit_offset = bit;
            fo->field.bit_length = bits;
            fo->field.update = update;
            fo->field.connection = obj_get(conn);
            fo->field.access_length = access_length;
            u8 a = access;
            if (any) {
                // AnyAcc: the widest unit that holds the whole field.
                a = 1;
                for (u8 w : {4, 2}) {
                    u32 wb = w * 8u;
                    if (bit / wb == (bit + bits - 1) / wb && bits <= wb) {
                        a = w;
                        break;
                    }
                }
            }
            fo->field.access_bytes = a;
            st = attach(s, q - 4, np, ACPI_TYPE_FIELD_UNIT, fo);
            if (ACPI_FAILURE(st))
                return st;
            bit += bits;
        }
    }
    *pp = pend;
    return AE_OK;
}

// CreateBitField (1), CreateByteField (8), ..., CreateField (0: bit count given).
NOINLINE acpi_status op_create_field(state &s, const u8 **pp, const u8 *end, u32 width)
{
    const u8 *at = *pp - 1;
    kobj *src = nullptr;
    acpi_status st = eval_arg(s, pp, end, &src);
    if (ACPI_FAILURE(st))
        return st;
    u64 index = 0, bits = width;
    st = get_integer(s, pp, end, &index);
    if (ACPI_SUCCESS(st) && width == 0)
        st = get_integer(s, pp, end, &bits);
    name_path path;
    if (ACPI_SUCCESS(st))
        st = parse_name(pp, end, &path);
    if (ACPI_FAILURE(st)) {
        obj_put(src);
        return st;
    }
    s.resume = *pp;
    if (src->type != ACPI_TYPE_BUFFER) {
        obj_put(src);
        report(s, at, "field of a non-buffer (AE_AML_OPERAND_TYPE)");
        return AE_AML_OPERAND_TYPE;
    }
    u64 bit = (width == 1 || width == 0) ? index : index * 8;
    if (!bits || bit + bits > (u64)src->buf.len * 8) {
        report(s, at, "field of %llu bits at bit %llu runs past a %u-byte buffer (AE_AML_BUFFER_LIMIT)",
               (unsigned long long)bits, (unsigned long long)bit, src->buf.len);
        obj_put(src);
        return AE_AML_BUFFER_LIMIT;
    }
    kobj *fo = obj_new(ACPI_TYPE_BUFFER_FIELD);
    if (!fo) {
        obj_put(src);
        return AE_NO_MEMORY;
    }
    fo->field.buffer = src;
    fo->field.bit_offset = (u32)bit;
    fo->field.bit_length = (u32)bits;
    return attach(s, at, path, ACPI_TYPE_BUFFER_FIELD, fo);
}

// Known opcodes we do not run: skipped at table level where their
// length says how far, a failure inside a method.
NOINLINE acpi_status unsupported(state &s, const u8 *at, const u8 **pp, const u8 *end, bool has_pkg,
                                 const char *what)
{
    if (has_pkg) {
        const u8 *pend;
        if (ACPI_SUCCESS(pkg_length(pp, end, &pend)))
            s.resume = pend;
    }
    report(s, at, "%s is not supported (AE_AML_BAD_OPCODE)", what);
    return AE_AML_BAD_OPCODE;
}

// ---- arithmetic and logic ----------------------------------------------------------------

NOINLINE acpi_status op_binary(state &s, u8 op, const u8 **pp, const u8 *end, kobj **out)
{
    u64 a, b;
    acpi_status st = get_integer(s, pp, end, &a);
    if (ACPI_SUCCESS(st))
        st = get_integer(s, pp, end, &b);
    if (ACPI_FAILURE(st))
        return st;
    u64 r = 0;
    switch (op) {
    case 0x72: r = a + b; break;
    case 0x74: r = a - b; break;
    case 0x77: r = a * b; break;
    case 0x79: r = b >= 64 ? 0 : a << b; break;
    case 0x7A: r = b >= 64 ? 0 : a >> b; break;
    case 0x7B: r = a & b; break;
    case 0x7C: r = ~(a & b); break;
    case 0x7D: r = a | b; break;
    case 0x7E: r = ~(a | b); break;
    case 0x7F: r = a ^ b; break;
    case 0x85:
        if (!b)
            return AE_AML_DIVIDE_BY_ZERO;
        r = a % b;
        break;
    }
    return store_result(s, pp, end, obj_integer(r & int_mask()), out);
}

NOINLINE acpi_status op_divide(state &s, const u8 **pp, const u8 *end, kobj **out)
{
    u64 a, b;
    acpi_status st = get_integer(s, pp, end, &a);
    if (ACPI_SUCCESS(st))
        st = get_integer(s, pp, end, &b);
    if (ACPI_FAILURE(st))
        return st;
    if (!b)
        return AE_AML_DIVIDE_BY_ZERO;
    target rt, qt;
    st = parse_target(s, pp, end, &rt);
    if (ACPI_FAILURE(st))
        return st;
    st = parse_target(s, pp, end, &qt);
    if (ACPI_FAILURE(st)) {
        target_done(rt);
        return st;
    }
    kobj *rem = obj_integer(a % b), *quo = obj_integer(a / b);
    if (rem && quo)
        st = store(s, rt, rem);
    else
        st = AE_NO_MEMORY;
    if (ACPI_SUCCESS(st))
        st = store(s, qt, quo);
    target_done(rt);
    target_done(qt);
    obj_put(rem);
    if (ACPI_FAILURE(st)) {
        obj_put(quo);
        return st;
    }
    return give(out, quo);
}

NOINLINE acpi_status op_unary(state &s, u8 op, const u8 **pp, const u8 *end, kobj **out)
{
    u64 a;
    acpi_status st = get_integer(s, pp, end, &a);
    if (ACPI_FAILURE(st))
        return st;
    u64 r = 0;
    if (op == 0x80) {
        r = ~a;
    } else if (op == 0x81) { // FindSetLeftBit: 1-based, 0 for none
        for (int i = 63; i >= 0; i--)
            if (a >> i & 1) {
                r = (u64)i + 1;
                break;
            }
    } else { // FindSetRightBit
        for (int i = 0; i < 64; i++)
            if (a >> i & 1) {
                r = (u64)i + 1;
                break;
            }
    }
    return store_result(s, pp, end, obj_integer(r & int_mask()), out);
}

NOINLINE acpi_status op_incdec(state &s, bool inc, const u8 **pp, const u8 *end, kobj **out)
{
    target t;
    acpi_status st = parse_target(s, pp, end, &t);
    if (ACPI_FAILURE(st))
        return st;
    kobj *cur = nullptr;
    st = target_value(s, t, &cur);
    kobj *i = ACPI_SUCCESS(st) ? to_integer(cur, &st) : nullptr;
    obj_put(cur);
    kobj *v = nullptr;
    if (ACPI_SUCCESS(st)) {
        v = obj_integer((inc ? i->integer + 1 : i->integer - 1) & int_mask());
        st = v ? store(s, t, v) : AE_NO_MEMORY;
    }
    obj_put(i);
    target_done(t);
    if (ACPI_FAILURE(st)) {
        obj_put(v);
        return st;
    }
    return give(out, v);
}

// -1, 0, 1 comparing a with b converted to a's type.
acpi_status compare(kobj *a, kobj *b, int *res)
{
    acpi_status st = AE_OK;
    if (!a || !b)
        return AE_AML_UNINITIALIZED_ELEMENT;
    if (a->type == ACPI_TYPE_INTEGER) {
        kobj *bi = to_integer(b, &st);
        if (ACPI_FAILURE(st))
            return st;
        *res = a->integer < bi->integer ? -1 : a->integer > bi->integer ? 1 : 0;
        obj_put(bi);
        return AE_OK;
    }
    if (a->type != ACPI_TYPE_STRING && a->type != ACPI_TYPE_BUFFER)
        return AE_AML_OPERAND_TYPE;
    kobj *bc = a->type == ACPI_TYPE_STRING ? to_string(b, &st, false) : to_buffer(b, &st);
    if (ACPI_FAILURE(st))
        return st;
    u32 n = a->buf.len < bc->buf.len ? a->buf.len : bc->buf.len;
    int c = memcmp(a->buf.ptr, bc->buf.ptr, n);
    if (!c)
        c = a->buf.len < bc->buf.len ? -1 : a->buf.len > bc->buf.len ? 1 : 0;
    *res = c < 0 ? -1 : c > 0 ? 1 : 0;
    obj_put(bc);
    return AE_OK;
}

NOINLINE acpi_status op_logic(state &s, u8 op, const u8 **pp, const u8 *end, kobj **out)
{
    bool r = false;
    acpi_status st;
    if (op == 0x92) { // LNot
        u64 a;
        st = get_integer(s, pp, end, &a);
        if (ACPI_FAILURE(st))
            return st;
        r = !a;
    } else if (op == 0x90 || op == 0x91) { // LAnd, LOr
        u64 a, b;
        st = get_integer(s, pp, end, &a);
        if (ACPI_SUCCESS(st))
            st = get_integer(s, pp, end, &b);
        if (ACPI_FAILURE(st))
            return st;
        r = op == 0x90 ? (a && b) : (a || b);
    } else { // LEqual, LGreater, LLess
        kobj *a = nullptr, *b = nullptr;
        st = eval_arg(s, pp, end, &a);
        if (ACPI_SUCCESS(st))
            st = eval_arg(s, pp, end, &b);
        int c = 0;
        if (ACPI_SUCCESS(st))
            st = compare(a, b, &c);
        obj_put(a);
        obj_put(b);
        if (ACPI_FAILURE(st))
            return st;
        r = op == 0x93 ? c == 0 : op == 0x94 ? c > 0 : c < 0;
    }
    return give(out, obj_integer(r ? ones() : 0));
}

// ---- conversions and data operators -------------------------------------------------------

acpi_status store_result(state &s, const u8 **pp, const u8 *end, kobj *v, kobj **out)
{
    if (!v)
        return AE_NO_MEMORY;
    target t;
    acpi_status st = parse_target(s, pp, end, &t);
    if (ACPI_SUCCESS(st))
        st = store(s, t, v);
    target_done(t);
    if (ACPI_FAILURE(st)) {
        obj_put(v);
        return st;
    }
    return give(out, v);
}

NOINLINE acpi_status op_convert(state &s, u8 op, const u8 **pp, const u8 *end, kobj **out)
{
    kobj *a = nullptr;
    acpi_status st = eval_arg(s, pp, end, &a);
    if (ACPI_FAILURE(st))
        return st;
    kobj *r = nullptr;
    switch (op) {
    case 0x96: // ToBuffer
        r = to_buffer(a, &st);
        break;
    case 0x99: // ToInteger
        if (a && a->type == ACPI_TYPE_STRING && a->buf.len) {
            // Decimal unless it says "0x".
            const u8 *c = a->buf.ptr;
            u64 v = 0;
            if (a->buf.len > 1 && c[0] == '0' && (c[1] == 'x' || c[1] == 'X')) {
                r = to_integer(a, &st);
                break;
            }
            for (u32 i = 0; i < a->buf.len && c[i] >= '0' && c[i] <= '9'; i++)
                v = v * 10 + (u64)(c[i] - '0');
            r = obj_integer(v & int_mask());
        } else {
            r = to_integer(a, &st);
        }
        break;
    case 0x98: // ToHexString
        r = to_string(a, &st, true);
        break;
    case 0x97: { // ToDecimalString
        kobj *i = to_integer(a, &st);
        if (ACPI_SUCCESS(st)) {
            char t[24];
            int n = snprintf(t, sizeof(t), "%llu", (unsigned long long)i->integer);
            r = obj_string(t, (u32)n);
            obj_put(i);
        }
        break;
    }
    }
    obj_put(a);
    if (ACPI_FAILURE(st))
        return st;
    return store_result(s, pp, end, r, out);
}

NOINLINE acpi_status op_tostring(state &s, const u8 **pp, const u8 *end, kobj **out)
{
    kobj *a = nullptr;
    u64 len = 0;
    acpi_status st = eval_arg(s, pp, end, &a);
    if (ACPI_SUCCESS(st))
        st = get_integer(s, pp, end, &len);
    kobj *b = ACPI_SUCCESS(st) ? to_buffer(a, &st) : nullptr;
    obj_put(a);
    if (ACPI_FAILURE(st))
        return st;
    u32 n = 0;
    while (n < b->buf.len && n < len && b->buf.ptr[n])
        n++;
    kobj *r = obj_string((const char *)b->buf.ptr, n);
    obj_put(b);
    return store_result(s, pp, end, r, out);
}

NOINLINE acpi_status op_concat(state &s, bool restemplate, const u8 **pp, const u8 *end, kobj **out)
{
    kobj *a = nullptr, *b = nullptr;
    acpi_status st = eval_arg(s, pp, end, &a);
    if (ACPI_SUCCESS(st))
        st = eval_arg(s, pp, end, &b);
    kobj *r = nullptr;
    if (ACPI_SUCCESS(st)) {
        kobj *x = nullptr, *y = nullptr;
        u8 type = ACPI_TYPE_BUFFER;
        if (restemplate) {
            x = to_buffer(a, &st);
            if (ACPI_SUCCESS(st))
                y = to_buffer(b, &st);
        } else if (a->type == ACPI_TYPE_STRING) {
            type = ACPI_TYPE_STRING;
            x = obj_get(a);
            y = to_string(b, &st, false);
        } else {
            x = to_buffer(a, &st);
            if (ACPI_SUCCESS(st))
                y = a->type == ACPI_TYPE_INTEGER ? nullptr : to_buffer(b, &st);
            if (ACPI_SUCCESS(st) && !y) {
                kobj *bi = to_integer(b, &st);
                if (ACPI_SUCCESS(st)) {
                    y = to_buffer(bi, &st);
                    obj_put(bi);
                }
            }
        }
        if (ACPI_SUCCESS(st)) {
            u32 xl = x->buf.len, yl = y->buf.len;
            // Resource templates lose the first one's end tag.
            if (restemplate && xl >= 2 && x->buf.ptr[xl - 2] == 0x79)
                xl -= 2;
            r = type == ACPI_TYPE_STRING ? obj_string(nullptr, xl + yl) : obj_buffer(nullptr, xl + yl);
            if (r) {
                memcpy(r->buf.ptr, x->buf.ptr, xl);
                memcpy(r->buf.ptr + xl, y->buf.ptr, yl);
            }
        }
        obj_put(x);
        obj_put(y);
    }
    obj_put(a);
    obj_put(b);
    if (ACPI_FAILURE(st))
        return st;
    return store_result(s, pp, end, r, out);
}

NOINLINE acpi_status op_mid(state &s, const u8 **pp, const u8 *end, kobj **out)
{
    kobj *a = nullptr;
    u64 idx = 0, len = 0;
    acpi_status st = eval_arg(s, pp, end, &a);
    if (ACPI_SUCCESS(st))
        st = get_integer(s, pp, end, &idx);
    if (ACPI_SUCCESS(st))
        st = get_integer(s, pp, end, &len);
    if (ACPI_SUCCESS(st) && a->type != ACPI_TYPE_STRING && a->type != ACPI_TYPE_BUFFER)
        st = AE_AML_OPERAND_TYPE;
    if (ACPI_FAILURE(st)) {
        obj_put(a);
        return st;
    }
    u32 start = idx > a->buf.len ? a->buf.len : (u32)idx;
    u32 n = len > a->buf.len - start ? a->buf.len - start : (u32)len;
    kobj *r = a->type == ACPI_TYPE_STRING ? obj_string((const char *)a->buf.ptr + start, n)
                                          : obj_buffer(a->buf.ptr + start, n);
    obj_put(a);
    return store_result(s, pp, end, r, out);
}

NOINLINE acpi_status op_index(state &s, const u8 **pp, const u8 *end, kobj **out)
{
    kobj *a = nullptr;
    u64 idx = 0;
    acpi_status st = eval_arg(s, pp, end, &a);
    if (ACPI_SUCCESS(st))
        st = get_integer(s, pp, end, &idx);
    if (ACPI_FAILURE(st)) {
        obj_put(a);
        return st;
    }
    kobj *r = obj_new(OBJ_REF);
    if (!r) {
        obj_put(a);
        return AE_NO_MEMORY;
    }
    r->ref.target = a;
    r->ref.index = (u32)idx;
    if (a->type == ACPI_TYPE_PACKAGE) {
        r->ref.kind = REF_PKG_ELEM;
        if (idx >= a->pkg.count)
            st = AE_AML_PACKAGE_LIMIT;
    } else if (a->type == ACPI_TYPE_BUFFER || a->type == ACPI_TYPE_STRING) {
        r->ref.kind = REF_BUF_BYTE;
        if (idx >= a->buf.len)
            st = AE_AML_BUFFER_LIMIT;
    } else {
        st = AE_AML_OPERAND_TYPE;
    }
    if (ACPI_FAILURE(st)) {
        obj_put(r);
        return st;
    }
    return store_result(s, pp, end, r, out);
}

NOINLINE acpi_status op_match(state &s, const u8 **pp, const u8 *end, kobj **out)
{
    kobj *pkg = nullptr;
    acpi_status st = eval_arg(s, pp, end, &pkg);
    u8 op1 = 0, op2 = 0;
    u64 v1 = 0, v2 = 0, start = 0;
    if (ACPI_SUCCESS(st) && *pp < end)
        op1 = *(*pp)++;
    if (ACPI_SUCCESS(st))
        st = get_integer(s, pp, end, &v1);
    if (ACPI_SUCCESS(st) && *pp < end)
        op2 = *(*pp)++;
    if (ACPI_SUCCESS(st))
        st = get_integer(s, pp, end, &v2);
    if (ACPI_SUCCESS(st))
        st = get_integer(s, pp, end, &start);
    if (ACPI_SUCCESS(st) && pkg->type != ACPI_TYPE_PACKAGE)
        st = AE_AML_OPERAND_TYPE;
    if (ACPI_FAILURE(st)) {
        obj_put(pkg);
        return st;
    }
    auto test = [](u8 mop, u64 e, u64 v) {
        switch (mop) {
        case 0: return true;
        case 1: return e == v;
        case 2: return e <= v;
        case 3: return e < v;
        case 4: return e >= v;
        case 5: return e > v;
        }
        return false;
    };
    u64 found = ones();
    for (u64 i = start; i < pkg->pkg.count; i++) {
        kobj *e = pkg->pkg.elems[i];
        if (!e || e->type != ACPI_TYPE_INTEGER)
            continue;
        if (test(op1, e->integer, v1) && test(op2, e->integer, v2)) {
            found = i;
            break;
        }
    }
    obj_put(pkg);
    return give(out, obj_integer(found));
}

// ---- references ---------------------------------------------------------------------------

NOINLINE acpi_status op_refof(state &s, bool cond, const u8 **pp, const u8 *end, kobj **out)
{
    const u8 *p = *pp;
    kobj *r = nullptr;
    acpi_status st;
    if (p < end && name_start(*p)) {
        // CondRefOf asks whether the name exists, so it may not.
        name_path path;
        st = parse_name(pp, end, &path);
        if (ACPI_FAILURE(st))
            return st;
        ns_node *n = ns_lookup(s.f->scope, path, true, s.f);
        if (!n && !cond) {
            report(s, p, "RefOf an unknown name (AE_AML_NAME_NOT_FOUND)");
            return AE_AML_NAME_NOT_FOUND;
        }
        if (n) {
            r = obj_node_ref(n);
            if (!r)
                return AE_NO_MEMORY;
        }
    } else {
        target t;
        st = parse_target(s, pp, end, &t);
        if (ACPI_FAILURE(st))
            return st;
        if (t.kind == T_REF) {
            r = obj_get(t.ref);
        } else if (t.kind == T_LOCAL || t.kind == T_ARG) {
            kobj *v = t.kind == T_LOCAL ? s.f->locals[t.index] : s.f->args[t.index];
            if (v && v->type == OBJ_REF)
                r = obj_get(v);
        } else if (t.kind == T_NODE) {
            r = obj_node_ref(t.node);
        }
        target_done(t);
        if (!r && !cond)
            return AE_AML_OPERAND_TYPE;
    }
    if (!cond)
        return give(out, r);
    target t;
    st = parse_target(s, pp, end, &t);
    if (ACPI_SUCCESS(st) && r)
        st = store(s, t, r);
    target_done(t);
    obj_put(r);
    if (ACPI_FAILURE(st))
        return st;
    return give(out, obj_integer(r ? ones() : 0));
}

NOINLINE acpi_status op_derefof(state &s, const u8 **pp, const u8 *end, kobj **out)
{
    const u8 *at = *pp - 1;
    kobj *a = nullptr;
    acpi_status st = eval_arg(s, pp, end, &a);
    if (ACPI_FAILURE(st))
        return st;
    kobj *r = nullptr;
    if (a->type == OBJ_REF) {
        st = deref(s, a, &r);
    } else if (a->type == ACPI_TYPE_STRING) {
        name_path p;
        st = text_to_path((const char *)a->buf.ptr, &p);
        ns_node *n = ACPI_SUCCESS(st) ? ns_lookup(s.f->scope, p, true, s.f) : nullptr;
        st = n ? node_value(n, &r) : AE_AML_NAME_NOT_FOUND;
    } else {
        report(s, at, "DerefOf a non-reference (AE_AML_OPERAND_TYPE)");
        st = AE_AML_OPERAND_TYPE;
    }
    obj_put(a);
    if (ACPI_FAILURE(st))
        return st;
    return give(out, r);
}

u8 type_of(kobj *o)
{
    if (!o)
        return ACPI_TYPE_ANY;
    if (o->type == OBJ_REF && o->ref.kind == REF_NODE)
        return o->ref.node->type == ACPI_TYPE_LOCAL_ALIAS ? ACPI_TYPE_ANY : o->ref.node->type;
    if (o->type == OBJ_REF || o->type == OBJ_NAMEREF)
        return ACPI_TYPE_LOCAL_REFERENCE;
    return o->type;
}

NOINLINE acpi_status op_typeof(state &s, bool sizeof_op, const u8 **pp, const u8 *end, kobj **out)
{
    target t;
    acpi_status st = parse_target(s, pp, end, &t);
    if (ACPI_FAILURE(st))
        return st;
    u64 r = 0;
    if (!sizeof_op) {
        if (t.kind == T_DEBUG) {
            r = ACPI_TYPE_DEBUG_OBJECT;
        } else if (t.kind == T_NODE) {
            ns_node *n = resolve_alias(t.node);
            r = n ? n->type : ACPI_TYPE_ANY;
        } else if (t.kind == T_LOCAL || t.kind == T_ARG) {
            kobj *v = t.kind == T_LOCAL ? s.f->locals[t.index] : s.f->args[t.index];
            r = type_of(v);
        } else if (t.kind == T_REF) {
            // What cannot be read (an uninitialised element) has no type;
            // a name whose call has ended is refused like any other use.
            kobj *v = nullptr;
            acpi_status dst = deref(s, t.ref, &v);
            if (ACPI_SUCCESS(dst))
                r = type_of(v);
            else if (dst == AE_NOT_EXIST)
                st = dst;
            obj_put(v);
        }
    } else {
        kobj *v = nullptr;
        st = target_value(s, t, &v);
        if (ACPI_SUCCESS(st)) {
            if (v->type == ACPI_TYPE_STRING || v->type == ACPI_TYPE_BUFFER)
                r = v->buf.len;
            else if (v->type == ACPI_TYPE_PACKAGE)
                r = v->pkg.count;
            else
                st = AE_AML_OPERAND_TYPE;
        }
        obj_put(v);
    }
    target_done(t);
    if (ACPI_FAILURE(st))
        return st;
    return give(out, obj_integer(r));
}

// ---- statements -----------------------------------------------------------------------------

NOINLINE acpi_status op_store(state &s, bool copy, const u8 **pp, const u8 *end, kobj **out)
{
    kobj *v = nullptr;
    acpi_status st = eval_arg(s, pp, end, &v);
    if (ACPI_FAILURE(st))
        return st;
    target t;
    st = parse_target(s, pp, end, &t);
    if (ACPI_SUCCESS(st))
        st = store(s, t, v, copy);
    target_done(t);
    if (ACPI_FAILURE(st)) {
        obj_put(v);
        return st;
    }
    return give(out, v);
}

NOINLINE acpi_status op_if(state &s, const u8 **pp, const u8 *end)
{
    const u8 *at = *pp - 1;
    const u8 *pend;
    acpi_status st = open_package(s, at, pp, end, &pend, "If");
    if (ACPI_FAILURE(st))
        return st;
    u64 pred;
    st = get_integer(s, pp, pend, &pred);
    if (ACPI_FAILURE(st)) {
        s.resume = pend;
        return st;
    }
    const u8 *else_body = nullptr, *else_end = nullptr, *after = pend;
    if (pend < end && *pend == 0xA1) {
        const u8 *q = pend + 1;
        st = pkg_length(&q, end, &else_end);
        if (ACPI_FAILURE(st)) {
            report(s, pend, "Else runs past its container (AE_AML_PACKAGE_LIMIT)");
            s.resume = pend;
            return st;
        }
        else_body = q;
        after = else_end;
    }
    if (pred)
        st = exec_list(s, *pp, pend);
    else if (else_body)
        st = exec_list(s, else_body, else_end);
    *pp = after;
    if (ACPI_FAILURE(st) && st < AE_CTRL_RETURN_VALUE)
        s.resume = after;
    return st;
}

NOINLINE acpi_status op_while(state &s, const u8 **pp, const u8 *end)
{
    const u8 *at = *pp - 1;
    const u8 *pend;
    acpi_status st = open_package(s, at, pp, end, &pend, "While");
    if (ACPI_FAILURE(st))
        return st;
    const u8 *cond = *pp;
    for (u32 iter = 0;; iter++) {
        if (iter >= ACPI_MAX_LOOP_ITERATIONS) {
            report(s, at, "While loop stopped after %u iterations (AE_TIME)", iter);
            st = AE_TIME;
            break;
        }
        if ((iter & 0xFF) == 0xFF && ACPI_FAILURE(st = check_deadline(s)))
            break;
        const u8 *p = cond;
        u64 pred;
        st = get_integer(s, &p, pend, &pred);
        if (ACPI_FAILURE(st) || !pred)
            break;
        st = exec_list(s, p, pend);
        if (st == AE_CTRL_BREAK) {
            st = AE_OK;
            break;
        }
        if (st == AE_CTRL_CONTINUE)
            st = AE_OK;
        if (ACPI_FAILURE(st))
            break;
    }
    *pp = pend;
    if (ACPI_FAILURE(st) && st < AE_CTRL_RETURN_VALUE)
        s.resume = pend;
    return st;
}

NOINLINE acpi_status op_notify(state &s, const u8 **pp, const u8 *end)
{
    target t;
    acpi_status st = parse_target(s, pp, end, &t);
    if (ACPI_FAILURE(st))
        return st;
    u64 v = 0;
    st = get_integer(s, pp, end, &v);
    ns_node *n = t.kind == T_NODE ? t.node : (t.kind == T_REF && t.ref->ref.kind == REF_NODE) ? t.ref->ref.node : nullptr;
    if (ACPI_SUCCESS(st) && n && node_ended(n))
        st = ended_name(s, n);
    if (ACPI_SUCCESS(st)) {
        if (!n || (n->type != ACPI_TYPE_DEVICE && n->type != ACPI_TYPE_PROCESSOR &&
                   n->type != ACPI_TYPE_THERMAL && n->type != ACPI_TYPE_POWER))
            st = AE_AML_OPERAND_TYPE;
        else
            st = queue_notify(n, (u32)v);
    }
    target_done(t);
    return st;
}

kobj *mutex_of(target &t)
{
    ns_node *n = t.kind == T_NODE ? t.node : (t.kind == T_REF && t.ref->ref.kind == REF_NODE) ? t.ref->ref.node : nullptr;
    if (n)
        n = resolve_alias(n);
    return n && n->type == ACPI_TYPE_MUTEX ? n->obj : nullptr;
}

NOINLINE acpi_status op_acquire(state &s, const u8 **pp, const u8 *end, kobj **out)
{
    target t;
    acpi_status st = parse_target(s, pp, end, &t);
    if (ACPI_FAILURE(st))
        return st;
    if (end - *pp < 2) {
        target_done(t);
        return AE_AML_PACKAGE_LIMIT;
    }
    u16 timeout = (u16)((*pp)[0] | (*pp)[1] << 8);
    *pp += 2;
    kobj *m = mutex_of(t);
    target_done(t);
    if (!m)
        return AE_AML_OPERAND_TYPE;
    acpi_thread_id me = acpi_os_get_thread_id();
    bool timed_out = false;
    if (m->mutex.depth && m->mutex.owner == me) {
        m->mutex.depth++;
    } else if (ACPI_FAILURE(acpi_os_wait_semaphore(m->mutex.sem, 1, 0))) {
        if (!timeout) {
            timed_out = true;
        } else {
            u32 held = interp_release_all();
            timed_out = ACPI_FAILURE(acpi_os_wait_semaphore(m->mutex.sem, 1, timeout));
            interp_reacquire(held);
        }
        if (!timed_out) {
            m->mutex.owner = me;
            m->mutex.depth = 1;
        }
    } else {
        m->mutex.owner = me;
        m->mutex.depth = 1;
    }
    if (!timed_out) {
        if (s.f->nheld < 8) {
            s.f->held[s.f->nheld++] = obj_get(m);
        } else {
            // Too many held at once for the release at method end: give
            // this one back and report the failure to the AML.
            if (--m->mutex.depth == 0) {
                m->mutex.owner = 0;
                acpi_os_signal_semaphore(m->mutex.sem, 1);
            }
            timed_out = true;
        }
    }
    return give(out, obj_integer(timed_out ? ones() : 0));
}

NOINLINE acpi_status op_release(state &s, const u8 **pp, const u8 *end)
{
    target t;
    acpi_status st = parse_target(s, pp, end, &t);
    if (ACPI_FAILURE(st))
        return st;
    kobj *m = mutex_of(t);
    target_done(t);
    if (!m)
        return AE_AML_OPERAND_TYPE;
    if (!m->mutex.depth || m->mutex.owner != acpi_os_get_thread_id())
        return AE_AML_NOT_OWNER;
    // Forget the most recent acquisition this frame recorded.
    for (u32 i = s.f->nheld; i-- > 0;)
        if (s.f->held[i] == m) {
            for (u32 k = i; k + 1 < s.f->nheld; k++)
                s.f->held[k] = s.f->held[k + 1];
            s.f->nheld--;
            obj_put(m);
            break;
        }
    if (--m->mutex.depth == 0) {
        m->mutex.owner = 0;
        acpi_os_signal_semaphore(m->mutex.sem, 1);
    }
    return AE_OK;
}

NOINLINE acpi_status op_ext(state &s, const u8 *at, const u8 **pp, const u8 *end, kobj **out)
{
    if (*pp >= end)
        return AE_AML_BAD_OPCODE;
    u8 op = *(*pp)++;
    switch (op) {
    case 0x01:
        return op_mutex(s, pp, end);
    case 0x12:
        return op_refof(s, true, pp, end, out);
    case 0x13:
        return op_create_field(s, pp, end, 0);
    case 0x21:   // Stall (at most 100 us)
    case 0x22: { // Sleep
        u64 amount;
        acpi_status st = get_integer(s, pp, end, &amount);
        if (ACPI_FAILURE(st))
            return st;
        s.resume = *pp;
        if (op == 0x21 && amount > 100)
            amount = 100;
        return wait_within_deadline(s, amount, op == 0x22);
    }
    case 0x23:
        return op_acquire(s, pp, end, out);
    case 0x27:
        return op_release(s, pp, end);
    case 0x30: // Revision
        return give(out, obj_integer(2));
    case 0x31:
        // Debug read as a value: nothing to read.
        return give(out, obj_integer(0));
    case 0x80:
        return op_region(s, pp, end);
    case 0x81:
        return op_field(s, pp, end);
    case 0x82:
        return op_scope(s, pp, end, ACPI_TYPE_DEVICE);
    case 0x83:
        return op_scope(s, pp, end, ACPI_TYPE_PROCESSOR);
    case 0x84:
        return op_scope(s, pp, end, ACPI_TYPE_POWER);
    case 0x85:
        return op_scope(s, pp, end, ACPI_TYPE_THERMAL);
    case 0x86:
        return unsupported(s, at, pp, end, true, "IndexField");
    case 0x87:
        return unsupported(s, at, pp, end, true, "BankField");
    case 0x02:
        return unsupported(s, at, pp, end, false, "Event");
    case 0x1F:
        return unsupported(s, at, pp, end, false, "LoadTable");
    case 0x20:
        return unsupported(s, at, pp, end, false, "Load");
    case 0x24:
        return unsupported(s, at, pp, end, false, "Signal");
    case 0x25:
        return unsupported(s, at, pp, end, false, "Wait");
    case 0x26:
        return unsupported(s, at, pp, end, false, "Reset");
    case 0x28:
    case 0x29:
        return unsupported(s, at, pp, end, false, "BCD conversion");
    case 0x2A:
        return unsupported(s, at, pp, end, false, "Unload");
    case 0x32:
        return unsupported(s, at, pp, end, false, "Fatal");
    case 0x33:
        return unsupported(s, at, pp, end, false, "Timer");
    case 0x88:
        return unsupported(s, at, pp, end, false, "DataRegion");
    default:
        report(s, at, "unknown opcode 0x5B 0x%02X (AE_AML_BAD_OPCODE)", op);
        return AE_AML_BAD_OPCODE;
    }
}

noinline acpi_status integer_const(const u8 **pp, const u8 *end, u32 n, kobj **out)
{
    if ((u32)(end - *pp) < n)
        return AE_AML_PACKAGE_LIMIT;
    u64 v = 0;
    for (u32 i = 0; i < n; i++)
        v |= (u64)(*pp)[i] << (8 * i);
    *pp += n;
    return give(out, obj_integer(v & int_mask()));
}

acpi_status dispatch(state &s, const u8 **pp, const u8 *end, kobj **out)
{
    const u8 *at = *pp;
    if (at >= end)
        return AE_AML_NO_OPERAND;
    u8 op = *at;
    if (name_start(op))
        return eval_name(s, pp, end, out);
    *pp = at + 1;
    switch (op) {
    case 0x00:
        return give(out, obj_integer(0));
    case 0x01:
        return give(out, obj_integer(1));
    case 0xFF:
        return give(out, obj_integer(ones()));
    case 0x0A:
        return integer_const(pp, end, 1, out);
    case 0x0B:
        return integer_const(pp, end, 2, out);
    case 0x0C:
        return integer_const(pp, end, 4, out);
    case 0x0E:
        return integer_const(pp, end, 8, out);
    case 0x0D: {
        const u8 *q = *pp;
        while (q < end && *q)
            q++;
        if (q >= end) {
            report(s, at, "string without its NUL (AE_AML_STRING_LIMIT)");
            return AE_AML_STRING_LIMIT;
        }
        kobj *o = obj_string((const char *)*pp, (u32)(q - *pp));
        *pp = q + 1;
        return give(out, o);
    }
    case 0x11: {
        kobj *o = nullptr;
        acpi_status st = parse_buffer(s, pp, end, &o);
        return ACPI_FAILURE(st) ? st : give(out, o);
    }
    case 0x12:
    case 0x13: {
        kobj *o = nullptr;
        acpi_status st = parse_package(s, pp, end, op == 0x13, &o);
        return ACPI_FAILURE(st) ? st : give(out, o);
    }
    case 0x60: case 0x61: case 0x62: case 0x63: case 0x64: case 0x65: case 0x66: case 0x67: {
        kobj *v = s.f->locals[op - 0x60];
        if (!v)
            return AE_AML_UNINITIALIZED_LOCAL;
        return give(out, obj_get(v));
    }
    case 0x68: case 0x69: case 0x6A: case 0x6B: case 0x6C: case 0x6D: case 0x6E: {
        kobj *v = s.f->args[op - 0x68];
        if (!v)
            return AE_AML_UNINITIALIZED_ARG;
        return give(out, obj_get(v));
    }
    case 0x06:
        return op_alias(s, pp, end);
    case 0x08:
        return op_name(s, pp, end);
    case 0x10:
        return op_scope(s, pp, end, ACPI_TYPE_ANY);
    case 0x14:
        return op_method(s, pp, end);
    case 0x15: { // External: declares, creates nothing
        name_path path;
        acpi_status st = parse_name(pp, end, &path);
        if (ACPI_SUCCESS(st) && end - *pp < 2)
            st = AE_AML_PACKAGE_LIMIT;
        if (ACPI_SUCCESS(st))
            *pp += 2;
        return st;
    }
    case 0x5B:
        return op_ext(s, at, pp, end, out);
    case 0x70:
        return op_store(s, false, pp, end, out);
    case 0x9D:
        return op_store(s, true, pp, end, out);
    case 0x71:
        return op_refof(s, false, pp, end, out);
    case 0x72: case 0x74: case 0x77: case 0x79: case 0x7A: case 0x7B: case 0x7C:
    case 0x7D: case 0x7E: case 0x7F: case 0x85:
        return op_binary(s, op, pp, end, out);
    case 0x73:
        return op_concat(s, false, pp, end, out);
    case 0x84:
        return op_concat(s, true, pp, end, out);
    case 0x75:
    case 0x76:
        return op_incdec(s, op == 0x75, pp, end, out);
    case 0x78:
        return op_divide(s, pp, end, out);
    case 0x80: case 0x81: case 0x82:
        return op_unary(s, op, pp, end, out);
    case 0x83:
        return op_derefof(s, pp, end, out);
    case 0x86:
        return op_notify(s, pp, end);
    case 0x87:
        return op_typeof(s, true, pp, end, out);
    case 0x8E:
        return op_typeof(s, false, pp, end, out);
    case 0x88:
        return op_index(s, pp, end, out);
    case 0x89:
        return op_match(s, pp, end, out);
    case 0x8A:
        return op_create_field(s, pp, end, 32);
    case 0x8B:
        return op_create_field(s, pp, end, 16);
    case 0x8C:
        return op_create_field(s, pp, end, 8);
    case 0x8D:
        return op_create_field(s, pp, end, 1);
    case 0x8F:
        return op_create_field(s, pp, end, 64);
    case 0x90: case 0x91: case 0x92: case 0x93: case 0x94: case 0x95:
        return op_logic(s, op, pp, end, out);
    case 0x96: case 0x97: case 0x98: case 0x99:
        return op_convert(s, op, pp, end, out);
    case 0x9C:
        return op_tostring(s, pp, end, out);
    case 0x9E:
        return op_mid(s, pp, end, out);
    case 0xA0:
        return op_if(s, pp, end);
    case 0xA1: { // an Else with no If before it: its body is skipped
        const u8 *pend;
        acpi_status st = pkg_length(pp, end, &pend);
        if (ACPI_SUCCESS(st))
            *pp = pend;
        return st;
    }
    case 0xA2:
        return op_while(s, pp, end);
    case 0xA3:
    case 0xCC:
        return AE_OK;
    case 0xA4: {
        kobj *v = nullptr;
        acpi_status st = eval_arg(s, pp, end, &v);
        if (ACPI_FAILURE(st))
            return st;
        // Return of a reference to a name gives the name's object.
        obj_put(s.ret);
        s.ret = v;
        return AE_CTRL_RETURN_VALUE;
    }
    case 0xA5:
        return AE_CTRL_BREAK;
    case 0x9F:
        return AE_CTRL_CONTINUE;
    default:
        report(s, at, "unknown opcode 0x%02X (AE_AML_BAD_OPCODE)", op);
        return AE_AML_BAD_OPCODE;
    }
}

acpi_status exec_term(state &s, const u8 **pp, const u8 *end, kobj **out)
{
    if (s.expr >= MAX_EXPR_DEPTH || stack_exhausted(*s.ec)) {
        report(s, *pp, "expression nested too deeply (AE_STACK_OVERFLOW)");
        return AE_STACK_OVERFLOW;
    }
    s.expr++;
    const u8 *outer = s.term;
    s.term = *pp;
    acpi_status st = dispatch(s, pp, end, out);
    s.term = outer;
    s.expr--;
    return st;
}

acpi_status eval_arg(state &s, const u8 **pp, const u8 *end, kobj **out)
{
    *out = nullptr;
    acpi_status st = exec_term(s, pp, end, out);
    if (ACPI_SUCCESS(st) && !*out)
        st = AE_AML_NO_OPERAND;
    if (st == AE_CTRL_RETURN_VALUE || st == AE_CTRL_BREAK || st == AE_CTRL_CONTINUE) {
        obj_put(*out);
        *out = nullptr;
        st = AE_AML_NO_OPERAND;
    }
    return st;
}

acpi_status exec_list(state &s, const u8 *p, const u8 *end)
{
    while (p < end) {
        const u8 *term = p;
        s.resume = nullptr;
        acpi_status st = exec_term(s, &p, end, nullptr);
        if (ACPI_SUCCESS(st))
            continue;
        if (st >= AE_CTRL_RETURN_VALUE && st <= AE_CTRL_PARSE_PENDING)
            return st; // Return, Break, Continue
        if (!table_level(s))
            return st;
        // A table goes on loading: past the term where its length is
        // known, else the rest of this list is given up.
        if (!s.ec->reported)
            report(s, term, "term failed (%s)", acpi_format_exception(st));
        s.ec->reported = false;
        if (!s.resume || s.resume <= term || s.resume > end)
            return AE_OK;
        p = s.resume;
    }
    return AE_OK;
}

} // namespace

// ---- entry points ----------------------------------------------------------------------------

acpi_status load_aml(const u8 *aml, u32 len, const char *sig)
{
    frame f = {};
    f.scope = &root_node;
    eval_ctx ec = {acpi_os_get_timer(), 0, false, sig, stack_here()};
    state s = {&ec, &f, nullptr, aml, nullptr, 0, nullptr};
    acpi_status st = exec_list(s, aml, aml + len);
    for (auto *&l : f.locals)
        obj_put(l);
    obj_put(s.ret);
    release_held(&f);
    return st;
}

acpi_status eval_node(ns_node *n, kobj **args, u32 nargs, kobj **ret)
{
    n = resolve_alias(n);
    if (!n)
        return AE_AML_CIRCULAR_REFERENCE;
    if (node_ended(n))
        return AE_NOT_EXIST;
    if (n->type != ACPI_TYPE_METHOD)
        return node_value(n, ret);
    eval_ctx ec = {acpi_os_get_timer(), 0, false, nullptr, stack_here()};
    kobj *r = nullptr;
    acpi_status st = run_method(ec, n, args, nargs, &r);
    if (ACPI_FAILURE(st)) {
        obj_put(r);
        return st;
    }
    *ret = r;
    return AE_OK;
}

acpi_status eval_child_integer(ns_node *scope, const char *name, u64 *out)
{
    name_path p;
    acpi_status st = text_to_path(name, &p);
    if (ACPI_FAILURE(st))
        return st;
    ns_node *n = ns_lookup(scope, p, false, nullptr);
    if (!n)
        return AE_NOT_FOUND;
    kobj *r = nullptr;
    st = eval_node(n, nullptr, 0, &r);
    if (ACPI_FAILURE(st))
        return st;
    kobj *i = r ? to_integer(r, &st) : nullptr;
    obj_put(r);
    if (!i)
        return ACPI_FAILURE(st) ? st : AE_AML_NO_RETURN_VALUE;
    *out = i->integer;
    obj_put(i);
    return AE_OK;
}

} // namespace acpi_kit
