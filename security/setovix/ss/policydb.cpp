// The policy reader, its indexes and validity checks, and the teardown.
//
// The reader trusts nothing in the image: every count is consumed one
// record at a time from the cursor (so a huge count ends at the image's
// end), every value that later code uses as an array index is checked
// against its table before anything is built on it, and every array sized
// from the image is bounded as the kernel's allocator bounds it, on the
// host too.  On any error the partly built database is destroyed.
//
// Runs in process context under the server's load mutex; it allocates
// with blocking allowed and yields between tables.
#include "policydb.h"

#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/vsprintf.h>

#include "mls.h"
#include "sidtab.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the image's words are read in place");

namespace {

constexpr gfp_t PDB_GFP = GFP_KERNEL_CTX;

// Gives the processor away between tables (the host build has no
// inline wrapper, only the scheduler's entry).
void policydb_yield() { _cond_resched(); }

constexpr policydb_compat_info policydb_compat[] = {
    {15, 5, 6}, {16, 6, 6}, {17, 6, 7}, {18, 6, 7}, {19, 8, 7}, {20, 8, 7}, {21, 8, 7}, {22, 8, 7},
    {23, 8, 7}, {24, 8, 7}, {25, 8, 7}, {26, 8, 7}, {27, 8, 7}, {28, 8, 7}, {29, 8, 7},
};

constexpr u32 symtab_sizes[SYM_NUM] = {2, 32, 16, 512, 128, 16, 16, 16};

// An array of `n` elements, zeroed; null when it would exceed what one
// kmalloc can give (the target's limit, kept on the host as well).
void *pdb_alloc_array(size_t n, size_t size)
{
    if (size && n > KMALLOC_MAX_SIZE / size)
        return nullptr;
    return kzalloc(n * size, PDB_GFP);
}

// A flexible array of `n` zeroed elements, all parts present.
struct flex_array *pdb_alloc_flex(int element_size, u32 n)
{
    struct flex_array *fa = flex_array_alloc(element_size, n, PDB_GFP | GFP_ZEROED);
    if (!fa)
        return nullptr;
    if (flex_array_prealloc(fa, 0, n, PDB_GFP | GFP_ZEROED)) {
        flex_array_free(fa);
        return nullptr;
    }
    return fa;
}

// Reads a string of `len` bytes (its length came earlier) into a new
// NUL-terminated copy.  The length is checked against the image first, so
// a huge one costs no allocation.
int str_read(char **strp, struct policy_file *fp, u32 len)
{
    if (len > fp->len)
        return -EINVAL;
    char *str = static_cast<char *>(kmalloc(size_t(len) + 1, PDB_GFP));
    if (!str)
        return -ENOMEM;
    int rc = next_entry(str, fp, len);
    if (rc) {
        kfree(str);
        return rc;
    }
    str[len] = 0;
    *strp = str;
    return 0;
}

// Whether every set bit of `e` lies below `limit`.
bool ebitmap_bits_below(const struct ebitmap *e, u32 limit)
{
    constexpr u32 word_bits = 8 * sizeof(e->node->maps[0]);
    constexpr u32 words = sizeof(e->node->maps) / sizeof(e->node->maps[0]);
    for (const struct ebitmap_node *n = e->node; n; n = n->next) {
        for (u32 w = 0; w < words; w++) {
            u64 word = n->maps[w];
            if (!word)
                continue;
            u64 top = u64(n->startbit) + u64(w) * word_bits + 63 - u32(__builtin_clzll(word));
            if (top >= limit)
                return false;
        }
    }
    return true;
}

// ---- Destroyers, one per symbol table (hashtab_map callbacks)

int perm_destroy(void *key, void *datum, void *)
{
    kfree(key);
    kfree(datum);
    return 0;
}

void symtab_destroy_with(struct symtab *s, int (*destroy)(void *, void *, void *), void *arg)
{
    if (!s->table)
        return;
    hashtab_map(s->table, destroy, arg);
    hashtab_destroy(s->table);
    s->table = nullptr;
}

int common_destroy(void *key, void *datum, void *)
{
    kfree(key);
    auto *comdatum = static_cast<struct common_datum *>(datum);
    if (comdatum)
        symtab_destroy_with(&comdatum->permissions, perm_destroy, nullptr);
    kfree(datum);
    return 0;
}

void constraint_expr_destroy(struct constraint_expr *expr)
{
    ebitmap_destroy(&expr->names);
    if (expr->type_names) {
        ebitmap_destroy(&expr->type_names->types);
        ebitmap_destroy(&expr->type_names->negset);
        kfree(expr->type_names);
    }
    kfree(expr);
}

void constraints_destroy(struct constraint_node *c)
{
    while (c) {
        struct constraint_expr *e = c->expr;
        while (e) {
            struct constraint_expr *next = e->next;
            constraint_expr_destroy(e);
            e = next;
        }
        struct constraint_node *next = c->next;
        kfree(c);
        c = next;
    }
}

int class_destroy(void *key, void *datum, void *)
{
    kfree(key);
    auto *cladatum = static_cast<struct class_datum *>(datum);
    if (cladatum) {
        symtab_destroy_with(&cladatum->permissions, perm_destroy, nullptr);
        constraints_destroy(cladatum->constraints);
        constraints_destroy(cladatum->validatetrans);
        kfree(cladatum->comkey);
    }
    kfree(datum);
    return 0;
}

int role_destroy(void *key, void *datum, void *)
{
    kfree(key);
    auto *role = static_cast<struct role_datum *>(datum);
    if (role) {
        ebitmap_destroy(&role->dominates);
        ebitmap_destroy(&role->types);
    }
    kfree(datum);
    return 0;
}

int type_destroy(void *key, void *datum, void *)
{
    kfree(key);
    kfree(datum);
    return 0;
}

int user_destroy(void *key, void *datum, void *)
{
    kfree(key);
    auto *usr = static_cast<struct user_datum *>(datum);
    if (usr) {
        ebitmap_destroy(&usr->roles);
        mls_range_destroy(&usr->range);
        ebitmap_destroy(&usr->dfltlevel.cat);
    }
    kfree(datum);
    return 0;
}

int sens_destroy(void *key, void *datum, void *)
{
    kfree(key);
    auto *levdatum = static_cast<struct level_datum *>(datum);
    if (levdatum && levdatum->level) {
        ebitmap_destroy(&levdatum->level->cat);
        kfree(levdatum->level);
    }
    kfree(datum);
    return 0;
}

int cat_destroy(void *key, void *datum, void *)
{
    kfree(key);
    kfree(datum);
    return 0;
}

int (*const destroy_f[SYM_NUM])(void *key, void *datum, void *datap) = {
    common_destroy, class_destroy, role_destroy, type_destroy,
    user_destroy,   cond_destroy_bool, sens_destroy, cat_destroy,
};

int filenametr_destroy(void *key, void *datum, void *)
{
    auto *ft = static_cast<struct filename_trans *>(key);
    kfree(ft->name);
    kfree(key);
    kfree(datum);
    return 0;
}

int range_tr_destroy(void *key, void *datum, void *)
{
    kfree(key);
    auto *rt = static_cast<struct mls_range *>(datum);
    mls_range_destroy(rt);
    kfree(datum);
    return 0;
}

void ocontext_destroy(struct ocontext *c, unsigned int i)
{
    if (!c)
        return;
    context_destroy(&c->context[0]);
    context_destroy(&c->context[1]);
    if (i == OCON_FS || i == OCON_NETIF || i == OCON_FSUSE)
        kfree(c->u.name);
    kfree(c);
}

// ---- Hash functions of the two transition tables

u32 filenametr_hash(struct hashtab *h, const void *k)
{
    const auto *ft = static_cast<const struct filename_trans *>(k);
    u32 hash = ft->stype ^ ft->ttype ^ ft->tclass;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(ft->name); *p; p++)
        hash = (hash + (u32(*p) << 4) + (u32(*p) >> 4)) * 11;
    return hash & (h->size - 1);
}

int filenametr_cmp(struct hashtab *, const void *k1, const void *k2)
{
    const auto *a = static_cast<const struct filename_trans *>(k1);
    const auto *b = static_cast<const struct filename_trans *>(k2);
    if (a->stype != b->stype)
        return a->stype < b->stype ? -1 : 1;
    if (a->ttype != b->ttype)
        return a->ttype < b->ttype ? -1 : 1;
    if (a->tclass != b->tclass)
        return a->tclass < b->tclass ? -1 : 1;
    return strcmp(a->name, b->name);
}

u32 rangetr_hash(struct hashtab *h, const void *k)
{
    const auto *key = static_cast<const struct range_trans *>(k);
    return (key->source_type + (key->target_type << 3) + (key->target_class << 5)) & (h->size - 1);
}

int rangetr_cmp(struct hashtab *, const void *k1, const void *k2)
{
    const auto *a = static_cast<const struct range_trans *>(k1);
    const auto *b = static_cast<const struct range_trans *>(k2);
    if (a->source_type != b->source_type)
        return a->source_type < b->source_type ? -1 : 1;
    if (a->target_type != b->target_type)
        return a->target_type < b->target_type ? -1 : 1;
    if (a->target_class != b->target_class)
        return a->target_class < b->target_class ? -1 : 1;
    return 0;
}

// ---- Initialisation

int roles_init(struct policydb *p)
{
    auto *role = static_cast<struct role_datum *>(kzalloc(sizeof(struct role_datum), PDB_GFP));
    char *key = kstrdup(OBJECT_R, PDB_GFP);
    if (!role || !key) {
        kfree(role);
        kfree(key);
        return -ENOMEM;
    }
    role->value = ++p->symtab[SYM_ROLES].nprim;
    int rc = hashtab_insert(p->symtab[SYM_ROLES].table, key, role);
    if (rc) {
        kfree(role);
        kfree(key);
    }
    return rc;
}

int policydb_init(struct policydb *p)
{
    memset(p, 0, sizeof(*p));
    for (unsigned int i = 0; i < SYM_NUM; i++) {
        int rc = symtab_init(&p->symtab[i], symtab_sizes[i]);
        if (rc)
            return rc;
    }
    avtab_init(&p->te_avtab);
    int rc = roles_init(p);
    if (rc)
        return rc;
    rc = cond_policydb_init(p);
    if (rc)
        return rc;
    p->filename_trans = hashtab_create(filenametr_hash, filenametr_cmp, 1024);
    p->range_tr = hashtab_create(rangetr_hash, rangetr_cmp, 256);
    if (!p->filename_trans || !p->range_tr)
        return -ENOMEM;
    return 0;
}

// ---- Symbol table readers

int perm_read(struct policydb *, struct hashtab *h, struct policy_file *fp)
{
    u32 buf[2];
    int rc = next_entry(buf, fp, sizeof(buf));
    if (rc)
        return rc;
    u32 len = buf[0];
    // A permission's bit is 1 << (value - 1) in a 32-bit vector: any other
    // value would shift outside the word wherever it is used.
    if (buf[1] < 1 || buf[1] > 32)
        return -EINVAL;
    auto *perdatum = static_cast<struct perm_datum *>(kzalloc(sizeof(struct perm_datum), PDB_GFP));
    if (!perdatum)
        return -ENOMEM;
    perdatum->value = buf[1];
    char *key = nullptr;
    rc = str_read(&key, fp, len);
    if (!rc)
        rc = hashtab_insert(h, key, perdatum);
    if (rc)
        perm_destroy(key, perdatum, nullptr);
    return rc;
}

// Reads `nel` permission records into `s`, whose value count is `nprim`.
int perms_read(struct policydb *p, struct symtab *s, u32 nprim, u32 nel, struct policy_file *fp)
{
    if (nprim > 32)
        return -EINVAL;
    s->nprim = nprim;
    for (u32 i = 0; i < nel; i++) {
        int rc = perm_read(p, s->table, fp);
        if (rc)
            return rc;
    }
    return 0;
}

int common_read(struct policydb *p, struct hashtab *h, struct policy_file *fp)
{
    u32 buf[4];
    int rc = next_entry(buf, fp, sizeof(buf));
    if (rc)
        return rc;
    auto *comdatum = static_cast<struct common_datum *>(kzalloc(sizeof(struct common_datum), PDB_GFP));
    if (!comdatum)
        return -ENOMEM;
    char *key = nullptr;
    comdatum->value = buf[1];
    rc = symtab_init(&comdatum->permissions, 32);
    if (!rc)
        rc = str_read(&key, fp, buf[0]);
    if (!rc)
        rc = perms_read(p, &comdatum->permissions, buf[2], buf[3], fp);
    if (!rc)
        rc = hashtab_insert(h, key, comdatum);
    if (rc)
        common_destroy(key, comdatum, nullptr);
    return rc;
}

int type_set_read(struct type_set *t, struct policy_file *fp)
{
    if (ebitmap_read(&t->types, fp) || ebitmap_read(&t->negset, fp))
        return -EINVAL;
    u32 flags;
    if (next_entry(&flags, fp, sizeof(flags)))
        return -EINVAL;
    t->flags = flags;
    return 0;
}

int read_cons_helper(struct policydb *p, struct constraint_node **nodep, u32 ncons, bool allowxtarget,
                     struct policy_file *fp)
{
    struct constraint_node **tail = nodep;
    for (u32 i = 0; i < ncons; i++) {
        auto *c = static_cast<struct constraint_node *>(kzalloc(sizeof(struct constraint_node), PDB_GFP));
        if (!c)
            return -ENOMEM;
        *tail = c;
        tail = &c->next;
        u32 buf[3];
        int rc = next_entry(buf, fp, 2 * sizeof(u32));
        if (rc)
            return rc;
        c->permissions = buf[0];
        u32 nexpr = buf[1];
        if (!nexpr)
            return -EINVAL;
        struct constraint_expr **etail = &c->expr;
        int depth = -1;
        for (u32 j = 0; j < nexpr; j++) {
            auto *e = static_cast<struct constraint_expr *>(kzalloc(sizeof(struct constraint_expr), PDB_GFP));
            if (!e)
                return -ENOMEM;
            *etail = e;
            etail = &e->next;
            rc = next_entry(buf, fp, 3 * sizeof(u32));
            if (rc)
                return rc;
            e->expr_type = buf[0];
            e->attr = buf[1];
            e->op = buf[2];
            switch (e->expr_type) {
            case CEXPR_NOT:
                if (depth < 0)
                    return -EINVAL;
                break;
            case CEXPR_AND:
            case CEXPR_OR:
                if (depth < 1)
                    return -EINVAL;
                depth--;
                break;
            case CEXPR_ATTR:
                if (depth == CEXPR_MAXDEPTH - 1)
                    return -EINVAL;
                depth++;
                break;
            case CEXPR_NAMES:
                if (!allowxtarget && (e->attr & CEXPR_XTARGET))
                    return -EINVAL;
                if (depth == CEXPR_MAXDEPTH - 1)
                    return -EINVAL;
                depth++;
                rc = ebitmap_read(&e->names, fp);
                if (rc)
                    return rc;
                if (p->policyvers >= POLICYDB_VERSION_CONSTRAINT_NAMES) {
                    e->type_names = static_cast<struct type_set *>(kzalloc(sizeof(struct type_set), PDB_GFP));
                    if (!e->type_names)
                        return -ENOMEM;
                    rc = type_set_read(e->type_names, fp);
                    if (rc)
                        return rc;
                }
                break;
            default:
                return -EINVAL;
            }
        }
        if (depth != 0)
            return -EINVAL;
    }
    return 0;
}

int class_read(struct policydb *p, struct hashtab *h, struct policy_file *fp)
{
    u32 buf[6];
    int rc = next_entry(buf, fp, sizeof(buf));
    if (rc)
        return rc;
    auto *cladatum = static_cast<struct class_datum *>(kzalloc(sizeof(struct class_datum), PDB_GFP));
    if (!cladatum)
        return -ENOMEM;
    char *key = nullptr;
    u32 len = buf[0], len2 = buf[1], ncons = buf[5];
    cladatum->value = buf[2];
    rc = symtab_init(&cladatum->permissions, 32);
    if (rc)
        goto bad;
    rc = str_read(&key, fp, len);
    if (rc)
        goto bad;
    if (len2) {
        rc = str_read(&cladatum->comkey, fp, len2);
        if (rc)
            goto bad;
        cladatum->comdatum =
            static_cast<struct common_datum *>(hashtab_search(p->symtab[SYM_COMMONS].table, cladatum->comkey));
        if (!cladatum->comdatum) {
            pr_err("SETovix:  unknown common %s\n", cladatum->comkey);
            rc = -EINVAL;
            goto bad;
        }
    }
    rc = perms_read(p, &cladatum->permissions, buf[3], buf[4], fp);
    if (rc)
        goto bad;
    rc = read_cons_helper(p, &cladatum->constraints, ncons, false, fp);
    if (rc)
        goto bad;
    if (p->policyvers >= POLICYDB_VERSION_MLS) {
        u32 nvt;
        rc = next_entry(&nvt, fp, sizeof(nvt));
        if (rc)
            goto bad;
        rc = read_cons_helper(p, &cladatum->validatetrans, nvt, true, fp);
        if (rc)
            goto bad;
    }
    if (p->policyvers >= POLICYDB_VERSION_NEW_OBJECT_DEFAULTS) {
        rc = next_entry(buf, fp, 3 * sizeof(u32));
        if (rc)
            goto bad;
        cladatum->default_user = u8(buf[0]);
        cladatum->default_role = u8(buf[1]);
        cladatum->default_range = u8(buf[2]);
    }
    if (p->policyvers >= POLICYDB_VERSION_DEFAULT_TYPE) {
        rc = next_entry(buf, fp, sizeof(u32));
        if (rc)
            goto bad;
        cladatum->default_type = u8(buf[0]);
    }
    rc = hashtab_insert(h, key, cladatum);
    if (rc)
        goto bad;
    return 0;
bad:
    class_destroy(key, cladatum, nullptr);
    return rc;
}

// The head role and user records share: u32 name length, u32 value, from
// version 24 on u32 bounds, then the name.  A record is handed out (to be
// destroyed by the caller) whenever one was allocated, even on error.
template <typename Datum>
int bounded_head_read(struct policydb *p, struct policy_file *fp, Datum **datump, char **keyp)
{
    u32 buf[3];
    size_t words = p->policyvers >= POLICYDB_VERSION_BOUNDARY ? 3 : 2;
    int rc = next_entry(buf, fp, words * sizeof(u32));
    if (rc)
        return rc;
    auto *datum = static_cast<Datum *>(kzalloc(sizeof(Datum), PDB_GFP));
    if (!datum)
        return -ENOMEM;
    datum->value = buf[1];
    if (words == 3)
        datum->bounds = buf[2];
    *datump = datum;
    return str_read(keyp, fp, buf[0]);
}

int role_read(struct policydb *p, struct hashtab *h, struct policy_file *fp)
{
    struct role_datum *role = nullptr;
    char *key = nullptr;
    int rc = bounded_head_read(p, fp, &role, &key);
    if (!role)
        return rc;
    if (!rc)
        rc = ebitmap_read(&role->dominates, fp);
    if (!rc)
        rc = ebitmap_read(&role->types, fp);
    if (!rc && strcmp(key, OBJECT_R) == 0) {
        if (role->value != OBJECT_R_VAL) {
            pr_err("SETovix: Role %s has wrong value %d\n", OBJECT_R, role->value);
            rc = -EINVAL;
        }
        // The pre-created "object_r" stays; this record is dropped.
        role_destroy(key, role, nullptr);
        return rc;
    }
    if (!rc)
        rc = hashtab_insert(h, key, role);
    if (rc)
        role_destroy(key, role, nullptr);
    return rc;
}

int type_read(struct policydb *p, struct hashtab *h, struct policy_file *fp)
{
    u32 buf[4];
    bool boundary = p->policyvers >= POLICYDB_VERSION_BOUNDARY;
    int rc = next_entry(buf, fp, (boundary ? 4 : 3) * sizeof(u32));
    if (rc)
        return rc;
    auto *typdatum = static_cast<struct type_datum *>(kzalloc(sizeof(struct type_datum), PDB_GFP));
    if (!typdatum)
        return -ENOMEM;
    char *key = nullptr;
    typdatum->value = buf[1];
    if (boundary) {
        typdatum->primary = (buf[2] & TYPEDATUM_PROPERTY_PRIMARY) ? 1 : 0;
        typdatum->attribute = (buf[2] & TYPEDATUM_PROPERTY_ATTRIBUTE) ? 1 : 0;
        typdatum->bounds = buf[3];
    } else {
        typdatum->primary = buf[2] ? 1 : 0;
    }
    rc = str_read(&key, fp, buf[0]);
    if (!rc)
        rc = hashtab_insert(h, key, typdatum);
    if (rc)
        type_destroy(key, typdatum, nullptr);
    return rc;
}

int user_read(struct policydb *p, struct hashtab *h, struct policy_file *fp)
{
    struct user_datum *usrdatum = nullptr;
    char *key = nullptr;
    int rc = bounded_head_read(p, fp, &usrdatum, &key);
    if (!usrdatum)
        return rc;
    if (!rc)
        rc = ebitmap_read(&usrdatum->roles, fp);
    if (!rc && p->policyvers >= POLICYDB_VERSION_MLS) {
        rc = mls_read_range_helper(&usrdatum->range, fp);
        if (!rc)
            rc = mls_read_level(&usrdatum->dfltlevel, fp);
    }
    if (!rc)
        rc = hashtab_insert(h, key, usrdatum);
    if (rc)
        user_destroy(key, usrdatum, nullptr);
    return rc;
}

int sens_read(struct policydb *, struct hashtab *h, struct policy_file *fp)
{
    u32 buf[2];
    int rc = next_entry(buf, fp, sizeof(buf));
    if (rc)
        return rc;
    auto *levdatum = static_cast<struct level_datum *>(kzalloc(sizeof(struct level_datum), PDB_GFP));
    if (!levdatum)
        return -ENOMEM;
    char *key = nullptr;
    levdatum->isalias = u8(buf[1]);
    rc = str_read(&key, fp, buf[0]);
    if (!rc) {
        levdatum->level = static_cast<struct mls_level *>(kzalloc(sizeof(struct mls_level), PDB_GFP));
        rc = levdatum->level ? mls_read_level(levdatum->level, fp) : -ENOMEM;
    }
    if (!rc)
        rc = hashtab_insert(h, key, levdatum);
    if (rc)
        sens_destroy(key, levdatum, nullptr);
    return rc;
}

int cat_read(struct policydb *, struct hashtab *h, struct policy_file *fp)
{
    u32 buf[3];
    int rc = next_entry(buf, fp, sizeof(buf));
    if (rc)
        return rc;
    auto *catdatum = static_cast<struct cat_datum *>(kzalloc(sizeof(struct cat_datum), PDB_GFP));
    if (!catdatum)
        return -ENOMEM;
    char *key = nullptr;
    catdatum->value = buf[1];
    catdatum->isalias = u8(buf[2]);
    rc = str_read(&key, fp, buf[0]);
    if (!rc)
        rc = hashtab_insert(h, key, catdatum);
    if (rc)
        cat_destroy(key, catdatum, nullptr);
    return rc;
}

int (*const read_f[SYM_NUM])(struct policydb *p, struct hashtab *h, struct policy_file *fp) = {
    common_read, class_read, role_read, type_read, user_read, cond_read_bool, sens_read, cat_read,
};

// ---- Indexers

// Stores `name` (and `datum` in `structs`) at value - 1, refusing a value
// outside 1..nprim and a value two entries share.
int index_slot(struct policydb *p, unsigned int sym, u32 value, char *name, void **structs, void *datum)
{
    if (!value || value > p->symtab[sym].nprim)
        return -EINVAL;
    if (flex_array_get_ptr(p->sym_val_to_name[sym], value - 1))
        return -EINVAL;
    int rc = flex_array_put(p->sym_val_to_name[sym], value - 1, &name, PDB_GFP | GFP_ZEROED);
    if (rc)
        return rc;
    if (structs)
        structs[value - 1] = datum;
    return 0;
}

int common_index(void *key, void *datum, void *datap)
{
    auto *p = static_cast<struct policydb *>(datap);
    auto *comdatum = static_cast<struct common_datum *>(datum);
    return index_slot(p, SYM_COMMONS, comdatum->value, static_cast<char *>(key), nullptr, nullptr);
}

int class_index(void *key, void *datum, void *datap)
{
    auto *p = static_cast<struct policydb *>(datap);
    auto *cladatum = static_cast<struct class_datum *>(datum);
    return index_slot(p, SYM_CLASSES, cladatum->value, static_cast<char *>(key),
                      reinterpret_cast<void **>(p->class_val_to_struct), cladatum);
}

int role_index(void *key, void *datum, void *datap)
{
    auto *p = static_cast<struct policydb *>(datap);
    auto *role = static_cast<struct role_datum *>(datum);
    if (role->bounds > p->symtab[SYM_ROLES].nprim)
        return -EINVAL;
    return index_slot(p, SYM_ROLES, role->value, static_cast<char *>(key),
                      reinterpret_cast<void **>(p->role_val_to_struct), role);
}

int type_index(void *key, void *datum, void *datap)
{
    auto *p = static_cast<struct policydb *>(datap);
    auto *typdatum = static_cast<struct type_datum *>(datum);
    if (!typdatum->primary)
        return 0;
    if (typdatum->bounds > p->symtab[SYM_TYPES].nprim)
        return -EINVAL;
    int rc = index_slot(p, SYM_TYPES, typdatum->value, static_cast<char *>(key), nullptr, nullptr);
    if (rc)
        return rc;
    return flex_array_put(p->type_val_to_struct_array, typdatum->value - 1, &typdatum, PDB_GFP | GFP_ZEROED);
}

int user_index(void *key, void *datum, void *datap)
{
    auto *p = static_cast<struct policydb *>(datap);
    auto *usrdatum = static_cast<struct user_datum *>(datum);
    if (usrdatum->bounds > p->symtab[SYM_USERS].nprim)
        return -EINVAL;
    return index_slot(p, SYM_USERS, usrdatum->value, static_cast<char *>(key),
                      reinterpret_cast<void **>(p->user_val_to_struct), usrdatum);
}

int sens_index(void *key, void *datum, void *datap)
{
    auto *p = static_cast<struct policydb *>(datap);
    auto *levdatum = static_cast<struct level_datum *>(datum);
    if (levdatum->isalias)
        return 0;
    return index_slot(p, SYM_LEVELS, levdatum->level->sens, static_cast<char *>(key), nullptr, nullptr);
}

int cat_index(void *key, void *datum, void *datap)
{
    auto *p = static_cast<struct policydb *>(datap);
    auto *catdatum = static_cast<struct cat_datum *>(datum);
    if (catdatum->isalias)
        return 0;
    return index_slot(p, SYM_CATS, catdatum->value, static_cast<char *>(key), nullptr, nullptr);
}

int (*const index_f[SYM_NUM])(void *key, void *datum, void *datap) = {
    common_index, class_index, role_index, type_index, user_index, cond_index_bool, sens_index, cat_index,
};

int policydb_index(struct policydb *p)
{
    pr_debug("SETovix:  %d users, %d roles, %d types, %d bools", p->symtab[SYM_USERS].nprim,
             p->symtab[SYM_ROLES].nprim, p->symtab[SYM_TYPES].nprim, p->symtab[SYM_BOOLS].nprim);
    if (p->mls_enabled)
        pr_debug(", %d sens, %d cats", p->symtab[SYM_LEVELS].nprim, p->symtab[SYM_CATS].nprim);
    pr_debug("\n");
    pr_debug("SETovix:  %d classes, %d rules\n", p->symtab[SYM_CLASSES].nprim, p->te_avtab.nel);

    // Every value names one entry, so a table cannot have more values than
    // entries: a larger count is refused before anything is sized by it.
    for (unsigned int i = 0; i < SYM_NUM; i++)
        if (p->symtab[i].nprim > p->symtab[i].table->nel)
            return -EINVAL;

    p->class_val_to_struct = static_cast<struct class_datum **>(
        pdb_alloc_array(p->symtab[SYM_CLASSES].nprim, sizeof(*p->class_val_to_struct)));
    p->role_val_to_struct = static_cast<struct role_datum **>(
        pdb_alloc_array(p->symtab[SYM_ROLES].nprim, sizeof(*p->role_val_to_struct)));
    p->user_val_to_struct = static_cast<struct user_datum **>(
        pdb_alloc_array(p->symtab[SYM_USERS].nprim, sizeof(*p->user_val_to_struct)));
    p->type_val_to_struct_array = pdb_alloc_flex(sizeof(struct type_datum *), p->symtab[SYM_TYPES].nprim);
    if (!p->class_val_to_struct || !p->role_val_to_struct || !p->user_val_to_struct ||
        !p->type_val_to_struct_array)
        return -ENOMEM;
    int rc = cond_init_bool_indexes(p);
    if (rc)
        return rc;
    for (unsigned int i = 0; i < SYM_NUM; i++) {
        p->sym_val_to_name[i] = pdb_alloc_flex(sizeof(char *), p->symtab[i].nprim);
        if (!p->sym_val_to_name[i])
            return -ENOMEM;
    }
    for (unsigned int i = 0; i < SYM_NUM; i++) {
        rc = hashtab_map(p->symtab[i].table, index_f[i], p);
        if (rc)
            return rc;
    }
    // No value without its entry: every later lookup by value finds one.
    for (unsigned int i = 0; i < SYM_NUM; i++)
        for (u32 v = 0; v < p->symtab[i].nprim; v++)
            if (!sym_name(p, i, v))
                return -EINVAL;
    for (u32 v = 0; v < p->symtab[SYM_TYPES].nprim; v++)
        if (!policydb_type_val(p, v))
            return -EINVAL;
    for (u32 v = 0; v < p->symtab[SYM_BOOLS].nprim; v++)
        if (!p->bool_val_to_struct[v])
            return -EINVAL;

    p->process_trans_perms = string_to_av_perm(p, p->process_class, "transition");
    p->process_trans_perms |= string_to_av_perm(p, p->process_class, "dyntransition");
    if (!p->process_trans_perms)
        return -EINVAL;
    return 0;
}

// ---- Checks of the indexed symbols

// Bitmaps whose bits are later used as indexes: each bit must name a value.
int bitmaps_check(struct policydb *p)
{
    u32 nroles = p->symtab[SYM_ROLES].nprim;
    u32 ntypes = p->symtab[SYM_TYPES].nprim;
    for (u32 v = 0; v < nroles; v++) {
        struct role_datum *role = p->role_val_to_struct[v];
        if (!ebitmap_bits_below(&role->dominates, nroles) || !ebitmap_bits_below(&role->types, ntypes))
            return -EINVAL;
    }
    for (u32 v = 0; v < p->symtab[SYM_USERS].nprim; v++) {
        struct user_datum *usr = p->user_val_to_struct[v];
        if (!ebitmap_bits_below(&usr->roles, nroles))
            return -EINVAL;
        if (p->mls_enabled && (!mls_range_isvalid(p, &usr->range) || !mls_level_isvalid(p, &usr->dfltlevel)))
            return -EINVAL;
    }
    if (!ebitmap_bits_below(&p->permissive_map, ntypes + 1))
        return -EINVAL;
    for (u32 v = 0; v < p->symtab[SYM_LEVELS].nprim; v++) {
        auto *levdatum =
            static_cast<struct level_datum *>(hashtab_search(p->symtab[SYM_LEVELS].table, sym_name(p, SYM_LEVELS, v)));
        if (!levdatum || !ebitmap_bits_below(&levdatum->level->cat, p->symtab[SYM_CATS].nprim))
            return -EINVAL;
    }
    return 0;
}

// ---- Rules after the access vector tables

// Reads a u32 count and that many entries of a list, kept in image order;
// `fill` reads and checks one entry (linked first, so a failure leaves it
// to the teardown).
template <typename Node, typename Fill>
int list_read(struct policy_file *fp, Node **head, Fill fill)
{
    u32 nel;
    int rc = next_entry(&nel, fp, sizeof(nel));
    if (rc)
        return rc;
    Node **tail = head;
    for (u32 i = 0; i < nel; i++) {
        auto *node = static_cast<Node *>(kzalloc(sizeof(Node), PDB_GFP));
        if (!node)
            return -ENOMEM;
        *tail = node;
        tail = &node->next;
        rc = fill(node);
        if (rc)
            return rc;
    }
    return 0;
}

int role_trans_read(struct policydb *p, struct policy_file *fp)
{
    return list_read(fp, &p->role_tr, [&](struct role_trans *tr) {
        u32 buf[4];
        bool with_class = p->policyvers >= POLICYDB_VERSION_ROLETRANS;
        int rc = next_entry(buf, fp, (with_class ? 4 : 3) * sizeof(u32));
        if (rc)
            return rc;
        tr->role = buf[0];
        tr->type = buf[1];
        tr->new_role = buf[2];
        tr->tclass = with_class ? buf[3] : p->process_class;
        if (!policydb_role_isvalid(p, tr->role) || !policydb_type_isvalid(p, tr->type) ||
            !policydb_class_isvalid(p, tr->tclass) || !policydb_role_isvalid(p, tr->new_role))
            return -EINVAL;
        return 0;
    });
}

int role_allow_read(struct policydb *p, struct policy_file *fp)
{
    return list_read(fp, &p->role_allow, [&](struct role_allow *ra) {
        u32 buf[2];
        int rc = next_entry(buf, fp, sizeof(buf));
        if (rc)
            return rc;
        ra->role = buf[0];
        ra->new_role = buf[1];
        if (!policydb_role_isvalid(p, ra->role) || !policydb_role_isvalid(p, ra->new_role))
            return -EINVAL;
        return 0;
    });
}

int filename_trans_read(struct policydb *p, struct policy_file *fp)
{
    if (p->policyvers < POLICYDB_VERSION_FILENAME_TRANS)
        return 0;
    u32 nel;
    int rc = next_entry(&nel, fp, sizeof(nel));
    if (rc)
        return rc;
    for (u32 i = 0; i < nel; i++) {
        u32 len;
        rc = next_entry(&len, fp, sizeof(len));
        if (rc)
            return rc;
        auto *ft = static_cast<struct filename_trans *>(kzalloc(sizeof(struct filename_trans), PDB_GFP));
        auto *otype = static_cast<struct filename_trans_datum *>(kzalloc(sizeof(struct filename_trans_datum), PDB_GFP));
        u32 buf[4];
        rc = (ft && otype) ? str_read(&ft->name, fp, len) : -ENOMEM;
        if (!rc)
            rc = next_entry(buf, fp, sizeof(buf));
        // The types index the target-type bitmap and the new type becomes a
        // context's type: all must be types of this policy, as the class
        // must be one of its classes.
        if (!rc && (!policydb_type_isvalid(p, buf[0]) || !policydb_type_isvalid(p, buf[1]) ||
                    !policydb_class_isvalid(p, buf[2]) || buf[2] > 0xffff || !policydb_type_isvalid(p, buf[3])))
            rc = -EINVAL;
        if (!rc) {
            ft->stype = buf[0];
            ft->ttype = buf[1];
            ft->tclass = u16(buf[2]);
            otype->otype = buf[3];
            rc = ebitmap_set_bit(&p->filename_trans_ttypes, ft->ttype, 1);
        }
        if (!rc) {
            rc = hashtab_insert(p->filename_trans, ft, otype);
            if (!rc)
                continue;
            // A second rule with the same key is dropped: the first stays.
            if (rc == -EEXIST)
                rc = 0;
        }
        if (ft)
            kfree(ft->name);
        kfree(ft);
        kfree(otype);
        if (rc)
            return rc;
    }
    return 0;
}

// ---- Contexts and object contexts

int context_read_and_validate(struct context *c, struct policydb *p, struct policy_file *fp)
{
    u32 buf[3];
    int rc = next_entry(buf, fp, sizeof(buf));
    if (rc) {
        pr_err("SETovix: context truncated\n");
        return rc;
    }
    c->user = buf[0];
    c->role = buf[1];
    c->type = buf[2];
    if (p->policyvers >= POLICYDB_VERSION_MLS) {
        rc = mls_read_range_helper(&c->range, fp);
        if (rc) {
            pr_err("SETovix: error reading MLS range of context\n");
            return rc;
        }
    }
    if (!policydb_context_isvalid(p, c)) {
        pr_err("SETovix:  invalid security context\n");
        return -EINVAL;
    }
    return 0;
}

int ocontext_read(struct policydb *p, const policydb_compat_info *info, struct policy_file *fp)
{
    for (unsigned int i = 0; i < info->ocon_num; i++) {
        int rc = list_read(fp, &p->ocontexts[i], [&](struct ocontext *c) {
            u32 buf[8];
            int rc = 0;
            switch (i) {
            case OCON_ISID:
                rc = next_entry(buf, fp, sizeof(u32));
                if (rc)
                    return rc;
                c->sid[0] = buf[0];
                rc = context_read_and_validate(&c->context[0], p, fp);
                break;
            case OCON_FS:
            case OCON_NETIF:
                rc = next_entry(buf, fp, sizeof(u32));
                if (!rc)
                    rc = str_read(&c->u.name, fp, buf[0]);
                if (!rc)
                    rc = context_read_and_validate(&c->context[0], p, fp);
                if (!rc)
                    rc = context_read_and_validate(&c->context[1], p, fp);
                break;
            case OCON_PORT:
                rc = next_entry(buf, fp, 3 * sizeof(u32));
                if (rc)
                    return rc;
                c->u.port.protocol = u8(buf[0]);
                c->u.port.low_port = u16(buf[1]);
                c->u.port.high_port = u16(buf[2]);
                rc = context_read_and_validate(&c->context[0], p, fp);
                break;
            case OCON_NODE:
                rc = next_entry(buf, fp, 2 * sizeof(u32));
                if (rc)
                    return rc;
                c->u.node.addr = buf[0];
                c->u.node.mask = buf[1];
                rc = context_read_and_validate(&c->context[0], p, fp);
                break;
            case OCON_FSUSE:
                rc = next_entry(buf, fp, 2 * sizeof(u32));
                if (rc)
                    return rc;
                c->v.behavior = buf[0];
                // Mount-point labelling is chosen at mount time, never by
                // the policy; nothing is defined above the native one.
                if (c->v.behavior == SECURITY_FS_USE_MNTPOINT || c->v.behavior > SECURITY_FS_USE_MAX)
                    return -EINVAL;
                rc = str_read(&c->u.name, fp, buf[1]);
                if (!rc)
                    rc = context_read_and_validate(&c->context[0], p, fp);
                break;
            case OCON_NODE6:
                rc = next_entry(buf, fp, 8 * sizeof(u32));
                if (rc)
                    return rc;
                for (int k = 0; k < 4; k++) {
                    c->u.node6.addr[k] = buf[k];
                    c->u.node6.mask[k] = buf[4 + k];
                }
                rc = context_read_and_validate(&c->context[0], p, fp);
                break;
            }
            return rc;
        });
        if (rc)
            return rc;
    }
    return 0;
}

int genfs_read(struct policydb *p, struct policy_file *fp)
{
    u32 nel;
    int rc = next_entry(&nel, fp, sizeof(nel));
    if (rc)
        return rc;
    for (u32 i = 0; i < nel; i++) {
        u32 len;
        rc = next_entry(&len, fp, sizeof(len));
        if (rc)
            return rc;
        auto *newgenfs = static_cast<struct genfs *>(kzalloc(sizeof(struct genfs), PDB_GFP));
        if (!newgenfs)
            return -ENOMEM;
        rc = str_read(&newgenfs->fstype, fp, len);
        if (rc) {
            kfree(newgenfs);
            return rc;
        }
        struct genfs **pos = &p->genfs;
        while (*pos && strcmp(newgenfs->fstype, (*pos)->fstype) > 0)
            pos = &(*pos)->next;
        if (*pos && strcmp(newgenfs->fstype, (*pos)->fstype) == 0) {
            pr_err("SETovix:  dup genfs fstype %s\n", newgenfs->fstype);
            kfree(newgenfs->fstype);
            kfree(newgenfs);
            return -EINVAL;
        }
        newgenfs->next = *pos;
        *pos = newgenfs;

        u32 nel2;
        rc = next_entry(&nel2, fp, sizeof(nel2));
        if (rc)
            return rc;
        for (u32 j = 0; j < nel2; j++) {
            rc = next_entry(&len, fp, sizeof(len));
            if (rc)
                return rc;
            auto *newc = static_cast<struct ocontext *>(kzalloc(sizeof(struct ocontext), PDB_GFP));
            if (!newc)
                return -ENOMEM;
            rc = str_read(&newc->u.name, fp, len);
            u32 sclass;
            if (!rc)
                rc = next_entry(&sclass, fp, sizeof(sclass));
            if (!rc) {
                newc->v.sclass = sclass;
                rc = context_read_and_validate(&newc->context[0], p, fp);
            }
            struct ocontext **cpos = &newgenfs->head;
            size_t newlen = rc ? 0 : strlen(newc->u.name);
            while (!rc && *cpos) {
                struct ocontext *c = *cpos;
                if (!strcmp(newc->u.name, c->u.name) &&
                    (!c->v.sclass || !newc->v.sclass || newc->v.sclass == c->v.sclass)) {
                    pr_err("SETovix:  dup genfs entry (%s,%s)\n", newgenfs->fstype, c->u.name);
                    rc = -EINVAL;
                    break;
                }
                if (newlen > strlen(c->u.name))
                    break;
                cpos = &c->next;
            }
            if (rc) {
                ocontext_destroy(newc, OCON_FS);
                return rc;
            }
            newc->next = *cpos;
            *cpos = newc;
        }
    }
    return 0;
}

int range_read(struct policydb *p, struct policy_file *fp)
{
    if (p->policyvers < POLICYDB_VERSION_MLS)
        return 0;
    u32 nel;
    int rc = next_entry(&nel, fp, sizeof(nel));
    if (rc)
        return rc;
    for (u32 i = 0; i < nel; i++) {
        auto *rt = static_cast<struct range_trans *>(kzalloc(sizeof(struct range_trans), PDB_GFP));
        auto *r = static_cast<struct mls_range *>(kzalloc(sizeof(struct mls_range), PDB_GFP));
        u32 buf[3];
        bool with_class = p->policyvers >= POLICYDB_VERSION_RANGETRANS;
        rc = (rt && r) ? next_entry(buf, fp, (with_class ? 3 : 2) * sizeof(u32)) : -ENOMEM;
        if (!rc) {
            rt->source_type = buf[0];
            rt->target_type = buf[1];
            rt->target_class = with_class ? buf[2] : p->process_class;
            if (!policydb_type_isvalid(p, rt->source_type) || !policydb_type_isvalid(p, rt->target_type) ||
                !policydb_class_isvalid(p, rt->target_class))
                rc = -EINVAL;
        }
        if (!rc)
            rc = mls_read_range_helper(r, fp);
        if (!rc && !mls_range_isvalid(p, r)) {
            pr_warn("SETovix:  rangetrans:  invalid range\n");
            rc = -EINVAL;
        }
        if (!rc)
            rc = hashtab_insert(p->range_tr, rt, r);
        if (rc) {
            kfree(rt);
            if (r)
                mls_range_destroy(r);
            kfree(r);
            return rc;
        }
    }
    return 0;
}

int type_attr_map_read(struct policydb *p, struct policy_file *fp)
{
    u32 ntypes = p->symtab[SYM_TYPES].nprim;
    p->type_attr_map_array = pdb_alloc_flex(sizeof(struct ebitmap), ntypes);
    if (!p->type_attr_map_array)
        return -ENOMEM;
    for (u32 i = 0; i < ntypes; i++) {
        struct ebitmap *e = policydb_type_attr_map(p, i);
        if (p->policyvers >= POLICYDB_VERSION_AVTAB) {
            int rc = ebitmap_read(e, fp);
            if (rc)
                return rc;
            // Decisions walk these bits as type values.
            if (!ebitmap_bits_below(e, ntypes))
                return -EINVAL;
        }
        int rc = ebitmap_set_bit(e, i, 1);
        if (rc)
            return rc;
    }
    return 0;
}

// ---- Bounds

// Users and roles: the walk up the bounds chain, at most three hops, where
// each bounding record must hold every member (role of a user, type of a
// role) of the bounded one.  `kind` and `member` name the two tables in
// the messages; `deep_end` ends the too-deep message as each table has it.
template <typename Datum>
int members_bounds_check(struct policydb *p, const char *key, Datum *datum, Datum **by_value,
                         struct ebitmap Datum::*members, unsigned int sym, unsigned int member_sym, const char *kind,
                         const char *member, const char *deep_end)
{
    Datum *upper = datum;
    int depth = 0;
    while (upper->bounds) {
        if (++depth == POLICYDB_BOUNDS_MAXDEPTH) {
            pr_err("SETovix: %s %s: too deep or looped %s", kind, key, deep_end);
            return -EINVAL;
        }
        upper = by_value[upper->bounds - 1];
        struct ebitmap_node *node;
        unsigned int bit;
        ebitmap_for_each_positive_bit(&(datum->*members), node, bit) {
            if (ebitmap_get_bit(&(upper->*members), bit))
                continue;
            pr_err("SETovix: boundary violated policy: %s=%s %s=%s bounds=%s\n", kind,
                   sym_name(p, sym, datum->value - 1), member, sym_name(p, member_sym, bit),
                   sym_name(p, sym, upper->value - 1));
            return -EINVAL;
        }
    }
    return 0;
}

int user_bounds_sanity_check(void *key, void *datum, void *datap)
{
    auto *p = static_cast<struct policydb *>(datap);
    return members_bounds_check(p, static_cast<char *>(key), static_cast<struct user_datum *>(datum),
                                p->user_val_to_struct, &user_datum::roles, SYM_USERS, SYM_ROLES, "user", "role",
                                "boundary");
}

int role_bounds_sanity_check(void *key, void *datum, void *datap)
{
    auto *p = static_cast<struct policydb *>(datap);
    return members_bounds_check(p, static_cast<char *>(key), static_cast<struct role_datum *>(datum),
                                p->role_val_to_struct, &role_datum::types, SYM_ROLES, SYM_TYPES, "role", "type",
                                "bounds\n");
}

int type_bounds_sanity_check(void *key, void *datum, void *datap)
{
    auto *p = static_cast<struct policydb *>(datap);
    auto *upper = static_cast<struct type_datum *>(datum);
    int depth = 0;
    while (upper->bounds) {
        if (++depth == POLICYDB_BOUNDS_MAXDEPTH) {
            pr_err("SETovix: type %s: too deep or looped boundary\n", static_cast<char *>(key));
            return -EINVAL;
        }
        upper = policydb_type_val(p, upper->bounds - 1);
        if (upper->attribute) {
            pr_err("SETovix: type %s: bounded by attribute %s", static_cast<char *>(key),
                   sym_name(p, SYM_TYPES, upper->value - 1));
            return -EINVAL;
        }
    }
    return 0;
}

int policydb_bounds_sanity_check(struct policydb *p)
{
    if (p->policyvers < POLICYDB_VERSION_BOUNDARY)
        return 0;
    int rc = hashtab_map(p->symtab[SYM_USERS].table, user_bounds_sanity_check, p);
    if (!rc)
        rc = hashtab_map(p->symtab[SYM_ROLES].table, role_bounds_sanity_check, p);
    if (!rc)
        rc = hashtab_map(p->symtab[SYM_TYPES].table, type_bounds_sanity_check, p);
    return rc;
}

int policydb_read_all(struct policydb *p, struct policy_file *fp)
{
    int rc = policydb_init(p);
    if (rc)
        return rc;

    u32 buf[4];
    rc = next_entry(buf, fp, 2 * sizeof(u32));
    if (rc)
        return rc;
    if (buf[0] != POLICYDB_MAGIC) {
        pr_err("SETovix:  policydb magic number 0x%x does not match expected magic number 0x%x\n", buf[0],
               POLICYDB_MAGIC);
        return -EINVAL;
    }
    u32 len = buf[1];
    if (len != POLICYDB_STRING_LEN) {
        pr_err("SETovix:  policydb string length %d does not match expected length %zu\n", len,
               size_t(POLICYDB_STRING_LEN));
        return -EINVAL;
    }
    char *policydb_str = static_cast<char *>(kmalloc(len + 1, PDB_GFP));
    if (!policydb_str) {
        pr_err("SETovix:  unable to allocate memory for policydb string of length %d\n", len);
        return -ENOMEM;
    }
    rc = next_entry(policydb_str, fp, len);
    if (rc) {
        pr_err("SETovix:  truncated policydb string identifier\n");
        kfree(policydb_str);
        return rc;
    }
    policydb_str[len] = 0;
    if (strcmp(policydb_str, POLICYDB_STRING)) {
        pr_err("SETovix:  policydb string %s does not match my string %s\n", policydb_str, POLICYDB_STRING);
        kfree(policydb_str);
        return -EINVAL;
    }
    kfree(policydb_str);

    rc = next_entry(buf, fp, 4 * sizeof(u32));
    if (rc)
        return rc;
    p->policyvers = buf[0];
    if (p->policyvers < POLICYDB_VERSION_MIN || p->policyvers > POLICYDB_VERSION_MAX) {
        pr_err("SETovix:  policydb version %d does not match my version range %d-%d\n", buf[0],
               POLICYDB_VERSION_MIN, POLICYDB_VERSION_MAX);
        return -EINVAL;
    }
    if (buf[1] & POLICYDB_CONFIG_MLS) {
        if (p->policyvers < POLICYDB_VERSION_MLS) {
            pr_err("SETovix: security policydb version %d (MLS) not backwards compatible\n", p->policyvers);
            return -EINVAL;
        }
        p->mls_enabled = 1;
    }
    p->reject_unknown = !!(buf[1] & REJECT_UNKNOWN);
    p->allow_unknown = !!(buf[1] & ALLOW_UNKNOWN);

    if (p->policyvers >= POLICYDB_VERSION_POLCAP) {
        rc = ebitmap_read(&p->policycaps, fp);
        if (rc)
            return rc;
    }
    if (p->policyvers >= POLICYDB_VERSION_PERMISSIVE) {
        rc = ebitmap_read(&p->permissive_map, fp);
        if (rc)
            return rc;
    }

    const policydb_compat_info *info = policydb_lookup_compat(p->policyvers);
    if (!info) {
        pr_err("SETovix:  unable to find policy compat info for version %d\n", p->policyvers);
        return -EINVAL;
    }
    if (buf[2] != info->sym_num || buf[3] != info->ocon_num) {
        pr_err("SETovix:  policydb table sizes (%d,%d) do not match mine (%d,%d)\n", buf[2], buf[3],
               info->sym_num, info->ocon_num);
        return -EINVAL;
    }

    for (unsigned int i = 0; i < info->sym_num; i++) {
        rc = next_entry(buf, fp, 2 * sizeof(u32));
        if (rc)
            return rc;
        u32 nprim = buf[0], nel = buf[1];
        for (u32 j = 0; j < nel; j++) {
            rc = read_f[i](p, p->symtab[i].table, fp);
            if (rc)
                return rc;
        }
        p->symtab[i].nprim = nprim;
        policydb_yield();
    }

    p->process_class = string_to_security_class(p, "process");
    if (!p->process_class)
        return -EINVAL;

    rc = avtab_read(&p->te_avtab, fp, p);
    if (rc)
        return rc;
    if (p->policyvers >= POLICYDB_VERSION_BOOL) {
        rc = cond_read_list(p, fp);
        if (rc)
            return rc;
    }
    rc = role_trans_read(p, fp);
    if (!rc)
        rc = role_allow_read(p, fp);
    if (!rc)
        rc = filename_trans_read(p, fp);
    if (!rc)
        rc = policydb_index(p);
    if (!rc)
        rc = bitmaps_check(p);
    if (!rc)
        rc = ocontext_read(p, info, fp);
    if (!rc)
        rc = genfs_read(p, fp);
    if (!rc)
        rc = range_read(p, fp);
    if (!rc)
        rc = type_attr_map_read(p, fp);
    if (!rc)
        rc = policydb_bounds_sanity_check(p);
    return rc;
}

} // namespace

const policydb_compat_info *policydb_lookup_compat(u32 version)
{
    for (const policydb_compat_info &info : policydb_compat)
        if (info.version == version)
            return &info;
    return nullptr;
}

extern "C" {

// ---- MLS levels and ranges

int mls_read_level(struct mls_level *lp, struct policy_file *fp)
{
    memset(lp, 0, sizeof(*lp));
    u32 sens;
    int rc = next_entry(&sens, fp, sizeof(sens));
    if (rc) {
        pr_err("SETovix: mls: truncated level\n");
        return rc;
    }
    lp->sens = sens;
    rc = ebitmap_read(&lp->cat, fp);
    if (rc) {
        pr_err("SETovix: mls:  error reading level categories\n");
        return rc;
    }
    return 0;
}

int mls_read_range_helper(struct mls_range *r, struct policy_file *fp)
{
    u32 buf[2];
    int rc = next_entry(buf, fp, sizeof(u32));
    if (rc)
        return rc;
    u32 items = buf[0];
    if (items > 2) {
        pr_err("SETovix: mls:  range overflow\n");
        return -EINVAL;
    }
    rc = next_entry(buf, fp, items * sizeof(u32));
    if (rc) {
        pr_err("SETovix: mls:  truncated range\n");
        return rc;
    }
    r->level[0].sens = items ? buf[0] : 0;
    r->level[1].sens = items > 1 ? buf[1] : r->level[0].sens;
    rc = ebitmap_read(&r->level[0].cat, fp);
    if (rc) {
        pr_err("SETovix: mls:  error reading low categories\n");
        return rc;
    }
    if (items > 1) {
        rc = ebitmap_read(&r->level[1].cat, fp);
        if (rc) {
            pr_err("SETovix: mls:  error reading high categories\n");
            ebitmap_destroy(&r->level[0].cat);
            return rc;
        }
    } else {
        rc = ebitmap_cpy(&r->level[1].cat, &r->level[0].cat);
        if (rc) {
            pr_err("SETovix: mls:  out of memory\n");
            ebitmap_destroy(&r->level[0].cat);
            return rc;
        }
    }
    return 0;
}

// ---- Value checks

int policydb_class_isvalid(struct policydb *p, unsigned int klass)
{
    return klass && klass <= p->symtab[SYM_CLASSES].nprim;
}

int policydb_role_isvalid(struct policydb *p, unsigned int role)
{
    return role && role <= p->symtab[SYM_ROLES].nprim;
}

int policydb_type_isvalid(struct policydb *p, unsigned int type)
{
    return type && type <= p->symtab[SYM_TYPES].nprim;
}

int policydb_context_isvalid(struct policydb *p, struct context *c)
{
    if (!policydb_role_isvalid(p, c->role) || !policydb_type_isvalid(p, c->type))
        return 0;
    if (!c->user || c->user > p->symtab[SYM_USERS].nprim)
        return 0;
    if (!p->role_val_to_struct || !p->user_val_to_struct)
        return 0;
    if (c->role != OBJECT_R_VAL) {
        struct role_datum *role = p->role_val_to_struct[c->role - 1];
        if (!role || !ebitmap_get_bit(&role->types, c->type - 1))
            return 0;
        struct user_datum *usrdatum = p->user_val_to_struct[c->user - 1];
        if (!usrdatum || !ebitmap_get_bit(&usrdatum->roles, c->role - 1))
            return 0;
    }
    if (!mls_context_isvalid(p, c))
        return 0;
    return 1;
}

u16 string_to_security_class(struct policydb *p, const char *name)
{
    auto *cladatum = static_cast<struct class_datum *>(hashtab_search(p->symtab[SYM_CLASSES].table, name));
    return cladatum ? u16(cladatum->value) : 0;
}

u32 string_to_av_perm(struct policydb *p, u16 tclass, const char *name)
{
    if (!tclass || tclass > p->symtab[SYM_CLASSES].nprim || !p->class_val_to_struct)
        return 0;
    struct class_datum *cladatum = p->class_val_to_struct[tclass - 1];
    if (!cladatum)
        return 0;
    struct perm_datum *perdatum = nullptr;
    if (cladatum->comdatum)
        perdatum = static_cast<struct perm_datum *>(hashtab_search(cladatum->comdatum->permissions.table, name));
    if (!perdatum)
        perdatum = static_cast<struct perm_datum *>(hashtab_search(cladatum->permissions.table, name));
    return perdatum ? 1U << (perdatum->value - 1) : 0;
}

// ---- Reading and teardown

int policydb_read(struct policydb *p, struct policy_file *fp)
{
    int rc = policydb_read_all(p, fp);
    if (rc)
        policydb_destroy(p);
    return rc;
}

void policydb_destroy(struct policydb *p)
{
    for (unsigned int i = 0; i < SYM_NUM; i++) {
        policydb_yield();
        symtab_destroy_with(&p->symtab[i], destroy_f[i], p);
    }
    for (unsigned int i = 0; i < SYM_NUM; i++) {
        if (p->sym_val_to_name[i])
            flex_array_free(p->sym_val_to_name[i]);
    }
    kfree(p->class_val_to_struct);
    kfree(p->role_val_to_struct);
    kfree(p->user_val_to_struct);
    if (p->type_val_to_struct_array)
        flex_array_free(p->type_val_to_struct_array);

    avtab_destroy(&p->te_avtab);
    policydb_yield();

    for (unsigned int i = 0; i < OCON_NUM; i++) {
        policydb_yield();
        struct ocontext *c = p->ocontexts[i];
        while (c) {
            struct ocontext *next = c->next;
            ocontext_destroy(c, i);
            c = next;
        }
    }
    struct genfs *g = p->genfs;
    while (g) {
        policydb_yield();
        struct ocontext *c = g->head;
        while (c) {
            struct ocontext *next = c->next;
            ocontext_destroy(c, OCON_FS);
            c = next;
        }
        struct genfs *next = g->next;
        kfree(g->fstype);
        kfree(g);
        g = next;
    }
    policydb_yield();

    cond_policydb_destroy(p);

    for (struct role_trans *tr = p->role_tr; tr;) {
        struct role_trans *next = tr->next;
        kfree(tr);
        tr = next;
    }
    for (struct role_allow *ra = p->role_allow; ra;) {
        struct role_allow *next = ra->next;
        kfree(ra);
        ra = next;
    }
    policydb_yield();

    if (p->filename_trans) {
        hashtab_map(p->filename_trans, filenametr_destroy, nullptr);
        hashtab_destroy(p->filename_trans);
    }
    if (p->range_tr) {
        hashtab_map(p->range_tr, range_tr_destroy, nullptr);
        hashtab_destroy(p->range_tr);
    }
    policydb_yield();

    if (p->type_attr_map_array) {
        for (u32 i = 0; i < p->symtab[SYM_TYPES].nprim; i++) {
            struct ebitmap *e = policydb_type_attr_map(p, i);
            if (e)
                ebitmap_destroy(e);
        }
        flex_array_free(p->type_attr_map_array);
    }
    ebitmap_destroy(&p->filename_trans_ttypes);
    ebitmap_destroy(&p->policycaps);
    ebitmap_destroy(&p->permissive_map);
    memset(p, 0, sizeof(*p));
}

int policydb_load_isids(struct policydb *p, struct sidtab *s)
{
    int rc = sidtab_init(s);
    if (rc) {
        pr_err("SETovix:  out of memory on SID table init\n");
        return rc;
    }
    for (struct ocontext *c = p->ocontexts[OCON_ISID]; c; c = c->next) {
        rc = sidtab_insert(s, c->sid[0], &c->context[0]);
        if (rc) {
            // Initial-SID entries carry no name in the image: the kernel's
            // name of the number stands for it, or the number itself.
            char number[12];
            const char *name = number;
            if (c->sid[0] <= SECINITSID_NUM)
                name = initial_sid_to_string[c->sid[0]];
            else
                snprintf(number, sizeof(number), "%u", c->sid[0]);
            pr_err("SETovix:  unable to load initial SID %s.\n", name);
            sidtab_destroy(s);
            return rc;
        }
    }
    return 0;
}

} // extern "C"
