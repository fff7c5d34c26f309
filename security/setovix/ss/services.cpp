// The security server: access decisions, context strings and SIDs, and
// the SIDs of new objects and processes.  Every function reads the active
// policy, SID table and class mapping under the policy read lock and never
// sleeps inside it; allocations under the lock are atomic.
#include <tovix/audit.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "avtab.h"
#include "conditional.h"
#include "ebitmap.h"
#include "mls.h"
#include "services.h"

struct policydb policydb;
struct sidtab sidtab;
DEFINE_RWLOCK(policy_rwlock);
int ss_initialized;
u32 latest_granting;
struct setovix_map *current_mapping;
u16 current_mapping_size;

// ---- class mapping lookups

u16 unmap_class(u16 tclass)
{
    if (tclass < current_mapping_size)
        return current_mapping[tclass].value;
    return tclass;
}

u16 map_class(u16 pol_value)
{
    for (u16 i = 1; i < current_mapping_size; i++)
        if (current_mapping[i].value == pol_value)
            return i;
    return 0;
}

// Policy decision bits back to kernel bits of class `tclass`.
static void map_decision(u16 tclass, struct av_decision *avd, int allow_unknown)
{
    if (tclass >= current_mapping_size)
        return;
    const struct setovix_map *m = &current_mapping[tclass];
    u32 allowed = 0, auditallow = 0, auditdeny = 0;
    unsigned int i, n = m->num_perms;
    for (i = 0; i < n; i++) {
        u32 bit = m->perms[i];
        if ((bit && (avd->allowed & bit)) || (!bit && allow_unknown))
            allowed |= 1u << i;
        if (bit && (avd->auditallow & bit))
            auditallow |= 1u << i;
        if ((bit && (avd->auditdeny & bit)) || (!bit && !allow_unknown))
            auditdeny |= 1u << i;
    }
    // Permissions the kernel never defined are denied and audited.
    for (; i < 32; i++)
        auditdeny |= 1u << i;
    avd->allowed = allowed;
    avd->auditallow = auditallow;
    avd->auditdeny = auditdeny;
}

// ---- constraints

static int cexpr_eval_level(u32 attr, u32 op, struct context *s, struct context *t)
{
    struct mls_level *l1, *l2;
    switch (attr) {
    case CEXPR_L1L2: l1 = &s->range.level[0]; l2 = &t->range.level[0]; break;
    case CEXPR_L1H2: l1 = &s->range.level[0]; l2 = &t->range.level[1]; break;
    case CEXPR_H1L2: l1 = &s->range.level[1]; l2 = &t->range.level[0]; break;
    case CEXPR_H1H2: l1 = &s->range.level[1]; l2 = &t->range.level[1]; break;
    case CEXPR_L1H1: l1 = &s->range.level[0]; l2 = &s->range.level[1]; break;
    case CEXPR_L2H2: l1 = &t->range.level[0]; l2 = &t->range.level[1]; break;
    default: return 0;
    }
    switch (op) {
    case CEXPR_EQ: return mls_level_eq(l1, l2);
    case CEXPR_NEQ: return !mls_level_eq(l1, l2);
    case CEXPR_DOM: return mls_level_dom(l1, l2);
    case CEXPR_DOMBY: return mls_level_dom(l2, l1);
    case CEXPR_INCOMP: return mls_level_incomp(l1, l2);
    default: return 0;
    }
}

// Attribute comparison; elements with an attribute or operator outside
// the known sets evaluate false.
static int cexpr_eval_attr(struct constraint_expr *e, struct context *s, struct context *t)
{
    u32 v1, v2;
    switch (e->attr) {
    case CEXPR_USER: v1 = s->user; v2 = t->user; break;
    case CEXPR_TYPE: v1 = s->type; v2 = t->type; break;
    case CEXPR_ROLE: {
        v1 = s->role;
        v2 = t->role;
        if (e->op == CEXPR_EQ || e->op == CEXPR_NEQ)
            break;
        if (!v1 || !v2 || v1 > policydb.symtab[SYM_ROLES].nprim || v2 > policydb.symtab[SYM_ROLES].nprim)
            return 0;
        struct role_datum *r1 = policydb.role_val_to_struct[v1 - 1];
        struct role_datum *r2 = policydb.role_val_to_struct[v2 - 1];
        switch (e->op) {
        case CEXPR_DOM: return ebitmap_get_bit(&r1->dominates, v2 - 1);
        case CEXPR_DOMBY: return ebitmap_get_bit(&r2->dominates, v1 - 1);
        case CEXPR_INCOMP:
            return !ebitmap_get_bit(&r1->dominates, v2 - 1) && !ebitmap_get_bit(&r2->dominates, v1 - 1);
        default: return 0;
        }
    }
    default:
        return cexpr_eval_level(e->attr, e->op, s, t);
    }
    if (e->op == CEXPR_EQ)
        return v1 == v2;
    if (e->op == CEXPR_NEQ)
        return v1 != v2;
    return 0;
}

static int cexpr_eval_names(struct constraint_expr *e, struct context *s, struct context *t, struct context *x)
{
    struct context *c = s;
    if (e->attr & CEXPR_TARGET)
        c = t;
    else if (e->attr & CEXPR_XTARGET) {
        if (!x)
            return 0;
        c = x;
    }
    u32 v;
    if (e->attr & CEXPR_USER)
        v = c->user;
    else if (e->attr & CEXPR_ROLE)
        v = c->role;
    else if (e->attr & CEXPR_TYPE)
        v = c->type;
    else
        return 0;
    if (!v)
        return 0;
    int in = ebitmap_get_bit(&e->names, v - 1);
    if (e->op == CEXPR_EQ)
        return in;
    if (e->op == CEXPR_NEQ)
        return !in;
    return 0;
}

// Postfix evaluation on a stack of at most CEXPR_MAXDEPTH values; a
// malformed expression is false.
static int constraint_expr_eval(struct context *s, struct context *t, struct context *x,
                                struct constraint_expr *cexpr)
{
    int stack[CEXPR_MAXDEPTH];
    int sp = -1;
    for (struct constraint_expr *e = cexpr; e; e = e->next) {
        switch (e->expr_type) {
        case CEXPR_NOT:
            if (sp < 0)
                return 0;
            stack[sp] = !stack[sp];
            break;
        case CEXPR_AND:
        case CEXPR_OR:
            if (sp < 1)
                return 0;
            sp--;
            stack[sp] = e->expr_type == CEXPR_AND ? (stack[sp] && stack[sp + 1]) : (stack[sp] || stack[sp + 1]);
            break;
        case CEXPR_ATTR:
        case CEXPR_NAMES:
            if (sp == CEXPR_MAXDEPTH - 1)
                return 0;
            stack[++sp] = e->expr_type == CEXPR_ATTR ? cexpr_eval_attr(e, s, t) : cexpr_eval_names(e, s, t, x);
            break;
        default:
            return 0;
        }
    }
    return sp == 0 ? stack[0] : 0;
}

// ---- audit helpers

static struct audit_buffer *ss_audit_start(int type)
{
    return audit_log_start(get_current()->audit_context, GFP_ATOMIC_CTX, type);
}

static void free_strings(char *out[], int n)
{
    for (int i = 0; i < n; i++)
        kfree(out[i]);
}

// The strings of `n` contexts for a record; false (nothing to free) when
// one cannot be produced.
static bool context_strings(struct context *const ctx[], char *out[], int n)
{
    u32 len;
    for (int i = 0; i < n; i++)
        out[i] = nullptr;
    for (int i = 0; i < n; i++) {
        if (context_struct_to_string(ctx[i], &out[i], &len) < 0) {
            free_strings(out, n);
            return false;
        }
    }
    return true;
}

u32 symbol_value(struct policydb *p, unsigned int sym, const char *name)
{
    void *d = hashtab_search(p->symtab[sym].table, const_cast<char *>(name));
    if (!d)
        return 0;
    switch (sym) {
    case SYM_USERS: return static_cast<struct user_datum *>(d)->value;
    case SYM_ROLES: return static_cast<struct role_datum *>(d)->value;
    default: return static_cast<struct type_datum *>(d)->value;
    }
}

// ---- decisions

static void type_attribute_bounds_av(struct context *scontext, struct context *tcontext, u16 tclass,
                                     struct av_decision *avd);

void context_struct_compute_av(struct context *scontext, struct context *tcontext, u16 tclass,
                               struct av_decision *avd)
{
    avd->allowed = 0;
    avd->auditallow = 0;
    avd->auditdeny = 0xffffffff;
    if (!tclass || tclass > policydb.symtab[SYM_CLASSES].nprim) {
        static DEFINE_RATELIMIT_STATE(invalid_class, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&invalid_class))
            pr_warn("SETovix:  Invalid class %hu\n", tclass);
        return;
    }
    struct class_datum *tclass_datum = policydb.class_val_to_struct[tclass - 1];

    struct avtab_key avkey;
    avkey.target_class = tclass;
    avkey.specified = AVTAB_AV;
    struct ebitmap *sattr = policydb_type_attr_map(&policydb, scontext->type - 1);
    struct ebitmap *tattr = policydb_type_attr_map(&policydb, tcontext->type - 1);
    struct ebitmap_node *snode, *tnode;
    unsigned int i, j;
    ebitmap_for_each_positive_bit(sattr, snode, i)
    {
        ebitmap_for_each_positive_bit(tattr, tnode, j)
        {
            avkey.source_type = static_cast<u16>(i + 1);
            avkey.target_type = static_cast<u16>(j + 1);
            for (struct avtab_node *node = avtab_search_node(&policydb.te_avtab, &avkey); node;
                 node = avtab_search_node_next(node, avkey.specified)) {
                if (node->key.specified == AVTAB_ALLOWED)
                    avd->allowed |= node->datum.data;
                else if (node->key.specified == AVTAB_AUDITALLOW)
                    avd->auditallow |= node->datum.data;
                else if (node->key.specified == AVTAB_AUDITDENY)
                    avd->auditdeny &= node->datum.data;
            }
            cond_compute_av(&policydb.te_cond_avtab, &avkey, avd);
        }
    }

    for (struct constraint_node *c = tclass_datum->constraints; c; c = c->next) {
        if ((c->permissions & avd->allowed) && !constraint_expr_eval(scontext, tcontext, nullptr, c->expr))
            avd->allowed &= ~c->permissions;
    }

    // A process changing role needs a role allow rule for it.
    if (tclass == policydb.process_class && (avd->allowed & policydb.process_trans_perms) &&
        scontext->role != tcontext->role) {
        struct role_allow *ra;
        for (ra = policydb.role_allow; ra; ra = ra->next)
            if (scontext->role == ra->role && tcontext->role == ra->new_role)
                break;
        if (!ra)
            avd->allowed &= ~policydb.process_trans_perms;
    }

    type_attribute_bounds_av(scontext, tcontext, tclass, avd);
}

// Names the permissions of `masked` in class `tclass` ("????" for a
// permission without name) into an audit record.
struct perm_name_args {
    u32 masked;
    const char *names[32];
};

static int collect_perm_name(void *k, void *d, void *args)
{
    auto *a = static_cast<struct perm_name_args *>(args);
    auto *perm = static_cast<struct perm_datum *>(d);
    // Values outside 1..32 are not refused by the reader: skip them.
    if (perm->value >= 1 && perm->value <= 32)
        a->names[perm->value - 1] = static_cast<const char *>(k);
    return 0;
}

static void security_dump_masked_av(struct context *scontext, struct context *tcontext, u16 tclass, u32 masked,
                                    const char *reason)
{
    struct perm_name_args args = {};
    char *names[2];
    if (!masked)
        return;
    struct class_datum *tclass_datum = policydb.class_val_to_struct[tclass - 1];
    const char *tclass_name = sym_name(&policydb, SYM_CLASSES, tclass - 1);
    if (tclass_datum->comdatum)
        hashtab_map(tclass_datum->comdatum->permissions.table, collect_perm_name, &args);
    hashtab_map(tclass_datum->permissions.table, collect_perm_name, &args);

    struct context *const ctx[2] = {scontext, tcontext};
    if (!context_strings(ctx, names, 2))
        return;
    {
        struct audit_buffer *ab = ss_audit_start(AUDIT_REC_SETOVIX_ERR);
        if (!ab)
            goto out;
        audit_log_format(ab, "op=security_compute_av reason=%s scontext=%s tcontext=%s tclass=%s perms=", reason,
                         names[0], names[1], tclass_name);
        bool first = true;
        for (int i = 0; i < 32; i++) {
            if (!(masked & (1u << i)))
                continue;
            audit_log_format(ab, "%s%s", first ? "" : ",", args.names[i] ? args.names[i] : "????");
            first = false;
        }
        audit_log_end(ab);
    }
out:
    free_strings(names, 2);
}

// Drops what a bounded type is granted beyond its bound.
static void type_attribute_bounds_av(struct context *scontext, struct context *tcontext, u16 tclass,
                                     struct av_decision *avd)
{
    struct context lo_scontext, lo_tcontext;
    struct av_decision lo_avd;
    struct type_datum *source = policydb_type_val(&policydb, scontext->type - 1);
    struct type_datum *target = policydb_type_val(&policydb, tcontext->type - 1);
    u32 masked = 0;

    if (source->bounds) {
        lo_scontext = *scontext;
        lo_scontext.type = source->bounds;
        context_struct_compute_av(&lo_scontext, tcontext, tclass, &lo_avd);
        if ((lo_avd.allowed & avd->allowed) == avd->allowed)
            return;
        masked = ~lo_avd.allowed & avd->allowed;
    }
    if (target->bounds) {
        lo_tcontext = *tcontext;
        lo_tcontext.type = target->bounds;
        context_struct_compute_av(scontext, &lo_tcontext, tclass, &lo_avd);
        if ((lo_avd.allowed & avd->allowed) == avd->allowed)
            return;
        masked = ~lo_avd.allowed & avd->allowed;
    }
    if (source->bounds && target->bounds) {
        context_struct_compute_av(&lo_scontext, &lo_tcontext, tclass, &lo_avd);
        if ((lo_avd.allowed & avd->allowed) == avd->allowed)
            return;
        masked = ~lo_avd.allowed & avd->allowed;
    }
    if (masked) {
        avd->allowed &= ~masked;
        security_dump_masked_av(scontext, tcontext, tclass, masked, "bounds");
    }
}

static void avd_init(struct av_decision *avd)
{
    avd->allowed = 0;
    avd->auditallow = 0;
    avd->auditdeny = 0xffffffff;
    avd->seqno = latest_granting;
    avd->flags = 0;
}

// `kern`: tclass is a kernel class number (mapped both ways), else a
// policy class value.
static void compute_av_core(u32 ssid, u32 tsid, u16 orig_tclass, struct av_decision *avd, bool kern,
                            const char *fn)
{
    struct context *scontext, *tcontext;
    u16 tclass;
    read_lock(&policy_rwlock);
    avd_init(avd);
    if (!ss_initialized) {
        avd->allowed = 0xffffffff;
        goto out;
    }
    scontext = sidtab_search(&sidtab, ssid);
    if (!scontext) {
        printk(KERN_ERR "SETovix: %s:  unrecognized SID %d\n", fn, ssid);
        goto out;
    }
    if (ebitmap_get_bit(&policydb.permissive_map, scontext->type))
        avd->flags |= AVD_FLAGS_PERMISSIVE;
    tcontext = sidtab_search(&sidtab, tsid);
    if (!tcontext) {
        printk(KERN_ERR "SETovix: %s:  unrecognized SID %d\n", fn, tsid);
        goto out;
    }
    tclass = kern ? unmap_class(orig_tclass) : orig_tclass;
    if (orig_tclass && !tclass) {
        // A class the policy lacks.
        if (policydb.allow_unknown)
            avd->allowed = 0xffffffff;
        goto out;
    }
    context_struct_compute_av(scontext, tcontext, tclass, avd);
    if (kern)
        map_decision(orig_tclass, avd, policydb.allow_unknown);
out:
    read_unlock(&policy_rwlock);
}

void security_compute_av(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd)
{
    compute_av_core(ssid, tsid, tclass, avd, true, "security_compute_av");
}

void security_compute_av_user(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd)
{
    compute_av_core(ssid, tsid, tclass, avd, false, "security_compute_av_user");
}

// ---- transition checks

static void security_validtrans_audit(struct context *ocontext, struct context *ncontext, struct context *tcontext,
                                      u16 tclass)
{
    struct context *const ctx[3] = {ocontext, ncontext, tcontext};
    char *s[3];
    if (!context_strings(ctx, s, 3))
        return;
    struct audit_buffer *ab = ss_audit_start(AUDIT_REC_SETOVIX_ERR);
    if (ab) {
        audit_log_format(ab,
                         "security_validate_transition:  denied for oldcontext=%s newcontext=%s taskcontext=%s "
                         "tclass=%s",
                         s[0], s[1], s[2], sym_name(&policydb, SYM_CLASSES, tclass - 1));
        audit_log_end(ab);
    }
    free_strings(s, 3);
}

int security_validate_transition(u32 oldsid, u32 newsid, u32 tasksid, u16 orig_tclass)
{
    struct context *ocontext, *ncontext, *tcontext;
    int rc = 0;
    if (!ss_initialized)
        return 0;
    read_lock(&policy_rwlock);
    u16 tclass = unmap_class(orig_tclass);
    if (!tclass || tclass > policydb.symtab[SYM_CLASSES].nprim) {
        printk(KERN_ERR "SETovix: %s:  unrecognized class %d\n", "security_validate_transition", tclass);
        rc = -EINVAL;
        goto out;
    }
    ocontext = sidtab_search(&sidtab, oldsid);
    ncontext = ocontext ? sidtab_search(&sidtab, newsid) : nullptr;
    tcontext = ncontext ? sidtab_search(&sidtab, tasksid) : nullptr;
    if (!tcontext) {
        printk(KERN_ERR "SETovix: %s:  unrecognized SID %d\n", "security_validate_transition",
               !ocontext ? oldsid : !ncontext ? newsid : tasksid);
        rc = -EINVAL;
        goto out;
    }
    for (struct constraint_node *c = policydb.class_val_to_struct[tclass - 1]->validatetrans; c; c = c->next) {
        if (!constraint_expr_eval(ocontext, ncontext, tcontext, c->expr)) {
            security_validtrans_audit(ocontext, ncontext, tcontext, tclass);
            if (setovix_enforcing)
                rc = -EPERM;
            goto out;
        }
    }
out:
    read_unlock(&policy_rwlock);
    return rc;
}

int security_bounded_transition(u32 old_sid, u32 new_sid)
{
    struct context *old_context, *new_context;
    int rc = 0;
    // Before the first load there are no types to bound.
    if (!ss_initialized)
        return 0;
    read_lock(&policy_rwlock);
    old_context = sidtab_search(&sidtab, old_sid);
    if (!old_context) {
        printk(KERN_ERR "SETovix: %s: unrecognized SID %u\n", "security_bounded_transition", old_sid);
        rc = -EINVAL;
        goto out;
    }
    new_context = sidtab_search(&sidtab, new_sid);
    if (!new_context) {
        printk(KERN_ERR "SETovix: %s: unrecognized SID %u\n", "security_bounded_transition", new_sid);
        rc = -EINVAL;
        goto out;
    }
    if (old_context->type == new_context->type)
        goto out;
    {
        u32 index = new_context->type;
        // The reader refuses chains of more than three hops and loops.
        for (;;) {
            struct type_datum *type = policydb_type_val(&policydb, index - 1);
            if (!type->bounds) {
                rc = -EPERM;
                break;
            }
            if (type->bounds == old_context->type)
                break;
            index = type->bounds;
        }
    }
    if (rc) {
        struct context *const ctx[2] = {old_context, new_context};
        char *s[2];
        if (context_strings(ctx, s, 2)) {
            struct audit_buffer *ab = ss_audit_start(AUDIT_REC_SETOVIX_ERR);
            if (ab) {
                audit_log_format(ab, "op=security_bounded_transition result=denied oldcontext=%s newcontext=%s", s[0],
                                 s[1]);
                audit_log_end(ab);
            }
            free_strings(s, 2);
        }
    }
out:
    read_unlock(&policy_rwlock);
    return rc;
}

// ---- contexts and strings

int context_struct_to_string(struct context *context, char **scontext, u32 *scontext_len)
{
    if (scontext)
        *scontext = nullptr;
    *scontext_len = 0;
    if (context->len) {
        *scontext_len = context->len;
        if (scontext) {
            *scontext = static_cast<char *>(kmalloc(context->len + 1, GFP_ATOMIC_CTX));
            if (!*scontext)
                return -ENOMEM;
            memcpy(*scontext, context->str, context->len);
            (*scontext)[context->len] = '\0';
        }
        return 0;
    }
    const char *user = sym_name(&policydb, SYM_USERS, context->user - 1);
    const char *role = sym_name(&policydb, SYM_ROLES, context->role - 1);
    const char *type = sym_name(&policydb, SYM_TYPES, context->type - 1);
    u32 len = static_cast<u32>(strlen(user) + strlen(role) + strlen(type) + 3);
    len += static_cast<u32>(mls_compute_context_len(&policydb, context));
    *scontext_len = len;
    if (!scontext)
        return 0;
    char *buf = static_cast<char *>(kmalloc(len, GFP_ATOMIC_CTX));
    if (!buf)
        return -ENOMEM;
    char *p = buf;
    size_t n = strlen(user);
    memcpy(p, user, n);
    p += n;
    *p++ = ':';
    n = strlen(role);
    memcpy(p, role, n);
    p += n;
    *p++ = ':';
    n = strlen(type);
    memcpy(p, type, n);
    p += n;
    mls_sid_to_context(&policydb, context, &p);
    *p = '\0';
    *scontext = buf;
    return 0;
}

const char *security_get_initial_sid_context(u32 sid)
{
    if (sid > SECINITSID_NUM)
        return nullptr;
    return initial_sid_to_string[sid];
}

int security_sid_to_context_core(u32 sid, char **scontext, u32 *scontext_len, int force)
{
    struct context *context;
    int rc = 0;
    if (scontext)
        *scontext = nullptr;
    *scontext_len = 0;
    if (!ss_initialized) {
        if (sid <= SECINITSID_NUM) {
            const char *s = initial_sid_to_string[sid];
            *scontext_len = static_cast<u32>(strlen(s) + 1);
            if (!scontext)
                return 0;
            *scontext = static_cast<char *>(kmalloc(*scontext_len, GFP_ATOMIC_CTX));
            if (!*scontext)
                return -ENOMEM;
            memcpy(*scontext, s, *scontext_len);
            return 0;
        }
        printk(KERN_ERR "SETovix: %s:  called before initial load_policy on unknown SID %d\n",
               "security_sid_to_context_core", sid);
        return -EINVAL;
    }
    read_lock(&policy_rwlock);
    context = force ? sidtab_search_force(&sidtab, sid) : sidtab_search(&sidtab, sid);
    if (!context) {
        printk(KERN_ERR "SETovix: %s:  unrecognized SID %d\n", "security_sid_to_context_core", sid);
        rc = -EINVAL;
    } else {
        rc = context_struct_to_string(context, scontext, scontext_len);
    }
    read_unlock(&policy_rwlock);
    return rc;
}

int security_sid_to_context(u32 sid, char **scontext, u32 *scontext_len)
{
    return security_sid_to_context_core(sid, scontext, scontext_len, 0);
}

int security_sid_to_context_force(u32 sid, char **scontext, u32 *scontext_len)
{
    return security_sid_to_context_core(sid, scontext, scontext_len, 1);
}

int string_to_context_struct(struct policydb *pol, struct sidtab *sidtabp, char *scontext, u32 scontext_len,
                             struct context *ctx, u32 def_sid)
{
    char *scontextp = scontext, *p, oldc;
    int rc;
    context_init(ctx);

    // User.
    p = scontextp;
    while (*p && *p != ':')
        p++;
    if (*p == 0)
        return -EINVAL;
    *p++ = 0;
    ctx->user = symbol_value(pol, SYM_USERS, scontextp);
    if (!ctx->user)
        goto out;

    // Role.
    scontextp = p;
    while (*p && *p != ':')
        p++;
    if (*p == 0)
        goto out;
    *p++ = 0;
    ctx->role = symbol_value(pol, SYM_ROLES, scontextp);
    if (!ctx->role)
        goto out;

    // Type, then what follows it.
    scontextp = p;
    while (*p && *p != ':')
        p++;
    oldc = *p;
    *p++ = 0;
    {
        auto *typdatum = static_cast<struct type_datum *>(hashtab_search(pol->symtab[SYM_TYPES].table, scontextp));
        if (!typdatum || typdatum->attribute)
            goto out;
        ctx->type = typdatum->value;
    }
    rc = mls_context_to_sid(pol, oldc, &p, ctx, sidtabp, def_sid);
    if (rc)
        goto out;
    // Everything given must have been used (no text after an embedded NUL).
    if (static_cast<u32>(p - scontext) < scontext_len)
        goto out;
    if (!policydb_context_isvalid(pol, ctx))
        goto out;
    return 0;
out:
    context_destroy(ctx);
    return -EINVAL;
}

static int context_to_sid_once(const char *scontext, u32 scontext_len, u32 *sid, u32 def_sid, gfp_t gfp_flags,
                               int force)
{
    char *scontext2, *str = nullptr;
    struct context context;
    int rc;
    if (!scontext_len)
        return -EINVAL;
    if (!ss_initialized) {
        for (u32 i = 1; i < SECINITSID_NUM; i++) {
            const char *name = initial_sid_to_string[i];
            size_t n = strlen(name);
            if (n <= scontext_len && !strncmp(scontext, name, n) && (n == scontext_len || scontext[n] == '\0')) {
                *sid = i;
                return 0;
            }
        }
        *sid = SECINITSID_KERNEL;
        return 0;
    }
    *sid = 0;
    scontext2 = static_cast<char *>(kmalloc(scontext_len + 1, gfp_flags));
    if (!scontext2)
        return -ENOMEM;
    memcpy(scontext2, scontext, scontext_len);
    scontext2[scontext_len] = 0;
    if (force) {
        str = static_cast<char *>(kmalloc(scontext_len + 1, gfp_flags));
        if (!str) {
            kfree(scontext2);
            return -ENOMEM;
        }
        memcpy(str, scontext2, scontext_len + 1);
    }
    read_lock(&policy_rwlock);
    rc = string_to_context_struct(&policydb, &sidtab, scontext2, scontext_len, &context, def_sid);
    if (rc == -EINVAL && force) {
        // Kept as given: a later policy may know it.
        context.str = str;
        context.len = scontext_len;
        str = nullptr;
    } else if (rc) {
        goto out;
    }
    rc = sidtab_context_to_sid(&sidtab, &context, sid);
    context_destroy(&context);
out:
    read_unlock(&policy_rwlock);
    kfree(scontext2);
    kfree(str);
    return rc;
}

int security_context_to_sid_core(const char *scontext, u32 scontext_len, u32 *sid, u32 def_sid, gfp_t gfp_flags,
                                 int force)
{
    return ask_past_reload([&] { return context_to_sid_once(scontext, scontext_len, sid, def_sid, gfp_flags, force); });
}

int security_context_to_sid(const char *scontext, u32 scontext_len, u32 *sid, gfp_t gfp)
{
    return security_context_to_sid_core(scontext, scontext_len, sid, 0, gfp, 0);
}

int security_context_to_sid_default(const char *scontext, u32 scontext_len, u32 *sid, u32 def_sid, gfp_t gfp)
{
    return security_context_to_sid_core(scontext, scontext_len, sid, def_sid, gfp, 1);
}

int security_context_to_sid_force(const char *scontext, u32 scontext_len, u32 *sid)
{
    return security_context_to_sid_core(scontext, scontext_len, sid, 0, GFP_KERNEL_CTX, 1);
}

// ---- SIDs of new objects and processes

static bool is_socket_class(u16 kclass)
{
    switch (kclass) {
    case 14 ... 17:
    case 20 ... 24:
    case 30 ... 38:
    case 40:
    case 41:
    case 44:
    case 49:
        return true;
    default:
        return false;
    }
}

static void compute_sid_handle_invalid_context(struct context *scontext, struct context *tcontext, u16 tclass,
                                               struct context *newcontext)
{
    struct context *const ctx[3] = {newcontext, scontext, tcontext};
    char *s[3];
    if (!context_strings(ctx, s, 3))
        return;
    struct audit_buffer *ab = ss_audit_start(AUDIT_REC_SETOVIX_ERR);
    if (ab) {
        audit_log_format(ab, "security_compute_sid:  invalid context %s for scontext=%s tcontext=%s tclass=%s", s[0],
                         s[1], s[2], sym_name(&policydb, SYM_CLASSES, tclass - 1));
        audit_log_end(ab);
    }
    free_strings(s, 3);
}

static void filename_compute_type(struct context *scontext, struct context *tcontext, struct context *newcontext,
                                  u16 tclass, const char *objname)
{
    if (!ebitmap_get_bit(&policydb.filename_trans_ttypes, tcontext->type))
        return;
    struct filename_trans ft;
    ft.stype = scontext->type;
    ft.ttype = tcontext->type;
    ft.tclass = tclass;
    ft.name = const_cast<char *>(objname);
    auto *otype = static_cast<struct filename_trans_datum *>(hashtab_search(policydb.filename_trans, &ft));
    if (otype)
        newcontext->type = otype->otype;
}

static int compute_sid_once(u32 ssid, u32 tsid, u16 orig_tclass, u32 specified, const char *objname, u32 *out_sid,
                            bool kern)
{
    struct class_datum *cladatum = nullptr;
    struct context *scontext, *tcontext, newcontext;
    struct avtab_key avkey;
    struct avtab_datum *avdatum;
    u16 tclass;
    bool sock;
    int rc = 0;

    if (!ss_initialized) {
        *out_sid = orig_tclass == SECCLASS_PROCESS ? ssid : tsid;
        return 0;
    }
    context_init(&newcontext);
    read_lock(&policy_rwlock);
    if (kern) {
        tclass = unmap_class(orig_tclass);
        sock = is_socket_class(orig_tclass);
    } else {
        tclass = orig_tclass;
        sock = is_socket_class(map_class(tclass));
    }
    scontext = sidtab_search(&sidtab, ssid);
    if (!scontext) {
        printk(KERN_ERR "SETovix: %s:  unrecognized SID %d\n", "security_compute_sid", ssid);
        rc = -EINVAL;
        goto out_unlock;
    }
    tcontext = sidtab_search(&sidtab, tsid);
    if (!tcontext) {
        printk(KERN_ERR "SETovix: %s:  unrecognized SID %d\n", "security_compute_sid", tsid);
        rc = -EINVAL;
        goto out_unlock;
    }
    if (tclass && tclass <= policydb.symtab[SYM_CLASSES].nprim)
        cladatum = policydb.class_val_to_struct[tclass - 1];

    // User.
    switch (specified) {
    case AVTAB_TRANSITION:
    case AVTAB_CHANGE:
        newcontext.user = cladatum && cladatum->default_user == DEFAULT_TARGET ? tcontext->user : scontext->user;
        break;
    case AVTAB_MEMBER:
        newcontext.user = tcontext->user;
        break;
    }

    // Role.
    if (cladatum && cladatum->default_role == DEFAULT_SOURCE)
        newcontext.role = scontext->role;
    else if (cladatum && cladatum->default_role == DEFAULT_TARGET)
        newcontext.role = tcontext->role;
    else if (tclass == policydb.process_class || sock)
        newcontext.role = scontext->role;
    else
        newcontext.role = OBJECT_R_VAL;

    // Type.
    if (cladatum && cladatum->default_type == DEFAULT_SOURCE)
        newcontext.type = scontext->type;
    else if (cladatum && cladatum->default_type == DEFAULT_TARGET)
        newcontext.type = tcontext->type;
    else if (tclass == policydb.process_class || sock)
        newcontext.type = scontext->type;
    else
        newcontext.type = tcontext->type;

    // A type rule, unconditional first.
    avkey.source_type = static_cast<u16>(scontext->type);
    avkey.target_type = static_cast<u16>(tcontext->type);
    avkey.target_class = tclass;
    avkey.specified = static_cast<u16>(specified);
    avdatum = avtab_search(&policydb.te_avtab, &avkey);
    if (!avdatum) {
        for (struct avtab_node *node = avtab_search_node(&policydb.te_cond_avtab, &avkey); node;
             node = avtab_search_node_next(node, static_cast<int>(specified))) {
            if (node->key.specified & AVTAB_ENABLED) {
                avdatum = &node->datum;
                break;
            }
        }
    }
    if (avdatum)
        newcontext.type = avdatum->data;

    if (objname)
        filename_compute_type(scontext, tcontext, &newcontext, tclass, objname);

    if (specified & AVTAB_TRANSITION) {
        for (struct role_trans *roletr = policydb.role_tr; roletr; roletr = roletr->next) {
            if (roletr->role == scontext->role && roletr->type == tcontext->type && roletr->tclass == tclass) {
                newcontext.role = roletr->new_role;
                break;
            }
        }
    }

    // The range last: it allocates.
    rc = mls_compute_sid(&policydb, scontext, tcontext, tclass, specified, &newcontext, sock);
    if (rc)
        goto out_unlock;

    if (!policydb_context_isvalid(&policydb, &newcontext)) {
        compute_sid_handle_invalid_context(scontext, tcontext, tclass, &newcontext);
        if (setovix_enforcing) {
            rc = -EACCES;
            goto out_unlock;
        }
    }
    rc = sidtab_context_to_sid(&sidtab, &newcontext, out_sid);
out_unlock:
    read_unlock(&policy_rwlock);
    context_destroy(&newcontext);
    return rc;
}

int security_compute_sid(u32 ssid, u32 tsid, u16 orig_tclass, u32 specified, const char *objname, u32 *out_sid,
                         bool kern)
{
    return ask_past_reload([&] { return compute_sid_once(ssid, tsid, orig_tclass, specified, objname, out_sid, kern); });
}

int security_transition_sid(u32 ssid, u32 tsid, u16 tclass, const struct qstr *qstr, u32 *out_sid)
{
    return security_compute_sid(ssid, tsid, tclass, AVTAB_TRANSITION,
                                qstr ? reinterpret_cast<const char *>(qstr->name) : nullptr, out_sid, true);
}

int security_transition_sid_user(u32 ssid, u32 tsid, u16 tclass, const char *objname, u32 *out_sid)
{
    return security_compute_sid(ssid, tsid, tclass, AVTAB_TRANSITION, objname, out_sid, false);
}

int security_member_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid)
{
    return security_compute_sid(ssid, tsid, tclass, AVTAB_MEMBER, nullptr, out_sid, false);
}

int security_change_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid)
{
    return security_compute_sid(ssid, tsid, tclass, AVTAB_CHANGE, nullptr, out_sid, false);
}

static int sid_mls_copy_once(u32 sid, u32 mls_sid, u32 *new_sid)
{
    struct context *context1, *context2, newcon;
    int rc = 0;
    if (!ss_initialized || !policydb.mls_enabled) {
        *new_sid = sid;
        return 0;
    }
    context_init(&newcon);
    read_lock(&policy_rwlock);
    context1 = sidtab_search(&sidtab, sid);
    if (!context1) {
        printk(KERN_ERR "SETovix: %s:  unrecognized SID %d\n", "security_sid_mls_copy", sid);
        rc = -EINVAL;
        goto out;
    }
    context2 = sidtab_search(&sidtab, mls_sid);
    if (!context2) {
        printk(KERN_ERR "SETovix: %s:  unrecognized SID %d\n", "security_sid_mls_copy", mls_sid);
        rc = -EINVAL;
        goto out;
    }
    newcon.user = context1->user;
    newcon.role = context1->role;
    newcon.type = context1->type;
    rc = mls_context_cpy(&newcon, context2);
    if (rc)
        goto out;
    if (!policydb_context_isvalid(&policydb, &newcon)) {
        char *s = nullptr;
        u32 len;
        if (!context_struct_to_string(&newcon, &s, &len)) {
            if (setovix_enforcing) {
                struct audit_buffer *ab = ss_audit_start(AUDIT_REC_SETOVIX_ERR);
                if (ab) {
                    audit_log_format(ab, "security_sid_mls_copy: invalid context %s", s);
                    audit_log_end(ab);
                }
            } else {
                pr_warn("SETovix:  Context %s would be invalid if enforcing\n", s);
            }
        }
        kfree(s);
        if (setovix_enforcing) {
            rc = -EINVAL;
            goto out;
        }
    }
    rc = sidtab_context_to_sid(&sidtab, &newcon, new_sid);
out:
    read_unlock(&policy_rwlock);
    context_destroy(&newcon);
    return rc;
}

int security_sid_mls_copy(u32 sid, u32 mls_sid, u32 *new_sid)
{
    return ask_past_reload([&] { return sid_mls_copy_once(sid, mls_sid, new_sid); });
}

// Network-label type of the unlabelled fallback.
constexpr u32 NETLBL_NLTYPE_UNLABELED = 5;

int security_net_peersid_resolve(u32 nlbl_sid, u32 nlbl_type, u32 xfrm_sid, u32 *peer_sid)
{
    struct context *nlbl_ctx, *xfrm_ctx;
    int rc = 0;
    *peer_sid = 0;
    if (!xfrm_sid) {
        *peer_sid = nlbl_sid;
        return 0;
    }
    if (!nlbl_sid || nlbl_type == NETLBL_NLTYPE_UNLABELED) {
        *peer_sid = xfrm_sid;
        return 0;
    }
    if (!policydb.mls_enabled)
        return 0;
    read_lock(&policy_rwlock);
    nlbl_ctx = sidtab_search(&sidtab, nlbl_sid);
    if (!nlbl_ctx) {
        printk(KERN_ERR "SETovix: %s:  unrecognized SID %d\n", "security_net_peersid_resolve", nlbl_sid);
        rc = -EINVAL;
        goto out;
    }
    xfrm_ctx = sidtab_search(&sidtab, xfrm_sid);
    if (!xfrm_ctx) {
        printk(KERN_ERR "SETovix: %s:  unrecognized SID %d\n", "security_net_peersid_resolve", xfrm_sid);
        rc = -EINVAL;
        goto out;
    }
    if (mls_context_cmp(nlbl_ctx, xfrm_ctx))
        *peer_sid = xfrm_sid;
    else
        rc = -EACCES;
out:
    read_unlock(&policy_rwlock);
    return rc;
}
