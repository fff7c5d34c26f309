// The security server's labelling queries (ports, interfaces, nodes, file
// systems, pseudo-file-system paths, reachable user contexts), the class
// and permission listings of setovixfs, and the audit subsystem's
// security-label rule fields.  All under the policy read lock; the SID of
// an object-context entry is made on its first use and kept in the entry
// until the policy is replaced (two first uses make the same SID).
#include <tovix/audit.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "../include/avc.h"
#include "ebitmap.h"
#include "mls.h"
#include "services.h"

// The entry's SID number `i`, made on first use.
static int ocontext_sid(struct ocontext *c, int i, u32 *out_sid)
{
    if (!c->sid[i]) {
        int rc = sidtab_context_to_sid(&sidtab, &c->context[i], &c->sid[i]);
        if (rc)
            return rc;
    }
    *out_sid = c->sid[i];
    return 0;
}

static int port_sid_once(u8 protocol, u16 port, u32 *out_sid)
{
    struct ocontext *c;
    int rc = 0;
    read_lock(&policy_rwlock);
    // (Before the first load the database may be half read: never walked.)
    for (c = ss_initialized ? policydb.ocontexts[OCON_PORT] : nullptr; c; c = c->next)
        if (c->u.port.protocol == protocol && c->u.port.low_port <= port && c->u.port.high_port >= port)
            break;
    if (c)
        rc = ocontext_sid(c, 0, out_sid);
    else
        *out_sid = SECINITSID_PORT;
    read_unlock(&policy_rwlock);
    return rc;
}

int security_port_sid(u8 protocol, u16 port, u32 *out_sid)
{
    return ask_past_reload([&] { return port_sid_once(protocol, port, out_sid); });
}

static int netif_sid_once(const char *name, u32 *if_sid)
{
    struct ocontext *c;
    int rc = 0;
    read_lock(&policy_rwlock);
    for (c = ss_initialized ? policydb.ocontexts[OCON_NETIF] : nullptr; c; c = c->next)
        if (!strcmp(name, c->u.name))
            break;
    if (c) {
        u32 msg_sid;
        rc = ocontext_sid(c, 0, if_sid);
        if (!rc)
            rc = ocontext_sid(c, 1, &msg_sid);
    } else {
        *if_sid = SECINITSID_NETIF;
    }
    read_unlock(&policy_rwlock);
    return rc;
}

int security_netif_sid(const char *name, u32 *if_sid)
{
    return ask_past_reload([&] { return netif_sid_once(name, if_sid); });
}

static bool match_ipv6_addrmask(const u32 *input, const u32 *addr, const u32 *mask)
{
    for (int i = 0; i < 4; i++)
        if (addr[i] != (input[i] & mask[i]))
            return false;
    return true;
}

static int node_sid_once(u16 domain, const void *addrp, u32 addrlen, u32 *out_sid)
{
    struct ocontext *c = nullptr;
    int rc = 0;
    read_lock(&policy_rwlock);
    switch (domain) {
    case 2: {
        u32 addr;
        if (addrlen != sizeof(u32)) {
            rc = -EINVAL;
            goto out;
        }
        memcpy(&addr, addrp, sizeof(addr));
        for (c = ss_initialized ? policydb.ocontexts[OCON_NODE] : nullptr; c; c = c->next)
            if (c->u.node.addr == (addr & c->u.node.mask))
                break;
        break;
    }
    case 10: {
        u32 addr[4];
        if (addrlen != sizeof(addr)) {
            rc = -EINVAL;
            goto out;
        }
        memcpy(addr, addrp, sizeof(addr));
        for (c = ss_initialized ? policydb.ocontexts[OCON_NODE6] : nullptr; c; c = c->next)
            if (match_ipv6_addrmask(addr, c->u.node6.addr, c->u.node6.mask))
                break;
        break;
    }
    default:
        break;
    }
    if (c)
        rc = ocontext_sid(c, 0, out_sid);
    else
        *out_sid = SECINITSID_NODE;
out:
    read_unlock(&policy_rwlock);
    return rc;
}

int security_node_sid(u16 domain, const void *addrp, u32 addrlen, u32 *out_sid)
{
    return ask_past_reload([&] { return node_sid_once(domain, addrp, addrlen, out_sid); });
}

// Caller holds the policy read lock.
static int __security_genfs_sid(const char *fstype, const char *path, u16 orig_sclass, u32 *sid)
{
    struct genfs *genfs;
    struct ocontext *c;
    int cmp = 0;
    while (path[0] == '/' && path[1] == '/')
        path++;
    u16 sclass = unmap_class(orig_sclass);
    *sid = SECINITSID_UNLABELED;
    for (genfs = ss_initialized ? policydb.genfs : nullptr; genfs; genfs = genfs->next) {
        cmp = strcmp(fstype, genfs->fstype);
        if (cmp <= 0)
            break;
    }
    if (!genfs || cmp)
        return -ENOENT;
    for (c = genfs->head; c; c = c->next) {
        size_t len = strlen(c->u.name);
        if ((!c->v.sclass || sclass == c->v.sclass) && !strncmp(c->u.name, path, len))
            break;
    }
    if (!c)
        return -ENOENT;
    return ocontext_sid(c, 0, sid);
}

int security_genfs_sid(const char *fstype, const char *path, u16 sclass, u32 *sid)
{
    return ask_past_reload([&] {
        read_lock(&policy_rwlock);
        int rc = __security_genfs_sid(fstype, path, sclass, sid);
        read_unlock(&policy_rwlock);
        return rc;
    });
}

static int fs_use_type_once(const char *fstype, u16 *behavior, u32 *sid)
{
    struct ocontext *c;
    int rc = 0;
    read_lock(&policy_rwlock);
    for (c = ss_initialized ? policydb.ocontexts[OCON_FSUSE] : nullptr; c; c = c->next)
        if (!strcmp(fstype, c->u.name))
            break;
    if (c) {
        *behavior = static_cast<u16>(c->v.behavior);
        rc = ocontext_sid(c, 0, sid);
    } else if (__security_genfs_sid(fstype, "/", SECCLASS_DIR, sid)) {
        *behavior = SECURITY_FS_USE_NONE;
    } else {
        *behavior = SECURITY_FS_USE_GENFS;
    }
    read_unlock(&policy_rwlock);
    return rc;
}

int security_fs_use_type(const char *fstype, u16 *behavior, u32 *sid)
{
    return ask_past_reload([&] { return fs_use_type_once(fstype, behavior, sid); });
}

static int get_user_sids_once(u32 fromsid, const char *username, u32 **sids, u32 *nel)
{
    struct context *fromcon, usercon;
    u32 *mysids = nullptr, *mysids2;
    u32 mynel = 0, maxnel = 25, sid;
    struct ebitmap_node *rnode, *tnode;
    unsigned int i, j;
    int rc = 0;

    *sids = nullptr;
    *nel = 0;
    if (!ss_initialized)
        return 0;
    context_init(&usercon);
    read_lock(&policy_rwlock);
    fromcon = sidtab_search(&sidtab, fromsid);
    auto *user = static_cast<struct user_datum *>(
        hashtab_search(policydb.symtab[SYM_USERS].table, const_cast<char *>(username)));
    if (!fromcon || !user) {
        rc = -EINVAL;
        goto out_unlock;
    }
    usercon.user = user->value;
    rc = -ENOMEM;
    mysids = static_cast<u32 *>(ss_kcalloc(maxnel, sizeof(u32), GFP_ATOMIC_CTX));
    if (!mysids)
        goto out_unlock;
    ebitmap_for_each_positive_bit(&user->roles, rnode, i)
    {
        struct role_datum *role = policydb.role_val_to_struct[i];
        usercon.role = i + 1;
        ebitmap_for_each_positive_bit(&role->types, tnode, j)
        {
            usercon.type = j + 1;
            mls_context_destroy(&usercon);
            mls_context_init(&usercon);
            if (mls_setup_user_range(&policydb, fromcon, user, &usercon))
                continue;
            rc = sidtab_context_to_sid(&sidtab, &usercon, &sid);
            if (rc)
                goto out_unlock;
            if (mynel == maxnel) {
                auto *grown = static_cast<u32 *>(ss_kcalloc(maxnel + 25, sizeof(u32), GFP_ATOMIC_CTX));
                if (!grown) {
                    rc = -ENOMEM;
                    goto out_unlock;
                }
                memcpy(grown, mysids, mynel * sizeof(u32));
                kfree(mysids);
                mysids = grown;
                maxnel += 25;
            }
            mysids[mynel++] = sid;
        }
    }
    rc = 0;
out_unlock:
    read_unlock(&policy_rwlock);
    context_destroy(&usercon);
    if (rc || !mynel)
        goto out;
    rc = -ENOMEM;
    mysids2 = static_cast<u32 *>(ss_kcalloc(mynel, sizeof(u32), GFP_KERNEL_CTX));
    if (!mysids2)
        goto out;
    rc = 0;
    for (i = 0, j = 0; i < mynel; i++) {
        struct av_decision dummy;
        if (!avc_has_perm_noaudit(fromsid, mysids[i], SECCLASS_PROCESS, PROCESS__TRANSITION, AVC_STRICT, &dummy))
            mysids2[j++] = mysids[i];
        _cond_resched();
    }
    *sids = mysids2;
    *nel = j;
out:
    kfree(mysids);
    return rc;
}

int security_get_user_sids(u32 fromsid, const char *username, u32 **sids, u32 *nel)
{
    return ask_past_reload([&] { return get_user_sids_once(fromsid, username, sids, nel); });
}

// ---- listings for setovixfs

static void free_names(char **names, int n)
{
    if (!names)
        return;
    for (int i = 0; i < n; i++)
        kfree(names[i]);
    kfree(names);
}

int security_get_classes(char ***classes, int *nclasses)
{
    int rc = 0;
    read_lock(&policy_rwlock);
    *nclasses = static_cast<int>(policydb.symtab[SYM_CLASSES].nprim);
    *classes = static_cast<char **>(ss_kcalloc(*nclasses, sizeof(char *), GFP_ATOMIC_CTX));
    if (!*classes) {
        rc = -ENOMEM;
        goto out;
    }
    for (int i = 0; i < *nclasses; i++) {
        (*classes)[i] = kstrdup(sym_name(&policydb, SYM_CLASSES, i), GFP_ATOMIC_CTX);
        if (!(*classes)[i]) {
            free_names(*classes, *nclasses);
            *classes = nullptr;
            rc = -ENOMEM;
            break;
        }
    }
out:
    read_unlock(&policy_rwlock);
    return rc;
}

struct perm_list_args {
    char **perms;
    u32 nperms;
    int rc;
};

static int get_permissions_callback(void *k, void *d, void *args)
{
    auto *a = static_cast<struct perm_list_args *>(args);
    auto *datum = static_cast<struct perm_datum *>(d);
    u32 value = datum->value - 1;
    // The reader does not compare values with the class's count.
    if (datum->value < 1 || value >= a->nperms || a->perms[value])
        return 0;
    a->perms[value] = kstrdup(static_cast<const char *>(k), GFP_ATOMIC_CTX);
    if (!a->perms[value])
        return -ENOMEM;
    return 0;
}

int security_get_permissions(const char *name, char ***perms, int *nperms)
{
    struct perm_list_args args = {};
    int rc;
    *perms = nullptr;
    *nperms = 0;
    read_lock(&policy_rwlock);
    auto *match =
        static_cast<struct class_datum *>(hashtab_search(policydb.symtab[SYM_CLASSES].table, const_cast<char *>(name)));
    if (!match) {
        printk(KERN_ERR "SETovix: %s:  unrecognized class %s\n", "security_get_permissions", name);
        rc = -EINVAL;
        goto out;
    }
    args.nperms = match->permissions.nprim;
    args.perms = static_cast<char **>(ss_kcalloc(args.nperms, sizeof(char *), GFP_ATOMIC_CTX));
    rc = -ENOMEM;
    if (!args.perms)
        goto out;
    rc = 0;
    if (match->comdatum)
        rc = hashtab_map(match->comdatum->permissions.table, get_permissions_callback, &args);
    if (!rc)
        rc = hashtab_map(match->permissions.table, get_permissions_callback, &args);
    if (rc) {
        free_names(args.perms, static_cast<int>(args.nperms));
        goto out;
    }
    *perms = args.perms;
    *nperms = static_cast<int>(args.nperms);
out:
    read_unlock(&policy_rwlock);
    return rc;
}

// ---- audit rules

// Audit rule fields the module answers.
enum {
    AUDIT_SUBJ_USER = 13,
    AUDIT_SUBJ_ROLE = 14,
    AUDIT_SUBJ_TYPE = 15,
    AUDIT_SUBJ_SEN = 16,
    AUDIT_SUBJ_CLR = 17,
    AUDIT_OBJ_USER = 19,
    AUDIT_OBJ_ROLE = 20,
    AUDIT_OBJ_TYPE = 21,
    AUDIT_OBJ_LEV_LOW = 22,
    AUDIT_OBJ_LEV_HIGH = 23,
};

struct setovix_audit_rule {
    u32 au_seqno;
    struct context au_ctxt;
};

void setovix_audit_rule_free(void *vrule)
{
    auto *rule = static_cast<struct setovix_audit_rule *>(vrule);
    if (!rule)
        return;
    context_destroy(&rule->au_ctxt);
    kfree(rule);
}

int setovix_audit_rule_init(u32 field, u32 op, char *rulestr, void **vrule)
{
    *vrule = nullptr;
    if (!ss_initialized)
        return -EOPNOTSUPP;
    switch (field) {
    case AUDIT_SUBJ_USER:
    case AUDIT_SUBJ_ROLE:
    case AUDIT_SUBJ_TYPE:
    case AUDIT_OBJ_USER:
    case AUDIT_OBJ_ROLE:
    case AUDIT_OBJ_TYPE:
        if (op != Audit_equal && op != Audit_not_equal)
            return -EINVAL;
        break;
    case AUDIT_SUBJ_SEN:
    case AUDIT_SUBJ_CLR:
    case AUDIT_OBJ_LEV_LOW:
    case AUDIT_OBJ_LEV_HIGH:
        // One level, never a range.
        if (strchr(rulestr, '-'))
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    auto *rule = static_cast<struct setovix_audit_rule *>(kzalloc(sizeof(struct setovix_audit_rule), GFP_KERNEL_CTX));
    if (!rule)
        return -ENOMEM;
    context_init(&rule->au_ctxt);
    int rc = 0;
    read_lock(&policy_rwlock);
    rule->au_seqno = latest_granting;
    switch (field) {
    case AUDIT_SUBJ_USER:
    case AUDIT_OBJ_USER:
        rule->au_ctxt.user = symbol_value(&policydb, SYM_USERS, rulestr);
        rc = rule->au_ctxt.user ? 0 : -EINVAL;
        break;
    case AUDIT_SUBJ_ROLE:
    case AUDIT_OBJ_ROLE:
        rule->au_ctxt.role = symbol_value(&policydb, SYM_ROLES, rulestr);
        rc = rule->au_ctxt.role ? 0 : -EINVAL;
        break;
    case AUDIT_SUBJ_TYPE:
    case AUDIT_OBJ_TYPE:
        rule->au_ctxt.type = symbol_value(&policydb, SYM_TYPES, rulestr);
        rc = rule->au_ctxt.type ? 0 : -EINVAL;
        break;
    default:
        rc = mls_from_string(&policydb, rulestr, &rule->au_ctxt, GFP_ATOMIC_CTX);
        break;
    }
    read_unlock(&policy_rwlock);
    if (rc) {
        setovix_audit_rule_free(rule);
        return rc;
    }
    *vrule = rule;
    return 0;
}

int setovix_audit_rule_known(struct audit_krule *krule)
{
    for (u32 i = 0; i < krule->field_count; i++) {
        switch (krule->fields[i].type) {
        case AUDIT_SUBJ_USER ... AUDIT_SUBJ_CLR:
        case AUDIT_OBJ_USER ... AUDIT_OBJ_LEV_HIGH:
            return 1;
        }
    }
    return 0;
}

static int match_value(u32 op, u32 have, u32 want)
{
    if (op == Audit_equal)
        return have == want;
    if (op == Audit_not_equal)
        return have != want;
    return 0;
}

static int match_level(u32 op, struct mls_level *level, struct mls_level *rule)
{
    switch (op) {
    case Audit_equal: return mls_level_eq(rule, level);
    case Audit_not_equal: return !mls_level_eq(rule, level);
    case Audit_lt: return mls_level_dom(rule, level) && !mls_level_eq(rule, level);
    case Audit_le: return mls_level_dom(rule, level);
    case Audit_gt: return mls_level_dom(level, rule) && !mls_level_eq(level, rule);
    case Audit_ge: return mls_level_dom(level, rule);
    default: return 0;
    }
}

int setovix_audit_rule_match(u32 sid, u32 field, u32 op, void *vrule, struct audit_context *)
{
    static bool warned_missing, warned_sid;
    auto *rule = static_cast<struct setovix_audit_rule *>(vrule);
    struct context *ctxt;
    int match = 0;
    if (!rule) {
        if (!warned_missing) {
            warned_missing = true;
            pr_warn("setovix_audit_rule_match: missing rule\n");
        }
        return -ENOENT;
    }
    read_lock(&policy_rwlock);
    if (rule->au_seqno < latest_granting) {
        match = -ESTALE;
        goto out;
    }
    ctxt = sidtab_search(&sidtab, sid);
    if (!ctxt) {
        if (!warned_sid) {
            warned_sid = true;
            pr_warn("setovix_audit_rule_match: unrecognized SID %d\n", sid);
        }
        match = -ENOENT;
        goto out;
    }
    switch (field) {
    case AUDIT_SUBJ_USER:
    case AUDIT_OBJ_USER: match = match_value(op, ctxt->user, rule->au_ctxt.user); break;
    case AUDIT_SUBJ_ROLE:
    case AUDIT_OBJ_ROLE: match = match_value(op, ctxt->role, rule->au_ctxt.role); break;
    case AUDIT_SUBJ_TYPE:
    case AUDIT_OBJ_TYPE: match = match_value(op, ctxt->type, rule->au_ctxt.type); break;
    case AUDIT_SUBJ_SEN:
    case AUDIT_OBJ_LEV_LOW: match = match_level(op, &ctxt->range.level[0], &rule->au_ctxt.range.level[0]); break;
    case AUDIT_SUBJ_CLR:
    case AUDIT_OBJ_LEV_HIGH: match = match_level(op, &ctxt->range.level[1], &rule->au_ctxt.range.level[0]); break;
    }
out:
    read_unlock(&policy_rwlock);
    return match;
}
