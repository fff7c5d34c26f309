// Multi-level security: levels, ranges and their text inside context
// strings, the range of new contexts, translation between policies.
//
// Callers hold the policy lock; nothing here takes one.  Names come from
// the policy's value-to-name arrays, so validity is checked against them:
// a level whose sensitivity or a category has no name is invalid, and
// printing only ever sees valid levels.
#include "mls.h"

#include <tovix/errno.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "policydb.h"
#include "sidtab.h"

namespace {

const char *sens_name(struct policydb *p, u32 sens) { return sym_name(p, SYM_LEVELS, sens - 1); }
const char *cat_name(struct policydb *p, u32 bit) { return sym_name(p, SYM_CATS, bit); }

struct level_datum *find_level(struct policydb *p, const char *name)
{
    return static_cast<struct level_datum *>(hashtab_search(p->symtab[SYM_LEVELS].table, name));
}

struct cat_datum *find_cat(struct policydb *p, const char *name)
{
    return static_cast<struct cat_datum *>(hashtab_search(p->symtab[SYM_CATS].table, name));
}

// Appends `s` (with the separator `sep` before it, unless 0) at *out when
// out is given; counts its bytes either way.
size_t put_text(char **out, char sep, const char *s)
{
    if (!s)
        s = "";   // an invalid context printed for its audit record
    size_t n = strlen(s);
    if (out) {
        if (sep)
            *(*out)++ = sep;
        memcpy(*out, s, n);
        *out += n;
    }
    return n + (sep ? 1 : 0);
}

// A level's text: the sensitivity, then ":" and the categories, runs of
// three or more as "first.last", runs of two as "first,second".
size_t level_text(struct policydb *p, const struct mls_level *l, char sep, char **out)
{
    size_t len = put_text(out, sep, sens_name(p, l->sens));
    char next_sep = ':';
    struct ebitmap_node *node;
    unsigned int bit;
    int head = -2, prev = -2;   // current run [head, prev]
    auto close_run = [&]() {
        if (head < 0)
            return;
        len += put_text(out, next_sep, cat_name(p, static_cast<u32>(head)));
        next_sep = ',';
        if (prev != head)
            len += put_text(out, prev - head > 1 ? '.' : ',', cat_name(p, static_cast<u32>(prev)));
    };
    ebitmap_for_each_positive_bit(&l->cat, node, bit) {
        if (static_cast<int>(bit) == prev + 1) {
            prev = static_cast<int>(bit);
            continue;
        }
        close_run();
        head = prev = static_cast<int>(bit);
    }
    close_run();
    return len;
}

// The MLS part of a context string; written when out is given.
size_t range_text(struct policydb *p, const struct context *c, char **out)
{
    size_t len = level_text(p, &c->range.level[0], ':', out);
    if (!mls_level_eq(&c->range.level[0], &c->range.level[1]))
        len += level_text(p, &c->range.level[1], '-', out);
    return len;
}

// Moves *p to the first of `stops` or the NUL, terminates the field there
// and returns the character that ended it (the position is past it unless
// it was the NUL).
char cut_field(char **p, const char *stops)
{
    while (**p && !strchr(stops, **p))
        (*p)++;
    char delim = **p;
    if (delim)
        *(*p)++ = '\0';
    return delim;
}

// The category list after a sensitivity's ":": items up to "," "-" or the
// end, "a.b" naming the run from a to b.  Returns the character that ended
// the list, or 0 with *rc set.
char parse_categories(struct policydb *p, char **pos, struct mls_level *l, int *rc)
{
    char delim;
    do {
        char *item = *pos;
        delim = cut_field(pos, ",-");
        char *rngptr = strchr(item, '.');
        if (rngptr)
            *rngptr++ = '\0';
        struct cat_datum *cat = find_cat(p, item);
        if (!cat) {
            *rc = -EINVAL;
            return 0;
        }
        u32 last = cat->value;
        if (rngptr) {
            struct cat_datum *rng = find_cat(p, rngptr);
            if (!rng || cat->value >= rng->value) {
                *rc = -EINVAL;
                return 0;
            }
            last = rng->value;
        }
        for (u32 v = cat->value; v <= last; v++) {
            *rc = ebitmap_set_bit(&l->cat, v - 1, 1);
            if (*rc)
                return 0;
        }
    } while (delim == ',');
    *rc = 0;
    return delim;
}

int copy_level_range(struct context *dst, const struct mls_level *low, const struct mls_level *high)
{
    int rc = mls_level_cpy(&dst->range.level[0], low);
    if (!rc)
        rc = mls_level_cpy(&dst->range.level[1], high);
    return rc;
}

// Rewrites one level with the values of its names in newp.
int convert_level(struct policydb *oldp, struct policydb *newp, struct mls_level *l)
{
    if (!l->sens || l->sens > oldp->symtab[SYM_LEVELS].nprim || !sens_name(oldp, l->sens))
        return -EINVAL;
    struct level_datum *lev = find_level(newp, sens_name(oldp, l->sens));
    if (!lev)
        return -EINVAL;
    struct ebitmap bitmap;
    ebitmap_init(&bitmap);
    struct ebitmap_node *node;
    unsigned int bit;
    ebitmap_for_each_positive_bit(&l->cat, node, bit) {
        const char *name = bit < oldp->symtab[SYM_CATS].nprim ? cat_name(oldp, bit) : nullptr;
        struct cat_datum *cat = name ? find_cat(newp, name) : nullptr;
        int rc = cat ? ebitmap_set_bit(&bitmap, cat->value - 1, 1) : -EINVAL;
        if (rc) {
            ebitmap_destroy(&bitmap);
            return rc;
        }
        _cond_resched();
    }
    ebitmap_destroy(&l->cat);
    l->cat = bitmap;
    l->sens = lev->level->sens;
    return 0;
}

}  // namespace

extern "C" {

int mls_level_isvalid(struct policydb *p, struct mls_level *l)
{
    if (!l->sens || l->sens > p->symtab[SYM_LEVELS].nprim)
        return 0;
    const char *name = sens_name(p, l->sens);
    struct level_datum *lev = name ? find_level(p, name) : nullptr;
    if (!lev || !lev->level)
        return 0;
    if (!ebitmap_contains(&lev->level->cat, &l->cat, 0))
        return 0;
    // Every category must be a value of the policy with a name.
    struct ebitmap_node *node;
    unsigned int bit;
    ebitmap_for_each_positive_bit(&l->cat, node, bit)
        if (bit >= p->symtab[SYM_CATS].nprim || !cat_name(p, bit))
            return 0;
    return 1;
}

int mls_range_isvalid(struct policydb *p, struct mls_range *r)
{
    return mls_level_isvalid(p, &r->level[0]) && mls_level_isvalid(p, &r->level[1]) &&
           mls_level_dom(&r->level[1], &r->level[0]);
}

int mls_context_isvalid(struct policydb *p, struct context *c)
{
    if (!p->mls_enabled)
        return 1;
    if (!mls_range_isvalid(p, &c->range))
        return 0;
    if (c->role == OBJECT_R_VAL)
        return 1;
    if (!c->user || c->user > p->symtab[SYM_USERS].nprim || !p->user_val_to_struct)
        return 0;
    struct user_datum *usrdatum = p->user_val_to_struct[c->user - 1];
    return usrdatum && mls_range_contains(&usrdatum->range, &c->range);
}

int mls_compute_context_len(struct policydb *p, struct context *context)
{
    if (!p->mls_enabled)
        return 0;
    return static_cast<int>(range_text(p, context, nullptr));
}

void mls_sid_to_context(struct policydb *p, struct context *context, char **scontext)
{
    if (!p->mls_enabled)
        return;
    range_text(p, context, scontext);
    **scontext = '\0';
}

int mls_context_to_sid(struct policydb *p, char oldc, char **scontext, struct context *context,
                       struct sidtab *s, u32 def_sid)
{
    if (!p->mls_enabled) {
        if (def_sid && oldc == ':')
            *scontext += strlen(*scontext) + 1;
        return 0;
    }
    if (oldc != ':') {
        if (!def_sid)
            return -EINVAL;
        struct context *defcon = sidtab_search(s, def_sid);
        return defcon ? mls_context_cpy(context, defcon) : -EINVAL;
    }

    char *pos = *scontext;
    char *field = pos;
    char delim = cut_field(&pos, ":-");
    int rc = 0;
    bool have_high = false;
    for (int l = 0; l < 2; l++) {
        have_high = l == 1;
        struct level_datum *lev = find_level(p, field);
        if (!lev)
            return -EINVAL;
        struct mls_level *level = &context->range.level[l];
        level->sens = lev->level->sens;
        if (delim == ':') {
            delim = parse_categories(p, &pos, level, &rc);
            if (rc)
                return rc;
        }
        if (delim != '-')
            break;
        if (l == 1)
            return -EINVAL;   // a third level
        field = pos;
        delim = cut_field(&pos, ":");
    }
    if (delim)
        return -EINVAL;
    if (!have_high) {
        rc = mls_level_cpy(&context->range.level[1], &context->range.level[0]);
        if (rc)
            return rc;
    }
    *scontext = pos + 1;   // past the NUL that ended the last field
    return 0;
}

int mls_from_string(struct policydb *p, char *str, struct context *context, gfp_t gfp)
{
    if (!p->mls_enabled)
        return -EINVAL;
    size_t n = strlen(str);
    char *tmpstr = static_cast<char *>(kmalloc(n + 1, gfp));
    if (!tmpstr)
        return -ENOMEM;
    memcpy(tmpstr, str, n + 1);
    char *pos = tmpstr;
    int rc = mls_context_to_sid(p, ':', &pos, context, nullptr, 0);
    kfree(tmpstr);
    return rc;
}

int mls_range_set(struct context *context, struct mls_range *range)
{
    return copy_level_range(context, &range->level[0], &range->level[1]);
}

int mls_setup_user_range(struct policydb *p, struct context *fromcon, struct user_datum *user,
                         struct context *usercon)
{
    if (!p->mls_enabled)
        return 0;
    struct mls_level *fromcon_sen = &fromcon->range.level[0];
    struct mls_level *fromcon_clr = &fromcon->range.level[1];
    struct mls_level *user_low = &user->range.level[0];
    struct mls_level *user_clr = &user->range.level[1];
    struct mls_level *user_def = &user->dfltlevel;
    const struct mls_level *low, *high;

    if (mls_level_between(user_def, fromcon_sen, fromcon_clr))
        low = user_def;
    else if (mls_level_between(fromcon_sen, user_def, user_clr))
        low = fromcon_sen;
    else if (mls_level_between(fromcon_clr, user_low, user_def))
        low = user_low;
    else
        return -EINVAL;

    if (mls_level_dom(user_clr, fromcon_clr))
        high = fromcon_clr;
    else if (mls_level_dom(fromcon_clr, user_clr))
        high = user_clr;
    else
        return -EINVAL;
    return copy_level_range(usercon, low, high);
}

int mls_convert_context(struct policydb *oldp, struct policydb *newp, struct context *context)
{
    if (!oldp->mls_enabled || !newp->mls_enabled)
        return 0;
    for (auto &l : context->range.level) {
        int rc = convert_level(oldp, newp, &l);
        if (rc)
            return rc;
    }
    return 0;
}

int mls_compute_sid(struct policydb *p, struct context *scontext, struct context *tcontext, u16 tclass,
                    u32 specified, struct context *newcontext, bool sock)
{
    if (!p->mls_enabled)
        return 0;
    switch (specified) {
    case AVTAB_TRANSITION: {
        struct range_trans rtr = {scontext->type, tcontext->type, tclass};
        auto *r = static_cast<struct mls_range *>(hashtab_search(p->range_tr, &rtr));
        if (r)
            return mls_range_set(newcontext, r);
        struct class_datum *cladatum = nullptr;
        if (tclass && tclass <= p->symtab[SYM_CLASSES].nprim && p->class_val_to_struct)
            cladatum = p->class_val_to_struct[tclass - 1];
        switch (cladatum ? cladatum->default_range : 0) {
        case DEFAULT_SOURCE_LOW: return mls_context_cpy_low(newcontext, scontext);
        case DEFAULT_SOURCE_HIGH: return mls_context_cpy_high(newcontext, scontext);
        case DEFAULT_SOURCE_LOW_HIGH: return mls_context_cpy(newcontext, scontext);
        case DEFAULT_TARGET_LOW: return mls_context_cpy_low(newcontext, tcontext);
        case DEFAULT_TARGET_HIGH: return mls_context_cpy_high(newcontext, tcontext);
        case DEFAULT_TARGET_LOW_HIGH: return mls_context_cpy(newcontext, tcontext);
        default: break;
        }
        [[fallthrough]];
    }
    case AVTAB_CHANGE:
        if (tclass == p->process_class || sock)
            return mls_context_cpy(newcontext, scontext);
        return mls_context_cpy_low(newcontext, scontext);
    case AVTAB_MEMBER:
        return mls_context_cpy_low(newcontext, scontext);
    default:
        return -EINVAL;
    }
}

}  // extern "C"
