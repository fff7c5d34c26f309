// Conditional policy: booleans, their expressions and the rule lists they
// switch, and the conditional sections of the image.
//
// Evaluation runs under the policy write lock or on a policy not yet
// installed.  Reading takes memory only for what it has read: a hostile
// node, element or rule count ends at the image's end.
#include "conditional.h"

#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "../include/security.h"
#include "policydb.h"

namespace {

void cond_av_list_destroy(struct cond_av_list *list)
{
    while (list) {
        struct cond_av_list *next = list->next;
        kfree(list);
        list = next;
    }
}

void cond_node_destroy(struct cond_node *node)
{
    for (struct cond_expr *e = node->expr; e;) {
        struct cond_expr *next = e->next;
        kfree(e);
        e = next;
    }
    cond_av_list_destroy(node->true_list);
    cond_av_list_destroy(node->false_list);
    kfree(node);
}

void cond_list_destroy(struct cond_node *list)
{
    while (list) {
        struct cond_node *next = list->next;
        cond_node_destroy(list);
        list = next;
    }
}

// Sets or clears the enabled bit of every rule of a list.
void set_enabled(struct cond_av_list *list, bool on)
{
    for (; list; list = list->next) {
        if (on)
            list->node->key.specified |= AVTAB_ENABLED;
        else
            list->node->key.specified &= static_cast<u16>(~AVTAB_ENABLED);
    }
}

// The expression's value: 1, 0, or -1 when it is not well formed (too
// deep, an operator short of operands, an unknown element, or nothing at
// all on the stack).
int cond_evaluate_expr(struct policydb *p, struct cond_expr *expr)
{
    int s[COND_EXPR_MAXDEPTH];
    int sp = -1;
    for (struct cond_expr *cur = expr; cur; cur = cur->next) {
        switch (cur->expr_type) {
        case COND_BOOL:
            if (sp == COND_EXPR_MAXDEPTH - 1)
                return -1;
            if (!cur->bool_ || cur->bool_ > p->symtab[SYM_BOOLS].nprim || !p->bool_val_to_struct)
                return -1;
            s[++sp] = p->bool_val_to_struct[cur->bool_ - 1]->state;
            break;
        case COND_NOT:
            if (sp < 0)
                return -1;
            s[sp] = !s[sp];
            break;
        case COND_OR:
        case COND_AND:
        case COND_XOR:
        case COND_EQ:
        case COND_NEQ: {
            if (sp < 1)
                return -1;
            int b = s[sp--], a = s[sp];
            switch (cur->expr_type) {
            case COND_OR: s[sp] = a || b; break;
            case COND_AND: s[sp] = a && b; break;
            case COND_XOR: s[sp] = a ^ b; break;
            case COND_EQ: s[sp] = a == b; break;
            default: s[sp] = a != b; break;
            }
            break;
        }
        default:
            return -1;
        }
    }
    return sp < 0 ? -1 : s[0];
}

int read_u32s(u32 *buf, struct policy_file *fp, size_t n) { return next_entry(buf, fp, n * sizeof(u32)); }

struct cond_insertf_data {
    struct policydb *p;
    bool false_list;              // reading the false list
    struct cond_av_list *other;   // the node's true list, while the false list is read
    struct cond_av_list *head;
    struct cond_av_list *tail;
};

bool list_has(struct cond_av_list *list, struct avtab_node *node)
{
    for (; list; list = list->next)
        if (list->node == node)
            return true;
    return false;
}

// The reader's insert for conditional rules (into the policy's conditional
// table, whatever table the reader names).
int cond_insertf(struct avtab *, struct avtab_key *k, struct avtab_datum *d, void *ptr)
{
    auto *data = static_cast<struct cond_insertf_data *>(ptr);
    struct policydb *p = data->p;
    // A type rule has one result: in the unconditional table, or in one
    // node's lists (true, false, or one in each).
    if (k->specified & AVTAB_TYPE) {
        if (avtab_search(&p->te_avtab, k)) {
            pr_err("SETovix: type rule already exists outside of a conditional.\n");
            return -EINVAL;
        }
        if (data->false_list) {
            struct avtab_node *node_ptr = avtab_search_node(&p->te_cond_avtab, k);
            if (node_ptr) {
                if (avtab_search_node_next(node_ptr, k->specified)) {
                    pr_err("SETovix: too many conflicting type rules.\n");
                    return -EINVAL;
                }
                if (!list_has(data->other, node_ptr)) {
                    pr_err("SETovix: conflicting type rules.\n");
                    return -EINVAL;
                }
            }
        } else if (avtab_search(&p->te_cond_avtab, k)) {
            pr_err("SETovix: conflicting type rules when adding type rule for true.\n");
            return -EINVAL;
        }
    }
    struct avtab_node *node_ptr = avtab_insert_nonunique(&p->te_cond_avtab, k, d);
    if (!node_ptr) {
        pr_err("SETovix: could not insert rule.\n");
        return -ENOMEM;
    }
    auto *list = static_cast<struct cond_av_list *>(kzalloc(sizeof(struct cond_av_list), GFP_KERNEL_CTX));
    if (!list)
        return -ENOMEM;
    list->node = node_ptr;
    if (data->tail)
        data->tail->next = list;
    else
        data->head = list;
    data->tail = list;
    return 0;
}

int cond_read_av_list(struct policydb *p, struct policy_file *fp, struct cond_av_list **ret_list,
                      bool false_list, struct cond_av_list *other)
{
    *ret_list = nullptr;
    u32 len;
    if (next_entry(&len, fp, sizeof(len)))
        return -EINVAL;
    struct cond_insertf_data data = {p, false_list, other, nullptr, nullptr};
    for (u32 i = 0; i < len; i++) {
        int rc = avtab_read_item(&p->te_cond_avtab, fp, p, cond_insertf, &data);
        if (rc) {
            cond_av_list_destroy(data.head);
            return rc;
        }
    }
    *ret_list = data.head;
    return 0;
}

int cond_read_node(struct policydb *p, struct cond_node *node, struct policy_file *fp)
{
    u32 buf[2];
    int rc = read_u32s(buf, fp, 2);
    if (rc)
        return rc;
    node->cur_state = static_cast<int>(buf[0]);
    u32 len = buf[1];
    struct cond_expr **tail = &node->expr;
    for (u32 i = 0; i < len; i++) {
        rc = read_u32s(buf, fp, 2);
        if (rc)
            return rc;
        if (buf[0] == 0 || buf[0] > COND_LAST) {
            pr_err("SETovix: conditional expressions uses unknown operator.\n");
            return -EINVAL;
        }
        // An operand must name a boolean: value 0 names none.
        if (buf[1] > p->symtab[SYM_BOOLS].nprim || (buf[0] == COND_BOOL && buf[1] == 0)) {
            pr_err("SETovix: conditional expressions uses unknown bool.\n");
            return -EINVAL;
        }
        auto *expr = static_cast<struct cond_expr *>(kzalloc(sizeof(struct cond_expr), GFP_KERNEL_CTX));
        if (!expr)
            return -ENOMEM;
        expr->expr_type = buf[0];
        expr->bool_ = buf[1];
        *tail = expr;
        tail = &expr->next;
    }
    rc = cond_read_av_list(p, fp, &node->true_list, false, nullptr);
    if (rc)
        return rc;
    return cond_read_av_list(p, fp, &node->false_list, true, node->true_list);
}

int cond_write_av_list(struct policydb *p, struct cond_av_list *list, struct policy_file *fp)
{
    u32 len = 0;
    for (struct cond_av_list *cur = list; cur; cur = cur->next)
        len++;
    int rc = put_entry(&len, sizeof(len), fp);
    for (struct cond_av_list *cur = list; cur && !rc; cur = cur->next)
        rc = avtab_write_item(p, cur->node, fp);
    return rc;
}

}  // namespace

extern "C" {

int cond_policydb_init(struct policydb *p)
{
    p->bool_val_to_struct = nullptr;
    p->cond_list = nullptr;
    avtab_init(&p->te_cond_avtab);
    return 0;
}

void cond_policydb_destroy(struct policydb *p)
{
    kfree(p->bool_val_to_struct);
    p->bool_val_to_struct = nullptr;
    avtab_destroy(&p->te_cond_avtab);
    cond_list_destroy(p->cond_list);
    p->cond_list = nullptr;
}

int cond_init_bool_indexes(struct policydb *p)
{
    kfree(p->bool_val_to_struct);
    u32 n = p->symtab[SYM_BOOLS].nprim;
    if (n > 0x7fffffffu / sizeof(*p->bool_val_to_struct)) {
        p->bool_val_to_struct = nullptr;
        return -ENOMEM;
    }
    p->bool_val_to_struct = static_cast<struct cond_bool_datum **>(
        kzalloc(sizeof(*p->bool_val_to_struct) * (n ? n : 1), GFP_KERNEL_CTX));
    return p->bool_val_to_struct ? 0 : -ENOMEM;
}

int cond_index_bool(void *key, void *datum, void *datap)
{
    auto *p = static_cast<struct policydb *>(datap);
    auto *booldatum = static_cast<struct cond_bool_datum *>(datum);
    if (!booldatum->value || booldatum->value > p->symtab[SYM_BOOLS].nprim)
        return -EINVAL;
    int rc = flex_array_put(p->sym_val_to_name[SYM_BOOLS], booldatum->value - 1, &key,
                            GFP_KERNEL_CTX | GFP_ZEROED);
    if (rc)
        return rc;
    p->bool_val_to_struct[booldatum->value - 1] = booldatum;
    return 0;
}

int cond_destroy_bool(void *key, void *datum, void *)
{
    kfree(key);
    kfree(datum);
    return 0;
}

int cond_read_bool(struct policydb *, struct hashtab *h, struct policy_file *fp)
{
    u32 buf[3];
    int rc = read_u32s(buf, fp, 3);
    if (rc)
        return rc;
    u32 len = buf[2];
    if (buf[1] > 1 || len > fp->len)   // state 0 or 1; the name must be in the image
        return -EINVAL;
    auto *booldatum = static_cast<struct cond_bool_datum *>(kzalloc(sizeof(struct cond_bool_datum), GFP_KERNEL_CTX));
    if (!booldatum)
        return -ENOMEM;
    booldatum->value = buf[0];
    booldatum->state = static_cast<int>(buf[1]);
    auto *key = static_cast<char *>(kmalloc(static_cast<size_t>(len) + 1, GFP_KERNEL_CTX));
    if (!key) {
        kfree(booldatum);
        return -ENOMEM;
    }
    rc = next_entry(key, fp, len);
    if (!rc) {
        key[len] = '\0';
        rc = hashtab_insert(h, key, booldatum);
    }
    if (rc)
        cond_destroy_bool(key, booldatum, nullptr);
    return rc;
}

int cond_write_bool(void *vkey, void *datum, void *ptr)
{
    auto *key = static_cast<char *>(vkey);
    auto *booldatum = static_cast<struct cond_bool_datum *>(datum);
    struct policy_file *fp = static_cast<struct policy_data *>(ptr)->fp;
    u32 len = static_cast<u32>(strlen(key));
    u32 buf[3] = {booldatum->value, static_cast<u32>(booldatum->state), len};
    int rc = put_entry(buf, sizeof(buf), fp);
    if (!rc)
        rc = put_entry(key, len, fp);
    return rc;
}

int cond_read_list(struct policydb *p, struct policy_file *fp)
{
    u32 len;
    int rc = next_entry(&len, fp, sizeof(len));
    if (rc)
        return rc;
    rc = avtab_alloc(&p->te_cond_avtab, p->te_avtab.nel);
    if (rc)
        return rc;
    struct cond_node **tail = &p->cond_list;
    for (u32 i = 0; i < len; i++) {
        auto *node = static_cast<struct cond_node *>(kzalloc(sizeof(struct cond_node), GFP_KERNEL_CTX));
        if (!node) {
            rc = -ENOMEM;
            break;
        }
        // Linked first, so a failure below frees it with the rest.
        *tail = node;
        tail = &node->next;
        rc = cond_read_node(p, node, fp);
        if (rc)
            break;
    }
    if (rc) {
        cond_list_destroy(p->cond_list);
        p->cond_list = nullptr;
    }
    return rc;
}

int cond_write_list(struct policydb *p, struct cond_node *list, struct policy_file *fp)
{
    u32 len = 0;
    for (struct cond_node *cur = list; cur; cur = cur->next)
        len++;
    int rc = put_entry(&len, sizeof(len), fp);
    for (struct cond_node *cur = list; cur && !rc; cur = cur->next) {
        u32 elen = 0;
        for (struct cond_expr *e = cur->expr; e; e = e->next)
            elen++;
        u32 buf[2] = {static_cast<u32>(cur->cur_state), elen};
        rc = put_entry(buf, sizeof(buf), fp);
        for (struct cond_expr *e = cur->expr; e && !rc; e = e->next) {
            u32 ebuf[2] = {e->expr_type, e->bool_};
            rc = put_entry(ebuf, sizeof(ebuf), fp);
        }
        if (!rc)
            rc = cond_write_av_list(p, cur->true_list, fp);
        if (!rc)
            rc = cond_write_av_list(p, cur->false_list, fp);
    }
    return rc;
}

int evaluate_cond_node(struct policydb *p, struct cond_node *node)
{
    int new_state = cond_evaluate_expr(p, node->expr);
    if (new_state != node->cur_state) {
        node->cur_state = new_state;
        if (new_state == -1)
            pr_err("SETovix: expression result was undefined - disabling all rules.\n");
        // An undefined state disables both lists.
        set_enabled(node->true_list, new_state == 1);
        set_enabled(node->false_list, new_state == 0);
    }
    return 0;
}

void cond_compute_av(struct avtab *ctab, struct avtab_key *key, struct av_decision *avd)
{
    if (!ctab || !key || !avd)
        return;
    for (struct avtab_node *node = avtab_search_node(ctab, key); node;
         node = avtab_search_node_next(node, key->specified)) {
        u16 spec = node->key.specified;
        if (spec == (AVTAB_ENABLED | AVTAB_ALLOWED))
            avd->allowed |= node->datum.data;
        if (spec == (AVTAB_ENABLED | AVTAB_AUDITDENY))
            avd->auditdeny &= node->datum.data;
        if (spec == (AVTAB_ENABLED | AVTAB_AUDITALLOW))
            avd->auditallow |= node->datum.data;
    }
}

}  // extern "C"
