// The policy writer: a loaded `policydb` back into an image of its own
// version, in the reader's layouts, tables in hash order.
//
// It neither allocates nor checks what the reader already checked; every
// byte goes through `put_entry`, so a buffer that is too small stops the
// write with -EINVAL instead of being overrun, and a cursor without data
// only counts (that is how `policydb_write_len` sizes an image).
#include "policydb.h"

#include <initializer_list>

#include <tovix/printk.h>

namespace {

int put_u32(u32 v, struct policy_file *fp) { return put_entry(&v, sizeof(v), fp); }

// Several words at once, in order.
int put_words(struct policy_file *fp, std::initializer_list<u32> words)
{
    for (u32 w : words) {
        int rc = put_u32(w, fp);
        if (rc)
            return rc;
    }
    return 0;
}

int put_str(const char *s, struct policy_file *fp) { return put_entry(s, strlen(s), fp); }

u32 str_len(const char *s) { return u32(strlen(s)); }

int perm_write(void *key, void *datum, void *ptr)
{
    auto *fp = static_cast<struct policy_file *>(ptr);
    auto *perdatum = static_cast<struct perm_datum *>(datum);
    int rc = put_words(fp, {str_len(static_cast<char *>(key)), perdatum->value});
    return rc ? rc : put_str(static_cast<char *>(key), fp);
}

int perms_write(struct symtab *s, struct policy_file *fp) { return hashtab_map(s->table, perm_write, fp); }

int common_write(void *key, void *datum, void *ptr)
{
    auto *pd = static_cast<struct policy_data *>(ptr);
    auto *comdatum = static_cast<struct common_datum *>(datum);
    int rc = put_words(pd->fp, {str_len(static_cast<char *>(key)), comdatum->value, comdatum->permissions.nprim,
                                comdatum->permissions.table->nel});
    if (!rc)
        rc = put_str(static_cast<char *>(key), pd->fp);
    if (!rc)
        rc = perms_write(&comdatum->permissions, pd->fp);
    return rc;
}

int type_set_write(struct type_set *t, struct policy_file *fp)
{
    int rc = ebitmap_write(&t->types, fp);
    if (!rc)
        rc = ebitmap_write(&t->negset, fp);
    if (!rc)
        rc = put_u32(t->flags, fp);
    return rc;
}

u32 constraints_count(const struct constraint_node *c)
{
    u32 n = 0;
    for (; c; c = c->next)
        n++;
    return n;
}

int write_cons_helper(struct policydb *p, struct constraint_node *node, struct policy_file *fp)
{
    for (struct constraint_node *c = node; c; c = c->next) {
        u32 nel = 0;
        for (struct constraint_expr *e = c->expr; e; e = e->next)
            nel++;
        int rc = put_words(fp, {c->permissions, nel});
        if (rc)
            return rc;
        for (struct constraint_expr *e = c->expr; e; e = e->next) {
            rc = put_words(fp, {e->expr_type, e->attr, e->op});
            if (rc)
                return rc;
            if (e->expr_type != CEXPR_NAMES)
                continue;
            rc = ebitmap_write(&e->names, fp);
            if (rc)
                return rc;
            if (p->policyvers >= POLICYDB_VERSION_CONSTRAINT_NAMES) {
                // Read from an image of this version, so always present.
                rc = type_set_write(e->type_names, fp);
                if (rc)
                    return rc;
            }
        }
    }
    return 0;
}

int class_write(void *key, void *datum, void *ptr)
{
    auto *pd = static_cast<struct policy_data *>(ptr);
    struct policydb *p = pd->p;
    struct policy_file *fp = pd->fp;
    auto *cladatum = static_cast<struct class_datum *>(datum);
    u32 len2 = cladatum->comkey ? str_len(cladatum->comkey) : 0;
    int rc = put_words(fp, {str_len(static_cast<char *>(key)), len2, cladatum->value, cladatum->permissions.nprim,
                            cladatum->permissions.table->nel, constraints_count(cladatum->constraints)});
    if (!rc)
        rc = put_str(static_cast<char *>(key), fp);
    if (!rc && cladatum->comkey)
        rc = put_str(cladatum->comkey, fp);
    if (!rc)
        rc = perms_write(&cladatum->permissions, fp);
    if (!rc)
        rc = write_cons_helper(p, cladatum->constraints, fp);
    if (!rc)
        rc = put_u32(constraints_count(cladatum->validatetrans), fp);
    if (!rc)
        rc = write_cons_helper(p, cladatum->validatetrans, fp);
    if (!rc && p->policyvers >= POLICYDB_VERSION_NEW_OBJECT_DEFAULTS)
        rc = put_words(fp, {cladatum->default_user, cladatum->default_role, cladatum->default_range});
    if (!rc && p->policyvers >= POLICYDB_VERSION_DEFAULT_TYPE)
        rc = put_u32(cladatum->default_type, fp);
    return rc;
}

int role_write(void *key, void *datum, void *ptr)
{
    auto *pd = static_cast<struct policy_data *>(ptr);
    auto *role = static_cast<struct role_datum *>(datum);
    struct policy_file *fp = pd->fp;
    int rc = put_words(fp, {str_len(static_cast<char *>(key)), role->value});
    if (!rc && pd->p->policyvers >= POLICYDB_VERSION_BOUNDARY)
        rc = put_u32(role->bounds, fp);
    if (!rc)
        rc = put_str(static_cast<char *>(key), fp);
    if (!rc)
        rc = ebitmap_write(&role->dominates, fp);
    if (!rc)
        rc = ebitmap_write(&role->types, fp);
    return rc;
}

int type_write(void *key, void *datum, void *ptr)
{
    auto *pd = static_cast<struct policy_data *>(ptr);
    auto *typdatum = static_cast<struct type_datum *>(datum);
    struct policy_file *fp = pd->fp;
    int rc = put_words(fp, {str_len(static_cast<char *>(key)), typdatum->value});
    if (rc)
        return rc;
    if (pd->p->policyvers >= POLICYDB_VERSION_BOUNDARY) {
        u32 properties = (typdatum->primary ? TYPEDATUM_PROPERTY_PRIMARY : 0) |
                         (typdatum->attribute ? TYPEDATUM_PROPERTY_ATTRIBUTE : 0);
        rc = put_words(fp, {properties, typdatum->bounds});
    } else {
        rc = put_u32(typdatum->primary, fp);
    }
    return rc ? rc : put_str(static_cast<char *>(key), fp);
}

int user_write(void *key, void *datum, void *ptr)
{
    auto *pd = static_cast<struct policy_data *>(ptr);
    auto *usrdatum = static_cast<struct user_datum *>(datum);
    struct policy_file *fp = pd->fp;
    int rc = put_words(fp, {str_len(static_cast<char *>(key)), usrdatum->value});
    if (!rc && pd->p->policyvers >= POLICYDB_VERSION_BOUNDARY)
        rc = put_u32(usrdatum->bounds, fp);
    if (!rc)
        rc = put_str(static_cast<char *>(key), fp);
    if (!rc)
        rc = ebitmap_write(&usrdatum->roles, fp);
    if (!rc)
        rc = mls_write_range_helper(&usrdatum->range, fp);
    if (!rc)
        rc = mls_write_level(&usrdatum->dfltlevel, fp);
    return rc;
}

int sens_write(void *key, void *datum, void *ptr)
{
    auto *pd = static_cast<struct policy_data *>(ptr);
    auto *levdatum = static_cast<struct level_datum *>(datum);
    int rc = put_words(pd->fp, {str_len(static_cast<char *>(key)), levdatum->isalias});
    if (!rc)
        rc = put_str(static_cast<char *>(key), pd->fp);
    if (!rc)
        rc = mls_write_level(levdatum->level, pd->fp);
    return rc;
}

int cat_write(void *key, void *datum, void *ptr)
{
    auto *pd = static_cast<struct policy_data *>(ptr);
    auto *catdatum = static_cast<struct cat_datum *>(datum);
    int rc = put_words(pd->fp, {str_len(static_cast<char *>(key)), catdatum->value, catdatum->isalias});
    return rc ? rc : put_str(static_cast<char *>(key), pd->fp);
}

int (*const write_f[SYM_NUM])(void *key, void *datum, void *datap) = {
    common_write, class_write, role_write, type_write, user_write, cond_write_bool, sens_write, cat_write,
};

int context_write(struct context *c, struct policy_file *fp)
{
    int rc = put_words(fp, {c->user, c->role, c->type});
    return rc ? rc : mls_write_range_helper(&c->range, fp);
}

int role_trans_write(struct policydb *p, struct policy_file *fp)
{
    u32 nel = 0;
    for (struct role_trans *tr = p->role_tr; tr; tr = tr->next)
        nel++;
    int rc = put_u32(nel, fp);
    for (struct role_trans *tr = p->role_tr; tr && !rc; tr = tr->next) {
        rc = put_words(fp, {tr->role, tr->type, tr->new_role});
        if (!rc && p->policyvers >= POLICYDB_VERSION_ROLETRANS)
            rc = put_u32(tr->tclass, fp);
    }
    return rc;
}

int role_allow_write(struct role_allow *r, struct policy_file *fp)
{
    u32 nel = 0;
    for (struct role_allow *ra = r; ra; ra = ra->next)
        nel++;
    int rc = put_u32(nel, fp);
    for (struct role_allow *ra = r; ra && !rc; ra = ra->next)
        rc = put_words(fp, {ra->role, ra->new_role});
    return rc;
}

int filename_write_helper(void *key, void *data, void *ptr)
{
    auto *ft = static_cast<struct filename_trans *>(key);
    auto *otype = static_cast<struct filename_trans_datum *>(data);
    auto *fp = static_cast<struct policy_file *>(ptr);
    int rc = put_u32(str_len(ft->name), fp);
    if (!rc)
        rc = put_str(ft->name, fp);
    if (!rc)
        rc = put_words(fp, {ft->stype, ft->ttype, ft->tclass, otype->otype});
    return rc;
}

int filename_trans_write(struct policydb *p, struct policy_file *fp)
{
    if (p->policyvers < POLICYDB_VERSION_FILENAME_TRANS)
        return 0;
    int rc = put_u32(p->filename_trans->nel, fp);
    return rc ? rc : hashtab_map(p->filename_trans, filename_write_helper, fp);
}

int ocontext_write(struct policydb *p, const struct policydb_compat_info *info, struct policy_file *fp)
{
    for (unsigned int i = 0; i < info->ocon_num; i++) {
        u32 nel = 0;
        for (struct ocontext *c = p->ocontexts[i]; c; c = c->next)
            nel++;
        int rc = put_u32(nel, fp);
        if (rc)
            return rc;
        for (struct ocontext *c = p->ocontexts[i]; c; c = c->next) {
            switch (i) {
            case OCON_ISID:
                rc = put_u32(c->sid[0], fp);
                if (!rc)
                    rc = context_write(&c->context[0], fp);
                break;
            case OCON_FS:
            case OCON_NETIF:
                rc = put_u32(str_len(c->u.name), fp);
                if (!rc)
                    rc = put_str(c->u.name, fp);
                if (!rc)
                    rc = context_write(&c->context[0], fp);
                if (!rc)
                    rc = context_write(&c->context[1], fp);
                break;
            case OCON_PORT:
                rc = put_words(fp, {c->u.port.protocol, c->u.port.low_port, c->u.port.high_port});
                if (!rc)
                    rc = context_write(&c->context[0], fp);
                break;
            case OCON_NODE:
                rc = put_words(fp, {c->u.node.addr, c->u.node.mask});
                if (!rc)
                    rc = context_write(&c->context[0], fp);
                break;
            case OCON_FSUSE:
                rc = put_words(fp, {c->v.behavior, str_len(c->u.name)});
                if (!rc)
                    rc = put_str(c->u.name, fp);
                if (!rc)
                    rc = context_write(&c->context[0], fp);
                break;
            case OCON_NODE6:
                for (int k = 0; k < 4 && !rc; k++)
                    rc = put_u32(c->u.node6.addr[k], fp);
                for (int k = 0; k < 4 && !rc; k++)
                    rc = put_u32(c->u.node6.mask[k], fp);
                if (!rc)
                    rc = context_write(&c->context[0], fp);
                break;
            }
            if (rc)
                return rc;
        }
    }
    return 0;
}

int genfs_write(struct policydb *p, struct policy_file *fp)
{
    u32 nel = 0;
    for (struct genfs *g = p->genfs; g; g = g->next)
        nel++;
    int rc = put_u32(nel, fp);
    for (struct genfs *g = p->genfs; g && !rc; g = g->next) {
        u32 nentries = 0;
        for (struct ocontext *c = g->head; c; c = c->next)
            nentries++;
        rc = put_u32(str_len(g->fstype), fp);
        if (!rc)
            rc = put_str(g->fstype, fp);
        if (!rc)
            rc = put_u32(nentries, fp);
        for (struct ocontext *c = g->head; c && !rc; c = c->next) {
            rc = put_u32(str_len(c->u.name), fp);
            if (!rc)
                rc = put_str(c->u.name, fp);
            if (!rc)
                rc = put_u32(c->v.sclass, fp);
            if (!rc)
                rc = context_write(&c->context[0], fp);
        }
    }
    return rc;
}

int range_write_helper(void *key, void *data, void *ptr)
{
    auto *rt = static_cast<struct range_trans *>(key);
    auto *r = static_cast<struct mls_range *>(data);
    auto *pd = static_cast<struct policy_data *>(ptr);
    int rc = put_words(pd->fp, {rt->source_type, rt->target_type});
    if (!rc && pd->p->policyvers >= POLICYDB_VERSION_RANGETRANS)
        rc = put_u32(rt->target_class, pd->fp);
    return rc ? rc : mls_write_range_helper(r, pd->fp);
}

int range_write(struct policydb *p, struct policy_file *fp)
{
    struct policy_data pd = {fp, p};
    int rc = put_u32(p->range_tr->nel, fp);
    return rc ? rc : hashtab_map(p->range_tr, range_write_helper, &pd);
}

int policydb_write_all(struct policydb *p, struct policy_file *fp)
{
    if (p->policyvers < POLICYDB_VERSION_WRITE_MIN) {
        pr_err("SETovix: refusing to write policy version %d.  Because it is less than version %d\n",
               p->policyvers, POLICYDB_VERSION_WRITE_MIN);
        return -EINVAL;
    }
    u32 config = 0;
    if (p->mls_enabled)
        config |= POLICYDB_CONFIG_MLS;
    if (p->reject_unknown)
        config |= REJECT_UNKNOWN;
    if (p->allow_unknown)
        config |= ALLOW_UNKNOWN;

    int rc = put_words(fp, {POLICYDB_MAGIC, POLICYDB_STRING_LEN});
    if (!rc)
        rc = put_entry(POLICYDB_STRING, POLICYDB_STRING_LEN, fp);
    if (rc)
        return rc;
    const struct policydb_compat_info *info = policydb_lookup_compat(p->policyvers);
    if (!info) {
        pr_err("SETovix: compatibility lookup failed for policy version %d", p->policyvers);
        return -EINVAL;
    }
    rc = put_words(fp, {p->policyvers, config, info->sym_num, info->ocon_num});
    if (!rc && p->policyvers >= POLICYDB_VERSION_POLCAP)
        rc = ebitmap_write(&p->policycaps, fp);
    if (!rc && p->policyvers >= POLICYDB_VERSION_PERMISSIVE)
        rc = ebitmap_write(&p->permissive_map, fp);
    if (rc)
        return rc;

    struct policy_data pd = {fp, p};
    for (unsigned int i = 0; i < info->sym_num; i++) {
        rc = put_words(fp, {p->symtab[i].nprim, p->symtab[i].table->nel});
        if (!rc)
            rc = hashtab_map(p->symtab[i].table, write_f[i], &pd);
        if (rc)
            return rc;
    }

    rc = avtab_write(p, &p->te_avtab, fp);
    if (!rc)
        rc = cond_write_list(p, p->cond_list, fp);
    if (!rc)
        rc = role_trans_write(p, fp);
    if (!rc)
        rc = role_allow_write(p->role_allow, fp);
    if (!rc)
        rc = filename_trans_write(p, fp);
    if (!rc)
        rc = ocontext_write(p, info, fp);
    if (!rc)
        rc = genfs_write(p, fp);
    if (!rc)
        rc = range_write(p, fp);
    for (u32 i = 0; i < p->symtab[SYM_TYPES].nprim && !rc; i++)
        rc = ebitmap_write(policydb_type_attr_map(p, i), fp);
    return rc;
}

} // namespace

extern "C" {

int mls_write_level(struct mls_level *l, struct policy_file *fp)
{
    int rc = put_u32(l->sens, fp);
    return rc ? rc : ebitmap_write(&l->cat, fp);
}

int mls_write_range_helper(struct mls_range *r, struct policy_file *fp)
{
    bool same = r->level[0].sens == r->level[1].sens && ebitmap_cmp(&r->level[0].cat, &r->level[1].cat);
    int rc = same ? put_words(fp, {1, r->level[0].sens})
                  : put_words(fp, {2, r->level[0].sens, r->level[1].sens});
    if (!rc)
        rc = ebitmap_write(&r->level[0].cat, fp);
    if (!rc && !same)
        rc = ebitmap_write(&r->level[1].cat, fp);
    return rc;
}

int policydb_write(struct policydb *p, struct policy_file *fp)
{
    return policydb_write_all(p, fp);
}

size_t policydb_write_len(struct policydb *p)
{
    struct policy_file counter = {nullptr, size_t(-1)};
    if (policydb_write_all(p, &counter))
        return 0;
    return size_t(-1) - counter.len;
}

} // extern "C"
