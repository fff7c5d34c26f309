// The security server's state changes: the first policy load and later
// reloads (with the translation of every SID's context to the new
// policy), the class mapping, policy capabilities and booleans (the
// status page is kernel glue).  Loads and boolean commits are serialised by the caller
// (the setovixfs mutex); readers see the old or the new policy, SID table
// and mapping together because all three change under the write lock.
#include <tovix/audit.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "../include/avc.h"
#include "../include/setovix.h"
#include "avtab.h"
#include "conditional.h"
#include "ebitmap.h"
#include "mls.h"
#include "services.h"

int setovix_policycap_netpeer;
int setovix_policycap_openperm;
int setovix_policycap_alwaysnetwork;

const char *const setovix_policycap_names[POLICYDB_CAPABILITY_NUM] = {
    "network_peer_controls",
    "open_perms",
    "quorel1",
    "always_check_network",
};

// ---- class mapping

int setovix_set_mapping(struct policydb *pol, const struct security_class_mapping *map, struct setovix_map **out_map,
                        u16 *out_size)
{
    u16 nclasses = 0;
    bool unknown = false;
    while (map[nclasses].name)
        nclasses++;
    auto *m = static_cast<struct setovix_map *>(ss_kcalloc(nclasses + 1u, sizeof(struct setovix_map), GFP_ATOMIC_CTX));
    if (!m)
        return -ENOMEM;
    for (u16 j = 0; j < nclasses; j++) {
        const struct security_class_mapping *in = &map[j];
        struct setovix_map *out = &m[j + 1];
        if (!in->name[0])
            continue;
        out->value = string_to_security_class(pol, in->name);
        if (!out->value) {
            pr_info("SETovix:  Class %s not defined in policy.\n", in->name);
            if (pol->reject_unknown)
                goto err;
            unknown = true;
            continue;
        }
        unsigned int k = 0;
        for (; k < 32 && in->perms[k]; k++) {
            if (!in->perms[k][0])
                continue;
            out->perms[k] = string_to_av_perm(pol, out->value, in->perms[k]);
            if (!out->perms[k]) {
                pr_info("SETovix:  Permission %s in class %s not defined in policy.\n", in->perms[k], in->name);
                if (pol->reject_unknown)
                    goto err;
                unknown = true;
            }
        }
        out->num_perms = k;
    }
    if (unknown)
        pr_info("SETovix: the above unknown classes and permissions will be %s\n",
                pol->allow_unknown ? "allowed" : "denied");
    *out_map = m;
    *out_size = static_cast<u16>(nclasses + 1);
    return 0;
err:
    kfree(m);
    return -EINVAL;
}

// ---- capabilities and flags

void security_load_policycaps(void)
{
    setovix_policycap_netpeer = ebitmap_get_bit(&policydb.policycaps, POLICYDB_CAPABILITY_NETPEER);
    setovix_policycap_openperm = ebitmap_get_bit(&policydb.policycaps, POLICYDB_CAPABILITY_OPENPERM);
    setovix_policycap_alwaysnetwork = ebitmap_get_bit(&policydb.policycaps, POLICYDB_CAPABILITY_ALWAYSNETWORK);
}

int security_policycap_supported(unsigned int cap)
{
    read_lock(&policy_rwlock);
    int rc = ss_initialized ? ebitmap_get_bit(&policydb.policycaps, cap) : 0;
    read_unlock(&policy_rwlock);
    return rc;
}

int security_get_reject_unknown(void) { return policydb.reject_unknown; }
int security_get_allow_unknown(void) { return policydb.allow_unknown; }
int security_mls_enabled(void) { return policydb.mls_enabled; }

// After a load or a boolean commit: everything cached under the old
// policy is looked up again.
static void ss_policy_changed(u32 seqno)
{
    avc_ss_reset(seqno);
    stxnl_notify_policyload(seqno);
    setovix_status_update_policyload(static_cast<int>(seqno));
    ss_bump_route_generations();
}

// ---- booleans

int security_get_bools(int *len, char ***pnames, int **pvalues)
{
    int rc = -ENOMEM;
    *pnames = nullptr;
    *pvalues = nullptr;
    read_lock(&policy_rwlock);
    *len = static_cast<int>(policydb.symtab[SYM_BOOLS].nprim);
    if (!*len) {
        rc = 0;
        goto out;
    }
    *pnames = static_cast<char **>(ss_kcalloc(*len, sizeof(char *), GFP_ATOMIC_CTX));
    if (!*pnames)
        goto err;
    *pvalues = static_cast<int *>(ss_kcalloc(*len, sizeof(int), GFP_ATOMIC_CTX));
    if (!*pvalues)
        goto err;
    for (int i = 0; i < *len; i++) {
        (*pvalues)[i] = policydb.bool_val_to_struct[i]->state;
        const char *name = sym_name(&policydb, SYM_BOOLS, i);
        size_t n = strlen(name) + 1;
        (*pnames)[i] = static_cast<char *>(kmalloc(n, GFP_ATOMIC_CTX));
        if (!(*pnames)[i])
            goto err;
        memcpy((*pnames)[i], name, n);
    }
    rc = 0;
out:
    read_unlock(&policy_rwlock);
    return rc;
err:
    if (*pnames)
        for (int i = 0; i < *len; i++)
            kfree((*pnames)[i]);
    kfree(*pnames);
    kfree(*pvalues);
    *pnames = nullptr;
    *pvalues = nullptr;
    *len = 0;
    goto out;
}

int security_set_bools(int len, const int *values)
{
    int rc = 0;
    u32 seqno = 0;
    write_lock_irq(&policy_rwlock);
    if (len < 0 || static_cast<u32>(len) != policydb.symtab[SYM_BOOLS].nprim) {
        rc = -EFAULT;
        goto out;
    }
    for (int i = 0; i < len; i++) {
        int state = values[i] ? 1 : 0;
        if (policydb.bool_val_to_struct[i]->state != state) {
            struct audit_buffer *ab =
                audit_log_start(get_current()->audit_context, GFP_ATOMIC_CTX, AUDIT_REC_MAC_CONFIG_CHANGE);
            if (ab) {
                u32 auid, ses;
                ss_caller_audit_ids(&auid, &ses);
                audit_log_format(ab, "bool=%s val=%d old_val=%d auid=%u ses=%u", sym_name(&policydb, SYM_BOOLS, i),
                                 state, policydb.bool_val_to_struct[i]->state, auid, ses);
                audit_log_end(ab);
            }
        }
    }
    for (int i = 0; i < len; i++)
        policydb.bool_val_to_struct[i]->state = values[i] ? 1 : 0;
    for (struct cond_node *cur = policydb.cond_list; cur; cur = cur->next) {
        rc = evaluate_cond_node(&policydb, cur);
        if (rc)
            goto out;
    }
    seqno = ++latest_granting;
out:
    write_unlock_irq(&policy_rwlock);
    if (!rc)
        ss_policy_changed(seqno);
    return rc;
}

int security_get_bool_value(int index)
{
    int rc;
    read_lock(&policy_rwlock);
    if (index < 0 || static_cast<u32>(index) >= policydb.symtab[SYM_BOOLS].nprim)
        rc = -EFAULT;
    else
        rc = policydb.bool_val_to_struct[index]->state;
    read_unlock(&policy_rwlock);
    return rc;
}

// The active policy's boolean states carried over to `p` by name.
static int security_preserve_bools(struct policydb *p)
{
    int nbools = 0, *bvalues = nullptr;
    char **bnames = nullptr;
    int rc = security_get_bools(&nbools, &bnames, &bvalues);
    if (rc)
        return rc;
    for (int i = 0; i < nbools; i++) {
        auto *b = static_cast<struct cond_bool_datum *>(hashtab_search(p->symtab[SYM_BOOLS].table, bnames[i]));
        if (b)
            b->state = bvalues[i];
    }
    for (struct cond_node *cur = p->cond_list; cur; cur = cur->next) {
        rc = evaluate_cond_node(p, cur);
        if (rc)
            break;
    }
    for (int i = 0; i < nbools; i++)
        kfree(bnames[i]);
    kfree(bnames);
    kfree(bvalues);
    return rc;
}

// ---- reload: SIDs carried over and their contexts translated

static int clone_sid(u32 sid, struct context *context, void *arg)
{
    if (sid <= SECINITSID_NUM)
        return 0;
    return sidtab_insert(static_cast<struct sidtab *>(arg), sid, context);
}

struct convert_context_args {
    struct policydb *oldp;
    struct policydb *newp;
};

// The value in `newp` of the name that value `v` has in `oldp`'s table
// `sym`, or 0.
static u32 convert_value(struct convert_context_args *args, unsigned int sym, u32 v)
{
    return symbol_value(args->newp, sym, sym_name(args->oldp, sym, v - 1));
}

static int convert_context(u32 sid, struct context *c, void *p)
{
    auto *args = static_cast<struct convert_context_args *>(p);
    struct context oldc;
    int rc;
    if (sid <= SECINITSID_NUM)
        return 0;

    if (c->len) {
        // Created while the policy did not know it: maybe this one does.
        struct context ctx;
        char *s = static_cast<char *>(kmalloc(c->len + 1, GFP_KERNEL_CTX));
        if (!s)
            return -ENOMEM;
        memcpy(s, c->str, c->len);
        s[c->len] = 0;
        rc = string_to_context_struct(args->newp, nullptr, s, c->len, &ctx, 0);
        kfree(s);
        if (!rc) {
            pr_info("SETovix:  Context %s became valid (mapped).\n", c->str);
            kfree(c->str);
            *c = ctx;
            return 0;
        }
        if (rc == -EINVAL)
            return 0;
        pr_err("SETovix:   Unable to map context %s, rc = %d.\n", c->str, -rc);
        return rc;
    }

    rc = context_cpy(&oldc, c);
    if (rc)
        return rc;
    c->user = convert_value(args, SYM_USERS, c->user);
    c->role = convert_value(args, SYM_ROLES, c->role);
    c->type = convert_value(args, SYM_TYPES, c->type);
    if (!c->user || !c->role || !c->type)
        goto bad;
    if (args->oldp->mls_enabled && args->newp->mls_enabled) {
        rc = mls_convert_context(args->oldp, args->newp, c);
        if (rc == -EINVAL)
            goto bad;
        if (rc)
            goto out;
    } else if (args->oldp->mls_enabled) {
        mls_context_destroy(c);
        mls_context_init(c);
    } else if (args->newp->mls_enabled) {
        struct ocontext *oc = args->newp->ocontexts[OCON_ISID];
        while (oc && oc->sid[0] != SECINITSID_UNLABELED)
            oc = oc->next;
        if (!oc) {
            pr_err("SETovix:  unable to look up the initial SIDs list\n");
            goto bad;
        }
        rc = mls_range_set(c, &oc->context[0].range);
        if (rc)
            goto out;
    }
    if (!policydb_context_isvalid(args->newp, c)) {
        if (setovix_enforcing)
            goto bad;
        char *s = nullptr;
        u32 len;
        if (!context_struct_to_string(&oldc, &s, &len))
            pr_warn("SETovix:  Context %s would be invalid if enforcing\n", s);
        kfree(s);
    }
    rc = 0;
    goto out;
bad:
    {
        // Kept as the string it had: a later policy may know it again.
        char *s;
        u32 len;
        context_destroy(c);
        rc = context_struct_to_string(&oldc, &s, &len);
        if (!rc) {
            c->str = s;
            c->len = len;
            pr_info("SETovix:  Context %s became invalid (unmapped).\n", s);
        }
    }
out:
    context_destroy(&oldc);
    return rc;
}

static int security_reload_policy(void *data, size_t len)
{
    struct setovix_map *map = nullptr, *oldmap;
    u16 map_size = 0;
    struct sidtab newsidtab, oldsidtab;
    struct convert_context_args args;
    struct policy_file file = {static_cast<char *>(data), len};
    u32 seqno;
    int rc;

    auto *records = static_cast<struct policydb *>(kzalloc(2 * sizeof(struct policydb), GFP_KERNEL_CTX));
    if (!records)
        return -ENOMEM;
    struct policydb *oldpolicydb = &records[0], *newpolicydb = &records[1];

    rc = policydb_read(newpolicydb, &file);
    if (rc)
        goto out;
    newpolicydb->len = len;
    if (policydb.mls_enabled && !newpolicydb->mls_enabled)
        pr_info("SETovix: Disabling MLS support...\n");
    else if (!policydb.mls_enabled && newpolicydb->mls_enabled)
        pr_info("SETovix: Enabling MLS support...\n");

    rc = policydb_load_isids(newpolicydb, &newsidtab);
    if (rc) {
        pr_err("SETovix:  unable to load the initial SIDs\n");
        policydb_destroy(newpolicydb);
        goto out;
    }
    rc = setovix_set_mapping(newpolicydb, secclass_map, &map, &map_size);
    if (rc)
        goto err;
    rc = security_preserve_bools(newpolicydb);
    if (rc) {
        pr_err("SETovix:  unable to preserve booleans\n");
        goto err;
    }

    // No new SIDs while the table is copied and translated: they would be
    // missing from the new table.  Askers that may sleep wait for the
    // window's end and ask the policy then in force.
    ss_sidtab_copy_begin();
    sidtab_shutdown(&sidtab);
    rc = sidtab_map(&sidtab, clone_sid, &newsidtab);
    if (rc)
        goto err_reopen;
    args.oldp = &policydb;
    args.newp = newpolicydb;
    rc = sidtab_map(&newsidtab, convert_context, &args);
    if (rc) {
        pr_err("SETovix:  unable to convert the internal representation of contexts in the new SID table\n");
        goto err_reopen;
    }

    memcpy(oldpolicydb, &policydb, sizeof(policydb));
    spin_lock_init(&oldsidtab.lock);
    sidtab_set(&oldsidtab, &sidtab);

    write_lock_irq(&policy_rwlock);
    memcpy(&policydb, newpolicydb, sizeof(policydb));
    sidtab_set(&sidtab, &newsidtab);
    security_load_policycaps();
    oldmap = current_mapping;
    current_mapping = map;
    current_mapping_size = map_size;
    seqno = ++latest_granting;
    write_unlock_irq(&policy_rwlock);
    ss_sidtab_copy_end();

    policydb_destroy(oldpolicydb);
    sidtab_destroy(&oldsidtab);
    kfree(oldmap);
    ss_policy_changed(seqno);
    rc = 0;
    goto out;

err_reopen:
    // The old policy stays in force, so its table must hand out SIDs again.
    sidtab_reopen(&sidtab);
    ss_sidtab_copy_end();
err:
    kfree(map);
    sidtab_destroy(&newsidtab);
    policydb_destroy(newpolicydb);
out:
    kfree(records);
    return rc;
}

int security_load_policy(void *data, size_t len)
{
    if (ss_initialized)
        return security_reload_policy(data, len);

    struct policy_file file = {static_cast<char *>(data), len};
    struct setovix_map *map = nullptr;
    u16 map_size = 0;
    u32 seqno;
    avtab_cache_init();
    int rc = policydb_read(&policydb, &file);
    if (rc) {
        avtab_cache_destroy();
        return rc;
    }
    policydb.len = len;
    rc = setovix_set_mapping(&policydb, secclass_map, &map, &map_size);
    if (rc) {
        policydb_destroy(&policydb);
        avtab_cache_destroy();
        return rc;
    }
    rc = policydb_load_isids(&policydb, &sidtab);
    if (rc) {
        kfree(map);
        policydb_destroy(&policydb);
        avtab_cache_destroy();
        return rc;
    }
    write_lock_irq(&policy_rwlock);
    current_mapping = map;
    current_mapping_size = map_size;
    security_load_policycaps();
    ss_initialized = 1;
    seqno = ++latest_granting;
    write_unlock_irq(&policy_rwlock);
    setovix_complete_init();
    ss_policy_changed(seqno);
    return 0;
}
