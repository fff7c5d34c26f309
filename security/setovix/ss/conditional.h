// Conditional policy: boolean expressions over the policy's booleans, each
// switching a true list and a false list of rules of the conditional
// access vector table on and off (their AVTAB_ENABLED bit).  Evaluation
// runs under the policy write lock (boolean commit) or on a policy not yet
// installed (reload).
#pragma once

#include "avtab.h"

struct policydb;
struct policy_file;
struct hashtab;
struct av_decision;

// Expression element types, postfix order.
constexpr u32 COND_BOOL = 1;   // operand: the boolean `bool`
constexpr u32 COND_NOT = 2;
constexpr u32 COND_OR = 3;
constexpr u32 COND_AND = 4;
constexpr u32 COND_XOR = 5;
constexpr u32 COND_EQ = 6;
constexpr u32 COND_NEQ = 7;
constexpr u32 COND_LAST = COND_NEQ;
constexpr int COND_EXPR_MAXDEPTH = 10;   // evaluation stack

struct cond_bool_datum {
    u32 value;   // 1-based
    int state;   // 0 or 1
};

struct cond_expr {
    u32 expr_type;
    u32 bool_;   // boolean value, for COND_BOOL (`bool` is a C++ keyword)
    struct cond_expr *next;
};

struct cond_av_list {
    struct avtab_node *node;   // a node of the conditional table
    struct cond_av_list *next;
};

struct cond_node {
    int cur_state;             // 1 true, 0 false, -1 undefined
    struct cond_expr *expr;
    struct cond_av_list *true_list;
    struct cond_av_list *false_list;
    struct cond_node *next;
};

extern "C" {
// No booleans array, no nodes, empty conditional table.  Returns 0.
int cond_policydb_init(struct policydb *p);
// Frees the booleans array, the conditional table and every node.
void cond_policydb_destroy(struct policydb *p);
// (Re)allocates bool_val_to_struct for the booleans' nprim; 0 or -ENOMEM.
int cond_init_bool_indexes(struct policydb *p);
// Symbol-table callbacks of the booleans table (key, datum, policydb /
// policy_data).
int cond_index_bool(void *key, void *datum, void *datap);
int cond_destroy_bool(void *key, void *datum, void *p);
int cond_read_bool(struct policydb *p, struct hashtab *h, struct policy_file *fp);
int cond_write_bool(void *key, void *datum, void *ptr);
// The conditional list of the image; 0, -EINVAL or -ENOMEM (list empty on
// failure).
int cond_read_list(struct policydb *p, struct policy_file *fp);
int cond_write_list(struct policydb *p, struct cond_node *list, struct policy_file *fp);
// Recomputes node's state from the booleans and sets its rules' enabled
// bits.  Returns 0.
int evaluate_cond_node(struct policydb *p, struct cond_node *node);
// Adds the enabled conditional rules of key's (source, target, class) to
// the decision.
void cond_compute_av(struct avtab *ctab, struct avtab_key *key, struct av_decision *avd);
}
